// Shared internals of the file stand-in.
#pragma once
#include <plat/errors.h>
#include <plat/file.h>
#include <plat/types.h>

#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace plat::fs::detail {

// The host folder that "X:" and rooted paths map to; "/" by default.
std::string DriveRoot();
void SetDriveRootText(const std::string& root);

// Maps path to a host path; on failure sets the last error and returns false.
bool MapIn(const char* path, std::string* host);
// Windows-1252 text to UTF-8 and back ('?' for characters outside 1252).
std::string AnsiToHost(const char* text);
std::string HostToAnsi(const std::string& text);

// Error of a failed call on host: errno mapped with op; ENOENT becomes 3 when a
// folder on the way is missing (open, create, find, move source).
DWORD ErrorFor(int err, const std::string& host, ErrOp op);
// Sets the last error from ErrorFor and returns false.
bool Fail(int err, const std::string& host, ErrOp op);
inline bool FailWith(DWORD error) {
  SetLastError(error);
  return false;
}

// Attribute store.
DWORD AttributesOf(const std::string& host, const struct stat& st);
bool StoreAttributes(const std::string& host, const struct stat& st, DWORD attrs);
bool IsReadOnly(const struct stat& st);
void ForgetAttributes(const struct stat& st);
bool AttributeTableForced();
void SetAttributeTableForced(bool on);

// FILETIME of a timespec, and the creation time of a file.
FILETIME ToFileTime(const struct timespec& ts);
FILETIME CreationTimeOf(const std::string& host, const struct stat& st);
struct timespec FromFileTime(const FILETIME& ft);

// Share table: opens of this process and foreign holders, keyed by (device, inode).
struct FileKey {
  dev_t dev;
  ino_t ino;
  bool operator<(const FileKey& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
  bool operator==(const FileKey& o) const { return dev == o.dev && ino == o.ino; }
};
inline FileKey KeyOf(const struct stat& st) { return FileKey{st.st_dev, st.st_ino}; }
// True when an open with access and share would conflict with an existing open.
bool ShareConflict(const FileKey& key, DWORD access, DWORD share);
uint64_t AddOpen(const FileKey& key, DWORD access, DWORD share, uint64_t untilTick);
void RemoveOpen(uint64_t id);
// True when some open of key does not share the given right (FILE_SHARE_*).
bool HeldWithout(const FileKey& key, DWORD shareRight);

// Fault injection: returns the error to fail with, or 0.
enum class Op { Open, Read, Write, Move, Copy, Delete, CreateDir, RemoveDir };
DWORD TakeFault(Op op, const std::string& host);

// Simple wildcard match ('*' crosses everything, '?' one byte), ASCII case ignored.
bool WildMatch(const char* pattern, const char* text);

// Folder of a host path ("/" for a top entry).
std::string ParentOf(const std::string& host);
// Copies src to dst through a temporary file beside dst, keeping mode and write time.
bool CopyHostFile(const std::string& src, const std::string& dst, bool failIfExists);
}  // namespace plat::fs::detail
