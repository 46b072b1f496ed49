// Receive time estimator: start-up extrapolation, learning the line, the
// reset after a long gap, timestamp wraps and the change detector.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>
#include <plat/testing/clock.h>

#include "engine/video/receive_time_estimator.h"

namespace vox {
namespace receive_time_estimator_test {

using plat::testing::VirtualClock;

TEST(ReceiveTimeEstimatorTest, StartUpUsesNinetyTicksPerMs) {
  VirtualClock vclock(5000);
  VideoCodingClock clock;
  ReceiveTimeEstimator est(&clock, 1, 1);
  EXPECT_EQ(-1, est.ExtrapolateLocalTime(1234u));
  vclock.Advance(40);
  est.Update(clock.NowMs(), 1234u, false);
  EXPECT_EQ(5040, est.ExtrapolateLocalTime(1234u));
  EXPECT_EQ(5041, est.ExtrapolateLocalTime(1234u + 90u));
  EXPECT_EQ(5051, est.ExtrapolateLocalTime(1234u + 990u));
}

TEST(ReceiveTimeEstimatorTest, LearnsTheLineAndStartsOverAfterTenSilentSeconds) {
  VirtualClock vclock(1000);
  VideoCodingClock clock;
  ReceiveTimeEstimator est(&clock, 1, 1);
  // A sender whose clock runs at 45 ticks per ms.
  uint32_t ts = 7000;
  for (int i = 0; i < 200; ++i) {
    est.Update(clock.NowMs(), ts, false);
    vclock.Advance(33);
    ts += 45 * 33;
  }
  const int64_t now = clock.NowMs();
  EXPECT_NEAR(now + 200, est.ExtrapolateLocalTime(ts + 45 * 200), 2);

  // More than ten seconds without a frame: the slope returns to 90 ticks per
  // ms, so a line of 90 ticks per ms fits exactly.
  vclock.Advance(10001);
  const int64_t start = clock.NowMs();
  est.Update(start, ts, false);
  vclock.Advance(33);
  est.Update(clock.NowMs(), ts + 90 * 33, false);
  EXPECT_EQ(start + 100, est.ExtrapolateLocalTime(ts + 9000));
  EXPECT_EQ(start + 1000, est.ExtrapolateLocalTime(ts + 90000));
}

TEST(ReceiveTimeEstimatorTest, TimestampWrapKeepsTimesIncreasing) {
  VirtualClock vclock(1000);
  VideoCodingClock clock;
  ReceiveTimeEstimator est(&clock, 1, 1);
  // 33 ms apart, then the step 0xFFFFFF00 -> 0x00000100 (512 ticks, 6 ms).
  std::vector<std::pair<uint32_t, int64_t>> frames;
  for (int i = 6; i >= 1; --i) frames.push_back({0xFFFFFF00u - 2970u * static_cast<uint32_t>(i), 33});
  frames.push_back({0xFFFFFF00u, 33});
  frames.push_back({0x00000100u, 6});
  for (uint32_t i = 1; i <= 6; ++i) frames.push_back({0x00000100u + 2970u * i, 33});
  int64_t last = -1;
  for (const auto& [ts, gapMs] : frames) {
    vclock.Advance(static_cast<uint64_t>(gapMs));
    est.Update(clock.NowMs(), ts, false);
    const int64_t t = est.ExtrapolateLocalTime(ts);
    EXPECT_GT(t, last) << std::hex << ts;
    EXPECT_NEAR(clock.NowMs(), t, 2) << std::hex << ts;
    last = t;
  }
  // A timestamp a second past the last maps a second later.
  EXPECT_NEAR(last + 1000, est.ExtrapolateLocalTime(frames.back().first + 90000u), 2);
}

TEST(ReceiveTimeEstimatorTest, TimestampsAcrossAnUnseenWrapMapNearby) {
  VirtualClock vclock(1000);
  VideoCodingClock clock;
  ReceiveTimeEstimator est(&clock, 1, 1);
  for (uint32_t i = 10; i >= 1; --i) {
    vclock.Advance(33);
    est.Update(clock.NowMs(), 0xFFFFFF00u - 2970u * i, false);
  }
  vclock.Advance(33);
  est.Update(clock.NowMs(), 0xFFFFFF00u, false);
  const int64_t now = clock.NowMs();
  // Not learnt yet: the frames just past the wrap.
  EXPECT_NEAR(now + 6, est.ExtrapolateLocalTime(0x00000100u), 2);
  EXPECT_NEAR(now + 39, est.ExtrapolateLocalTime(0x00000100u + 2970u), 2);
  // Once the wrap is learnt, a late frame from before it maps back there.
  vclock.Advance(6);
  est.Update(clock.NowMs(), 0x00000100u, false);
  EXPECT_NEAR(now - 33, est.ExtrapolateLocalTime(0xFFFFFF00u - 2970u), 2);
}

TEST(ReceiveTimeChangeDetectorTest, Cases) {
  struct Case {
    const char* name;
    std::vector<double> pattern;  // repeated
    int firstAlarm;               // 0: none in 10,000 updates
  };
  const Case cases[] = {
      {"residuals of 7000 alarm at the 151st update", {7000}, 151},
      {"larger residuals count as 7000", {1e9}, 151},
      {"negative side", {-7000}, 151},
      {"negative larger residuals count as -7000", {-50000}, 151},
      {"6600 never", {6600}, 0},
      {"-6600 never", {-6600}, 0},
      {"alternating within the drift never", {6600, -6600, 3000, -3000}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiveTimeChangeDetector d;
    int first = 0;
    for (int i = 0; i < 10000 && first == 0; ++i)
      if (d.Update(c.pattern[static_cast<size_t>(i) % c.pattern.size()], -1)) first = i + 1;
    EXPECT_EQ(c.firstAlarm, first);
  }
}

TEST(ReceiveTimeChangeDetectorTest, SumsRestartAfterAnAlarm) {
  ReceiveTimeChangeDetector d;
  for (int i = 0; i < 150; ++i) ASSERT_FALSE(d.Update(7000, -1)) << i;
  EXPECT_TRUE(d.Update(7000, -1));
  for (int i = 0; i < 150; ++i) ASSERT_FALSE(d.Update(7000, -1)) << i;
  EXPECT_TRUE(d.Update(7000, -1));
}

}  // namespace receive_time_estimator_test
}  // namespace vox
