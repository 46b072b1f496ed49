// State that every part of the engine shares: instance id, API lock,
// channels, last error, the audio device and processing modules, the process
// thread and the two mixers.
#pragma once
#include <atomic>
#include <cstdint>

#include "engine/device/audio_device_types.h"
#include "engine/voice/channel_manager.h"
#include "engine/voice/voe_statistics.h"

namespace vox {

class AudioDeviceModule;
class AudioProcessing;
class CriticalSection;
class OutputMixer;
class ProcessThread;
class TransmitMixer;

class SharedData {
 public:
  // Adds a reference to the new module, releases the old one.
  void SetAudioDevice(AudioDeviceModule* audioDevice);
  // Deletes the old module and keeps the new one.
  void SetAudioProcessing(AudioProcessing* audioProcessing);
  uint16_t NumOfSendingChannels();
  void SetLastError(int32_t error, TraceLevel level = kTraceError) const;
  void SetLastError(int32_t error, TraceLevel level, const char* msg) const;

  int32_t instance_id() const { return instanceId_; }
  Statistics& statistics() { return engineStatistics_; }
  ChannelManager& channel_manager() { return channelManager_; }
  AudioDeviceModule* audio_device() { return audioDevicePtr_; }
  AudioProcessing* audio_processing() { return audioprocessingPtr_; }
  ProcessThread* process_thread() { return moduleProcessThreadPtr_; }
  OutputMixer* output_mixer() { return outputMixerPtr_; }
  TransmitMixer* transmit_mixer() { return transmitMixerPtr_; }
  CriticalSection* crit_sec() { return apiCritPtr_; }
  bool ext_recording() const { return externalRecording_; }
  void set_ext_recording(bool value) { externalRecording_ = value; }
  bool ext_playout() const { return externalPlayout_; }
  void set_ext_playout(bool value) { externalPlayout_ = value; }
  // The playout delay in ms that the host's last external playout request
  // gave (0 until the first).
  int32_t ext_playout_delay_ms() const { return externalPlayoutDelayMs_.load(); }
  void set_ext_playout_delay_ms(int32_t value) { externalPlayoutDelayMs_ = value; }
  AudioLayer audio_device_layer() const { return audioDeviceLayer_; }
  void set_audio_device_layer(AudioLayer layer) { audioDeviceLayer_ = layer; }

 protected:
  SharedData();
  virtual ~SharedData();

  const int32_t instanceId_;
  CriticalSection* apiCritPtr_;
  // Statistics first: it outlives the channels that report to it.
  mutable Statistics engineStatistics_;
  ChannelManager channelManager_;
  AudioDeviceModule* audioDevicePtr_ = nullptr;
  OutputMixer* outputMixerPtr_ = nullptr;
  TransmitMixer* transmitMixerPtr_ = nullptr;
  AudioProcessing* audioprocessingPtr_ = nullptr;
  ProcessThread* moduleProcessThreadPtr_ = nullptr;
  bool externalRecording_ = false;
  bool externalPlayout_ = false;
  std::atomic<int32_t> externalPlayoutDelayMs_{0};
  AudioLayer audioDeviceLayer_ = kPlatformDefaultAudio;
};

}  // namespace vox
