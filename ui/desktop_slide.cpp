/*
 * Slides windows across the screen in timed steps. ShowSlideWindow either moves the window itself
 * or hides it and moves a proxy dialog that paints a snapshot of it, then puts the real window at
 * the target. SlideWindowStep does the moving for both, with its length from SlideTimeMs and its
 * positions from SlideRectAt. The corner and edge slides chain two such moves to get an overshoot.
 * Snapshot and drawing hints travel as window properties of the proxy, which
 * SkinFillBackgroundBitmap reads while painting and BlankDialogProc clears at the end.
 */
#include "ui/desktop_slide.h"

#include "core/msgloop.h"
#include "startup/skinrecord.h"
#include "ui/container_record.h"
#include "ui/window_framework.h"
#include "ui/window_helpers.h"
#include "ui/window_records.h"

#include <plat/clock.h>
#include <plat/dialog.h>
#include <plat/thread.h>

#include <algorithm>
#include <cstdlib>

namespace {

bool CursorOver(HWND window) {
  POINT p{};
  if (!GetCursorPos(&p)) return false;
  HWND under = WindowFromPoint(p);
  // Child windows count as part of the window because the root ancestor is compared; the window
  // passed in must therefore be top-level itself.
  return under != nullptr && GetAncestor(under, GA_ROOT) == window;
}

// The skin of a window's own record, else of its base window.
SharedHandle<QORBASESKIN> SkinOfWindow(HWND window) {
  SharedHandle<QORBASESKIN> skin = GetWindowBaseSkin(window);
  if (skin.HasObject()) return skin;
  SharedHandle<QORBASEWINDOW> base = GetWindowBaseWindow(window);
  return base.HasObject() ? base->skin : SharedHandle<QORBASESKIN>();
}

// The real window's skin region for a step's size.
void RegionForStep(HWND real, LONG width, LONG height) {
  SharedHandle<QORBASESKIN> skin = SkinOfWindow(real);
  // Without a skin the window keeps the region it has.
  if (skin.HasObject()) ApplySkinWindowRegionForSize(real, skin.get(), width, height);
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
  // The duration is an upper limit, not the length itself, unless kSlideExactTime is set; zero or
  // less stands for 1000 ms.
  const DWORD limit = duration <= 0 ? 1000u : static_cast<DWORD>(duration);
  if (flags & kSlideExactTime) return limit;
  const LONG change = std::labs((to.right - to.left) - (from.right - from.left));
  // Only the change in width counts. From 200 to 500 wide gives 300 ms, or 450 with kSlideLonger,
  // and a duration of 400 then cuts it to 400. A pure move has change 0 and gets 175 ms.
  DWORD time = static_cast<DWORD>(std::clamp<LONG>(change, 175, 400));
  if (flags & kSlideLonger) time = time * 3 / 2;
  return std::min(time, limit);
}

RECT SlideRectAt(const RECT& from, const RECT& to, DWORD t, DWORD T) {
  // Also keeps a total of 0 away from the divisions below.
  if (T == 0 || t >= T) return to;
  // The products are formed in 64 bits, so long distances and times do not overflow a LONG.
  const LONGLONG tt = t, total = T;
  const LONG fw = from.right - from.left, fh = from.bottom - from.top;
  const LONG tw = to.right - to.left, th = to.bottom - to.top;
  // For left 100 to 300 at t = 50 of 200 this is 100 - 50 * (-200) / 200 = 150.
  const LONG left = static_cast<LONG>(from.left - tt * (from.left - to.left) / total);
  const LONG top = static_cast<LONG>(from.top - tt * (from.top - to.top) / total);
  // Size is interpolated apart from position, so a slide between rectangles of equal size keeps
  // that size exactly, without jitter from rounding two edges.
  const LONG width = static_cast<LONG>(fw - tt * (fw - tw) / total);
  const LONG height = static_cast<LONG>(fh - tt * (fh - th) / total);
  return RECT{left, top, left + width, top + height};
}

LONG SlideWindowStep(HWND moving, HWND real, HWND insertAfter, LONG duration, DWORD flags, const RECT& from,
                     const RECT& to) {
  const DWORD total = SlideTimeMs(from, to, duration, flags);
  const DWORD start = GetTickCount();
  LONG width = from.right - from.left, height = from.bottom - from.top;
  // Positions follow elapsed time, not a step count, so slow painting skips steps instead of
  // stretching the slide. The unsigned difference stays right when the tick counter wraps.
  for (DWORD t = 0; t < total; t = GetTickCount() - start) {
    const RECT r = SlideRectAt(from, to, t, total);
    // The skin region is rebuilt only when the size changes; a plain move does without it.
    if (r.right - r.left != width || r.bottom - r.top != height) {
      width = r.right - r.left;
      height = r.bottom - r.top;
      RegionForStep(real, width, height);
    }
    SetWindowPos(moving, insertAfter, r.left, r.top, r.right - r.left, r.bottom - r.top, 0);
    if ((flags & kSlidePauseOnHover) && CursorOver(moving)) {
      while (CursorOver(moving)) Pause(flags);
      RECT now{};
      GetWindowRect(moving, &now);
      // Once the cursor has left, the slide starts afresh from where the window is now, with its
      // time worked out again for the remaining change.
      return SlideWindowStep(moving, real, insertAfter, duration, flags, now, to);
    }
    UpdateWindow(moving);
    if (flags & kSlidePump) PumpPendingMessages(nullptr);
    Sleep(kSlideStepMs);
  }
  // The loop rarely ends exactly on the target, so the final size and position are set explicitly.
  if (to.right - to.left != width || to.bottom - to.top != height)
    RegionForStep(real, to.right - to.left, to.bottom - to.top);
  SetWindowPos(moving, insertAfter, to.left, to.top, to.right - to.left, to.bottom - to.top, 0);
  UpdateWindow(moving);
  return 0;
}

namespace {

constexpr char kBackgroundBitmap[] = "BACKGROUNDBITMAP";
constexpr char kHintRightLeft[] = "SSW_OPTIMIZEFORRIGHTLEFT";
constexpr char kHintBottomTop[] = "SSW_OPTIMIZEFORBOTTOMTOP";

// The "BLANK" dialog: a popup tool window of 27 x 26 dialog units in
// Tahoma 8 point, without controls.
#pragma pack(push, 2)
struct SlideBlankTemplate {
  // The system reads the header and the words after it as one run, hence the packing to 2 bytes.
  // Point size and face belong to the template only because CreateSlideProxy sets DS_SETFONT.
  DLGTEMPLATE head;
  WORD menu;
  WORD windowClass;
  WORD title;
  WORD pointSize;
  char16_t face[7];
};
#pragma pack(pop)

HWND CreateSlideProxy(HWND parent) {
  SlideBlankTemplate t{};
  t.head.style = WS_POPUP | WS_CLIPSIBLINGS | DS_SETFONT;
  t.head.dwExtendedStyle = WS_EX_TOOLWINDOW;
  t.head.cx = 27;
  t.head.cy = 26;
  t.pointSize = 8;
  const char16_t face[] = u"Tahoma";
  // Seven units are the six letters and the terminator.
  for (size_t i = 0; i < 7; ++i) t.face[i] = face[i];
  return CreateDialogIndirectParamA(nullptr, &t.head, parent, BlankDialogProc, 0);
}

bool SameRect(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

LPARAM ClientSizeParam(HWND window) {
  RECT c{};
  GetClientRect(window, &c);
  // WM_SIZE expects the client width in the low word and the height in the high word.
  return MAKELONG(c.right - c.left, c.bottom - c.top);
}

// A bitmap of the window's client area as it shows now; null when empty.
HBITMAP ClientSnapshot(HWND window) {
  RECT c{};
  GetClientRect(window, &c);
  const int w = c.right - c.left, h = c.bottom - c.top;
  // A window without client area yields no snapshot, and the proxy then paints nothing.
  if (w <= 0 || h <= 0) return nullptr;
  HDC source = GetDC(window);
  HBITMAP bitmap = CreateCompatibleBitmap(source, w, h);
  HDC memory = CreateCompatibleDC(source);
  if (bitmap != nullptr && memory != nullptr) {
    HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, w, h, source, 0, 0, SRCCOPY);
    SelectObject(memory, old);
  }
  if (memory != nullptr) DeleteDC(memory);
  ReleaseDC(window, source);
  // The caller owns the bitmap; ShowSlideWindow hands it to the proxy as a property.
  return bitmap;
}

void PlaceRect(HWND window, HWND insertAfter, const RECT& r, UINT flags) {
  SetWindowPos(window, insertAfter, r.left, r.top, r.right - r.left, r.bottom - r.top, flags);
}

RECT Offset(RECT r, LONG dx, LONG dy) { return RECT{r.left + dx, r.top + dy, r.right + dx, r.bottom + dy}; }

// The primary monitor's work area as its width and height measured from 0;
// false without monitor information.
bool PrimaryWorkSize(LONG* width, LONG* height, RECT* monitor) {
  MONITORINFO info{};
  info.cbSize = sizeof info;
  // The three outputs stay untouched on failure, so callers must preset them.
  if (!GetMonitorInfoA(MonitorFromWindow(nullptr, MONITOR_DEFAULTTOPRIMARY), &info)) return false;
  *width = info.rcWork.right - info.rcWork.left;
  *height = info.rcWork.bottom - info.rcWork.top;
  *monitor = info.rcMonitor;
  return true;
}

// The "in" slides: placed at `start`, then to the corner moved back by the
// overshoot, then into the corner. Without monitor information the window
// moves by the overshoot and back.
void SlideIntoCorner(HWND window, DWORD flags, bool fromRight) {
  RECT now{};
  GetWindowRect(window, &now);
  const LONG w = now.right - now.left, h = now.bottom - now.top;
  LONG workWidth = 0, workHeight = 0;
  RECT monitor{};
  RECT corner = now, start = now;
  if (PrimaryWorkSize(&workWidth, &workHeight, &monitor)) {
    // With a work area of 1920 x 1040 and a window of 300 x 200 the corner is left 1619, top 839,
    // right 1919, bottom 1039, one pixel short of both edges.
    corner = RECT{workWidth - 1 - w, workHeight - 1 - h, workWidth - 1, workHeight - 1};
    // The start lies just outside the monitor and already shares one axis with the corner, so the
    // slide runs straight.
    start = fromRight ? RECT{monitor.right, corner.top, monitor.right + w, corner.bottom}
                      : RECT{corner.left, monitor.bottom, corner.right, monitor.bottom + h};
    SetWindowPos(window, nullptr, start.left, start.top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  const RECT over = fromRight ? Offset(corner, -kSlideOvershoot, 0) : Offset(corner, 0, -kSlideOvershoot);
  ShowSlideWindow(window, HWND_TOPMOST, over, 1000, flags | 0x80000005u);
  ShowSlideWindow(window, HWND_TOPMOST, corner, 500, flags | kSlideNoSnapshotHints);
}

// The "out" slides: back by the overshoot, then off the screen's edge.
void SlideOffEdge(HWND window, DWORD flags, bool right) {
  // A hidden window is left alone, since sliding would show it.
  if (!IsWindowVisible(window)) return;
  RECT now{};
  GetWindowRect(window, &now);
  const RECT back = right ? Offset(now, -kSlideOvershoot, 0) : Offset(now, 0, -kSlideOvershoot);
  ShowSlideWindow(window, HWND_TOPMOST, back, 500, flags | kSlideNoSnapshotHints);
  // The shift puts the window's leading edge exactly on the screen size: with back.left 1609 on a
  // screen 1920 wide it is 311, so the window ends at left 1920.
  const RECT gone = right ? Offset(back, GetSystemMetrics(SM_CXSCREEN) - back.left, 0)
                          : Offset(back, 0, GetSystemMetrics(SM_CYSCREEN) - back.top);
  ShowSlideWindow(window, HWND_TOPMOST, gone, 1000, flags | 0x80000004u);
}

}  // namespace

INT_PTR BlankDialogProc(HWND dialog, UINT message, WPARAM, LPARAM) {
  switch (message) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(dialog, &ps);
      SkinFillBackgroundBitmap(dialog, dc);
      EndPaint(dialog, &ps);
      return 1;
    }
    case WM_ERASEBKGND:
    case WM_NCPAINT:
      // Background and frame are reported as handled without drawing, so nothing flashes between
      // steps before the snapshot is painted.
      return 1;
    case WM_NCDESTROY:
      if (HANDLE bitmap = GetPropA(dialog, kBackgroundBitmap)) {
        // The proxy owns the snapshot, so the bitmap is freed with the window.
        DeleteObject(static_cast<HBITMAP>(bitmap));
        RemovePropA(dialog, kBackgroundBitmap);
      }
      // The hints hold the same bitmap handle merely as a non-null mark, so they are removed
      // without another delete.
      RemovePropA(dialog, kHintRightLeft);
      RemovePropA(dialog, kHintBottomTop);
      return 0;
    default:
      return 0;
  }
}

HBITMAP SkinFillBackgroundBitmap(HWND window, HDC dc) {
  // The property must be found on this very window before it is used.
  if (GetOwnWindowProp(window, kBackgroundBitmap) == nullptr) return nullptr;
  auto* bitmap = static_cast<HBITMAP>(GetPropA(window, kBackgroundBitmap));
  BITMAP b{};
  if (GetObjectA(bitmap, sizeof b, &b) < static_cast<int>(sizeof b)) return nullptr;
  RECT r{};
  GetWindowRect(window, &r);
  const int w = r.right - r.left, h = r.bottom - r.top;
  int dx = 0, dy = 0;
  if (GetPropA(window, kHintRightLeft) != nullptr) {
    // Shows the right-hand part of the snapshot: a bitmap 300 wide in a window 100 wide is drawn
    // from x = 200. The bottom hint does the same for the height.
    dx = b.bmWidth - w;
  } else if (GetPropA(window, kHintBottomTop) != nullptr) {
    dy = b.bmHeight - h;
  }
  HDC memory = CreateCompatibleDC(dc);
  if (memory == nullptr) return nullptr;
  HGDIOBJ old = SelectObject(memory, bitmap);
  BitBlt(dc, 0, 0, w, h, memory, dx, dy, SRCCOPY);
  SelectObject(memory, old);
  DeleteDC(memory);
  // The bitmap still belongs to the window property; the caller must not delete it.
  return bitmap;
}

// Returns 0 on every path, so the result does not tell whether a slide took place.
LONG ShowSlideWindow(HWND window, HWND insertAfter, const RECT& requested, LONG duration, DWORD flags) {
  if (!IsWindow(window)) return 0;
  RECT target = requested;
  if (flags & kSlideContentRect) {
    // A content rectangle: grown by the skin frame of the container's window.
    SharedHandle<QORBASECONTAINER> c = GetWindowContainer(window);
    if (GetWindowBaseWindow(window).HasObject() && QORBaseContainerIsUsable(c)) {
      SharedHandle<QORBASESKIN> skin = SkinOfWindow(QORContainerFrameWindow(c->window));
      if (!skin.HasObject()) skin = SkinOfWindow(c->window);
      const RECT m = SkinContentMargins(skin.HasObject() ? skin.get() : nullptr);
      // With margins of 4, 24, 4 and 4, the content rectangle (100, 100, 400, 300) becomes the
      // window rectangle (96, 76, 404, 304).
      target = RECT{target.left - m.left, target.top - m.top, target.right + m.right, target.bottom + m.bottom};
    }
    flags &= ~kSlideContentRect;
  }
  if (flags & kSlideTopmost) SetPropA(window, "TOPMOST", reinterpret_cast<HANDLE>(1));
  RECT current{};
  GetWindowRect(window, &current);
  if (flags & kSlideDirect) {
    PlaceRect(window, insertAfter, current, SWP_SHOWWINDOW);
    SendMessageA(window, WM_SIZE, SIZE_RESTORED, ClientSizeParam(window));
    // The real window moves here, so messages are pumped in any case to let it paint and react
    // between steps.
    SlideWindowStep(window, window, insertAfter, duration, flags | kSlidePump, current, target);
    PlaceRect(window, insertAfter, target, SWP_SHOWWINDOW);
    return 0;
  }
  HWND proxy = CreateSlideProxy(GetParent(window));
  if (proxy == nullptr) return 0;
  if (flags & kSlideTopmost) SetPropA(proxy, "TOPMOST", reinterpret_cast<HANDLE>(1));
  PlaceRect(proxy, insertAfter, current, SWP_NOACTIVATE);
  if (flags & kSlideOffScreenFirst) {
    // Twice the virtual width plus 50 lies beyond the monitors: 3890 for a width of 1920. There
    // the window can take its target size, lay itself out and paint, so the snapshot shows its
    // final look.
    const LONG x = 2 * GetSystemMetrics(SM_CXVIRTUALSCREEN) + 50;
    SetWindowPos(window, insertAfter, x, target.top, target.right - target.left, target.bottom - target.top,
                 SWP_NOACTIVATE);
    SendMessageA(window, WM_SIZE, SIZE_RESTORED, ClientSizeParam(window));
    SetWindowPos(window, insertAfter, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE | SWP_SHOWWINDOW);
    UpdateWindow(window);
  }
  HBITMAP snapshot = ClientSnapshot(window);
  if (snapshot != nullptr) {
    SetPropA(proxy, kBackgroundBitmap, snapshot);
    if (!(flags & kSlideNoSnapshotHints)) {
      // A hint is set only when exactly one of the right and bottom edges moves; if both move, the
      // snapshot is drawn from its top left corner.
      if (current.right != target.right && current.bottom == target.bottom) SetPropA(proxy, kHintRightLeft, snapshot);
      if (current.right == target.right && current.bottom != target.bottom) SetPropA(proxy, kHintBottomTop, snapshot);
    }
  }
  if (SameRect(current, target)) {
    // Nothing has to move. Destroying the proxy also frees the snapshot it was given.
    DestroyWindowCrossThread(proxy, FALSE);
    return 0;
  }
  // The proxy appears before the real window is hidden, so no gap shows the desktop.
  PlaceRect(proxy, insertAfter, current, SWP_SHOWWINDOW | SWP_NOACTIVATE);
  SetWindowPos(window, nullptr, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_HIDEWINDOW);
  // The proxy moves, while the region for each size is applied to the hidden real window.
  SlideWindowStep(proxy, window, insertAfter, duration, flags, current, target);
  // The real window is shown directly behind the proxy, so destroying the proxy uncovers it
  // without a flash.
  PlaceRect(window, proxy, target, SWP_SHOWWINDOW | SWP_NOACTIVATE);
  DestroyWindowCrossThread(proxy, FALSE);
  return 0;
}

// Returns 1 even when the window was hidden and did not move. The two "out" slides take the flags
// first, the "in" slides take the window first.
LONG SlideOutDown(DWORD flags, HWND window) {
  SlideOffEdge(window, flags, false);
  return 1;
}

LONG SlideOutRight(DWORD flags, HWND window) {
  SlideOffEdge(window, flags, true);
  return 1;
}

LONG SlideInFromBottom(HWND window, DWORD flags) {
  SlideIntoCorner(window, flags, false);
  return 1;
}

LONG SlideInFromRight(HWND window, DWORD flags) {
  SlideIntoCorner(window, flags, true);
  return 1;
}
