// Menu window geometry: item measures, the size and position of a menu on
// its monitor (beside its parent item for sub-menus), the layout of the list
// box and its two scroll buttons, and the scroll step of the buttons.
#pragma once
#include "ui/menu_records.h"

#include <plat/types.h>

constexpr LONG kMenuScrollButtonHeight = 16;
constexpr LONG kMenuSeparatorHeight = 10;

// Icon column: 0 with "no-icon-area", 32 with "large-icon", else 16.
LONG MenuIconColumn(DWORD flags);
// Mark column: 0 with "no-mark-area", else 16.
LONG MenuMarkColumn(DWORD flags);
// Separators 10; else max(icon column, text height) + 8, at least 20.
LONG MenuItemHeight(DWORD flags, LONG textHeight);

// Skin borders (a negative value counts from the opposite edge) and caption.
struct MenuSkinFrame {
  LONG left = 0, top = 0, right = 0, bottom = 0;
  LONG caption = 0;
};

struct MenuPlacementInput {
  RECT workArea{};     // the monitor under the cursor, else the virtual screen
  POINT anchor{};      // screen position asked for the menu
  LONG widestText = 0;
  LONG totalHeight = 0;  // sum of the item heights
  LONG iconColumn = 16;  // of the last item measured
  LONG markColumn = 16;
  bool anySubMenu = false;  // some item has "sub-menu" or "callback"
  LONG widthSetting = kMenuSizeFromContent;
  LONG heightSetting = kMenuSizeFromContent;
  MenuSkinFrame frame;
  DWORD placementFlags = 0;  // bit 1: open above
  DWORD stateFlags = 0;      // bit 0: pushed left (inherited from the parent)
  bool subMenu = false;
  bool parentIsMenuBar = false;  // the parent carries "VMAINMENU"
  RECT parentItem{};             // the parent's item rectangle (its height counts)
};

struct MenuPlacement {
  LONG x = 0, y = 0, width = 0, height = 0;  // screen rectangle of the menu window
  DWORD alignment = 0;                       // 1 left, 4 right, 2 above, 8 below
  DWORD stateFlags = 0;
  bool arrowsShown = false;
  RECT content{};  // client area inside the skin borders and caption
  RECT upButton{}, list{}, downButton{};  // x, y, width, height each (buttons only with arrows)
  LONG listWidth = 0;
};

// Content width: widest text + icon column + mark column + 24, plus 16 with
// a sub-menu item.
LONG MenuContentWidth(const MenuPlacementInput& input);
MenuPlacement MenuComputePlacement(const MenuPlacementInput& input);

// Fills the measures of a record's items (text sizes from the caller's
// measuring function) and the totals of the input.
struct MenuTextSize {
  LONG cx = 0, cy = 0;
};
using MenuTextMeasure = MenuTextSize (*)(const MenuItem& item, void* context);
void MenuMeasureItems(MenuRecord* record, MenuTextMeasure measure, void* context, MenuPlacementInput* input);

// New top index after a scroll-button command: up (4001) moves by 1, or by 10
// while the primary button is held, when the top is above 0; down (4002)
// likewise up to maxTop. The result stays within 0..maxTop.
LONG MenuScrollTopIndex(LONG top, LONG maxTop, bool down, bool buttonHeld);
