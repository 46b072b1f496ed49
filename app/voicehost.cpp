// The shared voice-engine host of the process.
#include "app/voicehost.h"

#include <plat/env.h>

#include <cstring>

#include "core/log.h"
#include "engine/voice/voe_audio_processing_impl.h"
#include "sip/voice_engine_host.h"
#include "startup/defaccess.h"
#include "startup/settings.h"

namespace {
VoiceEngineHost* g_shared = nullptr;

// With QORHS_AUDIO_PROCESSING=off (a test setting for measuring a call's
// own cost) every prepared channel leaves the engine's noise suppression,
// echo cancellation and gain control off.
void ProcessingOff(SIPVoiceHost* host, int32_t) {
  VoiceEngineHost* shared = g_shared;
  if (host != shared || !shared->audioProcessing) return;
  shared->audioProcessing->SetNsStatus(false);
  shared->audioProcessing->SetEcStatus(false);
  shared->audioProcessing->SetAgcStatus(false);
}
}  // namespace

void* CreateVoiceEngineHost() {
  if (g_shared) return g_shared;
  char layer[260] = {};
  if (LLListHolder* store = ProcessDefinitionStore())
    DefGetString("audio.layer", "application", store, layer, sizeof layer, "");
  g_shared = VoiceEngineHost::Create(new VoiceEngineHost, layer);
  SIPSetVoiceHost(g_shared);
  char processing[16] = {};
  if (GetEnvironmentVariableA("QORHS_AUDIO_PROCESSING", processing, sizeof processing) > 0 &&
      std::strcmp(processing, "off") == 0) {
    LogPost(LogGlobal(), "VOICEENGINE: audio processing off (QORHS_AUDIO_PROCESSING)");
    SIPSetChannelPreparedHook(ProcessingOff);
  }
  return g_shared;
}

void* SharedVoiceEngineHost() { return g_shared; }
