// DTMF interface of the engine: telephone events sent in band or out of
// band, local tones, and the local feedback tone of a sent event.
#pragma once
#include <cstdint>

namespace vox {

class SharedData;
class VoiceEngine;

class VoEDtmf {
 public:
  // Null for a null engine; otherwise adds one reference to the engine.
  static VoEDtmf* GetInterface(VoiceEngine* voiceEngine);

  // The protected destructor rules out a delete through a VoEDtmf pointer, so a caller gives the
  // interface back with this call.
  virtual int32_t Release() = 0;
  virtual int32_t SendTelephoneEvent(int32_t channel, int32_t eventCode, bool outOfBand = true,
                                     int32_t lengthMs = 160, int32_t attenuationDb = 10) = 0;
  virtual int32_t SetSendTelephoneEventPayloadType(int32_t channel, uint8_t type) = 0;
  virtual int32_t GetSendTelephoneEventPayloadType(int32_t channel, uint8_t& type) = 0;
  virtual int32_t SetDtmfPlayoutStatus(int32_t channel, bool enable) = 0;
  virtual int32_t GetDtmfPlayoutStatus(int32_t channel, bool& enabled) = 0;
  virtual int32_t SetDtmfFeedbackStatus(bool enable, bool directFeedback = false) = 0;
  virtual int32_t GetDtmfFeedbackStatus(bool& enabled, bool& directFeedback) = 0;
  virtual int32_t PlayDtmfTone(int32_t eventCode, int32_t lengthMs = 200, int32_t attenuationDb = 10) = 0;
  // No length is passed, unlike PlayDtmfTone; the end of the tone is left to StopPlayingDtmfTone.
  virtual int32_t StartPlayingDtmfTone(int32_t eventCode, int32_t attenuationDb = 10) = 0;
  virtual int32_t StopPlayingDtmfTone() = 0;
  // The observer is an untyped pointer, so the compiler can't check it: caller and implementation
  // must agree on the type behind it.
  virtual int32_t RegisterTelephoneEventDetection(int32_t channel, int32_t detectionMethod, void* observer) = 0;
  virtual int32_t DeRegisterTelephoneEventDetection(int32_t channel) = 0;
  virtual int32_t GetTelephoneEventDetectionStatus(int32_t channel, bool& enabled, int32_t& detectionMethod) = 0;

 protected:
  virtual ~VoEDtmf() = default;
};

// Release is not overridden here, so the class stays abstract and a derived class has to supply it
// before an object can exist.
class VoEDtmfImpl : public VoEDtmf {
 public:
  // Default arguments are picked by the static type of the pointer, not by the object. The
  // defaults here must therefore stay equal to those in VoEDtmf, or the same call would act
  // differently through the two types.
  int32_t SendTelephoneEvent(int32_t channel, int32_t eventCode, bool outOfBand = true, int32_t lengthMs = 160,
                             int32_t attenuationDb = 10) override;
  int32_t SetSendTelephoneEventPayloadType(int32_t channel, uint8_t type) override;
  int32_t GetSendTelephoneEventPayloadType(int32_t channel, uint8_t& type) override;
  int32_t SetDtmfPlayoutStatus(int32_t channel, bool enable) override;
  int32_t GetDtmfPlayoutStatus(int32_t channel, bool& enabled) override;
  int32_t SetDtmfFeedbackStatus(bool enable, bool directFeedback = false) override;
  int32_t GetDtmfFeedbackStatus(bool& enabled, bool& directFeedback) override;
  int32_t PlayDtmfTone(int32_t eventCode, int32_t lengthMs = 200, int32_t attenuationDb = 10) override;
  int32_t StartPlayingDtmfTone(int32_t eventCode, int32_t attenuationDb = 10) override;
  int32_t StopPlayingDtmfTone() override;
  int32_t RegisterTelephoneEventDetection(int32_t channel, int32_t detectionMethod, void* observer) override;
  int32_t DeRegisterTelephoneEventDetection(int32_t channel) override;
  int32_t GetTelephoneEventDetectionStatus(int32_t channel, bool& enabled, int32_t& detectionMethod) override;

 protected:
  // Protected, so construction is left to a derived class. The pointer is stored as given, without
  // a null check.
  explicit VoEDtmfImpl(SharedData* shared) : shared_(shared) {}
  ~VoEDtmfImpl() override = default;

 private:
  // Local tone checks shared by PlayDtmfTone and StartPlayingDtmfTone.
  bool CheckTonePlayable(const char* name);

  // Borrowed: the defaulted destructor doesn't delete it, so the shared data has to outlive this
  // object.
  SharedData* shared_;
  // A new object starts with feedback on and direct feedback off, the same pair that
  // SetDtmfFeedbackStatus(true) names through its default argument.
  bool dtmfFeedback_ = true;
  bool dtmfDirectFeedback_ = false;
};

}  // namespace vox
