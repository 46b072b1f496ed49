// Codec interface of the engine: the coding module's codec list, a channel's
// send codec, receive payload types, comfort noise, voice activity detection
// and iSAC rate settings.
#pragma once
#include <cstdint>

#include "engine/voice/codec_inst.h"

namespace vox {

// Declared only, since this header uses both types through pointers; including their headers is
// left to the implementation.
class SharedData;
class VoiceEngine;

// The abstract interface a host works with. It obtains a pointer from GetInterface and gives the
// reference back through Release instead of deleting the object.
class VoECodec {
 public:
  // Null for a null engine; otherwise adds one reference to the engine.
  static VoECodec* GetInterface(VoiceEngine* voiceEngine);

  // VoECodecImpl does not override this, so that class stays abstract and the class deriving from
  // it must supply the reference counting.
  virtual int32_t Release() = 0;
  virtual int32_t NumOfCodecs() = 0;
  // Valid indexes start at 0 and end below NumOfCodecs; the record is written only on success.
  virtual int32_t GetCodec(int32_t index, CodecInst& codec) = 0;
  virtual int32_t SetSendCodec(int32_t channel, const CodecInst& codec) = 0;
  virtual int32_t GetSendCodec(int32_t channel, CodecInst& codec) = 0;
  virtual int32_t GetRecCodec(int32_t channel, CodecInst& codec) = 0;
  virtual int32_t SetISACInitTargetRate(int32_t channel, int32_t rateBps, bool useFixedFrameSize = false) = 0;
  virtual int32_t SetISACMaxRate(int32_t channel, int32_t rateBps) = 0;
  virtual int32_t SetISACMaxPayloadSize(int32_t channel, int32_t sizeBytes) = 0;
  virtual int32_t SetRecPayloadType(int32_t channel, const CodecInst& codec) = 0;
  virtual int32_t GetRecPayloadType(int32_t channel, CodecInst& codec) = 0;
  // Default arguments are taken from the static type of the pointer or object, not from the
  // override that runs. The values here and in VoECodecImpl must stay equal, or the same call
  // would behave differently through each class.
  virtual int32_t SetSendCNPayloadType(int32_t channel, int32_t type, int32_t frequency = 16000) = 0;
  virtual int32_t SetVADStatus(int32_t channel, bool enable, int32_t mode = 0, bool disableDTX = false) = 0;
  virtual int32_t GetVADStatus(int32_t channel, bool& enabled, int32_t& mode, bool& disabledDTX) = 0;
  virtual int32_t SetAMREncFormat(int32_t channel, int32_t mode) = 0;
  virtual int32_t SetAMRDecFormat(int32_t channel, int32_t mode) = 0;
  virtual int32_t SetAMRWbEncFormat(int32_t channel, int32_t mode) = 0;
  virtual int32_t SetAMRWbDecFormat(int32_t channel, int32_t mode) = 0;

 protected:
  // Protected, so a host cannot delete the engine through this interface while others still hold
  // references.
  virtual ~VoECodec() = default;
};

// Implements the codec calls on top of the shared data. It adds no lock and no codec state of its
// own.
class VoECodecImpl : public VoECodec {
 public:
  int32_t NumOfCodecs() override;
  int32_t GetCodec(int32_t index, CodecInst& codec) override;
  int32_t SetSendCodec(int32_t channel, const CodecInst& codec) override;
  int32_t GetSendCodec(int32_t channel, CodecInst& codec) override;
  int32_t GetRecCodec(int32_t channel, CodecInst& codec) override;
  int32_t SetISACInitTargetRate(int32_t channel, int32_t rateBps, bool useFixedFrameSize = false) override;
  int32_t SetISACMaxRate(int32_t channel, int32_t rateBps) override;
  int32_t SetISACMaxPayloadSize(int32_t channel, int32_t sizeBytes) override;
  int32_t SetRecPayloadType(int32_t channel, const CodecInst& codec) override;
  int32_t GetRecPayloadType(int32_t channel, CodecInst& codec) override;
  int32_t SetSendCNPayloadType(int32_t channel, int32_t type, int32_t frequency = 16000) override;
  int32_t SetVADStatus(int32_t channel, bool enable, int32_t mode = 0, bool disableDTX = false) override;
  int32_t GetVADStatus(int32_t channel, bool& enabled, int32_t& mode, bool& disabledDTX) override;
  int32_t SetAMREncFormat(int32_t channel, int32_t mode) override;
  int32_t SetAMRDecFormat(int32_t channel, int32_t mode) override;
  int32_t SetAMRWbEncFormat(int32_t channel, int32_t mode) override;
  int32_t SetAMRWbDecFormat(int32_t channel, int32_t mode) override;

  // The API form of a codec record and the coding module's form: they
  // differ only in the packet sizes of SILK at 12000 and 24000 Hz.
  static void ACMToExternalCodecRepresentation(CodecInst& toInst, const CodecInst& fromInst);
  // Turns the host's record into the coding module's form; a packet size without a counterpart is
  // copied as it is.
  static void ExternalToACMCodecRepresentation(CodecInst& toInst, const CodecInst& fromInst);

 protected:
  // Protected because the object exists only as a base of another class. The pointer is stored
  // without a test, and the methods dereference it freely, so it must not be null.
  explicit VoECodecImpl(SharedData* shared) : shared_(shared) {}
  ~VoECodecImpl() override = default;

 private:
  // Not owned: the destructor leaves it alone, so the shared data must outlive the calls made
  // here.
  SharedData* shared_;
};

}  // namespace vox
