// Named timers: firing modes, re-arming, kills in flight, ids, the thread.
#include "core/timer.h"

#include <gtest/gtest.h>
#include <plat/clock.h>
#include <plat/testing/clock.h>
#include <plat/testing/user.h>
#include <plat/thread.h>
#include <plat/wait.h>

#include <atomic>
#include <climits>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/msgloop.h"

namespace {

// Has no lock. The tests that read it run Callback and the destroy functions on the test thread.
// OwnerZeroRunsOnTheMainWindowThread runs Callback elsewhere, but reads only g_callbackThread and
// joins the other thread before it ends.
std::vector<std::string> g_events;
std::atomic<DWORD> g_callbackThread{0};

// Logs fireCount as it stands during the call. The first firing gives "callback:1", so the count
// already includes the firing being served.
unsigned Callback(QORTIMER* t) {
  g_events.push_back("callback:" + std::to_string(t->fireCount));
  g_callbackThread = GetCurrentThreadId();
  return 0;
}
void Destroy(QORTIMER*) { g_events.push_back("destroy"); }
void DestroyOther(QORTIMER*) { g_events.push_back("destroy-old"); }

// Timers that are not in place reach their callback through this message. An owner window that did
// not pass lParam on to QORTimerDispatch would never run them.
LRESULT OwnerProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == CMsgQORTimer()) return QORTimerDispatch(l);
  return DefWindowProcA(h, m, w, l);
}

HWND MakeOwner() {
  // The static initialiser registers the class once per process, since a second registration of
  // the same name would fail. It is also thread-safe, which matters because one test calls
  // MakeOwner from a second thread.
  static bool reg = [] {
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = OwnerProc;
    wc.lpszClassName = "TimerOwnerClass";
    return RegisterClassExA(&wc) != 0;
  }();
  EXPECT_TRUE(reg);
  return CreateWindowExA(0, "TimerOwnerClass", "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
}

// Swaps the log sink for the lifetime of the object. The sink's context is the address of lines,
// so the object must stay where it was built until the destructor puts the previous sink and
// context back.
struct LogCapture {
  static void Sink(const char* line, void* ctx) { static_cast<std::vector<std::string>*>(ctx)->push_back(line); }
  std::vector<std::string> lines;
  LogSink prev;
  void* prevCtx = nullptr;
  LogCapture() { prev = SetLogSink(Sink, &lines, &prevCtx); }
  ~LogCapture() { SetLogSink(prev, prevCtx); }
};

class TimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_events.clear();
    owner_ = MakeOwner();
  }
  void TearDown() override {
    DestroyWindow(owner_);
    // A timer still counted here fails the test that has just ended, instead of disturbing the
    // next one.
    EXPECT_EQ(QORTimerCount(), 0);
  }
  // Time stands still until a test calls Advance, so due times can be checked to the millisecond.
  plat::testing::VirtualClock clock_;
  HWND owner_ = nullptr;
};

TEST_F(TimerTest, OneShotFiresOnceAndLeavesTheList) {
  DWORD id = QORSetTimer(owner_, 0, 500, Callback, Destroy, nullptr, QORTIMER_ONESHOT);
  ASSERT_NE(id, 0u);
  EXPECT_NE(QORTimerFromId(id), nullptr);
  // 490 ms is short of the 500 ms interval. The 10 ms below bring the total to exactly 500, which
  // already counts as due.
  clock_.Advance(490);
  QORTimerTick();
  EXPECT_TRUE(g_events.empty());
  clock_.Advance(10);
  QORTimerTick();  // same-thread notify: dispatched at once
  EXPECT_EQ(g_events, (std::vector<std::string>{"callback:1", "destroy"}));
  EXPECT_EQ(QORTimerFromId(id), nullptr);
  clock_.Advance(1000);
  QORTimerTick();
  EXPECT_EQ(g_events.size(), 2u);
  // Takes the failure line that the kill below writes, so it stays out of the normal log.
  LogCapture log;
  EXPECT_EQ(QORKillTimer(&id), 0) << "the id of a finished one-shot reaches nothing";
}

TEST_F(TimerTest, NegativeFlagsFireOnTheNextTick) {
  // INT_MIN sets just the sign bit and leaves the QORTIMER_INPLACE bit readable. The clock never
  // moves in this test, so the 100000 ms interval cannot be what causes the firing.
  DWORD id = QORSetTimer(owner_, 0, 100000, Callback, nullptr, nullptr, INT_MIN | QORTIMER_INPLACE);
  QORTimerTick();
  EXPECT_EQ(g_events, (std::vector<std::string>{"callback:1"}));
  QORTimerTick();
  EXPECT_EQ(g_events.size(), 1u) << "only the first firing is immediate";
  EXPECT_EQ(QORKillTimer(&id), 1);
  EXPECT_EQ(id, 0u);
}

TEST_F(TimerTest, RearmKeepsIdAndRunsOldDestroyOnce) {
  DWORD id = QORSetTimer(owner_, 0, 100, Callback, DestroyOther, nullptr, QORTIMER_INPLACE);
  clock_.Advance(80);
  // Passing an existing id re-arms that record with the new callbacks. The old destroy function
  // runs inside this call, before it returns.
  DWORD again = QORSetTimer(owner_, id, 100, Callback, Destroy, nullptr, QORTIMER_INPLACE);
  EXPECT_EQ(again, id);
  EXPECT_EQ(g_events, (std::vector<std::string>{"destroy-old"}));
  clock_.Advance(80);  // 160 since the first set, 80 since the re-arm
  QORTimerTick();
  EXPECT_EQ(g_events.size(), 1u) << "the interval restarted at the re-arm";
  clock_.Advance(20);
  QORTimerTick();
  EXPECT_EQ(g_events.back(), "callback:1");
  EXPECT_EQ(QORKillTimer(&id), 1);
  EXPECT_EQ(g_events, (std::vector<std::string>{"destroy-old", "callback:1", "destroy"}));
}

TEST_F(TimerTest, KillWhileFiringInFlightRunsCallbackThenFrees) {
  DWORD id = QORSetTimer(owner_, 0, 50, Callback, Destroy, nullptr, 0);
  clock_.Advance(50);
  std::thread([] { QORTimerTick(); }).join();  // queued to our thread as a notify
  QORTIMER* rec = QORTimerFromId(id);
  ASSERT_NE(rec, nullptr);
  // The kill succeeds and the callback still runs later: the notify already under way holds a
  // reference, so destroy waits for the dispatch.
  EXPECT_EQ(QORKillTimer(&id), 1);
  EXPECT_TRUE(IsQORTimer(rec)) << "the firing in flight keeps the record";
  EXPECT_TRUE(g_events.empty());
  MSG m;
  // PeekMessage delivers messages sent from other threads even when it finds nothing to return, so
  // no loop or DispatchMessage is needed here. After it, rec may be freed and is only passed on as
  // an address.
  PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE);  // serves the notify
  EXPECT_EQ(g_events, (std::vector<std::string>{"callback:1", "destroy"}));
  EXPECT_FALSE(IsQORTimer(rec));
}

TEST_F(TimerTest, ResetBetweenFiringAndDispatchSkipsCallback) {
  DWORD id = QORSetTimer(owner_, 0, 50, Callback, Destroy, nullptr, 0);
  clock_.Advance(50);
  std::thread([] { QORTimerTick(); }).join();
  // The reset comes after the firing but before its dispatch, so the waiting notify is out of
  // date. The dispatch must then skip the callback, yet still release the reference it holds,
  // which leaves the count at 1.
  ASSERT_NE(QORResetTimer(id, 60), nullptr);
  MSG m;
  PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE);
  EXPECT_TRUE(g_events.empty());
  QORTIMER* rec = QORTimerFromId(id);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->header.refCount, 1) << "the dispatch gave its reference back";
  EXPECT_EQ(QORKillTimer(&id), 1);
}

TEST_F(TimerTest, OwnerZeroRunsOnTheMainWindowThread) {
  std::promise<std::pair<HWND, DWORD>> ready;
  std::thread main([&] {
    HWND h = MakeOwner();
    // Set only once the window exists, so the test thread never hands over a handle that is not
    // ready.
    ready.set_value({h, GetCurrentThreadId()});
    MSG m;
    while (GetMessageA(&m, nullptr, 0, 0) > 0) DispatchMessageA(&m);
    // A window can be destroyed only by the thread that created it, so this happens here after the
    // loop and not in the test body.
    DestroyWindow(h);
  });
  auto [mainWindow, mainTid] = ready.get_future().get();
  QORSetMainWindow(mainWindow);
  // Earlier tests leave their thread id behind. 0 means that the callback has not run yet, which
  // both wait loops below rely on.
  g_callbackThread = 0;
  DWORD id = QORSetTimer(nullptr, 0, 10, Callback, nullptr, nullptr, QORTIMER_ONESHOT);
  clock_.Advance(10);
  QORTimerTick();
  for (int i = 0; i < 2000 && g_callbackThread == 0; ++i) Sleep(0);
  // The notify is served by the main thread's GetMessage.
  while (QORTimerFromId(id) || g_callbackThread == 0) std::this_thread::yield();
  EXPECT_EQ(g_callbackThread.load(), mainTid);
  QORSetMainWindow(nullptr);
  // GetMessage returns 0 for WM_QUIT, which ends the loop of the other thread so that it can be
  // joined.
  PostThreadMessageA(mainTid, WM_QUIT, 0, 0);
  PostMessageA(mainWindow, WM_CLOSE, 0, 0);
  main.join();
}

TEST_F(TimerTest, KillFailuresAreLogged) {
  LogCapture log;
  DWORD zero = 0;
  EXPECT_EQ(QORKillTimer(&zero), 0);
  DWORD bogus = 0x1234;
  EXPECT_EQ(QORKillTimer(&bogus), 0);
  // A failed kill leaves the caller's id as it was, while a successful one sets it to 0.
  EXPECT_EQ(bogus, 0x1234u);
  EXPECT_EQ(QORKillTimer(nullptr), 0);
  ASSERT_EQ(log.lines.size(), 3u);
  EXPECT_EQ(log.lines[0], "QORKillTimer: [FAILED] Id: 00000000");
  EXPECT_EQ(log.lines[1], "QORKillTimer: [FAILED] Id: 00001234");
  // A killed id is never reached again, even by a later timer.
  DWORD id = QORSetTimer(owner_, 0, 50, Callback, nullptr, nullptr, QORTIMER_INPLACE);
  // The kill below zeroes id, so the old value has to be kept here to try it again later.
  DWORD copy = id;
  EXPECT_EQ(QORKillTimer(&id), 1);
  DWORD next = QORSetTimer(owner_, 0, 50, Callback, nullptr, nullptr, QORTIMER_INPLACE);
  EXPECT_NE(next, copy);
  EXPECT_EQ(QORResetTimer(copy, 10), nullptr);
  EXPECT_EQ(QORKillTimer(&copy), 0);
  EXPECT_EQ(QORKillTimer(&next), 1);
}

TEST_F(TimerTest, NewThreadModeRunsOnItsOwnThreadAndReleases) {
  std::atomic<DWORD> ran{0};
  // The callback is a plain function pointer, so the lambda cannot capture. The static pointer
  // gives it access to the local atomic.
  static std::atomic<DWORD>* s_ran;
  s_ran = &ran;
  DWORD id = QORSetTimer(owner_, 0, 10, [](QORTIMER*) -> unsigned {
    *s_ran = GetCurrentThreadId();
    return 0;
  }, nullptr, nullptr, QORTIMER_NEWTHREAD | QORTIMER_ONESHOT);
  clock_.Advance(10);
  QORTimerTick();
  while (ran == 0 || QORTimerFromId(id)) std::this_thread::yield();
  EXPECT_NE(ran.load(), GetCurrentThreadId());
}

TEST_F(TimerTest, TimerThreadTicksOnTheVirtualClock) {
  DWORD tid = StartQORTimerThread();
  ASSERT_NE(tid, 0u);
  // Waits until the timer thread is blocked on the clock. An Advance made before that could pass
  // unnoticed, and the counts below would depend on scheduling.
  ASSERT_TRUE(clock_.WaitForBlocked(1));
  std::atomic<int> fired{0};
  static std::atomic<int>* s_fired;
  s_fired = &fired;
  DWORD id = QORSetTimer(owner_, 0, 100, [](QORTIMER*) -> unsigned {
    ++*s_fired;
    return 0;
  }, nullptr, nullptr, QORTIMER_INPLACE);
  // Nine steps of 10 ms make 90 ms, short of the 100 ms interval. The three steps that follow
  // reach 120 ms, past the first due time but well before the second at 200 ms, so exactly one
  // firing is expected.
  for (int i = 0; i < 9; ++i) {
    clock_.Advance(10);
    ASSERT_TRUE(clock_.WaitForBlocked(1));
  }
  EXPECT_EQ(fired.load(), 0);
  for (int i = 0; i < 3; ++i) {
    clock_.Advance(10);
    ASSERT_TRUE(clock_.WaitForBlocked(1));
  }
  EXPECT_EQ(fired.load(), 1);
  EXPECT_EQ(QORKillTimer(&id), 1);
  ASSERT_TRUE(PostThreadMessageA(tid, CMsgQORDestroyTimer(), 0, 0));
  HANDLE th = nullptr;
  while (QORTimerThreadId() != 0) {
    // The thread may be asleep on the virtual clock, so time has to keep moving until it has ended
    // and its id reads 0.
    clock_.Advance(10);
    std::this_thread::yield();
  }
  (void)th;
}

// Between walks the thread sleeps until the next due timer, not 10 ms; a
// new timer or a reset ends the sleep.
TEST_F(TimerTest, TimerThreadSleepsUntilTheNextDueTimer) {
  // Threads of earlier tests may still be blocked on the clock.
  const unsigned others = clock_.Blocked();
  DWORD tid = StartQORTimerThread();
  ASSERT_NE(tid, 0u);
  ASSERT_TRUE(clock_.WaitForBlocked(others + 1));
  EXPECT_EQ(QORTimerNextDueMs(), static_cast<DWORD>(INFINITE));
  // Static so that the lambda can use them without a capture. They keep their values between
  // repeated runs, so fired is cleared below.
  static std::atomic<int> fired{0};
  static std::atomic<uint64_t> firedAt{0};
  fired = 0;
  auto count = [](QORTIMER*) -> unsigned {
    firedAt = plat::clock::NowNs();
    ++fired;
    return 0;
  };
  // Read before the timer is set. Virtual time does not pass on its own, so the due time is
  // exactly this value plus 250 ms, which is checked in nanoseconds below.
  const uint64_t set = clock_.NowNs();
  DWORD id = QORSetTimer(owner_, 0, 250, count, nullptr, nullptr, QORTIMER_INPLACE);
  EXPECT_EQ(QORTimerNextDueMs(), 250u);
  int steps = 0;
  // The thread's walk runs after Advance returns: look once it waits again.
  for (;;) {
    ASSERT_TRUE(clock_.WaitForBlocked(others + 1));
    // The limit of 100 steps turns a timer that never fires into a failed check instead of an
    // endless loop.
    if (fired.load() != 0 || steps >= 100) break;
    ASSERT_TRUE(clock_.AdvanceToNextDeadline());
    ++steps;
  }
  EXPECT_EQ(fired.load(), 1);
  EXPECT_EQ(firedAt.load(), set + 250 * 1000000ull);
  // Waking every 10 ms would take 25 steps to cover 250 ms. Sleeping to the deadline needs one,
  // and the limit leaves a little room.
  EXPECT_LE(steps, 3) << "the thread woke every 10 ms";
  // A reset to a shorter interval is seen at once.
  const uint64_t reset = clock_.NowNs();
  ASSERT_NE(QORResetTimer(id, 30), nullptr);
  // The thread's walk runs after Advance returns: look once it waits again.
  for (;;) {
    ASSERT_TRUE(clock_.WaitForBlocked(others + 1));
    if (fired.load() != 1 || steps >= 100) break;
    ASSERT_TRUE(clock_.AdvanceToNextDeadline());
    ++steps;
  }
  EXPECT_EQ(fired.load(), 2);
  EXPECT_EQ(firedAt.load(), reset + 30 * 1000000ull);
  EXPECT_EQ(QORKillTimer(&id), 1);
  // The clock is not advanced after this, so the message itself has to end the thread's sleep.
  ASSERT_TRUE(PostThreadMessageA(tid, CMsgQORDestroyTimer(), 0, 0));
  while (QORTimerThreadId() != 0) std::this_thread::yield();
}

TEST_F(TimerTest, BlinkFlipsEvery41Ticks) {
  static int refs;
  refs = 0;  // a repeated run starts its count afresh
  int behaviour = 0;
  QORBlinkAdd(owner_, &behaviour, [](void*) { ++refs; });
  MSG m;
  std::vector<int> ticksToBlink;
  std::vector<WPARAM> states;
  int ticks = 0;
  // ticks goes back to 0 at each blink, so 200 limits the wait for one blink and not the whole
  // run. The clock is never advanced: blinking counts ticks, not time.
  while (ticksToBlink.size() < 3 && ticks < 200) {
    QORTimerTick();
    ++ticks;
    if (PeekMessageA(&m, owner_, CMsgQORBlink(), CMsgQORBlink(), PM_REMOVE)) {
      EXPECT_EQ(m.lParam, reinterpret_cast<LPARAM>(&behaviour));
      ticksToBlink.push_back(ticks);
      states.push_back(m.wParam);
      ticks = 0;
    }
  }
  QORBlinkRemove(&behaviour);
  ASSERT_EQ(ticksToBlink.size(), 3u);
  // Only the gaps between blinks are checked; the number of ticks before the first one is left
  // open.
  EXPECT_EQ(ticksToBlink[1], 41);
  EXPECT_EQ(ticksToBlink[2], 41);
  EXPECT_NE(states[0], states[1]);
  EXPECT_EQ(refs, 3) << "each message holds a reference";
}

}  // namespace
