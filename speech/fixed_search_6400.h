// The 11-bit two-pulse algebraic codebook search of 6.4 kbit/s frames: the
// correlation matrix of the scaled impulse response over the track pairs the
// pulses can take, and the exhaustive search of the eight pairings.
#pragma once
#include <array>
#include <cstdint>

#include "speech/primitive.h"

namespace qorhs::speech {

// Entries of the pair correlation matrix: 40 diagonal entries (track-major,
// entry 8t + m for position 5m + t), then eight 8 x 8 blocks of the track
// pairs kPairBlockTracks; 616 are reserved, 552 written.
inline constexpr int32_t kPairCorrelationEntries = 616;
inline constexpr int32_t kPairCorrelationUsed = 552;
// (row track, column track) of the eight blocks.
inline constexpr std::array<std::array<int16_t, 2>, 8> kPairBlockTracks = {
    {{0, 1}, {1, 1}, {0, 3}, {3, 4}, {1, 2}, {1, 3}, {1, 4}, {2, 3}}};
// Positions of the first pulse (tracks 1 and 3) and of the second (tracks 0,
// 2 and 4 interleaved, then track 1).
extern const std::array<int16_t, 16> kPulse1Positions6400;
extern const std::array<int16_t, 32> kPulse2Positions6400;

// rr[0..551] from h (40 samples): exact products summed modulo 2^32.
template <Level L> void ImpulseCorrelationMatrix6400At(const int16_t* h, int32_t* rr);
// Scales h by its energy (zero below 32768, halved from 1048608768 on, else
// shifted left by (norm - 1) / 2) and builds rr from the scaled copy. 0.
template <Level L> PrimitiveStatus PrepareCorrelations6400At(const int16_t* h, int32_t* rr);
// Signs (+1, or -1 for a negative value) and magnitudes of the 40 target
// correlations; -32768 takes the magnitude 32767.
template <Level L> void SignMagnitude6400CoreAt(const int16_t* d, int16_t* sign, int16_t* mag);
// One pairing of the pulse search over the magnitudes mag, the two tracks'
// diagonals and the pairing's block: the best pair against (*sq, *alpha).
// Returns 1 and writes every output when some pair beat it, else 0.
template <Level L> int32_t SearchPulsePair6400CoreAt(const int16_t* mag, const int32_t* diagRow, const int32_t* block,
                                                     const int32_t* diagCol, int32_t rowStart, int32_t colStart, int16_t* posCol,
                                                     int16_t* posRow, int16_t* sq, int16_t* alpha);
// The search: dn (40, backward-filtered target), h (40, Q12) -> code (Q13),
// y (code filtered by h), sign (bit 0: first pulse positive, bit 1: second),
// index (Gray-coded positions: second pulse in bits 4..8).
template <Level L> PrimitiveStatus SearchFixedCodebook6400At(const int16_t* dn, const int16_t* h, int16_t* code, int16_t* y,
                                                             int16_t* sign, int16_t* index);

inline constexpr VariantTable<void(const int16_t*, int32_t*)> ImpulseCorrelationMatrix6400Variants =
    QORHS_SPEECH_TABLE_ALL(ImpulseCorrelationMatrix6400);
inline constexpr VariantTable<PrimitiveStatus(const int16_t*, int32_t*)> PrepareCorrelations6400Variants =
    QORHS_SPEECH_TABLE_ALL(PrepareCorrelations6400);
inline constexpr VariantTable<void(const int16_t*, int16_t*, int16_t*)> SignMagnitude6400CoreVariants =
    QORHS_SPEECH_TABLE_ALL(SignMagnitude6400Core);
inline constexpr VariantTable<int32_t(const int16_t*, const int32_t*, const int32_t*, const int32_t*, int32_t, int32_t, int16_t*,
                                      int16_t*, int16_t*, int16_t*)>
    SearchPulsePair6400CoreVariants = QORHS_SPEECH_TABLE_ALL(SearchPulsePair6400Core);
inline constexpr VariantTable<PrimitiveStatus(const int16_t*, const int16_t*, int16_t*, int16_t*, int16_t*, int16_t*)>
    SearchFixedCodebook6400Variants = QORHS_SPEECH_TABLE_ALL(SearchFixedCodebook6400);

PrimitiveStatus SearchFixedCodebook6400(const int16_t* dn, const int16_t* h, int16_t* code, int16_t* y, int16_t* sign, int16_t* index);

// Decoder side: code (Q13, 40) of the 9-bit index and 2 sign bits.
void BuildCodeword6400(int32_t index, int32_t sign, int16_t* code);
// Binary-reflected Gray code and its inverse.
constexpr int32_t Gray(int32_t n) { return n ^ (n >> 1); }
int32_t InverseGray(int32_t g);

}  // namespace qorhs::speech
