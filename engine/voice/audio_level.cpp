/*
 * Tracks the peak of successive frames and publishes it as a 0..9 level and as a raw value, and
 * mixes sample blocks with saturation. ComputeLevel keeps a decaying peak between publications, so
 * the displayed level falls in steps after a loud sound instead of dropping at once.
 */
#include "engine/voice/audio_level.h"

#include "engine/coding/signal/signal_processing.h"
#include "engine/voice/audio_frame.h"

namespace vox {
namespace {

// Level 0..9 for the peak in thousands (0..32).
constexpr int8_t kPermutation[33] = {0, 1, 2, 3, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 6, 7, 7,
                                     7, 7, 8, 8, 8, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};

int16_t Saturate(int32_t value) {
  if (value > 32767) return 32767;
  if (value < -32768) return -32768;
  return static_cast<int16_t>(value);
}

}  // namespace

void AudioLevel::Clear() {
  absMax_ = 0;
  count_ = 0;
  currentLevel_ = 0;
  currentLevelFullRange_ = 0;
}

void AudioLevel::ComputeLevel(const AudioFrame& audioFrame) {
  int64_t length = int64_t{audioFrame.samplesPerChannel} * audioFrame.numChannels;
  if (length < 0) length = 0;
  if (length > AudioFrame::kMaxDataSizeSamples) length = AudioFrame::kMaxDataSizeSamples;
  const int16_t absValue = length > 0 ? VoxSpl_MaxAbsValueW16C(audioFrame.data, static_cast<int>(length)) : 0;
  if (absValue > absMax_) absMax_ = absValue;

  // The old count is compared, so calls 1 to 10 only collect. A peak of 12345 gives position 12
  // and level 6, and 3086 is carried over; if silence follows, the next publications read 3, 1 and
  // 0.
  if (count_++ == 10) {
    // An int16 peak gives at most 32767 / 1000 = 32, the last index of the table.
    int16_t position = static_cast<int16_t>(absMax_ / 1000);
    // A faint but present signal reads 1 rather than 0.
    if (position == 0 && absMax_ > 250) position = 1;
    currentLevel_ = kPermutation[position];
    currentLevelFullRange_ = absMax_;
    absMax_ = static_cast<int16_t>(absMax_ >> 2);
    count_ = 0;
  }
}

void MixWithSat(int16_t target[], int32_t targetChannels, const int16_t source[], int32_t sourceChannels,
                int32_t sourceLength) {
  if (targetChannels == 2 && sourceChannels == 1) {
    for (int32_t i = 0; i < sourceLength; ++i) {
      target[2 * i] = Saturate(int32_t{target[2 * i]} + source[i]);
      target[2 * i + 1] = Saturate(int32_t{target[2 * i + 1]} + source[i]);
    }
  } else if (targetChannels == 1 && sourceChannels == 2) {
    // The length covers both sides, so half as many target samples are touched.
    for (int32_t i = 0; i < sourceLength / 2; ++i) {
      const int32_t mono = (int32_t{source[2 * i]} + source[2 * i + 1]) >> 1;
      target[i] = Saturate(int32_t{target[i]} + mono);
    }
  } else {
    for (int32_t i = 0; i < sourceLength; ++i) target[i] = Saturate(int32_t{target[i]} + source[i]);
  }
}

}  // namespace vox
