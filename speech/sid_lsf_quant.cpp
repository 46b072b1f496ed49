/*
 * Quantises one LSF vector to a predictor choice and two codebook indices, then rebuilds it.
 * QuantizeSidLsfAt forms weights and one residual row per predictor, the first stage turns the
 * residuals into four survivors with targets, and the second stage picks one survivor and its
 * refinement. The searches only read their inputs and pass results through local arrays; history
 * moves on in the closing DecodeSidLsfAt call, so residuals must be formed before it.
 */
#include "speech/sid_lsf_quant.h"

#include "speech/fixed.h"
#include "speech/lsf_decode.h"
#include "speech/lsp_quant.h"
#include "speech/tables_lsp.h"
#include "speech/vector_aux.h"

namespace qorhs::speech {

template <Level L>
void SearchSidLsfFirstStageAt(const int16_t* residuals, int16_t* pred, int16_t* first, int16_t* targets) {
  // 2^30 - 1: a capped sum shifted right by 15 is 32767, which still fits a 16-bit distance.
  constexpr int32_t kCap = 1073741823;
  int16_t dist[2][32];
  for (int m = 0; m < 2; ++m) {
    const int16_t* e = residuals + 10 * m;
    for (int q = 0; q < 32; ++q) {
      const LsfRow& v = kLsfCodebookStage1[kSidLsfStage1Rows[static_cast<size_t>(q)]];
      int32_t sum = 0;
      for (int j = 0; j < 10; ++j) {
        const int32_t d = fx::Low16(e[j] - v[static_cast<size_t>(j)]);
        sum += d * d;  // below 2^30 before, at most 2^30 added
        if (sum > kCap) {
          sum = kCap;
          break;
        }
      }
      // The factor of each predictor scales its distances before the two rows compete in the
      // survivor search.
      dist[m][q] = static_cast<int16_t>(((sum >> 15) * kSidLsfStage1Factors[static_cast<size_t>(m)]) >> 15);
    }
  }
  for (int c = 0; c < 4; ++c) {
    int16_t best = 32767;
    int mc = 0;
    int32_t qc = 0;
    for (int m = 0; m < 2; ++m) {
      int16_t mn = 0;
      int32_t idx = 0;
      MinimumWithIndex16At<L>(dist[m], 32, &mn, &idx);
      // Strict comparison: on equal distances predictor 0 stays. If nothing is below 32767, the
      // pair (0, 0) stands.
      if (mn < best) {
        best = mn;
        mc = m;
        qc = idx;
      }
    }
    // Takes the chosen entry out of the running; otherwise all four passes would return the same
    // pair.
    dist[mc][qc] = 32767;
    pred[c] = static_cast<int16_t>(mc);
    first[c] = static_cast<int16_t>(qc);
    const LsfRow& v = kLsfCodebookStage1[kSidLsfStage1Rows[static_cast<size_t>(qc)]];
    // Targets saturate, whereas the distance above wraps its difference to 16 bits.
    for (int j = 0; j < 10; ++j) targets[10 * c + j] = fx::Sat16(residuals[10 * mc + j] - v[static_cast<size_t>(j)]);
  }
}

template <Level L>
void SearchSidLsfSecondStageAt(const int16_t* targets, const int16_t* w, const int16_t* pred, int16_t* survivor, int16_t* index) {
  constexpr int64_t kCap = 1073741823;
  int16_t best = 32767;
  int16_t cb = 0;
  int16_t qb = 0;
  for (int c = 0; c < 4; ++c) {
    const int p = pred[c] & 1;
    int16_t e[16];
    for (int q = 0; q < 16; ++q) {
      int64_t acc = 0;
      for (int half = 0; half < 2; ++half) {
        if (half == 1 && acc >= kCap) break;  // the upper half only while the sum is below the cap
        // One index q selects two codebook rows, one for coefficients 0..4 and another for 5..9.
        const int row = kSidLsfStage2Rows[static_cast<size_t>(half)][static_cast<size_t>(q)];
        for (int j = 5 * half; j < 5 * half + 5; ++j) {
          const int32_t a = kSidLsfPredictorSum[static_cast<size_t>(p)][static_cast<size_t>(j)];
          // The squared predictor sum scales the weight. With a = 8192, u is 8192; w = 4096 then
          // gives g = 1024, and d = 100 gives y = 25 and a term of 2500.
          const int32_t u = fx::Low16((a * a) >> 13);
          const int32_t g = fx::Low16((static_cast<int32_t>(w[j]) * u) >> 15);
          const int32_t d = fx::Low16(targets[10 * c + j] - kLsfCodebookStage2[static_cast<size_t>(row)][static_cast<size_t>(j)]);
          const int32_t y = fx::Sat16((g * d) >> 12);
          acc += static_cast<int64_t>(d) * y;
        }
      }
      if (acc > kCap) acc = kCap;
      e[q] = fx::Low16(static_cast<int32_t>(acc >> 15));
    }
    int16_t mn = 0;
    int32_t idx = 0;
    MinimumWithIndex16At<L>(e, 16, &mn, &idx);
    // On a tie the earlier survivor wins.
    if (mn < best) {
      best = mn;
      cb = static_cast<int16_t>(c);
      qb = static_cast<int16_t>(idx);
    }
  }
  *survivor = cb;
  *index = qb;
}

template <Level L>
PrimitiveStatus QuantizeSidLsfAt(const int16_t* lsf, int16_t* history, int16_t* qlsf, int16_t* indices) {
  if (lsf == nullptr || history == nullptr) return StatusNullPointer;
  if (qlsf == nullptr || indices == nullptr) return StatusNullPointer;
  int16_t w[10];
  LsfWeightsCoreAt<L>(lsf, w);
  int16_t residuals[20];
  // Both rows must see the same history, as the predictor is not yet decided.
  for (int m = 0; m < 2; ++m)
    LsfPredictionResidualCoreAt<L>(lsf, residuals + 10 * m, kSidLsfPredictorCoefficients[static_cast<size_t>(m)].data(), history,
                                   kSidLsfPredictorSumInverse[static_cast<size_t>(m)].data());
  int16_t pred[4];
  int16_t first[4];
  int16_t targets[40];
  SearchSidLsfFirstStageAt<L>(residuals, pred, first, targets);
  int16_t cb = 0;
  int16_t qb = 0;
  SearchSidLsfSecondStageAt<L>(targets, w, pred, &cb, &qb);
  const int16_t chosen[3] = {pred[cb], first[cb], qb};
  // The indices are written before decoding, so they are set even when the decoder returns an
  // error status.
  for (int i = 0; i < 3; ++i) indices[i] = chosen[i];
  return DecodeSidLsfAt<L>(chosen, history, qlsf);
}

QORHS_SPEECH_INSTANTIATE(void, SearchSidLsfFirstStage, (const int16_t*, int16_t*, int16_t*, int16_t*))
QORHS_SPEECH_INSTANTIATE(void, SearchSidLsfSecondStage, (const int16_t*, const int16_t*, const int16_t*, int16_t*, int16_t*))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, QuantizeSidLsf, (const int16_t*, int16_t*, int16_t*, int16_t*))

PrimitiveStatus QuantizeSidLsf(const int16_t* lsf, int16_t* history, int16_t* qlsf, int16_t* indices) {
  return Dispatch(QuantizeSidLsfVariants, lsf, history, qlsf, indices);
}

}  // namespace qorhs::speech
