// Period signals: an event set at known boundaries by its own waiters.
#include <gtest/gtest.h>
#include <plat/clock.h>
#include <plat/errors.h>
#include <plat/testing/clock.h>
#include <plat/wait.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/base/kernel_internal.h"

namespace {

using plat::testing::VirtualClock;
using plat::wait::PeriodSignal;

constexpr DWORD kNotYet = 0xDEADu;
constexpr uint64_t kMs = 1000000;

TEST(PeriodSignal, WaiterWakesAtTheBoundaryOnTheVirtualClock) {
  VirtualClock clock(1000);
  HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  PeriodSignal sig;
  ASSERT_TRUE(sig.Start(ev, 1010 * kMs, 10 * kMs, nullptr));
  std::atomic<DWORD> r{kNotYet};
  std::atomic<uint64_t> at{0};
  std::thread t([&] {
    r = WaitForSingleObject(ev, INFINITE);
    at = plat::clock::NowNs();
  });
  ASSERT_TRUE(clock.WaitForBlocked(1));
  clock.Advance(9);
  EXPECT_EQ(r.load(), kNotYet);
  ASSERT_TRUE(clock.WaitForBlocked(1));
  clock.Advance(1);
  t.join();
  EXPECT_EQ(r.load(), WAIT_OBJECT_0);
  EXPECT_EQ(at.load(), 1010 * kMs);
  // Auto-reset: the boundary was taken by the wait.
  EXPECT_EQ(WaitForSingleObject(ev, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  // The next boundary is due at 1020 and becomes the next waiter's deadline.
  std::thread u([&] { r = WaitForSingleObject(ev, 100); });
  ASSERT_TRUE(clock.WaitForBlocked(1));
  EXPECT_TRUE(clock.AdvanceToNextDeadline());
  u.join();
  EXPECT_EQ(r.load(), WAIT_OBJECT_0);
  EXPECT_EQ(clock.NowNs(), 1020 * kMs);
  sig.Stop();
  CloseHandle(ev);
}

TEST(PeriodSignal, WaiterParkedBeforeTheStartTakesTheBoundary) {
  VirtualClock clock(0);
  HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  std::atomic<DWORD> r{kNotYet};
  std::thread t([&] { r = WaitForSingleObject(ev, INFINITE); });
  ASSERT_TRUE(clock.WaitForBlocked(1));
  PeriodSignal sig;
  ASSERT_TRUE(sig.Start(ev, 5 * kMs, 5 * kMs, nullptr));
  ASSERT_TRUE(clock.WaitForBlocked(1));
  clock.Advance(5);
  t.join();
  EXPECT_EQ(r.load(), WAIT_OBJECT_0);
  CloseHandle(ev);
}

TEST(PeriodSignal, OtherWaitersAndLaterLooksSeeWhatASetWouldHaveLeft) {
  VirtualClock clock(0);
  // Manual reset: every waiter present at the boundary is released.
  HANDLE manual = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  PeriodSignal sig;
  ASSERT_TRUE(sig.Start(manual, 10 * kMs, 10 * kMs, nullptr));
  std::atomic<int> released{0};
  std::thread a([&] { released += WaitForSingleObject(manual, 1000) == WAIT_OBJECT_0; });
  std::thread b([&] {
    HANDLE other = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE hs[2] = {other, manual};
    released += WaitForMultipleObjects(2, hs, FALSE, 1000) == WAIT_OBJECT_0 + 1;
    CloseHandle(other);
  });
  ASSERT_TRUE(clock.WaitForBlocked(2));
  clock.Advance(10);
  a.join();
  b.join();
  EXPECT_EQ(released.load(), 2);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);  // stays set until reset
  ASSERT_TRUE(ResetEvent(manual));
  // No waiter: a boundary that passed unobserved is there for the next poll,
  // and a reset after it clears it.
  clock.Advance(10);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  clock.Advance(10);
  ASSERT_TRUE(ResetEvent(manual));
  EXPECT_EQ(WaitForSingleObject(manual, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  sig.Stop();
  CloseHandle(manual);

  // Auto reset: missed boundaries collapse into one set.
  HANDLE autoev = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  ASSERT_TRUE(sig.Start(autoev, clock.NowNs() + 10 * kMs, 10 * kMs, nullptr));
  clock.Advance(35);
  EXPECT_EQ(WaitForSingleObject(autoev, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(autoev, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  // A pulse after an unobserved boundary releases nobody and leaves it reset.
  clock.Advance(5);
  ASSERT_TRUE(PulseEvent(autoev));
  EXPECT_EQ(WaitForSingleObject(autoev, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  sig.Stop();
  CloseHandle(autoev);
}

TEST(PeriodSignal, HeldBoundariesPassAndTheTimeOutStillHolds) {
  VirtualClock clock(0);
  HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  std::atomic<bool> hold{true};
  PeriodSignal sig;
  ASSERT_TRUE(sig.Start(ev, 10 * kMs, 10 * kMs, &hold));
  std::atomic<DWORD> r{kNotYet};
  std::atomic<uint64_t> at{0};
  std::thread t([&] {
    r = WaitForSingleObject(ev, 45);
    at = plat::clock::NowNs();
  });
  ASSERT_TRUE(clock.WaitForBlocked(1));
  clock.Advance(44);
  EXPECT_EQ(r.load(), kNotYet);
  clock.Advance(1);
  t.join();
  EXPECT_EQ(r.load(), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(at.load(), 45 * kMs);
  hold = false;
  clock.Advance(5);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
  CloseHandle(ev);  // the signal keeps the event alive until it stops
  sig.Stop();
}

TEST(PeriodSignal, StopAndRetarget) {
  VirtualClock clock(0);
  HANDLE a = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE b = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  PeriodSignal sig;
  ASSERT_TRUE(sig.Start(a, 10 * kMs, 10 * kMs, nullptr));
  EXPECT_TRUE(sig.Running());
  // Moved to b before the first boundary: a never sees it, b does on time.
  ASSERT_TRUE(sig.Retarget(b));
  std::atomic<DWORD> r{kNotYet};
  std::thread t([&] { r = WaitForSingleObject(b, INFINITE); });
  ASSERT_TRUE(clock.WaitForBlocked(1));
  clock.Advance(10);
  t.join();
  EXPECT_EQ(r.load(), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(a, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  // Stopped: a waiter parked on b is no longer woken by boundaries.
  r = kNotYet;
  std::thread u([&] { r = WaitForSingleObject(b, 100); });
  ASSERT_TRUE(clock.WaitForBlocked(1));
  sig.Stop();
  EXPECT_FALSE(sig.Running());
  clock.Advance(99);
  EXPECT_EQ(r.load(), kNotYet);
  clock.Advance(1);
  u.join();
  EXPECT_EQ(r.load(), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_TRUE(sig.Retarget(a));  // stopped: nothing to move
  EXPECT_FALSE(sig.Running());
  CloseHandle(a);
  CloseHandle(b);
}

TEST(PeriodSignal, BadArgumentsFail) {
  PeriodSignal sig;
  HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
  SetLastError(0);
  EXPECT_FALSE(sig.Start(ev, 0, 0, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  SetLastError(0);
  EXPECT_FALSE(sig.Start(mutex, 0, kMs, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(sig.Running());
  CloseHandle(ev);
  CloseHandle(mutex);
}

TEST(PeriodSignal, RealClockWaiterIsSetEachPeriod) {
  HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  PeriodSignal sig;
  const uint64_t start = plat::clock::NowNs();
  ASSERT_TRUE(sig.Start(ev, start + 2 * kMs, 2 * kMs, nullptr));
  for (int i = 0; i < 5; ++i) ASSERT_EQ(WaitForSingleObject(ev, 5000), WAIT_OBJECT_0) << i;
  // Five sets take at least four whole periods after the first boundary.
  EXPECT_GE(plat::clock::NowNs(), start + 10 * kMs);
  sig.Stop();
  CloseHandle(ev);
}

}  // namespace
