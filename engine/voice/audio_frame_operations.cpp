/*
 * Works on 16-bit samples in place or between plain arrays. The overloads taking a frame check its
 * channel count where the layout matters and bound their loops by the data capacity, while the
 * array overloads trust the caller for lengths and buffer sizes.
 */
#include "engine/voice/audio_frame_operations.h"

#include <cstring>

#include "engine/voice/audio_frame.h"

namespace vox {

namespace {

// Samples held by the frame, bounded by its capacity.
int SampleCount(const AudioFrame& frame) {
  if (frame.samplesPerChannel <= 0 || frame.numChannels <= 0) return 0;
  const int64_t count = int64_t{frame.samplesPerChannel} * frame.numChannels;
  return count > AudioFrame::kMaxDataSizeSamples ? AudioFrame::kMaxDataSizeSamples : static_cast<int>(count);
}

// float product to int16: truncation toward zero, then the low 16 bits.
int16_t TruncateWrap(float value) {
  // Clamped to the int32 range first so that the conversion is defined.
  if (!(value > -2147483648.0f)) value = -2147483648.0f;
  // 2147483520 is the largest float below 2^31, so the conversion that follows stays in range.
  if (value >= 2147483648.0f) value = 2147483520.0f;
  const int32_t whole = static_cast<int32_t>(value);
  // Keeping the low 16 bits wraps loud results: 40000 becomes -25536.
  return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(whole) & 0xFFFFu));
}

// 45000 becomes 32767, and -1.5 becomes -1 because the cast drops the fraction.
int16_t TruncateSaturate(float value) {
  if (value >= 32767.0f) return 32767;
  if (!(value > -32768.0f)) return -32768;  // also a NaN product
  return static_cast<int16_t>(value);
}

}  // namespace

// The destination needs room for 2 x samplesPerChannel and must not overlap the source: the first
// pass already writes index 1, which the second pass would read.
int AudioFrameOperations::MonoToStereo(const int16_t* source, int samplesPerChannel, int16_t* destination) {
  for (int i = 0; i < samplesPerChannel; ++i) {
    destination[2 * i] = source[i];
    destination[2 * i + 1] = source[i];
  }
  return samplesPerChannel;
}

int AudioFrameOperations::MonoToStereo(AudioFrame& frame) {
  if (frame.numChannels != 1) return -1;
  // The longest accepted block is 1919 samples per channel, which fits the 1920 entries of the
  // local copy.
  if (frame.samplesPerChannel < 0 || 2 * frame.samplesPerChannel >= AudioFrame::kMaxDataSizeSamples) return -1;
  // The mono samples are copied aside so that source and destination never overlap.
  int16_t mono[AudioFrame::kMaxDataSizeSamples / 2];
  memcpy(mono, frame.data, sizeof(int16_t) * static_cast<size_t>(frame.samplesPerChannel));
  MonoToStereo(mono, frame.samplesPerChannel, frame.data);
  frame.numChannels = 2;
  return 0;
}

// The destination may be the source itself, since index i is written only after 2i and 2i + 1 are
// read. The shift rounds down: -3 and 0 give -2.
int AudioFrameOperations::StereoToMono(const int16_t* source, int samplesPerChannel, int16_t* destination) {
  for (int i = 0; i < samplesPerChannel; ++i)
    destination[i] = static_cast<int16_t>((int32_t{source[2 * i]} + source[2 * i + 1]) >> 1);
  return samplesPerChannel;
}

void AudioFrameOperations::SwapStereoChannels(AudioFrame* frame) {
  if (!frame || frame->numChannels != 2) return;
  const int pairs = SampleCount(*frame) / 2;
  for (int i = 0; i < pairs; ++i) {
    const int16_t left = frame->data[2 * i];
    frame->data[2 * i] = frame->data[2 * i + 1];
    frame->data[2 * i + 1] = left;
  }
}

// For a frame without a positive length and channel count no sample is cleared, but the energy
// still becomes 0.
void AudioFrameOperations::Mute(AudioFrame& frame) {
  memset(frame.data, 0, sizeof(int16_t) * static_cast<size_t>(SampleCount(frame)));
  frame.energy = 0;
}

int AudioFrameOperations::Scale(float left, float right, AudioFrame& frame) {
  if (frame.numChannels != 2) return -1;
  const int pairs = SampleCount(frame) / 2;
  for (int i = 0; i < pairs; ++i) {
    frame.data[2 * i] = TruncateWrap(left * frame.data[2 * i]);
    frame.data[2 * i + 1] = TruncateWrap(right * frame.data[2 * i + 1]);
  }
  return 0;
}

int AudioFrameOperations::ScaleWithSat(float scale, AudioFrame& frame) {
  const int count = SampleCount(frame);
  for (int i = 0; i < count; ++i) frame.data[i] = TruncateSaturate(scale * frame.data[i]);
  return 0;
}

}  // namespace vox
