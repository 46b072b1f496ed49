// Playout side of the engine: owns the conference mixer in which every
// playing channel is a participant, plays local DTMF tones, pans, feeds the
// echo canceller its far-end reference, offers the mix to the playout tap,
// measures the output level and converts the mix to the device's format.
#pragma once
#include <atomic>
#include <cstdint>

#include "engine/coding/signal/resampler.h"
#include "engine/media/media_file.h"
#include "engine/voice/audio_conference_mixer.h"
#include "engine/voice/audio_frame.h"
#include "engine/voice/audio_level.h"
#include "engine/voice/codec_inst.h"
#include "engine/voice/file_wrapper.h"

namespace vox {

class AudioProcessing;
class CriticalSection;
class DtmfInband;
class FileRecorder;
class Statistics;
class VoEMediaProcess;

class OutputMixer : public MixerOutputReceiver, public MixerStatusReceiver, public FileCallback {
 public:
  static int32_t Create(OutputMixer*& mixer, int32_t instanceId);
  static void Destroy(OutputMixer*& mixer);
  ~OutputMixer() override;

  int32_t SetEngineInformation(Statistics& engineStatistics);
  int32_t SetAudioProcessingModule(AudioProcessing* audioProcessingModule);

  // The conference mixer's operations of the same name.
  int32_t SetMixabilityStatus(MixerParticipant& participant, bool mixable);
  int32_t SetAnonymousMixabilityStatus(MixerParticipant& participant, bool anonymous);

  // The three playout steps, run in this order every 10 ms on the playout
  // thread: one conference-mixer pass, the operations on the mix, and the
  // mix converted to the device's rate and channel count.
  int32_t MixActiveChannels();
  int32_t DoOperationsOnCombinedSignal();
  int32_t GetMixedAudio(int32_t sampleRateHz, int32_t numChannels, AudioFrame& audioFrame);

  // Local DTMF tones (error 8036 when refused).
  int32_t PlayDtmfTone(uint8_t eventCode, int32_t lengthMs, int32_t attenuationDb);
  int32_t StartPlayingDtmfTone(uint8_t eventCode, int32_t attenuationDb);
  int32_t StopPlayingDtmfTone();

  int32_t GetSpeechOutputLevel(uint32_t& level);
  int32_t GetSpeechOutputLevelFullRange(uint32_t& level);
  int32_t SetOutputVolumePan(float left, float right);
  int32_t GetOutputVolumePan(float& left, float& right);

  // The playout tap (processing type 1: all channels mixed).
  int32_t RegisterExternalMediaProcessing(VoEMediaProcess& processObject);
  int32_t DeRegisterExternalMediaProcessing();

  // The mixed playout recorded to a file (16 kHz raw PCM without a codec);
  // the stream variant takes the caller's stream, kept until the stop.
  int32_t StartRecordingPlayout(const char* fileName, const CodecInst* codecInst);
  int32_t StartRecordingPlayout(OutStream* stream, const CodecInst* codecInst);
  int32_t StopRecordingPlayout();
  bool IsRecordingPlayout() const { return outputFileRecording_; }

  // FileCallback
  void PlayNotification(int32_t id, uint32_t durationMs) override;
  void RecordNotification(int32_t id, uint32_t durationMs) override;
  void PlayFileEnded(int32_t id) override;
  void RecordFileEnded(int32_t id) override;

  // MixerOutputReceiver
  void NewMixedAudio(int32_t id, const AudioFrame& generalAudioFrame, const AudioFrame** uniqueAudioFrames,
                     uint32_t size) override;
  // MixerStatusReceiver
  void MixedParticipants(int32_t id, const ParticipantStatistics* participantStatistics, uint32_t size) override;
  void VADPositiveParticipants(int32_t id, const ParticipantStatistics* participantStatistics,
                               uint32_t size) override;
  void MixedAudioLevel(int32_t id, uint32_t level) override;

  // The conference mixer (for its statistics).
  AudioConferenceMixer* ConferenceMixer() { return mixerModule_; }

 private:
  explicit OutputMixer(int32_t instanceId);
  OutputMixer(const OutputMixer&) = delete;
  OutputMixer& operator=(const OutputMixer&) = delete;
  int InsertInbandDtmfTone();
  void APMAnalyzeReverseStream();

  Statistics* engineStatisticsPtr_ = nullptr;
  AudioProcessing* audioProcessingModulePtr_ = nullptr;
  CriticalSection* callbackCritSect_;
  // Guards the recorder; the flag is read by the playout thread first.
  CriticalSection* fileCritSect_;
  FileRecorder* outputFileRecorderPtr_ = nullptr;
  std::atomic<bool> outputFileRecording_{false};
  AudioConferenceMixer* mixerModule_;
  AudioFrame audioFrame_;
  // Scratch of the echo canceller's reference.
  AudioFrame referenceFrame_;
  Resampler resampler_;
  Resampler apmResampler_;
  AudioLevel audioLevel_;
  DtmfInband* dtmfGenerator_;
  const int32_t instanceId_;
  VoEMediaProcess* externalMediaCallbackPtr_ = nullptr;
  bool externalMedia_ = false;
  std::atomic<float> panLeft_{1.0f};
  std::atomic<float> panRight_{1.0f};
  int32_t mixingFrequencyHz_ = 8000;
  // Channels of the device's last request: a local tone keeps to the left
  // side of a stereo device even when the mix is mono.
  int32_t deviceChannels_ = 1;
  // Set by NewMixedAudio during a pass; a pass that delivers nothing plays
  // silence.
  bool mixDelivered_ = false;
};

}  // namespace vox
