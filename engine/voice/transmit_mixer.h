// Capture side of the engine: takes each recorded 10 ms block, runs the
// near-end audio processing on it and hands it to every sending channel.
#pragma once
#include <cstdint>

#include "engine/voice/audio_frame.h"

namespace vox {

class AudioProcessing;
class ChannelManager;
class CriticalSection;
class ProcessThread;
class Statistics;
class VoiceEngineObserver;

class TransmitMixer {
 public:
  static int32_t Create(TransmitMixer*& mixer, uint32_t instanceId);
  static void Destroy(TransmitMixer*& mixer);
  ~TransmitMixer();

  int32_t SetEngineInformation(ProcessThread& processThread, Statistics& engineStatistics,
                               ChannelManager& channelManager);
  int32_t SetAudioProcessingModule(AudioProcessing* audioProcessingModule);
  int32_t RegisterVoiceEngineObserver(VoiceEngineObserver& observer);
  void DeRegisterVoiceEngineObserver();

  int32_t PrepareDemux(const void* audioSamples, uint32_t nSamples, uint8_t nChannels, uint32_t samplesPerSec,
                       uint16_t totalDelayMS, int32_t clockDrift, uint16_t currentMicLevel);
  int32_t DemuxAndMix();
  int32_t EncodeAndSend();
  // The microphone level (0..255) that the gain control asks for.
  uint32_t CaptureLevel() const { return captureLevel_; }
  int32_t StopSend();
  // True while the microphone is recorded to a file.
  bool IsRecordingMic() const { return false; }

 private:
  explicit TransmitMixer(uint32_t instanceId);
  const uint32_t instanceId_;
  CriticalSection* lock_;
  Statistics* engineStatistics_ = nullptr;
  ChannelManager* channelManager_ = nullptr;
  ProcessThread* processThread_ = nullptr;
  AudioProcessing* audioProcessing_ = nullptr;
  VoiceEngineObserver* observer_ = nullptr;
  AudioFrame audioFrame_;
  uint32_t captureLevel_ = 0;
};

}  // namespace vox
