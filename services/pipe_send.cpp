// Pipe text send.
#include "services/pipe_send.h"

#include <plat/errors.h>
#include <plat/file.h>
#include <plat/pipe.h>

#include <cstdio>
#include <cstring>
#include <string>

HANDLE IPCMsgOpenPipe(const char* name, DWORD maxWaits) {
  if (name == nullptr || name[0] == '\0') {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  std::string path = std::string("\\\\.\\pipe\\") + name;
  DWORD waits = 0;
  for (;;) {
    HANDLE h = plat::pipe::OpenClient(path.c_str(), GENERIC_READ | GENERIC_WRITE);
    if (h != INVALID_HANDLE_VALUE) return h;
    DWORD err = GetLastError();
    // Only a busy pipe is worth a wait. With maxWaits at 300 there are up to 301 opens and about
    // 30 seconds of waiting.
    if (err != ERROR_PIPE_BUSY || waits >= maxWaits) return INVALID_HANDLE_VALUE;
    ++waits;
    // A time-out goes round to another open and uses up one wait. Success is no promise either, as
    // another client may take the free instance first.
    if (!WaitNamedPipeA(path.c_str(), 100) && GetLastError() == ERROR_FILE_NOT_FOUND) {
      return INVALID_HANDLE_VALUE;  // the server went away meanwhile
    }
  }
}

DWORD PipeWriteText(HANDLE pipe, const char* text) {
  DWORD written = 0;
  DWORD length = text != nullptr ? static_cast<DWORD>(std::strlen(text)) : 0;
  return plat::pipe::Write(pipe, text, length, &written) ? kIPCSendOk : kIPCSendWriteFailed;
}

DWORD IPCMsgSendText(const char* text, const char* name) {
  HANDLE pipe = IPCMsgOpenPipe(name);
  if (pipe == nullptr || pipe == INVALID_HANDLE_VALUE) return kIPCSendNoPipe;
  // A client handle starts in byte-read mode. The switch fails on a pipe that is not of message
  // type, so nothing is written to such a pipe.
  DWORD mode = PIPE_READMODE_MESSAGE;
  if (!SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr)) {
    CloseHandle(pipe);
    return kIPCSendNoMessageMode;
  }
  DWORD result = PipeWriteText(pipe, text);
  CloseHandle(pipe);
  return result;
}
