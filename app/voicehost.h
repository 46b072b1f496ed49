// The shared voice-engine host of the process.
#pragma once
#include <memory>

class QORIBCAudioHost;
struct VoiceEngineHost;

// Creates the host (once) and makes it the host of the calls; answers it.
void* CreateVoiceEngineHost();
// The host made so far, or null.
void* SharedVoiceEngineHost();

// The voice-engine hosts of containers (QORIBC's audio members): a new host
// of a container's own, ended with its last reference (null when the engine
// cannot be made), and the shared host, never ended through it (null while
// the process has none). A container's own host carries a voice channel of
// its own (the host's channel), deleted with the host.
std::shared_ptr<QORIBCAudioHost> OpenContainerAudioHost();
std::shared_ptr<QORIBCAudioHost> SharedContainerAudioHost();
// The engine host behind a container's audio host made here (null for
// another kind of host).
VoiceEngineHost* ContainerAudioHostEngine(QORIBCAudioHost* host);
