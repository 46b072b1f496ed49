// One-third-sample correlation interpolation.
#include "speech/corr_interp.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/speech/differential.h"
#include "tests/speech/level_index.h"

namespace {
using namespace qorhs::speech;
using V = std::vector<int16_t>;
using speechtest::I;

// Correlations R(t-5)..R(t+4) with the window pointer at R(t-4) (index 1).
constexpr size_t kWin = 1;

TEST(SpeechCorrelationInterpolation, WorkedValues) {
  for (Level L : kAllLevels) {
    V r(10, 0);
    r[kWin + 4] = 1000;
    EXPECT_EQ(InterpolateCorrelationVariants[I(L)](r.data() + kWin, 0), 901) << LevelSuffix(L);
    V next(10, 0);
    next[kWin + 5] = 1000;
    const int32_t expect[5] = {-121, -106, 84, 424, 760};
    for (int32_t frac = -2; frac <= 2; ++frac)
      EXPECT_EQ(InterpolateCorrelationVariants[I(L)](next.data() + kWin, frac), expect[frac + 2])
          << LevelSuffix(L) << " frac " << frac;
  }
}

TEST(SpeechCorrelationInterpolation, RoundsHalfUpAndWraps) {
  // 32767 at every tap, frac 0: the taps sum to 32939, so the result passes
  // 32767 and wraps to 32938 - 65536.
  const V full(10, 32767);
  for (Level L : kAllLevels) EXPECT_EQ(InterpolateCorrelationVariants[I(L)](full.data() + kWin, 0), 32938 - 65536);
  // Half-up rounding in Q15 on small sums of either sign.
  V r(10, 0);
  r[kWin + 4] = 1;  // (29519 + 16384) >> 15 = 1
  EXPECT_EQ(InterpolateCorrelation(r.data() + kWin, 0), 1);
  r[kWin + 4] = -1;  // (-29519 + 16384) >> 15 = -1
  EXPECT_EQ(InterpolateCorrelation(r.data() + kWin, 0), -1);
}

TEST(SpeechCorrelationInterpolation, NegativeFractionsMirrorTheLagBelow) {
  speechtest::Rng rng(31);
  for (int round = 0; round < 200; ++round) {
    const V r = rng.Samples16(10);
    // frac -2 at t = frac 1 at t-1; frac -1 at t = frac 2 at t-1.
    EXPECT_EQ(InterpolateCorrelation(r.data() + kWin + 1, -2), InterpolateCorrelation(r.data() + kWin, 1));
    EXPECT_EQ(InterpolateCorrelation(r.data() + kWin + 1, -1), InterpolateCorrelation(r.data() + kWin, 2));
  }
}

TEST(SpeechCorrelationInterpolation, FractionsOutsideRangeAreClamped) {
  speechtest::Rng rng(32);
  const V r = rng.Samples16(10);
  EXPECT_EQ(InterpolateCorrelation(r.data() + kWin, 7), InterpolateCorrelation(r.data() + kWin, 2));
  EXPECT_EQ(InterpolateCorrelation(r.data() + kWin, -9), InterpolateCorrelation(r.data() + kWin, -2));
}

TEST(SpeechCorrelationInterpolation, LevelsAgree) {
  speechtest::ForEachCase({10}, [&](const speechtest::Case& c) {
    V r = c.rng.Samples16(10);
    if (c.offsetSeed == 7) r = c.rng.Constant<int16_t>(10, -32768);
    for (int32_t frac = -2; frac <= 2; ++frac)
      speechtest::ExpectLevelsAgree(c.Label("InterpolateCorrelation"),
                                    [&](speechtest::Arena& ar) { ar.Add(r, c.Offset(0)); ar.AddOutput<int32_t>(1, c.Offset(1, 4)); },
                                    [&](Level L, speechtest::Arena& ar) {
                                      *ar.Ptr<int32_t>(1) = InterpolateCorrelationVariants[I(L)](ar.Ptr<int16_t>(0) + 1, frac);
                                      return StatusOk; });
  });
}

}  // namespace
