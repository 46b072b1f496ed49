// Correlation kernels over a 16-byte-aligned fixed vector and a moving
// vector at any even address: the lag maximum of the fast pitch post-filter,
// the autocorrelation from lag 1 of the LPC analysis, and three kernels kept
// with them that the codec does not call. They exist for the SSSE3, SSE4.1
// and AVX levels (one body); the generic slot of each table holds the same
// reference arithmetic so that the levels can be compared.
//
// Sums are taken modulo 2^32. No checks; each kernel evaluates its first lag
// even for a count below 1.
#pragma once
#include <cstdint>

#include "speech/primitive.h"

namespace qorhs::speech {

// c[k] = sum_{i<n} x[i] y[i-k], k < nlags. Returns the offset of the first
// strict maximum; *max = the doubled maximum, saturated.
template <Level L>
int32_t MaxCorrelationLagAlignedCoreAt(const int16_t* x, int32_t n, const int16_t* y, int32_t nlags, int32_t* max);
// out[k] = (sum_{i<len-k} x[i] x[i+1+k]) << shift, low 32 bits (a shift of 32
// or more, read unsigned, gives 0).
template <Level L>
void AutocorrelationLag1ShiftCoreAt(const int16_t* x, int32_t len, int32_t* out, int32_t count, int32_t shift);
// out[k] = doubled, saturated sum_{i<n} x[i] y[i+k].
template <Level L>
void CorrelationLagsForwardSatCoreAt(const int16_t* x, int32_t n, const int16_t* y, int32_t* out, int32_t count);
// The same for exactly 80 products.
template <Level L>
void CorrelationLags80ForwardSatCoreAt(const int16_t* x, const int16_t* y, int32_t* out, int32_t count);
// out[k] = ((sum_{i<len-2k} x[i] x[i+2+2k]) << shift + 32768) >> 16, all modulo 2^32.
template <Level L>
void AutocorrelationEvenLagsRoundCoreAt(const int16_t* x, int32_t len, int16_t* out, int32_t count, int32_t shift);

inline constexpr VariantTable<int32_t(const int16_t*, int32_t, const int16_t*, int32_t, int32_t*)>
    MaxCorrelationLagAlignedCoreVariants =
        QORHS_SPEECH_TABLE(MaxCorrelationLagAlignedCore, Generic, Generic, Generic, Ssse3, Sse41, Avx);
inline constexpr VariantTable<void(const int16_t*, int32_t, int32_t*, int32_t, int32_t)>
    AutocorrelationLag1ShiftCoreVariants =
        QORHS_SPEECH_TABLE(AutocorrelationLag1ShiftCore, Generic, Generic, Generic, Ssse3, Sse41, Avx);
inline constexpr VariantTable<void(const int16_t*, int32_t, const int16_t*, int32_t*, int32_t)>
    CorrelationLagsForwardSatCoreVariants =
        QORHS_SPEECH_TABLE(CorrelationLagsForwardSatCore, Generic, Generic, Generic, Ssse3, Sse41, Avx);
inline constexpr VariantTable<void(const int16_t*, const int16_t*, int32_t*, int32_t)>
    CorrelationLags80ForwardSatCoreVariants =
        QORHS_SPEECH_TABLE(CorrelationLags80ForwardSatCore, Generic, Generic, Generic, Ssse3, Sse41, Avx);
inline constexpr VariantTable<void(const int16_t*, int32_t, int16_t*, int32_t, int32_t)>
    AutocorrelationEvenLagsRoundCoreVariants =
        QORHS_SPEECH_TABLE(AutocorrelationEvenLagsRoundCore, Generic, Generic, Generic, Ssse3, Sse41, Avx);

}  // namespace qorhs::speech
