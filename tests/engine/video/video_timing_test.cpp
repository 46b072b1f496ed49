// Timing of the receive path: target and current delay, render times and
// waiting times, on the virtual clock; and a seeded simulation of a 30 fps
// stream through the jitter estimator and the timing.
#include <cmath>
#include <cstdint>
#include <random>

#include <gtest/gtest.h>
#include <plat/testing/clock.h>

#include "engine/video/jitter_estimator.h"
#include "engine/video/video_timing.h"
#include "engine/voice/trace_capture.h"

namespace vox {
namespace video_timing_test {

using plat::testing::VirtualClock;

class VideoTimingTest : public ::testing::Test {
 protected:
  // The current delay, read through a render time while no packet was seen.
  int64_t CurrentDelay() { return timing_.RenderTimeMs(0u, clock_.NowMs()) - clock_.NowMs(); }
  // Two decodes of the given time: the first after a reset is not counted.
  void DecodeTwice(int64_t ms) {
    const int64_t now = clock_.NowMs();
    timing_.StopDecodeTimer(1u, now - ms, now);
    timing_.StopDecodeTimer(2u, now - ms, now);
  }

  VirtualClock vclock_{100000};
  VideoCodingClock clock_;
  VideoTiming timing_{&clock_, 1, 1};
};

TEST_F(VideoTimingTest, TargetIsRequiredPlusDecodePlusRenderDelay) {
  EXPECT_EQ(10u, timing_.TargetVideoDelay());
  DecodeTwice(25);
  EXPECT_EQ(35u, timing_.TargetVideoDelay());
  timing_.SetRenderDelay(30);
  EXPECT_EQ(55u, timing_.TargetVideoDelay());
  timing_.SetRequiredDelay(100);
  EXPECT_EQ(155u, timing_.TargetVideoDelay());
  timing_.Reset();
  EXPECT_EQ(10u, timing_.TargetVideoDelay());
  DecodeTwice(25);
  EXPECT_EQ(35u, timing_.TargetVideoDelay());
  timing_.ResetDecodeTime();
  EXPECT_EQ(10u, timing_.TargetVideoDelay());
}

TEST_F(VideoTimingTest, CurrentDelayMovesAtMostOneHundredMsPerSecondOfVideo) {
  timing_.SetRequiredDelay(50);
  timing_.UpdateCurrentDelay(90000u);
  EXPECT_EQ(60, CurrentDelay());  // the first update takes the target
  timing_.SetRequiredDelay(350);
  timing_.UpdateCurrentDelay(180000u);
  EXPECT_EQ(160, CurrentDelay());
  timing_.UpdateCurrentDelay(270000u);
  EXPECT_EQ(260, CurrentDelay());
  timing_.UpdateCurrentDelay(360000u);
  EXPECT_EQ(360, CurrentDelay());  // reached
  timing_.SetRequiredDelay(340);
  timing_.UpdateCurrentDelay(450000u);
  EXPECT_EQ(350, CurrentDelay());  // falls too
  // The minimum total delay is a floor of the target.
  timing_.SetMinimumTotalDelay(400);
  timing_.UpdateCurrentDelay(540000u);
  EXPECT_EQ(400, CurrentDelay());
}

TEST_F(VideoTimingTest, ChangesBelowOneMsArePostponed) {
  timing_.UpdateCurrentDelay(9000u);
  ASSERT_EQ(10, CurrentDelay());
  timing_.SetRequiredDelay(300);
  timing_.UpdateCurrentDelay(9450u);  // 5 ms: nothing, not even the timestamp
  EXPECT_EQ(10, CurrentDelay());
  timing_.UpdateCurrentDelay(9900u);  // 10 ms since 9000: 1 ms allowed
  EXPECT_EQ(11, CurrentDelay());
}

TEST_F(VideoTimingTest, TimestampWrap) {
  timing_.UpdateCurrentDelay(0xFFFFFF00u);
  timing_.SetRequiredDelay(300);
  timing_.UpdateCurrentDelay(0x10u);  // 0x110 ticks: below 1 ms
  EXPECT_EQ(10, CurrentDelay());
  timing_.UpdateCurrentDelay(0xFFF0u);  // 0xFFF0 + 0x100 ticks = 73 ms allowed
  EXPECT_EQ(10 + 73, CurrentDelay());
  // An older timestamp is a large unsigned step: the whole way at once.
  timing_.UpdateCurrentDelay(0x8000u);
  EXPECT_EQ(310, CurrentDelay());
}

TEST_F(VideoTimingTest, LateDecodeGrowsTheDelayUpToTheTarget) {
  timing_.UpdateCurrentDelay(9000u);
  timing_.SetRequiredDelay(100);
  const int64_t now = clock_.NowMs();
  // Decoding should start at render time - 10 ms render delay.
  timing_.UpdateCurrentDelay(now + 50, now + 35);  // early: nothing
  EXPECT_EQ(10, CurrentDelay());
  timing_.UpdateCurrentDelay(now + 50, now + 70);  // 30 ms late
  EXPECT_EQ(40, CurrentDelay());
  timing_.UpdateCurrentDelay(now + 50, now + 500);  // beyond the target
  EXPECT_EQ(110, CurrentDelay());
}

TEST_F(VideoTimingTest, RenderTimes) {
  const int64_t now = clock_.NowMs();
  timing_.UpdateCurrentDelay(9000u);
  EXPECT_EQ(now + 10, timing_.RenderTimeMs(12345u, now));  // no packet yet
  timing_.IncomingTimestamp(90000u, now);
  EXPECT_EQ(now + 10, timing_.RenderTimeMs(90000u, now));
  EXPECT_EQ(now + 2000 + 10, timing_.RenderTimeMs(90000u + 90u * 2000u, now));
  EXPECT_EQ(-1, timing_.RenderTimeMs(90000u + 90u * 2001u, now));

  // The dual path's timing maps timestamps through the same estimator.
  VideoTiming dual(&clock_, 1, 2, &timing_);
  dual.UpdateCurrentDelay(9000u);
  EXPECT_EQ(now + 900 + 10, dual.RenderTimeMs(90000u + 90u * 900u, now));
}

TEST_F(VideoTimingTest, MaxWaitingTime) {
  const int64_t now = clock_.NowMs();
  DecodeTwice(20);
  EXPECT_EQ(0u, timing_.MaxWaitingTime(now - 100, now));
  EXPECT_EQ(0u, timing_.MaxWaitingTime(now + 29, now));
  EXPECT_EQ(70u, timing_.MaxWaitingTime(now + 100, now));
}

TEST_F(VideoTimingTest, DecodeTimerReportsNegativeTimes) {
  vox::testing::ScopedTraceCapture capture;
  const int64_t now = clock_.NowMs();
  EXPECT_EQ(0, timing_.StopDecodeTimer(1u, now + 5, now));
  EXPECT_EQ(1, capture.Count("Codec timer error: -5"));
  EXPECT_EQ(1, capture.Count("Frame decoded: timeStamp=1 decTime=-5 maxDecTime=0"));
}

// 30 frames per second, equal sizes, frame delays drawn from a seeded
// Gaussian of standard deviation 40 ms.
TEST(ReceiveTimingSimulationTest, JitterEstimateAndDelayRise) {
  constexpr double kSigmaMs = 40.0;
  VirtualClock vclock(50000);
  VideoCodingClock clock;
  VideoTiming timing(&clock, 1, 1);
  JitterEstimator jitter(1, 1);
  std::mt19937 rng(20261214);
  auto gaussian = [&rng]() {
    // Box-Muller on the generator's raw output, the same on every library.
    const double u1 = (static_cast<double>(rng()) + 1.0) / 4294967297.0;
    const double u2 = static_cast<double>(rng()) / 4294967296.0;
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
  };
  const int64_t start = clock.NowMs();
  uint32_t timestamp = 0xFFF00000u;  // wraps during the run
  int frame = 0;
  uint32_t extra = 0;
  // One frame: arrival on the platform clock, a delay sample for the
  // estimator, the required delay from the estimate.
  auto step = [&]() {
    ++frame;
    timestamp += 3000u;
    const int64_t due = start + (frame * 100 + 2) / 3;
    vclock.Advance(static_cast<uint64_t>(due - clock.NowMs()));
    const int64_t now = clock.NowMs();
    timing.IncomingTimestamp(timestamp, now);
    jitter.UpdateEstimate(static_cast<int64_t>(std::lround(kSigmaMs * gaussian())), 1200);
    timing.SetRequiredDelay(static_cast<uint32_t>(std::lround(jitter.GetJitterEstimate(0))) + extra);
    timing.UpdateCurrentDelay(timestamp);
  };
  // The current delay: render time of the newest frame less its arrival.
  auto currentDelay = [&]() { return timing.RenderTimeMs(timestamp, clock.NowMs()) - clock.NowMs(); };

  for (int i = 0; i < 300; ++i) step();
  const double expected = std::max(2.33 * kSigmaMs - 30.0, 1.0);
  const double estimate = jitter.GetJitterEstimate(0);
  EXPECT_NEAR(expected, estimate, 0.2 * expected);
  EXPECT_NEAR(static_cast<double>(timing.TargetVideoDelay()), static_cast<double>(currentDelay()), 4.0);

  // The target rises by 500 ms; the delay follows by 3 ms per 3000-tick
  // frame, 90 ms per second at 30 fps, never faster than 100 ms per second.
  extra = 500;
  timing.SetRequiredDelay(static_cast<uint32_t>(std::lround(jitter.GetJitterEstimate(0))) + extra);
  int64_t last = currentDelay();
  int seconds = 0;
  while (std::llabs(static_cast<int64_t>(timing.TargetVideoDelay()) - currentDelay()) > 4 && seconds < 10) {
    for (int i = 0; i < 30; ++i) step();
    ++seconds;
    const int64_t now = currentDelay();
    if (static_cast<int64_t>(timing.TargetVideoDelay()) - now > 10) {
      EXPECT_GE(now - last, 88) << seconds;
      EXPECT_LE(now - last, 102) << seconds;
    }
    last = now;
  }
  EXPECT_GE(seconds, 5);
  EXPECT_LE(seconds, 6);
}

}  // namespace video_timing_test
}  // namespace vox
