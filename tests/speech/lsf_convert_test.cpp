// LSP/LSF/LPC conversions: worked values at every level, the tables against
// the shared G.729 data, and the differential sweep of bodies and kernels.
#include "speech/lsf_convert.h"

#include <gtest/gtest.h>

#include "testing/needs.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <string>
#include <vector>

#include "speech/tables_lsp.h"
#include "tests/speech/shared_data.h"
#include "tests/speech/differential.h"
#include "tests/speech/level_index.h"

namespace {
using namespace qorhs::speech;
using V = std::vector<int16_t>;
using speechtest::I;

using qorhs::speech::testing::LoadSharedTable;

// Compares the three compiled-in 64-entry tables with the shared data files entry by entry, so a
// changed constant is reported with its index. The presence check comes first, so that absent data
// is reported as such and not as a wrong size.
TEST(SpeechLsfConvert, TablesMatchSharedData) {
  const auto cosTable = LoadSharedTable("LsfCosineTable");
  QORHS_NEED(!cosTable.empty(), "G.729 table LsfCosineTable in tests/data/g729");
  const auto acos = LoadSharedTable("LsfArccosSlopeTable");
  const auto cosSlope = LoadSharedTable("LsfCosineSlopeTable");
  // These are ASSERTs because the loop below indexes all three vectors up to 63; a short file has
  // to end the test before that.
  ASSERT_EQ(cosTable.size(), 64u);
  ASSERT_EQ(acos.size(), 64u);
  ASSERT_EQ(cosSlope.size(), 64u);
  for (size_t i = 0; i < 64; ++i) {
    EXPECT_EQ(kLsfCosineTable[i], cosTable[i]) << i;
    EXPECT_EQ(kLsfArccosSlopeTable[i], acos[i]) << i;
    EXPECT_EQ(kLsfCosineSlopeTable[i], cosSlope[i]) << i;
  }
}

TEST(SpeechLsfConvert, LspToLpcWorkedValues) {
  struct Row { V lsp; V a; };
  // Coefficients are Q12, so 4096 is 1.0. In the first row the LSPs are cos(k*pi/11), evenly
  // spaced, and the filter collapses to 1. In the second, all LSPs are zero and the product is (1
  // + z^-2)^5 with weights 1, 5, 10, 10, 5, 1: 5 * 4096 = 20480 fits, while 10 * 4096 = 40960
  // saturates to 32767.
  const std::vector<Row> rows = {
      {{31441, 27566, 21458, 13612, 4663, -4663, -13612, -21458, -27566, -31441}, {4096, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {V(10, 0), {4096, 0, 20480, 0, 32767, 0, 32767, 0, 20480, 0, 4096}},
      {{30000, 26000, 21000, 15000, 8000, 0, -8000, -15000, -21000, -28000}, {4096, -3500, 5356, -3737, 4311, -2378, 2106, -754, 621, -82, 96}},
      {{-30675, -31103, -31483, -31815, -32098, -32331, -32515, -32649, -32734, -32767},
       {4096, 32767, 32767, -32768, -32768, -32768, -32768, -32768, 32767, 32767, 3951}},
      // a[3]: the saturated sum of the first four coefficient pairs.
      {{-16384, 32767, -32767, -32767, -32768, 0, -32768, 1, -32768, -1}, {4096, 18432, 32767, -32768, -24582, 32767, 32767, -16393, -32768, 32767, 22528}},
  };
  for (Level L : kAllLevels) {
    SCOPED_TRACE(LevelSuffix(L));
    for (const Row& r : rows) {
      V a(11, 7);
      EXPECT_EQ(LspToLpcVariants[I(L)](r.lsp.data(), a.data()), StatusOk);
      EXPECT_EQ(a, r.a);
    }
    // The fill value 7 shows that a refused call writes nothing: the buffer must still hold eleven
    // sevens after both null checks.
    V a(11, 7);
    EXPECT_EQ(LspToLpcVariants[I(L)](nullptr, a.data()), StatusNullPointer);
    EXPECT_EQ(LspToLpcVariants[I(L)](rows[0].lsp.data(), nullptr), StatusNullPointer);
    EXPECT_EQ(a, V(11, 7));
  }
}

// The conversion works from index 0 upwards and gives up at the first negative LSF. Results before
// that index stay written and the rest of the output keeps its old content, so callers can see a
// partly updated vector along with StatusBadLsf.
TEST(SpeechLsfConvert, LsfToLspStopsAtNegativeLsf) {
  for (Level L : kAllLevels) {
    SCOPED_TRACE(LevelSuffix(L));
    V lsf = {0, 3000, 6000, -1, 12000, 15000, 18000, 21000, 24000, 25736};
    V lsp(10, 1234);
    EXPECT_EQ(LsfToLspVariants[I(L)](lsf.data(), lsp.data()), StatusBadLsf);
    EXPECT_EQ(lsp[0], 32767);
    EXPECT_NE(lsp[2], 1234);
    for (int i = 3; i < 10; ++i) EXPECT_EQ(lsp[static_cast<size_t>(i)], 1234) << i;
    // With the negative entry replaced, the same buffers convert in full, and the output left over
    // from the stopped call has no effect.
    lsf[3] = 9000;
    EXPECT_EQ(LsfToLspVariants[I(L)](lsf.data(), lsp.data()), StatusOk);
    EXPECT_EQ(lsp[0], 32767);
    EXPECT_EQ(lsp[9], -32729);  // pi: segment 64 limited to 63, offset 0
    EXPECT_EQ(LsfToLspVariants[I(L)](nullptr, lsp.data()), StatusNullPointer);
    EXPECT_EQ(LsfToLspVariants[I(L)](lsf.data(), nullptr), StatusNullPointer);
  }
}

TEST(SpeechLsfConvert, LsfToLspTableWorkedValues) {
  for (Level L : kAllLevels) {
    SCOPED_TRACE(LevelSuffix(L));
    // Here 16384 stands for pi; the high bits select one of 64 segments and the low 8 bits are the
    // offset. 300 is segment 1, offset 44: 32729 less 21 gives 32708. 16500 would be segment 64,
    // offset 116; the segment is limited to 63 but the offset is kept, so -32729 less 18 gives
    // -32747.
    V v = {0, 8192, 16384, 16500, 300, 16383, 16349, 256, 100, 12345};
    V lsp(10, 0);
    EXPECT_EQ(LsfToLspTableVariants[I(L)](kLsfCosineSlopeTable.data(), 12, v.data(), lsp.data()), StatusOk);
    EXPECT_EQ(lsp[0], 32767);
    EXPECT_EQ(lsp[1], 0);
    EXPECT_EQ(lsp[2], -32729);
    EXPECT_EQ(lsp[3], -32747);
    EXPECT_EQ(lsp[4], 32708);
    EXPECT_EQ(lsp[5], 32767);  // -32769 wraps
    EXPECT_LT(lsp[6], -32700);  // the largest v the decoders leave stays clear of the wrap
    EXPECT_EQ(lsp[7], 32729);
    // Inputs 0 to 3 are unchanged, so the stopped call must repeat the first four results of the
    // full run and leave the other six at 99.
    v[4] = -5;
    V out(10, 99);
    EXPECT_EQ(LsfToLspTableVariants[I(L)](kLsfCosineSlopeTable.data(), 12, v.data(), out.data()), StatusBadLsf);
    EXPECT_EQ(V(out.begin(), out.begin() + 4), V(lsp.begin(), lsp.begin() + 4));
    EXPECT_EQ(V(out.begin() + 4, out.end()), V(6, 99));
  }
}

// Covers both arccosine scales: normalized frequency, where an LSP of 0 gives 8192 (half of
// 16384), and LSF in Q13 radians. The inputs fall strictly, so the frequencies must rise strictly.
TEST(SpeechLsfConvert, ArccosineConversions) {
  for (Level L : kAllLevels) {
    SCOPED_TRACE(LevelSuffix(L));
    const V lsp = {32767, 31000, 28000, 24000, 16000, 0, -10000, -20000, -28000, -32000};
    V f(10, 0);
    EXPECT_EQ(LspToNormalizedFrequencyVariants[I(L)](lsp.data(), f.data()), StatusOk);
    EXPECT_EQ(f[0], 0);
    EXPECT_EQ(f[5], 8192);
    for (int i = 1; i < 10; ++i) EXPECT_GT(f[static_cast<size_t>(i)], f[static_cast<size_t>(i - 1)]);
    // LSP -> LSF -> LSP comes back within the table's interpolation error.
    V lsf(10, 0);
    V back(10, 0);
    EXPECT_EQ(LspToLsfVariants[I(L)](lsp.data(), lsf.data()), StatusOk);
    EXPECT_EQ(lsf[0], 0);
    EXPECT_NEAR(lsf[5], 12868, 2);  // pi / 2 in Q13
    EXPECT_EQ(LsfToLspVariants[I(L)](lsf.data(), back.data()), StatusOk);
    for (size_t i = 1; i < 10; ++i) EXPECT_NEAR(back[i], lsp[i], 40) << i;
    // Below the last table entry the angle is limited to pi, not wrapped to -pi.
    const V low = {32000, 20000, 0, -10000, -20000, -25000, -30000, -32000, -32700, -32768};
    EXPECT_EQ(LspToLsfVariants[I(L)](low.data(), lsf.data()), StatusOk);
    // pi in Q13 is 25735.93, and the limit is the truncated value 25735.
    EXPECT_EQ(lsf[9], 25735);
    EXPECT_EQ(LspToLsfVariants[I(L)](nullptr, lsf.data()), StatusNullPointer);
    EXPECT_EQ(LspToNormalizedFrequencyVariants[I(L)](lsp.data(), nullptr), StatusNullPointer);
  }
}

// Ten LSPs: random (unordered, edge values) or decreasing.
V RandomLsp(speechtest::Rng& rng, bool ordered) {
  V v = rng.Samples16(10);
  // The cosine falls as frequency rises, so descending order is what a regular LSP set looks like.
  // Equal neighbours can still occur.
  if (ordered) std::sort(v.begin(), v.end(), [](int16_t a, int16_t b) { return a > b; });
  return v;
}

// Runs every conversion at all levels on the same inputs. The seed is fixed, so a failing round
// can be repeated; even rounds use ordered LSPs and odd rounds arbitrary ones.
TEST(SpeechLsfConvert, LevelsAgree) {
  speechtest::Rng rng(1913);
  for (int round = 0; round < 400; ++round) {
    const V lsp = RandomLsp(rng, round % 2 == 0);
    const size_t o0 = static_cast<size_t>(2 * (round % 8));
    // Both offsets pass through the even values 0 to 14. Since 3 and 8 share no factor, the second
    // visits all eight in a different order: round 1 gives 2 and 6, round 3 gives 6 and 2.
    const size_t o1 = static_cast<size_t>(2 * ((round * 3) % 8));
    auto setup2 = [&](size_t outLen) {
      // outLen is captured by value because the returned lambda outlives the setup2 call that owns
      // it; lsp and the offsets live for the whole round. The order of the Add calls fixes the
      // indices used with Ptr: input 0, output 1.
      return [&, outLen](speechtest::Arena& ar) { ar.Add(lsp, o0); ar.AddOutput<int16_t>(static_cast<int32_t>(outLen), o1); };
    };
    speechtest::ExpectLevelsAgree("LspToLpc", setup2(11), [](Level L, speechtest::Arena& ar) {
      return LspToLpcVariants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1));
    });
    speechtest::ExpectLevelsAgree("LspToNormalizedFrequency", setup2(10), [](Level L, speechtest::Arena& ar) {
      return LspToNormalizedFrequencyVariants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1));
    });
    speechtest::ExpectLevelsAgree("LspToLsf", setup2(10), [](Level L, speechtest::Arena& ar) {
      return LspToLsfVariants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1));
    });
    // The same random values as LSFs (negative ones stop the conversion).
    speechtest::ExpectLevelsAgree("LsfToLsp", setup2(10), [](Level L, speechtest::Arena& ar) {
      return LsfToLspVariants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1));
    });
    speechtest::ExpectLevelsAgree("LsfToLspTable", setup2(10), [](Level L, speechtest::Arena& ar) {
      return LsfToLspTableVariants[I(L)](kLsfCosineSlopeTable.data(), 12, ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1));
    });
    speechtest::ExpectLevelsAgree(
        "LspToPolynomialsCore+PolynomialsToLpcCore",
        [&](speechtest::Arena& ar) {
          ar.Add(lsp, o0);
          ar.AddOutput<int32_t>(6, 4);
          ar.AddOutput<int32_t>(6, 8);
          ar.AddOutput<int16_t>(11, o1);
        },
        [](Level L, speechtest::Arena& ar) {
          // The two kernels run as a chain: the first fills the two six-entry polynomials (buffers
          // 1 and 2), the second combines them into the eleven coefficients in buffer 3. Note that
          // the second takes its output first.
          LspToPolynomialsCoreVariants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int32_t>(1), ar.Ptr<int32_t>(2));
          PolynomialsToLpcCoreVariants[I(L)](ar.Ptr<int16_t>(3), ar.Ptr<int32_t>(1), ar.Ptr<int32_t>(2));
        });
  }
  // Error rows.
  for (Level L : kAllLevels) {
    // These are the null arguments that ArccosineConversions leaves out: the output of one
    // function and the input of the other.
    int16_t buf[11] = {};
    EXPECT_EQ(LspToLsfVariants[I(L)](buf, nullptr), StatusNullPointer);
    EXPECT_EQ(LspToNormalizedFrequencyVariants[I(L)](nullptr, buf), StatusNullPointer);
  }
}

}  // namespace
