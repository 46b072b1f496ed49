// The interim host: the host services of startup/host.h that the HTML host
// (htmlhost/) does not provide, done with the least start-up needs: the
// main window's procedure, instance commands over a per-user pipe named after
// the instance title, the voice-engine host and the loader header check.
// Each service logs that it is the interim one.
#pragma once
#include "startup/host.h"

// Instance commands: the pipe lives in the per-user 0700 folder and both ends
// check the peer (same user only). The server answers command -2 (a handed
// command line, logged) with 0x2002 and other commands with 0. The instance
// pipe server named after ipcid accepts and drops its clients.
