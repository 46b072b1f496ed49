// Volumes that come and go, told from the mount table (see plat/desktop.h).
#include <plat/desktop.h>
#include <plat/user.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/user/user_internal.h"

namespace plat::desktop {
namespace {

// The fields of a line, split at blanks.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// The table writes a blank, tab, line feed and backslash of a path as a
// backslash and three octal digits.
std::string Unescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      const char a = text[i + 1], b = text[i + 2], c = text[i + 3];
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out += static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0'));
        i += 3;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace

std::vector<Mount> ParseMountInfo(std::string_view text) {
  std::vector<Mount> mounts;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    // id parent major:minor root point options [optional...] - type source super
    const std::vector<std::string_view> f = Fields(line);
    if (f.size() < 7) continue;
    size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (dash + 1 >= f.size()) continue;
    if (f[4].empty() || f[4][0] != '/') continue;
    mounts.push_back(Mount{Unescape(f[4]), std::string(f[dash + 1])});
  }
  return mounts;
}

bool IsNetworkFileSystem(std::string_view fsType) {
  static constexpr std::string_view kNetwork[] = {"nfs", "nfs4", "cifs", "smb3", "smbfs", "ncpfs", "afs",
                                                  "9p",  "ceph", "glusterfs", "fuse.sshfs", "davfs", "fuse.davfs2"};
  for (std::string_view n : kNetwork)
    if (fsType == n) return true;
  return false;
}

namespace {

struct Volume {
  DWORD unit = 0;  // one bit, or 0 when every letter is taken
  WORD flags = 0;
};

using Watch = plat::user::detail::WatcherThread;

Watch& TheWatch() {
  static Watch* w = new Watch;
  return *w;
}

std::string TablePath() {
  const char* path = std::getenv("QORHS_MOUNTINFO");
  return path != nullptr && *path != 0 ? path : "/proc/self/mountinfo";
}

std::vector<std::string> Roots() {
  const char* given = std::getenv("QORHS_VOLUME_ROOTS");
  std::string text = given != nullptr && *given != 0 ? given : "/media:/run/media:/mnt";
  std::vector<std::string> roots;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = text.find(':', start);
    std::string root = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    if (!root.empty() && root[0] == '/') roots.push_back(root);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return roots;
}

bool UnderRoot(const std::string& point, const std::vector<std::string>& roots) {
  for (const std::string& r : roots)
    if (point.size() > r.size() + 1 && point.compare(0, r.size(), r) == 0 && point[r.size()] == '/') return true;
  return false;
}

std::string ReadAll(int fd) {
  std::string text;
  if (lseek(fd, 0, SEEK_SET) < 0) return text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
    if (text.size() > (16u << 20)) break;  // no table is this long
  }
  return text;
}

// The volumes of the table: mount point -> network flag.
std::map<std::string, WORD> VolumesOf(const std::string& table, const std::vector<std::string>& roots) {
  std::map<std::string, WORD> out;
  for (const Mount& m : ParseMountInfo(table))
    if (UnderRoot(m.point, roots)) out[m.point] = IsNetworkFileSystem(m.fsType) ? DBTF_NET : 0;
  return out;
}

void Tell(WPARAM event, const Volume& v) {
  DEV_BROADCAST_VOLUME record{};
  record.dbcv_size = sizeof record;
  record.dbcv_devicetype = DBT_DEVTYP_VOLUME;
  record.dbcv_unitmask = v.unit;
  record.dbcv_flags = v.flags;
  for (HWND w : ProcessTopLevelWindows()) {
    DWORD_PTR ignored = 0;
    if (IsWindow(w))
      SendMessageTimeoutA(w, WM_DEVICECHANGE, event, reinterpret_cast<LPARAM>(&record), SMTO_ABORTIFHUNG, 5000,
                          &ignored);
  }
}

// The first drive letter bit from D: on that no known volume holds; 0 when
// every one is taken.
DWORD FreeUnit(const std::map<std::string, Volume>& known) {
  DWORD used = 0;
  for (const auto& [point, v] : known) used |= v.unit;
  for (int letter = 3; letter < 26; ++letter)
    if ((used & (1u << letter)) == 0) return 1u << letter;
  return 0;
}

// Compares the table with the volumes known and tells what changed.
void Follow(const std::map<std::string, WORD>& now, std::map<std::string, Volume>* known) {
  for (auto it = known->begin(); it != known->end();) {
    if (now.count(it->first) != 0) {
      ++it;
      continue;
    }
    const Volume gone = it->second;
    it = known->erase(it);
    Tell(DBT_DEVICEREMOVECOMPLETE, gone);
  }
  for (const auto& [point, flags] : now) {
    if (known->count(point) != 0) continue;
    Volume v;
    v.flags = flags;
    v.unit = FreeUnit(*known);
    (*known)[point] = v;
    Tell(DBT_DEVICEARRIVAL, v);
  }
}

void WatchLoop() {
  Watch& w = TheWatch();
  const std::string path = TablePath();
  const std::vector<std::string> roots = Roots();
  const bool kernelTable = path.rfind("/proc/", 0) == 0;
  // The kernel's table tells a change by POLLPRI; a file a test writes is
  // watched through its folder, since it may be replaced by a rename.
  int notify = -1;
  if (!kernelTable) {
    notify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (notify >= 0 && inotify_add_watch(notify, folder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE) < 0) {
      close(notify);
      notify = -1;
    }
  }
  std::map<std::string, Volume> known;
  bool primed = false;
  while (!w.stop.load()) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      const std::map<std::string, WORD> now = VolumesOf(ReadAll(fd), roots);
      if (!primed) {
        // Volumes mounted before the program started did not arrive.
        for (const auto& [point, flags] : now) {
          Volume v;
          v.flags = flags;
          v.unit = FreeUnit(known);
          known[point] = v;
        }
        primed = true;
      } else {
        Follow(now, &known);
      }
    }
    // A bounded wait, so that stopping never waits long.
    pollfd p{};
    if (kernelTable && fd >= 0) {
      p = pollfd{fd, POLLPRI, 0};
    } else if (notify >= 0) {
      p = pollfd{notify, POLLIN, 0};
    } else {
      p = pollfd{-1, 0, 0};
    }
    for (;;) {
      if (w.stop.load()) break;
      const int r = poll(&p, 1, 250);
      if (r > 0) break;
      // Without any way to be told, the table is read again each second.
      if (p.fd < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(750));
        break;
      }
    }
    if (notify >= 0) {
      char drain[4096];
      while (read(notify, drain, sizeof drain) > 0) {
      }
    }
    if (fd >= 0) close(fd);
  }
  if (notify >= 0) close(notify);
}

}  // namespace

void StartVolumeWatch() { TheWatch().Start(WatchLoop); }

void StopVolumeWatch() { TheWatch().Stop(); }

}  // namespace plat::desktop
