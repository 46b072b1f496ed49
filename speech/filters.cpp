#include "speech/filters.h"

#include <algorithm>

#include "speech/fixed.h"
#include "speech/simd.h"
#include "speech/synthesis_blocked.h"
#include "speech/vector.h"

namespace qorhs::speech {

namespace {

// Low 32 bits of an exact sum, read as signed.
constexpr int32_t Wrap32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

// The all-pole recurrence shared by every synthesis form (order 10 unless
// given). Each x[n] is read before y[n] is written, so x == y filters in
// place. kSat clamps the outputs (and reports a clamp); otherwise the low 16
// bits are kept. The stored output is what feeds back. mem holds the last
// `order` outputs, oldest first.
// Order 10 with the past outputs held in registers. Only the low 32 bits of
// the sum reach the output, so the sum is formed modulo 2^32 (each product of
// two 16-bit values is exact in 32 bits).
template <bool kSat>
int32_t SynthesisRecurrence10(const int16_t* a, const int16_t* x, int16_t* y, int32_t count, int32_t shift,
                              const int16_t* mem) {
  // p1..p10: y[n-1] .. y[n-10].
  int32_t p1 = 0, p2 = 0, p3 = 0, p4 = 0, p5 = 0, p6 = 0, p7 = 0, p8 = 0, p9 = 0, p10 = 0;
  if (mem != nullptr) {
    p1 = mem[9]; p2 = mem[8]; p3 = mem[7]; p4 = mem[6]; p5 = mem[5];
    p6 = mem[4]; p7 = mem[3]; p8 = mem[2]; p9 = mem[1]; p10 = mem[0];
  }
  const int32_t c0 = a[0], c1 = a[1], c2 = a[2], c3 = a[3], c4 = a[4], c5 = a[5];
  const int32_t c6 = a[6], c7 = a[7], c8 = a[8], c9 = a[9], c10 = a[10];
  const uint32_t round = uint32_t{1} << (shift - 1);
  int32_t clamped = 0;
  for (int32_t n = 0; n < count; ++n) {
    // The newest output enters last, so the older terms overlap the
    // previous sample's latency.
    uint32_t acc = static_cast<uint32_t>(c0 * x[n]) + round;
    acc -= static_cast<uint32_t>(c10 * p10) + static_cast<uint32_t>(c9 * p9) + static_cast<uint32_t>(c8 * p8) +
           static_cast<uint32_t>(c7 * p7) + static_cast<uint32_t>(c6 * p6) + static_cast<uint32_t>(c5 * p5) +
           static_cast<uint32_t>(c4 * p4) + static_cast<uint32_t>(c3 * p3) + static_cast<uint32_t>(c2 * p2);
    acc -= static_cast<uint32_t>(c1 * p1);
    const int32_t v = static_cast<int32_t>(acc) >> shift;
    int16_t out;
    if constexpr (kSat) {
      out = fx::Sat16(v);
      clamped |= out != v ? 1 : 0;
    } else {
      out = fx::Low16(v);
    }
    y[n] = out;
    p10 = p9; p9 = p8; p8 = p7; p7 = p6; p6 = p5; p5 = p4; p4 = p3; p3 = p2; p2 = p1; p1 = out;
  }
  return clamped;
}

template <bool kSat>
int32_t SynthesisRecurrence(const int16_t* a, const int16_t* x, int16_t* y, int32_t count, int32_t shift,
                            const int16_t* mem, int32_t order = 10) {
  if (order == 10) return SynthesisRecurrence10<kSat>(a, x, y, count, shift, mem);
  const int64_t round = int64_t{1} << (shift - 1);
  int32_t clamped = 0;
  for (int32_t n = 0; n < count; ++n) {
    int64_t acc = static_cast<int64_t>(a[0]) * x[n] + round;
    for (int32_t j = 1; j <= order; ++j) {
      int32_t past = 0;
      if (n - j >= 0) {
        past = y[n - j];
      } else if (mem != nullptr) {
        past = mem[order + n - j];
      }
      acc -= static_cast<int64_t>(a[j]) * past;
    }
    const int32_t v = Wrap32(acc) >> shift;
    if constexpr (kSat) {
      const int16_t s = fx::Sat16(v);
      if (s != v) clamped = 1;
      y[n] = s;
    } else {
      y[n] = fx::Low16(v);
    }
  }
  return clamped;
}

}  // namespace

// --- kernels ---------------------------------------------------------------

// The vector levels run the recurrence in blocks of eight (same samples);
// an output placed inside the input ahead of it keeps the one-by-one order.
template <Level L>
void SynthesisFilterCoreAt(const int16_t* a, const int16_t* x, int16_t* y, int32_t count, int32_t shift) {
  if (simd::kVector<L> && SynthesisBlocked10<false>(a, x, y, count, shift, nullptr) >= 0) return;
  SynthesisRecurrence<false>(a, x, y, count, shift, nullptr);
}

template <Level L>
int32_t SynthesisFilterSatCoreAt(const int16_t* a, const int16_t* x, const int16_t* mem, int16_t* y, int32_t count,
                                 int32_t shift) {
  if (simd::kVector<L>) {
    const int32_t clamped = SynthesisBlocked10<true>(a, x, y, count, shift, mem);
    if (clamped >= 0) return clamped;
  }
  return SynthesisRecurrence<true>(a, x, y, count, shift, mem);
}

template <Level L>
void SynthesisFilterInPlaceCoreAt(const int16_t* a, const int16_t* x, const int16_t* mem, int16_t* y, int32_t count,
                                  int32_t shift) {
  if (simd::kVector<L> && SynthesisBlocked10<false>(a, x, y, count, shift, mem) >= 0) return;
  SynthesisRecurrence<false>(a, x, y, count, shift, mem);
}

namespace {
// The moving-average filter A(z) of any order in Q12: y[n] = low16((sum_j
// a[j] x[n-j] + 2048) >> 12), the sum wrapping at 32 bits; reads x[-order..].
void ResidualRecurrence(const int16_t* a, int32_t order, const int16_t* x, int16_t* y, int32_t count) {
  for (int32_t n = 0; n < count; ++n) {
    int64_t acc = 0;
    for (int32_t j = 0; j <= order; ++j) acc += static_cast<int64_t>(a[j]) * x[n - j];
    // Only bits 12..27 of the rounded sum reach the output.
    y[n] = fx::Low16(fx::WrapAdd32(Wrap32(acc), 2048) >> 12);
  }
}
}  // namespace

template <Level L>
void ResidualFilter40CoreAt(const int16_t* x, const int16_t* a, int16_t* y) {
#ifdef QORHS_SPEECH_SSE2
  if constexpr (simd::kVector<L>) {
    // Eight outputs at once: tap pairs (a[j], a[j+1]) against x[n-j], x[n-j-1]
    // through the 16-bit multiply-add (its one wrapping case is the same
    // number modulo 2^32), the eleventh tap on its own. Bits 12..27 of the
    // rounded sum are the output. Reads x[-10 .. 39] only, like the scalar form.
    // Blocks run only where y[0..39] lies clear of x[-10..39]; an overlapping
    // call keeps the scalar order, whose later outputs read earlier ones.
    __m128i pair[5];
    for (int32_t k = 0; k < 5; ++k)
      pair[k] = _mm_set1_epi32(static_cast<int32_t>(static_cast<uint16_t>(a[2 * k])) |
                               static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(a[2 * k + 1])) << 16));
    const __m128i last = _mm_set1_epi32(static_cast<int32_t>(static_cast<uint16_t>(a[10])));
    const __m128i r = _mm_set1_epi32(2048);
    const uintptr_t xs = reinterpret_cast<uintptr_t>(x - 10), xe = reinterpret_cast<uintptr_t>(x + 40);
    const uintptr_t ys = reinterpret_cast<uintptr_t>(y), ye = reinterpret_cast<uintptr_t>(y + 40);
    if (ye <= xs || xe <= ys) {
      for (int32_t n = 0; n < 40; n += 8) {
        __m128i lo = _mm_setzero_si128(), hi = _mm_setzero_si128();
        for (int32_t k = 0; k < 5; ++k) {
          const __m128i u = simd::Load(x + n - 2 * k), w = simd::Load(x + n - 2 * k - 1);
          lo = _mm_add_epi32(lo, _mm_madd_epi16(_mm_unpacklo_epi16(u, w), pair[k]));
          hi = _mm_add_epi32(hi, _mm_madd_epi16(_mm_unpackhi_epi16(u, w), pair[k]));
        }
        const __m128i z = simd::Load(x + n - 10);
        lo = _mm_add_epi32(lo, _mm_madd_epi16(_mm_unpacklo_epi16(z, _mm_setzero_si128()), last));
        hi = _mm_add_epi32(hi, _mm_madd_epi16(_mm_unpackhi_epi16(z, _mm_setzero_si128()), last));
        lo = _mm_srai_epi32(_mm_slli_epi32(_mm_add_epi32(lo, r), 4), 16);
        hi = _mm_srai_epi32(_mm_slli_epi32(_mm_add_epi32(hi, r), 4), 16);
        simd::Store(y + n, _mm_packs_epi32(lo, hi));
      }
      return;
    }
  }
#endif
  ResidualRecurrence(a, 10, x, y, 40);
}

template <Level L>
void SynthesisImpulseResponseCoreAt(const int16_t* a, int16_t* h, int32_t count, int32_t shift) {
  const int64_t round = int64_t{1} << (shift - 1);
  h[0] = a[0];
  for (int32_t i = 1; i < count; ++i) {
    int64_t acc = round;
    const int32_t order = i < 10 ? i : 10;
    for (int32_t j = 1; j <= order; ++j) acc -= static_cast<int64_t>(a[j]) * h[i - j];
    h[i] = fx::Low16(Wrap32(acc) >> shift);
  }
}

// --- synthesis primitives ----------------------------------------------------

namespace {
// Blocks of this length or more go to the level's kernel.
constexpr int32_t kKernelBlock = 12;

PrimitiveStatus CheckSynthesis(const int16_t* a, const void* x, const void* y, int32_t count, int32_t shift) {
  if (a == nullptr || x == nullptr || y == nullptr) return StatusNullPointer;
  if (count <= 0) return StatusBadSize;
  if (shift < 12 || shift > 13) return StatusBadScale;
  return StatusOk;
}
}  // namespace

template <Level L>
PrimitiveStatus SynthesisFilterAt(const int16_t* a, const int16_t* x, int16_t* y, int32_t count, int32_t shift,
                                  const int16_t* mem) {
  if (const PrimitiveStatus st = CheckSynthesis(a, x, y, count, shift); st != StatusOk) return st;
  const bool kernel = L != Level::Generic && count >= kKernelBlock;
  if (mem == nullptr) {
    if (kernel) {
      SynthesisFilterCoreAt<L>(a, x, y, count, shift);
    } else {
      SynthesisRecurrence<false>(a, x, y, count, shift, nullptr);
    }
    return StatusOk;
  }
  const int32_t clamped =
      kernel ? SynthesisFilterSatCoreAt<L>(a, x, mem, y, count, shift) : SynthesisRecurrence<true>(a, x, y, count, shift, mem);
  return clamped != 0 ? StatusOverflow : StatusOk;
}

template <Level L>
PrimitiveStatus SynthesisFilterInPlaceAt(const int16_t* a, int16_t* xy, int32_t count, int32_t shift, const int16_t* mem) {
  if (const PrimitiveStatus st = CheckSynthesis(a, xy, xy, count, shift); st != StatusOk) return st;
  const bool kernel = L != Level::Generic && count >= kKernelBlock;
  if (!kernel) {
    SynthesisRecurrence<false>(a, xy, xy, count, shift, mem);
  } else if (mem == nullptr) {
    SynthesisFilterCoreAt<L>(a, xy, xy, count, shift);
  } else {
    SynthesisFilterInPlaceCoreAt<L>(a, xy, mem, xy, count, shift);
  }
  return StatusOk;
}

template <Level L>
PrimitiveStatus SynthesisFilterInPlaceSatAt(const int16_t* a, int16_t* xy, int32_t count, int32_t shift,
                                            const int16_t* mem) {
  return SynthesisFilterAt<L>(a, xy, xy, count, shift, mem);
}

template <Level L>
PrimitiveStatus ResidualFilter40At(const int16_t* x, const int16_t* a, int16_t* y) {
  if (x == nullptr || a == nullptr || y == nullptr) return StatusNullPointer;
  ResidualFilter40CoreAt<L>(x, a, y);
  return StatusOk;
}

template <Level L>
PrimitiveStatus SynthesisImpulseResponseAt(const int16_t* a, int16_t* h, int32_t count, int32_t shift) {
  if (a == nullptr || h == nullptr) return StatusNullPointer;
  if (count <= 0) return StatusBadSize;
  if (shift < 12 || shift > 13) return StatusBadScale;
  if (L == Level::Generic || count < kKernelBlock) {
    SynthesisImpulseResponseCoreAt<L>(a, h, count, shift);
    return StatusOk;
  }
  // The filter kernel run on a unit impulse of amplitude 2^shift gives the
  // same samples: the first output is a[0], the later ones the recurrence.
  ZeroVector16At<L>(h, count);
  h[0] = static_cast<int16_t>(1 << shift);
  SynthesisFilterCoreAt<L>(a, h, h, count, shift);
  return StatusOk;
}

// --- any-order filters -----------------------------------------------------------

template <Level L>
PrimitiveStatus ResidualFilterAt(const int16_t* a, int32_t order, const int16_t* x, int16_t* y, int32_t count) {
  if (a == nullptr || x == nullptr || y == nullptr) return StatusNullPointer;
  const int32_t m = fx::ArgLow16(order);
  if (m <= 0 || count <= 0 || count < m) return StatusBadSize;
  // The sample index is a 16-bit counter: longer blocks are refused.
  if (count > kResidualFilterMaxCount) return StatusBadRange;
  if (m == 10 && count == 40) return ResidualFilter40At<L>(x, a, y);
  ResidualRecurrence(a, m, x, y, count);
  return StatusOk;
}

namespace {
// The any-order synthesis with a memory (outputs clamped, 12 on a clamp) or
// without one (outputs wrap); x == y filters in place.
PrimitiveStatus SynthesisAnyOrderRun(const int16_t* a, int32_t order, const int16_t* x, int16_t* y, int32_t count,
                                     const int16_t* mem) {
  if (mem == nullptr) {
    SynthesisRecurrence<false>(a, x, y, count, 12, nullptr, order);
    return StatusOk;
  }
  return SynthesisRecurrence<true>(a, x, y, count, 12, mem, order) != 0 ? StatusOverflow : StatusOk;
}
}  // namespace

template <Level L>
PrimitiveStatus SynthesisFilterAnyOrderAt(const int16_t* a, int32_t order, const int16_t* x, int16_t* y,
                                          int32_t count, const int16_t* mem) {
  if (a == nullptr || x == nullptr || y == nullptr) return StatusNullPointer;
  const int32_t m = fx::ArgLow16(order);
  if (count <= 0 || m <= 0) return StatusBadSize;
  if (m == 10) return SynthesisFilterAt<L>(a, x, y, count, 12, mem);
  return SynthesisAnyOrderRun(a, m, x, y, count, mem);
}

template <Level L>
PrimitiveStatus SynthesisFilterAnyOrderInPlaceAt(const int16_t* a, int32_t order, int16_t* xy, int32_t count,
                                                 const int16_t* mem) {
  if (a == nullptr || xy == nullptr) return StatusNullPointer;
  const int32_t m = fx::ArgLow16(order);
  if (count <= 0 || m <= 0) return StatusBadSize;
  if (m == 10) return SynthesisFilterInPlaceSatAt<L>(a, xy, count, 12, mem);
  return SynthesisAnyOrderRun(a, m, xy, xy, count, mem);
}

// --- high-pass filter ----------------------------------------------------------

template <Level L>
PrimitiveStatus HighPassFilterStateSizeAt(int32_t* size) {
  if (size == nullptr) return StatusNullPointer;
  *size = static_cast<int32_t>(sizeof(HighPassFilterState));
  return StatusOk;
}

template <Level L>
PrimitiveStatus HighPassFilterInitAt(const int16_t* coeffs, HighPassFilterState* state) {
  if (coeffs == nullptr || state == nullptr) return StatusNullPointer;
  state->y1 = 0;
  state->y2 = 0;
  state->x1 = 0;
  state->x2 = 0;
  state->a0 = coeffs[0];
  state->a1 = coeffs[1];
  state->a2 = coeffs[2];
  state->b0 = coeffs[3];
  state->b1 = coeffs[4];
  state->b2 = coeffs[5];
  return StatusOk;
}

namespace {

// y * c in double precision with the saturating operators: 2 hi(y) c, then
// plus twice the Q15 product of the 15-bit low part.
constexpr int32_t MulHiLo(int32_t y, int16_t c) {
  const int32_t hi = y >> 16;
  const int32_t lo = (y >> 1) & 0x7FFF;
  const int32_t p = fx::MultSat32(static_cast<int16_t>(hi), c);
  return fx::Sat32(static_cast<int64_t>(p) + 2 * ((lo * c) >> 15));
}

// One block of the biquad. The accumulator saturates at every addition in
// the order a1 y1, a2 y2, b0 x0, b1 x1, b2 x2 (so a full-scale input clamps
// instead of wrapping to the opposite sign).
void HighPassRun(int16_t* x, int32_t count, bool q12, HighPassFilterState* st) {
  int32_t y1 = st->y1, y2 = st->y2;
  int16_t x1 = st->x1, x2 = st->x2;
  for (int32_t n = 0; n < count; ++n) {
    const int16_t x0 = x[n];
    int32_t acc = MulHiLo(y1, st->a1);
    acc = plat::fx::SatAdd32(acc, MulHiLo(y2, st->a2));
    acc = fx::MacSat32(acc, x0, st->b0);
    acc = fx::MacSat32(acc, x1, st->b1);
    acc = fx::MacSat32(acc, x2, st->b2);
    int32_t yNew;
    int32_t out;
    if (q12) {
      yNew = plat::fx::SatShl32(acc, 3);
      out = yNew;
    } else {
      yNew = plat::fx::SatShl32(acc, 2);
      out = plat::fx::SatShl32(acc, 3);
    }
    x[n] = fx::Round16(out);
    y2 = y1;
    y1 = yNew;
    x2 = x1;
    x1 = x0;
  }
  st->y1 = y1;
  st->y2 = y2;
  st->x1 = x1;
  st->x2 = x2;
}

// The same biquad with the saturations taken off the feedback path: the four
// terms that do not depend on y[n-1] are summed ahead, and when the
// magnitudes of all five terms add up to at most 2^31 - 1 no partial sum of
// the chain can saturate, so one addition gives the chain's result. Otherwise
// the sample runs the chain.
void HighPassRunShort(int16_t* x, int32_t count, bool q12, HighPassFilterState* st) {
  int32_t y1 = st->y1, y2 = st->y2;
  int16_t x1 = st->x1, x2 = st->x2;
  const int16_t a1 = st->a1, a2 = st->a2, b0 = st->b0, b1 = st->b1, b2 = st->b2;
  auto magnitude = [](int64_t v) { return v < 0 ? -v : v; };
  for (int32_t n = 0; n < count; ++n) {
    const int16_t x0 = x[n];
    const int32_t m2 = MulHiLo(y2, a2);
    // Exact doubled products, as the multiply-accumulate adds them.
    const int64_t t0 = int64_t{2} * x0 * b0, t1 = int64_t{2} * x1 * b1, t2 = int64_t{2} * x2 * b2;
    const int64_t rest = int64_t{m2} + t0 + t1 + t2;
    const int64_t restMagnitude = magnitude(m2) + magnitude(t0) + magnitude(t1) + magnitude(t2);
    const int32_t m1 = MulHiLo(y1, a1);
    int32_t acc;
    if (magnitude(m1) + restMagnitude <= plat::fx::kMax32) {
      acc = static_cast<int32_t>(m1 + rest);
    } else {
      acc = plat::fx::SatAdd32(m1, m2);
      acc = fx::MacSat32(acc, x0, b0);
      acc = fx::MacSat32(acc, x1, b1);
      acc = fx::MacSat32(acc, x2, b2);
    }
    int32_t yNew;
    int32_t out;
    if (q12) {
      yNew = plat::fx::SatShl32(acc, 3);
      out = yNew;
    } else {
      yNew = plat::fx::SatShl32(acc, 2);
      out = plat::fx::SatShl32(acc, 3);
    }
    x[n] = fx::Round16(out);
    y2 = y1;
    y1 = yNew;
    x2 = x1;
    x1 = x0;
  }
  st->y1 = y1;
  st->y2 = y2;
  st->x1 = x1;
  st->x2 = x2;
}

// The biquad with 64-bit products and the saturation checks taken off the
// feedback path. MulHiLo ignores bit 0 of y, and for a coefficient other than
// -32768 it equals ((y & ~1) c >> 16) * 2 exactly: one product, no clamp.
// When the five terms' sum lies within +-2^28, both shifts fit 32 bits, and
// HighPassWideFits has shown from the coefficients that no partial sum of the
// chain can then have clamped: such a sample takes the sum as it is. Any
// other sample runs the chain itself, so every output and state word is the
// chain's. kFeedback: 3 for Q12 outputs, else 2.
constexpr int64_t kHighPassFastLimit = int64_t{1} << 28;

// Whether every partial sum of the chain stays within 32 bits whenever the
// full sum lies within +-2^28, for any state and input: bounding each term by
// its largest magnitude (2^16 |c| for a product with a 16-bit sample, 2^16
// |a| + 2 for a feedback term), the partial sums are bounded from either end.
bool HighPassWideFits(const HighPassFilterState& st) {
  if (st.a1 == -32768 || st.a2 == -32768) return false;
  auto bound = [](int16_t c) { return (int64_t{1} << 16) * (c < 0 ? -int64_t{c} : int64_t{c}); };
  const int64_t m1 = bound(st.a1) + 2, m2 = bound(st.a2) + 2;
  const int64_t t0 = bound(st.b0), t1 = bound(st.b1), t2 = bound(st.b2);
  const int64_t s3 = kHighPassFastLimit + t2;  // sum - t2
  const int64_t s2 = s3 + t1;                  // sum - t2 - t1
  const int64_t s1 = std::min(m1 + m2, s2 + t0);
  // The input terms are also summed in 32 bits: |b0 x0 + b1 x1 + b2 x2| < 2^31.
  const int64_t inputs = (t0 + t1 + t2) / 2;
  return s1 <= plat::fx::kMax32 && s2 <= plat::fx::kMax32 && s3 <= plat::fx::kMax32 && inputs <= plat::fx::kMax32;
}

template <int kFeedback>
void HighPassRunWide(int16_t* x, int32_t count, HighPassFilterState* st) {
  const int16_t b0 = st->b0, b1 = st->b1, b2 = st->b2;
  const int64_t c1 = st->a1, c2 = st->a2;
  int32_t y1 = st->y1, y2 = st->y2;
  int16_t x1 = st->x1, x2 = st->x2;
  // The copies of y1 and y2 that are multiplied, bit 0 cleared.
  int64_t m1Base = y1 & ~int32_t{1}, m2Base = y2 & ~int32_t{1};
  for (int32_t n = 0; n < count; ++n) {
    const int16_t x0 = x[n];
    const int64_t m2 = ((m2Base * c2) >> 16) * 2;
    const int64_t rest = m2 + int64_t{2} * (x0 * b0 + x1 * b1 + x2 * b2);
    const int64_t half = (m1Base * c1) >> 16;  // m1 / 2
    const int64_t m1 = half * 2;
    // The sum shifted for the feedback, the newest product entering last;
    // within 32 bits (a sum within +-2^28) it is the next y as it stands.
    constexpr int64_t kWideLimit = kHighPassFastLimit << kFeedback;
    int64_t restShifted = rest * (int64_t{1} << kFeedback);
    // Kept apart so the compiler does not fold it back into one sum that
    // waits on the newest product before its shift.
    __asm__("" : "+r"(restShifted));
    const int64_t wide = half * (int64_t{2} << kFeedback) + restShifted;
    int32_t yNew;
    int32_t out;
    if (static_cast<uint64_t>(wide + kWideLimit) < static_cast<uint64_t>(2 * kWideLimit)) {
      yNew = static_cast<int32_t>(wide);
      out = static_cast<int32_t>(wide * (int64_t{8} >> kFeedback));
      m2Base = m1Base;
      m1Base = wide;  // even
    } else {
      int32_t acc = plat::fx::SatAdd32(static_cast<int32_t>(m1), static_cast<int32_t>(m2));
      acc = fx::MacSat32(acc, x0, b0);
      acc = fx::MacSat32(acc, x1, b1);
      acc = fx::MacSat32(acc, x2, b2);
      yNew = plat::fx::SatShl32(acc, kFeedback);
      out = plat::fx::SatShl32(acc, 3);
      m2Base = m1Base;
      m1Base = yNew & ~int32_t{1};
    }
    x[n] = fx::Round16(out);
    y2 = y1;
    y1 = yNew;
    x2 = x1;
    x1 = x0;
  }
  st->y1 = y1;
  st->y2 = y2;
  st->x1 = x1;
  st->x2 = x2;
}

}  // namespace

template <Level L>
void HighPassFilterIir2CoreAt(int16_t* x, int32_t count, int32_t scaleCode, HighPassFilterState* state) {
  if constexpr (L == Level::Generic) {
    HighPassRun(x, count, scaleCode == 3, state);
  } else if (scaleCode == 2 && HighPassWideFits(*state)) {
    // The decoder's post-processing scale.
    HighPassRunWide<2>(x, count, state);
  } else {
    HighPassRunShort(x, count, scaleCode == 3, state);
  }
}

template <Level L>
PrimitiveStatus HighPassFilterIir2At(int16_t* x, int32_t count, int32_t shift, HighPassFilterState* state) {
  if (x == nullptr || state == nullptr) return StatusNullPointer;
  if (count <= 0) return StatusBadSize;
  if (shift < 12 || shift > 13) return StatusBadScale;
  if constexpr (L == Level::Generic) {
    HighPassRun(x, count, shift == 12, state);
  } else {
    HighPassFilterIir2CoreAt<L>(x, count, 15 - shift, state);
  }
  return StatusOk;
}

// --- pre-emphasis ----------------------------------------------------------------

namespace {
// dst[k] = sat16(src[k] - mult(c, src[k-1])), from the end so dst == src works.
void PreemphasisRun(const int16_t* src, int16_t* dst, int32_t c32, int32_t n, int16_t* mem) {
  const int16_t c = fx::ArgLow16(c32);
  const int16_t m = *mem;
  const int16_t last = src[n - 1];
  for (int32_t k = n - 1; k >= 1; --k) dst[k] = plat::fx::SatSub16(src[k], fx::Mult16(c, src[k - 1]));
  dst[0] = plat::fx::SatSub16(src[0], fx::Mult16(c, m));
  *mem = last;
}
}  // namespace

template <Level L>
void PreemphasisFilterCoreAt(const int16_t* src, int16_t* dst, int32_t c, int32_t n, int16_t* mem) {
  PreemphasisRun(src, dst, c, n, mem);
}

template <Level L>
void TiltFromImpulseResponseCoreAt(int16_t* x, int32_t c, int32_t n, int16_t* mem) {
#ifdef QORHS_SPEECH_SSE2
  if constexpr (simd::kVector<L>) {
    // In place from the end, eight at a time: each block reads x[k-1..k+6]
    // before any lower sample is written. mult(c, v) is bits 15..30 of the
    // product; its one overflow (2^30, from -32768 * -32768) reads as -32768
    // and becomes 32767.
    if (n >= 9) {
      const int16_t m = *mem;
      const int16_t last = x[n - 1];
      const int16_t c16 = fx::ArgLow16(c);
      const __m128i cv = _mm_set1_epi16(c16), top = _mm_set1_epi16(-32768);
      int32_t k = n - 8;
      for (; k >= 1; k -= 8) {
        const __m128i cur = simd::Load(x + k), prev = simd::Load(x + k - 1);
        __m128i r = _mm_or_si128(_mm_slli_epi16(_mm_mulhi_epi16(cv, prev), 1),
                                 _mm_srli_epi16(_mm_mullo_epi16(cv, prev), 15));
        r = _mm_xor_si128(r, _mm_cmpeq_epi16(r, top));
        simd::Store(x + k, _mm_subs_epi16(cur, r));
      }
      for (int32_t j = k + 7; j >= 1; --j) x[j] = plat::fx::SatSub16(x[j], fx::Mult16(c16, x[j - 1]));
      x[0] = plat::fx::SatSub16(x[0], fx::Mult16(c16, m));
      *mem = last;
      return;
    }
  }
#endif
  PreemphasisRun(x, x, c, n, mem);
}

template <Level L>
PrimitiveStatus PreemphasisFilterAt(int32_t g, const int16_t* x, int16_t* y, int32_t count, int16_t* mem) {
  if (x == nullptr || y == nullptr || mem == nullptr) return StatusNullPointer;
  if (count < 1) return StatusBadSize;
  if constexpr (L == Level::Generic) {
    PreemphasisRun(x, y, g, count, mem);
  } else {
    PreemphasisFilterCoreAt<L>(x, y, g, count, mem);
  }
  return StatusOk;
}

namespace {
// x[n] = low16(x[n] - ((x[n-1] * c) >> 15)), from the end: every product is
// exact and every result wraps (32767 - (-32768 * 26214 >> 15) = -6555 and
// 0 - (-32768 * -32768 >> 15) = -32768).
void PreemphasisWrapRun(int16_t* x, int32_t c32, int32_t n, int16_t* mem) {
  const int32_t c = fx::ArgLow16(c32);
  const int16_t m = *mem;
  const int16_t last = x[n - 1];
  for (int32_t k = n - 1; k >= 1; --k) x[k] = fx::Low16(x[k] - ((x[k - 1] * c) >> 15));
  x[0] = fx::Low16(x[0] - ((m * c) >> 15));
  *mem = last;
}

// The same recursion with each result clamped to 16 bits:
// x[n] = sat16(x[n] - low16((x[n-1] * c) >> 15)).
void PreemphasisClampRun(int16_t* x, int32_t c32, int32_t n, int16_t* mem) {
  const int32_t c = fx::ArgLow16(c32);
  const int16_t m = *mem;
  const int16_t last = x[n - 1];
  for (int32_t k = n - 1; k >= 1; --k) x[k] = plat::fx::SatSub16(x[k], fx::Low16((x[k - 1] * c) >> 15));
  x[0] = plat::fx::SatSub16(x[0], fx::Low16((m * c) >> 15));
  *mem = last;
}
}  // namespace

// The generic member wraps each result; the processor-level members clamp
// it. The two agree wherever the difference stays within 16 bits. The
// post-filter's tilt step keeps the saturating arithmetic of G.729 through
// its own kernel.
template <Level L>
PrimitiveStatus PreemphasisInPlaceAt(int32_t c, int16_t* x, int32_t len, int16_t* mem) {
  if (x == nullptr || mem == nullptr) return StatusNullPointer;
  if (len <= 0) return StatusBadSize;
  if constexpr (L == Level::Generic) {
    PreemphasisWrapRun(x, c, len, mem);
  } else {
    PreemphasisClampRun(x, c, len, mem);
  }
  return StatusOk;
}

// --- instantiation and dispatchers -------------------------------------------------

QORHS_SPEECH_INSTANTIATE(void, SynthesisFilterCore, (const int16_t*, const int16_t*, int16_t*, int32_t, int32_t))
QORHS_SPEECH_INSTANTIATE(int32_t, SynthesisFilterSatCore,
                         (const int16_t*, const int16_t*, const int16_t*, int16_t*, int32_t, int32_t))
QORHS_SPEECH_INSTANTIATE(void, SynthesisFilterInPlaceCore,
                         (const int16_t*, const int16_t*, const int16_t*, int16_t*, int32_t, int32_t))
QORHS_SPEECH_INSTANTIATE(void, ResidualFilter40Core, (const int16_t*, const int16_t*, int16_t*))
QORHS_SPEECH_INSTANTIATE(void, SynthesisImpulseResponseCore, (const int16_t*, int16_t*, int32_t, int32_t))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, SynthesisFilter,
                         (const int16_t*, const int16_t*, int16_t*, int32_t, int32_t, const int16_t*))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, SynthesisFilterInPlace, (const int16_t*, int16_t*, int32_t, int32_t, const int16_t*))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, SynthesisFilterInPlaceSat,
                         (const int16_t*, int16_t*, int32_t, int32_t, const int16_t*))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, ResidualFilter40, (const int16_t*, const int16_t*, int16_t*))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, SynthesisImpulseResponse, (const int16_t*, int16_t*, int32_t, int32_t))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, ResidualFilter, (const int16_t*, int32_t, const int16_t*, int16_t*, int32_t))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, SynthesisFilterAnyOrder,
                         (const int16_t*, int32_t, const int16_t*, int16_t*, int32_t, const int16_t*))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, SynthesisFilterAnyOrderInPlace,
                         (const int16_t*, int32_t, int16_t*, int32_t, const int16_t*))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, HighPassFilterStateSize, (int32_t*))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, HighPassFilterInit, (const int16_t*, HighPassFilterState*))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, HighPassFilterIir2, (int16_t*, int32_t, int32_t, HighPassFilterState*))
QORHS_SPEECH_INSTANTIATE(void, HighPassFilterIir2Core, (int16_t*, int32_t, int32_t, HighPassFilterState*))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, PreemphasisFilter, (int32_t, const int16_t*, int16_t*, int32_t, int16_t*))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, PreemphasisInPlace, (int32_t, int16_t*, int32_t, int16_t*))
QORHS_SPEECH_INSTANTIATE(void, PreemphasisFilterCore, (const int16_t*, int16_t*, int32_t, int32_t, int16_t*))
QORHS_SPEECH_INSTANTIATE(void, TiltFromImpulseResponseCore, (int16_t*, int32_t, int32_t, int16_t*))

PrimitiveStatus SynthesisFilter(const int16_t* a, const int16_t* x, int16_t* y, int32_t count, int32_t shift,
                                const int16_t* mem) {
  return Dispatch(SynthesisFilterVariants, a, x, y, count, shift, mem);
}
PrimitiveStatus SynthesisFilterInPlace(const int16_t* a, int16_t* xy, int32_t count, int32_t shift, const int16_t* mem) {
  return Dispatch(SynthesisFilterInPlaceVariants, a, xy, count, shift, mem);
}
PrimitiveStatus SynthesisFilterInPlaceSat(const int16_t* a, int16_t* xy, int32_t count, int32_t shift,
                                          const int16_t* mem) {
  return Dispatch(SynthesisFilterInPlaceSatVariants, a, xy, count, shift, mem);
}
PrimitiveStatus ResidualFilter40(const int16_t* x, const int16_t* a, int16_t* y) {
  return Dispatch(ResidualFilter40Variants, x, a, y);
}
PrimitiveStatus SynthesisImpulseResponse(const int16_t* a, int16_t* h, int32_t count, int32_t shift) {
  return Dispatch(SynthesisImpulseResponseVariants, a, h, count, shift);
}
PrimitiveStatus ResidualFilter(const int16_t* a, int32_t order, const int16_t* x, int16_t* y, int32_t count) {
  return Dispatch(ResidualFilterVariants, a, order, x, y, count);
}
PrimitiveStatus SynthesisFilterAnyOrder(const int16_t* a, int32_t order, const int16_t* x, int16_t* y, int32_t count,
                                        const int16_t* mem) {
  return Dispatch(SynthesisFilterAnyOrderVariants, a, order, x, y, count, mem);
}
PrimitiveStatus SynthesisFilterAnyOrderInPlace(const int16_t* a, int32_t order, int16_t* xy, int32_t count,
                                               const int16_t* mem) {
  return Dispatch(SynthesisFilterAnyOrderInPlaceVariants, a, order, xy, count, mem);
}
PrimitiveStatus HighPassFilterStateSize(int32_t* size) { return Dispatch(HighPassFilterStateSizeVariants, size); }
PrimitiveStatus HighPassFilterInit(const int16_t* coeffs, HighPassFilterState* state) {
  return Dispatch(HighPassFilterInitVariants, coeffs, state);
}
PrimitiveStatus HighPassFilterIir2(int16_t* x, int32_t count, int32_t shift, HighPassFilterState* state) {
  return Dispatch(HighPassFilterIir2Variants, x, count, shift, state);
}
PrimitiveStatus PreemphasisFilter(int32_t g, const int16_t* x, int16_t* y, int32_t count, int16_t* mem) {
  return Dispatch(PreemphasisFilterVariants, g, x, y, count, mem);
}
PrimitiveStatus PreemphasisInPlace(int32_t c, int16_t* x, int32_t len, int16_t* mem) {
  return Dispatch(PreemphasisInPlaceVariants, c, x, len, mem);
}

}  // namespace qorhs::speech
