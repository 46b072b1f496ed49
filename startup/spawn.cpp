// Starting a program through the platform's process call.
#include "startup/spawn.h"

#include <plat/errors.h>
#include <plat/file.h>
#include <plat/handles.h>
#include <plat/process.h>
#include <plat/wait.h>

#include <string>

BOOL QORSpawnProcess(const char* path, BOOL wait, DWORD* exitCode) {
  if (exitCode) *exitCode = 0;
  if (!path || !*path) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  DWORD attributes = GetFileAttributesA(path);
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  plat::MarkExecutable(path);  // an extracted file is written without the right to run
  // The path is the program and its only argument: no command line is split.
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessA(path, nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return FALSE;
  CloseHandle(pi.hThread);
  if (!wait) {
    CloseHandle(pi.hProcess);  // the platform reaps the program when it ends
    return TRUE;
  }
  DWORD code = 0;
  BOOL ok = WaitForSingleObject(pi.hProcess, INFINITE) == WAIT_OBJECT_0 && GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  if (ok && exitCode) *exitCode = code;
  return ok;
}
