// Focus, thread input attachment, dialog navigation and the key state.
#include <gtest/gtest.h>
#include <plat/errors.h>
#include <plat/testing/user.h>
#include <plat/thread.h>
#include <plat/user.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace focus_test {

// Exercises keyboard focus, input shared between attached threads, tab navigation, synthesised
// keys and hit testing on real windows. Windows come mostly from Make, and their class procedure
// appends focus changes to this log as "set" or "kill" plus the window's number, so a test can
// compare the exact order. Entries outlive a test, so one that reads the log clears it first.
// Tests with a second thread keep that thread pumping messages until a flag ends it, and join it
// before they finish.
std::vector<std::string> g_log;

LRESULT LoggingProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_SETFOCUS) g_log.push_back("set " + std::to_string(plat::HwndToU32(hwnd)));
  if (msg == WM_KILLFOCUS) g_log.push_back("kill " + std::to_string(plat::HwndToU32(hwnd)));
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}

void Register() {
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = LoggingProc;
  wc.lpszClassName = "FocusTestWindow";
  RegisterClassExA(&wc);
}

// A window with a parent becomes a child and one without becomes a popup. The id travels in the
// menu argument, which for a child window is its control id. Nothing is visible unless the style
// asks for it.
HWND Make(HWND parent, DWORD style, int id) {
  Register();
  return CreateWindowExA(0, "FocusTestWindow", "", style | (parent != nullptr ? WS_CHILD : WS_POPUP), 0, 0, 10, 10,
                         parent, reinterpret_cast<HMENU>(static_cast<intptr_t>(id)), nullptr, nullptr);
}

std::string Id(HWND h) { return std::to_string(plat::HwndToU32(h)); }

TEST(Focus, MovesWithKillAndSetMessages) {
  g_log.clear();
  HWND a = Make(nullptr, 0, 0);
  HWND b = Make(nullptr, 0, 0);
  // Drops any focus an earlier test left on this thread, so the next SetFocus can report no
  // previous window. The second clear then discards whatever this call logged.
  SetFocus(nullptr);
  g_log.clear();
  EXPECT_EQ(SetFocus(a), nullptr);
  EXPECT_EQ(SetFocus(b), a);
  EXPECT_EQ(GetFocus(), b);
  EXPECT_EQ(g_log, (std::vector<std::string>{"set " + Id(a), "kill " + Id(a), "set " + Id(b)}));
  // A destroyed focus window is no longer reported.
  DestroyWindow(b);
  EXPECT_EQ(GetFocus(), nullptr);
  DestroyWindow(a);
}

TEST(Focus, AnotherThreadsWindowNeedsAttachedInput) {
  MSG m;
  // On Windows a thread gets its message queue at the first such call, and AttachThreadInput fails
  // for a thread without one. The other thread does the same below.
  PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE);
  std::atomic<HWND> other{nullptr};
  std::atomic<DWORD> otherThread{0};
  std::atomic<bool> done{false};
  std::thread t([&] {
    MSG own;
    PeekMessageA(&own, nullptr, 0, 0, PM_NOREMOVE);
    // The thread's id first: the test reads it once the window is there.
    otherThread = GetCurrentThreadId();
    other = Make(nullptr, 0, 0);
    MSG n;
    // The owner has to keep pumping: once the inputs are attached, SetFocus from the test thread
    // sends messages here and waits for the answers.
    while (!done) {
      while (PeekMessageA(&n, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&n);
      std::this_thread::yield();
    }
    // A window can be destroyed only by the thread that created it, so this can't move to the test
    // body.
    DestroyWindow(other);
  });
  while (other.load() == nullptr) std::this_thread::yield();
  EXPECT_EQ(SetFocus(other), nullptr);
  // A null result from SetFocus also means that no window had the focus before, so the error code
  // is what shows the refusal.
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  ASSERT_TRUE(AttachThreadInput(GetCurrentThreadId(), otherThread, TRUE));
  EXPECT_TRUE(plat::user::ThreadInputAttached(GetCurrentThreadId(), otherThread));
  SetFocus(other);
  EXPECT_EQ(GetFocus(), other.load());
  ASSERT_TRUE(AttachThreadInput(GetCurrentThreadId(), otherThread, FALSE));
  EXPECT_FALSE(plat::user::ThreadInputAttached(GetCurrentThreadId(), otherThread));
  // The focus stays with the other thread's group.
  EXPECT_EQ(GetFocus(), nullptr);
  EXPECT_FALSE(AttachThreadInput(GetCurrentThreadId(), GetCurrentThreadId(), TRUE));
  done = true;
  t.join();
}

// A thread with a message queue that serves it until the test ends.
class QueueThread {
 public:
  // Returns once id_ is non-zero. The thread stores its id after the peek, so its queue exists by
  // then and callers may attach it at once.
  QueueThread()
      : thread_([this] {
          MSG m;
          PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE);
          id_ = GetCurrentThreadId();
          while (!done_) {
            while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
            std::this_thread::yield();
          }
        }) {
    while (id_.load() == 0) std::this_thread::yield();
  }
  ~QueueThread() {
    done_ = true;
    thread_.join();
  }
  DWORD id() const { return id_; }

 private:
  std::atomic<DWORD> id_{0};
  std::atomic<bool> done_{false};
  // Declared last so that id_ and done_ are initialised before the thread starts using them.
  std::thread thread_;
};

TEST(Focus, AThreadOthersJoinedLeavesThemJoinedToEachOther) {
  MSG m;
  PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE);
  const DWORD self = GetCurrentThreadId();
  HWND own = Make(nullptr, 0, 0);
  SetFocus(own);
  QueueThread first;
  QueueThread second;
  // Both join this thread's input, so their group forms around this thread.
  ASSERT_TRUE(AttachThreadInput(first.id(), self, TRUE));
  ASSERT_TRUE(AttachThreadInput(second.id(), self, TRUE));
  EXPECT_EQ(GetFocus(), own);
  ASSERT_TRUE(AttachThreadInput(self, first.id(), FALSE));
  EXPECT_FALSE(plat::user::ThreadInputAttached(self, first.id()));
  EXPECT_FALSE(plat::user::ThreadInputAttached(self, second.id()));
  // The two never attached to each other directly; they are joined through this thread, and that
  // link has to survive its leaving.
  EXPECT_TRUE(plat::user::ThreadInputAttached(first.id(), second.id()));
  // This thread's focus stayed with it.
  EXPECT_EQ(GetFocus(), own);
  ASSERT_TRUE(AttachThreadInput(first.id(), second.id(), FALSE));
  EXPECT_FALSE(plat::user::ThreadInputAttached(first.id(), second.id()));
  DestroyWindow(own);
}

TEST(Focus, TabItemsSkipHiddenDisabledAndPlainChildrenAndWrap) {
  HWND dialog = Make(nullptr, 0, 0);
  HWND first = Make(dialog, WS_VISIBLE | WS_TABSTOP, 1);
  Make(dialog, WS_TABSTOP, 2);                              // hidden
  Make(dialog, WS_VISIBLE | WS_TABSTOP | WS_DISABLED, 3);   // disabled
  Make(dialog, WS_VISIBLE, 4);                              // no tab stop
  HWND last = Make(dialog, WS_VISIBLE | WS_TABSTOP, 5);
  // Controls 2, 3 and 4 are passed over, so 1 leads to 5. Going on from 5 wraps to 1, and going
  // back from 1 wraps to 5.
  EXPECT_EQ(GetNextDlgTabItem(dialog, first, FALSE), last);
  EXPECT_EQ(GetNextDlgTabItem(dialog, last, FALSE), first);
  EXPECT_EQ(GetNextDlgTabItem(dialog, first, TRUE), last);
  EXPECT_EQ(GetDlgItem(dialog, 5), last);
  EXPECT_EQ(GetDlgCtrlID(last), 5);
  EXPECT_EQ(GetDlgItem(dialog, 9), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_CONTROL_ID_NOT_FOUND);
  DestroyWindow(dialog);
}

TEST(Focus, SynthesisedKeysGoToTheFocusedWindowOnly) {
  HWND a = Make(nullptr, 0, 0);
  SetFocus(a);
  keybd_event(VK_DOWN, 0x50, 0, 0);
  // The top bit of the 16-bit result means the key is down, which makes the value negative.
  EXPECT_LT(GetAsyncKeyState(VK_DOWN), 0);
  keybd_event(VK_DOWN, 0x50, KEYEVENTF_KEYUP, 0);
  EXPECT_GE(GetAsyncKeyState(VK_DOWN), 0);
  MSG m;
  ASSERT_TRUE(PeekMessageA(&m, nullptr, WM_KEYDOWN, WM_KEYUP, PM_REMOVE));
  EXPECT_EQ(m.hwnd, a);
  EXPECT_EQ(m.message, WM_KEYDOWN);
  // Bits 16 to 23 of lParam carry the scan code given to keybd_event.
  EXPECT_EQ((m.lParam >> 16) & 0xFF, 0x50);
  ASSERT_TRUE(PeekMessageA(&m, nullptr, WM_KEYDOWN, WM_KEYUP, PM_REMOVE));
  EXPECT_EQ(m.message, WM_KEYUP);
  DestroyWindow(a);
}

TEST(Focus, WindowFromPointFindsTheDeepestVisibleChild) {
  HWND top = CreateWindowExA(0, "FocusTestWindow", "", WS_POPUP | WS_VISIBLE, 100, 100, 200, 200, nullptr, nullptr,
                             nullptr, nullptr);
  HWND child = CreateWindowExA(0, "FocusTestWindow", "", WS_CHILD | WS_VISIBLE, 10, 10, 50, 50, top, nullptr,
                               nullptr, nullptr);
  // The child covers 110 to 160 on both axes, as its position counts from the parent's corner at
  // 100. The second point lies outside it but inside the parent, which ends at 300.
  EXPECT_EQ(WindowFromPoint(POINT{115, 115}), child);
  EXPECT_EQ(WindowFromPoint(POINT{250, 250}), top);
  DestroyWindow(top);
}

}  // namespace focus_test
