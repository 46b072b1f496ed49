// Registry of live tagged records: a record at the start of a heap block is
// held in the block's header; any other goes in 64 shards of open-addressing
// sets under reader-writer spin locks. Tags are interned copies, so a check
// never reads the record's memory.
#include <plat/records.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/base/memindex.h"
#include "platform/base/spin.h"

namespace plat {
namespace {

using detail::Guard;
using detail::RwSpinLock;
using detail::SharedGuard;
using detail::SpinLock;

// ---- interned tag texts (never freed; the set of distinct tags is small) ----
struct TagSet {
  SpinLock lock;
  const char** slots = nullptr;
  size_t cap = 0, count = 0;
};
TagSet g_tags;

uint64_t HashText(const char* s, size_t n) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(s[i])) * 1099511628211ull;
  return h;
}

const char* InternTag(const char* tag) {
  size_t n = strnlen(tag, kMaxRecordTag);
  uint64_t h = HashText(tag, n);
  Guard<SpinLock> lk(g_tags.lock);
  if (g_tags.count * 2 >= g_tags.cap) {
    size_t cap = g_tags.cap ? g_tags.cap * 2 : 64;
    auto* ns = static_cast<const char**>(std::calloc(cap, sizeof(const char*)));
    if (!ns) return nullptr;
    for (size_t i = 0; i < g_tags.cap; ++i) {
      const char* t = g_tags.slots[i];
      if (!t) continue;
      size_t j = HashText(t, strlen(t)) & (cap - 1);
      while (ns[j]) j = (j + 1) & (cap - 1);
      ns[j] = t;
    }
    std::free(g_tags.slots);
    g_tags.slots = ns;
    g_tags.cap = cap;
  }
  size_t j = h & (g_tags.cap - 1);
  while (const char* t = g_tags.slots[j]) {
    if (strlen(t) == n && std::memcmp(t, tag, n) == 0) return t;
    j = (j + 1) & (g_tags.cap - 1);
  }
  auto* copy = static_cast<char*>(std::malloc(n + 1));
  if (!copy) return nullptr;
  std::memcpy(copy, tag, n);
  copy[n] = 0;
  g_tags.slots[j] = copy;
  ++g_tags.count;
  return copy;
}

// ---- shards ----
// Linear probing without tombstones: a removal shifts the entries after it back
// into the gap, so chains stay as short as the load allows and a shard never
// needs a sweep (only growth reallocates its slots).
constexpr uintptr_t kEmpty = 0;
constexpr uintptr_t kReserved = 1;  // never registered (address 1 is no record)

struct Entry {
  uintptr_t addr;
  size_t size;
  const char* tag;
};

struct alignas(64) Shard {
  RwSpinLock lock;
  Entry* slots = nullptr;
  size_t cap = 0;    // power of two
  size_t live = 0;
};
constexpr size_t kShards = 64;
Shard g_shards[kShards];

// Full 64-bit mix of the address: the top bits pick the shard, the low bits the slot.
inline uint64_t Mix(uintptr_t a) {
  uint64_t h = static_cast<uint64_t>(a);
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 33;
  return h;
}
inline Shard& ShardOf(uint64_t h) { return g_shards[h >> 58]; }

// Finds addr's slot, or nullptr.
Entry* Find(Shard& s, uintptr_t addr, uint64_t h) {
  if (!s.cap) return nullptr;
  size_t mask = s.cap - 1;
  for (size_t i = h & mask, n = 0; n < s.cap; i = (i + 1) & mask, ++n) {
    Entry& e = s.slots[i];
    if (e.addr == addr) return &e;
    if (e.addr == kEmpty) return nullptr;
  }
  return nullptr;
}

bool Grow(Shard& s, size_t cap) {
  auto* ns = static_cast<Entry*>(std::calloc(cap, sizeof(Entry)));
  if (!ns) return false;
  size_t mask = cap - 1;
  for (size_t i = 0; i < s.cap; ++i) {
    const Entry& e = s.slots[i];
    if (e.addr == kEmpty) continue;
    size_t j = Mix(e.addr) & mask;
    while (ns[j].addr != kEmpty) j = (j + 1) & mask;
    ns[j] = e;
  }
  std::free(s.slots);
  s.slots = ns;
  s.cap = cap;
  return true;
}

// Returns true when a new entry was added (false: replaced or out of memory).
bool Insert(uintptr_t addr, size_t size, const char* tag) {
  uint64_t h = Mix(addr);
  Shard& s = ShardOf(h);
  Guard<RwSpinLock> lk(s.lock);
  if (Entry* e = Find(s, addr, h)) {
    e->size = size;
    e->tag = tag;
    return false;
  }
  if ((s.live + 1) * 2 > s.cap) {
    if (!Grow(s, s.cap ? s.cap * 2 : 64)) return false;
  }
  size_t mask = s.cap - 1;
  size_t i = h & mask;
  while (s.slots[i].addr != kEmpty) i = (i + 1) & mask;
  s.slots[i] = Entry{addr, size, tag};
  ++s.live;
  return true;
}

// Empties slot i and moves later entries of its chain back, so that every
// entry stays reachable from its home slot without passing an empty one.
void EraseAt(Shard& s, size_t i) {
  size_t mask = s.cap - 1;
  for (size_t j = (i + 1) & mask;; j = (j + 1) & mask) {
    const Entry& e = s.slots[j];
    if (e.addr == kEmpty) break;
    size_t home = Mix(e.addr) & mask;
    // e may fill the gap unless its home lies cyclically in (i, j].
    if (((j - home) & mask) >= ((j - i) & mask)) {
      s.slots[i] = e;
      i = j;
    }
  }
  s.slots[i] = Entry{kEmpty, 0, nullptr};
}

bool Remove(uintptr_t addr) {
  uint64_t h = Mix(addr);
  Shard& s = ShardOf(h);
  Guard<RwSpinLock> lk(s.lock);
  Entry* e = Find(s, addr, h);
  if (!e) return false;
  EraseAt(s, static_cast<size_t>(e - s.slots));
  --s.live;
  return true;
}

}  // namespace

void RegisterRecord(const void* addr, size_t size, const char* tag) {
  if (!addr || !tag) return;
  const char* t = InternTag(tag);
  if (!t) return;
  uintptr_t a = reinterpret_cast<uintptr_t>(addr);
  if (a <= kReserved) return;
  // A record at the start of a heap block is kept in the block's header: no
  // table entry, and the block's release drops it with the block.
  if (mem::detail::IndexSetStartRecord(addr, size, t) > 0) return;
  Insert(a, size, t);
  mem::detail::IndexAttachRecord(addr);
}

void UnregisterRecord(const void* addr) {
  if (!addr) return;
  if (mem::detail::IndexClearStartRecord(addr) >= 0) return;
  if (Remove(reinterpret_cast<uintptr_t>(addr))) mem::detail::IndexDetachRecord(addr);
}

bool IsLiveRecord(const void* addr, size_t size, const char* tag) {
  if (!addr || !tag) return false;
  uintptr_t a = reinterpret_cast<uintptr_t>(addr);
  size_t liveSize = 0;
  const char* liveTag = nullptr;
  const int held = mem::detail::IndexStartRecord(addr, &liveSize, &liveTag);
  if (held == 0) return false;
  if (held < 0) {
    uint64_t h = Mix(a);
    Shard& s = ShardOf(h);
    SharedGuard<RwSpinLock> lk(s.lock);
    const Entry* e = Find(s, a, h);
    if (!e) return false;
    liveSize = e->size;
    liveTag = e->tag;
  }
  if (liveSize < size) return false;
  size_t n = strnlen(tag, kMaxRecordTag);
  return std::strncmp(liveTag, tag, n) == 0;
}

size_t LiveRecordCount() {
  size_t n = mem::detail::IndexStartRecordCount();
  for (Shard& s : g_shards) {
    SharedGuard<RwSpinLock> lk(s.lock);
    n += s.live;
  }
  return n;
}

namespace detail {
void DropRecordAt(const void* addr) { Remove(reinterpret_cast<uintptr_t>(addr)); }
}  // namespace detail

}  // namespace plat
