// Retrying file-system wrappers.
//
// The wrappers make up to 5 attempts 500 ms apart (on the platform clock),
// stop at once on errors 2 and 3, and write one log line per failed attempt
// under their own name. All answer 1 for success and 0 for failure, with the
// platform's last error kept for the caller.
#pragma once
#include <plat/types.h>

// The same name, or one file under two names (same device and inode): 1
// without a call. Each attempt resets the destination's
// attributes to FILE_ATTRIBUTE_NORMAL and moves.
BOOL MoveFileExt(const char* source, const char* destination);
// The same file: 1. Each attempt resets the destination's attributes and copies, overwriting.
BOOL CopyFileExt(const char* source, const char* destination);
// Moves a folder; an empty source counts as a failed attempt; attributes are not touched.
BOOL MoveDirectoryExt(const char* source, const char* destination);
// Each attempt resets the file's attributes (so read-only files go too) and deletes;
// error (when given) receives the last error.
BOOL DeleteFileExt(const char* path, DWORD* error);
// Removes one empty folder, first moving the current folder out of it.
BOOL RemoveDirectoryExt(DWORD* error, const char* path);
// 1 at once for an existing folder (path without "qor:"); no parent folders are made.
BOOL CreateDirectoryExt(const char* path);

// Opens a disk file ("qor:" removed) with CreateFileA; with retry, up to 5
// attempts 500 ms apart for errors other than 2 and 3, each failure logged as
// "@CreateFileExt". INVALID_HANDLE_VALUE with the last error on failure.
HANDLE CreateDiskFileExt(const char* path, DWORD access, DWORD share, DWORD disposition, DWORD flags, BOOL retry);
// Null, or a variable holding 0 or INVALID_HANDLE_VALUE: 0. Otherwise the
// variable is set to INVALID_HANDLE_VALUE, then CloseHandle runs.
BOOL CloseFileHandle(HANDLE* file);
