/*
 * Derives linear prediction coefficients from samples in fixed point: lag sums first, then an
 * optional lag window, then a Levinson-Durbin recursion. The autocorrelation primitives normalise
 * by the lag 0 energy and scale the other lags to match, which keeps the ratios the recursion
 * needs. The backward path instead windows 145 samples and combines two sets of lag sums with a
 * decaying memory owned by the caller. Vector and scalar lag sums add modulo 2^32, so they agree
 * whatever the order of the additions. The public functions forward to bodies templated on the
 * processor level, which hold the argument checks.
 */
#include "speech/lpc.h"

#include <cstring>

#include "speech/correlation_aligned.h"
#include "speech/energy.h"
#include "speech/fixed.h"
#include "speech/simd.h"
#include "speech/tables_lpc.h"
#include "speech/vector.h"

namespace qorhs::speech {

namespace {

constexpr int32_t Wrap32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

// v << s saturated to 32 bits, for an exact 64-bit v and 0 <= s (larger
// counts clamp: any non-zero value saturates).
constexpr int32_t SatShl64To32(int64_t v, int32_t s) {
  if (s <= 0) return fx::Sat32(v);
  if (v == 0) return 0;
  if (s >= 32) return v > 0 ? plat::fx::kMax32 : plat::fx::kMin32;
  // Comparing with the limit shifted down decides the overflow before the product is formed, so
  // the multiplication below stays in range.
  if (v > (int64_t{plat::fx::kMax32} >> s)) return plat::fx::kMax32;
  if (v < (int64_t{plat::fx::kMin32} >> s)) return plat::fx::kMin32;
  return static_cast<int32_t>(v * (int64_t{1} << s));
}

// Double-precision product 2 (hi(u) hi(v) + (hi(u) lo(v) >> 15) + (lo(u) hi(v) >> 15)),
// modulo 2^32 (-1.0 times -1.0 gives -2^31).
constexpr int32_t MpyDp(int32_t u, int32_t v) {
  // Each factor splits into a signed high half and the 15 bits below it; the lowest bit and the
  // low by low product are dropped. 0.5 times 0.5 in Q31 is 2 * 16384 * 16384 = 2^29, or 0.25.
  const int64_t hu = u >> 16, hv = v >> 16, lu = (u >> 1) & 0x7FFF, lv = (v >> 1) & 0x7FFF;
  return Wrap32(2 * (hu * hv + ((hu * lv) >> 15) + ((lu * hv) >> 15)));
}

// num / den in Q31 for 0 <= num and a normalised den, by a Newton step on
// the reciprocal of den's high half.
int32_t Div32(int32_t num, int32_t den) {
  // A normalised den has a high half of at least 16384, so the first estimate is at most 32766 and
  // fits in 16 bits. It approximates 1 / den in Q14.
  const int32_t dh = den >> 16;
  const int32_t dl = (den >> 1) & 0x7FFF;
  const int32_t approx = fx::Low16(0x1FFF8000 / dh);
  // This is 2 - den * approx in Q30, the correction factor of the Newton step.
  const int32_t e = Wrap32(int64_t{0x7FFFFFFF} - 2 * int64_t{approx} * dh - 2 * ((int64_t{dl} * approx) >> 15));
  const int32_t eh = e >> 16;
  const int32_t el = (e >> 1) & 0x7FFF;
  const int32_t inv = Wrap32(int64_t{eh} * approx + ((int64_t{el} * approx) >> 15));
  const int32_t ih = fx::Low16(inv >> 15);
  const int32_t il = inv & 0x7FFF;
  const int32_t nh = num >> 16;
  const int32_t nl = (num >> 1) & 0x7FFF;
  const int32_t q = Wrap32(int64_t{ih} * nh + ((int64_t{nl} * ih) >> 15) + ((int64_t{nh} * il) >> 15));
  // The quotient is in Q28 before this shift. For num = 2^29 and den = 2^30 it returns 1073741816,
  // just under 0.5 in Q31. The shift wraps, so num has to be smaller than den.
  return fx::WrapShl32(q, 3);
}

// Lag sum R(L) = sum_{j<n-L} x[L+j] x[j] modulo 2^32. The vector form adds
// product pairs with the 16-bit multiply-add, whose one wrapping case
// ((-32768)^2 twice) is the same number modulo 2^32.
template <Level L>
int32_t LagSumWrap(const int16_t* x, int32_t n, int32_t lag) {
  // The sum is unsigned because its overflow is defined as wrapping, which a signed sum would not
  // give.
  uint32_t s = 0;
  int32_t j = 0;
#ifdef QORHS_SPEECH_SSE2
  if constexpr (simd::kVector<L>) {
    __m128i acc = _mm_setzero_si128();
    for (; j + 8 <= n - lag; j += 8) acc = _mm_add_epi32(acc, _mm_madd_epi16(simd::Load(x + lag + j), simd::Load(x + j)));
    // Folds the four partial sums into one: first the two halves are added, then the two
    // neighbours.
    acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, 0x4E));
    acc = _mm_add_epi32(acc, _mm_shuffle_epi32(acc, 0xB1));
    s = static_cast<uint32_t>(_mm_cvtsi128_si32(acc));
  }
#endif
  // Adds the products left over from the blocks of eight, or all of them at a level without
  // vectors.
  for (; j < n - lag; ++j) s += static_cast<uint32_t>(static_cast<int32_t>(x[lag + j]) * x[j]);
  return static_cast<int32_t>(s);
}

// LagSumWrap of lags lag .. lag + count - 1 into sums[0 .. count - 1]. The
// processor levels take four lags at once over the blocks all four have,
// sharing the load of x[j] and reducing the four sums together; each lag
// then adds its own remaining products.
template <Level L>
void LagSumsWrap(const int16_t* x, int32_t n, int32_t lag, int32_t count, int32_t* sums) {
  int32_t i = 0;
#ifdef QORHS_SPEECH_SSE2
  if constexpr (simd::kVector<L>) {
    for (; count - i >= 4; i += 4) {
      const int32_t l = lag + i;
      __m128i acc[4] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
      int32_t j = 0;
      // The bound is that of the longest of the four lags, which has the fewest products, so no
      // load passes x[n - 1]. With n = 40 and l = 1 the blocks stop at j = 32; lag 1 then adds 7
      // more products and lag 4 adds 4.
      for (; j + 8 <= n - (l + 3); j += 8) {
        const __m128i xj = simd::Load(x + j);
        for (int32_t q = 0; q < 4; ++q) acc[q] = _mm_add_epi32(acc[q], _mm_madd_epi16(simd::Load(x + l + q + j), xj));
      }
      // Interleaving the accumulators before adding leaves the four totals in lag order in one
      // register, so part[q] belongs to lag l + q.
      const __m128i s01 = _mm_add_epi32(_mm_unpacklo_epi32(acc[0], acc[1]), _mm_unpackhi_epi32(acc[0], acc[1]));
      const __m128i s23 = _mm_add_epi32(_mm_unpacklo_epi32(acc[2], acc[3]), _mm_unpackhi_epi32(acc[2], acc[3]));
      alignas(16) int32_t part[4];
      _mm_store_si128(reinterpret_cast<__m128i*>(part), _mm_add_epi32(_mm_unpacklo_epi64(s01, s23), _mm_unpackhi_epi64(s01, s23)));
      for (int32_t q = 0; q < 4; ++q) {
        uint32_t s = static_cast<uint32_t>(part[q]);
        for (int32_t k = j; k < n - (l + q); ++k) s += static_cast<uint32_t>(static_cast<int32_t>(x[l + q + k]) * x[k]);
        sums[i + q] = static_cast<int32_t>(s);
      }
    }
  }
#endif
  // Takes the up to three lags left after the groups of four, or all lags at a level without
  // vectors.
  for (; i < count; ++i) sums[i] = LagSumWrap<L>(x, n, lag + i);
}

}  // namespace

// --- autocorrelation kernels ---------------------------------------------------

template <Level L>
void AutocorrelationLagsCoreAt(const int16_t* x, int32_t n, int32_t* out, int32_t count, int32_t shift, int32_t start) {
  // Both branches give the same numbers. The sum wraps first and only the shift saturates, so
  // out[i] holds lag start + i after both steps.
  if constexpr (!simd::kVector<L>) {
    for (int32_t i = 0; i < count; ++i) out[i] = plat::fx::SatShl32(LagSumWrap<L>(x, n, start + i), shift);
    return;
  }
  if (count <= 0) return;
  LagSumsWrap<L>(x, n, start, count, out);
  for (int32_t i = 0; i < count; ++i) out[i] = plat::fx::SatShl32(out[i], shift);
}

// Here m is the number of lag 1 products, one less than the number of samples. At least one lag is
// computed, so out needs room for one value even when count is 0.
template <Level L>
void AutocorrelationLagsAlignedAt(const int16_t* x, int32_t m, int32_t* out, int32_t count, int32_t shift) {
  // Lag 1 has m products over the n = m + 1 samples of the copy.
  const int32_t lags = count < 1 ? 1 : count;
  LagSumsWrap<L>(x, m + 1, 1, lags, out);
  for (int32_t i = 0; i < lags; ++i) out[i] = plat::fx::SatShl32(out[i], shift);
}

template <Level L>
void AutocorrelationLagsWrapAt(const int16_t* x, int32_t n, int32_t* out, int32_t count, int32_t shift, int32_t start) {
  if (count <= 0) return;
  constexpr int32_t kAlignedMax = 384;
  if constexpr (L == Level::Ssse3 || L == Level::Sse41 || L == Level::Avx) {
    // Only a run from lag 1 over at most 384 samples fits the copy buffer and the aligned kernels,
    // which have lag 1 as their first lag. Other calls go to the core function, and n >= 1 keeps n
    // - 1 from being negative.
    if (start == 1 && n >= 1 && n <= kAlignedMax) {
      alignas(16) int16_t copy[kAlignedMax];
      std::memcpy(copy, x, static_cast<size_t>(n) * sizeof(int16_t));
      if constexpr (L == Level::Ssse3) {
        // The aligned kernel shifts without saturation: take its plain sums
        // and apply the saturating shift here.
        AutocorrelationLag1ShiftCoreAt<L>(copy, n - 1, out, count, 0);
        for (int32_t i = 0; i < count; ++i) out[i] = plat::fx::SatShl32(out[i], shift);
      } else {
        AutocorrelationLagsAlignedAt<L>(copy, n - 1, out, count, shift);
      }
      return;
    }
  }
  AutocorrelationLagsCoreAt<L>(x, n, out, count, shift, start);
}

// Lag i goes to out[i] and out[0] is left to the caller, unlike the kernels that write their first
// lag to out[0]. The sum is exact in 64 bits, so saturation and rounding act on the true value.
template <Level L>
void AutocorrelationLagsRounded16At(const int16_t* x, int32_t n, int16_t* out, int32_t count, int32_t shift) {
  for (int32_t i = 1; i < count; ++i) {
    int64_t c = 0;
    for (int32_t j = 0; j < n - i; ++j) c += static_cast<int32_t>(x[i + j]) * x[j];
    out[i] = fx::Round16(SatShl64To32(c, shift));
  }
}

template <Level L>
void ApplyWindowAt(const int16_t* x, const int16_t* w, int16_t* y, int32_t count, int32_t shift) {
  // The mask keeps the shift count in 0..31.
  const int32_t s = shift & 31;
  for (int32_t i = 0; i < count; ++i) y[i] = fx::Low16((static_cast<int32_t>(x[i]) * w[i]) >> s);
}

// Reads backwards from x, so count - 1 samples must exist before it. Every lag sums n products,
// where the kernels above use n - lag.
template <Level L>
void AutocorrelationLags32At(const int16_t* x, int32_t n, int32_t* r, int32_t count) {
  for (int32_t k = 0; k < count; ++k) {
    int64_t s = 0;
    for (int32_t j = 0; j < n; ++j) s += static_cast<int32_t>(x[j]) * x[j - k];
    r[k] = fx::Sat32(s);
  }
}

template <Level L>
void AutocorrelationLags32WrapAt(const int16_t* x, int32_t n, int32_t* r, int32_t count) {
  AutocorrelationLags32At<L>(x, n, r, count);
}

// Fills r[1] to r[m - 1] and leaves r[0] alone. The shift drops high bits instead of saturating.
template <Level L>
void AutocorrelationLagsShiftedAt(const int16_t* x, int32_t* r, int32_t shift, int32_t m, int32_t n) {
  // As an unsigned number a negative shift is also 32 or more, so it too yields zeros.
  const uint32_t s = static_cast<uint32_t>(shift);
  for (int32_t k = 1; k < m; ++k) {
    const int32_t sum = LagSumWrap<L>(x, n, k);
    r[k] = s >= 32 ? 0 : static_cast<int32_t>(static_cast<uint32_t>(sum) << s);
  }
}

// Lag k reads b ahead of a, so b needs n + count - 1 samples. The sum and its doubling wrap.
template <Level L>
void CrossCorrelationLagsDoubledAt(const int16_t* a, const int16_t* b, int32_t n, int32_t* out, int32_t count,
                                   void* /*scratch*/) {
  for (int32_t k = 0; k < count; ++k) {
    uint32_t s = 0;
    for (int32_t j = 0; j < n; ++j) s += static_cast<uint32_t>(static_cast<int32_t>(a[j]) * b[j + k]);
    out[k] = static_cast<int32_t>(s << 1);
  }
}

// Saturates at every addition, so the result depends on the order of j and the loop cannot be
// split into partial sums without changing it.
template <Level L>
void CrossCorrelationLagsDoubledSatAt(const int16_t* a, const int16_t* b, int32_t n, int32_t* out, int32_t count,
                                      void* /*scratch*/) {
  for (int32_t k = 0; k < count; ++k) {
    int32_t s = 0;
    for (int32_t j = 0; j < n; ++j) s = plat::fx::SatAdd32(s, static_cast<int32_t>(a[j]) * b[j + k]);
    out[k] = plat::fx::SatAdd32(s, s);
  }
}

// --- autocorrelation primitives ---------------------------------------------------

template <Level L>
PrimitiveStatus AutocorrelationAt(const int16_t* x, int32_t n, int32_t* r, int32_t count, int32_t* norm) {
  if (x == nullptr || r == nullptr || norm == nullptr) return StatusNullPointer;
  if (n < 1 || count < 1) return StatusBadSize;
  int32_t e = 0;
  DotProductScaledAt<L>(x, x, n, &e, 0);
  // Above this limit 2e + 1 would no longer fit in 32 bits. The return comes before r and norm are
  // written.
  if (e > 0x3FFFFFFF) return StatusOverflow;
  // The added 1 keeps d positive for silence. An energy of 1000 gives d = 2001, s = 20 and r[0] =
  // 2001 * 2^20.
  const int32_t d = 2 * e + 1;
  const int32_t s = fx::Norm32(d);
  r[0] = d << s;
  *norm = s;
  // The lag sums are not doubled as the energy was, so they take one more shift to reach the same
  // scale.
  if (count > 1) AutocorrelationLagsWrapAt<L>(x, n, r + 1, count - 1, s + 1, 1);
  return StatusOk;
}

template <Level L>
PrimitiveStatus AutocorrelationNorm16At(const int16_t* x, int32_t n, int16_t* r16, int32_t count, int32_t* norm) {
  if (x == nullptr || r16 == nullptr || norm == nullptr) return StatusNullPointer;
  if (n < 1 || count < 1) return StatusBadSize;
  int32_t e = 0;
  SumOfSquaresSatAt<L>(x, n, 0, &e);
  // Unlike AutocorrelationAt, a large energy is clamped instead of reported, so loud input still
  // returns StatusOk.
  int32_t d = e > 0x3FFFFFFF ? plat::fx::kMax32 : 2 * e;
  int32_t s = 0;
  // Silence skips the normalisation and gives norm 0 with all lags zero.
  if (d != 0) {
    s = fx::Norm32(d);
    d <<= s;
  }
  *norm = s;
  r16[0] = fx::Round16(d);
  // Passes r16 itself, not r16 + 1, because the callee starts writing at index 1.
  if (count > 1) AutocorrelationLagsRounded16At<L>(x, n, r16, count, s + 1);
  return StatusOk;
}

// Scales r in place, r[0] included, so a second call would apply the window twice. The count may
// not exceed the 12 factors used here.
template <Level L>
PrimitiveStatus ApplyLagWindowAt(int32_t* r, int32_t count) {
  if (r == nullptr) return StatusNullPointer;
  if (count <= 0) return StatusBadSize;
  if (count > 12) return StatusBadRange;
  for (int32_t i = 0; i < count; ++i) r[i] = MpyDp(r[i], kLagWindow12[i]);
  return StatusOk;
}

// Each call advances mem by one step, so it must run once per block and in order.
template <Level L>
PrimitiveStatus BackwardLpcAutocorrelationAt(const int16_t* x, int32_t* r, BackwardLpcMemory* mem) {
  if (x == nullptr || r == nullptr || mem == nullptr) return StatusNullPointer;
  constexpr int32_t kLags = 31;
  alignas(16) int16_t w[145];
  alignas(16) int32_t recursive[kLags];
  alignas(16) int32_t recent[kLags];
  ApplyWindowAt<L>(x, kBackwardLpcWindow, w, 145, 15);
  // The 30 samples before each start are the history that lags up to 30 reach back to. The two
  // runs cover w[30..109] and w[110..144] without overlap.
  AutocorrelationLags32WrapAt<L>(w + 30, 80, recursive, kLags);
  AutocorrelationLags32WrapAt<L>(w + 110, 35, recent, kLags);
  for (int32_t k = 0; k < kLags; ++k) {
    // Decay the memory by 0.31640625 (10368 in Q15), double precision.
    const int32_t m = mem->lag[k];
    const int64_t decayed = 2 * (int64_t{m >> 16} * 10368 + ((int64_t{(m >> 1) & 0x7FFF} * 10368) >> 15));
    // Only the older run enters the memory; the recent run is added to the output alone.
    mem->lag[k] = fx::Sat32(recursive[k] + decayed);
    const int32_t v = fx::Sat32(int64_t{recent[k]} + mem->lag[k]);
    // The cap leaves a spare bit above the sum. It acts on the positive side only.
    r[k] = v > 0x3FFFFFFF ? 0x3FFFFFFF : v;
  }
  return StatusOk;
}

// Has to run before the first BackwardLpcAutocorrelationAt call, which reads the lags left in mem.
template <Level L>
PrimitiveStatus BackwardLpcStateResetAt(BackwardLpcMemory* mem) {
  if (mem == nullptr) return StatusNullPointer;
  std::memset(mem, 0, sizeof(*mem));
  return StatusOk;
}

// Reports the size in bytes, so a caller can provide the storage and then reset it.
template <Level L>
PrimitiveStatus BackwardLpcStateSizeAt(int32_t* size) {
  if (size == nullptr) return StatusNullPointer;
  *size = static_cast<int32_t>(sizeof(BackwardLpcMemory));
  return StatusOk;
}

// --- Levinson-Durbin ------------------------------------------------------------

template <Level L>
void LevinsonDurbinCorrelationSumAt(const int32_t* r, const int32_t* alpha, int32_t i, int32_t* sum) {
  // Forms the sum of r[j] times coefficient i + 1 - j, where alpha[0] is the first coefficient.
  // Alpha is in Q27, so the result is 4 bits below the scale of r.
  uint32_t s = 0;
  for (int32_t j = 1; j <= i; ++j) s += static_cast<uint32_t>(MpyDp(r[j], alpha[i - j]));
  *sum = static_cast<int32_t>(s);
}

template <Level L>
void LevinsonDurbinUpdateAt(const int32_t* alpha, int32_t* next, int32_t k, int32_t i) {
  // The caller passes k already halved, so these two lines yield its high 16 bits and the 15 bits
  // below them.
  const int64_t kh = fx::Low16(k >> 15);
  const int64_t kl = k & 0x7FFF;
  for (int32_t j = 0; j < i; ++j) {
    // Reads the coefficients in mirrored order, so next must not be the same array as alpha: later
    // steps still need the old values.
    const int32_t v = alpha[i - 1 - j];
    const int64_t vh = v >> 16, vl = (v >> 1) & 0x7FFF;
    const int32_t p = Wrap32(2 * (kh * vh + ((kh * vl) >> 15) + ((kl * vh) >> 15)));
    next[j] = fx::WrapAdd32(alpha[j], p);
  }
}

template <Level L>
void LevinsonDurbinCopyAt(const int32_t* src, int32_t* dst, int32_t count) {
  for (int32_t j = 0; j < count; ++j) dst[j] = src[j];
}

template <Level L>
void LevinsonDurbinToQ12At(const int32_t* alpha, int16_t* out, int32_t count) {
  // Converts Q27 to Q12 with rounding: 1.0 is 2^27 and becomes 4096. Results beyond 16 bits
  // saturate.
  for (int32_t j = 0; j < count; ++j) out[j] = fx::Sat16(fx::WrapAdd32(alpha[j], 0x4000) >> 15);
}

// Results go to a, rc and err only after the last order, so a failing status leaves all three as
// they were.
template <Level L>
PrimitiveStatus LevinsonDurbinAt(const int32_t* r, int32_t order, int16_t* a, int16_t* rc, int16_t* err) {
  if (r == nullptr || a == nullptr || rc == nullptr || err == nullptr) return StatusNullPointer;
  if (order < 1 || order > 30) return StatusBadRange;
  const int32_t r0 = r[0];
  // A smaller r[0] has a high half of zero or a tiny negative value, which Div32 cannot use as a
  // divisor.
  if (plat::fx::SatAbs32(r0) < 65536) return StatusOverflow;

  // The coefficients are kept in Q27, which leaves room for magnitudes up to 16. The size 30 is
  // the upper limit of order.
  alignas(16) int32_t cur[30];
  alignas(16) int32_t next[30];
  int16_t refl[30];

  // Order 1.
  int32_t k = Div32(plat::fx::SatAbs32(r[1]), r0);
  if (r[1] > 0) k = plat::fx::WrapNeg32(k);
  refl[0] = static_cast<int16_t>(k >> 16);
  cur[0] = k >> 4;
  // The prediction error shrinks by the factor 1 - k^2. It is then normalised for the next
  // division, and alpExp remembers the shift.
  int32_t alpha = MpyDp(r0, fx::WrapSub32(0x7FFFFFFF, MpyDp(k, k)));
  int32_t alpExp = 0;
  if (alpha != 0) {
    alpExp = fx::Norm32(alpha);
    alpha = fx::WrapShl32(alpha, alpExp);
  }

  for (int32_t m = 2; m <= order; ++m) {
    // After normalisation only a zero alpha is this small, so the recursion stops when no
    // prediction error is left to divide by.
    if (plat::fx::SatAbs32(alpha) < 65536) return StatusOverflow;
    int32_t s = 0;
    LevinsonDurbinCorrelationSumAt<L>(r, cur, m - 1, &s);
    // The shift by 4 brings the Q27 products to the scale of r before the newest lag is added.
    s = fx::WrapAdd32(fx::WrapShl32(s, 4), r[m]);
    k = Div32(plat::fx::SatAbs32(s), alpha);
    if (s > 0) k = plat::fx::WrapNeg32(k);
    // Alpha was scaled up by 2^alpExp, so the quotient is too small by that factor until this
    // shift restores it.
    k = plat::fx::SatShl32(k, alpExp);  // counts of 31 or more clamp
    const int16_t kh = static_cast<int16_t>(k >> 16);
    refl[m - 1] = kh;
    // 32750 in Q15 is about 0.9995. A reflection coefficient this close to 1 makes the synthesis
    // filter nearly unstable, so the recursion gives up.
    if (plat::fx::SatAbs16(kh) > 32750) return StatusOverflow;
    LevinsonDurbinUpdateAt<L>(cur, next, k >> 1, m - 1);
    // The newest coefficient is the reflection coefficient itself, moved from Q31 to Q27.
    next[m - 1] = k >> 4;
    const int32_t kk = plat::fx::SatAbs32(MpyDp(k, k));
    alpha = MpyDp(alpha, 0x7FFFFFFF - kk);
    if (alpha != 0) {
      const int32_t j = fx::Norm32(alpha);
      alpha = fx::WrapShl32(alpha, j);
      // The shifts add up over the orders; the final shift by alpExp + 16 undoes them all and
      // keeps the high half as err.
      alpExp += j;
    }
    LevinsonDurbinCopyAt<L>(next, cur, m);
  }

  *err = fx::Low16(fx::Shr32(alpha, alpExp + 16));
  // The leading coefficient is 1.0 in Q12; the order computed ones follow, so a needs order + 1
  // entries.
  a[0] = 4096;
  LevinsonDurbinToQ12At<L>(cur, a + 1, order);
  CopyVector16At<L>(refl, rc, order);
  return StatusOk;
}

// Runs the full recursion at order 10 with a local rc and hands out the first two reflection
// coefficients. On failure rc2 stays unchanged; the other pointers are checked by
// LevinsonDurbinAt.
template <Level L>
PrimitiveStatus LevinsonDurbin10At(const int32_t* r, int16_t* a, int16_t* rc2, int16_t* err) {
  if (rc2 == nullptr) return StatusNullPointer;
  int16_t rc[10];
  const PrimitiveStatus st = LevinsonDurbinAt<L>(r, 10, a, rc, err);
  if (st == StatusOk) {
    rc2[0] = rc[0];
    rc2[1] = rc[1];
  }
  return st;
}

// --- instantiation and dispatchers ------------------------------------------------

QORHS_SPEECH_INSTANTIATE(void, AutocorrelationLagsCore, (const int16_t*, int32_t, int32_t*, int32_t, int32_t, int32_t))
QORHS_SPEECH_INSTANTIATE(void, AutocorrelationLagsWrap, (const int16_t*, int32_t, int32_t*, int32_t, int32_t, int32_t))
QORHS_SPEECH_INSTANTIATE(void, AutocorrelationLagsAligned, (const int16_t*, int32_t, int32_t*, int32_t, int32_t))
QORHS_SPEECH_INSTANTIATE(void, AutocorrelationLagsRounded16, (const int16_t*, int32_t, int16_t*, int32_t, int32_t))
QORHS_SPEECH_INSTANTIATE(void, ApplyWindow, (const int16_t*, const int16_t*, int16_t*, int32_t, int32_t))
QORHS_SPEECH_INSTANTIATE(void, AutocorrelationLags32, (const int16_t*, int32_t, int32_t*, int32_t))
QORHS_SPEECH_INSTANTIATE(void, AutocorrelationLags32Wrap, (const int16_t*, int32_t, int32_t*, int32_t))
QORHS_SPEECH_INSTANTIATE(void, AutocorrelationLagsShifted, (const int16_t*, int32_t*, int32_t, int32_t, int32_t))
QORHS_SPEECH_INSTANTIATE(void, CrossCorrelationLagsDoubled, (const int16_t*, const int16_t*, int32_t, int32_t*, int32_t, void*))
QORHS_SPEECH_INSTANTIATE(void, CrossCorrelationLagsDoubledSat,
                         (const int16_t*, const int16_t*, int32_t, int32_t*, int32_t, void*))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, Autocorrelation, (const int16_t*, int32_t, int32_t*, int32_t, int32_t*))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, AutocorrelationNorm16, (const int16_t*, int32_t, int16_t*, int32_t, int32_t*))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, ApplyLagWindow, (int32_t*, int32_t))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, BackwardLpcAutocorrelation, (const int16_t*, int32_t*, BackwardLpcMemory*))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, BackwardLpcStateReset, (BackwardLpcMemory*))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, BackwardLpcStateSize, (int32_t*))
QORHS_SPEECH_INSTANTIATE(void, LevinsonDurbinCorrelationSum, (const int32_t*, const int32_t*, int32_t, int32_t*))
QORHS_SPEECH_INSTANTIATE(void, LevinsonDurbinUpdate, (const int32_t*, int32_t*, int32_t, int32_t))
QORHS_SPEECH_INSTANTIATE(void, LevinsonDurbinCopy, (const int32_t*, int32_t*, int32_t))
QORHS_SPEECH_INSTANTIATE(void, LevinsonDurbinToQ12, (const int32_t*, int16_t*, int32_t))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, LevinsonDurbin, (const int32_t*, int32_t, int16_t*, int16_t*, int16_t*))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, LevinsonDurbin10, (const int32_t*, int16_t*, int16_t*, int16_t*))

PrimitiveStatus Autocorrelation(const int16_t* x, int32_t n, int32_t* r, int32_t count, int32_t* norm) {
  // The public functions from here on add no checks of their own and return the status of the
  // selected body unchanged.
  return Dispatch(AutocorrelationVariants, x, n, r, count, norm);
}
PrimitiveStatus AutocorrelationNorm16(const int16_t* x, int32_t n, int16_t* r16, int32_t count, int32_t* norm) {
  return Dispatch(AutocorrelationNorm16Variants, x, n, r16, count, norm);
}
PrimitiveStatus ApplyLagWindow(int32_t* r, int32_t count) { return Dispatch(ApplyLagWindowVariants, r, count); }
PrimitiveStatus BackwardLpcAutocorrelation(const int16_t* x, int32_t* r, BackwardLpcMemory* mem) {
  return Dispatch(BackwardLpcAutocorrelationVariants, x, r, mem);
}
PrimitiveStatus BackwardLpcStateReset(BackwardLpcMemory* mem) { return Dispatch(BackwardLpcStateResetVariants, mem); }
PrimitiveStatus BackwardLpcStateSize(int32_t* size) { return Dispatch(BackwardLpcStateSizeVariants, size); }
PrimitiveStatus LevinsonDurbin(const int32_t* r, int32_t order, int16_t* a, int16_t* rc, int16_t* err) {
  return Dispatch(LevinsonDurbinVariants, r, order, a, rc, err);
}
PrimitiveStatus LevinsonDurbin10(const int32_t* r, int16_t* a, int16_t* rc2, int16_t* err) {
  return Dispatch(LevinsonDurbin10Variants, r, a, rc2, err);
}

}  // namespace qorhs::speech
