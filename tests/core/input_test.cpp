// Mouse button state, synthetic key strokes and thread input separation.
#include "core/input.h"

#include <gtest/gtest.h>
#include <plat/testing/user.h>
#include <plat/thread.h>
#include <plat/user.h>

#include <atomic>
#include <thread>

namespace {

// The key codes name physical buttons, so after a swap the right one counts as primary. Each case
// holds a single button and then releases it, which also shows that no state sticks.
TEST(Input, PrimaryAndSecondaryButtonsFollowTheSwap) {
  struct Case {
    bool swapped;
    int held;
    BOOL primary;
    BOOL secondary;
  } cases[] = {
      {false, VK_LBUTTON, TRUE, FALSE},
      {false, VK_RBUTTON, FALSE, TRUE},
      {true, VK_LBUTTON, FALSE, TRUE},
      {true, VK_RBUTTON, TRUE, FALSE},
  };
  for (const Case& c : cases) {
    // The trace adds 100 for swapped cases, since the button code alone would appear twice.
    SCOPED_TRACE(c.held + (c.swapped ? 100 : 0));
    SwapMouseButton(c.swapped ? TRUE : FALSE);
    plat::testing::SetKeyDown(c.held, true);
    EXPECT_EQ(IsPrimaryMouseButtonDown(), c.primary);
    EXPECT_EQ(IsSecondaryMouseButtonDown(), c.secondary);
    plat::testing::SetKeyDown(c.held, false);
    EXPECT_FALSE(IsPrimaryMouseButtonDown());
    EXPECT_FALSE(IsSecondaryMouseButtonDown());
  }
  // The swap is shared state and has to be undone for the tests that follow.
  SwapMouseButton(FALSE);
}

TEST(Input, KeyEventsCarryTheScanCodeAndTheExtendedFlag) {
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = DefWindowProcA;
  wc.lpszClassName = "InputTestWindow";
  RegisterClassExA(&wc);
  HWND h = CreateWindowExA(0, "InputTestWindow", "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  // Synthetic keys go to the window with the focus; without this the message check below would
  // find nothing for h.
  SetFocus(h);
  // Each key goes down and then up, so none stays held for the next case.
  struct Case {
    BOOL down;
    BYTE vk;
    UINT message;
    bool extended;
  } cases[] = {
      {TRUE, VK_LEFT, WM_KEYDOWN, true},  {FALSE, VK_LEFT, WM_KEYUP, true}, {TRUE, 0x2E, WM_KEYDOWN, true},
      {FALSE, 0x2E, WM_KEYUP, true},      {TRUE, 'A', WM_KEYDOWN, false},   {FALSE, 'A', WM_KEYUP, false},
      {TRUE, 0x20, WM_KEYDOWN, false},    {FALSE, 0x20, WM_KEYUP, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vk);
    SendKeyEvent(c.down, c.vk);
    MSG m{};
    // Removing the message leaves the queue empty, so each case sees the result of its own event
    // only.
    ASSERT_TRUE(PeekMessageA(&m, h, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.message, c.message);
    EXPECT_EQ(m.wParam, c.vk);
    // In lParam, bits 16 to 23 carry the scan code and bit 24 the extended-key flag.
    EXPECT_EQ(((m.lParam >> 16) & 0xFF), static_cast<LPARAM>(MapVirtualKeyA(c.vk, MAPVK_VK_TO_VSC)));
    EXPECT_EQ(((m.lParam >> 24) & 1) != 0, c.extended);
    EXPECT_EQ((GetAsyncKeyState(c.vk) & 0x8000) != 0, c.down != FALSE);
  }
  SetFocus(nullptr);
  DestroyWindow(h);
}

TEST(Input, DetachThreadInputSeparatesTwoThreads) {
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = DefWindowProcA;
  wc.lpszClassName = "InputTestOther";
  RegisterClassExA(&wc);
  MSG m;
  // Peeking gives this thread a message queue, which AttachThreadInput needs on both sides; the
  // other thread gets its queue by creating a window.
  PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE);
  std::atomic<HWND> other{nullptr};
  std::atomic<DWORD> otherThread{0};
  std::atomic<bool> done{false};
  std::thread t([&] {
    other = CreateWindowExA(0, "InputTestOther", "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    otherThread = GetCurrentThreadId();
    while (!done) Sleep(1);
    // A window can be destroyed only by the thread that created it, so the other thread waits for
    // the flag and then cleans up itself.
    DestroyWindow(other);
  });
  while (other.load() == nullptr) Sleep(1);
  const DWORD me = GetCurrentThreadId();
  ASSERT_TRUE(AttachThreadInput(me, otherThread, TRUE));
  ASSERT_TRUE(plat::user::ThreadInputAttached(me, otherThread));
  // Windows of one thread: nothing to separate.
  EXPECT_EQ(DetachThreadInput(other, other), 1);
  EXPECT_TRUE(plat::user::ThreadInputAttached(me, otherThread));
  // The return value is 1 here as well as above, so only the attachment check tells whether the
  // two threads were separated.
  EXPECT_EQ(DetachThreadInput(nullptr, other), 1);
  EXPECT_FALSE(plat::user::ThreadInputAttached(me, otherThread));
  // Must be set before the join, or the other thread would keep sleeping and the join would never
  // return.
  done = true;
  t.join();
}

}  // namespace
