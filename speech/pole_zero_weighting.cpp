#include "speech/pole_zero_weighting.h"

#include "speech/filters.h"
#include "speech/fixed.h"

namespace qorhs::speech {

namespace {
int32_t Wrap32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }
}  // namespace

template <Level L>
PrimitiveStatus ShortTermPostFilterAt(const int16_t* c, const int16_t* x, int16_t* y, int16_t* memory) {
  if (c == nullptr || x == nullptr || y == nullptr || memory == nullptr) return StatusNullPointer;
  if constexpr (L == Level::Generic) {
    // Output history: the memory, then this call's outputs.
    int16_t w[50];
    for (int32_t k = 0; k < 10; ++k) w[k] = memory[k];
    for (int32_t n = 0; n < 40; ++n) {
      int64_t num = 0;
      for (int32_t k = 0; k <= 10; ++k) num += static_cast<int64_t>(c[k]) * x[10 + n - k];
      const int16_t e = fx::Low16(fx::WrapAdd32(Wrap32(num), 2048) >> 12);
      int64_t den = static_cast<int64_t>(c[11]) * e;
      for (int32_t k = 1; k <= 10; ++k) den -= static_cast<int64_t>(c[11 + k]) * w[10 + n - k];
      const int16_t v = fx::Low16(fx::WrapAdd32(Wrap32(den), 2048) >> 12);
      y[n] = v;
      w[10 + n] = v;
    }
  } else {
    // Numerator into y, then y through the denominator in place.
    int16_t e[40];
    ResidualFilter40CoreAt<L>(x + 10, c, e);
    int16_t mem[10];
    for (int32_t k = 0; k < 10; ++k) mem[k] = memory[k];
    SynthesisFilterInPlaceCoreAt<L>(c + 11, e, mem, y, 40, 12);
  }
  for (int32_t k = 0; k < 10; ++k) memory[k] = y[30 + k];
  return StatusOk;
}

QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, ShortTermPostFilter, (const int16_t*, const int16_t*, int16_t*, int16_t*))
PrimitiveStatus ShortTermPostFilter(const int16_t* c, const int16_t* x, int16_t* y, int16_t* memory) {
  return Dispatch(ShortTermPostFilterVariants, c, x, y, memory);
}

}  // namespace qorhs::speech
