// Speaker volume and mute, microphone volume, mute and boost through the
// mixer API, for the wave device. A scan finds, per mixer, the speaker (or
// headphone) destination and the wave-in destination with the ids of their
// controls; an open maps the chosen wave device to its mixer. Values pass
// through unchanged, in the control's own units.
#pragma once
#include <plat/mixer.h>
#include <plat/wave.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "engine/device/audio_device_types.h"

namespace vox {

class AudioMixerManager {
 public:
  static constexpr UINT kMaxMixers = 40;

  struct SpeakerLineState {
    DWORD lineId = 0;
    bool speakerValid = false;
    DWORD volumeControlId = 0;
    bool volumeValid = false;
    DWORD muteControlId = 0;
    bool muteValid = false;
  };
  struct MicrophoneLineState {
    DWORD lineId = 0;
    bool microphoneValid = false;
    DWORD volumeControlId = 0;
    bool volumeValid = false;
    DWORD muteControlId = 0;
    bool muteValid = false;
    DWORD onOffControlId = 0;
    bool onOffValid = false;
  };

  explicit AudioMixerManager(int32_t id);
  ~AudioMixerManager();
  AudioMixerManager(const AudioMixerManager&) = delete;
  AudioMixerManager& operator=(const AudioMixerManager&) = delete;

  // Diagnostic listing of every mixer, line and control; always 0.
  int32_t EnumerateAll();
  int32_t EnumerateSpeakers();
  int32_t EnumerateMicrophones();
  int32_t OpenSpeaker(DefaultDeviceKind device);
  int32_t OpenSpeaker(uint16_t index);
  int32_t OpenMicrophone(DefaultDeviceKind device);
  int32_t OpenMicrophone(uint16_t index);
  bool SpeakerIsInitialized() const;
  bool MicrophoneIsInitialized() const;

  int32_t SpeakerVolumeIsAvailable(bool& available);
  int32_t SpeakerMuteIsAvailable(bool& available);
  int32_t MicrophoneVolumeIsAvailable(bool& available);
  int32_t MicrophoneMuteIsAvailable(bool& available);
  int32_t MicrophoneBoostIsAvailable(bool& available);

  int32_t SetSpeakerVolume(uint32_t volume);
  int32_t SpeakerVolume(uint32_t& volume);
  int32_t MaxSpeakerVolume(uint32_t& maxVolume);
  int32_t MinSpeakerVolume(uint32_t& minVolume);
  int32_t SpeakerVolumeStepSize(uint16_t& stepSize);
  int32_t SetSpeakerMute(bool enable);
  int32_t SpeakerMute(bool& enabled);

  int32_t SetMicrophoneVolume(uint32_t volume);
  int32_t MicrophoneVolume(uint32_t& volume);
  int32_t MaxMicrophoneVolume(uint32_t& maxVolume);
  int32_t MinMicrophoneVolume(uint32_t& minVolume);
  int32_t MicrophoneVolumeStepSize(uint16_t& stepSize);
  int32_t SetMicrophoneMute(bool enable);
  int32_t MicrophoneMute(bool& enabled);
  int32_t SetMicrophoneBoost(bool enable);
  int32_t MicrophoneBoost(bool& enabled);

  int32_t Close();
  int32_t CloseSpeaker();
  int32_t CloseMicrophone();

  // The scan results, for diagnostics and tests.
  const SpeakerLineState& SpeakerLine(UINT mixerId) const { return speakerLines_[mixerId % kMaxMixers]; }
  const MicrophoneLineState& MicrophoneLine(UINT mixerId) const { return microphoneLines_[mixerId % kMaxMixers]; }

 private:
  // The controls of a line, as many as it reports; false when it has none or
  // they cannot be read.
  bool GetLineControls(UINT mixerId, const MIXERLINEW& line, std::vector<MIXERCONTROLW>& controls, bool trace = true);
  bool GetDestinationLine(UINT mixerId, DWORD destination, MIXERLINEW& line);
  bool GetSourceLine(UINT mixerId, DWORD destination, DWORD source, MIXERLINEW& line);
  bool GetSelectedMuxSource(UINT mixerId, DWORD controlId, DWORD items, UINT& index);
  void RecordMicrophoneControls(UINT mixerId, const std::vector<MIXERCONTROLW>& controls, bool booleanIsOnOff);
  // Which microphone case handled a wave-in destination: false when the scan
  // goes on with the next destination.
  bool ScanWaveInDestination(UINT mixerId, const MIXERLINEW& destination);
  int32_t ScanPrologue(const char* name, UINT& mixers);
  bool ReadMixerCaps(UINT mixerId, MIXERCAPSW& caps);
  int32_t OpenWave(bool output, bool byIndex, DefaultDeviceKind device, uint16_t index);

  int32_t SetUnsigned(HMIXER mixer, UINT mixerId, DWORD controlId, DWORD value);
  int32_t SetBoolean(HMIXER mixer, UINT mixerId, DWORD controlId, bool value);
  int32_t GetUnsigned(HMIXER mixer, DWORD controlId, DWORD& value);
  int32_t GetBoolean(HMIXER mixer, DWORD controlId, bool& value);
  int32_t GetControl(HMIXER mixer, DWORD controlId, MIXERCONTROLW& control);
  HMIXER OpenedMixer(bool output);
  DWORD VolumeControlId(bool output) const;
  enum class VolumeBound { kMaximum, kMinimum, kStepSize };
  int32_t ReadVolume(bool output, uint32_t& volume);
  int32_t ReadVolumeBound(bool output, VolumeBound bound, uint32_t& value);
  int32_t ReadStepSize(bool output, uint16_t& stepSize);
  int32_t SetSwitch(HMIXER h, UINT mixerId, bool valid, DWORD controlId, bool enable, const char* refusal);
  int32_t ReadSwitch(HMIXER h, bool valid, DWORD controlId, bool& enabled, const char* refusal);

  void TraceLine(UINT mixerId, const MIXERLINEW& line, bool destination);
  void TraceControls(UINT mixerId, const MIXERLINEW& line);
  void TraceComponentType(DWORD type);
  std::string Utf8(const WCHAR* text) const;

  std::mutex mixerLock_;
  const int32_t id_;
  std::atomic<HMIXER> speakerMixer_{nullptr};
  std::atomic<UINT> speakerMixerId_{0};
  std::atomic<HMIXER> microphoneMixer_{nullptr};
  std::atomic<UINT> microphoneMixerId_{0};
  SpeakerLineState speakerLines_[kMaxMixers];
  MicrophoneLineState microphoneLines_[kMaxMixers];
};

}  // namespace vox
