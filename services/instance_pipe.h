// Instance commands over a per-user pipe named after the instance title. The
// pipes live in the per-user 0700 folder and both ends check the peer (same
// user only).
// The command server answers command -2 (a handed command line, logged) with
// 0x2002 and other commands with 0.
#pragma once
#include <plat/types.h>
#include <plat/user.h>

// Sends command id and text to the instance with this title; *result
// receives its return value. FALSE when no instance answered within timeoutMs.
BOOL QORHSInstanceSendCommand(const char* title, LONG command, const char* text, DWORD length, DWORD timeoutMs,
                              DWORD* result);
// Whether an instance with this title serves commands (in another process).
BOOL InstanceCommandsServed(const char* title);
// Serves commands sent to this instance's title; FALSE when served already.
BOOL ServeInstanceCommands(const char* title);
void StopInstanceCommands();
