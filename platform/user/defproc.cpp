// DefWindowProcA and CallWindowProcA.
#include <algorithm>
#include <cstring>

#include "platform/user/surface_paint.h"
#include "platform/user/system_cursors.h"
#include "platform/user/user_internal.h"

using namespace plat::user::detail;

namespace {

// WM_PRINT to each visible child, bottom of the z-order first, drawn at
// its client area's place in the parent's client area.
void PrintChildren(HWND hwnd, HDC dc, LPARAM options) {
  const plat::user::surface::Hooks* hooks = SurfaceHooks();
  if (hooks == nullptr || hooks->enter == nullptr) return;
  POINT origin{0, 0};
  ClientToScreen(hwnd, &origin);
  HWND first = GetWindow(hwnd, GW_CHILD);
  if (first == nullptr) return;
  for (HWND c = GetWindow(first, GW_HWNDLAST); c != nullptr; c = GetWindow(c, GW_HWNDPREV)) {
    if (!(static_cast<DWORD>(GetWindowLongPtrA(c, GWL_STYLE)) & WS_VISIBLE)) continue;
    RECT client{};
    POINT at{0, 0};
    if (!GetClientRect(c, &client) || !ClientToScreen(c, &at)) continue;
    const POINT offset{at.x - origin.x, at.y - origin.y};
    const RECT clip{offset.x, offset.y, offset.x + client.right, offset.y + client.bottom};
    if (clip.right <= clip.left || clip.bottom <= clip.top) continue;
    const int level = hooks->enter(dc, offset, clip);
    SendMessageA(c, WM_PRINT, reinterpret_cast<WPARAM>(dc), options & ~PRF_CHECKVISIBLE);
    hooks->leave(dc, level);
  }
}

constexpr LRESULT kHitBorder = 18;  // HTBORDER

// WM_NCHITTEST: the client area, else the part of the style's frame under
// the screen point (sizing borders only with WS_THICKFRAME).
LRESULT DefHitTest(HWND hwnd, LPARAM lParam) {
  const POINT p{static_cast<int16_t>(LOWORD(lParam)), static_cast<int16_t>(HIWORD(lParam))};
  RECT outer{};
  if (!GetWindowRect(hwnd, &outer) || p.x < outer.left || p.x >= outer.right || p.y < outer.top ||
      p.y >= outer.bottom)
    return HTNOWHERE;
  RECT client{};
  POINT origin{0, 0};
  GetClientRect(hwnd, &client);
  ClientToScreen(hwnd, &origin);
  if (p.x >= origin.x && p.x < origin.x + client.right && p.y >= origin.y && p.y < origin.y + client.bottom)
    return HTCLIENT;
  const auto style = static_cast<DWORD>(GetWindowLongPtrA(hwnd, GWL_STYLE));
  const RECT f = StyleFrame(style, static_cast<DWORD>(GetWindowLongPtrA(hwnd, GWL_EXSTYLE)));
  const bool left = p.x < outer.left + f.left, right = p.x >= outer.right - f.right;
  const bool top = p.y < outer.top + f.left, bottom = p.y >= outer.bottom - f.bottom;
  if ((style & WS_THICKFRAME) != 0) {
    if (top) return left ? HTTOPLEFT : right ? HTTOPRIGHT : HTTOP;
    if (bottom) return left ? HTBOTTOMLEFT : right ? HTBOTTOMRIGHT : HTBOTTOM;
    if (left) return HTLEFT;
    if (right) return HTRIGHT;
  } else if (top || bottom || left || right) {
    return kHitBorder;
  }
  return (style & WS_CAPTION) == WS_CAPTION ? HTCAPTION : HTNOWHERE;
}

// WM_SETCURSOR: a child asks its parent first, and an answer of TRUE ends
// the question. The window under the pointer (wParam) then sets the cursor
// of its hit code: the class cursor in the client area (none when the class
// has none), the sizing arrows on the borders, the arrow elsewhere. An
// ancestor asked on behalf of a child sets nothing. The answer is TRUE only
// when the parent's was.
LRESULT DefSetCursor(HWND hwnd, WPARAM wParam, LPARAM lParam) {
  if ((GetWindowLongPtrA(hwnd, GWL_STYLE) & WS_CHILD) != 0) {
    HWND parent = GetParent(hwnd);
    if (parent != nullptr && SendMessageA(parent, WM_SETCURSOR, wParam, lParam) != 0) return TRUE;
  }
  if (reinterpret_cast<HWND>(wParam) != hwnd) return FALSE;
  unsigned id = 32512;  // IDC_ARROW
  switch (static_cast<int16_t>(LOWORD(lParam))) {
    case HTCLIENT: {
      WindowPtr w = Find(hwnd);
      const HCURSOR own = w ? w->cls->cursor : nullptr;
      if (own != nullptr) SetCursor(own);
      return FALSE;
    }
    case HTLEFT:
    case HTRIGHT:
      id = 32644;  // IDC_SIZEWE
      break;
    case HTTOP:
    case HTBOTTOM:
      id = 32645;  // IDC_SIZENS
      break;
    case HTTOPLEFT:
    case HTBOTTOMRIGHT:
      id = 32642;  // IDC_SIZENWSE
      break;
    case HTTOPRIGHT:
    case HTBOTTOMLEFT:
      id = 32643;  // IDC_SIZENESW
      break;
    default:
      break;
  }
  if (const HCURSOR system = plat::user::cursors::System(id)) SetCursor(system);
  return FALSE;
}

}  // namespace

LRESULT CallWindowProcA(WNDPROC proc, HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  return proc ? proc(hwnd, msg, wParam, lParam) : 0;
}

LRESULT DefWindowProcA(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_NCCREATE:
      return TRUE;
    case WM_NCCALCSIZE: {
      // The client area inside the style's frame.
      RECT* r = wParam ? &reinterpret_cast<NCCALCSIZE_PARAMS*>(lParam)->rgrc[0] : reinterpret_cast<RECT*>(lParam);
      if (r == nullptr) return 0;
      const RECT f = StyleFrame(static_cast<DWORD>(GetWindowLongPtrA(hwnd, GWL_STYLE)),
                                static_cast<DWORD>(GetWindowLongPtrA(hwnd, GWL_EXSTYLE)));
      *r = RECT{r->left + f.left, r->top + f.top, std::max(r->left + f.left, r->right - f.right),
                std::max(r->top + f.top, r->bottom - f.bottom)};
      return 0;
    }
    case WM_CLOSE:
      DestroyWindow(hwnd);
      return 0;
    case WM_SYSCOMMAND:
      if ((wParam & 0xFFF0) == SC_CLOSE) SendMessageA(hwnd, WM_CLOSE, 0, 0);
      if ((wParam & 0xFFF0) == SC_MINIMIZE) ShowWindow(hwnd, SW_MINIMIZE);
      if ((wParam & 0xFFF0) == SC_MAXIMIZE) ShowWindow(hwnd, SW_SHOWMAXIMIZED);
      if ((wParam & 0xFFF0) == SC_RESTORE) ShowWindow(hwnd, SW_RESTORE);
      if ((wParam & 0xFFF0) == SC_MOVE || (wParam & 0xFFF0) == SC_SIZE) return RunMoveSizeLoop(hwnd, wParam, lParam);
      return 0;
    case WM_NCLBUTTONDOWN:
      // A press on the caption moves the window, one on a border sizes it
      // from that edge (HTLEFT..HTBOTTOMRIGHT give WMSZ_LEFT..WMSZ_BOTTOMRIGHT).
      if (wParam == HTCAPTION) return SendMessageA(hwnd, WM_SYSCOMMAND, SC_MOVE | HTCAPTION, lParam), 0;
      if (wParam >= HTLEFT && wParam <= HTBOTTOMRIGHT)
        return SendMessageA(hwnd, WM_SYSCOMMAND, SC_SIZE | static_cast<WPARAM>(wParam - HTLEFT + WMSZ_LEFT), lParam), 0;
      return 0;
    case WM_CANCELMODE:
      if (GetCapture() == hwnd) ReleaseCapture();
      return 0;
    case WM_SETTEXT: {
      WindowPtr w = Find(hwnd);
      if (!w) return FALSE;
      {
        std::lock_guard lk(w->mu);
        w->text = lParam ? reinterpret_cast<const char*>(lParam) : "";
      }
      DisplaySync(hwnd);
      return TRUE;
    }
    case WM_SETICON:
    case WM_GETICON: {
      WindowPtr w = Find(hwnd);
      if (!w) return 0;
      const int which = wParam == ICON_BIG ? 1 : 0;
      HICON previous = nullptr;
      {
        std::lock_guard lk(w->mu);
        previous = w->icons[which];
        if (msg == WM_SETICON && wParam <= ICON_BIG) w->icons[which] = reinterpret_cast<HICON>(lParam);
      }
      // The desktop shows the new icon.
      if (msg == WM_SETICON) DisplaySync(hwnd);
      return reinterpret_cast<LRESULT>(previous);
    }
    case WM_SYSKEYDOWN:
      // Alt+F4 (Alt held: bit 29) asks the top-level window to close, also
      // when a child of it (a page's document window) has the focus.
      if (wParam == VK_F4 && (lParam & (LPARAM{1} << 29)) != 0) {
        HWND top = GetAncestor(hwnd, GA_ROOT);
        SendMessageA(top != nullptr ? top : hwnd, WM_SYSCOMMAND, SC_CLOSE, 0);
      }
      return 0;
    case WM_GETTEXT: {
      WindowPtr w = Find(hwnd);
      char* buf = reinterpret_cast<char*>(lParam);
      if (!w || !buf || wParam == 0) return 0;
      std::lock_guard lk(w->mu);
      size_t n = std::min<size_t>(w->text.size(), wParam - 1);
      memcpy(buf, w->text.data(), n);
      buf[n] = 0;
      return static_cast<LRESULT>(n);
    }
    case WM_GETTEXTLENGTH: {
      WindowPtr w = Find(hwnd);
      if (!w) return 0;
      std::lock_guard lk(w->mu);
      return static_cast<LRESULT>(w->text.size());
    }
    case WM_PAINT: {
      PAINTSTRUCT ps;
      BeginPaint(hwnd, &ps);
      EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_ERASEBKGND: {
      WindowPtr w = Find(hwnd);
      HBRUSH brush = w ? ClassBrush(*w->cls) : nullptr;
      if (brush == nullptr) return 0;
      // The class brush fills the client area of the paint's DC.
      const plat::user::surface::Hooks* hooks = SurfaceHooks();
      RECT client{};
      if (wParam != 0 && hooks != nullptr && GetClientRect(hwnd, &client))
        hooks->fill(reinterpret_cast<HDC>(wParam), client, brush);
      return 1;
    }
    case WM_PRINT: {
      HDC dc = reinterpret_cast<HDC>(wParam);
      if (dc == nullptr || ((lParam & PRF_CHECKVISIBLE) != 0 && !IsWindowVisible(hwnd))) return 0;
      if ((lParam & PRF_ERASEBKGND) != 0) SendMessageA(hwnd, WM_ERASEBKGND, wParam, 0);
      if ((lParam & PRF_CLIENT) != 0) SendMessageA(hwnd, WM_PRINTCLIENT, wParam, lParam);
      if ((lParam & PRF_CHILDREN) != 0) PrintChildren(hwnd, dc, lParam);
      return 0;
    }
    case WM_WINDOWPOSCHANGED:
      SendMoveAndSize(hwnd, reinterpret_cast<const WINDOWPOS*>(lParam));
      return 0;
    case WM_MOUSEACTIVATE: {
      HWND parent = (GetWindowLongPtrA(hwnd, GWL_STYLE) & WS_CHILD) != 0 ? GetParent(hwnd) : nullptr;
      const LRESULT answer = parent != nullptr ? SendMessageA(parent, WM_MOUSEACTIVATE, wParam, lParam) : 0;
      return answer != 0 ? answer : MA_ACTIVATE;
    }
    case WM_NCHITTEST:
      return DefHitTest(hwnd, lParam);
    case WM_SETCURSOR:
      return DefSetCursor(hwnd, wParam, lParam);
    case WM_NCACTIVATE:
    case WM_QUERYENDSESSION:
      return TRUE;
  }
  return 0;
}
