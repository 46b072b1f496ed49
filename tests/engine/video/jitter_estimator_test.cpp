// Jitter estimator, frame delay calculator and RTT filter.
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/video/frame_delay.h"
#include "engine/video/jitter_estimator.h"
#include "engine/video/rtt_filter.h"
#include "engine/voice/trace_capture.h"

namespace vox {
namespace jitter_estimator_test {

// Checks three receive-side timing classes by feeding them hand-computed inputs: frame delays from
// RTP timestamps, a jitter estimate from those delays and frame sizes, and a filtered round-trip
// time. The classes keep state between calls, so the order of updates is part of each scenario and
// separate scenarios start from new objects or a reset. The RTT averages are not read from the
// filter but parsed out of its captured trace text, so those tests also depend on the wording of
// the trace lines.
TEST(FrameDelayCalculatorTest, Cases) {
  struct Frame {
    uint32_t timestamp;
    int64_t arrivalMs;
    bool ok;
    int64_t delayMs;
  };
  struct Case {
    const char* name;
    std::vector<Frame> frames;
  };
  // Expected delays are the arrival difference minus the timestamp difference at 90 ticks per ms.
  // 3000 ticks are 33 ms, so an arrival 40 ms later gives 7 and one 20 ms later gives -13.
  const Case cases[] = {
      {"first frame gives 0", {{5000u, 1000, true, 0}}},
      {"one frame interval late by 7 ms", {{5000u, 1000, true, 0}, {8000u, 1040, true, 7}}},
      {"early frames give negative delays", {{5000u, 1000, true, 0}, {8000u, 1020, true, -13}}},
      {"forward wrap counts 0x200 ticks, 6 ms",
       {{0xFFFFFF00u, 1000, true, 0}, {0x00000100u, 1006, true, 0}, {0x00000100u + 900u, 1020, true, 4}}},
      {"reordered frame gives no sample and is not kept",
       {{5000u, 1000, true, 0}, {4000u, 1010, false, 0}, {8000u, 1040, true, 7}}},
      {"backward wrap gives no sample", {{0x00000100u, 1000, true, 0}, {0xFFFFFF00u, 1010, false, 0}}},
      {"equal timestamps give the arrival difference", {{5000u, 1000, true, 0}, {5000u, 1012, true, 12}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameDelayCalculator calc;
    int i = 0;
    for (const Frame& f : c.frames) {
      // The odd start value proves that the call writes the delay even when it returns false,
      // since rejected frames expect 0.
      int64_t delay = 12345;
      EXPECT_EQ(f.ok, calc.CalculateDelay(f.timestamp, delay, f.arrivalMs)) << i;
      EXPECT_EQ(f.delayMs, delay) << i;
      ++i;
    }
  }
}

TEST(FrameDelayCalculatorTest, ResetForgetsThePreviousFrame) {
  FrameDelayCalculator calc;
  int64_t delay = 0;
  calc.CalculateDelay(5000u, delay, 1000);
  calc.Reset(2000);
  // Timestamp 1000 lies behind 5000 and would be refused as reordered if the earlier frame were
  // still remembered.
  EXPECT_TRUE(calc.CalculateDelay(1000u, delay, 3000));
  EXPECT_EQ(0, delay);
}

TEST(JitterEstimatorTest, FirstFrameOnlyPrimesTheSizeStatistics) {
  JitterEstimator quiet(1, 1);
  JitterEstimator loud(1, 1);
  // Delays of 0 and 5000 ms must leave both estimators equal, so the first frame's delay has no
  // effect.
  quiet.UpdateEstimate(0, 1000);
  loud.UpdateEstimate(5000, 1000);
  EXPECT_EQ(quiet.GetJitterEstimate(0), loud.GetJitterEstimate(0));
  // Size statistics moved: the maximum is 1000 against an average of 500.
  EXPECT_DOUBLE_EQ(500.0 / 64000.0 + 1.0, quiet.GetJitterEstimate(0));
  // A zero-sized frame is ignored altogether.
  JitterEstimator empty(1, 1);
  empty.UpdateEstimate(5000, 0);
  empty.UpdateEstimate(5000, 500);
  // A maximum of 500 equals the average of 500, so the size term is zero and only the constant 1.0
  // remains.
  EXPECT_DOUBLE_EQ(1.0, empty.GetJitterEstimate(0));
}

TEST(JitterEstimatorTest, EstimateStaysBetweenOneAndTenThousand) {
  {
    JitterEstimator est(1, 1);
    for (int i = 0; i < 100; ++i) est.UpdateEstimate(10000000, 1000);
    EXPECT_EQ(10000.0, est.GetJitterEstimate(0));
  }
  {
    JitterEstimator est(1, 1);
    for (int i = 0; i < 100; ++i) est.UpdateEstimate(0, 1000);
    EXPECT_DOUBLE_EQ(1.0, est.GetJitterEstimate(0));
  }
  // Seeded random delays, sizes and completeness.
  std::mt19937 rng(1234);
  for (int run = 0; run < 20; ++run) {
    JitterEstimator est(1, 1);
    for (int i = 0; i < 500; ++i) {
      const int64_t delay = static_cast<int64_t>(rng() % 200001) - 100000;
      const uint32_t size = static_cast<uint32_t>(rng() % 60000);
      // The random shifts spread the values over many magnitudes, so small delays and zero sizes
      // occur beside extreme ones. The flag is true in about a quarter of the calls.
      est.UpdateEstimate(delay >> (rng() % 17), size >> (rng() % 12), (rng() & 3) == 0);
      const double e = est.GetJitterEstimate(0);
      ASSERT_GE(e, 1.0) << run << " " << i;
      ASSERT_LE(e, 10000.0) << run << " " << i;
      ASSERT_TRUE(std::isfinite(e));
    }
  }
}

TEST(JitterEstimatorTest, RttCountsOnlyAfterThreeNackedFrames) {
  JitterEstimator est(1, 1);
  est.UpdateRtt(100);
  const double base = est.GetJitterEstimate(2.0);
  est.FrameNacked();
  est.FrameNacked();
  EXPECT_DOUBLE_EQ(base, est.GetJitterEstimate(2.0));
  est.FrameNacked();
  EXPECT_DOUBLE_EQ(base + 200.0, est.GetJitterEstimate(2.0));
  est.FrameNacked();
  // Base was read with multiplier 2.0, yet it still fits here with 1.0: the multiplier scales only
  // the RTT term, 1.0 x 100 ms.
  EXPECT_DOUBLE_EQ(base + 100.0, est.GetJitterEstimate(1.0));
  est.ResetNackCount();
  EXPECT_DOUBLE_EQ(base, est.GetJitterEstimate(2.0));
  est.FrameNacked();
  est.FrameNacked();
  est.FrameNacked();
  est.Reset();  // the count and the RTT go with a reset
  est.FrameNacked();
  est.FrameNacked();
  est.FrameNacked();
  // Three new nacks reach the threshold again, so getting base alone shows that the RTT of 100 was
  // forgotten.
  EXPECT_DOUBLE_EQ(base, est.GetJitterEstimate(2.0));
}

// The averages the filter traces after each update.
struct RttState {
  double avg;
  uint32_t max;
};

// Later matches overwrite earlier ones, so the result is the newest update of whichever filter
// traced last. The average stays -1 if nothing matched, which no expected value equals.
RttState LastState(vox::testing::TraceCapture& capture) {
  RttState s{-1, 0};
  for (const auto& l : capture.Lines()) {
    const auto at = l.text.find("RttFilter Update:");
    if (at == std::string::npos) continue;
    unsigned sample = 0, max = 0;
    double var = 0;
    if (std::sscanf(l.text.c_str() + at, "RttFilter Update: sample=%u avgRtt=%lf varRtt=%lf maxRtt=%u", &sample,
                    &s.avg, &var, &max) == 4)
      s.max = max;
  }
  return s;
}

TEST(RttFilterTest, ZeroBeforeAnyOtherIsIgnoredAndLargeValuesAreCapped) {
  vox::testing::ScopedTraceCapture capture;
  RttFilter f(1, 1);
  f.Update(0);
  EXPECT_EQ(0, capture.Count("RttFilter Update"));
  EXPECT_EQ(0u, f.RttMs());
  f.Update(200);
  EXPECT_EQ(200u, f.RttMs());
  EXPECT_DOUBLE_EQ(200.0, LastState(capture).avg);
  f.Update(0);  // counted once a non-zero value was seen
  // The second counted sample weighs one half: (200 + 0) / 2 = 100.
  EXPECT_DOUBLE_EQ(100.0, LastState(capture).avg);

  RttFilter big(1, 2);
  big.Update(5000);
  EXPECT_EQ(3000u, big.RttMs());
}

TEST(RttFilterTest, JumpIsAcceptedAtTheFifthSample) {
  vox::testing::ScopedTraceCapture capture;
  RttFilter f(1, 1);
  for (int i = 0; i < 10; ++i) f.Update(1000);
  ASSERT_DOUBLE_EQ(1000.0, LastState(capture).avg);
  const uint32_t jump[5] = {100, 140, 110, 130, 120};
  for (int i = 0; i < 4; ++i) {
    f.Update(jump[i]);
    EXPECT_DOUBLE_EQ(1000.0, LastState(capture).avg) << i;
    EXPECT_EQ(1000u, f.RttMs()) << i;
  }
  EXPECT_EQ(0, capture.Count("Detected an RTT jump"));
  f.Update(jump[4]);
  EXPECT_EQ(1, capture.Count("Detected an RTT jump"));
  // The filter restarts from the five held-back samples alone: their mean is 600 / 5 = 120 and
  // their maximum 140, with nothing left of the old 1000.
  EXPECT_DOUBLE_EQ(120.0, LastState(capture).avg);
  EXPECT_EQ(140u, f.RttMs());
}

TEST(RttFilterTest, JumpsInAlternatingDirectionsAreNotAccepted) {
  vox::testing::ScopedTraceCapture capture;
  RttFilter f(1, 1);
  for (int i = 0; i < 10; ++i) f.Update(1000);
  // The order is 100, 100, 2900, repeated, so no more than two samples in a row deviate the same
  // way and the five needed are never reached.
  for (int i = 0; i < 12; ++i) f.Update(i % 3 == 2 ? 2900 : 100);
  EXPECT_EQ(0, capture.Count("Detected an RTT jump"));
  EXPECT_DOUBLE_EQ(1000.0, LastState(capture).avg);
}

TEST(RttFilterTest, MaximumFollowsADriftAfterFiveSamples) {
  vox::testing::ScopedTraceCapture capture;
  RttFilter f(1, 1);
  for (int i = 0; i < 10; ++i) f.Update(100);
  f.Update(300);  // a lone high sample: kept as the maximum only
  EXPECT_EQ(300u, f.RttMs());
  for (int i = 0; i < 4; ++i) {
    f.Update(100);
    EXPECT_EQ(300u, f.RttMs()) << i;
  }
  EXPECT_EQ(0, capture.Count("Detected an RTT drift"));
  // The 300 itself does not count towards the five, otherwise the drift would have shown one
  // sample earlier. The new maximum comes from the recent samples, all 100.
  f.Update(100);
  EXPECT_EQ(1, capture.Count("Detected an RTT drift"));
  EXPECT_EQ(100u, f.RttMs());
}

}  // namespace jitter_estimator_test
}  // namespace vox
