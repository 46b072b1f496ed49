// Browser containers: their creation (on the calling thread or on a UI
// thread of their own), the attachment of a container to its window (the
// record, the renderer site, the browser control and the page's script
// object), the container window's procedure, and the host's start and stop.
#pragma once
#include "core/record.h"
#include "core/sharedhandle.h"
#include "htmlhost/browser_host.h"
#include "htmlhost/container_browser.h"
#include "script/member_table.h"
#include "ui/container_record.h"

#include <plat/ole.h>
#include <plat/types.h>
#include <plat/user.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

class CQORDispatchEx;

// ---- the containers, as start-up's host table names them ----
// The browser host's start and stop (browser_host.h) run these: call
// delivery, the sharing classes and the global interface table; the stop
// closes the containers still open.
void BrowserContainersStart();
void BrowserContainersStop();
// Creates a container window ("QORHS Window") on the URL and gives it to
// *outWindow (null when none was made). The rectangle is x, y, width and
// height (null: WB_CENTERONDESKTOP; x = y = -1 centres the window). Flag
// 0x40 gives the container a UI thread of its own (WB_SEPARATEDTHREAD; a
// caller's WB_SEPARATEDTHREAD alone is cleared): the call waits, pumping,
// until that thread made the window, and the thread ends with its last
// window. With WB_EXCLUSIVE a live window remembered under the same key
// text and URL is reused. The parent container's window record gives the
// owner window (none for WB_MAINWINDOW). The arguments, when given, are the
// new container's before its first page loads (a reused window keeps its
// own). Answers 0, 105 for a reused window, 2 when the wait could not be set up.
LONG QORIBCCreate(const char* name, const char* title, const char* url, const RECT* rect, const char* key,
                  DWORD flags, DWORD value, HWND* outWindow, const SharedHandle<QORBASECONTAINER>& parent,
                  const SharedHandle<QORBASECONTAINER>& owner, const VARIANT* arguments = nullptr);
// The form start-up's host table names: the window's parent as a container
// window; FALSE when no window was made.
BOOL QORIBCCreate(const char* name, const char* title, const char* page, int x, int y, int width, int height,
                  HWND parent, DWORD flags);
// Opens a page held in memory (a package's extracted page) in a new
// container with those window flags; its window, or null. The host start
// installs it as the package extraction's page opener.
HWND QOROpenExtractedPage(const char* html, const char* name, DWORD windowFlags);
// What a child container starts with.
struct QORChildContainerRequest {
  SharedHandle<QORBASECONTAINER> owner;  // whose page holds the child; its thread serves it
  SharedHandle<QORBASECONTAINER> base;   // the child's base container (empty: the owner)
  SharedHandle<QORBASECONTAINER> top;    // its top container (empty: the one above the base)
  SharedHandle<QORBASESKIN> skin;
  std::string name;
  std::string page;                      // the start page address
  std::string loaderCss;                 // the loader style sheet's text
  std::string hostNamespaces;            // added after "QORHS;QOR;"
  DWORD flags = 0;                       // WB_ flags; WB_TOPWINDOW makes it a top container
  DWORD relation = 0;                    // relation flags (ParseContainerRelationFlags)
  bool holdStart = false;                // the caller starts the child on its page itself
};
// A child container inside the owner's page: a STATIC host control in the
// owner's "Internet Explorer_Server" window (marked "PAINTING::DEFAULT")
// with a container attached to it (AttachContainerWindow) on the page, with
// the request's flags less WB_SEPARATEDTHREAD. It joins the window list of
// the owner's UI thread, when the owner has one. Runs on the owner's thread;
// an empty handle when the owner is not usable, is another thread's, shows
// no document window, or no container could be attached.
SharedHandle<QORBASECONTAINER> CreateChildContainer(const QORChildContainerRequest& request);
// A child container attached for another thread ("CMSG_ATTACHQORCONTAINER",
// the request in wParam): the router runs CreateChildContainer on the owner
// window's thread, stores the container (empty on failure) and signals done.
// The sender owns the request and waits for done.
struct QORAttachContainerRequest {
  QORChildContainerRequest request;
  SharedHandle<QORBASECONTAINER> container;  // written
  HANDLE done = nullptr;
};
// The same for a child that lives under its owner, without skin, loader
// style sheet or namespaces of its own.
SharedHandle<QORBASECONTAINER> CreateChildContainer(const SharedHandle<QORBASECONTAINER>& parent, const char* name,
                                                    const char* page, DWORD flags);
// The container a script object belongs to (the container of its owner
// window); an empty handle for anything that is not one of our objects.
SharedHandle<QORBASECONTAINER> GetObjectContainer(const VARIANT& object);
// Navigates the container (on its own thread) to the page; false for an
// empty page or a container that takes no calls.
bool QORIBCNavigate(const SharedHandle<QORBASECONTAINER>& container, const char* page);
// The container windows in the order they were made (a copy).
std::vector<HWND> QORContainerWindowList();
// Container UI threads that ended (after their OleUninitialize).
LONG QORIBCThreadsEnded();
// Whether the application's main container exists (between create and close).
BOOL QORIBCMainContainerExists();
// The procedure of the container window class "QORHS Window".
LRESULT QORHSWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// Registered messages that subsystems above the HTML host receive on a
// container window: the window procedure hands each to the handler
// installed for it (process-wide; null removes it), on the window's thread.
using QORContainerMessageHandler = void (*)(HWND window, LPARAM lParam);
void QORSetContainerMessageHandler(UINT message, QORContainerMessageHandler handler);

// Test hooks: the number of containers made so far and the flags of the
// last request.
int QORIBCCreateCount();
DWORD QORIBCLastFlags();
// The window of the last container made (null after a failed request).
HWND QORIBCLastWindow();
// The result field of the last request's creation record: 1 when the
// window's procedure made a new window ready, 0 otherwise (a reused window,
// or none made).
LONG QORIBCLastCreateResult();
// Makes QORIBCCreate fail (tests).
void QORIBCFailCreate(BOOL fail);
// Private message of a container window: navigate to the container's page.
constexpr UINT kContainerNavigateMessage = 0x8000u + 0x0F2u;
// Its wParam for the start page of a new container.
constexpr WPARAM kContainerStartNavigation = 1;
