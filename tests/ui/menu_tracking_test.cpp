// Menu tracking rules: keyboard movement over unselectable items, the hover
// delay, keeping a sub-menu on diagonal movement, the pause after a choice,
// the loop's end reasons and the state a hidden menu leaves.
#include "ui/menu_tracking.h"

#include <gtest/gtest.h>

#include <string>

namespace menu_tracking_test {

// Items of the kinds: I command, S separator, D disabled.
struct TrackedMenu {
  MenuRecord* record;
  explicit TrackedMenu(const std::string& kinds) : record(MenuRecordCreate("t", "", nullptr, -1, -1)) {
    LONG id = 1;
    for (char kind : kinds) {
      if (kind == 'S') QORMenuInsertFlaggedItem(record, "", kMenuAtEnd);
      if (kind == 'D') MenuInsertItem(kMenuDisabled, nullptr, record, id++, "d", nullptr, kMenuAtEnd, -1, nullptr);
      if (kind == 'I') MenuInsertItem(0, nullptr, record, id++, "i", nullptr, kMenuAtEnd, -1, "data");
    }
  }
  ~TrackedMenu() { MenuRecordFree(record->id); }
};

TEST(MenuKeys, UpAndDownSkipUnselectableWithoutWrapping) {
  TrackedMenu menu("ISDIDS");
  MenuRecord* r = menu.record;
  EXPECT_TRUE(MenuSelectByKey(r, kMenuKeyDown));
  EXPECT_EQ(r->currentIndex, 0);
  EXPECT_TRUE(MenuSelectByKey(r, kMenuKeyDown));
  EXPECT_EQ(r->currentIndex, 3);  // over the separator and the disabled item
  EXPECT_FALSE(MenuSelectByKey(r, kMenuKeyDown));  // only unselectable items below: no wrap, no change
  EXPECT_EQ(r->currentIndex, 3);
  EXPECT_TRUE(MenuSelectByKey(r, kMenuKeyUp));
  EXPECT_EQ(r->currentIndex, 0);
  EXPECT_TRUE(MenuSelectByKey(r, kMenuKeyUp));  // up from the first item clears the selection
  EXPECT_EQ(r->currentIndex, -1);
  EXPECT_FALSE(MenuSelectByKey(r, kMenuKeyReturn));

  TrackedMenu separators("SSD");
  EXPECT_FALSE(MenuSelectByKey(separators.record, kMenuKeyDown));
  EXPECT_EQ(separators.record->currentIndex, -1);
}

TEST(MenuKeys, EndReasons) {
  TrackedMenu top("I");
  TrackedMenu sub("I");
  sub.record->parentMenu = top.record->id;
  EXPECT_EQ(MenuKeyEndReason(top.record, kMenuKeyEscape), kMenuEndEscape);
  EXPECT_EQ(MenuKeyEndReason(sub.record, kMenuKeyEscape), 2u);
  EXPECT_EQ(MenuKeyEndReason(sub.record, kMenuKeyLeft), 16u);
  EXPECT_EQ(MenuKeyEndReason(top.record, kMenuKeyLeft), 0u);
  EXPECT_EQ(MenuKeyEndReason(sub.record, kMenuKeyRight), 0u);
}

TEST(MenuTimes, HoverDelayAndChoicePause) {
  EXPECT_FALSE(MenuHoverDue(1499, 1000, kMenuHoverTimerId));
  EXPECT_TRUE(MenuHoverDue(1500, 1000, kMenuHoverTimerId));
  EXPECT_TRUE(MenuHoverDue(1000, 1000, 2));  // id 2 opens at once
  EXPECT_FALSE(MenuHoverDue(5000, -1, kMenuHoverTimerId));
  // Across the tick wrap: 356 ms, then 556 ms after the start.
  EXPECT_FALSE(MenuHoverDue(100, static_cast<LONG>(0xFFFFFF00u), kMenuHoverTimerId));
  EXPECT_TRUE(MenuHoverDue(300, static_cast<LONG>(0xFFFFFF00u), kMenuHoverTimerId));

  EXPECT_TRUE(MenuPressTooSoon(11999, 10000));
  EXPECT_FALSE(MenuPressTooSoon(12000, 10000));
  EXPECT_FALSE(MenuPressTooSoon(500, 0));  // no choice yet
  EXPECT_TRUE(MenuPressTooSoon(100, 0xFFFFFF00u));
}

TEST(MenuTimes, DiagonalMovementKeepsTheSubMenu) {
  const POINT anchor{200, 100};
  const RECT belowRight{200, 100, 350, 400};
  EXPECT_TRUE(MenuCursorHeadsToSubMenu(anchor, POINT{210, 130}, belowRight, 8 | 4));
  EXPECT_FALSE(MenuCursorHeadsToSubMenu(anchor, POINT{204, 130}, belowRight, 8 | 4));  // within the slack
  EXPECT_FALSE(MenuCursorHeadsToSubMenu(anchor, POINT{150, 130}, belowRight, 8 | 4));  // down the parent
  EXPECT_FALSE(MenuCursorHeadsToSubMenu(anchor, POINT{210, 90}, belowRight, 8 | 4));   // above the anchor
  EXPECT_FALSE(MenuCursorHeadsToSubMenu(anchor, POINT{210, 400}, belowRight, 8 | 4));  // past its bottom
  const RECT aboveLeft{50, -100, 200, 100};
  EXPECT_TRUE(MenuCursorHeadsToSubMenu(anchor, POINT{190, 80}, aboveLeft, 2 | 1));
  EXPECT_FALSE(MenuCursorHeadsToSubMenu(anchor, POINT{190, 120}, aboveLeft, 2 | 1));
  EXPECT_FALSE(MenuCursorHeadsToSubMenu(anchor, POINT{197, 80}, aboveLeft, 2 | 1));
}

TEST(MenuPress, InsideTheContentEdgesIncluded) {
  TrackedMenu menu("I");
  menu.record->position = POINT{100, 200};
  menu.record->content = RECT{2, 3, 150, 300};
  EXPECT_TRUE(MenuPointOnMenu(menu.record, POINT{102, 203}));
  EXPECT_TRUE(MenuPointOnMenu(menu.record, POINT{250, 500}));
  EXPECT_FALSE(MenuPointOnMenu(menu.record, POINT{101, 203}));
  EXPECT_FALSE(MenuPointOnMenu(menu.record, POINT{251, 300}));
  EXPECT_FALSE(MenuPointOnMenu(nullptr, POINT{0, 0}));
}

TEST(MenuHide, SubMenuHandsItsChoiceToTheParent) {
  TrackedMenu parent("II");
  TrackedMenu sub("II");
  parent.record->openSubMenu = sub.record->id;
  parent.record->activating = 1;
  parent.record->hoverStart = 77;
  sub.record->parentMenu = parent.record->id;
  sub.record->indexInParent = 1;
  sub.record->currentIndex = 1;
  sub.record->stateFlags = 1;
  MenuStateOnHide(sub.record, true, 42, "extra", 1);
  EXPECT_EQ(sub.record->chosenCommand, 42);
  EXPECT_EQ(sub.record->chosenCommandData, "extra");
  EXPECT_EQ(sub.record->chosenItemData, "data");
  EXPECT_EQ(sub.record->currentIndex, -1);
  EXPECT_EQ(sub.record->stateFlags, 0u);
  EXPECT_EQ(sub.record->parentMenu, 0u);
  EXPECT_EQ(sub.record->indexInParent, -1);
  EXPECT_EQ(parent.record->chosenCommand, 42);
  EXPECT_EQ(parent.record->chosenCommandData, "extra");
  EXPECT_EQ(parent.record->openSubMenu, 0u);
  EXPECT_EQ(parent.record->activating, 0u);
  EXPECT_EQ(parent.record->hoverStart, -1);

  // Hidden without a choice: the last choice stays -1.
  TrackedMenu plain("I");
  MenuStateOnHide(plain.record, false, 0, nullptr, -1);
  EXPECT_EQ(plain.record->chosenCommand, -1);
  EXPECT_EQ(plain.record->chosenItemData, "");
}

}  // namespace menu_tracking_test
