// The shared voice-engine host of the process.
#pragma once
#include <memory>

class QORIBCAudioHost;

// Creates the host (once) and makes it the host of the calls; answers it.
void* CreateVoiceEngineHost();
// The host made so far, or null.
void* SharedVoiceEngineHost();

// The voice-engine hosts of containers (QORIBC's audio members): a new host
// of a container's own, ended with its last reference (null when the engine
// cannot be made), and the shared host, never ended through it (null while
// the process has none).
std::shared_ptr<QORIBCAudioHost> OpenContainerAudioHost();
std::shared_ptr<QORIBCAudioHost> SharedContainerAudioHost();
