// Mouse button state, synthetic key strokes and thread input separation.
#include "core/input.h"

#include <plat/thread.h>
#include <plat/user.h>

namespace {
// The top bit means the key is down now. The low bit, which tells of an earlier press, is masked
// out.
bool ButtonDown(int vk) { return (static_cast<unsigned short>(GetAsyncKeyState(vk)) & 0x8000u) != 0; }
bool ButtonsSwapped() { return GetSystemMetrics(SM_SWAPBUTTON) != 0; }
// These keys share scan codes with the numeric keypad, and the extended flag is what tells them
// apart.
bool IsExtendedKey(BYTE vk) { return (vk >= 0x21 && vk <= 0x28) || vk == 0x2D || vk == 0x2E; }
}  // namespace

// GetAsyncKeyState reports physical buttons, so the swap setting has to be applied here.
BOOL IsPrimaryMouseButtonDown() { return ButtonDown(ButtonsSwapped() ? VK_RBUTTON : VK_LBUTTON) ? TRUE : FALSE; }

BOOL IsSecondaryMouseButtonDown() { return ButtonDown(ButtonsSwapped() ? VK_LBUTTON : VK_RBUTTON) ? TRUE : FALSE; }

void SendKeyEvent(BOOL down, BYTE virtualKey) {
  const BYTE scan = static_cast<BYTE>(MapVirtualKeyA(virtualKey, MAPVK_VK_TO_VSC));
  DWORD flags = IsExtendedKey(virtualKey) ? KEYEVENTF_EXTENDEDKEY : 0;
  if (!down) flags |= KEYEVENTF_KEYUP;
  keybd_event(virtualKey, scan, flags, 0);
}

LONG DetachThreadInput(HWND window, HWND other) {
  const DWORD first = window != nullptr ? GetWindowThreadProcessId(window, nullptr) : GetCurrentThreadId();
  const DWORD second = other != nullptr ? GetWindowThreadProcessId(other, nullptr) : GetCurrentThreadId();
  // A window that no longer exists yields thread id 0 and is skipped. The result of the detach is
  // not reported.
  if (first != 0 && second != 0 && first != second) AttachThreadInput(first, second, FALSE);
  return 1;
}
