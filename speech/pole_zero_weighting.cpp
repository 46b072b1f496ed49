/*
 * Filters 40 samples through an eleven-tap numerator and then a recursive denominator, each
 * stage's output being rounded back to 16 bits before it is used again. The checked entry takes
 * one of three routes by level: a single pass per sample, the fused kernel, or a numerator kernel
 * followed by in-place synthesis over y. The state carried between calls is the caller's memory of
 * ten outputs, which each route renews at the end.
 */
#include "speech/pole_zero_weighting.h"

#include "speech/filters.h"
#include "speech/fixed.h"

namespace qorhs::speech {

namespace {
int32_t Wrap32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

int16_t Numerator(const int16_t* c, const int16_t* x, int32_t n) {
  int64_t s = 0;
  // The 64-bit sum is exact and is cut to 32 bits once, which equals wrapping at each addition. A
  // sum of 409600 gives (409600 + 2048) >> 12 = 100.
  for (int32_t k = 0; k <= 10; ++k) s += static_cast<int64_t>(c[k]) * x[n - k];
  return fx::Low16(fx::WrapAdd32(Wrap32(s), 2048) >> 12);
}

// One output of the denominator stage; w[-10..-1] are the past outputs.
int16_t Denominator(const int16_t* d, int16_t e, const int16_t* w) {
  int64_t t = static_cast<int64_t>(d[0]) * e;
  for (int32_t k = 1; k <= 10; ++k) t -= static_cast<int64_t>(d[k]) * w[-k];
  return fx::Low16(fx::WrapAdd32(Wrap32(t), 2048) >> 12);
}
}  // namespace

template <Level L>
void ShortTermPostFilterCoreAt(const int16_t* x, const int16_t* c, int16_t* y) {
  // y must not overlap x, because later outputs still read x[n - 1] back to x[n - 10].
  for (int32_t n = 0; n < 40; ++n) y[n] = Numerator(c, x, n);
}

template <Level L>
void ShortTermPostFilterCoreAt(const int16_t* c, const int16_t* x, int16_t* y, int16_t* memory, int16_t* work) {
  // work[0..9]: the memory, then this call's outputs follow in w.
  int16_t w[50];
  for (int32_t k = 0; k < 10; ++k) work[k] = memory[k];
  for (int32_t k = 0; k < 10; ++k) w[k] = work[k];
  for (int32_t n = 0; n < 40; ++n) {
    // w + 10 + n is the slot being filled, so the denominator finds the ten previous outputs just
    // below it; for n = 0 these are the saved memory.
    w[10 + n] = Denominator(c + 11, Numerator(c, x + 10, n), w + 10 + n);
    y[n] = w[10 + n];
  }
  for (int32_t k = 0; k < 10; ++k) memory[k] = y[30 + k];
}

template <Level L>
PrimitiveStatus ShortTermPostFilterAt(const int16_t* c, const int16_t* x, int16_t* y, int16_t* memory) {
  if (c == nullptr || x == nullptr || y == nullptr || memory == nullptr) return StatusNullPointer;
  if constexpr (L == Level::Generic) {
    // One pass: numerator and denominator per sample over a local history.
    int16_t w[50];
    for (int32_t k = 0; k < 10; ++k) w[k] = memory[k];
    for (int32_t n = 0; n < 40; ++n) {
      w[10 + n] = Denominator(c + 11, Numerator(c, x + 10, n), w + 10 + n);
      y[n] = w[10 + n];
    }
  } else if constexpr (L == Level::Sse41 || L == Level::Avx) {
    alignas(16) int16_t work[48];
    ShortTermPostFilterCoreAt<L>(c, x, y, memory, work);
    return StatusOk;
  } else {
    if constexpr (L == Level::Ssse3) {
      ResidualFilter40CoreAt<L>(x + 10, c, y);
    } else {
      ShortTermPostFilterCoreAt<L>(x + 10, c, y);
    }
    // The synthesis kernel gets a copy, so the caller's memory changes only once y is complete.
    int16_t mem[10];
    for (int32_t k = 0; k < 10; ++k) mem[k] = memory[k];
    SynthesisFilterInPlaceCoreAt<L>(c + 11, y, mem, y, 40, 12);
  }
  for (int32_t k = 0; k < 10; ++k) memory[k] = y[30 + k];
  return StatusOk;
}

QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, ShortTermPostFilter, (const int16_t*, const int16_t*, int16_t*, int16_t*))
QORHS_SPEECH_INSTANTIATE(void, ShortTermPostFilterCore, (const int16_t*, const int16_t*, int16_t*, int16_t*, int16_t*))
QORHS_SPEECH_INSTANTIATE(void, ShortTermPostFilterCore, (const int16_t*, const int16_t*, int16_t*))
PrimitiveStatus ShortTermPostFilter(const int16_t* c, const int16_t* x, int16_t* y, int16_t* memory) {
  return Dispatch(ShortTermPostFilterVariants, c, x, y, memory);
}

}  // namespace qorhs::speech
