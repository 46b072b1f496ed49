// Folder services: temporary names, tree removal, listings and file age.
#include "core/file.h"
#include "core/list.h"
#include "core/log.h"
#include "core/vars.h"
#include "services/folders.h"
#include "core/fileext.h"

#include <plat/clock.h>
#include <plat/errors.h>
#include <plat/file.h>
#include <plat/find.h>
#include <plat/path.h>

#include <cstring>
#include <string>

namespace {
bool Empty(const char* s) { return !s || !*s; }

// out needs MAX_PATH + 1 bytes: longer text is cut to MAX_PATH characters and the NUL follows.
void CopyOut(char* out, const std::string& s) {
  size_t n = s.size() < MAX_PATH ? s.size() : MAX_PATH;
  std::memcpy(out, s.data(), n);
  out[n] = 0;
}

// GetFileByAge uses the zero time to mean that no file has been chosen yet.
bool IsZero(const FILETIME& t) { return t.dwLowDateTime == 0 && t.dwHighDateTime == 0; }

// Calls fn for every entry of folder whose name does not begin with '.', with its
// full path. False when the folder cannot be listed; fn returning false stops.
// A folder whose listing pattern is longer than MAX_PATH is not listed (error
// 206), which bounds every walk's depth.
template <class Fn>
bool ForEachEntry(const char* folder, Fn fn) {
  std::string pattern = std::string(folder) + "\\*";
  if (pattern.size() > MAX_PATH) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  WIN32_FIND_DATAA fd;
  HANDLE h = FindFirstFileA(pattern.c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool go = true;
  do {
    // In a do-while, continue jumps to the condition, so the next entry is still fetched. Besides
    // "." and "..", this passes over names such as ".git".
    if (fd.cFileName[0] == '.') continue;
    go = fn(std::string(folder) + "\\" + fd.cFileName, fd);
  } while (go && FindNextFileA(h, &fd));
  plat::LastErrorKeeper keep;
  FindClose(h);
  // Also true when fn stopped the walk, so a callback that fails must record that in a variable of
  // its caller.
  return true;
}
}  // namespace

// Besides finding a name, this leaves an empty file of that name on disk, because GetTempFileNameA
// creates it when its number argument is 0. The caller has to delete or reuse it.
BOOL GetTempFileName(char* out) {
  if (!out) return FALSE;
  // Room for MAX_PATH characters, the backslash added below and the NUL.
  char dir[MAX_PATH + 2] = {};
  DWORD n = GetTempPathA(MAX_PATH, dir);
  if (n == 0 || n > MAX_PATH) {
    LogPrint("GetWindowsTempPath: [FAILED] - ErrorCode: %d", static_cast<int>(GetLastError()));
    return FALSE;
  }
  while (n > 0 && dir[n - 1] == '\\') dir[--n] = 0;
  dir[n++] = '\\';
  dir[n] = 0;
  char name[MAX_PATH + 1] = {};
  if (GetTempFileNameA(dir, "QORHS", 0, name) == 0) {
    LogPrint("GetTempFileName: [FAILED] - Temporary path: \"%s\", ErrorCode: %d", dir, static_cast<int>(GetLastError()));
    return FALSE;
  }
  CopyOut(out, name);
  return TRUE;
}

BOOL GetTemporaryFolderName(char* out) {
  if (!out) return FALSE;
  // Temporary names are cheap; a folder that cannot be made 100 times in a row
  // will not be made by the next try either.
  for (int tries = 0; tries < 100; ++tries) {
    if (!GetTempFileName(out)) return FALSE;
    DeleteFileExt(out, nullptr);
    // "QOR1A2B.tmp" becomes "QOR1A2B", a name the temporary file did not reserve. It may already
    // exist; CreateDirectoryA then fails and the loop tries another, so success means a new
    // folder.
    if (char* dot = std::strrchr(out, '.')) *dot = 0;
    if (CreateDirectoryA(out, nullptr)) return TRUE;
    LogPrint("GetTemporaryFolderName: [FAILED] - Temporary path: \"%s\", ErrorCode: %d", out,
             static_cast<int>(GetLastError()));
  }
  return FALSE;
}

// Empties the folder depth first but leaves the folder itself, which the caller removes: the
// recursion below for subfolders, RemoveDirectoryTree for the top one.
BOOL RemoveDirectoryTreeWorker(const char* path, const char* filter) {
  if (Empty(path)) return FALSE;
  // The guard counts the separators of the resolved path, so ".." cannot walk it
  // back up to a drive root or a top-level folder.
  std::string p = path;
  for (char& c : p)
    if (c == '/') c = '\\';
  char canon[MAX_PATH + 1];
  if (!PathCanonicalizeA(canon, p.c_str())) canon[0] = 0;
  const char* q = canon;
  if (q[0] == '\\' && q[1] == '\\') q += 2;
  int separators = 0;
  for (; *q; ++q) separators += *q == '\\';
  // "C:\a\b" has two separators and passes; "C:\a" has one and is refused, as is "C:\a\", whose
  // second only ends the path. For "\\srv\share\x" the leading pair is not counted, leaving two. A
  // path that cannot be resolved counts zero and is refused.
  if (separators < 2 || (canon[0] && canon[std::strlen(canon) - 1] == '\\' && separators < 3)) {
    LogPrint("RemoveDirectoryTreeWorker: Access Denied to remove \"%s\"", path);
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  bool filtered = !Empty(filter);
  bool failed = false;
  bool listed = ForEachEntry(path, [&](const std::string& full, const WIN32_FIND_DATAA& fd) {
    // The filter is tested on folders too, so one that does not match is kept with everything in
    // it.
    if (!MatchWildcardList(filter, full.c_str(), 0)) return true;
    bool folder = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
    if (folder) {
      if (!RemoveDirectoryTreeWorker(full.c_str(), filter)) return true;
      DWORD error = 0;
      if (RemoveDirectoryExt(&error, full.c_str())) return true;
      // With a filter, files that did not match may remain in the subfolder, so "not empty" is
      // expected here and is no failure.
      if (filtered && error == ERROR_DIR_NOT_EMPTY) return true;
      failed = true;
      return false;
    }
    // Files, and links (never followed).
    if (!DeleteFileExt(full.c_str(), nullptr)) {
      failed = true;
      return false;
    }
    return true;
  });
  return (listed && !failed) ? TRUE : FALSE;
}

BOOL RemoveDirectoryTree(const char* path, const char* filter, DirectoryTreeCallbackArgs* args) {
  (void)args;
  if (Empty(path)) return FALSE;
  if (!RemoveDirectoryTreeWorker(path, filter)) return FALSE;
  return RemoveDirectoryExt(nullptr, path);
}

// A folder is inserted before its contents are walked. Only the top folder decides the result; a
// subfolder that cannot be listed is passed over.
BOOL EnumFolderEntries(const char* folder, LLList* list, BOOL recursive) {
  if (Empty(folder) || !list) return FALSE;
  bool listed = ForEachEntry(folder, [&](const std::string& full, const WIN32_FIND_DATAA& fd) {
    bool dir = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    std::string item = (dir ? "folder://" : "file://") + full;
    LLListInsertString(list, item.c_str(), 0x7FFFFFFF, nullptr, nullptr, LLITEM_TEXT);
    // Links to folders are listed but not entered, so a link back to a parent cannot cause endless
    // recursion.
    if (dir && recursive && !(fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
      EnumFolderEntries(full.c_str(), list, recursive);
    return true;
  });
  return listed ? TRUE : FALSE;
}

// Picks a file by creation time: flag 2 the oldest, flag 4 the newest, neither the first one met;
// flag 1 includes subfolders. time and out carry the best choice so far through the recursion.
// When nothing matches, the result is still TRUE, with time zero and out untouched.
BOOL GetFileByAge(const char* folder, const char* filter, FILETIME* time, char* out, DWORD flags) {
  if (Empty(folder) || !time || !out) return FALSE;
  // The top bit marks a recursive call, which must keep the choice made so far instead of starting
  // afresh.
  if (!(flags & 0x80000000u)) *time = FILETIME{0, 0};
  bool listed = ForEachEntry(folder, [&](const std::string& full, const WIN32_FIND_DATAA& fd) {
    if (!MatchWildcardList(filter, full.c_str(), 0)) return true;
    if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      if ((flags & 1) && !(fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        GetFileByAge(full.c_str(), filter, time, out, flags | 0x80000000u);
      return true;
    }
    // The first match is taken unconditionally, giving later ones something to compare with. Flag
    // 2 wins if both 2 and 4 are set, and on equal times the earlier find stays.
    bool take = IsZero(*time);
    if (!take && (flags & 2))
      take = CompareFileTime(&fd.ftCreationTime, time) == -1;
    else if (!take && (flags & 4))
      take = CompareFileTime(&fd.ftCreationTime, time) == 1;
    if (take) {
      *time = fd.ftCreationTime;
      CopyOut(out, full);
    }
    return true;
  });
  return listed ? TRUE : FALSE;
}
