// Windows error numbers from errno: one table, applied right after the failing call.
#include <plat/errors.h>

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace plat {
namespace {

// One diagnostic per unmapped errno value.
std::atomic<uint64_t> g_reported[4];

void ReportUnmapped(int err) {
  // The four words hold one bit for each value 0..255; others are not reported.
  if (err < 0 || err >= 256) return;
  uint64_t bit = uint64_t{1} << (err % 64);
  // fetch_or returns the old bits, so just one thread prints each value. For 133 this is bit 5 of
  // word 2.
  if (g_reported[err / 64].fetch_or(bit, std::memory_order_relaxed) & bit) return;
  char buf[128];
  // The result may point to a fixed string instead of buf, so text is what gets printed.
  const char* text = strerror_r(err, buf, sizeof buf);  // GNU form
  std::fprintf(stderr, "qorhs: errno %d (%s) has no Windows number; reported as 31\n", err, text);
}

// Tells a missing file from a missing folder, which ENOENT alone does not. A null or empty path
// counts as having its parent.
bool ParentMissing(const char* path) {
  if (!path || !*path) return false;
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // Trailing slashes are gone by now, so "/a/b/" gives "/a" and not "/a/b".
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return false;  // relative name in the current folder
  // For "/x" the part before the slash is empty, so the root is named explicitly.
  std::string dir = slash == 0 ? "/" : p.substr(0, slash);
  struct stat st;
  // Any failure of stat counts as missing, and so does a parent that is not a folder.
  if (::stat(dir.c_str(), &st) != 0) return true;
  return !S_ISDIR(st.st_mode);
}

}  // namespace

// Only translates; the last error is left alone. op matters where one errno has different Windows
// numbers for different calls.
DWORD WinErrorFromErrno(int err, ErrOp op) {
  switch (err) {
    case 0:
      return ERROR_SUCCESS;
    case ENOENT:
      if (op == ErrOp::Directory) return ERROR_PATH_NOT_FOUND;  // mkdir: a parent is missing
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return op == ErrOp::RemoveDirectory ? ERROR_DIRECTORY : ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
      return ERROR_ACCESS_DENIED;
    case EROFS:
      return ERROR_WRITE_PROTECT;
    case EEXIST:
      if (op == ErrOp::Create) return ERROR_FILE_EXISTS;
      // rmdir may report a folder with entries as EEXIST as well as ENOTEMPTY.
      if (op == ErrOp::RemoveDirectory) return ERROR_DIR_NOT_EMPTY;
      return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY:
      return ERROR_DIR_NOT_EMPTY;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case ENOSPC:
    case EDQUOT:
      return ERROR_DISK_FULL;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case EINVAL:
    case ESRCH:
      return ERROR_INVALID_PARAMETER;
    case EXDEV:
      return ERROR_NOT_SAME_DEVICE;
    case EBUSY:
    case ETXTBSY:
      return ERROR_SHARING_VIOLATION;
    case EPIPE:
    case ECONNRESET:
      // The writing side sees a closing pipe, other operations a broken one.
      return op == ErrOp::PipeWrite ? ERROR_NO_DATA : ERROR_BROKEN_PIPE;
    case ECONNREFUSED:
      return ERROR_FILE_NOT_FOUND;
    case ETIMEDOUT:
      return ERROR_TIMEOUT;
    case ECHILD:
      return ERROR_WAIT_NO_CHILDREN;
    case ENOEXEC:
      return ERROR_BAD_EXE_FORMAT;
    case ELOOP:
      return ERROR_CANT_RESOLVE_FILENAME;
    case EFBIG:
      return ERROR_FILE_TOO_LARGE;
    case EIO:
      return ERROR_IO_DEVICE;
    case ENOSYS:
#if EOPNOTSUPP != ENOSYS
    // Two equal case labels would not compile, hence the condition around this one.
    case EOPNOTSUPP:
#endif
      return ERROR_NOT_SUPPORTED;
    default:
      ReportUnmapped(err);
      return ERROR_GEN_FAILURE;
  }
}

// Refines ENOENT by looking at the disk. err is passed by value, so the stat inside ParentMissing
// cannot disturb it.
DWORD WinErrorFromErrnoAt(int err, ErrOp op, const char* linuxPath) {
  if (err == ENOENT) {
    switch (op) {
      case ErrOp::Open:
      case ErrOp::Create:
      case ErrOp::Find:
      case ErrOp::Rename:
      case ErrOp::Directory:
        return ParentMissing(linuxPath) ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND;
      default:
        break;
    }
  }
  return WinErrorFromErrno(err, op);
}

// Has no path to check, so ENOENT is translated from op alone. Call it before anything else can
// change errno if err is read from there.
DWORD SetLastErrorFromErrno(int err, ErrOp op) {
  DWORD e = WinErrorFromErrno(err, op);
  SetLastError(e);
  return e;
}

}  // namespace plat
