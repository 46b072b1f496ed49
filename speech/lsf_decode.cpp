/*
 * Rebuilds ten LSFs from codebook indices by predicting from four earlier code vectors and adding
 * the weighted new one. Both decoders form a spread code vector, then hand it to one shared step
 * that predicts, shifts the caller's history and orders and limits the result. For a lost frame
 * the prediction runs backwards: the code vector is solved from known LSFs and pushed, so that
 * later frames have a history to predict from. That history array is the only state, so frames
 * must pass through in sequence.
 */
#include "speech/lsf_decode.h"

#include "speech/fixed.h"

namespace qorhs::speech {

namespace {

constexpr int32_t Wrap32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

// Moves the oldest rows first: row 2 goes to row 3 before row 1 goes to row 2. Running k upwards
// would copy row 0 into every row. The former row 3 is dropped.
void PushHistory(int16_t* history, const int16_t* row) {
  for (int k = 3; k >= 1; --k)
    for (int j = 0; j < 10; ++j) history[10 * k + j] = history[10 * (k - 1) + j];
  for (int j = 0; j < 10; ++j) history[j] = row[j];
}

// MA prediction of mode m plus the weighted code vector; then the history
// moves by one row, the code vector becoming the newest; then ordering and
// spacing. Returns 0, 13, 14 or 15.
PrimitiveStatus PredictAndStabilise(const LsfPredictorTable& coef, const std::array<LsfRow, 2>& sum, int m, const int16_t* c,
                                    int16_t* history, int16_t* lsf) {
  int16_t out[10];
  for (int j = 0; j < 10; ++j) {
    // The mode's sum weights the new code vector and its four coefficient rows weight the history.
    // Adding in 64 bits and then keeping the low 32 makes an overflow wrap in a defined way. The
    // shift by 15 removes the coefficient scale: 16384 * 2000 becomes 1000.
    int64_t acc = static_cast<int64_t>(sum[static_cast<size_t>(m)][static_cast<size_t>(j)]) * c[j];
    for (int k = 0; k < 4; ++k)
      acc += static_cast<int64_t>(coef[static_cast<size_t>(m)][static_cast<size_t>(k)][static_cast<size_t>(j)]) * history[10 * k + j];
    out[j] = fx::Low16(Wrap32(acc) >> 15);
  }
  // The sums above must have read the old rows before this. The code vector is stored, not the
  // finished LSFs, so the ordering and limits below do not feed into later predictions.
  PushHistory(history, c);

  // One pass of neighbour swaps carries the largest value to the end but need not sort the rest:
  // 300, 200, 100 becomes 200, 100, 300. The spacing loop below lifts what is still too low.
  for (int j = 0; j < 9; ++j) {
    if (out[j + 1] < out[j]) {
      const int16_t t = out[j];
      out[j] = out[j + 1];
      out[j + 1] = t;
    }
  }
  bool low = false;
  bool high = false;
  if (out[0] < 40) {
    out[0] = 40;
    low = true;
  }
  // Runs upwards because each limit depends on the value just settled before it: after out[0] =
  // 40, out[1] is at least 361 and out[2] at least 682.
  for (int j = 1; j < 10; ++j) {
    // Saturating, so that a value near the top of the range cannot wrap negative.
    if (out[j] < out[j - 1] + 321) out[j] = fx::Sat16(out[j - 1] + 321);
  }
  if (out[9] > 25681) {
    out[9] = 25681;
    high = true;
  }
  for (int j = 0; j < 10; ++j) lsf[j] = out[j];
  if (low && high) return StatusLsfClampedBoth;
  if (low) return StatusLsfClampedLow;
  if (high) return StatusLsfClampedHigh;
  return StatusOk;
}

}  // namespace

template <Level L>
void SpreadCloseLsfPairsAt(int16_t* c, int32_t gap, int32_t start, int32_t end) {
  // The pairs overlap, so each step sees what the one before it left, and start must be at least
  // 1. With gap 10, the pair 100, 104 gives t = 3 and becomes 97, 107.
  for (int32_t j = start; j < end; ++j) {
    // Difference in 32 bits, halved, then kept as 16 bits.
    const int16_t t = fx::Low16((static_cast<int32_t>(c[j - 1]) - c[j] + gap) >> 1);
    if (t > 0) {
      c[j - 1] = fx::Low16(c[j - 1] - t);
      c[j] = fx::Low16(c[j] + t);
    }
  }
}

template <Level L>
void LsfPredictionResidualCoreAt(const int16_t* lsf, int16_t* r, const LsfRow* coef, const int16_t* history, const int16_t* inverse) {
  for (int j = 0; j < 10; ++j) {
    // Solves the prediction for the code vector: the history's share is taken from the LSF at Q15
    // scale, and the rest is multiplied by a Q12 factor. With a history of zeros, lsf 8192 and
    // inverse 8192 (2.0) give 16384.
    int64_t x = static_cast<int64_t>(lsf[j]) * 32768;
    for (int k = 0; k < 4; ++k) x -= static_cast<int64_t>(coef[k][static_cast<size_t>(j)]) * history[10 * k + j];
    const int32_t d = Wrap32(x) >> 15;
    r[j] = fx::Sat16((static_cast<int64_t>(d) * inverse[j]) >> 12);
  }
}

namespace lsfdetail {
template <Level L>
void BuildSpreadCodevector(int r1, int r2, int r3, int16_t* c) {
  // Both halves come from the same second-stage table: r2 supplies columns 0 to 4, r3 columns 5 to
  // 9.
  for (int j = 0; j < 5; ++j) c[j] = fx::Low16(kLsfCodebookStage1[r1][static_cast<size_t>(j)] + kLsfCodebookStage2[r2][static_cast<size_t>(j)]);
  for (int j = 5; j < 10; ++j) c[j] = fx::Low16(kLsfCodebookStage1[r1][static_cast<size_t>(j)] + kLsfCodebookStage2[r3][static_cast<size_t>(j)]);
  // Parting one pair can push its lower member towards the value before it, hence the second pass
  // with a smaller gap. From 100, 110, 100 the first pass makes 100, 100, 110 and the second 98,
  // 102, 110.
  SpreadCloseLsfPairsAt<L>(c, 10, 1, 10);
  SpreadCloseLsfPairsAt<L>(c, 5, 1, 10);
}
}  // namespace lsfdetail

template <Level L>
PrimitiveStatus DecodeLsfAt(const int16_t* indices, int16_t* history, int16_t* lsf) {
  // This check and the mode check come before the history is touched, so a rejected call leaves it
  // unshifted.
  if (indices == nullptr || history == nullptr || lsf == nullptr) return StatusNullPointer;
  const int mode = indices[0];
  if (mode < 0 || mode > 1) return StatusBadIndex;  // the predictor tables hold modes 0 and 1 only
  int16_t c[10];
  // Rows are taken from their field widths, so no index reads past a codebook.
  lsfdetail::BuildSpreadCodevector<L>(indices[1] & 127, indices[2] & 31, indices[3] & 31, c);
  return PredictAndStabilise(kLsfPredictorCoefficients, kLsfPredictorSum, mode, c, history, lsf);
}

template <Level L>
PrimitiveStatus DecodeSidLsfAt(const int16_t* indices, int16_t* history, int16_t* lsf) {
  if (indices == nullptr || history == nullptr || lsf == nullptr) return StatusNullPointer;
  const int mode = indices[0];
  if (mode < 0 || mode > 1) return StatusBadIndex;
  const int s1 = indices[1] & 31;
  const int s2 = indices[2] & 15;
  int16_t c[10];
  // SID indices do not address the codebooks directly but pick entries of row lists, and the
  // single index s2 selects a row for each half.
  lsfdetail::BuildSpreadCodevector<L>(kSidLsfStage1Rows[static_cast<size_t>(s1)], kSidLsfStage2Rows[0][static_cast<size_t>(s2)],
                                      kSidLsfStage2Rows[1][static_cast<size_t>(s2)], c);
  return PredictAndStabilise(kSidLsfPredictorCoefficients, kSidLsfPredictorSum, mode, c, history, lsf);
}

template <Level L>
PrimitiveStatus UpdateLsfPredictorHistoryAt(int32_t mode, int16_t* history, const int16_t* lsf) {
  if (history == nullptr || lsf == nullptr) return StatusNullPointer;
  const int m = fx::ArgLow16(mode);
  if (m < 0 || m > 1) return StatusBadIndex;
  int16_t r[10];
  // The residual must be taken against the old history, so it comes before the push. The speech
  // predictor tables are used here, not the SID ones.
  LsfPredictionResidualCoreAt<L>(lsf, r, kLsfPredictorCoefficients[static_cast<size_t>(m)].data(), history,
                                 kLsfPredictorSumInverse[static_cast<size_t>(m)].data());
  PushHistory(history, r);
  return StatusOk;
}

QORHS_SPEECH_INSTANTIATE(void, SpreadCloseLsfPairs, (int16_t*, int32_t, int32_t, int32_t))
QORHS_SPEECH_INSTANTIATE(void, LsfPredictionResidualCore, (const int16_t*, int16_t*, const LsfRow*, const int16_t*, const int16_t*))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, DecodeLsf, (const int16_t*, int16_t*, int16_t*))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, DecodeSidLsf, (const int16_t*, int16_t*, int16_t*))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, UpdateLsfPredictorHistory, (int32_t, int16_t*, const int16_t*))
namespace lsfdetail {
// The template body is in this .cpp, so each level that lsp_quant.cpp and lsp_quant_6400.cpp call
// must be instantiated here for them to link.
template void BuildSpreadCodevector<Level::Generic>(int, int, int, int16_t*);
template void BuildSpreadCodevector<Level::Sse2>(int, int, int, int16_t*);
template void BuildSpreadCodevector<Level::Sse3>(int, int, int, int16_t*);
template void BuildSpreadCodevector<Level::Ssse3>(int, int, int, int16_t*);
template void BuildSpreadCodevector<Level::Sse41>(int, int, int, int16_t*);
}  // namespace lsfdetail

PrimitiveStatus DecodeLsf(const int16_t* indices, int16_t* history, int16_t* lsf) { return Dispatch(DecodeLsfVariants, indices, history, lsf); }
PrimitiveStatus DecodeSidLsf(const int16_t* indices, int16_t* history, int16_t* lsf) {
  return Dispatch(DecodeSidLsfVariants, indices, history, lsf);
}
PrimitiveStatus UpdateLsfPredictorHistory(int32_t mode, int16_t* history, const int16_t* lsf) {
  return Dispatch(UpdateLsfPredictorHistoryVariants, mode, history, lsf);
}

}  // namespace qorhs::speech
