// The default clock's NTP time against the system time. The clock's time
// base is taken once per process, maybe from a virtual clock that an earlier
// test installed: the check runs in a fresh copy of this program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "engine/rtp/rtp_utility.h"

namespace {

TEST(DefaultClock, NtpTimeIsTheSystemTime) {
  if (!std::getenv("QORHS_NTP_CLOCK_CHILD")) {
    char self[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    const std::string command = std::string("QORHS_NTP_CLOCK_CHILD=1 QORHS_TEST_KEEP_ENV=1 timeout 60 '") + self +
                                "' --gtest_filter=DefaultClock.NtpTimeIsTheSystemTime >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << "the check failed in a fresh process";
    return;
  }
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
