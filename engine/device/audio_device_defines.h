// The two interfaces through which an audio device module talks to the voice
// engine: the sound itself (AudioTransport) and run-time device trouble
// (AudioDeviceObserver), with the codes the observer receives.
#pragma once
#include <cstdint>

namespace vox {

enum DeviceWarningCode : int32_t { kRecordingWarning = 0, kPlayoutWarning = 1 };
enum DeviceErrorCode : int32_t { kRecordingError = 0, kPlayoutError = 1 };

class AudioDeviceObserver {
 public:
  virtual void OnErrorIsReported(DeviceErrorCode error) = 0;
  virtual void OnWarningIsReported(DeviceWarningCode warning) = 0;
  virtual ~AudioDeviceObserver() = default;
};

// Implemented by the voice engine; called on the device's capture and render
// threads, one 10 ms block per call.
class AudioTransport {
 public:
  // newMicLevel: the level the engine wants (0: no change).
  virtual int32_t RecordedDataIsAvailable(const void* audioSamples, uint32_t nSamples, uint8_t nBytesPerSample,
                                          uint8_t nChannels, uint32_t samplesPerSec, uint32_t totalDelayMS,
                                          int32_t clockDrift, uint32_t currentMicLevel, uint32_t& newMicLevel) = 0;
  // Writes nSamples frames into audioSamples; nSamplesOut: frames produced.
  virtual int32_t NeedMorePlayData(uint32_t nSamples, uint8_t nBytesPerSample, uint8_t nChannels,
                                   uint32_t samplesPerSec, void* audioSamples, uint32_t& nSamplesOut) = 0;

 protected:
  virtual ~AudioTransport() = default;
};

}  // namespace vox
