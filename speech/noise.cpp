/*
 * Generates approximately Gaussian noise by summing twelve outputs of a 16-bit linear congruential
 * generator per sample, and computes a dot product that scales itself to fit 32 bits. The generic
 * level steps the generator one value at a time; the other levels jump ahead to make four samples
 * per block and leave the remainder to the plain loop. The caller's seed is the only state, and it
 * ends at the same point on either route.
 */
#include "speech/noise.h"

#include "speech/fixed.h"
#include "speech/tables_pitch.h"

namespace qorhs::speech {

namespace {
// For example 0 gives 13849, and that gives 38814, which is -26722 as a signed value.
inline int16_t Step(int16_t s) { return fx::Low16(static_cast<int32_t>((31821u * static_cast<uint16_t>(s) + 13849u) & 0xFFFFu)); }
// a s + b (mod 2^16), signed.
inline int16_t Jump(int16_t a, int16_t b, int16_t s) {
  // Widening to unsigned 32 bits first avoids signed overflow; the largest case, 65535 * 65535 +
  // 65535, still fits.
  return fx::Low16(static_cast<int32_t>((static_cast<uint32_t>(static_cast<uint16_t>(a)) * static_cast<uint16_t>(s) +
                                         static_cast<uint16_t>(b)) & 0xFFFFu));
}
void NoiseLoop(int16_t* seed, int16_t* dst, int32_t n) {
  int16_t s = *seed;
  for (int32_t j = 0; j < n; ++j) {
    int32_t acc = 0;
    for (int k = 0; k < 12; ++k) {
      s = Step(s);
      acc += s;
    }
    // Twelve 16-bit values sum to at least -393216, so the shifted result stays within
    // -3072..3071.
    dst[j] = static_cast<int16_t>(acc >> 7);
  }
  *seed = s;
}
}  // namespace

template <Level L>
void GaussianNoiseCoreAt(int16_t* seed, int16_t* dst, const int16_t (*mul)[4], const int16_t (*add)[4], int32_t n) {
  if (n <= 0) return;
  int16_t s0 = *seed;
  for (int32_t b = 0; b + 4 <= n; b += 4) {
    int16_t group[4];  // values after 12, 24, 36, 48 steps
    // Row 11 jumps from the block's start, 12 steps further per column.
    for (int k = 0; k < 4; ++k) group[k] = Jump(mul[11][k], add[11][k], s0);
    const int16_t start[4] = {s0, group[0], group[1], group[2]};
    for (int k = 0; k < 4; ++k) {
      int32_t acc = group[k];
      // Rows 0..10 must advance r + 1 steps from the sample's own start; two steps, for instance,
      // combine to 44841 s + 38814 (mod 2^16). The twelfth value is group[k], already in acc.
      for (int r = 0; r < 11; ++r) acc += Jump(mul[r][k], add[r][k], start[k]);
      dst[b + k] = static_cast<int16_t>(acc >> 7);
    }
    s0 = group[3];
  }
  *seed = s0;
}

template <Level L>
PrimitiveStatus GaussianNoiseAt(int16_t* seed, int16_t* dst, int32_t n) {
  if (seed == nullptr || dst == nullptr) return StatusNullPointer;
  if (n <= 0) return StatusBadSize;
  if constexpr (L == Level::Generic) {
    NoiseLoop(seed, dst, n);
  } else {
    // For n = 10 the kernel makes 8 samples and the loop the last 2, continuing from the updated
    // seed.
    const int32_t blocks = n & ~3;
    GaussianNoiseCoreAt<L>(seed, dst, kGaussianJumpMultipliers, kGaussianJumpOffsets, blocks);
    NoiseLoop(seed, dst + blocks, n - blocks);
  }
  return StatusOk;
}

template <Level L>
PrimitiveStatus DotProductAutoScaleAt(const int16_t* a, const int16_t* b, int32_t n, int32_t* value, int32_t* shift) {
  if (a == nullptr || b == nullptr || value == nullptr || shift == nullptr) return StatusNullPointer;
  if (n < 1) return StatusBadSize;
  int32_t sa = 0, sb = 0;
  bool raiseB = true;
  for (;;) {
    // Elements are shifted before multiplying, so each retry sums afresh. Two elements of -32768
    // in both inputs give 3 * 2^30, which is too large; with sb = 1 the sum is 1610612736 and the
    // reported shift is 1.
    int64_t acc = static_cast<int64_t>(a[0] >> sa) * (b[0] >> sb);
    for (int32_t i = 1; i < n; ++i) acc += 2 * static_cast<int64_t>(a[i] >> sa) * (b[i] >> sb);
    // Both shifts at 15 leave elements of 0 or -1; a 32-bit count keeps the
    // sum (at most 2 n) inside 64 bits and ends the loop there.
    if ((acc >= plat::fx::kMin32 && acc <= plat::fx::kMax32) || (sa >= 15 && sb >= 15)) {
      *value = fx::Sat32(acc);
      *shift = sa + sb;
      return StatusOk;
    }
    if (raiseB) ++sb; else ++sa;
    raiseB = !raiseB;
  }
}

QORHS_SPEECH_INSTANTIATE(void, GaussianNoiseCore, (int16_t*, int16_t*, const int16_t (*)[4], const int16_t (*)[4], int32_t))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, GaussianNoise, (int16_t*, int16_t*, int32_t))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, DotProductAutoScale, (const int16_t*, const int16_t*, int32_t, int32_t*, int32_t*))

PrimitiveStatus GaussianNoise(int16_t* seed, int16_t* dst, int32_t n) { return Dispatch(GaussianNoiseVariants, seed, dst, n); }
PrimitiveStatus DotProductAutoScale(const int16_t* a, const int16_t* b, int32_t n, int32_t* value, int32_t* shift) {
  return Dispatch(DotProductAutoScaleVariants, a, b, n, value, shift);
}

}  // namespace qorhs::speech
