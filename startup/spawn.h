// Starting a program: the process call of extracted files.
//
// The program is started from its path with an argument vector (the path as
// the only argument), never through a shell or a command line, so a path with
// blanks or shell characters runs exactly the file it names.
#pragma once
#include <plat/types.h>

// Starts the program at path (Windows or host form). The file's owner execute
// bit is set first when it is missing (an extracted file is written without
// one; on Windows any ".exe" may run). Descriptors other than 0, 1 and 2 are
// not inherited; the environment and current folder are the caller's. With
// wait the call returns when the program has ended and *exitCode (when
// given) receives its exit code (128 + the signal for a signal death);
// otherwise the program is reaped in the background. False with the last error set when it could not be started.
BOOL QORSpawnProcess(const char* path, BOOL wait, DWORD* exitCode);
