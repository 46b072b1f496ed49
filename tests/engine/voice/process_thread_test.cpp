/*
 * Tests the thread that calls registered modules when they come due. With a virtual clock, time
 * stands still until the test moves it: WaitForBlocked waits until the process thread has finished
 * its pass and sleeps, and AdvanceToNextDeadline then jumps to the moment it sleeps for, so call
 * times can be compared exactly. Where the thread runs freely, Eventually waits for a result
 * instead. The process thread does not own its modules, so they are deregistered before they end,
 * or outlive it.
 */
#include "engine/voice/process_thread.h"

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

#include "engine/voice/module.h"
#include "engine/voice/monitor_module.h"
#include "engine/voice/trace_capture.h"

namespace vox {
namespace {

using plat::testing::VirtualClock;

using qorhs::testing::Eventually;

// Due every period after its last call (or its creation), on the platform clock.
class PeriodicModule : public Module {
 public:
  // Reads the clock, so a virtual clock must exist before the module is created.
  explicit PeriodicModule(int32_t periodMs) : period_(periodMs), last_(timeGetTime()) {}
  int32_t ChangeUniqueId(int32_t) override { return 0; }
  int32_t TimeUntilNextProcess() override {
    ++queries_;
    // Computed unsigned and cast last, which gives a negative result for a late module and stays
    // right when the tick count wraps. Created at 10000 with a period of 30, at 10035 it returns
    // -5.
    return static_cast<int32_t>(last_ + static_cast<uint32_t>(period_) - timeGetTime());
  }
  int32_t Process() override {
    // The lock is for `calls_`, which the test reads from its own thread; Calls returns a copy for
    // the same reason.
    std::lock_guard<std::mutex> lock(mutex_);
    last_ = timeGetTime();
    calls_.push_back(last_);
    return 0;
  }
  std::vector<uint32_t> Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  int queries() const { return queries_.load(); }

 private:
  int32_t period_;
  uint32_t last_;
  std::atomic<int> queries_{0};
  std::mutex mutex_;
  std::vector<uint32_t> calls_;
};

// Always due; counts calls and notices calls after it was deregistered.
class BusyModule : public Module {
 public:
  int32_t ChangeUniqueId(int32_t) override { return 0; }
  int32_t TimeUntilNextProcess() override {
    // The test sets `gone` after DeRegisterModule has returned, so a query counted here came too
    // late. Process checks as well, since the thread may touch a module through either method.
    if (gone) ++lateCalls;
    return 0;
  }
  int32_t Process() override {
    if (gone) ++lateCalls;
    ++calls;
    return 0;
  }
  std::atomic<bool> gone{false};
  std::atomic<int> calls{0};
  std::atomic<int> lateCalls{0};
};

// Records when the monitor module calls it.
class TimeObserver : public MonitorObserver {
 public:
  void OnPeriodicProcess() override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(timeGetTime());
  }
  std::vector<uint32_t> Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::vector<uint32_t> calls_;
};

// Create returns a bare pointer that the caller must delete; the unique_ptr takes that over.
std::unique_ptr<ProcessThread> MakeProcessThread() { return std::unique_ptr<ProcessThread>(ProcessThread::Create()); }

TEST(ProcessThread, ModulesOf30And1000msAreCalledAtTheirPeriods) {
  VirtualClock clock(10000);
  auto pt = MakeProcessThread();
  ASSERT_NE(pt, nullptr);
  PeriodicModule fast(30);
  MonitorModule slow;  // due once a second
  TimeObserver observer;
  ASSERT_EQ(slow.RegisterObserver(observer), 0);
  ASSERT_EQ(pt->RegisterModule(&fast), 0);
  ASSERT_EQ(pt->RegisterModule(&slow), 0);
  ASSERT_EQ(pt->Start(), 0);
  // The wait comes before each jump: if the clock moved while the thread was still in its pass,
  // modules would record a later time than the one they were due at.
  while (timeGetTime() < 13000) {
    ASSERT_TRUE(clock.WaitForBlocked(1));
    ASSERT_TRUE(clock.AdvanceToNextDeadline());
  }
  ASSERT_TRUE(clock.WaitForBlocked(1));  // the last pass is done
  EXPECT_EQ(pt->Stop(), 0);

  std::vector<uint32_t> expectedFast, expectedSlow = {11000, 12000, 13000};
  // 10030 to 13000 in steps of 30 are 100 calls. At 13000 both modules are due in the same pass.
  for (uint32_t t = 10030; t <= 13000; t += 30) expectedFast.push_back(t);
  EXPECT_EQ(fast.Calls(), expectedFast);
  EXPECT_EQ(observer.Calls(), expectedSlow);
  EXPECT_EQ(pt->DeRegisterModule(&fast), 0);
  EXPECT_EQ(pt->DeRegisterModule(&slow), 0);
}

// Channels' modules of one period, created a millisecond apart, are called
// together after the first pass: the thread wakes once per period for all of
// them (not once per module), each module at least once per period and never
// more than 2 ms before it is due.
TEST(ProcessThread, ModulesOfOnePeriodShareTheThreadsWakeUps) {
  VirtualClock clock(20000);
  auto pt = MakeProcessThread();
  ASSERT_NE(pt, nullptr);
  constexpr int kModules = 5;
  std::vector<std::unique_ptr<PeriodicModule>> modules;
  for (int i = 0; i < kModules; ++i) {
    modules.push_back(std::make_unique<PeriodicModule>(5));
    ASSERT_EQ(pt->RegisterModule(modules.back().get()), 0);
    // The modules are created at 20000 to 20004 and so fall due at 20005 to 20009. The last step
    // brings the clock to 20005, so the first one is due as the thread starts.
    clock.Advance(1);
  }
  ASSERT_EQ(pt->Start(), 0);
  int wakes = 0;
  while (timeGetTime() < 21000) {
    ASSERT_TRUE(clock.WaitForBlocked(1));
    ASSERT_TRUE(clock.AdvanceToNextDeadline());
    // Each jump to a deadline ends one wait of the thread, so this counts its wake-ups.
    ++wakes;
  }
  ASSERT_TRUE(clock.WaitForBlocked(1));
  EXPECT_EQ(pt->Stop(), 0);
  // A second of 5 ms periods: 200 wakes and a few while the phases meet
  // (one wake per module and millisecond would be 1000).
  EXPECT_LE(wakes, 205);
  // From 20005 to 21000 there are 995 ms, or 199 periods of 5 ms, each of which needs a wake-up.
  EXPECT_GE(wakes, 199);
  for (auto& m : modules) {
    const std::vector<uint32_t> calls = m->Calls();
    ASSERT_GE(calls.size(), 200u);
    for (size_t i = 1; i < calls.size(); ++i) {
      // A module may be called up to 2 ms early to share a wake-up, which gives gaps of 3 to 5 ms;
      // a longer gap would mean a missed period.
      EXPECT_GE(calls[i] - calls[i - 1], 3u) << "call " << i;
      EXPECT_LE(calls[i] - calls[i - 1], 5u) << "call " << i;
    }
    EXPECT_EQ(pt->DeRegisterModule(m.get()), 0);
  }
}

TEST(ProcessThread, WithoutModulesTheThreadWakesEvery100ms) {
  VirtualClock clock(1000);
  auto pt = MakeProcessThread();
  ASSERT_EQ(pt->Start(), 0);
  for (uint32_t expected = 1100; expected <= 1500; expected += 100) {
    ASSERT_TRUE(clock.WaitForBlocked(1));
    ASSERT_TRUE(clock.AdvanceToNextDeadline());
    EXPECT_EQ(timeGetTime(), expected);
  }
  ASSERT_TRUE(clock.WaitForBlocked(1));
  EXPECT_EQ(pt->Stop(), 0);
}

TEST(ProcessThread, RegistrationWakesTheThreadAtOnce) {
  VirtualClock clock(1000);
  auto pt = MakeProcessThread();
  ASSERT_EQ(pt->Start(), 0);
  ASSERT_TRUE(clock.WaitForBlocked(1));  // waiting until 1100
  // Moves to 1050, in the middle of a wait that ends at 1100. The new module is due at 1080, so it
  // can be on time only if registration breaks that wait.
  clock.Advance(50);
  PeriodicModule module(30);  // due at 1080
  ASSERT_EQ(pt->RegisterModule(&module), 0);
  // Without this, WaitForBlocked could still see the old wait, and the next deadline would be 1100
  // instead of 1080.
  ASSERT_TRUE(Eventually([&] { return module.queries() >= 1; }));  // a new pass looked at it
  ASSERT_TRUE(clock.WaitForBlocked(1));
  ASSERT_TRUE(clock.AdvanceToNextDeadline());
  EXPECT_EQ(timeGetTime(), 1080u);
  ASSERT_TRUE(clock.WaitForBlocked(1));
  EXPECT_EQ(module.Calls(), std::vector<uint32_t>{1080});
  EXPECT_EQ(pt->Stop(), 0);
  pt->DeRegisterModule(&module);
}

TEST(ProcessThread, DueModuleIsCalledOnEveryPassWithoutWaiting) {
  VirtualClock clock;  // time never moves in this test
  auto pt = MakeProcessThread();
  BusyModule module;
  ASSERT_EQ(pt->RegisterModule(&module), 0);
  ASSERT_EQ(pt->Start(), 0);
  // The frozen clock would never end a timed wait, so reaching more than 50 calls shows that the
  // thread does not sleep while a module is due.
  ASSERT_TRUE(Eventually([&] { return module.calls.load() > 50; }));
  EXPECT_EQ(pt->Stop(), 0);
  EXPECT_EQ(pt->DeRegisterModule(&module), 0);
}

TEST(ProcessThread, RegistrationErrorsAndCounts) {
  testing::ScopedTraceCapture capture;
  auto pt = MakeProcessThread();
  PeriodicModule a(10), b(10);
  EXPECT_EQ(pt->RegisterModule(&a), 0);
  // A duplicate is refused and leaves the count alone, which is why no trace line below mentions 3
  // modules.
  EXPECT_EQ(pt->RegisterModule(&a), -1);
  EXPECT_EQ(pt->RegisterModule(&b), 0);
  EXPECT_EQ(pt->DeRegisterModule(&a), 0);
  EXPECT_EQ(pt->DeRegisterModule(&a), -1);
  EXPECT_EQ(pt->DeRegisterModule(&b), 0);
  EXPECT_EQ(capture.Count("number of registered modules has increased to 1"), 1);
  EXPECT_EQ(capture.Count("number of registered modules has increased to 2"), 1);
  EXPECT_EQ(capture.Count("number of registered modules has increased to 3"), 0);
  EXPECT_EQ(capture.Count("number of registered modules has decreased to 1"), 1);
  EXPECT_EQ(capture.Count("number of registered modules has decreased to 0"), 1);
  // Deleted while the capture is active, so that its last trace lines are counted. Its module list
  // is empty by now, so no leak warning may appear.
  pt.reset();
  EXPECT_EQ(capture.Count("vox::ProcessThreadImpl::~ProcessThreadImpl deleted"), 1);
  EXPECT_EQ(capture.Count("Potential memory leak in ListWrapper"), 0);
}

TEST(ProcessThread, DestroyedWithModulesWarns) {
  testing::ScopedTraceCapture capture;
  // Declared outside the block so that the module outlives the thread object, which still lists it
  // when destroyed.
  PeriodicModule a(10);
  {
    auto pt = MakeProcessThread();
    EXPECT_EQ(capture.Count("vox::ProcessThreadImpl::ProcessThreadImpl created"), 1);
    pt->RegisterModule(&a);
  }
  EXPECT_EQ(capture.Count("Potential memory leak in ListWrapper"), 1);
}

TEST(ProcessThread, StartStopCycles) {
  VirtualClock clock;  // Stop must not need any time to pass
  auto pt = MakeProcessThread();
  EXPECT_EQ(pt->Stop(), 0);  // never started
  // Three rounds show that a stopped thread can be started again; within each, a second Start is
  // refused while the thread runs.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(pt->Start(), 0);
    EXPECT_EQ(pt->Start(), -1);
    EXPECT_EQ(pt->Stop(), 0);
  }
}

TEST(ProcessThread, RegisteringAndRemovingWhileRunningIsSafe) {
  auto pt = MakeProcessThread();
  // Always due, so the thread goes through its module list without pause and registrations meet it
  // in the middle of a pass.
  BusyModule resident;
  ASSERT_EQ(pt->RegisterModule(&resident), 0);
  ASSERT_EQ(pt->Start(), 0);
  for (int i = 0; i < 300; ++i) {
    // Lives for one round on the stack, so DeRegisterModule must not return while the thread is
    // still inside one of its calls, or the thread would use a destroyed object.
    BusyModule transient;
    ASSERT_EQ(pt->RegisterModule(&transient), 0);
    // Every third round waits until the module has been called; the others may remove it before
    // its first call, so both cases are covered.
    if (i % 3 == 0) {
      ASSERT_TRUE(Eventually([&] { return transient.calls.load() > 0; }));
    }
    ASSERT_EQ(pt->DeRegisterModule(&transient), 0);
    transient.gone = true;  // any call from now on is a fault
    // Gives the process thread a chance to make a late call before the count is read.
    std::this_thread::yield();
    EXPECT_EQ(transient.lateCalls.load(), 0);
  }
  EXPECT_EQ(pt->Stop(), 0);
  EXPECT_EQ(pt->DeRegisterModule(&resident), 0);
  EXPECT_GT(resident.calls.load(), 0);
}

}  // namespace
}  // namespace vox
