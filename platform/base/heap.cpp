// The process heap: malloc blocks behind a 32-byte header, entered in the block index.
#include <plat/errors.h>
#include <plat/heap.h>
#include <plat/testing/heap.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/base/memindex.h"

using namespace plat::mem::detail;

namespace {

// A value no handle table issues (multiple of 4, outside the id ranges).
HANDLE const kProcessHeap = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7FFE0000u));
// Upper limit of one request, 2^46 bytes (64 TiB); a request of exactly that size still passes. It
// also keeps kHeaderSize + bytes from wrapping round to a small number.
constexpr size_t kMaxRequest = (size_t{1} << 46);

// Blocks of 64 KiB and more (a SIP transaction record, audio buffers) are
// mapped on their own and unmapped when freed, as a Windows heap does with
// its large blocks. Left to itself, glibc raises that threshold to the
// largest block freed so far and then keeps such blocks in its per-thread
// arenas, so a burst of calls would leave the process tens of MB larger.
[[maybe_unused]] const bool g_largeBlocksMapped = mallopt(M_MMAP_THRESHOLD, 64 * 1024) == 1;

// Test-injected exhaustion (constant-initialised).
std::atomic<int64_t> g_fail_after{-1};   // allocations left before failing; -1 = never
// The largest size_t, so no request can be above it and the size test is off by default.
std::atomic<size_t> g_fail_above{~size_t{0}};

// Counts injected refusals only; a real failure of malloc or of the index does not raise it.
std::atomic<size_t> g_refused{0};          // requests refused by the injection
std::atomic<bool> g_fail_one_thread{false};  // only the marked thread's requests fail
thread_local bool t_fail_here = false;

// Applies the thread filter first, then the size limit, then the countdown. A request refused for
// its size therefore leaves the countdown as it was, and so does one from an unmarked thread.
bool InjectedFailure(size_t bytes) {
  if (g_fail_one_thread.load(std::memory_order_relaxed) && !t_fail_here) return false;
  if (bytes > g_fail_above.load(std::memory_order_relaxed)) {
    g_refused.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  int64_t left = g_fail_after.load(std::memory_order_relaxed);
  while (left >= 0) {
    // Zero is sticky: it is not counted down further, so failures go on until the setting changes.
    // With g_fail_after at 2, two requests pass and the third and later ones are refused.
    if (left == 0) {
      g_refused.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
    // When the exchange fails, left is reloaded with the current value and the tests run again, so
    // two threads cannot use up the same remaining allocation.
    if (g_fail_after.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) return false;
  }
  return false;
}

// Reports exhaustion as the flags ask: an exception or null with error 8.
void* Exhausted(DWORD flags) {
  // The throwing path leaves the last error as it was.
  if (flags & HEAP_GENERATE_EXCEPTIONS) throw std::bad_alloc();
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return nullptr;
}

// The list holds only addresses, so each record is dropped before the array that names it is
// freed.
void DropRecordList(RecordList* l) {
  if (!l) return;
  for (uint32_t i = 0; i < l->count; ++i) plat::detail::DropRecordAt(l->addrs[i]);
  std::free(l);
}

void DropRecords(const BlockRecords& r) {
  if (r.first) plat::detail::DropRecordAt(r.first);
  DropRecordList(r.more);
}

// Header and user bytes are one malloc block, and the caller gets the address just past the
// header. Each allocating function below ends up here, so a block from one family can be freed by
// another.
void* AllocBlock(DWORD flags, size_t bytes) {
  // The size limit comes first, so an oversized request does not use up an injected countdown.
  if (bytes > kMaxRequest || InjectedFailure(bytes)) return Exhausted(flags);
  void* raw = (flags & HEAP_ZERO_MEMORY) ? std::calloc(1, kHeaderSize + bytes) : std::malloc(kHeaderSize + bytes);
  if (!raw) return Exhausted(flags);
  auto* h = static_cast<BlockHeader*>(raw);
  // malloc leaves the header uninitialised, so each field is set before IndexInsert makes the
  // block visible to lookups.
  h->size = bytes;
  h->flags = flags & (HEAP_ZERO_MEMORY | HEAP_GENERATE_EXCEPTIONS);
  h->magic = kLiveMagic;
  h->records = nullptr;
  h->record = nullptr;
  h->startTag = nullptr;
  h->startSize = 0;
  void* user = static_cast<char*>(raw) + kHeaderSize;
  // An unindexed block could not be freed or sized later, so a failed insert gives the memory back
  // and counts as exhaustion.
  if (!IndexInsert(user)) {
    std::free(raw);
    return Exhausted(flags);
  }
  return user;
}

// The index decides whether the pointer is a block; if it is not found, nothing is freed and the
// caller sets the error.
bool FreeBlock(void* block) {
  BlockRecords recs;
  if (!IndexRemove(block, &recs)) return false;
  // Records are dropped while the memory is still allocated; after the free, the same addresses
  // could belong to a new block.
  DropRecords(recs);
  std::free(HeaderOf(block));
  return true;
}

// Either resizes in place through the index alone, or removes the block, calls realloc and indexes
// the result again. Null is not accepted here as a request to allocate.
void* ReAllocBlock(DWORD flags, void* block, size_t bytes) {
  size_t old;
  if (!block || !IndexExact(block, &old)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (flags & HEAP_REALLOC_IN_PLACE_ONLY) {
    // In place a block can only shrink or keep its size; growth fails with error 8 even if malloc
    // had room behind it.
    if (bytes > old || !IndexSetSize(block, bytes)) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      if (flags & HEAP_GENERATE_EXCEPTIONS) throw std::bad_alloc();
      return nullptr;
    }
    return block;
  }
  // Tested before the block leaves the index, so a refused request leaves the old block untouched
  // and usable.
  if (bytes > kMaxRequest || InjectedFailure(bytes)) return Exhausted(flags);
  // Take the block out of the index while realloc may release its address.
  BlockRecords recs;
  // Another thread may have freed the block since the IndexExact test, so the removal is checked
  // as well.
  if (!IndexRemove(block, &recs)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  void* raw = std::realloc(HeaderOf(block), kHeaderSize + bytes);
  if (!raw) {
    // A failed realloc leaves the old memory valid. The header gets back its magic and the records
    // that recs took over, so the caller still owns a working block.
    BlockHeader* h = HeaderOf(block);
    h->magic = kLiveMagic;
    h->record = recs.first;
    h->records = recs.more;
    h->startTag = recs.startTag;
    h->startSize = recs.startSize;
    if (recs.first || recs.more) h->flags |= kHoldsRecords;
    IndexInsert(block);  // the address was indexed a moment ago
    return Exhausted(flags);
  }
  auto* h = static_cast<BlockHeader*>(raw);
  void* user = static_cast<char*>(raw) + kHeaderSize;
  // realloc does not clear the added tail. Growing from 100 to 160 bytes with HEAP_ZERO_MEMORY
  // clears 60 bytes from offset 100.
  if ((flags & HEAP_ZERO_MEMORY) && bytes > old) std::memset(static_cast<char*>(user) + old, 0, bytes - old);
  h->size = bytes;
  h->magic = kLiveMagic;
  // The header starts without records; only a block that kept its address gets them back below.
  h->record = nullptr;
  h->records = nullptr;
  h->startTag = nullptr;
  h->startSize = 0;
  h->flags &= ~kHoldsRecords;
  if (user == block) {
    // Same place: the record at the start stays while the block has bytes.
    if (bytes > 0 && recs.startTag) {
      h->startTag = recs.startTag;
      h->startSize = recs.startSize;
    }
    // Same place: records still inside the block stay; the others go.
    auto inside = [&](const void* r) {
      // The unsigned difference turns an address before the block into a huge offset, so one
      // comparison checks both ends. With bytes = 64, offset 63 stays and offset 64 goes.
      return static_cast<size_t>(static_cast<const char*>(r) - static_cast<char*>(user)) < bytes;
    };
    if (recs.first) {
      if (inside(recs.first)) h->record = recs.first;
      else plat::detail::DropRecordAt(recs.first);
    }
    if (RecordList* l = recs.more) {
      uint32_t kept = 0;
      for (uint32_t i = 0; i < l->count; ++i) {
        const void* r = l->addrs[i];
        if (inside(r)) {
          // Compacts the list in place; kept is never ahead of i, so no unread entry is
          // overwritten.
          l->addrs[kept++] = r;
        } else {
          plat::detail::DropRecordAt(r);
        }
      }
      l->count = kept;
      if (kept) {
        h->records = l;
      } else {
        std::free(l);
      }
    }
    if (h->record || h->records) h->flags |= kHoldsRecords;
    // The records now belong to the header or are dropped. Emptying recs keeps the DropRecords
    // calls below from dropping them again.
    recs = BlockRecords{};
  }
  if (!IndexInsert(user)) {
    // One of the two sets is empty: the header's if the block moved, recs if it stayed.
    DropRecords(BlockRecords{h->record, h->records});
    DropRecords(recs);
    std::free(raw);
    return Exhausted(flags);
  }
  // Moved: the old addresses are dead.
  DropRecords(recs);
  return user;
}

bool CheckHeap(HANDLE heap) {
  if (heap == kProcessHeap) return true;
  SetLastError(ERROR_INVALID_HANDLE);
  return false;
}

}  // namespace

HANDLE GetProcessHeap() { return kProcessHeap; }

LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes) {
  if (!CheckHeap(heap)) return nullptr;
  return AllocBlock(flags, bytes);
}

LPVOID HeapReAlloc(HANDLE heap, DWORD flags, LPVOID block, SIZE_T bytes) {
  if (!CheckHeap(heap)) return nullptr;
  return ReAllocBlock(flags, block, bytes);
}

BOOL HeapFree(HANDLE heap, DWORD, LPVOID block) {
  if (!CheckHeap(heap)) return FALSE;
  // Freeing null succeeds without a lookup, as on Windows.
  if (!block) return TRUE;
  if (FreeBlock(block)) return TRUE;
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

SIZE_T HeapSize(HANDLE heap, DWORD, LPCVOID block) {
  // Failure is the largest SIZE_T, because 0 is a valid answer for an empty block.
  if (!CheckHeap(heap)) return static_cast<SIZE_T>(-1);
  size_t n;
  if (block && IndexExact(block, &n)) return n;
  SetLastError(ERROR_INVALID_PARAMETER);
  return static_cast<SIZE_T>(-1);
}

// A pure test that leaves the last error alone. A null block returns TRUE without walking the
// heap.
BOOL HeapValidate(HANDLE heap, DWORD, LPCVOID block) {
  if (heap != kProcessHeap) return FALSE;
  if (!block) return TRUE;
  return IndexExact(block, nullptr) ? TRUE : FALSE;
}

SIZE_T HeapCompact(HANDLE heap, DWORD) {
  if (!CheckHeap(heap)) return 0;
  malloc_trim(0);
  IndexTrim();
  return 0;
}

BOOL HeapSetInformation(HANDLE heap, HEAP_INFORMATION_CLASS, PVOID, SIZE_T) {
  // Null is accepted as well as the process heap; the information class and its data are ignored.
  if (heap != nullptr && heap != kProcessHeap) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

// The returned handle is the block's address itself. Only the zero-fill flag is looked at.
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) {
  return AllocBlock((flags & LMEM_ZEROINIT) ? HEAP_ZERO_MEMORY : 0, bytes);
}

HLOCAL LocalFree(HLOCAL mem) {
  // The result is reversed from HeapFree: null means success, and getting the handle back means
  // failure.
  if (!mem || FreeBlock(mem)) return nullptr;
  SetLastError(ERROR_INVALID_PARAMETER);
  return mem;
}

HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes) {
  return AllocBlock((flags & GMEM_ZEROINIT) ? HEAP_ZERO_MEMORY : 0, bytes);
}

// Handle and address are the same, so locking only checks that the block exists; no lock count is
// kept.
LPVOID GlobalLock(HGLOBAL mem) {
  if (mem && IndexExact(mem, nullptr)) return mem;
  SetLastError(ERROR_INVALID_HANDLE);
  return nullptr;
}

BOOL GlobalUnlock(HGLOBAL) { return FALSE; }

SIZE_T GlobalSize(HGLOBAL mem) {
  size_t n;
  if (mem && IndexExact(mem, &n)) return n;
  // An empty block also returns 0, but without setting this error.
  SetLastError(ERROR_INVALID_HANDLE);
  return 0;
}

HGLOBAL GlobalFree(HGLOBAL mem) {
  if (!mem || FreeBlock(mem)) return nullptr;
  SetLastError(ERROR_INVALID_PARAMETER);
  return mem;
}

LPVOID CoTaskMemAlloc(SIZE_T bytes) { return AllocBlock(0, bytes); }

LPVOID CoTaskMemRealloc(LPVOID block, SIZE_T bytes) {
  // Null is tested before the size, so null with size 0 allocates an empty block instead of
  // freeing.
  if (!block) return AllocBlock(0, bytes);
  if (bytes == 0) {  // as IMalloc::Realloc: size 0 frees the block
    if (!FreeBlock(block)) SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return ReAllocBlock(0, block, bytes);
}

void CoTaskMemFree(LPVOID block) {
  // The function returns nothing, so an unknown pointer is ignored without an error.
  if (block) FreeBlock(block);
}

// Looks in the heap index first, then among the registered regions, and otherwise reports one free
// page.
SIZE_T VirtualQuery(LPCVOID address, PMEMORY_BASIC_INFORMATION info, SIZE_T length) {
  uintptr_t a = reinterpret_cast<uintptr_t>(address);
  if (!info || length < sizeof(MEMORY_BASIC_INFORMATION) || a >= kUserLimit) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  uintptr_t base;
  size_t size;
  uint32_t state, protect;
  if (IndexFindContaining(address, &base, &size)) {
    // A heap block is reported as a region of its own, with its exact start and size, not rounded
    // to pages.
    info->BaseAddress = reinterpret_cast<PVOID>(base);
    info->AllocationBase = reinterpret_cast<PVOID>(base);
    info->AllocationProtect = PAGE_READWRITE;
    info->RegionSize = size;
    info->State = MEM_COMMIT;
    info->Protect = PAGE_READWRITE;
    info->Type = MEM_PRIVATE;
  } else if (RegionFind(address, &base, &size, &state, &protect)) {
    info->BaseAddress = reinterpret_cast<PVOID>(base);
    info->AllocationBase = reinterpret_cast<PVOID>(base);
    info->AllocationProtect = protect;
    info->RegionSize = size;
    info->State = state;
    // Memory that is not committed has no current protection; the registered one still shows in
    // AllocationProtect.
    info->Protect = (state == MEM_COMMIT) ? protect : 0;
    info->Type = (state == MEM_FREE) ? 0 : MEM_PRIVATE;
  } else {
    // Rounds down to the 4 KiB page: 0x12345 becomes 0x12000.
    info->BaseAddress = reinterpret_cast<PVOID>(a & ~uintptr_t{4095});
    info->AllocationBase = nullptr;
    info->AllocationProtect = 0;
    info->RegionSize = 4096;
    info->State = MEM_FREE;
    info->Protect = 0;
    info->Type = 0;
  }
  return sizeof(MEMORY_BASIC_INFORMATION);
}

namespace plat::testing {

// Saves all four settings before changing any, so scopes nest when destroyed in reverse order. The
// thread mark is thread-local, so destroy the object on the thread that made it.
FailAllocations::FailAllocations(Mode mode, size_t n, Scope scope) {
  saved_after_ = g_fail_after.load();
  saved_above_ = g_fail_above.load();
  saved_one_thread_ = g_fail_one_thread.load();
  saved_here_ = t_fail_here;
  // Any other scope leaves the thread filter as it is, so inside a kThisThread scope it stays
  // limited to that thread.
  if (scope == kThisThread) {
    t_fail_here = true;
    g_fail_one_thread.store(true);
  }
  if (mode == kAfter) {
    g_fail_after.store(static_cast<int64_t>(n));
  } else {
    g_fail_above.store(n);
  }
}

FailAllocations::~FailAllocations() {
  g_fail_one_thread.store(saved_one_thread_);
  t_fail_here = saved_here_;
  // Puts back the saved count, so allocations made in this scope do not shorten an outer
  // countdown.
  g_fail_after.store(saved_after_);
  g_fail_above.store(saved_above_);
}

size_t HeapLiveBlockCount() { return IndexLiveCount(); }

// A running total that the scopes do not reset; compare two readings to count the refusals between
// them.
size_t RefusedAllocationCount() { return g_refused.load(); }

HeapLiveBlocks::HeapLiveBlocks() { blocks_ = Take(); }

std::vector<uintptr_t> HeapLiveBlocks::Take() {
  // Collect into malloc memory first: the callback runs under index locks.
  struct Acc {
    uintptr_t* v = nullptr;
    size_t n = 0, cap = 0;
  } acc;
  IndexForEach(
      [](uintptr_t start, size_t, void* ctx) {
        auto* a = static_cast<Acc*>(ctx);
        // The array starts at 256 entries and doubles. Plain realloc bypasses AllocBlock, so
        // growing it adds nothing to the index being walked.
        if (a->n == a->cap) {
          size_t cap = a->cap ? a->cap * 2 : 256;
          auto* nv = static_cast<uintptr_t*>(std::realloc(a->v, cap * sizeof(uintptr_t)));
          if (!nv) return;
          a->v = nv;
          a->cap = cap;
        }
        a->v[a->n++] = start;
      },
      &acc);
  std::vector<uintptr_t> out(acc.v, acc.v + acc.n);
  std::free(acc.v);
  return out;
}

std::vector<uintptr_t> HeapLiveBlocks::NewSince() const {
  std::vector<uintptr_t> now = Take();
  std::vector<uintptr_t> out;
  // Both lists come out of the index walk in address order.
  size_t j = 0;
  // Merges two sorted lists, so j never moves back. A snapshot of {0x10, 0x30} against {0x10,
  // 0x20, 0x30} now yields 0x20.
  for (uintptr_t a : now) {
    while (j < blocks_.size() && blocks_[j] < a) ++j;
    if (j < blocks_.size() && blocks_[j] == a) continue;
    // The snapshot's own storage is not a leak of the code under test.
    if (a == reinterpret_cast<uintptr_t>(blocks_.data())) continue;
    out.push_back(a);
  }
  return out;
}

// Only the base is kept, since it alone identifies the region when it is unregistered.
ScopedRegion::ScopedRegion(const void* base, size_t size, DWORD state, DWORD protect) : base_(base) {
  plat::mem::RegisterRegion(base, size, state, protect);
}
ScopedRegion::~ScopedRegion() { plat::mem::UnregisterRegion(base_); }

}  // namespace plat::testing
