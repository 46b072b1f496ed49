// Capture side of the engine: turns each recorded device block into one
// 10 ms frame at the rate the sending channels need, runs the near-end audio
// processing, detects typing and saturation, applies mute, measures the
// input level, offers the frame to the application taps and hands a copy to
// every sending channel. Warnings found on the capture thread reach the
// observer once a second through the monitor module.
#pragma once
#include <atomic>
#include <cstdint>

#include "engine/coding/signal/resampler.h"
#include "engine/media/media_file.h"
#include "engine/voice/audio_frame.h"
#include "engine/voice/audio_level.h"
#include "engine/voice/codec_inst.h"
#include "engine/voice/file_wrapper.h"
#include "engine/voice/monitor_module.h"
#include "engine/voice/trace.h"

namespace vox {

class AudioProcessing;
class ChannelManager;
class CriticalSection;
class FilePlayer;
class FileRecorder;
class ProcessThread;
class Statistics;
class VoEMediaProcess;
class VoiceEngineObserver;

class TransmitMixer : public MonitorObserver, public FileCallback {
 public:
  static int32_t Create(TransmitMixer*& mixer, uint32_t instanceId);
  static void Destroy(TransmitMixer*& mixer);
  ~TransmitMixer() override;

  int32_t SetEngineInformation(ProcessThread& processThread, Statistics& engineStatistics,
                               ChannelManager& channelManager);
  int32_t SetAudioProcessingModule(AudioProcessing* audioProcessingModule);
  // Error 8088 when one is registered already.
  int32_t RegisterVoiceEngineObserver(VoiceEngineObserver& observer);
  void DeRegisterVoiceEngineObserver();

  // The three capture steps, run in this order for every device block.
  int32_t PrepareDemux(const void* audioSamples, uint32_t nSamples, uint8_t nChannels, uint32_t samplesPerSec,
                       uint16_t totalDelayMS, int32_t clockDrift, uint16_t currentMicLevel);
  int32_t DemuxAndMix();
  int32_t EncodeAndSend();
  // The microphone level (0..255) that the gain control asks for.
  uint32_t CaptureLevel() const { return captureLevel_; }
  int32_t StopSend();

  void SetMute(bool enable);
  bool Mute() const { return mute_; }
  // Silences the microphone for this many ms of frames.
  void UpdateMuteMicrophoneTime(uint32_t lengthMs);
  int8_t SpeechInputLevel() const { return audioLevel_.Level(); }
  int16_t SpeechInputLevelFullRange() const { return audioLevel_.LevelFullRange(); }
  // Seconds (rounded) since a key was last pressed.
  int32_t TimeSinceLastTyping(int32_t& seconds);
  // Each non-zero value replaces the typing-detection parameter in its
  // position; zero keeps it.
  int32_t SetTypingDetectionParameters(int32_t timeWindow, int32_t costPerTyping, int32_t reportingThreshold,
                                       int32_t penaltyDecay, int32_t typeEventDelay);
  // The five parameters in the same order.
  void TypingDetectionParameters(int32_t parameters[5]) const;
  void EnableStereoChannelSwapping(bool enable) { swapStereoChannels_ = enable; }
  bool IsStereoChannelSwappingEnabled() const { return swapStereoChannels_; }
  void SetMixWithMicrophone(bool mix) { mixFileWithMicrophone_ = mix; }
  // Type 3 (the mixed microphone signal) or 4 (before processing); -1 for
  // other types.
  int32_t RegisterExternalMediaProcessing(VoEMediaProcess* object, int32_t type);
  int32_t DeRegisterExternalMediaProcessing(int32_t type);
  // A file played into or instead of the microphone of every channel, and
  // the processed microphone recorded to a file (16 kHz raw PCM without a
  // codec). Stream variants take the caller's stream, kept until the stop.
  int32_t StartPlayingFileAsMicrophone(const char* fileName, bool loop, int32_t format, int32_t startPosition,
                                       float volumeScaling, int32_t stopPosition, const CodecInst* codecInst);
  int32_t StartPlayingFileAsMicrophone(InStream* stream, int32_t format, int32_t startPosition,
                                       float volumeScaling, int32_t stopPosition, const CodecInst* codecInst);
  int32_t StopPlayingFileAsMicrophone();
  bool IsPlayingFileAsMicrophone() const;
  int32_t ScaleFileAsMicrophonePlayout(float scale);
  int32_t StartRecordingMicrophone(const char* fileName, const CodecInst* codecInst);
  int32_t StartRecordingMicrophone(OutStream* stream, const CodecInst* codecInst);
  int32_t StopRecordingMicrophone();
  // True while the microphone is recorded to a file.
  bool IsRecordingMic() const { return fileRecording_; }
  // The rate of the last frame (8000 to 32000 Hz).
  int32_t MixingFrequency() const { return mixingFrequency_; }

  // MonitorObserver: delivers pending warnings to the observer.
  void OnPeriodicProcess() override;

  // FileCallback
  void PlayNotification(int32_t id, uint32_t durationMs) override;
  void RecordNotification(int32_t id, uint32_t durationMs) override;
  void PlayFileEnded(int32_t id) override;
  void RecordFileEnded(int32_t id) override;

 private:
  explicit TransmitMixer(uint32_t instanceId);
  TransmitMixer(const TransmitMixer&) = delete;
  TransmitMixer& operator=(const TransmitMixer&) = delete;
  int32_t GenerateAudioFrame(const int16_t* audioSamples, uint32_t nSamples, uint8_t nChannels,
                             uint32_t samplesPerSec);
  void ProcessAudio(int32_t delayMs, int32_t clockDrift, int32_t currentMicLevel);
  int32_t TypingDetection();
  int32_t Id() const;
  int32_t MixOrReplaceAudioWithFile(int32_t mixingFrequency);
  void RecordAudioToFile();
  void SetError(int32_t code, TraceLevel level, const char* text);

  Statistics* engineStatisticsPtr_ = nullptr;
  ChannelManager* channelManagerPtr_ = nullptr;
  AudioProcessing* audioProcessingModulePtr_ = nullptr;
  VoiceEngineObserver* voiceEngineObserverPtr_ = nullptr;
  ProcessThread* processThreadPtr_ = nullptr;
  MonitorModule monitorModule_;
  AudioFrame audioFrame_;
  Resampler audioResampler_;
  // Guarded by fileCritSect_; the flags are read by the capture thread
  // before it takes the lock.
  FilePlayer* filePlayerPtr_ = nullptr;
  FileRecorder* fileRecorderPtr_ = nullptr;
  std::atomic<bool> filePlaying_{false};
  std::atomic<bool> fileRecording_{false};
  CriticalSection* fileCritSect_;
  std::atomic<bool> mixFileWithMicrophone_{false};
  AudioLevel audioLevel_;
  CriticalSection* critSect_;
  CriticalSection* callbackCritSect_;

  // Typing detection (counts of 10 ms frames and penalty points).
  int32_t timeActive_ = 0;
  std::atomic<int32_t> timeSinceLastTyping_{0};
  int32_t penaltyCounter_ = 0;
  std::atomic<int32_t> typingNoiseWarning_{0};
  // The tunable parameters, in the order of SetTypingDetectionParameters.
  std::atomic<int32_t> timeWindow_{10};
  std::atomic<int32_t> costPerTyping_{100};
  std::atomic<int32_t> reportingThreshold_{300};
  std::atomic<int32_t> penaltyDecay_{1};
  std::atomic<int32_t> typeEventDelay_{2};

  std::atomic<int32_t> saturationWarning_{0};
  const uint32_t instanceId_;
  std::atomic<uint32_t> captureLevel_{0};
  VoEMediaProcess* externalPostProcessingPtr_ = nullptr;
  VoEMediaProcess* externalPreProcessingPtr_ = nullptr;
  std::atomic<bool> mute_{false};
  std::atomic<int32_t> remainingMuteMicTimeMs_{0};
  std::atomic<int32_t> mixingFrequency_{8000};
  bool stereoCodec_ = false;
  std::atomic<bool> swapStereoChannels_{false};
  bool monitorRegistered_ = false;
};

}  // namespace vox
