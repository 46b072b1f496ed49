// Machine-wide name locks (see machine_lock.h).
#include "machine_lock.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plat::machinelock {
namespace {

// Creates dir with mode 0700 when missing and accepts it only when it is a
// real folder owned by this user that nobody else may enter.
bool MakeSafeDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return false;
  return true;
}

std::string Folder() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  std::string root = xdg != nullptr && xdg[0] == '/' ? std::string(xdg) + "/qorhs"
                                                      : "/tmp/qorhs-" + std::to_string(::geteuid());
  if (!MakeSafeDir(root)) return {};
  std::string dir = root + "/names";
  return MakeSafeDir(dir) ? dir : std::string();
}

// Names may hold any byte and be long: the file is named by two independent
// 64-bit hashes of the name.
std::string FileName(const std::string& name) {
  uint64_t a = 1469598103934665603ull, b = 0x9E3779B97F4A7C15ull;
  for (unsigned char c : name) {
    a = (a ^ c) * 1099511628211ull;
    b = (b + c) * 0xBF58476D1CE4E5B9ull;
    b ^= b >> 31;
  }
  char text[48];
  std::snprintf(text, sizeof text, "mutex-%016llx%016llx", static_cast<unsigned long long>(a),
                static_cast<unsigned long long>(b));
  return text;
}

}  // namespace

int Take(const std::string& name) {
  const std::string dir = Folder();
  if (dir.empty()) return -1;
  const std::string path = dir + "/" + FileName(name);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const bool held = errno == EWOULDBLOCK;
    ::close(fd);
    return held ? -2 : -1;
  }
  return fd;
}

void Release(int fd) {
  if (fd >= 0) ::close(fd);  // closing drops the lock
}

}  // namespace plat::machinelock
