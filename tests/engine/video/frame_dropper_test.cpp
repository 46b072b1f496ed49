// Exponential filter and frame dropper: smoothing, the drop patterns, key
// frame spreading and the bucket level, read from the dropper's debug trace.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/video/exp_filter.h"
#include "engine/video/frame_dropper.h"
#include "engine/voice/trace_capture.h"

namespace vox {
namespace frame_dropper_test {

struct FilterCase {
  const char* name;
  float alpha;
  float max;
  std::vector<std::pair<float, float>> samples;  // (exp, sample)
  float expected;
};

TEST(ExponentialFilterTest, Cases) {
  const FilterCase cases[] = {
      {"first sample is taken as it is", 0.9f, -1.0f, {{1.0f, 7.0f}}, 7.0f},
      {"one step", 0.9f, -1.0f, {{1.0f, 10.0f}, {1.0f, 0.0f}}, 9.0f},
      {"two steps at once weigh alpha squared", 0.5f, -1.0f, {{1.0f, 8.0f}, {2.0f, 0.0f}}, 2.0f},
      {"zero steps keep the value", 0.5f, -1.0f, {{1.0f, 8.0f}, {0.0f, 100.0f}}, 8.0f},
      {"ceiling", 0.5f, 0.96f, {{1.0f, 0.0f}, {1.0f, 1.0f}, {1.0f, 1.0f}, {1.0f, 1.0f}, {1.0f, 1.0f}, {1.0f, 1.0f}},
       0.96f},
      {"ceiling on the first sample", 0.5f, 3.0f, {{1.0f, 10.0f}}, 3.0f},
  };
  for (const FilterCase& c : cases) {
    ExponentialFilter f(c.alpha, c.max);
    EXPECT_EQ(f.Value(), ExponentialFilter::kEmpty) << c.name;
    for (const auto& [exp, sample] : c.samples) f.Apply(exp, sample);
    EXPECT_NEAR(f.Value(), c.expected, 1e-5f) << c.name;
  }
}

TEST(ExponentialFilterTest, ResetEmptiesAndKeepsTheCeiling) {
  ExponentialFilter f(0.9f, 5.0f);
  f.Apply(1.0f, 4.0f);
  f.Reset(0.5f);
  EXPECT_EQ(f.Value(), ExponentialFilter::kEmpty);
  f.Apply(1.0f, 2.0f);
  f.Apply(1.0f, 100.0f);
  EXPECT_FLOAT_EQ(f.Value(), 5.0f);
  f.Reset(0.5f);
  f.Apply(1.0f, 2.0f);
  f.Apply(1.0f, 4.0f);
  EXPECT_FLOAT_EQ(f.Value(), 3.0f);  // new alpha 0.5
}

// Bucket level from the last "FrameDropper:" trace line; -1 without one.
float LastAccumulator(testing::TraceCapture& trace) {
  float level = -1.0f;
  for (const auto& line : trace.Lines()) {
    const size_t at = line.text.find("accumulator = ");
    if (line.text.find("FrameDropper:") == std::string::npos || at == std::string::npos) continue;
    std::sscanf(line.text.c_str() + at, "accumulator = %f", &level);
  }
  return level;
}

// The drop ratio seen through the frame rate left after dropping.
float DropRatio(const FrameDropper& d) { return 1.0f - d.ActualFrameRate(1000000) / 1000000.0f; }

// Brings the drop ratio into [lo, hi) with overflowing and empty leaks.
void SteerDropRatio(FrameDropper& d, float lo, float hi) {
  for (int i = 0; i < 200 && !(DropRatio(d) >= lo && DropRatio(d) < hi); ++i) {
    if (DropRatio(d) < lo) {
      d.SetRates(300.0f, 30.0f);
      d.Fill(200000, true);  // far above the bucket
    } else {
      d.SetRates(100000.0f, 30.0f);  // one frame's share empties the bucket
    }
    d.Leak(30);
  }
  d.SetRates(300.0f, 30.0f);
  ASSERT_GE(DropRatio(d), lo);
  ASSERT_LT(DropRatio(d), hi);
}

std::string Pattern(FrameDropper& d, int frames) {
  std::string p;
  for (int i = 0; i < frames; ++i) p += d.DropFrame() ? 'D' : 'K';
  return p;
}

TEST(FrameDropperTest, DisabledNeverDrops) {
  FrameDropper d(1);
  SteerDropRatio(d, 0.9f, 1.0f);
  d.Enable(false);
  d.Fill(200000, true);
  d.Leak(30);
  EXPECT_EQ(Pattern(d, 60), std::string(60, 'K'));
  EXPECT_FLOAT_EQ(d.ActualFrameRate(30), 30.0f);
}

TEST(FrameDropperTest, DropPatterns) {
  struct Case {
    const char* name;
    float lo, hi;  // drop ratios giving the pattern
    const char* pattern;
  };
  const Case cases[] = {
      // 1 / (1 - r) - 1 rounds to 3: three drops per kept frame.
      {"three quarters", 1.0f - 1.0f / 3.5f, 1.0f - 1.0f / 4.5f, "DDDKDDDKDDDK"},
      // 1 / r - 1 rounds to 3: three kept frames per drop.
      {"one quarter", 1.0f / 4.5f + 1e-4f, 1.0f / 3.5f, "DKKKDKKKDKKK"},
      {"one half", 0.5f, 1.0f - 1.0f / 2.5f, "DKDKDKDK"},
  };
  for (const Case& c : cases) {
    FrameDropper d(1);
    SteerDropRatio(d, c.lo, c.hi);
    EXPECT_EQ(Pattern(d, static_cast<int>(std::string(c.pattern).size())), c.pattern) << c.name;
  }
}

TEST(FrameDropperTest, CappedRatioDrops24BetweenKeptFrames) {
  FrameDropper d(1);
  d.SetRates(300.0f, 30.0f);
  for (int i = 0; i < 100; ++i) {
    d.Fill(200000, true);
    d.Leak(30);
  }
  EXPECT_NEAR(DropRatio(d), 0.96f, 1e-3f);
  const std::string expected = std::string(24, 'D') + "K" + std::string(24, 'D') + "K";
  EXPECT_EQ(Pattern(d, 50), expected);
}

TEST(FrameDropperTest, DropRunsAreBoundedByFourSecondsOfFrames) {
  FrameDropper d(1);
  for (int i = 0; i < 100; ++i) {
    d.SetRates(300.0f, 30.0f);
    d.Fill(200000, true);
    d.Leak(30);
  }
  d.SetRates(300.0f, 5.0f);  // 4 s at 5 frames/s: 20 < 24
  EXPECT_EQ(Pattern(d, 21), std::string(20, 'D') + "K");
}

TEST(FrameDropperTest, KeyFrameAverageIsPaidBackOverFollowingFrames) {
  testing::ScopedTraceCapture trace;
  FrameDropper d(1);
  d.SetRates(300.0f, 30.0f);  // 10 kbit per frame
  d.Fill(6250, false);        // 50 kbit: the average, nothing in the bucket
  d.Fill(10000, false);       // 80 kbit: average 53, 27 in the bucket
  // Frames of exactly the per-frame share: each leak pays back 53 / 15 of
  // the key frame's average (spread over half the frame rate).
  d.Fill(1250, true);
  d.Leak(30);
  EXPECT_NEAR(LastAccumulator(trace), 27.0f + 53.0f / 15.0f, 1e-3f);
  for (int i = 1; i < 15; ++i) {
    d.Fill(1250, true);
    d.Leak(30);
  }
  EXPECT_NEAR(LastAccumulator(trace), 27.0f + 53.0f, 1e-3f);
  d.Fill(1250, true);
  d.Leak(30);
  EXPECT_NEAR(LastAccumulator(trace), 80.0f, 1e-3f);  // paid back
}

TEST(FrameDropperTest, RateCutScalesTheLevel) {
  testing::ScopedTraceCapture trace;
  FrameDropper d(1);
  d.SetRates(300.0f, 30.0f);
  d.Fill(12500, true);  // 100 kbit
  d.SetRates(150.0f, 30.0f);  // size 75: the level becomes 50
  d.Leak(30);                 // less 5 kbit
  EXPECT_NEAR(LastAccumulator(trace), 45.0f, 1e-3f);
  ASSERT_FALSE(trace.Lines().empty());
  EXPECT_NE(trace.Lines().back().text.find("accumulatorMax = 75.0"), std::string::npos);
}

TEST(FrameDropperTest, BucketIsCappedAtThreeSecondsOfRate) {
  testing::ScopedTraceCapture trace;
  FrameDropper d(1);
  d.SetRates(100.0f, 10.0f);
  d.Fill(1000000, true);
  d.Leak(10);
  EXPECT_NEAR(LastAccumulator(trace), 300.0f - 10.0f, 1e-3f);
}

TEST(FrameDropperTest, ZeroRatesChangeNothing) {
  testing::ScopedTraceCapture trace;
  FrameDropper d(1);
  SteerDropRatio(d, 0.5f, 0.6f);
  const float before = DropRatio(d);
  trace.Clear();
  d.Fill(200000, true);
  d.Leak(0);  // no frame rate
  EXPECT_EQ(trace.Count("FrameDropper:"), 0);
  EXPECT_EQ(DropRatio(d), before);
  d.SetRates(0.0f, 0.0f);  // no bit rate
  d.Fill(200000, true);
  d.Leak(30);
  EXPECT_EQ(trace.Count("FrameDropper:"), 0);
  EXPECT_EQ(DropRatio(d), before);
  // Without a frame rate no run of drops is allowed.
  EXPECT_EQ(Pattern(d, 3), "KKK");
}

}  // namespace frame_dropper_test
}  // namespace vox
