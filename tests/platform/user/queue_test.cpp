// Queues, sending and posting, retrieval order, timers and pumping waits.
#include <gtest/gtest.h>
#include <plat/clock.h>
#include <plat/testing/clock.h>
#include <plat/testing/user.h>
#include <plat/thread.h>
#include <plat/user.h>
#include <plat/wait.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/user/thread_calls.h"

namespace queue_test {
namespace {

using plat::testing::SpyEntry;

// Runs sends, posts, timers, waits and apartment calls, many of them between real threads, and
// checks who served them and in which order. The windows share one class whose procedure echoes a
// value, bounces a send to another window or runs a nested loop; LoopThread supplies a second
// thread that pumps until kEnd. Spy records what windows received, and IdleHook runs code when a
// thread is about to wait. Under a VirtualClock time moves by Advance, so a test calls
// WaitForBlocked first where another thread must already be waiting.
constexpr UINT kEnd = WM_APP + 99;     // posted: ends a test loop
constexpr UINT kNested = WM_APP + 1;   // runs a nested loop until kEnd
constexpr UINT kEcho = WM_APP + 2;     // returns wParam + 1
constexpr UINT kBounce = WM_APP + 3;   // sends kEcho to the window in lParam

LRESULT TestProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  switch (m) {
    case kEcho:
      return static_cast<LRESULT>(w + 1);
    case kBounce:
      // Adding 100 shows that the reply came through both procedures: a bounce of 5 is echoed as 6
      // and returned as 106.
      return SendMessageA(reinterpret_cast<HWND>(l), kEcho, w, 0) + 100;
    case kNested: {
      // The sender's own flag (lParam) marks the nested loop as entered.
      if (l != 0) reinterpret_cast<std::atomic<int>*>(l)->fetch_add(1);
      MSG msg;
      // Pumps for the whole thread, so other windows' messages are served here as well. The
      // innermost loop takes kEnd, so one kEnd ends one level; WM_QUIT ends the loop too, as
      // GetMessageA then returns 0.
      while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
        if (msg.message == kEnd) break;
        DispatchMessageA(&msg);
      }
      return 7;
    }
    case WM_PAINT: {
      PAINTSTRUCT ps;
      // BeginPaint clears the update region. A window left invalid would keep producing WM_PAINT,
      // and a loop that drains the queue would not come to an end.
      BeginPaint(h, &ps);
      EndPaint(h, &ps);
      return 0;
    }
  }
  return DefWindowProcA(h, m, w, l);
}

void EnsureClass() {
  // Initialising a local static is thread-safe and happens once, so threads making their first
  // windows at the same time register the class a single time.
  static bool done = [] {
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = TestProc;
    wc.lpszClassName = "QueueTestClass";
    return RegisterClassExA(&wc) != 0;
  }();
  ASSERT_TRUE(done);
}

HWND MakeWindow() {
  EnsureClass();
  return CreateWindowExA(0, "QueueTestClass", "t", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
}

// A thread that owns one window and runs a GetMessage loop until kEnd.
struct LoopThread {
  std::promise<HWND> ready;
  std::thread th;
  DWORD tid = 0;
  HWND hwnd = nullptr;
  LoopThread() {
    // Started in the constructor's body, when the members below th already have their initial
    // values; a thread started any earlier could have its tid overwritten.
    th = std::thread([this] {
      HWND h = MakeWindow();
      // Written before set_value, which the constructor waits for, so tid and hwnd are both ready
      // to use once a LoopThread is constructed.
      tid = GetCurrentThreadId();
      ready.set_value(h);
      MSG msg;
      while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
        if (msg.message == kEnd) break;
        DispatchMessageA(&msg);
      }
      DestroyWindow(h);
    });
    hwnd = ready.get_future().get();
  }
  ~LoopThread() {
    // Posted to the thread and not to its window, so it ends whichever loop is innermost. A nested
    // loop has to be over by now, or the join would wait on the outer one.
    PostThreadMessageA(tid, kEnd, 0, 0);
    th.join();
  }
};

TEST(UserQueue, CrossThreadSendServedWhileReceiverInGetMessage) {
  LoopThread b;
  plat::testing::Spy spy(b.hwnd);
  EXPECT_EQ(SendMessageA(b.hwnd, kEcho, 41, 0), 42);
  auto e = spy.Entries();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].kind, SpyEntry::kSent);
  EXPECT_EQ(e[0].sender, GetCurrentThreadId());
}

TEST(UserQueue, NestedModalLoopInsideSentMessage) {
  LoopThread b;
  std::atomic<bool> sendDone{false};
  std::atomic<int> nestedSeen{0};
  LRESULT nestedResult = 0;
  std::thread a([&] {
    nestedResult = SendMessageA(b.hwnd, kNested, 0, reinterpret_cast<LPARAM>(&nestedSeen));
    sendDone = true;
  });
  // While b sits in the nested loop, more sends are served there.
  while (nestedSeen.load() == 0) std::this_thread::yield();
  plat::testing::Spy spy(b.hwnd);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(SendMessageA(b.hwnd, kEcho, i, 0), i + 1);
  // The first sender gets its reply when the procedure returns, and that is still held in its
  // nested loop.
  EXPECT_FALSE(sendDone.load());
  auto e = spy.Entries();
  ASSERT_EQ(e.size(), 3u);
  for (auto& x : e) EXPECT_GE(x.depth, 1) << "served inside the nested loop";
  PostMessageA(b.hwnd, kEnd, 0, 0);  // ends the nested loop only
  a.join();
  EXPECT_EQ(nestedResult, 7);
  EXPECT_EQ(SendMessageA(b.hwnd, kEcho, 1, 0), 2);  // the outer loop still runs
}

// An apartment call to a thread that blocks without pumping is named in the
// log once it has waited 5 s (platform time), and only once.
TEST(UserQueue, ApartmentCallWaitingFiveSecondsIsLoggedOnce) {
  plat::testing::VirtualClock clock;
  HANDLE release = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::promise<DWORD> ready;
  std::atomic<bool> served{false};
  std::thread owner([&] {
    MSG m;
    // A first peek gives the thread a message queue before its id is handed out.
    PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE);
    ready.set_value(GetCurrentThreadId());
    // Blocked without pumping, as a receiver stuck in a plain wait.
    WaitForSingleObject(release, INFINITE);
    while (!served) PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE);
  });
  const DWORD tid = ready.get_future().get();
  ::testing::internal::CaptureStderr();
  std::atomic<bool> done{false};
  std::thread caller([&] {
    EXPECT_EQ(plat::user::CallOnThread(tid, [&] { served = true; }), 0);
    done = true;
  });
  // Both threads wait on the clock: the owner on its event, the caller for the reply.
  ASSERT_TRUE(clock.WaitForBlocked(2));
  // 4999 and then 1 land exactly on the 5 s mark, and 20 s more leave room for a repeated line to
  // show up. After each step WaitForBlocked(2) lets a woken thread finish its work and wait again
  // before the clock moves on.
  clock.Advance(4999);
  ASSERT_TRUE(clock.WaitForBlocked(2));
  clock.Advance(1);
  ASSERT_TRUE(clock.WaitForBlocked(2));
  clock.Advance(20000);
  ASSERT_TRUE(clock.WaitForBlocked(2));
  SetEvent(release);
  // Both threads are joined before the captured text is read, so nothing can still be writing to
  // it.
  caller.join();
  owner.join();
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string line = "apartment call from thread";
  const size_t first = err.find(line);
  ASSERT_NE(first, std::string::npos) << err;
  EXPECT_NE(err.find("to thread " + std::to_string(tid) + " waiting for 5 s"), std::string::npos) << err;
  EXPECT_EQ(err.find(line, first + 1), std::string::npos) << err;
  EXPECT_TRUE(done.load());
  CloseHandle(release);
}

TEST(UserQueue, SendsBackAndForthDoNotDeadlock) {
  LoopThread b;
  HWND mine = MakeWindow();
  // B's procedure sends back to us while we wait: served by our wait.
  EXPECT_EQ(SendMessageA(b.hwnd, kBounce, 5, reinterpret_cast<LPARAM>(mine)), 106);
  // Two threads sending to each other at the same time.
  LoopThread c;
  // A start gate: each thread counts itself in and spins until both have, so that the two sends
  // overlap.
  std::atomic<int> go{0};
  LRESULT r1 = 0, r2 = 0;
  std::thread t1([&] {
    ++go;
    while (go < 2) std::this_thread::yield();
    r1 = SendMessageA(c.hwnd, kBounce, 1, reinterpret_cast<LPARAM>(b.hwnd));
  });
  std::thread t2([&] {
    ++go;
    while (go < 2) std::this_thread::yield();
    r2 = SendMessageA(b.hwnd, kBounce, 2, reinterpret_cast<LPARAM>(c.hwnd));
  });
  t1.join();
  t2.join();
  // The bounce of 1 is echoed as 2 and gains 100; the bounce of 2 gives 103 in the same way.
  EXPECT_EQ(r1, 102);
  EXPECT_EQ(r2, 103);
  DestroyWindow(mine);
}

TEST(UserQueue, RetrievalOrderSentPostedPaintTimer) {
  plat::testing::VirtualClock clock;
  HWND h = MakeWindow();
  plat::testing::Spy spy(h);
  // Timer, paint, post and send are set up in the reverse of the order expected below, so the
  // result cannot come from the order of arrival.
  ASSERT_NE(SetTimer(h, 5, 100, nullptr), 0u);
  InvalidateRect(h, nullptr, FALSE);
  PostMessageA(h, WM_USER + 1, 0, 0);
  // Sent from another thread so that it has to queue; on the window's own thread the procedure
  // would be called at once.
  std::thread([h] { SendNotifyMessageA(h, WM_USER + 2, 0, 0); }).join();
  clock.Advance(150);
  MSG m;
  std::vector<UINT> got;
  // Three rounds for four messages: the sent one is served inside GetMessageA and is not returned
  // by it, so it appears in the spy's list but not in got.
  for (int i = 0; i < 3; ++i) {
    ASSERT_GT(GetMessageA(&m, nullptr, 0, 0), 0);
    got.push_back(m.message);
    DispatchMessageA(&m);
  }
  EXPECT_EQ(got, (std::vector<UINT>{WM_USER + 1, WM_PAINT, WM_TIMER}));
  EXPECT_EQ(spy.Messages(), (std::vector<UINT>{WM_USER + 2, WM_USER + 1, WM_PAINT, WM_TIMER}));
  EXPECT_EQ(spy.Entries()[0].kind, SpyEntry::kSent);
  EXPECT_FALSE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));  // painted, timer not due again
  KillTimer(h, 5);
  DestroyWindow(h);
}

TEST(UserQueue, FiltersAndQuit) {
  HWND h = MakeWindow();
  MSG m;
  PostMessageA(h, WM_USER + 5, 0, 0);
  PostThreadMessageA(GetCurrentThreadId(), WM_USER + 6, 0, 0);
  // hwnd -1: thread messages only.
  ASSERT_TRUE(PeekMessageA(&m, reinterpret_cast<HWND>(-1), 0, 0, PM_REMOVE));
  EXPECT_EQ(m.message, WM_USER + 6u);
  ASSERT_FALSE(PeekMessageA(&m, nullptr, WM_USER + 7, WM_USER + 9, PM_REMOVE));
  ASSERT_TRUE(PeekMessageA(&m, h, 0, 0, PM_NOREMOVE));
  ASSERT_TRUE(PeekMessageA(&m, h, 0, 0, PM_REMOVE));
  EXPECT_EQ(m.hwnd, h);
  // Quit: one bit, the last code; posted messages come first.
  PostQuitMessage(3);
  PostQuitMessage(4);
  PostMessageA(h, WM_USER + 8, 0, 0);
  EXPECT_EQ(GetMessageA(&m, nullptr, 0, 0), 1);
  EXPECT_EQ(GetMessageA(&m, nullptr, 0, 0), 0);
  EXPECT_EQ(m.message, WM_QUIT);
  EXPECT_EQ(m.wParam, 4u);
  // Retrieving WM_QUIT uses up the quit state, so a second look finds nothing.
  EXPECT_FALSE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
  // A filter window of another thread.
  LoopThread b;
  SetLastError(0);
  EXPECT_EQ(GetMessageA(&m, b.hwnd, 0, 0), -1);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  DestroyWindow(h);
}

TEST(UserQueue, PostingErrorsAndQuota) {
  SetLastError(0);
  EXPECT_FALSE(PostThreadMessageA(0x7FFFFFF0u, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
  EXPECT_FALSE(PostMessageA(reinterpret_cast<HWND>(0x12345), WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  // Uses a thread of its own, so that the full queue goes away with it and later tests on this
  // thread start empty.
  std::thread([] {
    MSG m;
    PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE);
    DWORD me = GetCurrentThreadId();
    // The limit is 10000 posted messages for a thread, so the 10001st below is the first to fail.
    for (int i = 0; i < 10000; ++i) ASSERT_TRUE(PostThreadMessageA(me, WM_USER, 0, 0));
    SetLastError(0);
    EXPECT_FALSE(PostThreadMessageA(me, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_QUOTA);
  }).join();
}

TEST(UserQueue, RegisteredMessages) {
  UINT a = RegisterWindowMessageA("QueueTest.Alpha");
  UINT b = RegisterWindowMessageA("QueueTest.Beta");
  EXPECT_GE(a, 0xC000u);
  EXPECT_LE(a, 0xFFFFu);
  EXPECT_NE(a, b);
  EXPECT_EQ(RegisterWindowMessageA("queuetest.ALPHA"), a);
}

TEST(UserQueue, TimersOnTheVirtualClock) {
  plat::testing::VirtualClock clock;
  HWND h = MakeWindow();
  UINT_PTR t1 = SetTimer(nullptr, 0, 50, nullptr);
  UINT_PTR t2 = SetTimer(nullptr, 0, 50, nullptr);
  EXPECT_NE(t1, 0u);
  EXPECT_NE(t1, t2);
  // Without a window, an id of 0 asks for a new timer, while the id of a live one resets that
  // timer to the new period.
  EXPECT_EQ(SetTimer(nullptr, t1, 80, nullptr), t1);  // replaced, same id
  ASSERT_EQ(SetTimer(h, 9, 100, nullptr), 9u);
  MSG m;
  EXPECT_FALSE(PeekMessageA(&m, h, 0, 0, PM_REMOVE));
  clock.Advance(10000);  // many periods: one WM_TIMER, not a burst
  int window = 0;
  // The filter on h skips the two thread timers, which are due as well. They stay unread until
  // they are killed below.
  while (PeekMessageA(&m, h, 0, 0, PM_REMOVE)) {
    EXPECT_EQ(m.message, WM_TIMER);
    ++window;
  }
  EXPECT_EQ(window, 1);
  // Killing leaves no stale WM_TIMER behind.
  EXPECT_TRUE(KillTimer(nullptr, t1));
  EXPECT_TRUE(KillTimer(nullptr, t2));
  EXPECT_FALSE(KillTimer(nullptr, t2));
  EXPECT_FALSE(PeekMessageA(&m, reinterpret_cast<HWND>(-1), 0, 0, PM_REMOVE));
  DestroyWindow(h);
  SetLastError(0);
  EXPECT_FALSE(KillTimer(h, 9));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  // Destroying the window took timer 9 with it, although KillTimer was not called for it while the
  // window lived.
  EXPECT_EQ(plat::testing::LiveTimerCount(), 0u);
}

TEST(UserQueue, TimerProcAndThreadTimerDispatch) {
  plat::testing::VirtualClock clock;
  // A TIMERPROC is a plain function pointer, so the lambda cannot capture and reports through
  // statics. The counter is reset because statics outlive a repeated run.
  static int calls = 0;
  static UINT_PTR seenId = 0;
  calls = 0;
  UINT_PTR id = SetTimer(nullptr, 0, 20, [](HWND h, UINT m, UINT_PTR i, DWORD) {
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(m, WM_TIMER);
    ++calls;
    seenId = i;
  });
  clock.Advance(25);
  MSG m;
  // A thread timer has no window, so it is DispatchMessageA that calls the timer's own procedure.
  ASSERT_TRUE(PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE));
  DispatchMessageA(&m);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seenId, id);
  KillTimer(nullptr, id);
}

TEST(UserQueue, GetMessageWakesForTimerOnVirtualClock) {
  plat::testing::VirtualClock clock;
  std::atomic<int> fired{0};
  std::thread t([&] {
    UINT_PTR id = SetTimer(nullptr, 0, 500, nullptr);
    MSG m;
    ASSERT_EQ(GetMessageA(&m, nullptr, 0, 0), 1);
    EXPECT_EQ(m.message, WM_TIMER);
    ++fired;
    KillTimer(nullptr, id);
  });
  // The thread has to be waiting before time moves, or its timer would be set after the advance
  // and count 500 ms from there.
  ASSERT_TRUE(clock.WaitForBlocked(1));
  EXPECT_EQ(fired.load(), 0);
  clock.Advance(500);
  t.join();
  EXPECT_EQ(fired.load(), 1);
}

TEST(UserQueue, SendMessageTimeoutExpires) {
  plat::testing::VirtualClock clock;
  // A receiver that never pumps.
  std::promise<HWND> ready;
  HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::thread r([&] {
    HWND mine = MakeWindow();
    ready.set_value(mine);
    WaitForSingleObject(stop, INFINITE);
    MSG m;
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
    DestroyWindow(mine);
  });
  HWND h = ready.get_future().get();
  std::atomic<bool> done{false};
  LRESULT res = 1;
  DWORD err = 0;
  std::thread s([&] {
    DWORD_PTR out = 0;
    res = SendMessageTimeoutA(h, kEcho, 1, 0, SMTO_NORMAL, 250, &out);
    // Read on the sending thread, as each thread has its own last error.
    err = GetLastError();
    done = true;
  });
  // Two waits on the clock: the receiver on its event and the sender for its reply.
  ASSERT_TRUE(clock.WaitForBlocked(2));
  clock.Advance(249);
  EXPECT_FALSE(done.load());
  clock.Advance(1);
  s.join();
  EXPECT_EQ(res, 0);
  EXPECT_EQ(err, ERROR_TIMEOUT);
  // Attached after the timeout but before the receiver starts pumping, so it sees just the stage
  // in which an abandoned send could still be run.
  plat::testing::Spy spy(h);
  SetEvent(stop);
  r.join();
  for (auto& e : spy.Entries()) EXPECT_NE(e.message, kEcho) << "an abandoned send never runs";
  CloseHandle(stop);
}

TEST(UserQueue, ReceiverExitCompletesSender) {
  std::promise<HWND> ready;
  HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::thread r([&] {
    ready.set_value(MakeWindow());
    WaitForSingleObject(go, INFINITE);  // exits without pumping or destroying
  });
  HWND h = ready.get_future().get();
  std::thread setter([&] {
    // Gives the send time to be waiting when the receiver exits. This is real time, since the test
    // has no virtual clock, so the pause makes that order likely but not certain.
    Sleep(20);
    SetEvent(go);
  });
  SetLastError(0);
  EXPECT_EQ(SendMessageA(h, kEcho, 1, 0), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  setter.join();
  r.join();
  EXPECT_FALSE(IsWindow(h));
  CloseHandle(go);
}

TEST(UserQueue, MsgWaitReportsInputTimersAndObjects) {
  plat::testing::VirtualClock clock;
  HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  MSG m;
  PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE);
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, &ev, 0, QS_ALLINPUT, 0), WAIT_TIMEOUT);
  PostThreadMessageA(GetCurrentThreadId(), WM_USER, 0, 0);
  // With one handle, WAIT_OBJECT_0 is the event and WAIT_OBJECT_0 + 1, the handle count, stands
  // for message input.
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, &ev, 0, QS_ALLINPUT, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, &ev, 0, 0, 0), WAIT_TIMEOUT);  // mask without posts
  PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE);
  SetEvent(ev);
  EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, &ev, 0, QS_ALLINPUT, 0), WAIT_OBJECT_0);
  ResetEvent(ev);
  // A timer cuts a long wait and is reported as input.
  UINT_PTR id = SetTimer(nullptr, 0, 40, nullptr);
  std::atomic<DWORD> r{0};
  std::thread waker([&] {
    clock.WaitForBlocked(1);
    clock.Advance(40);
  });
  // This thread is the one the waker sees blocked. The clock moves 40 of the 5000 ms, so it is the
  // timer that ends the wait and not the timeout.
  r = MsgWaitForMultipleObjectsEx(1, &ev, 5000, QS_TIMER, 0);
  waker.join();
  EXPECT_EQ(r.load(), WAIT_OBJECT_0 + 1);
  KillTimer(nullptr, id);
  CloseHandle(ev);
}

TEST(UserQueue, ApartmentCallsRunOnOwnerAndNest) {
  LoopThread b;
  DWORD me = GetCurrentThreadId();
  DWORD ranOn = 0;
  DWORD innerOn = 0;
  HRESULT hr = plat::user::CallOnThread(b.tid, [&] {
    ranOn = GetCurrentThreadId();
    // A calls B calls A: served by A's waiting call.
    EXPECT_EQ(plat::user::CallOnThread(me, [&] { innerOn = GetCurrentThreadId(); }), 0);
  });
  EXPECT_EQ(hr, 0);
  EXPECT_EQ(ranOn, b.tid);
  EXPECT_EQ(innerOn, me);
  // What the function throws on the other thread comes back to the caller, and the owner's loop
  // survives it, as LoopThread's destructor still needs that loop.
  EXPECT_THROW(plat::user::CallOnThread(b.tid, [] { throw std::runtime_error("x"); }), std::runtime_error);
  EXPECT_EQ(plat::user::CallOnThread(0x7FFFFFF0u, [] {}), plat::user::kDisconnected);
}

TEST(UserQueue, FilteredGetMessageBlocksInsteadOfSpinning) {
  plat::testing::VirtualClock clock;
  std::promise<DWORD> ready;
  std::atomic<UINT> got{0};
  std::thread t([&] {
    HWND h = MakeWindow();
    UINT_PTR timer = SetTimer(nullptr, 0, 10, nullptr);  // due soon, outside the filter
    PostThreadMessageA(GetCurrentThreadId(), WM_USER + 1, 0, 0);  // outside the filter
    InvalidateRect(h, nullptr, FALSE);                             // outside the filter
    // Published after the timer, the post and the paint are in place, so all three are pending
    // once the clock has moved 50 ms.
    ready.set_value(GetCurrentThreadId());
    MSG m;
    ASSERT_EQ(GetMessageA(&m, nullptr, kEnd, kEnd), 1);
    got = m.message;
    KillTimer(nullptr, timer);
    DestroyWindow(h);
  });
  DWORD tid = ready.get_future().get();
  clock.Advance(50);
  ASSERT_TRUE(clock.WaitForBlocked(1)) << "the loop waits although other messages are pending";
  PostThreadMessageA(tid, kEnd, 0, 0);
  t.join();
  EXPECT_EQ(got.load(), kEnd);
}

// The clock moving past a thread timer's due time after GetMessage looked at
// the queue but before it waits (here: in the idle hook between the two)
// must still deliver the timer, not leave the thread waiting for other input.
TEST(UserQueue, ATimerFallingDueBetweenLookAndWaitIsDelivered) {
  plat::testing::VirtualClock clock(1000);
  std::atomic<bool> got{false};
  std::atomic<DWORD> tid{0};
  std::thread t([&] {
    const UINT_PTR id = SetTimer(nullptr, 0, 100, nullptr);
    bool advanced = false;
    // The hook runs on this same thread, after GetMessageA found the queue empty and before it
    // waits. The 150 ms step takes the clock past the 100 ms timer in just that gap, and the flag
    // keeps it to one step.
    plat::testing::IdleHook hook(GetCurrentThreadId(), [&](int) {
      if (advanced) return;
      advanced = true;
      clock.Advance(150);
    });
    tid = GetCurrentThreadId();
    MSG m;
    while (GetMessageA(&m, nullptr, 0, 0) > 0) {
      if (m.message == WM_TIMER) {
        got = true;
        break;
      }
    }
    KillTimer(nullptr, id);
  });
  // Limited by real time, because the virtual clock stands still after the hook's step and would
  // not end a stuck wait.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!got.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(got.load());
  while (tid.load() == 0) std::this_thread::yield();
  // If the timer did not arrive, WM_QUIT makes GetMessageA return 0, so the loop ends and the join
  // can finish.
  if (!got.load()) PostThreadMessageA(tid.load(), WM_QUIT, 0, 0);
  t.join();
}

TEST(UserQueue, IdleHookDrivesNestedLoopsOnOneThread) {
  HWND h = MakeWindow();
  std::vector<int> depths;
  // The outer loop dispatches kNested, whose own loop runs dry at depth 1 and is ended by kEnd.
  // The outer loop then runs dry at depth 0 and is ended by the quit, which gives 1, 0.
  plat::testing::IdleHook hook(GetCurrentThreadId(), [&](int depth) {
    depths.push_back(depth);
    if (depth == 1) PostMessageA(h, kEnd, 0, 0);  // ends the nested loop
    if (depth == 0) PostQuitMessage(0);
  });
  PostMessageA(h, kNested, 0, 0);
  MSG m;
  while (GetMessageA(&m, nullptr, 0, 0) > 0) DispatchMessageA(&m);
  EXPECT_EQ(depths, (std::vector<int>{1, 0}));
  DestroyWindow(h);
}

TEST(UserQueue, AbortIfHungFailsAtOnce) {
  plat::testing::VirtualClock clock;
  std::promise<HWND> ready;
  HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::thread r([&] {
    HWND mine = MakeWindow();
    ready.set_value(mine);
    WaitForSingleObject(stop, INFINITE);  // never pumps
    plat::testing::PumpUntilIdle();
    DestroyWindow(mine);
  });
  HWND h = ready.get_future().get();
  // A message left unserved for the 5 s below is what makes the receiver count as hung.
  PostMessageA(h, WM_USER, 0, 0);  // unserved input
  ASSERT_TRUE(clock.WaitForBlocked(1));
  clock.Advance(5000);
  DWORD_PTR out = 0;
  SetLastError(0);
  // Nobody advances the clock during this call, so the 1000 ms cannot run out. The call can return
  // with ERROR_TIMEOUT only because the receiver is already taken as hung.
  EXPECT_EQ(SendMessageTimeoutA(h, kEcho, 1, 0, SMTO_ABORTIFHUNG, 1000, &out), 0);
  EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
  SetEvent(stop);
  r.join();
  CloseHandle(stop);
}

TEST(UserQueue, CoWaitServesSendsWhileWaiting) {
  HWND mine = MakeWindow();
  HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::thread t([&] {
    EXPECT_EQ(SendMessageA(mine, kEcho, 10, 0), 11);  // served inside the CoWait
    SetEvent(ev);
  });
  // Starts at a value that is no valid index, so the 0 checked below must have been written by the
  // wait.
  DWORD index = 99;
  EXPECT_EQ(CoWaitForMultipleHandles(0, INFINITE, 1, &ev, &index), 0);
  EXPECT_EQ(index, 0u);
  t.join();
  ResetEvent(ev);
  // With the event reset and a timeout of 0, the wait gives up at once and says so with
  // kCallPending.
  EXPECT_EQ(CoWaitForMultipleHandles(0, 0, 1, &ev, &index), plat::user::kCallPending);
  CloseHandle(ev);
  DestroyWindow(mine);
}

TEST(UserQueue, ThreadTimerIdsAreUniqueAcrossThreads) {
  UINT_PTR mine = SetTimer(nullptr, 0, 100, nullptr);
  UINT_PTR other = 0;
  std::thread([&] {
    other = SetTimer(nullptr, 0, 100, nullptr);
    EXPECT_FALSE(KillTimer(nullptr, mine)) << "another thread's timer is not ours";
    KillTimer(nullptr, other);
  }).join();
  EXPECT_NE(mine, other);
  EXPECT_TRUE(KillTimer(nullptr, mine));
}

TEST(UserQueue, BroadcastPostReachesTopLevelWindows) {
  HWND a = MakeWindow();
  HWND b = MakeWindow();
  // Made without a window, the spy covers more than one, so the loop below counts just the entries
  // of a and b.
  plat::testing::Spy spy;
  UINT msg = RegisterWindowMessageA("QueueTest.Broadcast");
  EXPECT_TRUE(PostMessageA(HWND_BROADCAST, msg, 1, 2));
  // The broadcast is posted, so the windows get it when this thread pumps and not inside
  // PostMessageA.
  plat::testing::PumpUntilIdle();
  int seen = 0;
  for (auto& e : spy.Entries())
    if (e.message == msg && (e.hwnd == a || e.hwnd == b)) ++seen;
  EXPECT_EQ(seen, 2);
  DestroyWindow(a);
  DestroyWindow(b);
}

}  // namespace
}  // namespace queue_test
