/*
 * Weights the coefficients after the first by a running power of the factor; output and power both
 * go through the same rounded product, and the public entry dispatches by level.
 */
#include "speech/bandwidth_expansion.h"

#include "speech/fixed.h"

namespace qorhs::speech {

namespace {

// One rounded product of the recursion.
int16_t WeightProduct(int32_t u, int32_t v, int32_t shift) {
  const int32_t p = u * v;  // 16 x 16 bits: exact in 32 bits
  // -32768 times -32768 gives 32768 after the shift, which wraps back to -32768.
  if (shift == 15) return fx::Low16(fx::WrapAdd32(p, 0x4000) >> 15);
  if (shift == 0) return fx::Sat16(p);
  // At shift 31 the sum can reach 2^30 + 2^30, one past the 32-bit maximum, so it is formed in 64
  // bits.
  return fx::Sat16(fx::Sat32(static_cast<int64_t>(p) + (int64_t{1} << (shift - 1))) >> shift);
}

}  // namespace

template <Level L>
PrimitiveStatus BandwidthExpansionAt(const int16_t* src, int32_t g, int16_t* dst, int32_t count, int32_t shift) {
  if (src == nullptr || dst == nullptr) return StatusNullPointer;
  // Shifts beyond 31 have no rounding term: refused like negative ones.
  if (shift < 0 || shift > 31) return StatusBadScale;
  if (count < 1) return StatusBadSize;
  const int32_t factor = fx::ArgLow16(g);
  dst[0] = src[0];
  int32_t f = factor;
  for (int32_t i = 1; i < count; ++i) {
    dst[i] = WeightProduct(src[i], f, shift);
    // With shift 15 and g = 16384 the powers run 16384, 8192, 4096; none is computed after the
    // last output.
    if (i < count - 1) f = WeightProduct(f, factor, shift);
  }
  return StatusOk;
}

QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, BandwidthExpansion, (const int16_t*, int32_t, int16_t*, int32_t, int32_t))

PrimitiveStatus BandwidthExpansion(const int16_t* src, int32_t g, int16_t* dst, int32_t count, int32_t shift) {
  return Dispatch(BandwidthExpansionVariants, src, g, dst, count, shift);
}

}  // namespace qorhs::speech
