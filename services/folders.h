// Folder services: temporary names, tree removal, listings and file age.
//
// All answer 1 for success and 0 for failure, with the platform's last error
// kept for the caller.
#pragma once
#include "core/heap.h"

#include <plat/types.h>

struct LLList;

// What a folder-tree removal carries for its caller: a word, the calling
// container window, a text and the member's third argument as text. The
// removal passes it along without reading it. Both texts start empty; the
// record frees the argument's text, then the first text.
struct DirectoryTreeCallbackArgs {
  DWORD value = 0;
  HWND window = nullptr;
  HeapBuffer text;
  HeapBuffer argument;

  DirectoryTreeCallbackArgs() = default;
  ~DirectoryTreeCallbackArgs() {
    argument.Free();
    text.Free();
  }
  DirectoryTreeCallbackArgs(const DirectoryTreeCallbackArgs&) = delete;
  DirectoryTreeCallbackArgs& operator=(const DirectoryTreeCallbackArgs&) = delete;
};

// A new empty temporary file "QOR<hex>.TMP" in the temporary folder (out: 260 characters).
BOOL GetTempFileName(char* out);
// A new empty temporary folder (out: 260 characters).
BOOL GetTemporaryFolderName(char* out);
// Removes the matching contents of a folder and then the folder itself; the
// caller's record goes along unread.
BOOL RemoveDirectoryTree(const char* path, const char* filter, DirectoryTreeCallbackArgs* args = nullptr);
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
// Fills out (MAX_PATH characters, cleared first) with special folder id: 1-12
// and 16-23 from the shell, else from the registry value that names it; 13 and
// 14 the temporary folder without its trailing backslash; 15 the virtual store
// of program files; 255 and 256 the Windows and system folders. Answers 1 (the
// length for 255 and 256), or 0 for an unknown id or a folder neither source
// yields.
DWORD GetSpecialFolderPath(DWORD id, char* out);
