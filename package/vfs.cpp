// Virtual file handles and file opening.
#include "package/vfs.h"

#include "core/file.h"
#include "core/fileext.h"
#include "core/heap.h"
#include "core/log.h"
#include "core/record.h"
#include "core/timetext.h"
#include "package/vfsfile.h"
#include "package/vfstable.h"

#include <plat/clock.h>
#include <plat/errors.h>
#include <plat/file.h>
#include <plat/handles.h>
#include <plat/heap.h>
#include <plat/thread.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <string>
#include <plat/crt.h>

namespace {
// Opens a path as a record over a virtual table entry or as a system handle, and lets the size,
// seek, read, write and close calls take both. OpenFile looks in the table first, then at web
// addresses, then on disk; the wrappers ask AsVFS which kind they were given. The read cursor
// lives in the record, while size and bytes are fetched from the table at each call. The web
// access pointer is shared by the whole process and is swapped atomically.
std::atomic<QORWebAccess*> g_web{nullptr};

// Null means a system handle, so the wrappers branch on this one result.
QORHSVFSHANDLE* AsVFS(HANDLE h) {
  return IsVFSHandle(h) ? static_cast<QORHSVFSHANDLE*>(h) : nullptr;
}

DWORD EntrySize(const QORHSVFSHANDLE* v) {
  QORVirtualFileTable* t = QORGetVirtualFileTable();
  // Without a table the size is 0, so an open virtual handle then looks like an empty file.
  return t ? t->Size(v->entry) : 0;
}

bool IsWebAddress(const char* p) {
  // Two forward slashes count as a web address here, but they also satisfy IsLocalForm; OpenFile
  // settles that overlap.
  return (p[0] == '/' && p[1] == '/') || _strnicmp(p, "http:", 5) == 0 || _strnicmp(p, "https:", 6) == 0 ||
         _strnicmp(p, "www.", 4) == 0;
}
bool IsLocalForm(const char* p) {
  return (std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':') ||
         ((p[0] == '\\' || p[0] == '/') && (p[1] == '\\' || p[1] == '/'));
}

HANDLE OpenFile(const char* path, DWORD access, DWORD share, DWORD disposition, DWORD flags, BOOL retry,
                bool allowDownload) {
  if (!path || !*path) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // A file opened for writing loses its read-only attribute, so that the
  // write the caller asked for can happen.
  if ((access & GENERIC_WRITE) && !IsWebAddress(SkipQORScheme(path)) && QORFileExists(path)) {
    const char* disk = SkipQORScheme(path);
    DWORD a = GetFileAttributesExt(disk);
    // Virtual entries report the read-only bit too, so the last test keeps a path that names an
    // entry from changing attributes on disk.
    if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY) && !QORHSVFSEntryExists(path))
      SetFileAttributesA(disk, a & ~FILE_ATTRIBUTE_READONLY);
  }
  // A table entry wins over a disk file of the same path. Access, share and disposition play no
  // part for it; writing is refused later by VFSWriteFile.
  if (QORVFSEntry* entry = QORHSVFSFindEntry(path)) {
    auto* v = static_cast<QORHSVFSHANDLE*>(HeapAllocZero(sizeof(QORHSVFSHANDLE)));
    // The stamp is what IsVFSHandle looks for; without it the wrappers would pass this pointer to
    // the system as a handle.
    QORRecordStamp(v, QOR_TAG_VFSHANDLE, nullptr, sizeof(QORHSVFSHANDLE));
    v->reserved = 0;
    v->entry = entry;
    v->position = 0;
    SetLastError(0);
    return v;
  }
  const char* disk = SkipQORScheme(path);
  char cache[MAX_PATH + 1] = {};
  if (IsWebAddress(disk) && !IsLocalForm(disk)) {
    // An empty cache path counts as a failed download, since the open below would otherwise fall
    // back to the web address itself.
    if (!allowDownload || !DownloadToCacheFile(disk, cache) || !cache[0]) {
      SetLastError(ERROR_PATH_NOT_FOUND);
      return INVALID_HANDLE_VALUE;
    }
  }
  return CreateDiskFileExt(cache[0] ? cache : path, access, share, disposition, flags, retry);
}

BOOL IsFolderPath(const std::string& p) {
  DWORD a = GetFileAttributesExt(SkipQORScheme(p.c_str()));
  // The invalid value has all bits set, the directory bit among them, so it must be ruled out
  // first.
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}
}  // namespace

bool IsVFSHandle(HANDLE handle) {
  return handle && handle != INVALID_HANDLE_VALUE && QORIsTypedRecord(handle, sizeof(QORHSVFSHANDLE), QOR_TAG_VFSHANDLE);
}

DWORD VFSGetFileSize(HANDLE file) {
  if (QORHSVFSHANDLE* v = AsVFS(file)) {
    DWORD size = EntrySize(v);
    SetLastError(0);
    return size;
  }
  return GetFileSize(file, nullptr);
}

DWORD VFSSetFilePointer(HANDLE file, DWORD origin, LONG offset) {
  if (QORHSVFSHANDLE* v = AsVFS(file)) {
    DWORD size = EntrySize(v);
    // With size 100, origin 2 and offset 10 give position 90. With origin 1 the unsigned sum still
    // moves back for a negative offset: 50 and -20 give 30. The result is not clamped to the size.
    if (origin == 0)
      v->position = static_cast<uint32_t>(offset);
    else if (origin == 1)
      v->position += static_cast<uint32_t>(offset);
    else if (origin == 2)
      v->position = size - static_cast<uint32_t>(offset);  // counted back from the end
    SetLastError(0);
    return v->position;
  }
  return SetFilePointer(file, offset, nullptr, origin);
}

BOOL VFSReadFile(DWORD count, HANDLE file, void* buffer, DWORD* read) {
  if (QORHSVFSHANDLE* v = AsVFS(file)) {
    DWORD got = 0;
    QORVirtualFileTable* t = QORGetVirtualFileTable();
    if (t && buffer) got = t->Read(v->entry, v->position, buffer, count);
    // The cursor moves by the bytes delivered, not those asked for: at 90 of 100, a request for 32
    // yields 10 and leaves it at 100. The next read yields 0 and still returns TRUE, so callers
    // must take a zero count as the end.
    v->position += got;
    if (read) *read = got;
    SetLastError(0);
    return TRUE;
  }
  return ReadFile(file, buffer, count, read, nullptr);
}

BOOL VFSWriteFile(DWORD* written, HANDLE file, const void* buffer, DWORD count) {
  if (AsVFS(file)) {
    if (written) *written = 0;
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return WriteFile(file, buffer, count, written, nullptr);
}

BOOL VFSSetEndOfFile(HANDLE file) {
  if (AsVFS(file)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return SetEndOfFile(file);
}

BOOL VFSCloseHandle(HANDLE* file) {
  if (!file || reinterpret_cast<intptr_t>(file) == -1) return FALSE;
  // The value is copied out so that the caller's variable can be invalidated before the release. A
  // second close through the same variable then stops at the next test instead of releasing twice.
  HANDLE h = *file;
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return FALSE;
  *file = INVALID_HANDLE_VALUE;
  if (QORHSVFSHANDLE* v = AsVFS(h)) {
    // The stamp goes before the memory does; otherwise a later value at the same address could
    // still pass for a virtual handle.
    QORRecordUnstamp(v);
    HeapFree(GetProcessHeap(), 0, v);
    SetLastError(0);
    return TRUE;
  }
  return CloseHandle(h);
}

HANDLE CreateFileExt(const char* path, DWORD access, DWORD share, DWORD disposition, DWORD flags, BOOL retry) {
  return OpenFile(path, access, share, disposition, flags, retry, true);
}

HANDLE CreateLocalFileExt(const char* path, DWORD access, DWORD share, DWORD disposition, DWORD flags, BOOL retry) {
  return OpenFile(path, access, share, disposition, flags, retry, false);
}

BOOL CreateFolderPath(const char* path) {
  if (!path || !*path) return FALSE;
  std::string p = path;
  size_t start;
  // For "\\srv\share\a\b" start lands on the backslash after "share", so the first folder tested
  // is "\\srv\share\a". The server and share are not created as folders of their own.
  if (p.size() >= 2 && p[0] == '\\' && p[1] == '\\') {
    size_t server = p.find('\\', 2);
    size_t share = server == std::string::npos ? std::string::npos : p.find('\\', server + 1);
    start = share == std::string::npos ? p.size() : share;
  } else {
    // For "C:\a\b" start is 2, which leaves the drive root out; the loop handles "C:\a" and the
    // code after it the full path.
    start = p.find('\\');
    if (start == std::string::npos) start = p.size();
  }
  // Parents come before children because a folder can only be made inside an existing one. The
  // first failure ends the walk, and folders already made stay.
  for (size_t cut = p.find('\\', start + 1); cut != std::string::npos && cut < p.size(); cut = p.find('\\', cut + 1)) {
    std::string prefix = p.substr(0, cut);
    if (prefix.empty()) return FALSE;
    if (IsFolderPath(prefix)) continue;
    if (!CreateDirectoryExt(prefix.c_str())) return FALSE;
  }
  if (IsFolderPath(p)) return TRUE;
  return CreateDirectoryExt(p.c_str());
}

BOOL CreateParentFolderPath(const char* path) {
  if (!path || !*path) return FALSE;
  // Skipping the network prefix keeps its two backslashes out of the count. "C:\f.txt" has one and
  // needs no folder; "C:\a\f.txt" has two, so "C:\a" is made.
  const char* p = (path[0] == '\\' && path[1] == '\\') ? path + 2 : path;
  int count = 0;
  for (const char* q = p; *q; ++q) count += *q == '\\';
  if (count < 2) return TRUE;
  std::string parent = path;
  parent.resize(parent.find_last_of('\\'));
  return CreateFolderPath(parent.c_str());
}

BOOL GetFileLocalWriteTime(const char* path, FILETIME* time) {
  HANDLE h = CreateLocalFileExt(path, 0, 0, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, FALSE);
  if (h == INVALID_HANDLE_VALUE) return FALSE;
  BOOL ok = FALSE;
  // A virtual record carries no time, so the result stays FALSE and the caller's time is not
  // touched.
  if (!IsVFSHandle(h)) {
    FILETIME write{};
    ok = GetFileTime(h, nullptr, nullptr, &write);
    if (ok && time) {
      // The file time stays when it has no local form.
      *time = write;
      FileTimeToLocalInPlace(time);
    }
  }
  // Stands before the close because closing can itself change the last error; a virtual close sets
  // it to 0.
  plat::LastErrorKeeper keep;
  VFSCloseHandle(&h);
  return ok;
}

DWORD GetFileSizeByPath(const char* path) {
  if (!path || !*path) return INVALID_FILE_SIZE;
  HANDLE h = CreateLocalFileExt(path, 0, 0, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, FALSE);
  if (h == INVALID_HANDLE_VALUE) return INVALID_FILE_SIZE;
  DWORD size = VFSGetFileSize(h);
  plat::LastErrorKeeper keep;
  VFSCloseHandle(&h);
  return size;
}

BOOL CheckFileAccess(const char* path, DWORD mode) {
  if (!path || !*path) return FALSE;
  // A mode outside 1 to 3 maps to 0 and is refused before the file is opened.
  DWORD access = mode == 1 ? GENERIC_READ : mode == 2 ? GENERIC_WRITE : mode == 3 ? GENERIC_EXECUTE : 0;
  if (!access) return FALSE;
  HANDLE h = CreateLocalFileExt(path, access, 0, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, FALSE);
  if (h == INVALID_HANDLE_VALUE || h == nullptr) return FALSE;
  plat::LastErrorKeeper keep;
  VFSCloseHandle(&h);
  return TRUE;
}

// The exchange hands back the old pointer in one step, so a caller can put it back later. Neither
// object is deleted here; ownership stays with the installer.
QORWebAccess* QORSetWebAccess(QORWebAccess* access) { return g_web.exchange(access); }
QORWebAccess* QORGetWebAccess() { return g_web.load(); }
