// The browser-helper script: a script of the system extension folder that
// documents of containers without the native interface run when they
// complete, started with the container's name.
#pragma once
#include "ui/container_record.h"

#include <plat/types.h>

// Runs "qor:system.extension:\BHOScript.js" in the container's current
// document as JScript and calls its KZBHO_Start(container name) there.
// False when the script cannot be read or run, or the container has no
// browser or document. Any thread (the browser is reached through the
// global interface table off its own thread).
BOOL InjectBHOScript(const SharedHandle<QORBASECONTAINER>& container);
