// The file services table and its plain-platform defaults.
#include "core/file_services.h"

#include <plat/crt.h>
#include <plat/file.h>
#include <plat/handles.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace {
// Holds one process-wide table of file operations, so that lower code can call work supplied by
// higher layers. The table starts with the Plain functions, which go straight to the platform and
// make one attempt each. Setting merges in the non-null members, restoring overwrites them all,
// and reading hands out a copy; all three run under one mutex. A caller that keeps its copy does
// not see later changes. The virtual file table pointer is kept apart from this and is swapped
// atomically without the mutex.
const char* SkipScheme(const char* path) {
  return (path && _strnicmp(path, "qor:", 4) == 0) ? path + 4 : path;
}

// The unnamed last parameter is the retry flag; it has no effect here.
HANDLE PlainCreateFile(const char* path, DWORD access, DWORD share, DWORD disposition, DWORD flags, BOOL) {
  if (!path || !*path) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  return CreateFileA(SkipScheme(path), access, share, nullptr, disposition, flags, nullptr);
}
DWORD PlainGetFileSize(HANDLE file) { return GetFileSize(file, nullptr); }
BOOL PlainReadFile(DWORD count, HANDLE file, void* buffer, DWORD* read) {
  return ReadFile(file, buffer, count, read, nullptr);
}
BOOL PlainCloseHandle(HANDLE* file) {
  if (!file || *file == nullptr || *file == INVALID_HANDLE_VALUE) return FALSE;
  // The variable is emptied before the close, so a second call through it returns FALSE.
  HANDLE h = *file;
  *file = INVALID_HANDLE_VALUE;
  return CloseHandle(h);
}
BOOL PlainCreateDirectory(const char* path) {
  DWORD a = GetFileAttributesA(SkipScheme(path));
  // An existing folder counts as success; a plain file of that name goes on to CreateDirectoryA,
  // which fails.
  if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) return TRUE;
  return CreateDirectoryA(SkipScheme(path), nullptr);
}
BOOL PlainCopyFile(const char* source, const char* destination) {
  if (!source || !*source || !destination || !*destination) return FALSE;
  return CopyFileA(source, destination, FALSE);
}
DWORD PlainGetFileAttributes(const char* path) {
  if (!path || !*path) return INVALID_FILE_ATTRIBUTES;
  return GetFileAttributesA(SkipScheme(path));
}
BOOL NoVFSEntry(const char*) { return FALSE; }
QORVFSEntry* NoVFSFind(const char*) { return nullptr; }

std::mutex& Lock() {
  static std::mutex m;
  return m;
}
QORFileServices& Current() {
  // The defaults are copied in on first use, so the table is filled whichever call comes first.
  static QORFileServices s = QORDefaultFileServices();
  return s;
}
std::atomic<QORVirtualFileTable*> g_table{nullptr};
}  // namespace

QORVirtualFileTable* QORSetVirtualFileTable(QORVirtualFileTable* table) { return g_table.exchange(table); }
QORVirtualFileTable* QORGetVirtualFileTable() { return g_table.load(); }

QORFileServices QORDefaultFileServices() {
  // The order must match the fields of QORFileServices. The two nulls are the web services, which
  // callers must test before calling.
  return QORFileServices{PlainCreateFile,      PlainGetFileSize,       PlainReadFile, PlainCloseHandle,
                         PlainCreateDirectory, PlainCopyFile,          PlainGetFileAttributes,
                         NoVFSEntry,           NoVFSFind,              nullptr,       nullptr};
}

QORFileServices QORGetFileServices() {
  std::lock_guard<std::mutex> g(Lock());
  // The copy is made under the lock, but calls through it run without the lock.
  return Current();
}

QORFileServices QORSetFileServices(const QORFileServices& s) {
  std::lock_guard<std::mutex> g(Lock());
  // Taken before the merge. Passing it to QORRestoreFileServices also brings back null members,
  // which a merge cannot do.
  QORFileServices old = Current();
  QORFileServices& c = Current();
  // Null means "leave alone": a table with only CopyFileExt set changes that member and keeps the
  // other ten.
  if (s.CreateLocalFileExt) c.CreateLocalFileExt = s.CreateLocalFileExt;
  if (s.VFSGetFileSize) c.VFSGetFileSize = s.VFSGetFileSize;
  if (s.VFSReadFile) c.VFSReadFile = s.VFSReadFile;
  if (s.VFSCloseHandle) c.VFSCloseHandle = s.VFSCloseHandle;
  if (s.CreateDirectoryExt) c.CreateDirectoryExt = s.CreateDirectoryExt;
  if (s.CopyFileExt) c.CopyFileExt = s.CopyFileExt;
  if (s.GetFileAttributesExt) c.GetFileAttributesExt = s.GetFileAttributesExt;
  if (s.QORHSVFSEntryExists) c.QORHSVFSEntryExists = s.QORHSVFSEntryExists;
  if (s.QORHSVFSFindEntry) c.QORHSVFSFindEntry = s.QORHSVFSFindEntry;
  if (s.ProbeWebAddress) c.ProbeWebAddress = s.ProbeWebAddress;
  if (s.DownloadToCache) c.DownloadToCache = s.DownloadToCache;
  return old;
}

void QORRestoreFileServices(const QORFileServices& s) {
  std::lock_guard<std::mutex> g(Lock());
  Current() = s;
}
