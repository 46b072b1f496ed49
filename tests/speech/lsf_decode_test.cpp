// LSF decoding of speech, SID and lost frames: worked values at every level,
// the stability step and its warnings, and the differential sweep.
#include "speech/lsf_decode.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <vector>

#include "speech/lsp_quant.h"
#include "speech/tables_lsp.h"
#include "tests/speech/differential.h"
#include "tests/speech/level_index.h"
#include "tests/speech/lsf_history.h"

namespace {
using namespace qorhs::speech;
using V = std::vector<int16_t>;
using speechtest::I;

using speechtest::FreshHistory;
// The history is 40 values, four rows of ten. Row 0 is the newest; each decode or update moves the
// older rows down by one.
V Row(const V& h, int k) { return V(h.begin() + 10 * k, h.begin() + 10 * k + 10); }
using speechtest::kInitial;

// Each decode starts from a fresh history because the call changes it. Row 0 receives the code
// vector, not the decoded LSFs: with all indices zero it starts with 1051, while the output, which
// also mixes in the older rows, starts with 2032.
TEST(SpeechLsfDecode, FreshMemoryWorkedValues) {
  for (Level L : kAllLevels) {
    SCOPED_TRACE(LevelSuffix(L));
    V h = FreshHistory();
    V lsf(10, 0);
    const int16_t idx0[4] = {0, 0, 0, 0};
    EXPECT_EQ(DecodeLsfVariants[I(L)](idx0, h.data(), lsf.data()), StatusOk);
    EXPECT_EQ(lsf, (V{2032, 3821, 6013, 9546, 11676, 14163, 16479, 19057, 21115, 23081}));
    EXPECT_EQ(Row(h, 0), (V{1051, 1353, 3009, 10107, 11616, 14526, 16782, 20002, 21276, 22205}));
    for (int k = 1; k < 4; ++k) EXPECT_EQ(Row(h, k), kInitial);

    h = FreshHistory();
    // The same codebook indices under mode 1 go through the other predictor, so the first LSF
    // becomes 1765 instead of 2032.
    const int16_t idx1[4] = {1, 0, 0, 0};
    EXPECT_EQ(DecodeLsfVariants[I(L)](idx1, h.data(), lsf.data()), StatusOk);
    EXPECT_EQ(lsf, (V{1765, 2817, 4598, 9753, 11655, 14281, 16562, 19312, 21162, 22822}));

    // Indices are read from their field widths: (0, 128, 32, 32) is (0, 0, 0, 0).
    h = FreshHistory();
    // The second index keeps seven bits (128 & 127 = 0) and the last two keep five (32 & 31 = 0).
    // The mode is not reduced this way; out-of-range modes are refused.
    const int16_t wide[4] = {0, 128, 32, 32};
    EXPECT_EQ(DecodeLsfVariants[I(L)](wide, h.data(), lsf.data()), StatusOk);
    EXPECT_EQ(lsf[0], 2032);

    h = FreshHistory();
    // SID frames take three indices but use the same history layout, so speech and SID decoding
    // can follow each other on one memory.
    const int16_t sid[3] = {0, 0, 0};
    EXPECT_EQ(DecodeSidLsfVariants[I(L)](sid, h.data(), lsf.data()), StatusOk);
    EXPECT_EQ(lsf, (V{2064, 4328, 6716, 8988, 11561, 13987, 16286, 18727, 21178, 23088}));
    EXPECT_EQ(Row(h, 0), (V{1185, 3319, 5815, 7899, 11151, 13846, 16033, 18762, 21505, 22232}));
    EXPECT_EQ(Row(h, 1), kInitial);
  }
}

TEST(SpeechLsfDecode, SpreadingExample) {
  for (Level L : kAllLevels) {
    SCOPED_TRACE(LevelSuffix(L));
    V c(10);
    // The second-stage row is chosen separately for each half: row 30 for the lower five
    // coefficients and row 0 for the upper five, matching the indices (2, 30, 0) given to
    // BuildLsfCodevector below.
    for (size_t j = 0; j < 10; ++j) c[j] = static_cast<int16_t>(kLsfCodebookStage1[2][j] + (j < 5 ? kLsfCodebookStage2[30][j] : kLsfCodebookStage2[0][j]));
    EXPECT_EQ(V(c.begin(), c.begin() + 4), (V{2888, 3083, 2690, 4298}));
    // For each neighbouring pair the excess is lower - upper + gap; if positive, both move apart
    // by half of it, rounded down. 3083 - 2690 + 10 = 403 moves that pair by 201, to 2882 and
    // 2891. The pass runs upwards once, so the earlier pair 2888, 2882 is now out of order and
    // stays so.
    SpreadCloseLsfPairsVariants[I(L)](c.data(), 10, 1, 10);
    EXPECT_EQ(V(c.begin(), c.begin() + 4), (V{2888, 2882, 2891, 4298}));
    // The second pass with gap 5 repairs it: 2888 - 2882 + 5 = 11 moves the pair by 5, to 2883 and
    // 2887. The next excess is 1, whose half is 0. BuildLsfCodevector must give the same result as
    // the sum and these two passes in this order.
    SpreadCloseLsfPairsVariants[I(L)](c.data(), 5, 1, 10);
    EXPECT_EQ(V(c.begin(), c.begin() + 4), (V{2883, 2887, 2891, 4298}));
    V built(10, 0);
    BuildLsfCodevectorVariants[I(L)](2, 30, 0, built.data());
    EXPECT_EQ(built, c);
    // 5000 - 5004 + 10 = 6 moves the first pair by 3 each; the second pair then
    // sees 5007 and 5009 (8, moved by 4); a difference plus gap of 1 moves nothing.
    V pair = {5000, 5004, 5009};
    SpreadCloseLsfPairsVariants[I(L)](pair.data(), 10, 1, 3);
    EXPECT_EQ(pair, (V{4997, 5003, 5013}));
    V tight = {5000, 5009};
    SpreadCloseLsfPairsVariants[I(L)](tight.data(), 10, 1, 2);
    EXPECT_EQ(tight, (V{5000, 5009}));
  }
}

// A history (all four rows equal per coefficient) whose mode-0 prediction
// with the code vector of indices (0, 0, 0, 0) is exactly `target`.
V HistoryPredicting(const V& target) {
  V code(10);
  BuildLsfCodevectorVariants[0](0, 0, 0, code.data());
  V h(40);
  // With all four rows equal to x, the prediction depends on one unknown per coefficient, so
  // trying every 16-bit value and taking the first match is enough. x is 32 bits wide because a
  // 16-bit counter could never pass 32767 to end the loop.
  for (size_t j = 0; j < 10; ++j) {
    bool found = false;
    for (int32_t x = -32768; x <= 32767 && !found; ++x) {
      int64_t acc = static_cast<int64_t>(kLsfPredictorSum[0][j]) * code[j];
      for (size_t k = 0; k < 4; ++k) acc += static_cast<int64_t>(kLsfPredictorCoefficients[0][k][j]) * x;
      if ((acc >> 15) == target[j]) {
        for (size_t k = 0; k < 4; ++k) h[10 * k + j] = static_cast<int16_t>(x);
        found = true;
      }
    }
    // This is EXPECT and not ASSERT because a fatal assertion cannot be used in a function that
    // returns a value. After a failure the column stays zero and the caller's comparison may fail
    // as well.
    EXPECT_TRUE(found) << j;
  }
  return h;
}

TEST(SpeechLsfDecode, StabilityStepAndWarnings) {
  struct Case { V predicted; V expected; PrimitiveStatus status; };
  // The spacing of 2000 is far above the minimum gap of 321, so only the entries a case changes
  // can set off a correction.
  const V spaced = {1000, 3000, 5000, 7000, 9000, 11000, 13000, 15000, 17000, 19000};
  auto with = [&](std::initializer_list<std::pair<int, int16_t>> changes) {
    V v = spaced;
    for (auto [i, x] : changes) v[static_cast<size_t>(i)] = x;
    return v;
  };
  // The limits 40 and 25681 are themselves allowed, hence StatusOk in the fourth case. In the
  // ordering case one pass turns 5000, 4000, 3000 into 4000, 3000, 5000, and the gap step then
  // lifts the middle value to 4000 + 321 = 4321. In the last case the gap step gives 25500 + 321 =
  // 25821, which is cut to 25681, so the final gap is only 181 and is not widened again.
  const std::vector<Case> cases = {
      {with({{0, 30}}), with({{0, 40}}), StatusLsfClampedLow},
      {with({{9, 25682}}), with({{9, 25681}}), StatusLsfClampedHigh},
      {with({{0, 30}, {9, 25682}}), with({{0, 40}, {9, 25681}}), StatusLsfClampedBoth},
      {with({{0, 40}, {9, 25681}}), with({{0, 40}, {9, 25681}}), StatusOk},
      // One ordering pass, then the gap step.
      {with({{2, 5000}, {3, 4000}, {4, 3000}}), with({{2, 4000}, {3, 4321}, {4, 5000}}), StatusOk},
      // The gap step pushes lsf[9] past the limit, which then pulls it back.
      {with({{8, 25500}, {9, 25600}}), with({{8, 25500}, {9, 25681}}), StatusLsfClampedHigh},
  };
  for (const Case& c : cases) {
    const V h0 = HistoryPredicting(c.predicted);
    for (Level L : kAllLevels) {
      SCOPED_TRACE(LevelSuffix(L));
      // Decoding changes the history, so each level works on its own copy of the one that was
      // searched for.
      V h = h0;
      V lsf(10, 0);
      // These must stay all zero: HistoryPredicting solved for mode 0 and the code vector of
      // indices (0, 0, 0).
      const int16_t idx[4] = {0, 0, 0, 0};
      EXPECT_EQ(DecodeLsfVariants[I(L)](idx, h.data(), lsf.data()), c.status);
      EXPECT_EQ(lsf, c.expected);
    }
  }
}

TEST(SpeechLsfDecode, RefusedArgumentsWriteNothing) {
  for (Level L : kAllLevels) {
    SCOPED_TRACE(LevelSuffix(L));
    V h = FreshHistory();
    V lsf(10, 77);
    for (int16_t mode : {int16_t{-1}, int16_t{2}, int16_t{3}, int16_t{4}}) {
      const int16_t idx[4] = {mode, 0, 0, 0};
      EXPECT_EQ(DecodeLsfVariants[I(L)](idx, h.data(), lsf.data()), StatusBadIndex);
      EXPECT_EQ(DecodeSidLsfVariants[I(L)](idx, h.data(), lsf.data()), StatusBadIndex);
      EXPECT_EQ(UpdateLsfPredictorHistoryVariants[I(L)](mode, h.data(), lsf.data()), StatusBadIndex);
    }
    // Mode 4 is invalid too, so getting StatusNullPointer shows that the pointers are checked
    // before the mode. The update call with mode 7 below shows the same.
    const int16_t bad[4] = {4, 0, 0, 0};
    EXPECT_EQ(DecodeLsfVariants[I(L)](bad, h.data(), nullptr), StatusNullPointer);
    EXPECT_EQ(DecodeLsfVariants[I(L)](nullptr, h.data(), lsf.data()), StatusNullPointer);
    EXPECT_EQ(DecodeSidLsfVariants[I(L)](bad, nullptr, lsf.data()), StatusNullPointer);
    EXPECT_EQ(UpdateLsfPredictorHistoryVariants[I(L)](0, nullptr, lsf.data()), StatusNullPointer);
    EXPECT_EQ(UpdateLsfPredictorHistoryVariants[I(L)](7, h.data(), nullptr), StatusNullPointer);
    // Compared before the last call on purpose, since that one succeeds and changes the history.
    EXPECT_EQ(h, FreshHistory());
    EXPECT_EQ(lsf, V(10, 77));
    // Only the low 16 bits of the mode argument count.
    EXPECT_EQ(UpdateLsfPredictorHistoryVariants[I(L)](0x10000, h.data(), lsf.data()), StatusOk);
  }
}

// For a lost frame the update works backwards: it finds the row that, predicted over the old
// memory, would have produced the kept LSFs, and stores it as row 0. The next good frame is then
// predicted from a history that fits what was last used.
TEST(SpeechLsfDecode, LostFrameHistoryUpdate) {
  const V lsf = {744, 7209, 7605, 9535, 11367, 13677, 15100, 18273, 22218, 24974};
  for (Level L : kAllLevels) {
    SCOPED_TRACE(LevelSuffix(L));
    V h = FreshHistory();
    EXPECT_EQ(UpdateLsfPredictorHistoryVariants[I(L)](0, h.data(), lsf.data()), StatusOk);
    const V row = Row(h, 0);
    EXPECT_EQ(row, (V{-4366, 14491, 9360, 10055, 10362, 12643, 11427, 17047, 25267, 29408}));
    for (int k = 1; k < 4; ++k) EXPECT_EQ(Row(h, k), kInitial);
    // The decoder's prediction of that row over the old memory gives lsf back,
    // less the rounding of the shifts.
    const V expected = {743, 7208, 7604, 9533, 11365, 13675, 15099, 18272, 22216, 24972};
    for (size_t j = 0; j < 10; ++j) {
      int64_t acc = static_cast<int64_t>(kLsfPredictorSum[0][j]) * row[j];
      for (size_t k = 0; k < 4; ++k) acc += static_cast<int64_t>(kLsfPredictorCoefficients[0][k][j]) * kInitial[j];
      // The shifts round down, so the rebuilt values lie one or two below the originals, such as
      // 743 for 744 and 9533 for 9535.
      EXPECT_EQ(acc >> 15, expected[j]) << j;
    }
    // A run of lost frames drives the new rows towards the kept vector.
    for (int n = 0; n < 80; ++n) UpdateLsfPredictorHistoryVariants[I(L)](1, h.data(), lsf.data());
    // h[j] for j below 10 is the newest row. Once all four rows are close to the kept vector, the
    // residual is close to it as well, so repeated losses settle instead of drifting.
    for (size_t j = 0; j < 10; ++j) EXPECT_NEAR(h[j], lsf[j], 4) << j;
    // A residual beyond 16 bits saturates.
    V far(40, -20000);
    // Old rows of -20000 pull the prediction far below 25000, so the new row would have to exceed
    // 32767 and is held there. The old row still moves down to row 1 unchanged.
    const V high(10, 25000);
    EXPECT_EQ(UpdateLsfPredictorHistoryVariants[I(L)](0, far.data(), high.data()), StatusOk);
    EXPECT_EQ(Row(far, 0), V(10, 32767));
    EXPECT_EQ(Row(far, 1), V(10, -20000));
  }
}

TEST(SpeechLsfDecode, LevelsAgree) {
  speechtest::Rng rng(1920);
  for (int round = 0; round < 600; ++round) {
    // Realistic histories (filled by decoding) and arbitrary ones.
    V hist = FreshHistory();
    if (round % 3 == 2) {
      hist = rng.Samples16(40);
    } else {
      // Four decodes replace all four initial rows, so the history consists only of code vectors
      // the decoder itself can produce. Level 0 fills it for every level, so all start from the
      // same memory.
      for (int k = 0; k < 4; ++k) {
        const int16_t idx[4] = {static_cast<int16_t>(rng.Range(0, 1)), static_cast<int16_t>(rng.Range(0, 127)),
                                static_cast<int16_t>(rng.Range(0, 31)), static_cast<int16_t>(rng.Range(0, 31))};
        V tmp(10);
        DecodeLsfVariants[0](idx, hist.data(), tmp.data());
      }
    }
    // Modes from -1 to 4 mix valid and refused calls. The other indices are arbitrary 16-bit
    // values, negative ones included, so the reduction to the field widths is compared too.
    const V idx = {static_cast<int16_t>(rng.Range(-1, 4)), rng.Sample16(), rng.Sample16(), rng.Sample16()};
    const V lsf = round % 2 ? rng.Samples16(10) : V{static_cast<int16_t>(rng.Range(0, 3000)), 4000, 6000, 8000, 10000, 12000, 14000,
                                                    16000, 18000, static_cast<int16_t>(rng.Range(20000, 32767))};
    const size_t o = static_cast<size_t>(2 * (round % 8));
    auto setup = [&](const V& in) {
      // The input is copied into the lambda, so it does not depend on the argument, which is a
      // temporary in the DecodeSidLsf call. Since o is even, o and 14 - o always differ, and the
      // first two buffers never share an offset.
      return [&, in](speechtest::Arena& ar) { ar.Add(in, o); ar.Add(hist, 14 - o); ar.AddOutput<int16_t>(10, (o + 6) % 16); };
    };
    speechtest::ExpectLevelsAgree("DecodeLsf", setup(idx), [](Level L, speechtest::Arena& ar) {
      return DecodeLsfVariants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1), ar.Ptr<int16_t>(2));
    });
    speechtest::ExpectLevelsAgree("DecodeSidLsf", setup(V(idx.begin(), idx.begin() + 3)), [](Level L, speechtest::Arena& ar) {
      return DecodeSidLsfVariants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1), ar.Ptr<int16_t>(2));
    });
    // Every fifth round sets bits above the low 16, which must not matter: 0x30001 acts as mode 1,
    // and -1 + 0x30000 = 0x2FFFF still reads as -1 and is refused.
    const int32_t mode = rng.Range(-1, 2) + (round % 5 == 0 ? 0x30000 : 0);
    speechtest::ExpectLevelsAgree(
        "UpdateLsfPredictorHistory",
        [&](speechtest::Arena& ar) { ar.Add(hist, o); ar.Add(lsf, 14 - o); },
        [mode](Level L, speechtest::Arena& ar) {
          return UpdateLsfPredictorHistoryVariants[I(L)](mode, ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1));
        });
    // The kernel receives the predictor rows directly, so only modes 0 and 1 may be used to index
    // the tables here.
    const int m = round % 2;
    speechtest::ExpectLevelsAgree(
        "LsfPredictionResidualCore",
        [&](speechtest::Arena& ar) { ar.Add(lsf, o); ar.Add(hist, 14 - o); ar.AddOutput<int16_t>(10, 4); },
        [m](Level L, speechtest::Arena& ar) {
          // Buffer numbers and argument order differ: the output is buffer 2 but the second
          // argument, and the history is buffer 1 but the fourth.
          LsfPredictionResidualCoreVariants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(2), kLsfPredictorCoefficients[static_cast<size_t>(m)].data(),
                                                  ar.Ptr<int16_t>(1), kLsfPredictorSumInverse[static_cast<size_t>(m)].data());
        });
    // The gap goes beyond the 16-bit range on both sides, so levels that narrow it or overflow
    // differently would disagree. The pairs are changed in place, hence a single buffer.
    const int32_t gap = rng.Range(-40000, 40000);
    const V pairs = rng.Samples16(10);
    speechtest::ExpectLevelsAgree(
        "SpreadCloseLsfPairs", [&](speechtest::Arena& ar) { ar.Add(pairs, o); },
        [gap](Level L, speechtest::Arena& ar) { SpreadCloseLsfPairsVariants[I(L)](ar.Ptr<int16_t>(0), gap, 1, 10); });
  }
}

}  // namespace
