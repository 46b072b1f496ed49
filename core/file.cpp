// File and folder helpers.
#include "core/file.h"

#include "core/fileext.h"
#include "core/heap.h"
#include "core/log.h"
#include "core/vars.h"

#include <plat/thread.h>
#include <plat/file.h>
#include <plat/find.h>
#include <plat/handles.h>
#include <plat/heap.h>
#include <plat/path.h>
#include <plat/volume.h>

#include <cctype>
#include <cstring>
#include <string>
#include <plat/crt.h>

namespace {
// Five attempts have four pauses between them, so a persistent failure blocks the calling thread
// for about two seconds.
constexpr int kAttempts = 5;
constexpr DWORD kRetryDelayMs = 500;


bool Empty(const char* s) { return !s || !*s; }
bool IsSep(char c) { return c == '\\' || c == '/'; }

bool IsFolder(const char* path) {
  DWORD a = GetFileAttributesA(path);
  // INVALID_FILE_ATTRIBUTES has every bit set, so without the first test a missing path would
  // count as a folder.
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// A drive path ("C:...") or a network path (two separators).
bool IsDriveOrNetworkPath(const char* p) {
  if (Empty(p)) return false;
  // The cast keeps isalpha defined for non-ASCII characters. Reading p[1] is fine because p[0] is
  // known not to be the terminator.
  if (std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':') return true;
  return IsSep(p[0]) && IsSep(p[1]);
}

// One attempt at one folder (the callers retry as a whole); an existing folder is there.
bool MakeFolder(const char* path) {
  // Checked first because CreateDirectory fails for a folder that already exists.
  if (IsFolder(path)) return true;
  return CreateDirectoryA(path, nullptr) != FALSE;
}

// Makes each missing folder above the last separator, top down. False with the
// last error of the failing creation.
bool CreateFoldersAbove(const std::string& path) {
  // start is the first character after the root, so the root itself is not created. For
  // "C:\a\b\f.txt" it is 3, and the loop makes "C:\a" and then "C:\a\b"; the part after the last
  // separator is left alone.
  size_t start = 0;
  if (path.size() >= 2 && IsSep(path[0]) && IsSep(path[1])) {
    // Network path: the server and share components are never created.
    size_t p = path.find_first_of("\\/", 2);
    if (p == std::string::npos) return true;
    p = path.find_first_of("\\/", p + 1);
    if (p == std::string::npos) return true;
    // For "\\srv\share\a\f.txt" this is the position of "a", so the first folder made is
    // "\\srv\share\a".
    start = p + 1;
  } else {
    size_t p = path.find_first_of("\\/");
    if (p == std::string::npos) return true;
    start = p + 1;
  }
  size_t last = path.find_last_of("\\/");
  if (last == std::string::npos || last < start) return true;  // nothing above to create
  for (size_t p = path.find_first_of("\\/", start); p != std::string::npos && p <= last;
       p = path.find_first_of("\\/", p + 1)) {
    std::string prefix = path.substr(0, p);
    if (prefix.empty() || IsSep(prefix.back())) continue;  // a doubled separator
    if (IsFolder(prefix.c_str())) continue;
    if (!MakeFolder(prefix.c_str())) return false;
  }
  return true;
}
}  // namespace

const char* SkipQORScheme(const char* path) {
  // The result points into the caller's text and lives only as long as that does. Null comes back
  // as null.
  if (path && _strnicmp(path, "qor:", 4) == 0) return path + 4;
  return path;
}

BOOL StripQORSchemeW(WCHAR* path) {
  if (!path) return FALSE;
  const char* q = "qor:";
  for (int i = 0; i < 4; ++i) {
    WCHAR c = path[i];
    if (c >= u'A' && c <= u'Z') c = static_cast<WCHAR>(c + 32);
    // Stopping at the first difference also keeps the loop inside a text shorter than four
    // characters, since its terminator matches nothing in the prefix.
    if (c != static_cast<WCHAR>(q[i])) return FALSE;
  }
  WCHAR* d = path;
  // Copies forward, which is right for overlapping text because the target lies before the source.
  // The terminator is moved too.
  for (WCHAR* s = path + 4;; ++s, ++d) {
    *d = *s;
    if (!*s) break;
  }
  return TRUE;
}

BOOL CreateParentDirectory(const char* path) {
  if (Empty(path)) return FALSE;
  // If the whole path already names a folder, the folders above it must exist as well, so there is
  // nothing to do.
  if (IsFolder(SkipQORScheme(path))) return TRUE;
  std::string p = SkipQORScheme(path);
  DWORD error = 0;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (attempt > 1) Sleep(kRetryDelayMs);
    // Each attempt starts again from the top, but folders made earlier are found and skipped. That
    // also settles a race: if another process makes the folder first, the next attempt sees it.
    if (CreateFoldersAbove(p)) return TRUE;
    // Saved at once because the logging below may change the last error; it is put back before a
    // failing return.
    error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
      LogPrint("CreateParentDirectory: \"%s\" - Failed (%d)", path, static_cast<int>(error));
      SetLastError(error);
      return FALSE;
    }
    LogPrint("CreateParentDirectory: \"%s\" - Failed (%d) - Retrying in %d ms", path, static_cast<int>(error),
             static_cast<int>(kRetryDelayMs));
  }
  LogPrint("CreateParentDirectory: \"%s\" - Failed - Error %d", path, static_cast<int>(error));
  SetLastError(error);
  return FALSE;
}

BOOL CopyFolderTree(const char* source, const char* target, const char* wildcards, DWORD reserved, DWORD flags) {
  if (Empty(source) || Empty(target)) return FALSE;
  // Runs at each level of the recursion, so a sub-folder is made in the target even when none of
  // its files match the wildcards.
  if (!IsFolder(target) && !CreateDirectoryExt(target)) return FALSE;
  std::string pattern = std::string(source) + "\\*";
  if (pattern.size() > MAX_PATH) {  // bounds the walk's depth
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return FALSE;
  }
  WIN32_FIND_DATAA fd;
  HANDLE find = FindFirstFileA(pattern.c_str(), &fd);
  if (find == INVALID_HANDLE_VALUE) return FALSE;
  BOOL result = TRUE;
  std::string dst = target;
  if (dst.back() != '\\') dst += '\\';
  do {
    // Skips "." and "..", which would otherwise lead the recursion back into the same folder or
    // its parent.
    if (fd.cFileName[0] == '.') continue;
    std::string from = std::string(source) + "\\" + fd.cFileName;
    std::string to = dst + fd.cFileName;
    if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      // A linked folder is not entered: a link may lead back up.
      if (!(flags & 1) || (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) continue;
      if (!CopyFolderTree(from.c_str(), to.c_str(), wildcards, reserved, flags)) {
        // The first failure ends the walk at every level. Files already copied stay in the target.
        result = FALSE;
        break;
      }
      continue;
    }
    // The list is matched against the full source path, not the bare name, so a pattern has to
    // allow for the folders in front.
    if (!MatchWildcardList(wildcards, from.c_str(), 0)) continue;
    if (!CreateParentDirectory(to.c_str()) || !CopyFileExt(from.c_str(), to.c_str())) {
      result = FALSE;
      break;
    }
  } while (FindNextFileA(find, &fd));
  plat::LastErrorKeeper keep;
  FindClose(find);
  return result;
}

BOOL FolderStatistics(const char* folder, double* totalSize, DWORD* folderCount, DWORD* fileCount, BOOL recursive) {
  if (Empty(folder)) return FALSE;
  std::string pattern = std::string(folder) + "\\*";
  if (pattern.size() > MAX_PATH) {  // bounds the walk's depth
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return FALSE;
  }
  WIN32_FIND_DATAA fd;
  HANDLE find = FindFirstFileA(pattern.c_str(), &fd);
  if (find == INVALID_HANDLE_VALUE) return FALSE;
  BOOL result = TRUE;
  do {
    if (fd.cFileName[0] == '.') continue;
    // Adds to what the caller passed in, so the totals must be set to zero before the outermost
    // call. After a failure they hold what was counted so far. The two halves form one 64-bit
    // size: high 1 and low 5 give 4294967301.
    if (totalSize)
      *totalSize += static_cast<double>((static_cast<ULONGLONG>(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow);
    if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      if (folderCount) ++*folderCount;
      // A linked folder counts but is not entered: a link may lead back up.
      if (recursive && !(fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        std::string sub = std::string(folder) + "\\" + fd.cFileName;
        if (!FolderStatistics(sub.c_str(), totalSize, folderCount, fileCount, recursive)) {
          result = FALSE;
          break;
        }
      }
    } else if (fileCount) {
      ++*fileCount;
    }
  } while (FindNextFileA(find, &fd));
  plat::LastErrorKeeper keep;
  FindClose(find);
  return result;
}

BOOL RemoveFolder(const char* path, DWORD* error) {
  if (Empty(path)) {
    if (error) *error = ERROR_PATH_NOT_FOUND;
    return FALSE;
  }
  char cwd[MAX_PATH + 1];
  DWORD n = GetCurrentDirectoryA(sizeof cwd, cwd);
  // A return of 0 is a failure, and one of at least the buffer size means the path did not fit. In
  // both cases cwd is unusable and the move is skipped.
  if (n > 0 && n < sizeof cwd && _stricmp(cwd, path) == 0) {
    std::string parent = path;
    size_t last = parent.find_last_of('\\');
    if (last != std::string::npos) {
      parent.resize(last);
      // "C:\work" is cut to "C:", which means the current folder on that drive and not its root,
      // so the backslash is put back.
      if (parent.size() == 2 && parent[1] == ':') parent += '\\';
      SetCurrentDirectoryA(parent.c_str());
    }
  }
  BOOL ok = RemoveDirectoryA(path);
  if (error) *error = ok ? 0 : GetLastError();
  return ok;
}

BOOL MoveFileIfNamed(const char* existing, const char* newName) {
  if (Empty(existing) || Empty(newName)) return FALSE;
  return MoveFileA(existing, newName);
}

BOOL MoveFileResetTarget(const char* existing, const char* newName) {
  if (Empty(existing) || Empty(newName)) return FALSE;
  // The result is ignored because a target that does not exist yet is no error here.
  SetFileAttributesA(newName, FILE_ATTRIBUTE_NORMAL);
  return MoveFileA(existing, newName);
}

BOOL CopyFileResetTarget(const char* existing, const char* newName) {
  if (Empty(existing) || Empty(newName)) return FALSE;
  // CopyFile cannot overwrite a read-only target, so its attributes are cleared first. A missing
  // target makes this call fail, which does no harm.
  SetFileAttributesA(newName, FILE_ATTRIBUTE_NORMAL);
  return CopyFileA(existing, newName, FALSE);
}

BOOL DeleteFileForced(const char* path, DWORD* error) {
  if (Empty(path)) return FALSE;
  // A read-only file cannot be deleted. If the deletion fails for another reason, the file stays
  // behind with its attributes reset.
  SetFileAttributesA(path, FILE_ATTRIBUTE_NORMAL);
  BOOL ok = DeleteFileA(path);
  if (error) *error = ok ? 0 : GetLastError();
  return ok;
}

BOOL IsSameExistingFile(const char* a, const char* b) {
  if (!a || !b || !*a || !*b) return FALSE;
  plat::LastErrorKeeper keep;
  ULONGLONG da = 0, ia = 0, db = 0, ib = 0;
  // Both files must exist: two equal names of a missing file give FALSE here.
  if (!GetFileIdentityA(SkipQORScheme(a), &da, &ia) || !GetFileIdentityA(SkipQORScheme(b), &db, &ib)) return FALSE;
  return (da == db && ia == ib) ? TRUE : FALSE;
}

BOOL IsSameFileName(const char* a, const char* b) {
  if (!a || !b) return FALSE;
  // The text comparison comes first, so equal names match without a disk access and even when no
  // such file exists.
  return (std::strcmp(a, b) == 0 || IsSameExistingFile(a, b)) ? TRUE : FALSE;
}

BOOL IsValidFileName(const char* name) {
  if (!name) return FALSE;
  // Looks at characters only, so an empty name passes.
  return std::strpbrk(name, "\\/:*?\"<>|") == nullptr ? TRUE : FALSE;
}

BOOL GetFileExtension(const char* name, char* buffer) {
  if (!name) return FALSE;
  // The last dot counts: "a.tar.gz" gives "gz", and a name ending in a dot gives an empty text and
  // TRUE. Without a dot the buffer is left untouched.
  const char* dot = std::strrchr(name, '.');
  if (!dot) return FALSE;
  if (buffer) {
    size_t n = std::strlen(dot + 1);
    // The buffer must hold MAX_PATH + 1 bytes, because the terminator follows the longest text.
    if (n > MAX_PATH) n = MAX_PATH;
    std::memcpy(buffer, dot + 1, n);
    buffer[n] = 0;
  }
  return TRUE;
}

BOOL HasTrailingSlash(const char* path) {
  if (Empty(path)) return FALSE;
  return IsSep(path[std::strlen(path) - 1]) ? TRUE : FALSE;
}

BOOL IsTopLevelPath(const char* path) {
  if (!path) return FALSE;
  // The two leading backslashes of a network path are not counted, so "\\srv\share" holds one and
  // passes, as "C:\a" does; "C:\a\b" holds two and does not.
  const char* p = (path[0] == '\\' && path[1] == '\\') ? path + 2 : path;
  int count = 0;
  for (; *p; ++p) count += *p == '\\';
  return count <= 1 ? TRUE : FALSE;
}

BOOL ResolveRelativePath(const char* base, const char* path, char* output, DWORD flags) {
  if (!output) return FALSE;
  // The result is built apart and copied at the end, so output may be the same buffer as base or
  // path.
  std::string r;
  if (!path) path = "";
  if (IsDriveOrNetworkPath(path) || Empty(base)) {
    r = path;
  } else if ((flags & 0x10) || !*path || std::strcmp(path, "\\") == 0) {
    r = base;
  } else if (flags & 2) {
    const char* last = std::strrchr(path, '\\');
    r = base;
    if (last) {
      // last still begins with its backslash: base "C:\base" and path "a\b.txt" give
      // "C:\base\b.txt". Without a backslash in the path, one is inserted.
      r += last;
    } else {
      r += '\\';
      r += path;
    }
  } else {
    // Joined with no separator added, so base must end in one or path begin with one.
    r = std::string(base) + path;
  }
  if (r.size() > MAX_PATH - 1) r.resize(MAX_PATH - 1);
  std::memcpy(output, r.c_str(), r.size() + 1);
  return TRUE;
}

BOOL IsValidHandleRef(const HANDLE* handle) {
  // Both values are tested because system calls differ in how they report failure: CreateFile
  // returns INVALID_HANDLE_VALUE, CreateEvent returns null.
  return (handle && *handle != nullptr && *handle != INVALID_HANDLE_VALUE) ? TRUE : FALSE;
}
