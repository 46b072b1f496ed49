// Share table: the opens of this process (and the test hook's foreign holders)
// by (device, inode), checked against the access and share mode of a new open.
#include <map>
#include <mutex>
#include <vector>

#include "platform/fs/fs_internal.h"

namespace plat::fs::detail {
namespace {
struct Open {
  uint64_t id;
  DWORD access;
  DWORD share;
  uint64_t until;  // ~0 for a real open; a foreign holder lets go at this tick
};
struct ShareTable {
  std::mutex lock;
  std::map<FileKey, std::vector<Open>> opens;
  uint64_t next = 1;
};
ShareTable& Table() {
  static ShareTable* t = new ShareTable;
  return *t;
}

constexpr DWORD kReadish = GENERIC_READ | GENERIC_EXECUTE | GENERIC_ALL;
constexpr DWORD kWritish = GENERIC_WRITE | GENERIC_ALL;

bool Live(const Open& o, uint64_t now) { return o.until == ~uint64_t{0} || now < o.until; }
bool Counts(DWORD access) { return (access & (kReadish | kWritish)) != 0; }

bool Conflicts(const Open& o, DWORD access, DWORD share) {
  if (!Counts(access) || !Counts(o.access)) return false;
  if ((access & kReadish) && !(o.share & FILE_SHARE_READ)) return true;
  if ((access & kWritish) && !(o.share & FILE_SHARE_WRITE)) return true;
  if ((o.access & kReadish) && !(share & FILE_SHARE_READ)) return true;
  if ((o.access & kWritish) && !(share & FILE_SHARE_WRITE)) return true;
  return false;
}
}  // namespace

uint64_t NowTick();

bool ShareConflict(const FileKey& key, DWORD access, DWORD share) {
  ShareTable& t = Table();
  uint64_t now = NowTick();
  std::lock_guard<std::mutex> g(t.lock);
  auto it = t.opens.find(key);
  if (it == t.opens.end()) return false;
  for (const Open& o : it->second)
    if (Live(o, now) && Conflicts(o, access, share)) return true;
  return false;
}

uint64_t AddOpen(const FileKey& key, DWORD access, DWORD share, uint64_t untilTick) {
  ShareTable& t = Table();
  std::lock_guard<std::mutex> g(t.lock);
  uint64_t id = t.next++;
  auto it = t.opens.try_emplace(key).first;
  try {
    it->second.push_back(Open{id, access, share, untilTick});
  } catch (...) {
    // An exhausted heap must not leave an empty entry behind: nothing would
    // remove it, and the next file with the same identity would reuse it.
    if (it->second.empty()) t.opens.erase(it);
    throw;
  }
  return id;
}

void RemoveOpen(uint64_t id) {
  ShareTable& t = Table();
  std::lock_guard<std::mutex> g(t.lock);
  for (auto it = t.opens.begin(); it != t.opens.end(); ++it) {
    auto& v = it->second;
    for (size_t i = 0; i < v.size(); ++i) {
      if (v[i].id == id) {
        v.erase(v.begin() + static_cast<ptrdiff_t>(i));
        if (v.empty()) t.opens.erase(it);
        return;
      }
    }
  }
}

bool HeldWithout(const FileKey& key, DWORD shareRight) {
  ShareTable& t = Table();
  uint64_t now = NowTick();
  std::lock_guard<std::mutex> g(t.lock);
  auto it = t.opens.find(key);
  if (it == t.opens.end()) return false;
  for (const Open& o : it->second)
    if (Live(o, now) && Counts(o.access) && !(o.share & shareRight)) return true;
  return false;
}
}  // namespace plat::fs::detail
