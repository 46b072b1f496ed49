#include <gtest/gtest.h>
#include <plat/testing/user.h>
#include <plat/user.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(GetAsyncKeyStateTest, DownBitAndPressedSinceLastQuery) {
  constexpr int kKey = 0x51;
  GetAsyncKeyState(kKey);
  EXPECT_EQ(GetAsyncKeyState(kKey), 0);
  plat::testing::SetKeyDown(kKey, true);
  EXPECT_EQ(static_cast<unsigned short>(GetAsyncKeyState(kKey)), 0x8001u);
  EXPECT_EQ(static_cast<unsigned short>(GetAsyncKeyState(kKey)), 0x8000u);
  plat::testing::SetKeyDown(kKey, true);  // still down: no new press
  EXPECT_EQ(static_cast<unsigned short>(GetAsyncKeyState(kKey)), 0x8000u);
  plat::testing::SetKeyDown(kKey, false);
  EXPECT_EQ(GetAsyncKeyState(kKey), 0);
  plat::testing::SetKeyDown(kKey, true);
  plat::testing::SetKeyDown(kKey, false);
  EXPECT_EQ(GetAsyncKeyState(kKey), 1);
  EXPECT_EQ(GetAsyncKeyState(kKey), 0);
}

TEST(GetAsyncKeyStateTest, CodesOutsideTheRangeAnswerZero) {
  for (int vk : {-1, 0, 255, 256, 100000}) {
    plat::testing::SetKeyDown(vk, true);
    EXPECT_EQ(GetAsyncKeyState(vk), 0) << vk;
  }
}

TEST(GetAsyncKeyStateTest, OnePressSeenByExactlyOneOfManyQueryingThreads) {
  constexpr int kKey = 0x70;
  GetAsyncKeyState(kKey);
  for (int round = 0; round < 200; ++round) {
    plat::testing::SetKeyDown(kKey, true);
    plat::testing::SetKeyDown(kKey, false);
    std::atomic<int> seen{0};
    std::thread a([&] { seen += GetAsyncKeyState(kKey) & 1; });
    std::thread b([&] { seen += GetAsyncKeyState(kKey) & 1; });
    a.join();
    b.join();
    ASSERT_EQ(seen.load(), 1);
  }
}

// --- GetKeyState: the keys as the thread's keyboard messages show them -----

// What a window's handler saw when the '=' key (VK_OEM_PLUS) came down.
struct PlusSeen {
  int count = 0;
  SHORT ctrl = 0;       // GetKeyState(VK_CONTROL)
  SHORT ctrlLive = 0;   // GetAsyncKeyState(VK_CONTROL)
  SHORT plus = 0;       // GetKeyState(VK_OEM_PLUS)
};
thread_local PlusSeen t_seen;

LRESULT KeyProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_KEYDOWN && wParam == VK_OEM_PLUS) {
    ++t_seen.count;
    t_seen.ctrl = GetKeyState(VK_CONTROL);
    t_seen.ctrlLive = GetAsyncKeyState(VK_CONTROL);
    t_seen.plus = GetKeyState(VK_OEM_PLUS);
  }
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}

HWND MakeKeyWindow() {
  static const bool registered = [] {
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = KeyProc;
    wc.lpszClassName = "KeysTestWindow";
    return RegisterClassExA(&wc) != 0;
  }();
  if (!registered) return nullptr;
  return CreateWindowExA(0, "KeysTestWindow", "", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
}

bool Down(SHORT state) { return (state & 0x8000) != 0; }

// Ctrl, '=' and their releases all come before the window's thread takes a
// message (as on a loaded machine); the handler of '=' still sees Ctrl held,
// though the live state has it up already. Both ways of taking messages.
TEST(GetKeyStateTest, AKeyHandlerSeesTheKeysHeldWhenItsKeyCame) {
  for (const bool useGetMessage : {false, true}) {
    SCOPED_TRACE(useGetMessage ? "GetMessage" : "PeekMessage");
    plat::testing::SetKeyDown(VK_CONTROL, false);
    plat::testing::SetKeyDown(VK_OEM_PLUS, false);
    HWND w = MakeKeyWindow();
    ASSERT_NE(w, nullptr);
    SetFocus(w);
    t_seen = PlusSeen{};
    keybd_event(VK_CONTROL, 0x1D, 0, 0);
    keybd_event(VK_OEM_PLUS, 0x0D, 0, 0);
    keybd_event(VK_OEM_PLUS, 0x0D, KEYEVENTF_KEYUP, 0);
    keybd_event(VK_CONTROL, 0x1D, KEYEVENTF_KEYUP, 0);
    // Nothing taken yet: the thread's state is as it was.
    EXPECT_FALSE(Down(GetKeyState(VK_CONTROL)));
    MSG m;
    if (useGetMessage) {
      PostMessageA(w, WM_APP, 0, 0);
      while (GetMessageA(&m, nullptr, 0, 0) > 0 && m.message != WM_APP) DispatchMessageA(&m);
    } else {
      while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
    }
    EXPECT_EQ(t_seen.count, 1);
    EXPECT_TRUE(Down(t_seen.ctrl));
    EXPECT_FALSE(Down(t_seen.ctrlLive));
    EXPECT_TRUE(Down(t_seen.plus));
    // Every message taken: both keys are up again.
    EXPECT_FALSE(Down(GetKeyState(VK_CONTROL)));
    EXPECT_FALSE(Down(GetKeyState(VK_OEM_PLUS)));
    DestroyWindow(w);
  }
}

// Only taking the message changes the state, and of the taking thread only;
// a change made without a message reaches every thread at once and stands
// until a later message is taken.
TEST(GetKeyStateTest, ChangesFollowTakenMessagesAndTheTestHook) {
  constexpr int kKey = 'K';
  plat::testing::SetKeyDown(kKey, false);
  HWND w = MakeKeyWindow();
  ASSERT_NE(w, nullptr);
  SetFocus(w);
  auto elsewhere = [] {
    SHORT s = 0;
    std::thread([&] { s = GetKeyState(kKey); }).join();
    return s;
  };
  MSG m;
  keybd_event(kKey, 0x25, 0, 0);
  ASSERT_TRUE(PeekMessageA(&m, w, WM_KEYDOWN, WM_KEYDOWN, PM_NOREMOVE));
  EXPECT_FALSE(Down(GetKeyState(kKey)));
  ASSERT_TRUE(PeekMessageA(&m, w, WM_KEYDOWN, WM_KEYDOWN, PM_REMOVE));
  EXPECT_TRUE(Down(GetKeyState(kKey)));
  EXPECT_FALSE(Down(elsewhere()));  // the message came to this thread
  plat::testing::SetKeyDown(kKey, false);
  EXPECT_FALSE(Down(GetKeyState(kKey)));
  plat::testing::SetKeyDown(kKey, true);
  EXPECT_TRUE(Down(elsewhere()));
  keybd_event(kKey, 0x25, KEYEVENTF_KEYUP, 0);
  EXPECT_TRUE(Down(GetKeyState(kKey)));
  EXPECT_FALSE(Down(GetAsyncKeyState(kKey)));
  ASSERT_TRUE(PeekMessageA(&m, w, WM_KEYUP, WM_KEYUP, PM_REMOVE));
  EXPECT_FALSE(Down(GetKeyState(kKey)));
  EXPECT_TRUE(Down(elsewhere()));  // still the hook's change there
  plat::testing::SetKeyDown(kKey, false);
  DestroyWindow(w);
}

// A key message no thread will take (its window destroyed, its thread
// ended) and a key with no focus window to go to change every thread's state
// at once.
TEST(GetKeyStateTest, KeyChangesThatReachNoThreadReachEveryThread) {
  constexpr int kKey = 'U';
  plat::testing::SetKeyDown(kKey, false);
  HWND w = MakeKeyWindow();
  ASSERT_NE(w, nullptr);
  SetFocus(w);
  keybd_event(kKey, 0x16, 0, 0);
  EXPECT_FALSE(Down(GetKeyState(kKey)));
  DestroyWindow(w);
  EXPECT_TRUE(Down(GetKeyState(kKey)));
  ASSERT_EQ(GetFocus(), nullptr);
  keybd_event(kKey, 0x16, KEYEVENTF_KEYUP, 0);
  EXPECT_FALSE(Down(GetKeyState(kKey)));
  std::thread([] {
    HWND mine = MakeKeyWindow();
    SetFocus(mine);
    keybd_event(kKey, 0x16, 0, 0);
    // The thread ends with the message unread (its window goes with it).
  }).join();
  EXPECT_TRUE(Down(GetKeyState(kKey)));
  plat::testing::SetKeyDown(kKey, false);
}

// Threads typing into windows of their own, Shift held for every other '=',
// each reading its own chord as it takes the key, while another thread moves a key through the test hook.
TEST(GetKeyStateTest, ThreadsKeepTheirOwnKeyState) {
  constexpr int kRounds = 200;
  plat::testing::SetKeyDown(VK_SHIFT, false);
  std::atomic<bool> stop{false};
  std::thread hook([&] {
    while (!stop.load()) {
      plat::testing::SetKeyDown('H', true);
      GetKeyState('H');
      plat::testing::SetKeyDown('H', false);
    }
  });
  std::vector<std::thread> typists;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 3; ++t) {
    typists.emplace_back([&] {
      HWND w = MakeKeyWindow();
      SetFocus(w);
      t_seen = PlusSeen{};
      for (int i = 0; i < kRounds; ++i) {
        const bool withShift = (i % 2) == 0;
        if (withShift) keybd_event(VK_SHIFT, 0x2A, 0, 0);
        keybd_event(VK_OEM_PLUS, 0x0D, 0, 0);
        keybd_event(VK_OEM_PLUS, 0x0D, KEYEVENTF_KEYUP, 0);
        if (withShift) keybd_event(VK_SHIFT, 0x2A, KEYEVENTF_KEYUP, 0);
        MSG m;
        while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
          if (m.message == WM_KEYDOWN && m.wParam == VK_OEM_PLUS && Down(GetKeyState(VK_SHIFT)) != withShift) ++wrong;
          DispatchMessageA(&m);
        }
      }
      if (t_seen.count != kRounds) ++wrong;
      DestroyWindow(w);
    });
  }
  for (std::thread& t : typists) t.join();
  stop = true;
  hook.join();
  EXPECT_EQ(wrong.load(), 0);
  plat::testing::SetKeyDown(VK_SHIFT, false);
  plat::testing::SetKeyDown('H', false);
}

}  // namespace
