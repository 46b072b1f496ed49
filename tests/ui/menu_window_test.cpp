// The menu window: its record found through "VMENUWINDOW", the class-wide
// drop shadow, and hiding that hands a sub-menu's state back to its parent
// and forgets the current popup menu.
#include "ui/menu_window.h"

#include "ui/menu_records.h"
#include "ui/window_procs.h"

#include <gtest/gtest.h>
#include <plat/testing/user.h>
#include <plat/user.h>

namespace menu_window_test {

class MenuWindowTest : public ::testing::Test {
 protected:
  void SetUp() override { QORRegisterWindowClasses(nullptr, nullptr, nullptr); }
  void TearDown() override {
    MenuSetCurrentPopup(nullptr);
    EXPECT_EQ(desktop_.Leaks(), "");
  }
  plat::testing::DesktopScope desktop_;
};

struct OwnedMenu {
  MenuRecord* record;
  explicit OwnedMenu(const char* name) : record(MenuRecordCreate(name, "", nullptr, -1, -1)) {}
  ~OwnedMenu() {
    if (record->menuWindow != nullptr) DestroyWindow(record->menuWindow);
    MenuRecordFree(record->id);
  }
};

TEST_F(MenuWindowTest, WindowNamesItsRecordByRegistryId) {
  OwnedMenu menu("m");
  HWND window = NewMenuWindow(menu.record);
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(menu.record->menuWindow, window);
  EXPECT_EQ(MenuRecordFromWindow(window), menu.record);
  EXPECT_EQ(reinterpret_cast<UINT_PTR>(GetPropA(window, "VMENUWINDOW")), menu.record->id);
  EXPECT_FALSE(IsWindowVisible(window));
  MenuShowWindow(menu.record, true);
  EXPECT_TRUE(IsWindowVisible(window));
  EXPECT_NE(GetWindowLongPtrA(window, GWL_EXSTYLE) & WS_EX_TOPMOST, 0);
  MenuShowWindow(menu.record, false);
  EXPECT_FALSE(IsWindowVisible(window));
}

TEST_F(MenuWindowTest, ShadowIsSetOnTheClass) {
  OwnedMenu plain("plain");
  HWND first = NewMenuWindow(plain.record);
  ASSERT_NE(first, nullptr);
  OwnedMenu shadowed("shadowed");
  shadowed.record->shadow = 1;
  HWND second = NewMenuWindow(shadowed.record);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(GetClassLongPtrA(second, GCL_STYLE) & CS_DROPSHADOW, 0u);
  EXPECT_NE(GetClassLongPtrA(first, GCL_STYLE) & CS_DROPSHADOW, 0u);  // class-wide
}

TEST_F(MenuWindowTest, HidingASubMenuResetsItsParent) {
  OwnedMenu parent("parent");
  OwnedMenu sub("sub");
  MenuAppendCommand("a", parent.record, 1);
  HWND parentWindow = NewMenuWindow(parent.record);
  HWND subWindow = NewMenuWindow(sub.record);
  ASSERT_NE(subWindow, nullptr);
  MenuShowWindow(parent.record, true);
  MenuShowWindow(sub.record, true);
  parent.record->openSubMenu = sub.record->id;
  parent.record->activating = 1;
  parent.record->chosenCommand = -1;
  sub.record->parentMenu = parent.record->id;
  sub.record->owningMenuWindow = parentWindow;
  sub.record->chosenCommand = 9;
  sub.record->currentIndex = 0;
  MenuSetCurrentPopup(parentWindow);
  MenuShowWindow(sub.record, false);
  EXPECT_EQ(parent.record->openSubMenu, 0u);
  EXPECT_EQ(parent.record->activating, 0u);
  EXPECT_EQ(parent.record->chosenCommand, 9);
  EXPECT_EQ(sub.record->parentMenu, 0u);
  EXPECT_EQ(sub.record->currentIndex, -1);
  EXPECT_TRUE(IsWindowVisible(parentWindow));  // a sub-menu leaves the current popup menu alone
  EXPECT_EQ(MenuCurrentPopup(), parentWindow);
}

TEST_F(MenuWindowTest, HidingTheTopMenuHidesItsOpenSubMenuAndEndsTheCurrentPopup) {
  OwnedMenu top("top");
  OwnedMenu sub("sub");
  HWND topWindow = NewMenuWindow(top.record);
  HWND subWindow = NewMenuWindow(sub.record);
  MenuShowWindow(top.record, true);
  MenuShowWindow(sub.record, true);
  top.record->openSubMenu = sub.record->id;
  sub.record->parentMenu = top.record->id;
  MenuSetCurrentPopup(topWindow);
  EXPECT_EQ(HidePopupMenu(nullptr), 1);
  EXPECT_FALSE(IsWindowVisible(topWindow));
  EXPECT_FALSE(IsWindowVisible(subWindow));
  EXPECT_EQ(MenuCurrentPopup(), nullptr);
  EXPECT_EQ(top.record->openSubMenu, 0u);
}

TEST_F(MenuWindowTest, ActivatingAnotherApplicationHidesTheCurrentMenu) {
  OwnedMenu menu("m");
  HWND window = NewMenuWindow(menu.record);
  MenuShowWindow(menu.record, true);
  MenuSetCurrentPopup(window);
  SendMessageA(window, WM_ACTIVATEAPP, 0, 0);
  EXPECT_FALSE(IsWindowVisible(window));
  EXPECT_EQ(MenuCurrentPopup(), nullptr);
}

}  // namespace menu_window_test
