/*
 * Updates running statistics in the voice-activity state for each frame and, in rate mode 3, may
 * raise an inactive marker to active. Residual energy and spectral change are measured against
 * means that follow inactive frames, while pitch gain and lag spread feed counters averaged over
 * blocks of 64 frames. The block timing and energy tests use frameCount and previousEnergy, which
 * G729VoiceActivityDetect writes, so that detector must run first on the same state and supply the
 * marker.
 */
#include "speech/g729_music.h"

#include "speech/fixed.h"
#include "speech/g729_decoder.h"
#include "speech/g729_frame.h"

namespace qorhs::speech {

namespace {
int16_t L16(int64_t v) { return fx::Low16(static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)))); }
}  // namespace

int32_t G729MusicDetect(int32_t rateMode, int32_t r0, int32_t exponent, const int16_t* rc, const int16_t* lags,
                        const int16_t* gains, int32_t previousLpcMode, int16_t* marker, G729VadState* st) {
  if (rc == nullptr || lags == nullptr || gains == nullptr || marker == nullptr || st == nullptr) return G729StatusNull;

  // Prediction error of the first four coefficients and the residual energy
  // on the log scale.
  int32_t p = 32767;
  // Each step multiplies p by 1 - k*k in Q15: k = 16384 (0.5) takes p from 32767 to 24574, about
  // 0.75.
  for (int32_t i = 0; i < 4; ++i) {
    const int32_t k = rc[i];
    p = ((32767 - ((k * k) >> 15)) * p) >> 15;
  }
  const int32_t residual = fx::Mpy32By16(r0, static_cast<int16_t>(p));
  int16_t e = 0;
  int16_t f = 0;
  G729Log2(residual, &e, &f);
  const int64_t log = static_cast<int64_t>(e + exponent - 2) * 9864 + ((static_cast<int32_t>(f) * 9864) >> 15);
  const int32_t lenergy = (fx::Sat32(log * 4096) >> 16) - 4875;

  // Spectral change against the running mean of the coefficients.
  int64_t sd64 = 0;
  for (int32_t i = 0; i < 10; ++i) {
    const int64_t d = static_cast<int64_t>(st->musicMeanRc[i]) - rc[i];
    sd64 += d * d;
  }
  // A sum of 2^30 or more would shift to at least 32768, so it is held at 32767.
  const int32_t sd = sd64 > 1073741823 ? 32767 : static_cast<int32_t>(sd64 >> 15);

  // Runs after sd is taken, so a frame is compared with the mean before it joins it. The weights
  // are 0.1 new and 0.9 old: mean 1000 and input 2000 give 1100.
  if (*marker == 0) {
    for (int32_t i = 0; i < 10; ++i) st->musicMeanRc[i] = L16((rc[i] * 3277 + st->musicMeanRc[i] * 29491) >> 15);
    st->musicMeanEnergy = L16((static_cast<int64_t>(st->musicMeanEnergy) * 29491 + static_cast<int64_t>(lenergy) * 3277) >> 15);
  }

  // Pitch statistics: mean pitch gain and the spread of the open-loop lags.
  int32_t gainSum = 0;
  for (int32_t i = 0; i < 5; ++i) gainSum += gains[i];
  st->meanPitchGain = L16((st->meanPitchGain * 26214 + ((gainSum * 6554) >> 15) * 6554) >> 15);
  int32_t lagSum = 0;
  for (int32_t i = 0; i < 5; ++i) lagSum += lags[i];
  const int32_t s = fx::Low16(lagSum);
  int64_t spread = 0;
  // Scaling each lag by 5 avoids dividing for the mean. Lags 40, 40, 40, 40, 42 give 4*4 + 64 =
  // 80, under the limit of 169 that 21632 implies; a last lag of 43 gives 180 and fails.
  for (int32_t i = 0; i < 5; ++i) {
    const int64_t d = 5 * static_cast<int64_t>(lags[i]) - s;
    spread += d * d;
  }
  const int32_t spread16 = spread > 256 ? 32767 : static_cast<int32_t>(spread << 7);
  const int32_t threshold = rateMode == 2 ? 11960 : 10322;
  const bool flag2 = st->meanPitchGain > threshold;
  const bool flag1 = spread16 < 21632 && st->meanPitchGain > 7373;
  const bool pitchFlag = flag2 || (flag1 && st->previousMarker == 1);

  if (rc[1] >= 0 && rc[1] <= 14746 && st->meanPitchGain < 8192)
    st->reflectionRun = L16(st->reflectionRun + 1);
  else
    st->reflectionRun = 0;

  if (previousLpcMode == 1 && *marker == 1) st->musicCount = L16(st->musicCount + 256);
  const bool block = (st->frameCount & 63) == 0;
  // Counts grow by 256 per frame, so a full block reaches 16384. The first block seeds the mean
  // directly because there is no earlier average to blend.
  if (block) {
    st->musicCountMean = st->frameCount == 64 ? st->musicCount
                                              : L16((st->musicCount * 3277 + st->musicCountMean * 29491) >> 15);
  }
  // Tested before the block reset below, so one counted frame holds the quiet run at zero for the
  // rest of its block.
  st->musicQuietRun = st->musicCount == 0 ? L16(st->musicQuietRun + 1) : int16_t{0};
  if (st->musicQuietRun > 500 || st->reflectionRun > 150) st->musicCountMean = 0;
  if (block) st->musicCount = 0;

  if (pitchFlag) st->pitchFlagCount = L16(st->pitchFlagCount + 256);
  if (block) {
    if (st->frameCount == 64) {
      st->pitchFlagCountMean = st->pitchFlagCount;
    } else {
      int32_t a = 29491;
      int32_t b = 3277;
      // Blocks with more than 25 flagged frames (6400 / 256) move the mean by only 2 percent,
      // those above 20 by 5 percent, others by 10.
      if (st->pitchFlagCount > 6400) {
        a = 32113;
        b = 655;
      } else if (st->pitchFlagCount > 5120) {
        a = 31130;
        b = 1638;
      }
      st->pitchFlagCountMean = L16((st->pitchFlagCount * b + st->pitchFlagCountMean * a) >> 15);
    }
  }
  st->pitchFlagQuietRun = st->pitchFlagCount == 0 ? L16(st->pitchFlagQuietRun + 1) : int16_t{0};
  if (st->pitchFlagQuietRun > 100 || st->reflectionRun > 150) st->pitchFlagCountMean = 0;
  if (block) st->pitchFlagCount = 0;

  // Other modes only gather statistics. The marker is never cleared here, and frames before the
  // first block ends need only energy above 1433.
  if (rateMode == 3) {
    const int32_t energy = st->previousEnergy;
    const int32_t loud = st->musicMeanEnergy + 819;
    if ((sd > 4915 && lenergy > loud && energy > 10240) || ((sd > 12452 || lenergy > loud) && energy > 10240) ||
        ((st->pitchFlagCountMean > 2560 || st->musicCountMean > 280 || st->frameCount < 64) && energy > 1433)) {
      *marker = 1;
    }
  }
  return 0;
}

}  // namespace qorhs::speech
