// Voice activity detector (Gaussian mixture models over six sub-band energies).
#include "engine/coding/signal/vad.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "engine/coding/signal/spl_fixed.h"

using namespace vox::spl;

namespace {

// Marker stored as the last step of VoxVad_Init; VoxVad_SetMode and VoxVad_Process refuse an
// instance without it.
constexpr int32_t kInitCheck = 42;
constexpr int kChannels = 6;
constexpr int kGaussians = 2;
constexpr int kTableSize = kChannels * kGaussians;
constexpr int kMinimaPerChannel = 16;

// Mode rows: hang-over short, hang-over long, local and global thresholds
// (each for 10 / 20 / 30 ms frames).
constexpr int16_t kModeRows[4][4][3] = {
    {{8, 4, 3}, {14, 7, 5}, {24, 21, 24}, {57, 48, 57}},
    {{8, 4, 3}, {14, 7, 5}, {37, 32, 37}, {100, 80, 100}},
    {{6, 3, 2}, {9, 5, 3}, {82, 78, 82}, {285, 260, 285}},
    {{6, 3, 2}, {9, 5, 3}, {94, 94, 94}, {1100, 1050, 1100}},
};

// Model tables, index channel + 6 * gaussian.
constexpr int16_t kNoiseWeights[kTableSize] = {34, 62, 72, 66, 53, 25, 94, 66, 56, 62, 75, 103};
// The two weights of a channel add up to 128 in both tables, for example 48 + 80 in channel 0. A
// weighted sum of two Q7 means is therefore Q14, and >> 7 gives the mean back in Q7.
constexpr int16_t kSpeechWeights[kTableSize] = {48, 82, 45, 87, 50, 47, 80, 46, 83, 41, 78, 81};
constexpr int16_t kNoiseMeansInit[kTableSize] = {6738, 4892, 7065, 6715, 6771, 3369,
                                                 7646, 3863, 7820, 7266, 5020, 4362};
constexpr int16_t kSpeechMeansInit[kTableSize] = {8306, 10085, 10078, 11823, 11843, 6309,
                                                  9473, 9571, 10879, 7581, 8180, 7483};
constexpr int16_t kNoiseStdsInit[kTableSize] = {378, 1064, 493, 582, 688, 593, 474, 697, 475, 688, 421, 455};
constexpr int16_t kSpeechStdsInit[kTableSize] = {555, 505, 567, 524, 585, 1231, 509, 828, 492, 1540, 1079, 850};

constexpr int16_t kSpectrumWeights[kChannels] = {6, 8, 10, 12, 14, 16};
constexpr int16_t kMinimumDifference[kChannels] = {544, 544, 576, 576, 576, 576};
constexpr int16_t kMaximumSpeech[kChannels] = {11392, 11392, 11520, 11520, 11520, 11520};
// These equal the upper clamp (72 - c) * 128 of the first noise Gaussian in VoxVad_GmmProbability,
// so the two have to change together.
constexpr int16_t kMaximumNoise[kChannels] = {9216, 9088, 8960, 8832, 8704, 8576};
constexpr int16_t kOffsets[kChannels] = {368, 368, 272, 176, 176, 176};
constexpr int16_t kMinimumMean[kGaussians] = {640, 768};

constexpr int16_t kNoiseUpdate = 655;
// Ten times the noise step: the speech means follow new frames much faster than the noise means.
constexpr int16_t kSpeechUpdate = 6554;
constexpr int16_t kBackCorrection = 154;
constexpr int16_t kMinStd = 384;
constexpr int16_t kMinEnergy = 10;
constexpr int16_t kMaxSpeechFrames = 6;

constexpr int16_t kAllPassUpper = 20972;
constexpr int16_t kAllPassLower = 5571;

// Filters every second input sample through a first-order all-pass.
void VoxVad_AllPassFilter(const int16_t* in, int n, int16_t coef, int16_t* state, int16_t* out) {
  // The state is kept with 16 bits only, so the low half of the running value is dropped at each
  // block boundary.
  int32_t s = Shl(*state, 16);
  for (int i = 0; i < n; ++i) {
    const int16_t x = in[2 * i];
    // The shift by 16 for a Q15 coefficient makes the output half the input's scale: a settled
    // input of 1000 gives 500. The sum and difference taken in VoxVad_SplitFilter rely on this
    // halving.
    const int16_t y = Low16(WrapAdd32(s, Mul16(coef, x)) >> 16);
    out[i] = y;
    s = Shl(WrapSub32(Shl(x, 14), Mul16(coef, y)), 1);
  }
  *state = static_cast<int16_t>(s >> 16);
}

// Splits n samples into a high and a low band of n/2 samples each.
void VoxVad_SplitFilter(const int16_t* in, int n, int16_t* upper_state, int16_t* lower_state, int16_t* high,
                        int16_t* low) {
  const int half = n / 2;
  // 120 entries limit n to 240, the longest frame VoxVad_CalculateFeatures accepts.
  int16_t up[120], lo[120];
  VoxVad_AllPassFilter(in, half, kAllPassUpper, upper_state, up);
  VoxVad_AllPassFilter(in + 1, half, kAllPassLower, lower_state, lo);
  for (int i = 0; i < half; ++i) {
    // The branches come in at half scale. A settled input of 1000 gives 500 in both, so high is 0
    // and low is 1000.
    high[i] = Low16(up[i] - lo[i]);
    low[i] = Low16(up[i] + lo[i]);
  }
}

// 80 Hz high-pass of the lowest band.
void VoxVad_HighPassFilter(const int16_t* in, int n, int16_t* state, int16_t* out) {
  for (int i = 0; i < n; ++i) {
    // state holds the last two inputs, then the last two outputs. The input coefficients add up to
    // 0, which removes a constant level. The largest possible magnitude is 39900 * 32768 =
    // 1307443200, so the sum fits 32 bits.
    int32_t t = 6631 * in[i] - 13262 * state[0] + 6631 * state[1];
    t += 7756 * state[2] - 5620 * state[3];
    state[1] = state[0];
    state[0] = in[i];
    state[3] = state[2];
    state[2] = Low16(t >> 14);
    out[i] = state[2];
  }
}

int16_t Div16Signed(int32_t t, int16_t den) {
  // Quotient of the magnitude, sign of t restored.
  if (t > 0) return Low16(VoxSpl_DivW32W16(t, den));
  // Zero also takes this path and stays zero.
  return Low16(plat::fx::WrapNeg32(VoxSpl_DivW32W16(plat::fx::WrapNeg32(t), den)));
}

int16_t Clamp16(int32_t v, int32_t lo, int32_t hi) { return static_cast<int16_t>(v < lo ? lo : (v > hi ? hi : v)); }

// Expects 8 kHz samples. The stored decision is the raw result, which can be above 1 during
// hang-over.
int16_t Vad8khz(VadInstT* inst, const int16_t* frame, int length) {
  int16_t features[kChannels];
  const int16_t total = VoxVad_CalculateFeatures(inst, frame, length, features);
  const int16_t decision = VoxVad_GmmProbability(inst, features, total, length);
  inst->decision = decision;
  return decision;
}

}  // namespace

int VoxVad_Create(VadInstT** handle) {
  if (handle == nullptr) return -1;
  *handle = nullptr;
  // The memory comes from calloc and must go back through VoxVad_Free. VoxVad_Init still has to be
  // called before the instance can be used.
  auto* inst = static_cast<VadInstT*>(std::calloc(1, sizeof(VadInstT)));
  if (inst == nullptr) return -1;
  VoxSpl_Init();
  inst->initialised = 0;
  *handle = inst;
  return 0;
}

int VoxVad_Free(VadInstT* inst) {
  if (inst == nullptr) return -1;
  std::free(inst);
  return 0;
}

int VoxVad_Init(VadInstT* inst) {
  if (inst == nullptr) return -1;
  inst->decision = 1;
  inst->frameCount = 0;
  inst->hangoverLeft = 0;
  inst->speechRun = 0;
  std::memset(inst->halvingStates, 0, sizeof(inst->halvingStates));
  VoxSpl_ResetResample48khzTo8khz(&inst->resampleState48To8);
  std::memcpy(inst->noiseMeans, kNoiseMeansInit, sizeof(inst->noiseMeans));
  std::memcpy(inst->speechMeans, kSpeechMeansInit, sizeof(inst->speechMeans));
  std::memcpy(inst->noiseStds, kNoiseStdsInit, sizeof(inst->noiseStds));
  std::memcpy(inst->speechStds, kSpeechStdsInit, sizeof(inst->speechStds));
  // 96 is six channels of 16 minima. The value 10000 marks an empty place that smaller features
  // push out.
  for (int i = 0; i < 96; ++i) {
    inst->minimumAges[i] = 0;
    inst->minimumValues[i] = 10000;
  }
  for (int i = 0; i < kChannels; ++i) inst->smoothedMinimum[i] = 1600;
  std::memset(inst->splitUpperStates, 0, sizeof(inst->splitUpperStates));
  std::memset(inst->splitLowerStates, 0, sizeof(inst->splitLowerStates));
  std::memset(inst->highPassState, 0, sizeof(inst->highPassState));
  // Calls the core form because VoxVad_SetMode would reject the instance: the marker is not set
  // until the next step.
  VoxVad_SetModeCore(inst, 0);
  inst->initialised = kInitCheck;
  return 0;
}

// Copies the four rows of a mode. From mode 0 to 3 the thresholds rise, the 10 ms global one from
// 57 to 1100, so fewer frames count as speech. A mode outside 0 to 3 returns -1 and leaves the
// former settings in place.
int VoxVad_SetModeCore(VadInstT* inst, int mode) {
  if (inst == nullptr || mode < 0 || mode > 3) return -1;
  std::memcpy(inst->hangoverShort, kModeRows[mode][0], sizeof(inst->hangoverShort));
  std::memcpy(inst->hangoverLong, kModeRows[mode][1], sizeof(inst->hangoverLong));
  std::memcpy(inst->localThresholds, kModeRows[mode][2], sizeof(inst->localThresholds));
  std::memcpy(inst->globalThresholds, kModeRows[mode][3], sizeof(inst->globalThresholds));
  return 0;
}

int VoxVad_SetMode(VadInstT* inst, int mode) {
  if (inst == nullptr || inst->initialised != kInitCheck) return -1;
  return VoxVad_SetModeCore(inst, mode);
}

int VoxVad_ValidRateAndFrameLength(int rate, int frame_length) {
  if (rate != 8000 && rate != 16000 && rate != 32000 && rate != 48000) return -1;
  const int per_ms = rate / 1000;
  for (int ms : {10, 20, 30}) {
    // At 16000 the accepted lengths are 160, 320 and 480 samples.
    if (frame_length == per_ms * ms) return 0;
  }
  return -1;
}

// Returns 1 for speech or hang-over, 0 for neither and -1 for bad arguments. Each rate is first
// brought to 8 kHz, so the detector core sees 80, 160 or 240 samples.
int VoxVad_Process(VadInstT* inst, int fs, const int16_t* frame, int frame_length) {
  if (inst == nullptr || inst->initialised != kInitCheck || frame == nullptr) return -1;
  if (VoxVad_ValidRateAndFrameLength(fs, frame_length) != 0) return -1;

  int16_t low[480];  // 30 ms at 16 kHz at most
  int16_t at8k[240];
  int decision = 0;
  switch (fs) {
    case 8000:
      decision = Vad8khz(inst, frame, frame_length);
      break;
    case 16000:
      VoxVad_Downsampling(frame, at8k, &inst->halvingStates[0], frame_length);
      decision = Vad8khz(inst, at8k, frame_length / 2);
      break;
    case 32000:
      // The first halving uses state words 2-3 and the second words 0-1, the same pair as the 16
      // kHz path, since both filter from 16 to 8 kHz.
      VoxVad_Downsampling(frame, low, &inst->halvingStates[2], frame_length);
      VoxVad_Downsampling(low, at8k, &inst->halvingStates[0], frame_length / 2);
      decision = Vad8khz(inst, at8k, frame_length / 4);
      break;
    case 48000: {
      int32_t scratch[736];
      // The converter works on blocks of 480 samples giving 80, so a 30 ms frame of 1440 takes
      // three turns and fills the 240 entries of at8k.
      for (int b = 0; b < frame_length / 480; ++b) {
        std::memset(scratch, 0, sizeof(scratch));
        VoxSpl_Resample48khzTo8khz(frame + 480 * b, at8k + 80 * b, &inst->resampleState48To8, scratch);
      }
      decision = Vad8khz(inst, at8k, frame_length / 6);
      break;
    }
    default:
      return -1;
  }
  return decision > 0 ? 1 : 0;
}

void VoxVad_Downsampling(const int16_t* in, int16_t* out, int32_t* state, int in_length) {
  if (in == nullptr || out == nullptr || state == nullptr) return;
  int32_t s0 = state[0], s1 = state[1];
  for (int i = 0; i < in_length / 2; ++i) {
    const int16_t x0 = in[2 * i];
    const int16_t x1 = in[2 * i + 1];
    // Both all-pass branches give half-scale results, so a + b is already their average. The state
    // is updated from the half-scale output, hence >> 12 there against >> 14 here.
    const int16_t a = Low16((s0 >> 1) + (Mul16(5243, x0) >> 14));
    s0 = x0 - (Mul16(5243, a) >> 12);
    const int16_t b = Low16((s1 >> 1) + (Mul16(1392, x1) >> 14));
    s1 = x1 - (Mul16(1392, b) >> 12);
    out[i] = Low16(a + b);
  }
  state[0] = s0;
  state[1] = s1;
}

// Writes 10 * log10(energy) in Q4 plus the offset, and adds to total until it exceeds kMinEnergy.
// An energy of 0 gives the bare offset and leaves total alone.
void VoxVad_LogOfEnergy(const int16_t* band, int n, int16_t offset, int16_t* total, int16_t* feature) {
  int shifts = 0;
  const uint32_t energy_in = static_cast<uint32_t>(VoxSpl_Energy(band, n, &shifts));
  if (energy_in == 0) {
    *feature = offset;
    return;
  }
  // Brings the energy to 15 bits whatever its size and books the shift in shifts, so the real
  // energy is about energy * 2^shifts.
  const int r = 17 - VoxSpl_NormU32(energy_in);
  shifts += r;
  const uint32_t energy = r >= 0 ? energy_in >> r : energy_in << -r;  // 15 significant bits
  // The leading bit stands for 14, which is 14336 in Q10, and the next ten bits serve as a linear
  // fraction: 24576 gives 14848, or 14.5, where the exact logarithm is about 14.58.
  const int32_t log2 = 14336 + static_cast<int32_t>((energy >> 4) & 1023u);  // Q10
  // 24660 turns a power of two into about 3.01 dB in Q4. An energy of 16384 with shifts 0 gives
  // 674, about 42.1 dB. For an energy of 1 shifts is -14, and 674 - 675 = -1 is raised to 0.
  int32_t f = ((log2 * 24660) >> 19) + ((shifts * 24660) >> 9);
  if (f < 0) f = 0;
  *feature = Low16(f + offset);
  // total only has to show whether the frame exceeds kMinEnergy, so adding stops beyond it. With
  // shifts >= 0 the band has at least 16384, and adding 11 is enough to pass the limit.
  if (*total <= kMinEnergy) {
    if (shifts >= 0) {
      *total = Low16(*total + kMinEnergy + 1);
    } else {
      *total = Low16(*total + static_cast<int32_t>(energy >> -shifts));
    }
  }
}

int16_t VoxVad_CalculateFeatures(VadInstT* inst, const int16_t* frame, int length, int16_t* features) {
  int16_t total = 0;
  if (inst == nullptr || frame == nullptr || features == nullptr || length <= 0 || length > 240) return 0;
  int16_t hp1[120], lp1[120];  // 2-4 kHz, 0-2 kHz
  int16_t hp2[60], lp2[60];
  // Each split halves the sample count, so 240 samples shrink to 15 in the two lowest bands and 80
  // samples to 5.
  const int half = length / 2, quarter = length / 4, eighth = length / 8, sixteenth = length / 16;

  VoxVad_SplitFilter(frame, length, &inst->splitUpperStates[0], &inst->splitLowerStates[0], hp1, lp1);
  // 2-4 kHz into 3-4 kHz (feature 5) and 2-3 kHz (feature 4).
  VoxVad_SplitFilter(hp1, half, &inst->splitUpperStates[1], &inst->splitLowerStates[1], hp2, lp2);
  // Both features must be taken before the next split, which writes its output into the same hp2
  // and lp2. hp1 and lp1 are likewise reused once their bands have been split further.
  VoxVad_LogOfEnergy(hp2, quarter, kOffsets[5], &total, &features[5]);
  VoxVad_LogOfEnergy(lp2, quarter, kOffsets[4], &total, &features[4]);
  // 0-2 kHz into 1-2 kHz (feature 3) and 0-1 kHz.
  VoxVad_SplitFilter(lp1, half, &inst->splitUpperStates[2], &inst->splitLowerStates[2], hp2, lp2);
  VoxVad_LogOfEnergy(hp2, quarter, kOffsets[3], &total, &features[3]);
  // 0-1 kHz into 500-1000 Hz (feature 2) and 0-500 Hz.
  VoxVad_SplitFilter(lp2, quarter, &inst->splitUpperStates[3], &inst->splitLowerStates[3], hp1, lp1);
  VoxVad_LogOfEnergy(hp1, eighth, kOffsets[2], &total, &features[2]);
  // 0-500 Hz into 250-500 Hz (feature 1) and 0-250 Hz.
  VoxVad_SplitFilter(lp1, eighth, &inst->splitUpperStates[4], &inst->splitLowerStates[4], hp2, lp2);
  VoxVad_LogOfEnergy(hp2, sixteenth, kOffsets[1], &total, &features[1]);
  // 80-250 Hz (feature 0).
  VoxVad_HighPassFilter(lp2, sixteenth, inst->highPassState, hp1);
  VoxVad_LogOfEnergy(hp1, sixteenth, kOffsets[0], &total, &features[0]);
  return total;
}

// Returns exp(-(x - mean)^2 / (2 * std^2)) / std in Q20, for x in Q4 and mean and std in Q7. The
// constant 1 / sqrt(2 * pi) is left out because the caller uses ratios only. delta, (x - mean) /
// std^2, is kept for the model update.
int32_t VoxVad_GaussianProbability(int16_t x, int16_t mean, int16_t std, int16_t* delta) {
  if (std <= 0) std = kMinStd;
  const int16_t inv = Low16(VoxSpl_DivW32W16(131072 + (std >> 1), std));  // Q10
  int16_t t16 = static_cast<int16_t>(inv >> 2);
  const int16_t inv2 = Low16(Mul16(t16, t16) >> 2);  // Q14
  const int16_t d = Low16(Shl(x, 3) - mean);           // Q7
  *delta = Low16(Mul16(inv2, d) >> 10);               // Q11
  const int32_t e = Mul16(*delta, d);
  int32_t v = 0;
  // Beyond this limit the result stays 0. Below it the exponent stays under 31744 in magnitude, so
  // t fits 16 bits.
  if (e < 22005 * 512) {
    // 5909 / 4096 is about log2(e), which turns the exponent into a power of two in Q10.
    const int16_t t = Low16(-(((e >> 9) * 5909) >> 12));
    int shift = (~static_cast<int32_t>(t) >> 10) + 1;
    if (shift < 0) shift = 0;
    if (shift > 31) shift = 31;
    // The low ten bits act as a linear mantissa and shift as the whole power. t = -1024 gives 1024
    // >> 1 = 512, exactly one half; t = -512 gives 1536 >> 1 = 768, or 0.75 for a true 0.707.
    v = (0x400 | (t & 0x3FF)) >> shift;
  }
  return WrapMul32(inv, v);  // Q20
}

// Keeps the 16 smallest recent features of a channel in ascending order with their ages and
// returns a smoothed low value, which the caller uses as the long-term noise level.
int16_t VoxVad_FindMinimum(VadInstT* inst, int16_t value, int channel) {
  int16_t* age = &inst->minimumAges[channel * kMinimaPerChannel];
  int16_t* val = &inst->minimumValues[channel * kMinimaPerChannel];

  // Age the kept minima, dropping those 100 frames old.
  for (int i = 0; i < kMinimaPerChannel; ++i) {
    if (age[i] != 100) {
      age[i] += 1;
    } else {
      for (int j = i; j < kMinimaPerChannel - 1; ++j) {
        val[j] = val[j + 1];
        age[j] = age[j + 1];
      }
      age[kMinimaPerChannel - 1] = 101;
      val[kMinimaPerChannel - 1] = 10000;
    }
  }

  // Insert the new value at the first entry it is below (4-step bisection).
  if (value < val[kMinimaPerChannel - 1]) {
    int pos = 0;
    for (int step = 8; step >= 1; step /= 2) {
      // Tests the last entry of each half. A value between val[4] and val[5] goes from 0 to 4,
      // stays at step 2, and ends at 5. An equal value lands behind the older one.
      if (!(value < val[pos + step - 1])) pos += step;
    }
    for (int j = kMinimaPerChannel - 1; j > pos; --j) {
      val[j] = val[j - 1];
      age[j] = age[j - 1];
    }
    val[pos] = value;
    age[pos] = 1;
  }

  int16_t current;
  if (inst->frameCount == 0) {
    current = 1600;
  } else if (inst->frameCount <= 2) {
    current = val[0];
  } else {
    // Taking the third smallest keeps one or two unusually low frames from setting the noise
    // level.
    current = val[2];
  }

  int32_t alpha = 0;
  // The estimate falls fast and rises slowly. From 1600 with current 1000 it drops to 1120 in one
  // frame; back at 1600 it climbs only to 1125 in the next.
  if (inst->frameCount > 0) alpha = current < inst->smoothedMinimum[channel] ? 6553 : 32439;
  const int32_t smoothed = ((32767 - alpha) * current + (alpha + 1) * inst->smoothedMinimum[channel] + 16384) >> 15;
  inst->smoothedMinimum[channel] = Low16(smoothed);
  return inst->smoothedMinimum[channel];
}

int16_t VoxVad_GmmProbability(VadInstT* inst, const int16_t* features, int16_t total, int length) {
  const int col = length == 80 ? 0 : (length == 160 ? 1 : 2);
  int16_t decision = 0;

  // Frames at or below kMinEnergy are not speech and leave the models, the minima and frameCount
  // as they were; only the hang-over below still runs.
  if (total > kMinEnergy) {
    int16_t deltaN[kTableSize], deltaS[kTableSize];
    int16_t wn[kTableSize], ws[kTableSize];
    int32_t sum = 0;

    for (int c = 0; c < kChannels; ++c) {
      int32_t pn[2], ps[2];
      for (int k = 0; k < kGaussians; ++k) {
        const int g = c + kChannels * k;
        pn[k] = WrapMul32(kNoiseWeights[g], VoxVad_GaussianProbability(features[c], inst->noiseMeans[g],
                                                                        inst->noiseStds[g], &deltaN[g]));
        ps[k] = WrapMul32(kSpeechWeights[g], VoxVad_GaussianProbability(features[c], inst->speechMeans[g],
                                                                         inst->speechStds[g], &deltaS[g]));
      }
      const int32_t h0 = WrapAdd32(pn[0], pn[1]);
      const int32_t h1 = WrapAdd32(ps[0], ps[1]);
      // The count of leading shifts stands in for a logarithm, so llr is roughly log2(speech /
      // noise) in whole steps. A likelihood of 0 counts as 31.
      const int norm0 = h0 == 0 ? 31 : VoxSpl_NormW32(h0);
      const int norm1 = h1 == 0 ? 31 : VoxSpl_NormW32(h1);
      const int llr = norm0 - norm1;
      sum += kSpectrumWeights[c] * llr;
      // One channel can decide alone here, or all together through sum. At mode 0 and 10 ms, llr =
      // 4 in channel 5 fails this test with 16 > 24, but its share of 16 * 4 = 64 reaches the
      // global 57.
      if (4 * llr > inst->localThresholds[col]) decision = 1;

      const int16_t h0s = Low16(h0 >> 12);
      if (h0s > 0) {
        // Share of the first Gaussian in Q14, that is 16384 * pn[0] / h0. Clearing the low 12 bits
        // matches the >> 12 in the divisor, so the share cannot exceed 16384.
        wn[c] = Low16(VoxSpl_DivW32W16(Shl(static_cast<int32_t>(static_cast<uint32_t>(pn[0]) & 0xFFFFF000u), 2), h0s));
        wn[c + kChannels] = Low16(16384 - wn[c]);
      } else {
        wn[c] = 16384;
        wn[c + kChannels] = 0;
      }
      const int16_t h1s = Low16(h1 >> 12);
      if (h1s > 0) {
        ws[c] = Low16(VoxSpl_DivW32W16(Shl(static_cast<int32_t>(static_cast<uint32_t>(ps[0]) & 0xFFFFF000u), 2), h1s));
        ws[c + kChannels] = Low16(16384 - ws[c]);
      } else {
        // With both shares at 0 the update steps below come out as 0, so a frame far from both
        // speech Gaussians does not train them.
        ws[c] = 0;
        ws[c + kChannels] = 0;
      }
    }
    if (sum >= inst->globalThresholds[col]) decision = 1;

    // Model update.
    int16_t maxspe = 12800;
    for (int c = 0; c < kChannels; ++c) {
      const int16_t m = VoxVad_FindMinimum(inst, features[c], c);
      // Weighted noise mean in Q8, taken before either Gaussian is moved so that both get the same
      // correction.
      const int16_t gn = Low16((Mul16(kNoiseWeights[c], inst->noiseMeans[c]) +
                                Mul16(kNoiseWeights[c + kChannels], inst->noiseMeans[c + kChannels])) >> 6);
      for (int k = 0; k < kGaussians; ++k) {
        const int g = c + kChannels * k;
        const int16_t nm = inst->noiseMeans[g];
        const int16_t sm = inst->speechMeans[g];
        const int16_t ns = inst->noiseStds[g];
        const int16_t ss = inst->speechStds[g];

        int32_t nm2 = nm;
        // The noise means learn from the frame itself only when it was judged as noise; the pull
        // towards the long-term minimum that follows applies to speech frames too.
        if (!decision) nm2 = nm + ((((Mul16(wn[g], deltaN[g]) >> 11) * kNoiseUpdate) >> 22));
        // Moves the mean by about 60 % of the gap: a Q8 difference of 500, which is 250 in Q7,
        // adds 77000 >> 9 = 150.
        int32_t nm3 = nm2 + (((Shl(m, 4) - gn) * kBackCorrection) >> 9);
        inst->noiseMeans[g] = Clamp16(nm3, (k + 5) * 128, (72 + k - c) * 128);

        if (decision) {
          const int16_t u = Low16(((Mul16(ws[g], deltaS[g]) >> 11) * kSpeechUpdate) >> 21);
          const int32_t sm2 = sm + ((u + 1) >> 1);
          inst->speechMeans[g] = Clamp16(sm2, kMinimumMean[k], maxspe + 640);

          // Uses sm and not the mean just stored, because deltaS was computed from the old one.
          // The product is the squared distance in standard deviations in Q12, so subtracting 4096
          // widens the model beyond one deviation and narrows it within.
          int32_t t = Mul16(Low16(features[c] - ((sm + 4) >> 3)), deltaS[g]) >> 3;
          t = WrapMul32(t - 4096, ws[g] >> 2) >> 4;
          const int16_t q = Div16Signed(t, Low16(10 * ss));
          int32_t ss2 = ss + ((q + 128) >> 8);
          if (ss2 < kMinStd) ss2 = kMinStd;
          inst->speechStds[g] = Low16(ss2);
        } else {
          int32_t t = Mul16(Low16(features[c] - (nm >> 3)), deltaN[g]) >> 3;
          t = WrapMul32(t - 4096, (wn[g] + 2) >> 2) >> 14;
          const int16_t q = Div16Signed(t, ns);
          int32_t ns2 = ns + ((q + 32) >> 6);
          if (ns2 < kMinStd) ns2 = kMinStd;
          inst->noiseStds[g] = Low16(ns2);
        }
      }

      // Keep the speech and noise models apart.
      int32_t Gn = Mul16(kNoiseWeights[c], inst->noiseMeans[c]) +
                   Mul16(kNoiseWeights[c + kChannels], inst->noiseMeans[c + kChannels]);
      int32_t Gs = Mul16(kSpeechWeights[c], inst->speechMeans[c]) +
                   Mul16(kSpeechWeights[c + kChannels], inst->speechMeans[c + kChannels]);
      const int32_t diff = (Gs >> 9) - (Gn >> 9);
      if (diff < kMinimumDifference[c]) {
        const int32_t d = kMinimumDifference[c] - diff;
        // Speech takes 13/4 and noise 3/4 of the shortfall, together the factor 4 between Q5 and
        // Q7. A shortfall of 100 moves them 325 up and 75 down, 400 in Q7, which closes the gap.
        const int16_t up = Low16((13 * d) >> 2);
        const int16_t down = Low16((3 * d) >> 2);
        for (int k = 0; k < kGaussians; ++k) {
          const int g = c + kChannels * k;
          inst->speechMeans[g] = Low16(inst->speechMeans[g] + up);
          inst->noiseMeans[g] = Low16(inst->noiseMeans[g] - down);
        }
        // The limits below must see the moved means, so both sums are formed again.
        Gn = Mul16(kNoiseWeights[c], inst->noiseMeans[c]) +
             Mul16(kNoiseWeights[c + kChannels], inst->noiseMeans[c + kChannels]);
        Gs = Mul16(kSpeechWeights[c], inst->speechMeans[c]) +
             Mul16(kSpeechWeights[c + kChannels], inst->speechMeans[c + kChannels]);
      }

      // Limit the global means.
      maxspe = kMaximumSpeech[c];
      if ((Gs >> 7) > maxspe) {
        const int16_t excess = Low16((Gs >> 7) - maxspe);
        for (int k = 0; k < kGaussians; ++k) {
          // Both Gaussians shift by the same excess, which lowers the weighted mean to the limit
          // and keeps their distance.
          const int g = c + kChannels * k;
          inst->speechMeans[g] = Low16(inst->speechMeans[g] - excess);
        }
      }
      if ((Gn >> 7) > kMaximumNoise[c]) {
        const int16_t excess = Low16((Gn >> 7) - kMaximumNoise[c]);
        for (int k = 0; k < kGaussians; ++k) {
          const int g = c + kChannels * k;
          inst->noiseMeans[g] = Low16(inst->noiseMeans[g] - excess);
        }
      }
    }
    inst->frameCount += 1;
  }

  // Hang-over.
  int16_t result;
  if (decision) {
    // Each speech frame reloads the hang-over. The first six in a row load the short one and the
    // seventh onward the long one; the counter is capped so that it cannot run on.
    inst->speechRun += 1;
    if (inst->speechRun > kMaxSpeechFrames) {
      inst->speechRun = kMaxSpeechFrames;
      inst->hangoverLeft = inst->hangoverLong[col];
    } else {
      inst->hangoverLeft = inst->hangoverShort[col];
    }
    result = 1;
  } else {
    result = 0;
    if (inst->hangoverLeft > 0) {
      // Held frames return 2 plus the frames left, so a hang-over of 8 gives 10, 9 and so on down
      // to 3, then 0. That tells them from the 1 of detected speech.
      result = static_cast<int16_t>(2 + inst->hangoverLeft);
      inst->hangoverLeft -= 1;
    }
    inst->speechRun = 0;
  }
  return result;
}
