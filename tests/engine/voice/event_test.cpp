/*
 * Checks an event whose successful wait clears it again, together with the one-shot and periodic
 * timers that can set it. Virtual time drives the timers and timed waits, so each deadline is
 * tested on both sides without real delays. Many checks use a wait of 0 as a probe, which also
 * consumes the signal it finds. Where a second thread waits, the test lets it block before moving
 * the clock.
 */
#include "engine/voice/event.h"

#include <gtest/gtest.h>

#include "testing/eventually.h"
#include <plat/clock.h>
#include <plat/testing/clock.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vox {
namespace {

using plat::testing::VirtualClock;

using qorhs::testing::Eventually;

TEST(Event, AutoResetWaitResults) {
  VirtualClock clock;
  std::unique_ptr<Event> event(Event::Create());
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->Wait(0), kEventTimeout);
  EXPECT_TRUE(event->Set());
  EXPECT_EQ(event->Wait(0), kEventSignaled);
  EXPECT_EQ(event->Wait(0), kEventTimeout);  // the wait cleared it
  EXPECT_TRUE(event->Set());
  EXPECT_TRUE(event->Reset());
  EXPECT_EQ(event->Wait(0), kEventTimeout);
}

TEST(Event, FiniteWaitTimesOutOnThePlatformClock) {
  VirtualClock clock;
  std::unique_ptr<Event> event(Event::Create());
  std::atomic<int> result{0};
  std::thread waiter([&] { result = event->Wait(50); });
  // Moving the clock before the wait has begun would start its 50 ms too late, and the join below
  // would never return.
  ASSERT_TRUE(clock.WaitForBlocked(1));
  clock.Advance(49);
  EXPECT_EQ(result.load(), 0);
  clock.Advance(1);
  waiter.join();
  EXPECT_EQ(result.load(), kEventTimeout);
}

TEST(Event, OneShotTimerSetsOnceAndIsReplaced) {
  VirtualClock clock;
  std::unique_ptr<Event> event(Event::Create());
  ASSERT_TRUE(event->StartTimer(false, 30));
  clock.Advance(29);
  EXPECT_EQ(event->Wait(0), kEventTimeout);
  clock.Advance(1);
  EXPECT_EQ(event->Wait(0), kEventSignaled);
  clock.Advance(100);
  EXPECT_EQ(event->Wait(0), kEventTimeout);  // once only

  // A new StartTimer replaces the running timer.
  ASSERT_TRUE(event->StartTimer(false, 10));
  // Had the 10 ms timer survived, the advance by 10 would set the event; the new timer is due at
  // 30, reached by the advance of 20 after that.
  ASSERT_TRUE(event->StartTimer(false, 30));
  clock.Advance(10);
  EXPECT_EQ(event->Wait(0), kEventTimeout);
  clock.Advance(20);
  EXPECT_EQ(event->Wait(0), kEventSignaled);

  // StopTimer ends it.
  ASSERT_TRUE(event->StartTimer(false, 10));
  EXPECT_TRUE(event->StopTimer());
  clock.Advance(50);
  EXPECT_EQ(event->Wait(0), kEventTimeout);
  EXPECT_FALSE(event->StartTimer(false, 0));  // the timer service refuses a delay of 0
}

TEST(Event, PeriodicTimerWakesAWaiterEveryPeriod) {
  VirtualClock clock(1000);
  std::unique_ptr<Event> event(Event::Create());
  std::mutex mutex;
  std::vector<uint32_t> wakes;
  std::atomic<bool> stop{false};
  std::thread waiter([&] {
    while (!stop) {
      // stop is tested again after the wait because the final Set only lets the thread leave and
      // must not be recorded as a timer wake.
      if (event->Wait(kEventInfinite) == kEventSignaled && !stop) {
        std::lock_guard<std::mutex> lock(mutex);
        wakes.push_back(timeGetTime());
      }
    }
  });
  ASSERT_TRUE(event->StartTimer(true, 10));
  for (size_t k = 1; k <= 6; ++k) {
    // The waiter has to be back in its wait before each advance, or two periods could merge into
    // one signal and a wake would be missing.
    ASSERT_TRUE(clock.WaitForBlocked(1));
    clock.Advance(10);
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard<std::mutex> lock(mutex);
      return wakes.size() == k;
    }));
  }
  ASSERT_TRUE(clock.WaitForBlocked(1));
  EXPECT_TRUE(event->StopTimer());
  // stop is set before the event, so the woken thread sees it and ends its loop instead of waiting
  // forever.
  stop = true;
  event->Set();
  waiter.join();
  const std::vector<uint32_t> expected = {1010, 1020, 1030, 1040, 1050, 1060};
  EXPECT_EQ(wakes, expected);

  // Boundaries that pass with nobody waiting leave the event set once, as a
  // timer setting the event would.
  EXPECT_TRUE(event->StartTimer(true, 10));
  // The boundaries at 10, 20 and 30 collapse into one signal. The next is due at 40, which the
  // later advance by 5 reaches.
  clock.Advance(35);  // three boundaries, no waiter
  EXPECT_EQ(event->Wait(0), kEventSignaled);
  EXPECT_EQ(event->Wait(0), kEventTimeout);
  clock.Advance(5);
  EXPECT_EQ(event->Wait(0), kEventSignaled);
  // StopTimer ends the boundaries; a period of 0 starts nothing.
  EXPECT_TRUE(event->StopTimer());
  clock.Advance(30);
  EXPECT_EQ(event->Wait(0), kEventTimeout);
  EXPECT_FALSE(event->StartTimer(true, 0));
}

TEST(Event, DeletingAnEventStopsItsTimer) {
  VirtualClock clock;
  Event* event = Event::Create();
  ASSERT_TRUE(event->StartTimer(true, 5));
  delete event;
  clock.Advance(50);  // no timer fires into a closed handle
  // A new event could be given the closed handle's value, so a timer left running might show up
  // here as a signal.
  std::unique_ptr<Event> other(Event::Create());
  EXPECT_EQ(other->Wait(0), kEventTimeout);
}

}  // namespace
}  // namespace vox
