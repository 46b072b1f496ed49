// Events, mutexes and the wait core, on the virtual clock.
#include <gtest/gtest.h>
#include <plat/clock.h>
#include <plat/errors.h>
#include <plat/testing/clock.h>
#include <plat/thread.h>
#include <plat/wait.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/base/kernel_internal.h"
#include "platform/base/machine_lock.h"

namespace {

// Kernel object names reach beyond the process: each copy of this program
// names its own.
std::string Name(const char* base) { return std::string(base) + "-" + std::to_string(GetCurrentProcessId()); }

using plat::testing::VirtualClock;

// Start value for results that a waiting thread will store. It matches no wait result these tests
// expect, so reading it back means the wait has not returned yet.
constexpr DWORD kNotYet = 0xDEADu;

TEST(Event, AutoResetReleasesExactlyOneWaiterPerSet) {
  VirtualClock clock;
  HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  std::atomic<int> released{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 2; ++i)
    ts.emplace_back([&] {
      EXPECT_EQ(WaitForSingleObject(ev, INFINITE), WAIT_OBJECT_0);
      ++released;
    });
  // Both threads must be waiting before the first set; with one still on its way, the blocked
  // count below would prove nothing.
  ASSERT_TRUE(clock.WaitForBlocked(2));
  ASSERT_TRUE(SetEvent(ev));
  EXPECT_EQ(clock.Blocked(), 1u);              // handed to one waiter at once
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);  // and the wait reset it
  // The second set frees the other waiter; if the first had released both, the blocked count above
  // would already have been 0.
  ASSERT_TRUE(SetEvent(ev));
  for (auto& t : ts) t.join();
  EXPECT_EQ(released.load(), 2);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
  CloseHandle(ev);
}

// An event is a flag and not a counter: two sets in a row satisfy one wait, and the next one times
// out.
TEST(Event, AutoResetSetWithoutWaiterStaysSetForOneWait) {
  HANDLE ev = CreateEventA(nullptr, FALSE, TRUE, nullptr);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
  SetEvent(ev);
  SetEvent(ev);  // sets do not count up
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
  CloseHandle(ev);
}

TEST(Event, ManualResetReleasesAllUntilReset) {
  // A few waiters, and more than a set keeps on the stack while releasing.
  for (int waiters : {3, 12}) {
    SCOPED_TRACE(waiters);
    VirtualClock clock;
    HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::vector<std::thread> ts;
    for (int i = 0; i < waiters; ++i)
      ts.emplace_back([&] { EXPECT_EQ(WaitForSingleObject(ev, INFINITE), WAIT_OBJECT_0); });
    ASSERT_TRUE(clock.WaitForBlocked(static_cast<unsigned>(waiters)));
    SetEvent(ev);
    // Holds as soon as SetEvent returns, before the released threads have had to run.
    EXPECT_EQ(clock.Blocked(), 0u);
    for (auto& t : ts) t.join();
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
    // Repeated because a wait must not reset a manual-reset event; ResetEvent does that below.
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
    ResetEvent(ev);
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
    CloseHandle(ev);
  }
}

TEST(Event, PulseWithNoWaiterIsLost) {
  for (BOOL manual : {FALSE, TRUE}) {
    HANDLE ev = CreateEventA(nullptr, manual, FALSE, nullptr);
    // A pulse sets and resets in one step, so with nobody waiting neither kind of event keeps any
    // trace of it.
    ASSERT_TRUE(PulseEvent(ev));
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT) << manual;
    CloseHandle(ev);
  }
}

// With two waiters, the auto-reset round must release one and leave the other to its 1000 ms
// limit, while the manual-reset round releases both. A timed-out wait adds nothing to the count,
// so the totals are 1 and 2.
TEST(Event, PulseReleasesOneAutoWaiterOrAllManualWaitersAndLeavesItReset) {
  VirtualClock clock;
  for (BOOL manual : {FALSE, TRUE}) {
    HANDLE ev = CreateEventA(nullptr, manual, FALSE, nullptr);
    std::atomic<int> released{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 2; ++i)
      ts.emplace_back([&] {
        if (WaitForSingleObject(ev, 1000) == WAIT_OBJECT_0) ++released;
      });
    ASSERT_TRUE(clock.WaitForBlocked(2));
    PulseEvent(ev);
    EXPECT_EQ(clock.Blocked(), manual ? 0u : 1u);
    // No signal may be left behind, whichever kind of event was pulsed.
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_TIMEOUT);
    clock.Advance(1000);  // the one left over times out
    for (auto& t : ts) t.join();
    EXPECT_EQ(released.load(), manual ? 2 : 1);
    CloseHandle(ev);
  }
}

// The events are set in the order 2, 1 but reported as 1, 2, so the index decides and not the time
// of the set. The second wait succeeds only because the first left e[2] alone.
TEST(Wait, AnyReturnsTheLowestSignalledIndexAndTakesOnlyIt) {
  HANDLE e[3];
  for (auto& h : e) h = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  SetEvent(e[2]);
  SetEvent(e[1]);
  EXPECT_EQ(WaitForMultipleObjects(3, e, FALSE, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(3, e, FALSE, 0), WAIT_OBJECT_0 + 2);
  EXPECT_EQ(WaitForMultipleObjects(3, e, FALSE, 0), WAIT_TIMEOUT);
  for (auto& h : e) CloseHandle(h);
}

TEST(Wait, AnyWokenByALaterSignal) {
  VirtualClock clock;
  HANDLE e[2] = {CreateEventA(nullptr, FALSE, FALSE, nullptr), CreateEventA(nullptr, FALSE, FALSE, nullptr)};
  std::atomic<DWORD> r{kNotYet};
  std::thread t([&] { r = WaitForMultipleObjects(2, e, FALSE, INFINITE); });
  // Ensures that the wait is already in place, so the set below has to wake it rather than be
  // found on entry.
  ASSERT_TRUE(clock.WaitForBlocked(1));
  SetEvent(e[1]);
  t.join();
  EXPECT_EQ(r.load(), WAIT_OBJECT_0 + 1);
  for (auto& h : e) CloseHandle(h);
}

TEST(Wait, AllTakesEveryObjectAtOnceOrNone) {
  VirtualClock clock;
  HANDLE a = CreateEventA(nullptr, FALSE, TRUE, nullptr);
  HANDLE b = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  HANDLE hs[2] = {a, b};
  std::atomic<DWORD> r{kNotYet};
  std::thread t([&] { r = WaitForMultipleObjects(2, hs, TRUE, INFINITE); });
  ASSERT_TRUE(clock.WaitForBlocked(1));
  // The blocked wait-all did not take a while b was unsignalled.
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
  // The wait above used up a, so now b is the only one signalled.
  SetEvent(b);
  EXPECT_EQ(clock.Blocked(), 1u);  // b alone is not enough
  EXPECT_EQ(r.load(), kNotYet);
  // Now both are signalled at the same moment. A completed wait-all returns WAIT_OBJECT_0
  // whichever object came last.
  SetEvent(a);
  t.join();
  EXPECT_EQ(r.load(), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT);  // both taken together
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_TIMEOUT);
  CloseHandle(a);
  CloseHandle(b);
}

TEST(Wait, BadArgumentsFail) {
  HANDLE e = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  // One more than the 64 objects a single wait accepts.
  HANDLE many[65];
  for (auto& h : many) h = e;
  SetLastError(0);
  EXPECT_EQ(WaitForMultipleObjects(0, many, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  SetLastError(0);
  EXPECT_EQ(WaitForMultipleObjects(65, many, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  SetLastError(0);
  EXPECT_EQ(WaitForMultipleObjects(2, many, TRUE, 0), WAIT_FAILED);  // same object twice in a wait-all
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // The same handle 64 times is fine for a wait-any; duplicates are refused in a wait-all.
  EXPECT_EQ(WaitForMultipleObjects(64, many, FALSE, 0), WAIT_OBJECT_0);
  HANDLE mixed[2] = {e, plat::HandleFromValue(0x40)};
  SetLastError(0);
  // Fails although the first handle is signalled, so a bad handle anywhere in the list counts
  // before any result is given.
  EXPECT_EQ(WaitForMultipleObjects(2, mixed, FALSE, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(e);
}

TEST(Wait, FiniteTimeOutEndsOnVirtualClockOnly) {
  VirtualClock clock;
  HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::atomic<DWORD> r{kNotYet};
  std::thread t([&] { r = WaitForSingleObject(ev, 5000); });
  ASSERT_TRUE(clock.WaitForBlocked(1));
  // One millisecond short of the limit, and the wait must still be blocked however much real time
  // has gone by.
  clock.Advance(4999);
  EXPECT_EQ(r.load(), kNotYet);
  clock.Advance(1);
  // The expired wait is out of the count by the time Advance returns, even if its thread has not
  // run yet.
  EXPECT_EQ(clock.Blocked(), 0u);
  t.join();
  EXPECT_EQ(r.load(), WAIT_TIMEOUT);
  CloseHandle(ev);
}

// Input is reported as the index after the last object, so with one handle it is WAIT_OBJECT_0 +
// 1, and with none it would be WAIT_OBJECT_0.
TEST(Wait, ThreadInputEndsTheWaitWithIndexN) {
  VirtualClock clock;
  HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  plat::wait::ThreadInput input;
  std::atomic<DWORD> r{kNotYet};
  std::thread t([&] { r = plat::wait::WaitForObjects(1, &ev, FALSE, INFINITE, &input); });
  ASSERT_TRUE(clock.WaitForBlocked(1));
  input.Set();
  t.join();
  EXPECT_EQ(r.load(), WAIT_OBJECT_0 + 1);
  // Objects come before input; input stays set until cleared.
  SetEvent(ev);
  EXPECT_EQ(plat::wait::WaitForObjects(1, &ev, FALSE, 0, &input), WAIT_OBJECT_0);
  // The wait above consumed the auto-reset event, leaving the input as the only thing that can end
  // this one.
  EXPECT_EQ(plat::wait::WaitForObjects(1, &ev, FALSE, 0, &input), WAIT_OBJECT_0 + 1);
  input.Clear();
  // Zero handles are accepted by this call when there is an input, unlike WaitForMultipleObjects,
  // which refuses them.
  EXPECT_EQ(plat::wait::WaitForObjects(0, nullptr, FALSE, 0, &input), WAIT_TIMEOUT);
  CloseHandle(ev);
}

// Counts the holds: creation gives 1, the wait makes 2, the first release leaves 1 and the second
// frees it, so a third release fails with ERROR_NOT_OWNER.
TEST(Mutex, RecursiveOwnershipAndReleaseByNonOwner) {
  HANDLE m = CreateMutexA(nullptr, TRUE, nullptr);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);  // owner enters again
  // Needs another thread because ownership belongs to threads: the same wait made by the owner
  // would succeed.
  std::thread([&] {
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT);
    SetLastError(0);
    EXPECT_FALSE(ReleaseMutex(m));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
  }).join();
  EXPECT_TRUE(ReleaseMutex(m));
  std::thread([&] { EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT); }).join();  // still held once
  EXPECT_TRUE(ReleaseMutex(m));
  SetLastError(0);
  EXPECT_FALSE(ReleaseMutex(m));
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
  std::thread([&] {
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(m));
  }).join();
  CloseHandle(m);
}

TEST(Mutex, WaiterGetsItWhenReleased) {
  VirtualClock clock;
  HANDLE m = CreateMutexA(nullptr, TRUE, nullptr);
  std::atomic<DWORD> r{kNotYet};
  std::thread t([&] {
    r = WaitForSingleObject(m, INFINITE);
    // Released on this thread, since the successful wait made it the owner.
    ReleaseMutex(m);
  });
  ASSERT_TRUE(clock.WaitForBlocked(1));
  EXPECT_TRUE(ReleaseMutex(m));
  t.join();
  EXPECT_EQ(r.load(), WAIT_OBJECT_0);
  CloseHandle(m);
}

TEST(Mutex, ThreadEndingWhileOwningAbandonsIt) {
  HANDLE m = CreateMutexA(nullptr, FALSE, nullptr);
  // The thread ends without releasing, which is what turns the mutex into an abandoned one.
  std::thread([&] { ASSERT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0); }).join();
  // Abandonment still hands over ownership, so this thread has to release it like any other hold.
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_ABANDONED_0);
  // The abandoned wait took ownership; the next one is ordinary.
  EXPECT_TRUE(ReleaseMutex(m));
  EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(m));

  HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  std::thread([&] { ASSERT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0); }).join();
  HANDLE hs[2] = {e, m};
  // The index is added to the abandoned code as it is to the ordinary one: the mutex is at
  // position 1, so the result is WAIT_ABANDONED_0 + 1.
  EXPECT_EQ(WaitForMultipleObjects(2, hs, FALSE, 0), WAIT_ABANDONED_0 + 1);
  EXPECT_TRUE(ReleaseMutex(m));
  CloseHandle(e);
  CloseHandle(m);
}

TEST(Mutex, BlockedWaiterSeesAbandonment) {
  VirtualClock clock;
  HANDLE m = CreateMutexA(nullptr, FALSE, nullptr);
  HANDLE go = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  std::thread owner([&] {
    WaitForSingleObject(m, INFINITE);
    WaitForSingleObject(go, INFINITE);
  });
  // The free mutex does not block the owner, so one blocked thread means it holds the mutex and is
  // waiting on go.
  ASSERT_TRUE(clock.WaitForBlocked(1));
  std::atomic<DWORD> r{kNotYet};
  std::thread waiter([&] {
    r = WaitForSingleObject(m, INFINITE);
    if (r == WAIT_ABANDONED_0) ReleaseMutex(m);
  });
  // The owner waits on go and the waiter on the mutex. Setting go lets the owner end while still
  // holding it, and that end must wake the waiter.
  ASSERT_TRUE(clock.WaitForBlocked(2));
  SetEvent(go);
  owner.join();
  waiter.join();
  EXPECT_EQ(r.load(), WAIT_ABANDONED_0);
  CloseHandle(go);
  CloseHandle(m);
}

// The 183 is ERROR_ALREADY_EXISTS: creating an existing name succeeds with a handle to the same
// object, so the last error is the only sign that it wasn't new.
TEST(Named, SameNameSameEventWith183) {
  HANDLE a = CreateEventA(nullptr, TRUE, FALSE, Name("qorhs-test-ev").c_str());
  ASSERT_NE(a, nullptr);
  // Nothing clears the last error beforehand, so the create call itself has to set it to success.
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  HANDLE b = CreateEventA(nullptr, FALSE, TRUE, Name("qorhs-test-ev").c_str());  // other arguments ignored
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // This call asked for a signalled auto-reset event, but the object keeps its original state and
  // kind.
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_TIMEOUT);
  SetEvent(a);
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);  // still manual-reset

  // The Local and Global prefixes lead to the same object as the bare name, and so does the
  // wide-character call.
  const std::string local = "Local\\" + Name("qorhs-test-ev");
  // Widening byte by byte is right here because the name is plain ASCII.
  const std::u16string wname(local.begin(), local.end());
  HANDLE c = CreateEventW(nullptr, FALSE, FALSE, reinterpret_cast<LPCWSTR>(wname.c_str()));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  HANDLE d = OpenEventA(EVENT_ALL_ACCESS, FALSE, ("Global\\" + Name("qorhs-test-ev")).c_str());
  ASSERT_NE(d, nullptr);
  ResetEvent(d);
  EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT);
  for (HANDLE h : {a, b, c, d}) CloseHandle(h);

  // The name goes with the last handle.
  SetLastError(0);
  EXPECT_EQ(OpenEventA(EVENT_ALL_ACCESS, FALSE, Name("qorhs-test-ev").c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

// The 6 is ERROR_INVALID_HANDLE. A name taken by a mutex gives that for both creating and opening
// an event, while a name nobody holds gives ERROR_FILE_NOT_FOUND.
TEST(Named, NameHeldByAnotherTypeFailsWith6) {
  HANDLE m = CreateMutexA(nullptr, FALSE, Name("qorhs-test-mx").c_str());
  ASSERT_NE(m, nullptr);
  SetLastError(0);
  EXPECT_EQ(CreateEventA(nullptr, FALSE, FALSE, Name("qorhs-test-mx").c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  SetLastError(0);
  EXPECT_EQ(OpenEventA(EVENT_ALL_ACCESS, FALSE, Name("qorhs-test-mx").c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  HANDLE m2 = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, Name("qorhs-test-mx").c_str());
  ASSERT_NE(m2, nullptr);
  SetLastError(0);
  EXPECT_EQ(OpenMutexA(MUTEX_ALL_ACCESS, FALSE, Name("qorhs-none").c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  CloseHandle(m2);
  CloseHandle(m);
}

TEST(Named, ExistingMutexGivesNoOwnership) {
  HANDLE a = CreateMutexA(nullptr, TRUE, Name("qorhs-test-own").c_str());
  std::thread([&] {
    // Asks for initial ownership, which is ignored for an existing mutex. It runs on a second
    // thread because the first one already owns it, and its release would succeed.
    HANDLE b = CreateMutexA(nullptr, TRUE, Name("qorhs-test-own").c_str());
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    SetLastError(0);
    EXPECT_FALSE(ReleaseMutex(b));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
    CloseHandle(b);
  }).join();
  EXPECT_TRUE(ReleaseMutex(a));
  CloseHandle(a);
}

// A name another holder keeps locked machine-wide (here a second lock on the
// same name, as another process would take it) exists for CreateMutexA; once
// that holder lets go the name can be created with ownership.
TEST(Named, MutexNameHeldElsewhereExistsUntilReleased) {
  const std::string name = "qorhs-test-machine-" + std::to_string(GetCurrentProcessId());
  const int other = plat::machinelock::Take(name);
  ASSERT_GE(other, 0);
  // Refused with -2 although the same process holds it, so a second Take here can stand in for
  // another process.
  EXPECT_EQ(plat::machinelock::Take(name), -2);
  SetLastError(0);
  HANDLE a = CreateMutexA(nullptr, TRUE, name.c_str());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // The handle is valid but gives no ownership, because the name's lock is held elsewhere.
  EXPECT_FALSE(ReleaseMutex(a));
  // Closed before the other lock is released, so that the next create has to make the mutex anew
  // instead of finding this one still open.
  CloseHandle(a);
  plat::machinelock::Release(other);
  SetLastError(0);
  HANDLE b = CreateMutexA(nullptr, TRUE, name.c_str());
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  // Held by this process now: the name's lock is taken.
  EXPECT_EQ(plat::machinelock::Take(name), -2);
  EXPECT_TRUE(ReleaseMutex(b));
  CloseHandle(b);
  // Releasing and closing the mutex must also give up the machine-wide lock, or this would return
  // -2.
  const int again = plat::machinelock::Take(name);
  EXPECT_GE(again, 0);
  plat::machinelock::Release(again);
}

TEST(Wait, ManyThreadsHammerOneAutoEvent) {
  // Every set is consumed by exactly one wait: no lost or doubled hand-offs.
  HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  // Manual-reset, so one set at the end releases all four threads.
  HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  std::atomic<int> got{0};
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i)
    ts.emplace_back([&] {
      HANDLE hs[2] = {ev, done};
      while (WaitForMultipleObjects(2, hs, FALSE, INFINITE) == WAIT_OBJECT_0) ++got;
    });
  // Sets the event 2000 times, waiting each time until the count has passed i. Without that pause
  // two sets could merge into one and the total would fall short.
  for (int i = 0; i < kThreads * kEach; ++i) {
    SetEvent(ev);
    while (got.load() <= i) std::this_thread::yield();
  }
  SetEvent(done);
  for (auto& t : ts) t.join();
  // A lost hand-off would hang the loop above, while a doubled one would push the count past 2000.
  EXPECT_EQ(got.load(), kThreads * kEach);
  CloseHandle(ev);
  CloseHandle(done);
}

}  // namespace
