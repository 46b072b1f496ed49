// Full 8 kbit/s search of the 4-pulse algebraic codebook (tracks, matrix
// layout and result packing as in codebook_corr.h and fast_search.h): a
// nested search over tracks 0, 1 and 2 whose fourth-pulse loop runs only for
// triples above a correlation threshold, under a budget of fourth-pulse loops
// shared by the two subframes of a frame.
#pragma once
#include <cstdint>

#include "speech/primitive.h"

namespace qorhs::speech {

// dn: 40 backward-filtered target values (not changed); rr: 616-entry track
// correlation matrix (shifted right by 15 and sign-adjusted by the call);
// code: 40 outputs (Q13 pulses); out: sign bits and position index
// i0 + 8 i1 + 64 i2 + 512 u (u = 2 i3 + t - 3); budget: the frame's
// fourth-pulse budget word (30 + 75 on the first subframe, 75 more on the
// second, one spent per loop); subframeStart 0 or 40, taken as 16 bits.
// Checks: any pointer null -> -8; int16(subframeStart) < 0 -> -7. Nothing
// is changed on a refusal. When no triple passes the threshold the pulses sit
// at positions 0, 1, 2 and 3.
template <Level L>
PrimitiveStatus SearchFixedCodebook8000At(const int16_t* dn, int32_t* rr, int16_t* code, int16_t* out, int16_t* budget,
                                          int32_t subframeStart);
// The search on a matrix already shifted right by 15 (no checks).
template <Level L>
void SearchFixedCodebook8000CoreAt(const int16_t* dn, int32_t* rr, int16_t* code, int16_t* out, int16_t* budget,
                                   int32_t subframeStart);

// Kernels of the search (no checks).
// signs: five rows of 16 words, one per track: for position index k, the Q15
// sign of the target correlation (32767 when >= 0, else -32768) and the same
// sign as +1 or -1. blocks: the nine 64-entry cross blocks (matrix entry 40
// on), each entry multiplied in place by the Q15 product of its two signs
// (32766 both positive, 32767 both negative, -32767 mixed), shifted right by
// 15.
template <Level L>
void ApplyPulseSigns8000At(const int16_t* signs, int32_t* blocks);
// The fourth-pulse step for fixed first three pulses: candidates c = 0..15
// (position 5 (c >> 1) + 3 + (c & 1)) with |d| in dn34, diagonals in diag34
// (track 3, then 4) and cross terms from row03, row13, row23 (rows of blocks
// (0,3), (1,3), (2,3); those of track 4 64 entries on). A candidate replaces
// the running best (*alpBest, *sqBest) when it scores strictly higher; the
// last replacing candidate is returned, -1 when none.
template <Level L>
int32_t SearchLastPulse8000At(const int16_t* dn34, const int32_t* diag34, const int32_t* row03, const int32_t* row13,
                              const int32_t* row23, int16_t* alpBest, int16_t* sqBest, int32_t ps2, int32_t alp2);

inline constexpr VariantTable<void(const int16_t*, int32_t*)> ApplyPulseSigns8000Variants =
    QORHS_SPEECH_TABLE_ALL(ApplyPulseSigns8000);
inline constexpr VariantTable<int32_t(const int16_t*, const int32_t*, const int32_t*, const int32_t*, const int32_t*,
                                      int16_t*, int16_t*, int32_t, int32_t)>
    SearchLastPulse8000Variants = QORHS_SPEECH_TABLE_ALL(SearchLastPulse8000);
inline constexpr VariantTable<PrimitiveStatus(const int16_t*, int32_t*, int16_t*, int16_t*, int16_t*, int32_t)>
    SearchFixedCodebook8000Variants = QORHS_SPEECH_TABLE_ALL(SearchFixedCodebook8000);
inline constexpr VariantTable<void(const int16_t*, int32_t*, int16_t*, int16_t*, int16_t*, int32_t)>
    SearchFixedCodebook8000CoreVariants = QORHS_SPEECH_TABLE_ALL(SearchFixedCodebook8000Core);

PrimitiveStatus SearchFixedCodebook8000(const int16_t* dn, int32_t* rr, int16_t* code, int16_t* out, int16_t* budget,
                                        int32_t subframeStart);

}  // namespace qorhs::speech
