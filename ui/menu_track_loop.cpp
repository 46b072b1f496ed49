// The modal loop of a tracked menu and the keys its list box takes.
#include "core/wndtimer.h"
#include "ui/menu_track.h"
#include "ui/menu_tracking.h"
#include "ui/menu_window.h"
#include "ui/text_out_window.h"
#include "ui/window_framework.h"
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

// Keys of the list box: Up and Down move the current item (skipping
// unselectable ones, not wrapping), Right opens the current item's sub-menu
// and Return activates the current item; they answer 0. Other keys answer 1
// for the loop to look at.
LRESULT MenuListKeyDown(HWND listBox, WPARAM key) {
  MenuRecord* record = MenuRecordFromWindow(GetParent(listBox));
  if (record == nullptr) return 1;
  const LONG current = record->currentIndex;
  switch (static_cast<int>(key)) {
    case kMenuKeyUp: MenuSelectIndex(listBox, current - 1, kMenuKeyUp); return 0;
    case kMenuKeyDown: MenuSelectIndex(listBox, current + 1, kMenuKeyDown); return 0;
    case kMenuKeyRight: MenuItemAction(listBox, WM_KEYDOWN, current, kMenuKeyLeft); return 0;
    case kMenuKeyReturn: MenuItemAction(listBox, WM_KEYDOWN, current, kMenuKeyReturn); return 0;
    default: return 1;
  }
}

// The item of the entry when its rendered text has link items and the list
// box tracks links (a text-out manager); else null.
MenuItem* MenuEntryLinks(HWND listBox, MenuRecord* record, LONG entry) {
  if (entry < 0 || static_cast<size_t>(entry) >= record->items.size()) return nullptr;
  MenuItem* item = record->items[static_cast<size_t>(entry)].get();
  return item->links != nullptr && GetTextOutManager(listBox) != nullptr ? item : nullptr;
}

// A release on a link of the entry's text follows the link; true when an
// item of the text lay under the cursor.
bool MenuListFollowLink(HWND listBox, MenuRecord* record, LONG entry) {
  MenuItem* item = MenuEntryLinks(listBox, record, entry);
  if (item == nullptr) return false;
  POINT cursor{};
  GetCursorPos(&cursor);
  ScreenToClient(listBox, &cursor);
  RECT row{};
  SendMessageA(listBox, LB_GETITEMRECT, static_cast<WPARAM>(entry), reinterpret_cast<LPARAM>(&row));
  // Only a link takes the release: plain text of the item chooses the item.
  const POINT at{cursor.x, cursor.y - row.top};
  const QORTextItem* hit = FindItemAtPoint(item->links, at);
  if (hit == nullptr || hit->data == nullptr || hit->data->link == nullptr || hit->data->link[0] == '\0') return false;
  // A "js:" link runs in the page that tracks the menu.
  HWND target = record->eventWindow != nullptr ? record->eventWindow : listBox;
  return QORTextOutActivateAt(item->links, target, at);
}

LONG MenuListEntryUnderCursor(HWND listBox) {
  POINT cursor{};
  GetCursorPos(&cursor);
  ScreenToClient(listBox, &cursor);
  return MenuItemFromPoint(listBox, cursor.x, cursor.y);
}

// The cursor over the list: when it moved, the entry under it becomes the
// current item (none: no current item, unless a sub-menu is open). True
// when the selection took it.
bool MenuListMouseMove(HWND listBox, MenuRecord* record, LPARAM lParam) {
  if (record->hoverTimer != 0) KillWindowTimerRef(&record->hoverTimer, listBox);
  const POINT at{static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))};
  if (at.x == record->lastMouse.x && at.y == record->lastMouse.y) return false;
  record->lastMouse = at;
  const LONG entry = MenuItemFromPoint(listBox, at.x, at.y);
  if (MenuItem* item = MenuEntryLinks(listBox, record, entry); item != nullptr) {
    RECT row{};
    SendMessageA(listBox, LB_GETITEMRECT, static_cast<WPARAM>(entry), reinterpret_cast<LPARAM>(&row));
    QORTextOutHoverAt(item->links, listBox, POINT{at.x, at.y - row.top}, row.top);
  }
  return MenuSelectIndex(listBox, entry, 0) != 0;
}

// Presses and releases on the entries: an item that opens a sub-menu opens it
// on the press, a command item is chosen by a press and a release on it;
// presses within 2000 ms of a choice are ignored.
LRESULT MenuListMouse(HWND listBox, UINT msg, bool* handled) {
  *handled = false;
  MenuRecord* record = MenuRecordFromWindow(GetParent(listBox));
  if (record == nullptr) return 0;
  *handled = true;
  const LONG entry = MenuListEntryUnderCursor(listBox);
  const bool valid = entry >= 0 && static_cast<size_t>(entry) < record->items.size();
  if (msg == WM_LBUTTONDOWN) {
    // Nothing happens while the menu shows the wait cursor.
    if (MenuPressTooSoon(GetTickCount(), record->lastActivationTick) ||
        GetWindowCursorKind(GetParent(listBox)) == QORCURSOR_WAIT)
      return 0;
    if (!valid) return 1;
    record->currentIndex = entry;
    record->buttonPressed = 1;
    SendMessageA(listBox, LB_SETCURSEL, static_cast<WPARAM>(entry), 0);
    if (!(record->items[static_cast<size_t>(entry)]->flags & (kMenuSubMenu | kMenuCallback))) return 0;
  } else if (!valid) {
    return 0;
  } else if (const DWORD menuId = record->id; MenuListFollowLink(listBox, record, entry)) {
    // The link's script may have ended the menu.
    if (MenuRecord* still = MenuRecordFromId(menuId)) still->buttonPressed = 0;
    return 0;
  }
  const bool noModal = (record->trackFlags & kMenuTrackNoModal) != 0;
  const DWORD id = record->id;
  MenuItemAction(listBox, msg, entry, 0);
  if (noModal && msg == WM_LBUTTONUP) {
    // A menu shown without its loop tells its choice (the entry) at once.
    if (MenuRecord* still = MenuRecordFromId(id)) {
      still->chosenCommand = entry;
      MenuFireAfterTrack(still);
    }
  }
  return 0;
}

// A press on the list does not take the activation from the window the
// menu serves. A right press is left to WM_RBUTTONDOWN. A left press on a
// modal menu does the press's work here and is eaten: the entry becomes
// current and pressed (its release chooses it), and an item with a sub-menu
// opens it without delay. A menu shown without its loop lets the press and
// the release arrive, which choose the item once.
LRESULT MenuListMouseActivate(HWND listBox, LPARAM lParam, bool* handled) {
  *handled = false;
  MenuRecord* record = MenuRecordFromWindow(GetParent(listBox));
  if (record == nullptr) return 0;
  *handled = true;
  if (HIWORD(lParam) == WM_RBUTTONDOWN) return MA_NOACTIVATE;
  if (MenuPressTooSoon(GetTickCount(), record->lastActivationTick) ||
      GetWindowCursorKind(GetParent(listBox)) == QORCURSOR_WAIT)
    return MA_NOACTIVATE;
  if (GetPropA(listBox, "MMENU") != nullptr && GetForegroundWindow() != GetParent(listBox))
    SetForegroundWindow(GetParent(listBox));
  const LONG entry = MenuListEntryUnderCursor(listBox);
  if (entry < 0 || static_cast<size_t>(entry) >= record->items.size()) return MA_NOACTIVATEANDEAT;
  const MenuItem& item = *record->items[static_cast<size_t>(entry)];
  if ((record->trackFlags & kMenuTrackNoModal) != 0) return MA_NOACTIVATE;
  if (item.editWindow != nullptr) {
    *handled = false;
    return 0;
  }
  record->currentIndex = entry;
  record->buttonPressed = 1;
  SendMessageA(listBox, LB_SETCURSEL, static_cast<WPARAM>(entry), 0);
  if ((item.flags & (kMenuSubMenu | kMenuCallback)) != 0 && record->openSubMenu == 0)
    PostMessageA(listBox, WM_TIMER, 2, 0);
  return MA_NOACTIVATEANDEAT;
}

LRESULT MenuListProc(HWND listBox, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto previous = reinterpret_cast<WNDPROC>(GetPropA(listBox, kMenuListPrevProc));
  switch (msg) {
    case WM_KEYDOWN: return MenuListKeyDown(listBox, wParam);
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP: {
      bool handled = false;
      const LRESULT answer = MenuListMouse(listBox, msg, &handled);
      if (handled) return answer;
      break;
    }
    case WM_MOUSEACTIVATE: {
      bool handled = false;
      const LRESULT answer = MenuListMouseActivate(listBox, lParam, &handled);
      if (handled) return answer;
      break;
    }
    case WM_RBUTTONUP:
      // Under the wait cursor the release chooses nothing.
      if (MenuRecordFromWindow(GetParent(listBox)) != nullptr &&
          GetWindowCursorKind(GetParent(listBox)) == QORCURSOR_WAIT)
        return 0;
      break;
    case WM_RBUTTONDOWN:
      if (MenuRecord* record = MenuRecordFromWindow(GetParent(listBox))) {
        if (MenuRecord* sub = MenuRecordFromId(record->openSubMenu)) MenuShowWindow(sub, false);
        if (MenuRecord* still = MenuRecordFromWindow(GetParent(listBox)))
          return MenuItemAction(listBox, WM_RBUTTONDOWN, still->currentIndex, 0);
        return 0;
      }
      break;
    case WM_TIMER:
      if (wParam == kMenuHoverTimerId || wParam == 1 || wParam == 2) return MenuListTimer(listBox, wParam);
      break;
    case WM_LBUTTONDBLCLK: return 0;
    case WM_ERASEBKGND: return 1;
    case WM_MOUSEMOVE:
      if (MenuRecord* record = MenuRecordFromWindow(GetParent(listBox))) {
        if (MenuListMouseMove(listBox, record, lParam)) return 0;
      }
      break;
    case WM_DESTROY:
      // A window the record has already replaced leaves the new window's
      // timers and links alone.
      if (MenuRecord* record = MenuRecordFromWindow(GetParent(listBox));
          record != nullptr && (record->menuWindow == nullptr || record->menuWindow == GetParent(listBox))) {
        if (record->hoverTimer != 0) KillWindowTimerRef(&record->hoverTimer, listBox);
        // The items' link hovers run timers on this list box.
        for (auto& item : record->items) {
          if (item->links == nullptr) continue;
          HoverTimerFree(item->links->hover);
          item->links->hover = nullptr;
        }
      }
      DestroyTextOutManager(listBox);
      break;
    case WM_NCDESTROY:
      RemovePropA(listBox, kMenuChosenCommandProp);
      RemovePropA(listBox, kMenuChosenIndexProp);
      RemovePropA(listBox, "VMENUTARGET");
      RemovePropA(listBox, kMenuListPrevProc);
      if (previous != nullptr) SetWindowLongPtrA(listBox, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(previous));
      break;
    default: break;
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
