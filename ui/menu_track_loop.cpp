// The modal loop of a tracked menu and the keys its list box takes.
#include "ui/menu_tracking.h"
#include "ui/menu_window.h"
#include "ui/window_helpers.h"

#include <plat/stdctl.h>

namespace {

constexpr char kMenuListPrevProc[] = "VMENULISTPREVPROC";

bool IsMenuPress(UINT msg) {
  return msg == WM_LBUTTONDOWN || msg == WM_RBUTTONDOWN || msg == WM_NCLBUTTONDOWN || msg == WM_NCRBUTTONDOWN;
}

// A press on the menu itself, or on a control of some menu window.
bool PressBelongsToMenus(const MenuRecord* record) {
  POINT cursor{};
  GetCursorPos(&cursor);
  if (MenuPointOnMenu(record, cursor)) return true;
  HWND under = WindowFromPoint(cursor);
  HWND parent = under != nullptr ? GetNonDesktopParent(under) : nullptr;
  return parent != nullptr && MenuRecordFromWindow(parent) != nullptr;
}

// Up and Down move the menu's current item (skipping unselectable ones, not
// wrapping) and answer 0; other keys answer 1 for the loop to look at.
LRESULT MenuListKeyDown(HWND listBox, WPARAM key) {
  MenuRecord* record = MenuRecordFromWindow(GetParent(listBox));
  if (record == nullptr) return 1;
  if (key != static_cast<WPARAM>(kMenuKeyUp) && key != static_cast<WPARAM>(kMenuKeyDown)) return 1;
  if (MenuSelectByKey(record, static_cast<int>(key))) {
    SendMessageA(listBox, LB_SETCURSEL, static_cast<WPARAM>(record->currentIndex), 0);
  }
  return 0;
}

LRESULT MenuListProc(HWND listBox, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto previous = reinterpret_cast<WNDPROC>(GetPropA(listBox, kMenuListPrevProc));
  if (msg == WM_KEYDOWN) return MenuListKeyDown(listBox, wParam);
  if (msg == WM_NCDESTROY) {
    RemovePropA(listBox, kMenuListPrevProc);
    if (previous != nullptr) SetWindowLongPtrA(listBox, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(previous));
  }
  return previous != nullptr ? CallWindowProcA(previous, listBox, msg, wParam, lParam)
                             : DefWindowProcA(listBox, msg, wParam, lParam);
}

}  // namespace

void MenuSubclassList(HWND listBox) {
  if (listBox == nullptr || GetPropA(listBox, kMenuListPrevProc) != nullptr) return;
  const LONG_PTR previous = GetWindowLongPtrA(listBox, GWLP_WNDPROC);
  SetPropA(listBox, kMenuListPrevProc, reinterpret_cast<HANDLE>(previous));
  SetWindowLongPtrA(listBox, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&MenuListProc));
}

DWORD MenuTrackLoop(MenuRecord* record, MSG* ending) {
  if (record == nullptr) return 0;
  const DWORD id = record->id;
  MSG msg{};
  for (;;) {
    const BOOL got = GetMessageA(&msg, nullptr, 0, 0);
    if (got == 0) {
      PostQuitMessage(static_cast<int>(msg.wParam));  // the enclosing loop ends too
      return 0;
    }
    if (got == -1) return 0;
    record = MenuRecordFromId(id);
    if (record == nullptr) return kMenuEndHidden;
    TranslateMessage(&msg);
    if (IsMenuPress(msg.message) && !PressBelongsToMenus(record)) {
      HidePopupMenu(nullptr);
      if (MenuRecord* still = MenuRecordFromId(id)) still->endReason = kMenuEndOutsidePress;
      if (ending != nullptr) *ending = msg;
      return kMenuEndOutsidePress;
    }
    if (msg.message == WM_KEYDOWN) {
      HWND list = MenuListBox(record);
      if (list != nullptr && SendMessageA(list, WM_KEYDOWN, msg.wParam, msg.lParam) == 0) continue;
      record = MenuRecordFromId(id);
      if (record == nullptr) return kMenuEndHidden;
      if (const DWORD reason = MenuKeyEndReason(record, static_cast<int>(msg.wParam))) {
        record->endReason = reason;
        if (ending != nullptr) *ending = msg;
        return reason;
      }
    }
    DispatchMessageA(&msg);
    record = MenuRecordFromId(id);
    if (record == nullptr || record->menuWindow == nullptr || !IsWindowVisible(record->menuWindow)) {
      if (record != nullptr) record->endReason = kMenuEndHidden;
      return kMenuEndHidden;
    }
  }
}
