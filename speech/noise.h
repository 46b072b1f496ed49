// Comfort-noise helpers: the Gaussian noise generator of the discontinuous
// transmission path and the auto-scaled symmetric dot product.
#pragma once
#include <cstdint>

#include "speech/primitive.h"

namespace qorhs::speech {

// n samples, each the sum of 12 steps of s <- 31821 s + 13849 (mod 2^16,
// signed) shifted right by 7; the seed advances by 12 n steps.
// Checks: seed, dst null -> -8; n <= 0 -> -6 (nothing changes).
template <Level L> PrimitiveStatus GaussianNoiseAt(int16_t* seed, int16_t* dst, int32_t n);
// a[0] b[0] + 2 sum a[i] b[i] (i >= 1), with right shifts raised on b, a, b,
// ... until the 64-bit sum fits 32 bits. Checks: a, b, value, shift null -> -8;
// n < 1 -> -6. Counts are 32-bit (any n >= 1).
template <Level L>
PrimitiveStatus DotProductAutoScaleAt(const int16_t* a, const int16_t* b, int32_t n, int32_t* value, int32_t* shift);

// Kernel: n (a multiple of 4, 0 allowed) samples four at a time with the
// generator jump tables (kGaussianJumpMultipliers / kGaussianJumpOffsets);
// n = 0 leaves the seed alone.
template <Level L>
void GaussianNoiseCoreAt(int16_t* seed, int16_t* dst, const int16_t (*multipliers)[4], const int16_t (*offsets)[4],
                         int32_t n);

inline constexpr VariantTable<PrimitiveStatus(int16_t*, int16_t*, int32_t)> GaussianNoiseVariants =
    QORHS_SPEECH_TABLE_ALL(GaussianNoise);
inline constexpr VariantTable<PrimitiveStatus(const int16_t*, const int16_t*, int32_t, int32_t*, int32_t*)>
    DotProductAutoScaleVariants = QORHS_SPEECH_TABLE(DotProductAutoScale, Generic, Sse2, Sse2, Ssse3, Ssse3, Ssse3);
inline constexpr VariantTable<void(int16_t*, int16_t*, const int16_t (*)[4], const int16_t (*)[4], int32_t)>
    GaussianNoiseCoreVariants = QORHS_SPEECH_TABLE_ALL(GaussianNoiseCore);

PrimitiveStatus GaussianNoise(int16_t* seed, int16_t* dst, int32_t n);
PrimitiveStatus DotProductAutoScale(const int16_t* a, const int16_t* b, int32_t n, int32_t* value, int32_t* shift);

}  // namespace qorhs::speech
