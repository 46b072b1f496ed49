// Correlation interpolation at one-third-sample resolution, used to refine
// the lag of the closed-loop pitch searches.
#pragma once
#include <cstdint>

#include "speech/primitive.h"

namespace qorhs::speech {

// Taps of the 1/3-resolution interpolation filter at phases 0, 1/3, ... 4 (Q15).
extern const int16_t kCorrelationInterpolationTaps[13];

// Value of the correlation at lag t + frac / 3 (frac -2..2). x points four
// entries before R(t) (x[4] = R(t)); x[0..7] is read for a negative frac,
// x[1..8] otherwise, nothing written. The eight-tap sum wraps modulo 2^32 and
// is rounded half up from Q15; the result wraps to 16 bits (sign-extended).
// frac outside -2..2 is the caller's fault: it is clamped to that range.
template <Level L> int32_t InterpolateCorrelationAt(const int16_t* x, int32_t frac);

// One scalar body per family member: generic, SSE2 (SSE2, SSE3), SSSE3 (SSSE3
// and above).
inline constexpr VariantTable<int32_t(const int16_t*, int32_t)> InterpolateCorrelationVariants =
    QORHS_SPEECH_TABLE(InterpolateCorrelation, Generic, Sse2, Sse2, Ssse3, Ssse3, Ssse3);

int32_t InterpolateCorrelation(const int16_t* x, int32_t frac);

}  // namespace qorhs::speech
