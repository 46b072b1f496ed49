/*
 * Scores candidate pitch lags by correlating a signal with a shifted copy of itself or of another
 * signal, and reports the best score with its lag; smaller helpers pick maxima from ready-made
 * scores and multiply vectors. Sums follow one of two rules: some functions let a 32-bit sum wrap,
 * while the integer lag search and the decimated dot product keep 64 bits and saturate the doubled
 * total. The correlation searches replace the best only on a strictly larger score, so the
 * earliest lag wins a tie, whereas MaxValueWithLag32At lets the later one win. Vector paths have
 * to reproduce both the sums and the tie rule.
 */
#include "speech/pitch_kernels.h"

#include "speech/energy.h"
#include "speech/fixed.h"
#include "speech/simd.h"

namespace qorhs::speech {

namespace {
// sum of a[i] b[i] over i = 0, step, 2 step, ... < n: exact products, 32-bit wrapping sum.
inline int32_t WrapCorrelation(const int16_t* a, const int16_t* b, int32_t n, int32_t step) {
  // Unsigned, so that the sum wraps by definition; a single product is at most 2^30 and always
  // fits int32_t.
  uint32_t s = 0;
  for (int32_t i = 0; i < n; i += step) s += static_cast<uint32_t>(static_cast<int32_t>(a[i]) * b[i]);
  return static_cast<int32_t>(s);
}
// sum a[i] b[i], i < n, modulo 2^32; the vector form adds product pairs
// with the 16-bit multiply-add, whose one wrapping case ((-32768)^2 twice)
// is the same number modulo 2^32.
template <Level L>
inline int32_t WrapDot(const int16_t* a, const int16_t* b, int32_t n) {
  uint32_t s = 0;
  int32_t i = 0;
#ifdef QORHS_SPEECH_SSE2
  if constexpr (simd::kVector<L>) {
    __m128i acc = _mm_setzero_si128();
    for (; n - i >= 8; i += 8) acc = _mm_add_epi32(acc, _mm_madd_epi16(simd::Load(a + i), simd::Load(b + i)));
    // Swaps the 64-bit halves and adds, then swaps neighbouring lanes and adds, which leaves the
    // total of all four lanes in the lowest one.
    acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, 0x4E));
    acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, 0xB1));
    s = static_cast<uint32_t>(_mm_cvtsi128_si32(acc));
  }
#endif
  for (; i < n; ++i) s += static_cast<uint32_t>(static_cast<int32_t>(a[i]) * b[i]);
  return static_cast<int32_t>(s);
}
}  // namespace

template <Level L>
PrimitiveStatus MaxAutocorrelationLagAt(const int16_t* x, int32_t n, int32_t lagMin, int32_t lagMax, int32_t* max,
                                        int32_t* lag) {
  if (x == nullptr || max == nullptr || lag == nullptr) return StatusNullPointer;
  if (n <= 0) return StatusBadSize;
  // Correlates x[0..n-1] with the samples t earlier, so x must be readable back to x[-lagMax]. An
  // empty lag range still returns StatusOk, with lag 0.
  int32_t best = plat::fx::kMin32;
  int32_t bestLag = 0;
  for (int32_t t = lagMin; t <= lagMax; ++t) {
    const int32_t c = simd::kVector<L> ? WrapDot<L>(x, x - t, n) : WrapCorrelation(x, x - t, n, 1);
    if (c > best) {
      best = c;
      bestLag = t;
    }
  }
  *lag = bestLag;
  *max = fx::Sat2(best);
  return StatusOk;
}

template <Level L>
void MaxForwardCorrelationLagAt(const int16_t* x, int32_t lagMin, int32_t lagMax, int32_t n, int32_t* max,
                                int32_t* lag) {
  int32_t best = plat::fx::kMin32;
  int32_t bestLag = 0;
  for (int32_t t = lagMin; t <= lagMax; ++t) {
    // Sat2 is applied before the comparison, so sums it maps to the same value tie and the first
    // lag stays. MaxAutocorrelationLagAt compares the raw sums instead and applies Sat2 to the
    // winner alone. This search reads forward, up to x[lagMax + n - 1].
    const int32_t d = fx::Sat2(simd::kVector<L> ? WrapDot<L>(x, x + t, n) : WrapCorrelation(x, x + t, n, 1));
    if (d > best) {
      best = d;
      bestLag = t;
    }
  }
  *max = best;
  *lag = bestLag;
}

// Finds maxima of v[-l] for l from hi down to lo and leaves them as five partial results for the
// caller to combine. Entries 0 to 3 each cover every fourth lag of the leading part; entry 4 is
// lane 0 continued through the remaining lags, so the overall maximum is the largest of entries 1
// to 4.
template <Level L>
void MaxValueWithLag32At(const int32_t* v, int32_t lo, int32_t hi, int32_t* lags, int32_t* maxes) {
  int32_t laneMax[4] = {plat::fx::kMin32, plat::fx::kMin32, plat::fx::kMin32, plat::fx::kMin32};
  int32_t laneLag[4] = {0, 0, 0, 0};
  if (hi < lo) {
    for (int32_t j = 0; j < 5; ++j) {
      maxes[j] = plat::fx::kMin32;
      lags[j] = 0;
    }
    return;
  }
  // One to four lags always remain for the tail loop. With hi = 10 and lo = 1, covered is 8: the
  // lanes take lags 10 to 3 and the tail takes 2 and 1. With hi - lo below 4 the lanes see nothing
  // and keep their initial minimum and lag 0.
  const int32_t covered = (hi - lo) & ~3;
  int32_t m = 0;
#ifdef QORHS_SPEECH_SSE2
  if constexpr (simd::kVector<L>) {
    // Lanes j = 0..3 of one pass read v[-hi + 4m + j]: four neighbours.
    __m128i bestV = _mm_set1_epi32(plat::fx::kMin32);
    __m128i lagV = _mm_setzero_si128();
    __m128i lagsNow = _mm_setr_epi32(hi, hi - 1, hi - 2, hi - 3);
    const __m128i four = _mm_set1_epi32(4);
    for (; m < covered; m += 4) {
      const __m128i value = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v - hi + m));
      // Keeps the old entry only if it is strictly larger, which matches the scalar >=: equal
      // values move on to the smaller lag.
      const __m128i keep = _mm_cmpgt_epi32(bestV, value);
      bestV = _mm_or_si128(_mm_and_si128(keep, bestV), _mm_andnot_si128(keep, value));
      lagV = _mm_or_si128(_mm_and_si128(keep, lagV), _mm_andnot_si128(keep, lagsNow));
      lagsNow = _mm_sub_epi32(lagsNow, four);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(laneMax), bestV);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(laneLag), lagV);
  }
#endif
  for (; m < covered; m += 4) {
    for (int32_t j = 0; j < 4; ++j) {
      const int32_t value = v[-hi + m + j];
      if (value >= laneMax[j]) {
        laneMax[j] = value;
        laneLag[j] = hi - m - j;
      }
    }
  }
  // Has to come before the tail loop, which goes on updating lane 0; entry 0 must hold its value
  // without the tail.
  for (int32_t j = 0; j < 4; ++j) {
    maxes[j] = laneMax[j];
    lags[j] = laneLag[j];
  }
  for (int32_t l = hi - covered; l >= lo; --l) {
    if (v[-l] >= laneMax[0]) {
      laneMax[0] = v[-l];
      laneLag[0] = l;
    }
  }
  maxes[4] = laneMax[0];
  lags[4] = laneLag[0];
}

// Splits each operand into its high 16 bits and the next 15, leaves out the product of the two low
// parts, and keeps the low 16 bits of the doubled sum, not its upper half. For a = 0x38000 and b =
// 0x50000 the parts are 3, 16384 and 5, 0, so the result is 2 * (15 + 2) = 34.
template <Level L>
void MultiplyQ31VectorsAt(const int32_t* a, const int32_t* b, int16_t* out, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    const int64_t ah = a[i] >> 16, al = (a[i] >> 1) & 0x7FFF;
    const int64_t bh = b[i] >> 16, bl = (b[i] >> 1) & 0x7FFF;
    out[i] = fx::Low16(static_cast<int32_t>((2 * (ah * bh + ((al * bh) >> 15) + ((bl * ah) >> 15))) & 0xFFFF));
  }
}

template <Level L>
PrimitiveStatus DotProductDecimatedAt(const int16_t* x, const int16_t* y, int32_t count, int32_t* result) {
  if (x == nullptr || y == nullptr || result == nullptr) return StatusNullPointer;
  if (count <= 0) return StatusBadSize;
  int64_t s = 0;
  DotProductDecimatedCoreAt<L>(x, y, count, &s);
  const int64_t v = 2 * s;
  *result = fx::Sat32(v);
  // On overflow the result has still been written, clamped to the 32-bit limit; the status only
  // reports that clamping took place.
  return (v > plat::fx::kMax32 || v < plat::fx::kMin32) ? StatusOverflow : StatusOk;
}

template <Level L>
void MaxCorrelationLagDecimatedAt(const int16_t* x, int32_t lagStart, int32_t lagEnd, int32_t step, int32_t* best,
                                  int32_t* bestLag) {
  if (step < 1) step = 1;
  int32_t b = plat::fx::kMin32;
  int32_t lag = 0;
  if constexpr (!simd::kVector<L>) {
    if (lagStart >= 1 && lagEnd <= 160 && lagStart < lagEnd) {
      // The samples split by parity as below, in plain integer code: every
      // lag then runs over forty consecutive samples of one part.
      const int32_t tLast = lagStart + (lagEnd - 1 - lagStart) / step * step;
      // Offsets the indices so that the most negative sample lands at 0 in its part. For lags 20
      // to 143 in steps of 5, tLast is 140 and base is 70, so x[-140] goes to part[0][0]. Lag 25
      // starts at x[-25], which is part[1][57]. As lags stay below 160, the highest index is 118,
      // within the 128 entries.
      const int32_t base = (tLast + 1) >> 1;
      int16_t ev[40];
      int16_t part[2][128];
      for (int32_t i = 0; i < 40; ++i) ev[i] = x[2 * i];
      for (int32_t k = -tLast; k <= 78 - lagStart; ++k) part[k & 1][(k >> 1) + base] = x[k];
      for (int64_t t = lagStart; t < lagEnd; t += step) {
        const int16_t* y = &part[t & 1][base - static_cast<int32_t>((t + 1) >> 1)];
        uint32_t s = 0;
        for (int32_t i = 0; i < 40; ++i) s += static_cast<uint32_t>(static_cast<int32_t>(ev[i]) * y[i]);
        const int32_t c = static_cast<int32_t>(s);
        if (c > b) {
          b = c;
          lag = static_cast<int32_t>(t);
        }
      }
      *bestLag = lag;
      *best = fx::Sat2(b);
      return;
    }
  }
#ifdef QORHS_SPEECH_SSE2
  if constexpr (simd::kVector<L>) {
    if (lagStart >= 1 && lagEnd <= 160 && lagStart < lagEnd) {
      // Only even-indexed products count, so the samples are split by
      // parity: ev[i] = x[2i] (i < 40), and x[k] for k in -tLast .. 78 -
      // lagStart (exactly what the scalar form reads below x[0]) goes to
      // part[k & 1][(k >> 1) + base]. Lag t then correlates ev with forty
      // consecutive entries of one part, five dense multiply-adds whose pair
      // sums wrap modulo 2^32 as the scalar sums do.
      const int32_t tLast = lagStart + (lagEnd - 1 - lagStart) / step * step;
      const int32_t base = (tLast + 1) >> 1;
      const int32_t lo = -tLast, hi = 78 - lagStart;
      alignas(16) int16_t ev[40];
      alignas(16) int16_t part[2][128];
      auto split = [](const int16_t* p, __m128i& even, __m128i& odd) {
        const __m128i v0 = simd::Load(p), v1 = simd::Load(p + 8);
        // Shifting left and back sign-extends the even samples to 32 bits, so the saturating pack
        // gets values that already fit and changes none of them.
        even = _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(v0, 16), 16), _mm_srai_epi32(_mm_slli_epi32(v1, 16), 16));
        odd = _mm_packs_epi32(_mm_srai_epi32(v0, 16), _mm_srai_epi32(v1, 16));
      };
      for (int32_t k = 0; k < 64; k += 16) {
        __m128i e0, o0;
        split(x + k, e0, o0);
        simd::Store(ev + k / 2, e0);
      }
      // Done singly because another block of sixteen would read x[79], one past the last sample
      // the scalar form uses.
      for (int32_t i = 32; i < 40; ++i) ev[i] = x[2 * i];
      int32_t k = lo;
      // A full block needs k + 15 <= hi. Since k may be odd, the first stream goes to the part
      // with the parity of k and the second to the other.
      for (; hi - k >= 15; k += 16) {
        __m128i e0, o0;
        split(x + k, e0, o0);
        simd::Store(&part[k & 1][(k >> 1) + base], e0);
        simd::Store(&part[(k + 1) & 1][((k + 1) >> 1) + base], o0);
      }
      for (; k <= hi; ++k) part[k & 1][(k >> 1) + base] = x[k];
      __m128i e[5];
      for (int32_t b5 = 0; b5 < 5; ++b5) e[b5] = _mm_load_si128(reinterpret_cast<const __m128i*>(ev + 8 * b5));
      // Lag t: x[2i - t] = part[t & 1][i - ((t + 1) >> 1) + base].
      auto source = [&](int64_t t) { return &part[t & 1][base - static_cast<int32_t>((t + 1) >> 1)]; };
      auto correlate = [&](const int16_t* y) {
        __m128i acc = _mm_madd_epi16(e[0], simd::Load(y));
        for (int32_t b5 = 1; b5 < 5; ++b5) acc = _mm_add_epi32(acc, _mm_madd_epi16(e[b5], simd::Load(y + 8 * b5)));
        return acc;
      };
      int64_t t = lagStart;
      // Four lags at once, their sums reduced together and tested in order.
      for (; t + 3 * int64_t{step} < lagEnd; t += 4 * int64_t{step}) {
        const __m128i a0 = correlate(source(t)), a1 = correlate(source(t + step));
        const __m128i a2 = correlate(source(t + 2 * int64_t{step})), a3 = correlate(source(t + 3 * int64_t{step}));
        // Transposes while adding: after both steps c[q] holds the complete sum for lag t + q *
        // step.
        const __m128i s01 = _mm_add_epi32(_mm_unpacklo_epi32(a0, a1), _mm_unpackhi_epi32(a0, a1));
        const __m128i s23 = _mm_add_epi32(_mm_unpacklo_epi32(a2, a3), _mm_unpackhi_epi32(a2, a3));
        alignas(16) int32_t c[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(c), _mm_add_epi32(_mm_unpacklo_epi64(s01, s23), _mm_unpackhi_epi64(s01, s23)));
        // Testing in rising lag order with a strict comparison picks the same lag as the
        // one-at-a-time loop.
        for (int32_t q = 0; q < 4; ++q) {
          if (c[q] > b) {
            b = c[q];
            lag = static_cast<int32_t>(t + q * int64_t{step});
          }
        }
      }
      for (; t < lagEnd; t += step) {
        __m128i acc = correlate(source(t));
        acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, 0x4E));
        acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, 0xB1));
        const int32_t c = _mm_cvtsi128_si32(acc);
        if (c > b) {
          b = c;
          lag = static_cast<int32_t>(t);
        }
      }
      *bestLag = lag;
      *best = fx::Sat2(b);
      return;
    }
  }
#endif
  // Handles lag ranges outside 1..159 and empty ones; an empty range gives lag 0. The counter is
  // 64-bit so that adding a large step can't overflow.
  for (int64_t t = lagStart; t < lagEnd; t += step) {
    const int32_t c = WrapCorrelation(x, x - t, 79, 2);
    if (c > b) {
      b = c;
      lag = static_cast<int32_t>(t);
    }
  }
  *bestLag = lag;
  *best = fx::Sat2(b);
}

template <Level L>
void SearchIntegerPitchLagAt(const int16_t* x, const int16_t* y, int32_t count, int32_t lagMin, int32_t lagMax,
                             int32_t* best, int32_t* bestLag) {
  // For an empty range neither output is written, so the caller's values stay as they were.
  if (lagMin > lagMax) return;
  int32_t b = plat::fx::kMin32;
  // Starts at lagMin rather than 0, so a valid lag is reported even if every score equals the
  // minimum.
  int32_t lag = lagMin;
  if constexpr (!simd::kVector<L>) {
    for (int32_t t = lagMin; t <= lagMax; ++t) {
      int64_t s = 0;
      for (int32_t j = 0; j < count; ++j) s += static_cast<int32_t>(x[j]) * y[j - t];
      // The comparison uses the saturated score, so among lags that all reach the upper limit the
      // smallest one is kept.
      const int32_t v = fx::Sat32(2 * s);
      if (v > b) {
        b = v;
        lag = t;
      }
    }
    *best = b;
    *bestLag = lag;
    return;
  }
  for (int32_t t = lagMin; t <= lagMax; ++t) {
    int64_t s = 0;
    int32_t j = 0;
#ifdef QORHS_SPEECH_SSE2
    if constexpr (simd::kVector<L>) {
      // Pair sums from the 16-bit multiply-add, widened to 64-bit lanes. A
      // pair sum lies in (-2^31, 2^31]; its one unrepresentable value 2^31
      // shows as -2^31, and a lag that meets it is summed by the scalar loop.
      __m128i acc = _mm_setzero_si128(), wrapped = _mm_setzero_si128();
      const __m128i minInt = _mm_set1_epi32(plat::fx::kMin32);
      for (; count - j >= 8; j += 8) {
        const __m128i m = _mm_madd_epi16(simd::Load(x + j), simd::Load(y + j - t));
        const __m128i sign = _mm_srai_epi32(m, 31);
        acc = _mm_add_epi64(acc, _mm_add_epi64(_mm_unpacklo_epi32(m, sign), _mm_unpackhi_epi32(m, sign)));
        wrapped = _mm_or_si128(wrapped, _mm_cmpeq_epi32(m, minInt));
      }
      // s is still 0 here, so resetting j makes the scalar loop below compute the whole lag again;
      // otherwise that loop only adds the samples after the last full block.
      if (_mm_movemask_epi8(wrapped) != 0) {
        j = 0;
      } else {
        alignas(16) int64_t lanes[2];
        _mm_store_si128(reinterpret_cast<__m128i*>(lanes), acc);
        s = lanes[0] + lanes[1];
      }
    }
#endif
    for (; j < count; ++j) s += static_cast<int32_t>(x[j]) * y[j - t];
    const int32_t v = fx::Sat32(2 * s);
    if (v > b) {
      b = v;
      lag = t;
    }
  }
  *best = b;
  *bestLag = lag;
}

QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, MaxAutocorrelationLag,
                         (const int16_t*, int32_t, int32_t, int32_t, int32_t*, int32_t*))
QORHS_SPEECH_INSTANTIATE(void, MaxForwardCorrelationLag,
                         (const int16_t*, int32_t, int32_t, int32_t, int32_t*, int32_t*))
QORHS_SPEECH_INSTANTIATE(void, MaxValueWithLag32, (const int32_t*, int32_t, int32_t, int32_t*, int32_t*))
QORHS_SPEECH_INSTANTIATE(void, MultiplyQ31Vectors, (const int32_t*, const int32_t*, int16_t*, int32_t))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, DotProductDecimated, (const int16_t*, const int16_t*, int32_t, int32_t*))
QORHS_SPEECH_INSTANTIATE(void, MaxCorrelationLagDecimated, (const int16_t*, int32_t, int32_t, int32_t, int32_t*, int32_t*))
QORHS_SPEECH_INSTANTIATE(void, SearchIntegerPitchLag,
                         (const int16_t*, const int16_t*, int32_t, int32_t, int32_t, int32_t*, int32_t*))

}  // namespace qorhs::speech
