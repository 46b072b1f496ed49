// File services that the core file helpers share with start-up and the system
// services: the virtual file table, and the operations whose bodies live in
// those higher layers (file opening with virtual file handles, the retrying
// folder and copy wrappers, the virtual-file-aware attribute test).
//
// Core sits below those layers, so it reaches them through this table. Start-up
// and the system services install their operations at process start
// (QORInstallStartupFileServices, QORInstallServiceFileServices); until then
// plain platform calls stand in, without virtual files and without retries.
#pragma once
#include <plat/types.h>

// One file of the virtual file table; opaque outside the table.
struct QORVFSEntry;

// The virtual file table as the file code sees it: files of the application
// package held in memory, keyed by their normalised paths. The package code
// owns it; a table entry outlives every virtual handle opened on it.
class QORVirtualFileTable {
 public:
  virtual ~QORVirtualFileTable() = default;
  // The entry under the normalised key (exact text), or null.
  virtual QORVFSEntry* Find(const char* key) = 0;
  // The entry's current length.
  virtual DWORD Size(QORVFSEntry* entry) = 0;
  // Copies up to count bytes of the entry's current contents from offset into
  // buffer; returns the bytes copied (0 at or past the end). Runs under the
  // table's lock, so a replacement of the contents never overlaps a copy.
  virtual DWORD Read(QORVFSEntry* entry, DWORD offset, void* buffer, DWORD count) = 0;
};

// The process's virtual file table (null: none). Returns the previous one.
QORVirtualFileTable* QORSetVirtualFileTable(QORVirtualFileTable* table);
QORVirtualFileTable* QORGetVirtualFileTable();

struct QORFileServices {
  // Start-up: file opening (local files and virtual files only: a web address
  // is never downloaded here) and the operations on its handles.
  HANDLE (*CreateLocalFileExt)(const char* path, DWORD access, DWORD share, DWORD disposition, DWORD flags, BOOL retry);
  DWORD (*VFSGetFileSize)(HANDLE file);
  BOOL (*VFSReadFile)(DWORD count, HANDLE file, void* buffer, DWORD* read);
  BOOL (*VFSCloseHandle)(HANDLE* file);
  // System services: retrying wrappers, attributes and virtual file lookups.
  BOOL (*CreateDirectoryExt)(const char* path);
  BOOL (*CopyFileExt)(const char* source, const char* destination);
  DWORD (*GetFileAttributesExt)(const char* path);
  BOOL (*QORHSVFSEntryExists)(const char* path);
  QORVFSEntry* (*QORHSVFSFindEntry)(const char* path);
  // Web services; null while not available. The probe is true when the address
  // answers with status 200. The download fetches the address into a local cache
  // file and gives its path (at most size characters with the terminator).
  BOOL (*ProbeWebAddress)(const char* address);
  BOOL (*DownloadToCache)(const char* address, char* path, DWORD size);
};

// The services in force (members other than the web services are never null).
QORFileServices QORGetFileServices();
// Replaces the non-null members of services; returns the table before the call.
QORFileServices QORSetFileServices(const QORFileServices& services);
// Replaces the whole table (tests restore the table they saved this way).
void QORRestoreFileServices(const QORFileServices& services);
// The plain-platform stand-ins that are in force until the layers install theirs.
QORFileServices QORDefaultFileServices();
