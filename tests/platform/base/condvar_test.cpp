// SRW locks and condition variables.
#include <gtest/gtest.h>
#include <plat/clock.h>
#include <plat/condvar.h>
#include <plat/errors.h>
#include <plat/sync.h>
#include <plat/testing/clock.h>

#include <atomic>
#include <deque>
#include <thread>
#include <vector>

namespace {

using plat::testing::VirtualClock;

TEST(SrwLock, ZeroRecordIsUnlockedAndModesExclude) {
  SRWLOCK l = SRWLOCK_INIT;
  ASSERT_TRUE(TryAcquireSRWLockShared(&l));
  ASSERT_TRUE(TryAcquireSRWLockShared(&l));  // shared holders coexist
  EXPECT_FALSE(TryAcquireSRWLockExclusive(&l));
  ReleaseSRWLockShared(&l);
  // One of the two shared holders is still inside, so a single release must not open the lock to
  // an exclusive caller.
  EXPECT_FALSE(TryAcquireSRWLockExclusive(&l));
  ReleaseSRWLockShared(&l);
  ASSERT_TRUE(TryAcquireSRWLockExclusive(&l));
  EXPECT_FALSE(TryAcquireSRWLockShared(&l));
  EXPECT_FALSE(TryAcquireSRWLockExclusive(&l));  // not re-entrant
  ReleaseSRWLockExclusive(&l);
  // Balanced releases must bring the state back to 0, the same as a fresh lock, with no reader
  // count left over.
  EXPECT_EQ(l.State, 0u);
}

// One reader and one writer queue behind an exclusive holder. The single release below must let
// both through in either order, or a join would hang.
TEST(SrwLock, BlockedAcquirersProceedAfterRelease) {
  SRWLOCK l;
  InitializeSRWLock(&l);
  AcquireSRWLockExclusive(&l);
  std::atomic<int> in{0};
  std::thread a([&] {
    AcquireSRWLockShared(&l);
    ++in;
    ReleaseSRWLockShared(&l);
  });
  std::thread b([&] {
    AcquireSRWLockExclusive(&l);
    ++in;
    ReleaseSRWLockExclusive(&l);
  });
  while (__atomic_load_n(&l.Waiters, __ATOMIC_SEQ_CST) < 2) std::this_thread::yield();  // both wait on the lock
  // This means something only after both threads are counted as waiters; earlier, 0 could just
  // mean that they had not started.
  EXPECT_EQ(in.load(), 0);
  ReleaseSRWLockExclusive(&l);
  a.join();
  b.join();
  EXPECT_EQ(in.load(), 2);
}

TEST(SrwLock, ExclusiveSectionsDoNotOverlap) {
  SRWLOCK l = SRWLOCK_INIT;
  // A plain long on purpose of the check: only the exclusive lock guards it, so overlapping
  // writers could lose increments and spoil the final count.
  long counter = 0;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        if (i % 3 == 0) {
          AcquireSRWLockShared(&l);
          // inside counts exclusive holders only, so a reader must see 0, while other readers may
          // be present.
          if (inside.load() != 0) overlap = true;
          ReleaseSRWLockShared(&l);
          continue;
        }
        AcquireSRWLockExclusive(&l);
        if (inside.fetch_add(1) != 0) overlap = true;
        ++counter;
        inside.fetch_sub(1);
        ReleaseSRWLockExclusive(&l);
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_FALSE(overlap.load());
  // Multiples of 3 from 0 to 19999 number (20000 + 2) / 3 = 6667. That leaves 13333 exclusive
  // rounds per thread and 53332 in all.
  int exclusivePerThread = 20000 - (20000 + 2) / 3;
  EXPECT_EQ(counter, 4L * exclusivePerThread);
}

TEST(CondVar, SleepReleasesEveryRecursionLevelAndRestoresThem) {
  VirtualClock clock;
  CRITICAL_SECTION cs = {};
  CONDITION_VARIABLE cv = CONDITION_VARIABLE_INIT;
  bool ready = false;
  std::atomic<BOOL> r{-1};
  std::atomic<int32_t> levelsAfter{0};
  std::thread waiter([&] {
    EnterCriticalSection(&cs);
    EnterCriticalSection(&cs);
    BOOL ok = TRUE;
    while (!ready && ok) ok = SleepConditionVariableCS(&cv, &cs, INFINITE);
    r = ok;
    // Read while the section is still owned, before the two leaves lower the count.
    levelsAfter = cs.RecursionCount;
    LeaveCriticalSection(&cs);
    LeaveCriticalSection(&cs);
  });
  // Without this wait ready could be set before the waiter looks at it. The waiter would then skip
  // the sleep and the test would pass without trying the release.
  ASSERT_TRUE(clock.WaitForBlocked(1));
  // If the sleep gave up only one of the two levels, this call would block for good.
  EnterCriticalSection(&cs);  // free although the waiter entered twice
  // Changed under the section, so the waiter cannot test the old value and then miss the wake that
  // follows.
  ready = true;
  LeaveCriticalSection(&cs);
  WakeConditionVariable(&cv);
  waiter.join();
  EXPECT_EQ(r.load(), TRUE);
  EXPECT_EQ(levelsAfter.load(), 2);
}

TEST(CondVar, TimeOutOnVirtualClockReturnsFalseWith1460) {
  VirtualClock clock;
  CRITICAL_SECTION cs = {};
  CONDITION_VARIABLE cv = CONDITION_VARIABLE_INIT;
  std::atomic<int> state{0};
  std::atomic<DWORD> err{0};
  std::thread t([&] {
    EnterCriticalSection(&cs);
    BOOL ok = SleepConditionVariableCS(&cv, &cs, 100);
    // The last error belongs to the thread, so it is read here and before any other call can
    // replace it.
    err = GetLastError();
    // A timed-out sleep must also take the section back before it returns; the leave below depends
    // on that.
    EXPECT_TRUE(plat::IsCriticalSectionOwned(&cs));
    LeaveCriticalSection(&cs);
    state = ok ? 1 : 2;
  });
  ASSERT_TRUE(clock.WaitForBlocked(1));
  clock.Advance(99);
  // At 99 of 100 ms the sleeper must still be blocked, and the next single step ends the wait. The
  // virtual clock makes this limit exact.
  EXPECT_EQ(clock.Blocked(), 1u);
  clock.Advance(1);
  t.join();
  EXPECT_EQ(state.load(), 2);
  EXPECT_EQ(err.load(), ERROR_TIMEOUT);
}

TEST(CondVar, WakeWithoutWaiterIsNotRemembered) {
  CRITICAL_SECTION cs = {};
  CONDITION_VARIABLE cv = CONDITION_VARIABLE_INIT;
  WakeConditionVariable(&cv);
  WakeAllConditionVariable(&cv);
  EnterCriticalSection(&cs);
  SetLastError(0);
  // With a timeout of 0 nobody can wake this call. A TRUE result would mean that one of the
  // earlier wakes had been stored.
  EXPECT_FALSE(SleepConditionVariableCS(&cv, &cs, 0));
  EXPECT_EQ(GetLastError(), ERROR_TIMEOUT);
  LeaveCriticalSection(&cs);
}

TEST(CondVar, WakeReleasesOneAndWakeAllReleasesEveryone) {
  VirtualClock clock;
  SRWLOCK l = SRWLOCK_INIT;
  CONDITION_VARIABLE cv = CONDITION_VARIABLE_INIT;
  std::atomic<int> woke{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; ++i)
    ts.emplace_back([&, i] {
      // Thread 0 waits in exclusive mode and the other two in shared mode. The sleep is told the
      // mode so that it releases and retakes the lock in the way it was held.
      ULONG mode = i == 0 ? 0 : CONDITION_VARIABLE_LOCKMODE_SHARED;
      mode ? AcquireSRWLockShared(&l) : AcquireSRWLockExclusive(&l);
      if (SleepConditionVariableSRW(&cv, &l, INFINITE, mode)) ++woke;
      mode ? ReleaseSRWLockShared(&l) : ReleaseSRWLockExclusive(&l);
    });
  // All three must be asleep before the first wake, since a wake without a sleeper is lost.
  ASSERT_TRUE(clock.WaitForBlocked(3));
  WakeConditionVariable(&cv);
  // The count is read without waiting, so the wake itself must take the sleeper off before it
  // returns.
  EXPECT_EQ(clock.Blocked(), 2u);  // exactly one taken off at once
  WakeAllConditionVariable(&cv);
  EXPECT_EQ(clock.Blocked(), 0u);
  for (auto& t : ts) t.join();
  EXPECT_EQ(woke.load(), 3);
  EXPECT_EQ(l.State, 0u);
}

// The queue holds at most 8 items, so both sides have to sleep at times. Both recheck their
// condition in a loop, because a return from the sleep does not prove that the queue has changed.
TEST(CondVar, ProducerConsumerKeepsOrder) {
  CRITICAL_SECTION cs = {};
  CONDITION_VARIABLE notEmpty = CONDITION_VARIABLE_INIT, notFull = CONDITION_VARIABLE_INIT;
  std::deque<int> q;
  constexpr int kCount = 20000;
  std::vector<int> got;
  std::thread consumer([&] {
    for (int i = 0; i < kCount; ++i) {
      EnterCriticalSection(&cs);
      while (q.empty()) SleepConditionVariableCS(&notEmpty, &cs, INFINITE);
      got.push_back(q.front());
      q.pop_front();
      LeaveCriticalSection(&cs);
      // Waking after the leave loses nothing, because the queue was changed under the section that
      // the producer holds while it checks the size.
      WakeConditionVariable(&notFull);
    }
  });
  for (int i = 0; i < kCount; ++i) {
    EnterCriticalSection(&cs);
    while (q.size() >= 8) SleepConditionVariableCS(&notFull, &cs, INFINITE);
    q.push_back(i);
    LeaveCriticalSection(&cs);
    WakeConditionVariable(&notEmpty);
  }
  consumer.join();
  // A fatal check, since the loop below indexes got up to kCount.
  ASSERT_EQ(got.size(), static_cast<size_t>(kCount));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(got[i], i);
}

}  // namespace

namespace {

#if !defined(NDEBUG) || defined(QORHS_SANITIZED)
TEST(SrwLockDeathTest, ReleasingALockNotHeldAborts) {
  // This style runs the test binary anew for the child instead of continuing from a bare fork,
  // which matters when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SRWLOCK l = SRWLOCK_INIT;
  // The statement runs in a child process, so the lock here stays untouched for the next check.
  EXPECT_DEATH(ReleaseSRWLockExclusive(&l), "not held exclusive");
  EXPECT_DEATH(ReleaseSRWLockShared(&l), "not held shared");
  CRITICAL_SECTION cs = {};
  CONDITION_VARIABLE cv = CONDITION_VARIABLE_INIT;
  // The section was never entered, so the sleep must abort before it tries to release it.
  EXPECT_DEATH(SleepConditionVariableCS(&cv, &cs, 0), "without owning");
}
#endif

}  // namespace
