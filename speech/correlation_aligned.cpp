/*
 * Correlates 16-bit vectors over runs of lags with the same scalar code at every level. The
 * kernels share one modular dot product and differ in lag direction, lag step and how the sum is
 * scaled or narrowed. A lag count below 1 still processes one lag, so output arrays need room for
 * at least one entry.
 */
#include "speech/correlation_aligned.h"

#include "speech/fixed.h"

namespace qorhs::speech {

namespace {

// sum_{i<m} a[i] b[i] modulo 2^32 (0 for m <= 0).
int32_t ModularSum(const int16_t* a, const int16_t* b, int32_t m) {
  // Unsigned accumulation makes overflow wrap; a signed sum would be undefined there. A single
  // product always fits in 32 bits.
  uint32_t s = 0;
  for (int32_t i = 0; i < m; ++i) s += static_cast<uint32_t>(static_cast<int32_t>(a[i]) * b[i]);
  return static_cast<int32_t>(s);
}

// Left shift keeping the low 32 bits; counts of 32 or more (unsigned) give 0.
int32_t ShlLow32(int32_t v, int32_t shift) {
  // A negative count converts to a large unsigned value and so also gives 0.
  const uint32_t s = static_cast<uint32_t>(shift);
  return s >= 32 ? 0 : static_cast<int32_t>(static_cast<uint32_t>(v) << s);
}

}  // namespace

template <Level L>
int32_t MaxCorrelationLagAlignedCoreAt(const int16_t* x, int32_t n, const int16_t* y, int32_t nlags, int32_t* max) {
  int32_t best = plat::fx::kMin32;
  int32_t offset = 0;
  const int32_t lags = nlags < 1 ? 1 : nlags;
  for (int32_t k = 0; k < lags; ++k) {
    const int32_t c = ModularSum(x, y - k, n);
    // Lags run backwards from y, reading down to y[1 - lags]. The strict comparison keeps the
    // smallest lag on ties.
    if (c > best) {
      best = c;
      offset = k;
    }
  }
  *max = fx::Sat2(best);
  return offset;
}

template <Level L>
void AutocorrelationLag1ShiftCoreAt(const int16_t* x, int32_t len, int32_t* out, int32_t count, int32_t shift) {
  const int32_t lags = count < 1 ? 1 : count;
  // Entry k holds lag k + 1. The sum shortens as the lag grows, so x[len] is the last sample read:
  // with len 40, k = 3 pairs x[0..36] with x[4..40].
  for (int32_t k = 0; k < lags; ++k) out[k] = ShlLow32(ModularSum(x, x + 1 + k, len - k), shift);
}

template <Level L>
void CorrelationLagsForwardSatCoreAt(const int16_t* x, int32_t n, const int16_t* y, int32_t* out, int32_t count) {
  const int32_t lags = count < 1 ? 1 : count;
  for (int32_t k = 0; k < lags; ++k) out[k] = fx::Sat2(ModularSum(x, y + k, n));
}

template <Level L>
void CorrelationLags80ForwardSatCoreAt(const int16_t* x, const int16_t* y, int32_t* out, int32_t count) {
  const int32_t lags = count < 1 ? 1 : count;
  for (int32_t k = 0; k < lags; ++k) out[k] = fx::Sat2(ModularSum(x, y + k, 80));
}

template <Level L>
void AutocorrelationEvenLagsRoundCoreAt(const int16_t* x, int32_t len, int16_t* out, int32_t count, int32_t shift) {
  const int32_t lags = count < 1 ? 1 : count;
  for (int32_t k = 0; k < lags; ++k) {
    // Entry k holds lag 2k + 2, and reads end at x[len + 1].
    const int32_t v = ShlLow32(ModularSum(x, x + 2 + 2 * k, len - 2 * k), shift);
    // Rounding to the high half wraps instead of saturating: 0x7FFF8000 becomes -32768.
    out[k] = static_cast<int16_t>(fx::WrapAdd32(v, 32768) >> 16);
  }
}

QORHS_SPEECH_INSTANTIATE(int32_t, MaxCorrelationLagAlignedCore, (const int16_t*, int32_t, const int16_t*, int32_t, int32_t*))
QORHS_SPEECH_INSTANTIATE(void, AutocorrelationLag1ShiftCore, (const int16_t*, int32_t, int32_t*, int32_t, int32_t))
QORHS_SPEECH_INSTANTIATE(void, CorrelationLagsForwardSatCore, (const int16_t*, int32_t, const int16_t*, int32_t*, int32_t))
QORHS_SPEECH_INSTANTIATE(void, CorrelationLags80ForwardSatCore, (const int16_t*, const int16_t*, int32_t*, int32_t))
QORHS_SPEECH_INSTANTIATE(void, AutocorrelationEvenLagsRoundCore, (const int16_t*, int32_t, int16_t*, int32_t, int32_t))

}  // namespace qorhs::speech
