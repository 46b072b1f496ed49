// Adaptive-codebook vector: argument checks, the exact and saturating paths,
// the reads at the edges of the history, at every level.
#include "speech/pitch_interp.h"

#include <gtest/gtest.h>

#include <vector>

#include "speech/tables_pitch.h"
#include "tests/speech/differential.h"
#include "tests/speech/level_index.h"

namespace {
using namespace qorhs::speech;
using V = std::vector<int16_t>;
using speechtest::I;

// Reference: the saturating multiply-accumulate chain of every output, which
// equals the exact sum wherever no partial sum leaves 32 bits.
V Reference(V exc, int t, int f) {
  // A fraction of +1 is handled as one sample further back with phase 2, since t + 1/3 = (t + 1) -
  // 2/3. Fraction 0 maps to phase 0 and -1 to phase 1, both from the plain lag.
  const int phase = f == 1 ? 2 : -f;
  // Index 154 is the first output. The largest lag, 144 with f = 1, gives start = 9, so the ten
  // backward taps end exactly at exc[0].
  const int start = 154 - t - (f == 1 ? 1 : 0);
  // Outputs must be produced in ascending order, because with short lags a later output reads
  // earlier ones through exc.
  for (int j = 0; j < 40; ++j) {
    int64_t s = 0;
    for (int i = 0; i < 10; ++i) {
      // Each tap index steps by three, and the backward and forward sides alternate. The order
      // matters once a partial sum clamps, because clamping makes the result depend on the
      // sequence of additions.
      s += 2 * int64_t{exc[start + j - i]} * kPitchInterpolationFilter[phase + 3 * i];
      s = s > INT32_MAX ? INT32_MAX : (s < INT32_MIN ? INT32_MIN : s);
      s += 2 * int64_t{exc[start + j + 1 + i]} * kPitchInterpolationFilter[3 - phase + 3 * i];
      s = s > INT32_MAX ? INT32_MAX : (s < INT32_MIN ? INT32_MIN : s);
    }
    // Only the upper side needs a limit: INT32_MAX plus the rounding term shifts down to 32768,
    // while INT32_MIN gives exactly -32768.
    const int64_t r = (s + 32768) >> 16;
    exc[154 + j] = static_cast<int16_t>(r > 32767 ? 32767 : r);
  }
  return exc;
}

// The layout is 154 history samples followed by 40 output slots set to zero. The same seed
// reproduces the same signal, so a test can rebuild an identical history instead of copying it.
V History(uint64_t seed, int16_t amplitude) {
  speechtest::Rng rng(seed);
  V exc(194, 0);
  for (int i = 0; i < 154; ++i) exc[i] = static_cast<int16_t>(rng.Range(-amplitude, amplitude));
  return exc;
}

TEST(SpeechPitchInterp, RefusesBadArgumentsAndWritesNothing) {
  for (Level L : kAllLevels) {
    SCOPED_TRACE(LevelSuffix(L));
    V exc = History(1, 1000);
    const V before = exc;
    const int16_t ok[2] = {40, 0};
    EXPECT_EQ(InterpolatePitchExcitationVariants[I(L)](ok, nullptr), StatusNullPointer);
    EXPECT_EQ(InterpolatePitchExcitationVariants[I(L)](nullptr, exc.data()), StatusNullPointer);
    // 17 and 145 lie just outside the accepted lags 18 to 144, and the fraction may only be -1, 0
    // or 1.
    for (auto bad : {std::pair<int16_t, int16_t>{17, 0}, {145, 0}, {-5, 0}, {40, 2}, {40, -2}}) {
      const int16_t lag[2] = {bad.first, bad.second};
      EXPECT_EQ(InterpolatePitchExcitationVariants[I(L)](lag, exc.data()), StatusBadIndex) << bad.first << "," << bad.second;
    }
    EXPECT_EQ(exc, before);
  }
}

TEST(SpeechPitchInterp, MatchesTheFilterAtEveryLagAndFraction) {
  for (Level L : kAllLevels) {
    SCOPED_TRACE(LevelSuffix(L));
    // At f = 0 the last output reads up to exc[154 - t + 49]. Lag 49 therefore still touches
    // output 0, while lag 50 reads history alone. 18 and 144 are the ends of the lag range.
    for (int t : {18, 19, 39, 40, 49, 50, 84, 143, 144})
      for (int f : {-1, 0, 1}) {
        V exc = History(static_cast<uint64_t>(t * 3 + f + 7), 3000);
        const V want = Reference(exc, t, f);
        const int16_t lag[2] = {static_cast<int16_t>(t), static_cast<int16_t>(f)};
        ASSERT_EQ(InterpolatePitchExcitationVariants[I(L)](lag, exc.data()), StatusOk);
        // Comparing all 194 samples also checks that the history is left unchanged.
        EXPECT_EQ(exc, want) << "T=" << t << " f=" << f;
      }
  }
}

TEST(SpeechPitchInterp, IntegerLagOfAnImpulseGivesTheFilterTaps) {
  // A pulse of 16384 at e[-40], T = 40, f = 0: output j (j < 10) is the
  // integer-delay tap c[3j] halved and rounded; outputs 10..29 see no pulse.
  V exc(194, 0);
  exc[154 - 40] = 16384;
  const int16_t lag[2] = {40, 0};
  ASSERT_EQ(InterpolatePitchExcitation(lag, exc.data()), StatusOk);
  EXPECT_EQ(exc[154], 14722);
  EXPECT_EQ(exc[155], 1572);
  EXPECT_EQ(exc[156], -1391);
  // The doubled product 2 * 16384 * c is c * 2^15. Adding 2^15 and shifting by 16 leaves (c + 1)
  // >> 1.
  for (int j = 0; j < 10; ++j) EXPECT_EQ(exc[154 + j], (kPitchInterpolationFilter[3 * j] + 1) >> 1) << j;
  // The check stops at output 29 because output 30 has its furthest forward tap at exc[114 + 30 +
  // 10] = exc[154], which is output 0 and no longer silent.
  for (int j = 10; j < 30; ++j) EXPECT_EQ(exc[154 + j], 0) << j;
}

// At lag 18 the filter centre for output 0 is exc[136], so output 8 reaches exc[136 + 8 + 10] =
// exc[154], the first output. Computing more than eight outputs before storing them would
// therefore feed stale samples into the filter.
TEST(SpeechPitchInterp, ShortLagReadsItsOwnOutputs) {
  V exc = History(5, 2000);
  V want = Reference(exc, 18, 0);
  const int16_t lag[2] = {18, 0};
  ASSERT_EQ(InterpolatePitchExcitation(lag, exc.data()), StatusOk);
  EXPECT_EQ(exc, want);
  // Output 8 reads e[0] (p[1 + 9] = e[8 - 18 + 10]): changing it moves output 8.
  V other = History(5, 2000);
  other[154 - 8] = static_cast<int16_t>(other[154 - 8] + 1000);
  ASSERT_EQ(InterpolatePitchExcitation(lag, other.data()), StatusOk);
  EXPECT_NE(std::vector<int16_t>(other.begin() + 154 + 8, other.end()), std::vector<int16_t>(exc.begin() + 154 + 8, exc.end()));
}

TEST(SpeechPitchInterp, FractionPlusOneAtTheTopLagReadsTheOldestSample) {
  for (int f : {0, 1}) {
    // The two histories differ only in their oldest sample. At lag 144 the furthest backward tap
    // is exc[1] for f = 0 and exc[0] for f = 1, so only the latter can see the difference.
    V a(194, 0), b(194, 0);
    b[0] = 20000;
    const int16_t lag[2] = {144, static_cast<int16_t>(f)};
    ASSERT_EQ(InterpolatePitchExcitation(lag, a.data()), StatusOk);
    ASSERT_EQ(InterpolatePitchExcitation(lag, b.data()), StatusOk);
    if (f == 1) {
      EXPECT_NE(a, b);  // e[-154] is a tap of output 0
    } else {
      EXPECT_EQ(std::vector<int16_t>(a.begin() + 154, a.end()), std::vector<int16_t>(b.begin() + 154, b.end()));
    }
  }
}

TEST(SpeechPitchInterp, LoudHistorySaturatesToTheTop) {
  // Signs matched to the taps of output 0: the doubled sum passes 2^31 and the
  // saturating path limits the output to 32767 (never a wrapped -32768).
  for (Level L : kAllLevels) {
    V exc(194, 0);
    const int16_t* c1 = kPitchInterpolationFilter;
    const int16_t* c2 = kPitchInterpolationFilter + 3;
    // Backward taps run down from exc[114] and forward taps up from exc[115], the positions the
    // filter uses for output 0 at lag 40. Matching signs makes all twenty products of that output
    // non-negative, so they add up without cancelling.
    for (int i = 0; i < 10; ++i) {
      exc[154 - 40 - i] = c1[3 * i] < 0 ? -32767 : 32767;
      exc[154 - 40 + 1 + i] = c2[3 * i] < 0 ? -32767 : 32767;
    }
    // The reference is taken before the tested call, which overwrites the output part of exc. It
    // covers the other outputs too, where the signs no longer line up with the taps.
    const V want = Reference(exc, 40, 0);
    const int16_t lag[2] = {40, 0};
    ASSERT_EQ(InterpolatePitchExcitationVariants[I(L)](lag, exc.data()), StatusOk);
    EXPECT_EQ(exc[154], 32767) << LevelSuffix(L);
    EXPECT_EQ(exc, want);
  }
}

TEST(SpeechPitchInterp, LevelsAgree) {
  speechtest::ForEachCase({40}, [&](const speechtest::Case& c) {
    for (int t : {18, 20, 41, 99, 144})
      for (int f : {-1, 0, 1}) {
        // One seed makes a constant full-scale signal, another picks values from a short list, and
        // the others draw random samples.
        V exc = c.offsetSeed == 7 ? c.rng.Constant<int16_t>(194, 32767) : c.rng.Samples16(194);
        if (c.offsetSeed == 6) {
          // Centre pairs on both sides of +-9656 and pairs whose sum leaves 16 bits.
          static constexpr int16_t kNear[] = {4827, 4828, 4829, -4827, -4828, -4829, 30000, -30000};
          for (auto& x : exc) x = kNear[c.rng.Range(0, 7)];
        }
        const V lag = {static_cast<int16_t>(t), static_cast<int16_t>(f)};
        speechtest::ExpectLevelsAgree(c.Label("InterpolatePitchExcitation T=" + std::to_string(t) + " f=" + std::to_string(f)),
                                      [&](speechtest::Arena& ar) { ar.Add(lag, c.Offset(0)); ar.Add(exc, c.Offset(1)); },
                                      [&](Level L, speechtest::Arena& ar) {
                                        return InterpolatePitchExcitationVariants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1));
                                      });
        speechtest::ExpectLevelsAgree(c.Label("InterpolatePitchExcitationCore"),
                                      [&](speechtest::Arena& ar) { ar.Add(exc, c.Offset(1)); },
                                      [&](Level L, speechtest::Arena& ar) {
                                        int16_t* e = ar.Ptr<int16_t>(0) + 154;
                                        // The core gets pointers and a phase already worked out,
                                        // using the same mapping as Reference: one sample further
                                        // back and phase 2 for f = +1, otherwise phase -f.
                                        InterpolatePitchExcitationCoreVariants[I(L)](e, e - t - (f == 1), f == 1 ? 2 : -f);
                                      });
      }
  });
}

}  // namespace
