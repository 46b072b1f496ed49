// Window timers and their data registry.
#include "core/wndtimer.h"

#include <gtest/gtest.h>
#include <plat/testing/clock.h>
#include <plat/testing/user.h>

namespace {

// Sets, replaces, fires and kills window timers, and checks that the registry returns the data
// pointer given when the timer was set. A timer without a window is found under the id that the
// call returns, one with a window under its window and id. Each test kills its timers before it
// ends, because WindowTimerCount takes no window and a leftover could show in another test's
// count.
TEST(WindowTimer, ThreadTimerStoredUnderReturnedId) {
  int data = 0;
  UINT_PTR id = SetWindowTimer(nullptr, 0, 100, nullptr, &data);
  ASSERT_NE(id, 0u);
  EXPECT_EQ(GetWindowTimerData(nullptr, id), &data);
  EXPECT_TRUE(KillWindowTimerRef(&id, nullptr));
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(WindowTimerCount(), 0u);
  EXPECT_EQ(plat::testing::LiveTimerCount(), 0u);
}

TEST(WindowTimer, SameWindowAndIdKeepsOneRecord) {
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = DefWindowProcA;
  wc.lpszClassName = "WndTimerTest";
  RegisterClassExA(&wc);
  HWND h = CreateWindowExA(0, "WndTimerTest", "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  int a = 0, b = 0;
  EXPECT_EQ(SetWindowTimer(h, 7, 100, nullptr, &a), 7u);
  // The second call replaces the first one's data pointer, so the record must now lead to b.
  EXPECT_EQ(SetWindowTimer(h, 7, 200, nullptr, &b), 7u);
  EXPECT_EQ(WindowTimerCount(), 1u);
  EXPECT_EQ(GetWindowTimerData(h, 7), &b);
  EXPECT_TRUE(KillWindowTimer(7, h));
  EXPECT_EQ(GetWindowTimerData(h, 7), nullptr);
  EXPECT_FALSE(KillWindowTimer(0, h));
  UINT_PTR zero = 0;
  EXPECT_FALSE(KillWindowTimerRef(&zero, h));
  EXPECT_EQ(SetWindowTimer(reinterpret_cast<HWND>(0x1234), 1, 10, nullptr, &a), 0u) << "no record for a failed SetTimer";
  EXPECT_EQ(WindowTimerCount(), 0u);
  DestroyWindow(h);
}

TEST(WindowTimer, ProcedureFindsItsDataOnTheVirtualClock) {
  plat::testing::VirtualClock clock;
  // Static, because the callback captures nothing and could not reach a local variable.
  static void* seen = nullptr;
  int data = 5;
  UINT_PTR id = SetWindowTimer(nullptr, 0, 100, [](HWND h, UINT, UINT_PTR i, DWORD) {
    seen = GetWindowTimerData(h, i);
  }, &data);
  clock.Advance(100);
  plat::testing::PumpUntilIdle();
  EXPECT_EQ(seen, &data);
  KillWindowTimerRef(&id, nullptr);
}

}  // namespace
