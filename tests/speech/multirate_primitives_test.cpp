// Primitives of the 6.4 kbit/s mode: LSP quantiser with deferred history
// update, pair correlation matrix, two-pulse codebook search, gain quantiser.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "speech/codebook_corr.h"
#include "speech/energy.h"
#include "speech/fixed.h"
#include "speech/fixed_search_6400.h"
#include "speech/gain.h"
#include "speech/gain_6400.h"
#include "speech/gain_predict.h"
#include "speech/lsp_quant.h"
#include "speech/lsp_quant_6400.h"
#include "speech/tables_gain.h"
#include "speech/tables_lsp.h"
#include "tests/speech/differential.h"
#include "tests/speech/fast_search_subframes.h"
#include "tests/speech/level_index.h"

namespace {
using namespace qorhs::speech;
using speechtest::Arena;
using speechtest::ExpectLevelsAgree;
using V = std::vector<int16_t>;
using R = std::vector<int32_t>;
using speechtest::I;

// Builds a flat history of four rows of ten, with row r starting at element 10 * r. Each row is a
// copy of the same initial row. Row 0 is the newest, since the quantiser test finds the codevector
// just chosen in the first ten elements after an update.
V InitialHistory() {
  V h(40);
  for (int r = 0; r < 4; ++r)
    for (int k = 0; k < 10; ++k) h[static_cast<size_t>(10 * r + k)] = kLsfHistoryInitialRow[static_cast<size_t>(k)];
  return h;
}

// Ordered LSPs (Q15 cosines) of a jittered spread of frequencies.
V MakeLsp(uint32_t seed) {
  speechtest::Rng rng(seed);
  V lsp(10);
  double w = 0.0;
  for (int k = 0; k < 10; ++k) {
    // Each step is 0.12 plus at most 0.27 rad, so neighbouring frequencies differ by 0.12 to 0.39
    // rad before the cap below applies.
    w += 0.12 + 0.45 * (static_cast<uint16_t>(rng.Sample16()) / 65535.0) * 0.6;
    // Ten steps can add up to 3.9 rad, past pi, where the cosine would turn round and rise again.
    // Capped entries are placed 0.01 rad apart instead and end at 3.05 for k = 9, for example 3.04
    // for k = 8.
    if (w > 3.05) w = 3.05 - 0.01 * (9 - k);
    // The cosine falls as the frequency rises, so a rising w gives falling values in lsp.
    lsp[static_cast<size_t>(k)] = static_cast<int16_t>(std::lround(32767.0 * std::cos(w)));
  }
  return lsp;
}

// ---- LSP quantiser ----

TEST(SpeechLspQuant6400, CodevectorOfRowsZero) {
  // Literal result for row 0 in each of the three index arguments. It pins the tables and the way
  // their rows are combined, which a comparison between levels alone would not catch.
  const V want = {1051, 1353, 3009, 10107, 11616, 14526, 16782, 20002, 21276, 22205};
  for (Level L : kAllLevels) {
    V c(10, 0);
    BuildLsfCodevector6400Variants[I(L)](0, 0, 0, c.data());
    EXPECT_EQ(c, want);
  }
}

// Runs the quantiser next to QuantizeLsp on the same input. QuantizeLsp updates its history in
// place, while this one must leave the history alone and hand back the codevector for the caller
// to push. One history is carried through the twelve seeds, so later seeds predict from
// codevectors chosen earlier.
TEST(SpeechLspQuant6400, MatchesQuantizeLspAndLeavesHistory) {
  for (Level L : kAllLevels) {
    V history = InitialHistory();
    for (uint32_t seed = 1; seed <= 12; ++seed) {
      const V lsp = MakeLsp(seed);
      // QuantizeLsp gets its own copy of the history, because it writes to it and the other
      // quantiser must start from the same state.
      V h8 = history, lspq8(10), codes8(2);
      ASSERT_EQ(QuantizeLspVariants[I(L)](lsp.data(), h8.data(), lspq8.data(), codes8.data()), StatusOk);
      const V before = history;
      V cv(10, 7), lspq(10), codes(2);
      ASSERT_EQ(QuantizeLsp6400Variants[I(L)](lsp.data(), history.data(), cv.data(), lspq.data(), codes.data()), StatusOk);
      EXPECT_EQ(history, before);
      EXPECT_EQ(codes, codes8);
      EXPECT_EQ(lspq, lspq8);
      // The returned codevector has to equal the row that QuantizeLsp put at the front of its
      // history, as that is what the caller will push.
      EXPECT_EQ(cv, V(h8.begin(), h8.begin() + 10));
      V cv2(10), lspq2(10), codes2(2);
      // A second call before the push must repeat the first result, since nothing the quantiser
      // depends on has changed.
      QuantizeLsp6400Variants[I(L)](lsp.data(), history.data(), cv2.data(), lspq2.data(), codes2.data());
      EXPECT_EQ(cv2, cv);
      EXPECT_EQ(codes2, codes);
      // The caller's push gives the history QuantizeLsp keeps.
      PushLsfPredictorHistory(history.data(), cv.data());
      EXPECT_EQ(history, h8);
    }
  }
}

// Nulls each of the five pointers in turn. The outputs still hold 5 afterwards, so the pointers
// must be checked before the first write.
TEST(SpeechLspQuant6400, NullPointers) {
  const V lsp = MakeLsp(3), history = InitialHistory();
  for (Level L : kAllLevels) {
    V cv(10, 5), lspq(10, 5), codes(2, 5);
    EXPECT_EQ(QuantizeLsp6400Variants[I(L)](lsp.data(), history.data(), nullptr, lspq.data(), codes.data()), StatusNullPointer);
    // Two pointers are null here, an input and an output, and the status is the same as for one.
    EXPECT_EQ(QuantizeLsp6400Variants[I(L)](nullptr, history.data(), nullptr, lspq.data(), codes.data()), StatusNullPointer);
    EXPECT_EQ(QuantizeLsp6400Variants[I(L)](lsp.data(), nullptr, cv.data(), lspq.data(), codes.data()), StatusNullPointer);
    EXPECT_EQ(QuantizeLsp6400Variants[I(L)](lsp.data(), history.data(), cv.data(), nullptr, codes.data()), StatusNullPointer);
    EXPECT_EQ(QuantizeLsp6400Variants[I(L)](lsp.data(), history.data(), cv.data(), lspq.data(), nullptr), StatusNullPointer);
    EXPECT_EQ(cv, V(10, 5));
    EXPECT_EQ(lspq, V(10, 5));
    EXPECT_EQ(codes, V(2, 5));
  }
}

// ---- Pair correlation matrix ----

R Matrix(Level L, const V& h, bool prepare) {
  // The fill pattern makes words that the routine leaves alone recognisable. With prepare set, the
  // response is first scaled according to its energy; without it, the matrix is computed from h as
  // given.
  R rr(kPairCorrelationEntries, 0x5A5A5A5A);
  if (prepare)
    EXPECT_EQ(PrepareCorrelations6400Variants[I(L)](h.data(), rr.data()), StatusOk);
  else
    ImpulseCorrelationMatrix6400Variants[I(L)](h.data(), rr.data());
  return rr;
}

// The later of two pulse positions decides how many samples the two shifted responses share inside
// the subframe: 40 minus that position.
int MaxPos(int p, int q) { return p > q ? p : q; }

// Checks the layout with responses whose sums are easy to count. The first 40 words hold the
// diagonals track by track, with word 8 * t + m for position 5 * m + t. Eight blocks of 8 by 8
// follow, one for each pair of tracks, which makes 40 + 512 = 552 words.
TEST(SpeechPairCorrelation6400, UnitAndFlatResponses) {
  for (Level L : kAllLevels) {
    V h(40, 0);
    // A single unit sample overlaps its shifted copy only when both start at the same position.
    // The diagonals are therefore 1, and among the blocks just the one that pairs track 1 with
    // itself has ones, where m equals l.
    h[0] = 1;
    const R rr = Matrix(L, h, false);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(rr[static_cast<size_t>(i)], 1);
    for (int b = 0; b < 8; ++b)
      for (int m = 0; m < 8; ++m)
        for (int l = 0; l < 8; ++l) EXPECT_EQ(rr[static_cast<size_t>(40 + 64 * b + 8 * m + l)], (b == 1 && m == l) ? 1 : 0);
    for (int i = kPairCorrelationUsed; i < kPairCorrelationEntries; ++i) EXPECT_EQ(rr[static_cast<size_t>(i)], 0x5A5A5A5A);

    const R flat = Matrix(L, V(40, 1), false);
    // With forty ones, an entry counts the samples left from the position to the end: word 0 is
    // position 0 and gives 40, word 1 is position 5 and gives 35.
    EXPECT_EQ(flat[0], 40);
    EXPECT_EQ(flat[1], 35);
    EXPECT_EQ(flat[40], 39);
    EXPECT_EQ(flat[104], 39);
    for (int b = 0; b < 8; ++b) {
      // The tracks of a block turn row m and column l into positions. In block 1, where both
      // tracks are 1, m = 2 and l = 1 stand for positions 11 and 6, so the entry is 40 - 11 = 29.
      const int ta = kPairBlockTracks[static_cast<size_t>(b)][0], tb = kPairBlockTracks[static_cast<size_t>(b)][1];
      for (int m = 0; m < 8; ++m)
        for (int l = 0; l < 8; ++l) EXPECT_EQ(flat[static_cast<size_t>(40 + 64 * b + 8 * m + l)], 40 - MaxPos(5 * m + ta, 5 * l + tb));
    }
  }
}

// Fixes two properties of the generic matrix: sums wrap modulo 2^32 instead of saturating, and the
// block that pairs track 1 with itself agrees with its own transpose and with the diagonal words.
TEST(SpeechPairCorrelation6400, FullScaleWrapsAndBlockOneIsSymmetric) {
  for (int16_t v : {int16_t{32767}, int16_t{-32768}}) {
    const R rr = Matrix(Level::Generic, V(40, v), false);
    // 40 products of 2^30 (or 32767^2) reduced modulo 2^32.
    const int64_t sq = static_cast<int64_t>(v) * v;
    // For -32768 the sum is 40 * 2^30 = 10 * 2^32, which wraps to 0. For 32767 it wraps to
    // -2621400. A saturating sum would fail both cases.
    EXPECT_EQ(rr[0], static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(40 * sq))));
  }
  const auto f = speechtest::MakeSubframe(9);
  const R rr = Matrix(Level::Generic, f.h, false);
  for (int m = 0; m < 8; ++m) {
    // Both words describe position 5 * m + 1 against itself: for m = 2, words 122 and 10 both
    // belong to position 11.
    EXPECT_EQ(rr[static_cast<size_t>(104 + 9 * m)], rr[static_cast<size_t>(8 + m)]);
    for (int l = 0; l < 8; ++l) EXPECT_EQ(rr[static_cast<size_t>(104 + 8 * m + l)], rr[static_cast<size_t>(104 + 8 * l + m)]);
  }
}

// Probes both sides of each energy limit in PrepareCorrelations6400. Low energy gives a zero
// matrix, middle energy scales h up or keeps it, and high energy halves it. Each response is built
// so that its sum of squares lands exactly on a limit or one away from it.
TEST(SpeechPairCorrelation6400, ScalingBranches) {
  for (Level L : kAllLevels) {
    // Energy 32767: all zero.
    V h(40, 0);
    // 181^2 + 2^2 + 1 + 1 = 32761 + 6 = 32767, the highest energy that still gives zeros.
    h[0] = 181; h[1] = 2; h[2] = 1; h[3] = 1;
    const R zero = Matrix(L, h, true);
    for (int i = 0; i < kPairCorrelationUsed; ++i) ASSERT_EQ(zero[static_cast<size_t>(i)], 0);
    EXPECT_EQ(zero[600], 0x5A5A5A5A);
    // Energy 32768: shifted by 7, so position 0 holds 2 * 16384^2.
    V g(40, 0);
    // 128^2 + 128^2 = 32768, one above the zero limit. Shifted left by 7, each sample becomes
    // 16384.
    g[0] = 128; g[1] = 128;
    EXPECT_EQ(Matrix(L, g, true)[0], 536870912);
    // Energy 1048608767 keeps h; 1048608768 halves it. Position 39 holds h'[0]^2.
    V k(40, 0);
    // 32382^2 + 121^2 + 14^2 + 2^2 + 1 + 1 = 1048608767. Setting k[6] to 1 below adds the last
    // unit that tips it into halving.
    k[0] = 32382; k[1] = 121; k[2] = 14; k[3] = 2; k[4] = 1; k[5] = 1;
    // Word 8 * 4 + 7 is position 5 * 7 + 4 = 39. A single sample of the response fits there, so
    // the word shows the scaled h[0] on its own.
    EXPECT_EQ(Matrix(L, k, true)[8 * 4 + 7], 32382 * 32382);
    k[6] = 1;
    EXPECT_EQ(Matrix(L, k, true)[8 * 4 + 7], 16191 * 16191);
    // Halving rounds towards minus infinity: -3 becomes -2.
    V n(40, 0);
    n[0] = -32768; n[1] = -3;
    const R half = Matrix(L, n, true);
    EXPECT_EQ(half[8 * 4 + 7], 16384 * 16384);
    // The 4 is (-2)^2. Halving towards zero would turn -3 into -1 and add 1 instead.
    EXPECT_EQ(half[8 * 3 + 7], 16384 * 16384 + 4);  // position 38: h'[0]^2 + h'[1]^2
  }
}

// ---- Two-pulse search ----

struct Found { PrimitiveStatus st; V code, y; int16_t sign, index; };
// Runs one search with the outputs preset to 99, a value that the tests do not expect in any
// output, so a missed write shows. The status is returned rather than checked here.
Found Search(Level L, const V& dn, const V& h) {
  Found f{StatusOk, V(40, 99), V(40, 99), 99, 99};
  f.st = SearchFixedCodebook6400Variants[I(L)](dn.data(), h.data(), f.code.data(), f.y.data(), &f.sign, &f.index);
  return f;
}

// With this response each pulse passes through the filter as a single +-4096 at its own position,
// so the filtered codeword shows the pulse positions directly.
V Delta() {
  V h(40, 0);
  h[0] = 4096;
  return h;
}

// With a zero correlation no pair scores above the starting state, so the search must return its
// defaults whatever the response is.
TEST(SpeechFixedCodebook6400, SilentTargetKeepsTheDefaults) {
  for (Level L : kAllLevels) {
    const Found f = Search(L, V(40, 0), speechtest::MakeSubframe(4).h);
    ASSERT_EQ(f.st, StatusOk);
    EXPECT_EQ(f.index, 0);
    // Bit 0 of the sign word belongs to the first pulse and bit 1 to the second, with 1 for
    // positive. Zero correlation counts as positive, which gives 3.
    EXPECT_EQ(f.sign, 3);
    V code(40, 0);
    // Index 0 means place 0 in both tables, which is position 1 for the first pulse and position 0
    // for the second. A positive pulse is stored as 8191 and a negative one as -8192, because 8192
    // stands for one unit and the positive side stops one short.
    code[0] = code[1] = 8191;
    EXPECT_EQ(f.code, code);
  }
}

// Traces one search from the correlation to the index, sign word, codeword and filtered codeword,
// then rebuilds the codeword from the index and signs. The two peaks lie on tracks that leave a
// single way to assign the pulses.
TEST(SpeechFixedCodebook6400, PulsesIndexAndFilteredCodeword) {
  for (Level L : kAllLevels) {
    V dn(40, 0);
    dn[3] = -5000;  // track 3: only the first pulse can take it
    dn[16] = 5000;  // track 1
    const Found f = Search(L, dn, Delta());
    // P1 = 3 (place 1), P2 = 16 (place 27 of the second table).
    EXPECT_EQ(f.index, Gray(27) * 16 + Gray(1));
    // The first pulse is negative (bit 0 clear) and the second positive (bit 1 set).
    EXPECT_EQ(f.sign, 2);
    V code(40, 0);
    code[3] = -8192;
    code[16] = 8191;
    EXPECT_EQ(f.code, code);
    V y(40, 0);
    y[3] = -4096;
    y[16] = 4096;
    EXPECT_EQ(f.y, y);
    V back(40);
    // Rebuilding the codeword from what is transmitted must give the same samples, or encoder and
    // decoder would drift apart.
    BuildCodeword6400(f.index, f.sign, back.data());
    EXPECT_EQ(back, code);
  }
}

// Track 1 is in both position tables, so both pulses can land on one sample. The codeword must
// then add them up, and the filtered codeword must saturate.
TEST(SpeechFixedCodebook6400, BothPulsesOnOneTrackOnePosition) {
  for (Level L : kAllLevels) {
    for (int16_t v : {int16_t{6000}, int16_t{-6000}}) {
      V dn(40, 0);
      dn[6] = v;
      V h(40, 0);
      // Large samples make the doubled response leave the 16-bit range on both sides: 2 * 30000 =
      // 60000 clips to 32767 and 2 * -20000 = -40000 clips to -32768. With negative pulses the two
      // limits swap.
      h[0] = 30000;
      h[1] = -20000;
      const Found f = Search(L, dn, h);
      EXPECT_EQ(f.code[6], v > 0 ? 16382 : -16384);
      EXPECT_EQ(f.y[6], v > 0 ? 32767 : -32768);  // doubled and saturated
      EXPECT_EQ(f.y[7], v > 0 ? -32768 : 32767);
      EXPECT_EQ(f.sign, v > 0 ? 3 : 0);
      // Position 6 is place 2 in the first table and place 25 in the second. That gives 21 * 16 +
      // 3 = 339.
      EXPECT_EQ(f.index, Gray(25) * 16 + Gray(2));
      V back(40);
      BuildCodeword6400(f.index, f.sign, back.data());
      EXPECT_EQ(back, f.code);
    }
  }
}

// Pins the position tables and the Gray mapping, since the place of a position decides the
// transmitted index. The second table lists tracks 0, 2 and 4 in its first 24 places and track 1
// in the last eight.
TEST(SpeechFixedCodebook6400, PositionAndGrayTables) {
  EXPECT_EQ(kPulse1Positions6400, (std::array<int16_t, 16>{1, 3, 6, 8, 11, 13, 16, 18, 21, 23, 26, 28, 31, 33, 36, 38}));
  EXPECT_EQ(kPulse2Positions6400, (std::array<int16_t, 32>{0,  2,  4,  5,  7,  9,  10, 12, 14, 15, 17, 19, 20, 22, 24, 25,
                                                          27, 29, 30, 32, 34, 35, 37, 39, 1,  6,  11, 16, 21, 26, 31, 36}));
  // Neighbouring numbers differ in one bit of their Gray code: 7 and 8 map to 4 (0100) and 12
  // (1100).
  const int32_t gray[17] = {0, 1, 3, 2, 6, 7, 5, 4, 12, 13, 15, 14, 10, 11, 9, 8, 24};
  for (int32_t n = 0; n < 17; ++n) EXPECT_EQ(Gray(n), gray[n]);
  EXPECT_EQ(Gray(31), 16);
  for (int32_t n = 0; n < 32; ++n) EXPECT_EQ(InverseGray(Gray(n)), n);
}

// Places 24 to 31 of the second table, the positions on track 1, take the codes 16 to 23 in Gray
// order.
TEST(SpeechFixedCodebook6400, SecondPulseOnTrackOneUsesTheUpperGrayCodes) {
  const int16_t want[8] = {20, 21, 23, 22, 18, 19, 17, 16};
  for (int k = 0; k < 8; ++k) {
    EXPECT_EQ(Gray(24 + k), want[k]);
    EXPECT_EQ(InverseGray(want[k]), 24 + k);
  }
  // Pulses on track 1 at 11 and track 3 at 38: the second pulse is position
  // 11, place 26.
  V dn(40, 0);
  dn[11] = 3000;
  dn[38] = 2500;
  const Found f = Search(Level::Generic, dn, Delta());
  // The first table contains both 11 and 38, but the second contains just 11, so the pulses can be
  // assigned in one way. The index is 23 * 16 + 8 = 376.
  EXPECT_EQ(f.index >> 4, Gray(26));
  EXPECT_EQ(f.index & 15, Gray(15));
}

// Uses correlations computed from subframes, plus a planted extreme, and checks results that must
// hold for any input: inputs unchanged, index in range, codeword rebuilt from the index, and y
// equal to a direct convolution.
TEST(SpeechFixedCodebook6400, RealisticSubframesAndExtremeTargets) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    const auto sf = speechtest::MakeSubframe(seed);
    V dn(40);
    ASSERT_EQ(CorrelateTargetWithImpulse(sf.h.data(), sf.x.data(), 40, dn.data()), StatusOk);
    // Plants the value whose magnitude does not fit in 16 bits, at a position that moves with the
    // seed: 5, 10 and so on up to 35, then 0 for seed 40.
    if (seed % 5 == 0) dn[static_cast<size_t>(seed % 40)] = -32768;  // never produced by the correlation; still handled
    const V dnCopy = dn, hCopy = sf.h;
    const Found f = Search(Level::Generic, dn, sf.h);
    EXPECT_EQ(dn, dnCopy);
    EXPECT_EQ(sf.h, hCopy);
    ASSERT_GE(f.index, 0);
    // 32 places for the second pulse times 16 for the first give 512 indices.
    ASSERT_LT(f.index, 512);
    V back(40);
    BuildCodeword6400(f.index, f.sign, back.data());
    EXPECT_EQ(back, f.code);
    // y is the codeword filtered by h (pulses of +-1 in Q13), saturated.
    for (int n = 0; n < 40; ++n) {
      // The contribution of the earliest pulse is kept apart from the other one, and the sum is
      // clipped once at the end, in 32 bits.
      int32_t acc = 0;
      int32_t first = 0;
      bool seen = false;
      for (int p = 0; p <= n; ++p) {
        if (f.code[static_cast<size_t>(p)] == 0) continue;
        const int32_t c = f.code[static_cast<size_t>(p)];
        // Turns a stored sample back into whole pulses: 16382 and -16384 are two pulses on one
        // position, 8191 and -8192 a single one.
        const int32_t units = c == 16382 ? 2 : (c == -16384 ? -2 : (c > 0 ? 1 : -1));
        const int32_t term = units * sf.h[static_cast<size_t>(n - p)];
        if (!seen) { first = term; seen = true; } else { acc += term; }
      }
      const int32_t total = std::clamp(first + acc, -32768, 32767);
      EXPECT_EQ(f.y[static_cast<size_t>(n)], total) << "seed " << seed << " n " << n;
    }
  }
}

// Checks the split of the correlation into signs and magnitudes that the pulse search works on, at
// the values where the split is delicate.
TEST(SpeechFixedCodebook6400, SignsAndMagnitudes) {
  V d(40, 0);
  // 32768 does not fit in 16 bits, so the magnitude of -32768 is expected as 32767.
  d[0] = -32768;
  d[1] = -1;
  d[2] = 32767;
  d[3] = 5;
  for (Level L : kAllLevels) {
    V sign(40, 9), mag(40, 9);
    SignMagnitude6400CoreVariants[I(L)](d.data(), sign.data(), mag.data());
    EXPECT_EQ(V(sign.begin(), sign.begin() + 5), (V{-1, -1, 1, 1, 1}));  // 0 counts as positive
    EXPECT_EQ(V(mag.begin(), mag.begin() + 5), (V{32767, 1, 32767, 5, 0}));
  }
}

// Nulls each of the six pointers in turn. The codeword and the sign keep their preset values, so a
// bad pointer has to be found before the search writes results.
TEST(SpeechFixedCodebook6400, NullPointersWriteNothing) {
  const V dn(40, 1), h = Delta();
  for (Level L : kAllLevels) {
    V code(40, 9), y(40, 9);
    int16_t s = 9, i = 9;
    EXPECT_EQ(SearchFixedCodebook6400Variants[I(L)](nullptr, h.data(), code.data(), y.data(), &s, &i), StatusNullPointer);
    EXPECT_EQ(SearchFixedCodebook6400Variants[I(L)](dn.data(), nullptr, code.data(), y.data(), &s, &i), StatusNullPointer);
    EXPECT_EQ(SearchFixedCodebook6400Variants[I(L)](dn.data(), h.data(), nullptr, y.data(), &s, &i), StatusNullPointer);
    EXPECT_EQ(SearchFixedCodebook6400Variants[I(L)](dn.data(), h.data(), code.data(), nullptr, &s, &i), StatusNullPointer);
    EXPECT_EQ(SearchFixedCodebook6400Variants[I(L)](dn.data(), h.data(), code.data(), y.data(), nullptr, &i), StatusNullPointer);
    EXPECT_EQ(SearchFixedCodebook6400Variants[I(L)](dn.data(), h.data(), code.data(), y.data(), &s, nullptr), StatusNullPointer);
    EXPECT_EQ(code, V(40, 9));
    EXPECT_EQ(s, 9);
  }
}

// Exercises the kernel for one pair of tracks. Its last four arguments are the best pair so far,
// namely the column and row positions, the squared correlation and the energy. They are read and
// updated in place, so that one search can chain several calls. The return value tells whether
// they changed.
TEST(SpeechFixedCodebook6400, PairKernelKeepsTheStateWhenNothingBeatsIt) {
  const V mag(40, 0);
  const R diag(8, 100), block(64, 0);
  for (Level L : kAllLevels) {
    // The starting state pairs a zero square with the largest 16-bit energy, so a candidate with a
    // zero square cannot beat it.
    int16_t pc = 1, pr = 0, sq = 0, alpha = 32767;
    EXPECT_EQ(SearchPulsePair6400CoreVariants[I(L)](mag.data(), diag.data(), block.data(), diag.data(), 0, 1, &pc, &pr, &sq, &alpha), 0);
    EXPECT_EQ(pc, 1);
    EXPECT_EQ(pr, 0);
    EXPECT_EQ(sq, 0);
    EXPECT_EQ(alpha, 32767);
    // Two equal candidates: the first in scan order stays.
    V m2(40, 0);
    m2[5] = 1000;  // row 1 of track 0
    m2[6] = 1000;  // column 1 of track 1
    // The pair 5 and 6 sums to 2000, while other pairs reach at most 1000. The state carried in is
    // still the starting one, because the call above left it alone.
    EXPECT_EQ(SearchPulsePair6400CoreVariants[I(L)](m2.data(), diag.data(), block.data(), diag.data(), 0, 1, &pc, &pr, &sq, &alpha), 1);
    EXPECT_EQ(pr, 5);
    EXPECT_EQ(pc, 6);
    // 4000000 >> 15 = 122. The square is scaled down so that it fits in the 16-bit state.
    EXPECT_EQ(sq, (2000 * 2000) >> 15);
    EXPECT_EQ(alpha, 12);  // (100 + 100) >> 4
    // Magnitudes of 20000 each: the 16-bit sum wraps to -25536, whose square
    // gives 19900 (every level keeps the generic result).
    V m3(40, 0);
    m3[0] = 20000;
    m3[1] = 20000;
    int16_t c3 = 1, r3 = 0, sq3 = 0, alpha3 = 32767;
    // The wrapped sum still wins: (-25536)^2 >> 15 = 19900, while a pair with one pulse on a peak
    // gives 20000^2 >> 15 = 12207.
    EXPECT_EQ(SearchPulsePair6400CoreVariants[I(L)](m3.data(), diag.data(), block.data(), diag.data(), 0, 1, &c3, &r3, &sq3, &alpha3), 1);
    EXPECT_EQ(sq3, 19900);
    EXPECT_EQ(r3, 0);
    EXPECT_EQ(c3, 1);
  }
}

// ---- Gains ----

TEST(SpeechGain6400, CodebookTablesAndMaps) {
  const int16_t s1[8][2] = {{5849, 0}, {2929, 1078}, {9425, 2731}, {6068, 6093}, {3617, 6747}, {3171, 9280}, {3915, 12872}, {4987, 22294}};
  const int16_t s2[8][2] = {{0, 4175}, {3988, 0}, {4478, 7324}, {7876, 7821}, {10291, 11385}, {10828, 27602}, {11956, 10735}, {16423, 15724}};
  // The next three rows combine row 0 of stage 1 with each row of stage 2. For i = 3 the pitch
  // gain is 5849 + 7876 = 13725, the halved code factor (0 + 7821) >> 1 = 3910, and the squared
  // pitch gain 13725^2 >> 15 = 5748.
  const int32_t gpRow0[8] = {5849, 9837, 10327, 13725, 16140, 16677, 17805, 22272};
  const int32_t rRow0[8] = {2087, 0, 3662, 3910, 5692, 13801, 5367, 7862};
  const int32_t t0Row0[8] = {1044, 2953, 3254, 5748, 7949, 8487, 9674, 15138};
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(kGainCodebook6400Stage1[i][0], s1[i][0]);
    EXPECT_EQ(kGainCodebook6400Stage1[i][1], s1[i][1]);
    EXPECT_EQ(kGainCodebook6400Stage2[i][0], s2[i][0]);
    EXPECT_EQ(kGainCodebook6400Stage2[i][1], s2[i][1]);
    const int32_t gp = kGainCodebook6400Stage1[0][0] + kGainCodebook6400Stage2[i][0];
    EXPECT_EQ(gp, gpRow0[i]);
    EXPECT_EQ((kGainCodebook6400Stage1[0][1] + kGainCodebook6400Stage2[i][1]) >> 1, rRow0[i]);
    EXPECT_EQ((gp * gp) >> 15, t0Row0[i]);
    // The encoder's codewords invert the decoder's maps.
    EXPECT_EQ(kGainIndexMap6400Stage1[static_cast<size_t>(kGainCodeword6400Stage1[i])], static_cast<int16_t>(i));
    EXPECT_EQ(kGainIndexMap6400Stage2[static_cast<size_t>(kGainCodeword6400Stage2[i])], static_cast<int16_t>(i));
  }
  EXPECT_EQ(kGainPreselectThresholds6400Stage1, (std::array<int16_t, 2>{9919, 19675}));
  EXPECT_EQ(kGainPreselectThresholds6400Stage2, (std::array<int16_t, 2>{17233, 25144}));
}

struct Pick { int16_t a, b; };
Pick SearchGain(Level L, int32_t g0, int32_t s1, int32_t s2, R hi, R lo, int32_t tame) {
  // The outputs are preset to the starting rows, so a search in which no candidate improves on the
  // start reads as those rows.
  Pick p{static_cast<int16_t>(s1), static_cast<int16_t>(s2)};
  SearchGainCodebook6400Variants[I(L)](g0, s1, s2, hi.data(), lo.data(), &p.a, &p.b, tame);
  return p;
}

// Feeds the kernel coefficients with at most one nonzero entry, so the winner can be found by hand
// in the codebook tables. The arguments after the first are the two starting rows, and the last
// one switches taming on.
TEST(SpeechGain6400, SearchKernelCases) {
  const R z(5, 0);
  for (Level L : kAllLevels) {
    // With zero coefficients no candidate is better than another, so the starting rows stay.
    Pick p = SearchGain(L, 20000, 1, 2, z, z, 0);
    EXPECT_EQ(p.a, 1); EXPECT_EQ(p.b, 2);
    // This coefficient favours the smallest pitch gain. Stage 1 row 1 with stage 2 row 0 gives
    // 2929 + 0, the lowest sum here.
    p = SearchGain(L, 20000, 0, 0, R{1, 0, 0, 0, 0}, z, 0);
    EXPECT_EQ(p.a, 1); EXPECT_EQ(p.b, 0);
    // This one favours the smallest code factor: rows 0 and 1 have second columns of 0 and 0.
    p = SearchGain(L, 20000, 0, 0, R{0, 0, 1, 0, 0}, z, 0);
    EXPECT_EQ(p.a, 0); EXPECT_EQ(p.b, 1);
    // A negative weight favours the largest pitch gain, 9425 + 16423 = 25848 from rows 2 and 7.
    p = SearchGain(L, 20000, 2, 2, R{0, -1, 0, 0, 0}, z, 0);
    EXPECT_EQ(p.a, 2); EXPECT_EQ(p.b, 7);
    // With taming on, that pair is over the limit. Rows 3 and 4 give 6068 + 10291 = 16359, the
    // largest sum still below 16383 from row 2 upwards.
    p = SearchGain(L, 20000, 2, 2, R{0, -1, 0, 0, 0}, z, 1);
    EXPECT_EQ(p.a, 3); EXPECT_EQ(p.b, 4);
  }
}

// Quantises gains, passes the chosen rows through the decoder as codewords and expects the same
// gains. Each side keeps its own predictor state across the thirty seeds, so a small difference in
// one update would carry into later subframes.
TEST(SpeechGain6400, QuantiserAgreesWithTheDecoder) {
  for (Level L : kAllLevels) {
    V encPred(4, kGainPredictorInitial), decPred(4, kGainPredictorInitial);
    for (uint32_t seed = 1; seed <= 30; ++seed) {
      const auto sf = speechtest::MakeSubframe(seed);
      const auto other = speechtest::MakeSubframe(seed + 1000);
      // Filtered adaptive vector: the target scaled and disturbed; codeword two pulses.
      V y1(40), code(40, 0), y2(40);
      // The weights 3 and 1 over 5 keep the result inside 16 bits: at most 4 * 32768 / 5, about
      // 26214 in magnitude.
      for (int n = 0; n < 40; ++n) y1[static_cast<size_t>(n)] = static_cast<int16_t>((sf.x[static_cast<size_t>(n)] * 3 + other.x[static_cast<size_t>(n)]) / 5);
      code[seed % 40] = 8191;
      // The positions never coincide: they would need 6 * seed + 3 to be a multiple of 40, and
      // that number is odd. The second assignment therefore cannot overwrite the first.
      code[(seed * 7 + 3) % 40] = -8192;
      for (int n = 0; n < 40; ++n) {
        int32_t acc = 0;
        for (int p = 0; p <= n; ++p)
          if (code[static_cast<size_t>(p)] != 0) acc += (code[static_cast<size_t>(p)] > 0 ? 1 : -1) * other.h[static_cast<size_t>(n - p)];
        y2[static_cast<size_t>(n)] = static_cast<int16_t>(std::clamp(acc, -32768, 32767));
      }
      // Odd seeds run with taming and even seeds without, so both paths share one predictor
      // history.
      const int32_t tame = static_cast<int32_t>(seed % 2);
      V gains(2, 0), rows(2, -1);
      ASSERT_EQ(QuantizeGains6400Variants[I(L)](sf.x.data(), y1.data(), code.data(), y2.data(), encPred.data(), gains.data(),
                                                rows.data(), tame),
                StatusOk);
      ASSERT_GE(rows[0], 0); ASSERT_LE(rows[0], 7);
      ASSERT_GE(rows[1], 0); ASSERT_LE(rows[1], 7);
      if (tame == 1) {
        EXPECT_LT(gains[0], 16383);
      }
      int32_t energy = 0;
      // The decoder takes the energy of the codeword, not the codeword itself. It is computed here
      // with no shift; 8191^2 + 8192^2 = 134201345 fits in 32 bits.
      SumOfSquaresSatVariants[0](code.data(), 40, 0, &energy);
      // The quantiser returns table rows, while the decoder expects the transmitted codewords, so
      // the rows are translated first.
      const uint16_t idx[2] = {static_cast<uint16_t>(kGainCodeword6400Stage1[static_cast<size_t>(rows[0])]),
                               static_cast<uint16_t>(kGainCodeword6400Stage2[static_cast<size_t>(rows[1])])};
      V dec(2, 0);
      ASSERT_EQ(DecodeGains6400(energy, 29491, decPred.data(), idx, dec.data()), StatusOk);
      EXPECT_EQ(dec, gains) << "seed " << seed;
      // Equal gains are not enough: the updated predictors must match too, as the next subframe is
      // predicted from them.
      EXPECT_EQ(decPred, encPred);
    }
  }
}

TEST(SpeechGain6400, ZeroFactorPairAndStatuses) {
  // Rows (0, 1) have the factor sum 0: code gain 0, newest predictor entry -24660.
  V pred(4, kGainPredictorInitial), gains(2, 5);
  // The second columns of these rows are 0 and 0, which is the one way to reach a zero factor sum,
  // since the other entries are positive.
  const uint16_t idx[2] = {static_cast<uint16_t>(kGainCodeword6400Stage1[0]), static_cast<uint16_t>(kGainCodeword6400Stage2[1])};
  ASSERT_EQ(DecodeGains6400(1 << 20, 29491, pred.data(), idx, gains.data()), StatusOk);
  EXPECT_EQ(gains[1], 0);
  EXPECT_EQ(pred[0], -24660);

  const auto sf = speechtest::MakeSubframe(2);
  V code(40, 0);
  code[0] = 8191;
  for (Level L : kAllLevels) {
    V p(4, kGainPredictorInitial), g(2, 7), r(2, 7);
    // A taming flag of 2 is neither off nor on and is refused.
    EXPECT_EQ(QuantizeGains6400Variants[I(L)](sf.x.data(), sf.x.data(), code.data(), sf.h.data(), p.data(), g.data(), r.data(), 2),
              StatusBadRange);
    EXPECT_EQ(QuantizeGains6400Variants[I(L)](sf.x.data(), sf.x.data(), nullptr, sf.h.data(), p.data(), g.data(), r.data(), 0),
              StatusNullPointer);
    // Both refusals must leave the predictor and the gains as they were, since a half-made update
    // would spoil the next subframe.
    EXPECT_EQ(p, V(4, kGainPredictorInitial));
    EXPECT_EQ(g, V(2, 7));
    EXPECT_EQ(QuantizeGains6400Variants[I(L)](sf.x.data(), sf.x.data(), code.data(), sf.h.data(), p.data(), g.data(), r.data(), 0x10001),
              StatusOk);  // the flag is read from its low 16 bits
    // 0x10001 has 1 in its low 16 bits, so taming is on and the pitch gain stays below the limit.
    EXPECT_LT(g[0], 16383);
  }
}

// ---- Every level agrees ----

TEST(SpeechMultiRateDifferential, AllPrimitives) {
  // One generator, started from the seed, feeds the random inputs below in program order. Adding,
  // removing or moving a draw changes the inputs of the later comparisons for that seed.
  for (uint32_t seed = 1; seed <= 24; ++seed) {
    const auto sf = speechtest::MakeSubframe(seed);
    speechtest::Rng rng(seed);
    V h = seed % 6 == 0 ? rng.Samples16(40) : sf.h;
    // This overrides the line above: seeds 8 and 24 use 32767 throughout and seed 16 uses -32768,
    // so the wrapping sums of the matrix are compared at every level.
    if (seed % 8 == 0) h = V(40, seed % 16 == 0 ? int16_t{-32768} : int16_t{32767});
    V dn(40);
    CorrelateTargetWithImpulse(sf.h.data(), sf.x.data(), 40, dn.data());
    // Random values replace the computed correlation for every fourth seed, which lets the search
    // see targets that do not belong to its response.
    if (seed % 4 == 0) dn = rng.Samples16(40);
    const std::string tag = " seed " + std::to_string(seed);
    // Cycles through the even offsets 0 to 14, so buffers of 16-bit samples start at different
    // alignments from seed to seed.
    const size_t o = seed % 8 * 2;
    // The first callback fills the arena and the second runs one level on it. Ptr takes the number
    // of a buffer in the order it was added. The offset of the 32-bit output is a multiple of 4
    // because o is even.
    ExpectLevelsAgree("ImpulseCorrelationMatrix6400" + tag,
                      [&](Arena& ar) { ar.Add(h, o); ar.AddOutput<int32_t>(kPairCorrelationEntries, (o * 2) % 16); },
                      [&](Level L, Arena& ar) { ImpulseCorrelationMatrix6400Variants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int32_t>(1)); });
    ExpectLevelsAgree("PrepareCorrelations6400" + tag,
                      [&](Arena& ar) { ar.Add(h, o); ar.AddOutput<int32_t>(kPairCorrelationEntries, 0); },
                      [&](Level L, Arena& ar) { return PrepareCorrelations6400Variants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int32_t>(1)); });
    ExpectLevelsAgree("SearchFixedCodebook6400" + tag,
                      [&](Arena& ar) {
                        // The response is shifted by 4 against the correlation, so the two inputs
                        // do not share an alignment.
                        ar.Add(dn, o); ar.Add(h, (o + 4) % 16); ar.AddOutput<int16_t>(40, 2); ar.AddOutput<int16_t>(40, 6);
                        ar.AddOutput<int16_t>(1); ar.AddOutput<int16_t>(1);
                      },
                      [&](Level L, Arena& ar) {
                        return SearchFixedCodebook6400Variants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1), ar.Ptr<int16_t>(2),
                                                                     ar.Ptr<int16_t>(3), ar.Ptr<int16_t>(4), ar.Ptr<int16_t>(5));
                      });
    ExpectLevelsAgree("SignMagnitude6400Core" + tag,
                      [&](Arena& ar) { ar.Add(dn, o); ar.AddOutput<int16_t>(40, 0); ar.AddOutput<int16_t>(40, 0); },
                      [&](Level L, Arena& ar) {
                        SignMagnitude6400CoreVariants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1), ar.Ptr<int16_t>(2));
                      });
    // Unlike the output of the sign and magnitude split, these values can be negative, which takes
    // the kernel's 16-bit sums through more of their range.
    const V mag = rng.Samples16(40);
    // Sixteen words hold two diagonals of eight. The call below passes the second one as a pointer
    // 8 words in.
    const R diag = [&] { R d(16); for (auto& x : d) x = rng.Sample16() * 4; return d; }();
    const R block = [&] { R d(64); for (auto& x : d) x = rng.Sample16() * 2; return d; }();
    // The order matches the last four arguments of the kernel: column, row, square, energy. The
    // mask keeps the square between 0 and 16383.
    const V pairState = {static_cast<int16_t>(seed), static_cast<int16_t>(seed * 3), static_cast<int16_t>(rng.Sample16() & 0x3FFF), 32767};
    ExpectLevelsAgree("SearchPulsePair6400Core" + tag,
                      [&](Arena& ar) { ar.Add(mag); ar.Add(diag); ar.Add(block); ar.Add(pairState); },
                      [&](Level L, Arena& ar) {
                        int16_t* st = ar.Ptr<int16_t>(3);
                        return SearchPulsePair6400CoreVariants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int32_t>(1), ar.Ptr<int32_t>(2),
                                                                     ar.Ptr<int32_t>(1) + 8, static_cast<int32_t>(seed % 4),
                                                                     static_cast<int32_t>(seed % 5), st, st + 1, st + 2, st + 3);
                      });
    // Braced initialisers are evaluated from left to right, so these draws come in a fixed order
    // and a failing seed can be repeated.
    const R hi = {rng.Sample16(), rng.Sample16(), rng.Sample16(), rng.Sample16(), rng.Sample16()};
    // The low parts are masked to 15 bits and so lie between 0 and 32767, while the high parts
    // keep their sign.
    const R lo = {rng.Sample16() & 0x7FFF, rng.Sample16() & 0x7FFF, rng.Sample16() & 0x7FFF, rng.Sample16() & 0x7FFF, rng.Sample16() & 0x7FFF};
    ExpectLevelsAgree("SearchGainCodebook6400" + tag,
                      [&](Arena& ar) { ar.Add(hi); ar.Add(lo); ar.Add(V{0, 0}); },
                      [&](Level L, Arena& ar) {
                        int16_t* out = ar.Ptr<int16_t>(2);
                        // The starting rows run through the nine combinations of 0 to 2 as the
                        // seed advances, and the first argument goes from 16984 to 30784.
                        SearchGainCodebook6400Variants[I(L)](16384 + static_cast<int32_t>(seed) * 600, static_cast<int32_t>(seed % 3),
                                                             static_cast<int32_t>((seed / 3) % 3), ar.Ptr<int32_t>(0), ar.Ptr<int32_t>(1),
                                                             out, out + 1, static_cast<int32_t>(seed % 2));
                      });
    V code(40, 0);
    code[seed % 40] = 8191;
    // Here the second pulse is added, not assigned. For seed 20 both positions are 20 and the
    // sample becomes 8191 - 8192 = -1, a codeword with almost no energy.
    code[(seed * 3) % 40] = fx::Low16(code[(seed * 3) % 40] - 8192);
    ExpectLevelsAgree("QuantizeGains6400" + tag,
                      [&](Arena& ar) {
                        // The correlation and the response stand in for the two filtered vectors,
                        // so noise and full-scale input reach the gain search as well. The
                        // predictor entries range from -14336 to -7136.
                        ar.Add(sf.x, o); ar.Add(dn); ar.Add(code); ar.Add(h); ar.Add(V(4, static_cast<int16_t>(-14336 + 900 * (seed % 9))));
                        ar.AddOutput<int16_t>(2); ar.AddOutput<int16_t>(2);
                      },
                      [&](Level L, Arena& ar) {
                        return QuantizeGains6400Variants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1), ar.Ptr<int16_t>(2), ar.Ptr<int16_t>(3),
                                                               ar.Ptr<int16_t>(4), ar.Ptr<int16_t>(5), ar.Ptr<int16_t>(6),
                                                               static_cast<int32_t>(seed % 2));
                      });
    const V lsp = MakeLsp(seed);
    V hist = InitialHistory();
    // Moves each history entry by -512 to 511, so the prediction does not always start from four
    // equal rows.
    for (int k = 0; k < 40; ++k) hist[static_cast<size_t>(k)] = fx::Low16(hist[static_cast<size_t>(k)] + rng.Sample16() / 64);
    ExpectLevelsAgree("QuantizeLsp6400" + tag,
                      [&](Arena& ar) { ar.Add(lsp, o); ar.Add(hist); ar.AddOutput<int16_t>(10); ar.AddOutput<int16_t>(10); ar.AddOutput<int16_t>(2); },
                      [&](Level L, Arena& ar) {
                        return QuantizeLsp6400Variants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1), ar.Ptr<int16_t>(2), ar.Ptr<int16_t>(3),
                                                             ar.Ptr<int16_t>(4));
                      });
    // The indices stay inside ranges of 2, 128, 32 and 32 values. Seed 24 gives 0, 120, 24 and 8.
    const V idx = {static_cast<int16_t>(seed % 2), static_cast<int16_t>(seed * 5 % 128), static_cast<int16_t>(seed % 32),
                   static_cast<int16_t>(seed * 7 % 32)};
    ExpectLevelsAgree("ReconstructLsf6400" + tag,
                      [&](Arena& ar) { ar.Add(idx); ar.Add(hist); ar.AddOutput<int16_t>(10); ar.AddOutput<int16_t>(10); },
                      [&](Level L, Arena& ar) {
                        return ReconstructLsf6400Variants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1), ar.Ptr<int16_t>(2), ar.Ptr<int16_t>(3));
                      });
    ExpectLevelsAgree("BuildLsfCodevector6400" + tag, [&](Arena& ar) { ar.AddOutput<int16_t>(10, o); },
                      [&](Level L, Arena& ar) {
                        // Takes the last three indices. The first is not an argument of this
                        // routine.
                        BuildLsfCodevector6400Variants[I(L)](idx[1], idx[2], idx[3], ar.Ptr<int16_t>(0));
                      });
  }
}

}  // namespace
