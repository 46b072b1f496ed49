// Instance messages and page script: the channel's calls into the main
// container's page (QORHSOnIPCMessage, the QORHSOnIPC<name> events, reply
// callbacks) and the sender behind QORHSSendIPCMessage.
#pragma once
#include "services/ipc_message.h"

#include <plat/types.h>

struct JSARRAY;

// One script argument per parameter, in order: "s" the base64 value decoded
// and read as UTF-8, "i" a 32-bit integer, "d" a double, "b" a boolean;
// other types give no argument.
void IPCMsgParametersToArgList(const IPCMsgParameters& parameters, JSARRAY* list);
// Installs the script hooks of the channel and the instance sender of the
// QORHS object (it sends on the process's channel; without one it fails).
void QORInstallInstanceChannel();
void QORRemoveInstanceChannel();
