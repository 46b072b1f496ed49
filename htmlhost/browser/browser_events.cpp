// The container's optical zoom, printing and scrolling to anchors (see browser_events.h).
#include "htmlhost/browser/browser_events.h"

#include "core/log.h"
#include "core/msgloop.h"
#include "core/wbflags.h"
#include "core/textenc.h"
#include "htmlhost/calls/dispatch_property.h"
#include "htmlhost/browser/navigation.h"
#include "ui/container_record.h"
#include "ui/registered_messages.h"
#include "ui/window_events.h"

#include <plat/heap.h>

#include <mutex>

namespace {

// The container is looked up from the window when the message is handled, so one that has become
// unusable by then simply gives the answer 0.
LRESULT ZoomOnContainerThread(HWND window, WPARAM, LPARAM) { return QORIBCApplyZoom(GetBaseContainer(window)); }

// The print messages answer the browser's HRESULT (0 when it printed).
LRESULT PrintOnContainerThread(HWND window, WPARAM, LPARAM) {
  return QORIBCRunPrintCommand(GetBaseContainer(window), OLECMDID_PRINT);
}
LRESULT PrintPreviewOnContainerThread(HWND window, WPARAM, LPARAM) {
  return QORIBCRunPrintCommand(GetBaseContainer(window), OLECMDID_PRINTPREVIEW);
}
LRESULT PageSetupOnContainerThread(HWND window, WPARAM, LPARAM) {
  return QORIBCRunPrintCommand(GetBaseContainer(window), OLECMDID_SHOWPAGESETUP);
}

// lParam: the anchor's name (ANSI text, the sender's).
LRESULT ScrollToOnContainerThread(HWND window, WPARAM, LPARAM lParam) {
  // The text belongs to the sender, so the pointer holds only while the sender waits for the
  // answer.
  const char* name = reinterpret_cast<const char*>(lParam);
  SharedHandle<QORBASECONTAINER> c = GetBaseContainer(window);
  if (name == nullptr || !QORBaseContainerIsUsable(c)) return 0;
  IWebBrowser2* browser = IBCGetWebBrowser2(c);
  if (browser == nullptr) return 0;
  // The answer is 0 whether or not an anchor was found, so the sender cannot tell from it if the
  // view moved.
  if (WCHAR* wide = AnsiToWide(name, 0)) {
    ScrollAnchorIntoView(browser, wide);
    HeapFree(GetProcessHeap(), 0, wide);
  }
  browser->Release();
  return 0;
}

// Keyboard messages of a browser window: the shortcuts of its container.
bool TranslateBrowserKey(HWND browserWindow, MSG* msg) {
  // Only S_OK counts as handled. S_FALSE and error codes leave the message to the thread's normal
  // dispatch, which is how a held-back key gets to the page.
  return BrowserTranslateAccelerator(GetBaseContainer(FindBaseContainerWindow(browserWindow)), msg) == S_OK;
}

}  // namespace

LONG QORIBCApplyZoom(const SharedHandle<QORBASECONTAINER>& container) {
  if (!QORBaseContainerIsUsable(container)) return 0;
  IWebBrowser2* browser = IBCGetWebBrowser2(container);
  if (browser == nullptr) return 0;
  VARIANT percent;
  VariantInit(&percent);
  percent.vt = VT_I4;
  percent.lVal = container->zoom;
  const HRESULT hr = browser->ExecWB(OLECMDID_OPTICAL_ZOOM, OLECMDEXECOPT_DONTPROMPTUSER, &percent, nullptr);
  browser->Release();
  // Other success codes, such as S_FALSE, also count as refused.
  return hr == S_OK ? 1 : 0;
}

HRESULT QORIBCRunPrintCommand(const SharedHandle<QORBASECONTAINER>& container, OLECMDID command) {
  // E_FAIL stays in place when no browser is reached, so the caller gets a failure without a
  // separate check.
  HRESULT hr = E_FAIL;
  if (QORBaseContainerIsUsable(container)) {
    if (IWebBrowser2* browser = IBCGetWebBrowser2(container)) {
      VARIANT out;
      VariantInit(&out);
      hr = browser->ExecWB(command, OLECMDEXECOPT_DONTPROMPTUSER, nullptr, &out);
      // The browser may fill the output value, so it is cleared whatever the command answered.
      VariantClear(&out);
      browser->Release();
    }
  }
  // Preview and page setup fail without a log line. For printing, any answer but S_OK is logged,
  // success codes included.
  if (command == OLECMDID_PRINT && hr != S_OK)
    LogPrint("*** Print: the document was not printed (%08X)", static_cast<unsigned>(hr));
  return hr;
}

bool ScrollAnchorIntoView(IWebBrowser2* browser, const WCHAR* name) {
  if (browser == nullptr || name == nullptr) return false;
  IDispatch* document = nullptr;
  if (FAILED(browser->get_Document(&document)) || document == nullptr) return false;
  const bool scrolled = ScrollDocumentAnchorIntoView(document, name);
  document->Release();
  return scrolled;
}

// Works through late binding: it reads the document's anchors collection, asks item for the name
// and calls scrollIntoView(true) on what comes back. A step that fails or gives no object ends the
// walk with false.
bool ScrollDocumentAnchorIntoView(IDispatch* document, const WCHAR* name) {
  if (document == nullptr || name == nullptr) return false;
  bool scrolled = false;
  VARIANT anchors;
  if (GetDispatchProperty(document, u"anchors", &anchors) && anchors.vt == VT_DISPATCH && anchors.pdispVal != nullptr) {
    VARIANT key = TextVariant(name);
    VARIANT anchor;
    if (SUCCEEDED(CallDispatchMethod(anchors.pdispVal, u"item", {key}, &anchor)) && anchor.vt == VT_DISPATCH &&
        anchor.pdispVal != nullptr) {
      scrolled = SUCCEEDED(CallDispatchMethod(anchor.pdispVal, u"scrollIntoView", {BoolVariant(true)}, nullptr));
    }
    VariantClear(&anchor);
    VariantClear(&key);
  }
  VariantClear(&anchors);
  return scrolled;
}

HRESULT BrowserTranslateAccelerator(const SharedHandle<QORBASECONTAINER>& container, MSG* msg) {
  if (msg == nullptr || !QORBaseContainerIsUsable(container)) return S_FALSE;
  // This flag decides whether the page or the browser gets the reload, new-window, print and zoom
  // keys.
  const bool qor = (container->flags & WB_ALLOWSQOR) != 0;
  const bool key = msg->message == WM_KEYDOWN || msg->message == WM_KEYUP || msg->message == WM_SYSKEYDOWN ||
                   msg->message == WM_SYSKEYUP;
  if (key) {
    const WPARAM vk = msg->wParam;
    // GetAsyncKeyState tells whether Ctrl is down now, not when the message was queued; the high
    // bit is the "down" bit.
    if ((GetAsyncKeyState(VK_CONTROL) & 0x8000) != 0) {
      if (vk == 'L') return S_FALSE;
      // Letter keys have the code of their capital letter, so Ctrl+p also arrives as 'P'. With
      // WB_ALLOWSQOR it stops here with S_FALSE; without the flag it goes on to the browser and
      // can open its own print command.
      if (qor && (vk == 'N' || vk == 'P' || vk == VK_ADD || vk == VK_SUBTRACT)) return S_FALSE;
    }
    // F5 is held back with or without Ctrl, because this test stands outside the Ctrl branch.
    if (qor && vk == VK_F5) return S_FALSE;
  }
  IWebBrowser2* browser = IBCGetWebBrowser2(container);
  if (browser == nullptr) return S_FALSE;
  HRESULT hr = S_FALSE;
  IOleInPlaceActiveObject* active = nullptr;
  // A browser that does not offer the in-place interface leaves hr at S_FALSE, so the message is
  // treated as not handled.
  if (browser->QueryInterface(IID_IOleInPlaceActiveObject, reinterpret_cast<void**>(&active)) == S_OK) {
    hr = active->TranslateAccelerator(msg);
    active->Release();
  }
  browser->Release();
  return hr;
}

void QORInstallBrowserEvents() {
  // Later calls return without setting the handlers again, so several callers may each ask for the
  // installation.
  static std::once_flag once;
  std::call_once(once, [] {
    QORSetMessageHandler(QORMsg::IBCZoom, ZoomOnContainerThread);
    QORSetMessageHandler(QORMsg::IBCPrint, PrintOnContainerThread);
    QORSetMessageHandler(QORMsg::IBCPrintPreview, PrintPreviewOnContainerThread);
    QORSetMessageHandler(QORMsg::IBCShowPageSetup, PageSetupOnContainerThread);
    QORSetMessageHandler(QORMsg::WebBrowserScrollTo, ScrollToOnContainerThread);
    QORSetAcceleratorHook(TranslateBrowserKey);
  });
}
