// The SID LSF quantiser: worked values, encoder/decoder round trips and the
// differential sweep of the body and its two search steps.
#include "speech/sid_lsf_quant.h"

#include <gtest/gtest.h>

#include <vector>

#include "speech/lsf_decode.h"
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
using speechtest::kInitial;

// The third row leaves the quantised LSFs empty: for it only the indices are given as numbers, and
// the status and vector are checked against the decoder alone.
TEST(SpeechSidLsfQuant, WorkedValues) {
  struct Row { V lsf; V indices; V qlsf; };
  const std::vector<Row> rows = {
      {{2064, 4328, 6716, 8988, 11561, 13987, 16286, 18727, 21178, 23088}, {0, 0, 0},
       {2064, 4328, 6716, 8988, 11561, 13987, 16286, 18727, 21178, 23088}},
      {kInitial, {0, 13, 1}, {2357, 4651, 7266, 9325, 11883, 14333, 16522, 18675, 21218, 23295}},
      {{1000, 2000, 4000, 6000, 8000, 10000, 12000, 14000, 16000, 18000}, {0, 3, 10}, {}},
  };
  for (Level L : kAllLevels) {
    SCOPED_TRACE(LevelSuffix(L));
    for (const Row& r : rows) {
      // The quantiser updates the history it is given, so each row needs a fresh one. A history
      // carried over from the row before would change the prediction and with it the indices.
      V h = FreshHistory();
      V q(10, 0);
      V idx(3, -1);
      const PrimitiveStatus st = QuantizeSidLsfVariants[I(L)](r.lsf.data(), h.data(), q.data(), idx.data());
      EXPECT_EQ(idx, r.indices);
      if (!r.qlsf.empty()) {
        EXPECT_EQ(st, StatusOk);
        EXPECT_EQ(q, r.qlsf);
      }
      // The status and the outputs are those of DecodeSidLsf for the chosen indices.
      V h2 = FreshHistory();
      V q2(10, 0);
      // The decoder gets its own fresh history and only the three indices. Equal vectors and
      // histories afterwards show that the indices carry all that the receiving side needs.
      EXPECT_EQ(DecodeSidLsfVariants[I(L)](idx.data(), h2.data(), q2.data()), st);
      EXPECT_EQ(q2, q);
      EXPECT_EQ(h2, h);
    }
    V h = FreshHistory();
    V q(10, 3);
    V idx(3, 4);
    EXPECT_EQ(QuantizeSidLsfVariants[I(L)](nullptr, h.data(), q.data(), idx.data()), StatusNullPointer);
    EXPECT_EQ(QuantizeSidLsfVariants[I(L)](kInitial.data(), h.data(), q.data(), nullptr), StatusNullPointer);
    EXPECT_EQ(QuantizeSidLsfVariants[I(L)](kInitial.data(), h.data(), nullptr, idx.data()), StatusNullPointer);
    // The sentinels 3 and 4 and the fresh history must survive, so the null checks have to run
    // before any output or history is written.
    EXPECT_EQ(h, FreshHistory());
    EXPECT_EQ(q, V(10, 3));
    EXPECT_EQ(idx, V(3, 4));
  }
}

// LSFs conditioned as the encoder does before the call: floor 40, gaps of
// 642, ceiling 25681.
V ConditionedLsf(speechtest::Rng& rng) {
  V v(10);
  // The raw steps of 300..4000 are often smaller than the required gap of 642, so the passes below
  // have real work to do.
  int32_t x = rng.Range(0, 3000);
  for (size_t j = 0; j < 10; ++j) {
    v[j] = static_cast<int16_t>(x);
    x += rng.Range(300, 4000);
  }
  if (v[0] < 40) v[0] = 40;
  // Runs upward because each element is compared with a neighbour that may just have been raised:
  // 1000, 1300, 1600 becomes 1000, 1642, 2284.
  for (size_t j = 1; j < 10; ++j)
    if (v[j] < v[j - 1] + 642) v[j] = static_cast<int16_t>(v[j - 1] + 642);
  if (v[9] > 25681) v[9] = 25681;
  // Lowering the last value to the ceiling can put it below the one before it. With v[8] = 26000
  // the last becomes 25681, and v[8] is then set to 25360.
  if (v[9] < v[8]) v[8] = static_cast<int16_t>(v[9] - 321);
  return v;
}

// Both histories run on through all frames, so a single difference in an update would spread into
// later predictions. The checks are ASSERTs so that the first frame to diverge is the one
// reported.
TEST(SpeechSidLsfQuant, EncoderAndDecoderStayInStep) {
  speechtest::Rng rng(121);
  V enc = FreshHistory();
  V dec = FreshHistory();
  for (int frame = 0; frame < 2000; ++frame) {
    const V lsf = ConditionedLsf(rng);
    V q(10, 0);
    V idx(3, 0);
    const PrimitiveStatus st = QuantizeSidLsf(lsf.data(), enc.data(), q.data(), idx.data());
    // Accepts positive statuses too, and the decoder below must then return the same one.
    ASSERT_GE(st, 0);
    // The ranges 0..1, 0..31 and 0..15 take 1, 5 and 4 bits.
    ASSERT_TRUE(idx[0] >= 0 && idx[0] <= 1 && idx[1] >= 0 && idx[1] <= 31 && idx[2] >= 0 && idx[2] <= 15);
    V qd(10, 0);
    ASSERT_EQ(DecodeSidLsf(idx.data(), dec.data(), qd.data()), st);
    ASSERT_EQ(qd, q) << "frame " << frame;
    ASSERT_EQ(enc, dec) << "frame " << frame;
  }
}

TEST(SpeechSidLsfQuant, LevelsAgree) {
  speechtest::Rng rng(1211);
  for (int round = 0; round < 300; ++round) {
    // Every third round uses unconditioned LSFs and a random history, so the levels also have to
    // agree on input that is unordered or near full scale.
    const bool wild = round % 3 == 2;
    const V lsf = wild ? rng.Samples16(10) : ConditionedLsf(rng);
    const V hist = wild ? rng.Samples16(40) : FreshHistory();
    // o takes the even values 0..14 and 14 - o runs the other way. The two are never equal, so
    // buffers placed with them get different offsets in each round.
    const size_t o = static_cast<size_t>(2 * (round % 8));
    speechtest::ExpectLevelsAgree(
        "QuantizeSidLsf",
        [&](speechtest::Arena& ar) { ar.Add(lsf, o); ar.Add(hist, 14 - o); ar.AddOutput<int16_t>(10, 2); ar.AddOutput<int16_t>(3, o); },
        [](Level L, speechtest::Arena& ar) {
          return QuantizeSidLsfVariants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1), ar.Ptr<int16_t>(2), ar.Ptr<int16_t>(3));
        });
    // The two search steps get their own random inputs instead of each other's results, so a
    // mismatch points at the step that caused it.
    const V residuals = rng.Samples16(20);
    speechtest::ExpectLevelsAgree(
        "SearchSidLsfFirstStage",
        [&](speechtest::Arena& ar) { ar.Add(residuals, o); ar.AddOutput<int16_t>(4, 0); ar.AddOutput<int16_t>(4, 2); ar.AddOutput<int16_t>(40, o); },
        [](Level L, speechtest::Arena& ar) {
          SearchSidLsfFirstStageVariants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1), ar.Ptr<int16_t>(2), ar.Ptr<int16_t>(3));
        });
    const V targets = rng.Samples16(40);
    const V weights = rng.Samples16(10);
    // The four selectors are kept to 0 or 1, the same two values that the first index can take.
    const V pred = {static_cast<int16_t>(rng.Range(0, 1)), static_cast<int16_t>(rng.Range(0, 1)), static_cast<int16_t>(rng.Range(0, 1)),
                    static_cast<int16_t>(rng.Range(0, 1))};
    speechtest::ExpectLevelsAgree(
        "SearchSidLsfSecondStage",
        [&](speechtest::Arena& ar) { ar.Add(targets, o); ar.Add(weights, 2); ar.Add(pred, 14 - o); ar.AddOutput<int16_t>(2, 0); },
        [](Level L, speechtest::Arena& ar) {
          int16_t* out = ar.Ptr<int16_t>(3);
          // The two results share one output buffer of two elements, the second directly after the
          // first.
          SearchSidLsfSecondStageVariants[I(L)](ar.Ptr<int16_t>(0), ar.Ptr<int16_t>(1), ar.Ptr<int16_t>(2), out, out + 1);
        });
  }
}

}  // namespace
