#include "speech/postfilter.h"

#include <algorithm>

#include "speech/energy.h"
#include "speech/filters.h"
#include "speech/fixed.h"
#include "speech/pitch_kernels.h"
#include "speech/scaled.h"
#include "speech/simd.h"
#include "speech/vector.h"

namespace qorhs::speech {

namespace {
constexpr int32_t kSub = 40;
constexpr int32_t kHist = 143;

// 2 E + 1 of an exact sum of squares, saturated (the energy never turns negative).
inline int32_t DoubledPlusOne(int32_t e) { return fx::Sat32(int64_t{2} * e + 1); }

// rnd(): the high half rounded, 32767 at the top.
inline int16_t RoundHigh(int32_t v) { return fx::Round16(v); }

#ifdef QORHS_SPEECH_SSE2
// Sum of the four 32-bit lanes of each of a, b, c, d, in lanes 0..3.
inline __m128i SumLanes4(__m128i a, __m128i b, __m128i c, __m128i d) {
  const __m128i ab0 = _mm_unpacklo_epi32(a, b), ab1 = _mm_unpackhi_epi32(a, b);
  const __m128i cd0 = _mm_unpacklo_epi32(c, d), cd1 = _mm_unpackhi_epi32(c, d);
  const __m128i s0 = _mm_add_epi32(ab0, ab1), s1 = _mm_add_epi32(cd0, cd1);
  return _mm_add_epi32(_mm_unpacklo_epi64(s0, s1), _mm_unpackhi_epi64(s0, s1));
}

// MaxAutocorrelationLag over the seven lags lo .. lo + 6 of the 40 samples
// at cur (16-byte aligned) in one pass: each block of cur is loaded once,
// each lag's sum is formed modulo 2^32 by the 16-bit multiply-add, and the
// first largest sum wins, as in the one-lag-at-a-time search.
void SevenLagSearch(const int16_t* cur, int32_t lo, int32_t* max, int32_t* lag) {
  __m128i acc[8];
  for (auto& a : acc) a = _mm_setzero_si128();
  for (int32_t i = 0; i < kSub; i += 8) {
    const __m128i c = _mm_load_si128(reinterpret_cast<const __m128i*>(cur + i));
    for (int32_t k = 0; k < 7; ++k) acc[k] = _mm_add_epi32(acc[k], _mm_madd_epi16(c, simd::Load(cur + i - lo - k)));
  }
  alignas(16) int32_t sums[8];
  _mm_store_si128(reinterpret_cast<__m128i*>(sums), SumLanes4(acc[0], acc[1], acc[2], acc[3]));
  _mm_store_si128(reinterpret_cast<__m128i*>(sums + 4), SumLanes4(acc[4], acc[5], acc[6], acc[7]));
  int32_t best = plat::fx::kMin32;
  int32_t bestLag = 0;
  for (int32_t k = 0; k < 7; ++k) {
    if (sums[k] > best) {
      best = sums[k];
      bestLag = lo + k;
    }
  }
  *lag = bestLag;
  *max = fx::Sat2(best);
}
#endif
}  // namespace

template <Level L>
void PitchPostFilterFastBlendAt(int32_t g0, int32_t gain, int32_t t, const int16_t* x, int16_t* out) {
  const int32_t w0 = fx::ArgLow16(g0), w1 = fx::ArgLow16(gain);
#ifdef QORHS_SPEECH_SSE2
  // Eight outputs at once from exact 32-bit products; the saturating pack is
  // the clamp. Only where out lies clear of what is read (x[-t .. 39]).
  const uintptr_t rs = reinterpret_cast<uintptr_t>(x - t), re = reinterpret_cast<uintptr_t>(x + kSub);
  const uintptr_t os = reinterpret_cast<uintptr_t>(out), oe = reinterpret_cast<uintptr_t>(out + kSub);
  if (simd::kVector<L> && (oe <= rs || re <= os)) {
    const __m128i a = _mm_set1_epi16(static_cast<int16_t>(w0)), b = _mm_set1_epi16(static_cast<int16_t>(w1));
    for (int32_t i = 0; i < kSub; i += 8) {
      __m128i p0, p1, q0, q1;
      simd::Products32(a, simd::Load(x + i), p0, p1);
      simd::Products32(b, simd::Load(x + i - t), q0, q1);
      const __m128i lo = _mm_add_epi32(_mm_srai_epi32(p0, 15), _mm_srai_epi32(q0, 15));
      const __m128i hi = _mm_add_epi32(_mm_srai_epi32(p1, 15), _mm_srai_epi32(q1, 15));
      simd::Store(out + i, _mm_packs_epi32(lo, hi));
    }
    return;
  }
#endif
  for (int32_t i = 0; i < kSub; ++i)
    out[i] = fx::Sat16(((w0 * x[i]) >> 15) + ((w1 * x[i - t]) >> 15));
}

template <Level L>
void PitchPostFilterFastCoreAt(int32_t t, const int16_t* res, int16_t* out) {
  int32_t lo = t - 3, hi = t + 3;
  if (hi > 143) {
    lo = 137;
    hi = 143;
  }
  alignas(16) int16_t scaled[kHist + kSub + 1];
  int16_t* s = scaled + 1;  // cur = s + 143 starts on a 16-byte boundary
  if constexpr (L == Level::Generic) {
    ShiftRightVector16At<L>(res - kHist, 2, s, kHist + kSub);
  } else {
    // Only the samples the lags lo..hi reach: cur[-hi .. 39].
    ShiftRightVector16At<L>(res - hi, 2, s + kHist - hi, hi + kSub);
  }
  const int16_t* cur = s + kHist;
  int32_t cmax = 0;
#ifdef QORHS_SPEECH_SSE2
  if constexpr (simd::kVector<L>) {
    SevenLagSearch(cur, lo, &cmax, &t);
  } else {
    MaxAutocorrelationLagAt<L>(cur, kSub, lo, hi, &cmax, &t);
  }
#else
  MaxAutocorrelationLagAt<L>(cur, kSub, lo, hi, &cmax, &t);
#endif
  if (cmax < 0) cmax = 0;

  int32_t e = 0, e0 = 0;
  SumOfSquaresSatAt<L>(cur - t, kSub, 0, &e);
  SumOfSquaresSatAt<L>(cur, kSub, 0, &e0);
  e = DoubledPlusOne(e);
  e0 = DoubledPlusOne(e0);

  const int32_t m = std::max({cmax, e, e0});
  const int j = m == 0 ? 0 : plat::fx::Norm32(m);
  const int32_t cm = RoundHigh(plat::fx::WrapShl32(cmax, j));
  const int32_t en = RoundHigh(plat::fx::WrapShl32(e, j));
  const int32_t en0 = RoundHigh(plat::fx::WrapShl32(e0, j));

  // Prediction gain below 3 dB: no pitch post-filtering.
  if (int64_t{2} * cm * cm < int64_t{en} * en0) {
    CopyVector16At<L>(res, out, kSub);
    return;
  }
  int32_t g0, gain;
  if (cm > en) {
    g0 = 21845;
    gain = 10923;
  } else {
    const int32_t cq = cm >> 2;
    const int16_t d = fx::Low16(cq + (en >> 1));
    if (d > 0) {
      gain = fx::Low16((cq * 32768) / d);
      g0 = 32767 - gain;
    } else {
      g0 = 32767;
      gain = 0;
    }
  }
  PitchPostFilterFastBlendAt<L>(g0, gain, t, res, out);
}

template <Level L>
PrimitiveStatus PitchPostFilterFastAt(int32_t lag, const int16_t* x, const int16_t* a, int16_t* resBuf, int16_t* out) {
  if (x == nullptr || a == nullptr || resBuf == nullptr || out == nullptr) return StatusNullPointer;
  const int32_t t = fx::ArgLow16(lag);
  if (t < 18 || t > 145) return StatusBadRange;
  int16_t* res = resBuf + kPostFilterResidualOffset;
  ResidualFilter40At<L>(x, a, res);
  PitchPostFilterFastCoreAt<L>(t, res, out);
  return StatusOk;
}

template <Level L>
PrimitiveStatus TiltFromImpulseResponseAt(const int16_t* a, int16_t* io) {
  if (a == nullptr || io == nullptr) return StatusNullPointer;
  constexpr int32_t kImpulse = 22;
  // The vector levels run 24 samples, three whole blocks of their synthesis
  // kernel; the first 22 are the same either way.
  constexpr int32_t kRun = L == Level::Generic ? kImpulse : 24;
  int16_t h[24];
  int16_t den[11];
  CopyVector16At<L>(a, h, 11);
  ZeroVector16At<L>(h + 11, kRun - 11);
  CopyVector16At<L>(a + 11, den, 11);
  int16_t r[24];
  SynthesisFilterAt<L>(den, h, r, kRun, 12, nullptr);

  int32_t c0 = 0, c1 = 0;
  CrossCorrelation32At<L>(r, r, kImpulse, &c0);
  CrossCorrelation32At<L>(r, r + 1, kImpulse - 1, &c1);
  if (c1 <= 0) {
    io[-1] = io[kSub - 1];
    return StatusOk;
  }
  const int16_t t1 = fx::Low16(c0 >> 15);
  const int16_t t2 = fx::Low16(c1 >> 15);
  const int16_t t3 = fx::Low16((t2 * 26214) >> 15);
  const int16_t mu = t1 > 0 ? fx::Low16((t3 * 32768) / t1) : int16_t{32767};
  // The G.729 tilt compensation saturates each result (ITU-T G.729 Annex A).
  TiltFromImpulseResponseCoreAt<L>(io, mu, kSub, io - 1);
  return StatusOk;
}

template <Level L>
void EnergyRatioGainAt(int32_t eo, int32_t ei, int16_t* g0) {
  if (ei <= 0) {
    *g0 = 0;
    return;
  }
  if (eo < 0) eo = 0;
  const int no = eo == 0 ? 0 : plat::fx::Norm32(eo);
  const int32_t eoN = plat::fx::WrapShl32(eo, no);
  const int32_t go = ((eoN >> 1) + 32768) >> 16;
  const int ni = plat::fx::Norm32(ei);
  const int32_t gi = fx::Round16(plat::fx::WrapShl32(ei, ni));
  const int32_t q = (go * 32768) / gi;
  const int sh = ni - no + 8;
  int32_t v;
  if (sh > 0) {
    v = sh >= 31 ? (q > 0 ? plat::fx::kMax32 : 0) : fx::Sat32(static_cast<int64_t>(q) << sh);
  } else {
    v = q >> -sh;
  }
  InverseSqrt32At<L>(&v, 1);
  // Rounded from Q19 to Q12 and limited to 1.0 in Q15 terms, so that the
  // increment stays within 0.1 * 8 and the smoothed gain within 16 bits.
  const int32_t i = static_cast<int32_t>(std::min<int64_t>((static_cast<int64_t>(v) + 64) >> 7, 32767));
  *g0 = fx::Low16((i * 3276) >> 15);
}

template <Level L>
void ApplySmoothedGainAt(int16_t* values, int32_t g0, int16_t* state) {
  const int32_t inc = fx::ArgLow16(g0);
  int32_t g = *state;
#ifdef QORHS_SPEECH_SSE2
  // With 0 <= g and 0 <= inc <= 3276 no step of the gain clamps (it stays at
  // or below 29490 + 3276), so the gains run ahead on their own and the
  // samples take them eight at a time; the saturating pack is the clamp.
  if (simd::kVector<L> && g >= 0 && inc >= 0 && inc <= 3276) {
    // Once a step leaves the gain unchanged it stays so.
    alignas(16) int16_t gains[kSub];
    int32_t n = 0;
    for (; n < kSub; ++n) {
      const int32_t next = ((g * 29491) >> 15) + inc;
      gains[n] = static_cast<int16_t>(next);
      if (next == g) break;
      g = next;
    }
    for (; n < kSub; ++n) gains[n] = static_cast<int16_t>(g);
    for (int32_t k = 0; k < kSub; k += 8) {
      __m128i lo, hi;
      simd::Products32(simd::Load(values + k), simd::Load(gains + k), lo, hi);
      simd::Store(values + k, _mm_packs_epi32(_mm_srai_epi32(lo, 12), _mm_srai_epi32(hi, 12)));
    }
    *state = static_cast<int16_t>(g);
    return;
  }
#endif
  for (int32_t n = 0; n < kSub; ++n) {
    g = fx::Sat16(((g * 29491) >> 15) + inc);
    values[n] = fx::Sat16((values[n] * g) >> 12);
  }
  *state = static_cast<int16_t>(g);
}

template <Level L>
PrimitiveStatus GainControlByEnergyAt(const int16_t* x, int16_t* io, int16_t* gain) {
  if (x == nullptr || io == nullptr || gain == nullptr) return StatusNullPointer;
  auto energy = [](const int16_t* v) {
    int32_t e = 0;
    SumOfSquaresSatAt<L>(v, kSub, 2, &e);
    return e > 0x3FFFFFFF ? plat::fx::kMax32 : 2 * e;
  };
  const int32_t eo = energy(io);
  if (eo == 0) {
    *gain = 0;
    return StatusOk;
  }
  const int32_t ei = energy(x);
  int16_t g0 = 0;
  EnergyRatioGainAt<L>(eo, ei, &g0);
  ApplySmoothedGainAt<L>(io, g0, gain);
  return StatusOk;
}

QORHS_SPEECH_INSTANTIATE(void, PitchPostFilterFastBlend, (int32_t, int32_t, int32_t, const int16_t*, int16_t*))
QORHS_SPEECH_INSTANTIATE(void, PitchPostFilterFastCore, (int32_t, const int16_t*, int16_t*))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, PitchPostFilterFast, (int32_t, const int16_t*, const int16_t*, int16_t*, int16_t*))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, TiltFromImpulseResponse, (const int16_t*, int16_t*))
QORHS_SPEECH_INSTANTIATE(void, EnergyRatioGain, (int32_t, int32_t, int16_t*))
QORHS_SPEECH_INSTANTIATE(void, ApplySmoothedGain, (int16_t*, int32_t, int16_t*))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, GainControlByEnergy, (const int16_t*, int16_t*, int16_t*))

PrimitiveStatus PitchPostFilterFast(int32_t lag, const int16_t* x, const int16_t* a, int16_t* resBuf, int16_t* out) {
  return Dispatch(PitchPostFilterFastVariants, lag, x, a, resBuf, out);
}
PrimitiveStatus TiltFromImpulseResponse(const int16_t* a, int16_t* io) {
  return Dispatch(TiltFromImpulseResponseVariants, a, io);
}
PrimitiveStatus GainControlByEnergy(const int16_t* x, int16_t* io, int16_t* gain) {
  return Dispatch(GainControlByEnergyVariants, x, io, gain);
}

}  // namespace qorhs::speech
