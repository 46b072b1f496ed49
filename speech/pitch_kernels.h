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

// Lag t in lagMin..lagMax with the strictly greatest sat2(f(t)), f(t) =
// sum x[i] x[i + t] (i < n, 32-bit wrapping sum), over the signal's future:
// reads x[0] .. x[n - 1 + lagMax] and nothing before x. Ties keep the
// smaller lag; an empty range reports lag 0 and -2^31. No checks.
template <Level L>
void MaxForwardCorrelationLagAt(const int16_t* x, int32_t lagMin, int32_t lagMax, int32_t n, int32_t* max,
                                int32_t* lag);
// The greatest value of lags lo..hi, where lag l has the value v[-l], in
// four lanes and a tail. The lanes take the first (hi - lo) & ~3 lags from
// hi downwards, lane j the lags hi - j, hi - j - 4, ...; lane 0 then goes on
// over the remaining ((hi - lo) & 3) + 1 lags, down to lo. Each keeps its
// greatest value and lag, a value greater than or equal to it replacing it
// (so ties go to the lower lag). Entries 0..3 of lags and maxes get the
// lanes after their lags, entry 4 lane 0 after the tail; a lane without
// lags (and every entry when hi < lo) holds -2^31 and lag 0. No checks.
template <Level L>
void MaxValueWithLag32At(const int32_t* v, int32_t lo, int32_t hi, int32_t* lags, int32_t* maxes);

inline constexpr VariantTable<void(const int16_t*, int32_t, int32_t, int32_t, int32_t*, int32_t*)>
    MaxForwardCorrelationLagVariants = QORHS_SPEECH_TABLE_ALL(MaxForwardCorrelationLag);
inline constexpr VariantTable<void(const int32_t*, int32_t, int32_t, int32_t*, int32_t*)> MaxValueWithLag32Variants =
    QORHS_SPEECH_TABLE_ALL(MaxValueWithLag32);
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
