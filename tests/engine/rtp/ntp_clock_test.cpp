// The default clock's NTP time against the system time. Kept apart from the
// virtual-clock tests: the clock's time base is taken once per process.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "engine/rtp/rtp_utility.h"

namespace {

TEST(DefaultClock, NtpTimeIsTheSystemTime) {
  vox::DefaultClock* clock = vox::DefaultClock::Create();
  ASSERT_NE(clock, nullptr);
  for (int i = 0; i < 3; ++i) {
    uint32_t secs = 0, frac = 0;
    clock->NowNtp(secs, frac);
    const int64_t unix = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    EXPECT_LE(std::llabs(static_cast<int64_t>(secs - 2208988800u) - unix), 1);
  }
  delete clock;
}

}  // namespace
