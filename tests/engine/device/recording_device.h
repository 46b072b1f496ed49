// A device that records every call by name and answers with set values:
// `result` for int results, `flag` for bool results; on a 0 result each
// out-parameter gets `out` (true for bool).
#pragma once
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include <cstring>
#include <string>
#include <vector>

#include "engine/device/audio_device_generic.h"

namespace vox::testing {

// Stands in for a platform audio backend so that a test can see which backend methods the code
// above it called, without touching real hardware. The overrides share one path: append the
// method's name to the call log, fill the out-parameters if the preset result is 0, then return
// that preset value. No override acts on the state an earlier one left, so a start call does not
// make the matching query change. A test therefore sets the answers before it makes a call and
// reads the log afterwards. Nothing here locks, so calls and checks must not overlap across
// threads.
class RecordingDevice : public AudioDeviceGeneric {
 public:
  // Names are kept in call order and repeats are kept too, so a test can check sequence and count
  // directly here. Arguments are not stored. Clear it between phases if earlier calls, such as
  // those made during set-up, should not count.
  std::vector<std::string> calls;
  // One value serves all the int methods at once. To make a single step of a longer sequence fail,
  // change it just before that step and put it back afterwards. Any nonzero value, positive or
  // negative, leaves the out-parameters untouched.
  int32_t result = 0;
  // The bool queries return this as it stands, and it has no effect on the bool out-parameters,
  // which are set to true on success even while this is false.
  bool flag = true;
  // Being nonzero, the default lets a test tell a filled out-parameter from one that it
  // initialised to 0 itself. Getters with 16-bit parameters narrow it, so keep it at or below
  // 65535 if the same number is expected back everywhere.
  uint32_t out = 7;
  AudioDeviceBuffer* buffer = nullptr;
  // Optional, and not owned. The bool it points to has to outlive this object, because it is
  // written during destruction.
  bool* deleted = nullptr;

  ~RecordingDevice() override {
    // Lets a test that handed ownership of the device to other code confirm that the device was
    // really destroyed. With the default null pointer the destructor leaves no trace.
    if (deleted) *deleted = true;
  }
  bool Called(const std::string& name) const {
    // A linear search for an exact, case-sensitive match: "Init" does not match "InitPlayout". It
    // answers whether a call happened at least once, not how often or in what order.
    for (const auto& c : calls)
      if (c == name) return true;
    return false;
  }

  int32_t ActiveAudioLayer(AudioLayer& audioLayer) override {
    calls.push_back("ActiveAudioLayer");
    // An enum cannot usefully carry the preset number, so success reports this fixed layer. On a
    // nonzero result the caller's variable keeps its old value.
    if (result == 0) audioLayer = kWindowsCoreAudio;
    return static_cast<int32_t>(result);
  }
  int32_t Init() override {
    calls.push_back("Init");
    return static_cast<int32_t>(result);
  }
  int32_t Terminate() override {
    calls.push_back("Terminate");
    return static_cast<int32_t>(result);
  }
  bool Initialized() override {
    calls.push_back("Initialized");
    // Not tied to Init or Terminate: with the default flag this is true even before Init was
    // called. A test that needs the uninitialised answer has to set the flag to false.
    return flag;
  }
  int16_t PlayoutDevices() override {
    calls.push_back("PlayoutDevices");
    // Here the preset result doubles as the device count, so the default means no devices. Setting
    // it to 2 gives two devices, but also makes the getters report 2 and skip their out-parameters
    // until it is set back to 0. Values beyond the 16-bit range do not survive the cast.
    return static_cast<int16_t>(result);
  }
  int16_t RecordingDevices() override {
    calls.push_back("RecordingDevices");
    return static_cast<int16_t>(result);
  }
  int32_t PlayoutDeviceName(uint16_t index, char name[128], char guid[128]) override {
    calls.push_back("PlayoutDeviceName");
    // Either pointer may be null, in which case that string is skipped. The text with its
    // terminator takes 4 bytes, well inside the 128 the signature names. The index is ignored, so
    // any index, even one past the device count, yields the same name.
    if (result == 0 && name) std::strcpy(name, "dev");
    if (result == 0 && guid) std::strcpy(guid, "{g}");
    return static_cast<int32_t>(result);
  }
  int32_t RecordingDeviceName(uint16_t index, char name[128], char guid[128]) override {
    calls.push_back("RecordingDeviceName");
    // The same strings as on the playout side, so a test cannot tell the two directions apart by
    // name and has to look at the call log instead.
    if (result == 0 && name) std::strcpy(name, "dev");
    if (result == 0 && guid) std::strcpy(guid, "{g}");
    return static_cast<int32_t>(result);
  }
  int32_t SetPlayoutDeviceType(DefaultDeviceKind device) override {
    calls.push_back("SetPlayoutDeviceType");
    return static_cast<int32_t>(result);
  }
  int32_t SetPlayoutDevice(uint16_t index) override {
    calls.push_back("SetPlayoutDevice");
    // The index is dropped, so the log shows that a device was chosen but not which one.
    // SetPlayoutDevice(0) and SetPlayoutDevice(3) leave identical entries.
    return static_cast<int32_t>(result);
  }
  int32_t SetRecordingDeviceType(DefaultDeviceKind device) override {
    calls.push_back("SetRecordingDeviceType");
    return static_cast<int32_t>(result);
  }
  int32_t SetRecordingDevice(uint16_t index) override {
    calls.push_back("SetRecordingDevice");
    return static_cast<int32_t>(result);
  }
  int32_t PlayoutIsAvailable(bool& available) override {
    calls.push_back("PlayoutIsAvailable");
    // Success always means available here. To exercise the unavailable path, a test can make the
    // call fail with a nonzero result, which leaves the caller's variable as it was.
    if (result == 0) available = true;
    return static_cast<int32_t>(result);
  }
  int32_t InitPlayout() override {
    calls.push_back("InitPlayout");
    return static_cast<int32_t>(result);
  }
  bool PlayoutIsInitialized() override {
    calls.push_back("PlayoutIsInitialized");
    return flag;
  }
  int32_t RecordingIsAvailable(bool& available) override {
    calls.push_back("RecordingIsAvailable");
    if (result == 0) available = true;
    return static_cast<int32_t>(result);
  }
  int32_t InitRecording() override {
    calls.push_back("InitRecording");
    return static_cast<int32_t>(result);
  }
  bool RecordingIsInitialized() override {
    calls.push_back("RecordingIsInitialized");
    return flag;
  }
  int32_t StartPlayout() override {
    calls.push_back("StartPlayout");
    return static_cast<int32_t>(result);
  }
  int32_t StopPlayout() override {
    calls.push_back("StopPlayout");
    return static_cast<int32_t>(result);
  }
  bool Playing() override {
    calls.push_back("Playing");
    // Independent of StartPlayout and StopPlayout: the answer stays the same after a stop unless
    // the test changes the flag.
    return flag;
  }
  int32_t StartRecording() override {
    calls.push_back("StartRecording");
    return static_cast<int32_t>(result);
  }
  int32_t StopRecording() override {
    calls.push_back("StopRecording");
    return static_cast<int32_t>(result);
  }
  bool Recording() override {
    calls.push_back("Recording");
    return flag;
  }
  int32_t SetAGC(bool enable) override {
    calls.push_back("SetAGC");
    return static_cast<int32_t>(result);
  }
  bool AGC() override {
    calls.push_back("AGC");
    return flag;
  }
  int32_t SetWaveOutVolume(uint16_t volumeLeft, uint16_t volumeRight) override {
    calls.push_back("SetWaveOutVolume");
    return static_cast<int32_t>(result);
  }
  int32_t WaveOutVolume(uint16_t& volumeLeft, uint16_t& volumeRight) override {
    calls.push_back("WaveOutVolume");
    // Both channels get the same number, narrowed to 16 bits: the default gives 7 and 7, while
    // 65543 would also arrive as 7 because the upper bits are lost.
    if (result == 0) volumeLeft = static_cast<uint16_t>(out);
    if (result == 0) volumeRight = static_cast<uint16_t>(out);
    return static_cast<int32_t>(result);
  }
  int32_t SpeakerIsAvailable(bool& available) override {
    calls.push_back("SpeakerIsAvailable");
    if (result == 0) available = true;
    return static_cast<int32_t>(result);
  }
  int32_t InitSpeaker() override {
    calls.push_back("InitSpeaker");
    return static_cast<int32_t>(result);
  }
  bool SpeakerIsInitialized() override {
    calls.push_back("SpeakerIsInitialized");
    return flag;
  }
  int32_t MicrophoneIsAvailable(bool& available) override {
    calls.push_back("MicrophoneIsAvailable");
    if (result == 0) available = true;
    return static_cast<int32_t>(result);
  }
  int32_t InitMicrophone() override {
    calls.push_back("InitMicrophone");
    return static_cast<int32_t>(result);
  }
  bool MicrophoneIsInitialized() override {
    calls.push_back("MicrophoneIsInitialized");
    return flag;
  }
  int32_t SpeakerVolumeIsAvailable(bool& available) override {
    calls.push_back("SpeakerVolumeIsAvailable");
    if (result == 0) available = true;
    return static_cast<int32_t>(result);
  }
  int32_t SetSpeakerVolume(uint32_t volume) override {
    calls.push_back("SetSpeakerVolume");
    return static_cast<int32_t>(result);
  }
  int32_t SpeakerVolume(uint32_t& volume) override {
    calls.push_back("SpeakerVolume");
    if (result == 0) volume = static_cast<uint32_t>(out);
    return static_cast<int32_t>(result);
  }
  int32_t MaxSpeakerVolume(uint32_t& maxVolume) override {
    calls.push_back("MaxSpeakerVolume");
    if (result == 0) maxVolume = static_cast<uint32_t>(out);
    return static_cast<int32_t>(result);
  }
  int32_t MinSpeakerVolume(uint32_t& minVolume) override {
    calls.push_back("MinSpeakerVolume");
    // The minimum, the maximum and the current volume all come from the same field, so by default
    // the range is 7 to 7. A test that needs a real range must change the field between the calls.
    if (result == 0) minVolume = static_cast<uint32_t>(out);
    return static_cast<int32_t>(result);
  }
  int32_t SpeakerVolumeStepSize(uint16_t& stepSize) override {
    calls.push_back("SpeakerVolumeStepSize");
    if (result == 0) stepSize = static_cast<uint16_t>(out);
    return static_cast<int32_t>(result);
  }
  int32_t MicrophoneVolumeIsAvailable(bool& available) override {
    calls.push_back("MicrophoneVolumeIsAvailable");
    if (result == 0) available = true;
    return static_cast<int32_t>(result);
  }
  int32_t SetMicrophoneVolume(uint32_t volume) override {
    calls.push_back("SetMicrophoneVolume");
    return static_cast<int32_t>(result);
  }
  int32_t MicrophoneVolume(uint32_t& volume) override {
    calls.push_back("MicrophoneVolume");
    if (result == 0) volume = static_cast<uint32_t>(out);
    return static_cast<int32_t>(result);
  }
  int32_t MaxMicrophoneVolume(uint32_t& maxVolume) override {
    calls.push_back("MaxMicrophoneVolume");
    if (result == 0) maxVolume = static_cast<uint32_t>(out);
    return static_cast<int32_t>(result);
  }
  int32_t MinMicrophoneVolume(uint32_t& minVolume) override {
    calls.push_back("MinMicrophoneVolume");
    if (result == 0) minVolume = static_cast<uint32_t>(out);
    return static_cast<int32_t>(result);
  }
  int32_t MicrophoneVolumeStepSize(uint16_t& stepSize) override {
    calls.push_back("MicrophoneVolumeStepSize");
    if (result == 0) stepSize = static_cast<uint16_t>(out);
    return static_cast<int32_t>(result);
  }
  int32_t SpeakerMuteIsAvailable(bool& available) override {
    calls.push_back("SpeakerMuteIsAvailable");
    if (result == 0) available = true;
    return static_cast<int32_t>(result);
  }
  int32_t SetSpeakerMute(bool enable) override {
    calls.push_back("SetSpeakerMute");
    return static_cast<int32_t>(result);
  }
  int32_t SpeakerMute(bool& enabled) override {
    calls.push_back("SpeakerMute");
    if (result == 0) enabled = true;
    return static_cast<int32_t>(result);
  }
  int32_t MicrophoneMuteIsAvailable(bool& available) override {
    calls.push_back("MicrophoneMuteIsAvailable");
    if (result == 0) available = true;
    return static_cast<int32_t>(result);
  }
  int32_t SetMicrophoneMute(bool enable) override {
    calls.push_back("SetMicrophoneMute");
    return static_cast<int32_t>(result);
  }
  int32_t MicrophoneMute(bool& enabled) override {
    calls.push_back("MicrophoneMute");
    // This does not reflect an earlier SetMicrophoneMute(false): a successful query reports muted
    // regardless.
    if (result == 0) enabled = true;
    return static_cast<int32_t>(result);
  }
  int32_t MicrophoneBoostIsAvailable(bool& available) override {
    calls.push_back("MicrophoneBoostIsAvailable");
    if (result == 0) available = true;
    return static_cast<int32_t>(result);
  }
  int32_t SetMicrophoneBoost(bool enable) override {
    calls.push_back("SetMicrophoneBoost");
    return static_cast<int32_t>(result);
  }
  int32_t MicrophoneBoost(bool& enabled) override {
    calls.push_back("MicrophoneBoost");
    if (result == 0) enabled = true;
    return static_cast<int32_t>(result);
  }
  int32_t StereoPlayoutIsAvailable(bool& available) override {
    calls.push_back("StereoPlayoutIsAvailable");
    if (result == 0) available = true;
    return static_cast<int32_t>(result);
  }
  int32_t SetStereoPlayout(bool enable) override {
    calls.push_back("SetStereoPlayout");
    return static_cast<int32_t>(result);
  }
  int32_t StereoPlayout(bool& enabled) override {
    calls.push_back("StereoPlayout");
    if (result == 0) enabled = true;
    return static_cast<int32_t>(result);
  }
  int32_t StereoRecordingIsAvailable(bool& available) override {
    calls.push_back("StereoRecordingIsAvailable");
    if (result == 0) available = true;
    return static_cast<int32_t>(result);
  }
  int32_t SetStereoRecording(bool enable) override {
    calls.push_back("SetStereoRecording");
    return static_cast<int32_t>(result);
  }
  int32_t StereoRecording(bool& enabled) override {
    calls.push_back("StereoRecording");
    if (result == 0) enabled = true;
    return static_cast<int32_t>(result);
  }
  int32_t SetPlayoutBuffer(PlayoutBufferMode type, uint16_t sizeMS) override {
    calls.push_back("SetPlayoutBuffer");
    return static_cast<int32_t>(result);
  }
  int32_t PlayoutBuffer(PlayoutBufferMode& type, uint16_t& sizeMS) override {
    calls.push_back("PlayoutBuffer");
    // The mode is fixed for the same reason as the audio layer, while the size beside it follows
    // the configurable number.
    if (result == 0) type = kAdaptivePlayoutBuffer;
    if (result == 0) sizeMS = static_cast<uint16_t>(out);
    return static_cast<int32_t>(result);
  }
  int32_t PlayoutDelay(uint16_t& delayMS) override {
    calls.push_back("PlayoutDelay");
    if (result == 0) delayMS = static_cast<uint16_t>(out);
    return static_cast<int32_t>(result);
  }
  int32_t RecordingDelay(uint16_t& delayMS) override {
    calls.push_back("RecordingDelay");
    if (result == 0) delayMS = static_cast<uint16_t>(out);
    return static_cast<int32_t>(result);
  }
  int32_t CPULoad(uint16_t& load) override {
    calls.push_back("CPULoad");
    if (result == 0) load = static_cast<uint16_t>(out);
    return static_cast<int32_t>(result);
  }
  int32_t SetRecordingSampleRate(uint32_t samplesPerSec) override {
    calls.push_back("SetRecordingSampleRate");
    return static_cast<int32_t>(result);
  }
  int32_t SetPlayoutSampleRate(uint32_t samplesPerSec) override {
    calls.push_back("SetPlayoutSampleRate");
    return static_cast<int32_t>(result);
  }
  int32_t SetLoudspeakerStatus(bool enable) override {
    calls.push_back("SetLoudspeakerStatus");
    return static_cast<int32_t>(result);
  }
  int32_t GetLoudspeakerStatus(bool& enabled) override {
    calls.push_back("GetLoudspeakerStatus");
    if (result == 0) enabled = true;
    return static_cast<int32_t>(result);
  }
  int32_t ResetAudioDevice() override {
    calls.push_back("ResetAudioDevice");
    return static_cast<int32_t>(result);
  }
  int32_t SoundDeviceControl(uint32_t par1, uint32_t par2, uint32_t par3, uint32_t par4) override {
    calls.push_back("SoundDeviceControl");
    // The four parameters are discarded; the log entry is the one sign that they were passed down.
    return static_cast<int32_t>(result);
  }
  int32_t EnableBuiltInAEC(bool enable) override {
    calls.push_back("EnableBuiltInAEC");
    return static_cast<int32_t>(result);
  }
  bool BuiltInAECIsEnabled() override {
    calls.push_back("BuiltInAECIsEnabled");
    return flag;
  }
  bool PlayoutWarning() override {
    calls.push_back("PlayoutWarning");
    return flag;
  }
  bool PlayoutError() override {
    calls.push_back("PlayoutError");
    return flag;
  }
  bool RecordingWarning() override {
    calls.push_back("RecordingWarning");
    return flag;
  }
  bool RecordingError() override {
    calls.push_back("RecordingError");
    return flag;
  }
  void ClearPlayoutWarning() override {
    // A void method has no result to return, so the log entry is its whole effect. The flag is not
    // reset, and PlayoutWarning goes on returning the same answer afterwards.
    calls.push_back("ClearPlayoutWarning");
  }
  void ClearPlayoutError() override {
    calls.push_back("ClearPlayoutError");
  }
  void ClearRecordingWarning() override {
    calls.push_back("ClearRecordingWarning");
  }
  void ClearRecordingError() override {
    calls.push_back("ClearRecordingError");
  }
  void AttachAudioBuffer(AudioDeviceBuffer* audioBuffer) override {
    calls.push_back("AttachAudioBuffer");
    // Keeps the raw pointer without taking ownership, so a test can compare it with the buffer it
    // expected to be attached. A later call replaces it, and null is stored like any other value.
    buffer = audioBuffer;
  }
};

}  // namespace vox::testing
