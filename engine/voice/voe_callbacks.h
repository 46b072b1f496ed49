// Records that the voice engine's interfaces exchange, and the callback
// interfaces that a host implements and registers with the engine. The host
// owns every callback object; the engine keeps only a pointer between
// registration and de-registration.
#pragma once
#include <cstdint>

#include "engine/voice/transport.h"

namespace vox {

// Gain-control settings.
struct AgcConfig {
  uint16_t targetLeveldBOv = 0;           // target level, dB below full scale
  uint16_t digitalCompressionGaindB = 0;  // digital compression gain, dB
  bool limiterEnable = false;
};

// A summary of a measured value.
struct StatVal {
  int32_t min = 0;
  int32_t max = 0;
  int32_t average = 0;
};

// Echo canceller metrics, all in dB.
struct EchoStatistics {
  StatVal erl;    // echo return loss
  StatVal erle;   // echo return loss enhancement
  StatVal rerl;   // residual echo return loss
  StatVal a_nlp;  // non-linear processing attenuation
};

// Where a VoEMediaProcess hook sits.
enum ProcessingTypes : int32_t {
  kPlaybackPerChannel = 0,
  kPlaybackAllChannelsMixed = 1,
  kRecordingPerChannel = 2,
  kRecordingAllChannelsMixed = 3,
  kRecordingPreprocessing = 4,
};

// Sees (and may change in place) the audio at one processing point.
class VoEMediaProcess {
 public:
  // channel: the channel id, or -1 for the mixed and microphone hooks.
  virtual void Process(int32_t channel, int32_t type, int16_t* audio, int32_t samplesPerChannel,
                       int32_t samplingFreqHz, bool stereo) = 0;
  virtual ~VoEMediaProcess() = default;
};

// Receives the engine's runtime notices (the observer codes of voe_errors.h).
class VoiceEngineObserver {
 public:
  virtual void CallbackOnError(int32_t channel, int32_t errCode) = 0;
  virtual ~VoiceEngineObserver() = default;
};

class RTPObserver {
 public:
  virtual void OnIncomingCSRCChanged(int32_t channel, uint32_t csrc, bool added) = 0;
  virtual void OnIncomingSSRCChanged(int32_t channel, uint32_t ssrc) = 0;
  virtual ~RTPObserver() = default;
};

class RTCPObserver {
 public:
  virtual void OnApplicationDataReceived(int32_t channel, uint8_t subType, uint32_t name, const uint8_t* data,
                                         uint16_t dataLengthInBytes) = 0;
  virtual ~RTCPObserver() = default;
};

class DeadOrAliveObserver {
 public:
  virtual void OnPeriodicDeadOrAlive(int32_t channel, bool alive) = 0;
  virtual ~DeadOrAliveObserver() = default;
};

class RxVadObserver {
 public:
  virtual void OnRxVad(int32_t channel, int32_t vadDecision) = 0;
  virtual ~RxVadObserver() = default;
};

// Output buffers handed to these calls hold 1500 bytes.
class ExternalEncryption {
 public:
  virtual void Encrypt(int32_t channel, const uint8_t* in, uint8_t* out, int32_t bytesIn, int32_t* bytesOut) = 0;
  virtual void Decrypt(int32_t channel, const uint8_t* in, uint8_t* out, int32_t bytesIn, int32_t* bytesOut) = 0;
  virtual void EncryptRTCP(int32_t channel, const uint8_t* in, uint8_t* out, int32_t bytesIn,
                           int32_t* bytesOut) = 0;
  virtual void DecryptRTCP(int32_t channel, const uint8_t* in, uint8_t* out, int32_t bytesIn,
                           int32_t* bytesOut) = 0;
  virtual ~ExternalEncryption() = default;
};

}  // namespace vox
