// G.729 voice-activity detector. The arithmetic follows the ITU-T G.729
// basic operators: 16-bit sums and differences saturate, 32-bit products are
// doubled and saturate, high halves floor.
#include "speech/g729_vad.h"

#include <cstring>

#include "speech/fixed.h"
#include "speech/g729_decoder.h"
#include "speech/g729_frame.h"

namespace qorhs::speech {

// Indexed by the number k of low-energy frames among the first 32. Together with the shift table
// it gives 32 / (32 - k): k = 17 gives 17476 / 32768 * 4, about 2.13, which is 32 / 15. Entry 32
// is zero because no active frame contributed.
const int16_t G729VadFactorTable[33] = {32767, 16913, 17476, 18079, 18725, 19418, 20165, 20972, 21845, 22795, 23831,
                                        24966, 26214, 27594, 29127, 30840, 32767, 17476, 18725, 20165, 21845, 23831,
                                        26214, 29127, 32767, 18725, 21845, 26214, 32767, 21845, 32767, 32767, 0};
const int16_t G729VadShiftTable[33] = {0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                       2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 5, 0};

namespace {

// Correlation of the low-band filter (lags 0..12).
constexpr int16_t kLowBandCorrelation[13] = {7869, 7011, 4838, 2299, 321, -660, -782, -484, -164, 3, 39, 21, 4};
constexpr int32_t kInitFrames = 32;
// In the Q11 log scale of LogEnergy this is 1.5; frames below it are inactive without the boundary
// tests.
constexpr int32_t kEnergyFloor = 3072;

// Background-update coefficient sets, chosen by the update count.
struct UpdateCoefficients {
  int16_t coef, cCoef, coefZc, cCoefZc, coefSd, cCoefSd;
};
// Later sets keep more of the old energy mean, from 0.75 in the first to about 0.995 in the last
// two, so the background adapts fast at first and then settles.
constexpr UpdateCoefficients kUpdateSets[6] = {
    {24576, 8192, 26214, 6554, 19661, 13017}, {31130, 1638, 30147, 2621, 21299, 11469},
    {31785, 983, 30802, 1966, 22938, 9830},   {32440, 328, 31457, 1311, 24576, 8192},
    {32604, 164, 32440, 328, 24576, 8192},    {32604, 164, 32702, 66, 24576, 8192}};

int16_t S16(int32_t v) { return fx::Sat16(v); }
int16_t Sub(int32_t a, int32_t b) { return fx::Sat16(a - b); }
// Shifting as unsigned keeps negative values well defined while the 16-bit value moves to the high
// half.
int32_t DepositH(int32_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v) << 16); }

// Energy in the detector's log scale (Q11) of a 32-bit correlation value.
int16_t LogEnergy(int32_t x, int32_t exponent) {
  int16_t e = 0, f = 0;
  G729Log2(x, &e, &f);
  // With e + exponent = 20 and f = 0 this is (197280 >> 4) - 6108 = 6222, about 3.04 in Q11.
  const int32_t v = (((e + exponent) * 9864 + ((f * 9864) >> 15)) >> 4) - 6108;
  return S16(v);
}

// Mean := (coef * mean + cCoef * x) >> 15 in the doubled 32-bit form.
int16_t Follow(int16_t mean, int32_t coef, int32_t x, int32_t cCoef) {
  // The doubled products put the result in the high half: mean 4000, coef 24576, x 5000 and cCoef
  // 8192 give 4250.
  return static_cast<int16_t>(fx::MacSat32(fx::MultSat32(coef, mean), cCoef, x) >> 16);
}

}  // namespace

int32_t G729VadStateSize(int32_t* bytes) {
  if (bytes == nullptr) return G729StatusNull;
  *bytes = G729VadStateBytes;
  return 0;
}

int32_t G729VadReset(G729VadState* s) {
  if (s == nullptr) return G729StatusNull;
  // Zeroing frameCount restarts the 32-frame initialisation. The nonzero values that follow must
  // come after the clear: minima start at 32767 so the first energy replaces them, and both past
  // markers start as active.
  std::memset(static_cast<void*>(s), 0, sizeof(G729VadState));
  s->previousMarker = 1;
  s->previousPreviousMarker = 1;
  s->previousMin = 32767;
  s->nextMin = 32767;
  s->minEnergy = 32767;
  s->previousEnergy = 32767;
  s->extensionFlag = 1;
  s->meanPitchGain = 8192;
  return 0;
}

int32_t CountSignChanges80(const int16_t* x) {
  int32_t n = 0;
  for (int32_t i = 0; i < 80; ++i) {
    // Reads x[80] too, so 81 samples are needed. A zero sample makes the product zero, so 5, 0, -5
    // counts no change.
    if (static_cast<int32_t>(x[i]) * x[i + 1] < 0) ++n;
  }
  return n;
}

// The three d arguments are background mean minus current value, so a frame louder than the
// background has negative dSE and dSLE. SD is a squared distance. Returns 1 for active, 0 when no
// boundary is crossed.
int32_t G729VadDecide(int32_t dSZC, int32_t dSLE, int32_t dSE, int32_t SD) {
  // Each test is one boundary line of the decision space; crossing any one
  // marks the frame active.
  int32_t acc;
  // Spectral distortion against the zero-crossing difference.
  acc = plat::fx::SatAdd32(fx::MacSat32(fx::MultSat32(dSZC, -14680), 8192, -28521) >> 8, DepositH(SD));
  if (acc > 0) return 1;
  acc = plat::fx::SatAdd32(fx::MacSat32(fx::MultSat32(dSZC, 19065), 8192, -19446) >> 7, DepositH(SD));
  if (acc > 0) return 1;
  // Full-band energy against the zero-crossing difference.
  acc = plat::fx::SatAdd32(fx::MacSat32(fx::MultSat32(dSZC, 20480), 8192, 16384) >> 2, DepositH(dSE));
  if (acc < 0) return 1;
  acc = plat::fx::SatAdd32(fx::MacSat32(fx::MultSat32(dSZC, -16384), 8192, 19660) >> 2, DepositH(dSE));
  if (acc < 0) return 1;
  // Depends on dSE alone: the sum turns negative at dSE = -963, so a frame about 0.47 above the
  // background in Q11 is active whatever the other values.
  acc = fx::MacSat32(fx::MultSat32(dSE, 32767), 1024, 30802);
  if (acc < 0) return 1;
  // Full-band energy against the spectral distortion.
  acc = fx::MacSat32(fx::MacSat32(fx::MultSat32(SD, -28160), 64, 19988), dSE, 512);
  if (acc < 0) return 1;
  // Depends on SD alone: 32 * 30199 / 32767 is about 29.5, so SD of 30 or more is active.
  acc = fx::MacSat32(fx::MultSat32(SD, 32767), 32, -30199);
  if (acc > 0) return 1;
  // Full-band energy against the zero-crossing difference, second set.
  acc = plat::fx::SatAdd32(fx::MacSat32(fx::MultSat32(dSZC, -20480), 8192, 22938) >> 2, DepositH(dSE));
  if (acc < 0) return 1;
  acc = plat::fx::SatAdd32(fx::MacSat32(fx::MultSat32(dSZC, 23831), 4096, 31576) >> 2, DepositH(dSE));
  if (acc < 0) return 1;
  acc = fx::MacSat32(fx::MultSat32(dSE, 32767), 2048, 17367);
  if (acc < 0) return 1;
  // Low-band energy against the spectral distortion.
  acc = fx::MacSat32(fx::MacSat32(fx::MultSat32(SD, -22400), 32, 25395), dSLE, 256);
  if (acc < 0) return 1;
  // Low-band energy against the full-band energy.
  acc = plat::fx::SatAdd32(fx::MacSat32(fx::MultSat32(dSE, -30427), 256, -29959), DepositH(dSLE));
  if (acc > 0) return 1;
  acc = plat::fx::SatAdd32(fx::MacSat32(fx::MultSat32(dSE, -23406), 512, 28087), DepositH(dSLE));
  if (acc < 0) return 1;
  acc = fx::MacSat32(fx::MacSat32(fx::MultSat32(dSE, 24576), 1024, 29491), dSLE, 16384);
  if (acc < 0) return 1;
  return 0;
}

// Measures the frame, tracks the minimum energy, decides, smooths the decision and then adapts the
// background. window needs 201 samples, r and work 13 entries, lsf ten. A null pointer returns
// before the state changes. The past markers are read but not shifted here, so the caller has to
// advance them between frames.
int32_t G729VoiceActivityDetect(const int16_t* window, const int16_t* lsf, const int32_t* r, int32_t exponent,
                                int32_t rc1, int16_t* marker, G729VadState* s, int16_t* work) {
  if (window == nullptr || lsf == nullptr || r == nullptr || marker == nullptr || s == nullptr || work == nullptr) {
    return G729StatusNull;
  }
  int16_t* const rh = work;
  for (int32_t i = 0; i < 13; ++i) rh[i] = static_cast<int16_t>(r[i] >> 16);
  // Wrapping to 256 rather than 0 keeps the counter past the start-up phases, and since 256 is a
  // multiple of 8 and 64 the block timing continues unbroken.
  s->frameCount = s->frameCount == 32767 ? static_cast<int16_t>(256) : static_cast<int16_t>(s->frameCount + 1);
  const int32_t frame = s->frameCount;

  // Parameters: full-band and low-band energies, spectral distortion, zero crossings.
  const int16_t energy = LogEnergy(r[0], exponent);
  int32_t acc = 0;
  for (int32_t i = 1; i <= 12; ++i) acc = fx::MacSat32(acc, rh[i], kLowBandCorrelation[i]);
  // Lags 1 to 12 stand for both sides of a symmetric correlation and count twice. Lag 0 is added
  // after the doubling because it counts once.
  acc = fx::ShlSat32(acc, 1);
  acc = fx::MacSat32(acc, rh[0], kLowBandCorrelation[0]);
  const int16_t energyLow = LogEnergy(acc, exponent);
  acc = 0;
  for (int32_t i = 0; i < 10; ++i) {
    // The distance uses the mean from earlier frames; the background update comes later.
    const int16_t d = Sub(lsf[i], s->meanLsf[i]);
    acc = fx::MacSat32(acc, d, d);
  }
  const int16_t sd = static_cast<int16_t>(acc >> 16);
  // 80 crossings would exceed 16 bits; the rate saturates as the 16-bit sum does.
  const int16_t zc = S16(410 * CountSignChanges80(window + 120));

  // Minimum energy over blocks of eight frames.
  if (frame < 129) {
    // The first 128 frames fill the sixteen slots in turn: frame 8 writes slot 0 and frame 128
    // slot 15.
    if (energy < s->minEnergy) s->minEnergy = energy;
    if ((frame & 7) == 0) {
      s->minBuffer[(frame >> 3) - 1] = s->minEnergy;
      s->minEnergy = 32767;
    }
  }
  // Until frame 128 some slots still hold the zeros of the reset, but previousMin is first read at
  // frame 129.
  if ((frame & 7) == 0) {
    int16_t m = s->minBuffer[0];
    for (int32_t i = 1; i < 16; ++i) m = s->minBuffer[i] < m ? s->minBuffer[i] : m;
    s->previousMin = m;
  }
  if (frame >= 129) {
    // minEnergy restarts from the minimum of the last sixteen blocks and so covers them plus the
    // current block, while nextMin covers the current block alone and becomes the newest slot.
    if ((frame & 7) == 1) {
      s->minEnergy = s->previousMin;
      s->nextMin = 32767;
    }
    if (energy < s->minEnergy) s->minEnergy = energy;
    if (energy < s->nextMin) s->nextMin = energy;
    if ((frame & 7) == 0) {
      for (int32_t i = 0; i < 15; ++i) s->minBuffer[i] = s->minBuffer[i + 1];
      s->minBuffer[15] = s->nextMin;
      int16_t m = s->minBuffer[0];
      for (int32_t i = 1; i < 16; ++i) m = s->minBuffer[i] < m ? s->minBuffer[i] : m;
      s->previousMin = m;
    }
  }

  int16_t decision = 1;
  // Initialisation phase: energy alone decides; active frames feed the means.
  if (frame <= kInitFrames) {
    if (energy < kEnergyFloor) {
      decision = 0;
      s->lessCount = static_cast<int16_t>(s->lessCount + 1);
    } else {
      decision = 1;
      // Adds 1/32 of the value (2 * 1024 / 65536), so 32 active frames would build a full average.
      s->meanEnergy = static_cast<int16_t>(fx::MacSat32(DepositH(s->meanEnergy), energy, 1024) >> 16);
      s->meanSzc = static_cast<int16_t>(fx::MacSat32(DepositH(s->meanSzc), zc, 1024) >> 16);
      for (int32_t i = 0; i < 10; ++i) {
        s->meanLsf[i] = static_cast<int16_t>(fx::MacSat32(DepositH(s->meanLsf[i]), lsf[i], 1024) >> 16);
      }
    }
  }

  if (frame >= kInitFrames) {
    if (frame == kInitFrames) {
      // Scale the means gathered over the active frames to a full average.
      const int32_t k = s->lessCount < 0 ? 0 : (s->lessCount > 32 ? 32 : s->lessCount);
      const int32_t factor = G729VadFactorTable[k];
      const int32_t shift = G729VadShiftTable[k];
      s->meanEnergy = static_cast<int16_t>(fx::ShlSat32(fx::MultSat32(s->meanEnergy, factor), shift) >> 16);
      s->meanSzc = static_cast<int16_t>(fx::ShlSat32(fx::MultSat32(s->meanSzc, factor), shift) >> 16);
      for (int32_t i = 0; i < 10; ++i) {
        s->meanLsf[i] = static_cast<int16_t>(fx::ShlSat32(fx::MultSat32(s->meanLsf[i], factor), shift) >> 16);
      }
      // Uses the energy mean just scaled, so this must follow it. Both backgrounds start below the
      // active level, by 1.0 and about 1.2 in Q11.
      s->meanSe = Sub(s->meanEnergy, 2048);
      s->meanSle = Sub(s->meanEnergy, 2458);
    }
    const int16_t dSE = Sub(s->meanSe, energy);
    const int16_t dSLE = Sub(s->meanSle, energyLow);
    const int16_t dSZC = Sub(s->meanSzc, zc);
    decision = energy < kEnergyFloor ? 0 : static_cast<int16_t>(G729VadDecide(dSZC, dSLE, dSE, sd));

    // Smoothing: hangover after speech, forced extensions, long silences.
    s->voicingFlag = 0;
    // Hangover: the frame after an active one stays active while its energy exceeds the background
    // by more than 410, about 0.2 in Q11.
    if (s->previousMarker == 1 && decision == 0 && S16(dSE + 410) < 0 && energy > kEnergyFloor) {
      decision = 1;
      s->voicingFlag = 1;
    }
    // After two active frames, an energy change of at most 614 (0.3 in Q11) keeps the decision
    // active. The fifth such extension clears the flag, which blocks extension for the next frame
    // and is then set again.
    if (s->extensionFlag == 1) {
      if (s->previousPreviousMarker == 1 && s->previousMarker == 1 && decision == 0 &&
          plat::fx::SatAbs16(Sub(s->previousEnergy, energy)) <= 614) {
        s->extensionCount = static_cast<int16_t>(s->extensionCount + 1);
        decision = 1;
        s->voicingFlag = 1;
        if (s->extensionCount > 4) {
          s->extensionCount = 0;
          s->extensionFlag = 0;
        }
      }
    } else {
      s->extensionFlag = 1;
    }
    if (decision == 0) s->silenceCount = S16(s->silenceCount + 1);
    // After more than 10 inactive frames, an active decision needs an energy rise above 614; a
    // smaller one is turned back and the count starts over.
    if (decision == 1 && s->silenceCount > 10 && Sub(energy, s->previousEnergy) <= 614) {
      decision = 0;
      s->silenceCount = 0;
    }
    if (decision == 1) s->silenceCount = 0;
    // Comes after the smoothing, so it can overrule an active decision near the background level,
    // but not one that hangover or extension produced, nor a frame with rc1 of 19661 (0.6) or
    // more.
    if (Sub(Sub(energy, 614), s->meanSe) < 0 && frame > 128 && s->voicingFlag == 0 && rc1 < 19661) decision = 0;

    // Background update.
    if (Sub(Sub(energy, 614), s->meanSe) < 0 && rc1 < 24576 && sd < 83) {
      s->updateCount = S16(s->updateCount + 1);
      const int32_t set = s->updateCount < 20   ? 0
                          : s->updateCount < 30 ? 1
                          : s->updateCount < 40 ? 2
                          : s->updateCount < 50 ? 3
                          : s->updateCount < 60 ? 4
                                                : 5;
      const UpdateCoefficients& c = kUpdateSets[set];
      s->meanSe = Follow(s->meanSe, c.coef, energy, c.cCoef);
      s->meanSle = Follow(s->meanSle, c.coef, energyLow, c.cCoef);
      s->meanSzc = Follow(s->meanSzc, c.coefZc, zc, c.cCoefZc);
      for (int32_t i = 0; i < 10; ++i) s->meanLsf[i] = Follow(s->meanLsf[i], c.coefSd, lsf[i], c.cCoefSd);
    }
    // Pulls the energy background to the tracked minimum when it falls below it with a steady
    // spectrum, or exceeds it by more than 1.0 in Q11. Clearing updateCount brings back the fast
    // coefficient set; the other means are kept.
    if (frame > 128 && ((s->meanSe < s->minEnergy && sd < 83) || Sub(s->meanSe, s->minEnergy) > 2048)) {
      s->meanSe = s->minEnergy;
      s->updateCount = 0;
    }
  }

  // Stored last because the smoothing above compares with the preceding frame. G729MusicDetect,
  // run afterwards, therefore finds the current frame's energy here.
  s->previousEnergy = energy;
  *marker = decision;
  return 0;
}

}  // namespace qorhs::speech
