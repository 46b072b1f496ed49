// The move/size loop that DefWindowProc runs for SC_MOVE and SC_SIZE.
//
// Differs from Windows: the loop follows the mouse only (no arrow keys, no
// outline drag: every move places the window at once); the drag starts at
// the screen point in the command's lParam (the cursor position when it is
// 0) and each mouse message reads the cursor position when it is
// processed; the default minimum tracking size is 0 x 0.
#include <algorithm>

#include "platform/user/user_internal.h"

namespace plat::user::detail {
namespace {

struct Drag {
  HWND hwnd;
  bool moving;
  int edge;  // WMSZ_ value while sizing
  RECT start;
  POINT anchor;
  MINMAXINFO limits;
};

bool MovesLeft(int edge) { return edge == WMSZ_LEFT || edge == WMSZ_TOPLEFT || edge == WMSZ_BOTTOMLEFT; }
bool MovesRight(int edge) { return edge == WMSZ_RIGHT || edge == WMSZ_TOPRIGHT || edge == WMSZ_BOTTOMRIGHT; }
bool MovesTop(int edge) { return edge == WMSZ_TOP || edge == WMSZ_TOPLEFT || edge == WMSZ_TOPRIGHT; }
bool MovesBottom(int edge) { return edge == WMSZ_BOTTOM || edge == WMSZ_BOTTOMLEFT || edge == WMSZ_BOTTOMRIGHT; }

MINMAXINFO TrackingLimits(HWND hwnd) {
  RECT r{};
  GetWindowRect(hwnd, &r);
  MONITORINFO info{};
  info.cbSize = sizeof info;
  RECT work{0, 0, 1920, 1040};
  if (GetMonitorInfoA(MonitorFromRect(&r, MONITOR_DEFAULTTONEAREST), &info)) work = info.rcWork;
  MINMAXINFO mmi{};
  mmi.ptMaxSize = POINT{work.right - work.left, work.bottom - work.top};
  mmi.ptMaxPosition = POINT{work.left, work.top};
  mmi.ptMaxTrackSize = POINT{GetSystemMetrics(SM_CXMAXTRACK), GetSystemMetrics(SM_CYMAXTRACK)};
  SendMessageA(hwnd, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&mmi));
  mmi.ptMinTrackSize.x = std::max<LONG>(mmi.ptMinTrackSize.x, 0);
  mmi.ptMinTrackSize.y = std::max<LONG>(mmi.ptMinTrackSize.y, 0);
  return mmi;
}

// Keeps one side's length within [low, high] (low wins when they cross) by
// moving the edge that the drag moves.
void Limit(LONG& lo, LONG& hi, bool movesLow, LONG low, LONG high) {
  const LONG length = hi - lo;
  const LONG wanted = std::max(std::min(length, high), low);
  if (wanted == length) return;
  if (movesLow) {
    lo = hi - wanted;
  } else {
    hi = lo + wanted;
  }
}

// Places the window for the cursor at `at` (screen coordinates).
void Track(const Drag& d, POINT at) {
  const LONG dx = at.x - d.anchor.x, dy = at.y - d.anchor.y;
  RECT r = d.start;
  UINT flags = SWP_NOZORDER | SWP_NOACTIVATE;
  if (d.moving) {
    r = RECT{r.left + dx, r.top + dy, r.right + dx, r.bottom + dy};
    SendMessageA(d.hwnd, WM_MOVING, 0, reinterpret_cast<LPARAM>(&r));
    flags |= SWP_NOSIZE;
  } else {
    if (MovesLeft(d.edge)) r.left += dx;
    if (MovesRight(d.edge)) r.right += dx;
    if (MovesTop(d.edge)) r.top += dy;
    if (MovesBottom(d.edge)) r.bottom += dy;
    SendMessageA(d.hwnd, WM_SIZING, static_cast<WPARAM>(d.edge), reinterpret_cast<LPARAM>(&r));
    Limit(r.left, r.right, MovesLeft(d.edge), d.limits.ptMinTrackSize.x, d.limits.ptMaxTrackSize.x);
    Limit(r.top, r.bottom, MovesTop(d.edge), d.limits.ptMinTrackSize.y, d.limits.ptMaxTrackSize.y);
  }
  if (!IsWindow(d.hwnd)) return;
  POINT corner[2] = {{r.left, r.top}, {r.right, r.bottom}};
  if ((GetWindowLongPtrA(d.hwnd, GWL_STYLE) & WS_CHILD) != 0) MapWindowPoints(nullptr, GetParent(d.hwnd), corner, 2);
  SetWindowPos(d.hwnd, nullptr, corner[0].x, corner[0].y, corner[1].x - corner[0].x, corner[1].y - corner[0].y,
               flags);
}

}  // namespace

LRESULT RunMoveSizeLoop(HWND hwnd, WPARAM command, LPARAM lParam) {
  Drag d{};
  d.hwnd = hwnd;
  d.moving = (command & 0xFFF0) == SC_MOVE;
  d.edge = static_cast<int>(command & 0xF);
  if (!d.moving && (d.edge < WMSZ_LEFT || d.edge > WMSZ_BOTTOMRIGHT)) return 0;
  // A minimised or maximised window keeps its place.
  if (!IsWindow(hwnd) || IsIconic(hwnd) || IsZoomed(hwnd)) return 0;
  if (lParam != 0) {
    d.anchor = POINT{static_cast<short>(lParam & 0xFFFF), static_cast<short>((lParam >> 16) & 0xFFFF)};
  } else {
    GetCursorPos(&d.anchor);
  }
  GetWindowRect(hwnd, &d.start);
  SetCapture(hwnd);
  SendMessageA(hwnd, WM_ENTERSIZEMOVE, 0, 0);
  if (IsWindow(hwnd)) d.limits = TrackingLimits(hwnd);
  // Mouse and key messages belong to the drag; everything else is
  // dispatched. Losing the capture ends the drag where it is.
  while (IsWindow(hwnd) && GetCapture() == hwnd) {
    MSG m{};
    const BOOL got = GetMessageA(&m, nullptr, 0, 0);
    if (got == 0) {
      PostQuitMessage(static_cast<int>(m.wParam));
      break;
    }
    if (got < 0) break;
    if (m.message >= WM_MOUSEFIRST && m.message <= WM_MOUSELAST) {
      if (m.message == WM_MOUSEMOVE || m.message == WM_LBUTTONUP || m.message == WM_RBUTTONUP) {
        POINT at{};
        GetCursorPos(&at);
        Track(d, at);
      }
      if (m.message == WM_LBUTTONUP || m.message == WM_RBUTTONUP) break;
      continue;
    }
    if (m.message >= WM_KEYFIRST && m.message <= WM_KEYLAST) {
      if (m.message == WM_KEYDOWN && m.wParam == VK_ESCAPE) {
        // Escape puts the window back where the drag began.
        POINT corner[2] = {{d.start.left, d.start.top}, {d.start.right, d.start.bottom}};
        if ((GetWindowLongPtrA(hwnd, GWL_STYLE) & WS_CHILD) != 0) MapWindowPoints(nullptr, GetParent(hwnd), corner, 2);
        SetWindowPos(hwnd, nullptr, corner[0].x, corner[0].y, corner[1].x - corner[0].x, corner[1].y - corner[0].y,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        break;
      }
      continue;
    }
    DispatchMessageA(&m);
  }
  if (GetCapture() == hwnd) ReleaseCapture();
  if (IsWindow(hwnd)) SendMessageA(hwnd, WM_EXITSIZEMOVE, 0, 0);
  return 0;
}

}  // namespace plat::user::detail
