// Quality mode selection: content classes, the limits on spatial and
// temporal steps, the merging of two three-quarter steps and their undoing,
// driven the way the media optimisation drives the selector.
#include <gtest/gtest.h>

#include "engine/video/qm_select.h"

namespace vox {
namespace qm_select_test {

ContentMetrics Metrics(float motion, float spatial) {
  ContentMetrics m;
  m.motionMagnitude = motion;
  m.spatialPredErr = m.spatialPredErrH = m.spatialPredErrV = spatial;
  return m;
}

// One selection round: target and sent rates reported `updates` times, then
// a selection whose answer is applied to the selector as the media
// optimisation applies it.
struct Driver {
  QualityModeSelector qm;
  ContentMetrics metrics;

  ResolutionScale Select(float rate, int updates = 2) {
    for (int i = 0; i < updates; ++i) qm.UpdateRates(rate, rate, 30.0f, 0);
    qm.ResetQM();
    qm.UpdateContent(&metrics);
    ResolutionScale* scale = nullptr;
    EXPECT_EQ(qm.SelectResolution(&scale), 0);
    EXPECT_NE(scale, nullptr);
    const ResolutionScale result = *scale;
    if (result.changeSpatial || result.changeTemporal)
      qm.UpdateCodecParameters(result.frameRate, result.codecWidth, result.codecHeight);
    qm.ResetRates();
    return result;
  }
  int HistoryLength() const {
    int n = 0;
    for (int i = 0; i < QualityModeSelector::kHistorySize; ++i) {
      const QmAction& a = qm.DownActionHistory()[i];
      if (a.spatial != kQmSpatialNone || a.temporal != kQmTemporalNone) ++n;
    }
    return n;
  }
};

TEST(QualityModeSelectorTest, RefusesBadSettingsAndSelectionBeforeThem) {
  QualityModeSelector qm;
  ResolutionScale* scale = nullptr;
  EXPECT_EQ(qm.SelectResolution(&scale), -7);
  EXPECT_EQ(scale, nullptr);
  EXPECT_EQ(qm.Initialize(300.0f, 0.0f, 640, 480, 1), -4);
  EXPECT_EQ(qm.Initialize(300.0f, 30.0f, 0, 480, 1), -4);
  EXPECT_EQ(qm.Initialize(300.0f, 30.0f, 640, 0, 1), -4);
  EXPECT_EQ(qm.SelectResolution(&scale), -7);
  EXPECT_EQ(qm.Initialize(300.0f, 30.0f, 640, 480, 1), 0);
  EXPECT_EQ(qm.SelectResolution(&scale), 0);  // no metrics: no change
  ASSERT_NE(scale, nullptr);
  EXPECT_FALSE(scale->changeSpatial);
  EXPECT_FALSE(scale->changeTemporal);
}

TEST(QualityModeSelectorTest, ContentClasses) {
  struct Case {
    float motion, spatial;
    uint16_t width, height;
    int expected;
  };
  const Case cases[] = {
      {0.02f, 0.01f, 640, 480, 0},    // low, low
      {0.1f, 0.05f, 640, 480, 4},     // high, high
      {0.1f, 0.01f, 640, 480, 3},     // high, low
      {0.05f, 0.03f, 640, 480, 8},    // default, default
      {0.02f, 0.033f, 640, 480, 2},   // low, default
      {0.02f, 0.033f, 1280, 720, 1},  // large pictures: lower texture threshold
  };
  for (const Case& c : cases) {
    Driver d;
    d.metrics = Metrics(c.motion, c.spatial);
    ASSERT_EQ(d.qm.Initialize(5000.0f, 30.0f, c.width, c.height, 1), 0);
    d.Select(5000.0f);
    EXPECT_EQ(d.qm.ContentClass(), c.expected) << c.motion << " " << c.spatial << " " << c.width;
  }
}

TEST(QualityModeSelectorTest, SmallestPictureNeverStepsSpatially) {
  // Classes whose tables ask for a spatial step at low rates.
  const float contents[][2] = {{0.1f, 0.01f}, {0.1f, 0.03f}, {0.05f, 0.01f}, {0.05f, 0.03f}};
  for (const auto& c : contents) {
    Driver d;
    d.metrics = Metrics(c[0], c[1]);
    ASSERT_EQ(d.qm.Initialize(5.0f, 30.0f, 176, 144, 1), 0);
    for (int round = 0; round < 5; ++round) {
      const ResolutionScale s = d.Select(5.0f);
      EXPECT_FALSE(s.changeSpatial) << c[0] << " " << c[1];
      EXPECT_EQ(s.codecWidth, 176);
      EXPECT_EQ(s.codecHeight, 144);
    }
  }
}

TEST(QualityModeSelectorTest, TwoThreeQuarterStepsBecomeOneHalfAndAreUndoneInStages) {
  Driver d;
  d.metrics = Metrics(0.1f, 0.01f);  // class 3: three quarters at middle rates
  ASSERT_EQ(d.qm.Initialize(200.0f, 30.0f, 640, 480, 1), 0);

  ResolutionScale s = d.Select(200.0f);
  ASSERT_TRUE(s.changeSpatial);
  EXPECT_FALSE(s.changeTemporal);
  EXPECT_EQ(s.codecWidth, 480);
  EXPECT_EQ(s.codecHeight, 360);
  EXPECT_EQ(d.qm.DownActionHistory()[0].spatial, kQmSpatialThreeQuarter);

  s = d.Select(120.0f);
  ASSERT_TRUE(s.changeSpatial);
  EXPECT_EQ(s.codecWidth, 320);
  EXPECT_EQ(s.codecHeight, 240);
  EXPECT_FLOAT_EQ(s.spatialWidthFact, 2.0f);
  EXPECT_EQ(d.qm.DownActionHistory()[0].spatial, kQmSpatialHalf);
  EXPECT_EQ(d.HistoryLength(), 1);

  // Going up: three quarters of the native size first, then the native size.
  s = d.Select(400.0f);
  ASSERT_TRUE(s.changeSpatial);
  EXPECT_EQ(s.codecWidth, 480);
  EXPECT_EQ(s.codecHeight, 360);
  EXPECT_EQ(d.qm.DownActionHistory()[0].spatial, kQmSpatialThreeQuarter);
  EXPECT_EQ(d.HistoryLength(), 1);

  s = d.Select(600.0f);
  ASSERT_TRUE(s.changeSpatial);
  EXPECT_EQ(s.codecWidth, 640);
  EXPECT_EQ(s.codecHeight, 480);
  EXPECT_EQ(d.HistoryLength(), 0);

  s = d.Select(600.0f);  // nothing left to undo, rate high: no change
  EXPECT_FALSE(s.changeSpatial);
  EXPECT_FALSE(s.changeTemporal);
}

TEST(QualityModeSelectorTest, NoStepUpWhileTheRateStaysLow) {
  Driver d;
  d.metrics = Metrics(0.1f, 0.01f);
  ASSERT_EQ(d.qm.Initialize(200.0f, 30.0f, 640, 480, 1), 0);
  ASSERT_TRUE(d.Select(200.0f).changeSpatial);
  const ResolutionScale s = d.Select(250.0f, 6);  // below the way up (300), above the way down (168)
  EXPECT_FALSE(s.changeSpatial);
  EXPECT_EQ(d.HistoryLength(), 1);
}

TEST(QualityModeSelectorTest, ThreeTemporalLayersTakeOnlySpatialSteps) {
  Driver d;
  d.metrics = Metrics(0.02f, 0.01f);  // class 0: a temporal step by the tables
  ASSERT_EQ(d.qm.Initialize(30.0f, 30.0f, 640, 480, 3), 0);
  int spatialSteps = 0;
  for (int round = 0; round < 4; ++round) {
    const ResolutionScale s = d.Select(30.0f);
    EXPECT_FALSE(s.changeTemporal);
    if (s.changeSpatial) ++spatialSteps;
    for (int i = 0; i < QualityModeSelector::kHistorySize; ++i)
      EXPECT_EQ(d.qm.DownActionHistory()[i].temporal, kQmTemporalNone);
  }
  EXPECT_GE(spatialSteps, 1);
}

TEST(QualityModeSelectorTest, OddReducedSizeTakesATemporalStepInstead) {
  Driver d;
  d.metrics = Metrics(0.1f, 0.01f);  // class 3: three quarters
  ASSERT_EQ(d.qm.Initialize(200.0f, 30.0f, 644, 484, 1), 0);  // 483 x 363: odd
  const ResolutionScale s = d.Select(200.0f);
  EXPECT_FALSE(s.changeSpatial);
  ASSERT_TRUE(s.changeTemporal);
  EXPECT_FLOAT_EQ(s.temporalFact, 1.5f);
  EXPECT_FLOAT_EQ(s.frameRate, 30.0f / 1.5f + 0.5f);
}

TEST(ContentMetricsProcessorTest, Averages) {
  ContentMetricsProcessor p;
  EXPECT_EQ(p.ShortTermAvgData(), nullptr);
  p.UpdateContentData(nullptr);
  EXPECT_EQ(p.ShortTermAvgData(), nullptr);
  p.UpdateFrameRate(30);  // recursive weight 1/300
  ContentMetrics a = Metrics(3.0f, 0.6f);
  ContentMetrics b = Metrics(1.0f, 0.0f);
  p.UpdateContentData(&a);
  EXPECT_NEAR(p.LongTermAvgData()->motionMagnitude, 0.01f, 1e-6f);
  p.UpdateFrameRate(0);  // keeps the weight
  p.UpdateContentData(&b);
  EXPECT_NEAR(p.LongTermAvgData()->motionMagnitude, (1.0f - 1.0f / 300) * 0.01f + 1.0f / 300, 1e-6f);
  const ContentMetrics* shortTerm = p.ShortTermAvgData();
  ASSERT_NE(shortTerm, nullptr);
  EXPECT_FLOAT_EQ(shortTerm->motionMagnitude, 2.0f);
  EXPECT_FLOAT_EQ(shortTerm->spatialPredErr, 0.3f);
  p.ResetShortTermAvgData();
  EXPECT_EQ(p.ShortTermAvgData(), nullptr);
}

}  // namespace qm_select_test
}  // namespace vox
