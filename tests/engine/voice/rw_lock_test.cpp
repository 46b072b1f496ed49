#include "engine/voice/rw_lock.h"

#include <gtest/gtest.h>

#include "testing/eventually.h"
#include "testing/thread_state.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace vox {
namespace {

using qorhs::testing::Eventually;

using Factory = RWLock* (*)();
RWLock* MakeChosen() { return RWLock::Create(); }
RWLock* MakeEmulated() { return RWLockGeneric::Create(); }

// A thread that takes the lock, reports it, and holds it until released.
class Holder {
 public:
  Holder(RWLock& lock, bool exclusive, std::atomic<int>& order) {
    auto released = release_.get_future().share();
    thread_ = std::thread([this, &lock, exclusive, &order, released] {
      tid_ = qorhs::testing::KernelThreadId();
      if (exclusive) {
        lock.AcquireLockExclusive();
      } else {
        lock.AcquireLockShared();
      }
      rank_ = ++order;
      held_ = true;
      released.wait();
      if (exclusive) {
        lock.ReleaseLockExclusive();
      } else {
        lock.ReleaseLockShared();
      }
      finished_ = true;
    });
  }
  bool held() const { return held_.load(); }
  int rank() const { return rank_.load(); }
  // Sleeping in the kernel without holding the lock: blocked in it.
  bool asleep() const { return qorhs::testing::ThreadSleeps(tid_.load()); }
  bool released() const { return released_; }
  bool finished() const { return finished_.load(); }
  void Release() {
    if (!released_) release_.set_value();
    released_ = true;
  }
  void Join() { thread_.join(); }

 private:
  std::promise<void> release_;
  bool released_ = false;
  std::atomic<bool> held_{false};
  std::atomic<bool> finished_{false};
  std::atomic<pid_t> tid_{0};
  std::atomic<int> rank_{0};
  std::thread thread_;
};

class RWLockTest : public ::testing::TestWithParam<Factory> {
 protected:
  void SetUp() override {
    lock_.reset(GetParam()());
    ASSERT_NE(lock_, nullptr);
  }
  // Every holder is released before any is joined, so a failed check never
  // leaves a thread blocked behind another.
  void TearDown() override {
    for (auto& h : holders_) h->Release();
    for (auto& h : holders_) h->Join();
  }
  // Whether h is blocked in the lock: once every released holder has let go of
  // it, h either gets through or sleeps in the kernel (a bounded wait on
  // either, so a missing wait cannot pass).
  bool StaysBlocked(const Holder& h) {
    for (const auto& other : holders_) {
      if (other->released() && !Eventually([&] { return other->finished(); })) return false;
    }
    return Eventually([&] { return h.held() || h.asleep(); }) && !h.held();
  }
  Holder& Take(bool exclusive) {
    holders_.push_back(std::make_unique<Holder>(*lock_, exclusive, order_));
    return *holders_.back();
  }
  std::unique_ptr<RWLock> lock_;
  std::atomic<int> order_{0};
  std::vector<std::unique_ptr<Holder>> holders_;
};

TEST_P(RWLockTest, TwoReadersHoldItAtOnceAndAWriterWaitsForBoth) {
  Holder& r1 = Take(false);
  Holder& r2 = Take(false);
  ASSERT_TRUE(Eventually([&] { return r1.held() && r2.held(); }));
  Holder& w = Take(true);
  EXPECT_TRUE(StaysBlocked(w));
  r1.Release();
  EXPECT_TRUE(StaysBlocked(w));
  r2.Release();
  ASSERT_TRUE(Eventually([&] { return w.held(); }));
}

// Writer preference is a promise of the emulation; the platform's native lock
// does not make it (a stream of readers may pass a waiting writer there).
class RWLockGenericTest : public RWLockTest {};

TEST_P(RWLockGenericTest, AWaitingWriterKeepsNewReadersOut) {
  Holder& r1 = Take(false);
  ASSERT_TRUE(Eventually([&] { return r1.held(); }));
  Holder& w = Take(true);
  EXPECT_TRUE(StaysBlocked(w));
  Holder& r2 = Take(false);
  EXPECT_TRUE(StaysBlocked(r2));
  r1.Release();
  ASSERT_TRUE(Eventually([&] { return w.held(); }));
  EXPECT_TRUE(StaysBlocked(r2));
  w.Release();
  ASSERT_TRUE(Eventually([&] { return r2.held(); }));
  EXPECT_LT(w.rank(), r2.rank());
}

TEST_P(RWLockTest, WritersExcludeEachOther) {
  int shared = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        lock_->AcquireExclusive();
        const int seen = shared;
        shared = seen + 1;
        lock_->ReleaseExclusive();
        lock_->AcquireShared();
        (void)shared;
        lock_->ReleaseShared();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(shared, 8000);
}

INSTANTIATE_TEST_SUITE_P(Variants, RWLockTest, ::testing::Values(&MakeChosen, &MakeEmulated));
INSTANTIATE_TEST_SUITE_P(Emulated, RWLockGenericTest, ::testing::Values(&MakeEmulated));

}  // namespace
}  // namespace vox
