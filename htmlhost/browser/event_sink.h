// What a container does with its browser's DWebBrowserEvents2 events: the
// navigation state word, the page's navigation, readiness and new-window
// functions, closing, downloads, and the browser-window requests (bars,
// position and size, title, progress, security icon) of containers
// registered as browsers.
#pragma once
#include "core/sharedhandle.h"

#include <plat/ole.h>
#include <plat/types.h>

struct QORBASECONTAINER;

// DWebBrowserEvents2 members the sink handles beyond those the browser
// control header names.
constexpr DISPID kSinkStatusTextChange = 102;
constexpr DISPID kSinkSetSecureLockIcon = 269;
constexpr DISPID kSinkFileDownload = 270;
constexpr DISPID kSinkPrivacyImpacted = 272;
constexpr DISPID kSinkNewWindow2 = 251;
constexpr DISPID kSinkClientToHostWindow = 268;
constexpr DISPID kSinkWindowSetResizable = 262;
constexpr DISPID kSinkOnToolBar = 255;
constexpr DISPID kSinkOnMenuBar = 256;
constexpr DISPID kSinkOnStatusBar = 257;
constexpr DISPID kSinkOnFullScreen = 258;
constexpr DISPID kSinkOnTheaterMode = 260;
constexpr DISPID kSinkOnAddressBar = 261;

// The answer of a page function that refuses what it was asked (close,
// navigation error page).
constexpr LONG kQORActionCancel = 0x2002;

// Slots of the container's browserWindowValues for the stored bar, mode and
// icon values of the browser-window events.
enum class BrowserWindowValue {
  Resizable = 0,
  ToolBar,
  MenuBar,
  StatusBar,
  AddressBar,
  TheaterMode,
  FullScreen,
  Visible,
  SecureIcon,
  Privacy,
};

// The third to fifth arguments of "QOROnWBNewWindow" for NewWindow3's flags
// (tab wanted, user initiated, user requested).
struct NewWindowKind {
  bool tab;
  bool userInitiated;
  bool userRequested;
};
NewWindowKind NewWindow3Kind(DWORD flags);

// Handles one browser event for the container. topLevel: the event's
// browser is the container's own. Always S_OK (events of a container that is
// gone are dropped).
HRESULT IBCHandleBrowserEvent(const SharedHandle<QORBASECONTAINER>& container, DISPID id, DISPPARAMS* params,
                              bool topLevel);
