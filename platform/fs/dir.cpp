// Delete, move, copy, and folder creation and removal.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fs/fs_internal.h"

namespace plat::fs::detail {

// Maps the Windows delete, move, copy and folder calls onto POSIX ones. The public functions
// translate the path with MapIn, give TakeFault a chance to fail the call, and, for files, test
// attributes and the share modes of current opens before touching the disk. CopyHostFile does the
// copying for CopyFileA and for moves that cross file systems. It fills a temporary file beside
// the target and renames it into place, so a partly written target is never seen under its final
// name.
bool CopyHostFile(const std::string& src, const std::string& dst, bool failIfExists) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail(errno, src, ErrOp::Open);
  struct stat st;
  ::fstat(in, &st);
  static std::atomic<unsigned> counter{0};
  char suffix[48];
  // The process id and the counter keep concurrent copies apart: the first copy to "a.txt" in
  // process 4321 writes "a.txt.qcptmp.4321.0". Being in the target's folder lets the final step be
  // a plain rename.
  std::snprintf(suffix, sizeof suffix, ".qcptmp.%d.%u", static_cast<int>(::getpid()), counter++);
  std::string tmp = dst + suffix;
  // Mode 0600 keeps other users out until the source's mode is applied after the copy. O_EXCL
  // refuses a leftover file of the same name.
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(in);
    return Fail(err, dst, ErrOp::Create);
  }
  char buf[65536];
  bool ok = true;
  int err = 0;
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      err = errno;
      break;
    }
    if (n == 0) break;
    // write may take less than it was given, so the rest is offered again from off until the block
    // is through.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        // A write that returns zero sets no errno, so it is reported as a full disk.
        err = w < 0 ? errno : ENOSPC;
        break;
      }
      off += w;
    }
    if (!ok) break;
  }
  ::close(in);
  if (ok) {
    ::fchmod(out, st.st_mode & 07777);
    // Set after the last write, since each write would move the modification time to now.
    struct timespec ts[2] = {st.st_atim, st.st_mtim};
    ::futimens(out, ts);
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // incomplete file. EINVAL only says that the target does not support syncing.
    if (::fsync(out) != 0 && errno != EINVAL) {
      ok = false;
      err = errno;
    }
  }
  ::close(out);
  if (ok) {
    // RENAME_NOREPLACE makes the kernel do the existence test, so a target that appeared during
    // the copy is kept and ends as ERROR_FILE_EXISTS below.
    int r = failIfExists ? ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE)
                         : ::rename(tmp.c_str(), dst.c_str());
    if (r != 0) {
      ok = false;
      err = errno;
    }
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    if (err == EEXIST) return FailWith(ERROR_FILE_EXISTS);
    return Fail(err, dst, ErrOp::Create);
  }
  return true;
}
}  // namespace plat::fs::detail

using namespace plat::fs::detail;

BOOL DeleteFileA(LPCSTR path) {
  std::string host;
  if (!MapIn(path, &host)) return FALSE;
  if (DWORD e = TakeFault(Op::Delete, host)) return FailWith(e);
  struct stat st;
  // lstat looks at a link itself, matching unlink, which removes the link and not its target.
  if (::lstat(host.c_str(), &st) != 0) return Fail(errno, host, plat::ErrOp::Open);
  if (S_ISDIR(st.st_mode) || IsReadOnly(st)) return FailWith(ERROR_ACCESS_DENIED);
  if (HeldWithout(KeyOf(st), FILE_SHARE_DELETE)) return FailWith(ERROR_SHARING_VIOLATION);
  if (::unlink(host.c_str()) != 0) return Fail(errno, host, plat::ErrOp::Generic);
  // The count was read before the unlink, so 1 means the last name is gone. With more hard links
  // the file lives on and keeps its table entry.
  if (st.st_nlink <= 1) ForgetAttributes(st);
  return TRUE;
}

BOOL MoveFileExA(LPCSTR from, LPCSTR to, DWORD flags) {
  std::string src, dst;
  if (!MapIn(from, &src) || !MapIn(to, &dst)) return FALSE;
  if (DWORD e = TakeFault(Op::Move, src)) return FailWith(e);
  struct stat ss;
  if (::lstat(src.c_str(), &ss) != 0) return Fail(errno, src, plat::ErrOp::Rename);
  if (HeldWithout(KeyOf(ss), FILE_SHARE_DELETE)) return FailWith(ERROR_SHARING_VIOLATION);
  struct stat ds;
  bool replace = (flags & MOVEFILE_REPLACE_EXISTING) != 0;
  bool same = src == dst;
  // With equal paths the source would be found as its own target and judged twice, so the target
  // checks are skipped.
  if (!same && ::lstat(dst.c_str(), &ds) == 0) {
    if (!replace) return FailWith(ERROR_ALREADY_EXISTS);
    if (S_ISDIR(ds.st_mode) || IsReadOnly(ds)) return FailWith(ERROR_ACCESS_DENIED);
    if (HeldWithout(KeyOf(ds), FILE_SHARE_DELETE)) return FailWith(ERROR_SHARING_VIOLATION);
  }
  // Without replacement the kernel repeats the existence test atomically, covering a target
  // created after the lstat above.
  int r = replace ? ::rename(src.c_str(), dst.c_str())
                  : ::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE);
  if (r == 0) return TRUE;
  int err = errno;
  if (err == EEXIST) return FailWith(ERROR_ALREADY_EXISTS);
  // rename cannot cross file systems. A file is copied and its source removed only once the copy
  // is in place, so a failed copy loses nothing; a directory is refused.
  if (err == EXDEV) {
    if (S_ISDIR(ss.st_mode)) return FailWith(ERROR_NOT_SAME_DEVICE);
    if (!CopyHostFile(src, dst, !replace)) return FALSE;
    if (::unlink(src.c_str()) != 0) return Fail(errno, src, plat::ErrOp::Generic);
    return TRUE;
  }
  // The source was found a moment ago, so the missing part is taken to be the target's folder and
  // the error is mapped for the target path.
  if (err == ENOENT) return Fail(err, dst, plat::ErrOp::Create);
  return Fail(err, src, plat::ErrOp::Rename);
}

// No replace flag is passed, so an existing target is refused.
BOOL MoveFileA(LPCSTR from, LPCSTR to) { return MoveFileExA(from, to, MOVEFILE_COPY_ALLOWED); }

BOOL CopyFileA(LPCSTR from, LPCSTR to, BOOL failIfExists) {
  std::string src, dst;
  if (!MapIn(from, &src) || !MapIn(to, &dst)) return FALSE;
  if (DWORD e = TakeFault(Op::Copy, src)) return FailWith(e);
  struct stat ss;
  if (::stat(src.c_str(), &ss) != 0) return Fail(errno, src, plat::ErrOp::Open);
  if (S_ISDIR(ss.st_mode)) return FailWith(ERROR_ACCESS_DENIED);
  if (HeldWithout(KeyOf(ss), FILE_SHARE_READ)) return FailWith(ERROR_SHARING_VIOLATION);
  struct stat ds;
  if (::stat(dst.c_str(), &ds) == 0) {
    if (failIfExists) return FailWith(ERROR_FILE_EXISTS);
    if (S_ISDIR(ds.st_mode) || IsReadOnly(ds)) return FailWith(ERROR_ACCESS_DENIED);
    if (HeldWithout(KeyOf(ds), FILE_SHARE_WRITE)) return FailWith(ERROR_SHARING_VIOLATION);
    // Two paths can lead to one file through links. Copying a file onto itself is refused as a
    // sharing conflict.
    if (KeyOf(ds) == KeyOf(ss)) return FailWith(ERROR_SHARING_VIOLATION);
  }
  return CopyHostFile(src, dst, failIfExists != 0) ? TRUE : FALSE;
}

BOOL CreateDirectoryA(LPCSTR path, SECURITY_ATTRIBUTES*) {
  std::string host;
  if (!MapIn(path, &host)) return FALSE;
  if (DWORD e = TakeFault(Op::CreateDir, host)) return FailWith(e);
  if (::mkdir(host.c_str(), 0777) != 0) {
    // For mkdir, ENOENT means that a parent is missing, not the new folder itself.
    if (errno == ENOENT) return FailWith(ERROR_PATH_NOT_FOUND);
    return Fail(errno, host, plat::ErrOp::Directory);
  }
  return TRUE;
}

BOOL RemoveDirectoryA(LPCSTR path) {
  std::string host;
  if (!MapIn(path, &host)) return FALSE;
  if (DWORD e = TakeFault(Op::RemoveDir, host)) return FailWith(e);
  struct stat lst;
  // rmdir refuses a symbolic link, so a link to a directory is unlinked instead. Only the link
  // goes and the directory behind it keeps its contents. A link that is dangling or leads to a
  // file gives ERROR_DIRECTORY.
  if (::lstat(host.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    struct stat st;
    if (::stat(host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return FailWith(ERROR_DIRECTORY);
    if (::unlink(host.c_str()) != 0) return Fail(errno, host, plat::ErrOp::RemoveDirectory);
    return TRUE;
  }
  if (::rmdir(host.c_str()) != 0) return Fail(errno, host, plat::ErrOp::RemoveDirectory);
  return TRUE;
}
