/*
 * Finds a pitch lag in two stages, one per frame and one per subframe. The open-loop search scales
 * a copy of the signal, takes one winner from each of three lag sections, normalises them by
 * energy and lets OpenLoopLagDecision choose. The closed-loop search turns a centre lag into a
 * short range and compares plain correlations, without dividing by energy. It builds its trial
 * vectors in the caller's excitation buffer, so each trial overwrites the one before.
 */
#include "speech/pitch_search.h"

#include "speech/codebook_corr.h"
#include "speech/energy.h"
#include "speech/fixed.h"
#include "speech/pitch_interp.h"
#include "speech/pitch_kernels.h"
#include "speech/scaled.h"
#include "speech/vector.h"

namespace qorhs::speech {

namespace {
constexpr int32_t kHist = 143;
constexpr int32_t kFrame = 80;
constexpr int32_t kSub = 40;

// |v| in 16 bits, |-32768| = 32767.
inline int16_t Abs16(int32_t v) { return plat::fx::SatAbs16(fx::Low16(v)); }
// Energy at a lag: decimated, doubled, saturated, plus 1 unless at the top.
template <Level L>
int32_t LagEnergy(const int16_t* t, int32_t lag) {
  int32_t e = 0;
  DotProductDecimatedAt<L>(t - lag, t - lag, kFrame, &e);
  // The added 1 keeps a silent stretch from handing 0 to the inverse square root; at the top it
  // would overflow.
  return e == plat::fx::kMax32 ? e : e + 1;
}
}  // namespace

template <Level L>
int32_t OpenLoopScaledCopyAt(const int16_t* x, int16_t* t0) {
  int32_t energy = 0;
  const PrimitiveStatus st = DotProductDecimatedAt<L>(x - kHist, x - kHist, kHist + kFrame, &energy);
  if (st == StatusOverflow) {
    ShiftRightVector16At<L>(x - kHist, 3, t0, kHist + kFrame);
    return -3;
  }
  if (energy < (1 << 20)) {
    ShiftLeftVector16At<L>(x - kHist, 3, t0, kHist + kFrame);
    return 3;
  }
  CopyVector16At<L>(x - kHist, t0, kHist + kFrame);
  return 0;
}

template <Level L>
PrimitiveStatus OpenLoopPitchSearchFastAt(const int16_t* x, int16_t* lag) {
  if (x == nullptr || lag == nullptr) return StatusNullPointer;

  // Scaled copy t[-143..79]; t[0] on a 32-byte boundary.
  alignas(32) int16_t buf[kHist + 1 + kFrame + 16];
  // 144 samples take 288 = 9 x 32 bytes, hence the one spare element before the history.
  int16_t* t = buf + kHist + 1;
  OpenLoopScaledCopyAt<L>(x, t - kHist);

  int32_t m[3], e[3], lags[3];
  MaxCorrelationLagDecimatedAt<L>(t, 20, 40, 1, &m[0], &lags[0]);
  MaxCorrelationLagDecimatedAt<L>(t, 40, 80, 1, &m[1], &lags[1]);
  // The end is exclusive, so this tries 80, 82, ..., 142; lag 143 can only come from the
  // refinement below.
  MaxCorrelationLagDecimatedAt<L>(t, 80, 143, 2, &m[2], &lags[2]);
  // A section where no correlation beats -2^31 (every sum exactly -2^31)
  // reports lag 0; keep the lag inside its section instead.
  if (lags[0] == 0) lags[0] = 20;
  if (lags[1] == 0) lags[1] = 40;
  if (lags[2] == 0) lags[2] = 80;
  e[0] = LagEnergy<L>(t, lags[0]);
  e[1] = LagEnergy<L>(t, lags[1]);

  // Refine section 3 to one lag either side.
  int32_t c = 0;
  // Both neighbours are measured from the unchanged lags[2], so the winner waits in t3 until the
  // two trials are done.
  int32_t t3 = lags[2];
  DotProductDecimatedAt<L>(t, t - (lags[2] + 1), kFrame, &c);
  if (c > m[2]) {
    m[2] = c;
    t3 = lags[2] + 1;
  }
  DotProductDecimatedAt<L>(t, t - (lags[2] - 1), kFrame, &c);
  if (c > m[2]) {
    m[2] = c;
    t3 = lags[2] - 1;
  }
  lags[2] = t3;
  e[2] = LagEnergy<L>(t, lags[2]);

  InverseSqrt32At<L>(e, 3);
  int16_t r[3];
  MultiplyQ31VectorsAt<L>(m, e, r, 3);
  *lag = OpenLoopLagDecision(r, lags);
  return StatusOk;
}

// The middle score is raised first and its raised value feeds the shortest, so the order matters.
// Scores {1000, 1200, 1600} with lags {22, 45, 88}: 90 is near 88, so r[1] = 1200 + 400 = 1600; 44
// is near 45, so r[0] = 1000 + 320 = 1320. Lag 45 wins, since 1600 does not beat 1600.
int16_t OpenLoopLagDecision(const int16_t score[3], const int32_t lags[3]) {
  int16_t r[3] = {score[0], score[1], score[2]};
  const int32_t t1 = lags[0], t2 = lags[1], t3 = lags[2];
  // Favour the shorter lag where a longer one is near its multiple.
  if (Abs16(2 * t2 - t3) < 5 || Abs16(3 * t2 - t3) < 7) r[1] = fx::Low16(r[1] + (r[2] >> 2));
  if (Abs16(2 * t1 - t2) < 5 || Abs16(3 * t1 - t2) < 7) r[0] = fx::Low16(r[0] + ((r[1] * 6554) >> 15));
  // Ties go to the shorter section.
  int16_t best = r[0];
  int32_t chosen = t1;
  if (best < r[1]) {
    best = r[1];
    chosen = t2;
  }
  if (best < r[2]) chosen = t3;
  return static_cast<int16_t>(chosen);
}

void ClosedLoopPitchRange(int32_t t, int32_t sub, int32_t* tmin, int32_t* tmax) {
  const int32_t below = sub == 0 ? 3 : 5;
  const int32_t span = sub == 0 ? 6 : 9;
  int32_t lo = t - below > 20 ? t - below : 20;
  int32_t hi = lo + span;
  // The window is moved, not shortened: t = 145 in subframe 1 gives 140..149, which becomes
  // 134..143.
  if (hi > 143) {
    hi = 143;
    lo = 143 - span;
  }
  *tmin = lo;
  *tmax = hi;
}

template <Level L>
PrimitiveStatus ClosedLoopPitchSearchFastAt(int32_t t, const int16_t* x, const int16_t* h, int16_t* exc, int16_t* result,
                                            int16_t* v, int32_t sub) {
  if (x == nullptr || h == nullptr || exc == nullptr || result == nullptr || v == nullptr) return StatusNullPointer;
  if (t < 18 || t > 145) return StatusBadRange;
  if (sub < 0 || sub > 1) return StatusBadRange;
  int32_t tmin = 0, tmax = 0;
  ClosedLoopPitchRange(t, sub, &tmin, &tmax);

  int16_t d[kSub];
  CorrelateTargetWithImpulseAt<L>(h, x, kSub, d);
  int16_t* e = exc + kPitchHistory;
  int32_t best = 0, t0 = tmin;
  // Lags below 40 also read e[0..39 - lag], so this must run before the interpolation overwrites
  // those samples.
  SearchIntegerPitchLagAt<L>(d, e, kSub, tmin, tmax, &best, &t0);

  int16_t lag[2] = {static_cast<int16_t>(t0), 0};
  InterpolatePitchExcitationAt<L>(lag, exc);
  int16_t frac = 0;
  if (sub == 1 || t0 <= 84) {
    int32_t corr = 0, c = 0;
    CrossCorrelation32At<L>(d, e, kSub, &corr);
    int16_t kept[kSub];
    // kept holds the best vector so far while e takes the next trial. Only a strictly greater
    // correlation replaces it, so ties favour fraction 0, then -1. If +1 wins, e already holds its
    // vector and needs no copy back.
    CopyVector16At<L>(e, kept, kSub);
    lag[1] = -1;
    InterpolatePitchExcitationAt<L>(lag, exc);
    CrossCorrelation32At<L>(d, e, kSub, &c);
    if (c > corr) {
      corr = c;
      frac = -1;
      CopyVector16At<L>(e, kept, kSub);
    }
    lag[1] = 1;
    InterpolatePitchExcitationAt<L>(lag, exc);
    CrossCorrelation32At<L>(d, e, kSub, &c);
    if (c > corr) {
      frac = 1;
    } else {
      CopyVector16At<L>(kept, e, kSub);
    }
  }
  CopyVector16At<L>(e, v, kSub);
  result[0] = static_cast<int16_t>(t0);
  result[1] = frac;
  return StatusOk;
}

QORHS_SPEECH_INSTANTIATE(int32_t, OpenLoopScaledCopy, (const int16_t*, int16_t*))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, OpenLoopPitchSearchFast, (const int16_t*, int16_t*))
QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, ClosedLoopPitchSearchFast,
                         (int32_t, const int16_t*, const int16_t*, int16_t*, int16_t*, int16_t*, int32_t))

PrimitiveStatus OpenLoopPitchSearchFast(const int16_t* x, int16_t* lag) { return Dispatch(OpenLoopPitchSearchFastVariants, x, lag); }
PrimitiveStatus ClosedLoopPitchSearchFast(int32_t t, const int16_t* x, const int16_t* h, int16_t* exc, int16_t* result,
                                          int16_t* v, int32_t sub) {
  return Dispatch(ClosedLoopPitchSearchFastVariants, t, x, h, exc, result, v, sub);
}

}  // namespace qorhs::speech
