// The wave device: playout through waveOut and recording through waveIn at
// 48 kHz in 10 ms blocks, polled by one audio thread on a 2 ms periodic
// timer (no driver callbacks), with an adaptive playout depth, delay and
// drift estimates from the device positions, and volume, mute and boost
// through the mixer manager. Two plain threads read and apply the
// microphone level for the engine's gain control.
#pragma once
#include <plat/types.h>
#include <plat/wave.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "engine/device/audio_device_generic.h"
#include "engine/device/audio_mixer_manager_win.h"

namespace vox {

// Forward declarations are enough here because the class holds these types only through pointers;
// a by-value member would need the full definition in this header.
class Event;
class Thread;
class WaveDeviceTestAccess;

class AudioDeviceWindowsWave : public AudioDeviceGeneric {
 public:
  // The streaming sizes hang together: 48000 frames per second / 100 gives the 480 frames of a 10
  // ms block, so changing one constant means changing the others.
  static constexpr uint32_t kSampleRate = 48000;
  static constexpr uint32_t kBlockFrames = 480;
  static constexpr int kHeaders = 200;
  // Room for one stereo block of 16-bit samples: 480 frames * 2 channels * 2 bytes = 1920. A mono
  // block needs only 960 of them.
  static constexpr uint32_t kBufferBytes = 1920;
  // Five ticks fit in one 10 ms block, so polling notices a finished block well before the next
  // one is due.
  static constexpr uint32_t kTimerPeriodMs = 2;

  explicit AudioDeviceWindowsWave(int32_t id);
  ~AudioDeviceWindowsWave() override;
  // A copy would be wrong as well as costly: wave headers carry raw pointers to their sample data,
  // so copied headers would still point into the source object's buffers.
  AudioDeviceWindowsWave(const AudioDeviceWindowsWave&) = delete;
  AudioDeviceWindowsWave& operator=(const AudioDeviceWindowsWave&) = delete;

  int32_t ActiveAudioLayer(AudioLayer& audioLayer) override;
  int32_t Init() override;
  int32_t Terminate() override;
  bool Initialized() override;
  int16_t PlayoutDevices() override;
  int16_t RecordingDevices() override;
  // The 128 is not enforced, since array parameters decay to pointers; callers must supply buffers
  // of at least 128 chars.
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
  friend class WaveDeviceTestAccess;
  using Lock = std::unique_lock<std::recursive_mutex>;

  // Static because a thread entry point is a plain function with no object; the instance travels
  // in the untyped argument.
  static bool ThreadFunc(void* self);
  static DWORD GetVolumeThreadEntry(LPVOID self);
  static DWORD SetVolumeThreadEntry(LPVOID self);
  bool ThreadProcess();
  DWORD DoGetCaptureVolumeThread();
  DWORD DoSetCaptureVolumeThread();

  int32_t PrepareStartPlayout();
  int32_t PrepareStartRecording();
  int32_t PlayProc(int64_t& consumedTime);
  int32_t Write(int8_t* data, uint16_t nSamples);
  int32_t RecProc(int64_t& consumedTime);
  int32_t GetPlayoutBufferDelay(uint32_t& writtenSamples, uint32_t& playedSamples);
  int32_t GetRecordingBufferDelay(uint32_t& readSamples, uint32_t& recSamples);
  // Compares frame counts from two devices that may run on separate clocks. For scale, a 48-frame
  // difference over 10 s, or 480000 frames, is 100 parts per million.
  int32_t EstimateClockDrift(uint32_t playedSamples, uint32_t recSamples);
  void MonitorRecording(uint32_t time);
  void RestartTimerIfNeeded(uint32_t time);

  int32_t DeviceName(bool output, uint16_t index, char name[128], char guid[128]);
  int32_t SetDeviceIndex(bool output, uint16_t index);
  // The multimedia result comes back through res, apart from the return value, so the caller can
  // still examine or trace the exact code.
  int32_t OpenWaveDevice(bool output, MMRESULT& res);
  bool WaveOutHasVolume(HWAVEOUT h);
  // Taking the caller's lock by reference lets the callee release it while waiting for the thread.
  // With a recursive mutex that frees it only if this is the thread's sole hold; an outer hold
  // would keep other threads blocked.
  bool StopVolumeThread(Lock& l, HANDLE& thread, HANDLE shutdown, const char* failed, const char* closed);
  // One helper serves several controls: query selects which mixer manager method to ask, and must
  // match this exact signature.
  int32_t MixerControlIsAvailable(bool output, int32_t (AudioMixerManager::*query)(bool&), bool& available);
  int32_t StartHandshake(bool output);
  void TraceWaveOutError(MMRESULT error) const;
  void TraceWaveInError(MMRESULT error) const;
  void TraceDeviceList(bool output);
  int64_t PerfCounter() const;

  AudioDeviceBuffer* _audioBuffer = nullptr;
  std::recursive_mutex _deviceLock;
  // The event pointers and the event handles below have no default value, so the constructor must
  // set them before anything uses them.
  Event* _timerEvent;
  Event* _recordStartedEvent;
  Event* _playoutStartedEvent;
  HANDLE _getVolumeThread = nullptr;
  // Each volume thread has its own shutdown event, so one can be stopped while the other keeps
  // running.
  HANDLE _shutdownGetVolumeEvent;
  HANDLE _setVolumeThread = nullptr;
  HANDLE _shutdownSetVolumeEvent;
  HANDLE _setVolumeEvent;
  Thread* _audioThread = nullptr;
  // Declared before the mixer, and members initialise in declaration order, so the mixer's
  // initialiser may rely on it.
  const int32_t _id;
  AudioMixerManager _mixer;
  bool _inputByIndex = false;
  bool _outputByIndex = false;
  DefaultDeviceKind _inputDeviceType = kDefaultDevice;
  DefaultDeviceKind _outputDeviceType = kDefaultDevice;
  uint16_t _inputIndex = 0;
  uint16_t _outputIndex = 0;
  // Index 0 is a real device, so the index alone cannot show whether a choice was made; separate
  // flags do.
  bool _inputChosen = false;
  bool _outputChosen = false;
  // Atomic access gives a whole handle value but does not keep the device open; a thread can load
  // a handle that another then closes.
  std::atomic<HWAVEIN> _hWaveIn{nullptr};
  std::atomic<HWAVEOUT> _hWaveOut{nullptr};
  // The driver uses a queued header and its data until it hands the block back, so both must stay
  // at a fixed address for that long. Being members, they last as long as this object.
  WAVEHDR _inHeaders[kHeaders];
  WAVEHDR _outHeaders[kHeaders];
  uint8_t _recordChannels = 1;
  uint8_t _playoutChannels = 2;
  // Each array takes 200 * 1920 = 384000 bytes, 768000 together, so an instance is too large to
  // put on a thread's stack lightly.
  int8_t _inBuffers[kHeaders][kBufferBytes];
  int8_t _outBuffers[kHeaders][kBufferBytes];
  PlayoutBufferMode _playoutBufferType = kAdaptivePlayoutBuffer;
  std::atomic<bool> _initDone{false};
  std::atomic<bool> _recordingRuns{false};
  std::atomic<bool> _playoutRuns{false};
  std::atomic<bool> _inputOpen{false};
  std::atomic<bool> _outputOpen{false};
  std::atomic<bool> _recStartRequested{false};
  std::atomic<bool> _playStartRequested{false};
  std::atomic<bool> _agcEnabled{false};
  // Callers see these counts only as bool, with zero meaning nothing pending.
  std::atomic<uint16_t> _playoutWarning{0};
  std::atomic<uint16_t> _playoutError{0};
  std::atomic<uint16_t> _recordingWarning{0};
  std::atomic<uint16_t> _recordingError{0};
  // Not atomic, unlike the flags above, so threads sharing the level or its limits need the device
  // lock.
  uint32_t _pendingMicLevel = 0;
  uint32_t _micVolumeMin = 0;
  uint32_t _micVolumeMax = 0;

  // Streaming state, guarded by the device lock.
  uint32_t _lastPlayProcTime = 0;
  uint32_t _lastRecProcTime = 0;
  uint32_t _lastTimerTick = 0;
  // Valid values are 0 to 199. The wrap must be explicit, because uint16_t rolls over at 65536,
  // which is not a multiple of 200.
  uint16_t _playHeaderIndex = 0;
  uint16_t _playCheckIntervalMs = 10;
  uint16_t _playBufDelay = 80;
  uint16_t _playBufDelayFixed = 80;
  uint16_t _minPlayBufDelay = 20;
  uint16_t _maxMinPlayBufDelay = 65;
  int32_t _emptyPlayoutCount = 0;
  int32_t _introPhase = 1;
  int32_t _adaptHoldCounter = 0;
  // At 48 kHz a 32-bit frame count wraps after about 24.8 hours. Unsigned subtraction survives one
  // wrap: 100 minus 4294967196 gives 200, whereas a direct less-than test would mislead.
  uint32_t _writtenSamples = 0;
  uint32_t _writtenSamplesOld = 0;
  uint32_t _playedSamplesOld = 0;
  uint32_t _lastPlayDelayMs = 0;
  uint32_t _lastRecDelayMs = 0;
  uint32_t _driftPlaySamplesOld = 0;
  uint32_t _driftRecSamplesOld = 0;
  uint32_t _readSamples = 0;
  uint32_t _rec_samples_old = 0;
  int32_t _clockDiffMean = 0;
  int32_t _clockPrevY = 0;
  int32_t _clockHoldCounter = 0;
  uint32_t _lastPlayoutCheckTime = 0;
  uint32_t _recBytesSinceCheck = 0;
  uint32_t _prevRecByteCheckTime = 0;
  // Zero until set, so nothing may divide by it before then.
  int64_t _perfCounterFrequency = 0;
  int64_t _playTimeAccum = 0;
  // Atomic, unlike its neighbours, so the load can be read without waiting for the device lock.
  std::atomic<float> _cpuLoadAverage{0};
  int32_t _wrapCounter = 0;
  int32_t _useHeader = 0;
  int16_t _partialBufferCount = 0;
  int32_t _no_of_msecleft_warnings = 0;
  int32_t _writeErrors = 0;
  int32_t _timerFaultCount = 0;
  int32_t _timerRestartCount = 0;
  uint16_t _recHeaderIndex = 0;
  uint16_t _recQueuedCount = 0;
  uint16_t _recPutBackDelay = 0;
};

}  // namespace vox
