// Menu window geometry on one 1920 x 1080 monitor: opening above near the
// bottom, shrinking sub-menus, pushing left near the right edge, scroll
// buttons of menus taller than the monitor and the scroll step.
#include "ui/menu_layout.h"

#include <gtest/gtest.h>

namespace menu_layout_test {

// Builds the common input for the placement tests: a 1920 x 1080 work area, a widest text of 100
// and a given anchor and total height. A test changes the fields it is about, passes the input to
// MenuComputePlacement and checks the rectangle, buttons and flags that come back. In alignment,
// bit 8 goes with opening below, 2 with above, 4 with right and 1 with left. The last test fills
// the input from a real record through MenuMeasureItems, the step that comes before placement.
MenuPlacementInput Input(LONG x, LONG y, LONG total) {
  MenuPlacementInput in;
  in.workArea = RECT{0, 0, 1920, 1080};
  in.anchor = POINT{x, y};
  in.widestText = 100;
  in.totalHeight = total;
  return in;
}

TEST(MenuMeasures, ColumnsAndHeights) {
  EXPECT_EQ(MenuIconColumn(0), 16);
  EXPECT_EQ(MenuIconColumn(kMenuLargeIcon), 32);
  // The flag for no icon area wins over the large icon, so the column disappears.
  EXPECT_EQ(MenuIconColumn(kMenuLargeIcon | kMenuNoIconArea), 0);
  EXPECT_EQ(MenuMarkColumn(kMenuNoMarkArea), 0);
  // A separator has a fixed height; the text height of 40 plays no part.
  EXPECT_EQ(MenuItemHeight(kMenuSeparator | kMenuUnselectable, 40), 10);
  // The height is the larger of text and icon column, plus 8: here 16 + 8 = 24, not 5 + 8 = 13.
  EXPECT_EQ(MenuItemHeight(0, 5), 24);                // icon column 16 + 8
  EXPECT_EQ(MenuItemHeight(kMenuNoIconArea, 5), 20);  // at least 20
  // The large icon decides: 32 + 8 = 40 against 14 + 8 = 22 for the text.
  EXPECT_EQ(MenuItemHeight(kMenuLargeIcon, 14), 40);
  EXPECT_EQ(MenuItemHeight(0, 30), 38);
}

TEST(MenuPlacementTest, FitsBelowAndRight) {
  MenuPlacement p = MenuComputePlacement(Input(100, 200, 240));
  EXPECT_EQ(p.x, 100);
  EXPECT_EQ(p.y, 200);
  // Text 100, icon column 16, mark column 16 and 24 more give 156, the width that later
  // expectations build on.
  EXPECT_EQ(p.width, 100 + 16 + 16 + 24);
  EXPECT_EQ(p.height, 240);
  EXPECT_EQ(p.alignment, 8u | 4u);
  EXPECT_FALSE(p.arrowsShown);
  EXPECT_EQ(p.list.bottom, 240);  // height of the list box
}

TEST(MenuPlacementTest, SubMenuArrowWidensTheContent) {
  MenuPlacementInput in = Input(100, 200, 240);
  in.anySubMenu = true;
  EXPECT_EQ(MenuComputePlacement(in).width, 100 + 16 + 16 + 24 + 16);
}

TEST(MenuPlacementTest, TopLevelNearBottomOpensAbove) {
  // 1000 + 240 = 1240 passes the monitor's 1080, so the menu ends at the anchor and starts at 760.
  MenuPlacement p = MenuComputePlacement(Input(100, 1000, 240));
  EXPECT_EQ(p.y + p.height, 1000);
  EXPECT_EQ(p.alignment & 2u, 2u);
}

TEST(MenuPlacementTest, SubMenuNearBottom) {
  // Anchor below the menu's total: opens above, its bottom on the parent item's bottom.
  MenuPlacementInput above = Input(300, 1000, 240);
  above.subMenu = true;
  above.parentItem = RECT{0, 40, 150, 64};
  MenuPlacement p = MenuComputePlacement(above);
  // The parent item is 64 - 40 = 24 high, so the bottom is 1024 and the top 784.
  EXPECT_EQ(p.y, 1000 + 24 - 240);
  EXPECT_EQ(p.alignment, 2u | 4u);
  EXPECT_EQ(p.x, 299);  // one pixel towards the parent

  // Anchor above the total and more room below than above: shrinks to the room below.
  MenuPlacementInput shrink = Input(300, 150, 1000);
  shrink.subMenu = true;
  shrink.parentItem = RECT{0, 0, 150, 24};
  p = MenuComputePlacement(shrink);
  EXPECT_EQ(p.y, 150);
  // Below the anchor 930 pixels are free, above only 150. The menu takes the 930 and scrolls, as
  // its items need 1000.
  EXPECT_EQ(p.height, 1080 - 150);
  EXPECT_EQ(p.alignment & 8u, 8u);
  EXPECT_TRUE(p.arrowsShown);

  // Room below smaller than both the total and the room above: opens above.
  MenuPlacementInput noRoom = Input(300, 600, 1000);
  noRoom.subMenu = true;
  noRoom.parentItem = RECT{0, 0, 150, 24};
  p = MenuComputePlacement(noRoom);
  EXPECT_EQ(p.alignment & 2u, 2u);
}

TEST(MenuPlacementTest, NearRightEdgePushedLeftAndSubMenusFollow) {
  // 1900 + 156 = 2056 is past the right edge, so x becomes 1920 - 156 = 1764. Bit 1 of stateFlags
  // records the push for the sub-menus.
  MenuPlacement top = MenuComputePlacement(Input(1900, 100, 240));
  EXPECT_EQ(top.x, 1920 - top.width);
  EXPECT_EQ(top.alignment & 1u, 1u);
  EXPECT_EQ(top.stateFlags & 1u, 1u);

  // At x 500 this sub-menu would fit to the right. Only the inherited flag sends it to the edge,
  // at 1765, and clearing the flag below brings it back to 499.
  MenuPlacementInput sub = Input(500, 100, 100);
  sub.subMenu = true;
  sub.stateFlags = top.stateFlags;
  MenuPlacement p = MenuComputePlacement(sub);
  EXPECT_EQ(p.x, 1920 - p.width + 1);  // pushed left, one pixel towards the parent
  EXPECT_EQ(p.alignment & 1u, 1u);

  sub.stateFlags = 0;
  p = MenuComputePlacement(sub);
  EXPECT_EQ(p.x, 499);
  EXPECT_EQ(p.stateFlags & 1u, 0u);
}

TEST(MenuPlacementTest, TallerThanTheMonitorShowsScrollButtons) {
  MenuPlacementInput in = Input(100, 0, 2000);
  // The two 3s are the top and bottom borders, which take 6 from the height and leave 1074 for the
  // content.
  in.frame = MenuSkinFrame{2, 3, 2, 3, 0};
  MenuPlacement p = MenuComputePlacement(in);
  EXPECT_TRUE(p.arrowsShown);
  EXPECT_EQ(p.y, 0);
  EXPECT_EQ(p.height, 1080);
  const LONG contentHeight = p.content.bottom - p.content.top;
  EXPECT_EQ(contentHeight, 1080 - 6);
  EXPECT_EQ(p.upButton.bottom, 16);
  EXPECT_EQ(p.downButton.bottom, 16);
  // The two 16 pixel buttons leave 1074 - 32 = 1042. In list and in the buttons, top is a position
  // but bottom is a height, so bottom - top is not their size.
  EXPECT_EQ(p.list.bottom, contentHeight - 32);  // list box height
  EXPECT_EQ(p.list.top, p.content.top + 16);
  EXPECT_EQ(p.downButton.top, p.content.bottom - 16);
  EXPECT_EQ(p.upButton.right, p.content.right - p.content.left);
}

TEST(MenuPlacementTest, SizeSettings) {
  MenuPlacementInput in = Input(100, 100, 240);
  in.widthSetting = -1;  // from content
  in.heightSetting = -1;
  MenuPlacement p = MenuComputePlacement(in);
  EXPECT_EQ(p.width, 156);
  EXPECT_EQ(p.height, 240);

  // Below -1 the size without its sign is an upper limit: the 156 x 240 content is cut to 120 x
  // 100, and the cut height brings the scroll buttons.
  in.widthSetting = -120;  // maxima
  in.heightSetting = -100;
  p = MenuComputePlacement(in);
  EXPECT_EQ(p.width, 120);
  EXPECT_EQ(p.height, 100);
  EXPECT_TRUE(p.arrowsShown);

  in.widthSetting = 300;  // fixed
  in.heightSetting = 50;
  p = MenuComputePlacement(in);
  EXPECT_EQ(p.width, 300);
  EXPECT_EQ(p.height, 50);
  EXPECT_FALSE(p.arrowsShown);  // a fixed height replaces the total
}

TEST(MenuPlacementTest, SecondMonitorOffsets) {
  MenuPlacementInput in = Input(2000, 1000, 240);
  // Here the monitor starts at x 1920, so edges must come from the work area and not from 0 and
  // its width.
  in.workArea = RECT{1920, 0, 3840, 1080};
  MenuPlacement p = MenuComputePlacement(in);
  EXPECT_EQ(p.x, 2000);
  EXPECT_EQ(p.y, 760);
}

TEST(MenuScroll, Steps) {
  EXPECT_EQ(MenuScrollTopIndex(0, 50, true, false), 1);
  // The last argument turns the step of 1 into 10, and the one before it chooses down or up.
  // Results stay within 0 and the second argument: 45 + 10 stops at 50, 5 - 10 at 0.
  EXPECT_EQ(MenuScrollTopIndex(3, 50, true, true), 13);
  EXPECT_EQ(MenuScrollTopIndex(45, 50, true, true), 50);
  EXPECT_EQ(MenuScrollTopIndex(12, 50, false, true), 2);
  EXPECT_EQ(MenuScrollTopIndex(5, 50, false, true), 0);
  EXPECT_EQ(MenuScrollTopIndex(0, 50, false, false), 0);
  EXPECT_EQ(MenuScrollTopIndex(4, 50, false, false), 3);
}

TEST(MenuMeasureItemsTest, TotalsAndStoredMeasures) {
  MenuRecord* record = MenuRecordCreate("m", "", nullptr, -1, -1);
  MenuAppendCommand("short", record, 1);
  QORMenuInsertFlaggedItem(record, "", kMenuAtEnd);
  MenuInsertItem(kMenuSubMenu, nullptr, record, 0, "a longer one", nullptr, kMenuAtEnd, -1, nullptr);
  MenuPlacementInput in = Input(0, 0, 0);
  MenuMeasureItems(
      record,
      [](const MenuItem& item, void*) {
        // Seven pixels a character replaces a real font, so the 12 characters of "a longer one"
        // measure 84. A text height of 15 gives 23, less than the icon's 24, so both text items
        // are 24 high.
        return MenuTextSize{static_cast<LONG>(item.text.size() * 7), 15};
      },
      nullptr, &in);
  EXPECT_EQ(in.widestText, 12 * 7);
  EXPECT_EQ(in.totalHeight, 24 + 10 + 24);
  EXPECT_TRUE(in.anySubMenu);
  // The measures are also stored in the items themselves, not just summed in the input.
  EXPECT_EQ(record->items[1]->height, 10u);
  EXPECT_EQ(record->items[2]->textWidth, 84u);
  MenuRecordFree(record->id);
}

}  // namespace menu_layout_test
