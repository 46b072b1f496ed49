// Kernels of the normalised pitch correlations (closed-loop pitch searches
// with fractional resolution): the energy and target correlation of the
// filtered excitation, its recursive update from one lag to the next, and a
// saturating doubling of 32-bit values. No argument checks.
#pragma once
#include <cstdint>

#include "speech/primitive.h"

namespace qorhs::speech {

// Sum of x[k]^2, k < n, saturated to 0x7FFFFFFF; returns 12 when it
// saturated, else 0 (the result of SumOfSquaresSat without a pre-shift).
template <Level L>
PrimitiveStatus SumOfSquaresSatCoreAt(const int16_t* x, int32_t n, int32_t* out);
// Sum of a[k] b[k], k < n, modulo 2^32 (no doubling, no saturation).
template <Level L>
void DotProduct32CoreAt(const int16_t* a, const int16_t* b, int32_t n, int32_t* out);
// The filtered excitation of the next lag from that of this one (40
// samples): for j = 39 down to 1, s[j] = low16(s[j-1] + ((e h[j]) >> shift)),
// each s[j-1] taken before the update; then s[0] = e >> scaling.
template <Level L>
void UpdateFilteredExcitationAt(const int16_t* h, int16_t* s, int32_t e, int32_t shift, int32_t scaling);
// v[k] := 2 v[k] for k < n, saturated to the 32-bit range.
template <Level L>
void DoubleInPlaceSat32At(int32_t* v, int32_t n);

// Every level gives the generic result (see the speech library's README).
inline constexpr VariantTable<PrimitiveStatus(const int16_t*, int32_t, int32_t*)> SumOfSquaresSatCoreVariants =
    QORHS_SPEECH_TABLE_ALL(SumOfSquaresSatCore);
inline constexpr VariantTable<void(const int16_t*, const int16_t*, int32_t, int32_t*)> DotProduct32CoreVariants =
    QORHS_SPEECH_TABLE_ALL(DotProduct32Core);
inline constexpr VariantTable<void(const int16_t*, int16_t*, int32_t, int32_t, int32_t)> UpdateFilteredExcitationVariants =
    QORHS_SPEECH_TABLE_ALL(UpdateFilteredExcitation);
inline constexpr VariantTable<void(int32_t*, int32_t)> DoubleInPlaceSat32Variants = QORHS_SPEECH_TABLE_ALL(DoubleInPlaceSat32);

}  // namespace qorhs::speech
