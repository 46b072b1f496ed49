// Audio-processing interface of the engine: noise suppression, gain
// control, echo cancellation (full and mobile), high-pass filter, typing
// detection, echo metrics and debug recording of the send side, and the
// receive-side settings of each channel.
#pragma once
#include <cstdint>

#include "engine/voice/voe_callbacks.h"

namespace vox {

// Declares an abstract interface for setting and reading audio-processing options, and a class
// that implements everything in it except Release(). A client gets the interface from
// GetInterface() and gives it up with Release(); it can't delete the object, because both
// destructors are protected. Settings are passed in as arguments, while results come back through
// reference parameters beside an int32_t status, or directly as the return value. Calls that
// concern one channel take its number as the first argument, and the rest take none. The
// implementing class reaches the engine's state through the SharedData pointer given to its
// constructor.
class SharedData;
class VoiceEngine;

class VoEAudioProcessing {
 public:
  // Null for a null engine; otherwise adds one reference to the engine.
  static VoEAudioProcessing* GetInterface(VoiceEngine* voiceEngine);

  // Pairs with GetInterface(): each non-null pointer obtained there carries one reference, so a
  // client owes one call here for every such pointer.
  virtual int32_t Release() = 0;
  // Default arguments come from the static type used in the call, not from the override that runs.
  // The defaults here are therefore repeated in VoEAudioProcessingImpl, and changing one side
  // alone would make the same call mean different things through the two types.
  virtual int32_t SetNsStatus(bool enable, int32_t mode = 0) = 0;
  virtual int32_t GetNsStatus(bool& enabled, int32_t& mode) = 0;
  virtual int32_t SetAgcStatus(bool enable, int32_t mode = 0) = 0;
  virtual int32_t GetAgcStatus(bool& enabled, int32_t& mode) = 0;
  virtual int32_t SetAgcConfig(const AgcConfig& config) = 0;
  virtual int32_t GetAgcConfig(AgcConfig& config) = 0;
  virtual int32_t SetEcStatus(bool enable, int32_t mode = 0) = 0;
  virtual int32_t GetEcStatus(bool& enabled, int32_t& mode) = 0;
  virtual int32_t EnableDriftCompensation(bool enable) = 0;
  // The state itself is the return value, so a caller has no separate status to tell a failed
  // query from a plain false. The other two bool queries of this interface work the same way.
  virtual bool DriftCompensationEnabled() = 0;
  virtual void SetDelayOffsetMs(int32_t offset) = 0;
  virtual int32_t DelayOffsetMs() = 0;
  // A call without arguments means SetAECMMode(3, true), unlike the other mode setters here, whose
  // mode defaults to 0.
  virtual int32_t SetAECMMode(int32_t mode = 3, bool enableCNG = true) = 0;
  virtual int32_t GetAECMMode(int32_t& mode, bool& enabledCNG) = 0;
  virtual int32_t EnableHighPassFilter(bool enable) = 0;
  virtual bool IsHighPassFilterEnabled() = 0;
  virtual int32_t SetRxNsStatus(int32_t channel, bool enable, int32_t mode = 0) = 0;
  virtual int32_t GetRxNsStatus(int32_t channel, bool& enabled, int32_t& mode) = 0;
  virtual int32_t SetRxAgcStatus(int32_t channel, bool enable, int32_t mode = 0) = 0;
  virtual int32_t GetRxAgcStatus(int32_t channel, bool& enabled, int32_t& mode) = 0;
  virtual int32_t SetRxAgcConfig(int32_t channel, const AgcConfig& config) = 0;
  virtual int32_t GetRxAgcConfig(int32_t channel, AgcConfig& config) = 0;
  virtual int32_t RegisterRxVadObserver(int32_t channel, RxVadObserver& observer) = 0;
  virtual int32_t DeRegisterRxVadObserver(int32_t channel) = 0;
  virtual int32_t VoiceActivityIndicator(int32_t channel) = 0;
  virtual int32_t SetEcMetricsStatus(bool enable) = 0;
  virtual int32_t GetEcMetricsStatus(bool& enabled) = 0;
  virtual int32_t GetEchoMetrics(int32_t& ERL, int32_t& ERLE, int32_t& RERL, int32_t& A_NLP) = 0;
  virtual int32_t GetEcDelayMetrics(int32_t& delayMedian, int32_t& delayStd) = 0;
  virtual int32_t StartDebugRecording(const char* fileNameUTF8) = 0;
  virtual int32_t StopDebugRecording() = 0;
  virtual int32_t SetTypingDetectionStatus(bool enable) = 0;
  virtual int32_t GetTypingDetectionStatus(bool& enabled) = 0;
  virtual int32_t TimeSinceLastTyping(int32_t& seconds) = 0;
  virtual int32_t SetTypingDetectionParameters(int32_t timeWindow, int32_t costPerTyping,
                                               int32_t reportingThreshold, int32_t penaltyDecay,
                                               int32_t typeEventDelay) = 0;
  virtual void EnableStereoChannelSwapping(bool enable) = 0;
  virtual bool IsStereoChannelSwappingEnabled() = 0;

 protected:
  // Protected so that client code can't delete through the interface pointer, which would bypass
  // the reference count.
  virtual ~VoEAudioProcessing() = default;
};

// Still abstract, since Release() is not overridden here. A class further down must supply it
// before an object can be created.
class VoEAudioProcessingImpl : public VoEAudioProcessing {
 public:
  int32_t SetNsStatus(bool enable, int32_t mode = 0) override;
  int32_t GetNsStatus(bool& enabled, int32_t& mode) override;
  int32_t SetAgcStatus(bool enable, int32_t mode = 0) override;
  int32_t GetAgcStatus(bool& enabled, int32_t& mode) override;
  int32_t SetAgcConfig(const AgcConfig& config) override;
  int32_t GetAgcConfig(AgcConfig& config) override;
  int32_t SetEcStatus(bool enable, int32_t mode = 0) override;
  int32_t GetEcStatus(bool& enabled, int32_t& mode) override;
  int32_t EnableDriftCompensation(bool enable) override;
  bool DriftCompensationEnabled() override;
  void SetDelayOffsetMs(int32_t offset) override;
  int32_t DelayOffsetMs() override;
  int32_t SetAECMMode(int32_t mode = 3, bool enableCNG = true) override;
  int32_t GetAECMMode(int32_t& mode, bool& enabledCNG) override;
  int32_t EnableHighPassFilter(bool enable) override;
  bool IsHighPassFilterEnabled() override;
  int32_t SetRxNsStatus(int32_t channel, bool enable, int32_t mode = 0) override;
  int32_t GetRxNsStatus(int32_t channel, bool& enabled, int32_t& mode) override;
  int32_t SetRxAgcStatus(int32_t channel, bool enable, int32_t mode = 0) override;
  int32_t GetRxAgcStatus(int32_t channel, bool& enabled, int32_t& mode) override;
  int32_t SetRxAgcConfig(int32_t channel, const AgcConfig& config) override;
  int32_t GetRxAgcConfig(int32_t channel, AgcConfig& config) override;
  int32_t RegisterRxVadObserver(int32_t channel, RxVadObserver& observer) override;
  int32_t DeRegisterRxVadObserver(int32_t channel) override;
  int32_t VoiceActivityIndicator(int32_t channel) override;
  int32_t SetEcMetricsStatus(bool enable) override;
  int32_t GetEcMetricsStatus(bool& enabled) override;
  int32_t GetEchoMetrics(int32_t& ERL, int32_t& ERLE, int32_t& RERL, int32_t& A_NLP) override;
  int32_t GetEcDelayMetrics(int32_t& delayMedian, int32_t& delayStd) override;
  int32_t StartDebugRecording(const char* fileNameUTF8) override;
  int32_t StopDebugRecording() override;
  int32_t SetTypingDetectionStatus(bool enable) override;
  int32_t GetTypingDetectionStatus(bool& enabled) override;
  int32_t TimeSinceLastTyping(int32_t& seconds) override;
  int32_t SetTypingDetectionParameters(int32_t timeWindow, int32_t costPerTyping, int32_t reportingThreshold,
                                       int32_t penaltyDecay, int32_t typeEventDelay) override;
  void EnableStereoChannelSwapping(bool enable) override;
  bool IsStereoChannelSwappingEnabled() override;

 protected:
  // Protected because this class is a base for a concrete engine class. The pointer is stored
  // without a check.
  explicit VoEAudioProcessingImpl(SharedData* shared) : shared_(shared) {}
  ~VoEAudioProcessingImpl() override = default;

 private:
  // Not owned: the destructor is defaulted and leaves it alone, so the object behind it must
  // outlive this one.
  SharedData* shared_;
  // True while the full echo canceller (rather than the mobile one) is the
  // chosen kind.
  bool isAecMode_ = true;
};

}  // namespace vox
