// The clock steps of the device tests: a stop's time-out on the clock does
// not pass while the thread told to end is still busy in real time, as it is
// on a loaded machine.
#include "tests/engine/device/clock_steps.h"

#include <gtest/gtest.h>
#include <plat/testing/clock.h>
#include <plat/thread.h>
#include <plat/wait.h>

#include <chrono>
#include <thread>

namespace vox::clock_steps {
namespace {

struct SlowEnder {
  HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  // Waits on the clock for its stop, then takes 300 ms of real time to end.
  static DWORD Run(LPVOID self) {
    WaitForSingleObject(static_cast<SlowEnder*>(self)->stop, INFINITE);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return 0;
  }
};

TEST(ClockSteps, AStopWaitsForAThreadThatIsSlowToEnd) {
  plat::testing::VirtualClock clock;
  SlowEnder ender;
  HANDLE thread = CreateThread(nullptr, 0, &SlowEnder::Run, &ender, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  ASSERT_TRUE(Quiet(clock));
  // The stop gives the thread 100 ms on the clock: ten steps.
  const int32_t result = WhileAdvancing(clock, [&] {
    SetEvent(ender.stop);
    return static_cast<int32_t>(WaitForSingleObject(thread, 100));
  });
  EXPECT_EQ(result, static_cast<int32_t>(WAIT_OBJECT_0));
  EXPECT_LT(clock.NowNs(), (1000u + 100u) * 1000000u) << "the time-out passed on the clock";
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  CloseHandle(ender.stop);
}

}  // namespace
}  // namespace vox::clock_steps
