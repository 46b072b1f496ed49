// Kernels of the full post-filters that callers can reach on their own, each
// with the contract of its generic member: the in-place product of two
// vectors with a rounding shift, the first-order tilt filter with derived
// coefficients, the peak-driven scale shift of the long-term post-filter's
// window and the lagged correlation of its delay search. Every level gives
// the generic member's result.
#pragma once
#include <cstdint>

#include "speech/primitive.h"

namespace qorhs::speech {

// values[i] = sat16((gains[i] values[i] + round) >> scale), round = 0 for
// scale 0 and 2^(scale - 1) otherwise; the sum is exact. Checks: gains,
// values null -> -8; len <= 0 -> -6; scale < 0 or > 31 -> -13.
template <Level L>
PrimitiveStatus MultiplyVectorsInPlaceScaled16At(const int16_t* gains, int16_t* values, int32_t len, int32_t scale);

// For n < 40: t = low16(src[n+1] + ((src[n] a + 8192) >> 14));
// dst[n] = low16((2 t gain + round) >> shift), 32-bit wrapping arithmetic.
// a, gain and round are the low 16 bits of their arguments (signed); shift
// is read as an unsigned 16-bit value, modulo 32. src: 41 samples (src[0]
// the memory); dst: 40 samples of its own. No checks.
template <Level L>
void TiltFilterCoreAt(const int16_t* src, int16_t* dst, int32_t a, int32_t gain, int32_t shift, int32_t round);

// Scale shift of the 192-sample window x: 3 - norm16(peak), peak the largest
// magnitude (|-32768| counted as 32767), 3 for an all-zero window; -11..3.
inline constexpr int32_t kPeakWindowLength = 192;
template <Level L>
void ScaleResidualByPeakAt(const int16_t* x, int16_t* shift);

// out[k] = the doubled, saturated sum of x[j] y[j - k] (j < n, wrapping
// inside), k < lags; reads y[-(lags - 1)..n - 1]. No checks; returns 0.
template <Level L>
int32_t CorrelationLagsSatWrapAt(const int16_t* x, const int16_t* y, int32_t n, int32_t* out, int32_t lags);

// The tilt filter's derived coefficients for a reflection coefficient k (low
// 16 bits, Q15): mu = 0.2 k (k > 0) or 0.9 k, a = mu / 2, the gain
// 1 / (1 - |mu|) in units of round, and the shift (15 or 12).
struct TiltCoefficients {
  int32_t mu, a, den, gain, shift, round;
};
TiltCoefficients DeriveTiltCoefficients(int32_t k);

inline constexpr VariantTable<PrimitiveStatus(const int16_t*, int16_t*, int32_t, int32_t)>
    MultiplyVectorsInPlaceScaled16Variants = QORHS_SPEECH_TABLE_ALL(MultiplyVectorsInPlaceScaled16);
inline constexpr VariantTable<void(const int16_t*, int16_t*, int32_t, int32_t, int32_t, int32_t)> TiltFilterCoreVariants =
    QORHS_SPEECH_TABLE_ALL(TiltFilterCore);
inline constexpr VariantTable<void(const int16_t*, int16_t*)> ScaleResidualByPeakVariants =
    QORHS_SPEECH_TABLE_ALL(ScaleResidualByPeak);
inline constexpr VariantTable<int32_t(const int16_t*, const int16_t*, int32_t, int32_t*, int32_t)>
    CorrelationLagsSatWrapVariants = QORHS_SPEECH_TABLE_ALL(CorrelationLagsSatWrap);

PrimitiveStatus MultiplyVectorsInPlaceScaled16(const int16_t* gains, int16_t* values, int32_t len, int32_t scale);
void TiltFilterCore(const int16_t* src, int16_t* dst, int32_t a, int32_t gain, int32_t shift, int32_t round);
void ScaleResidualByPeak(const int16_t* x, int16_t* shift);
int32_t CorrelationLagsSatWrap(const int16_t* x, const int16_t* y, int32_t n, int32_t* out, int32_t lags);

}  // namespace qorhs::speech
