// The base interface of the engine, which is also the audio device's
// AudioTransport and AudioDeviceObserver.
#pragma once
#include <cstdint>

#include "engine/device/audio_device_defines.h"
#include "engine/voice/audio_frame.h"
#include "engine/voice/voice_engine.h"

namespace vox {

class CriticalSection;
class SharedData;

// All three bases are public, so a pointer to this object converts to any of them. The base parts
// can lie at different addresses, so convert through the class types and not through a void
// pointer.
class VoEBaseImpl : public VoEBase, public AudioTransport, public AudioDeviceObserver {
 public:
  int32_t RegisterVoiceEngineObserver(VoiceEngineObserver& observer) override;
  int32_t DeRegisterVoiceEngineObserver() override;
  int32_t Init(AudioDeviceModule* external_adm = nullptr) override;
  int32_t Terminate() override;
  int32_t MaxNumOfChannels() override;
  int32_t CreateChannel() override;
  int32_t DeleteChannel(int32_t channel) override;
  // Default arguments of a virtual method come from the static type of the caller's pointer, not
  // from the override that runs. Keep the defaults here equal to those in VoEBase, or the same
  // call would mean different things through the two types.
  int32_t SetLocalReceiver(int32_t channel, int32_t port, int32_t RTCPport = -1, const char* ipAddr = nullptr,
                           const char* multiCastAddr = nullptr) override;
  // An array parameter is only a pointer to the compiler, so the 64 is not checked: the caller has
  // to supply a buffer of that size.
  int32_t GetLocalReceiver(int32_t channel, int32_t& port, int32_t& RTCPport, char ipAddr[64]) override;
  int32_t SetSendDestination(int32_t channel, int32_t port, const char* ipAddr, int32_t sourcePort = -1,
                             int32_t RTCPport = -1) override;
  int32_t GetSendDestination(int32_t channel, int32_t& port, char ipAddr[64], int32_t& sourcePort,
                             int32_t& RTCPport) override;
  int32_t StartReceive(int32_t channel) override;
  int32_t StopReceive(int32_t channel) override;
  int32_t StartPlayout(int32_t channel) override;
  int32_t StopPlayout(int32_t channel) override;
  int32_t StartSend(int32_t channel) override;
  int32_t StopSend(int32_t channel) override;
  int32_t GetVersion(char version[1024]) override;
  int32_t LastError() override;
  int32_t SetOnHoldStatus(int32_t channel, bool enable, int32_t mode = 0) override;
  int32_t GetOnHoldStatus(int32_t channel, bool& enabled, int32_t& mode) override;
  int32_t SetJbufPlayoutMode(int32_t channel, int32_t mode) override;
  int32_t GetJbufPlayoutMode(int32_t channel, int32_t& mode) override;
  int32_t SetJbufBGNMode(int32_t channel, int32_t mode) override;
  int32_t GetJbufBGNMode(int32_t channel, int32_t& mode) override;

  // AudioTransport
  int32_t RecordedDataIsAvailable(const void* audioSamples, uint32_t nSamples, uint8_t nBytesPerSample,
                                  uint8_t nChannels, uint32_t samplesPerSec, uint32_t totalDelayMS,
                                  int32_t clockDrift, uint32_t currentMicLevel, uint32_t& newMicLevel) override;
  int32_t NeedMorePlayData(uint32_t nSamples, uint8_t nBytesPerSample, uint8_t nChannels, uint32_t samplesPerSec,
                           void* audioSamples, uint32_t& nSamplesOut) override;
  // AudioDeviceObserver
  void OnErrorIsReported(DeviceErrorCode error) override;
  void OnWarningIsReported(DeviceWarningCode warning) override;

 protected:
  // Constructor and destructor are protected, so an object exists only as part of a derived class,
  // and outside code cannot delete it through a VoEBaseImpl pointer.
  explicit VoEBaseImpl(SharedData* shared);
  ~VoEBaseImpl() override;

 private:
  int32_t StartPlayoutInternal();
  int32_t StopPlayoutInternal();
  int32_t StartSendInternal();
  int32_t StopSendInternal();
  int32_t TerminateInternal();
  // Undoes what a failed Init did, so that the next Init starts afresh.
  void UndoInit(bool threadStarted, bool admRegistered);
  // Op is deduced, so a lambda can be passed directly. The body is not in this header, so callers
  // must sit where its definition is visible.
  template <class Op>
  int32_t ForwardToChannel(int32_t channel, const char* name, Op op);

  VoiceEngineObserver* voiceEngineObserverPtr_ = nullptr;
  // Unlike the observer fields, this has no default value, so the constructor must set it. The
  // type is only declared here, and deleting it needs its full definition.
  CriticalSection* callbackCritSect_;
  bool voiceEngineObserver_ = false;
  uint32_t oldVoEMicLevel_ = 0;
  uint32_t oldMicLevel_ = 0;
  // Held by value, which is why audio_frame.h is included while the pointer members manage with
  // forward declarations.
  AudioFrame audioFrame_;
  SharedData* shared_;
};

}  // namespace vox
