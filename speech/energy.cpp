#include "speech/energy.h"

#include "speech/fixed.h"
#include "speech/simd.h"
#include "speech/vector.h"

namespace qorhs::speech {

namespace {
inline int64_t ExactEnergy(const int16_t* x, int32_t n, int32_t shift) {
  int64_t s = 0;
  for (int32_t i = 0; i < n; ++i) {
    const int32_t v = shift > 0 ? (x[i] >> (shift > 15 ? 15 : shift)) : x[i];
    s += static_cast<int64_t>(v) * v;
  }
  return s;
}

inline int32_t ModularDot(const int16_t* a, const int16_t* b, int32_t n) {
  int32_t s = 0;
  int32_t i = 0;
#ifdef QORHS_SPEECH_SSE2
  // Pairwise multiply-add and 32-bit lane sums wrap exactly as the modular sum.
  __m128i acc = _mm_setzero_si128();
  for (; n - i >= 8; i += 8) acc = _mm_add_epi32(acc, _mm_madd_epi16(simd::Load(a + i), simd::Load(b + i)));
  alignas(16) int32_t l[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(l), acc);
  s = fx::WrapAdd32(fx::WrapAdd32(l[0], l[1]), fx::WrapAdd32(l[2], l[3]));
#endif
  for (; i < n; ++i) s = fx::WrapAdd32(s, static_cast<int32_t>(a[i]) * b[i]);
  return s;
}
}  // namespace

#ifdef QORHS_SPEECH_SSE2
// The exact energy with the 16-bit multiply-add: a lane holds two squares,
// at most 2^31, so it is read as unsigned and added in 64-bit lanes.
inline int64_t ExactEnergyVector(const int16_t* x, int32_t n, int32_t shift) {
  const __m128i count = _mm_cvtsi32_si128(shift > 0 ? (shift > 15 ? 15 : shift) : 0);
  const __m128i zero = _mm_setzero_si128();
  __m128i acc = zero;
  int32_t i = 0;
  for (; n - i >= 8; i += 8) {
    const __m128i v = _mm_sra_epi16(simd::Load(x + i), count);
    const __m128i q = _mm_madd_epi16(v, v);
    acc = _mm_add_epi64(acc, _mm_add_epi64(_mm_unpacklo_epi32(q, zero), _mm_unpackhi_epi32(q, zero)));
  }
  acc = _mm_add_epi64(acc, _mm_srli_si128(acc, 8));
  return _mm_cvtsi128_si64(acc) + ExactEnergy(x + i, n - i, shift);
}
#endif

template <Level L>
PrimitiveStatus SumOfSquaresSatLoopAt(const int16_t* x, int32_t n, int32_t shift, int32_t* out) {
  // The exact 64-bit sum catches every overflow of the 31-bit range.
#ifdef QORHS_SPEECH_SSE2
  const int64_t s = simd::kVector<L> ? ExactEnergyVector(x, n, shift) : ExactEnergy(x, n, shift);
#else
  const int64_t s = ExactEnergy(x, n, shift);
#endif
  if (s > plat::fx::kMax32) {
    *out = plat::fx::kMax32;
    return StatusOverflow;
  }
  *out = static_cast<int32_t>(s);
  return StatusOk;
}

template <Level L>
PrimitiveStatus SumOfSquaresSatAt(const int16_t* src, int32_t n, int32_t shift, int32_t* out) {
  if (n <= 0) {
    *out = 0;
    return StatusOk;
  }
  return SumOfSquaresSatLoopAt<L>(src, n, shift, out) != 0 ? StatusOverflow : StatusOk;
}

template <Level L>
void DotProduct32At(const int16_t* a, const int16_t* b, int32_t n, int32_t* out) {
  if (n <= 0) {
    *out = 0;
    return;
  }
  if constexpr (simd::kVector<L>) {
    *out = ModularDot(a, b, n);
  } else {
    int32_t s = 0;
    for (int32_t i = 0; i < n; ++i) s = fx::WrapAdd32(s, static_cast<int32_t>(a[i]) * b[i]);
    *out = s;
  }
}

template <Level L>
void DotProduct32LoopAt(const int16_t* a, const int16_t* b, int32_t n, int32_t* out) {
  DotProduct32At<L>(a, b, n, out);
}

template <Level L>
void CrossCorrelation32At(const int16_t* a, const int16_t* b, int32_t n, int32_t* out) {
  if constexpr (L == Level::Generic) {
    DotProduct32At<Level::Generic>(a, b, n, out);
  } else {
    if (n <= 0) {
      *out = 0;
      return;
    }
    DotProduct32LoopAt<L>(a, b, n, out);
  }
}

namespace {
// Exact sum of a[i] b[i], i < n. The processor levels take the products in
// pairs through the 16-bit multiply-add: a pair sum lies in (-2^31, 2^31],
// and its one unrepresentable value 2^31 shows as -2^31, so such a block is
// summed one product at a time.
template <Level L>
int64_t WideDot(const int16_t* a, const int16_t* b, int32_t n) {
  int64_t s = 0;
  int32_t i = 0;
#ifdef QORHS_SPEECH_SSE2
  if constexpr (simd::kVector<L>) {
    __m128i acc = _mm_setzero_si128();
    const __m128i minInt = _mm_set1_epi32(plat::fx::kMin32);
    for (; n - i >= 8; i += 8) {
      const __m128i p = _mm_madd_epi16(simd::Load(a + i), simd::Load(b + i));
      if (_mm_movemask_epi8(_mm_cmpeq_epi32(p, minInt)) != 0) {
        for (int32_t k = i; k < i + 8; ++k) s += static_cast<int32_t>(a[k]) * b[k];
        continue;
      }
      const __m128i sign = _mm_srai_epi32(p, 31);
      acc = _mm_add_epi64(acc, _mm_add_epi64(_mm_unpacklo_epi32(p, sign), _mm_unpackhi_epi32(p, sign)));
    }
    alignas(16) int64_t lanes[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), acc);
    s += lanes[0] + lanes[1];
  }
#endif
  for (; i < n; ++i) s += static_cast<int32_t>(a[i]) * b[i];
  return s;
}
}  // namespace

template <Level L>
void DotProductDecimatedCoreAt(const int16_t* a, const int16_t* b, int32_t n, int64_t* out) {
  int64_t s = 0;
  int32_t j = 0;
#ifdef QORHS_SPEECH_SSE2
  if constexpr (simd::kVector<L>) {
    // The odd lanes of a zeroed: each multiply-add lane is one exact product
    // a[j] b[j] (j even), widened to 64-bit lanes before it is summed.
    const __m128i even = _mm_set1_epi32(0xFFFF);
    __m128i acc = _mm_setzero_si128();
    for (; n - j >= 8; j += 8) {
      const __m128i p = _mm_madd_epi16(_mm_and_si128(simd::Load(a + j), even), simd::Load(b + j));
      const __m128i sign = _mm_srai_epi32(p, 31);
      acc = _mm_add_epi64(acc, _mm_add_epi64(_mm_unpacklo_epi32(p, sign), _mm_unpackhi_epi32(p, sign)));
    }
    alignas(16) int64_t lanes[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes), acc);
    s = lanes[0] + lanes[1];
  }
#endif
  for (; j < n; j += 2) s += static_cast<int32_t>(a[j]) * b[j];
  *out = s;
}

template <Level L>
void ComputePitchGainAt(int32_t offset, const int16_t* y, const int16_t* x, PitchGainTerms* terms, int16_t* gain) {
  constexpr int32_t kLen = 40;
  // Energy: exact and saturated, then once more on y >> 2 when it is too large.
  int32_t energy = 0;
  DotProductScaledAt<L>(y, y, kLen, &energy, 0);
  int corrY = 0;
  if (energy >= 0x3FFFFFFF) {
    SumOfSquaresSatAt<L>(y, kLen, 2, &energy);
    corrY = -4;
  }
  int32_t s = fx::Sat32(int64_t{2} * energy + 1);
  const int ny = fx::Norm32(s);
  s = fx::WrapShl32(s, ny);
  const int ey = ny + corrY;
  const int16_t yy = fx::Round16(s);

  // Correlation. The overflow test looks at the exact sum, which equals the
  // modular one wherever the modular one can be trusted (|sum| < 3 * 2^30).
  int64_t corr = WideDot<L>(y, x, kLen);
  int corrX = 0;
  if (corr >= 0x3FFFFFFF || corr <= -0x40000000) {
    alignas(16) int16_t t[kLen];
    ShiftRightVector16At<L>(y, 2, t, kLen);
    corr = 0;
    for (int32_t i = 0; i < kLen; ++i) corr += static_cast<int32_t>(x[i]) * t[i];
    corrX = -2;
  } else {
    int32_t c32 = 0;
    CrossCorrelation32At<L>(y, x, kLen, &c32);
    corr = c32;
  }
  // offset + 2C; saturated rather than wrapped should it leave 32 bits.
  int32_t v = fx::Sat32(static_cast<int64_t>(offset) + 2 * corr);
  const int nx = fx::Norm32(v);
  v = fx::WrapShl32(v, nx);
  const int ex = nx + corrX;
  const int16_t xy = fx::Round16(v);

  terms->yy = yy;
  terms->yyShift = fx::Low16(15 - ey);
  terms->xy = xy;
  terms->xyShift = fx::Low16(15 - ex);

  int32_t g = 0;
  if (xy >= 4) {
    const int32_t q = ((xy >> 1) * 32768) / yy;  // 8192..32766
    const int d = ex - ey;
    if (d >= 0) {
      g = d >= 31 ? 0 : (q >> d);
    } else {
      const int up = -d;
      g = (up >= 15 || q > (32767 >> up)) ? 32767 : (q << up);
    }
    if (g > 19660) g = 19661;
  }
  *gain = static_cast<int16_t>(g);
}

QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, SumOfSquaresSat, (const int16_t*, int32_t, int32_t, int32_t*))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, SumOfSquaresSatLoop, (const int16_t*, int32_t, int32_t, int32_t*))
QORHS_SPEECH_INSTANTIATE(void, CrossCorrelation32, (const int16_t*, const int16_t*, int32_t, int32_t*))
QORHS_SPEECH_INSTANTIATE(void, DotProduct32, (const int16_t*, const int16_t*, int32_t, int32_t*))
QORHS_SPEECH_INSTANTIATE(void, DotProduct32Loop, (const int16_t*, const int16_t*, int32_t, int32_t*))
QORHS_SPEECH_INSTANTIATE(void, DotProductDecimatedCore, (const int16_t*, const int16_t*, int32_t, int64_t*))
QORHS_SPEECH_INSTANTIATE(void, ComputePitchGain, (int32_t, const int16_t*, const int16_t*, PitchGainTerms*, int16_t*))

}  // namespace qorhs::speech
