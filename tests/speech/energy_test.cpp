// Energy, correlation and pitch-gain kernels: worked values at every level.
#include "speech/energy.h"

#include <gtest/gtest.h>

#include <vector>
#include "tests/speech/level_index.h"

namespace {
using namespace qorhs::speech;
using V = std::vector<int16_t>;
using speechtest::I;

// Checks sums of squares, dot products and the pitch gain against worked numbers, feeding the same
// inputs to the variant of each level. SumSq and Pitch wrap one call and return its outputs
// together; they preset these with negative values so that an unwritten result stands out. The
// inputs lie at the edges of the arithmetic: the squared sums must saturate and report it, while
// the 32-bit dot products must wrap.
struct Energy { int32_t value; PrimitiveStatus status; };
Energy SumSq(Level L, const V& v, int32_t shift) {
  Energy e{-7, -7};
  e.status = SumOfSquaresSatVariants[I(L)](v.data(), static_cast<int32_t>(v.size()), shift, &e.value);
  return e;
}

TEST(SpeechEnergy, SumOfSquaresSaturates) {
  for (Level L : kAllLevels) {
    SCOPED_TRACE(LevelSuffix(L));
    Energy e = SumSq(L, V(40, -32768), 0);
    EXPECT_EQ(e.value, INT32_MAX); EXPECT_EQ(e.status, StatusOverflow);
    // The true sum is 27040000000; cut to 32 bits it would be 1270196224, which looks like a valid
    // energy.
    e = SumSq(L, V(40, 26000), 0);  // passes 2^32 several times: must not wrap small
    EXPECT_EQ(e.value, INT32_MAX); EXPECT_EQ(e.status, StatusOverflow);
    e = SumSq(L, {32767, 32767, 362, 5}, 0);
    EXPECT_EQ(e.value, INT32_MAX); EXPECT_EQ(e.status, StatusOk);  // exactly 2^31 - 1
    e = SumSq(L, {32767, 32767, 362, 5, 1}, 0);
    EXPECT_EQ(e.value, INT32_MAX); EXPECT_EQ(e.status, StatusOverflow);
    // The shift applies to each sample before squaring and rounds down: -1, -2 and -3 all become
    // -1, and the squares add up to 3.
    e = SumSq(L, {-1, -2, -3}, 2);
    EXPECT_EQ(e.value, 3); EXPECT_EQ(e.status, StatusOk);
    // 8192 >> 2 = 2048, and 40 * 2048 * 2048 = 167772160. Shifting the finished sum instead would
    // give 671088640.
    e = SumSq(L, V(40, 8192), 2);
    EXPECT_EQ(e.value, 167772160); EXPECT_EQ(e.status, StatusOk);
    e = SumSq(L, V(40, -32768), 2);
    EXPECT_EQ(e.value, INT32_MAX); EXPECT_EQ(e.status, StatusOverflow);
    e = SumSq(L, {-32768}, 0);
    EXPECT_EQ(e.value, 1073741824); EXPECT_EQ(e.status, StatusOk);
    int32_t out = -1;
    // With length 0 a null input is accepted, and the output must still be written.
    EXPECT_EQ(SumOfSquaresSatVariants[I(L)](nullptr, 0, 0, &out), StatusOk);
    EXPECT_EQ(out, 0);
  }
}

TEST(SpeechEnergy, ModularAndDecimatedDotProducts) {
  for (Level L : kAllLevels) {
    SCOPED_TRACE(LevelSuffix(L));
    const V m(40, 32767);
    int32_t out = 0;
    CrossCorrelation32Variants[I(L)](m.data(), m.data(), 40, &out);
    EXPECT_EQ(out, -2621400);  // 42947051560 modulo 2^32
    const V two = {-32768, -32768};
    DotProduct32Variants[I(L)](two.data(), two.data(), 2, &out);
    EXPECT_EQ(out, INT32_MIN);
    for (int32_t n : {0, -3}) {
      // The preset 5 shows that an empty or negative length stores 0 rather than returning early.
      out = 5;
      DotProduct32Variants[I(L)](two.data(), two.data(), n, &out);
      EXPECT_EQ(out, 0);
      out = 5;
      CrossCorrelation32Variants[I(L)](two.data(), two.data(), n, &out);
      EXPECT_EQ(out, 0);
    }
    const V neg(17, -32768);
    int64_t d = 0;
    // Every second product is taken: length 16 uses 8 of them, each 2^30, and length 17 adds the
    // one at index 16.
    DotProductDecimatedCoreVariants[I(L)](neg.data(), neg.data(), 16, &d);
    EXPECT_EQ(d, int64_t{8589934592});
    DotProductDecimatedCoreVariants[I(L)](neg.data(), neg.data(), 17, &d);
    EXPECT_EQ(d, int64_t{9} << 30);
    const V ab = {3, 100, 5};
    DotProductDecimatedCoreVariants[I(L)](ab.data(), ab.data(), 1, &d);
    EXPECT_EQ(d, 9);
  }
}

struct Gain { PitchGainTerms t; int16_t g; };
Gain Pitch(Level L, const V& y, const V& x) {
  Gain r{{-1, -1, -1, -1}, -1};
  ComputePitchGainVariants[I(L)](0, y.data(), x.data(), &r.t, &r.g);
  return r;
}
void ExpectTerms(const Gain& r, int yy, int ey, int xy, int ex, int gain) {
  EXPECT_EQ(r.t.yy, yy);
  EXPECT_EQ(r.t.yyShift, ey);
  EXPECT_EQ(r.t.xy, xy);
  EXPECT_EQ(r.t.xyShift, ex);
  EXPECT_EQ(r.g, gain);
}

TEST(SpeechEnergy, PitchGainWorkedValues) {
  for (Level L : kAllLevels) {
    SCOPED_TRACE(LevelSuffix(L));
    ExpectTerms(Pitch(L, V(40, 0), V(40, 7)), 16384, -15, 0, 15, 0);
    // Each term is a mantissa and a left shift: 40 * 8192 * 8192 = 20480 << 17. A gain of 16384
    // stands for 1.0.
    ExpectTerms(Pitch(L, V(40, 8192), V(40, 8192)), 20480, 17, 20480, 17, 16384);
    ExpectTerms(Pitch(L, V(40, 8192), V(40, 4096)), 20480, 17, 20480, 16, 8192);
    ExpectTerms(Pitch(L, V(40, 100), V(40, 100)), 25000, 4, 25000, 4, 16384);
    // 408040 / 16 = 25502.5 rounds up to 25503, and the gain comes out one below 16384.
    ExpectTerms(Pitch(L, V(40, 101), V(40, 101)), 25503, 4, 25503, 4, 16383);
    Gain r = Pitch(L, V(40, 300), V(40, 600));
    EXPECT_EQ(r.g, 19661);  // clipped to 1.2
    V y(40), x(40);
    for (int i = 0; i < 40; ++i) { y[i] = static_cast<int16_t>(i * 97 - 1500); x[i] = static_cast<int16_t>(-y[i]); }
    // With x = -y the correlation term keeps its sign, while the gain stops at 0.
    r = Pitch(L, y, x);
    EXPECT_LT(r.t.xy, 0);
    EXPECT_EQ(r.g, 0);
  }
}

}  // namespace
