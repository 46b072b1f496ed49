// Small file and folder helpers shared by many parts: creating the folders
// above a file, copying a folder tree, name checks and the "qor:" prefix.
// (The helpers that also see files of the virtual file system live with it,
// in package/vfsfile.h.)
//
// Paths are ANSI texts of at most MAX_PATH characters. A path that begins with
// "qor:" (any case) names a file of the virtual file system or of the
// package; the helpers strip that prefix where they reach the disk.
#pragma once
#include <plat/types.h>

// Makes every missing folder above the last separator of path, top down, with
// up to 5 attempts 500 ms apart (errors 2 and 3 end at once); each failure is
// logged. 1 when the folders exist.
BOOL CreateParentDirectory(const char* path);

// Copies the files of source whose source path matches the wildcard list into
// target (made when missing); flag 1 descends into sub-folders, never through a
// symbolic link nor into a folder whose listing pattern exceeds MAX_PATH. Names
// that begin with '.' are skipped. 1 when every entry was handled.
BOOL CopyFolderTree(const char* source, const char* target, const char* wildcards, DWORD reserved, DWORD flags);

// Adds the folder's entries (names beginning with '.' skipped) to the counts and
// each full 64-bit size to the total; recursive descends, but never through a
// symbolic link. 0 when a folder cannot be listed (also one whose listing
// pattern is longer than MAX_PATH, which bounds the depth).
BOOL FolderStatistics(const char* folder, double* totalSize, DWORD* folderCount, DWORD* fileCount, BOOL recursive);

// Removes an empty folder, moving the current folder to its parent first when
// it is the folder itself. error (when given) receives 0 or the last error.
BOOL RemoveFolder(const char* path, DWORD* error);

// MoveFile; 0 for a missing or empty path.
BOOL MoveFileIfNamed(const char* existing, const char* newName);
// The target's attributes set to FILE_ATTRIBUTE_NORMAL, then MoveFile.
BOOL MoveFileResetTarget(const char* existing, const char* newName);
// The target's attributes set to FILE_ATTRIBUTE_NORMAL, then CopyFile overwriting.
BOOL CopyFileResetTarget(const char* existing, const char* newName);
// Attributes set to FILE_ATTRIBUTE_NORMAL, then DeleteFile; error receives the last error.
BOOL DeleteFileForced(const char* path, DWORD* error);

// Both paths name one existing file or folder (same device and inode; "qor:"
// removed). Letter case alone never makes two names the same.
BOOL IsSameExistingFile(const char* a, const char* b);
// The same text exactly, or IsSameExistingFile.
BOOL IsSameFileName(const char* a, const char* b);

// True when the name holds none of \ / : * ? " < > |.
BOOL IsValidFileName(const char* name);
// True when the name holds a '.'; the text after the last one goes to buffer
// (at most 260 characters and a terminator) when buffer is given.
BOOL GetFileExtension(const char* name, char* buffer);
// The last character is '\' or '/'.
BOOL HasTrailingSlash(const char* path);
// After a leading "\\", the path holds at most one backslash.
BOOL IsTopLevelPath(const char* path);
// Removes a leading "qor:" (any case) in place; true when it did.
BOOL StripQORSchemeW(WCHAR* path);
// The text after a leading "qor:" (any case), else the path itself.
const char* SkipQORScheme(const char* path);
// A drive or network path is copied unchanged; otherwise, with a base and without
// flag 0x10: flag 2 gives the base followed by the path's last backslash and what
// follows; without flag 2 the base followed by the whole path; an empty path, a
// lone backslash or flag 0x10 gives the base. output holds MAX_PATH characters
// (longer results are cut). Returns 1.
BOOL ResolveRelativePath(const char* base, const char* path, char* output, DWORD flags);
// The variable holds neither 0 nor INVALID_HANDLE_VALUE.
BOOL IsValidHandleRef(const HANDLE* handle);
