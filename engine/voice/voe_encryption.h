// Encryption interface of the engine: a host's own cipher over a channel's
// packets. SRTP is not offered.
#pragma once
#include <cstdint>

#include "engine/voice/voe_callbacks.h"

namespace vox {

class VoiceEngine;

class VoEEncryption {
 public:
  // Null for a null engine; otherwise adds one reference to the engine,
  // dropped again by Release.
  static VoEEncryption* GetInterface(VoiceEngine* voiceEngine);

  virtual int32_t Release() = 0;
  virtual int32_t RegisterExternalEncryption(int32_t channel, ExternalEncryption& encryption) = 0;
  virtual int32_t DeRegisterExternalEncryption(int32_t channel) = 0;
  // Always refused (8003); the key is neither traced nor kept.
  virtual int32_t EnableSRTPSend(int32_t channel, int32_t cipherType, int32_t cipherKeyLength, int32_t authType,
                                 int32_t authKeyLength, int32_t authTagLength, int32_t level, const uint8_t* key,
                                 bool useForRTCP = false) = 0;
  virtual int32_t DisableSRTPSend(int32_t channel) = 0;
  virtual int32_t EnableSRTPReceive(int32_t channel, int32_t cipherType, int32_t cipherKeyLength, int32_t authType,
                                    int32_t authKeyLength, int32_t authTagLength, int32_t level, const uint8_t* key,
                                    bool useForRTCP = false) = 0;
  virtual int32_t DisableSRTPReceive(int32_t channel) = 0;

 protected:
  virtual ~VoEEncryption() = default;
};

}  // namespace vox
