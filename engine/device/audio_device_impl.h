// The audio device module: chooses a platform device at creation, checks
// initialisation before forwarding, traces what it returns and turns the
// device's pending warnings and errors into observer calls once a second.
#pragma once
#include <atomic>
#include <cstdint>

#include "engine/device/audio_device.h"
#include "engine/device/audio_device_buffer.h"

namespace vox {

// Held only through pointers in this header, so forward declarations are enough. AudioDeviceBuffer
// is a member by value and therefore needs its full header above.
class AudioDeviceGeneric;
class AudioDeviceUtility;
class CriticalSection;

// An object of this class counts no references: its AddRef and Release both return 1 and delete
// nothing. Counting and deletion belong to RefCountedAudioDeviceModule, so a module constructed
// directly from this class has to be destroyed by whoever constructed it.
class AudioDeviceModuleImpl : public AudioDeviceModule {
 public:
  // A reference-counted module with a count of 0, or null when no device
  // exists for the layer.
  static AudioDeviceModule* Create(int32_t id, AudioLayer audioLayer);
  // A reference-counted module over the given device and utility (owned
  // from here on); for devices that live outside this library.
  static AudioDeviceModule* CreateWithDevice(int32_t id, AudioLayer audioLayer, AudioDeviceGeneric* device,
                                             AudioDeviceUtility* utility);
  // The audio device platform support test of the Core Audio device.
  static bool CoreAudioIsSupported();

  AudioDeviceModuleImpl(int32_t id, AudioLayer audioLayer);
  ~AudioDeviceModuleImpl() override;

  int32_t ChangeUniqueId(int32_t id) override;
  int32_t TimeUntilNextProcess() override;
  int32_t Process() override;
  int32_t AddRef() override { return 1; }
  int32_t Release() override { return 1; }
  int32_t ActiveAudioLayer(AudioLayer& audioLayer) override;
  int32_t LastError() override;
  int32_t RegisterEventObserver(AudioDeviceObserver* eventCallback) override;
  int32_t RegisterAudioCallback(AudioTransport* audioCallback) override;
  int32_t Init() override;
  int32_t Terminate() override;
  bool Initialized() override;
  int16_t PlayoutDevices() override;
  int16_t RecordingDevices() override;
  // The bound of 128 is not checked by the compiler, because an array parameter is really a
  // pointer. The caller must supply that many bytes for a field it passes.
  int32_t PlayoutDeviceName(uint16_t index, char name[128], char guid[128]) override;
  int32_t RecordingDeviceName(uint16_t index, char name[128], char guid[128]) override;
  int32_t SetPlayoutDeviceType(DefaultDeviceKind device) override;
  int32_t SetPlayoutDevice(uint16_t index) override;
  int32_t SetRecordingDeviceType(DefaultDeviceKind device) override;
  int32_t SetRecordingDevice(uint16_t index) override;
  int32_t PlayoutIsAvailable(bool& available) override;
  int32_t InitPlayout() override;
  bool PlayoutIsInitialized() override;
  int32_t RecordingIsAvailable(bool& available) override;
  int32_t InitRecording() override;
  bool RecordingIsInitialized() override;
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
  int32_t SetRecordingChannel(StereoChannelSelect channel) override;
  int32_t RecordingChannel(StereoChannelSelect& channel) override;
  int32_t SetPlayoutBuffer(PlayoutBufferMode type, uint16_t sizeMS) override;
  int32_t PlayoutBuffer(PlayoutBufferMode& type, uint16_t& sizeMS) override;
  int32_t PlayoutDelay(uint16_t& delayMS) override;
  int32_t RecordingDelay(uint16_t& delayMS) override;
  int32_t CPULoad(uint16_t& load) override;
  int32_t RenderUnderruns(uint32_t& count) override;
  int32_t StartRawOutputFileRecording(const char* fileName) override;
  int32_t StopRawOutputFileRecording() override;
  int32_t StartRawInputFileRecording(const char* fileName) override;
  int32_t StopRawInputFileRecording() override;
  int32_t SetRecordingSampleRate(uint32_t samplesPerSec) override;
  int32_t RecordingSampleRate(uint32_t& samplesPerSec) override;
  int32_t SetPlayoutSampleRate(uint32_t samplesPerSec) override;
  int32_t PlayoutSampleRate(uint32_t& samplesPerSec) override;
  int32_t ResetAudioDevice() override;
  int32_t SetLoudspeakerStatus(bool enable) override;
  int32_t GetLoudspeakerStatus(bool& enabled) override;
  int32_t EnableBuiltInAEC(bool enable) override;
  bool BuiltInAECIsEnabled() override;

  // The buffer the device moves its blocks through.
  AudioDeviceBuffer& Buffer() { return audioDeviceBuffer_; }

 private:
  int32_t CreatePlatformSpecificObjects();
  void AttachAudioBuffer();
  // Stops running streams and terminates the device before it goes away.
  void Shutdown();

  // Unlike the pointers below, these two have no default initialiser, so the constructor must set
  // both before anything takes a lock through them.
  CriticalSection* critSectEventCb_;
  CriticalSection* critSectAudioCb_;
  AudioDeviceObserver* eventObserver_ = nullptr;
  // The utility and the device are owned but held as raw pointers, so destroying the module does
  // not free them by itself. Code that ends the module has to delete them explicitly.
  AudioDeviceUtility* utility_ = nullptr;
  AudioDeviceGeneric* device_ = nullptr;
  // Held by value, so it lives exactly as long as the module. A device such as the wave device
  // keeps a plain pointer to the attached buffer and uses it from its audio thread, so the streams
  // must have ended before the module is destroyed.
  AudioDeviceBuffer audioDeviceBuffer_;
  // This field and the two after it have no default initialiser and hold no usable value until the
  // constructor sets them.
  int32_t id_;
  AudioLayer platformAudioLayer_;
  uint32_t lastProcessTime_;
  bool initialized_ = false;
  int32_t lastError_ = 0;

  // Shutdown and the pointers above are private, and a derived class could not reach them without
  // this. The counted module needs that access to bring the device down at its last release.
  friend class RefCountedAudioDeviceModule;
};

// The count starts at 0, not 1, so a holder calls AddRef before it relies on the module. For
// example, a new module has count 0, AddRef makes it 1, and the matching Release brings it back to
// 0 and ends it.
class RefCountedAudioDeviceModule : public AudioDeviceModuleImpl {
 public:
  using AudioDeviceModuleImpl::AudioDeviceModuleImpl;
  // The increment is a single atomic step that yields the new value, so two threads adding
  // references at once get different results and neither reference is lost.
  int32_t AddRef() override { return ++count_; }
  // The last release stops the streams, terminates the device and deletes
  // the module.
  int32_t Release() override;

 private:
  // Atomic because references may be taken and dropped on different threads. Deletion hangs on
  // this value alone, so it must change only through AddRef and Release.
  std::atomic<int32_t> count_{0};
};

}  // namespace vox
