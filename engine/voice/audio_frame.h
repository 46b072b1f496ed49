// One block of 16-bit linear PCM, normally 10 ms, interleaved when stereo.
#pragma once
#include <cstdint>

namespace vox {

class AudioFrame {
 public:
  // Capacity in samples over both channels (10 ms of 48 kHz stereo is 960 x 2).
  static constexpr int kMaxDataSizeSamples = 3840;

  enum SpeechType : int32_t {
    kNormalSpeech = 0,
    kPLC = 1,     // concealment
    kCNG = 2,     // comfort noise
    kPLCCNG = 3,  // concealment turning into comfort noise
    kUndefined = 4,
  };
  enum VADActivity : int32_t { kVadActive = 0, kVadPassive = 1, kVadUnknown = 2 };
  static constexpr uint32_t kEnergyNotComputed = 0xFFFFFFFFu;

  AudioFrame() = default;
  AudioFrame(const AudioFrame& other) { *this = other; }
  virtual ~AudioFrame() = default;

  // Stores the fields and copies samplesPerChannel x channels samples (zeros
  // for null data). -1, with 0 samples per channel and the data untouched,
  // for more than 3840 samples or a channel count other than 1 or 2.
  int32_t UpdateFrame(int32_t id, uint32_t timestamp, const int16_t* data, int32_t samplesPerChannel,
                      int32_t sampleRateHz, int32_t speechType, int32_t vadActivity, int32_t channels = 1,
                      uint32_t energy = kEnergyNotComputed);

  // Copies fields and samples; nothing for itself or a malformed source.
  AudioFrame& operator=(const AudioFrame& other);
  // Arithmetic right shift of every sample (the shift taken modulo 32).
  AudioFrame& operator>>=(int32_t shift);
  // Adds the other frame's samples with saturation (see the source).
  AudioFrame& operator+=(const AudioFrame& other);

  int32_t id = -1;
  uint32_t timestamp = 0;
  int16_t data[kMaxDataSizeSamples] = {};
  int32_t samplesPerChannel = 0;
  int32_t sampleRateHz = 0;
  int32_t numChannels = 1;
  int32_t speechType = kUndefined;
  int32_t vadActivity = kVadUnknown;
  uint32_t energy = kEnergyNotComputed;

 private:
  // True when channels and sample count describe a block within capacity.
  static bool Fits(int32_t samplesPerChannel, int32_t channels);
};

}  // namespace vox
