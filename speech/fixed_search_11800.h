// Algebraic codebook search of the 11.8 kbit/s mode: ten pulses (two per
// track, 35-bit index) in forward mode, twelve pulses (three in two adjacent
// tracks, 44-bit index) in backward mode. Positions 0..39, track p mod 5,
// index p div 5. Every level gives the generic result bit for bit.
#pragma once
#include <cstdint>

#include "speech/primitive.h"

namespace qorhs::speech {

// mode (low 16 bits) 0: forward codebook, otherwise backward. x: target, res2:
// residual-domain signal for the signs, h: impulse response (Q12), all 40
// values and not changed. code (Q13 pulses), y (code filtered by h at the same
// scale) and indices (five words) are written. Checks: a null pointer -> -8,
// nothing written; mode is not checked.
template <Level L>
PrimitiveStatus SearchFixedCodebook11800At(int32_t mode, const int16_t* x, const int16_t* res2, const int16_t* h,
                                           int16_t* code, int16_t* y, int16_t* indices);
PrimitiveStatus SearchFixedCodebook11800(int32_t mode, const int16_t* x, const int16_t* res2, const int16_t* h,
                                         int16_t* code, int16_t* y, int16_t* indices);

// --- Kernels (no argument checks) -------------------------------------------

// The two pulse searches on a 16-bit target dn (negated in place where the
// chosen sign is negative), residual cn and response h.
template <Level L>
void SearchPulses11800ForwardAt(int16_t* dn, const int16_t* cn, const int16_t* h, int16_t* code, int16_t* y,
                                int16_t* index);
template <Level L>
void SearchPulses11800BackwardAt(int16_t* dn, const int16_t* cn, const int16_t* h, int16_t* code, int16_t* y,
                                 int16_t* index);

// Normalises h to an energy near 2^25 (hn, and hneg = -hn), computes the
// track-major diagonal (40) and the five adjacent-track 8x8 blocks (rr, 320)
// and applies the pulse signs to rr. An all-zero h, or one whose energy
// reaches 2^30, gives all-zero outputs.
template <Level L>
void PrepareCorrelations11800At(const int16_t* h, const int16_t* sign, const int16_t* negsign, int16_t* hn, int16_t* hneg,
                                int16_t* diag, int16_t* rr);
// diag[8t + i] = bits 16..31 of 32768 + r(p, p); rr[64b + 8i + k] = bits 15..30
// of 16384 + r(5i + b, 5k + (b + 1) mod 5); sums wrap modulo 2^32.
template <Level L>
void ImpulseCorrelationMatrix11800At(const int16_t* hn, int16_t* diag, int16_t* rr);
// The same correlations from the widened response (sample n in the low half
// of slot n, high half zero), the cross sums kept as 32-bit values with the
// bias 16384.
template <Level L>
void ImpulseCorrelationMatrix11800CoreAt(const int32_t* slots, int16_t* diag, int32_t* cross);
// rr[64t + 8i + k] := bits 15..30 of rr * S[q], S = sign or negsign after the
// row position's sign.
template <Level L>
void ApplyPulseSigns11800At(int16_t* rr, const int16_t* sign, const int16_t* negsign);
// dst[k] = low 16 bits of (sum_{i < len - k stride} x[i] y[k stride + i] + r) >> shift
// (sum wraps; r = 2^(shift - 1), 0 for shift 0); nothing for count <= 0, an
// empty sum where len - k stride <= 0. Shifts act modulo 32. stride >= 0.
template <Level L>
void StridedFirFilterAt(const int16_t* x, const int16_t* y, int32_t len, int32_t stride, int16_t* dst, int32_t count,
                        int32_t shift);
// Innovation, filtered innovation (h2 = h >> 1 delayed to every pulse, added
// with saturation) and the five track codes (-1, a 4-bit code, or a pair code
// with bit 8 set) for ten pulses, two per track.
template <Level L>
void BuildCodeword10PulsesAt(const int16_t* positions, const int16_t* sign, const int16_t* h2, int16_t* code, int16_t* y,
                             int16_t* trackCodes);
// The 10-bit code of three pulses given as 4-bit codes (index in bits 0..2,
// sign in bit 3).
int16_t ThreePulseCode11800(int16_t a, int16_t b, int16_t c);

inline constexpr VariantTable<PrimitiveStatus(int32_t, const int16_t*, const int16_t*, const int16_t*, int16_t*, int16_t*,
                                              int16_t*)>
    SearchFixedCodebook11800Variants = QORHS_SPEECH_TABLE_ALL(SearchFixedCodebook11800);
inline constexpr VariantTable<void(int16_t*, const int16_t*, const int16_t*, int16_t*, int16_t*, int16_t*)>
    SearchPulses11800ForwardVariants = QORHS_SPEECH_TABLE_ALL(SearchPulses11800Forward);
inline constexpr VariantTable<void(int16_t*, const int16_t*, const int16_t*, int16_t*, int16_t*, int16_t*)>
    SearchPulses11800BackwardVariants = QORHS_SPEECH_TABLE_ALL(SearchPulses11800Backward);
inline constexpr VariantTable<void(const int16_t*, const int16_t*, const int16_t*, int16_t*, int16_t*, int16_t*, int16_t*)>
    PrepareCorrelations11800Variants = QORHS_SPEECH_TABLE_ALL(PrepareCorrelations11800);
inline constexpr VariantTable<void(const int16_t*, int16_t*, int16_t*)> ImpulseCorrelationMatrix11800Variants =
    QORHS_SPEECH_TABLE_ALL(ImpulseCorrelationMatrix11800);
inline constexpr VariantTable<void(const int32_t*, int16_t*, int32_t*)> ImpulseCorrelationMatrix11800CoreVariants =
    QORHS_SPEECH_TABLE_ALL(ImpulseCorrelationMatrix11800Core);
inline constexpr VariantTable<void(int16_t*, const int16_t*, const int16_t*)> ApplyPulseSigns11800Variants =
    QORHS_SPEECH_TABLE_ALL(ApplyPulseSigns11800);
inline constexpr VariantTable<void(const int16_t*, const int16_t*, int32_t, int32_t, int16_t*, int32_t, int32_t)>
    StridedFirFilterVariants = QORHS_SPEECH_TABLE_ALL(StridedFirFilter);
inline constexpr VariantTable<void(const int16_t*, const int16_t*, const int16_t*, int16_t*, int16_t*, int16_t*)>
    BuildCodeword10PulsesVariants = QORHS_SPEECH_TABLE_ALL(BuildCodeword10Pulses);

}  // namespace qorhs::speech
