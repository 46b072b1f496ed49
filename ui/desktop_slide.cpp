#include "ui/desktop_slide.h"

#include "core/msgloop.h"

#include <plat/clock.h>
#include <plat/thread.h>

#include <algorithm>
#include <cstdlib>

namespace {

bool CursorOver(HWND window) {
  POINT p{};
  if (!GetCursorPos(&p)) return false;
  HWND under = WindowFromPoint(p);
  return under != nullptr && GetAncestor(under, GA_ROOT) == window;
}

void Pause(DWORD flags) {
  if (flags & kSlidePump) {
    SleepPumpMessages(kSlideStepMs);
  } else {
    Sleep(kSlideStepMs);
  }
}

}  // namespace

DWORD SlideTimeMs(const RECT& from, const RECT& to, LONG duration, DWORD flags) {
  const DWORD limit = duration <= 0 ? 1000u : static_cast<DWORD>(duration);
  if (flags & kSlideExactTime) return limit;
  const LONG change = std::labs((to.right - to.left) - (from.right - from.left));
  DWORD time = static_cast<DWORD>(std::clamp<LONG>(change, 175, 400));
  if (flags & kSlideLonger) time = time * 3 / 2;
  return std::min(time, limit);
}

RECT SlideRectAt(const RECT& from, const RECT& to, DWORD t, DWORD T) {
  if (T == 0 || t >= T) return to;
  const LONGLONG tt = t, total = T;
  const LONG fw = from.right - from.left, fh = from.bottom - from.top;
  const LONG tw = to.right - to.left, th = to.bottom - to.top;
  const LONG left = static_cast<LONG>(from.left - tt * (from.left - to.left) / total);
  const LONG top = static_cast<LONG>(from.top - tt * (from.top - to.top) / total);
  const LONG width = static_cast<LONG>(fw - tt * (fw - tw) / total);
  const LONG height = static_cast<LONG>(fh - tt * (fh - th) / total);
  return RECT{left, top, left + width, top + height};
}

LONG SlideWindowStep(HWND moving, HWND real, HWND insertAfter, LONG duration, DWORD flags, const RECT& from,
                     const RECT& to) {
  const DWORD total = SlideTimeMs(from, to, duration, flags);
  const DWORD start = GetTickCount();
  for (DWORD t = 0; t < total; t = GetTickCount() - start) {
    const RECT r = SlideRectAt(from, to, t, total);
    SetWindowPos(moving, insertAfter, r.left, r.top, r.right - r.left, r.bottom - r.top, 0);
    if ((flags & kSlidePauseOnHover) && CursorOver(moving)) {
      while (CursorOver(moving)) Pause(flags);
      RECT now{};
      GetWindowRect(moving, &now);
      return SlideWindowStep(moving, real, insertAfter, duration, flags, now, to);
    }
    UpdateWindow(moving);
    if (flags & kSlidePump) PumpPendingMessages(nullptr);
    Sleep(kSlideStepMs);
  }
  SetWindowPos(moving, insertAfter, to.left, to.top, to.right - to.left, to.bottom - to.top, 0);
  UpdateWindow(moving);
  return 0;
}
