// The rules of menu tracking over a menu record: keyboard movement, the
// hover delay that opens sub-menus, keeping an open sub-menu while the
// cursor heads for it, the pause after a choice, how the modal loop ends on
// presses and keys, and the state a menu leaves when it is hidden.
#pragma once
#include "ui/menu_records.h"

#include <plat/types.h>
#include <plat/user.h>

// Virtual-key codes the tracking acts on.
constexpr int kMenuKeyReturn = 0x0D;
constexpr int kMenuKeyEscape = 0x1B;
constexpr int kMenuKeyLeft = 0x25;
constexpr int kMenuKeyUp = 0x26;
constexpr int kMenuKeyRight = 0x27;
constexpr int kMenuKeyDown = 0x28;

constexpr DWORD kMenuHoverDelayMs = 500;
constexpr DWORD kMenuChoicePauseMs = 2000;
constexpr LONG kMenuHoverSlack = 5;
constexpr UINT_PTR kMenuHoverTimerId = 40;

// Up or Down from the current item: the next item in that direction,
// skipping unselectable ones, without wrapping. Up from the first item
// clears the selection (current index -1, answer 1); running off the list
// answers 0 and changes nothing; otherwise the current index moves (1).
BOOL MenuSelectByKey(MenuRecord* record, int vk);

// True when an item under the cursor since hoverStart opens its sub-menu now:
// 500 ms have passed, or at once for timer id 2.
bool MenuHoverDue(DWORD now, LONG hoverStart, UINT_PTR timerId);

// True while the cursor moves from the parent towards its open sub-menu:
// for a sub-menu that opened below the anchor the cursor is below the anchor
// point and above the sub-menu's bottom (above: the mirror image), and it is
// more than 5 pixels past the anchor towards the sub-menu's side.
bool MenuCursorHeadsToSubMenu(POINT anchor, POINT cursor, const RECT& subMenuWindow, DWORD subMenuAlignment);

// True when a press comes within 2000 ms of the last choice (it is ignored).
bool MenuPressTooSoon(DWORD now, DWORD lastActivationTick);

// True when a screen point lies on the menu's content rectangle placed at
// its window position (edges included).
bool MenuPointOnMenu(const MenuRecord* record, POINT screen);

// End reason of the modal loop for a key the list box did not handle:
// Escape 2, Left in a sub-menu 16, else 0 (the key is dispatched).
DWORD MenuKeyEndReason(const MenuRecord* record, int vk);

// The state a menu leaves when its window is hidden: the chosen command and
// its data (index -1: no entry chosen), the open sub-menu and the attached
// menu forgotten (their windows hidden), and a sub-menu hands its choice to
// its parent and forgets it.
void MenuStateOnHide(MenuRecord* record, bool haveCommand, LONG command, const char* commandData, LONG chosenIndex);

// Gives the menu's list box the keys of tracking: Up and Down move the
// current item and are taken; other keys are left to the loop. Once per list.
void MenuSubclassList(HWND listBox);

// The modal loop of a shown menu on the caller's thread; answers the end
// reason, also kept in the record: 1 a press outside the menus (hidden
// first; the press is not dispatched and is copied to *ending so it can be
// posted again), 2 Escape, 16 Left in a sub-menu, 4 the window was hidden.
// A WM_QUIT is posted again and ends the loop (0), as does a failing
// GetMessage.
DWORD MenuTrackLoop(MenuRecord* record, MSG* ending);
