// Kernels of the normalised pitch correlations.
#include "speech/pitch_corr_kernels.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/speech/differential.h"
#include "tests/speech/level_index.h"

namespace qorhs::speech {
namespace {

using V = std::vector<int16_t>;
using speechtest::I;

// The kernel rewrites s in place, so each call starts from a fresh copy of s0. The argument order
// is response, buffer, new sample e, product shift, then the shift applied to e itself before it
// becomes s[0].
TEST(SpeechPitchCorrKernels, UpdateMovesTheBufferAndAddsTheScaledResponse) {
  V h(40);
  for (int j = 0; j < 40; ++j) h[static_cast<size_t>(j)] = static_cast<int16_t>(4096 - 100 * j);
  V s0(40);
  for (int j = 0; j < 40; ++j) s0[static_cast<size_t>(j)] = static_cast<int16_t>(10 * j);
  for (Level L : kAllLevels) {
    // e = 0: the buffer moves up by one, s[0] = 0.
    V s = s0;
    UpdateFilteredExcitationVariants[I(L)](h.data(), s.data(), 0, 12, 0);
    EXPECT_EQ(s[0], 0) << LevelSuffix(L);
    // The loop compares with s0, not s: each output must hold its lower neighbour's old value, so
    // an ascending update that reads samples it has just written would fail.
    for (int j = 1; j < 40; ++j) EXPECT_EQ(s[static_cast<size_t>(j)], s0[static_cast<size_t>(j - 1)]) << LevelSuffix(L);
    // e = 1000, shift 12: s[j] = s[j-1] + (1000 h[j]) >> 12; s[0] = e.
    s = s0;
    UpdateFilteredExcitationVariants[I(L)](h.data(), s.data(), 1000, 12, 0);
    EXPECT_EQ(s[0], 1000);
    // h[1] is 4096 - 100 = 3996, and 3996000 >> 12 gives 975. At the far end h[39] is 196, so
    // s[39] = 380 + 47 = 427.
    EXPECT_EQ(s[1], 0 + ((1000 * 3996) >> 12));
    EXPECT_EQ(s[39], 380 + ((1000 * 196) >> 12));
    // Scaled buffer: shift 14, s[0] = e >> 2 (floors negative values).
    s = s0;
    UpdateFilteredExcitationVariants[I(L)](h.data(), s.data(), -1001, 14, 2);
    EXPECT_EQ(s[0], -251);
    // s0[0] is 0, so only the product remains: -3999996 >> 14 is -245, floored rather than cut
    // toward zero.
    EXPECT_EQ(s[1], (-1001 * 3996) >> 14);
  }
}

TEST(SpeechPitchCorrKernels, UpdateWrapsAtEveryLevel) {
  V h(40, 32767), s(40, 32767);
  for (Level L : kAllLevels) {
    V t = s;
    // The kept low 16 bits are 294895 - 4 * 65536 = 32751. A level that saturated would leave
    // 32767 instead.
    UpdateFilteredExcitationVariants[I(L)](h.data(), t.data(), 32767, 12, 0);
    // 32767 + (32767^2 >> 12) = 32767 + 262128, low 16 bits.
    EXPECT_EQ(t[5], static_cast<int16_t>(32767 + 262128)) << LevelSuffix(L);
  }
}

TEST(SpeechPitchCorrKernels, EnergyAndCorrelation) {
  const V full(40, -32768);
  V small(40, 3);
  for (Level L : kAllLevels) {
    int32_t e = 0;
    EXPECT_EQ(SumOfSquaresSatCoreVariants[I(L)](full.data(), 40, &e), StatusOverflow) << LevelSuffix(L);
    EXPECT_EQ(e, 0x7FFFFFFF);
    // e still holds the clamped 0x7FFFFFFF here, so 40 * 9 = 360 also shows that the sum replaces
    // the old value rather than adding to it.
    EXPECT_EQ(SumOfSquaresSatCoreVariants[I(L)](small.data(), 40, &e), StatusOk);
    EXPECT_EQ(e, 360);
    int32_t c = 0;
    DotProduct32CoreVariants[I(L)](full.data(), full.data(), 40, &c);
    // Forty products of 2^30 make 10 * 2^32, which is 0 modulo 2^32. Unlike the energy kernel,
    // this one neither clamps nor reports.
    EXPECT_EQ(c, static_cast<int32_t>(static_cast<uint32_t>(40u << 30)));  // wraps modulo 2^32
    DotProduct32CoreVariants[I(L)](small.data(), full.data(), 40, &c);
    EXPECT_EQ(c, -40 * 3 * 32768);
  }
}

TEST(SpeechPitchCorrKernels, DoublingSaturates) {
  for (Level L : kAllLevels) {
    std::vector<int32_t> v = {5, -5, 0x3FFFFFFF, 0x40000000, -0x40000000, -0x40000001, INT32_MIN};
    // 0x3FFFFFFF is the largest value that doubles without clamping, and -0x40000000 lands exactly
    // on INT32_MIN. Their neighbours one step further out must clamp.
    DoubleInPlaceSat32Variants[I(L)](v.data(), 7);
    EXPECT_EQ(v, (std::vector<int32_t>{10, -10, 0x7FFFFFFE, INT32_MAX, INT32_MIN, INT32_MIN, INT32_MIN})) << LevelSuffix(L);
  }
}

TEST(SpeechPitchCorrKernels, LevelsAgree) {
  speechtest::ForEachCase({40}, [&](const speechtest::Case& c) {
    // Inputs are drawn outside the lambdas, so every level runs on the same data.
    const V h = c.rng.Samples16(40);
    const V s = c.rng.Samples16(40);
    const int32_t e = c.rng.Sample16();
    // The product shift and the shift of e grow together, giving the pairs (12, 0) and (14, 2) of
    // the worked test.
    const int32_t scaling = (c.offsetSeed & 1) != 0 ? 2 : 0;
    speechtest::ExpectLevelsAgree(
        c.Label("UpdateFilteredExcitation"),
        [&](speechtest::Arena& ar) {
          ar.Add(h, c.Offset(0));
          ar.Add(s, c.Offset(1));
        },
        [&](Level L, speechtest::Arena& ar) {
          UpdateFilteredExcitationVariants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1), e, 12 + scaling, scaling);
          return StatusOk;
        });
    const std::vector<int32_t> v = c.rng.Samples32(13);
    speechtest::ExpectLevelsAgree(
        c.Label("DoubleInPlaceSat32"), [&](speechtest::Arena& ar) { ar.Add(v, c.Offset(0, 4)); },
        [&](Level L, speechtest::Arena& ar) {
          DoubleInPlaceSat32Variants[I(L)](ar.Ptr<int32_t>(0), 13);
          return StatusOk;
        });
  });
}

}  // namespace
}  // namespace qorhs::speech
