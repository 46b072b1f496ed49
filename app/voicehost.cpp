// The shared voice-engine host of the process.
#include "app/voicehost.h"

#include "core/log.h"
#include "sip/voice_engine_host.h"
#include "startup/defaccess.h"
#include "startup/settings.h"

namespace {
VoiceEngineHost* g_shared = nullptr;
}

void* CreateVoiceEngineHost() {
  if (g_shared) return g_shared;
  char layer[260] = {};
  if (LLListHolder* store = ProcessDefinitionStore())
    DefGetString("audio.layer", "application", store, layer, sizeof layer, "");
  g_shared = VoiceEngineHost::Create(new VoiceEngineHost, layer);
  SIPSetVoiceHost(g_shared);
  return g_shared;
}

void* SharedVoiceEngineHost() { return g_shared; }
