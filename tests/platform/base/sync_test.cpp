// Critical sections, interlocked operations and SLists.
#include <plat/sync.h>
#include <plat/testing/sync.h>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// A section whose bytes are all zero must work without an initialise call, both in static storage
// and after a memset.
TEST(CriticalSection, AllZeroRecordIsAValidUnlockedSection) {
  static CRITICAL_SECTION zero_static;  // never initialised
  CRITICAL_SECTION zero_heap;
  std::memset(&zero_heap, 0, sizeof zero_heap);
  for (CRITICAL_SECTION* cs : {&zero_static, &zero_heap}) {
    EnterCriticalSection(cs);
    EXPECT_TRUE(plat::IsCriticalSectionOwned(cs));
    LeaveCriticalSection(cs);
    EXPECT_FALSE(plat::IsCriticalSectionOwned(cs));
  }
}

TEST(CriticalSection, ReentrantAndTryEnter) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  EnterCriticalSection(&cs);
  EXPECT_TRUE(TryEnterCriticalSection(&cs));  // already owned by the caller
  EXPECT_EQ(cs.RecursionCount, 3);

  // Another thread cannot get it until every level is left.
  auto other_try = [&cs] {
    // The try has to run on another thread, because on the owning thread it would simply succeed
    // as one more level. If it does get the section it leaves it again, so that the lambda changes
    // nothing for the caller.
    BOOL got = FALSE;
    std::thread t([&] {
      got = TryEnterCriticalSection(&cs);
      if (got) LeaveCriticalSection(&cs);
    });
    t.join();
    return got;
  };
  EXPECT_FALSE(other_try());
  LeaveCriticalSection(&cs);
  LeaveCriticalSection(&cs);
  // Two of the three levels have been left, so one is still held and the other thread must still
  // be refused.
  EXPECT_FALSE(other_try());
  LeaveCriticalSection(&cs);
  EXPECT_TRUE(other_try());
  DeleteCriticalSection(&cs);
}

TEST(CriticalSection, SpinCountIsCapped) {
  CRITICAL_SECTION cs;
  // The low bits 0xFA0 are 4000, and the top bit of the argument must not show up in SpinCount.
  EXPECT_TRUE(InitializeCriticalSectionAndSpinCount(&cs, 0x80000FA0));
  EXPECT_EQ(cs.SpinCount, 4000u);
  // The setter returns the previous count. The 100000 asked for is stored as 4000, which is also
  // what the later call with 10 gets back.
  EXPECT_EQ(SetCriticalSectionSpinCount(&cs, 100000), 4000u);
  EXPECT_EQ(cs.SpinCount, 4000u);
  EXPECT_EQ(SetCriticalSectionSpinCount(&cs, 10), 4000u);
  DeleteCriticalSection(&cs);
}

TEST(CriticalSection, MutualExclusionUnderContention) {
  // Runs once without spinning and once with the largest spin count, so contention is exercised
  // under both settings.
  for (DWORD spin : {0u, 4000u}) {
    CRITICAL_SECTION cs;
    InitializeCriticalSectionAndSpinCount(&cs, spin);
    long counter = 0;  // plain field guarded only by the section
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 20000; ++i) {
          EnterCriticalSection(&cs);
          EnterCriticalSection(&cs);  // nested level too
          // Reading and writing in separate steps leaves room for a lost update: if two threads
          // were ever inside together, the total could fall short of 160000.
          long v = counter;
          counter = v + 1;
          LeaveCriticalSection(&cs);
          LeaveCriticalSection(&cs);
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(counter, 8 * 20000);
    // With every level left by every thread, the lock word must be back at the zero of an unlocked
    // section, with no trace of waiters.
    EXPECT_EQ(cs.LockWord, 0u);
    DeleteCriticalSection(&cs);
  }
}

TEST(CriticalSection, ForkedChildHasItsOwnThreadId) {
  // Read before the fork, so that an id remembered by the parent thread would be inherited by the
  // child and noticed there.
  const DWORD parent = plat::CurrentThreadIdFast();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    CRITICAL_SECTION cs{};
    EnterCriticalSection(&cs);
    // The child's only thread is its main thread, whose thread id equals the process id. The
    // section must record that id as its owner and not the parent's.
    bool ok = plat::CurrentThreadIdFast() == static_cast<DWORD>(getpid()) && plat::CurrentThreadIdFast() != parent &&
              cs.OwningThread == static_cast<DWORD>(getpid());
    // Leaves at once, without returning into the test runner or running exit handlers inherited
    // from the parent; the result travels back as the exit code.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(CriticalSection, InitialiseAfterDeleteMakesItUsableAgain) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  DeleteCriticalSection(&cs);
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  LeaveCriticalSection(&cs);
}

#if !defined(NDEBUG) || defined(QORHS_SANITIZED)
TEST(CriticalSectionDeathTest, MisuseAborts) {
  // This style starts the test binary anew for each death check instead of only forking, which
  // matters because one of the statements starts a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        CRITICAL_SECTION cs{};
        LeaveCriticalSection(&cs);
      },
      "does not own");
  EXPECT_DEATH(
      {
        CRITICAL_SECTION cs{};
        EnterCriticalSection(&cs);
        std::thread([&] { LeaveCriticalSection(&cs); }).join();
      },
      "does not own");
  EXPECT_DEATH(
      {
        CRITICAL_SECTION cs{};
        InitializeCriticalSection(&cs);
        DeleteCriticalSection(&cs);
        EnterCriticalSection(&cs);
      },
      "DeleteCriticalSection");
}
#else
TEST(CriticalSection, MisuseIsIgnoredInReleaseBuilds) {
  CRITICAL_SECTION cs{};
  EnterCriticalSection(&cs);
  // The leave comes from a thread that does not own the section, so it must change nothing; the
  // real owner can still leave normally afterwards.
  std::thread([&] { LeaveCriticalSection(&cs); }).join();
  // Still held by this thread.
  EXPECT_TRUE(plat::IsCriticalSectionOwned(&cs));
  LeaveCriticalSection(&cs);
  EXPECT_FALSE(plat::IsCriticalSectionOwned(&cs));
}
#endif

// The witness compares the orders in which named sections are entered. The threads here run one
// after another, each joined before the next starts, so no deadlock can occur and a report can
// come only from the recorded orders.
TEST(LockOrderWitness, ReportsAnInversionWithoutTheDeadlock) {
  plat::testing::LockOrderWitness witness;
  CRITICAL_SECTION audio, socket, other_audio;
  plat::InitializeNamedCriticalSection(&audio, "QORAUDIO");
  plat::InitializeNamedCriticalSection(&socket, "QORSOCKET");
  // Shares its name with audio, to show that nesting two sections of one name is not reported.
  plat::InitializeNamedCriticalSection(&other_audio, "QORAUDIO");

  // First order: audio, then socket (nested re-entry does not count as a new order).
  EnterCriticalSection(&audio);
  EnterCriticalSection(&socket);
  // Audio is entered while socket is held, which looks like the reverse order, but this thread
  // already owns audio and so cannot block on it.
  EnterCriticalSection(&audio);
  LeaveCriticalSection(&audio);
  LeaveCriticalSection(&socket);
  LeaveCriticalSection(&audio);
  EXPECT_TRUE(witness.Reports().empty());

  // Same order again on another thread, and two sections of one name: no report.
  std::thread([&] {
    EnterCriticalSection(&audio);
    EnterCriticalSection(&socket);
    LeaveCriticalSection(&socket);
    LeaveCriticalSection(&audio);
    EnterCriticalSection(&audio);
    EnterCriticalSection(&other_audio);
    LeaveCriticalSection(&other_audio);
    LeaveCriticalSection(&audio);
  }).join();
  EXPECT_TRUE(witness.Reports().empty());

  // Inverse order on another thread: reported once, although no deadlock happens.
  std::thread([&] {
    // Repeats the inversion, so the single report expected below also proves that a known pair is
    // not reported again.
    for (int i = 0; i < 2; ++i) {
      EnterCriticalSection(&socket);
      EnterCriticalSection(&audio);
      LeaveCriticalSection(&audio);
      LeaveCriticalSection(&socket);
    }
  }).join();
  auto reports = witness.Reports();
  ASSERT_EQ(reports.size(), 1u);
  // A report names the section already held and the one being entered, here in the order that
  // contradicts the first thread.
  EXPECT_EQ(std::string(reports[0].held), "QORSOCKET");
  EXPECT_EQ(std::string(reports[0].acquiring), "QORAUDIO");
}

TEST(LockOrderWitness, UnnamedSectionsAndTryEnterAreNotChecked) {
  plat::testing::LockOrderWitness witness;
  // Zeroed sections have no name, so taking them in both orders below leaves nothing to report.
  CRITICAL_SECTION a{}, b{};
  EnterCriticalSection(&a);
  EnterCriticalSection(&b);
  LeaveCriticalSection(&b);
  LeaveCriticalSection(&a);
  EnterCriticalSection(&b);
  EnterCriticalSection(&a);
  LeaveCriticalSection(&a);
  LeaveCriticalSection(&b);

  CRITICAL_SECTION x, y;
  plat::InitializeNamedCriticalSection(&x, "QORWITNESSX");
  plat::InitializeNamedCriticalSection(&y, "QORWITNESSY");
  EnterCriticalSection(&x);
  EnterCriticalSection(&y);
  LeaveCriticalSection(&y);
  LeaveCriticalSection(&x);
  EnterCriticalSection(&y);
  // The order x then y was set above, so a blocking enter here would be an inversion.
  EXPECT_TRUE(TryEnterCriticalSection(&x));  // a try cannot deadlock
  LeaveCriticalSection(&x);
  LeaveCriticalSection(&y);
  EXPECT_TRUE(witness.Reports().empty());
}

TEST(Interlocked, ResultsFollowWindows) {
  volatile LONG v = 5;
  // Increment and decrement return the new value, while the exchange and compare calls return the
  // old one.
  EXPECT_EQ(InterlockedIncrement(&v), 6);
  EXPECT_EQ(InterlockedDecrement(&v), 5);
  EXPECT_EQ(InterlockedExchange(&v, 9), 5);
  EXPECT_EQ(InterlockedExchangeAdd(&v, 3), 9);
  EXPECT_EQ(v, 12);
  // The new value comes before the comparand: 12 is not 11, so v stays as it is and the call
  // returns 12.
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 11), 12);  // no swap
  EXPECT_EQ(v, 12);
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 12), 12);  // swap
  EXPECT_EQ(v, 1);
  v = 0x7FFFFFFF;
  EXPECT_EQ(InterlockedIncrement(&v), static_cast<LONG>(0x80000000u));  // wraps like Windows

  volatile DWORD d = 0;
  EXPECT_EQ(InterlockedDecrement(&d), 0xFFFFFFFFu);
  EXPECT_EQ(InterlockedCompareExchange(&d, 7u, 0xFFFFFFFFu), 0xFFFFFFFFu);
  EXPECT_EQ(d, 7u);

  volatile LONGLONG q = 1LL << 40;
  EXPECT_EQ(InterlockedIncrement64(&q), (1LL << 40) + 1);
  // Returns the value before the addition and leaves 1 << 40 in q, which is what the next compare
  // expects.
  EXPECT_EQ(InterlockedExchangeAdd64(&q, -1), (1LL << 40) + 1);
  EXPECT_EQ(InterlockedCompareExchange64(&q, 3, 1LL << 40), 1LL << 40);
  EXPECT_EQ(q, 3);

  int a = 0, b = 0;
  PVOID volatile p = &a;
  // The comparand is null but p holds &a, so nothing is swapped and &a is returned.
  EXPECT_EQ(InterlockedCompareExchangePointer(&p, &b, nullptr), &a);
  EXPECT_EQ(p, &a);
  EXPECT_EQ(InterlockedExchangePointer(&p, &b), &a);
  EXPECT_EQ(p, &b);
}

TEST(Interlocked, CountsAcrossThreads) {
  volatile LONG n = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50000; ++i) {
        InterlockedIncrement(&n);
        // Only odd i take one back, so each thread adds 50000 - 25000 = 25000 and the eight
        // together 200000.
        if (i % 2) InterlockedDecrement(&n);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(n, 8 * 25000);
}

// A list item for the SList tests; the casts from entry pointer back to item depend on this
// layout.
struct Item {
  SLIST_ENTRY entry;  // first, so the entry pointer is the item pointer
  int value;
};

TEST(SList, LifoOrderDepthAndFlush) {
  SLIST_HEADER head;
  InitializeSListHead(&head);
  EXPECT_EQ(InterlockedPopEntrySList(&head), nullptr);
  Item items[3] = {{{}, 1}, {{}, 2}, {{}, 3}};
  // A push returns the entry that was on top before it, which is null for an empty list.
  EXPECT_EQ(InterlockedPushEntrySList(&head, &items[0].entry), nullptr);
  EXPECT_EQ(InterlockedPushEntrySList(&head, &items[1].entry), &items[0].entry);
  EXPECT_EQ(InterlockedPushEntrySList(&head, &items[2].entry), &items[1].entry);
  EXPECT_EQ(QueryDepthSList(&head), 3);
  EXPECT_EQ(reinterpret_cast<Item*>(InterlockedPopEntrySList(&head))->value, 3);
  EXPECT_EQ(QueryDepthSList(&head), 2);
  // Takes the whole chain off in one step; the head is empty afterwards, while the entries stay
  // linked through Next in pop order.
  PSLIST_ENTRY all = InterlockedFlushSList(&head);
  EXPECT_EQ(QueryDepthSList(&head), 0);
  EXPECT_EQ(InterlockedPopEntrySList(&head), nullptr);
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(reinterpret_cast<Item*>(all)->value, 2);
  EXPECT_EQ(reinterpret_cast<Item*>(all->Next)->value, 1);
  EXPECT_EQ(all->Next->Next, nullptr);
}

TEST(SList, ConcurrentPushPopLosesNothing) {
  SLIST_HEADER head;
  InitializeSListHead(&head);
  constexpr int kThreads = 4, kPer = 5000;
  // Allocated in full up front and never resized, so entries keep their addresses and stay
  // readable while other threads push and pop.
  std::vector<Item> items(kThreads * kPer);
  std::atomic<long> popped_sum{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPer; ++i) {
        Item& it = items[t * kPer + i];
        // Written before the push, because from then on another thread may pop the item and read
        // its value.
        it.value = t * kPer + i;
        InterlockedPushEntrySList(&head, &it.entry);
        // Pops on every second step, so pushes and pops overlap; the item taken may come from any
        // thread and is not pushed again.
        if (i % 2) {
          if (PSLIST_ENTRY e = InterlockedPopEntrySList(&head)) popped_sum += reinterpret_cast<Item*>(e)->value;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  long rest = 0;
  for (PSLIST_ENTRY e = InterlockedFlushSList(&head); e; e = e->Next) rest += reinterpret_cast<Item*>(e)->value;
  long n = kThreads * kPer;
  // Values 0 to 19999 are each pushed once, so popped and remaining items must add up to 20000 *
  // 19999 / 2 = 199990000; a lost or doubled item would shift the sum.
  EXPECT_EQ(popped_sum + rest, n * (n - 1) / 2);
}

}  // namespace
