// Reduced-complexity search of the 4-pulse algebraic codebook of the 8 kbit/s
// encoder (40-sample subframe, tracks and correlation matrix as in
// codebook_corr.h), with its sign and pulse-pair kernels.
//
// Result: code holds four pulses of +8191 or -8192 (Q13) at positions
// 5*i0, 5*i1 + 1, 5*i2 + 2 and 5*i3 + t (t = 3 or 4); out[0] holds the sign
// bits (bit k set for a positive pulse k), out[1] the position index
// i0 + 8*i1 + 64*i2 + 512*(t - 3) + 1024*i3.
#pragma once
#include <cstdint>

#include "speech/primitive.h"

namespace qorhs::speech {

// dn: 40 backward-filtered target values (not changed); rr: 616-entry track
// correlation matrix (shifted right by 15 and sign-adjusted by the call);
// code: 40 outputs; out: sign bits and position index.
template <Level L> PrimitiveStatus SearchFixedCodebookFastAt(const int16_t* dn, int32_t* rr, int16_t* code, int16_t* out);
inline constexpr VariantTable<PrimitiveStatus(const int16_t*, int32_t*, int16_t*, int16_t*)> SearchFixedCodebookFastVariants =
    QORHS_SPEECH_TABLE_ALL(SearchFixedCodebookFast);
PrimitiveStatus SearchFixedCodebookFast(const int16_t* dn, int32_t* rr, int16_t* code, int16_t* out);

// --- Kernels (no argument checks) ---------------------------------------------

// The search on a matrix already shifted right by 15.
template <Level L> void SearchFixedCodebookFastCoreAt(const int16_t* dn, int32_t* rr, int16_t* code, int16_t* out);

// Multiplies each of the 576 cross entries (rr + 40) by the Q15 sign product
// of its two positions: (e * f) >> 15 with the low 32 bits of the product.
// sign/signInv: 40 track-major Q15 signs (32767 / -32768) and their opposites.
template <Level L> void ApplyPulseSignsFastAt(const int32_t* sign, const int32_t* signInv, int32_t* cross);
// Aligned body of the above (cross, sign and signInv 16-byte aligned).
template <Level L> void ApplyPulseSignsFastCoreAt(int32_t* cross, const int32_t* sign, const int32_t* signInv);

// One 8 x 8 pulse-pair search around two fixed pulses (outer track u, inner
// track u + 1): mag holds the magnitudes of both tracks (16 values), d their
// diagonals (16 values); p is read as p[8o] and p[innerP + 8k], q as
// q[stride*o] and q[innerQ + stride*k], with (innerP, innerQ) = (192, 192) for
// stride 8 and (128, 64) for stride 1; cross is the 8 x 8 block of the pair.
// best = {sq, alp} of the running best. Returns 1 and writes best, outer and
// inner when some candidate beat the best, else 0 and writes nothing.
template <Level L>
int32_t SearchFixedCodebookFastPairsAt(const int16_t* mag, int16_t psA, int16_t alpA, const int32_t* d, const int32_t* p,
                                       const int32_t* q, int32_t stride, const int32_t* cross, int16_t* best, int32_t* outer,
                                       int32_t* inner);

// Aligned pair-search bodies. absTarget: 8 row then 8 column magnitudes;
// alpPrevTwice: twice the energy term of the fixed pulses; psPrev: their
// magnitude sum (low half); rowCrossA/B: each row's correlation with the
// fixed pulses; rowDiag: row diagonals; pairCross: 8 x 8 row-major block;
// colTerm: column energy terms rounded to multiples of 8.
// This form returns 10 * row + column of the last improvement, or -1.
template <Level L>
int32_t SearchPulsePairFastCoreAt(const int16_t* absTarget, int32_t alpPrevTwice, int32_t psPrev, const int32_t* rowCrossA,
                                  const int32_t* rowCrossB, const int32_t* rowDiag, const int32_t* pairCross, int32_t unused,
                                  int16_t* sqBest, int16_t* alpBest, const int32_t* colTerm);
// This form takes rowCross = rowCrossA followed by rowCrossB (16 values) and
// returns 1 with bestColumn/bestRow written, or 0 with nothing written.
template <Level L>
int32_t SearchFixedCodebookFastPairsBlocksAt(const int16_t* absTarget, int32_t alpPrevTwice, int32_t psPrev,
                                             const int32_t* rowCross, const int32_t* rowDiag, const int32_t* pairCross,
                                             int32_t unused, const int32_t* colTerm, int16_t* sqBest, int16_t* alpBest,
                                             int32_t* bestColumn, int32_t* bestRow);

inline constexpr VariantTable<void(const int16_t*, int32_t*, int16_t*, int16_t*)> SearchFixedCodebookFastCoreVariants =
    QORHS_SPEECH_TABLE_ALL(SearchFixedCodebookFastCore);
inline constexpr VariantTable<void(const int32_t*, const int32_t*, int32_t*)> ApplyPulseSignsFastVariants =
    QORHS_SPEECH_TABLE_ALL(ApplyPulseSignsFast);
// The aligned bodies exist for the processor levels; the generic slot holds
// the reference formula.
inline constexpr VariantTable<void(int32_t*, const int32_t*, const int32_t*)> ApplyPulseSignsFastCoreVariants =
    QORHS_SPEECH_TABLE_ALL(ApplyPulseSignsFastCore);
inline constexpr VariantTable<int32_t(const int16_t*, int16_t, int16_t, const int32_t*, const int32_t*, const int32_t*, int32_t,
                                      const int32_t*, int16_t*, int32_t*, int32_t*)>
    SearchFixedCodebookFastPairsVariants = QORHS_SPEECH_TABLE_ALL(SearchFixedCodebookFastPairs);
inline constexpr VariantTable<int32_t(const int16_t*, int32_t, int32_t, const int32_t*, const int32_t*, const int32_t*,
                                      const int32_t*, int32_t, int16_t*, int16_t*, const int32_t*)>
    SearchPulsePairFastCoreVariants = QORHS_SPEECH_TABLE_ALL(SearchPulsePairFastCore);
inline constexpr VariantTable<int32_t(const int16_t*, int32_t, int32_t, const int32_t*, const int32_t*, const int32_t*, int32_t,
                                      const int32_t*, int16_t*, int16_t*, int32_t*, int32_t*)>
    SearchFixedCodebookFastPairsBlocksVariants = QORHS_SPEECH_TABLE_ALL(SearchFixedCodebookFastPairsBlocks);

}  // namespace qorhs::speech
