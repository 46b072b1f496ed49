// Platform clock: tick wrap, virtual time, time-outs, system time arithmetic.
#include <gtest/gtest.h>
#include <plat/clock.h>
#include <plat/errors.h>
#include <plat/testing/clock.h>
#include <plat/thread.h>
#include <plat/wait.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

extern char** environ;

namespace {

using plat::testing::VirtualClock;

TEST(Clock, TicksWrapAt32BitsAndTheWideCounterDoesNot) {
  VirtualClock clock;
  // Starts 16 ms before the 32-bit wrap. Moving on by 32 ms takes the wide counter to 0x100000010,
  // while the narrow ones keep the low half, 0x10.
  clock.Set(0xFFFFFFF0);
  EXPECT_EQ(GetTickCount(), 0xFFFFFFF0u);
  EXPECT_EQ(timeGetTime(), 0xFFFFFFF0u);
  EXPECT_EQ(GetTickCount64(), 0xFFFFFFF0ull);
  clock.Advance(0x20);
  EXPECT_EQ(GetTickCount(), 0x10u);
  EXPECT_EQ(timeGetTime(), 0x10u);
  EXPECT_EQ(GetTickCount64(), 0x100000010ull);
  // Callers subtract ticks modulo 2^32.
  EXPECT_EQ(GetTickCount() - 0xFFFFFFF0u, 0x20u);
}

TEST(Clock, PerformanceCounterRunsAtTenMegahertzOnTheSameCounter) {
  LARGE_INTEGER f, a, b;
  ASSERT_TRUE(QueryPerformanceFrequency(&f));
  EXPECT_EQ(f.QuadPart, 10000000);
  VirtualClock clock;
  ASSERT_TRUE(QueryPerformanceCounter(&a));
  clock.AdvanceUs(1500);
  ASSERT_TRUE(QueryPerformanceCounter(&b));
  // Ten counts per microsecond, so 1500 microseconds give 15000. Dividing the counter by 10000
  // gives milliseconds, which must equal the tick count because both come from the same clock.
  EXPECT_EQ(b.QuadPart - a.QuadPart, 15000);
  EXPECT_EQ(static_cast<ULONGLONG>(b.QuadPart) / 10000, GetTickCount64());
}

TEST(Clock, RealClockIsMonotonic) {
  ULONGLONG t0 = GetTickCount64();
  LARGE_INTEGER q0, q1;
  QueryPerformanceCounter(&q0);
  // Two readings may be equal, so the checks ask only that time does not run backwards.
  QueryPerformanceCounter(&q1);
  EXPECT_GE(q1.QuadPart, q0.QuadPart);
  EXPECT_GE(GetTickCount64(), t0);
}

TEST(Clock, RealClockTimeOutsElapse) {
  // Lower bounds only: a loaded machine may take longer, never shorter.
  HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  ULONGLONG t0 = GetTickCount64();
  EXPECT_EQ(WaitForSingleObject(ev, 20), WAIT_TIMEOUT);
  ULONGLONG t1 = GetTickCount64();
  EXPECT_GE(t1 - t0, 20u);
  Sleep(15);
  EXPECT_GE(GetTickCount64() - t1, 15u);
  CloseHandle(ev);
}

TEST(Clock, InstallingTheVirtualClockKeepsTheTimeLeftOfRealWaits) {
  HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  std::atomic<bool> started{false};
  // A value that no wait returns, used to tell a wait that is still running from one that has
  // ended.
  std::atomic<DWORD> r{0xDEAD};
  std::thread t([&] {
    started = true;
    r = WaitForSingleObject(ev, 3600 * 1000);
  });
  while (!started.load()) std::this_thread::yield();
  Sleep(50);  // real time: the thread is (almost surely) parked on the real clock by now
  {
    // Installing the clock takes over the wait that is already parked on real time, and
    // WaitForBlocked confirms that it is now counted here.
    VirtualClock clock;
    ASSERT_TRUE(clock.WaitForBlocked(1));
    clock.Advance(3500 * 1000);  // nearly an hour was left: still waiting
    EXPECT_EQ(clock.Blocked(), 1u);
    // Together the two steps make 3600 seconds, at least as much as the wait had left, so it has
    // to expire.
    clock.Advance(100 * 1000);
    // Joined inside the block so that the wait ends on virtual time, before the clock is removed.
    t.join();
  }
  EXPECT_EQ(r.load(), WAIT_TIMEOUT);
  CloseHandle(ev);
}

TEST(Clock, RemovingTheVirtualClockMovesWaitsBackToRealTime) {
  HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  std::atomic<DWORD> r{0xDEAD};
  std::thread t;
  {
    // Nobody advances this clock, and it is removed with the thread still waiting. If the wait
    // were not moved back to real time, the join below would hang.
    VirtualClock clock;
    t = std::thread([&] { r = WaitForSingleObject(ev, 30); });
    ASSERT_TRUE(clock.WaitForBlocked(1));
  }
  t.join();  // ends on the real clock about 30 ms later
  EXPECT_EQ(r.load(), WAIT_TIMEOUT);
  CloseHandle(ev);
}

TEST(Clock, TimeOutAcrossTheWrapEndsExactlyOnTime) {
  VirtualClock clock;
  clock.Set(0xFFFFFFF0);
  HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  std::atomic<DWORD> result{0xDEAD};
  std::thread t([&] { result = WaitForSingleObject(ev, 100); });
  ASSERT_TRUE(clock.WaitForBlocked(1));
  // One millisecond short of the time-out. The tick count has already wrapped, so a plain
  // comparison of 32-bit ticks would give the wrong answer here.
  clock.Advance(99);
  EXPECT_EQ(result.load(), 0xDEADu);
  EXPECT_EQ(clock.Blocked(), 1u);
  clock.Advance(1);  // returns once the expired wait has left
  EXPECT_EQ(clock.Blocked(), 0u);
  t.join();
  EXPECT_EQ(result.load(), WAIT_TIMEOUT);
  // 16 ms before the wrap plus 100 ms leaves 84, which is 0x54.
  EXPECT_EQ(GetTickCount(), 0x54u);
  CloseHandle(ev);
}

TEST(Clock, SleepBlocksUntilVirtualTimePasses) {
  VirtualClock clock;
  std::atomic<bool> done{false};
  std::thread t([&] {
    Sleep(250);
    done = true;
  });
  // The clock may move only once the thread is asleep. Advancing earlier would make the sleep
  // start later and the 249 ms check meaningless.
  ASSERT_TRUE(clock.WaitForBlocked(1));
  clock.Advance(249);
  EXPECT_FALSE(done.load());
  clock.Advance(1);
  t.join();
  EXPECT_TRUE(done.load());
}

TEST(Clock, SleepAdvancesMovesTimeItself) {
  VirtualClock clock(5000);
  // With this setting a sleep moves the clock forward by itself, so no second thread is needed:
  // 5000 + 10 * 10 = 5100.
  clock.set_sleep_advances(true);
  for (int i = 0; i < 10; ++i) Sleep(10);
  EXPECT_EQ(GetTickCount(), 5100u);
}

TEST(Clock, TickThreadPacedAcrossTheWrap) {
  // A 10 ms tick thread driven across 2^32, one period at a time: after each
  // Advance the thread has left its wait; WaitForBlocked(1) waits until it
  // has done its work and waits again.
  VirtualClock clock;
  // This is 46 ms before the wrap. The fourth tick falls at 2^32 - 6 and the fifth at 4, which is
  // the pair compared at the end.
  clock.Set(0xFFFFFFFFu - 45);
  HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::vector<DWORD> ticks;
  std::thread t([&] {
    while (WaitForSingleObject(stop, 10) == WAIT_TIMEOUT) ticks.push_back(GetTickCount());
  });
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(clock.WaitForBlocked(1));
    clock.Advance(10);
  }
  // Makes sure the tenth tick has been recorded and the thread is waiting again before it is told
  // to stop. The vector has no lock and is read only after the join.
  ASSERT_TRUE(clock.WaitForBlocked(1));
  SetEvent(stop);
  t.join();
  ASSERT_EQ(ticks.size(), 10u);
  for (size_t i = 0; i < ticks.size(); ++i) EXPECT_EQ(ticks[i], static_cast<DWORD>(0xFFFFFFFFu - 45 + 10u * (i + 1))) << i;
  EXPECT_EQ(ticks[4] - ticks[3], 10u);  // the step across the wrap
  EXPECT_LT(ticks[4], ticks[3]);
  CloseHandle(stop);
}

TEST(Clock, AdvanceToNextDeadline) {
  VirtualClock clock(0);
  // With no wait pending there is no deadline to go to, so the call reports false.
  EXPECT_FALSE(clock.AdvanceToNextDeadline());
  std::thread t([] { Sleep(70); });
  ASSERT_TRUE(clock.WaitForBlocked(1));
  // Moves exactly as far as the earliest waiting deadline, 70 ms here, without the test having to
  // know the distance.
  EXPECT_TRUE(clock.AdvanceToNextDeadline());
  EXPECT_EQ(GetTickCount(), 70u);
  t.join();
}

TEST(Clock, SetKeepsPendingTimeOuts) {
  VirtualClock clock(1000);
  std::atomic<bool> done{false};
  std::thread t([&] {
    Sleep(50);
    done = true;
  });
  ASSERT_TRUE(clock.WaitForBlocked(1));
  // Uses up 20 of the 50 ms. The jump that follows keeps the remaining 30, which the steps of 29
  // and 1 then consume.
  clock.Advance(20);
  clock.Set(0xFFFFFFF0);  // a jump expires nothing
  EXPECT_FALSE(done.load());
  clock.Advance(29);
  EXPECT_FALSE(done.load());
  clock.Advance(1);
  t.join();
  EXPECT_EQ(GetTickCount(), 0xFFFFFFF0u + 30u);
}

TEST(Clock, KeyedWaitTimesOutOnVirtualTimeAndWakesOnNotify) {
  VirtualClock clock;
  std::mutex m;
  // Only the address matters: it is what links a waiter to the matching notify call.
  int key = 0;
  std::atomic<int> outcome{-1};
  std::thread t([&] {
    std::unique_lock lk(m);
    // The wait returns true when it was notified and false when the deadline passed.
    outcome = plat::clock::WaitKeyed(&key, lk, plat::clock::DeadlineAfterMs(40)) ? 1 : 0;
  });
  ASSERT_TRUE(clock.WaitForBlocked(1));
  clock.Advance(40);
  t.join();
  EXPECT_EQ(outcome.load(), 0);

  std::thread t2([&] {
    std::unique_lock lk(m);
    outcome = plat::clock::WaitKeyed(&key, lk, plat::clock::kNever) ? 1 : 0;
  });
  // A wait without a deadline counts as blocked too, so the notify cannot come before the waiter
  // is there.
  ASSERT_TRUE(clock.WaitForBlocked(1));
  // The result is the number of waiters woken: one here, and none in the last call, when nobody is
  // left on the key.
  EXPECT_EQ(plat::clock::NotifyKeyed(&key, false), 1u);
  t2.join();
  EXPECT_EQ(outcome.load(), 1);
  EXPECT_EQ(plat::clock::NotifyKeyed(&key, true), 0u);
}

TEST(Clock, DeadlineHelpers) {
  VirtualClock clock;
  EXPECT_EQ(plat::clock::DeadlineAfterMs(INFINITE), plat::clock::kNever);
  EXPECT_EQ(plat::clock::MsUntil(plat::clock::kNever), INFINITE);
  uint64_t d = plat::clock::DeadlineAfterMs(25);
  EXPECT_EQ(plat::clock::MsUntil(d), 25u);
  // Leaves half a millisecond, which is rounded up to 1 so that a caller does not wake before the
  // deadline. The next step passes the deadline by half a millisecond, and the result is 0 instead
  // of wrapping to a huge number.
  clock.AdvanceUs(24500);
  EXPECT_EQ(plat::clock::MsUntil(d), 1u);  // rounded up
  clock.Advance(1);
  EXPECT_EQ(plat::clock::MsUntil(d), 0u);
}

TEST(Clock, VirtualWallTimeAdvancesWithTheClock) {
  VirtualClock clock;
  FILETIME base{0x12345678u, 0x01D00000u};
  clock.SetWallTime(base);
  clock.Advance(1500);
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  uint64_t a = (uint64_t{base.dwHighDateTime} << 32) | base.dwLowDateTime;
  uint64_t b = (uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime;
  // File times count units of 100 ns, 10000 per millisecond, so 1500 ms add 15000000.
  EXPECT_EQ(b - a, 15000000u);
  SYSTEMTIME st, lt;
  // The virtual clock stands still between the two calls, so even the milliseconds must agree.
  GetSystemTime(&st);
  GetLocalTime(&lt);  // tests run with TZ=UTC
  EXPECT_EQ(st.wYear, lt.wYear);
  EXPECT_EQ(st.wHour, lt.wHour);
  EXPECT_EQ(st.wMilliseconds, lt.wMilliseconds);
}

// Joins the two halves into one number so that file times can be compared and subtracted.
uint64_t Ft(const FILETIME& f) { return (uint64_t{f.dwHighDateTime} << 32) | f.dwLowDateTime; }

TEST(SystemTime, ConversionsTable) {
  struct Case {
    SYSTEMTIME st;
    uint64_t ft;
    WORD dow;
  } cases[] = {
      {{1601, 1, 0, 1, 0, 0, 0, 0}, 0, 1},
      {{1970, 1, 0, 1, 0, 0, 0, 0}, 116444736000000000ull, 4},
      {{2000, 2, 0, 29, 12, 34, 56, 789}, 125963012967890000ull, 2},
      {{2038, 1, 0, 19, 3, 14, 8, 0}, 137919572480000000ull, 2},
      {{30827, 12, 0, 31, 23, 59, 59, 999}, 0, 0},  // last valid date: round trip only
  };
  // Each date is converted and then converted back. The input weekday is 0 throughout, so the
  // expected one has to be worked out from the date: 1 January 1970 gives 4, a Thursday.
  for (const Case& c : cases) {
    FILETIME ft;
    ASSERT_TRUE(SystemTimeToFileTime(&c.st, &ft)) << c.st.wYear;
    // The last row has no expected file time or weekday, so both checks are skipped for it.
    if (c.st.wYear != 30827) {
      EXPECT_EQ(Ft(ft), c.ft) << c.st.wYear;
    }
    SYSTEMTIME back;
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
    EXPECT_EQ(back.wYear, c.st.wYear);
    EXPECT_EQ(back.wMonth, c.st.wMonth);
    EXPECT_EQ(back.wDay, c.st.wDay);
    EXPECT_EQ(back.wHour, c.st.wHour);
    EXPECT_EQ(back.wMinute, c.st.wMinute);
    EXPECT_EQ(back.wSecond, c.st.wSecond);
    EXPECT_EQ(back.wMilliseconds, c.st.wMilliseconds);
    if (c.st.wYear != 30827) {
      EXPECT_EQ(back.wDayOfWeek, c.dow) << c.st.wYear;
    }
  }
}

TEST(SystemTime, InvalidFieldsFailWith87) {
  // Each row breaks one rule. 1900 was not a leap year although 2000 was, and dates before 1601
  // lie before the start of file time.
  const SYSTEMTIME bad[] = {
      {2001, 2, 0, 29, 0, 0, 0, 0},  {2000, 13, 0, 1, 0, 0, 0, 0}, {2000, 0, 0, 1, 0, 0, 0, 0},
      {2000, 4, 0, 31, 0, 0, 0, 0},  {2000, 1, 0, 0, 0, 0, 0, 0},  {2000, 1, 0, 1, 24, 0, 0, 0},
      {2000, 1, 0, 1, 0, 60, 0, 0},  {2000, 1, 0, 1, 0, 0, 60, 0}, {2000, 1, 0, 1, 0, 0, 0, 1000},
      {1600, 12, 0, 31, 0, 0, 0, 0}, {1900, 2, 0, 29, 0, 0, 0, 0},
  };
  for (const SYSTEMTIME& st : bad) {
    FILETIME ft;
    // Cleared before each call so that an error code left by the previous row cannot pass the
    // check.
    SetLastError(0);
    EXPECT_FALSE(SystemTimeToFileTime(&st, &ft)) << st.wYear << "-" << st.wMonth << "-" << st.wDay;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  // The top bit is set, which would be negative as a signed 64-bit count, so the conversion has to
  // refuse it.
  FILETIME huge{0, 0x80000000u};
  SYSTEMTIME st;
  SetLastError(0);
  EXPECT_FALSE(FileTimeToSystemTime(&huge, &st));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(SystemTime, CompareAndLocal) {
  // The low half comes first in each pair. a has the larger low half but the smaller high half and
  // must still compare as earlier.
  FILETIME a{5, 1}, b{4, 2}, c{5, 1};
  EXPECT_EQ(CompareFileTime(&a, &b), -1);
  EXPECT_EQ(CompareFileTime(&b, &a), 1);
  EXPECT_EQ(CompareFileTime(&a, &c), 0);
  FILETIME local;
  ASSERT_TRUE(FileTimeToLocalFileTime(&a, &local));  // TZ=UTC in tests
  EXPECT_EQ(Ft(local), Ft(a));
}

TEST(Clock, MultimediaPeriodCallsSucceed) {
  EXPECT_EQ(timeBeginPeriod(1), TIMERR_NOERROR);
  EXPECT_EQ(timeEndPeriod(1), TIMERR_NOERROR);
  TIMECAPS caps;
  ASSERT_EQ(timeGetDevCaps(&caps, sizeof caps), TIMERR_NOERROR);
  EXPECT_EQ(caps.wPeriodMin, 1u);
  EXPECT_EQ(caps.wPeriodMax, 1000000u);
}

// Runs in a child process started by the test below, with QORHS_TICK_START set.
TEST(Clock, TickStartChild) {
  const char* s = getenv("QORHS_TICK_START");
  if (!s) GTEST_SKIP() << "runs only as a child of TickStartFromEnvironment";
  DWORD t = GetTickCount();
  // Started at 2^32 - 1000: within a minute of it, or just wrapped.
  EXPECT_TRUE(t >= 0xFFFFFFFFu - 999u || t < 60000u) << t;
  // The wide counter starts at the same value, 2^32 - 1000, and does not wrap, so a lower bound is
  // enough.
  EXPECT_GE(GetTickCount64(), 0xFFFFFFFFull - 999u);
}

// Starts this same program again with a filter for the child test, so the starting tick is set in
// a fresh process and the clock of this one is left alone.
TEST(Clock, TickStartFromEnvironment) {
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=Clock.TickStartChild";
  char* argv[] = {self.data(), filter.data(), nullptr};
  std::vector<std::string> env = {"QORHS_TICK_START=4294966296", "TZ=UTC"};
  // These pointers refer into the strings of env, which must stay unchanged until the child has
  // been started. The list replaces the whole environment and has to end with a null pointer.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // Separates a normal exit from death by a signal; the exit code has a meaning only in the first
  // case, and it is 0 unless a check in the child failed.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
