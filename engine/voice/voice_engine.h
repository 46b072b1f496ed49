// The voice engine as its host sees it: one object from VoiceEngine::Create,
// reached through its sub-interfaces, each obtained with GetInterface and
// given back with Release.
#pragma once
#include <cstdint>

#include "engine/voice/trace.h"
#include "engine/voice/voe_callbacks.h"

namespace vox {

class AudioDeviceModule;

class VoiceEngine {
 public:
  // Always builds this engine; null when it cannot be made.
  static VoiceEngine* Create();
  // Releases the caller's reference and nulls the pointer; false for null.
  static bool Delete(VoiceEngine*& voiceEngine);
  static int32_t SetTraceFilter(uint32_t filter);
  static int32_t SetTraceCallback(TraceCallback* callback);

 protected:
  VoiceEngine() = default;
  virtual ~VoiceEngine() = default;
};

// Brings the engine up and down and drives the life of channels.
class VoEBase {
 public:
  // Null for a null engine; otherwise adds one reference to the engine.
  static VoEBase* GetInterface(VoiceEngine* voiceEngine);

  // Drops one reference of the engine; returns those that remain.
  virtual int32_t Release() = 0;
  virtual int32_t RegisterVoiceEngineObserver(VoiceEngineObserver& observer) = 0;
  virtual int32_t DeRegisterVoiceEngineObserver() = 0;
  virtual int32_t Init(AudioDeviceModule* external_adm = nullptr) = 0;
  virtual int32_t Terminate() = 0;
  virtual int32_t MaxNumOfChannels() = 0;
  virtual int32_t CreateChannel() = 0;
  virtual int32_t DeleteChannel(int32_t channel) = 0;
  virtual int32_t SetLocalReceiver(int32_t channel, int32_t port, int32_t RTCPport = -1,
                                   const char* ipAddr = nullptr, const char* multiCastAddr = nullptr) = 0;
  virtual int32_t GetLocalReceiver(int32_t channel, int32_t& port, int32_t& RTCPport, char ipAddr[64]) = 0;
  virtual int32_t SetSendDestination(int32_t channel, int32_t port, const char* ipAddr, int32_t sourcePort = -1,
                                     int32_t RTCPport = -1) = 0;
  virtual int32_t GetSendDestination(int32_t channel, int32_t& port, char ipAddr[64], int32_t& sourcePort,
                                     int32_t& RTCPport) = 0;
  virtual int32_t StartReceive(int32_t channel) = 0;
  virtual int32_t StopReceive(int32_t channel) = 0;
  virtual int32_t StartPlayout(int32_t channel) = 0;
  virtual int32_t StopPlayout(int32_t channel) = 0;
  virtual int32_t StartSend(int32_t channel) = 0;
  virtual int32_t StopSend(int32_t channel) = 0;
  virtual int32_t GetVersion(char version[1024]) = 0;
  virtual int32_t LastError() = 0;
  virtual int32_t SetOnHoldStatus(int32_t channel, bool enable, int32_t mode = 0) = 0;
  virtual int32_t GetOnHoldStatus(int32_t channel, bool& enabled, int32_t& mode) = 0;
  virtual int32_t SetJbufPlayoutMode(int32_t channel, int32_t mode) = 0;
  virtual int32_t GetJbufPlayoutMode(int32_t channel, int32_t& mode) = 0;
  virtual int32_t SetJbufBGNMode(int32_t channel, int32_t mode) = 0;
  virtual int32_t GetJbufBGNMode(int32_t channel, int32_t& mode) = 0;

 protected:
  virtual ~VoEBase() = default;
};

}  // namespace vox
