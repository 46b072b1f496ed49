// Start-up errors, the fatal exit, the single-instance hand-off and the
// process monitor.
#pragma once
#include <plat/types.h>

#include <cstddef>

// Shows the error box; returns 1 when a non-fatal error was acknowledged with
// OK, otherwise ends the process through QORFatalExit.
LONG QORHSError(const char* description, DWORD code, const char* detail, BOOL fatal);

// Closes the instance lock handle, sets the process state to 0x80000000,
// closes the log and ends the process with the stored exit code (no static
// destructors run).
[[noreturn]] void QORFatalExit();

// Test hook: called by QORFatalExit after the log is closed, with the exit
// code, instead of ending the process. The hook must not return (tests throw).
using QORFatalExitHook = void (*)(LONG exitCode);
QORFatalExitHook QORSetFatalExitHook(QORFatalExitHook hook);

// "QORHS Instance Name: ..." for name into out (kQORInstanceTitleSize bytes).
// A name too long for the buffer is refused (false): a cut name could match
// another instance.
bool BuildInstanceTitle(char* out, size_t size, const char* name);

// Hands this process's command line to a running instance of the same name;
// returns when there is none or it did not accept, else ends the process.
void HandOffToRunningInstance(const char* instanceName);

// Thread procedure: ends this process once the watched instance is gone.
DWORD MonitorMainProcess(void* unused);
// One probe of the watched instance: true while its pipe opens. A pipe that
// is missing, or stays busy through all the waits, counts as gone.
bool WatchedInstanceAlive(const char* watchedName, DWORD maxWaits = 300);
