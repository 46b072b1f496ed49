// The LSP quantiser of the multi-rate encoder: the 18-bit quantiser of
// lsp_quant.h whose predictor history is only read. The chosen code vector is
// handed back so that the caller decides how the history moves on.
#pragma once
#include <array>
#include <cstdint>

#include "speech/primitive.h"
#include "speech/tables_lsp.h"

namespace qorhs::speech {

// codes as QuantizeLsp; codeVector receives the spread code vector (Q13) that
// QuantizeLsp would push as the history's new row 0; history is unchanged.
// Checks lsp, history, lspq, codes, then codeVector. Returns the status of the
// final LSF-to-LSP conversion.
template <Level L> PrimitiveStatus QuantizeLsp6400At(const int16_t* lsp, const int16_t* history, int16_t* codeVector, int16_t* lspq,
                                                     int16_t* codes);
// The weighted two-mode search (indices = mode, i1, i2, i3); work: ten int16.
template <Level L> PrimitiveStatus SearchLsfCodebooks6400At(const int16_t* lsf, const LsfPredictorTable* coef, const int16_t* history,
                                                            const std::array<LsfRow, 2>* sum, const std::array<LsfRow, 2>* inverse,
                                                            int16_t* indices, int16_t* work);
// Spread code vector of rows (i1, i2, i3), each taken from its field width.
template <Level L> void BuildLsfCodevector6400At(int32_t i1, int32_t i2, int32_t i3, int16_t* c);
// Quantised LSFs of indices over history, which is left as it was; returns
// 0, 13, 14 or 15 like DecodeLsf.
template <Level L> PrimitiveStatus ReconstructLsf6400At(const int16_t* indices, const int16_t* history, int16_t* lsfq,
                                                        int16_t* codeVector);

inline constexpr VariantTable<PrimitiveStatus(const int16_t*, const int16_t*, int16_t*, int16_t*, int16_t*)> QuantizeLsp6400Variants =
    QORHS_SPEECH_TABLE_ALL(QuantizeLsp6400);
inline constexpr VariantTable<PrimitiveStatus(const int16_t*, const LsfPredictorTable*, const int16_t*, const std::array<LsfRow, 2>*,
                                              const std::array<LsfRow, 2>*, int16_t*, int16_t*)>
    SearchLsfCodebooks6400Variants = QORHS_SPEECH_TABLE_ALL(SearchLsfCodebooks6400);
inline constexpr VariantTable<void(int32_t, int32_t, int32_t, int16_t*)> BuildLsfCodevector6400Variants =
    QORHS_SPEECH_TABLE_ALL(BuildLsfCodevector6400);
inline constexpr VariantTable<PrimitiveStatus(const int16_t*, const int16_t*, int16_t*, int16_t*)> ReconstructLsf6400Variants =
    QORHS_SPEECH_TABLE_ALL(ReconstructLsf6400);

PrimitiveStatus QuantizeLsp6400(const int16_t* lsp, const int16_t* history, int16_t* codeVector, int16_t* lspq, int16_t* codes);
void BuildLsfCodevector6400(int32_t i1, int32_t i2, int32_t i3, int16_t* c);

// Pushes codeVector into history as its new row 0 (rows 0..2 move to 1..3).
void PushLsfPredictorHistory(int16_t* history, const int16_t* codeVector);

}  // namespace qorhs::speech
