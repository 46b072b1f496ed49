// Comfort-noise encoder (level and spectral envelope of the background
// noise) and decoder (noise of that level and colour).
#include "engine/coding/codecs/cng.h"

#include <cstdlib>
#include <cstring>

#include <plat/fixed.h>

#include "engine/coding/codecs/codec_instance.h"
#include "engine/coding/signal/signal_processing.h"

using plat::fx::Low16;
using plat::fx::Sat16;

// Energy per level index: round(1081109975 * 10^(-i/10)), dB below overload.
const int32_t kVoxCngLevelTable[94] = {
    1081109975, 858756178, 682134279, 541838517, 430397633, 341876992,
    271562548, 215709799, 171344384, 136103682, 108110997, 85875618,
    68213428, 54183852, 43039763, 34187699, 27156255, 21570980,
    17134438, 13610368, 10811100, 8587562, 6821343, 5418385,
    4303976, 3418770, 2715625, 2157098, 1713444, 1361037,
    1081110, 858756, 682134, 541839, 430398, 341877,
    271563, 215710, 171344, 136104, 108111, 85876,
    68213, 54184, 43040, 34188, 27156, 21571,
    17134, 13610, 10811, 8588, 6821, 5418,
    4304, 3419, 2716, 2157, 1713, 1361,
    1081, 859, 682, 542, 430, 342,
    272, 216, 171, 136, 108, 86,
    68, 54, 43, 34, 27, 22,
    17, 14, 11, 9, 7, 5,
    4, 3, 3, 2, 2, 1,
    1, 1, 1, 1
};

namespace {

// Q15 factors just below 1 that taper from lag 0 upwards: 32702 / 32768 is about 0.998, the last
// entry about 0.976.
constexpr int16_t kLagWindow[12] = {32702, 32636, 32570, 32505, 32439, 32374,
                                    32309, 32244, 32179, 32114, 32049, 31985};

}  // namespace

int16_t VoxCng_CreateEnc(CngEncInst** inst) {
  // The record comes back zeroed with initialised at 0, so VoxCng_Encode refuses it until
  // VoxCng_InitEnc has run. When allocation fails, *inst is left null.
  if (inst == nullptr) return -1;
  *inst = static_cast<CngEncInst*>(std::calloc(1, sizeof(CngEncInst)));
  if (*inst == nullptr) return -1;
  (*inst)->errorCode = 0;
  (*inst)->initialised = 0;
  VoxSpl_Init();
  return 0;
}

int16_t VoxCng_CreateDec(CngDecInst** inst) {
  if (inst == nullptr) return -1;
  *inst = static_cast<CngDecInst*>(std::calloc(1, sizeof(CngDecInst)));
  if (*inst == nullptr) return -1;
  (*inst)->errorCode = 0;
  (*inst)->initialised = 0;
  VoxSpl_Init();
  return 0;
}

int16_t VoxCng_FreeEnc(CngEncInst* inst) { return static_cast<int16_t>(vox::FreeInstance(inst)); }
int16_t VoxCng_FreeDec(CngDecInst* inst) { return static_cast<int16_t>(vox::FreeInstance(inst)); }

int16_t VoxCng_InitEnc(CngEncInst* inst, uint16_t fs, int16_t interval, int16_t quality) {
  if (inst == nullptr) return -1;
  // The wipe comes before the range check so that errorCode survives it. A rejected quality
  // therefore leaves even a previously working encoder uninitialised.
  std::memset(inst, 0, sizeof(*inst));
  if (quality < 1 || quality > kVoxCngMaxOrder) {
    inst->errorCode = kVoxCngErrorOrderOutOfRange;
    return -1;
  }
  inst->sampleRate = fs;
  inst->sidInterval = interval;
  inst->order = quality;
  inst->seed = 7777;
  inst->initialised = 1;
  return 0;
}

int16_t VoxCng_InitDec(CngDecInst* inst) {
  if (inst == nullptr) return -1;
  std::memset(inst, 0, sizeof(*inst));
  inst->seed = 7777;
  // Only a starting value: VoxCng_UpdateSid replaces it with the order implied by the descriptor's
  // length. The zeroed target energy stays until that first descriptor.
  inst->order = 5;
  inst->initialised = 1;
  return 0;
}

int16_t VoxCng_Encode(CngEncInst* inst, const int16_t* speech, int16_t nrOfSamples, uint8_t* SIDdata,
                      int16_t* bytesOut, int16_t forceSID) {
  if (inst == nullptr) return -1;
  if (inst->initialised != 1) {
    inst->errorCode = kVoxCngErrorEncoderNotInitialised;
    return -1;
  }
  if (nrOfSamples > kVoxCngMaxFrame || nrOfSamples < 0) {
    inst->errorCode = kVoxCngErrorFrameTooLarge;
    return -1;
  }
  if ((nrOfSamples > 0 && speech == nullptr) || SIDdata == nullptr || bytesOut == nullptr) return -1;

  const int n = nrOfSamples;
  const int order = inst->order;
  int16_t buffer[kVoxCngMaxFrame];
  if (n > 0) std::memcpy(buffer, speech, sizeof(int16_t) * static_cast<size_t>(n));

  // Mean energy per sample.
  int32_t e = 0;
  if (n > 0) {
    int shifts = 0;
    int32_t energy = VoxSpl_Energy(buffer, n, &shifts);
    int16_t factor = static_cast<int16_t>(n);
    // VoxSpl_Energy reports how far it scaled the sum down, and this loop undoes it without
    // overflowing: up to five shifts halve the divisor, any beyond that go back into the energy.
    // With n = 160 and 3 shifts the divisor goes 80, 40, 20, and energy / 20 equals energy * 8 /
    // 160.
    while (shifts > 0) {
      if (shifts > 5) {
        energy = plat::fx::WrapShl32(energy, shifts - 5);
        shifts = 5;
      } else {
        factor = static_cast<int16_t>(factor / 2);
        shifts -= 1;
      }
    }
    e = VoxSpl_DivW32W16(energy, factor);
  }

  int16_t refl[kVoxCngMaxOrder + 1] = {0};
  // A frame with almost no energy skips the analysis and keeps all reflection coefficients at
  // zero, which describes a flat spectrum.
  if (e > 1) {
    // Symmetric Hanning window over the frame.
    int16_t window[kVoxCngMaxFrame];
    const int half = n / 2;
    VoxSpl_GetHanningWindow(window, static_cast<int16_t>(half));
    // The rising half is mirrored, and an odd frame gets a centre weight of 1.0 (16384 in Q14).
    // For n = 5, half is 2, entries 3 and 4 copy 1 and 0, and entry 2 is the centre.
    for (int i = 0; i < half; ++i) window[n - 1 - i] = window[i];
    if (n & 1) window[half] = 16384;
    VoxSpl_ElementwiseVectorMult(buffer, buffer, window, static_cast<int16_t>(n), 14);

    int32_t R[kVoxCngMaxOrder + 1];
    int scale = 0;
    if (VoxSpl_AutoCorrelation(buffer, n, order, R, &scale) < 0) {
      for (int i = 0; i <= order; ++i) R[i] = 0;
    }
    // The recursion divides by R[0], so a zero is replaced. After a failed autocorrelation the
    // other lags are zero too, and the frame is treated as spectrally flat.
    if (R[0] == 0) R[0] = 32767;
    for (int j = 0; j < order; ++j) {
      // The product of a 32-bit lag and a Q15 factor needs 64 bits. Working on the magnitude makes
      // negative lags round towards zero just as positive ones do.
      const int64_t mag = R[j] < 0 ? -static_cast<int64_t>(R[j]) : R[j];
      const int64_t w = (mag * kLagWindow[j]) >> 15;
      R[j] = static_cast<int32_t>(R[j] < 0 ? -w : w);
    }
    // The lag window shrinks R[0] but not the last lag, so with order 1 a
    // strongly low- or high-pass frame could have |R[1]| >= R[0]; the first
    // reflection coefficient's division would then overflow and flip its sign.
    if (R[1] >= R[0]) R[1] = R[0] - 1;
    if (R[1] <= -R[0]) R[1] = -(R[0] - 1);
    int16_t A[kVoxCngMaxOrder + 1];
    // Without a usable filter no descriptor is written, even if one was forced, and the smoothed
    // energy, coefficients and elapsed time stay as they were.
    if (VoxSpl_LevinsonDurbin(R, A, refl, static_cast<int16_t>(order)) != 1) {
      *bytesOut = 0;
      return 0;
    }
  }

  // A forced descriptor takes this frame's values unsmoothed. Otherwise the coefficients move by
  // 0.4 (13107 / 32768) towards the new ones and the energy by a quarter: old 1000 and new 2000
  // give 500 + 500 + 250 = 1250.
  if (forceSID) {
    for (int i = 0; i < order; ++i) inst->reflCoefs[i] = refl[i];
    inst->energy = e;
  } else {
    for (int i = 0; i < order; ++i) {
      inst->reflCoefs[i] = Low16(((inst->reflCoefs[i] * 19661) >> 15) + ((refl[i] * 13107) >> 15));
    }
    inst->energy = (e >> 2) + (inst->energy >> 1) + (inst->energy >> 2);
  }
  if (inst->energy < 1) inst->energy = 1;

  const int16_t ms = inst->sampleRate == 0 ? 0 : static_cast<int16_t>(n * 1000 / inst->sampleRate);
  // The elapsed time excludes the current frame. With an interval of 100 and 20 ms frames, the
  // sixth call after initialisation sends; the count then restarts at 20, so later ones follow
  // every fifth frame.
  if (inst->msSinceSid > inst->sidInterval - 1 || forceSID) {
    int index = 94;
    // Picks the first level strictly below the energy: 1000 is not above entry 60 (1081) but is
    // above entry 61 (859), so 61 is sent. An energy of 1 matches nothing and sends 94, which
    // VoxCng_UpdateSid limits to 93.
    for (int i = 1; i <= 92; ++i) {
      if (inst->energy > kVoxCngLevelTable[i]) {
        index = i;
        break;
      }
    }
    SIDdata[0] = static_cast<uint8_t>(index);
    for (int j = 0; j < order; ++j) {
      // Rounds Q15 to 8 bits, so 16384 becomes 64, sent as 64 at full order and as 191 at lower
      // orders. The receiver infers the byte format from the descriptor length alone, so this
      // choice must match VoxCng_UpdateSid.
      int32_t q = (inst->reflCoefs[j] + 128) >> 8;
      if (order == kVoxCngMaxOrder) {
        // Signed byte: a coefficient close to +1 stays positive.
        if (q > 127) q = 127;
        SIDdata[j + 1] = static_cast<uint8_t>(static_cast<int8_t>(q));
      } else {
        // Offset byte 0..254, so that the decoder's (byte - 127) << 8 stays in range.
        if (q > 127) q = 127;
        if (q < -127) q = -127;
        SIDdata[j + 1] = static_cast<uint8_t>(127 + q);
      }
    }
    inst->msSinceSid = ms;
    *bytesOut = static_cast<int16_t>(order + 1);
    return static_cast<int16_t>(order + 1);
  }
  inst->msSinceSid = Low16(inst->msSinceSid + ms);
  *bytesOut = 0;
  return 0;
}

int16_t VoxCng_UpdateSid(CngDecInst* inst, uint8_t* SID, int16_t length) {
  if (inst == nullptr) return -1;
  if (inst->initialised != 1) {
    inst->errorCode = kVoxCngErrorDecoderNotInitialised;
    return -1;
  }
  if (SID == nullptr || length < 1) return -1;
  // Coefficients beyond the twelfth are ignored. A descriptor of just the level byte gives order
  // 0, hence a flat spectrum.
  const int order = length <= kVoxCngMaxOrder + 1 ? length - 1 : kVoxCngMaxOrder;
  inst->order = static_cast<int16_t>(order);
  // Keeps the lookup inside the 94-entry table. The limit is written back into the caller's
  // buffer.
  if (SID[0] > 93) SID[0] = 93;
  const int32_t h = kVoxCngLevelTable[SID[0]] >> 1;
  // The target is 5/8 of the table level: entry 61 (859) gives 429 + 107 = 536.
  inst->targetEnergy = h + (h >> 2);
  for (int j = 0; j < order; ++j) {
    if (order == kVoxCngMaxOrder) {
      inst->targetReflCoefs[j] = static_cast<int16_t>(static_cast<int8_t>(SID[j + 1]) * 256);
    } else {
      // Byte 255 would give 128 * 256 = 32768, one more than 16 bits hold, hence the saturation.
      inst->targetReflCoefs[j] = Sat16((static_cast<int32_t>(SID[j + 1]) - 127) * 256);
    }
  }
  // VoxCng_Generate runs at full order whatever was received, so coefficients left from a longer
  // descriptor must be cleared.
  for (int j = order; j < kVoxCngMaxOrder; ++j) inst->targetReflCoefs[j] = 0;
  return 0;
}

void VoxCng_ReflToLpcRounded(const int16_t* k, int use_order, int16_t* a) {
  if (k == nullptr || a == nullptr) return;
  if (use_order > kVoxCngMaxOrder) use_order = kVoxCngMaxOrder;
  a[0] = 4096;
  if (use_order < 1) return;
  int16_t any[kVoxCngMaxOrder + 1];
  a[1] = static_cast<int16_t>((k[0] + 4) >> 3);
  for (int m = 1; m < use_order; ++m) {
    any[m + 1] = static_cast<int16_t>((k[m] + 4) >> 3);
    // The new row is built in any because each a[i] needs a[m + 1 - i] from the previous order.
    // For k = {16384, 8192}, a[1] starts at 2048 and becomes 2048 + 512 = 2560, with a[2] = 1024.
    for (int i = 1; i <= m; ++i) any[i] = Low16(a[i] + ((a[m + 1 - i] * k[m] + 16384) >> 15));
    for (int i = 1; i <= m + 1; ++i) a[i] = any[i];
  }
}

int16_t VoxCng_Generate(CngDecInst* inst, int16_t* out, int16_t nrOfSamples, int16_t new_period) {
  if (inst == nullptr) return -1;
  if (nrOfSamples > kVoxCngMaxFrame || nrOfSamples < 0) {
    inst->errorCode = kVoxCngErrorFrameTooLarge;
    return -1;
  }
  if (nrOfSamples > 0 && out == nullptr) return -1;
  const int n = nrOfSamples;

  int32_t b_old = 26214, b_new = 6553;
  if (new_period) {
    b_old = 19661;
    b_new = 13107;
  }
  // Each call moves the energy halfway to its target and the coefficients by 0.2, or 0.4 with
  // new_period set. The smoothing advances per call, not per sample, so block size affects how
  // fast the noise changes.
  inst->usedEnergy = (inst->usedEnergy >> 1) + (inst->targetEnergy >> 1);
  for (int i = 0; i < kVoxCngMaxOrder; ++i) {
    inst->usedReflCoefs[i] = Low16(((inst->usedReflCoefs[i] * b_old) >> 15) +
                                   ((inst->targetReflCoefs[i] * b_new) >> 15));
  }

  int16_t lpc[kVoxCngMaxOrder + 1];
  VoxCng_ReflToLpcRounded(inst->usedReflCoefs, kVoxCngMaxOrder, lpc);

  // Gain of the synthesis filter (Q13).
  int32_t En = 8192;
  for (int i = 0; i < kVoxCngMaxOrder; ++i) {
    const int32_t k = inst->usedReflCoefs[i];
    // Multiplies in (1 - k * k) for each coefficient: k = 16384 takes 8192 down to 6143, about
    // 0.75. Stronger colouring thus lowers the excitation, offsetting the gain of the synthesis
    // filter.
    En = (En * (32767 - ((k * k) >> 15))) >> 15;
  }
  int16_t g = Low16(VoxSpl_Sqrt(En) << 6);
  g = Low16((g * 3) >> 1);
  // Saturated: at the loudest levels the product no longer fits 16 bits.
  const int16_t s = Sat16((static_cast<int32_t>(g) * VoxSpl_Sqrt(inst->usedEnergy)) >> 12);

  int16_t excitation[kVoxCngMaxFrame];
  for (int i = 0; i < n; ++i) excitation[i] = static_cast<int16_t>(VoxSpl_RandN(&inst->seed) >> 1);
  VoxSpl_ScaleVector(excitation, excitation, s, static_cast<int16_t>(n), 13);

  int16_t low[kVoxCngMaxFrame];
  // The filter states persist in the instance so that consecutive blocks join without a break.
  VoxSpl_FilterAR(lpc, kVoxCngMaxOrder + 1, excitation, n, inst->filterState, kVoxCngMaxOrder,
                  inst->filterStateLow, kVoxCngMaxOrder, out, low, n);
  return 0;
}

// Successful calls don't clear the code: it holds the last recorded error until the instance is
// initialised again.
int16_t VoxCng_GetErrorCodeDec(const CngDecInst* inst) { return inst == nullptr ? -1 : inst->errorCode; }
int16_t VoxCng_GetErrorCodeEnc(const CngEncInst* inst) { return inst == nullptr ? -1 : inst->errorCode; }
