/*
 * Turns one 40-sample subframe into post-filtered speech in steps that pass data through the
 * caller's buffers. ShortTermPostFilterFixedAt computes the impulse response h, scales the input
 * by its absolute sum and runs the recursive part into y. TiltFromFirstReflectionAt derives a tilt
 * from that same h, so it has to run afterwards. AdaptiveGainControlAt then pulls the level
 * towards a reference signal. Past outputs, the sample before the block and the smoothed gain stay
 * with the caller.
 */
#include "speech/postfilter_shortterm.h"

#include "speech/filters.h"
#include "speech/fixed.h"
#include "speech/lpc.h"
#include "speech/postfilter_kernels.h"
#include "speech/scaled.h"
#include "speech/tables_pitch.h"
#include "speech/vector.h"
#include "speech/vector_aux.h"

namespace qorhs::speech {

namespace {
constexpr int32_t kSub = 40;
constexpr int32_t kResponse = 20;

// Sum of |v[0..n-1]| (|-32768| counted as 32767), saturated to 32 bits.
template <Level L>
int32_t AbsoluteSum(const int16_t* v, int32_t n) {
  // Holds 40 magnitudes, so n may not exceed 40.
  int16_t magnitudes[kSub];
  AbsVectorSat16At<L>(v, magnitudes, n);
  int32_t s = 0;
  SumScaledAt<L>(magnitudes, n, &s, 0);
  return s;
}

// The normalised high half of a positive sum and its shift.
struct Normalised {
  int32_t mantissa;
  int32_t shift;
};
// s must be positive. For s = 1000 the shift is 21 and the mantissa 32000; mantissas lie in
// 16384..32767, so their quotients stay between 0.5 and 2.
Normalised Normalise(int32_t s) {
  const int32_t n = fx::Norm32(s);
  return {fx::WrapShl32(s, n) >> 16, n};
}
}  // namespace

template <Level L>
int32_t FirstReflectionAt(const int16_t* h, int32_t n) {
  int32_t r[2] = {0, 0};
  int32_t norm = 0;
  if (AutocorrelationAt<L>(h, n, r, 2, &norm) != StatusOk) return 0;
  const int32_t r0 = r[0] >> 16;
  const int32_t r1 = r[1] >> 16;
  const int32_t m = plat::fx::SatAbs16(static_cast<int16_t>(r1));
  // Also keeps the division below away from a zero r0.
  if (r0 <= 0 || r0 < m) return 0;
  // |r1| = r0 would give 1.0: limited to 32767 so that the sign survives.
  int32_t k = (m * 32768) / r0;
  if (k > 32767) k = 32767;
  return r1 > 0 ? -k : k;
}

template <Level L>
void ScaleByResponseSumAt(const int16_t* h, int32_t n, const int16_t* x, int16_t* y, int32_t count) {
  const int32_t s = AbsoluteSum<L>(h, n);
  const int32_t g = s > 131071 ? 32767 : s >> 2;
  if (g > 1024) {
    // 2^25 / g is the Q15 factor: a response sum of 2.0 is 8192 in Q12, so g = 2048 and the factor
    // is 16384, or 0.5. The test g > 1024 matters here, because g = 1024 would give 32768, which
    // does not fit the 16-bit constant.
    MultiplyConstant16At<L>(x, 33554432 / g, y, count, 15);
  } else if (x != y) {
    CopyVector16At<L>(x, y, count);
  }
}

template <Level L>
PrimitiveStatus ShortTermPostFilterFixedAt(const int16_t* a, const int16_t* x, int16_t* y, int16_t* h) {
  if (a == nullptr || x == nullptr) return StatusNullPointer;
  if (y == nullptr || h == nullptr) return StatusNullPointer;
  int16_t den[11];
  int16_t impulse[11 + kSub];
  MultiplyVectorsScaled16At<L>(kPostFilterDenominatorPowers, a, den, 11, 15);
  MultiplyVectorsScaled16At<L>(kPostFilterNumeratorPowers, a, impulse, 11, 15);
  ZeroVector16At<L>(impulse + 11, kSub);
  // Feeding the numerator coefficients, padded with zeros, through the recursive filter gives the
  // response of the whole pole-zero filter. The numerator acts on h alone; x below passes through
  // the denominator only.
  SynthesisFilterAt<L>(den, impulse, h, kResponse, 12, nullptr);
  ScaleByResponseSumAt<L>(h, kResponse, x, y, kSub);
  return SynthesisFilterAt<L>(den, y, y, kSub, 12, y - 10);
}

template <Level L>
PrimitiveStatus TiltCompensationAt(int32_t k32, const int16_t* x, int16_t* y) {
  if (x == nullptr || y == nullptr) return StatusNullPointer;
  const int32_t k = fx::ArgLow16(k32);
  int32_t c, shift, unit;
  if (k > 0) {
    c = (k * 6554 + 16384) >> 15;
    shift = 15;
    unit = 16384;
  } else {
    c = (k * 29491 + 16384) >> 15;
    shift = 12;
    unit = 2048;
  }
  const int32_t d = c == 0 ? 32767 : 32768 - plat::fx::SatAbs16(static_cast<int16_t>(c));
  // The two unit and shift pairs keep g at or below 20480 for either sign of k, so 2 * s * g fits
  // 32 bits. For k = -16384, c is -14745, d is 18023 and g is 3723; with x[n] = 0 and x[n + 1] =
  // 1000 the output is 1818.
  const int32_t g = (unit * 32768) / d;
  const int32_t m = c >> 1;
  for (int32_t n = 0; n < kSub; ++n) {
    const int32_t t = (x[n] * m + 8192) >> 14;
    const int32_t s = fx::Sat16(x[n + 1] + t);
    y[n] = fx::Sat16((2 * s * g + unit) >> shift);
  }
  return StatusOk;
}

template <Level L>
PrimitiveStatus TiltFromFirstReflectionAt(const int16_t* h, int16_t* x) {
  if (h == nullptr || x == nullptr) return StatusNullPointer;
  const int32_t k = FirstReflectionAt<L>(h, kResponse);
  // The filter needs the unmodified previous sample, so writing straight into x would feed its own
  // output back in.
  int16_t t[kSub];
  TiltCompensationAt<L>(k, x - 1, t);
  CopyVector16At<L>(t, x, kSub);
  return StatusOk;
}

template <Level L>
PrimitiveStatus AdaptiveGainControlAt(const int16_t* x, int16_t* io, int16_t* gain) {
  if (x == nullptr || io == nullptr || gain == nullptr) return StatusNullPointer;
  int32_t g0 = 0;
  const int32_t si = AbsoluteSum<L>(x, kSub);
  if (si != 0) {
    const int32_t so = AbsoluteSum<L>(io, kSub);
    // A silent block resets the gain and leaves io as it is.
    if (so == 0) {
      *gain = 0;
      return StatusOk;
    }
    const Normalised in = Normalise(si);
    const Normalised outN = Normalise(so);
    int32_t q, e;
    // Both branches give the ratio si / so as q >> e in Q14. For si = 1000 and so = 4000 the
    // mantissas are both 32000 and the shifts 21 and 19, so q = 16384, e = 2 and c = 4096, or
    // 0.25.
    if (in.mantissa < outN.mantissa) {
      q = (in.mantissa * 32768) / outN.mantissa;
      e = in.shift - outN.shift + 1;
    } else {
      q = ((((in.mantissa - outN.mantissa) * 32768) / outN.mantissa) >> 1) + 16384;
      e = in.shift - outN.shift;
    }
    int32_t c;
    if (e > 0) {
      c = fx::Shr32(q, e);
    } else if (q > fx::Shr32(32767, -e)) {
      c = 32767;
    } else {
      c = q << -e;  // q >= 0 and below the bound: exact
    }
    g0 = (c * 410 + 16384) >> 15;
  }
  // The smoothed gain per sample, then the samples scaled by it.
  int16_t gains[kSub];
  int32_t g = *gain;
  // With equal levels g0 is 205, and a gain of 16384 stays at 16384. When x is silent g0 is 0 and
  // the gain decays.
  for (int32_t n = 0; n < kSub; ++n) {
    g = fx::Sat16(((g * 32358 + 16384) >> 15) + g0);
    gains[n] = static_cast<int16_t>(g);
  }
  MultiplyVectorsInPlaceScaled16At<L>(gains, io, kSub, 14);
  *gain = static_cast<int16_t>(g);
  return StatusOk;
}

QORHS_SPEECH_INSTANTIATE(int32_t, FirstReflection, (const int16_t*, int32_t))
QORHS_SPEECH_INSTANTIATE(void, ScaleByResponseSum, (const int16_t*, int32_t, const int16_t*, int16_t*, int32_t))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, ShortTermPostFilterFixed, (const int16_t*, const int16_t*, int16_t*, int16_t*))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, TiltFromFirstReflection, (const int16_t*, int16_t*))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, TiltCompensation, (int32_t, const int16_t*, int16_t*))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, AdaptiveGainControl, (const int16_t*, int16_t*, int16_t*))

PrimitiveStatus ShortTermPostFilterFixed(const int16_t* a, const int16_t* x, int16_t* y, int16_t* h) {
  return Dispatch(ShortTermPostFilterFixedVariants, a, x, y, h);
}
PrimitiveStatus TiltFromFirstReflection(const int16_t* h, int16_t* x) {
  return Dispatch(TiltFromFirstReflectionVariants, h, x);
}
PrimitiveStatus TiltCompensation(int32_t k, const int16_t* x, int16_t* y) {
  return Dispatch(TiltCompensationVariants, k, x, y);
}
PrimitiveStatus AdaptiveGainControl(const int16_t* x, int16_t* io, int16_t* gain) {
  return Dispatch(AdaptiveGainControlVariants, x, io, gain);
}
int32_t FirstReflection(const int16_t* h, int32_t n) { return Dispatch(FirstReflectionVariants, h, n); }
void ScaleByResponseSum(const int16_t* h, int32_t n, const int16_t* x, int16_t* y, int32_t count) {
  Dispatch(ScaleByResponseSumVariants, h, n, x, y, count);
}

}  // namespace qorhs::speech
