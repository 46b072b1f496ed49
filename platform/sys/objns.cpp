// Per-user object namespace folder and name encoding.
#include "platform/sys/objns_internal.h"

#include <plat/errors.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plat::objns {
namespace {

// Creates dir with mode 0700 when missing and accepts it only when it is a
// real folder owned by this user that nobody else may enter.
bool MakeSafeDir(const std::string& dir) {
  // Creates one level only; a missing parent makes it fail. An existing entry is accepted here and
  // judged below.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  // lstat does not follow links, so a symbolic link in place of the folder fails the directory
  // test.
  if (::lstat(dir.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  // Group and other bits are removed, not refused: 0755 leaves 055 here, and chmod brings the
  // folder to 0700.
  if ((st.st_mode & 077) != 0) {
    if (::chmod(dir.c_str(), 0700) != 0) return false;
  }
  return true;
}

// The result depends on the bytes alone, so every process derives the same file name from the same
// long object name.
uint64_t Fnv1a(const std::string& s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace

std::string Root() {
  std::string dir;
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  // A relative path is ignored, since it would differ with each process's working directory.
  if (xdg != nullptr && xdg[0] == '/') {
    dir = std::string(xdg) + "/qorhs";
  } else {
    dir = "/tmp/qorhs-" + std::to_string(::geteuid());
  }
  if (!MakeSafeDir(dir)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return {};
  }
  return dir;
}

std::string SubDir(const char* kind) {
  std::string root = Root();
  if (root.empty()) return {};
  std::string dir = root + "/" + kind;
  if (!MakeSafeDir(dir)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return {};
  }
  return dir;
}

std::string EncodeName(const char* name, size_t maxLength) {
  std::string n = name != nullptr ? name : "";
  if (n.rfind("Local\\", 0) == 0) {
    n.erase(0, 6);
  } else if (n.rfind("Global\\", 0) == 0) {
    n.erase(0, 7);
  }
  std::string out;
  for (unsigned char c : n) {
    // "%" is encoded too, so results stay distinct: "a/b" gives "a%2Fb", while a literal "a%2Fb"
    // gives "a%252Fb".
    if (c == '/' || c == '%' || c < 0x20 || c == 0x7F) {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  // These two would name folders; ".." becomes "%2E.".
  if (out == "." || out == "..") out = "%2E" + out.substr(1);
  if (out.size() > maxLength) {
    char hash[20];
    std::snprintf(hash, sizeof hash, "~%016llx", static_cast<unsigned long long>(Fnv1a(out)));
    // "~" and 16 hex digits take 17 bytes, so a limit of 48 keeps 31 bytes of the name. The hash
    // covers the full encoded name, which tells apart names with the same start.
    out = out.substr(0, maxLength > 17 ? maxLength - 17 : 0) + hash;
  }
  return out;
}

// Waits until the lock is free. It does not nest: a second Guard on the same folder in one thread
// would wait for the first forever.
Guard::Guard(const std::string& dir) {
  std::string path = dir + "/.guard";
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ >= 0) {
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
}

Guard::~Guard() {
  if (fd_ >= 0) ::close(fd_);  // closing drops the lock
}

// Tries for an exclusive lock, which any other open descriptor's lock defeats, including one in
// this process. A missing file counts as not held and is not created.
bool IsHeld(const std::string& lockPath) {
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

}  // namespace plat::objns
