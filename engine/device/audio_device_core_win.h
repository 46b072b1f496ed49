// The Core Audio device: endpoints through the multimedia device enumerator,
// shared-mode event-driven render and capture threads, session and endpoint
// volumes, and the microphone-level threads for the engine's gain control.
#pragma once
#include <plat/coreaudio.h>
#include <plat/dmo.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "engine/device/audio_device_generic.h"

namespace vox {

// The media buffer that receives the voice-capture object's output. The
// count is atomic because the object may hold references from its own
// threads; it starts at 0 and the holder takes the first reference.
class MediaBufferImpl final : public IMediaBuffer {
 public:
  explicit MediaBufferImpl(DWORD maxLength);
  // Copying is off because data_ is a raw pointer: a member-wise copy would leave two objects
  // pointing at one block, each with its own count.
  MediaBufferImpl(const MediaBufferImpl&) = delete;
  MediaBufferImpl& operator=(const MediaBufferImpl&) = delete;

  HRESULT QueryInterface(REFIID riid, void** object) override;
  ULONG AddRef() override;
  // The destructor is private, so outside code can neither delete the object nor put it on the
  // stack. Its life has to end through the reference count, which means every holder must balance
  // its AddRef with one Release.
  ULONG Release() override;
  // The length is the number of valid bytes, and the media buffer contract keeps it between 0 and
  // the capacity given at construction.
  HRESULT SetLength(DWORD length) override;
  HRESULT GetMaxLength(DWORD* length) override;
  // The pointer handed out refers to the object's own storage and adds no reference, so it is good
  // only while the caller still holds one.
  HRESULT GetBufferAndLength(BYTE** data, DWORD* length) override;

 private:
  ~MediaBufferImpl();
  BYTE* data_;
  DWORD length_ = 0;
  // Const, so the capacity can be read from any thread without a lock.
  const DWORD maxLength_;
  std::atomic<LONG> refs_{0};
};

class AudioDeviceWindowsCore : public AudioDeviceGeneric {
 public:
  explicit AudioDeviceWindowsCore(int32_t id);
  ~AudioDeviceWindowsCore() override;
  // The device holds raw COM pointers and thread and event handles. A copy would refer to the same
  // ones without owning a reference of its own.
  AudioDeviceWindowsCore(const AudioDeviceWindowsCore&) = delete;
  AudioDeviceWindowsCore& operator=(const AudioDeviceWindowsCore&) = delete;

  // True when every active endpoint of both directions can be opened.
  static bool CoreAudioIsSupported();

  int32_t ActiveAudioLayer(AudioLayer& audioLayer) override;
  int32_t Init() override;
  int32_t Terminate() override;
  bool Initialized() override;
  int16_t PlayoutDevices() override;
  int16_t RecordingDevices() override;
  // The 128 is documentation for the caller: an array parameter is really a pointer, so the
  // compiler does not check that the buffers are that large.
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
  int32_t SetPlayoutBuffer(PlayoutBufferMode type, uint16_t sizeMS) override;
  int32_t PlayoutBuffer(PlayoutBufferMode& type, uint16_t& sizeMS) override;
  int32_t PlayoutDelay(uint16_t& delayMS) override;
  int32_t RecordingDelay(uint16_t& delayMS) override;
  int32_t CPULoad(uint16_t& load) override;
  int32_t EnableBuiltInAEC(bool enable) override;
  bool BuiltInAECIsEnabled() override;
  bool PlayoutWarning() override;
  bool PlayoutError() override;
  bool RecordingWarning() override;
  bool RecordingError() override;
  void ClearPlayoutWarning() override;
  void ClearPlayoutError() override;
  void ClearRecordingWarning() override;
  void ClearRecordingError() override;
  void AttachAudioBuffer(AudioDeviceBuffer* audioBuffer) override;

 private:
  using Lock = std::lock_guard<std::recursive_mutex>;

  // Thread creation takes a plain function, so the entries are static and get the object through
  // self. The object must therefore outlive the threads.
  static DWORD RenderThreadEntry(LPVOID self);
  static DWORD CaptureThreadEntry(LPVOID self);
  static DWORD PollDmoThreadEntry(LPVOID self);
  static DWORD GetVolumeThreadEntry(LPVOID self);
  static DWORD SetVolumeThreadEntry(LPVOID self);
  DWORD RenderThread();
  // True when the endpoint played silence since the previous wake.
  bool CountRenderUnderrun(UINT64 before, UINT64 after, UINT32 padding, int64_t* silenceHigh);
  // Const, so it works from its arguments and the current state without changing the device. The
  // second result comes back through blocks.
  uint32_t RenderRephaseSilence(uint32_t bufferLength, uint32_t padding, uint32_t period, uint32_t phase,
                                uint32_t* blocks) const;
  DWORD CaptureThread();
  // The second capture body, beside CaptureThread. Both directions of choice share the single
  // hCaptureThread_ handle, so only one capture thread can be tracked at a time.
  DWORD DoCaptureThreadPollDMO();
  int32_t SetDMOProperties();
  int32_t InitRecordingDMO();
  int32_t GetDefaultDeviceIndex(EDataFlow flow, ERole role, int* index);
  DWORD GetVolumeThread();
  DWORD SetVolumeThread();

  // A device collection is a snapshot. Refreshing it can renumber the endpoints, so an index taken
  // from an older list may then mean another device.
  int32_t RefreshDeviceList(EDataFlow flow);
  int16_t DeviceListCount(EDataFlow flow);
  int32_t DeviceName(IMMDevice* device, char* name);
  int32_t DeviceId(IMMDevice* device, char* id);
  // By COM convention a device returned through a double pointer carries a reference that the
  // receiver must release.
  int32_t ListDevice(EDataFlow flow, int index, IMMDevice** device);
  int32_t DefaultDevice(EDataFlow flow, ERole role, IMMDevice** device);
  int32_t DeviceNameAndId(EDataFlow flow, uint16_t index, char name[128], char guid[128]);
  int32_t SetDeviceType(EDataFlow flow, DefaultDeviceKind kind);
  int32_t SetDeviceIndex(EDataFlow flow, uint16_t index);
  void EnumerateForTrace(EDataFlow flow);
  void TraceEndpointVolume(IMMDevice* device);
  void TraceCOMError(HRESULT hr) const;
  void UpdateDrift();
  // Picks the first candidate format the client accepts.
  bool Negotiate(IAudioClient* client, const uint16_t prefs[2], WAVEFORMATEX* out, WAVEFORMATEX** closest);
  int32_t StopPlayoutLocked(bool terminating);
  int32_t StopRecordingLocked(bool terminating);
  void ReleaseAll();

  const int32_t id_;
  AudioDeviceBuffer* ptrAudioBuffer_ = nullptr;
  // Recursive, so a method that holds it can call another that locks it again on the same thread.
  // It is freed only when the outermost guard goes; waiting under it for a thread that needs it
  // would deadlock.
  std::recursive_mutex critSect_;
  // Separate from critSect_. Code that needs both must take them in the same order everywhere.
  std::recursive_mutex volumeCritSect_;
  bool comInit_ = false;

  // These interface pointers are raw: null means nothing is held, and nothing is released
  // automatically, so overwriting a non-null one leaks its reference.
  IMMDeviceEnumerator* ptrEnumerator_ = nullptr;
  IMMDeviceCollection* ptrRenderCollection_ = nullptr;
  IMMDeviceCollection* ptrCaptureCollection_ = nullptr;
  IMMDevice* ptrDeviceOut_ = nullptr;
  IMMDevice* ptrDeviceIn_ = nullptr;
  // An audio client can be initialized successfully only once, so a change of format or device
  // needs a new client, and new service interfaces from it.
  IAudioClient* ptrClientOut_ = nullptr;
  IAudioClient* ptrClientIn_ = nullptr;
  IAudioRenderClient* ptrRenderClient_ = nullptr;
  IAudioCaptureClient* ptrCaptureClient_ = nullptr;
  // The endpoint volume belongs to the device itself, so a change here is felt by every program
  // that records from it. The session volume used for playout below affects this program's own
  // session.
  IAudioEndpointVolume* ptrCaptureVolume_ = nullptr;
  ISimpleAudioVolume* ptrRenderSimpleVolume_ = nullptr;
  // The system's voice-capture object (null when it cannot be created) and
  // the buffer its output goes to.
  IMediaObject* dmo_ = nullptr;
  // The buffer's count starts at 0, so storing it here calls for an AddRef, giving 1. If the
  // capture object adds its own, the count is 2, and falls back to 1 when that is released.
  IMediaBuffer* mediaBuffer_ = nullptr;
  bool builtInAecEnabled_ = false;

  HANDLE hRenderSamplesReadyEvent_ = nullptr;
  HANDLE hCaptureSamplesReadyEvent_ = nullptr;
  HANDLE hRenderStartedEvent_ = nullptr;
  HANDLE hCaptureStartedEvent_ = nullptr;
  HANDLE hShutdownRenderEvent_ = nullptr;
  HANDLE hShutdownCaptureEvent_ = nullptr;
  HANDLE hSetCaptureVolumeEvent_ = nullptr;
  HANDLE hRenderThread_ = nullptr;
  HANDLE hCaptureThread_ = nullptr;
  HANDLE hGetCaptureVolumeThread_ = nullptr;
  HANDLE hSetCaptureVolumeThread_ = nullptr;

  // Playout format. A 44.1 kHz endpoint is given to the engine as 44000 Hz
  // with 440-frame blocks; the device stretches each block to 441 frames.
  uint32_t playAudioFrameSize_ = 0;
  uint32_t playSampleRate_ = 0;
  uint32_t devicePlaySampleRate_ = 0;
  uint32_t playBlockSize_ = 0;
  // Both block sizes last 10 ms: 440 / 44000 = 441 / 44100. Mixing them up at 44.1 kHz would lose
  // or add one frame per block, which is 100 frames a second.
  uint32_t devicePlayBlockSize_ = 0;
  uint32_t playChannels_ = 2;
  // Read by every channel per received packet: atomic, so the readers take
  // no device lock.
  std::atomic<uint32_t> sndCardPlayDelay_{0};
  // 64 bits wide because a 32-bit count at 48000 per second would wrap in just under 25 hours.
  uint64_t writtenSamples_ = 0;
  int64_t playAcc_ = 0;
  // Capture format, the same way round.
  uint32_t recAudioFrameSize_ = 0;
  uint32_t recSampleRate_ = 0;
  uint32_t deviceRecSampleRate_ = 0;
  uint32_t recBlockSize_ = 0;
  uint32_t deviceRecBlockSize_ = 0;
  uint32_t recChannels_ = 2;
  uint64_t readSamples_ = 0;
  // Atomic on its own, like the playout delay. A reader that loads both gets two separate values,
  // not one matched pair.
  std::atomic<uint32_t> sndCardRecDelay_{0};

  float sampleDriftAt48kHz_ = 0;
  float driftAccumulator_ = 0;
  // Ordered by preference, as Negotiate takes the first candidate that the client accepts: stereo
  // is tried before mono.
  uint16_t recChannelsPrioList_[2] = {2, 1};
  uint16_t playChannelsPrioList_[2] = {2, 1};
  // Starts at 1, so a division made before the real frequency is known is not by zero.
  int64_t perfCounterFreq_ = 1;
  double perfCounterFactor_ = 0;
  float avgCPULoad_ = 0;

  bool initialized_ = false;
  // These two are atomic so that they can be read without a lock. The plain flags below have no
  // such protection and need one when shared between threads.
  std::atomic<bool> recording_{false};
  std::atomic<bool> playing_{false};
  bool recIsInitialized_ = false;
  bool playIsInitialized_ = false;
  bool speakerIsInitialized_ = false;
  bool microphoneIsInitialized_ = false;
  bool usingInputDeviceIndex_ = false;
  bool usingOutputDeviceIndex_ = false;
  DefaultDeviceKind inputDevice_ = kDefaultCommunicationDevice;
  DefaultDeviceKind outputDevice_ = kDefaultCommunicationDevice;
  uint16_t inputDeviceIndex_ = 0;
  uint16_t outputDeviceIndex_ = 0;
  std::atomic<bool> AGC_{false};
  std::atomic<uint16_t> playWarning_{0}, playError_{0}, recWarning_{0}, recError_{0};
  PlayoutBufferMode playBufType_ = kAdaptivePlayoutBuffer;
  uint16_t playBufDelayFixed_ = 80;
  // A plain field, and an event carries no value: if two levels are stored before the waiting
  // thread wakes, it sees just the later one.
  uint16_t newMicLevel_ = 0;
};

}  // namespace vox
