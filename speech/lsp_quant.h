// The 18-bit LSP quantiser of 8 kbit/s frames (switched MA prediction, a
// two-stage split vector quantiser searched with spacing weights) and its
// search kernels.
#pragma once
#include <array>
#include <cstdint>

#include "speech/primitive.h"
#include "speech/tables_lsp.h"

namespace qorhs::speech {

// Quantises ten LSPs: codes[0] = mode * 128 + i1, codes[1] = i2 * 32 + i3;
// lspq the quantised LSPs; history advanced by one row. Returns the status of
// the final LSF-to-LSP conversion (0).
template <Level L> PrimitiveStatus QuantizeLspAt(const int16_t* lsp, int16_t* history, int16_t* lspq, int16_t* codes);

// Kernels.
// Search plus reconstruction: code = (mode, i1, i2, i3); lsfq and the history
// come from DecodeLsf of the same level, whose status is returned.
template <Level L> PrimitiveStatus QuantizeLspSearchAt(const int16_t* lsf, int16_t* history, int16_t* lsfq, int16_t* code);
// The weighted two-mode search; writes code only. scratch: ten int16.
template <Level L> PrimitiveStatus SearchLsfCodebooksAt(const int16_t* lsf, const LsfPredictorTable* coef, const int16_t* history,
                                                        const std::array<LsfRow, 2>* sum, const std::array<LsfRow, 2>* inverse,
                                                        int16_t* code, int16_t* scratch);
// Spread code vector of the rows (i1, i2, i3), each taken from its field width.
template <Level L> void BuildLsfCodevectorAt(int32_t i1, int32_t i2, int32_t i3, int16_t* c);
// Spacing weights, normalised so that the largest lies in 16384..32767.
template <Level L> void LsfWeightsCoreAt(const int16_t* f, int16_t* w);
// First stage: the first of the 128 rows nearest to t (unweighted).
template <Level L> void SearchLsfFirstStageAt(const int16_t* t, int16_t* index);
// Second stage on t - row `first` of the first stage: the best lower and
// upper halves (weighted).
template <Level L> void SearchLsfSecondStageAt(const int16_t* t, const int16_t* w, int32_t first, int16_t* indexLow, int16_t* indexHigh);
// Weighted distortion of candidate c against residual r with the mode's sums s.
template <Level L> void LsfCandidateDistanceCoreAt(const int16_t* w, const int16_t* c, int32_t* distance, const int16_t* r, const int16_t* s);

inline constexpr VariantTable<PrimitiveStatus(const int16_t*, int16_t*, int16_t*, int16_t*)> QuantizeLspVariants =
    QORHS_SPEECH_TABLE_ALL(QuantizeLsp);
inline constexpr VariantTable<PrimitiveStatus(const int16_t*, int16_t*, int16_t*, int16_t*)> QuantizeLspSearchVariants =
    QORHS_SPEECH_TABLE_ALL(QuantizeLspSearch);
inline constexpr VariantTable<PrimitiveStatus(const int16_t*, const LsfPredictorTable*, const int16_t*, const std::array<LsfRow, 2>*,
                                              const std::array<LsfRow, 2>*, int16_t*, int16_t*)>
    SearchLsfCodebooksVariants = QORHS_SPEECH_TABLE_ALL(SearchLsfCodebooks);
inline constexpr VariantTable<void(int32_t, int32_t, int32_t, int16_t*)> BuildLsfCodevectorVariants =
    QORHS_SPEECH_TABLE_ALL(BuildLsfCodevector);
inline constexpr VariantTable<void(const int16_t*, int16_t*)> LsfWeightsCoreVariants = QORHS_SPEECH_TABLE_ALL(LsfWeightsCore);
inline constexpr VariantTable<void(const int16_t*, int16_t*)> SearchLsfFirstStageVariants = QORHS_SPEECH_TABLE_ALL(SearchLsfFirstStage);
inline constexpr VariantTable<void(const int16_t*, const int16_t*, int32_t, int16_t*, int16_t*)> SearchLsfSecondStageVariants =
    QORHS_SPEECH_TABLE_ALL(SearchLsfSecondStage);
inline constexpr VariantTable<void(const int16_t*, const int16_t*, int32_t*, const int16_t*, const int16_t*)>
    LsfCandidateDistanceCoreVariants = QORHS_SPEECH_TABLE_ALL(LsfCandidateDistanceCore);

PrimitiveStatus QuantizeLsp(const int16_t* lsp, int16_t* history, int16_t* lspq, int16_t* codes);

}  // namespace qorhs::speech
