// The modal loop of a tracked menu and the keys its list box takes.
#include "ui/menu_tracking.h"
#include "ui/menu_window.h"
#include "ui/window_helpers.h"

#include <plat/clock.h>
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

// A command item chosen: kept on the list box for the hiding, which hands it
// to the record; then the current popup menu is hidden.
void MenuChooseCommand(HWND listBox, MenuRecord* record, LONG entry) {
  const MenuItem* item = record->items[static_cast<size_t>(entry)].get();
  if (item->flags & kMenuUnselectable) return;
  record->lastAction = 1;
  record->lastActivationTick = GetTickCount();
  SetPropA(listBox, kMenuChosenCommandProp, reinterpret_cast<HANDLE>(static_cast<INT_PTR>(item->id)));
  SetPropA(listBox, kMenuChosenIndexProp, reinterpret_cast<HANDLE>(static_cast<INT_PTR>(entry + 1)));
  HidePopupMenu(nullptr);
}

// Up and Down move the menu's current item (skipping unselectable ones, not
// wrapping) and Return chooses a current command item; they answer 0. Other
// keys answer 1 for the loop to look at.
LRESULT MenuListKeyDown(HWND listBox, WPARAM key) {
  MenuRecord* record = MenuRecordFromWindow(GetParent(listBox));
  if (record == nullptr) return 1;
  if (key == static_cast<WPARAM>(kMenuKeyReturn)) {
    const LONG current = record->currentIndex;
    if (current >= 0 && static_cast<size_t>(current) < record->items.size() && record->openSubMenu == 0) {
      const MenuItem* item = record->items[static_cast<size_t>(current)].get();
      if (item->id != 0 && !(item->flags & (kMenuSubMenu | kMenuCallback))) MenuChooseCommand(listBox, record, current);
    }
    return 0;
  }
  if (key != static_cast<WPARAM>(kMenuKeyUp) && key != static_cast<WPARAM>(kMenuKeyDown)) return 1;
  if (MenuSelectByKey(record, static_cast<int>(key))) {
    SendMessageA(listBox, LB_SETCURSEL, static_cast<WPARAM>(record->currentIndex), 0);
  }
  return 0;
}

// The cursor over the list: when it moved, the entry under it becomes the
// current item (none: no current item, unless a sub-menu is open). An entry
// reaching below the list is highlighted without scrolling. True when the
// current item changed or stayed.
bool MenuListMouseMove(HWND listBox, MenuRecord* record, LPARAM lParam) {
  const POINT at{static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))};
  if (at.x == record->lastMouse.x && at.y == record->lastMouse.y) return false;
  record->lastMouse = at;
  const LONG entry = MenuItemFromPoint(listBox, at.x, at.y);
  if (entry < 0) {
    if (record->openSubMenu == 0) {
      record->currentIndex = -1;
      SendMessageA(listBox, LB_SETCURSEL, static_cast<WPARAM>(-1), 0);
    }
    return true;
  }
  if (entry == record->currentIndex) return true;
  RECT item{}, client{};
  SendMessageA(listBox, LB_GETITEMRECT, static_cast<WPARAM>(entry), reinterpret_cast<LPARAM>(&item));
  GetClientRect(listBox, &client);
  const LRESULT top = SendMessageA(listBox, LB_GETTOPINDEX, 0, 0);
  SendMessageA(listBox, LB_SETCURSEL, static_cast<WPARAM>(entry), 0);
  if (item.bottom > client.bottom) SendMessageA(listBox, LB_SETTOPINDEX, static_cast<WPARAM>(top), 0);
  record->currentIndex = entry;
  return true;
}

// Presses and releases on the entries: a plain command item is chosen by a
// press and a release on it; presses within 2000 ms of a choice are ignored.
LRESULT MenuListMouse(HWND listBox, UINT msg, LPARAM lParam, bool* handled) {
  *handled = false;
  MenuRecord* record = MenuRecordFromWindow(GetParent(listBox));
  if (record == nullptr) return 0;
  *handled = true;
  const LONG entry = MenuItemFromPoint(listBox, static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam)));
  const bool valid = entry >= 0 && static_cast<size_t>(entry) < record->items.size();
  if (msg == WM_LBUTTONDOWN) {
    if (MenuPressTooSoon(GetTickCount(), record->lastActivationTick)) return 0;
    if (!valid) return 1;
    record->currentIndex = entry;
    record->buttonPressed = 1;
    SendMessageA(listBox, LB_SETCURSEL, static_cast<WPARAM>(entry), 0);
    return 0;  // a plain item acts on the release
  }
  // WM_LBUTTONUP
  if (!valid || record->buttonPressed == 0 || record->openSubMenu != 0) return 0;
  const MenuItem* item = record->items[static_cast<size_t>(entry)].get();
  if (item->id == 0 || (item->flags & (kMenuSubMenu | kMenuCallback))) return 0;
  record->buttonPressed = 0;
  MenuChooseCommand(listBox, record, entry);
  return 0;
}

LRESULT MenuListProc(HWND listBox, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto previous = reinterpret_cast<WNDPROC>(GetPropA(listBox, kMenuListPrevProc));
  if (msg == WM_KEYDOWN) return MenuListKeyDown(listBox, wParam);
  if (msg == WM_LBUTTONDOWN || msg == WM_LBUTTONUP) {
    bool handled = false;
    const LRESULT answer = MenuListMouse(listBox, msg, lParam, &handled);
    if (handled) return answer;
  }
  if (msg == WM_LBUTTONDBLCLK) return 0;
  if (msg == WM_MOUSEMOVE) {
    MenuRecord* record = MenuRecordFromWindow(GetParent(listBox));
    if (record != nullptr && MenuListMouseMove(listBox, record, lParam)) return 0;
  }
  if (msg == WM_NCDESTROY) {
    RemovePropA(listBox, kMenuChosenCommandProp);
    RemovePropA(listBox, kMenuChosenIndexProp);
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
    bool dispatch = true;
    if (msg.message == WM_KEYDOWN) {
      HWND list = MenuListBox(record);
      dispatch = list == nullptr || SendMessageA(list, WM_KEYDOWN, msg.wParam, msg.lParam) != 0;
      record = MenuRecordFromId(id);
      if (record == nullptr) return kMenuEndHidden;
      const DWORD reason = dispatch ? MenuKeyEndReason(record, static_cast<int>(msg.wParam)) : 0;
      if (reason != 0) {
        record->endReason = reason;
        if (ending != nullptr) *ending = msg;
        return reason;
      }
    }
    if (dispatch) DispatchMessageA(&msg);
    // A key the list box took may have chosen an item and hidden the menu.
    record = MenuRecordFromId(id);
    if (record == nullptr || record->menuWindow == nullptr || !IsWindowVisible(record->menuWindow)) {
      if (record != nullptr) record->endReason = kMenuEndHidden;
      return kMenuEndHidden;
    }
  }
}
