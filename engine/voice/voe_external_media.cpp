#include "engine/voice/voe_external_media.h"

#include "engine/voice/trace.h"
#include "engine/voice/voe_channel_call.h"
#include "engine/voice/voe_errors.h"
#include "engine/voice/voice_engine_impl.h"

namespace vox {

namespace {

// One object per GetInterface: it holds its own engine reference and goes
// with the Release that drops it.
class VoEExternalMediaImpl final : public VoEExternalMedia {
 public:
  explicit VoEExternalMediaImpl(VoiceEngineImpl* engine) : engine_(engine) { engine_->AddRef(); }

  int32_t Release() override {
    const int32_t left = engine_->Release();
    delete this;
    return left;
  }

  int32_t RegisterExternalMediaProcessing(int32_t channel, int32_t type, VoEMediaProcess& processObject) override {
    Trace::Write(kTraceApiCall, kTraceVoice, VoEId(engine_->instance_id(), -1),
                 "RegisterExternalMediaProcessing(channel=%d, type=%d)", channel, type);
    if (type != kPlaybackPerChannel && type != kRecordingPerChannel) {
      engine_->SetLastError(VE_INVALID_ARGUMENT, kTraceError, "RegisterExternalMediaProcessing() invalid type");
      return -1;
    }
    return CallOnChannel(engine_, channel, "RegisterExternalMediaProcessing",
                         [&](Channel& ch) { return ch.RegisterExternalMediaProcessing(type, processObject); });
  }

  int32_t DeRegisterExternalMediaProcessing(int32_t channel, int32_t type) override {
    Trace::Write(kTraceApiCall, kTraceVoice, VoEId(engine_->instance_id(), -1),
                 "DeRegisterExternalMediaProcessing(channel=%d, type=%d)", channel, type);
    if (type != kPlaybackPerChannel && type != kRecordingPerChannel) {
      engine_->SetLastError(VE_INVALID_ARGUMENT, kTraceError, "DeRegisterExternalMediaProcessing() invalid type");
      return -1;
    }
    return CallOnChannel(engine_, channel, "DeRegisterExternalMediaProcessing",
                         [&](Channel& ch) { return ch.DeRegisterExternalMediaProcessing(type); });
  }

 private:
  ~VoEExternalMediaImpl() override = default;
  VoiceEngineImpl* engine_;
};

}  // namespace

VoEExternalMedia* VoEExternalMedia::GetInterface(VoiceEngine* voiceEngine) {
  if (!voiceEngine) return nullptr;
  return new VoEExternalMediaImpl(static_cast<VoiceEngineImpl*>(voiceEngine));
}

}  // namespace vox
