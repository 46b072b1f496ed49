// The small service objects a container's renderer site hands its browser:
// the popup decision (the container's popup blocker), the download refusal
// (downloads go through page script), the focus decision (the application
// being active) and the split of credentials page script answers with.
#pragma once
#include "core/sharedhandle.h"
#include "ui/window_events.h"

#include <plat/ole.h>
#include <plat/types.h>
#include <plat/user.h>

#include <string>

struct QORBASECONTAINER;

// A new manager object for the service id (IID_INewWindowManager,
// IID_IDownloadManager, IID_IProtectFocus, or IID_IAuthenticate when the
// container's page defines QOROnHTTPAuthenticate), asked for riid, holding
// the container; E_NOINTERFACE for any other service.
HRESULT QORCreateBrowserManager(REFGUID service, REFIID riid, const SharedHandle<QORBASECONTAINER>& container,
                                void** out);

// True when the document of the window defines "QOROnHTTPAuthenticate".
bool QORFireOnHTTPAuthenticate(HWND target);

// The focus switch (QORSetFocusSwitch, QORFocusSwitch) is the window
// layer's.

// Splits credentials written "user\password" at the last backslash (the
// user name may hold backslashes itself). Without a backslash the whole text
// is the user name and the password is left as it was; an empty text
// changes nothing. False when nothing was set.
bool QORSplitCredentials(const std::u16string& text, std::u16string* user, std::u16string* password);
