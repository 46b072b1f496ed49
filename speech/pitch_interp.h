// Adaptive-codebook vector: the past excitation read at a delay of T + f/3
// samples through the 1/3-resolution interpolation filter.
#pragma once
#include <cstdint>

#include "speech/primitive.h"

namespace qorhs::speech {

// Excitation buffer layout: exc[0..153] past excitation (oldest first),
// exc[154..193] the subframe written here.
inline constexpr int32_t kPitchHistory = 154;
inline constexpr int32_t kPitchExcitationLength = 194;

// lag = {T, f}: T in 18..144, f in -1..1 (thirds of a sample); else -11.
// Writes exc[154..193] only; outputs are written in order and for T < 50
// later outputs read earlier ones.
template <Level L> PrimitiveStatus InterpolatePitchExcitationAt(const int16_t* lag, int16_t* exc);
// The 40 outputs from x0 = exc + 154 - T (f = 0, -1) or exc + 153 - T
// (f = +1) with filter phase 0, 1, 2 (for f = 0, -1, +1). Output j is the
// exact interpolation while |x0[j] + x0[j + 1]| < 9656, otherwise the
// saturating multiply-accumulate chain, rounded and limited to 32767.
template <Level L> void InterpolatePitchExcitationCoreAt(int16_t* out, const int16_t* x0, int32_t phase);

inline constexpr VariantTable<PrimitiveStatus(const int16_t*, int16_t*)> InterpolatePitchExcitationVariants =
    QORHS_SPEECH_TABLE_ALL(InterpolatePitchExcitation);
inline constexpr VariantTable<void(int16_t*, const int16_t*, int32_t)> InterpolatePitchExcitationCoreVariants =
    QORHS_SPEECH_TABLE_ALL(InterpolatePitchExcitationCore);

PrimitiveStatus InterpolatePitchExcitation(const int16_t* lag, int16_t* exc);

}  // namespace qorhs::speech
