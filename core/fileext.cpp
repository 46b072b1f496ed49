// Retrying file-system wrappers.
#include "core/fileext.h"

#include "core/file.h"
#include "core/log.h"

#include <plat/thread.h>
#include <plat/errors.h>
#include <plat/file.h>
#include <plat/handles.h>

#include <cstring>
#include <functional>
#include <string>
#include <plat/crt.h>

namespace {
// Wraps the platform's move, copy, delete and folder calls so that a passing failure, such as a
// file briefly held by another program, gets more tries. The wrappers check their arguments, then
// hand a closure and a log heading to Retry, which owns the loop, the log lines and the final last
// error. Opening a file has a loop of its own, because it yields a handle and can be told not to
// retry. Closing makes a single attempt.
constexpr int kAttempts = 5;
// Five attempts have four pauses between them, so a call that keeps failing blocks its thread for
// at least about 2000 ms.
constexpr DWORD kDelayMs = 500;

bool Empty(const char* s) { return !s || !*s; }

// The retry loop shared by the wrappers. names is the line's head, "Op: \"a\"" or
// "Op: \"a\" to \"b\""; tail goes after the first "Failed (%d)" line.
BOOL Retry(const std::function<BOOL()>& attempt, const std::string& head, const char* tail = "") {
  DWORD error = 0;
  for (int i = 1; i <= kAttempts; ++i) {
    // The pause comes before a repeat, so a first success costs no delay and the last failure is
    // reported without waiting.
    if (i > 1) Sleep(kDelayMs);
    if (attempt()) return TRUE;
    // Read straight after the attempt, before logging can change it.
    error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
      LogPrint("%s - Failed (%d)%s", head.c_str(), static_cast<int>(error), tail);
      SetLastError(error);
      return FALSE;
    }
    LogPrint("%s - Failed (%d) - Retrying in %d ms", head.c_str(), static_cast<int>(error), static_cast<int>(kDelayMs));
  }
  LogPrint("%s - Failed - Error %d", head.c_str(), static_cast<int>(error));
  // Put back because LogPrint may have changed the last error since the attempt.
  SetLastError(error);
  return FALSE;
}

std::string Head(const char* op, const char* a) { return std::string(op) + ": \"" + a + "\""; }
std::string Head(const char* op, const char* a, const char* b) {
  return std::string(op) + ": \"" + a + "\" to \"" + b + "\"";
}
}  // namespace

BOOL MoveFileExt(const char* source, const char* destination) {
  if (Empty(source) || Empty(destination)) return FALSE;
  // Must come before the closure, which would otherwise reset the attributes of the very file
  // being kept.
  if (IsSameFileName(source, destination)) return TRUE;
  return Retry(
      [&] {
        // The result is ignored, as the destination may well not exist; Retry judges by the move
        // alone.
        SetFileAttributesA(destination, FILE_ATTRIBUTE_NORMAL);
        return MoveFileA(source, destination);
      },
      Head("MoveFileExt", source, destination));
}

BOOL CopyFileExt(const char* source, const char* destination) {
  if (Empty(source) || Empty(destination)) return FALSE;
  if (IsSameFileName(source, destination)) return TRUE;
  return Retry(
      [&] {
        // Overwriting a read-only file would be refused, so its attributes are reset first.
        SetFileAttributesA(destination, FILE_ATTRIBUTE_NORMAL);
        return CopyFileA(source, destination, FALSE);
      },
      Head("CopyFileExt", source, destination));
}

BOOL MoveDirectoryExt(const char* source, const char* destination) {
  if (Empty(destination)) return FALSE;
  if (source && IsSameFileName(source, destination)) return TRUE;
  // Null becomes "" because both the closure and Head read through the pointer.
  const char* src = source ? source : "";
  return Retry(
      [&]() -> BOOL {
        if (!*src) {
          // This code is not one of the two that end Retry early, so an empty source runs through
          // all five attempts and their pauses.
          SetLastError(ERROR_INVALID_PARAMETER);
          return FALSE;
        }
        return MoveFileA(src, destination);
      },
      Head("MoveDirectoryExt", src, destination));
}

BOOL DeleteFileExt(const char* path, DWORD* error) {
  if (Empty(path)) return FALSE;
  return Retry(
      [&] {
        SetFileAttributesA(path, FILE_ATTRIBUTE_NORMAL);
        BOOL ok = DeleteFileA(path);
        // Rewritten on each attempt: two failures followed by a success leave 0. An empty path
        // returns earlier and leaves it untouched.
        if (error) *error = ok ? 0 : GetLastError();
        return ok;
      },
      Head("DeleteFileExt", path), " ");
}

BOOL RemoveDirectoryExt(DWORD* error, const char* path) {
  if (Empty(path)) return FALSE;
  // Retry looks at the platform's last error, not at *error, so RemoveFolder has to leave both
  // meaningful.
  return Retry([&] { return RemoveFolder(path, error); }, Head("RemoveDirectoryExt", path));
}

BOOL CreateDirectoryExt(const char* path) {
  if (Empty(path)) return FALSE;
  const char* p = SkipQORScheme(path);
  DWORD existing = GetFileAttributesA(p);
  if (existing != INVALID_FILE_ATTRIBUTES && (existing & FILE_ATTRIBUTE_DIRECTORY)) return TRUE;
  return Retry(
      [&]() -> BOOL {
        if (CreateDirectoryA(p, nullptr)) return TRUE;
        // Saved before the attribute test below, which can overwrite it.
        DWORD e = GetLastError();
        // A folder that exists (a relative path the attribute test does not take) is there.
        DWORD a = GetFileAttributesA(p);
        // Also covers a folder that someone else made after the first test. A plain file of that
        // name lacks the directory bit and stays a failure.
        if (e == ERROR_ALREADY_EXISTS && a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) return TRUE;
        SetLastError(e);
        return FALSE;
      },
      Head("CreateDirectoryExt", path));
}

HANDLE CreateDiskFileExt(const char* path, DWORD access, DWORD share, DWORD disposition, DWORD flags, BOOL retry) {
  if (Empty(path)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  const char* disk = SkipQORScheme(path);
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (attempt > 1) Sleep(kDelayMs);
    HANDLE h = CreateFileA(disk, access, share, nullptr, disposition, flags, nullptr);
    if (h != INVALID_HANDLE_VALUE) return h;
    DWORD error = GetLastError();
    // Without retry the first failure is final, whatever its code.
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || !retry) {
      LogPrint("@CreateFileExt: \"%s\" - Failed (%d)", path, static_cast<int>(error));
      SetLastError(error);
      return INVALID_HANDLE_VALUE;
    }
    LogPrint("@CreateFileExt: \"%s\" - Failed (%d) - Retrying in %d ms", path, static_cast<int>(error),
             static_cast<int>(kDelayMs));
    // Restored after logging, so that after the fifth failure the caller still finds the
    // platform's code.
    SetLastError(error);
  }
  return INVALID_HANDLE_VALUE;
}

BOOL CloseFileHandle(HANDLE* file) {
  if (!file || *file == nullptr || *file == INVALID_HANDLE_VALUE) return FALSE;
  // Emptying the variable first keeps a second call from closing a handle value the system has
  // since given to something else.
  HANDLE h = *file;
  *file = INVALID_HANDLE_VALUE;
  return CloseHandle(h);
}
