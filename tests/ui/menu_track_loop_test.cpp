// The modal loop of a tracked menu on synthetic input: presses outside end
// it (reason 1) without reaching the clicked window, presses on the menu are
// dispatched, Up and Down move the current item, Escape and Left in a
// sub-menu end it, hiding ends it, and WM_QUIT is passed on. Every run has a
// WM_QUIT queued behind its input, so a loop that misses its end stops there.
#include "ui/menu_records.h"
#include "ui/menu_tracking.h"
#include "ui/menu_window.h"
#include "ui/window_procs.h"
#include "ui/window_records.h"

#include <gtest/gtest.h>
#include <plat/stdctl.h>
#include <plat/testing/clock.h>
#include <plat/testing/user.h>
#include <plat/user.h>

#include <vector>

namespace menu_track_loop_test {

constexpr UINT kHideMenu = WM_USER + 1;
std::vector<UINT>* g_outsideMessages = nullptr;
MenuRecord* g_menuToHide = nullptr;

LRESULT OutsideProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (g_outsideMessages != nullptr && (msg == WM_LBUTTONDOWN || msg == kHideMenu)) g_outsideMessages->push_back(msg);
  if (msg == kHideMenu && g_menuToHide != nullptr) MenuShowWindow(g_menuToHide, false);
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}

class MenuTrackLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QORRegisterWindowClasses(nullptr, nullptr, nullptr);
    plat::RegisterStandardControlClasses();
    // The cursor is the process's: an earlier test may have left it where a
    // test moves it, and a move to where it already is posts nothing.
    SetCursorPos(0, 0);
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = OutsideProc;
    wc.lpszClassName = "MenuTrackLoopOutside";
    RegisterClassExA(&wc);
    outside_ = CreateWindowExA(0, "MenuTrackLoopOutside", "", WS_POPUP | WS_VISIBLE, 1000, 600, 200, 200, nullptr,
                               nullptr, nullptr, nullptr);
    g_outsideMessages = &outsideMessages_;
    record_ = MenuRecordCreate("tracked", "", nullptr, -1, -1);
    MenuAppendCommand("one", record_, 1);
    MenuInsertItem(kMenuSeparator, nullptr, record_, 0, "", nullptr, kMenuAtEnd, -1, nullptr);
    MenuAppendCommand("two", record_, 2);
    MenuAppendCommand("three", record_, 3);
    Build();
    record_->tracked = 1;  // as the tracking marks it before its loop
    g_menuToHide = record_;
  }
  // The menu's window as a tracking makes it: filled, placed and shown.
  void Build() {
    NewMenuWindow(record_);
    MenuCreateChildren(record_);
    MenuFillList(record_);
    MenuPlacementInput in;
    in.workArea = RECT{0, 0, 1920, 1080};
    in.anchor = POINT{100, 100};
    in.widestText = 80;
    for (int i = 0; i < 4; ++i) in.totalHeight += static_cast<LONG>(SendMessageA(List(), LB_GETITEMHEIGHT, i, 0));
    MenuApplyPlacement(record_, MenuComputePlacement(in));
    MenuShowWindow(record_, true);
    MenuSetCurrentPopup(record_->menuWindow);
  }
  void TearDown() override {
    g_outsideMessages = nullptr;
    g_menuToHide = nullptr;
    MenuSetCurrentPopup(nullptr);
    // A hidden menu window's destroy request.
    MSG m{};
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
    if (record_->menuWindow != nullptr) DestroyWindow(record_->menuWindow);
    MenuRecordFree(record_->id);
    DestroyWindow(outside_);
    EXPECT_EQ(desktop_.Leaks(), "");
  }
  DWORD Run(MSG* ending = nullptr) {
    PostQuitMessage(99);  // behind the input: ends a loop that missed its end
    const DWORD reason = MenuTrackLoop(record_, ending);
    MSG m{};
    quitSeen_ = PeekMessageA(&m, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE) != FALSE;
    return reason;
  }
  HWND List() const { return MenuListBox(record_); }
  void PostKey(int vk) { PostMessageA(List(), WM_KEYDOWN, static_cast<WPARAM>(vk), 0); }
  void ClickEntry(int entry) {
    RECT r{};
    SendMessageA(List(), LB_GETITEMRECT, static_cast<WPARAM>(entry), reinterpret_cast<LPARAM>(&r));
    POINT p{r.left + 5, (r.top + r.bottom) / 2};
    ClientToScreen(List(), &p);
    plat::testing::MouseMove(p.x, p.y);
    plat::testing::MouseButton(VK_LBUTTON, true);
    plat::testing::MouseButton(VK_LBUTTON, false);
  }
  // A hidden menu has left its window behind: it is shown in a new one.
  void ShowAgain() {
    EXPECT_EQ(record_->menuWindow, nullptr);
    Build();
    record_->chosenCommand = -1;
  }

  plat::testing::DesktopScope desktop_;
  HWND outside_ = nullptr;
  MenuRecord* record_ = nullptr;
  std::vector<UINT> outsideMessages_;
  bool quitSeen_ = false;
};

TEST_F(MenuTrackLoopTest, PressOutsideEndsWithReasonOneAndIsHandedBack) {
  plat::testing::MouseMove(1050, 650);
  plat::testing::MouseButton(VK_LBUTTON, true);
  MSG ending{};
  EXPECT_EQ(Run(&ending), kMenuEndOutsidePress);
  plat::testing::MouseButton(VK_LBUTTON, false);
  EXPECT_EQ(record_->endReason, kMenuEndOutsidePress);
  EXPECT_FALSE(IsWindowVisible(record_->menuWindow));
  EXPECT_EQ(MenuCurrentPopup(), nullptr);
  EXPECT_EQ(ending.hwnd, outside_);
  EXPECT_EQ(ending.message, static_cast<UINT>(WM_LBUTTONDOWN));
  EXPECT_TRUE(outsideMessages_.empty());  // not dispatched by the loop
  EXPECT_TRUE(quitSeen_);                 // the queued quit was left alone
}

TEST_F(MenuTrackLoopTest, PressOnTheMenuIsDispatchedAndEscapeEnds) {
  RECT list{};
  GetWindowRect(List(), &list);
  plat::testing::MouseMove(list.left + 5, list.top + 5);
  plat::testing::MouseButton(VK_LBUTTON, true);  // held: a press alone chooses nothing
  PostKey(VK_ESCAPE);
  EXPECT_EQ(Run(), kMenuEndEscape);
  plat::testing::MouseButton(VK_LBUTTON, false);
  EXPECT_EQ(SendMessageA(List(), LB_GETCURSEL, 0, 0), 0);  // the press reached the list
  EXPECT_TRUE(IsWindowVisible(record_->menuWindow));
}

TEST_F(MenuTrackLoopTest, UpAndDownSkipUnselectableItemsWithoutWrapping) {
  struct Step {
    int key;
    LONG current;
  } steps[] = {{VK_DOWN, 0}, {VK_DOWN, 2}, {VK_DOWN, 3}, {VK_DOWN, 3}, {VK_UP, 2}, {VK_UP, 0}};
  for (const Step& s : steps) {
    PostKey(s.key);
    PostKey(VK_ESCAPE);
    ASSERT_EQ(Run(), kMenuEndEscape);
    EXPECT_EQ(record_->currentIndex, s.current) << s.key;
    EXPECT_EQ(SendMessageA(List(), LB_GETCURSEL, 0, 0), s.current) << s.key;
  }
}

TEST_F(MenuTrackLoopTest, ClickOnACommandChoosesItAndASecondSoonAfterIsIgnored) {
  plat::testing::VirtualClock clock(50000);
  record_->items[2]->data = "second";
  ClickEntry(2);
  EXPECT_EQ(Run(), kMenuEndHidden);
  EXPECT_EQ(record_->chosenCommand, 2);
  EXPECT_EQ(record_->chosenItemData, "second");
  EXPECT_FALSE(IsWindowVisible(record_->menuWindow));
  EXPECT_EQ(GetPropA(List(), kMenuChosenCommandProp), nullptr);  // handed over and removed

  ShowAgain();
  ClickEntry(3);  // within 2000 ms of the choice
  PostKey(VK_ESCAPE);
  EXPECT_EQ(Run(), kMenuEndEscape);
  EXPECT_EQ(record_->chosenCommand, -1);

  clock.Advance(2001);
  ClickEntry(3);
  EXPECT_EQ(Run(), kMenuEndHidden);
  EXPECT_EQ(record_->chosenCommand, 3);
}

// While the menu shows the wait cursor a press does nothing.
TEST_F(MenuTrackLoopTest, NoPressIsTakenUnderTheWaitCursor) {
  SharedHandle<QORBASEWINDOW> base = CreateBaseWindow(record_->menuWindow, "", "PopupMenu", 72);
  ASSERT_TRUE(base.HasObject());
  // As the tracking marks a menu that does not take the focus: a click on
  // it does not activate it (which would hide it).
  SetPropA(record_->menuWindow, "NOACTIVATE", reinterpret_cast<HANDLE>(1));
  SetPropA(record_->menuWindow, "WAITCURSOR", reinterpret_cast<HANDLE>(1));
  ClickEntry(2);
  PostKey(VK_ESCAPE);
  EXPECT_EQ(Run(), kMenuEndEscape);
  EXPECT_EQ(record_->chosenCommand, -1);
  RemovePropA(record_->menuWindow, "WAITCURSOR");
  ClickEntry(2);
  EXPECT_EQ(Run(), kMenuEndHidden);
  EXPECT_EQ(record_->chosenCommand, 2);
}

TEST_F(MenuTrackLoopTest, ClickOnASeparatorChoosesNothing) {
  ClickEntry(1);
  PostKey(VK_ESCAPE);
  EXPECT_EQ(Run(), kMenuEndEscape);
  EXPECT_EQ(record_->chosenCommand, -1);
  EXPECT_TRUE(IsWindowVisible(record_->menuWindow));
}

TEST_F(MenuTrackLoopTest, ReturnChoosesTheCurrentCommand) {
  PostKey(VK_RETURN);  // nothing current: nothing chosen
  PostKey(VK_DOWN);
  PostKey(VK_DOWN);
  PostKey(VK_RETURN);
  EXPECT_EQ(Run(), kMenuEndHidden);
  EXPECT_EQ(record_->chosenCommand, 2);
}

TEST_F(MenuTrackLoopTest, PressOnAnotherMenuGoesToThatMenu) {
  // The tracked menu is a sub-menu; its parent shows elsewhere.
  MenuRecord* parent = MenuRecordCreate("parent", "", nullptr, -1, -1);
  MenuAppendCommand("p1", parent, 11);
  MenuAppendCommand("p2", parent, 12);
  NewMenuWindow(parent);
  MenuCreateChildren(parent);
  MenuFillList(parent);
  MenuPlacementInput in;
  in.workArea = RECT{0, 0, 1920, 1080};
  in.anchor = POINT{600, 100};
  in.widestText = 80;
  in.totalHeight = 2 * static_cast<LONG>(SendMessageA(MenuListBox(parent), LB_GETITEMHEIGHT, 0, 0));
  MenuApplyPlacement(parent, MenuComputePlacement(in));
  MenuShowWindow(parent, true);
  record_->parentMenu = parent->id;
  parent->openSubMenu = record_->id;

  RECT r{};
  SendMessageA(MenuListBox(parent), LB_GETITEMRECT, 1, reinterpret_cast<LPARAM>(&r));
  POINT p{r.left + 5, (r.top + r.bottom) / 2};
  ClientToScreen(MenuListBox(parent), &p);
  ASSERT_FALSE(MenuPointOnMenu(record_, p));
  plat::testing::MouseMove(p.x, p.y);
  plat::testing::MouseButton(VK_LBUTTON, true);
  PostKey(VK_ESCAPE);
  EXPECT_EQ(Run(), kMenuEndEscape);  // not ended by the press
  plat::testing::MouseButton(VK_LBUTTON, false);
  EXPECT_EQ(parent->currentIndex, 1);  // the parent's list box had it
  EXPECT_TRUE(IsWindowVisible(record_->menuWindow));

  record_->parentMenu = 0;
  DestroyWindow(parent->menuWindow);
  MenuRecordFree(parent->id);
}

TEST_F(MenuTrackLoopTest, TheCursorMakesTheEntryUnderItCurrent) {
  auto pointOf = [&](int entry) {
    RECT r{};
    SendMessageA(List(), LB_GETITEMRECT, static_cast<WPARAM>(entry), reinterpret_cast<LPARAM>(&r));
    POINT p{r.left + 5, (r.top + r.bottom) / 2};
    ClientToScreen(List(), &p);
    return p;
  };
  struct Step {
    POINT at;
    LONG current;
  } steps[] = {{pointOf(2), 2}, {pointOf(0), 0}, {pointOf(3), 3}, {POINT{1050, 650}, 3}};
  for (const Step& s : steps) {
    plat::testing::MouseMove(s.at.x, s.at.y);
    PostKey(VK_ESCAPE);
    ASSERT_EQ(Run(), kMenuEndEscape);
    EXPECT_EQ(record_->currentIndex, s.current) << s.at.x << "," << s.at.y;
    EXPECT_EQ(SendMessageA(List(), LB_GETCURSEL, 0, 0), s.current);
  }
  // Off the entries: no current item, unless a sub-menu is open.
  RECT client{};
  GetClientRect(List(), &client);
  const LPARAM off = MAKELONG(client.right + 5, 5);
  record_->openSubMenu = 0x7FFFFFFF;
  SendMessageA(List(), WM_MOUSEMOVE, 0, off);
  EXPECT_EQ(record_->currentIndex, 3);
  record_->openSubMenu = 0;
  SendMessageA(List(), WM_MOUSEMOVE, 0, MAKELONG(5, 5));
  SendMessageA(List(), WM_MOUSEMOVE, 0, off);
  EXPECT_EQ(record_->currentIndex, -1);
  EXPECT_EQ(SendMessageA(List(), LB_GETCURSEL, 0, 0), LB_ERR);
}

TEST_F(MenuTrackLoopTest, LeftEndsOnlyASubMenu) {
  PostKey(VK_LEFT);
  EXPECT_EQ(Run(), 0u);  // a top-level menu dispatches Left; the quit behind it ends the loop
  EXPECT_TRUE(quitSeen_);  // and that quit was posted again
  MenuRecord* parent = MenuRecordCreate("parent", "", nullptr, -1, -1);
  record_->parentMenu = parent->id;
  PostKey(VK_LEFT);
  EXPECT_EQ(Run(), kMenuEndBackToParent);
  record_->parentMenu = 0;
  MenuRecordFree(parent->id);
}

TEST_F(MenuTrackLoopTest, HidingTheMenuEndsWithReasonFour) {
  PostMessageA(outside_, kHideMenu, 0, 0);
  EXPECT_EQ(Run(), kMenuEndHidden);
  EXPECT_EQ(outsideMessages_, (std::vector<UINT>{kHideMenu}));
}

TEST_F(MenuTrackLoopTest, QuitIsPostedAgain) {
  PostQuitMessage(7);
  MSG m{};
  EXPECT_EQ(MenuTrackLoop(record_, nullptr), 0u);
  ASSERT_TRUE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(m.message, static_cast<UINT>(WM_QUIT));
  EXPECT_EQ(m.wParam, 7u);
}

}  // namespace menu_track_loop_test
