// The shared voice-engine host of the process.
#pragma once

// Creates the host (once) and makes it the host of the calls; answers it.
void* CreateVoiceEngineHost();
// The host made so far, or null.
void* SharedVoiceEngineHost();
