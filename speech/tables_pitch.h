// Constant tables of the pitch, post-filter, comfort-noise and dispersion
// primitives. One copy serves every processor level.
#pragma once
#include <cstdint>

namespace qorhs::speech {

// Adaptive-codebook interpolation filter of ITU-T G.729: 1/3-sample
// resolution, ten taps on each side, Q15. Entries 0, 3, 6, ... are the
// integer-delay taps.
extern const int16_t kPitchInterpolationFilter[31];

// The three 40-sample dispersion impulse responses, Q15, by index:
// 0 strong, 1 medium, 2 none.
extern const int16_t kDispersionImpulses[3][40];

// Jump tables of the comfort-noise generator s <- 31821 s + 13849 (mod 2^16):
// s[m + j] = A_j s[m] + B_j. Rows 0..10 hold A_(r+1) (B_(r+1)) in all four
// lanes; row 11 holds A_12, A_24, A_36, A_48 (B_12 ... B_48).
extern const int16_t kGaussianJumpMultipliers[12][4];
extern const int16_t kGaussianJumpOffsets[12][4];

// Up-sampling filters of the long-term post-filter, Q15, one row per phase
// j = 1..7 (row j - 1), the delay falling by j/8 sample: a 4-tap form for the
// search and a 16-tap form for the chosen phase. Row j is row 8 - j reversed.
extern const int16_t kPostFilterShortInterpolation[7][4];
extern const int16_t kPostFilterLongInterpolation[7][16];

// Fixed weightings of the post-filters' LPC, Q15: 0.55^i (numerator) and
// 0.7^i (denominator), entry 0 being 32767.
extern const int16_t kPostFilterNumeratorPowers[11];
extern const int16_t kPostFilterDenominatorPowers[11];

}  // namespace qorhs::speech
