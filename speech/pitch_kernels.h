// Correlation-lag kernels of the pitch searches and the pitch post-filter.
// Every level computes the generic rule: one lag choice on every processor.
#pragma once
#include <cstdint>

#include "speech/primitive.h"

namespace qorhs::speech {

// Lag t in lagMin..lagMax with the strictly greatest c(t) = sum x[i] x[i - t]
// (i < n, 32-bit wrapping sum); ties keep the smaller lag. *max = 2 c
// saturated to 32 bits. An empty range reports lag 0 and -2^31.
// Checks: x, max, lag null -> -8; n <= 0 -> -6.
template <Level L>
PrimitiveStatus MaxAutocorrelationLagAt(const int16_t* x, int32_t n, int32_t lagMin, int32_t lagMax, int32_t* max,
                                        int32_t* lag);
// out[i] = low16(2 (ah bh + ((al bh) >> 15) + ((bl ah) >> 15))), the split
// Q31 product; count <= 0 writes nothing.
template <Level L> void MultiplyQ31VectorsAt(const int32_t* a, const int32_t* b, int16_t* out, int32_t count);
// *result = sat32(2 sum x[i] y[i] over even i < count); 12 when saturated.
// Checks: x, y, result null -> -8; count <= 0 -> -6.
template <Level L> PrimitiveStatus DotProductDecimatedAt(const int16_t* x, const int16_t* y, int32_t count, int32_t* result);
// Lag lagStart, lagStart + step, ... below lagEnd with the strictly greatest
// c = sum x[k] x[k - lag], k = 0, 2, ..., 78 (wrapping); *best = sat2(c).
// An empty range gives lag 0 and -2^31. A step below 1 counts as 1.
template <Level L>
void MaxCorrelationLagDecimatedAt(const int16_t* x, int32_t lagStart, int32_t lagEnd, int32_t step, int32_t* best,
                                  int32_t* bestLag);
// Lag in lagMin..lagMax with the strictly greatest sat32(2 sum x[j] y[j - lag])
// (64-bit sum, j < count); ties keep the smaller lag. An empty range writes
// nothing.
template <Level L>
void SearchIntegerPitchLagAt(const int16_t* x, const int16_t* y, int32_t count, int32_t lagMin, int32_t lagMax,
                             int32_t* best, int32_t* bestLag);

inline constexpr VariantTable<PrimitiveStatus(const int16_t*, int32_t, int32_t, int32_t, int32_t*, int32_t*)>
    MaxAutocorrelationLagVariants = QORHS_SPEECH_TABLE_ALL(MaxAutocorrelationLag);
// One routine serves every level.
inline constexpr VariantTable<void(const int32_t*, const int32_t*, int16_t*, int32_t)> MultiplyQ31VectorsVariants =
    QORHS_SPEECH_TABLE(MultiplyQ31Vectors, Generic, Generic, Generic, Generic, Generic, Generic);
inline constexpr VariantTable<PrimitiveStatus(const int16_t*, const int16_t*, int32_t, int32_t*)>
    DotProductDecimatedVariants = QORHS_SPEECH_TABLE_ALL(DotProductDecimated);
inline constexpr VariantTable<void(const int16_t*, int32_t, int32_t, int32_t, int32_t*, int32_t*)>
    MaxCorrelationLagDecimatedVariants = QORHS_SPEECH_TABLE_ALL(MaxCorrelationLagDecimated);
inline constexpr VariantTable<void(const int16_t*, const int16_t*, int32_t, int32_t, int32_t, int32_t*, int32_t*)>
    SearchIntegerPitchLagVariants = QORHS_SPEECH_TABLE_ALL(SearchIntegerPitchLag);

}  // namespace qorhs::speech
