// Inputs of the 4-pulse fixed-codebook searches of a 40-sample subframe: the
// target filtered backwards through the impulse response (normalised to 16
// bits), the 616-entry track correlation matrix of the impulse response, and
// the small 32-to-16-bit kernels behind them.
//
// Positions and tracks: position p (0..39) lies on track p mod 5 at index
// p div 5. The track correlation matrix holds, as signed 32-bit entries:
//   [8t + i]              diagonal phi(5i + t, 5i + t) of track t (0..4);
//   [40 + 64b + 8i + j]   block b for the track pair (ta, tb) of
//                         kTrackPairs[b]: phi(5i + ta, 5j + tb);
// with phi(p, q) = sum of h[n] * h[n + |p - q|] over n = 0..39 - max(p, q),
// exact products summed modulo 2^32.
#pragma once
#include <cstdint>

#include "speech/primitive.h"

namespace qorhs::speech {

// Pulse positions of a subframe.
inline constexpr int32_t kCodebookPositions = 40;
inline constexpr int32_t kTrackCorrelationEntries = 616;
// Track pairs of the nine cross blocks, in block order.
inline constexpr int32_t kTrackPairs[9][2] = {{0, 1}, {0, 2}, {0, 3}, {0, 4}, {1, 2}, {1, 3}, {1, 4}, {2, 3}, {2, 4}};
// Offset of the cross block of tracks (a, b), a < b, (3, 4) excluded.
constexpr int32_t TrackBlockBase(int32_t a, int32_t b) {
  int32_t k = 0;
  for (const auto& p : kTrackPairs) {
    if (p[0] == a && p[1] == b) return 40 + 64 * k;
    ++k;
  }
  return -1;
}

// The 616 entries of the track correlation matrix, one record.
struct TrackCorrelationMatrix {
  int32_t entries[kTrackCorrelationEntries];
};

// --- Primitives --------------------------------------------------------------

// d[k] = (2 * sum x[k + i] h[i], wrapping) >> s, kept as 16 bits, with s chosen
// from the largest magnitude so that every d[k] lies in -8192..8191.
template <Level L> PrimitiveStatus CorrelateTargetWithImpulseAt(const int16_t* h, const int16_t* x, int32_t n, int16_t* d);
// rr = track correlation matrix of h after scaling h by its energy (h unchanged).
template <Level L> PrimitiveStatus ImpulseCorrelationMatrixAt(const int16_t* h, int32_t* rr);

inline constexpr VariantTable<PrimitiveStatus(const int16_t*, const int16_t*, int32_t, int16_t*)> CorrelateTargetWithImpulseVariants =
    QORHS_SPEECH_TABLE_ALL(CorrelateTargetWithImpulse);
inline constexpr VariantTable<PrimitiveStatus(const int16_t*, int32_t*)> ImpulseCorrelationMatrixVariants =
    QORHS_SPEECH_TABLE_ALL(ImpulseCorrelationMatrix);

PrimitiveStatus CorrelateTargetWithImpulse(const int16_t* h, const int16_t* x, int32_t n, int16_t* d);
PrimitiveStatus ImpulseCorrelationMatrix(const int16_t* h, int32_t* rr);

// --- Kernels (no argument checks; callers pass valid pointers, n >= 1) --------

// The normalised backward filtering. headroom is 2 in every call; the kernel
// stores the right shift it used there.
template <Level L> void CorrelateTargetWithImpulseCoreAt(const int16_t* h, const int16_t* x, int16_t* d, int32_t n, int32_t* headroom);
// One-call forms of the processor levels for short vectors (len <= 60, and
// len <= 80 with a caller scratch of at least 6 * len + 16 bytes, 16-byte aligned).
template <Level L> void CorrelateTargetWithImpulseUpTo60At(const int16_t* h, const int16_t* x, int16_t* d, int32_t len);
template <Level L> void CorrelateTargetWithImpulseUpTo80At(const int16_t* h, const int16_t* x, int16_t* d, int32_t len, int32_t* scratch);
inline constexpr int32_t kUpTo80ScratchWords = 6 * 80 / 4 + 4;

// out[i] = (sum b[i + j] a[j], j < n - i, wrapping) shifted right by shift
// (or left by -shift, wrapping); shift in -31..31.
template <Level L> PrimitiveStatus CrossCorrelateShift32At(const int16_t* a, const int16_t* b, int32_t n, int32_t* out, int32_t shift);
// dst[i] = sat16(rounded right shift by shift > 0, or wrapping left shift by
// -shift); nothing for n <= 0.
template <Level L> void RoundShiftToInt16SatAt(const int32_t* src, int16_t* dst, int32_t n, int32_t shift);
// dst[i] = sat16(src[i] >> shift) for shift >= 0; nothing for shift < 0 or n <= 0.
template <Level L> void ShiftSaturateInt32ToInt16At(const int32_t* src, int16_t* dst, int32_t n, int32_t shift);
// The loop behind the processor levels of the above, for shift 1..31, count >= 1.
template <Level L> void ShiftSaturateInt32ToInt16CoreAt(const int32_t* src, int16_t* dst, int32_t count, int32_t shift);

// Matrix kernels: h is the already scaled 40-sample copy.
template <Level L> void ImpulseCorrelationMatrixKernelAt(const int16_t* h, int32_t* rr);
template <Level L> void ImpulseCorrelationMatrixCoreAt(const int16_t* h, int32_t* rr);
// Processor-level core: work (40 aligned words) receives h widened to one
// sample per 32-bit slot; rr2 is rr + 296, the start of block (1, 2).
template <Level L> void ImpulseCorrelationMatrixWideCoreAt(const int16_t* h, int32_t* work, int32_t* rr, int32_t* rr2);

inline constexpr VariantTable<void(const int16_t*, const int16_t*, int16_t*, int32_t, int32_t*)> CorrelateTargetWithImpulseCoreVariants =
    QORHS_SPEECH_TABLE_ALL(CorrelateTargetWithImpulseCore);
// No generic member of its own: the generic slot holds the reference formula.
inline constexpr VariantTable<void(const int16_t*, const int16_t*, int16_t*, int32_t)> CorrelateTargetWithImpulseUpTo60Variants =
    QORHS_SPEECH_TABLE_ALL(CorrelateTargetWithImpulseUpTo60);
inline constexpr VariantTable<void(const int16_t*, const int16_t*, int16_t*, int32_t, int32_t*)> CorrelateTargetWithImpulseUpTo80Variants =
    QORHS_SPEECH_TABLE_ALL(CorrelateTargetWithImpulseUpTo80);
inline constexpr VariantTable<PrimitiveStatus(const int16_t*, const int16_t*, int32_t, int32_t*, int32_t)> CrossCorrelateShift32Variants =
    QORHS_SPEECH_TABLE(CrossCorrelateShift32, Generic, Sse2, Sse3, Ssse3, Sse41, Avx);
inline constexpr VariantTable<void(const int32_t*, int16_t*, int32_t, int32_t)> RoundShiftToInt16SatVariants =
    QORHS_SPEECH_TABLE_ALL(RoundShiftToInt16Sat);
inline constexpr VariantTable<void(const int32_t*, int16_t*, int32_t, int32_t)> ShiftSaturateInt32ToInt16Variants =
    QORHS_SPEECH_TABLE_ALL(ShiftSaturateInt32ToInt16);
inline constexpr VariantTable<void(const int32_t*, int16_t*, int32_t, int32_t)> ShiftSaturateInt32ToInt16CoreVariants =
    QORHS_SPEECH_TABLE_ALL(ShiftSaturateInt32ToInt16Core);
inline constexpr VariantTable<void(const int16_t*, int32_t*)> ImpulseCorrelationMatrixKernelVariants =
    QORHS_SPEECH_TABLE_ALL(ImpulseCorrelationMatrixKernel);
inline constexpr VariantTable<void(const int16_t*, int32_t*, int32_t*, int32_t*)> ImpulseCorrelationMatrixWideCoreVariants =
    QORHS_SPEECH_TABLE_ALL(ImpulseCorrelationMatrixWideCore);

}  // namespace qorhs::speech
