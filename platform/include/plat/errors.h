// Windows error numbers and the per-thread last error.
// The last error is a thread_local DWORD of its own, never errno.
#pragma once
#include <plat/types.h>

#define ERROR_SUCCESS 0u
#define NO_ERROR 0u
#define ERROR_INVALID_FUNCTION 1u
#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_PATH_NOT_FOUND 3u
#define ERROR_TOO_MANY_OPEN_FILES 4u
#define ERROR_ACCESS_DENIED 5u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_INVALID_DATA 13u
#define ERROR_OUTOFMEMORY 14u
#define ERROR_NOT_SAME_DEVICE 17u
#define ERROR_NO_MORE_FILES 18u
#define ERROR_WRITE_PROTECT 19u
#define ERROR_WRITE_FAULT 29u
#define ERROR_GEN_FAILURE 31u
#define ERROR_SHARING_VIOLATION 32u
#define ERROR_LOCK_VIOLATION 33u
#define ERROR_HANDLE_EOF 38u
#define ERROR_NOT_SUPPORTED 50u
#define ERROR_BAD_NETPATH 53u
#define ERROR_FILE_EXISTS 80u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_BROKEN_PIPE 109u
#define ERROR_OPEN_FAILED 110u
#define ERROR_BUFFER_OVERFLOW 111u
#define ERROR_DISK_FULL 112u
#define ERROR_CALL_NOT_IMPLEMENTED 120u
#define ERROR_SEM_TIMEOUT 121u
#define ERROR_INSUFFICIENT_BUFFER 122u
#define ERROR_INVALID_NAME 123u
#define ERROR_MOD_NOT_FOUND 126u
#define ERROR_PROC_NOT_FOUND 127u
#define ERROR_WAIT_NO_CHILDREN 128u
#define ERROR_NEGATIVE_SEEK 131u
#define ERROR_DIR_NOT_EMPTY 145u
#define ERROR_ALREADY_EXISTS 183u
#define ERROR_BAD_EXE_FORMAT 193u
#define ERROR_ENVVAR_NOT_FOUND 203u
#define ERROR_FILENAME_EXCED_RANGE 206u
#define ERROR_FILE_TOO_LARGE 223u
#define ERROR_PIPE_BUSY 231u
#define ERROR_NO_DATA 232u
#define ERROR_PIPE_NOT_CONNECTED 233u
#define ERROR_MORE_DATA 234u
#define WAIT_TIMEOUT 258u
#define ERROR_NO_MORE_ITEMS 259u
#define STILL_ACTIVE 259u
#define ERROR_DIRECTORY 267u
#define ERROR_NOT_OWNER 288u
#define ERROR_MR_MID_NOT_FOUND 317u
#define ERROR_PIPE_CONNECTED 535u
#define ERROR_OPERATION_ABORTED 995u
#define ERROR_IO_PENDING 997u
#define ERROR_KEY_DELETED 1018u
#define ERROR_NO_UNICODE_TRANSLATION 1113u
#define ERROR_INVALID_PRINTER_NAME 1801u
#define ERROR_IO_DEVICE 1117u
#define ERROR_NO_ASSOCIATION 1155u
#define ERROR_CLASS_ALREADY_EXISTS 1410u
#define ERROR_CONTROL_ID_NOT_FOUND 1421u
#define ERROR_TIMEOUT 1460u
#define ERROR_RESOURCE_DATA_NOT_FOUND 1812u
#define ERROR_RESOURCE_TYPE_NOT_FOUND 1813u
#define ERROR_RESOURCE_NAME_NOT_FOUND 1814u
#define ERROR_RESOURCE_LANG_NOT_FOUND 1815u
#define ERROR_CANT_RESOLVE_FILENAME 1921u

#define HRESULT_FROM_WIN32(x) \
  (static_cast<HRESULT>(x) <= 0 ? static_cast<HRESULT>(x) \
                                : static_cast<HRESULT>((static_cast<DWORD>(x) & 0x0000FFFFu) | 0x80070000u))

DWORD GetLastError();
void SetLastError(DWORD err);

namespace plat {
// The kind of call whose errno is being mapped; a few numbers differ by kind.
enum class ErrOp { Generic, Open, Create, Directory, RemoveDirectory, Rename, Find, Pipe, PipeWrite, Process, Map };
// Maps an errno value, read right after the failing call, to a Windows error number.
DWORD WinErrorFromErrno(int err, ErrOp op = ErrOp::Generic);
// Sets the last error from errno and returns the Windows number.
DWORD SetLastErrorFromErrno(int err, ErrOp op = ErrOp::Generic);
// As WinErrorFromErrno, and for ENOENT from Open/Create/Find/Rename/Directory it looks
// at the Linux path: 3 (path not found) when a folder on the way is missing, else 2.
DWORD WinErrorFromErrnoAt(int err, ErrOp op, const char* linuxPath);

// Saves the last error on construction and restores it on destruction, so
// platform internals (logging, allocation) never disturb a caller's error.
class LastErrorKeeper {
 public:
  LastErrorKeeper() : saved_(GetLastError()) {}
  ~LastErrorKeeper() { SetLastError(saved_); }
  LastErrorKeeper(const LastErrorKeeper&) = delete;
  LastErrorKeeper& operator=(const LastErrorKeeper&) = delete;

 private:
  DWORD saved_;
};
}  // namespace plat

#include <cstdarg>

#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100u
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200u
#define FORMAT_MESSAGE_FROM_STRING 0x00000400u
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800u
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000u
#define FORMAT_MESSAGE_ARGUMENT_ARRAY 0x00002000u
#define FORMAT_MESSAGE_MAX_WIDTH_MASK 0x000000FFu

// Only FORMAT_MESSAGE_FROM_SYSTEM (with IGNORE_INSERTS and ALLOCATE_BUFFER) is offered:
// English texts, each ending in ".\r\n", for the Windows numbers in this header and the
// common HRESULTs; an HRESULT_FROM_WIN32 value answers the Win32 text. Language is ignored.
// Unknown number: 0 with 317. Other sources: 0 with 87. A short buffer: 0 with 122.
// ALLOCATE_BUFFER treats buffer as a char** / WCHAR** and allocates with LocalAlloc.
DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPSTR buffer, DWORD size,
                     va_list* args);
DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPWSTR buffer, DWORD size,
                     va_list* args);

namespace plat {
// The system text for a Windows error number or HRESULT, ending in ".\r\n" as
// FormatMessage gives it, or null when none is known.
const char* SystemMessageText(DWORD messageId);
}  // namespace plat
