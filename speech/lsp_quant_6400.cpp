/*
 * Quantises LSPs with the same two-mode search and code layout as lsp_quant.cpp, but leaves the
 * predictor history unchanged. The decoder runs on a private copy of the history, and the new code
 * vector is handed back to the caller. The history advances only when that vector is passed to
 * PushLsfPredictorHistory, which has to happen before the next frame is quantised if that frame is
 * to predict from this one.
 */
#include "speech/lsp_quant_6400.h"

#include "speech/lsf_convert.h"
#include "speech/lsf_decode.h"
#include "speech/lsp_quant.h"

namespace qorhs::speech {

template <Level L>
void BuildLsfCodevector6400At(int32_t i1, int32_t i2, int32_t i3, int16_t* c) {
  // The masks keep each row inside its table, which BuildSpreadCodevector itself does not check.
  lsfdetail::BuildSpreadCodevector<L>(i1 & 127, i2 & 31, i3 & 31, c);
}

template <Level L>
PrimitiveStatus SearchLsfCodebooks6400At(const int16_t* lsf, const LsfPredictorTable* coef, const int16_t* history,
                                         const std::array<LsfRow, 2>* sum, const std::array<LsfRow, 2>* inverse, int16_t* indices,
                                         int16_t* work) {
  // On return work holds mode 1's vector, whichever mode was chosen, so it cannot serve as the
  // code vector output.
  return SearchLsfCodebooksAt<L>(lsf, coef, history, sum, inverse, indices, work);
}

template <Level L>
PrimitiveStatus ReconstructLsf6400At(const int16_t* indices, const int16_t* history, int16_t* lsfq, int16_t* codeVector) {
  // The decoder's reconstruction on a copy of the history: its new row 0 is
  // the spread code vector, and the caller's history stays as it was.
  int16_t copy[kLsfPredictorHistorySize];
  for (int32_t i = 0; i < kLsfPredictorHistorySize; ++i) copy[i] = history[i];
  // A mode outside 0..1 makes the decoder return before it shifts the copy, so codeVector would
  // then receive the old row 0. The search yields only modes 0 and 1, so QuantizeLsp6400At does
  // not meet this case.
  const PrimitiveStatus status = DecodeLsfAt<L>(indices, copy, lsfq);
  for (int32_t i = 0; i < 10; ++i) codeVector[i] = copy[i];
  return status;
}

template <Level L>
PrimitiveStatus QuantizeLsp6400At(const int16_t* lsp, const int16_t* history, int16_t* codeVector, int16_t* lspq, int16_t* codes) {
  if (lsp == nullptr || history == nullptr || lspq == nullptr || codes == nullptr || codeVector == nullptr) return StatusNullPointer;
  int16_t lsf[10];
  int16_t lsfq[10];
  int16_t idx[4];
  alignas(32) int16_t work[16];
  LspToLsfAt<L>(lsp, lsf);
  // Both this search and the reconstruction below see the same unshifted history, so the chosen
  // indices and the rebuilt LSFs belong together.
  SearchLsfCodebooks6400At<L>(lsf, &kLsfPredictorCoefficients, history, &kLsfPredictorSum, &kLsfPredictorSumInverse, idx, work);
  ReconstructLsf6400At<L>(idx, history, lsfq, codeVector);  // its clamping warnings are not passed on
  codes[0] = static_cast<int16_t>(idx[0] * 128 + idx[1]);
  codes[1] = static_cast<int16_t>(idx[2] * 32 + idx[3]);
  return LsfToLspAt<L>(lsfq, lspq);
}

QORHS_SPEECH_INSTANTIATE(void, BuildLsfCodevector6400, (int32_t, int32_t, int32_t, int16_t*))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, SearchLsfCodebooks6400,
                         (const int16_t*, const LsfPredictorTable*, const int16_t*, const std::array<LsfRow, 2>*,
                          const std::array<LsfRow, 2>*, int16_t*, int16_t*))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, ReconstructLsf6400, (const int16_t*, const int16_t*, int16_t*, int16_t*))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, QuantizeLsp6400, (const int16_t*, const int16_t*, int16_t*, int16_t*, int16_t*))

PrimitiveStatus QuantizeLsp6400(const int16_t* lsp, const int16_t* history, int16_t* codeVector, int16_t* lspq, int16_t* codes) {
  return Dispatch(QuantizeLsp6400Variants, lsp, history, codeVector, lspq, codes);
}
void BuildLsfCodevector6400(int32_t i1, int32_t i2, int32_t i3, int16_t* c) { Dispatch(BuildLsfCodevector6400Variants, i1, i2, i3, c); }

void PushLsfPredictorHistory(int16_t* history, const int16_t* codeVector) {
  // Works from the end down, so each value is read before it is overwritten: history[39] takes
  // history[29] first. Going upwards would repeat row 0 in every row. Because rows 1 to 3 are
  // replaced before codeVector is read, it must not point into them.
  for (int32_t i = kLsfPredictorHistorySize - 1; i >= 10; --i) history[i] = history[i - 10];
  for (int32_t i = 0; i < 10; ++i) history[i] = codeVector[i];
}

}  // namespace qorhs::speech
