// Timer service and multimedia timers on the virtual clock.
#include <gtest/gtest.h>
#include <plat/clock.h>
#include <plat/errors.h>
#include <plat/testing/clock.h>
#include <plat/thread.h>
#include <plat/wait.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/base/timer_internal.h"

namespace {

using plat::testing::VirtualClock;

// Drives timers with a virtual clock and checks when, how often and on which thread their
// callbacks run. A callback gets the address of the test's own struct through the user argument
// and records into it, so the timer must be finished or killed before the struct goes away. Checks
// made right after Advance rely on it returning once the callbacks due in that span have run. The
// test of a kill that waits for a running callback uses real time instead.
struct Counter {
  std::atomic<int> calls{0};
  std::atomic<DWORD> thread{0};
  std::atomic<UINT> id{0};
  // Held while ticks is appended to, since the callback runs on a different thread from the test.
  std::mutex m;
  std::vector<DWORD> ticks;
};

void CbCount(UINT id, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
  auto* c = reinterpret_cast<Counter*>(user);
  c->id = id;
  c->thread = GetCurrentThreadId();
  {
    std::lock_guard lk(c->m);
    c->ticks.push_back(GetTickCount());
  }
  // Raised last, so a reader that sees the new count also finds the id, thread and tick of that
  // call stored.
  ++c->calls;
}

TEST(MmTimer, PeriodicFiresEveryPeriodOnTheServiceThread) {
  VirtualClock clock(0);
  Counter c;
  UINT id = timeSetEvent(10, 1, CbCount, reinterpret_cast<DWORD_PTR>(&c), TIME_PERIODIC);
  ASSERT_NE(id, 0u);
  // One millisecond short of the first tick. The next step goes to 100, which covers the ticks at
  // 10, 20 and so on up to 100, ten calls.
  clock.Advance(9);
  EXPECT_EQ(c.calls.load(), 0);
  clock.Advance(91);
  EXPECT_EQ(c.calls.load(), 10);
  EXPECT_EQ(c.id.load(), id);
  EXPECT_NE(c.thread.load(), GetCurrentThreadId());
  {
    std::lock_guard lk(c.m);
    // Each callback must see the clock at its own due time, though one Advance covered them all;
    // otherwise every entry would read 100.
    for (size_t i = 0; i < c.ticks.size(); ++i) EXPECT_EQ(c.ticks[i], 10u * (i + 1));
  }
  EXPECT_EQ(timeKillEvent(id), TIMERR_NOERROR);
  clock.Advance(100);
  EXPECT_EQ(c.calls.load(), 10);
  EXPECT_EQ(timeKillEvent(id), MMSYSERR_INVALPARAM);
}

TEST(MmTimer, OneShotFiresOnceAndIsGone) {
  VirtualClock clock(0);
  Counter c;
  UINT id = timeSetEvent(50, 0, CbCount, reinterpret_cast<DWORD_PTR>(&c), TIME_ONESHOT);
  ASSERT_NE(id, 0u);
  // Jumps straight from 0 to the timer's due time at 50.
  EXPECT_TRUE(clock.AdvanceToNextDeadline());
  EXPECT_EQ(GetTickCount(), 50u);
  EXPECT_EQ(c.calls.load(), 1);
  clock.Advance(500);
  EXPECT_EQ(c.calls.load(), 1);
  EXPECT_EQ(timeKillEvent(id), MMSYSERR_INVALPARAM);
}

// A refused timer is reported as id 0, so 0 can't name a live timer and killing it must fail as
// well.
TEST(MmTimer, BadArgumentsAndUnknownIds) {
  Counter c;
  EXPECT_EQ(timeSetEvent(0, 0, CbCount, 0, TIME_ONESHOT), 0u);
  EXPECT_EQ(timeSetEvent(1000001, 0, CbCount, 0, TIME_ONESHOT), 0u);
  EXPECT_EQ(timeSetEvent(10, 0, nullptr, 0, TIME_ONESHOT), 0u);
  EXPECT_EQ(timeKillEvent(0), MMSYSERR_INVALPARAM);
  EXPECT_EQ(timeKillEvent(0x7FFFFFF0u), MMSYSERR_INVALPARAM);
}

TEST(MmTimer, EventSetAndPulse) {
  VirtualClock clock(0);
  HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  // With the event flags the callback argument carries an event handle, cast to the callback type,
  // and no function is called.
  UINT id = timeSetEvent(20, 0, reinterpret_cast<LPTIMECALLBACK>(ev), 0, TIME_PERIODIC | TIME_CALLBACK_EVENT_SET);
  ASSERT_NE(id, 0u);
  clock.Advance(20);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
  // The event is auto-reset, so the wait above used up the tick's single set.
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
  // Must go before the pulse timer starts: its next set would leave the event signalled and hide a
  // lost pulse.
  timeKillEvent(id);

  // A pulse with nobody waiting is lost; a waiting thread is released.
  id = timeSetEvent(20, 0, reinterpret_cast<LPTIMECALLBACK>(ev), 0, TIME_PERIODIC | TIME_CALLBACK_EVENT_PULSE);
  clock.Advance(20);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
  std::atomic<DWORD> r{0xDEAD};
  std::thread t([&] { r = WaitForSingleObject(ev, INFINITE); });
  // The thread has to be waiting before the tick at 60, or that pulse would be lost too and the
  // join would hang.
  ASSERT_TRUE(clock.WaitForBlocked(1));
  clock.Advance(20);
  t.join();
  EXPECT_EQ(r.load(), WAIT_OBJECT_0);
  timeKillEvent(id);
  CloseHandle(ev);
}

struct Slow {
  VirtualClock* clock;
  std::atomic<int> calls{0};
  std::vector<DWORD> ticks;
};

void CbSlowFirst(UINT, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
  auto* s = reinterpret_cast<Slow*>(user);
  s->ticks.push_back(GetTickCount());
  // The post-increment yields 0 on the first call alone, so later calls return at once.
  if (s->calls++ == 0) Sleep(35);  // with sleep_advances this moves the clock: the service falls behind
}

TEST(MmTimer, LateServiceSkipsMissedTicksInsteadOfBursting) {
  VirtualClock clock(0);
  clock.set_sleep_advances(true);
  Slow s;
  s.clock = &clock;
  // The late tick does not move the schedule. After the call at 45 the next is due at 50, the next
  // multiple of 10, not at 55.
  UINT id = timeSetEvent(10, 0, CbSlowFirst, reinterpret_cast<DWORD_PTR>(&s), TIME_PERIODIC);
  clock.Advance(10);
  // Fired at 10 (took until 45), then once for the tick at 40, not for 20 and 30.
  EXPECT_EQ(s.calls.load(), 2);
  clock.Advance(5);  // 50
  EXPECT_EQ(s.calls.load(), 3);
  timeKillEvent(id);
  ASSERT_EQ(s.ticks.size(), 3u);
  EXPECT_EQ(s.ticks[0], 10u);
  EXPECT_EQ(s.ticks[1], 45u);
  EXPECT_EQ(s.ticks[2], 50u);
}

// At 40 the timer has 60 ms left, and jumping the clock must not change that: 59 more do nothing
// and the 60th fires it.
TEST(TimerService, SetKeepsTheTimeLeft) {
  VirtualClock clock(0);
  Counter c;
  UINT id = timeSetEvent(100, 0, CbCount, reinterpret_cast<DWORD_PTR>(&c), TIME_ONESHOT);
  clock.Advance(40);
  clock.Set(0xFFFFFFF0);
  clock.Advance(59);
  EXPECT_EQ(c.calls.load(), 0);
  clock.Advance(1);
  EXPECT_EQ(c.calls.load(), 1);
  // The sum wraps in 32 bits: 0xFFFFFFF0 + 60 is 44, so the timer also has to survive the tick
  // count passing zero.
  EXPECT_EQ(c.ticks.back(), 0xFFFFFFF0u + 60u);
  (void)id;
}

struct Blocking {
  HANDLE started, release;
};

// Keeps the callback running until the test sets release. Both events are manual-reset, so a
// further tick after that passes straight through.
void CbBlocks(UINT, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
  auto* b = reinterpret_cast<Blocking*>(user);
  SetEvent(b->started);
  WaitForSingleObject(b->release, INFINITE);
}

TEST(MmTimer, SynchronousKillWaitsForTheRunningCallback) {
  Blocking b{CreateEventA(nullptr, TRUE, FALSE, nullptr), CreateEventA(nullptr, TRUE, FALSE, nullptr)};
  UINT id = timeSetEvent(1, 0, CbBlocks, reinterpret_cast<DWORD_PTR>(&b), TIME_PERIODIC | TIME_KILL_SYNCHRONOUS);
  ASSERT_EQ(WaitForSingleObject(b.started, INFINITE), WAIT_OBJECT_0);
  std::atomic<bool> killed{false};
  // The kill needs a thread of its own because it blocks until release is set, and this thread is
  // the one that sets it.
  std::thread k([&] {
    EXPECT_EQ(timeKillEvent(id), TIMERR_NOERROR);
    killed = true;
  });
  // The kill cannot return while the callback runs. (A short real pause gives
  // a wrong implementation the chance to show itself; it cannot fail a right one.)
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(killed.load());
  SetEvent(b.release);
  k.join();
  EXPECT_TRUE(killed.load());
  // The events may be closed now: the kill has returned, so no callback is still using them.
  CloseHandle(b.started);
  CloseHandle(b.release);
}

struct SelfKill {
  std::atomic<UINT> id{0};
  // 0xFFFF stands for no kill tried yet; the callback tests it so that a further call would not
  // kill a second time.
  std::atomic<MMRESULT> result{0xFFFF};
  HANDLE done;
};

void CbKillsItself(UINT id, UINT, DWORD_PTR user, DWORD_PTR, DWORD_PTR) {
  auto* s = reinterpret_cast<SelfKill*>(user);
  if (s->result.load() == 0xFFFF) {
    s->result = timeKillEvent(id);
    SetEvent(s->done);
  }
}

// A synchronous kill normally waits for the running callback, which here would mean waiting for
// itself. If it did, Advance would not return.
TEST(MmTimer, SynchronousKillFromTheCallbackDoesNotDeadlock) {
  VirtualClock clock(0);
  SelfKill s;
  s.done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  UINT id = timeSetEvent(5, 0, CbKillsItself, reinterpret_cast<DWORD_PTR>(&s), TIME_PERIODIC | TIME_KILL_SYNCHRONOUS);
  ASSERT_NE(id, 0u);
  clock.Advance(5);
  EXPECT_EQ(WaitForSingleObject(s.done, 0), WAIT_OBJECT_0);
  EXPECT_EQ(s.result.load(), TIMERR_NOERROR);
  CloseHandle(s.done);
}

TEST(TimerService, InternalTimersRunInDueOrder) {
  VirtualClock clock(0);
  std::mutex m;
  std::vector<int> order;
  auto add = [&](int ms, int tag) {
    // The tag is captured by value because the parameter is gone when add returns, long before the
    // timer runs.
    return plat::clock::AddTimer(plat::clock::DeadlineAfterMs(ms), 0, [&, tag] {
      std::lock_guard lk(m);
      order.push_back(tag);
    });
  };
  add(30, 3);
  add(10, 1);
  uint64_t k = add(20, 2);
  add(25, 4);
  // Cancelling tag 2 before it is due returns true, and a second try finds nothing. The rest run
  // at 10, 25 and 30, giving 1, 4, 3 whatever order they were added in.
  EXPECT_TRUE(plat::clock::CancelTimer(k, true));
  EXPECT_FALSE(plat::clock::CancelTimer(k, true));
  clock.Advance(30);
  EXPECT_EQ(order, (std::vector<int>{1, 4, 3}));
}

}  // namespace
