/*
 * Multiplies, mixes and averages 16-bit vectors element by element, with a right shift and, apart
 * from the average, saturation; it also takes inverse square roots of 32-bit values. A call goes
 * from the plain-named dispatcher to the At body for the current level, which checks the arguments
 * and works out the rounding term, and from there usually to a Core body that does the arithmetic
 * without checks. Where a Core has a vector path, it must give the same results as the scalar
 * formula beside it.
 */
#include "speech/scaled.h"

#include "speech/fixed.h"
#include "speech/simd.h"

namespace qorhs::speech {

namespace {
// Shift counts of 62 and more give the same results as 62 for every sum
// these primitives form (|sum| < 2^32).
constexpr int Clamp62(int32_t s) { return s > 62 ? 62 : s; }

// sat16((p + r) >> s) with p and r exact.
inline int16_t ScaleRound(int64_t p, int32_t s, int64_t r) { return fx::Sat16(fx::Shr64(p + r, Clamp62(s))); }
}  // namespace

// ------------------------------------------------------------- kernels --

template <Level L>
void MultiplyVectorsScaled16CoreAt(const int16_t* a, const int16_t* b, int16_t* dst, int32_t n, int32_t s, int32_t r) {
  // The reference formula for one element. With s = 15 and r = 16384, 3 * 16384 gives 2 and -3 *
  // 16384 gives -1: halves round upwards.
  auto scalar = [&](int32_t i) { dst[i] = ScaleRound(static_cast<int64_t>(a[i]) * b[i], s, r); };
  if constexpr (simd::kVector<L>) {
#ifdef QORHS_SPEECH_SSE2
    // Full 32-bit products (no rounding multiply-high), so (-32768)^2 at
    // s = 15 gives 32767 here too. Only shifts 0..15 keep p + r in 32 bits.
    if (s <= 15) {
      const __m128i vr = _mm_set1_epi32(r), cnt = _mm_cvtsi32_si128(s);
      auto block = [&](int32_t i) {
        __m128i lo, hi;
        simd::Products32(simd::Load(a + i), simd::Load(b + i), lo, hi);
        return simd::ScaleRoundPack(lo, hi, vr, cnt);
      };
      // For n = 11 the blocks cover elements 0..7 and 3..10, and the shared ones are stored twice
      // with equal values. Above 16 two blocks would leave a gap. Reading both first also lets dst
      // be a or b, as the second block would otherwise load results in place of inputs.
      if (n >= 8 && n <= 16) {
        // Short vectors (the 11 coefficients of a filter): two overlapping
        // blocks, both read before either is stored.
        const __m128i first = block(0), last = block(n - 8);
        simd::Store(dst, first);
        simd::Store(dst + n - 8, last);
        return;
      }
      simd::Elementwise16(dst, n, 8, 8, scalar, [&](int32_t i) { simd::Store(dst + i, block(i)); });
      return;
    }
#endif
  }
  // Reached at levels without vectors and for shifts above 15.
  for (int32_t i = 0; i < n; ++i) scalar(i);
}

// Shifts each product on its own, without rounding, and adds afterwards. With both samples and
// both weights 1 and s = 1 this gives 0 + 0 = 0, although the shifted sum would be 1, so the two
// shifts must not be merged into one.
template <Level L>
void WeightedSumSat16CoreAt(const int16_t* a, int32_t ga, const int16_t* b, int32_t gb, int16_t* dst, int32_t n, int32_t s) {
  const int64_t g1 = fx::ArgLow16(ga), g2 = fx::ArgLow16(gb);
  const int sh = Clamp62(s);
  for (int32_t i = 0; i < n; ++i)
    dst[i] = fx::Sat16(fx::Shr64(a[i] * g1, sh) + fx::Shr64(b[i] * g2, sh));
}

// Adds the products first and then rounds and shifts once, unlike WeightedSumSat16CoreAt: samples
// and weights of 1 with s = 1 and r = 1 give 3 >> 1 = 1.
template <Level L>
void WeightedSumRoundSat16CoreAt(const int16_t* a, int32_t ga, const int16_t* b, int32_t gb, int16_t* dst, int32_t n, int32_t s, int32_t r) {
  const int64_t g1 = fx::ArgLow16(ga), g2 = fx::ArgLow16(gb);
  auto scalar = [&](int32_t i) { dst[i] = ScaleRound(a[i] * g1 + b[i] * g2, s, r); };
  if constexpr (simd::kVector<L>) {
#ifdef QORHS_SPEECH_SSE2
    // (a, b) pairs against (g1, g2) through the 16-bit multiply-add. Unless
    // both weights are -32768 the two products sum to less than 2^31 in
    // magnitude, and with shifts 0..15 adding r keeps it so: the exact sum.
    if (s <= 15 && !(g1 == -32768 && g2 == -32768)) {
      // g1 sits in the low half and g2 in the high half, matching the a, b order that the unpack
      // steps produce. The cast to uint16_t stops the sign bits of a negative g1 from spilling
      // into g2. With weights -32768 and -32767 the largest sum is 2^31 - 32768, which still
      // leaves room for a rounding term of 16384.
      const __m128i w = _mm_set1_epi32(static_cast<int32_t>(static_cast<uint16_t>(g1) |
                                                            (static_cast<uint32_t>(static_cast<uint16_t>(g2)) << 16)));
      const __m128i vr = _mm_set1_epi32(r), cnt = _mm_cvtsi32_si128(s);
      simd::Elementwise16(dst, n, 8, 8, scalar, [&](int32_t i) {
        const __m128i va = simd::Load(a + i), vb = simd::Load(b + i);
        // The low unpack takes elements 0..3 and the high one 4..7, so the saturating pack below
        // puts the results back in order.
        const __m128i lo = _mm_madd_epi16(_mm_unpacklo_epi16(va, vb), w);
        const __m128i hi = _mm_madd_epi16(_mm_unpackhi_epi16(va, vb), w);
        simd::Store(dst + i, _mm_packs_epi32(_mm_sra_epi32(_mm_add_epi32(lo, vr), cnt),
                                             _mm_sra_epi32(_mm_add_epi32(hi, vr), cnt)));
      });
      return;
    }
#endif
  }
  for (int32_t i = 0; i < n; ++i) scalar(i);
}

// Only the low 16 bits of c count, taken as signed, so 32768 acts as -32768. Callers have to keep
// the factor at 32767 or less to scale by a positive amount.
template <Level L>
void MultiplyConstant16CoreAt(const int16_t* src, int32_t c, int16_t* dst, int32_t n, int32_t s, int32_t r) {
  const int64_t k = fx::ArgLow16(c);
  auto scalar = [&](int32_t i) { dst[i] = ScaleRound(src[i] * k, s, r); };
  if constexpr (simd::kVector<L>) {
#ifdef QORHS_SPEECH_SSE2
    if (s <= 15) {
      const __m128i vc = _mm_set1_epi16(static_cast<int16_t>(k)), vr = _mm_set1_epi32(r), cnt = _mm_cvtsi32_si128(s);
      simd::Elementwise16(dst, n, 8, 8, scalar, [&](int32_t i) {
        __m128i lo, hi;
        simd::Products32(simd::Load(src + i), vc, lo, hi);
        simd::Store(dst + i, simd::ScaleRoundPack(lo, hi, vr, cnt));
      });
      return;
    }
#endif
  }
  for (int32_t i = 0; i < n; ++i) scalar(i);
}

template <Level L>
void MultiplyConstantInPlace16CoreAt(int32_t c, int16_t* x, int32_t n, int32_t s, int32_t r) {
  // Source and destination are the same array, which works because every element or block is
  // loaded before its result is stored.
  MultiplyConstant16CoreAt<L>(x, c, x, n, s, r);
}

template <Level L>
void AverageVectors16CoreAt(const int16_t* a, const int16_t* b, int16_t* dst, int32_t n) {
  // Halving before adding keeps the sum within 16 bits, from -32768 to 32766, so no saturation is
  // needed. The cost is the dropped low bits: 3 and 5 give 1 + 2 = 3, not 4.
  for (int32_t i = 0; i < n; ++i) dst[i] = static_cast<int16_t>((a[i] >> 1) + (b[i] >> 1));
}

// ---------------------------------------------------------- primitives --

namespace {
// Rounding term of s, for s up to 62.
inline int32_t RoundTerm32(int32_t s) { return s >= 1 && s <= 31 ? static_cast<int32_t>(fx::RoundingTerm(s)) : 0; }
// Clamped just as ScaleRound clamps its shift, so that the term and the shift still belong
// together when s is above 62.
inline int64_t RoundTerm64(int32_t s) { return fx::RoundingTerm(Clamp62(s)); }
}  // namespace

template <Level L>
PrimitiveStatus MultiplyVectorsScaled16At(const int16_t* a, const int16_t* b, int16_t* dst, int32_t n, int32_t s) {
  if (a == nullptr || b == nullptr || dst == nullptr) return StatusNullPointer;
  // The count is tested before the shift, so n = 0 with s = -1 reports StatusBadSize.
  if (n <= 0) return StatusBadSize;
  if (s < 0) return StatusBadScale;
  if (s > 31) {
    // Outside every caller's use: the exact formula with the full rounding term.
    for (int32_t i = 0; i < n; ++i) dst[i] = ScaleRound(static_cast<int64_t>(a[i]) * b[i], s, RoundTerm64(s));
    return StatusOk;
  }
  // Shifts 16..31 come this way as well; the core then takes its scalar loop, and the rounding
  // term still fits its 32-bit parameter.
  MultiplyVectorsScaled16CoreAt<L>(a, b, dst, n, s, RoundTerm32(s));
  return StatusOk;
}

template <Level L>
PrimitiveStatus MultiplyConstant16At(const int16_t* src, int32_t c, int16_t* dst, int32_t n, int32_t s) {
  if (src == nullptr || dst == nullptr) return StatusNullPointer;
  if (n <= 0) return StatusBadSize;
  if (s < 0) return StatusBadScale;
  if (s > 15) {
    // Shifts above 15 run in the body's own element loop.
    const int64_t k = fx::ArgLow16(c);
    for (int32_t i = 0; i < n; ++i) dst[i] = ScaleRound(src[i] * k, s, RoundTerm64(s));
    return StatusOk;
  }
  // s is 0..15 here, the range in which the core can use its vector path.
  MultiplyConstant16CoreAt<L>(src, c, dst, n, s, RoundTerm32(s));
  return StatusOk;
}

template <Level L>
PrimitiveStatus MultiplyConstantInPlace16At(int32_t c, int16_t* x, int32_t n, int32_t s) {
  if (x == nullptr) return StatusNullPointer;
  if (n <= 0) return StatusBadSize;
  if (s < 0) return StatusBadScale;
  if (s > 15) {
    const int64_t k = fx::ArgLow16(c);
    // Each element is read and overwritten in the same step, so no second buffer is needed.
    for (int32_t i = 0; i < n; ++i) x[i] = ScaleRound(x[i] * k, s, RoundTerm64(s));
    return StatusOk;
  }
  MultiplyConstantInPlace16CoreAt<L>(c, x, n, s, RoundTerm32(s));
  return StatusOk;
}

template <Level L>
PrimitiveStatus WeightedSumSat16At(const int16_t* a, int32_t ga, const int16_t* b, int32_t gb, int16_t* dst, int32_t n, int32_t s) {
  if (a == nullptr || b == nullptr || dst == nullptr) return StatusNullPointer;
  if (s < 0) return StatusBadScale;  // the shift test precedes the count test here
  if (n <= 0) return StatusBadSize;
  // Any shift from 0 up can be passed on, since the core clamps it and has no rounding term that
  // could outgrow 32 bits.
  WeightedSumSat16CoreAt<L>(a, ga, b, gb, dst, n, s);
  return StatusOk;
}

template <Level L>
PrimitiveStatus WeightedSumRoundSat16At(const int16_t* a, int32_t ga, const int16_t* b, int32_t gb, int16_t* dst, int32_t n, int32_t s) {
  if (a == nullptr || b == nullptr || dst == nullptr) return StatusNullPointer;
  // Here too a bad shift wins over a bad count: n = 0 with s = -1 returns StatusBadScale, where
  // the multiply primitives return StatusBadSize.
  if (s < 0) return StatusBadScale;
  if (n <= 0) return StatusBadSize;
  // The core takes its rounding term as a 32-bit value, so larger shifts are worked out here with
  // the 64-bit term.
  if (s > 31) {
    const int64_t g1 = fx::ArgLow16(ga), g2 = fx::ArgLow16(gb);
    for (int32_t i = 0; i < n; ++i) dst[i] = ScaleRound(a[i] * g1 + b[i] * g2, s, RoundTerm64(s));
    return StatusOk;
  }
  WeightedSumRoundSat16CoreAt<L>(a, ga, b, gb, dst, n, s, RoundTerm32(s));
  return StatusOk;
}

template <Level L>
PrimitiveStatus AverageVectors16At(const int16_t* a, const int16_t* b, int16_t* dst, int32_t n) {
  if (a == nullptr || b == nullptr || dst == nullptr) return StatusNullPointer;
  if (n <= 0) return StatusBadSize;
  AverageVectors16CoreAt<L>(a, b, dst, n);
  return StatusOk;
}

// Values of the ITU-T G.729 inverse square root table (1/sqrt of 1.0 .. 4.0
// in steps of 1/16, Q15): T[k] = min(32767, round(131072 / sqrt(k))).
const int16_t kInverseSqrtTable[49] = {
    32767, 31790, 30894, 30070, 29309, 28602, 27945, 27330, 26755, 26214, 25705, 25225, 24770,
    24339, 23930, 23541, 23170, 22817, 22479, 22155, 21845, 21548, 21263, 20988, 20724, 20470,
    20225, 19988, 19760, 19539, 19326, 19119, 18919, 18725, 18536, 18354, 18176, 18004, 17837,
    17674, 17515, 17361, 17211, 17064, 16921, 16782, 16646, 16514, 16384};

// Approximates 2^30 / sqrt(x) by normalising x, interpolating linearly in the table and shifting
// back. x = 1 gives 32767 * 32768 = 1073709056 and x = 4 gives half of that. Zero and negative
// inputs return 2^30 - 1 and are not treated as errors.
int32_t InverseSqrt32Value(int32_t x) {
  if (x <= 0) return 1073741823;
  const int e = fx::Norm32(x);  // 0..30
  int32_t m = static_cast<int32_t>(static_cast<uint32_t>(x) << e);
  // After this step x has in effect been shifted by an odd count whatever e was, so the square
  // root halves the exponent without a remainder. It also puts m in 2^29..2^31 - 1, which is what
  // bounds k to 16..63.
  if ((e & 1) == 0) m >>= 1;
  const int32_t k = m >> 25;  // 16..63
  const int32_t f = (m >> 10) & 0x7FFF;
  // The largest k, 63, reads entries 47 and 48, so the table needs its 49th value as the end point
  // of the last interval.
  const int32_t tk = kInverseSqrtTable[k - 16], tk1 = kInverseSqrtTable[k - 15];
  // f is the 15-bit position between two entries. For x = 65, e is 24, k is 16 and f is 8192, a
  // quarter of the step from 32767 to 31790; y becomes 2131410944 and the final shift of 4 gives
  // 133213184.
  const int32_t y = tk * 65536 - 2 * (tk - tk1) * f;  // stays within T[k+1]*65536 .. T[k]*65536
  // The shift runs from 1 for e = 30 to 16 for e = 0, undoing half of the normalisation.
  return y >> (16 - (e + 1) / 2);
}

template <Level L>
PrimitiveStatus InverseSqrt32At(int32_t* x, int32_t n) {
  if (x == nullptr) return StatusNullPointer;
  if (n <= 0) return StatusBadSize;
  // Overwrites the inputs, so a caller that still needs them has to keep a copy.
  for (int32_t i = 0; i < n; ++i) x[i] = InverseSqrt32Value(x[i]);
  return StatusOk;
}

// The templates are defined in this source file, so the addresses in the variant tables resolve
// only through these instantiations. A new primitive needs its line here, with a parameter list
// that matches the definition exactly.
QORHS_SPEECH_INSTANTIATE(void, MultiplyVectorsScaled16Core, (const int16_t*, const int16_t*, int16_t*, int32_t, int32_t, int32_t))
QORHS_SPEECH_INSTANTIATE(void, WeightedSumSat16Core, (const int16_t*, int32_t, const int16_t*, int32_t, int16_t*, int32_t, int32_t))
QORHS_SPEECH_INSTANTIATE(void, WeightedSumRoundSat16Core, (const int16_t*, int32_t, const int16_t*, int32_t, int16_t*, int32_t, int32_t, int32_t))
QORHS_SPEECH_INSTANTIATE(void, MultiplyConstant16Core, (const int16_t*, int32_t, int16_t*, int32_t, int32_t, int32_t))
QORHS_SPEECH_INSTANTIATE(void, MultiplyConstantInPlace16Core, (int32_t, int16_t*, int32_t, int32_t, int32_t))
QORHS_SPEECH_INSTANTIATE(void, AverageVectors16Core, (const int16_t*, const int16_t*, int16_t*, int32_t))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, MultiplyVectorsScaled16, (const int16_t*, const int16_t*, int16_t*, int32_t, int32_t))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, MultiplyConstant16, (const int16_t*, int32_t, int16_t*, int32_t, int32_t))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, MultiplyConstantInPlace16, (int32_t, int16_t*, int32_t, int32_t))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, WeightedSumSat16, (const int16_t*, int32_t, const int16_t*, int32_t, int16_t*, int32_t, int32_t))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, WeightedSumRoundSat16, (const int16_t*, int32_t, const int16_t*, int32_t, int16_t*, int32_t, int32_t))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, AverageVectors16, (const int16_t*, const int16_t*, int16_t*, int32_t))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, InverseSqrt32, (int32_t*, int32_t))

PrimitiveStatus MultiplyVectorsScaled16(const int16_t* a, const int16_t* b, int16_t* dst, int32_t n, int32_t s) {
  // The dispatchers test nothing themselves. The argument checks sit in the At bodies, so code
  // that names a level directly gets them too.
  return Dispatch(MultiplyVectorsScaled16Variants, a, b, dst, n, s);
}
PrimitiveStatus MultiplyConstant16(const int16_t* src, int32_t c, int16_t* dst, int32_t n, int32_t s) {
  return Dispatch(MultiplyConstant16Variants, src, c, dst, n, s);
}
PrimitiveStatus MultiplyConstantInPlace16(int32_t c, int16_t* x, int32_t n, int32_t s) {
  return Dispatch(MultiplyConstantInPlace16Variants, c, x, n, s);
}
PrimitiveStatus WeightedSumSat16(const int16_t* a, int32_t ga, const int16_t* b, int32_t gb, int16_t* dst, int32_t n, int32_t s) {
  return Dispatch(WeightedSumSat16Variants, a, ga, b, gb, dst, n, s);
}
PrimitiveStatus WeightedSumRoundSat16(const int16_t* a, int32_t ga, const int16_t* b, int32_t gb, int16_t* dst, int32_t n, int32_t s) {
  return Dispatch(WeightedSumRoundSat16Variants, a, ga, b, gb, dst, n, s);
}
PrimitiveStatus AverageVectors16(const int16_t* a, const int16_t* b, int16_t* dst, int32_t n) {
  return Dispatch(AverageVectors16Variants, a, b, dst, n);
}
PrimitiveStatus InverseSqrt32(int32_t* x, int32_t n) { return Dispatch(InverseSqrt32Variants, x, n); }

}  // namespace qorhs::speech
