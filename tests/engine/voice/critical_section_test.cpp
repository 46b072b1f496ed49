/*
 * Checks a re-entrant lock, its scope guard and an atomic counter. The threaded parts let four
 * threads work on one shared number and compare the exact total, so a single lost update fails the
 * test.
 */
#include "engine/voice/critical_section.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <thread>
#include <vector>

#include "engine/voice/atomic_int.h"

namespace vox {
namespace {

TEST(CriticalSection, ReentrantAndExclusive) {
  std::unique_ptr<CriticalSection> lock(CriticalSection::Create());
  ASSERT_NE(lock, nullptr);
  lock->Enter();
  lock->Enter();  // the holder may enter again
  lock->Leave();
  lock->Leave();

  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        ScopedLock outer(lock.get());
        ScopedLock inner(*lock);
        // Read and write are separate steps, so overlapping threads would lose counts; 4 threads
        // times 5000 rounds gives 20000 only under real exclusion.
        const int seen = counter;
        counter = seen + 1;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 20000);
}

TEST(ScopedLock, EarlyReleaseLeavesOnce) {
  std::unique_ptr<CriticalSection> lock(CriticalSection::Create());
  bool otherGotIt = false;
  {
    ScopedLock guard(lock.get());
    guard.Release();
    guard.Release();  // a second release does nothing
    // A second thread is needed because the lock is re-entrant: this thread could enter again even
    // if the guard still held it.
    std::thread other([&] {
      ScopedLock g(lock.get());
      otherGotIt = true;
    });
    other.join();
  }
  EXPECT_TRUE(otherGotIt);
  ScopedLock none(static_cast<CriticalSection*>(nullptr));  // a null lock is ignored
}

TEST(AtomicInt, ReturnsTheNewValueAndWraps) {
  AtomicInt value(5);
  EXPECT_EQ(value.Increment(), 6);
  EXPECT_EQ(value.Decrement(), 5);
  AtomicInt top(INT_MAX);
  EXPECT_EQ(top.Increment(), INT_MIN);
  AtomicInt counted(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) counted.Increment();
    });
  for (auto& t : threads) t.join();
  // 4 times 10000 increments make 40000, and Decrement returns the value after the change.
  EXPECT_EQ(counted.Decrement(), 39999);
}

}  // namespace
}  // namespace vox
