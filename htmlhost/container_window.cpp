// Window helpers of the container windows (see container_window.h).
#include "htmlhost/container_window.h"

#include "ui/container_record.h"
#include "ui/registered_messages.h"

#include <plat/gdi.h>

#include <cmath>

// The zoom is stored before the message is posted, and posting does not wait for the window's
// thread. A container without a window just keeps the new value.
void ResetZoomToSystemDpi(const SharedHandle<QORBASECONTAINER>& container) {
  QORBASECONTAINER* c = container.get();
  if (c == nullptr) return;
  const int dpi = GetDeviceCaps(nullptr, LOGPIXELSX);
  // 96 dots per inch is 100 percent, so 120 gives 125 and 144 gives 150.
  c->zoom = static_cast<LONG>(std::lround(dpi * 100.0 / 96.0));
  if (c->window != nullptr) PostMessageA(c->window, QORMessageId(QORMsg::IBCZoom), 0, 0);
}

// The monitor's width cancels out, so the result equals LOGPIXELSX / 96: at 144 a width of 1920
// becomes 2880, and 2880 / 1920 is 1.5.
double GetDpiScale(HWND window) {
  MONITORINFO info{};
  info.cbSize = sizeof info;
  if (!GetMonitorInfoA(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &info)) return 1.0;
  const LONG logical = info.rcMonitor.right - info.rcMonitor.left;
  if (logical <= 0) return 1.0;
  // The display reports its pixels at the screen's dots per inch: the
  // physical width is the logical one scaled from 96 to that.
  const double physical = logical * (GetDeviceCaps(nullptr, LOGPIXELSX) / 96.0);
  return physical / logical;
}

namespace {

LONG ScaledDpiCoordinate(LONG value, double factor) { return static_cast<LONG>(std::lround(value * factor)); }

void ScaleDpiRectBy(RECT* rect, double factor) {
  // Written as a negated comparison so that a NaN factor is refused along with zero and negative
  // ones.
  if (rect == nullptr || !(factor > 0)) return;
  rect->left = ScaledDpiCoordinate(rect->left, factor);
  rect->top = ScaledDpiCoordinate(rect->top, factor);
  rect->right = ScaledDpiCoordinate(rect->right, factor);
  rect->bottom = ScaledDpiCoordinate(rect->bottom, factor);
}

}  // namespace

void ScaleRectForDpi(RECT* rect, HWND window) { ScaleDpiRectBy(rect, GetDpiScale(window)); }

// At a scale of 1.5 a coordinate of 101 scales to 152, and 152 / 1.5 rounds back to 101.
void UnscaleRectForDpi(RECT* rect, HWND window) { ScaleDpiRectBy(rect, 1.0 / GetDpiScale(window)); }

