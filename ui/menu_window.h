// The "QORHS Menu Window" of a menu record: its creation and the messages
// its window procedure answers before the common window procedure.
#pragma once
#include "ui/menu_layout.h"
#include "ui/menu_records.h"

#include <plat/gdi.h>
#include <plat/header.h>
#include <plat/types.h>
#include <plat/user.h>

// Creates the menu window of the record (its registry id as the creation
// parameter, kept in "VMENUWINDOW"), resets the item caches and, for a menu
// with a shadow, gives the class CS_DROPSHADOW (for every later menu window
// too). Null when the window cannot be made.
HWND NewMenuWindow(MenuRecord* record);

// Shows the window topmost, or hides it. Returns 1.
BOOL MenuShowWindow(MenuRecord* record, bool show);

// The menu window's own answers; *handled false means the message goes on to
// the common window procedure.
LRESULT MenuWindowMessage(HWND window, UINT msg, WPARAM wParam, LPARAM lParam, bool* handled);

// The list box's note of a chosen command: the item id and the entry's
// index + 1, read and removed when the menu window is hidden.
constexpr char kMenuChosenCommandProp[] = "VMENUCOMMAND";
constexpr char kMenuChosenIndexProp[] = "VMENUINDEX";

// The menu window's children and their control ids.
constexpr int kMenuListId = 3001;
constexpr int kMenuUpButtonId = 4001;
constexpr char kMenuUpButtonProp[] = "QORMENU_UPBUTTON";
constexpr char kMenuDownButtonProp[] = "QORMENU_DOWNBUTTON";
constexpr int kMenuDownButtonId = 4002;

// Creates the children the menu window lacks, in this order: the up button,
// the owner-drawn list box, the down button. Existing ones are left alone.
void MenuCreateChildren(MenuRecord* record);
// The menu window's list box, or null.
HWND MenuListBox(const MenuRecord* record);
// Refills the list box with one entry per item in item order; an entry's
// item data is its item's index in the record, never an address. 0 without
// a list box.
BOOL MenuFillList(MenuRecord* record);
// After an item went in at the index: a prepared menu (its window has a
// skin) refills its list box, so that each entry shows and activates the
// item at its own index, keeps its selection on the same items and is
// placed again at its anchor. Nothing for a menu without a prepared window.
void MenuShowInsertedItem(MenuRecord* record, LONG index);
// Moves the window to the placement and lays out its children: with arrows
// the buttons above and below a list box 32 pixels shorter, without them the
// list box over the content. Keeps the list width and the arrow state.
void MenuApplyPlacement(MenuRecord* record, const MenuPlacement& placement);

// Measures the items (with the installed painter), places the window at the
// anchor on the monitor under it (a sub-menu beside its parent's item) and
// lays out its children. The placement settings come from the record.
MenuPlacement MenuPlaceWindow(MenuRecord* record, POINT anchor);

// The owner-draw answers for the menu's list box (1 when handled). An item
// is painted into a memory context of its rectangle and copied out in one
// blit; while a sub-menu is open the item that opened it stays lit.
LRESULT MenuMeasureItem(HWND listBox, MEASUREITEMSTRUCT* request);
LRESULT MenuDrawItem(HWND menuWindow, HWND listBox, const DRAWITEMSTRUCT* request);
// The router's painting of a menu's scroll button (marked
// "QORMENU_UPBUTTON" or "QORMENU_DOWNBUTTON"): the parent's look behind it
// (the button is transparent) and the arrow from the menu skin, drawn off
// screen and copied out. False for any other window or message.
bool MenuPaintScrollButton(HWND button, UINT msg, WPARAM wParam, LRESULT* result);
// The entry under a client point of the list box, or -1.
LONG MenuItemFromPoint(HWND listBox, int x, int y);

// Measuring and painting of item texts, installed by the skin layer (which
// draws with the text-markup renderer). Without them texts measure empty and
// items paint nothing. The painter may keep the item's rendered text in its
// layoutCache; freeLayout frees one (when the draw state changes, the caches
// are reset or the item goes).
// What the painter gets besides the item: the menu window (its skin gives
// the colours, the highlight and the image strip) and the right edge beyond
// which a sub-menu arrow takes its wide cell.
struct MenuPaintContext {
  HWND menuWindow = nullptr;
  HWND listBox = nullptr;  // the list box whose item is drawn
  LONG arrowLimit = 30;
};
struct MenuItemPainter {
  MenuTextSize (*measure)(const MenuItem& item) = nullptr;
  BOOL (*paint)(HDC dc, MenuItem* item, const RECT& rect, UINT state, const MenuPaintContext& context) = nullptr;
  void (*freeLayout)(void* layout) = nullptr;
  // Draws the up (or down) arrow of a scroll button centred in its
  // rectangle from the menu's skin; false when the skin has no arrows.
  bool (*paintArrow)(HDC dc, HWND menuWindow, const RECT& rect, bool up) = nullptr;
};
MenuItemPainter MenuSetItemPainter(const MenuItemPainter& painter);
