/*
 * Chooses forward or backward LPC for a frame and supplies the order-30 filter analysis behind
 * that choice. Signal levels go through one log scale, so a prediction gain is a difference of two
 * G729EnergyDb values, about 205 units to the decibel. G729SelectLpcMode reads the stationarity
 * and filter weight left by earlier frames, decides, then hands the decision to the statistics and
 * threshold updates that shape the next frame. G729LpcModeReset supplies the starting state, while
 * G729BackwardFilter carries its own fallback filters from call to call.
 */
#include "speech/g729_backward.h"

#include <cstdlib>
#include <cstring>

#include "speech/bandwidth_expansion.h"
#include "speech/filters.h"
#include "speech/fixed.h"
#include "speech/g729_decoder.h"
#include "speech/g729_encoder.h"
#include "speech/scaled.h"
#include "speech/vector.h"

namespace qorhs::speech {

namespace {

// Order-30 lag window, Q31, lags 1..30.
constexpr int32_t kLagWindow30[30] = {
    2147252352, 2147202688, 2147120000, 2147004032, 2146855040, 2146673024, 2146457728, 2146209536,
    2145928192, 2145613952, 2145266432, 2144886016, 2144472704, 2144026240, 2143546880, 2143034624,
    2142489344, 2141911296, 2141300224, 2140656512, 2139979776, 2139270400, 2138528128, 2137753344,
    2136945920, 2136105600, 2135232896, 2134327552, 2133389696, 2132419328};

// 617 x log2(E) for E = 16..32.
constexpr int16_t kEnergyDbTable[17] = {2466, 2520, 2571, 2619, 2665, 2708, 2749, 2789, 2827,
                                        2863, 2898, 2931, 2964, 2995, 3025, 3054, 3083};

// Filter blend weight: each frame's weight on the older filter falls by this.
constexpr int32_t kWeightStep = 410;
// This is 4096 + 410. The weight is lowered before use, so the first frame after a reset blends
// with 4506 - 410 = 4096, all of it on previousFilter, and the weight reaches 0 at the eleventh
// step in a row.
constexpr int32_t kSwitchWeight = 4506;
// On the G729EnergyDb scale this is reached at a sum of squares of 10240: nine halvings leave 20,
// and 617 * 9 + 2665 = 8218. Leaving 19 gives only 8172.
constexpr int32_t kQuietEnergy = 8192;
constexpr int32_t kStationarityFloor = 13000;
constexpr int32_t kStationarityCeiling = 32000;

// Residual of the two 40-sample subframes of speech through a1 and a2.
void SubframeResidual(const int16_t* a1, const int16_t* a2, int32_t order, const int16_t* speech, int16_t* out) {
  ResidualFilter(a1, order, speech, out, 40);
  ResidualFilter(a2, order, speech + 40, out + 40, 40);
}

}  // namespace

int16_t G729EnergyDb(const int16_t* x, int32_t n) {
  int32_t e = 0;
  // A null, empty or failed input counts as zero energy and so returns 1, not an error.
  if (x == nullptr || n <= 0 || DotProductScaled(x, x, n, &e, 0) != StatusOk) e = 0;
  if (e < 0) e = 0;
  if (e > 0x3FFFFFFF) e = 0x3FFFFFFF;
  int32_t i = 0;
  // A sum of 100 halves to 50 and then 25, which gives 617 * 2 + 2863 = 4097. The clamp above
  // limits this to 25 halvings, so the largest result is 15425 + 3054 = 18479 and fits 16 bits.
  while (e > 32) {
    e >>= 1;
    ++i;
  }
  if (e < 16) return 1;
  return static_cast<int16_t>(617 * (i > 1 ? i : 1) + kEnergyDbTable[e - 16]);
}

void G729LagWindow30(int32_t* r, int32_t* out) {
  for (int32_t k = 1; k <= 30; ++k) r[k] = fx::Mpy32(r[k], kLagWindow30[k - 1]);
  // Adding 1 keeps s nonzero for a silent history. The shift comes from lag 0 alone and serves
  // every lag, so their ratios survive; the shift does not saturate and relies on no lag being
  // larger in magnitude than r[0].
  const int32_t s = fx::Sat32(static_cast<int64_t>(r[0]) + 1);
  const int n = fx::Norm32(s);  // 0 for 0, at most 31
  out[0] = fx::WrapShl32(s, n);
  for (int32_t k = 1; k <= 30; ++k) out[k] = fx::WrapShl32(fx::Sat32(static_cast<int64_t>(r[k]) + 1), n);
}

void G729BackwardFilter(const int16_t* history, BackwardLpcMemory* memory, int16_t* lastStable, int16_t* reflection,
                        int16_t* lastUnsaturated, int16_t* out) {
  int32_t r[31] = {};
  int32_t rw[31] = {};
  BackwardLpcAutocorrelation(history, r, memory);
  G729LagWindow30(r, rw);
  int16_t rc[30] = {};
  int16_t err = 0;
  // On failure reflection is left alone, so it and lastStable go on describing the same earlier
  // filter.
  if (LevinsonDurbin(rw, 30, out, rc, &err) != StatusOk) {
    std::memcpy(out, lastStable, 31 * sizeof(int16_t));
  } else {
    std::memcpy(lastStable, out, 31 * sizeof(int16_t));
    reflection[0] = rc[0];
    reflection[1] = rc[1];
  }
  bool saturated = false;
  // Only the positive limit is tested. A filter just copied from lastStable is tested too, because
  // that record is written before this check and may hold a saturated filter.
  for (int32_t i = 0; i < 31; ++i) saturated = saturated || out[i] >= 32767;
  if (saturated) {
    std::memcpy(out, lastUnsaturated, 31 * sizeof(int16_t));
  } else {
    std::memcpy(lastUnsaturated, out, 31 * sizeof(int16_t));
  }
  // Expansion comes last so that both records hold unexpanded filters; storing the expanded one
  // would apply the 0.98 factor again on reuse.
  BandwidthExpansion(out, 32113, out, 31, 15);
}

void G729UpdateLpcModeStatistics(int16_t* backwardCount, int16_t* forwardCount, int16_t* dominant, int32_t mode) {
  if (mode == 0) {
    *forwardCount = fx::Sat16(*forwardCount + 1);
  } else {
    *backwardCount = fx::Sat16(*backwardCount + 1);
  }
  int32_t sum = *backwardCount + *forwardCount;
  // Halving lets old decisions fade while keeping the proportion. Counts of 81 and 19 become 40
  // and 9, and 40 > 36 still means dominant.
  if (sum >= 100) {
    *backwardCount = static_cast<int16_t>(*backwardCount >> 1);
    *forwardCount = static_cast<int16_t>(*forwardCount >> 1);
    sum = 50;
  }
  *dominant = (sum >= 10 && *backwardCount > 4 * static_cast<int32_t>(*forwardCount)) ? 1 : 0;
}

void G729TrackPitchLag(int16_t* lag, int16_t* fraction, int16_t* trackedLag, int16_t* stability, int16_t* stableLag,
                       int16_t* stableFraction) {
  const int32_t t = *lag;
  const int32_t prev = *trackedLag;
  const int32_t d = t - prev;
  if (std::abs(d) < 5) {
    *stability = static_cast<int16_t>(*stability < 7 ? *stability + 1 : 7);
    *stableLag = *lag;
    *stableFraction = *fraction;
  } else {
    int32_t m = std::abs(d);
    // Compares the larger lag with 2, 3 and 4 times the smaller one. With 40 tracked and 82
    // received, 2 * 40 - 82 leaves a distance of 2, so the jump counts as a doubling.
    for (int32_t k = 2; k <= 4; ++k) {
      const int32_t c = t < prev ? std::abs(k * t - prev) : std::abs(k * prev - t);
      if (c < m) m = c;
    }
    if (m < 5) {
      // Each replacement uses up one step of stability, so at most seven in a row are made before
      // the new lag is accepted.
      if (*stability > 0) {
        *lag = *stableLag;
        *fraction = *stableFraction;
      }
      *stability = static_cast<int16_t>(*stability > 0 ? *stability - 1 : 0);
    } else {
      *stability = 0;
      *stableLag = *lag;
      *stableFraction = *fraction;
    }
  }
  *trackedLag = *lag;
}

void G729UpdateLpcModeThreshold(int16_t* backwardRun, int16_t* backwardRunValue, int32_t mode,
                                int16_t* globalStationarity, int32_t gainBackward, int32_t gainForward,
                                int32_t previousMode) {
  int32_t g = *globalStationarity;
  if (mode == 1) {
    *backwardRun = fx::Sat16(*backwardRun + 1);
    *backwardRunValue = fx::Sat16(*backwardRunValue + 250);
    // The twentieth backward frame in a row earns a single bonus of 2500, and each later one 500.
    if (*backwardRun == 20) {
      g = g + 2500 < 32767 ? g + 2500 : 32767;
    } else if (*backwardRun > 20) {
      g = fx::Sat16(g + 500);
    }
  } else {
    // Leaving backward mode early costs more the shorter the run was: after 4 frames the change is
    // 1000 - 5000 = -4000, after 19 it is -250.
    if (previousMode == 1 && *backwardRun < 20) g = fx::Sat16(g + *backwardRunValue - 5000);
    *backwardRun = 0;
    *backwardRunValue = 0;
  }
  static constexpr int32_t t[6] = {955, 819, 614, 410, 205, 0};
  static constexpr int32_t a[6] = {6400, 3200, 2400, 1600, 800, 400};
  static constexpr int32_t d[5] = {6400, 3200, 1600, 800, 400};
  if (g < kStationarityFloor) {
    // Thresholds fall with i, so the first match is the widest lead and only one step is added. A
    // backward lead of 500 passes 410 but not 614 and adds 1600.
    for (int32_t i = 1; i <= 5; ++i) {
      if (gainBackward > gainForward + t[i]) {
        g += a[i];
        break;
      }
    }
  }
  // This runs at any level of g. A backward deficit of 500 passes 410 and takes 800 off.
  for (int32_t i = 0; i <= 4; ++i) {
    if (gainBackward < gainForward - t[i]) {
      g -= d[i];
      break;
    }
  }
  if (g < 0) g = 0;
  if (g > kStationarityCeiling) g = kStationarityCeiling;
  *globalStationarity = static_cast<int16_t>(g);
}

void G729LpcModeReset(G729EncoderState* state) {
  std::memset(&state->backwardAutocorrelationMemory, 0, sizeof(state->backwardAutocorrelationMemory));
  for (int16_t* f : {state->lastStableBackwardFilter, state->lastUnsaturatedBackwardFilter, state->previousFilter}) {
    std::memset(f, 0, 31 * sizeof(int16_t));
    // 4096 is 1.0 in Q12, so each filter starts as a plain pass-through.
    f[0] = 4096;
  }
  state->backwardReflection[0] = 0;
  state->backwardReflection[1] = 0;
  state->previousLpcMode = 0;
  state->filterInterpolationWeight = kSwitchWeight;
  // Below kStationarityFloor, so frames are coded forward until backward gains have lifted the
  // value to 13000.
  state->globalStationarity = 10000;
  state->backwardRun = 0;
  state->backwardRunValue = 0;
  state->backwardDecisions = 0;
  state->forwardDecisions = 0;
  state->backwardDominant = 0;
}

int32_t G729SelectLpcMode(const int16_t* speech, const int16_t* aq, int16_t* b, int16_t* mode, const int16_t* lspNew,
                          const int16_t* lspOld, G729EncoderState* state) {
  if (speech == nullptr || aq == nullptr || b == nullptr || mode == nullptr || lspNew == nullptr ||
      lspOld == nullptr || state == nullptr) {
    return G729StatusNull;
  }
  int16_t* const b1 = b;
  int16_t* const b2 = b + 31;
  int16_t residual[80];

  const int32_t energy = G729EnergyDb(speech, 80);
  ResidualFilter(b2, 30, speech, residual, 80);
  // Measured on the frame's own filter before b2 is overwritten by the smoothed one; both gains
  // are needed for the decision.
  const int32_t gainFrame = energy - G729EnergyDb(residual, 80);

  int32_t c = state->filterInterpolationWeight - kWeightStep;
  if (c < 0) c = 0;
  state->filterInterpolationWeight = static_cast<int16_t>(c);
  int16_t smoothed[31];
  WeightedSumSat16(b2, 4096 - c, state->previousFilter, c, smoothed, 31, 12);
  std::memcpy(b2, smoothed, sizeof(smoothed));
  // Subframe 1 gets the midpoint between previousFilter and the smoothed filter, so b2 must be
  // smoothed first.
  AverageVectors16(b2, state->previousFilter, b1, 31);

  SubframeResidual(b1, b2, 30, speech, residual);
  const int32_t gainBackward = energy - G729EnergyDb(residual, 80);
  SubframeResidual(aq, aq + 11, 10, speech, residual);
  const int32_t gainForward = energy - G729EnergyDb(residual, 80);

  int32_t g = state->globalStationarity;
  // The more stationary the signal, the more loss against forward is tolerated: 3 * 101 + 205 =
  // 508 at g = 13000, and 3 * 250 + 205 = 955 at 32000.
  const int32_t threshold = fx::Sat16(gainForward - (3 * (g >> 7) + 205));
  int32_t m = (gainBackward > threshold && gainFrame > threshold && gainFrame > 0 && gainBackward > 0) ? 1 : 0;

  int64_t distance = 0;
  for (int32_t i = 0; i < 10; ++i) {
    const int32_t diff = fx::Sat16(static_cast<int32_t>(lspOld[i]) - lspNew[i]);
    distance += static_cast<int64_t>(diff) * diff;
  }
  if (g < kStationarityFloor) m = 0;
  // At full stationarity a backward run is held despite a poor gain while the spectrum stays put.
  // Ten LSPs each moving by 1794 stay under the limit; by 1795 they do not.
  if (g >= kStationarityCeiling && distance < 32212255 && m == 0 && state->previousLpcMode == 1 && gainFrame > 0 &&
      gainBackward > 0) {
    m = 1;
  }

  // Quiet frames go forward and touch neither the counts nor the run, but they do cap the
  // stationarity, so silence cannot preserve a high value.
  if (energy < kQuietEnergy) {
    m = 0;
    if (g > kStationarityFloor) state->globalStationarity = kStationarityFloor;
  } else {
    G729UpdateLpcModeStatistics(&state->backwardDecisions, &state->forwardDecisions, &state->backwardDominant, m);
    // The backward gain passed here is that of the unblended filter, and previousLpcMode must
    // still describe the preceding frame.
    G729UpdateLpcModeThreshold(&state->backwardRun, &state->backwardRunValue, m, &state->globalStationarity,
                               gainFrame, gainForward, state->previousLpcMode);
  }
  if (m == 0) state->filterInterpolationWeight = kSwitchWeight;
  *mode = static_cast<int16_t>(m);
  return 0;
}

}  // namespace qorhs::speech
