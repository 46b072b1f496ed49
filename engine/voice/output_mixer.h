// Playout side of the engine: keeps the channels that play and mixes their
// 10 ms frames into the block the device asks for.
#pragma once
#include <cstdint>
#include <vector>

#include "engine/voice/audio_frame.h"

namespace vox {

class AudioProcessing;
class Channel;
class CriticalSection;
class Statistics;

class OutputMixer {
 public:
  static int32_t Create(OutputMixer*& mixer, int32_t instanceId);
  static void Destroy(OutputMixer*& mixer);
  ~OutputMixer();

  int32_t SetEngineInformation(Statistics& engineStatistics);
  int32_t SetAudioProcessingModule(AudioProcessing* audioProcessingModule);
  // Adds the channel to, or removes it from, the mix.
  int32_t SetMixabilityStatus(Channel& participant, bool mixable);
  bool IsMixed(const Channel& participant) const;
  // Mixes the playing channels at the rate and channel count asked for.
  int32_t GetMixedAudio(int32_t desiredFreqHz, int32_t channels, AudioFrame& frame);

 private:
  explicit OutputMixer(int32_t instanceId);
  const int32_t instanceId_;
  CriticalSection* lock_;
  Statistics* engineStatistics_ = nullptr;
  AudioProcessing* audioProcessing_ = nullptr;
  std::vector<Channel*> participants_;
  AudioFrame channelFrame_;
};

}  // namespace vox
