/*
 * Strengthens the pitch periodicity of a residual subframe by blending it with a copy of itself
 * one pitch delay earlier. The residual window is first scaled by its peak, then searched around
 * the given delay, first at whole samples and then at seven fractional phases. A fractional winner
 * is interpolated again with a longer filter, and the better of the two versions is kept.
 * Correlations and energies travel as 16-bit mantissas with separate shifts, which must stay
 * paired until the final gain is formed. If the search finds too little gain, the residual is
 * copied unchanged.
 */
#include "speech/postfilter_longterm.h"

#include <algorithm>

#include "speech/energy.h"
#include "speech/fixed.h"
#include "speech/pitch_kernels.h"
#include "speech/postfilter_kernels.h"
#include "speech/tables_pitch.h"
#include "speech/vector.h"
#include "speech/vector_aux.h"

namespace qorhs::speech {

namespace {

constexpr int32_t kLongSub = kLongTermSubframe;
constexpr int32_t kWindow = kLongTermHistory + kLongTermSubframe;
// ScaleResidualByPeakAt reads a fixed number of samples, so the scaled window must have exactly
// that length.
static_assert(kWindow == kPeakWindowLength);

// 2 e in plain 32-bit arithmetic (wrapping).
constexpr int32_t Twice(int32_t e) { return fx::WrapShl32(e, 1); }

// Right shift that leaves a positive 32-bit value in 16 bits: 16 - norm32,
// at least 0.
int32_t MantissaShift(int32_t v) { return std::max(16 - fx::Norm32(v), 0); }

// 2 m^2 split into its high half and the next 15 bits.
struct SplitSquare {
  int32_t hi;
  int32_t lo;
};
SplitSquare Square(int32_t m) {
  // For m = 1000, q = 2000000 splits into hi = 30 and lo = 16960, since 30 * 65536 + 2 * 16960 =
  // 2000000.
  const int32_t q = fx::WrapShl32(m * m, 1);
  return {q >> 16, (q >> 1) & 0x7FFF};
}

// den x (hi, lo) in the double-precision form 2 (den hi + ((den lo) >> 15)),
// 32-bit arithmetic.
int32_t Weighted(int32_t den, SplitSquare s) {
  const int64_t v = static_cast<int64_t>(den) * s.hi + ((static_cast<int64_t>(den) * s.lo) >> 15);
  return Twice(static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))));
}

}  // namespace

template <Level L>
PrimitiveStatus InterpolationFilterQ15At(const int16_t* h, const int16_t* x, int32_t taps, int16_t* y, int32_t n) {
  if (h == nullptr || x == nullptr || y == nullptr) return StatusNullPointer;
  if (taps <= 0 || n <= 0) return StatusBadSize;
  for (int32_t i = 0; i < n; ++i) {
    // Starts at half of the Q15 unit so that the shift rounds. Tap k meets x[i + k], so x must
    // hold n + taps - 1 samples.
    int32_t s = 16384;
    for (int32_t k = 0; k < taps; ++k) s = fx::WrapAdd32(s, static_cast<int32_t>(h[k]) * x[i + k]);
    y[i] = fx::Low16(s >> 15);
  }
  return StatusOk;
}

template <Level L>
void SearchPostFilterPitchAt(int32_t delay, const int16_t* sig, PostFilterPitchChoice* choice, int16_t yUp[7][41]) {
  *choice = PostFilterPitchChoice{0, 0, 0, 1, 0, 0, 0};
  int32_t e = 0;
  SumOfSquaresSatAt<L>(sig, kLongSub, 0, &e);
  e = Twice(e);
  // This and the other early returns leave the choice at its initial value, which the caller
  // detects by num being 0.
  if (e == 0) return;
  const int32_t shEner = MantissaShift(e);
  const int32_t ener = fx::Low16(e >> shEner);

  // With delay 143, d can reach 144 and the chosen delay 145; the 16-tap filter then starts 152
  // samples before sig, at the very start of the window.
  int32_t cmax = 0, d = 0;
  MaxAutocorrelationLagAt<L>(sig, kLongSub, delay - 1, delay + 1, &cmax, &d);
  if (cmax <= 0) return;
  int32_t e0 = 0;
  SumOfSquaresSatAt<L>(sig - d, kLongSub, 0, &e0);
  e0 = Twice(e0);
  if (e0 <= 0) return;

  // Energies: [0] the integer delay, [1 + 2 (j-1)] window y[0..39] and
  // [2 + 2 (j-1)] window y[1..40] of phase j.
  int32_t energies[15];
  energies[0] = e0;
  for (int32_t j = 1; j <= 7; ++j) {
    // One row of 41 samples serves two windows a sample apart. Their 39 shared samples are summed
    // once, and each window then adds the square of its own end sample.
    int16_t* y = yUp[j - 1];
    InterpolationFilterQ15At<L>(kPostFilterShortInterpolation[j - 1], sig - d - 2, 4, y, kLongSub + 1);
    int32_t s = 0;
    SumOfSquaresSatAt<L>(y + 1, kLongSub - 1, 0, &s);
    energies[2 * j - 1] = fx::WrapAdd32(Twice(s), Twice(y[0] * y[0]));
    energies[2 * j] = fx::WrapAdd32(Twice(s), Twice(y[kLongSub] * y[kLongSub]));
  }
  const int32_t m = std::max(0, *std::max_element(energies, energies + 15));
  // From 32768 upwards norm32 is at most 15, so shDen is at least 1 and the shifts below are
  // valid. For m = 1000000 it is 16 - 11 = 5, and 1000000 >> 5 = 31250 fits 16 bits.
  if (m < 32768) return;
  const int32_t shDen = 16 - fx::Norm32(m);
  // A correlation is no larger than the greater of the two energies it links, so the larger shift
  // fits it into 16 bits as well.
  const int32_t shNum = std::max(shDen, shEner);
  ShiftRightVectorInPlace32At<L>(shDen, energies, 15);

  int32_t num = fx::Low16(cmax >> shNum);
  int32_t den = energies[0];
  int32_t phase = 0, offset = 1;
  SplitSquare best = Square(num);
  for (int32_t j = 1; j <= 7; ++j) {
    int32_t c[2];  // c[0] window y[1..40], c[1] window y[0..39]
    CorrelationLagsSatWrapAt<L>(sig, yUp[j - 1] + 1, kLongSub, c, 2);
    for (int32_t w = 0; w < 2; ++w) {
      // The correlation order is the reverse of the energy order, so 1 - w pairs each window with
      // its own energy.
      const int32_t corr = c[1 - w];
      // Squaring would hide the sign, so a negative correlation must be dropped here.
      if (corr <= 0) continue;
      const int32_t mc = fx::Low16(corr >> shNum);
      const int32_t denCand = energies[2 * j - 1 + w];
      const SplitSquare sq = Square(mc);
      // Compares mc^2 / denCand with num^2 / den by cross-multiplying, without a division. A tie
      // keeps the earlier candidate, starting with the whole-sample delay.
      if (Weighted(den, sq) > Weighted(denCand, best)) {
        num = mc;
        den = denCand;
        best = sq;
        phase = j;
        offset = w;
      }
    }
  }
  if (num == 0 || den <= 1) return;

  // Prediction gain below 3 dB: the filter stays off.
  int32_t gainLimit = Twice(ener * den);
  int32_t q = fx::WrapShl32(num * num, 1);
  // t gathers the shifts of both sides plus one for the factor 2 of the 3 dB limit. With all three
  // shifts at 5, t = 1: for ener = den = 20000, num = 15000 passes (450000000 against 400000000),
  // while 14000 does not.
  const int32_t t = 2 * shNum - shEner - shDen + 1;
  if (t < 0) q = fx::Shr32(q, -t);
  if (t > 0) gainLimit = fx::Shr32(gainLimit, t);
  if (q < gainLimit) return;

  // The window at offset 0 lies one sample further back, hence d + 1; offset 1 gives d itself.
  choice->delay = fx::Low16(d - offset + 1);
  choice->phase = static_cast<int16_t>(phase);
  choice->num = static_cast<int16_t>(num);
  choice->den = static_cast<int16_t>(den);
  choice->shNum = static_cast<int16_t>(shNum);
  choice->shDen = static_cast<int16_t>(shDen);
  choice->offset = static_cast<int16_t>(offset);
}

template <Level L>
PrimitiveStatus LongTermPostFilterAt(int32_t gamma, int32_t delay, const int16_t* res, int16_t* out,
                                     int16_t* delayOut) {
  // out must not overlap the residual: it serves as scratch for the long interpolation before res
  // is read for the blend.
  if (res == nullptr || out == nullptr || delayOut == nullptr) return StatusNullPointer;
  if (delay < 18 || delay > 143) return StatusBadRange;
  const int32_t g = fx::ArgLow16(gamma);
  if (g < 0 || g > 16384) return StatusBadRange;

  // Window scaled to three bits of headroom below 16.
  const int16_t* const window = res - kLongTermHistory;
  int16_t peakShift = 0;
  ScaleResidualByPeakAt<L>(window, &peakShift);
  const int32_t sIn = peakShift;
  alignas(16) int16_t scaled[kWindow];
  if (sIn > 0) {
    ShiftRightVector16At<L>(window, sIn, scaled, kWindow);
  } else if (sIn < 0) {
    ShiftLeftVector16At<L>(window, -sIn, scaled, kWindow);
  } else {
    CopyVector16At<L>(window, scaled, kWindow);
  }
  const int16_t* const sig = scaled + kLongTermHistory;

  alignas(16) int16_t yUp[7][41];
  PostFilterPitchChoice ch;
  SearchPostFilterPitchAt<L>(delay, sig, &ch, yUp);
  *delayOut = ch.delay;
  if (ch.num == 0) {
    CopyVector16At<L>(res, out, kLongSub);
    return StatusOk;
  }
  int32_t num = ch.num, den = ch.den, shNum = ch.shNum, shDen = ch.shDen;
  const int16_t* y;
  if (ch.phase == 0) {
    // A whole-sample delay reads the unscaled residual directly, so nothing has to be scaled back.
    y = res - ch.delay;
  } else {
    // The 16-tap interpolation of the chosen phase, into out.
    InterpolationFilterQ15At<L>(kPostFilterLongInterpolation[ch.phase - 1], sig - ch.delay - 7, 16, out, kLongSub);
    int32_t c = 0;
    CrossCorrelation32At<L>(out, sig, kLongSub, &c);
    const int32_t c2 = fx::Sat2(c);
    int32_t num2 = 0, shNum2 = 0;
    // A negative correlation leaves num2 at 0, so the long filter cannot win the comparison below.
    if (c2 >= 0) {
      shNum2 = c2 == 0 ? 16 : 16 - fx::Norm32(c2);
      if (shNum2 < 0) {
        shNum2 = 0;
        num2 = c2;
      } else {
        num2 = fx::Low16(c2 >> shNum2);
      }
    }
    int32_t s = 0;
    SumOfSquaresSatAt<L>(out, kLongSub, 0, &s);
    const int32_t d2 = Twice(s);
    const int32_t shDen2 = MantissaShift(d2);
    const int32_t den2 = fx::Low16(fx::Shr32(d2, shDen2));
    int16_t* const shortY = yUp[ch.phase - 1] + ch.offset;
    int16_t* chosen = shortY;
    if (den2 != 0) {
      // Cross-multiplied num^2 / den of both versions. ea and eb are the binary exponents of a and
      // b, and the side with the smaller one is shifted right to match; only a strictly better
      // long filter replaces the short one.
      int64_t a = int64_t{2} * num * num * den2;
      int64_t b = int64_t{2} * num2 * num2 * den;
      const int32_t ea = 2 * shNum + shDen2;
      const int32_t eb = 2 * shNum2 + shDen;
      if (eb > ea) a = fx::Shr64(a, eb - ea);
      if (ea > eb) b = fx::Shr64(b, ea - eb);
      if (b > a) {
        num = num2;
        den = den2;
        shNum = shNum2;
        shDen = shDen2;
        chosen = out;
      }
    }
    // Back to the residual's scale.
    if (sIn > 0) {
      ShiftLeftVectorInPlace16At<L>(sIn, chosen, kLongSub);
    } else if (sIn < 0) {
      ShiftRightVectorInPlace16At<L>(-sIn, chosen, kLongSub);
    }
    y = chosen;
  }

  // Gives num and den a common exponent: shifts 7 and 5 move den right by 2. Both carry the same
  // squared signal scale, so their ratio needs no correction for sIn.
  if (shNum >= shDen) {
    den = fx::Low16(fx::Shr32(den, shNum - shDen));
  } else {
    num = fx::Low16(fx::Shr32(num, shDen - shNum));
  }
  // gp is den / (den + g num) in Q15, with num limited to den. For g = 16384, num = 8000 and den =
  // 16000: h = 8000, t = 2000 and gp = 8000 * 32768 / 10000 = 26214. At the limit with this g it
  // is 2/3, or 21845.
  const int32_t h = den >> 1;
  int32_t gp = 21845;
  if (!(num >= den && g == 16384)) {
    int32_t t;
    if (num >= den) {
      t = ((g * den + 16384) >> 15) >> 1;
    } else {
      t = g == 16384 ? num >> 2 : ((g * num + 16384) >> 15) >> 1;
    }
    const int32_t u = fx::Low16(t + h);
    gp = (u == h || u <= 0) ? 32767 : fx::Low16((h * 32768) / u);
  }
  // The two weights add up to 32768, so the blend keeps the level of a signal that repeats
  // exactly.
  const int32_t g1 = fx::Low16(32768 - gp);
  for (int32_t n = 0; n < kLongSub; ++n) {
    // y may be out itself, which works because y[n] is read before out[n] is written.
    const int64_t acc = static_cast<int64_t>(gp) * res[n] + static_cast<int64_t>(g1) * y[n] + 16384;
    out[n] = fx::Low16(static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(acc))) >> 15);
  }
  return StatusOk;
}

QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, InterpolationFilterQ15, (const int16_t*, const int16_t*, int32_t, int16_t*, int32_t))
QORHS_SPEECH_INSTANTIATE(void, SearchPostFilterPitch, (int32_t, const int16_t*, PostFilterPitchChoice*, int16_t[7][41]))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, LongTermPostFilter, (int32_t, int32_t, const int16_t*, int16_t*, int16_t*))

PrimitiveStatus LongTermPostFilter(int32_t gamma, int32_t delay, const int16_t* res, int16_t* out, int16_t* delayOut) {
  return Dispatch(LongTermPostFilterVariants, gamma, delay, res, out, delayOut);
}

}  // namespace qorhs::speech
