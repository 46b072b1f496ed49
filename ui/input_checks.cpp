// User-input checks.
#include "ui/input_checks.h"

#include "ui/container_record.h"
#include "ui/registered_messages.h"
#include "ui/window_helpers.h"

#include <plat/heap.h>
#include <plat/stdctl.h>

#include <cstdlib>
#include <cstring>

bool IsUserInputDisabled(HWND window) {
  if (!IsWindow(window)) return false;
  // The window's own mark is enough, so it is tested before any container is looked for.
  if (GetOwnWindowProp(window, "QORDISABLEUSERINPUT")) return true;
  HWND host = FindBaseContainerWindow(window);
  // A "QORHS Window" keeps its container in its browser host control.
  if (host == nullptr && GetTopLevelWindow(window) == window) host = GetBrowserControlWindow(window);
  return host && GetOwnWindowProp(host, "QORDISABLEUSERINPUT") != nullptr;
}

bool PressPointStillValid(int* x, int* y) {
  if (!x || !y) return false;
  constexpr int kPrimaryButton = 0x01;
  POINT cursor{};
  // A -1 in either coordinate stands for no stored press. With a press at x = 100 the cursor may
  // reach 102, but 103 ends it; the stored point is then lost, so moving back does not restore it.
  if ((GetAsyncKeyState(kPrimaryButton) & 0x8000) && *x != -1 && *y != -1 && GetCursorPos(&cursor) &&
      std::abs(cursor.x - *x) < 3 && std::abs(cursor.y - *y) < 3)
    return true;
  *x = -1;
  *y = -1;
  return false;
}

char* GetWindowTextAlloc(HWND window) {
  if (!IsWindow(window)) return nullptr;
  const int length = GetWindowTextLengthA(window);
  // The extra room holds the terminator and text that grows between the two calls. The zeroed
  // block reads as an empty string if no text arrives.
  const int size = (length > 0 ? length : 0) + 512;
  auto* text = static_cast<char*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, static_cast<size_t>(size)));
  if (text) GetWindowTextA(window, text, size);
  return text;
}

void HeapFreeIfSet(void* block) {
  if (block) HeapFree(GetProcessHeap(), 0, block);
}

int NoActivateButtonState(int kind, HWND button) {
  if (!IsWindow(button)) return 0;
  HWND top = GetAncestor(button, GA_ROOT);
  if (!top || !GetOwnWindowProp(top, "NOACTIVATE")) return 0;
  switch (kind) {
    case 0: {
      // GetAsyncKeyState reports physical buttons, so with swapped buttons the primary one is the
      // right.
      const int primary = GetSystemMetrics(SM_SWAPBUTTON) ? 0x02 : 0x01;  // VK_RBUTTON : VK_LBUTTON
      POINT cursor{};
      // With the button up nothing is sent: the look stays as it is, and the answer is still 1.
      if ((GetAsyncKeyState(primary) & 0x8000) && GetCursorPos(&cursor))
        SendMessageA(button, BM_SETSTATE, WindowFromPoint(cursor) == button ? 1 : 0, 0);
      break;
    }
    case 1:
      SendMessageA(button, BM_SETSTATE, 1, 0);
      break;
    case 3:
      SendMessageA(button, BM_SETSTATE, 0, 0);
      // Posted, not sent, so the parent handles the click after this function has returned.
      PostMessageA(GetParent(button), WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(button), 0), reinterpret_cast<LPARAM>(button));
      break;
    default:
      break;
  }
  return 1;
}

bool PostAsyncScript(HWND window, const char* script) {
  if (!script) return false;
  const char* begin = script;
  while (*begin == ' ' || *begin == '\t' || *begin == '\r' || *begin == '\n') ++begin;
  size_t length = std::strlen(begin);
  while (length > 0 && (begin[length - 1] == ' ' || begin[length - 1] == '\t' || begin[length - 1] == '\r' ||
                        begin[length - 1] == '\n'))
    --length;
  if (length == 0) return false;
  auto* copy = static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, length + 1));
  if (!copy) return false;
  std::memcpy(copy, begin, length);
  copy[length] = '\0';
  // After a successful post the copy belongs to the receiver and must not be touched here. It
  // comes from the process heap, so the receiver has to free it there.
  if (PostMessageA(window, QORMessageId(QORMsg::ExecuteAsynchScript), reinterpret_cast<WPARAM>(copy), 1)) return true;
  HeapFree(GetProcessHeap(), 0, copy);
  return false;
}
