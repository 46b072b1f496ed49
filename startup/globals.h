// Process-wide values start-up computes and keeps for the life of the process:
// paths and names, flags, the exit code, the watched instance name. Each text
// has a fixed capacity; every writer cuts to it.
#pragma once
#include <plat/types.h>

#include "startup/settings.h"

#include <cstddef>

constexpr size_t kQORPathSize = 261;       // path buffers (260 characters and the terminator)
constexpr size_t kQORLoaderPathSize = 260; // the loader path (259 characters and the terminator)
constexpr size_t kQORInstanceTitleSize = 129;

struct QORHSProcessState {
  LONG exitCode;               // returned by the entry; set by script and the hand-off
  SYSTEMTIME startTime;        // local time at start
  char receivedCommandLine[2049];  // the command line as received, never changed
  char executableFileName[kQORPathSize];  // lower case file name of the executable
  char applicationName[kQORPathSize];     // the file name without its last extension
  char executableFolder[kQORPathSize];
  char executablePath[kQORPathSize];
  char tempFolder[kQORPathSize];
  char defPath[kQORPathSize];
  char logPath[kQORPathSize];
  char ipcid[kQORPathSize];
  char watchedName[kQORPathSize];         // what the process monitor watches
  char instanceName[kQORPathSize];
  char idOption[kQORPathSize];            // the id(...) option, read once at start
  char instanceCookiePath[kQORPathSize];
  char loaderPath[kQORLoaderPathSize];
  char loaderFolder[kQORPathSize];
  char loaderFileName[kQORPathSize];
  char loaderBaseName[kQORPathSize];
  char loaderClassFile[kQORPathSize];
  char loaderDefFile[kQORPathSize];
  char manifestPath[kQORPathSize];
  BOOL restart;
  BOOL logEnabled;
  BOOL naked;
  BOOL loaderEnabled;
  BOOL signedBuild;
  DWORD logSizeLimit;
  DWORD timerThreadId;
  HANDLE instanceLock;                    // closed by the fatal exit
  ULONG_PTR gdiplusToken;                 // the graphics session opened at start
  HICON largeIcon;                        // the executable's own icons
  HICON smallIcon;
  void* deviceNotification;               // device notifications of the main window
  LLListHolder* loaderDefinitions;        // the loader definitions store
};

// The process record (zero-filled before the entry runs; loader flag 1).
QORHSProcessState* QORHSProcess();
// Back to the start values (tests).
void QORHSResetProcess();

// The teardown of the process-wide state, queued with the run time's exit
// routines when start-up begins (so it runs after the entry returns, never
// after a fatal exit): the process state becomes 0x80000000, the settings and
// loader definition stores are released, the protocol table is emptied, the
// process profiler is freed and the log is closed. A second call does nothing.
void FreeMainModuleGlobals();
// Queues FreeMainModuleGlobals with the exit routines once.
void QORHSRegisterModuleTeardown();

// The package settings read from the ".def"; the password in it is wiped at
// process exit (and by QORHSResetProcess).
QORPackageSettings* QORHSPackageSettings();

// Copies src into a buffer of size bytes, cut to fit, always terminated.
void QORCopyText(char* dst, size_t size, const char* src);
// Formats a path into a buffer of size bytes. A path that does not fit is
// never cut: dst is left empty, the thread's last error is
// ERROR_FILENAME_EXCED_RANGE and the result is FALSE.
BOOL QORFormatPath(char* dst, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
