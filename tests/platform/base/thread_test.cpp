// Threads: start, exit codes, handles signalled at exit, suspension, priority, names.
#include <gtest/gtest.h>
#include <plat/errors.h>
#include <plat/clock.h>
#include <plat/rand.h>
#include <plat/testing/clock.h>
#include <plat/testing/threads.h>
#include <plat/thread.h>
#include <plat/wait.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "platform/base/spin.h"

namespace {

using plat::testing::VirtualClock;

// Starts threads through the platform's thread calls and checks exit codes, suspension counts,
// scheduling and names from the test thread. A body that reports back gets a pointer to a struct
// or variable on the test's stack, so the test waits for the thread to end before it returns.
// Events hold a body at a known place, and the suspension tests use VirtualClock's WaitForBlocked
// to learn that it is parked there. The real-time tests run on std::threads of their own, which
// leaves the test thread's scheduling alone.
struct Shared {
  // Stays null for the bodies that don't wait on it; a test that runs WaitThenReturn must create
  // it before the thread starts.
  HANDLE go = nullptr;
  std::atomic<DWORD> tid{0};
  std::atomic<int> step{0};
  // Not atomic: the test reads it after waiting for the thread handle, so the write is already
  // done. SuspendsItself stores a suspend count here, not an error.
  DWORD lastError = 0;
  int firstRand = 0;
};

// Stays alive until the test sets go, which gives the test a stretch of time in which the thread
// is surely running.
DWORD WaitThenReturn(LPVOID p) {
  auto* s = static_cast<Shared*>(p);
  s->tid = GetCurrentThreadId();
  WaitForSingleObject(s->go, INFINITE);
  return 7;
}

TEST(Thread, HandleIsSignalledAtExitWithTheExitCode) {
  Shared s;
  s.go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  DWORD tid = 0;
  HANDLE h = CreateThread(nullptr, 0, WaitThenReturn, &s, 0, &tid);
  ASSERT_NE(h, nullptr);
  EXPECT_NE(tid, 0u);
  EXPECT_NE(tid, GetCurrentThreadId());
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(h, &code));
  // STILL_ACTIVE is itself an ordinary number, 259, so the body's own result has to differ from
  // it; 7 does.
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
  SetEvent(s.go);
  EXPECT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
  // Compared after the wait, because before it the body may not have stored its id yet.
  EXPECT_EQ(s.tid.load(), tid);
  ASSERT_TRUE(GetExitCodeThread(h, &code));
  EXPECT_EQ(code, 7u);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);  // stays signalled
  ASSERT_TRUE(CloseHandle(h));
  SetLastError(0);
  EXPECT_FALSE(GetExitCodeThread(h, &code));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(s.go);
}

// A thread stops counting as running only together with its handle being
// signalled: a test that waits until every running thread waits on the
// clock must never see an ending thread as gone while its stop is still
// waiting for it.
DWORD ReturnAtOnce(LPVOID) { return 0; }

// Polls 300 short threads for a moment in which one has left the count while its handle is still
// unsignalled. The window is small, so one round would prove little.
TEST(Thread, EndIsCountedTogetherWithTheHandle) {
  const size_t before = plat::testing::ThreadCount();
  int seenGoneEarly = 0;
  for (int i = 0; i < 300; ++i) {
    HANDLE h = CreateThread(nullptr, 0, &ReturnAtOnce, nullptr, 0, nullptr);
    ASSERT_NE(h, nullptr);
    for (;;) {
      // The count has to be read before the handle. Read the other way round, a thread ending
      // between the two reads would look unsignalled and then uncounted, and be reported falsely.
      const bool counted = plat::testing::ThreadCount() > before;
      const bool signalled = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
      if (!counted && !signalled) ++seenGoneEarly;
      // Leaving only on the signal also means this thread is out of the count before the next
      // round compares against the same baseline.
      if (signalled) break;
    }
    CloseHandle(h);
  }
  EXPECT_EQ(seenGoneEarly, 0);
}

TEST(Thread, ClosingTheHandleDoesNotStopTheThread) {
  Shared s;
  s.go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE h = CreateThread(nullptr, 0, WaitThenReturn, &s, 0, nullptr);
  HANDLE self = GetCurrentProcess(), dup = nullptr;
  // Taken before the first handle is closed, since the duplicate is then the one way left to see
  // the thread's end and its code.
  ASSERT_TRUE(DuplicateHandle(self, h, self, &dup, 0, FALSE, DUPLICATE_SAME_ACCESS));
  CloseHandle(h);
  SetEvent(s.go);
  EXPECT_EQ(WaitForSingleObject(dup, INFINITE), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeThread(dup, &code);
  EXPECT_EQ(code, 7u);
  CloseHandle(dup);
  CloseHandle(s.go);
}

// Writes true from its destructor, so the flag changes only if the frame holding it is really
// unwound. The pointed-to atomic must outlive that frame.
struct Flag {
  std::atomic<bool>* f;
  ~Flag() { *f = true; }
};

std::atomic<bool> g_unwound{false};
// ExitThread does not return here; the local's destructor has to run on the way out of the thread.
void Deep() {
  Flag f{&g_unwound};
  ExitThread(42);
}
// Returns 1 so that an ExitThread that came back would show up as exit code 1 instead of 42.
DWORD CallsExitThread(LPVOID) {
  Deep();
  return 1;
}

TEST(Thread, ExitThreadUnwindsAndSetsTheCode) {
  // Cleared first, so a repeated run in the same process can't pass on the true left by the run
  // before.
  g_unwound = false;
  HANDLE h = CreateThread(nullptr, 0, CallsExitThread, nullptr, 0, nullptr);
  ASSERT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeThread(h, &code);
  EXPECT_EQ(code, 42u);
  EXPECT_TRUE(g_unwound.load());
  CloseHandle(h);
}

unsigned BeginThreadBody(void* p) {
  *static_cast<int*>(p) = 5;
  return 9;
}

TEST(Thread, BeginThreadExAndSmallStacks) {
  int out = 0;
  unsigned tid = 0;
  uintptr_t h = _beginthreadex(nullptr, 1024, BeginThreadBody, &out, 0, &tid);  // rounded up to the minimum
  // Failure is 0 here, as with a null HANDLE; the value is a handle held in an integer, and the
  // caller must close it.
  ASSERT_NE(h, 0u);
  EXPECT_NE(tid, 0u);
  ASSERT_EQ(WaitForSingleObject(reinterpret_cast<HANDLE>(h), INFINITE), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeThread(reinterpret_cast<HANDLE>(h), &code);
  EXPECT_EQ(code, 9u);
  EXPECT_EQ(out, 5);
  CloseHandle(reinterpret_cast<HANDLE>(h));
}

DWORD PerThreadState(LPVOID p) {
  auto* s = static_cast<Shared*>(p);
  s->firstRand = plat::rand();  // seed 1 at thread start
  SetLastError(1234);
  s->lastError = GetLastError();
  return 0;
}

// Checks both directions: the new thread must not inherit seed 99 or error 5, and its own 1234
// must not reach this thread.
TEST(Thread, LastErrorAndRandAreThreadLocal) {
  plat::srand(99);
  plat::rand();
  SetLastError(5);
  Shared s;
  HANDLE h = CreateThread(nullptr, 0, PerThreadState, &s, 0, nullptr);
  WaitForSingleObject(h, INFINITE);
  CloseHandle(h);
  // The Windows C runtime's rand gives 41 first from seed 1. A thread that shared this thread's
  // generator would continue the sequence begun with 99.
  EXPECT_EQ(s.firstRand, 41);
  EXPECT_EQ(s.lastError, 1234u);
  // Also needs the successful create, wait and close calls in between to leave the last error
  // alone.
  EXPECT_EQ(GetLastError(), 5u);
}

DWORD Marks(LPVOID p) {
  auto* s = static_cast<Shared*>(p);
  s->step = 1;
  return 0;
}

// Both calls return the count from before the call. Creation gives 1, SuspendThread returns 1 and
// makes it 2, the first ResumeThread returns 2 and leaves 1, so the thread is still held. The
// second returns 1, reaches 0 and lets the body run.
TEST(Thread, CreateSuspendedHoldsTheStartUntilResume) {
  VirtualClock clock;
  Shared s;
  DWORD tid = 0;
  HANDLE h = CreateThread(nullptr, 0, Marks, &s, CREATE_SUSPENDED, &tid);
  ASSERT_NE(h, nullptr);
  EXPECT_NE(tid, 0u);
  // Once the thread counts as blocked, a step of 0 means it is held, not merely slow to be
  // scheduled.
  ASSERT_TRUE(clock.WaitForBlocked(1));
  EXPECT_EQ(s.step.load(), 0);
  EXPECT_EQ(SuspendThread(h), 1u);
  EXPECT_EQ(ResumeThread(h), 2u);
  EXPECT_EQ(s.step.load(), 0);
  EXPECT_EQ(ResumeThread(h), 1u);
  EXPECT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(s.step.load(), 1);
  // The thread has ended but its handle is open, so the call succeeds with a count of 0.
  EXPECT_EQ(ResumeThread(h), 0u);
  CloseHandle(h);
}

// The second event is signalled from the start, so nothing but a suspension can hold the body at
// its second wait.
struct SuspendCase {
  HANDLE first, second;
  std::atomic<int> step{0};
};

DWORD TwoWaits(LPVOID p) {
  auto* c = static_cast<SuspendCase*>(p);
  WaitForSingleObject(c->first, INFINITE);
  c->step = 1;
  WaitForSingleObject(c->second, INFINITE);  // parks here while suspended
  c->step = 2;
  return 0;
}

TEST(Thread, SuspensionTakesEffectAtTheNextWait) {
  VirtualClock clock;
  SuspendCase c;
  c.first = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  c.second = CreateEventA(nullptr, TRUE, TRUE, nullptr);  // already signalled
  HANDLE h = CreateThread(nullptr, 0, TwoWaits, &c, 0, nullptr);
  ASSERT_TRUE(clock.WaitForBlocked(1));
  // The thread is inside its first wait now. The suspension raises the count to 1 but must not
  // keep that wait from completing.
  EXPECT_EQ(SuspendThread(h), 0u);
  SetEvent(c.first);
  // SetEvent takes a released waiter out of the blocked count before it returns, so a count of 1
  // here is the new stop at the second wait, not the old one at the first.
  ASSERT_TRUE(clock.WaitForBlocked(1));
  // Blocked again although `second` is signalled: parked at the suspension point.
  EXPECT_EQ(c.step.load(), 1);
  EXPECT_EQ(ResumeThread(h), 1u);
  EXPECT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(c.step.load(), 2);
  CloseHandle(h);
  CloseHandle(c.first);
  CloseHandle(c.second);
}

DWORD SuspendsItself(LPVOID p) {
  auto* s = static_cast<Shared*>(p);
  s->step = 1;
  // Comes back only after another thread resumes this one, so step stays 1 for as long as the
  // thread is parked.
  s->lastError = SuspendThread(GetCurrentThread());
  s->step = 2;
  return 0;
}

TEST(Thread, SelfSuspensionParksAtOnce) {
  VirtualClock clock;
  Shared s;
  HANDLE h = CreateThread(nullptr, 0, SuspendsItself, &s, 0, nullptr);
  ASSERT_TRUE(clock.WaitForBlocked(1));
  EXPECT_EQ(s.step.load(), 1);
  EXPECT_EQ(ResumeThread(h), 1u);
  WaitForSingleObject(h, INFINITE);
  EXPECT_EQ(s.step.load(), 2);
  EXPECT_EQ(s.lastError, 0u);  // SuspendThread returned the old count
  CloseHandle(h);
}

TEST(Thread, PriorityIsStoredAndRealTimeFallsBackSilently) {
  HANDLE self = GetCurrentThread();
  // NORMAL comes last so that the thread running the tests is left at its usual level. Each call
  // must report success even where the kernel refuses real-time scheduling.
  for (int level : {THREAD_PRIORITY_TIME_CRITICAL, THREAD_PRIORITY_HIGHEST, THREAD_PRIORITY_LOWEST,
                    THREAD_PRIORITY_IDLE, THREAD_PRIORITY_NORMAL}) {
    EXPECT_TRUE(SetThreadPriority(self, level)) << level;
    EXPECT_EQ(GetThreadPriority(self), level);
  }
  SetLastError(0);
  // 7 is none of the defined levels; the refusal must leave the stored NORMAL in place.
  EXPECT_FALSE(SetThreadPriority(self, 7));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(GetThreadPriority(self), THREAD_PRIORITY_NORMAL);
  SetLastError(0);
  // Failure needs a special return value, because 0 is THREAD_PRIORITY_NORMAL.
  EXPECT_EQ(GetThreadPriority(plat::HandleFromValue(0x40)), THREAD_PRIORITY_ERROR_RETURN);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);  // back to normal after NORMAL
}

// Whether the kernel lets a thread of this process run SCHED_FIFO at level
// 10 (a probe thread tries it).
bool KernelPermitsRealTime() {
  // A plain bool is enough since join orders the write before the read. The probe thread ends at
  // once, and the real-time policy ends with it.
  bool permitted = false;
  std::thread([&] {
    sched_param sp{};
    sp.sched_priority = 10;
    permitted = pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) == 0;
  }).join();
  return permitted;
}

TEST(Thread, TimeCriticalRunsRealTimeWhereverTheKernelPermits) {
  // The policy follows what the kernel allows, not only RLIMIT_RTPRIO: a
  // privileged process with a zero limit still gets real-time audio threads.
  const bool permitted = KernelPermitsRealTime();
  std::thread([&] {
    HANDLE self = GetCurrentThread();
    struct Case {
      int level;
      int fifoLevel;
    };
    // The order matters: the level goes up to 10, down to 5, out of real time, back in and out
    // again, so both entering and leaving are checked. A fifoLevel of 0 means the normal policy.
    for (Case c : {Case{THREAD_PRIORITY_TIME_CRITICAL, 10}, Case{THREAD_PRIORITY_HIGHEST, 5},
                   Case{THREAD_PRIORITY_ABOVE_NORMAL, 0}, Case{THREAD_PRIORITY_TIME_CRITICAL, 10},
                   Case{THREAD_PRIORITY_NORMAL, 0}}) {
      ASSERT_TRUE(SetThreadPriority(self, c.level));
      // The kernel's view (the C library caches what it set itself).
      const int policy = sched_getscheduler(0);
      sched_param sp{};
      ASSERT_EQ(sched_getparam(0, &sp), 0);
      const bool fifo = permitted && c.fifoLevel > 0;
      EXPECT_EQ(policy, fifo ? SCHED_FIFO : SCHED_OTHER) << c.level;
      // SCHED_OTHER has a static priority of 0, so that is expected for each case when real time
      // is refused.
      EXPECT_EQ(sp.sched_priority, fifo ? c.fifoLevel : 0) << c.level;
    }
  }).join();
}

// A real-time thread waiting on a platform spin lock whose holder it
// preempted on the same processor: yielding gives the processor to no
// normal thread, so the waiter must sleep for the holder to run and let go.
TEST(Thread, ARealTimeSpinnerLetsTheNormalHolderItPreemptedFinish) {
  if (!KernelPermitsRealTime()) GTEST_SKIP() << "the kernel refuses real-time scheduling here";
  // Both threads are pinned to processor 0; on separate processors the holder would finish
  // whatever the waiter did.
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(0, &one);
  plat::detail::SpinLock lock;
  std::atomic<bool> held{false}, done{false};
  // Starts at -1 so that the check for at least 0 fails if the waiter never got the lock.
  std::atomic<int64_t> waitedMs{-1};
  std::thread holder([&] {
    ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof one, &one), 0);
    lock.lock();
    held = true;
    // Work long enough for the real-time thread to wake on this processor
    // and preempt it while it holds the lock.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(30);
    while (std::chrono::steady_clock::now() < until) plat::detail::CpuRelax();
    lock.unlock();
  });
  std::thread waiter([&] {
    ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof one, &one), 0);
    sched_param sp{};
    sp.sched_priority = 10;
    ASSERT_EQ(pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp), 0);
    while (!held) {
      // Sleeps 1 ms per round. A busy loop at real-time priority would keep the normal holder off
      // this processor before it had even taken the lock.
      timespec pause{0, 1000000};
      nanosleep(&pause, nullptr);
    }
    const auto start = std::chrono::steady_clock::now();
    lock.lock();
    waitedMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    lock.unlock();
    done = true;
  });
  holder.join();
  waiter.join();
  EXPECT_TRUE(done);
  // Spinning by yields alone holds the processor until the kernel's
  // real-time limit cuts in (950 ms of each second here): far above this.
  EXPECT_GE(waitedMs.load(), 0);
  // The holder's work ends 30 ms after it starts by the wall clock, so 500 leaves wide room for a
  // slow machine and is still well under 950.
  EXPECT_LT(waitedMs.load(), 500);
}

TEST(Thread, TerminateThreadIsNotSupported) {
  SetLastError(0);
  // Aimed at the calling thread, so the checks themselves show that it kept running.
  EXPECT_FALSE(TerminateThread(GetCurrentThread(), 1));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

TEST(Thread, NamesAreCutTo15Bytes) {
  std::string got;
  std::thread([&] {
    plat::SetThreadName("qorhs-a-very-long-thread-name");
    // Larger than the 16 bytes Linux allows for a name with its terminator, so the cut to 15 can't
    // come from this read.
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    got = buf;
  }).join();
  EXPECT_EQ(got, "qorhs-a-very-lo");
}

TEST(Thread, CurrentThreadPseudoHandleDuplicatesToARealHandle) {
  std::atomic<HANDLE> dup{nullptr};
  HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  // GetCurrentThread's value means whichever thread uses it, so the duplicate must be made on the
  // thread itself before another one can wait on it.
  std::thread t([&] {
    HANDLE d;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &d, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    dup = d;
    WaitForSingleObject(go, INFINITE);
  });
  while (!dup.load()) std::this_thread::yield();
  EXPECT_EQ(WaitForSingleObject(dup.load(), 0), WAIT_TIMEOUT);
  SetEvent(go);
  t.join();
  EXPECT_EQ(WaitForSingleObject(dup.load(), INFINITE), WAIT_OBJECT_0);  // signalled at exit
  CloseHandle(dup.load());
  CloseHandle(go);
  EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));
}

TEST(Thread, ThreadCountReturnsToBaseline) {
  size_t before = plat::testing::ThreadCount();
  Shared s;
  s.go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE hs[3];
  // One manual-reset event serves all three threads, so a single SetEvent lets them all end.
  for (auto& h : hs) h = CreateThread(nullptr, 0, WaitThenReturn, &s, 0, nullptr);
  // Checked without waiting for the bodies to start: a thread must be counted by the time
  // CreateThread returns.
  EXPECT_EQ(plat::testing::ThreadCount(), before + 3);
  SetEvent(s.go);
  EXPECT_EQ(WaitForMultipleObjects(3, hs, TRUE, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(plat::testing::ThreadCount(), before);
  for (auto& h : hs) CloseHandle(h);
  CloseHandle(s.go);
}

TEST(Sleep, ZeroYieldsAndSleepExIsSleep) {
  VirtualClock clock(100);
  Sleep(0);
  EXPECT_EQ(GetTickCount(), 100u);
  // From here a sleep moves the virtual clock itself instead of blocking until someone advances
  // it: 100 + 30 = 130.
  clock.set_sleep_advances(true);
  EXPECT_EQ(SleepEx(30, TRUE), 0u);
  EXPECT_EQ(GetTickCount(), 130u);
}

}  // namespace
