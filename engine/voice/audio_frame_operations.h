// Channel conversion, channel swapping, muting and level scaling of audio
// frames and plain sample arrays.
#pragma once
#include <cstdint>

namespace vox {

class AudioFrame;

class AudioFrameOperations {
 public:
  // Writes each source sample twice (left, right); returns samplesPerChannel.
  static int MonoToStereo(const int16_t* source, int samplesPerChannel, int16_t* destination);
  // Expands a mono frame in place; -1 unless it is mono and its stereo form
  // stays below 3840 samples.
  static int MonoToStereo(AudioFrame& frame);
  // Each output is (left + right) >> 1; returns samplesPerChannel.
  static int StereoToMono(const int16_t* source, int samplesPerChannel, int16_t* destination);
  // Exchanges left and right of a stereo frame; other frames are untouched.
  static void SwapStereoChannels(AudioFrame* frame);
  // Zeroes the samples and the energy.
  static void Mute(AudioFrame& frame);
  // Stereo only (-1 otherwise): scales each channel, truncating to 16 bits
  // without saturation.
  static int Scale(float left, float right, AudioFrame& frame);
  // Scales every sample, truncating toward zero and saturating to 16 bits.
  static int ScaleWithSat(float scale, AudioFrame& frame);
};

}  // namespace vox
