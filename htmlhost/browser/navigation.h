// Reaching into a container's browser from outside its document: the
// control's automation face on any thread, navigation (at once, or queued
// onto the container's thread) and the travel log.
#pragma once
#include "core/sharedhandle.h"
#include "core/wbflags.h"

#include <plat/ole.h>
#include <plat/types.h>
#include <plat/webbrowser.h>

#include <string>
#include <vector>

struct QORBASECONTAINER;

// The container's browser control (one reference), or null: on the
// container window's thread the control itself, elsewhere its apartment
// proxy from the global interface table.
IWebBrowser2* IBCGetWebBrowser2(const SharedHandle<QORBASECONTAINER>& container);

// Navigates the container: 0 for an unusable container or an empty URL
// (nothing happens); with WB_ASYNC the request is queued to the container's
// thread (0); otherwise Navigate2's result (1 without a browser). The POST
// text goes as its bytes without the terminator, the headers and target
// frame only when not empty.
LONG QORIBCNavigate(DWORD flags, const char* targetFrame, const char* url, const char* headers, const char* postData,
                    const SharedHandle<QORBASECONTAINER>& container,
                    const SharedHandle<QORBASECONTAINER>& secondContainer);
// Queues the navigation to the container's window (the router runs it on the
// container's thread); 0.
LONG QORIBCNavigateAsync(const char* url, const char* targetFrame, const char* headers, const char* postData,
                         DWORD flags, const SharedHandle<QORBASECONTAINER>& container,
                         const SharedHandle<QORBASECONTAINER>& secondContainer);

// Travel-log operations.
enum QORTravelLogOp : LONG {
  QORTL_ENUMERATE = 0,  // entries by flags (number) into list; 1 when any
  QORTL_ADD = 1,        // a new entry (url second, title first) beside the one at offset
  QORTL_REMOVE = 2,     // the entry at offset
  QORTL_COUNT = 3,      // entries by flags (number); -1 on failure
};
// The travel log of the container's browser, run on the container's thread
// (sent there with SendMessageTimeout from any other thread). Enumerated
// entries are "\"title\", \"url\"" texts. 0 whenever the container is not
// usable or its browser has no travel log (-1 for the count).
LONG ContainerTravelLog(LONG operation, LONG offset, const std::u16string& first, const std::u16string& second,
                        std::vector<std::u16string>* list, DWORD number,
                        const SharedHandle<QORBASECONTAINER>& container);

// Installs the router's handling of queued navigations and travel-log
// requests.
void QORInstallNavigation();
