// User-input checks.
#include "ui/input_checks.h"

#include "ui/container_record.h"
#include "ui/window_helpers.h"

#include <plat/heap.h>

#include <cstdlib>

bool IsUserInputDisabled(HWND window) {
  if (!IsWindow(window)) return false;
  if (GetOwnWindowProp(window, "QORDISABLEUSERINPUT")) return true;
  HWND host = FindBaseContainerWindow(window);
  return host && GetOwnWindowProp(host, "QORDISABLEUSERINPUT") != nullptr;
}

bool PressPointStillValid(int* x, int* y) {
  if (!x || !y) return false;
  constexpr int kPrimaryButton = 0x01;
  POINT cursor{};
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
  const int size = (length > 0 ? length : 0) + 512;
  auto* text = static_cast<char*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, static_cast<size_t>(size)));
  if (text) GetWindowTextA(window, text, size);
  return text;
}

void HeapFreeIfSet(void* block) {
  if (block) HeapFree(GetProcessHeap(), 0, block);
}
