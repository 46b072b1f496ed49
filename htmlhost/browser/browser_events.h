// The container's optical zoom, printing and scrolling to anchors: given to
// its browser when the router handles the container's zoom, print and
// scroll messages, and the zoom once at the first completed document.
#pragma once
#include "core/sharedhandle.h"

#include <plat/ole.h>
#include <plat/types.h>
#include <plat/webbrowser.h>

struct QORBASECONTAINER;

// Gives the container's browser its zoom percent (optical zoom, no prompt);
// 1 when the browser took it, 0 for an unusable container, one without a
// browser or a refused value.
LONG QORIBCApplyZoom(const SharedHandle<QORBASECONTAINER>& container);

// Runs a print command (OLECMDID_PRINT, OLECMDID_PRINTPREVIEW or
// OLECMDID_SHOWPAGESETUP) on the container's browser without prompting:
// the browser's answer (S_OK when the document was printed), E_FAIL for an
// unusable container or one without a browser. A print that fails is
// logged (one line per command).
HRESULT QORIBCRunPrintCommand(const SharedHandle<QORBASECONTAINER>& container, OLECMDID command);

// Scrolls the browser's document until its anchor of that name (a link
// carrying the name) is in view, its top at the top of the view; false when
// the document has no such anchor.
bool ScrollAnchorIntoView(IWebBrowser2* browser, const WCHAR* name);
// The same for a document (a frame's, say).
bool ScrollDocumentAnchorIntoView(IDispatch* document, const WCHAR* name);

// The keyboard shortcuts of a container's browser, for the message
// pre-translation of container threads: with Ctrl held, L (and for
// containers with WB_ALLOWSQOR also N, P, VK_ADD and VK_SUBTRACT), and F5 in
// a container with WB_ALLOWSQOR, answer S_FALSE without reaching the
// browser (the page gets the key); any other message goes to the browser's
// TranslateAccelerator, whose answer is returned (S_OK: carried out).
// S_FALSE without a browser.
HRESULT BrowserTranslateAccelerator(const SharedHandle<QORBASECONTAINER>& container, MSG* msg);

// Installs the router's handling of the zoom, print and scroll messages
// and the browser's keyboard shortcuts (once per process).
void QORInstallBrowserEvents();
