// The speech level meter of the transmit mixer, the output mixer and each
// channel, and MixWithSat, which adds a block of samples into another.
#pragma once
#include <atomic>
#include <cstdint>

namespace vox {

class AudioFrame;

// Written on one audio thread; API threads read single values.
class AudioLevel {
 public:
  AudioLevel() = default;
  virtual ~AudioLevel() = default;

  // Takes the frame's loudest sample; every 11th call publishes the level of
  // the loudest sample seen and quarters the remembered peak.
  void ComputeLevel(const AudioFrame& audioFrame);
  int8_t Level() const { return currentLevel_.load(std::memory_order_relaxed); }
  int16_t LevelFullRange() const { return currentLevelFullRange_.load(std::memory_order_relaxed); }
  void Clear();

 private:
  int16_t absMax_ = 0;
  int16_t count_ = 0;
  // Published values, read by other threads.
  std::atomic<int8_t> currentLevel_{0};
  std::atomic<int16_t> currentLevelFullRange_{0};
};

// Adds source into target with saturation. A mono source goes into both
// sides of a stereo target; a stereo source is averaged into a mono target
// (sourceLength counts its samples over both sides).
void MixWithSat(int16_t target[], int32_t targetChannels, const int16_t source[], int32_t sourceChannels,
                int32_t sourceLength);

}  // namespace vox
