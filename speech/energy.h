// Energy, correlation and pitch-gain kernels, and the dot-product loops
// beneath them. Kernels: no argument checks (their callers have made them).
#pragma once
#include <cstdint>

#include "speech/primitive.h"

namespace qorhs::speech {

// Energy and correlation of one subframe in normalised form.
struct PitchGainTerms {
  int16_t yy;       // energy mantissa, 16384..32767
  int16_t yyShift;  // 15 - e_y
  int16_t xy;       // correlation mantissa (signed)
  int16_t xyShift;  // 15 - e_x
};

// Exact energy of (x[i] >> shift), saturated to 2^31 - 1 with status 12.
template <Level L> PrimitiveStatus SumOfSquaresSatAt(const int16_t* src, int32_t n, int32_t shift, int32_t* out);
template <Level L> PrimitiveStatus SumOfSquaresSatLoopAt(const int16_t* x, int32_t n, int32_t shift, int32_t* out);
// Sum of a[i] * b[i] modulo 2^32 (no doubling, no saturation); n <= 0 gives 0.
template <Level L> void CrossCorrelation32At(const int16_t* a, const int16_t* b, int32_t n, int32_t* out);
template <Level L> void DotProduct32At(const int16_t* a, const int16_t* b, int32_t n, int32_t* out);
template <Level L> void DotProduct32LoopAt(const int16_t* a, const int16_t* b, int32_t n, int32_t* out);
// Exact sum of a[j] * b[j] over even j < n.
template <Level L> void DotProductDecimatedCoreAt(const int16_t* a, const int16_t* b, int32_t n, int64_t* out);
// Pitch gain of a 40-sample subframe (y filtered adaptive-codebook vector,
// x target), clipped to 19661 (1.2 in Q14).
template <Level L> void ComputePitchGainAt(int32_t offset, const int16_t* y, const int16_t* x, PitchGainTerms* terms, int16_t* gain);

inline constexpr VariantTable<PrimitiveStatus(const int16_t*, int32_t, int32_t, int32_t*)> SumOfSquaresSatVariants =
    QORHS_SPEECH_TABLE_ALL(SumOfSquaresSat);
inline constexpr VariantTable<void(const int16_t*, const int16_t*, int32_t, int32_t*)> CrossCorrelation32Variants =
    QORHS_SPEECH_TABLE_ALL(CrossCorrelation32);
// DotProduct32 has a generic body, one for SSE2/SSE3 and one for SSSE3..AVX.
inline constexpr VariantTable<void(const int16_t*, const int16_t*, int32_t, int32_t*)> DotProduct32Variants =
    QORHS_SPEECH_TABLE(DotProduct32, Generic, Sse2, Sse2, Ssse3, Ssse3, Ssse3);
inline constexpr VariantTable<void(const int16_t*, const int16_t*, int32_t, int64_t*)> DotProductDecimatedCoreVariants =
    QORHS_SPEECH_TABLE_ALL(DotProductDecimatedCore);
inline constexpr VariantTable<void(int32_t, const int16_t*, const int16_t*, PitchGainTerms*, int16_t*)> ComputePitchGainVariants =
    QORHS_SPEECH_TABLE_ALL(ComputePitchGain);

}  // namespace qorhs::speech
