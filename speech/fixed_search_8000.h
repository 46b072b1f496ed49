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

inline constexpr VariantTable<PrimitiveStatus(const int16_t*, int32_t*, int16_t*, int16_t*, int16_t*, int32_t)>
    SearchFixedCodebook8000Variants = QORHS_SPEECH_TABLE_ALL(SearchFixedCodebook8000);
inline constexpr VariantTable<void(const int16_t*, int32_t*, int16_t*, int16_t*, int16_t*, int32_t)>
    SearchFixedCodebook8000CoreVariants = QORHS_SPEECH_TABLE_ALL(SearchFixedCodebook8000Core);

PrimitiveStatus SearchFixedCodebook8000(const int16_t* dn, int32_t* rr, int16_t* code, int16_t* out, int16_t* budget,
                                        int32_t subframeStart);

}  // namespace qorhs::speech
