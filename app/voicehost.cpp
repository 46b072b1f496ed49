// The shared voice-engine host of the process.
#include "app/voicehost.h"

#include <plat/env.h>

#include <cstring>
#include <string>

#include "core/log.h"
#include "engine/voice/voe_audio_processing_impl.h"
#include "engine/voice/voe_hardware_impl.h"
#include "htmlhost/members/qoribc_object.h"
#include "sip/sip_media.h"
#include "sip/voice_engine_host.h"
#include "startup/defaccess.h"
#include "startup/settings.h"

namespace {
// Keeps one voice-engine host for the process and wraps hosts for the audio members of containers.
// CreateVoiceEngineHost makes the shared host on its first call and hands it to the SIP side;
// nothing here deletes it or resets the pointer. A container gets either a separate host that its
// wrapper deletes or a wrapper around the shared one, and the two differ only in that ownership.
VoiceEngineHost* g_shared = nullptr;

// With QORHS_AUDIO_PROCESSING=off (a test setting for measuring a call's
// own cost) every prepared channel leaves the engine's noise suppression,
// echo cancellation and gain control off.
void ProcessingOff(SIPVoiceHost* host, int32_t) {
  VoiceEngineHost* shared = g_shared;
  // Channels of a container's own host keep their processing; only the shared host's are switched
  // off.
  if (host != shared || !shared->audioProcessing) return;
  shared->audioProcessing->SetNsStatus(false);
  shared->audioProcessing->SetEcStatus(false);
  shared->audioProcessing->SetAgcStatus(false);
}

// A voice-engine host as a container's audio members use it.
class ContainerAudioHost final : public QORIBCAudioHost {
 public:
  ContainerAudioHost(VoiceEngineHost* host, bool owned) : host_(host), owned_(owned) {}
  ~ContainerAudioHost() override {
    if (owned_) VoiceEngineHost::Delete(host_);
  }
  // A copy of an owning wrapper would delete the same host a second time.
  ContainerAudioHost(const ContainerAudioHost&) = delete;
  ContainerAudioHost& operator=(const ContainerAudioHost&) = delete;

  // The pointer is borrowed: for an owned host it is good only as long as this wrapper lives.
  VoiceEngineHost* engine() const { return host_; }

  // An engine without its hardware interface has no device to select.
  int32_t Device() override { return host_->engine != nullptr && host_->hardware != nullptr ? 0 : -1; }
  int32_t SetRecordingDevice(int32_t index) override { return VoiceEngineHost::SetRecordingDevice(host_, index); }
  int32_t SetPlayoutDevice(int32_t index) override { return VoiceEngineHost::SetPlayoutDevice(host_, index); }
  int32_t MicrophoneVolume() override { return VoiceEngineHost::GetMicrophoneVolume(host_); }
  int32_t SetMicrophoneVolume(uint32_t volume) override { return VoiceEngineHost::SetMicrophoneVolume(host_, volume); }
  int32_t SpeakerVolume() override { return VoiceEngineHost::GetSpeakerVolume(host_); }
  int32_t SetSpeakerVolume(uint32_t volume) override { return VoiceEngineHost::SetSpeakerVolume(host_, volume); }
  float OutputGain() override { return host_->outputGain; }
  // The switch is process-wide: the channels of later calls get it too.
  int32_t SetAutomaticGain(bool on) override {
    // Set before the host is looked at, so later calls follow the switch even when this host has
    // no audio processing and the answer is -1.
    SIPSetAutomaticGain(on);
    return host_->audioProcessing != nullptr ? host_->audioProcessing->SetAgcStatus(on, 2) : -1;
  }
  int32_t AutomaticGain(bool* on) override {
    int32_t mode = 0;
    // Without audio processing the answer is -1 and *on keeps the caller's value. The mode is read
    // only because the call needs a place for it.
    return host_->audioProcessing != nullptr ? host_->audioProcessing->GetAgcStatus(*on, mode) : -1;
  }
  int32_t RecordingAvailable(bool* available) override {
    return host_->hardware != nullptr ? host_->hardware->GetRecordingDeviceStatus(*available) : -1;
  }

 private:
  VoiceEngineHost* host_;
  bool owned_;
};

// The "audio.layer" application setting.
std::string AudioLayerSetting() {
  char layer[260] = {};
  if (LLListHolder* store = ProcessDefinitionStore())
    DefGetString("audio.layer", "application", store, layer, sizeof layer, "");
  return layer;
}
}  // namespace

std::shared_ptr<QORIBCAudioHost> OpenContainerAudioHost() {
  auto* host = VoiceEngineHost::Create(new VoiceEngineHost, AudioLayerSetting().c_str());
  // Create can give back a host without an engine, which still has to be deleted here.
  if (host->engine == nullptr) {
    VoiceEngineHost::Delete(host);
    return nullptr;
  }
  // The host's own voice channel, which its teardown deletes.
  if (host->base != nullptr) host->channel = host->base->CreateChannel();
  return std::make_shared<ContainerAudioHost>(host, true);
}

VoiceEngineHost* ContainerAudioHostEngine(QORIBCAudioHost* host) {
  // The cast gives null for a null host as well as for another kind, so callers need no check of
  // their own first.
  auto* made = dynamic_cast<ContainerAudioHost*>(host);
  return made != nullptr ? made->engine() : nullptr;
}

std::shared_ptr<QORIBCAudioHost> SharedContainerAudioHost() {
  if (g_shared == nullptr) return nullptr;
  return std::make_shared<ContainerAudioHost>(g_shared, false);
}

void* CreateVoiceEngineHost() {
  // Later calls end here, so the layer setting and the environment are read only for the first
  // one.
  if (g_shared) return g_shared;
  // Unlike a container's own host, this one is kept even when its engine is null, so users test
  // host->engine before using it.
  g_shared = VoiceEngineHost::Create(new VoiceEngineHost, AudioLayerSetting().c_str());
  SIPSetVoiceHost(g_shared);
  char processing[16] = {};
  if (GetEnvironmentVariableA("QORHS_AUDIO_PROCESSING", processing, sizeof processing) > 0 &&
      std::strcmp(processing, "off") == 0) {
    LogPost(LogGlobal(), "VOICEENGINE: audio processing off (QORHS_AUDIO_PROCESSING)");
    SIPSetChannelPreparedHook(ProcessingOff);
  }
  return g_shared;
}

// The pointer was a VoiceEngineHost* before it became void*, so callers must cast it back to
// exactly that type.
void* SharedVoiceEngineHost() { return g_shared; }
