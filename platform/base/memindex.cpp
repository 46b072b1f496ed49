// Block index and registered regions behind HeapFree/HeapSize/VirtualQuery.
#include "platform/base/memindex.h"

#include <plat/heap.h>

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/base/spin.h"

namespace plat::mem::detail {
namespace {

using plat::detail::Guard;
using plat::detail::SpinLock;

constexpr unsigned kGranuleShift = 16;                    // 64 KiB granules
constexpr unsigned kChunkShift = 30;                      // 1 GiB per second-level table
constexpr size_t kGranulesPerChunk = size_t{1} << (kChunkShift - kGranuleShift);
constexpr size_t kChunks = size_t{1} << (47 - kChunkShift);
constexpr unsigned kSlotShift = 4;                        // blocks are 16-aligned
constexpr size_t kSlotsPerGranule = size_t{1} << (kGranuleShift - kSlotShift);
constexpr size_t kWords = kSlotsPerGranule / 64;

// What a granule keeps besides its bitmap. The bitmaps live apart, in whole
// pages that IndexTrim hands back once every granule on them is empty; the
// locks stay here, so releasing a bitmap page never touches a lock.
struct GranuleMeta {
  SpinLock lock;
  uint32_t count;         // blocks starting here
  uint32_t startRecords;  // of those, blocks whose header holds a start record
  std::atomic<uint32_t> used;  // a block was entered since the bitmap was last released
  uintptr_t spanning;     // block starting before this granule and covering its start
};
static_assert(sizeof(GranuleMeta) == 24);

// One mapping per chunk: the metadata, then the bitmaps from a 64 KiB boundary
// (a whole number of pages on any page size in use).
constexpr size_t kMetaBytes = (kGranulesPerChunk * sizeof(GranuleMeta) + 0xFFFF) & ~size_t{0xFFFF};
constexpr size_t kBitsBytes = kGranulesPerChunk * kWords * sizeof(uint64_t);
constexpr size_t kChunkBytes = kMetaBytes + kBitsBytes;

// A granule's two parts.
struct Granule {
  GranuleMeta* m = nullptr;
  uint64_t* bits = nullptr;
};

// Top level: constant-initialised, second levels mapped lazily and never unmapped.
std::atomic<char*> g_chunks[kChunks];

inline size_t ChunkOf(uintptr_t a) { return a >> kChunkShift; }
inline size_t GranuleOf(uintptr_t a) { return (a >> kGranuleShift) & (kGranulesPerChunk - 1); }
inline size_t SlotOf(uintptr_t a) { return (a >> kSlotShift) & (kSlotsPerGranule - 1); }
inline uintptr_t GranuleBase(uintptr_t a) { return a & ~((uintptr_t{1} << kGranuleShift) - 1); }

inline GranuleMeta* MetaAt(char* chunk, size_t gi) { return reinterpret_cast<GranuleMeta*>(chunk) + gi; }
inline uint64_t* BitsAt(char* chunk, size_t gi) {
  return reinterpret_cast<uint64_t*>(chunk + kMetaBytes) + gi * kWords;
}
inline Granule At(char* chunk, size_t gi) { return Granule{MetaAt(chunk, gi), BitsAt(chunk, gi)}; }

Granule FindGranule(uintptr_t a) {
  if (a >= kUserLimit) return {};
  char* c = g_chunks[ChunkOf(a)].load(std::memory_order_acquire);
  return c ? At(c, GranuleOf(a)) : Granule{};
}

Granule GetGranule(uintptr_t a) {
  if (a >= kUserLimit) return {};
  std::atomic<char*>& slot = g_chunks[ChunkOf(a)];
  char* c = slot.load(std::memory_order_acquire);
  if (!c) {
    void* m = mmap(nullptr, kChunkBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED) return {};
    // The table is sparse: a huge page would make one block's entry cost 2 MiB.
    madvise(m, kChunkBytes, MADV_NOHUGEPAGE);
    char* expected = nullptr;
    if (slot.compare_exchange_strong(expected, static_cast<char*>(m), std::memory_order_acq_rel)) {
      c = static_cast<char*>(m);
    } else {
      munmap(m, kChunkBytes);
      c = expected;
    }
  }
  return At(c, GranuleOf(a));
}

// Runs fn(granule base address, chunk, granule index, meta) under the granule's lock for every granule
// that took a block since its bitmap was last released; the others (their count
// and start records are 0) are only read, so the walk maps no new pages.
template <class Fn>
void ForEachUsedGranule(Fn fn) {
  for (size_t c = 0; c < kChunks; ++c) {
    char* chunk = g_chunks[c].load(std::memory_order_acquire);
    if (!chunk) continue;
    for (size_t gi = 0; gi < kGranulesPerChunk; ++gi) {
      GranuleMeta* m = MetaAt(chunk, gi);
      if (!m->used.load(std::memory_order_relaxed)) continue;
      Guard<SpinLock> lk(m->lock);
      fn((static_cast<uintptr_t>(c) << kChunkShift) | (static_cast<uintptr_t>(gi) << kGranuleShift), chunk, gi, *m);
    }
  }
}

inline bool TestBit(const Granule& g, size_t slot) { return (g.bits[slot / 64] >> (slot % 64)) & 1; }

// Highest set slot <= slot, or -1.
long HighestAtOrBelow(const Granule& g, size_t slot) {
  long w = static_cast<long>(slot / 64);
  uint64_t word = g.bits[w];
  unsigned bit = slot % 64;
  word &= (bit == 63) ? ~uint64_t{0} : ((uint64_t{1} << (bit + 1)) - 1);
  for (;;) {
    if (word) return w * 64 + (63 - __builtin_clzll(word));
    if (--w < 0) return -1;
    word = g.bits[w];
  }
}

// Sets or clears the spanning mark in every granule after the first that the block covers.
void MarkSpanning(uintptr_t start, size_t size, bool set) {
  if (size == 0) return;
  uintptr_t last = start + size - 1;
  for (uintptr_t a = GranuleBase(start) + (uintptr_t{1} << kGranuleShift); a <= last && a > start;
       a += (uintptr_t{1} << kGranuleShift)) {
    Granule g = set ? GetGranule(a) : FindGranule(a);
    if (!g.m) continue;
    Guard<SpinLock> lk(g.m->lock);
    if (set) {
      g.m->spanning = start;
    } else if (g.m->spanning == start) {
      g.m->spanning = 0;
    }
  }
}

}  // namespace

bool IndexInsert(void* user) {
  uintptr_t a = reinterpret_cast<uintptr_t>(user);
  if ((a & 15) || a >= kUserLimit) return false;
  size_t size = HeaderOf(user)->size;
  if (size > kUserLimit - a) return false;
  Granule g = GetGranule(a);
  if (!g.m) return false;
  // Map the granules the block spans first, so marking them cannot fail half-way.
  if (size > 0) {
    for (uintptr_t x = GranuleBase(a); x <= a + size - 1; x += (uintptr_t{1} << kGranuleShift)) {
      if (!GetGranule(x).m) return false;
    }
  }
  {
    Guard<SpinLock> lk(g.m->lock);
    size_t s = SlotOf(a);
    g.bits[s / 64] |= uint64_t{1} << (s % 64);
    ++g.m->count;
    g.m->used.store(1, std::memory_order_relaxed);
    if (HeaderOf(user)->startTag) ++g.m->startRecords;
  }
  MarkSpanning(a, size, true);
  return true;
}

bool IndexRemove(const void* user, BlockRecords* records) {
  uintptr_t a = reinterpret_cast<uintptr_t>(user);
  if (records) *records = BlockRecords{};
  if (a & 15) return false;
  Granule g = FindGranule(a);
  if (!g.m) return false;
  size_t size;
  {
    Guard<SpinLock> lk(g.m->lock);
    size_t s = SlotOf(a);
    if (!TestBit(g, s)) return false;
    g.bits[s / 64] &= ~(uint64_t{1} << (s % 64));
    --g.m->count;
    BlockHeader* h = HeaderOf(user);
    size = h->size;
    if (h->startTag) --g.m->startRecords;
    if (records) *records = BlockRecords{h->record, h->records, h->startTag, h->startSize};
    h->startTag = nullptr;
    h->startSize = 0;
    h->record = nullptr;
    h->records = nullptr;
    h->flags &= ~kHoldsRecords;
    h->magic = 0;
  }
  MarkSpanning(a, size, false);
  return true;
}

bool IndexExact(const void* user, size_t* size) {
  uintptr_t a = reinterpret_cast<uintptr_t>(user);
  if (a & 15) return false;
  Granule g = FindGranule(a);
  if (!g.m) return false;
  Guard<SpinLock> lk(g.m->lock);
  if (!TestBit(g, SlotOf(a))) return false;
  if (size) *size = HeaderOf(user)->size;
  return true;
}

bool IndexSetSize(const void* user, size_t size) {
  uintptr_t a = reinterpret_cast<uintptr_t>(user);
  if (a & 15) return false;
  Granule g = FindGranule(a);
  if (!g.m) return false;
  size_t old;
  {
    Guard<SpinLock> lk(g.m->lock);
    if (!TestBit(g, SlotOf(a))) return false;
    old = HeaderOf(user)->size;
    if (size > old) return false;  // only shrinking in place
    BlockHeader* h = HeaderOf(user);
    h->size = size;
    if (size == 0 && h->startTag) {
      h->startTag = nullptr;
      h->startSize = 0;
      --g.m->startRecords;
    }
    // Records that no longer lie inside the block go (granule lock, then registry lock).
    if (h->record && static_cast<size_t>(reinterpret_cast<uintptr_t>(h->record) - a) >= size) {
      plat::detail::DropRecordAt(h->record);
      h->record = nullptr;
    }
    if (RecordList* l = h->records) {
      uint32_t kept = 0;
      for (uint32_t i = 0; i < l->count; ++i) {
        if (static_cast<size_t>(reinterpret_cast<uintptr_t>(l->addrs[i]) - a) < size) {
          l->addrs[kept++] = l->addrs[i];
        } else {
          plat::detail::DropRecordAt(l->addrs[i]);
        }
      }
      l->count = kept;
      if (!kept) {
        std::free(l);
        h->records = nullptr;
      }
    }
    if (!h->record && !h->records) h->flags &= ~kHoldsRecords;
  }
  // Granules no longer covered lose their spanning mark.
  if (old > 0) {
    uintptr_t keep_last = size ? a + size - 1 : a;
    uintptr_t first_drop = GranuleBase(keep_last) + (uintptr_t{1} << kGranuleShift);
    for (uintptr_t x = first_drop; x <= a + old - 1; x += (uintptr_t{1} << kGranuleShift)) {
      Granule gx = FindGranule(x);
      if (!gx.m) continue;
      Guard<SpinLock> lk(gx.m->lock);
      if (gx.m->spanning == a) gx.m->spanning = 0;
    }
  }
  return true;
}

bool IndexFindContaining(const void* p, uintptr_t* start, size_t* size) {
  uintptr_t a = reinterpret_cast<uintptr_t>(p);
  Granule g = FindGranule(a);
  if (!g.m) return false;
  uintptr_t span;
  {
    Guard<SpinLock> lk(g.m->lock);
    long s = HighestAtOrBelow(g, SlotOf(a));
    if (s >= 0) {
      uintptr_t b = GranuleBase(a) + (static_cast<uintptr_t>(s) << kSlotShift);
      size_t n = HeaderOf(reinterpret_cast<void*>(b))->size;
      // A block starting in this granule ends before p: nothing from before reaches p either.
      if (a - b >= n) return false;
      *start = b;
      *size = n;
      return true;
    }
    span = g.m->spanning;
  }
  if (!span) return false;
  Granule gs = FindGranule(span);
  if (!gs.m) return false;
  Guard<SpinLock> lk(gs.m->lock);
  if (!TestBit(gs, SlotOf(span))) return false;
  size_t n = HeaderOf(reinterpret_cast<void*>(span))->size;
  if (a < span || a - span >= n) return false;
  *start = span;
  *size = n;
  return true;
}

namespace {
// Runs fn(granule, header) under the granule lock when addr is a live block start;
// answers -1 otherwise.
template <class Fn>
int WithStartHeader(const void* addr, Fn fn) {
  uintptr_t a = reinterpret_cast<uintptr_t>(addr);
  if (a & 15) return -1;
  Granule g = FindGranule(a);
  if (!g.m) return -1;
  Guard<SpinLock> lk(g.m->lock);
  if (!TestBit(g, SlotOf(a))) return -1;
  return fn(*g.m, *HeaderOf(addr));
}
}  // namespace

int IndexSetStartRecord(const void* addr, size_t size, const char* tag) {
  return WithStartHeader(addr, [&](GranuleMeta& g, BlockHeader& h) {
    // A block of no bytes holds no record at its start (as a shrink to 0 drops it).
    if (h.size == 0) return -1;
    if (!h.startTag) ++g.startRecords;
    h.startTag = tag;
    h.startSize = size;
    return 1;
  });
}

int IndexClearStartRecord(const void* addr) {
  return WithStartHeader(addr, [](GranuleMeta& g, BlockHeader& h) {
    if (h.size == 0) return -1;  // its records are in the registry's table
    if (!h.startTag) return 0;
    h.startTag = nullptr;
    h.startSize = 0;
    --g.startRecords;
    return 1;
  });
}

int IndexStartRecord(const void* addr, size_t* size, const char** tag) {
  return WithStartHeader(addr, [&](GranuleMeta&, BlockHeader& h) {
    if (h.size == 0) return -1;
    if (!h.startTag) return 0;
    *size = h.startSize;
    *tag = h.startTag;
    return 1;
  });
}

size_t IndexStartRecordCount() {
  size_t n = 0;
  ForEachUsedGranule([&n](uintptr_t, char*, size_t, GranuleMeta& m) { n += m.startRecords; });
  return n;
}

namespace {
RecordList* GrowList(RecordList* l) {
  uint32_t cap = l ? l->capacity * 2 : 4;
  size_t bytes = sizeof(RecordList) + (cap - 1) * sizeof(const void*);
  auto* n = static_cast<RecordList*>(std::realloc(l, bytes));
  if (!n) return nullptr;
  if (!l) n->count = 0;
  n->capacity = cap;
  return n;
}

// Runs fn on the header of the block containing addr, under its granule lock.
template <class Fn>
void WithContainingHeader(const void* addr, Fn fn) {
  uintptr_t start;
  size_t size;
  if (!IndexFindContaining(addr, &start, &size)) return;
  Granule g = FindGranule(start);
  if (!g.m) return;
  Guard<SpinLock> lk(g.m->lock);
  if (!TestBit(g, SlotOf(start))) return;  // freed meanwhile
  BlockHeader* h = HeaderOf(reinterpret_cast<void*>(start));
  if (reinterpret_cast<uintptr_t>(addr) - start >= h->size) return;
  fn(h);
}
}  // namespace

void IndexAttachRecord(const void* addr) {
  WithContainingHeader(addr, [addr](BlockHeader* h) {
    if (h->record == addr) return;
    RecordList* l = h->records;
    if (l) {
      for (uint32_t i = 0; i < l->count; ++i)
        if (l->addrs[i] == addr) return;
    }
    h->flags |= kHoldsRecords;
    // Most blocks hold one record: it goes in the header, without a list.
    if (!h->record) {
      h->record = addr;
      return;
    }
    if (!l || l->count == l->capacity) {
      RecordList* n = GrowList(l);
      if (!n) return;  // the record stays registered; only the drop-on-free is lost
      l = n;
      h->records = l;
    }
    l->addrs[l->count++] = addr;
  });
}

void IndexDetachRecord(const void* addr) {
  WithContainingHeader(addr, [addr](BlockHeader* h) {
    if (h->record == addr) {
      h->record = nullptr;
    } else if (RecordList* l = h->records) {
      for (uint32_t i = 0; i < l->count; ++i) {
        if (l->addrs[i] == addr) {
          l->addrs[i] = l->addrs[--l->count];
          break;
        }
      }
      if (l->count == 0) {
        std::free(l);
        h->records = nullptr;
      }
    }
    if (!h->record && !h->records) h->flags &= ~kHoldsRecords;
  });
}

// Walks the index (tests and diagnostics only): a shared counter would be a
// contended cache line on every allocation.
size_t IndexLiveCount() {
  size_t n = 0;
  ForEachUsedGranule([&n](uintptr_t, char*, size_t, GranuleMeta& m) { n += m.count; });
  return n;
}

void IndexForEach(void (*fn)(uintptr_t, size_t, void*), void* ctx) {
  ForEachUsedGranule([fn, ctx](uintptr_t base, char* chunk, size_t gi, GranuleMeta& m) {
    if (!m.count) return;
    const uint64_t* bits = BitsAt(chunk, gi);
    for (size_t w = 0; w < kWords; ++w) {
      uint64_t word = bits[w];
      while (word) {
        unsigned b = __builtin_ctzll(word);
        word &= word - 1;
        uintptr_t start = base + ((w * 64 + b) << kSlotShift);
        fn(start, HeaderOf(reinterpret_cast<void*>(start))->size, ctx);
      }
    }
  });
}

size_t IndexTrim() {
  const long page = sysconf(_SC_PAGESIZE);
  if (page <= 0 || kBitsBytes % static_cast<size_t>(page) != 0) return 0;
  // Granules whose bitmaps share one page.
  const size_t per_page = static_cast<size_t>(page) / (kWords * sizeof(uint64_t));
  if (per_page == 0) return 0;
  size_t released = 0;
  for (size_t c = 0; c < kChunks; ++c) {
    char* chunk = g_chunks[c].load(std::memory_order_acquire);
    if (!chunk) continue;
    for (size_t first = 0; first < kGranulesPerChunk; first += per_page) {
      // A group nobody entered a block in since its last release is skipped
      // without writing to it.
      bool used = false;
      for (size_t gi = first; gi < first + per_page && !used; ++gi)
        used = MetaAt(chunk, gi)->used.load(std::memory_order_relaxed) != 0;
      if (!used) continue;
      // Granule locks are only ever held one at a time elsewhere, so taking a
      // group's in address order cannot deadlock.
      for (size_t gi = first; gi < first + per_page; ++gi) MetaAt(chunk, gi)->lock.lock();
      bool empty = true;
      for (size_t gi = first; gi < first + per_page && empty; ++gi) empty = MetaAt(chunk, gi)->count == 0;
      if (empty) {
        // No block starts in the group, so every bit is clear: the zero page
        // the kernel maps back in on the next touch reads the same.
        if (madvise(BitsAt(chunk, first), static_cast<size_t>(page), MADV_DONTNEED) == 0) {
          ++released;
          for (size_t gi = first; gi < first + per_page; ++gi)
            MetaAt(chunk, gi)->used.store(0, std::memory_order_relaxed);
        }
      }
      for (size_t gi = first + per_page; gi-- > first;) MetaAt(chunk, gi)->lock.unlock();
    }
  }
  return released;
}

// ---- registered regions: a short sorted array under one lock ----
namespace {
struct Region {
  uintptr_t base;
  size_t size;
  uint32_t state;
  uint32_t protect;
};
SpinLock g_region_lock;
Region* g_regions = nullptr;
size_t g_region_count = 0;
size_t g_region_cap = 0;

// First index with base > a.
size_t UpperBound(uintptr_t a) {
  size_t lo = 0, hi = g_region_count;
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (g_regions[mid].base <= a) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}
}  // namespace

bool RegionFind(const void* p, uintptr_t* base, size_t* size, uint32_t* state, uint32_t* protect) {
  uintptr_t a = reinterpret_cast<uintptr_t>(p);
  Guard<SpinLock> lk(g_region_lock);
  size_t i = UpperBound(a);
  if (i == 0) return false;
  const Region& r = g_regions[i - 1];
  if (a - r.base >= r.size) return false;
  *base = r.base;
  *size = r.size;
  *state = r.state;
  *protect = r.protect;
  return true;
}

}  // namespace plat::mem::detail

namespace plat::mem {
using namespace plat::mem::detail;

void RegisterRegion(const void* base, size_t size, DWORD state, DWORD protect) {
  uintptr_t b = reinterpret_cast<uintptr_t>(base);
  if (!b || !size) return;
  plat::detail::Guard<plat::detail::SpinLock> lk(g_region_lock);
  size_t i = UpperBound(b);
  if (i > 0 && g_regions[i - 1].base == b) {
    g_regions[i - 1] = Region{b, size, state, protect};
    return;
  }
  if (g_region_count == g_region_cap) {
    size_t cap = g_region_cap ? g_region_cap * 2 : 16;
    auto* n = static_cast<Region*>(std::realloc(g_regions, cap * sizeof(Region)));
    if (!n) return;
    g_regions = n;
    g_region_cap = cap;
  }
  std::memmove(&g_regions[i + 1], &g_regions[i], (g_region_count - i) * sizeof(Region));
  g_regions[i] = Region{b, size, state, protect};
  ++g_region_count;
}

void UnregisterRegion(const void* base) {
  uintptr_t b = reinterpret_cast<uintptr_t>(base);
  plat::detail::Guard<plat::detail::SpinLock> lk(g_region_lock);
  size_t i = UpperBound(b);
  if (i == 0 || g_regions[i - 1].base != b) return;
  std::memmove(&g_regions[i - 1], &g_regions[i], (g_region_count - i) * sizeof(Region));
  --g_region_count;
}

bool IsHeapBlock(const void* block) { return block && IndexExact(block, nullptr); }

}  // namespace plat::mem
