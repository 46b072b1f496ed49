// A fake audio device module for voice-engine tests: one playout and one
// recording device, volumes with a settable maximum, capture from silence, a
// sine or a WAV file, playout into a buffer or a WAV file, driven by hand
// (Step) or by a thread on the platform clock, and fault injection.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/device/audio_device.h"
#include "engine/voice/event.h"

namespace vox::testing {

// Keeps the whole state of a simulated sound card in private fields that two sides meet in. A test
// sets levels, capture sources and faults and moves time forward with Step or the thread, while
// the engine drives the same object through the AudioDeviceModule overrides. Registered observer
// and transport pointers lead back into the engine. Inline setters and most state that another
// thread may poll use atomics instead of lock_. Features with no simulation answer with a fixed
// result, so a caller sees either a plain success or -1.
class FakeAudioDevice : public AudioDeviceModule {
 public:
  enum class Source { kSilence, kSine, kWav };
  // Operations whose failure can be injected.
  enum class Op {
    kInit,
    kInitPlayout,
    kStartPlayout,
    kStopPlayout,
    kInitRecording,
    kStartRecording,
    kStopRecording,
    kMaxMicrophoneVolume,
    kSetAGC,
    // Not an operation but the size of calls_ and fail_, which are indexed by the enumerator's
    // value. The nine operations take 0 to 8 and this is 9, so a new one goes above it and none
    // may be given a value of its own.
    kCount
  };

  // Starts with one reference, held by the creator.
  explicit FakeAudioDevice(uint32_t sampleRateHz = 8000);
  // A std::thread that is still joinable when destroyed ends the program, so thread_ has to be
  // joined before the members go. The flag and counter declared after it are destroyed before it.
  ~FakeAudioDevice() override;

  // Test controls.
  void SetMaxMicrophoneVolume(uint32_t maximum);  // 255 or 65535, or 0
  void SetMaxSpeakerVolume(uint32_t maximum);
  // Levels set from outside the engine, not limited by the maximum.
  void SetDeviceMicrophoneVolume(uint32_t volume);
  void SetDeviceSpeakerVolume(uint32_t volume);
  // A bare atomic store without lock_, so a test may change it while another thread is using the
  // device.
  void SetStereoPlayoutAvailable(bool available) { stereoPlayoutAvailable_ = available; }
  void SetActiveLayer(AudioLayer layer) { activeLayer_ = layer; }
  void SetCpuLoad(uint16_t load) { cpuLoad_ = load; }
  // The last device selection: an index, or the kind (-1, -2) by type.
  int32_t PlayoutSelection() const { return playoutSelection_; }
  int32_t RecordingSelection() const { return recordingSelection_; }
  void SetCaptureSilence();
  void SetCaptureSine(double frequencyHz, double amplitude);
  // Mono 16-bit PCM WAV; false when the file cannot be read. Loops.
  bool SetCaptureWav(const std::string& path);
  // The next block goes out with exactly these samples (one block each).
  void QueueCaptureBlock(const std::vector<int16_t>& block);
  // Playout is also written to this WAV file when the device stops playing.
  void SetRenderWav(const std::string& path);
  void Fail(Op op, bool fail = true);
  void ReportError(DeviceErrorCode error);
  void ReportWarning(DeviceWarningCode warning);
  // Runs the given number of 10 ms blocks: one capture callback while
  // recording and one playout request while playing.
  void Step(int blocks = 1);
  // A thread that steps once every 10 ms of the platform clock.
  void StartThread();
  void StopThread();
  // Can be polled while the thread runs, for example to wait until the count has grown by 10,
  // which stands for 100 ms of audio.
  uint64_t StepsRun() const { return stepsRun_.load(); }

  // Returned by value, so later playout cannot change what the caller holds. It is not const
  // because lock_ is not mutable and a const method could not take it.
  std::vector<int16_t> Rendered();
  int32_t References() const { return refs_.load(); }
  // The operation must be a real one: kCount would index one past the end of the array.
  int Calls(Op op) const { return calls_[static_cast<int>(op)].load(); }
  uint32_t LastNewMicLevel() const { return lastNewMicLevel_; }
  AudioDeviceObserver* Observer() const { return observer_; }
  AudioTransport* Transport() const { return transport_; }

  // AudioDeviceModule
  int32_t ChangeUniqueId(int32_t) override { return 0; }
  int32_t TimeUntilNextProcess() override { return 1000; }
  // No work hangs on the periodic call; audio moves only by steps, so calling this often or seldom
  // changes nothing.
  int32_t Process() override { return 0; }
  int32_t AddRef() override;
  int32_t Release() override;
  int32_t ActiveAudioLayer(AudioLayer& audioLayer) override;
  int32_t LastError() override { return 0; }
  int32_t RegisterEventObserver(AudioDeviceObserver* eventCallback) override;
  int32_t RegisterAudioCallback(AudioTransport* audioCallback) override;
  int32_t Init() override;
  int32_t Terminate() override;
  bool Initialized() override { return initialized_; }
  // One device in each direction, which is why index 0 is the one index that device selection
  // accepts.
  int16_t PlayoutDevices() override { return 1; }
  int16_t RecordingDevices() override { return 1; }
  int32_t PlayoutDeviceName(uint16_t index, char name[128], char guid[128]) override;
  int32_t RecordingDeviceName(uint16_t index, char name[128], char guid[128]) override;
  int32_t SetPlayoutDeviceType(DefaultDeviceKind kind) override {
    // The kind shares a field with the index. Kinds are negative and indexes are not, so -1 here
    // can't be mistaken for device 0.
    playoutSelection_ = kind;
    return 0;
  }
  int32_t SetPlayoutDevice(uint16_t index) override {
    // A refused index leaves the earlier selection in place. The parameter is unsigned, so a
    // caller's -1 arrives as 65535 and is refused too.
    if (index != 0) return -1;
    playoutSelection_ = index;
    return 0;
  }
  int32_t SetRecordingDeviceType(DefaultDeviceKind kind) override {
    recordingSelection_ = kind;
    return 0;
  }
  int32_t SetRecordingDevice(uint16_t index) override {
    // As for playout, the check comes before the store, so a failed call can be told by an
    // unchanged RecordingSelection.
    if (index != 0) return -1;
    recordingSelection_ = index;
    return 0;
  }
  int32_t PlayoutIsAvailable(bool& available) override;
  int32_t InitPlayout() override;
  bool PlayoutIsInitialized() override { return playoutInitialized_; }
  int32_t RecordingIsAvailable(bool& available) override;
  int32_t InitRecording() override;
  bool RecordingIsInitialized() override { return recordingInitialized_; }
  int32_t StartPlayout() override;
  int32_t StopPlayout() override;
  bool Playing() override { return playing_; }
  int32_t StartRecording() override;
  int32_t StopRecording() override;
  bool Recording() override { return recording_; }
  int32_t SetAGC(bool enable) override;
  bool AGC() override { return agc_; }
  int32_t SetWaveOutVolume(uint16_t, uint16_t) override { return -1; }
  // Fails without writing to the references, so the caller's variables keep their earlier values.
  int32_t WaveOutVolume(uint16_t&, uint16_t&) override { return -1; }
  int32_t SpeakerIsAvailable(bool& available) override;
  int32_t InitSpeaker() override;
  bool SpeakerIsInitialized() override { return speakerInitialized_; }
  int32_t MicrophoneIsAvailable(bool& available) override;
  int32_t InitMicrophone() override;
  bool MicrophoneIsInitialized() override { return microphoneInitialized_; }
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
  int32_t SetRecordingChannel(StereoChannelSelect) override { return -1; }
  int32_t RecordingChannel(StereoChannelSelect&) override { return -1; }
  // Accepts any mode and size but stores neither, so a test can't learn from the result what was
  // asked for.
  int32_t SetPlayoutBuffer(PlayoutBufferMode, uint16_t) override { return 0; }
  int32_t PlayoutBuffer(PlayoutBufferMode& type, uint16_t& sizeMS) override;
  int32_t PlayoutDelay(uint16_t& delayMS) override;
  int32_t RecordingDelay(uint16_t& delayMS) override;
  int32_t CPULoad(uint16_t& load) override;
  int32_t StartRawOutputFileRecording(const char*) override { return -1; }
  int32_t StopRawOutputFileRecording() override { return -1; }
  int32_t StartRawInputFileRecording(const char*) override { return -1; }
  int32_t StopRawInputFileRecording() override { return -1; }
  int32_t SetRecordingSampleRate(uint32_t samplesPerSec) override;
  int32_t RecordingSampleRate(uint32_t& samplesPerSec) override;
  int32_t SetPlayoutSampleRate(uint32_t samplesPerSec) override;
  int32_t PlayoutSampleRate(uint32_t& samplesPerSec) override;
  int32_t ResetAudioDevice() override { return -1; }
  int32_t SetLoudspeakerStatus(bool) override { return -1; }
  int32_t GetLoudspeakerStatus(bool&) override { return -1; }
  int32_t EnableBuiltInAEC(bool) override { return -1; }
  // Agrees with EnableBuiltInAEC, which refuses both on and off: the state can never become true.
  bool BuiltInAECIsEnabled() override { return false; }

 private:
  bool Failing(Op op);
  void NextCaptureBlock(int16_t* block, uint32_t samples);
  void WriteRenderWav();

  // Starts at one for the creator's own reference, so References() reads 1 before the engine has
  // taken any.
  std::atomic<int32_t> refs_{1};
  // One counter per operation, zeroed by the empty braces and atomic because Calls reads it
  // without lock_.
  std::atomic<int> calls_[static_cast<int>(Op::kCount)] = {};
  bool fail_[static_cast<int>(Op::kCount)] = {};
  // Recursive so that a thread already holding it can lock it again. With a plain mutex, a locking
  // method that called another locking method would hang.
  std::recursive_mutex lock_;
  // Null until an observer is registered, as is transport_, so code that uses either must allow
  // for its absence.
  AudioDeviceObserver* observer_ = nullptr;
  AudioTransport* transport_ = nullptr;
  // The two rates have no initializer here, so the constructor has to set both. A block is 10 ms
  // long: at 8000 Hz that is 80 samples.
  uint32_t recordRate_;
  uint32_t playoutRate_;
  bool initialized_ = false;
  bool playoutInitialized_ = false;
  bool recordingInitialized_ = false;
  // Atomic, like recording_, because Playing() reads it without lock_ while another thread may be
  // starting or stopping the device.
  std::atomic<bool> playing_{false};
  std::atomic<bool> recording_{false};
  bool agc_ = false;
  bool speakerInitialized_ = false;
  bool microphoneInitialized_ = false;
  bool stereoPlayout_ = false;
  bool stereoRecording_ = false;
  bool speakerMute_ = false;
  bool microphoneMute_ = false;
  bool microphoneBoost_ = false;
  uint32_t maxMicrophoneVolume_ = 255;
  uint32_t maxSpeakerVolume_ = 255;
  // May be above maxMicrophoneVolume_, since a level set from outside the engine is not limited by
  // it. Code that scales by the maximum must expect that.
  uint32_t microphoneVolume_ = 0;
  uint32_t speakerVolume_ = 0;
  uint32_t lastNewMicLevel_ = 0;
  std::atomic<bool> stereoPlayoutAvailable_{true};
  std::atomic<AudioLayer> activeLayer_{kDummyAudio};
  std::atomic<uint16_t> cpuLoad_{0};
  // -100 means nothing has been selected yet: it is neither the index 0 nor one of the kinds, so a
  // test can tell an untouched device from a chosen one.
  std::atomic<int32_t> playoutSelection_{-100};
  std::atomic<int32_t> recordingSelection_{-100};
  Source source_ = Source::kSilence;
  double sineFrequency_ = 0;
  double sineAmplitude_ = 0;
  // At 48000 samples a second a 32-bit count would wrap after about 25 hours; 64 bits keep it from
  // wrapping in any test.
  uint64_t samplesCaptured_ = 0;
  std::vector<int16_t> wav_;
  // An index into wav_ that must stay below its size and go back to 0 at the end for the file to
  // loop. An empty wav_ has no valid position.
  size_t wavPosition_ = 0;
  std::vector<std::vector<int16_t>> queued_;
  std::vector<int16_t> rendered_;
  std::string renderWav_;
  std::unique_ptr<Event> wake_;
  // Holds no thread until one is started. Joining it in that state throws, so joinable() has to be
  // checked first.
  std::thread thread_;
  std::atomic<bool> threadRun_{false};
  std::atomic<uint64_t> stepsRun_{0};
};

// Reads a mono 16-bit PCM WAV file; false when it is not one.
bool ReadWavMono16(const std::string& path, std::vector<int16_t>& samples, uint32_t& sampleRate);
// The samples carry no rate of their own, so the caller must pass the one they were made at; a
// wrong rate changes pitch and length on reading back.
bool WriteWavMono16(const std::string& path, const std::vector<int16_t>& samples, uint32_t sampleRate);

}  // namespace vox::testing
