// Bandwidth expansion of linear-prediction coefficients: dst[i] = src[i] g^i,
// which turns A(z) into A(z/g). The power of g is a fixed-point recursion,
// rounded to 16 bits before it weights the next coefficient.
#pragma once
#include <cstdint>

#include "speech/primitive.h"

namespace qorhs::speech {

// g: the low 16 bits, signed, in Q(shift). dst[0] = src[0]; f = g; then for
// i >= 1: dst[i] = P(src[i], f), f = P(f, g). P(u, v):
//   shift 15: low16((u v + 0x4000) >> 15) (no saturation);
//   shift 0: sat16(u v);
//   otherwise: sat16(sat32(u v + 2^(shift-1)) >> shift).
// dst may be src. Checks: src, dst null -> -8; shift < 0 or > 31 -> -13;
// count < 1 -> -6.
template <Level L>
PrimitiveStatus BandwidthExpansionAt(const int16_t* src, int32_t g, int16_t* dst, int32_t count, int32_t shift);

// Generic, SSE2 and SSE3 bodies; SSSE3 serves the upper levels.
inline constexpr VariantTable<PrimitiveStatus(const int16_t*, int32_t, int16_t*, int32_t, int32_t)>
    BandwidthExpansionVariants = QORHS_SPEECH_TABLE(BandwidthExpansion, Generic, Sse2, Sse3, Ssse3, Ssse3, Ssse3);

PrimitiveStatus BandwidthExpansion(const int16_t* src, int32_t g, int16_t* dst, int32_t count, int32_t shift);

}  // namespace qorhs::speech
