// The menu window.
#include "ui/menu_window.h"

#include "ui/menu_tracking.h"
#include "ui/window_helpers.h"

namespace {

constexpr DWORD kMenuExToolWindow = 0x00000080u;  // WS_EX_TOOLWINDOW

// The record's part of hiding: open sub-menu and attached menu hidden, state
// reset, a sub-menu's choice handed to its parent.
void MenuOnHide(HWND window) {
  MenuRecord* record = MenuRecordFromWindow(window);
  if (record == nullptr) return;
  if (record->owningMenuWindow == nullptr && record->parentMenu == 0) HidePopupMenu(nullptr);
  record->hoverTimer = 0;
  MenuStateOnHide(record, false, 0, nullptr, -1);
}

}  // namespace

HWND NewMenuWindow(MenuRecord* record) {
  if (record == nullptr) return nullptr;
  HWND window = CreateWindowExA(kMenuExToolWindow, "QORHS Menu Window", "", WS_POPUP | WS_CLIPSIBLINGS | WS_CLIPCHILDREN,
                                0, 0, 0, 0, nullptr, nullptr, nullptr,
                                reinterpret_cast<void*>(static_cast<UINT_PTR>(record->id)));
  if (window == nullptr) return nullptr;
  record->menuWindow = window;
  SetWindowTextA(window, "");
  MenuResetItemCaches(record);
  if (record->shadow) {
    const ULONG_PTR style = GetClassLongPtrA(window, GCL_STYLE);
    SetClassLongPtrA(window, GCL_STYLE, static_cast<LONG_PTR>(style | CS_DROPSHADOW));
  }
  return window;
}

BOOL MenuShowWindow(MenuRecord* record, bool show) {
  if (record == nullptr || record->menuWindow == nullptr) return 1;
  if (show) {
    SetWindowPosSafe(record->menuWindow, SWP_SHOWWINDOW | SWP_NOMOVE | SWP_NOSIZE, nullptr, 0, 0, 0, 0);
    SetWindowPosSafe(record->menuWindow, SWP_NOMOVE | SWP_NOSIZE, HWND_TOPMOST, 0, 0, 0, 0);
  } else {
    SetWindowPosSafe(record->menuWindow, SWP_HIDEWINDOW | SWP_NOMOVE | SWP_NOSIZE, nullptr, 0, 0, 0, 0);
  }
  return 1;
}

LRESULT MenuWindowMessage(HWND window, UINT msg, WPARAM, LPARAM lParam, bool* handled) {
  *handled = true;
  switch (msg) {
    case WM_CREATE: {
      const auto* create = reinterpret_cast<const CREATESTRUCTA*>(lParam);
      if (create != nullptr) SetPropA(window, "VMENUWINDOW", static_cast<HANDLE>(create->lpCreateParams));
      return 0;
    }
    case WM_CLOSE:
      DestroyWindowCrossThread(window, FALSE);
      return 0;
    case WM_ACTIVATEAPP:
      HidePopupMenu(nullptr);
      break;
    case WM_WINDOWPOSCHANGING:
      if (auto* pos = reinterpret_cast<WINDOWPOS*>(lParam)) pos->flags |= SWP_NOACTIVATE;
      break;
    case WM_WINDOWPOSCHANGED: {
      const auto* pos = reinterpret_cast<const WINDOWPOS*>(lParam);
      if (pos != nullptr && (pos->flags & SWP_HIDEWINDOW)) {
        MenuOnHide(window);
        return 0;
      }
      break;
    }
    default:
      break;
  }
  *handled = false;
  return 0;
}
