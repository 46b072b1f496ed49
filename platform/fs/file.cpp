// The CreateFile family over POSIX descriptors; file objects live in the
// kernel handle table.
#include <plat/clock.h>
#include <plat/handles.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/base/kernel_internal.h"
#include "platform/fs/fs_internal.h"
#include "platform/fs/netshare.h"

namespace plat::fs::detail {

// Gives Windows file handles and attribute queries a POSIX base. CreateFileA sends a path on a
// connected share to OpenOnShare and others to OpenOnce. Both register the open with AddOpen, wrap
// the descriptor in a FileObject and put that into the handle table. The handle calls then find
// the object with Lookup and work on its descriptor, while the attribute calls go by path and need
// no handle. Once a FileObject exists, its destructor alone closes the descriptor and removes the
// share entry, so error paths after that point reset the object instead.
uint64_t NowTick() { return GetTickCount64(); }

namespace {
// Owns one descriptor and one share entry. It lives until the last shared_ptr goes, which can be
// later than the removal of its handle while another thread is still inside a call.
class FileObject : public plat::KernelObject {
 public:
  FileObject(int fd, std::string host, uint64_t openId, bool deleteOnClose)
      : plat::KernelObject(plat::KernelType::File),
        fd_(fd),
        host_(std::move(host)),
        openId_(openId),
        deleteOnClose_(deleteOnClose) {}
  ~FileObject() override {
    // The name goes first and the share entry last, so other opens are still judged against this
    // one until the delete and the close are done. Deletion is by path, not by descriptor.
    if (deleteOnClose_) ::unlink(host_.c_str());
    ::close(fd_);
    RemoveOpen(openId_);
  }
  int fd() const { return fd_; }
  const std::string& host() const { return host_; }
  void set_delete_on_close(bool on) { deleteOnClose_ = on; }

 private:
  int fd_;
  std::string host_;
  uint64_t openId_;
  bool deleteOnClose_;
};

// The returned shared_ptr keeps the descriptor open for the length of the caller's work, even if
// the handle is closed meanwhile. It is empty when there is no such file object, and callers must
// test that.
std::shared_ptr<FileObject> Lookup(HANDLE h) {
  return plat::LookupHandleAs<FileObject>(h, plat::KernelType::File);
}

// Execute access needs to read the file, so it counts as reading. An access of 0, used to query
// attributes, also ends as O_RDONLY because POSIX has no mode without access.
int OpenFlags(DWORD access) {
  bool r = (access & (GENERIC_READ | GENERIC_EXECUTE | GENERIC_ALL)) != 0;
  bool w = (access & (GENERIC_WRITE | GENERIC_ALL)) != 0;
  if (r && w) return O_RDWR;
  if (w) return O_WRONLY;
  return O_RDONLY;
}

constexpr DWORD kWriteAccess = GENERIC_WRITE | GENERIC_ALL;
}  // namespace
}  // namespace plat::fs::detail

using namespace plat::fs::detail;

// One open attempt; *raced is set when the file appeared between the look and
// the exclusive create, so the caller looks again.
static HANDLE OpenOnce(const std::string& host, DWORD access, DWORD share, DWORD disposition, DWORD flagsAndAttributes,
                       bool* raced) {
  *raced = false;
  // TRUNCATE_EXISTING changes the contents, so it is refused without write access, before the disk
  // is touched.
  if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING ||
      (disposition == TRUNCATE_EXISTING && !(access & kWriteAccess))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  if (DWORD e = TakeFault(Op::Open, host)) {
    SetLastError(e);
    return INVALID_HANDLE_VALUE;
  }
  struct stat st;
  bool exists = ::stat(host.c_str(), &st) == 0;
  // Only ENOENT proves that the file is absent. Other errors, such as a folder that may not be
  // searched, must not lead on to creating it.
  if (!exists && errno != ENOENT) {
    Fail(errno, host, plat::ErrOp::Open);
    return INVALID_HANDLE_VALUE;
  }
  if (exists) {
    if (S_ISDIR(st.st_mode)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
    if (disposition == CREATE_NEW) {
      SetLastError(ERROR_FILE_EXISTS);
      return INVALID_HANDLE_VALUE;
    }
    bool truncates = disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING;
    // CREATE_ALWAYS empties an existing file, so a read-only file refuses it even when the caller
    // asked only to read.
    if (IsReadOnly(st) && ((access & kWriteAccess) || truncates)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
    if (ShareConflict(KeyOf(st), access, share)) {
      SetLastError(ERROR_SHARING_VIOLATION);
      return INVALID_HANDLE_VALUE;
    }
  } else if (disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING) {
    Fail(ENOENT, host, plat::ErrOp::Open);
    return INVALID_HANDLE_VALUE;
  }

  int flags = OpenFlags(access) | O_CLOEXEC;
  // O_EXCL makes sure that a file believed absent is really made by this call. The cleanup below
  // relies on that: it unlinks the file whenever exists is false. O_TRUNC is left out on purpose,
  // see the ftruncate below.
  if (!exists) flags |= O_CREAT | O_EXCL;
  int fd;
  do {
    fd = ::open(host.c_str(), flags, 0666);
  } while (fd < 0 && errno == EINTR);
  // A caller that asked for no access may query a file it cannot read. An O_PATH descriptor needs
  // no read permission and still serves fstat, but not reading or writing.
  if (fd < 0 && access == 0 && errno == EACCES) fd = ::open(host.c_str(), O_PATH | O_CLOEXEC);
  // Another process created the file after the stat. CREATE_NEW is left out because for it an
  // existing file is the final answer, not a reason to look again.
  if (fd < 0 && errno == EEXIST && !exists && disposition != CREATE_NEW) {
    *raced = true;
    return INVALID_HANDLE_VALUE;
  }
  if (fd < 0) {
    Fail(errno, host, exists ? plat::ErrOp::Open : plat::ErrOp::Create);
    return INVALID_HANDLE_VALUE;
  }
  struct stat now;
  ::fstat(fd, &now);
  // Registered and checked again on the opened inode, so a file replaced between
  // the check above and the open is still judged by its own opens.
  if (exists && !(KeyOf(now) == KeyOf(st)) && ShareConflict(KeyOf(now), access, share)) {
    ::close(fd);
    SetLastError(ERROR_SHARING_VIOLATION);
    return INVALID_HANDLE_VALUE;
  }
  // An exhausted heap fails the open as a whole: the descriptor and a file
  // this call created go again.
  uint64_t openId = 0;
  std::shared_ptr<FileObject> obj;
  try {
    openId = AddOpen(KeyOf(now), access, share, ~uint64_t{0});
    obj = std::make_shared<FileObject>(fd, host, openId, (flagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) != 0);
  } catch (const std::bad_alloc&) {
    // openId is still 0 if AddOpen itself threw, so there is an entry to remove only when it is
    // nonzero. No FileObject exists here, so the descriptor is closed by hand.
    if (openId) RemoveOpen(openId);
    ::close(fd);
    if (!exists) ::unlink(host.c_str());
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
  // Emptied only after the share checks and the registration, so an open refused by them leaves
  // the old contents untouched.
  if (exists && (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING)) {
    if (::ftruncate(fd, 0) != 0) {
      // Saved before the reset, since closing may change errno.
      int err = errno;
      obj.reset();  // closes the descriptor and drops the share entry
      Fail(err, host, plat::ErrOp::Open);
      return INVALID_HANDLE_VALUE;
    }
  }
  if (flagsAndAttributes & FILE_FLAG_SEQUENTIAL_SCAN) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  // A handle that cannot be made fails the open as a whole: the file this
  // call created goes again (obj closes the descriptor).
  HANDLE h = nullptr;
  try {
    if (!exists) {
      // The low 16 bits carry attributes and the high ones FILE_FLAG values: HIDDEN with
      // SEQUENTIAL_SCAN, 0x08000002, leaves 0x2. With nothing left no word is written, and the new
      // file reads as ARCHIVE.
      DWORD attrs = flagsAndAttributes & 0xFFFFu & ~FILE_ATTRIBUTE_NORMAL & ~FILE_ATTRIBUTE_DIRECTORY;
      // Runs after the open, so READONLY takes the write bit from the file while this handle can
      // still write. Existing files keep their attributes.
      if (attrs) StoreAttributes(host, now, attrs);
    }
    h = plat::InsertHandle(obj);  // sets the error when the table is full
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  }
  // Reached both when the table is full and when memory ran out above, so one cleanup serves both.
  if (!h) {
    // Kept across the cleanup, whose calls may set another error.
    const DWORD err = GetLastError();
    obj.reset();
    if (!exists) ::unlink(host.c_str());
    SetLastError(err);
    return INVALID_HANDLE_VALUE;
  }
  // These two dispositions succeed either way, so the last error tells the caller whether the file
  // was there before: ERROR_ALREADY_EXISTS if it was, 0 if it was created.
  if (disposition == OPEN_ALWAYS || disposition == CREATE_ALWAYS) SetLastError(exists ? ERROR_ALREADY_EXISTS : 0);
  return h;
}

// A file on a connected network share, opened for reading only: its contents
// are fetched whole into a read-only copy of its own.
static HANDLE OpenOnShare(LPCSTR path, DWORD access, DWORD share, DWORD disposition) {
  if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  // The handle works on a copy, so a write would never reach the share. Dispositions that create
  // or empty a file are refused for the same reason.
  if ((access & kWriteAccess) || (disposition != OPEN_EXISTING && disposition != OPEN_ALWAYS)) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return INVALID_HANDLE_VALUE;
  }
  int fd = -1;
  if (DWORD e = ShareReadFile(path, &fd)) {
    SetLastError(e);
    return INVALID_HANDLE_VALUE;
  }
  struct stat st;
  uint64_t openId = 0;
  std::shared_ptr<FileObject> obj;
  try {
    ::fstat(fd, &st);
    openId = AddOpen(KeyOf(st), access, share, ~uint64_t{0});
    // From here the object owns the descriptor and the share entry. There is no host path to name,
    // and delete on close starts off.
    obj = std::make_shared<FileObject>(fd, std::string(), openId, false);
  } catch (const std::bad_alloc&) {
    if (openId) RemoveOpen(openId);
    ::close(fd);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE h = plat::InsertHandle(obj);  // sets the error when the table is full
  // Returning drops the last reference to obj, which closes the descriptor and removes the share
  // entry.
  if (!h) return INVALID_HANDLE_VALUE;
  // The fetch succeeded, so the file existed, and OPEN_ALWAYS has to report that.
  if (disposition == OPEN_ALWAYS) SetLastError(ERROR_ALREADY_EXISTS);
  return h;
}

HANDLE CreateFileA(LPCSTR path, DWORD access, DWORD share, SECURITY_ATTRIBUTES*, DWORD disposition,
                   DWORD flagsAndAttributes, HANDLE) {
  try {
    if (OnConnectedShare(path)) return OpenOnShare(path, access, share, disposition);
    std::string host;
    if (!MapIn(path, &host)) return INVALID_HANDLE_VALUE;
    bool raced = false;
    HANDLE h = OpenOnce(host, access, share, disposition, flagsAndAttributes, &raced);
    // The second look normally finds the file that won the race: OPEN_ALWAYS then opens it instead
    // of creating it. If it vanishes and returns once more, the call gives up with a sharing
    // violation rather than loop without end.
    if (raced) h = OpenOnce(host, access, share, disposition, flagsAndAttributes, &raced);
    if (raced) SetLastError(ERROR_SHARING_VIOLATION);
    return h;
  } catch (const std::bad_alloc&) {
    // Before a file exists or after OpenOnce has removed what it made.
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
}

// Loops until the buffer is full or the file ends, as one read may return less. With 60 bytes left
// and 100 asked for, it returns TRUE with a count of 60, and the next call returns TRUE with 0,
// which is how callers see the end.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, OVERLAPPED* overlapped) {
  if (read) *read = 0;
  // Transfers here are synchronous and use the descriptor's own position, so a request with an
  // OVERLAPPED is refused.
  if (overlapped) return FailWith(ERROR_INVALID_PARAMETER);
  auto f = Lookup(file);
  if (!f) return FALSE;
  if (DWORD e = TakeFault(Op::Read, f->host())) return FailWith(e);
  DWORD done = 0;
  char* p = static_cast<char*>(buffer);
  while (done < toRead) {
    ssize_t n = ::read(f->fd(), p + done, toRead - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Bytes read before the error have already moved the file position, so their count is
      // reported along with the failure.
      if (read) *read = done;
      SetLastError(plat::WinErrorFromErrno(errno));
      return FALSE;
    }
    if (n == 0) break;
    done += static_cast<DWORD>(n);
  }
  if (read) *read = done;
  return TRUE;
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written, OVERLAPPED* overlapped) {
  if (written) *written = 0;
  if (overlapped) return FailWith(ERROR_INVALID_PARAMETER);
  auto f = Lookup(file);
  if (!f) return FALSE;
  if (DWORD e = TakeFault(Op::Write, f->host())) return FailWith(e);
  DWORD done = 0;
  const char* p = static_cast<const char*>(buffer);
  while (done < toWrite) {
    ssize_t n = ::write(f->fd(), p + done, toWrite - done);
    if (n < 0 && errno == EINTR) continue;
    // A result of zero is treated as a full disk. Going on would repeat the same write for ever.
    if (n <= 0) {
      if (written) *written = done;
      SetLastError(n < 0 ? plat::WinErrorFromErrno(errno) : ERROR_DISK_FULL);
      return FALSE;
    }
    done += static_cast<DWORD>(n);
  }
  if (written) *written = done;
  return TRUE;
}

// Works out the absolute target itself, so that a position before the start can be told apart from
// other lseek errors. In a 100-byte file, FILE_END with -10 gives 90, while -101 gives -1 and
// ERROR_NEGATIVE_SEEK. A refused seek leaves the position as it was.
static bool Seek(HANDLE file, int64_t distance, DWORD method, int64_t* result) {
  auto f = Lookup(file);
  if (!f) return false;
  int whence = method == FILE_BEGIN ? SEEK_SET : method == FILE_CURRENT ? SEEK_CUR : method == FILE_END ? SEEK_END : -1;
  if (whence < 0) return FailWith(ERROR_INVALID_PARAMETER);
  off_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? ::lseek(f->fd(), 0, SEEK_CUR) : 0;
  if (whence == SEEK_END) {
    struct stat st;
    if (::fstat(f->fd(), &st) != 0) return FailWith(plat::WinErrorFromErrno(errno));
    base = st.st_size;
  }
  if (base + distance < 0) return FailWith(ERROR_NEGATIVE_SEEK);
  off_t r = ::lseek(f->fd(), base + distance, SEEK_SET);
  if (r < 0) return FailWith(plat::WinErrorFromErrno(errno));
  *result = r;
  return true;
}

DWORD SetFilePointer(HANDLE file, LONG distance, PLONG distanceHigh, DWORD method) {
  // With a high part the two halves form one signed 64-bit distance; without it the low part alone
  // is sign-extended. A low part of -1 therefore means 4294967295 when the high part is 0, but one
  // byte back when the pointer is null.
  int64_t d = distanceHigh ? static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(*distanceHigh)) << 32) |
                                                  static_cast<uint32_t>(distance))
                           : static_cast<int64_t>(distance);
  int64_t r;
  if (!Seek(file, d, method, &r)) return INVALID_SET_FILE_POINTER;
  if (distanceHigh) *distanceHigh = static_cast<LONG>(static_cast<uint64_t>(r) >> 32);
  // A valid position can have 0xFFFFFFFF as its low half, which looks like the failure value.
  // Clearing the last error lets the caller tell the two apart.
  if (static_cast<DWORD>(r) == INVALID_SET_FILE_POINTER) SetLastError(0);
  return static_cast<DWORD>(r);
}

BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* newPosition, DWORD method) {
  int64_t r;
  if (!Seek(file, distance.QuadPart, method, &r)) return FALSE;
  if (newPosition) newPosition->QuadPart = r;
  return TRUE;
}

DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh) {
  auto f = Lookup(file);
  if (!f) return INVALID_FILE_SIZE;
  struct stat st;
  if (::fstat(f->fd(), &st) != 0) {
    SetLastError(plat::WinErrorFromErrno(errno));
    return INVALID_FILE_SIZE;
  }
  uint64_t size = static_cast<uint64_t>(st.st_size);
  if (sizeHigh) *sizeHigh = static_cast<DWORD>(size >> 32);
  // The same ambiguity as in SetFilePointer: a size of 0x1FFFFFFFF returns 0xFFFFFFFF with a high
  // part of 1, and a last error of 0 marks it as valid.
  if (static_cast<DWORD>(size) == INVALID_FILE_SIZE) SetLastError(0);
  return static_cast<DWORD>(size);
}

BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size) {
  auto f = Lookup(file);
  if (!f) return FALSE;
  struct stat st;
  if (::fstat(f->fd(), &st) != 0) return FailWith(plat::WinErrorFromErrno(errno));
  if (size) size->QuadPart = st.st_size;
  return TRUE;
}

// Makes the current position the new end. The file is cut there, or grown with zero bytes if the
// position lies beyond the end, and the position itself stays.
BOOL SetEndOfFile(HANDLE file) {
  auto f = Lookup(file);
  if (!f) return FALSE;
  off_t pos = ::lseek(f->fd(), 0, SEEK_CUR);
  if (pos < 0 || ::ftruncate(f->fd(), pos) != 0) return FailWith(plat::WinErrorFromErrno(errno));
  return TRUE;
}

BOOL SetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS infoClass, LPVOID info, DWORD size) {
  auto f = Lookup(file);
  if (!f) return FALSE;
  if (infoClass != FileDispositionInfo || !info || size < sizeof(FILE_DISPOSITION_INFO))
    return FailWith(ERROR_INVALID_PARAMETER);
  // Only the flag changes now. The file goes when the FileObject is destroyed, so a later call
  // with DeleteFile false can still take the request back.
  f->set_delete_on_close(static_cast<const FILE_DISPOSITION_INFO*>(info)->DeleteFile != 0);
  return TRUE;
}

BOOL FlushFileBuffers(HANDLE file) {
  auto f = Lookup(file);
  if (!f) return FALSE;
  // EINVAL means that the descriptor's file does not support syncing, which counts as success.
  if (::fsync(f->fd()) != 0 && errno != EINVAL) return FailWith(plat::WinErrorFromErrno(errno));
  return TRUE;
}

BOOL GetFileTime(HANDLE file, FILETIME* creation, FILETIME* lastAccess, FILETIME* lastWrite) {
  auto f = Lookup(file);
  if (!f) return FALSE;
  struct stat st;
  if (::fstat(f->fd(), &st) != 0) return FailWith(plat::WinErrorFromErrno(errno));
  // The birth time is looked up by the path kept from the open, while the other two times come
  // from the descriptor.
  if (creation) *creation = CreationTimeOf(f->host(), st);
  if (lastAccess) *lastAccess = ToFileTime(st.st_atim);
  if (lastWrite) *lastWrite = ToFileTime(st.st_mtim);
  return TRUE;
}

BOOL SetFileTime(HANDLE file, const FILETIME*, const FILETIME* lastAccess, const FILETIME* lastWrite) {
  auto f = Lookup(file);
  if (!f) return FALSE;
  struct timespec ts[2];
  // UTIME_OMIT leaves a time as it is, so a null pointer means no change. The creation time
  // argument is not used.
  ts[0] = lastAccess ? FromFileTime(*lastAccess) : timespec{0, UTIME_OMIT};
  ts[1] = lastWrite ? FromFileTime(*lastWrite) : timespec{0, UTIME_OMIT};
  if (::futimens(f->fd(), ts) != 0) return FailWith(plat::WinErrorFromErrno(errno));
  return TRUE;
}

DWORD GetFileType(HANDLE file) {
  auto f = Lookup(file);
  if (!f) return FILE_TYPE_UNKNOWN;
  return FILE_TYPE_DISK;
}

DWORD GetFileAttributesA(LPCSTR path) {
  if (OnConnectedShare(path)) {
    WIN32_FIND_DATAA entry;
    if (DWORD e = ShareStat(path, &entry)) {
      SetLastError(e);
      return INVALID_FILE_ATTRIBUTES;
    }
    return entry.dwFileAttributes;
  }
  std::string host;
  if (!MapIn(path, &host)) return INVALID_FILE_ATTRIBUTES;
  struct stat st;
  // stat follows links, so a link reports the bits of its target, though a leading dot in the
  // link's own name still makes it HIDDEN.
  if (::stat(host.c_str(), &st) != 0) {
    Fail(errno, host, plat::ErrOp::Open);
    return INVALID_FILE_ATTRIBUTES;
  }
  return AttributesOf(host, st);
}

BOOL SetFileAttributesA(LPCSTR path, DWORD attributes) {
  std::string host;
  if (!MapIn(path, &host)) return FALSE;
  struct stat st;
  if (::stat(host.c_str(), &st) != 0) return Fail(errno, host, plat::ErrOp::Open);
  return StoreAttributes(host, st, attributes) ? TRUE : FALSE;
}

BOOL GetFileAttributesExA(LPCSTR path, GET_FILEEX_INFO_LEVELS level, LPVOID info) {
  if (level != GetFileExInfoStandard || !info) return FailWith(ERROR_INVALID_PARAMETER);
  if (OnConnectedShare(path)) {
    WIN32_FIND_DATAA entry;
    if (DWORD e = ShareStat(path, &entry)) return FailWith(e);
    // Written only after ShareStat has succeeded, so a failure leaves the caller's structure
    // untouched.
    auto* d = static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(info);
    d->dwFileAttributes = entry.dwFileAttributes;
    d->ftCreationTime = entry.ftCreationTime;
    d->ftLastAccessTime = entry.ftLastAccessTime;
    d->ftLastWriteTime = entry.ftLastWriteTime;
    d->nFileSizeHigh = entry.nFileSizeHigh;
    d->nFileSizeLow = entry.nFileSizeLow;
    return TRUE;
  }
  std::string host;
  if (!MapIn(path, &host)) return FALSE;
  struct stat st;
  if (::stat(host.c_str(), &st) != 0) return Fail(errno, host, plat::ErrOp::Open);
  auto* d = static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(info);
  d->dwFileAttributes = AttributesOf(host, st);
  d->ftCreationTime = CreationTimeOf(host, st);
  d->ftLastAccessTime = ToFileTime(st.st_atim);
  d->ftLastWriteTime = ToFileTime(st.st_mtim);
  // Directories report size 0 whatever stat says. A 5 GiB file, 0x140000000 bytes, splits into a
  // high part of 1 and a low part of 0x40000000.
  uint64_t size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
  d->nFileSizeHigh = static_cast<DWORD>(size >> 32);
  d->nFileSizeLow = static_cast<DWORD>(size);
  return TRUE;
}
