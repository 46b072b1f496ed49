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

}  // namespace qorhs::speech
