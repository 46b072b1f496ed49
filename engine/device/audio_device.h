// The voice engine's one object for the sound card: a facade over one
// platform device, its 10 ms buffer and the periodic error report.
#pragma once
#include <cstdint>

#include "engine/device/audio_device_defines.h"
#include "engine/device/audio_device_types.h"
#include "engine/voice/module.h"

namespace vox {

// Apart from RenderUnderruns, the methods declared here are pure virtual, so a concrete module has
// to implement them, and a new pure method stops every implementation compiling until it follows.
// Getters such as SpeakerVolume hand the value back by reference and keep the return for a status,
// while bool queries such as Playing cannot report a failure. Inserting or reordering virtual
// methods changes the vtable layout, so callers and implementations must be rebuilt together.
class AudioDeviceModule : public Module {
 public:
  virtual int32_t AddRef() = 0;
  virtual int32_t Release() = 0;
  virtual int32_t ActiveAudioLayer(AudioLayer& audioLayer) = 0;
  virtual int32_t LastError() = 0;
  virtual int32_t RegisterEventObserver(AudioDeviceObserver* eventCallback) = 0;
  // The transport serves both directions: AudioDeviceBuffer pushes captured blocks into its
  // RecordedDataIsAvailable and pulls playout through its NeedMorePlayData. It is passed as a raw
  // pointer, so it must stay alive while registered.
  virtual int32_t RegisterAudioCallback(AudioTransport* audioCallback) = 0;
  virtual int32_t Init() = 0;
  virtual int32_t Terminate() = 0;
  virtual bool Initialized() = 0;
  virtual int16_t PlayoutDevices() = 0;
  virtual int16_t RecordingDevices() = 0;
  // The array parameters are plain pointers to the compiler, which does not check the 128, so the
  // caller must supply two arrays of at least 128 bytes each.
  virtual int32_t PlayoutDeviceName(uint16_t index, char name[128], char guid[128]) = 0;
  virtual int32_t RecordingDeviceName(uint16_t index, char name[128], char guid[128]) = 0;
  // Picks the device by its DefaultDeviceKind, where SetPlayoutDevice takes a numeric index.
  virtual int32_t SetPlayoutDeviceType(DefaultDeviceKind device) = 0;
  virtual int32_t SetPlayoutDevice(uint16_t index) = 0;
  virtual int32_t SetRecordingDeviceType(DefaultDeviceKind device) = 0;
  virtual int32_t SetRecordingDevice(uint16_t index) = 0;
  virtual int32_t PlayoutIsAvailable(bool& available) = 0;
  virtual int32_t InitPlayout() = 0;
  virtual bool PlayoutIsInitialized() = 0;
  virtual int32_t RecordingIsAvailable(bool& available) = 0;
  virtual int32_t InitRecording() = 0;
  virtual bool RecordingIsInitialized() = 0;
  virtual int32_t StartPlayout() = 0;
  virtual int32_t StopPlayout() = 0;
  virtual bool Playing() = 0;
  virtual int32_t StartRecording() = 0;
  virtual int32_t StopRecording() = 0;
  virtual bool Recording() = 0;
  virtual int32_t SetAGC(bool enable) = 0;
  virtual bool AGC() = 0;
  virtual int32_t SetWaveOutVolume(uint16_t volumeLeft, uint16_t volumeRight) = 0;
  virtual int32_t WaveOutVolume(uint16_t& volumeLeft, uint16_t& volumeRight) = 0;
  virtual int32_t SpeakerIsAvailable(bool& available) = 0;
  virtual int32_t InitSpeaker() = 0;
  virtual bool SpeakerIsInitialized() = 0;
  virtual int32_t MicrophoneIsAvailable(bool& available) = 0;
  virtual int32_t InitMicrophone() = 0;
  virtual bool MicrophoneIsInitialized() = 0;
  virtual int32_t SpeakerVolumeIsAvailable(bool& available) = 0;
  virtual int32_t SetSpeakerVolume(uint32_t volume) = 0;
  virtual int32_t SpeakerVolume(uint32_t& volume) = 0;
  virtual int32_t MaxSpeakerVolume(uint32_t& maxVolume) = 0;
  virtual int32_t MinSpeakerVolume(uint32_t& minVolume) = 0;
  // The step is 16 bits wide while the volume and its limits are 32, so step arithmetic should be
  // done in uint32_t.
  virtual int32_t SpeakerVolumeStepSize(uint16_t& stepSize) = 0;
  virtual int32_t MicrophoneVolumeIsAvailable(bool& available) = 0;
  virtual int32_t SetMicrophoneVolume(uint32_t volume) = 0;
  virtual int32_t MicrophoneVolume(uint32_t& volume) = 0;
  virtual int32_t MaxMicrophoneVolume(uint32_t& maxVolume) = 0;
  virtual int32_t MinMicrophoneVolume(uint32_t& minVolume) = 0;
  virtual int32_t MicrophoneVolumeStepSize(uint16_t& stepSize) = 0;
  virtual int32_t SpeakerMuteIsAvailable(bool& available) = 0;
  virtual int32_t SetSpeakerMute(bool enable) = 0;
  virtual int32_t SpeakerMute(bool& enabled) = 0;
  virtual int32_t MicrophoneMuteIsAvailable(bool& available) = 0;
  virtual int32_t SetMicrophoneMute(bool enable) = 0;
  virtual int32_t MicrophoneMute(bool& enabled) = 0;
  virtual int32_t MicrophoneBoostIsAvailable(bool& available) = 0;
  virtual int32_t SetMicrophoneBoost(bool enable) = 0;
  virtual int32_t MicrophoneBoost(bool& enabled) = 0;
  virtual int32_t StereoPlayoutIsAvailable(bool& available) = 0;
  virtual int32_t SetStereoPlayout(bool enable) = 0;
  virtual int32_t StereoPlayout(bool& enabled) = 0;
  virtual int32_t StereoRecordingIsAvailable(bool& available) = 0;
  virtual int32_t SetStereoRecording(bool enable) = 0;
  virtual int32_t StereoRecording(bool& enabled) = 0;
  // Matters for stereo capture only: AudioDeviceBuffer answers -1 to this choice when capture is
  // mono. With one side chosen from stereo, the transport is told of one channel at 2 bytes per
  // frame.
  virtual int32_t SetRecordingChannel(StereoChannelSelect channel) = 0;
  virtual int32_t RecordingChannel(StereoChannelSelect& channel) = 0;
  virtual int32_t SetPlayoutBuffer(PlayoutBufferMode type, uint16_t sizeMS) = 0;
  virtual int32_t PlayoutBuffer(PlayoutBufferMode& type, uint16_t& sizeMS) = 0;
  virtual int32_t PlayoutDelay(uint16_t& delayMS) = 0;
  virtual int32_t RecordingDelay(uint16_t& delayMS) = 0;
  virtual int32_t CPULoad(uint16_t& load) = 0;
  // Render underruns counted since the module was made; -1 where the audio
  // layer does not count them.
  virtual int32_t RenderUnderruns(uint32_t& count) {
    // An audio layer without a counter inherits this version. Count is zeroed so the caller never
    // reads an unset variable, which means only the return value tells "not counted" from "no
    // underruns".
    count = 0;
    return -1;
  }
  virtual int32_t StartRawOutputFileRecording(const char* fileName) = 0;
  virtual int32_t StopRawOutputFileRecording() = 0;
  virtual int32_t StartRawInputFileRecording(const char* fileName) = 0;
  virtual int32_t StopRawInputFileRecording() = 0;
  // The rate is in samples per second for each channel, so a 10 ms block at 48000 is 480 frames,
  // or 1920 bytes in 16-bit stereo.
  virtual int32_t SetRecordingSampleRate(uint32_t samplesPerSec) = 0;
  virtual int32_t RecordingSampleRate(uint32_t& samplesPerSec) = 0;
  virtual int32_t SetPlayoutSampleRate(uint32_t samplesPerSec) = 0;
  virtual int32_t PlayoutSampleRate(uint32_t& samplesPerSec) = 0;
  virtual int32_t ResetAudioDevice() = 0;
  virtual int32_t SetLoudspeakerStatus(bool enable) = 0;
  virtual int32_t GetLoudspeakerStatus(bool& enabled) = 0;
  virtual int32_t EnableBuiltInAEC(bool enable) = 0;
  virtual bool BuiltInAECIsEnabled() = 0;
};

}  // namespace vox
