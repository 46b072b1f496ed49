// Folder services: temporary names, tree removal, listings and file age.
//
// All answer 1 for success and 0 for failure, with the platform's last error
// kept for the caller.
#pragma once
#include <plat/types.h>

struct LLList;

// A new empty temporary file "QOR<hex>.TMP" in the temporary folder (out: 260 characters).
BOOL GetTempFileName(char* out);
// A new empty temporary folder (out: 260 characters).
BOOL GetTemporaryFolderName(char* out);
// Removes the matching contents of a folder and then the folder itself.
BOOL RemoveDirectoryTree(const char* path, const char* filter);
// Removes the matching contents, recursively; refuses (error 5) a path with fewer
// than two backslashes once "." and ".." are resolved. Symbolic links are removed,
// never followed.
BOOL RemoveDirectoryTreeWorker(const char* path, const char* filter);
// Appends "folder://<folder>\<name>" or "file://<folder>\<name>" per entry
// (dot names skipped) at the list's tail; recursive descends after each folder's item.
BOOL EnumFolderEntries(const char* folder, LLList* list, BOOL recursive);
// The matching file with the oldest (flag 2) or newest (flag 4) creation time;
// flag 1 descends into matching folders. out holds 261 characters.
BOOL GetFileByAge(const char* folder, const char* filter, FILETIME* time, char* out, DWORD flags);
