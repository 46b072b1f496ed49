/*
 * Supplies helpers that other primitive bodies call at their own level: 32-bit right shifts and
 * peaks, a minimum with its position, scaling by a factor, saturating addition and absolute value,
 * and lagged correlations. The status-returning bodies validate first and then either run a scalar
 * loop or pass the data to the shared kernels. Two of them also hand special cases to the public
 * vector primitives, which repeat the checks harmlessly. No state is kept between calls.
 */
#include "speech/vector_aux.h"

#include "speech/fixed.h"
#include "speech/vector.h"
#include "speech/vector_kernels.h"

namespace qorhs::speech {

template <Level L>
PrimitiveStatus ShiftRightVectorInPlace32At(int32_t shift, int32_t* v, int32_t len) {
  if (v == nullptr) return StatusNullPointer;
  if (len <= 0) return StatusBadSize;
  if (shift < 0) return StatusBadShift;
  if (shift == 0) return StatusOk;
  // A shift of 31 leaves only the sign, and a count of 32 or more would be undefined on a 32-bit
  // value.
  ShiftRightInPlace32BlocksAt<L>(shift > 31 ? 31 : shift, v, len);
  return StatusOk;
}

template <Level L>
PrimitiveStatus MinimumWithIndex16At(const int16_t* src, int32_t len, int16_t* minimum, int32_t* index) {
  if (src == nullptr || minimum == nullptr) return StatusNullPointer;
  if (len <= 0) return StatusBadSize;
  // Without an index the plain minimum does the whole job, so the position search is skipped.
  if (index == nullptr) return MinimumValue16At<L>(src, len, minimum);
  int16_t best = src[0];
  int32_t at = 0;
  int32_t i = 1;
  if constexpr (L != Level::Generic) {
    // Blocks of up to 4096 values: the block minimum first, and only when it
    // improves on the best so far a second pass for its first position.
    while (len - i >= 16) {
      // Blocks are multiples of 16. With len = 40, one block of 32 covers indices 1 to 32 and the
      // scalar loop takes the last seven.
      const int32_t block = (len - i) > 4096 ? 4096 : ((len - i) / 16) * 16;
      int16_t m = 0;
      MinimumCoreAt<L>(src + i, block, &m);
      // The strict comparison keeps the earliest position on ties, here and in the scalar loop.
      if (m < best) {
        int32_t k = 0;
        while (src[i + k] != m) ++k;
        best = m;
        at = i + k;
      }
      i += block;
    }
  }
  for (; i < len; ++i)
    if (src[i] < best) { best = src[i]; at = i; }
  *minimum = best;
  *index = at;
  return StatusOk;
}

template <Level L>
PrimitiveStatus ScaleVectorInPlace16At(int32_t factor, int16_t* v, int32_t len, int32_t shift) {
  if (v == nullptr) return StatusNullPointer;
  if (len <= 0) return StatusBadSize;
  const int32_t f = fx::ArgLow16(factor);
  // A product is at most 2^30 in magnitude, so dividing by 2^31 gives at most one half, which
  // rounds to 0.
  if (f == 0 || shift >= 31) return ZeroVector16At<Level::Generic>(v, len);
  if (shift == 0) {
    if (f == 1) return StatusOk;
    for (int32_t i = 0; i < len; ++i) v[i] = fx::Sat16(f * v[i]);
  } else if (shift > 0) {
    for (int32_t i = 0; i < len; ++i) v[i] = fx::Sat16(fx::RoundHalfEven64(static_cast<int64_t>(f) * v[i], shift));
  } else if (shift >= -15) {
    // Clamping first keeps the second product within 2^30; a clamped value still saturates after
    // any left shift.
    for (int32_t i = 0; i < len; ++i) v[i] = fx::Sat16(static_cast<int32_t>(fx::Sat16(f * v[i])) * (1 << -shift));
  } else {
    // Multiplying any nonzero product by 2^16 or more passes the 16-bit limits, so the sign
    // decides.
    for (int32_t i = 0; i < len; ++i) {
      const int32_t p = f * v[i];
      v[i] = static_cast<int16_t>(p > 0 ? 32767 : (p < 0 ? -32768 : 0));
    }
  }
  return StatusOk;
}

template <Level L>
PrimitiveStatus AddVectorInPlaceSat16At(const int16_t* src, int16_t* acc, int32_t len) {
  if (src == nullptr || acc == nullptr) return StatusNullPointer;
  if (len <= 0) return StatusBadSize;
  AddInPlaceSatCoreAt<L>(src, acc, len);
  return StatusOk;
}

template <Level L>
PrimitiveStatus AbsVectorSat16At(const int16_t* src, int16_t* dst, int32_t len) {
  if (src == nullptr || dst == nullptr) return StatusNullPointer;
  if (len <= 0) return StatusBadSize;
  AbsVectorCoreAt<L>(src, dst, len);
  return StatusOk;
}

template <Level L>
PrimitiveStatus MaxAbsValue32At(const int32_t* src, int32_t len, int32_t* maximum) {
  if (src == nullptr || maximum == nullptr) return StatusNullPointer;
  if (len <= 0) return StatusBadSize;
  uint32_t best = 0;
  for (int32_t i = 0; i < len; ++i) {
    const uint32_t u = static_cast<uint32_t>(src[i]);
    // Negating as unsigned is defined for INT32_MIN too and gives 2^31, which the final clamp
    // lowers to 2^31 - 1.
    const uint32_t mag = src[i] < 0 ? 0u - u : u;
    if (mag > best) best = mag;
  }
  *maximum = best > 0x7FFFFFFFu ? plat::fx::kMax32 : static_cast<int32_t>(best);
  return StatusOk;
}

template <Level L>
void CorrelationLagsSatAt(const int16_t* x, const int16_t* y, int32_t n, int32_t* out, int32_t lags) {
  for (int32_t k = 0; k < lags; ++k) {
    int32_t s = 0;
    // y must be readable from y[1 - lags], since lag k reads k elements before the start.
    for (int32_t j = 0; j < n; ++j) s = fx::WrapAdd32(s, static_cast<int32_t>(x[j]) * y[j - k]);
    out[k] = fx::Sat2(s);
  }
}

QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, ShiftRightVectorInPlace32, (int32_t, int32_t*, int32_t))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, MinimumWithIndex16, (const int16_t*, int32_t, int16_t*, int32_t*))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, ScaleVectorInPlace16, (int32_t, int16_t*, int32_t, int32_t))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, AddVectorInPlaceSat16, (const int16_t*, int16_t*, int32_t))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, AbsVectorSat16, (const int16_t*, int16_t*, int32_t))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, MaxAbsValue32, (const int32_t*, int32_t, int32_t*))
QORHS_SPEECH_INSTANTIATE(void, CorrelationLagsSat, (const int16_t*, const int16_t*, int32_t, int32_t*, int32_t))

}  // namespace qorhs::speech
