/*
 * Runs the same four scenarios against two ways of creating a condition variable, so both must
 * agree on timed sleeps, single wakes, broadcasts and a shared work queue. In the first three
 * tests, sleeping threads go through one helper that takes the shared lock, sleeps on the
 * condition and counts its return. The test thread uses a virtual clock to wait until the expected
 * number of them is blocked, and only then wakes them or moves time. The queue test runs without
 * that clock.
 */
#include "engine/voice/condition_variable.h"

#include <gtest/gtest.h>

#include "testing/eventually.h"
#include <plat/testing/clock.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "engine/voice/critical_section.h"

namespace vox {
namespace {

using plat::testing::VirtualClock;

using qorhs::testing::Eventually;

// Both variants: the one chosen for the process (native here) and the emulation.
using Factory = ConditionVariable* (*)();
ConditionVariable* MakeChosen() { return ConditionVariable::Create(); }
ConditionVariable* MakeEmulated() { return ConditionVariableGeneric::Create(); }

class ConditionVariableTest : public ::testing::TestWithParam<Factory> {
 protected:
  void SetUp() override {
    cv_.reset(GetParam()());
    lock_.reset(CriticalSection::Create());
    ASSERT_NE(cv_, nullptr);
    ASSERT_NE(lock_, nullptr);
  }
  // A thread that sleeps on the condition with the lock held; the future
  // gives SleepCS's result.
  std::future<bool> Sleeper(uint32_t ms) {
    // The async policy gives each sleeper a thread of its own, and the future's destructor waits
    // for that thread. A sleeper that is neither woken nor timed out therefore hangs the test.
    return std::async(std::launch::async, [this, ms] {
      ScopedLock guard(lock_.get());
      const bool woken = cv_->SleepCS(*lock_, ms);
      ++returned_;
      return woken;  // the guard leaves the lock, which must be held again here
    });
  }

  std::unique_ptr<ConditionVariable> cv_;
  std::unique_ptr<CriticalSection> lock_;
  std::atomic<int> returned_{0};
};

TEST_P(ConditionVariableTest, TimedSleepWithoutWakeReturnsFalseWithTheLockHeld) {
  VirtualClock clock;
  auto result = Sleeper(50);
  ASSERT_TRUE(clock.WaitForBlocked(1));
  {
    // This lock can only be taken if SleepCS gave it up, because the sleeper entered it before
    // sleeping and virtual time is standing still.
    ScopedLock guard(lock_.get());  // released while sleeping
  }
  clock.Advance(49);
  EXPECT_EQ(returned_.load(), 0);
  clock.Advance(1);
  EXPECT_FALSE(result.get());
}

TEST_P(ConditionVariableTest, WakeReleasesOneWaiterAtATime) {
  VirtualClock clock;
  // The clock is not advanced in this test, so only a wake can end these sleeps.
  auto a = Sleeper(0xFFFFFFFFu);
  auto b = Sleeper(0xFFFFFFFFu);
  ASSERT_TRUE(clock.WaitForBlocked(2));
  {
    ScopedLock guard(lock_.get());
    cv_->Wake();
  }
  // Either sleeper may be the one released, so the test counts returns instead of asking a
  // particular future.
  ASSERT_TRUE(Eventually([&] { return returned_.load() == 1; }));
  ASSERT_TRUE(clock.WaitForBlocked(1));
  EXPECT_EQ(returned_.load(), 1);
  {
    ScopedLock guard(lock_.get());
    cv_->Wake();
  }
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
}

TEST_P(ConditionVariableTest, WakeAllReleasesEveryCurrentWaiterOnly) {
  VirtualClock clock;
  // A WakeAll with nobody waiting changes nothing visible.
  cv_->WakeAll();
  auto late = Sleeper(50);
  ASSERT_TRUE(clock.WaitForBlocked(1));
  clock.Advance(50);
  EXPECT_FALSE(late.get());

  std::vector<std::future<bool>> waiters;
  for (int i = 0; i < 3; ++i) waiters.push_back(Sleeper(0xFFFFFFFFu));
  // All three must be asleep before the broadcast, since a thread that arrived later would miss it
  // and get() would hang.
  ASSERT_TRUE(clock.WaitForBlocked(3));
  {
    ScopedLock guard(lock_.get());
    cv_->WakeAll();
  }
  for (auto& w : waiters) EXPECT_TRUE(w.get());

  // A waiter that arrives after the WakeAll is not woken by it.
  auto after = Sleeper(50);
  ASSERT_TRUE(clock.WaitForBlocked(1));
  clock.Advance(50);
  EXPECT_FALSE(after.get());
}

TEST_P(ConditionVariableTest, ProducerAndConsumers) {
  std::deque<int> queue;
  int consumed = 0;
  bool done = false;
  std::vector<std::thread> consumers;
  for (int c = 0; c < 3; ++c) {
    consumers.emplace_back([&] {
      ScopedLock guard(lock_.get());
      for (;;) {
        while (queue.empty() && !done) cv_->SleepCS(*lock_);
        // An empty queue here means done is set, so consumers drain what is left before they quit.
        if (queue.empty()) return;
        queue.pop_front();
        ++consumed;
      }
    });
  }
  for (int i = 0; i < 3000; ++i) {
    ScopedLock guard(lock_.get());
    queue.push_back(i);
    cv_->Wake();
  }
  {
    // One Wake could leave two consumers asleep and block the joins below, hence the broadcast
    // once done is set.
    ScopedLock guard(lock_.get());
    done = true;
    cv_->WakeAll();
  }
  for (auto& t : consumers) t.join();
  EXPECT_EQ(consumed, 3000);
}

INSTANTIATE_TEST_SUITE_P(Variants, ConditionVariableTest, ::testing::Values(&MakeChosen, &MakeEmulated));

}  // namespace
}  // namespace vox
