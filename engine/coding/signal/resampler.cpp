// Block resampler: chooses, allocates and chains the converters of the
// signal-processing library for each supported rate ratio.
#include "engine/coding/signal/resampler.h"

#include <algorithm>
#include <cstring>

#include "engine/coding/signal/signal_processing.h"

namespace vox {
namespace {

// Converts 16-bit PCM between sample rates by reducing the two rates to a ratio, looking it up in
// a table of modes and running up to three library converters in a row. Reset picks the mode and
// allocates a zeroed state vector per filter stage, numbered in stage order. PushMono hands those
// vectors to the same stages, so the switch in Reset and the second one in PushMono must agree.
// For stereo, Push splits the input between two mono resamplers and interleaves their results.
// Filter memory survives between calls, so the blocks of a stream must arrive in order after a
// successful Reset.
struct ModeEntry {
  int a, b, mode;
};
// Pairs are input:output in lowest terms; an unreduced pair such as 2:4 would never match. 48000
// to 32000 reduces to 3:2 and gets mode 17. The mode numbers are the case labels in Reset and
// PushMono.
constexpr ModeEntry kModes[] = {{1, 1, 0},   {1, 2, 1},   {1, 3, 2},  {1, 4, 3},  {1, 6, 4},   {1, 12, 5},
                                {2, 3, 6},   {2, 11, 7},  {4, 11, 8}, {8, 11, 9}, {11, 16, 10}, {11, 32, 11},
                                {2, 1, 12},  {3, 1, 13},  {4, 1, 14}, {6, 1, 15}, {12, 1, 16}, {3, 2, 17},
                                {11, 2, 18}, {11, 4, 19}, {11, 8, 20}};

// State length of one half-band stage. Two such stages in a chain need separate vectors, since
// each remembers a different signal.
constexpr int kHalfBandWords = 8;

// The half-band converters count samples in 16 bits: a longer signal runs
// through them in pieces of an even number of samples, the filter memory
// carrying from piece to piece exactly as within one call.
constexpr int kHalfBandPiece = 16384;

// Output advances twice as fast as input: 40000 samples run as 16384, 16384 and 7232, written from
// offsets 0, 32768 and 65536.
void UpBy2(const int16_t* in, int len, int16_t* out, int32_t* state) {
  for (int done = 0; done < len; done += kHalfBandPiece) {
    const int n = std::min(kHalfBandPiece, len - done);
    VoxSpl_UpsampleBy2(in + done, static_cast<int16_t>(n), out + 2 * done, state);
  }
}

// Pieces start at multiples of 16384, so done / 2 is exact. With an odd len just the final piece
// is odd, and the converter ignores its last sample.
void DownBy2(const int16_t* in, int len, int16_t* out, int32_t* state) {
  for (int done = 0; done < len; done += kHalfBandPiece) {
    const int n = std::min(kHalfBandPiece, len - done);
    VoxSpl_DownsampleBy2(in + done, static_cast<int16_t>(n), out + done / 2, state);
  }
}
constexpr int kWords16To48 = sizeof(VoxSpl_State16khzTo48khz) / sizeof(int32_t);
constexpr int kWords48To16 = sizeof(VoxSpl_State48khzTo16khz) / sizeof(int32_t);
constexpr int kWords22To16 = sizeof(VoxSpl_State22khzTo16khz) / sizeof(int32_t);
constexpr int kWords8To22 = sizeof(VoxSpl_State8khzTo22khz) / sizeof(int32_t);
constexpr int kWords16To22 = sizeof(VoxSpl_State16khzTo22khz) / sizeof(int32_t);
constexpr int kWords22To8 = sizeof(VoxSpl_State22khzTo8khz) / sizeof(int32_t);
// States are stored as vectors of int32 words, so a changed struct must be noticed here: 48 to 16
// holds 16 + 8 + 8 = 32 words, 16 to 22 holds 8 + 8 = 16.
static_assert(kWords16To48 == 24 && kWords48To16 == 32 && kWords22To16 == 24 && kWords8To22 == 24 &&
              kWords16To22 == 16 && kWords22To8 == 32);

// Views a state vector as the converter's struct. The vector must already hold at least that many
// words, which the matching case in Reset ensures.
template <typename T>
T* As(std::vector<int32_t>& v) {
  return reinterpret_cast<T*>(v.data());
}

// Euclid's algorithm. b must not be zero, so Reset rejects non-positive rates first. For 48000 and
// 32000 the remainders are 16000, then 0, giving 16000.
int Gcd(int a, int b) {
  int r = a % b;
  while (r != 0) {
    a = b;
    b = r;
    r = a % b;
  }
  return b;
}

}  // namespace

Resampler::Resampler() = default;

Resampler::Resampler(int inFreq, int outFreq, int type) { Reset(inFreq, outFreq, type); }

Resampler::~Resampler() = default;

// Drops filter memory and the channel resamplers but keeps the work buffers, whose contents carry
// no meaning between calls.
void Resampler::FreeAll() {
  state1_.clear();
  state2_.clear();
  state3_.clear();
  slaveLeft_.reset();
  slaveRight_.reset();
}

int Resampler::ResetIfNeeded(int inFreq, int outFreq, int type) {
  // Compares with what the last Reset stored. After a refused Reset type_ is kNotSet, so a request
  // for mono or stereo goes through Reset again.
  if (inFreq / 1000 == inFrequencyKhz_ && outFreq / 1000 == outFrequencyKhz_ && type == type_) return 0;
  return Reset(inFreq, outFreq, type);
}

int Resampler::Reset(int inFreq, int outFreq, int type) {
  FreeAll();
  type_ = type;
  mode_ = 0;
  if (inFreq <= 0 || outFreq <= 0) {
    inFrequencyKhz_ = 0;
    outFrequencyKhz_ = 0;
    type_ = kNotSet;
    return -1;
  }
  const int g = Gcd(inFreq, outFreq);
  inFrequencyKhz_ = inFreq / 1000;
  outFrequencyKhz_ = outFreq / 1000;
  const int a = inFreq / g;
  const int b = outFreq / g;

  // The channel resamplers get the reduced ratio, which selects the same mode as the full rates.
  // Their high nibble is 0x10, so they create no further resamplers.
  if ((type & 0xF0) == 0x20) {
    slaveLeft_ = std::make_unique<Resampler>(a, b, (type & 0x0F) + 0x10);
    slaveRight_ = std::make_unique<Resampler>(a, b, (type & 0x0F) + 0x10);
  }

  int mode = -1;
  for (const ModeEntry& e : kModes) {
    if (e.a == a && e.b == b) mode = e.mode;
  }
  // Clearing the type is what makes Push refuse; the channel resamplers were built before the
  // lookup and have to go too.
  if (mode < 0) {
    type_ = kNotSet;
    slaveLeft_.reset();
    slaveRight_.reset();
    return -1;
  }
  mode_ = mode;

  // Zeroed state makes the filters start as if silence had come before.
  auto alloc = [](std::vector<int32_t>& v, int words) { v.assign(static_cast<size_t>(words), 0); };
  switch (mode) {
    case 0: break;
    case 1: alloc(state1_, kHalfBandWords); break;
    case 2: alloc(state1_, kWords16To48); break;
    case 3: alloc(state1_, kHalfBandWords); alloc(state2_, kHalfBandWords); break;
    case 4: alloc(state1_, kHalfBandWords); alloc(state2_, kWords16To48); break;
    case 5:
      alloc(state1_, kHalfBandWords);
      alloc(state2_, kHalfBandWords);
      alloc(state3_, kWords16To48);
      break;
    case 6: alloc(state1_, kWords16To48); alloc(state2_, kHalfBandWords); break;
    case 7: alloc(state1_, kHalfBandWords); alloc(state2_, kWords8To22); break;
    case 8: alloc(state1_, kWords8To22); break;
    case 9: alloc(state1_, kWords16To22); break;
    case 10: alloc(state1_, kHalfBandWords); alloc(state2_, kWords22To16); break;
    case 11:
      alloc(state1_, kHalfBandWords);
      alloc(state2_, kWords22To16);
      alloc(state3_, kHalfBandWords);
      break;
    case 12: alloc(state1_, kHalfBandWords); break;
    case 13: alloc(state1_, kWords48To16); break;
    case 14: alloc(state1_, kHalfBandWords); alloc(state2_, kHalfBandWords); break;
    case 15: alloc(state1_, kWords48To16); alloc(state2_, kHalfBandWords); break;
    case 16:
      alloc(state1_, kWords48To16);
      alloc(state2_, kHalfBandWords);
      alloc(state3_, kHalfBandWords);
      break;
    case 17: alloc(state1_, kHalfBandWords); alloc(state2_, kWords48To16); break;
    case 18: alloc(state1_, kWords22To8); alloc(state2_, kHalfBandWords); break;
    case 19: alloc(state1_, kWords22To8); break;
    case 20: alloc(state1_, kWords22To16); break;
    default: break;
  }
  return 0;
}

int Resampler::Push(const int16_t* samplesIn, int lengthIn, int16_t* samplesOut, int maxLen, int& outLen) {
  // A non-zero low nibble is refused, and kNotSet (0xFF) has one, so this line also stops an empty
  // resampler.
  if ((type_ & 0x0F) != 0) return -1;
  if (lengthIn < 0 || maxLen < 0) return -1;
  if (lengthIn > 0 && samplesIn == nullptr) return -1;
  if (maxLen > 0 && samplesOut == nullptr) return -1;

  if ((type_ & 0xF0) == 0x20) {
    if ((lengthIn & 1) != 0 || !slaveLeft_ || !slaveRight_) return -1;
    const int half = lengthIn / 2;
    const int halfRoom = maxLen / 2;
    // The extra element keeps data() non-null when a channel has no samples or no room.
    left_.resize(static_cast<size_t>(half) + 1);
    right_.resize(static_cast<size_t>(half) + 1);
    leftOut_.resize(static_cast<size_t>(halfRoom) + 1);
    rightOut_.resize(static_cast<size_t>(halfRoom) + 1);
    for (int i = 0; i < half; ++i) {
      left_[i] = samplesIn[2 * i];
      right_[i] = samplesIn[2 * i + 1];
    }
    int nLeft = 0, nRight = 0;
    // Both channels have the same mode, length and room, so they accept or refuse together and
    // their filters stay in step. Block sizes apply per channel: 48 to 16 kHz stereo needs 960
    // interleaved samples and returns 320.
    const int rl = slaveLeft_->Push(left_.data(), half, leftOut_.data(), halfRoom, nLeft);
    const int rr = slaveRight_->Push(right_.data(), half, rightOut_.data(), halfRoom, nRight);
    if (rl != 0 || rr != 0 || nLeft != nRight) return -1;
    for (int i = 0; i < nLeft; ++i) {
      samplesOut[2 * i] = leftOut_[i];
      samplesOut[2 * i + 1] = rightOut_[i];
    }
    outLen = 2 * nLeft;
    return 0;
  }
  return PushMono(samplesIn, lengthIn, samplesOut, maxLen, outLen);
}

int Resampler::PushMono(const int16_t* in, int L, int16_t* out, int maxLen, int& outLen) {
  // 64-bit arithmetic keeps products such as 12 * L from overflowing before the room check.
  const int64_t L64 = L;
  // Output length and block size of each mode.
  int64_t n = 0;
  // The block is the smallest input the mode accepts, chosen so that every 10 ms converter in the
  // chain gets whole blocks. In mode 5, 40 samples become 80, then the 160 that the 16 to 48
  // converter takes.
  int block = 1;
  switch (mode_) {
    case 0: n = L64; break;
    case 1: n = 2 * L64; break;
    case 2: n = 3 * L64; block = 160; break;
    case 3: n = 4 * L64; break;
    case 4: n = 6 * L64; block = 80; break;
    case 5: n = 12 * L64; block = 40; break;
    case 6: n = 3 * L64 / 2; block = 160; break;
    case 7: n = 11 * L64 / 2; block = 80; break;
    case 8: n = 11 * L64 / 4; block = 80; break;
    case 9: n = 11 * L64 / 8; block = 160; break;
    case 10: n = 16 * L64 / 11; block = 110; break;
    case 11: n = 32 * L64 / 11; block = 110; break;
    case 12: n = L64 / 2; break;
    case 13: n = L64 / 3; block = 480; break;
    case 14: n = L64 / 4; break;
    case 15: n = L64 / 6; block = 480; break;
    case 16: n = L64 / 12; block = 480; break;
    case 17: n = 2 * L64 / 3; block = 240; break;  // 2L a multiple of 480
    case 18: n = 2 * L64 / 11; block = 220; break;
    case 19: n = 4 * L64 / 11; block = 220; break;
    case 20: n = 8 * L64 / 11; block = 220; break;
    default: return -1;
  }
  // Every check comes before any filter runs, so a refused call changes nothing.
  if (L % block != 0) return -1;
  // Passing this check also proves that n fits in an int, as the final cast needs.
  if (n > maxLen) return -1;
  if (L == 0) {
    outLen = 0;
    return 0;
  }

  // A later call may reallocate and invalidate the earlier pointer, so a mode calls this once and
  // divides the buffer if it needs two.
  auto temp = [this](int64_t size) {
    if (temp_.size() < static_cast<size_t>(size)) temp_.resize(static_cast<size_t>(size));
    return temp_.data();
  };
  // Kept apart from temp_ because a converter uses its scratch while temp_ holds a stage's
  // samples.
  auto scratch = [this](int size) {
    if (scratch_.size() < static_cast<size_t>(size)) scratch_.resize(static_cast<size_t>(size));
    return scratch_.data();
  };
  int32_t* s1 = state1_.data();
  int32_t* s2 = state2_.data();
  int32_t* s3 = state3_.data();

  switch (mode_) {
    case 0:
      // memmove allows input and output to overlap.
      std::memmove(out, in, sizeof(int16_t) * static_cast<size_t>(L));
      break;
    case 1:
      UpBy2(in, L, out, s1);
      break;
    case 2: {
      int32_t* tmp = scratch(kVoxSplTmp16To48);
      for (int i = 0; i < L / 160; ++i)
        VoxSpl_Resample16khzTo48khz(in + i * 160, out + i * 480, As<VoxSpl_State16khzTo48khz>(state1_), tmp);
      break;
    }
    case 3: {
      int16_t* t = temp(2 * L64);
      UpBy2(in, L, t, s1);
      UpBy2(t, 2 * L, out, s2);
      break;
    }
    case 4: {
      int16_t* t = temp(2 * L64);
      UpBy2(in, L, t, s1);
      int32_t* tmp = scratch(kVoxSplTmp16To48);
      for (int i = 0; i < 2 * L / 160; ++i)
        VoxSpl_Resample16khzTo48khz(t + i * 160, out + i * 480, As<VoxSpl_State16khzTo48khz>(state2_), tmp);
      break;
    }
    // out serves as the first intermediate buffer: it has room for 12 * L samples and 2 * L are
    // needed. They are read into t before the last stage overwrites them.
    case 5: {
      UpBy2(in, L, out, s1);
      int16_t* t = temp(4 * L64);
      UpBy2(out, 2 * L, t, s2);
      int32_t* tmp = scratch(kVoxSplTmp16To48);
      for (int i = 0; i < 4 * L / 160; ++i)
        VoxSpl_Resample16khzTo48khz(t + i * 160, out + i * 480, As<VoxSpl_State16khzTo48khz>(state3_), tmp);
      break;
    }
    // Up by 3, then down by 2: 160 samples become 480, then 240.
    case 6: {
      int16_t* t = temp(3 * L64);
      int32_t* tmp = scratch(kVoxSplTmp16To48);
      for (int i = 0; i < L / 160; ++i)
        VoxSpl_Resample16khzTo48khz(in + i * 160, t + i * 480, As<VoxSpl_State16khzTo48khz>(state1_), tmp);
      DownBy2(t, 3 * L, out, s2);
      break;
    }
    // 80 samples become 160, which the converter takes as two blocks of 80, giving 440.
    case 7: {
      int16_t* t = temp(2 * L64);
      UpBy2(in, L, t, s1);
      int32_t* tmp = scratch(kVoxSplTmp8To22);
      for (int i = 0; i < 2 * L / 80; ++i)
        VoxSpl_Resample8khzTo22khz(t + i * 80, out + i * 220, As<VoxSpl_State8khzTo22khz>(state2_), tmp);
      break;
    }
    case 8: {
      int32_t* tmp = scratch(kVoxSplTmp8To22);
      for (int i = 0; i < L / 80; ++i)
        VoxSpl_Resample8khzTo22khz(in + i * 80, out + i * 220, As<VoxSpl_State8khzTo22khz>(state1_), tmp);
      break;
    }
    case 9: {
      int32_t* tmp = scratch(kVoxSplTmp16To22);
      for (int i = 0; i < L / 160; ++i)
        VoxSpl_Resample16khzTo22khz(in + i * 160, out + i * 220, As<VoxSpl_State16khzTo22khz>(state1_), tmp);
      break;
    }
    // 110 samples become 220, one converter block, giving 160.
    case 10: {
      int16_t* t = temp(2 * L64);
      UpBy2(in, L, t, s1);
      int32_t* tmp = scratch(kVoxSplTmp22To16);
      for (int i = 0; i < 2 * L / 220; ++i)
        VoxSpl_Resample22khzTo16khz(t + i * 220, out + i * 160, As<VoxSpl_State22khzTo16khz>(state2_), tmp);
      break;
    }
    // out again holds the first stage, as 2 * L is below 32 * L / 11. For 110 samples the chain
    // runs 220, 160, 320.
    case 11: {
      UpBy2(in, L, out, s1);
      int16_t* t = temp(16 * L64 / 11);
      int32_t* tmp = scratch(kVoxSplTmp22To16);
      for (int i = 0; i < 2 * L / 220; ++i)
        VoxSpl_Resample22khzTo16khz(out + i * 220, t + i * 160, As<VoxSpl_State22khzTo16khz>(state2_), tmp);
      UpBy2(t, 16 * L / 11, out, s3);
      break;
    }
    case 12:
      DownBy2(in, L, out, s1);
      break;
    case 13: {
      int32_t* tmp = scratch(kVoxSplTmp48To16);
      for (int i = 0; i < L / 480; ++i)
        VoxSpl_Resample48khzTo16khz(in + i * 480, out + i * 160, As<VoxSpl_State48khzTo16khz>(state1_), tmp);
      break;
    }
    // Both halvings round down, matching n: 10 samples give 5, then 2.
    case 14: {
      int16_t* t = temp(L64 / 2 + 1);
      DownBy2(in, L, t, s1);
      DownBy2(t, L / 2, out, s2);
      break;
    }
    case 15: {
      int16_t* t = temp(L64 / 3);
      int32_t* tmp = scratch(kVoxSplTmp48To16);
      for (int i = 0; i < L / 480; ++i)
        VoxSpl_Resample48khzTo16khz(in + i * 480, t + i * 160, As<VoxSpl_State48khzTo16khz>(state1_), tmp);
      DownBy2(t, L / 3, out, s2);
      break;
    }
    case 16: {
      // One buffer holds both intermediate signals: for 480 samples, 160 from the converter
      // followed by 80 from the first halving.
      int16_t* t = temp(L64 / 3 + L64 / 6);
      int16_t* t2 = t + L / 3;
      int32_t* tmp = scratch(kVoxSplTmp48To16);
      for (int i = 0; i < L / 480; ++i)
        VoxSpl_Resample48khzTo16khz(in + i * 480, t + i * 160, As<VoxSpl_State48khzTo16khz>(state1_), tmp);
      DownBy2(t, L / 3, t2, s2);
      DownBy2(t2, L / 6, out, s3);
      break;
    }
    // Up by 2, then down by 3: 240 samples become 480, then 160.
    case 17: {
      int16_t* t = temp(2 * L64);
      UpBy2(in, L, t, s1);
      int32_t* tmp = scratch(kVoxSplTmp48To16);
      for (int i = 0; i < 2 * L / 480; ++i)
        VoxSpl_Resample48khzTo16khz(t + i * 480, out + i * 160, As<VoxSpl_State48khzTo16khz>(state2_), tmp);
      break;
    }
    // 220 samples become 80, then 40.
    case 18: {
      int16_t* t = temp(4 * L64 / 11);
      int32_t* tmp = scratch(kVoxSplTmp22To8);
      for (int i = 0; i < L / 220; ++i)
        VoxSpl_Resample22khzTo8khz(in + i * 220, t + i * 80, As<VoxSpl_State22khzTo8khz>(state1_), tmp);
      DownBy2(t, 4 * L / 11, out, s2);
      break;
    }
    // The ratio alone selects the converter, so 44000 to 16000, also 11:4, runs through the 22 to
    // 8 converter as well.
    case 19: {
      int32_t* tmp = scratch(kVoxSplTmp22To8);
      for (int i = 0; i < L / 220; ++i)
        VoxSpl_Resample22khzTo8khz(in + i * 220, out + i * 80, As<VoxSpl_State22khzTo8khz>(state1_), tmp);
      break;
    }
    case 20: {
      int32_t* tmp = scratch(kVoxSplTmp22To16);
      for (int i = 0; i < L / 220; ++i)
        VoxSpl_Resample22khzTo16khz(in + i * 220, out + i * 160, As<VoxSpl_State22khzTo16khz>(state1_), tmp);
      break;
    }
    default:
      return -1;
  }
  // Set on success alone; a refused call leaves the caller's outLen as it was.
  outLen = static_cast<int>(n);
  return 0;
}

}  // namespace vox
