// Synthetic mouse input and mouse capture. No pointer device is attached:
// the test hooks move the cursor and press buttons, and the messages go to
// the capture window or the visible window under the cursor.
#include "platform/user/user_internal.h"
#include <plat/testing/user.h>
#include <plat/thread.h>
#include <plat/user.h>

#include <atomic>

namespace plat::user::detail {

// A press (not to the capture window) on a window whose top-level window is not the foreground window
// asks the window first (WM_MOUSEACTIVATE, hit code HTCLIENT): MA_ACTIVATE
// and MA_ACTIVATEANDEAT bring the top-level window to the foreground, the
// two "AND EAT" answers drop the press. Windows asks on the receiving thread
// while it reads its input; here the window of the pressing thread is asked
// at once and a window of another thread through a send that gives up after
// 2 s of platform time when that thread does not serve it (the press then
// activates). False when the press is eaten.
bool MouseActivate(HWND target, UINT message) {
  if (target == GetCapture()) return true;
  HWND top = GetAncestor(target, GA_ROOT);
  if (top == nullptr || top == GetForegroundWindow()) return true;
  const auto hit = static_cast<LPARAM>(MAKELONG(HTCLIENT, message));
  LRESULT answer = MA_ACTIVATE;
  if (GetWindowThreadProcessId(target, nullptr) == GetCurrentThreadId()) {
    answer = SendMessageA(target, WM_MOUSEACTIVATE, reinterpret_cast<WPARAM>(top), hit);
  } else {
    DWORD_PTR result = MA_ACTIVATE;
    if (SendMessageTimeoutA(target, WM_MOUSEACTIVATE, reinterpret_cast<WPARAM>(top), hit, SMTO_ABORTIFHUNG, 2000,
                            &result) != 0)
      answer = static_cast<LRESULT>(result);
  }
  if (answer != MA_NOACTIVATE && answer != MA_NOACTIVATEANDEAT && IsWindow(top)) SetForegroundWindow(top);
  return answer != MA_ACTIVATEANDEAT && answer != MA_NOACTIVATEANDEAT;
}

}  // namespace plat::user::detail

namespace {

std::atomic<uint32_t> g_capture{0};

HWND MouseTarget(POINT screen, LRESULT* hit) {
  HWND capture = plat::U32ToHwnd(g_capture.load());
  if (capture != nullptr && IsWindow(capture)) return capture;
  return plat::user::detail::InputWindowFromPoint(screen, hit);
}

WPARAM ButtonFlags() {
  WPARAM flags = 0;
  if (GetAsyncKeyState(VK_LBUTTON) < 0) flags |= MK_LBUTTON;
  if (GetAsyncKeyState(VK_RBUTTON) < 0) flags |= MK_RBUTTON;
  return flags;
}

bool IsButtonDown(UINT message) { return message == WM_LBUTTONDOWN || message == WM_RBUTTONDOWN; }

void PostMouse(UINT message) {
  POINT p{0, 0};
  GetCursorPos(&p);
  LRESULT hit = HTCLIENT;
  HWND target = MouseTarget(p, &hit);
  if (target == nullptr) return;
  if (IsButtonDown(message) && !plat::user::detail::MouseActivate(target, message)) return;
  plat::user::detail::AskForCursor(target, hit, message);
  ScreenToClient(target, &p);
  const LPARAM at = static_cast<LPARAM>((static_cast<uint32_t>(p.x) & 0xFFFF) | ((static_cast<uint32_t>(p.y) & 0xFFFF) << 16));
  PostMessageA(target, message, ButtonFlags(), at);
}

}  // namespace

HWND SetCapture(HWND hwnd) {
  return plat::U32ToHwnd(g_capture.exchange(IsWindow(hwnd) ? plat::HwndToU32(hwnd) : 0));
}

HWND GetCapture() {
  HWND capture = plat::U32ToHwnd(g_capture.load());
  return capture != nullptr && IsWindow(capture) ? capture : nullptr;
}

BOOL ReleaseCapture() {
  g_capture.store(0);
  return TRUE;
}

namespace plat::testing {

void MouseMove(int x, int y) {
  POINT before{0, 0};
  GetCursorPos(&before);
  plat::user::detail::NoteCursorPoint(x, y);
  if (before.x != x || before.y != y) PostMouse(WM_MOUSEMOVE);
}

void MouseButton(int vk, bool down) {
  if (vk != VK_LBUTTON && vk != VK_RBUTTON) return;
  SetKeyDown(vk, down);
  if (vk == VK_LBUTTON) {
    PostMouse(down ? WM_LBUTTONDOWN : WM_LBUTTONUP);
  } else {
    PostMouse(down ? WM_RBUTTONDOWN : WM_RBUTTONUP);
  }
}

}  // namespace plat::testing
