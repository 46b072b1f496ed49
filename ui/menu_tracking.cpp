// Menu tracking rules.
#include "ui/menu_tracking.h"

#include "ui/window_helpers.h"

namespace {

// Decides how an open menu reacts to keys, hovering and presses, and resets its record when it is
// hidden. The decision functions work on the ticks, points and flags handed to them and call no
// window functions; of these, MenuSelectByKey also moves the record's current index.
// MenuStateOnHide is the one that reaches other menus: it hides the open sub-menu and the attached
// menu through HideRecordWindow and passes the stored choice up to the parent record.
void HideRecordWindow(const MenuRecord* record) {
  if (record != nullptr && record->menuWindow != nullptr && IsWindow(record->menuWindow)) {
    SetWindowPosSafe(record->menuWindow, SWP_HIDEWINDOW | SWP_NOMOVE | SWP_NOSIZE, nullptr, 0, 0, 0, 0);
  }
}

}  // namespace

BOOL MenuSelectByKey(MenuRecord* record, int vk) {
  if (record == nullptr || (vk != kMenuKeyUp && vk != kMenuKeyDown)) return 0;
  const LONG step = vk == kMenuKeyDown ? 1 : -1;
  LONG index = record->currentIndex + step;
  // Up from index 0 lands here, while Up from -1 gives -2 and ends in the 0 answer below. With a
  // sub-menu open the index stays at 0, yet the key still counts as taken.
  if (index == -1) {
    if (record->openSubMenu == 0) record->currentIndex = -1;
    return 1;
  }
  const LONG count = static_cast<LONG>(record->items.size());
  while (index >= 0 && index < count && (record->items[static_cast<size_t>(index)]->flags & kMenuUnselectable)) {
    index += step;
  }
  if (index < 0 || index >= count) return 0;
  record->currentIndex = index;
  return 1;
}

bool MenuHoverDue(DWORD now, LONG hoverStart, UINT_PTR timerId) {
  if (hoverStart == -1) return false;
  const DWORD delay = (timerId & 2) ? 0 : kMenuHoverDelayMs;
  // Unsigned subtraction survives the wrap of the tick counter: a start of 0xFFFFFF00 and a now of
  // 0x100 differ by 512, which passes the 500 ms delay.
  return now - static_cast<DWORD>(hoverStart) >= delay;
}

bool MenuCursorHeadsToSubMenu(POINT anchor, POINT cursor, const RECT& sub, DWORD alignment) {
  bool vertical = false;
  if (alignment & 2) {
    vertical = cursor.y < anchor.y && cursor.y > sub.top;
  } else {
    vertical = cursor.y > anchor.y && cursor.y < sub.bottom;
  }
  bool horizontal = false;
  if (alignment & 1) {
    horizontal = cursor.x < anchor.x - kMenuHoverSlack;
  } else {
    horizontal = cursor.x > anchor.x + kMenuHoverSlack;
  }
  return vertical && horizontal;
}

bool MenuPressTooSoon(DWORD now, DWORD lastActivationTick) {
  return lastActivationTick != 0 && now - lastActivationTick < kMenuChoicePauseMs;
}

bool MenuPointOnMenu(const MenuRecord* record, POINT p) {
  if (record == nullptr) return false;
  const LONG left = record->position.x + record->content.left, top = record->position.y + record->content.top;
  const LONG right = record->position.x + record->content.right, bottom = record->position.y + record->content.bottom;
  return p.x >= left && p.x <= right && p.y >= top && p.y <= bottom;
}

DWORD MenuKeyEndReason(const MenuRecord* record, int vk) {
  if (vk == kMenuKeyEscape) return kMenuEndEscape;
  if (vk == kMenuKeyLeft && record != nullptr && record->parentMenu != 0) return kMenuEndBackToParent;
  return 0;
}

void MenuStateOnHide(MenuRecord* record, bool haveCommand, LONG command, const char* commandData, LONG chosenIndex) {
  if (record == nullptr) return;
  HideRecordWindow(MenuRecordFromId(record->openSubMenu));
  record->openSubMenu = 0;
  record->subMenuAnchor.y = 0;
  record->activating = 0;
  record->currentIndex = -1;
  record->hoverStart = -1;
  record->stateFlags &= ~1u;
  if (haveCommand) {
    record->chosenCommand = command;
    record->chosenCommandData = commandData != nullptr ? commandData : "";
  }
  if (chosenIndex >= 0 && static_cast<size_t>(chosenIndex) < record->items.size()) {
    record->chosenItemData = record->items[static_cast<size_t>(chosenIndex)]->data;
  }
  if (MenuRecord* attached = MenuRecordFromId(record->attachedMenu)) HideRecordWindow(attached);
  record->attachedMenu = 0;
  // The parent must be looked up before parentMenu is zeroed below. It receives the record's
  // stored choice even when this hide brought none, and its currentIndex is left alone so that its
  // row can be lit again.
  if (MenuRecord* parent = MenuRecordFromId(record->parentMenu)) {
    parent->chosenCommand = record->chosenCommand;
    parent->chosenCommandData = record->chosenCommandData;
    parent->activating = 0;
    parent->openSubMenu = 0;
    parent->hoverStart = -1;
  }
  record->parentMenu = 0;
  record->indexInParent = -1;
}
