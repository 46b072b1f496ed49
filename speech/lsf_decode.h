// LSF decoding of speech, comfort-noise (SID) and lost frames, and the
// kernels the LSF quantisers share with it.
//
// An LSF predictor history is 40 int16 values (Q13): four rows of ten, row 0
// the newest code vector; a codec opens it with kLsfHistoryInitialRow in
// every row (tables_lsp.h). Every successful call shifts it by one row.
#pragma once
#include <cstdint>

#include "speech/primitive.h"
#include "speech/tables_lsp.h"

namespace qorhs::speech {

inline constexpr int32_t kLsfPredictorHistorySize = 40;

// indices: mode (0..1), first-stage row (low 7 bits), second-stage rows of the
// lower and upper halves (low 5 bits each). Returns 0, or the warnings 13
// (first LSF raised to 40), 14 (last LSF lowered to 25681), 15 (both).
template <Level L> PrimitiveStatus DecodeLsfAt(const int16_t* indices, int16_t* history, int16_t* lsf);
// indices: mode (0..1), first-stage index (low 5 bits), second-stage index (low 4 bits).
template <Level L> PrimitiveStatus DecodeSidLsfAt(const int16_t* indices, int16_t* history, int16_t* lsf);
// Lost frame: pushes the code vector that reproduces lsf from the history.
// mode is read from the low 16 bits of its argument.
template <Level L> PrimitiveStatus UpdateLsfPredictorHistoryAt(int32_t mode, int16_t* history, const int16_t* lsf);

// Kernels.
// r[j] = sat16((((lsf[j] << 15) - sum_k coef[k][j] h[k][j]) >> 15) * inverse[j] >> 12).
template <Level L> void LsfPredictionResidualCoreAt(const int16_t* lsf, int16_t* r, const LsfRow* coef, const int16_t* history,
                                                    const int16_t* inverse);
// Moves the pairs (c[j-1], c[j]), j = start..end-1, apart by half their
// shortfall against gap.
template <Level L> void SpreadCloseLsfPairsAt(int16_t* c, int32_t gap, int32_t start, int32_t end);

inline constexpr VariantTable<PrimitiveStatus(const int16_t*, int16_t*, int16_t*)> DecodeLsfVariants = QORHS_SPEECH_TABLE_ALL(DecodeLsf);
inline constexpr VariantTable<PrimitiveStatus(const int16_t*, int16_t*, int16_t*)> DecodeSidLsfVariants =
    QORHS_SPEECH_TABLE_ALL(DecodeSidLsf);
inline constexpr VariantTable<PrimitiveStatus(int32_t, int16_t*, const int16_t*)> UpdateLsfPredictorHistoryVariants =
    QORHS_SPEECH_TABLE_ALL(UpdateLsfPredictorHistory);
inline constexpr VariantTable<void(const int16_t*, int16_t*, const LsfRow*, const int16_t*, const int16_t*)>
    LsfPredictionResidualCoreVariants = QORHS_SPEECH_TABLE_ALL(LsfPredictionResidualCore);
inline constexpr VariantTable<void(int16_t*, int32_t, int32_t, int32_t)> SpreadCloseLsfPairsVariants =
    QORHS_SPEECH_TABLE_ALL(SpreadCloseLsfPairs);

PrimitiveStatus DecodeLsf(const int16_t* indices, int16_t* history, int16_t* lsf);
PrimitiveStatus DecodeSidLsf(const int16_t* indices, int16_t* history, int16_t* lsf);
PrimitiveStatus UpdateLsfPredictorHistory(int32_t mode, int16_t* history, const int16_t* lsf);

namespace lsfdetail {
// Code vector of first-stage row r1 and second-stage rows r2 (lower) and r3
// (upper), spread with gaps 10 and 5 (rows already in range).
template <Level L> void BuildSpreadCodevector(int r1, int r2, int r3, int16_t* c);
}  // namespace lsfdetail

}  // namespace qorhs::speech
