// Plain pipe-client routines (see pipe_client.h).
#include "services/pipe_client.h"

#include "core/log.h"
#include "package/vfs.h"
#include "services/ipc_message.h"

#include <plat/errors.h>
#include <plat/file.h>
#include <plat/pipe.h>

#include <plat/crt.h>

#include <string>

HANDLE GetPipeHandle(const char* name) {
  if (name == nullptr) return nullptr;
  const char* open = _strnicmp(name, "qor:", 4) == 0 ? name + 4 : name;
  for (int busy = 0;;) {
    HANDLE h = plat::pipe::OpenClient(open, GENERIC_READ | GENERIC_WRITE);
    if (h != INVALID_HANDLE_VALUE && h != nullptr) return h;
    const DWORD error = GetLastError();
    if (error != ERROR_PIPE_BUSY) {
      LogPrint("GetPipeHandle: \"%s\", Error: %d", name, static_cast<int>(error));
      return nullptr;
    }
    // The count is tested before the wait, so eleven opens have at most ten waits of 100 ms
    // between them, about one second. The result of the wait is not needed, since the next open
    // shows whether an instance was free.
    if (++busy >= 11) {
      LogPrint("GetPipeHandle: \"%s\", TimeOut: %d", name, static_cast<int>(error));
      return nullptr;
    }
    WaitNamedPipeA(open, 100);
  }
}

BOOL SendToPipe(HANDLE pipe, const char* text) {
  if (IsVFSHandle(pipe)) {
    // Set before the log line, which reads the code back through GetLastError.
    SetLastError(ERROR_INVALID_HANDLE);
    LogPrint("SendToPipe: %08X, Error: %d", static_cast<unsigned>(reinterpret_cast<UINT_PTR>(pipe)),
             static_cast<int>(GetLastError()));
    return FALSE;
  }
  // Null text is sent as an empty write. The length below is in bytes, so "ab" goes out as 4.
  const std::u16string wide = AnsiToWideStd(text != nullptr ? text : "");
  DWORD written = 0;
  if (!plat::pipe::Write(pipe, wide.data(), static_cast<DWORD>(wide.size() * sizeof(char16_t)), &written)) {
    LogPrint("SendToPipe: %08X, Error: %d", static_cast<unsigned>(reinterpret_cast<UINT_PTR>(pipe)),
             static_cast<int>(GetLastError()));
    return FALSE;
  }
  return TRUE;
}
