// Attribute store: READONLY from the mode, the other Windows bits in a user
// xattr or, where the file system has none, in an in-process table.
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include "platform/fs/fs_internal.h"

namespace plat::fs::detail {
namespace {
// Turns stat data plus one stored word into a Windows attribute set, and splits such a set back
// into mode bits and that word. AttributesOf reads through ReadWord and StoreAttributes writes
// through WriteWord. Both try the xattr first and fall back to the table, which is keyed from stat
// data and guarded by its own mutex. The rest converts between timespec and FILETIME and picks a
// creation time.
constexpr const char* kXattr = "user.qorhs.attr";
constexpr DWORD kStoredBits = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                              FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
                              FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

struct Table {
  std::mutex lock;
  std::map<FileKey, DWORD> words;
  // While set, reads and writes skip the xattr and use only the table.
  bool forced = false;
};
Table& Store() {
  static Table* t = new Table;  // lives until exit; used during static destruction too
  return *t;
}

bool TableLookup(const FileKey& key, DWORD* word) {
  Table& t = Store();
  std::lock_guard<std::mutex> g(t.lock);
  auto it = t.words.find(key);
  if (it == t.words.end()) return false;
  *word = it->second;
  return true;
}

// Reads the stored word; false when the file has none.
bool ReadWord(const std::string& host, const struct stat& st, DWORD* word) {
  if (!AttributeTableForced()) {
    uint32_t v = 0;
    ssize_t n = ::getxattr(host.c_str(), kXattr, &v, sizeof v);
    // Only a value of exactly four bytes counts. An error or another length falls through to the
    // table.
    if (n == static_cast<ssize_t>(sizeof v)) {
      *word = v;
      return true;
    }
  }
  return TableLookup(KeyOf(st), word);
}

bool WriteWord(const std::string& host, const struct stat& st, DWORD word) {
  if (!AttributeTableForced()) {
    if (::setxattr(host.c_str(), kXattr, &word, sizeof word, 0) == 0) return true;
    if (errno != ENOTSUP && errno != EPERM) return Fail(errno, host, ErrOp::Generic);
  }
  Table& t = Store();
  // Locked only here because AttributeTableForced above takes the same mutex, which is not
  // recursive.
  std::lock_guard<std::mutex> g(t.lock);
  t.words[KeyOf(st)] = word;
  return true;
}
}  // namespace

bool AttributeTableForced() {
  Table& t = Store();
  std::lock_guard<std::mutex> g(t.lock);
  return t.forced;
}

void SetAttributeTableForced(bool on) {
  Table& t = Store();
  std::lock_guard<std::mutex> g(t.lock);
  t.forced = on;
  // Leaving forced mode empties the whole table, including words put there because a file system
  // refused xattrs.
  if (!on) t.words.clear();
}

void ForgetAttributes(const struct stat& st) {
  Table& t = Store();
  std::lock_guard<std::mutex> g(t.lock);
  t.words.erase(KeyOf(st));
}

// Only the owner's write bit decides: 0444 is read-only, 0644 is not. Directories never are.
bool IsReadOnly(const struct stat& st) { return !S_ISDIR(st.st_mode) && (st.st_mode & S_IWUSR) == 0; }

DWORD AttributesOf(const std::string& host, const struct stat& st) {
  DWORD a = 0;
  if (S_ISDIR(st.st_mode)) a |= FILE_ATTRIBUTE_DIRECTORY;
  // Pipes, sockets and device nodes: reading them may block or never end.
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) a |= FILE_ATTRIBUTE_DEVICE;
  if (IsReadOnly(st)) a |= FILE_ATTRIBUTE_READONLY;
  size_t slash = host.find_last_of('/');
  std::string name = slash == std::string::npos ? host : host.substr(slash + 1);
  if (!name.empty() && name[0] == '.') a |= FILE_ATTRIBUTE_HIDDEN;
  DWORD word = 0;
  // A writable regular file ".profile" without a word yields HIDDEN and ARCHIVE, while a plain
  // directory without one yields just DIRECTORY.
  if (ReadWord(host, st, &word))
    a |= word & kStoredBits;
  else if (!S_ISDIR(st.st_mode))
    a |= FILE_ATTRIBUTE_ARCHIVE;
  if (a == 0) a = FILE_ATTRIBUTE_NORMAL;
  return a;
}

bool StoreAttributes(const std::string& host, const struct stat& st, DWORD attrs) {
  // Bits that cannot be stored do not count, so a set holding only those is treated like NORMAL.
  bool normal = (attrs & ~FILE_ATTRIBUTE_NORMAL & (kStoredBits | FILE_ATTRIBUTE_READONLY)) == 0;
  if (!S_ISDIR(st.st_mode)) {
    mode_t mode = st.st_mode & 07777;
    // READONLY turns 0644 into 0444. Clearing it gives write back to the owner alone, so 0666 made
    // read-only returns as 0644.
    mode_t want = (!normal && (attrs & FILE_ATTRIBUTE_READONLY)) ? (mode & ~(S_IWUSR | S_IWGRP | S_IWOTH))
                                                                 : (mode | S_IWUSR);
    if (want != mode && ::chmod(host.c_str(), want) != 0) return Fail(errno, host, ErrOp::Generic);
  }
  // NORMAL keeps an empty word rather than none: a file without a word reads
  // as ARCHIVE (new files carry it), one set to NORMAL reads back as NORMAL.
  DWORD word = normal ? 0 : attrs & kStoredBits;
  return WriteWord(host, st, word);
}

FILETIME ToFileTime(const struct timespec& ts) {
  // FILETIME counts 100 ns steps from 1601, and the constant is the distance to 1970. One second
  // and 500 ns becomes 10000005 plus the constant.
  uint64_t v = static_cast<uint64_t>(ts.tv_sec) * 10000000ull + static_cast<uint64_t>(ts.tv_nsec) / 100 +
               116444736000000000ull;
  return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}

struct timespec FromFileTime(const FILETIME& ft) {
  uint64_t v = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  // Times before 1970 clamp to zero, since the unsigned subtraction would wrap.
  uint64_t unix100 = v >= 116444736000000000ull ? v - 116444736000000000ull : 0;
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(unix100 / 10000000ull);
  ts.tv_nsec = static_cast<long>((unix100 % 10000000ull) * 100);
  return ts;
}

FILETIME CreationTimeOf(const std::string& host, const struct stat& st) {
  struct statx sx;
  // The mask is tested too, because statx can succeed on a file system that keeps no birth time.
  if (::statx(AT_FDCWD, host.c_str(), 0, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME)) {
    struct timespec ts{static_cast<time_t>(sx.stx_btime.tv_sec), static_cast<long>(sx.stx_btime.tv_nsec)};
    return ToFileTime(ts);
  }
  const struct timespec& c = st.st_ctim;
  const struct timespec& m = st.st_mtim;
  // The older time is the closer guess: ctime moves with each inode change, while mtime can be set
  // back by hand.
  bool cOlder = c.tv_sec < m.tv_sec || (c.tv_sec == m.tv_sec && c.tv_nsec < m.tv_nsec);
  return ToFileTime(cOlder ? c : m);
}
}  // namespace plat::fs::detail
