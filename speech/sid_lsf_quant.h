// The 10-bit LSF quantiser of comfort-noise (SID) frames: an unweighted first
// stage over both predictors that keeps four survivors, a weighted second
// stage over them, and the reconstruction by DecodeSidLsf.
#pragma once
#include <cstdint>

#include "speech/primitive.h"

namespace qorhs::speech {

// lsf in (unchanged); history advanced by one row; qlsf the quantised LSFs;
// indices (mode, first-stage index 0..31, second-stage index 0..15). Returns
// the status of DecodeSidLsf: 0, 13, 14 or 15.
template <Level L> PrimitiveStatus QuantizeSidLsfAt(const int16_t* lsf, int16_t* history, int16_t* qlsf, int16_t* indices);

// Search steps. residuals: 2 x 10 (per predictor). Writes the four survivors'
// predictor, first-stage index and target (4 x 10).
template <Level L> void SearchSidLsfFirstStageAt(const int16_t* residuals, int16_t* pred, int16_t* first, int16_t* targets);
// Weighted second stage over the survivors: the winning survivor and index.
template <Level L> void SearchSidLsfSecondStageAt(const int16_t* targets, const int16_t* w, const int16_t* pred, int16_t* survivor,
                                                  int16_t* index);

inline constexpr VariantTable<PrimitiveStatus(const int16_t*, int16_t*, int16_t*, int16_t*)> QuantizeSidLsfVariants =
    QORHS_SPEECH_TABLE_ALL(QuantizeSidLsf);
inline constexpr VariantTable<void(const int16_t*, int16_t*, int16_t*, int16_t*)> SearchSidLsfFirstStageVariants =
    QORHS_SPEECH_TABLE_ALL(SearchSidLsfFirstStage);
inline constexpr VariantTable<void(const int16_t*, const int16_t*, const int16_t*, int16_t*, int16_t*)> SearchSidLsfSecondStageVariants =
    QORHS_SPEECH_TABLE_ALL(SearchSidLsfSecondStage);

PrimitiveStatus QuantizeSidLsf(const int16_t* lsf, int16_t* history, int16_t* qlsf, int16_t* indices);

}  // namespace qorhs::speech
