/*
 * Picks one open-loop lag for a frame by trying every lag of three sections on a scaled copy of
 * the signal. Each section's best correlation is normalised by the energy at its lag, and
 * OpenLoopFullLagDecision weighs the three. Sections run from the longest lags to the shortest,
 * and that decision depends on this order.
 */
#include "speech/pitch_search_full.h"

#include "speech/energy.h"
#include "speech/fixed.h"
#include "speech/pitch_kernels.h"
#include "speech/scaled.h"
#include "speech/vector.h"

namespace qorhs::speech {

namespace {
constexpr int32_t kHist = 143;
constexpr int32_t kFrame = 80;
constexpr int32_t kFavour = 27853;  // 0.85 in Q15
}  // namespace

template <Level L>
PrimitiveStatus OpenLoopPitchSearchAt(const int16_t* x, int16_t* lag) {
  if (x == nullptr || lag == nullptr) return StatusNullPointer;

  // Scale so that the doubled correlations stay inside 32 bits: x / 8 when
  // the frame energy would overflow once doubled, 8 x (16-bit wrap) for
  // quiet frames.
  int32_t energy = 0;
  DotProductScaledAt<L>(x - kHist, x - kHist, kHist + kFrame, &energy, 0);
  alignas(32) int16_t buf[kHist + 1 + kFrame + 16];
  int16_t* t = buf + kHist + 1;
  if (energy > (1 << 30) - 1)
    ShiftRightVector16At<L>(x - kHist, 3, t - kHist, kHist + kFrame);
  else if (energy >= (1 << 19))
    CopyVector16At<L>(x - kHist, t - kHist, kHist + kFrame);
  else
    ShiftLeftVector16At<L>(x - kHist, 3, t - kHist, kHist + kFrame);

  static constexpr int32_t kFirst[3] = {80, 40, 20};
  static constexpr int32_t kLast[3] = {143, 79, 39};
  int32_t m[3], e[3], lags[3];
  for (int k = 0; k < 3; ++k) {
    // Both ends are inclusive, so the three sections cover 20..143 without overlap.
    MaxAutocorrelationLagAt<L>(t, kFrame, kFirst[k], kLast[k], &m[k], &lags[k]);
    // Every correlation exactly -2^31 beats nothing: keep the first lag.
    if (lags[k] < kFirst[k]) {
      lags[k] = kFirst[k];
      m[k] = plat::fx::kMin32;
    }
    int32_t s = 0;
    SumOfSquaresSatAt<L>(t - lags[k], kFrame, 0, &s);
    // Doubled because m[k] is a doubled correlation too.
    e[k] = fx::Sat32(int64_t{2} * s);
  }
  InverseSqrt32At<L>(e, 3);
  int16_t r[3];
  MultiplyQ31VectorsAt<L>(m, e, r, 3);
  *lag = OpenLoopFullLagDecision(r, lags);
  return StatusOk;
}

// A shorter lag wins once it exceeds 0.85 of the score held so far. For r = {1000, 900, 800}, 900
// beats 850, then 800 beats 765, so the shortest lag is chosen despite its lowest score.
int16_t OpenLoopFullLagDecision(const int16_t r[3], const int32_t lags[3]) {
  int16_t w = fx::Low16((static_cast<int32_t>(r[0]) * kFavour) >> 15);
  int32_t chosen = lags[0];
  if (w < r[1]) {
    chosen = lags[1];
    w = fx::Low16((static_cast<int32_t>(r[1]) * kFavour) >> 15);
  }
  if (w < r[2]) chosen = lags[2];
  return static_cast<int16_t>(chosen);
}

QORHS_SPEECH_INSTANTIATE(PrimitiveStatus, OpenLoopPitchSearch, (const int16_t*, int16_t*))
PrimitiveStatus OpenLoopPitchSearch(const int16_t* x, int16_t* lag) { return Dispatch(OpenLoopPitchSearchVariants, x, lag); }

}  // namespace qorhs::speech
