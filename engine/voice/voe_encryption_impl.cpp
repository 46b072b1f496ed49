/*
 * Gives a host an object that puts its own cipher on a channel and turns down SRTP requests. The
 * two external cipher calls trace their arguments and then run on the channel through
 * CallOnChannel, whose result goes back to the caller. The four SRTP calls trace and end in
 * NotSupported, which records the error on the engine and yields -1. The object's one piece of
 * state is the engine pointer, which the methods rely on, so nothing may be called on it after
 * Release.
 */
#include "engine/voice/trace.h"
#include "engine/voice/voe_channel_call.h"
#include "engine/voice/voe_encryption.h"
#include "engine/voice/voe_errors.h"
#include "engine/voice/voice_engine_impl.h"

namespace vox {

namespace {

// One object per GetInterface: it holds its own engine reference and goes
// with the Release that drops it.
class VoEEncryptionImpl final : public VoEEncryption {
 public:
  explicit VoEEncryptionImpl(VoiceEngineImpl* engine) : engine_(engine) { engine_->AddRef(); }

  int32_t Release() override {
    // The count is kept in a local because engine_ is gone once the object deletes itself. The
    // engine reference has to be dropped before that, while the member can still be read.
    const int32_t left = engine_->Release();
    delete this;
    return left;
  }

  int32_t RegisterExternalEncryption(int32_t channel, ExternalEncryption& encryption) override {
    // The address is cut to 32 bits to fit %x, so on a 64-bit platform the traced value is just
    // the low half.
    Trace::Write(kTraceApiCall, kTraceVoice, ApiId(), "RegisterExternalEncryption(channel=%d, encryption=0x%x)",
                 channel, static_cast<unsigned>(reinterpret_cast<uintptr_t>(&encryption)));
    // The cipher is handed on by reference, so the host keeps ownership of it.
    return CallOnChannel(engine_, channel, "RegisterExternalEncryption",
                         [&](Channel& ch) { return ch.RegisterExternalEncryption(encryption); });
  }

  int32_t DeRegisterExternalEncryption(int32_t channel) override {
    Trace::Write(kTraceApiCall, kTraceVoice, ApiId(), "DeRegisterExternalEncryption(channel=%d)", channel);
    return CallOnChannel(engine_, channel, "DeRegisterExternalEncryption",
                         [&](Channel& ch) { return ch.DeRegisterExternalEncryption(); });
  }

  // The key is traced as "?" and dropped.
  int32_t EnableSRTPSend(int32_t channel, int32_t cipherType, int32_t cipherKeyLength, int32_t authType,
                         int32_t authKeyLength, int32_t authTagLength, int32_t level, const uint8_t*,
                         bool useForRTCP) override {
    // The key parameter is left unnamed, so this body has no way to pass it to the trace.
    TraceSrtp("EnableSRTPSend", channel, cipherType, cipherKeyLength, authType, authKeyLength, authTagLength, level,
              useForRTCP);
    return NotSupported("EnableSRTPSend() SRTP is not supported");
  }

  int32_t DisableSRTPSend(int32_t channel) override {
    Trace::Write(kTraceApiCall, kTraceVoice, ApiId(), "DisableSRTPSend(channel=%d)", channel);
    return NotSupported("DisableSRTPSend() SRTP is not supported");
  }

  int32_t EnableSRTPReceive(int32_t channel, int32_t cipherType, int32_t cipherKeyLength, int32_t authType,
                            int32_t authKeyLength, int32_t authTagLength, int32_t level, const uint8_t*,
                            bool useForRTCP) override {
    TraceSrtp("EnableSRTPReceive", channel, cipherType, cipherKeyLength, authType, authKeyLength, authTagLength,
              level, useForRTCP);
    return NotSupported("EnableSRTPReceive() SRTP is not supported");
  }

  int32_t DisableSRTPReceive(int32_t channel) override {
    Trace::Write(kTraceApiCall, kTraceVoice, ApiId(), "DisableSRTPReceive(channel=%d)", channel);
    return NotSupported("DisableSRTPReceive() SRTP is not supported");
  }

 private:
  // Private, so that Release is the way to destroy the object; a delete from outside does not
  // compile.
  ~VoEEncryptionImpl() override = default;
  // The -1 stands in the channel position, as these traces belong to the engine rather than to one
  // channel.
  int32_t ApiId() const { return VoEId(engine_->instance_id(), -1); }

  void TraceSrtp(const char* name, int32_t channel, int32_t cipherType, int32_t cipherKeyLength, int32_t authType,
                 int32_t authKeyLength, int32_t authTagLength, int32_t level, bool useForRTCP) {
    Trace::Write(kTraceApiCall, kTraceVoice, ApiId(),
                 "%s(channel=%d, cipherType=%d, cipherKeyLength=%d, authType=%d, authKeyLength=%d, "
                 "authTagLength=%d, level=%d, key=?, useForRTCP=%d)",
                 name, channel, cipherType, cipherKeyLength, authType, authKeyLength, authTagLength, level,
                 useForRTCP);
  }

  int32_t NotSupported(const char* text) {
    engine_->SetLastError(VE_FUNC_NOT_SUPPORTED, kTraceError, text);
    return -1;
  }

  VoiceEngineImpl* engine_;
};

}  // namespace

VoEEncryption* VoEEncryption::GetInterface(VoiceEngine* voiceEngine) {
  if (!voiceEngine) return nullptr;
  // The cast is unchecked and relies on the VoiceEngine passed in being a VoiceEngineImpl.
  return new VoEEncryptionImpl(static_cast<VoiceEngineImpl*>(voiceEngine));
}

}  // namespace vox
