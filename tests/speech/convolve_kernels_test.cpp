// Convolution kernels beneath ConvolveShift.
#include <gtest/gtest.h>

#include <vector>

#include "speech/pitch_gain.h"
#include "tests/speech/differential.h"
#include "tests/speech/level_index.h"

namespace qorhs::speech {
namespace {

using V = std::vector<int16_t>;
using speechtest::I;

// The definition: low 16 bits of the wrapping sum shifted (32 and more as 31).
V Reference(const V& x, const V& h, int32_t len, int32_t shift) {
  V y(static_cast<size_t>(len));
  const int s = shift > 31 ? 31 : shift;
  for (int32_t n = 0; n < len; ++n) {
    uint32_t acc = 0;
    for (int32_t i = 0; i <= n; ++i)
      acc += static_cast<uint32_t>(static_cast<int32_t>(x[static_cast<size_t>(i)]) * h[static_cast<size_t>(n - i)]);
    y[static_cast<size_t>(n)] = static_cast<int16_t>(static_cast<int32_t>(acc) >> s);
  }
  return y;
}

TEST(SpeechConvolveKernels, EveryFormGivesTheDefinition) {
  speechtest::Rng rng(23);
  for (int32_t len : {1, 7, 8, 39, 40, 41, 160}) {
    const V x = rng.Samples16(len), h = rng.Samples16(len);
    for (int32_t shift : {0, 12, 15, 31, 32, 40}) {
      const V want = Reference(x, h, len, shift);
      for (Level L : kAllLevels) {
        V y(static_cast<size_t>(len));
        ConvolveShiftCoreVariants[I(L)](x.data(), h.data(), y.data(), len, shift);
        EXPECT_EQ(y, want) << LevelSuffix(L) << " len " << len << " shift " << shift;
        if (len == 40) {
          ConvolveShift40Variants[I(L)](x.data(), h.data(), y.data(), shift);
          EXPECT_EQ(y, want) << LevelSuffix(L);
          if (shift == 12) {
            ConvolveShift40By12Variants[I(L)](x.data(), h.data(), y.data());
            EXPECT_EQ(y, want) << LevelSuffix(L);
          }
        }
        ASSERT_EQ(ConvolveShiftVariants[I(L)](x.data(), h.data(), y.data(), len, shift), StatusOk);
        EXPECT_EQ(y, want) << LevelSuffix(L);
      }
    }
  }
}

TEST(SpeechConvolveKernels, FullScaleSumsWrapNotSaturate) {
  // 40 products of -32768 * -32768 = 2^30 sum to 40 * 2^30, which wraps to 0
  // modulo 2^32 at n = 39; at n = 1 the sum 2^31 wraps to -2^31.
  const V x(40, -32768), h(40, -32768);
  for (Level L : kAllLevels) {
    V y(40);
    ConvolveShift40By12Variants[I(L)](x.data(), h.data(), y.data());
    EXPECT_EQ(y[0], static_cast<int16_t>((1 << 30) >> 12)) << LevelSuffix(L);  // 262144, low 16 bits 0
    EXPECT_EQ(y[1], static_cast<int16_t>(INT32_MIN >> 12)) << LevelSuffix(L);
    EXPECT_EQ(y[39], 0) << LevelSuffix(L);
  }
}

TEST(SpeechConvolveKernels, LevelsAgreeInGuardedMisalignedBuffers) {
  speechtest::ForEachCase({1, 8, 17, 39, 40, 41, 160, 161}, [&](const speechtest::Case& c) {
    V x = c.rng.Samples16(c.n), h = c.rng.Samples16(c.n);
    if (c.offsetSeed == 7) x.assign(x.size(), -32768);
    const int32_t shift = c.offsetSeed % 3 == 0 ? 12 : c.rng.Range(0, 40);
    auto setup = [&](speechtest::Arena& ar) {
      ar.Add(x, c.Offset(0)); ar.Add(h, c.Offset(1)); ar.AddOutput<int16_t>(c.n, c.Offset(2)); };
    speechtest::ExpectLevelsAgree(c.Label("ConvolveShiftCore"), setup, [&](Level L, speechtest::Arena& ar) {
      ConvolveShiftCoreVariants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1), ar.Ptr<int16_t>(2), c.n, shift); });
    speechtest::ExpectLevelsAgree(c.Label("ConvolveShift"), setup, [&](Level L, speechtest::Arena& ar) {
      return ConvolveShiftVariants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1), ar.Ptr<int16_t>(2), c.n, shift); });
    if (c.n == 40) {
      speechtest::ExpectLevelsAgree(c.Label("ConvolveShift40"), setup, [&](Level L, speechtest::Arena& ar) {
        ConvolveShift40Variants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1), ar.Ptr<int16_t>(2), shift); });
      speechtest::ExpectLevelsAgree(c.Label("ConvolveShift40By12"), setup, [&](Level L, speechtest::Arena& ar) {
        ConvolveShift40By12Variants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1), ar.Ptr<int16_t>(2)); });
    }
  });
}

}  // namespace
}  // namespace qorhs::speech
