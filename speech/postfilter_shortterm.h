// Short-term part of the full G.729 post-filters: the fixed-weighting
// pole-zero filter A(z/0.55)/A(z/0.7) with its gain normalisation, the tilt
// compensation driven by the first reflection coefficient of that filter's
// impulse response, and the adaptive gain control by sums of absolute
// values. Stateless: memories and the smoothed gain are the caller's.
#pragma once
#include <cstdint>

#include "speech/primitive.h"

namespace qorhs::speech {

// a: 11 Q12 LPC coefficients; x: 40 inputs; y: 40 outputs with y[-10..-1]
// the memory of 1/A(z/0.7) (read only); h: the first 20 samples of the
// impulse response of A(z/0.55)/A(z/0.7). The input is scaled by 1/sum|h|
// when that sum exceeds 1.0, then filtered through 1/A(z/0.7). x may be y.
// Returns 12 when an output saturated. Checks: a, x null -> -8; y, h null -> -8.
template <Level L>
PrimitiveStatus ShortTermPostFilterFixedAt(const int16_t* a, const int16_t* x, int16_t* y, int16_t* h);
// The first reflection coefficient of h (20 samples), then the tilt
// compensation of x[0..39] in place with the memory x[-1] (read, not
// updated). Checks: h, x null -> -8.
template <Level L>
PrimitiveStatus TiltFromFirstReflectionAt(const int16_t* h, int16_t* x);
// y[n] = (x[n+1] + mu x[n]) / (1 - |mu|), n < 40, mu = 0.9 k (k <= 0) or
// 0.2 k (k > 0), k the low 16 bits of its argument in Q15; x has 41 samples
// (x[0] the last input of the previous block); y is a separate buffer.
// Checks: x, y null -> -8.
template <Level L>
PrimitiveStatus TiltCompensationAt(int32_t k, const int16_t* x, int16_t* y);
// Scales io (40 samples) towards the level of x by the ratio of their sums
// of absolute values, through the smoothed Q14 gain *gain (factor 0.9875 per
// sample). Checks: x, io, gain null -> -8.
template <Level L>
PrimitiveStatus AdaptiveGainControlAt(const int16_t* x, int16_t* io, int16_t* gain);

// Kernels (no checks).
// k = -r1/r0 in Q15 from the lag-0 and lag-1 autocorrelation of h[0..n-1]
// (n <= 32); 0 when the autocorrelation overflows or |r1| exceeds r0.
template <Level L>
int32_t FirstReflectionAt(const int16_t* h, int32_t n);
// y = x scaled by 1024/g when g = min(sum|h[0..n-1]| / 4, 32767) exceeds 1024
// (sum in Q12, so 1.0), else y = x; n <= 32; x may be y.
template <Level L>
void ScaleByResponseSumAt(const int16_t* h, int32_t n, const int16_t* x, int16_t* y, int32_t count);

inline constexpr VariantTable<PrimitiveStatus(const int16_t*, const int16_t*, int16_t*, int16_t*)>
    ShortTermPostFilterFixedVariants = QORHS_SPEECH_TABLE_ALL(ShortTermPostFilterFixed);
inline constexpr VariantTable<PrimitiveStatus(const int16_t*, int16_t*)> TiltFromFirstReflectionVariants =
    QORHS_SPEECH_TABLE_ALL(TiltFromFirstReflection);
inline constexpr VariantTable<PrimitiveStatus(int32_t, const int16_t*, int16_t*)> TiltCompensationVariants =
    QORHS_SPEECH_TABLE_ALL(TiltCompensation);
inline constexpr VariantTable<PrimitiveStatus(const int16_t*, int16_t*, int16_t*)> AdaptiveGainControlVariants =
    QORHS_SPEECH_TABLE_ALL(AdaptiveGainControl);
inline constexpr VariantTable<int32_t(const int16_t*, int32_t)> FirstReflectionVariants =
    QORHS_SPEECH_TABLE_ALL(FirstReflection);
inline constexpr VariantTable<void(const int16_t*, int32_t, const int16_t*, int16_t*, int32_t)>
    ScaleByResponseSumVariants = QORHS_SPEECH_TABLE_ALL(ScaleByResponseSum);

PrimitiveStatus ShortTermPostFilterFixed(const int16_t* a, const int16_t* x, int16_t* y, int16_t* h);
PrimitiveStatus TiltFromFirstReflection(const int16_t* h, int16_t* x);
PrimitiveStatus TiltCompensation(int32_t k, const int16_t* x, int16_t* y);
PrimitiveStatus AdaptiveGainControl(const int16_t* x, int16_t* io, int16_t* gain);
// The kernels through the current level, for the decoder's own post-filters.
int32_t FirstReflection(const int16_t* h, int32_t n);
void ScaleByResponseSum(const int16_t* h, int32_t n, const int16_t* x, int16_t* y, int32_t count);

}  // namespace qorhs::speech
