// Virtual file handles and file opening.
//
// CreateFileExt returns a QORHSVFSHANDLE instead of a system handle when a
// path names an entry of the virtual file table; the VFS* wrappers accept
// either kind of handle. Virtual files are read-only.
#pragma once
#include <plat/types.h>

#include <cstdint>

struct QORVFSEntry;

// A handle on a file of the virtual file table (a typed heap record). It does
// not own the entry and must not outlive the mount that made it.
struct QORHSVFSHANDLE {
  char tag[65];           // "+QORHSVFSHANDLE", NUL-padded
  int32_t reserved;       // 0
  QORVFSEntry* entry;     // the table's entry
  uint32_t position;      // read cursor, 0 when opened
};

// True when the value is a live QORHSVFSHANDLE (registry membership and tag);
// any other value is taken for a system handle.
bool IsVFSHandle(HANDLE handle);

// Virtual: the entry's size with last error 0. System: GetFileSize.
DWORD VFSGetFileSize(HANDLE file);
// Virtual: origin 0 sets, 1 moves, 2 counts back from the end (size - offset);
// another origin leaves the position; returns it with last error 0.
// System: SetFilePointer(offset, origin).
DWORD VFSSetFilePointer(HANDLE file, DWORD origin, LONG offset);
// Virtual: copies min(count, size - position) bytes and advances; at or past
// the end nothing; always 1 with last error 0. System: ReadFile.
BOOL VFSReadFile(DWORD count, HANDLE file, void* buffer, DWORD* read);
// Virtual: fails with ERROR_INVALID_HANDLE. System: WriteFile.
BOOL VFSWriteFile(DWORD* written, HANDLE file, const void* buffer, DWORD count);
// Virtual: fails with ERROR_INVALID_HANDLE. System: SetEndOfFile.
BOOL VFSSetEndOfFile(HANDLE file);
// Null or -1 address, or a variable holding 0 or INVALID_HANDLE_VALUE: 0 and
// nothing done. Otherwise the variable is set to INVALID_HANDLE_VALUE first,
// then the record is freed (1, last error 0) or CloseHandle runs.
BOOL VFSCloseHandle(HANDLE* file);

// Opens a virtual file, a "qor:" path, a web address (downloaded to the cache
// first; this is the fetching entry) or a disk file, with up to 5 attempts 500
// ms apart for errors other than 2 and 3 when retry is set. Write access with
// CREATE_ALWAYS clears the read-only attribute of the file being replaced; any
// other write open of a read-only file fails as the platform decides.
// INVALID_HANDLE_VALUE with the last error on failure.
HANDLE CreateFileExt(const char* path, DWORD access, DWORD share, DWORD disposition, DWORD flags, BOOL retry);
// The same for callers that work on local files: a web address is never
// downloaded and fails with ERROR_PATH_NOT_FOUND.
HANDLE CreateLocalFileExt(const char* path, DWORD access, DWORD share, DWORD disposition, DWORD flags, BOOL retry);

// Makes every missing folder of the path, the last component included; true
// when the whole path then is a folder.
BOOL CreateFolderPath(const char* path);
// With at least two backslashes (after a network prefix): CreateFolderPath of the
// parent; otherwise 1. An empty path: 0.
BOOL CreateParentFolderPath(const char* path);
// The file's last-write time in local time; 0 when it cannot be opened or is virtual.
BOOL GetFileLocalWriteTime(const char* path, FILETIME* time);
// The file's size, or -1 when the path is empty or the file cannot be opened.
DWORD GetFileSizeByPath(const char* path);
// Mode 1 read, 2 write, 3 execute: 1 when the existing file (disk or
// virtual) opens without sharing.
BOOL CheckFileAccess(const char* path, DWORD mode);

// Web access for file opening: a probe that is true when the address answers
// with status 200, and a download of the address into a local cache file whose
// path it gives (at most size characters with the terminator). The web layer
// installs one; without one web addresses are neither found nor fetched.
class QORWebAccess {
 public:
  virtual ~QORWebAccess() = default;
  virtual BOOL Probe(const char* address) = 0;
  virtual BOOL Download(const char* address, char* path, DWORD size) = 0;
};
// Installs the web access (null: none); returns the previous one.
QORWebAccess* QORSetWebAccess(QORWebAccess* access);
QORWebAccess* QORGetWebAccess();
