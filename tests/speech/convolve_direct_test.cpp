// The direct convolution and FIR kernels: one result at every level, equal
// to their definitions, on edge inputs (full-scale products whose sums wrap,
// odd and block-crossing lengths, shift 0 and shifts of 32 and more).
#include <gtest/gtest.h>

#include <vector>

#include "speech/convolve_direct.h"
#include "tests/speech/differential.h"
#include "tests/speech/level_index.h"

namespace qorhs::speech {
namespace convolve_direct_test {

using speechtest::I;
using V16 = std::vector<int16_t>;
using V32 = std::vector<int32_t>;

// S(n) wrapping at 32 bits, by unsigned arithmetic.
int32_t WrappedSum(const V16& x, const V16& h, int32_t n) {
  uint32_t acc = 0;
  for (int32_t i = 0; i <= n; ++i) {
    acc += static_cast<uint32_t>(static_cast<int32_t>(x[static_cast<size_t>(i)]) * h[static_cast<size_t>(n - i)]);
  }
  return static_cast<int32_t>(acc);
}

struct Inputs {
  const char* name;
  V16 x;
  V16 h;
};

std::vector<Inputs> EdgeInputs() {
  speechtest::Rng rng(61);
  std::vector<Inputs> cases;
  for (int32_t len : {1, 2, 3, 7, 39, 40, 41, 161, 257, 301}) {
    cases.push_back({"random", rng.Samples16(len), rng.Samples16(len)});
  }
  for (int32_t len : {1, 3, 40, 41}) {
    // -32768 squared is 2^30: S(1) wraps to -2^31, S(3) to 0.
    cases.push_back({"full scale", V16(static_cast<size_t>(len), -32768), V16(static_cast<size_t>(len), -32768)});
    cases.push_back({"mixed full scale", V16(static_cast<size_t>(len), 32767), V16(static_cast<size_t>(len), -32768)});
  }
  return cases;
}

TEST(SpeechDirectKernels, ConvolutionsGiveTheirDefinitionAtEveryLevel) {
  for (const Inputs& c : EdgeInputs()) {
    const int32_t len = static_cast<int32_t>(c.x.size());
    V32 want32(c.x.size());
    for (int32_t n = 0; n < len; ++n) want32[static_cast<size_t>(n)] = WrappedSum(c.x, c.h, n);
    for (int32_t shift : {0, 1, 12, 15, 31, 32, 40, -1}) {
      V16 want(c.x.size());
      for (int32_t n = 0; n < len; ++n) {
        want[static_cast<size_t>(n)] = static_cast<int16_t>(want32[static_cast<size_t>(n)] >> (shift & 31));
      }
      for (Level L : kAllLevels) {
        V16 y(c.x.size() + 1, 0x5A5A);
        ConvolveShiftDirectVariants[I(L)](c.x.data(), c.h.data(), y.data(), len, shift);
        EXPECT_EQ(V16(y.begin(), y.end() - 1), want) << c.name << " len " << len << " shift " << shift << LevelSuffix(L);
        EXPECT_EQ(y.back(), 0x5A5A) << "wrote past len " << len << LevelSuffix(L);
      }
    }
    for (Level L : kAllLevels) {
      V32 y(c.x.size() + 1, 0x5A5A5A5A);
      Convolve32DirectVariants[I(L)](c.x.data(), c.h.data(), y.data(), len);
      EXPECT_EQ(V32(y.begin(), y.end() - 1), want32) << c.name << " len " << len << LevelSuffix(L);
      EXPECT_EQ(y.back(), 0x5A5A5A5A) << LevelSuffix(L);
    }
  }
}

TEST(SpeechDirectKernels, FullScaleSumsWrapAtEveryLevel) {
  const V16 x(4, -32768), h(4, -32768);
  for (Level L : kAllLevels) {
    V32 y(4);
    Convolve32DirectVariants[I(L)](x.data(), h.data(), y.data(), 4);
    EXPECT_EQ(y, (V32{1 << 30, INT32_MIN, -(1 << 30), 0})) << LevelSuffix(L);
    V16 z(4);
    ConvolveShiftDirectVariants[I(L)](x.data(), h.data(), z.data(), 4, 44);  // 44 mod 32 = 12
    EXPECT_EQ(z, (V16{0, 0, 0, 0})) << LevelSuffix(L);  // 2^18, -2^19, -2^18, 0: low halves all 0
    ConvolveShiftDirectVariants[I(L)](x.data(), h.data(), z.data(), 4, 30);
    EXPECT_EQ(z, (V16{1, -2, -1, 0})) << LevelSuffix(L);
  }
}

TEST(SpeechDirectKernels, FirGivesItsDefinitionAtEveryLevel) {
  speechtest::Rng rng(67);
  struct Case {
    const char* name;
    int32_t taps;
    int32_t len;
    int16_t fill;  // 0: random samples
  };
  const Case cases[] = {{"one tap", 1, 1, 0},   {"odd", 11, 41, 0},      {"even", 16, 40, 0},
                        {"long", 31, 80, 0},    {"wide", 300, 7, 0},     {"full scale", 10, 9, -32768},
                        {"positive", 17, 5, 32767}};
  for (const Case& c : cases) {
    const V16 coeffs = c.fill == 0 ? rng.Samples16(c.taps) : V16(static_cast<size_t>(c.taps), c.fill);
    const V16 input = c.fill == 0 ? rng.Samples16(c.len + c.taps - 1) : V16(static_cast<size_t>(c.len + c.taps - 1), c.fill);
    const int16_t* const x = input.data() + (c.taps - 1);
    for (int32_t shift : {0, 1, 13, 15, 16, 31, 32, -3}) {
      const int32_t s = shift < 0 ? 0 : (shift > 31 ? 31 : shift);
      V16 want(static_cast<size_t>(c.len));
      for (int32_t n = 0; n < c.len; ++n) {
        uint32_t acc = 0;
        for (int32_t k = 0; k < c.taps; ++k) {
          acc += static_cast<uint32_t>(static_cast<int32_t>(coeffs[static_cast<size_t>(k)]) * x[n - k]);
        }
        acc = acc * 2u + (s == 0 ? 0u : (1u << (s - 1)));
        want[static_cast<size_t>(n)] = static_cast<int16_t>(static_cast<int32_t>(acc) >> s);
      }
      for (Level L : kAllLevels) {
        V16 y(static_cast<size_t>(c.len) + 1, 0x5A5A);
        FirDoubleRoundShiftVariants[I(L)](coeffs.data(), x, c.taps, y.data(), c.len, shift);
        EXPECT_EQ(V16(y.begin(), y.end() - 1), want) << c.name << " shift " << shift << LevelSuffix(L);
        EXPECT_EQ(y.back(), 0x5A5A) << c.name << LevelSuffix(L);
      }
    }
  }
}

TEST(SpeechDirectKernels, EmptyCallsWriteNothing) {
  const V16 x(8, 100), h(8, 100);
  for (Level L : kAllLevels) {
    V16 y(8, 7);
    V32 y32(8, 7);
    ConvolveShiftDirectVariants[I(L)](x.data(), h.data(), y.data(), 0, 12);
    Convolve32DirectVariants[I(L)](x.data(), h.data(), y32.data(), -1);
    FirDoubleRoundShiftVariants[I(L)](x.data(), x.data() + 7, 0, y.data(), 1, 12);
    FirDoubleRoundShiftVariants[I(L)](x.data(), x.data() + 7, 8, y.data(), 0, 12);
    EXPECT_EQ(y, V16(8, 7)) << LevelSuffix(L);
    EXPECT_EQ(y32, V32(8, 7)) << LevelSuffix(L);
  }
}

}  // namespace convolve_direct_test
}  // namespace qorhs::speech
