// The 10 ms exchange between a platform device's threads and the engine's
// AudioTransport, with the negotiated formats and the raw dump files.
#pragma once
#include <atomic>
#include <cstdint>

#include "engine/device/audio_device_defines.h"
#include "engine/device/audio_device_types.h"

namespace vox {

class CriticalSection;
class FileWrapper;

class AudioDeviceBuffer {
 public:
  // 10 ms of 48 kHz stereo 16-bit sound.
  static constexpr uint32_t kMaxBufferSizeBytes = 3840;

  AudioDeviceBuffer();
  ~AudioDeviceBuffer();
  AudioDeviceBuffer(const AudioDeviceBuffer&) = delete;
  AudioDeviceBuffer& operator=(const AudioDeviceBuffer&) = delete;

  int32_t SetId(int32_t id);
  int32_t RegisterAudioCallback(AudioTransport* transport);
  int32_t InitPlayout();
  int32_t InitRecording();

  int32_t SetRecordingSampleRate(uint32_t fsHz);
  int32_t SetPlayoutSampleRate(uint32_t fsHz);
  uint32_t RecordingSampleRate() const;
  uint32_t PlayoutSampleRate() const;
  int32_t SetRecordingChannels(uint8_t channels);
  int32_t SetPlayoutChannels(uint8_t channels);
  uint8_t RecordingChannels() const;
  uint8_t PlayoutChannels() const;
  int32_t SetRecordingChannel(StereoChannelSelect channel);
  int32_t RecordingChannel(StereoChannelSelect& channel) const;

  int32_t SetCurrentMicLevel(uint32_t level);
  uint32_t NewMicLevel() const;
  int32_t SetVQEData(uint32_t playDelayMS, uint32_t recDelayMS, int32_t clockDrift);

  int32_t StartInputFileRecording(const char* fileName);
  int32_t StopInputFileRecording();
  int32_t StartOutputFileRecording(const char* fileName);
  int32_t StopOutputFileRecording();

  // Capture thread, per block: SetRecordedBuffer, SetVQEData and
  // SetCurrentMicLevel, DeliverRecordedData, NewMicLevel.
  int32_t SetRecordedBuffer(const void* audioBuffer, uint32_t nSamples);
  int32_t DeliverRecordedData();

  // Render thread: frames the transport produced (0 without one, -1 on a bad
  // format), then the copy out (frames, or -1).
  int32_t RequestPlayoutData(uint32_t nSamples);
  int32_t GetPlayoutData(void* audioBuffer);

  // Render underruns: times the endpoint wanted frames and the device layer
  // had written none ahead of it (the endpoint played silence meanwhile).
  void CountRenderUnderrun() { renderUnderruns_.fetch_add(1, std::memory_order_relaxed); }
  uint32_t RenderUnderruns() const { return renderUnderruns_.load(std::memory_order_relaxed); }

 private:
  int32_t id_ = -1;
  CriticalSection* bufferLock_;
  // The transport as each side sees it: capture and render deliver apart,
  // so a long capture pass (encoding and sending every call) never holds up
  // the render side; registering takes both.
  CriticalSection* recordCallbackLock_;
  CriticalSection* playCallbackLock_;
  AudioTransport* transport_ = nullptr;

  uint32_t recSampleRate_ = 0;
  uint32_t playSampleRate_ = 0;
  uint8_t recChannels_ = 0;
  uint8_t playChannels_ = 0;
  StereoChannelSelect recChannel_ = kBothChannels;
  uint8_t recBytesPerSample_ = 0;
  uint8_t playBytesPerSample_ = 0;

  int8_t recBuffer_[kMaxBufferSizeBytes];
  uint32_t recSamples_ = 0;
  uint32_t recSize_ = 0;
  int8_t playBuffer_[kMaxBufferSizeBytes];
  uint32_t playSamples_ = 0;
  uint32_t playSize_ = 0;

  FileWrapper* inputFile_;
  FileWrapper* outputFile_;

  // Plain values that the device and the engine read and write without a lock.
  std::atomic<uint32_t> currentMicLevel_{0};
  std::atomic<uint32_t> newMicLevel_{0};
  std::atomic<uint32_t> playDelayMS_{0};
  std::atomic<uint32_t> recDelayMS_{0};
  std::atomic<int32_t> clockDrift_{0};
  std::atomic<uint32_t> renderUnderruns_{0};
};

}  // namespace vox
