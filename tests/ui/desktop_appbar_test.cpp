// App bars against the platform's app-bar recorder, on windows without a
// container: placement on the window's own thread, the shell's notices,
// undocking, and clearing a stale registration.
#include "ui/desktop_appbar.h"

#include "core/msgloop.h"
#include "ui/registered_messages.h"
#include "ui/window_procs.h"

#include <plat/shellapi.h>
#include <plat/testing/shell.h>
#include <plat/user.h>

#include <gtest/gtest.h>

namespace {
namespace desktop_appbar_test {

// The class is registered once per process by the static's initialiser; if that fails, this and
// later calls return null. The window covers 400,300 to 600,420, the rectangle the tests expect
// back after undocking, and stays hidden unless the caller passes WS_VISIBLE.
HWND MakeBarWindow(DWORD style) {
  static const bool registered = [] {
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = CommonWindowProcEntry;
    wc.lpszClassName = "QORHS App Bar Test";
    return RegisterClassExA(&wc) != 0;
  }();
  if (!registered) return nullptr;
  return CreateWindowExA(0, "QORHS App Bar Test", "", WS_POPUP | style, 400, 300, 200, 120, nullptr, nullptr, nullptr,
                         nullptr);
}

// A null window with MONITOR_DEFAULTTOPRIMARY selects the primary monitor. The area is asked for
// afresh on each call, so a test can compare the value from before docking with the one after it.
RECT WorkArea() {
  MONITORINFO info{};
  info.cbSize = sizeof info;
  GetMonitorInfoA(MonitorFromWindow(nullptr, MONITOR_DEFAULTTOPRIMARY), &info);
  return info.rcWork;
}

RECT RectOf(HWND w) {
  RECT r{};
  GetWindowRect(w, &r);
  return r;
}

class AppBarTest : public ::testing::Test {
 protected:
  void SetUp() override { plat::testing::ResetShellRecorders(); }
  // The order matters: destroying the window can still involve the recorder, and the pump then
  // empties the queue of posted placement requests before the recorders are reset for the next
  // test.
  void TearDown() override {
    if (window_ != nullptr) DestroyWindow(window_);
    PumpPendingMessages(nullptr);
    plat::testing::ResetShellRecorders();
  }
  HWND window_ = nullptr;
};

TEST_F(AppBarTest, PlainWindowIsPlacedAndFollowsTheShellsNotice) {
  window_ = MakeBarWindow(0);  // hidden
  ASSERT_NE(window_, nullptr);
  // Taken before docking, because the bar itself shrinks the work area and the later checks need
  // the original edges.
  const RECT work = WorkArea();
  AppBarRecord* record = AppBarRecordCreate();
  ASSERT_NE(record, nullptr);
  record->window = window_;
  record->edge = ABE_RIGHT;
  record->thickness = 100;
  EXPECT_EQ(AppBarAttach(TRUE, record), 1);
  EXPECT_EQ(AppBarRecordOf(window_), record);
  // Registered at once, placed by the posted request on this thread.
  ASSERT_EQ(plat::testing::AppBars().size(), 1u);
  // Attaching registers the bar but only posts its placement, so the recorder shows it unplaced
  // until the queue is pumped.
  EXPECT_FALSE(plat::testing::AppBars()[0].placed);
  PumpPendingMessages(nullptr);
  RECT r = RectOf(window_);
  EXPECT_EQ(r.right, work.right);
  // The bar takes its thickness inward from the right edge and the full height of the work area:
  // with a right edge at 1920 it would span 1820 to 1920.
  EXPECT_EQ(r.left, work.right - 100);
  EXPECT_EQ(r.top, work.top);
  EXPECT_EQ(r.bottom, work.bottom);
  EXPECT_TRUE(IsWindowVisible(window_));  // shown without activation
  EXPECT_EQ(WorkArea().right, work.right - 100);
  // Without a base window the style stays as it was.
  EXPECT_EQ(GetWindowLongPtrA(window_, GWL_EXSTYLE) & WS_EX_TOOLWINDOW, 0);
  // The shell's position-changed notice places the bar again.
  SetWindowPos(window_, nullptr, 10, 10, 300, 300, SWP_NOZORDER | SWP_NOACTIVATE);
  // Sent rather than posted, so the bar has been placed again by the time the call returns and no
  // pump is needed.
  SendMessageA(window_, QORMessageId(QORMsg::AppBar), ABN_POSCHANGED, 0);
  r = RectOf(window_);
  EXPECT_EQ(r.left, work.right - 100);
  EXPECT_EQ(r.right, work.right);
  // Undocked: back where it stood before the first docking.
  EXPECT_EQ(AppBarAttach(FALSE, record), 1);
  EXPECT_EQ(AppBarRecordOf(window_), nullptr);
  r = RectOf(window_);
  // The 300 by 300 rectangle set halfway through is not what comes back; the one saved at the
  // first docking is.
  EXPECT_EQ(r.left, 400);
  EXPECT_EQ(r.top, 300);
  EXPECT_EQ(r.right, 600);
  EXPECT_EQ(r.bottom, 420);
  EXPECT_TRUE(plat::testing::AppBars().empty());
  EXPECT_EQ(WorkArea().right, work.right);
  // Undocking only separates record and window; the record still has to be freed on its own.
  AppBarRecordFree(record);
  EXPECT_FALSE(IsAppBarRecord(record));
  // A placement request that arrives after the record is gone does nothing.
  SendMessageA(window_, QORMessageId(QORMsg::AppBarSetPosition), 0, 0);
  EXPECT_EQ(RectOf(window_).left, 400);
}

// Calls the placement directly on a record that was never attached. Top, bottom and 7, which is no
// edge value at all, each return 0 and leave the window between 400 and 600.
TEST_F(AppBarTest, EdgesOtherThanLeftAndRightAreNotPlaced) {
  window_ = MakeBarWindow(WS_VISIBLE);
  ASSERT_NE(window_, nullptr);
  AppBarRecord* record = AppBarRecordCreate();
  ASSERT_NE(record, nullptr);
  record->window = window_;
  for (LONG edge : {static_cast<LONG>(ABE_TOP), static_cast<LONG>(ABE_BOTTOM), LONG{7}}) {
    record->edge = edge;
    record->thickness = 50;
    EXPECT_EQ(AppBarPositionChanged(record), 0) << edge;
  }
  EXPECT_EQ(RectOf(window_).left, 400);
  EXPECT_EQ(RectOf(window_).right, 600);
  AppBarRecordFree(record);
}

TEST_F(AppBarTest, ADockedWindowThatGoesGivesItsEdgeBack) {
  window_ = MakeBarWindow(WS_VISIBLE);
  ASSERT_NE(window_, nullptr);
  const RECT work = WorkArea();
  AppBarRecord* record = AppBarRecordCreate();
  ASSERT_NE(record, nullptr);
  record->window = window_;
  record->edge = ABE_LEFT;
  record->thickness = 70;
  AppBarAttach(TRUE, record);
  PumpPendingMessages(nullptr);
  ASSERT_EQ(WorkArea().left, work.left + 70);
  DestroyWindow(window_);
  // Cleared so that TearDown does not destroy the window a second time.
  window_ = nullptr;
  EXPECT_TRUE(plat::testing::AppBars().empty());
  EXPECT_EQ(WorkArea().left, work.left);
  // The record went with its docked window, so unlike the other tests this one must not free it.
  EXPECT_FALSE(IsAppBarRecord(record));
}

TEST_F(AppBarTest, RegisterAndRemoveClearsAStaleRegistration) {
  window_ = MakeBarWindow(0);
  ASSERT_NE(window_, nullptr);
  AppBarRegister(window_, TRUE);
  ASSERT_EQ(plat::testing::AppBars().size(), 1u);
  EXPECT_EQ(AppBarRegisterAndRemove(window_), 1);
  EXPECT_TRUE(plat::testing::AppBars().empty());
  // With nothing registered any more the call still returns 1 and leaves no bar behind, so it can
  // be repeated.
  EXPECT_EQ(AppBarRegisterAndRemove(window_), 1);
  EXPECT_TRUE(plat::testing::AppBars().empty());
}

TEST_F(AppBarTest, StateNoticesFollowTheShellsOnTopState) {
  window_ = MakeBarWindow(WS_VISIBLE);
  ASSERT_NE(window_, nullptr);
  AppBarRegister(window_, TRUE);
  // The recorder's bars stay on top.
  SendMessageA(window_, QORMessageId(QORMsg::AppBar), ABN_STATECHANGE, 0);
  EXPECT_NE(GetWindowLongPtrA(window_, GWL_EXSTYLE) & WS_EX_TOPMOST, 0);
  // This bar was registered without a record, so the test takes the registration back by hand.
  AppBarRegister(window_, FALSE);
}

}  // namespace desktop_appbar_test
}  // namespace
