// Conversions between LSPs (Q15 cosines, decreasing), LSFs (Q13 radians,
// increasing), normalised frequencies (Q15, 0.5 = half the sampling rate)
// and the order-10 LPC filter (Q12, a[0] = 4096), with their kernels.
#pragma once
#include <cstdint>

#include "speech/primitive.h"

namespace qorhs::speech {

// Primitives (bodies per level; the dispatchers are declared below).
template <Level L> PrimitiveStatus LspToLpcAt(const int16_t* lsp, int16_t* a);
template <Level L> PrimitiveStatus LspToNormalizedFrequencyAt(const int16_t* lsp, int16_t* f);
template <Level L> PrimitiveStatus LspToLsfAt(const int16_t* lsp, int16_t* lsf);
// Stops at the first negative LSF with -12; the earlier LSPs are written.
template <Level L> PrimitiveStatus LsfToLspAt(const int16_t* lsf, int16_t* lsp);

// Kernels.
// Table part of LsfToLsp: v ten Q15 normalised frequencies; slope the Q12
// cosine slopes; -12 at the first negative v (earlier outputs written).
template <Level L> PrimitiveStatus LsfToLspTableAt(const int16_t* slope, int32_t shift, const int16_t* v, int16_t* lsp);
// F1 (even LSPs, times 1 + z^-1) and F2 (odd LSPs, times 1 - z^-1), Q24, six
// coefficients each.
template <Level L> void LspToPolynomialsCoreAt(const int16_t* lsp, int32_t* f1, int32_t* f2);
// a = (F1 + F2) / 2 in Q12 with rounding.
template <Level L> void PolynomialsToLpcCoreAt(int16_t* a, const int32_t* f1, const int32_t* f2);

inline constexpr VariantTable<PrimitiveStatus(const int16_t*, int16_t*)> LspToLpcVariants = QORHS_SPEECH_TABLE_ALL(LspToLpc);
inline constexpr VariantTable<PrimitiveStatus(const int16_t*, int16_t*)> LspToNormalizedFrequencyVariants =
    QORHS_SPEECH_TABLE_ALL(LspToNormalizedFrequency);
inline constexpr VariantTable<PrimitiveStatus(const int16_t*, int16_t*)> LspToLsfVariants = QORHS_SPEECH_TABLE_ALL(LspToLsf);
inline constexpr VariantTable<PrimitiveStatus(const int16_t*, int16_t*)> LsfToLspVariants = QORHS_SPEECH_TABLE_ALL(LsfToLsp);
inline constexpr VariantTable<PrimitiveStatus(const int16_t*, int32_t, const int16_t*, int16_t*)> LsfToLspTableVariants =
    QORHS_SPEECH_TABLE_ALL(LsfToLspTable);
inline constexpr VariantTable<void(const int16_t*, int32_t*, int32_t*)> LspToPolynomialsCoreVariants =
    QORHS_SPEECH_TABLE_ALL(LspToPolynomialsCore);
inline constexpr VariantTable<void(int16_t*, const int32_t*, const int32_t*)> PolynomialsToLpcCoreVariants =
    QORHS_SPEECH_TABLE_ALL(PolynomialsToLpcCore);

PrimitiveStatus LspToLpc(const int16_t* lsp, int16_t* a);
PrimitiveStatus LspToNormalizedFrequency(const int16_t* lsp, int16_t* f);
PrimitiveStatus LspToLsf(const int16_t* lsp, int16_t* lsf);
PrimitiveStatus LsfToLsp(const int16_t* lsf, int16_t* lsp);

}  // namespace qorhs::speech
