// Plain pipe-client routines for a pipe protocol of the system-service
// object: open a pipe by name (optionally "qor:"-prefixed) and write a text
// to it as UTF-16.
#pragma once
#include <plat/types.h>

// A name that starts with "qor:" (any case) is opened without the prefix.
// While every instance is busy it waits up to 100 ms and tries again, eleven
// times at most. Null on failure (logged).
HANDLE GetPipeHandle(const char* name);
// Writes the ANSI text widened to UTF-16 (2 bytes a unit, no terminator) as
// one message. A virtual-file handle is refused with ERROR_INVALID_HANDLE.
// Non-zero on success, 0 on failure (logged).
BOOL SendToPipe(HANDLE pipe, const char* text);
