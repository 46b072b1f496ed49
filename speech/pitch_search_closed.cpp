/*
 * Scores a short range of lags by normalised correlation with the target, then refines the best
 * one to thirds of a sample. ClosedLoopPitchRange gives the range, and the scores are computed for
 * four more lags on either side, as room for the interpolation around a winner at the edge. The
 * two searches share the scoring and differ in which fractions they may try. The first also builds
 * the chosen excitation vector, while the 6400 search only reports lag and fraction.
 */
#include "speech/pitch_search_closed.h"

#include "speech/corr_interp.h"
#include "speech/energy.h"
#include "speech/fixed.h"
#include "speech/pitch_gain.h"
#include "speech/pitch_corr_kernels.h"
#include "speech/pitch_interp.h"
#include "speech/pitch_search.h"
#include "speech/scaled.h"
#include "speech/vector.h"

namespace qorhs::speech {

namespace {
constexpr int32_t kSub = 40;
// Room for tmin - 4 .. tmax + 4 of the widest range (tmax - tmin = 9).
constexpr int32_t kCorrSize = 9 + 9;

// Doubled energy of y, saturated.
template <Level L>
int32_t DoubledEnergy(const int16_t* y, int32_t n) {
  int32_t e = 0;
  SumOfSquaresSatCoreAt<L>(y, n, &e);
  // 1073741823 is 2^30 - 1, the largest value whose double still fits in 32 bits.
  return e > 1073741823 ? plat::fx::kMax32 : 2 * e;
}

// First j in first..last with the strictly greatest interpolated score.
template <Level L>
int32_t BestFraction(const int16_t* window, int32_t first, int32_t last) {
  // window[4] is the score of the chosen whole lag, and j counts thirds of a sample away from it.
  // The strict comparison below lets the lowest j win a tie.
  int32_t best = InterpolateCorrelationAt<L>(window, first), jBest = first;
  for (int32_t j = first + 1; j <= last; ++j) {
    const int32_t v = InterpolateCorrelationAt<L>(window, j);
    if (v > best) {
      best = v;
      jBest = j;
    }
  }
  return jBest;
}

// -2/3 and +2/3 move to the neighbouring lag.
void MapFraction(int32_t j, int32_t* lag, int32_t* frac) {
  // Lag 60 with j = -2 means 60 - 2/3, which is stored as lag 59 and fraction 1. The result can
  // therefore lie one outside the searched range, such as 19 when the whole lag was 20.
  if (j == -2) {
    *lag -= 1;
    *frac = 1;
  } else if (j == 2) {
    *lag += 1;
    *frac = -1;
  } else {
    *frac = j;
  }
}

// Greatest score of tmin..tmax (corr[0] = lag tmin - 4); ties keep the longer lag.
int32_t IntegerLagIndex(const int16_t* corr, int32_t tmin, int32_t tmax) {
  // corr[4] belongs to tmin; the four scores on each side of the range serve the interpolation and
  // cannot win here. The returned index counts from tmin, not from corr[0].
  int16_t best = corr[4];
  int32_t index = 0;
  for (int32_t i = 1; i <= tmax - tmin; ++i)
    if (corr[4 + i] >= best) {
      best = corr[4 + i];
      index = i;
    }
  return index;
}
}  // namespace

template <Level L>
void PitchNormalizedCorrelationsAt(const int16_t* exc, const int16_t* target, const int16_t* h, int32_t lagLow,
                                   int32_t lagHigh, int16_t* corr, int32_t length) {
  (void)length;  // the callers' subframe is always 40 samples
  alignas(16) int16_t y[kSub];
  ConvolveShiftAt<L>(exc - lagLow, h, y, kSub, 12);
  int32_t energy = 0;
  SumOfSquaresSatCoreAt<L>(y, kSub, &energy);
  int32_t s = 12, s0 = 0;
  // The scale is settled once, from the first lag. s = 12 + 2 and s0 = 2 pass the same two extra
  // bits to the update, so that later vectors stay on the scale of the reduced y.
  if (energy > (1 << 25)) {
    ShiftRightVectorInPlace16At<L>(2, y, kSub);
    s = 14;
    s0 = 2;
  }
  for (int32_t t = lagLow; t <= lagHigh; ++t) {
    const int32_t n = InverseSqrt32Value(DoubledEnergy<L>(y, kSub));
    int32_t c = 0;
    DotProduct32CoreAt<L>(target, y, kSub, &c);
    // Split Q31 product of 2c and n: c >> 15 is the high half of 2c and c & 0x7FFF the 15 bits
    // below it. For c = 50000 and n = 2^29, ch = 1, cl = 17232 and nh = 8192, so sum = 8192 + 4308
    // = 12500 and the score is 25000.
    const int32_t ch = fx::Low16(c >> 15), cl = c & 0x7FFF;
    const int32_t nh = n >> 16, nl = (n >> 1) & 0x7FFF;
    const int64_t sum = int64_t{nh} * ch + ((int64_t{cl} * nh) >> 15) + ((int64_t{nl} * ch) >> 15);
    corr[t - lagLow] = fx::Low16(static_cast<int32_t>(static_cast<uint32_t>(2 * sum)));
    // Leaving here avoids an update for a lag that is not scored, and a read of exc one sample
    // further back than the range needs.
    if (t == lagHigh) break;
    // Takes y from lag t to t + 1 using the one sample that enters, so the lags must rise in steps
    // of one.
    UpdateFilteredExcitationAt<L>(h, y, exc[-(t + 1)], s, s0);
  }
}

template <Level L>
void SelectPitchLagFractionAt(const int16_t* corr, int32_t secondSubframe, int32_t tmin, int32_t tmax, int32_t* frac,
                              int32_t* lag) {
  const int32_t index = IntegerLagIndex(corr, tmin, tmax);
  *lag = tmin + index;
  *frac = 0;
  if (secondSubframe == 0 && *lag > 84) return;
  MapFraction(BestFraction<L>(corr + index, -2, 2), lag, frac);
}

template <Level L>
void SelectPitchLagFraction6400At(const int16_t* corr, int32_t secondSubframe, int32_t tmin, int32_t tmax, int32_t* frac,
                                  int32_t* lag) {
  const int32_t index = IntegerLagIndex(corr, tmin, tmax);
  *lag = tmin + index;
  *frac = 0;
  int32_t first = -2, last = 2;
  if (secondSubframe == 0) {
    if (*lag > 84) return;
  } else {
    // Unless the range was clamped, m is the centre lag. For t = 60 the range is 55..64 and m =
    // 60, so thirds are tried only between 58 and 61; the other lags stay whole.
    const int32_t m = tmax - 4;
    if (*lag == m - 2)
      first = 0;
    else if (*lag == m + 1)
      last = 0;
    else if (*lag != m && *lag != m - 1)
      return;
  }
  MapFraction(BestFraction<L>(corr + index, first, last), lag, frac);
}

template <Level L>
PrimitiveStatus ClosedLoopPitchSearchAt(int32_t t, const int16_t* x, const int16_t* h, int16_t* exc, int16_t* result,
                                        int16_t* v, int32_t sub) {
  if (x == nullptr || h == nullptr || exc == nullptr || result == nullptr || v == nullptr) return StatusNullPointer;
  if (t < 18 || t > 145) return StatusBadRange;
  if (sub < 0 || sub > 1) return StatusBadRange;
  int32_t tmin = 0, tmax = 0;
  ClosedLoopPitchRange(t, sub, &tmin, &tmax);
  int16_t corr[kCorrSize];
  int16_t* e = exc + kPitchHistory;
  PitchNormalizedCorrelationsAt<L>(e, x, h, tmin - 4, tmax + 4, corr, kSub);
  int32_t lag = 0, frac = 0;
  SelectPitchLagFractionAt<L>(corr, sub, tmin, tmax, &frac, &lag);
  const int16_t chosen[2] = {static_cast<int16_t>(lag), static_cast<int16_t>(frac)};
  // Comes after the scoring because it overwrites e, which the scoring of short lags reads.
  InterpolatePitchExcitationAt<L>(chosen, exc);
  CopyVector16At<L>(e, v, kSub);
  result[0] = chosen[0];
  result[1] = chosen[1];
  return StatusOk;
}

template <Level L>
PrimitiveStatus ClosedLoopPitchSearch6400At(int32_t t, const int16_t* x, const int16_t* h, const int16_t* exc,
                                            int32_t sub, int16_t* result) {
  if (x == nullptr || h == nullptr || exc == nullptr || result == nullptr) return StatusNullPointer;
  if (t < 18 || t > 145) return StatusBadRange;
  if (sub < 0 || sub > 1) return StatusBadRange;
  int32_t tmin = 0, tmax = 0;
  ClosedLoopPitchRange(t, sub, &tmin, &tmax);
  int16_t corr[kCorrSize];
  // exc is const here, so the adaptive vector is left for the caller to build from result.
  const int16_t* e = exc + kPitchHistory;
  PitchNormalizedCorrelationsAt<L>(e, x, h, tmin - 4, tmax + 4, corr, kSub);
  int32_t lag = 0, frac = 0;
  SelectPitchLagFraction6400At<L>(corr, sub, tmin, tmax, &frac, &lag);
  result[0] = static_cast<int16_t>(lag);
  result[1] = static_cast<int16_t>(frac);
  return StatusOk;
}

QORHS_SPEECH_INSTANTIATE(void, PitchNormalizedCorrelations,
                         (const int16_t*, const int16_t*, const int16_t*, int32_t, int32_t, int16_t*, int32_t))
QORHS_SPEECH_INSTANTIATE(void, SelectPitchLagFraction, (const int16_t*, int32_t, int32_t, int32_t, int32_t*, int32_t*))
QORHS_SPEECH_INSTANTIATE(void, SelectPitchLagFraction6400, (const int16_t*, int32_t, int32_t, int32_t, int32_t*, int32_t*))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, ClosedLoopPitchSearch,
                         (int32_t, const int16_t*, const int16_t*, int16_t*, int16_t*, int16_t*, int32_t))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, ClosedLoopPitchSearch6400,
                         (int32_t, const int16_t*, const int16_t*, const int16_t*, int32_t, int16_t*))

PrimitiveStatus ClosedLoopPitchSearch(int32_t t, const int16_t* x, const int16_t* h, int16_t* exc, int16_t* result,
                                      int16_t* v, int32_t sub) {
  return Dispatch(ClosedLoopPitchSearchVariants, t, x, h, exc, result, v, sub);
}
PrimitiveStatus ClosedLoopPitchSearch6400(int32_t t, const int16_t* x, const int16_t* h, const int16_t* exc, int32_t sub,
                                          int16_t* result) {
  return Dispatch(ClosedLoopPitchSearch6400Variants, t, x, h, exc, sub, result);
}

}  // namespace qorhs::speech
