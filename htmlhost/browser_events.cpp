// The container's optical zoom (see browser_events.h).
#include "htmlhost/browser_events.h"

#include "htmlhost/navigation.h"
#include "ui/container_record.h"
#include "ui/registered_messages.h"
#include "ui/window_events.h"

#include <plat/ole.h>
#include <plat/webbrowser.h>

#include <mutex>

namespace {

// Passes a container's stored zoom percent to its browser control. The router's zoom message
// reaches the handler here, which looks up the window's container and calls the same function that
// direct callers use.
LRESULT ZoomOnContainerThread(HWND window, WPARAM, LPARAM) { return QORIBCApplyZoom(GetBaseContainer(window)); }

}  // namespace

LONG QORIBCApplyZoom(const SharedHandle<QORBASECONTAINER>& container) {
  if (!QORBaseContainerIsUsable(container)) return 0;
  IWebBrowser2* browser = IBCGetWebBrowser2(container);
  if (browser == nullptr) return 0;
  VARIANT percent;
  VariantInit(&percent);
  // VT_I4 holds the number inside the variant itself, so nothing has to be cleared after the call.
  percent.vt = VT_I4;
  percent.lVal = container->zoom;
  const HRESULT hr = browser->ExecWB(OLECMDID_OPTICAL_ZOOM, OLECMDEXECOPT_DONTPROMPTUSER, &percent, nullptr);
  browser->Release();
  return hr == S_OK ? 1 : 0;
}

void QORInstallBrowserEvents() {
  static std::once_flag once;
  std::call_once(once, [] { QORSetMessageHandler(QORMsg::IBCZoom, ZoomOnContainerThread); });
}
