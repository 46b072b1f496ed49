/*
 * Checks on a virtual clock that the module comes due 1000 ms after its creation or its last
 * Process, also across the wrap of the 32-bit tick count, and that it serves one observer at a
 * time. The clock is created before the module in each test, because the module's period starts at
 * its construction.
 */
#include "engine/voice/monitor_module.h"

#include <gtest/gtest.h>
#include <plat/testing/clock.h>

namespace vox {
namespace monitor_module_test {

using plat::testing::VirtualClock;

struct CountingObserver : MonitorObserver {
  void OnPeriodicProcess() override { ++calls; }
  int calls = 0;
};

TEST(MonitorModule, DueEveryThousandMilliseconds) {
  VirtualClock clock(5000);
  MonitorModule module;
  EXPECT_EQ(module.TimeUntilNextProcess(), 1000);
  clock.Advance(400);
  EXPECT_EQ(module.TimeUntilNextProcess(), 600);
  clock.Advance(600);
  EXPECT_EQ(module.TimeUntilNextProcess(), 0);
  clock.Advance(30);
  // 1030 ms have passed, so 1000 - 1030 = -30: a late module reports by how much and does not stop
  // at 0.
  EXPECT_EQ(module.TimeUntilNextProcess(), -30);
  EXPECT_EQ(module.Process(), 0);  // no observer: only the time is recorded
  // The new period runs from the call, not from the missed deadline, so the 30 ms are not caught
  // up.
  EXPECT_EQ(module.TimeUntilNextProcess(), 1000);
  EXPECT_EQ(module.ChangeUniqueId(77), 0);
}

TEST(MonitorModule, AcrossTheTickWrap) {
  // 0xFFFFFF00 is 256 ms before the 32-bit wrap, which leaves 1000 - 256 = 744 ms afterwards.
  VirtualClock clock(0xFFFFFF00ull);
  MonitorModule module;
  clock.Advance(0x100);  // tick count wraps to 0
  EXPECT_EQ(module.TimeUntilNextProcess(), 1000 - 0x100);
  clock.Advance(1000 - 0x100);
  EXPECT_EQ(module.TimeUntilNextProcess(), 0);
}

TEST(MonitorModule, OneObserver) {
  VirtualClock clock;
  MonitorModule module;
  CountingObserver first, second;
  EXPECT_EQ(module.RegisterObserver(first), 0);
  // A second observer is refused, not swapped in; the first must be deregistered before another is
  // accepted.
  EXPECT_EQ(module.RegisterObserver(second), -1);
  module.Process();
  EXPECT_EQ(first.calls, 1);
  EXPECT_EQ(second.calls, 0);
  EXPECT_EQ(module.DeRegisterObserver(), 0);
  module.Process();
  EXPECT_EQ(first.calls, 1);
  EXPECT_EQ(module.RegisterObserver(second), 0);
  module.Process();
  EXPECT_EQ(second.calls, 1);
}

}  // namespace vox

}  // namespace monitor_module_test
