// LPC to LSP conversion: the ten roots, on the cosine axis, of the sum and
// difference polynomials of an order-10 predictor, found on a fixed grid by
// sign changes, bisection and linear interpolation. When fewer than ten roots
// are found the caller's previous LSPs are returned instead.
#pragma once
#include <cstdint>

#include "speech/primitive.h"

namespace qorhs::speech {

// a: 11 Q12 coefficients (a[0] unused); oldLsp, lsp: 10 Q15 cosines,
// decreasing. Always 0 after the pointer checks.
template <Level L>
PrimitiveStatus LpcToLspAt(const int16_t* a, const int16_t* oldLsp, int16_t* lsp);  // 60-point grid, 4 bisections
template <Level L>
PrimitiveStatus LpcToLspCoarseAt(const int16_t* a, const int16_t* oldLsp, int16_t* lsp);  // 50-point grid, 2 bisections

// The root search: returns the number of roots found (0..10) and writes them
// to lsp in order. gridSelector 0 = 60-interval grid, 1 = 50-interval grid.
template <Level L>
int32_t SearchLspRootsAt(int32_t gridSize, int32_t bisections, int32_t gridSelector, const int16_t* lpc, int16_t* lsp,
                         int32_t lpcQ);

// Sum (f1) and difference (f2) polynomials, f[0..5], in Q11 when they fit,
// else in Q10 (saturated). Returns the scale exponent: 8 for Q11, 7 for Q10.
int32_t LspPolynomialsFromLpc(const int16_t* lpc, int16_t* f1, int16_t* f2, int32_t lpcQ);
// Cell-by-cell scan of the grid (grid[0..gridSize]) for the alternating roots of f1 and f2.
int32_t SearchLspRootsRetry(int32_t q, int32_t gridSize, int32_t bisections, const int16_t* grid, const int16_t* f1,
                            const int16_t* f2, int16_t* lsp, int32_t lpcQ);
// Value (Q14, saturated) of the Chebyshev series of f at the Q15 cosine x.
int16_t LspChebyshev(const int16_t* f, int16_t x, int32_t q);

// Values of LspChebyshev(f, x[i], q), i = 0..count-1, into y (the vector
// levels four abscissae at a time).
template <Level L>
void LspChebyshevManyAt(const int16_t* f, const int16_t* x, int32_t count, int32_t q, int16_t* y);

// Coefficients of a two-lane evaluation: entry k - 1 holds f[k] (k = 1..5) of
// the polynomial of lane 0 and of lane 1, sign-extended to 32 bits.
struct LspCoefficientPairs {
  int32_t lane[5][2];
};
static_assert(sizeof(LspCoefficientPairs) == 40, "five pairs of 32-bit values");

// Builds the four lane records (f1/f1, f2/f2, f1/f2, f2/f1) and returns the
// scale exponent. mode is the Q format of a (12); any other mode builds Q10.
template <Level L>
int32_t LspPolynomialsFromLpcAt(const int16_t* a, LspCoefficientPairs* sumSum, LspCoefficientPairs* diffDiff,
                                LspCoefficientPairs* sumDiff, LspCoefficientPairs* diffSum, int32_t mode);
// Evaluates lane 0 at x0 (into *out0) and lane 1 at x1 (the result, zero-
// extended from 16 bits). shift is 12; shift 13 with e = 8 uses Q13 coefficients.
template <Level L>
int32_t LspChebyshevPairCoreAt(const LspCoefficientPairs* pairs, int32_t x0, int32_t x1, int32_t e, int16_t* out0,
                               int32_t shift);
// The same with lane 1 written through out1.
template <Level L>
void LspChebyshevPairCoreOutAt(const LspCoefficientPairs* pairs, int32_t x0, int32_t x1, int32_t e, int16_t* out0,
                               int16_t* out1, int32_t shift);

inline constexpr VariantTable<PrimitiveStatus(const int16_t*, const int16_t*, int16_t*)> LpcToLspVariants =
    QORHS_SPEECH_TABLE_ALL(LpcToLsp);
inline constexpr VariantTable<PrimitiveStatus(const int16_t*, const int16_t*, int16_t*)> LpcToLspCoarseVariants =
    QORHS_SPEECH_TABLE_ALL(LpcToLspCoarse);
// SSE3 shares the SSE2 scan, SSE4.1 and AVX the SSSE3 scan.
inline constexpr VariantTable<int32_t(int32_t, int32_t, int32_t, const int16_t*, int16_t*, int32_t)>
    SearchLspRootsVariants = QORHS_SPEECH_TABLE(SearchLspRoots, Generic, Sse2, Sse2, Ssse3, Ssse3, Ssse3);
// The builder and evaluator kernels serve the processor levels (SSE2 body for
// SSE2/SSE3, SSSE3 body for SSSE3..AVX); the generic slot is the reference.
inline constexpr VariantTable<int32_t(const int16_t*, LspCoefficientPairs*, LspCoefficientPairs*, LspCoefficientPairs*,
                                      LspCoefficientPairs*, int32_t)>
    LspPolynomialsFromLpcVariants = QORHS_SPEECH_TABLE(LspPolynomialsFromLpc, Generic, Sse2, Sse2, Ssse3, Ssse3, Ssse3);
inline constexpr VariantTable<void(const int16_t*, const int16_t*, int32_t, int32_t, int16_t*)>
    LspChebyshevManyVariants = QORHS_SPEECH_TABLE_ALL(LspChebyshevMany);
inline constexpr VariantTable<int32_t(const LspCoefficientPairs*, int32_t, int32_t, int32_t, int16_t*, int32_t)>
    LspChebyshevPairCoreVariants = QORHS_SPEECH_TABLE(LspChebyshevPairCore, Generic, Ssse3, Ssse3, Ssse3, Ssse3, Ssse3);
inline constexpr VariantTable<void(const LspCoefficientPairs*, int32_t, int32_t, int32_t, int16_t*, int16_t*, int32_t)>
    LspChebyshevPairCoreOutVariants =
        QORHS_SPEECH_TABLE(LspChebyshevPairCoreOut, Generic, Sse2, Sse2, Sse2, Sse2, Sse2);

PrimitiveStatus LpcToLsp(const int16_t* a, const int16_t* oldLsp, int16_t* lsp);
PrimitiveStatus LpcToLspCoarse(const int16_t* a, const int16_t* oldLsp, int16_t* lsp);

}  // namespace qorhs::speech
