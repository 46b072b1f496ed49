/*
 * Fills, copies, shifts and mixes fixed-capacity blocks of 16-bit samples. The copying, shifting
 * and mixing operators first ask Fits whether the sample and channel counts describe a block
 * inside data, so a malformed frame is refused before it can drive a loop past the array.
 */
#include "engine/voice/audio_frame.h"

#include <cstring>

namespace vox {

// The product is formed in 64 bits because two int32 factors could overflow. 1920 x 2 = 3840 just
// fits, 1921 x 2 does not, and zero samples is a legal empty block.
bool AudioFrame::Fits(int32_t samplesPerChannel, int32_t channels) {
  if (channels != 1 && channels != 2) return false;
  return samplesPerChannel >= 0 && int64_t{samplesPerChannel} * channels <= kMaxDataSizeSamples;
}

int32_t AudioFrame::UpdateFrame(int32_t frameId, uint32_t frameTimestamp, const int16_t* samples,
                                int32_t frameSamplesPerChannel, int32_t frameSampleRateHz,
                                int32_t frameSpeechType, int32_t frameVadActivity, int32_t channels,
                                uint32_t frameEnergy) {
  // These fields are stored before the size check, so a refused call still replaces them.
  id = frameId;
  timestamp = frameTimestamp;
  sampleRateHz = frameSampleRateHz;
  speechType = frameSpeechType;
  vadActivity = frameVadActivity;
  numChannels = channels;
  energy = frameEnergy;
  if (!Fits(frameSamplesPerChannel, channels)) {
    samplesPerChannel = 0;
    return -1;
  }
  samplesPerChannel = frameSamplesPerChannel;
  const size_t count = static_cast<size_t>(samplesPerChannel) * static_cast<size_t>(channels);
  if (samples) {
    // memmove lets samples point into this frame's own data.
    memmove(data, samples, count * sizeof(int16_t));
  } else {
    memset(data, 0, count * sizeof(int16_t));
  }
  return 0;
}

AudioFrame& AudioFrame::operator=(const AudioFrame& other) {
  // The copy constructor lands here too, so copying a malformed frame yields one with the default
  // field values.
  if (this == &other || !Fits(other.samplesPerChannel, other.numChannels)) return *this;
  id = other.id;
  timestamp = other.timestamp;
  sampleRateHz = other.sampleRateHz;
  speechType = other.speechType;
  vadActivity = other.vadActivity;
  numChannels = other.numChannels;
  energy = other.energy;
  samplesPerChannel = other.samplesPerChannel;
  memcpy(data, other.data, static_cast<size_t>(samplesPerChannel) * numChannels * sizeof(int16_t));
  return *this;
}

AudioFrame& AudioFrame::operator>>=(int32_t shift) {
  if (!Fits(samplesPerChannel, numChannels) || samplesPerChannel == 0) return *this;
  const int n = shift & 31;
  const int count = samplesPerChannel * numChannels;
  for (int i = 0; i < count; ++i) data[i] = static_cast<int16_t>(int32_t{data[i]} >> n);
  return *this;
}

AudioFrame& AudioFrame::operator+=(const AudioFrame& other) {
  if ((numChannels != 1 && numChannels != 2) || numChannels != other.numChannels) return *this;
  if (!Fits(samplesPerChannel, numChannels) || !Fits(other.samplesPerChannel, other.numChannels)) return *this;
  bool copyOther = false;
  if (samplesPerChannel != other.samplesPerChannel) {
    // Only an empty target may differ in length: it takes over the other frame's length and
    // samples, while its id, timestamp and sample rate stay.
    if (samplesPerChannel > 0) return *this;
    samplesPerChannel = other.samplesPerChannel;
    copyOther = true;
  }
  // Active on either side wins, then unknown; passive remains only when both are passive.
  if (vadActivity == kVadActive || other.vadActivity == kVadActive) {
    vadActivity = kVadActive;
  } else if (vadActivity == kVadUnknown || other.vadActivity == kVadUnknown) {
    vadActivity = kVadUnknown;
  }
  if (speechType != other.speechType) speechType = kUndefined;
  const int count = samplesPerChannel * numChannels;
  if (copyOther) {
    memcpy(data, other.data, static_cast<size_t>(count) * sizeof(int16_t));
  } else {
    for (int i = 0; i < count; ++i) {
      const int32_t sum = int32_t{data[i]} + other.data[i];
      data[i] = static_cast<int16_t>(sum > 32767 ? 32767 : (sum < -32768 ? -32768 : sum));
    }
  }
  energy = kEnergyNotComputed;
  return *this;
}

}  // namespace vox
