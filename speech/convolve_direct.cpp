#include "speech/convolve_direct.h"

#include "speech/fixed.h"
#include "speech/simd.h"

namespace qorhs::speech {

namespace {

// Longest reversed block the vector paths keep on the stack; longer inputs
// take the scalar loop, which gives the same sums.
constexpr int32_t kDirectBlock = 256;

// Wrapping dot product of a[0..n-1] and b[0..n-1]: pairwise multiply-adds
// into 32-bit lanes at the vector levels (the same modular sum).
template <Level L>
int32_t DirectDot(const int16_t* a, const int16_t* b, int32_t n) {
  int32_t sum = 0;
  int32_t i = 0;
#ifdef QORHS_SPEECH_SSE2
  if constexpr (simd::kVector<L>) {
    __m128i acc = _mm_setzero_si128();
    for (; n - i >= 8; i += 8) acc = _mm_add_epi32(acc, _mm_madd_epi16(simd::Load(a + i), simd::Load(b + i)));
    alignas(16) int32_t lanes[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), acc);
    sum = fx::WrapAdd32(fx::WrapAdd32(lanes[0], lanes[1]), fx::WrapAdd32(lanes[2], lanes[3]));
  }
#endif
  for (; i < n; ++i) sum = fx::WrapAdd32(sum, static_cast<int32_t>(a[i]) * b[i]);
  return sum;
}

// S(n) for n < len into sums: the reversed response against x at the vector
// levels, the plain double loop otherwise.
template <Level L>
void ConvolutionSums(const int16_t* x, const int16_t* h, int32_t len, int32_t* sums) {
  if constexpr (simd::kVector<L>) {
    if (len <= kDirectBlock) {
      alignas(16) int16_t hr[kDirectBlock];
      for (int32_t j = 0; j < len; ++j) hr[j] = h[len - 1 - j];
      for (int32_t n = 0; n < len; ++n) sums[n] = DirectDot<L>(x, hr + (len - 1 - n), n + 1);
      return;
    }
  }
  for (int32_t n = 0; n < len; ++n) {
    int32_t acc = 0;
    for (int32_t i = 0; i <= n; ++i) acc = fx::WrapAdd32(acc, static_cast<int32_t>(x[i]) * h[n - i]);
    sums[n] = acc;
  }
}

}  // namespace

template <Level L>
void ConvolveShiftDirectAt(const int16_t* x, const int16_t* h, int16_t* y, int32_t len, int32_t shift) {
  const int s = static_cast<int>(shift & 31);
  for (int32_t start = 0; start < len; start += kDirectBlock) {
    // Blocks of outputs keep the sums on the stack; each output still sums
    // from x[0].
    const int32_t count = len - start < kDirectBlock ? len - start : kDirectBlock;
    if (start == 0) {
      int32_t sums[kDirectBlock];
      ConvolutionSums<L>(x, h, count, sums);
      for (int32_t n = 0; n < count; ++n) y[n] = fx::Low16(sums[n] >> s);
    } else {
      for (int32_t n = start; n < start + count; ++n) {
        int32_t acc = 0;
        for (int32_t i = 0; i <= n; ++i) acc = fx::WrapAdd32(acc, static_cast<int32_t>(x[i]) * h[n - i]);
        y[n] = fx::Low16(acc >> s);
      }
    }
  }
}

template <Level L>
void Convolve32DirectAt(const int16_t* x, const int16_t* h, int32_t* y, int32_t len) {
  if (len <= 0) return;
  if (len <= kDirectBlock) {
    ConvolutionSums<L>(x, h, len, y);
    return;
  }
  for (int32_t n = 0; n < len; ++n) {
    int32_t acc = 0;
    for (int32_t i = 0; i <= n; ++i) acc = fx::WrapAdd32(acc, static_cast<int32_t>(x[i]) * h[n - i]);
    y[n] = acc;
  }
}

template <Level L>
void FirDoubleRoundShiftAt(const int16_t* c, const int16_t* x, int32_t taps, int16_t* y, int32_t len, int32_t shift) {
  if (taps <= 0 || len <= 0) return;
  const int s = shift < 0 ? 0 : (shift > 31 ? 31 : static_cast<int>(shift));
  const int32_t r = s == 0 ? 0 : static_cast<int32_t>(uint32_t{1} << (s - 1));
  // c reversed, so that each output is one dot product with x[n-taps+1..n].
  alignas(16) int16_t cr[kDirectBlock];
  const bool reversed = simd::kVector<L> && taps <= kDirectBlock;
  if (reversed) {
    for (int32_t k = 0; k < taps; ++k) cr[k] = c[taps - 1 - k];
  }
  for (int32_t n = 0; n < len; ++n) {
    int32_t sum = 0;
    if (reversed) {
      sum = DirectDot<L>(cr, x + n - (taps - 1), taps);
    } else {
      for (int32_t k = 0; k < taps; ++k) sum = fx::WrapAdd32(sum, static_cast<int32_t>(c[k]) * x[n - k]);
    }
    y[n] = fx::Low16(fx::WrapAdd32(plat::fx::WrapMul32(sum, 2), r) >> s);
  }
}

QORHS_SPEECH_INSTANTIATE(void, ConvolveShiftDirect, (const int16_t*, const int16_t*, int16_t*, int32_t, int32_t))
QORHS_SPEECH_INSTANTIATE(void, Convolve32Direct, (const int16_t*, const int16_t*, int32_t*, int32_t))
QORHS_SPEECH_INSTANTIATE(void, FirDoubleRoundShift, (const int16_t*, const int16_t*, int32_t, int16_t*, int32_t, int32_t))

void ConvolveShiftDirect(const int16_t* x, const int16_t* h, int16_t* y, int32_t len, int32_t shift) {
  Dispatch(ConvolveShiftDirectVariants, x, h, y, len, shift);
}
void Convolve32Direct(const int16_t* x, const int16_t* h, int32_t* y, int32_t len) {
  Dispatch(Convolve32DirectVariants, x, h, y, len);
}
void FirDoubleRoundShift(const int16_t* c, const int16_t* x, int32_t taps, int16_t* y, int32_t len, int32_t shift) {
  Dispatch(FirDoubleRoundShiftVariants, c, x, taps, y, len, shift);
}

}  // namespace qorhs::speech
