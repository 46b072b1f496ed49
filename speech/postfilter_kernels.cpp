/*
 * Holds small post-filter kernels and the derivation of the tilt coefficients.
 * DeriveTiltCoefficients yields the a, gain, shift and round that TiltFilterCoreAt takes, while
 * ScaleResidualByPeakAt yields a signed shift that its caller applies. Nothing is kept between
 * calls, and only the in-place product checks its arguments.
 */
#include "speech/postfilter_kernels.h"

#include "speech/fixed.h"
#include "speech/vector_aux.h"

namespace qorhs::speech {

namespace {
// The low 32 bits of a wider value, as a signed 32-bit value.
constexpr int32_t Wrap32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }
}  // namespace

template <Level L>
PrimitiveStatus MultiplyVectorsInPlaceScaled16At(const int16_t* gains, int16_t* values, int32_t len, int32_t scale) {
  if (gains == nullptr || values == nullptr) return StatusNullPointer;
  if (len <= 0) return StatusBadSize;
  // Shifts beyond 31 have no meaning on a 32-bit product: refused like
  // negative ones.
  if (scale < 0 || scale > 31) return StatusBadScale;
  // Half of the last place kept; scale 0 is set apart because it would shift by -1. Gain 16384,
  // value 3 and scale 15 give (49152 + 16384) >> 15 = 2.
  const int64_t round = scale == 0 ? 0 : int64_t{1} << (scale - 1);
  for (int32_t i = 0; i < len; ++i) {
    // Exact in 64 bits: at scale 31, (-32768)(-32768) + 2^30 leaves 32 bits.
    const int64_t p = static_cast<int64_t>(gains[i]) * values[i] + round;
    values[i] = fx::Sat16(static_cast<int32_t>(p >> scale));
  }
  return StatusOk;
}

template <Level L>
void TiltFilterCoreAt(const int16_t* src, int16_t* dst, int32_t a32, int32_t gain32, int32_t shift32,
                      int32_t round32) {
  const int32_t a = fx::ArgLow16(a32);
  const int32_t gain = fx::ArgLow16(gain32);
  const int32_t round = fx::ArgLow16(round32);
  const int32_t shift = static_cast<int32_t>(static_cast<uint16_t>(shift32) & 31u);
  for (int32_t n = 0; n < 40; ++n) {
    const int32_t t = fx::Low16(src[n + 1] + ((src[n] * a + 8192) >> 14));
    // The doubled product leaves 32 bits only when t and gain are both -32768, hence the 64-bit
    // step before wrapping.
    const int32_t y = Wrap32(int64_t{2} * t * gain + round) >> shift;
    dst[n] = fx::Low16(y);
  }
}

template <Level L>
void ScaleResidualByPeakAt(const int16_t* x, int16_t* shift) {
  // A peak of 1000 needs 5 left shifts to fill 16 bits, so the result is 3 - 5 = -2, a left shift
  // by 2 that brings it to 4000. A positive result means a right shift.
  int32_t peak = 0;
  for (int32_t k = 0; k < kPeakWindowLength; ++k) {
    const int32_t m = plat::fx::SatAbs16(x[k]);
    if (m > peak) peak = m;
  }
  *shift = static_cast<int16_t>(peak == 0 ? 3 : 3 - fx::Norm16(static_cast<int16_t>(peak)));
}

template <Level L>
int32_t CorrelationLagsSatWrapAt(const int16_t* x, const int16_t* y, int32_t n, int32_t* out, int32_t lags) {
  CorrelationLagsSatAt<Level::Generic>(x, y, n, out, lags);
  return 0;
}

TiltCoefficients DeriveTiltCoefficients(int32_t k32) {
  const int32_t k = fx::ArgLow16(k32);
  TiltCoefficients c{};
  if (k > 0) {
    c.mu = (k * 6554 + 16384) >> 15;
    c.shift = 15;
    c.round = 16384;
  } else {
    // The smaller round keeps the gain within the 16 bits that TiltFilterCoreAt reads: k = -32768
    // gives mu = -29491, den = 3277 and gain = 2048 * 32768 / 3277 = 20478.
    c.mu = (k * 29491 + 16384) >> 15;
    c.shift = 12;
    c.round = 2048;
  }
  c.den = c.mu == 0 ? 32767 : 32768 - plat::fx::SatAbs16(static_cast<int16_t>(c.mu));
  c.gain = (c.round * 32768) / c.den;
  // Halving turns Q15 into the Q14 that the shift by 14 in TiltFilterCoreAt undoes.
  c.a = c.mu >> 1;
  return c;
}

QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, MultiplyVectorsInPlaceScaled16, (const int16_t*, int16_t*, int32_t, int32_t))
QORHS_SPEECH_INSTANTIATE(void, TiltFilterCore, (const int16_t*, int16_t*, int32_t, int32_t, int32_t, int32_t))
QORHS_SPEECH_INSTANTIATE(void, ScaleResidualByPeak, (const int16_t*, int16_t*))
QORHS_SPEECH_INSTANTIATE(int32_t, CorrelationLagsSatWrap, (const int16_t*, const int16_t*, int32_t, int32_t*, int32_t))

PrimitiveStatus MultiplyVectorsInPlaceScaled16(const int16_t* gains, int16_t* values, int32_t len, int32_t scale) {
  return Dispatch(MultiplyVectorsInPlaceScaled16Variants, gains, values, len, scale);
}
void TiltFilterCore(const int16_t* src, int16_t* dst, int32_t a, int32_t gain, int32_t shift, int32_t round) {
  Dispatch(TiltFilterCoreVariants, src, dst, a, gain, shift, round);
}
void ScaleResidualByPeak(const int16_t* x, int16_t* shift) { Dispatch(ScaleResidualByPeakVariants, x, shift); }
int32_t CorrelationLagsSatWrap(const int16_t* x, const int16_t* y, int32_t n, int32_t* out, int32_t lags) {
  return Dispatch(CorrelationLagsSatWrapVariants, x, y, n, out, lags);
}

}  // namespace qorhs::speech
