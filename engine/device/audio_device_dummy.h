// A device that answers every call with a failure or a neutral value.
#pragma once

#include "engine/device/audio_device_generic.h"

namespace vox {

// Built by AudioDeviceModuleImpl when the layer is kDummyAudio, together with a dummy utility, and
// deleted by that module. Sample rate, loudspeaker, reset and built-in AEC calls are not
// overridden here, so they fall through to the AudioDeviceGeneric versions, which trace an error
// and fail.
class AudioDeviceDummy : public AudioDeviceGeneric {
 public:
  // Fails without naming a layer, so a caller cannot learn from it that the dummy is in use.
  int32_t ActiveAudioLayer(AudioLayer& audioLayer) override;
  // Init and Terminate are the calls that succeed, and they may be repeated in any order.
  int32_t Init() override;
  int32_t Terminate() override;
  bool Initialized() override;
  int16_t PlayoutDevices() override;
  int16_t RecordingDevices() override;
  // The array bounds are only documentation: both parameters are plain pointers, and the compiler
  // does not check for 128 bytes.
  int32_t PlayoutDeviceName(uint16_t index, char name[128], char guid[128]) override;
  int32_t RecordingDeviceName(uint16_t index, char name[128], char guid[128]) override;
  int32_t SetPlayoutDeviceType(DefaultDeviceKind device) override;
  int32_t SetPlayoutDevice(uint16_t index) override;
  int32_t SetRecordingDeviceType(DefaultDeviceKind device) override;
  int32_t SetRecordingDevice(uint16_t index) override;
  // The return value tells whether the query worked and the reference carries the answer, so a
  // caller must test the return value before reading available.
  int32_t PlayoutIsAvailable(bool& available) override;
  int32_t InitPlayout() override;
  bool PlayoutIsInitialized() override;
  int32_t RecordingIsAvailable(bool& available) override;
  int32_t InitRecording() override;
  bool RecordingIsInitialized() override;
  // Start and stop both fail, and Playing stays false throughout.
  int32_t StartPlayout() override;
  int32_t StopPlayout() override;
  bool Playing() override;
  int32_t StartRecording() override;
  int32_t StopRecording() override;
  bool Recording() override;
  int32_t SetAGC(bool enable) override;
  bool AGC() override;
  int32_t SetWaveOutVolume(uint16_t volumeLeft, uint16_t volumeRight) override;
  int32_t WaveOutVolume(uint16_t& volumeLeft, uint16_t& volumeRight) override;
  int32_t SpeakerIsAvailable(bool& available) override;
  int32_t InitSpeaker() override;
  bool SpeakerIsInitialized() override;
  int32_t MicrophoneIsAvailable(bool& available) override;
  int32_t InitMicrophone() override;
  bool MicrophoneIsInitialized() override;
  // Volume, mute, boost and stereo follow one pattern: ask whether the control exists, then set
  // it, then read it back. Here each step fails by itself, so skipping the first one changes
  // nothing.
  int32_t SpeakerVolumeIsAvailable(bool& available) override;
  int32_t SetSpeakerVolume(uint32_t volume) override;
  int32_t SpeakerVolume(uint32_t& volume) override;
  int32_t MaxSpeakerVolume(uint32_t& maxVolume) override;
  int32_t MinSpeakerVolume(uint32_t& minVolume) override;
  int32_t SpeakerVolumeStepSize(uint16_t& stepSize) override;
  int32_t MicrophoneVolumeIsAvailable(bool& available) override;
  int32_t SetMicrophoneVolume(uint32_t volume) override;
  int32_t MicrophoneVolume(uint32_t& volume) override;
  int32_t MaxMicrophoneVolume(uint32_t& maxVolume) override;
  int32_t MinMicrophoneVolume(uint32_t& minVolume) override;
  int32_t MicrophoneVolumeStepSize(uint16_t& stepSize) override;
  int32_t SpeakerMuteIsAvailable(bool& available) override;
  int32_t SetSpeakerMute(bool enable) override;
  int32_t SpeakerMute(bool& enabled) override;
  int32_t MicrophoneMuteIsAvailable(bool& available) override;
  int32_t SetMicrophoneMute(bool enable) override;
  int32_t MicrophoneMute(bool& enabled) override;
  int32_t MicrophoneBoostIsAvailable(bool& available) override;
  int32_t SetMicrophoneBoost(bool enable) override;
  int32_t MicrophoneBoost(bool& enabled) override;
  int32_t StereoPlayoutIsAvailable(bool& available) override;
  int32_t SetStereoPlayout(bool enable) override;
  int32_t StereoPlayout(bool& enabled) override;
  int32_t StereoRecordingIsAvailable(bool& available) override;
  int32_t SetStereoRecording(bool enable) override;
  int32_t StereoRecording(bool& enabled) override;
  // The module checks the size of a fixed buffer before calling this, so an out-of-range size
  // never gets here through it.
  int32_t SetPlayoutBuffer(PlayoutBufferMode type, uint16_t sizeMS) override;
  int32_t PlayoutBuffer(PlayoutBufferMode& type, uint16_t& sizeMS) override;
  int32_t PlayoutDelay(uint16_t& delayMS) override;
  int32_t RecordingDelay(uint16_t& delayMS) override;
  int32_t CPULoad(uint16_t& load) override;
  // The module polls these four flags from Process, and calls the matching clear method only for a
  // flag that is true.
  bool PlayoutWarning() override;
  bool PlayoutError() override;
  bool RecordingWarning() override;
  bool RecordingError() override;
  void ClearPlayoutWarning() override;
  void ClearPlayoutError() override;
  void ClearRecordingWarning() override;
  void ClearRecordingError() override;
  // The buffer belongs to the module; this class neither stores nor frees it.
  void AttachAudioBuffer(AudioDeviceBuffer* audioBuffer) override;
};

}  // namespace vox
