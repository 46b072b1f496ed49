// Process heap: zero fill, sizes, reallocation, bad frees and exhaustion.
#include <plat/errors.h>
#include <plat/heap.h>
#include <plat/testing/heap.h>

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

namespace {

bool AllZero(const void* p, size_t n) {
  auto* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; ++i)
    if (b[i]) return false;
  return true;
}

TEST(Heap, ZeroFilledBlocksReportTheSizeAskedFor) {
  HANDLE heap = GetProcessHeap();
  ASSERT_NE(heap, nullptr);
  for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{17}, size_t{4096}, size_t{70000}, size_t{3} << 20}) {
    SCOPED_TRACE(n);
    void* p = HeapAlloc(heap, HEAP_ZERO_MEMORY, n);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
    EXPECT_TRUE(AllZero(p, n));
    EXPECT_EQ(HeapSize(heap, 0, p), n);
    EXPECT_TRUE(HeapValidate(heap, 0, p));
    EXPECT_TRUE(HeapFree(heap, 0, p));
  }
}

TEST(Heap, SizeZeroBlocksAreUnique) {
  void* a = HeapAlloc(GetProcessHeap(), 0, 0);
  void* b = HeapAlloc(GetProcessHeap(), 0, 0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, a));
  EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, b));
}

TEST(Heap, FreeOfNullSucceedsWithoutTouchingTheError) {
  SetLastError(1234);
  EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, nullptr));
  EXPECT_EQ(GetLastError(), 1234u);
}

TEST(Heap, NonBlocksAreRefusedWithoutHarm) {
  HANDLE heap = GetProcessHeap();
  char* p = static_cast<char*>(HeapAlloc(heap, HEAP_ZERO_MEMORY, 64));
  void* m = std::malloc(64);
  int on_stack = 0;
  struct Case {
    const char* name;
    const void* ptr;
  } cases[] = {
      {"interior", p + 16},
      {"unaligned interior", p + 3},
      {"malloc memory", m},
      {"stack", &on_stack},
      {"garbage", reinterpret_cast<void*>(uintptr_t{0x123456789ab0})},
      {"kernel range", reinterpret_cast<void*>(~uintptr_t{0xF})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetLastError(0);
    EXPECT_FALSE(HeapFree(heap, 0, const_cast<void*>(c.ptr)));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    SetLastError(0);
    EXPECT_EQ(HeapSize(heap, 0, c.ptr), static_cast<SIZE_T>(-1));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(HeapValidate(heap, 0, c.ptr));
  }
  // The real block is untouched by the refused calls.
  EXPECT_EQ(HeapSize(heap, 0, p), 64u);
  EXPECT_TRUE(HeapFree(heap, 0, p));
  // Double free.
  SetLastError(0);
  EXPECT_FALSE(HeapFree(heap, 0, p));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  std::free(m);
}

TEST(Heap, ForeignHeapHandleFails) {
  SetLastError(0);
  EXPECT_EQ(HeapAlloc(reinterpret_cast<HANDLE>(uintptr_t{0x1234}), 0, 8), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(Heap, ReAllocKeepsContentsAndZeroesGrowth) {
  HANDLE heap = GetProcessHeap();
  auto* p = static_cast<unsigned char*>(HeapAlloc(heap, HEAP_ZERO_MEMORY, 10));
  ASSERT_NE(p, nullptr);
  std::memset(p, 0xAB, 10);
  // Dirty memory that realloc might hand back, then grow in several steps.
  size_t sizes[] = {100, 5000, 200000, 12};
  size_t prev = 10;
  for (size_t n : sizes) {
    SCOPED_TRACE(n);
    p = static_cast<unsigned char*>(HeapReAlloc(heap, HEAP_ZERO_MEMORY, p, n));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(HeapSize(heap, 0, p), n);
    for (size_t i = 0; i < 10 && i < n; ++i) ASSERT_EQ(p[i], 0xAB);
    if (n > prev) {
      EXPECT_TRUE(AllZero(p + prev, n - prev));
    }
    prev = n;
  }
  EXPECT_TRUE(HeapFree(heap, 0, p));
}

TEST(Heap, ReAllocInPlaceOnlyShrinks) {
  HANDLE heap = GetProcessHeap();
  void* p = HeapAlloc(heap, 0, 100);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(HeapReAlloc(heap, HEAP_REALLOC_IN_PLACE_ONLY, p, 60), p);
  EXPECT_EQ(HeapSize(heap, 0, p), 60u);
  SetLastError(0);
  EXPECT_EQ(HeapReAlloc(heap, HEAP_REALLOC_IN_PLACE_ONLY, p, 61), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(HeapSize(heap, 0, p), 60u);
  EXPECT_THROW(HeapReAlloc(heap, HEAP_REALLOC_IN_PLACE_ONLY | HEAP_GENERATE_EXCEPTIONS, p, 200), std::bad_alloc);
  EXPECT_TRUE(HeapFree(heap, 0, p));
}

TEST(Heap, ReAllocOfNonBlockFails) {
  int x = 0;
  SetLastError(0);
  EXPECT_EQ(HeapReAlloc(GetProcessHeap(), 0, &x, 8), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(HeapReAlloc(GetProcessHeap(), 0, nullptr, 8), nullptr);
}

TEST(Heap, ExhaustionThrowsOrReturnsNull) {
  HANDLE heap = GetProcessHeap();
  {
    plat::testing::FailAllocations fail(plat::testing::FailAllocations::kAbove, 1000);
    void* small = HeapAlloc(heap, 0, 1000);
    EXPECT_NE(small, nullptr);
    SetLastError(0);
    EXPECT_EQ(HeapAlloc(heap, 0, 1001), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_THROW(HeapAlloc(heap, HEAP_ZERO_MEMORY | HEAP_GENERATE_EXCEPTIONS, 5000), std::bad_alloc);
    // A failed grow leaves the block as it was.
    EXPECT_EQ(HeapReAlloc(heap, 0, small, 2000), nullptr);
    EXPECT_EQ(HeapSize(heap, 0, small), 1000u);
    EXPECT_TRUE(HeapFree(heap, 0, small));
  }
  {
    plat::testing::FailAllocations fail(plat::testing::FailAllocations::kAfter, 2);
    void* a = HeapAlloc(heap, 0, 8);
    void* b = HeapAlloc(heap, 0, 8);
    EXPECT_NE(a, nullptr);
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(HeapAlloc(heap, 0, 8), nullptr);
    EXPECT_THROW(HeapAlloc(heap, HEAP_GENERATE_EXCEPTIONS, 8), std::bad_alloc);
    HeapFree(heap, 0, a);
    HeapFree(heap, 0, b);
  }
  // Out of scope: allocation works again.
  void* c = HeapAlloc(heap, 0, 5000);
  EXPECT_NE(c, nullptr);
  HeapFree(heap, 0, c);
  // A request beyond any address space fails the same way.
  EXPECT_THROW(HeapAlloc(heap, HEAP_GENERATE_EXCEPTIONS, ~size_t{0} - 8), std::bad_alloc);
}

// A refusal scoped to one thread fails only that thread's requests, and
// every refusal is counted.
TEST(Heap, ThreadScopedRefusalLeavesOtherThreadsAlone) {
  const size_t before = plat::testing::RefusedAllocationCount();
  void* here = nullptr;
  std::atomic<void*> there{nullptr};
  std::atomic<int> step{0};
  // Started before the refusal: making a thread allocates on this one.
  std::thread other([&] {
    while (step.load() == 0) std::this_thread::yield();
    there = HeapAlloc(GetProcessHeap(), 0, 32);
    step = 2;
  });
  {
    plat::testing::FailAllocations refuse(plat::testing::FailAllocations::kAfter, 0,
                                          plat::testing::FailAllocations::kThisThread);
    here = HeapAlloc(GetProcessHeap(), 0, 32);
    step = 1;
    while (step.load() != 2) std::this_thread::yield();
  }
  other.join();
  EXPECT_EQ(here, nullptr);
  EXPECT_NE(there, nullptr);
  EXPECT_EQ(plat::testing::RefusedAllocationCount(), before + 1);
  HeapFree(GetProcessHeap(), 0, there);
  // Back to normal after the scope, on this thread too.
  void* after = HeapAlloc(GetProcessHeap(), 0, 32);
  EXPECT_NE(after, nullptr);
  HeapFree(GetProcessHeap(), 0, after);
}

TEST(Heap, LiveBlockSnapshotFindsLeaks) {
  plat::testing::HeapLiveBlocks before;
  void* leak = HeapAlloc(GetProcessHeap(), 0, 24);
  void* freed = HeapAlloc(GetProcessHeap(), 0, 24);
  HeapFree(GetProcessHeap(), 0, freed);
  {
    // The result's own storage is a heap block too (the global allocator is
    // the process heap, as in the product): it is gone before the next look.
    std::vector<uintptr_t> fresh = before.NewSince();
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_EQ(fresh[0], reinterpret_cast<uintptr_t>(leak));
  }
  HeapFree(GetProcessHeap(), 0, leak);
  EXPECT_TRUE(before.NewSince().empty());
}

TEST(Heap, LocalAndCoTaskMemAreHeapBlocks) {
  auto* l = static_cast<char*>(LocalAlloc(LPTR, 33));
  ASSERT_NE(l, nullptr);
  EXPECT_TRUE(AllZero(l, 33));
  EXPECT_EQ(HeapSize(GetProcessHeap(), 0, l), 33u);
  EXPECT_EQ(LocalFree(l), nullptr);
  SetLastError(0);
  EXPECT_EQ(LocalFree(l), static_cast<HLOCAL>(l));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(LocalFree(nullptr), nullptr);

  void* a = CoTaskMemAlloc(0);
  void* b = CoTaskMemAlloc(0);
  ASSERT_NE(a, nullptr);
  EXPECT_NE(a, b);
  a = CoTaskMemRealloc(a, 300);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(HeapSize(GetProcessHeap(), 0, a), 300u);
  CoTaskMemFree(a);
  // Size 0 frees.
  EXPECT_EQ(CoTaskMemRealloc(b, 0), nullptr);
  EXPECT_FALSE(plat::mem::IsHeapBlock(b));
  CoTaskMemFree(nullptr);
}

TEST(Heap, MiscellaneousCallsSucceed) {
  EXPECT_TRUE(HeapSetInformation(GetProcessHeap(), HeapEnableTerminationOnCorruption, nullptr, 0));
  EXPECT_TRUE(HeapValidate(GetProcessHeap(), 0, nullptr));
  EXPECT_EQ(HeapCompact(GetProcessHeap(), 0), 0u);
}

// Resident bytes of the process (/proc/self/statm).
long ResidentBytes() {
  long size = 0, resident = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &size, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * sysconf(_SC_PAGESIZE);
}

// Large blocks freed between small ones that stay go back to the system,
// also after a larger block was freed, and on a thread of their own.
TEST(Heap, FreedLargeBlocksLeaveTheProcess) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator stands in for the C library's";
#endif
  long grown = 0;
  std::thread([&] {
    HANDLE heap = GetProcessHeap();
    void* larger = HeapAlloc(heap, HEAP_ZERO_MEMORY, size_t{4} << 20);
    ASSERT_NE(larger, nullptr);
    HeapFree(heap, 0, larger);
    const long before = ResidentBytes();
    std::vector<void*> large, small;
    for (int i = 0; i < 256; ++i) {
      large.push_back(HeapAlloc(heap, HEAP_ZERO_MEMORY, 80 * 1024));
      small.push_back(HeapAlloc(heap, 0, 64));
      ASSERT_TRUE(large.back() && small.back());
      std::memset(large.back(), 1, 80 * 1024);
    }
    for (void* p : large) HeapFree(heap, 0, p);
    grown = ResidentBytes() - before;
    for (void* p : small) HeapFree(heap, 0, p);
  }).join();
  // 20 MB were in use; what stays is small change.
  EXPECT_LT(grown, 4L << 20);
}

// Blocks mapped alone far apart each take a page of the block index; once
// they are freed, a compaction hands those pages back, and the released
// part of the index takes and answers for blocks as before.
TEST(Heap, CompactionReturnsTheIndexOfFreedBlocks) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator stands in for the C library's";
#endif
  HANDLE heap = GetProcessHeap();
  constexpr int kBlocks = 1024;
  constexpr size_t kGap = size_t{1} << 20;
  // The lists are heap blocks too: reserved before the count is taken.
  std::vector<void*> blocks, gaps, again;
  std::vector<uintptr_t> regions;
  blocks.reserve(kBlocks);
  gaps.reserve(kBlocks);
  regions.reserve(kBlocks);
  again.reserve(64);
  const size_t live = plat::testing::HeapLiveBlockCount();
  HeapCompact(heap, 0);
  const long before = ResidentBytes();
  for (int i = 0; i < kBlocks; ++i) {
    // An unbacked reservation between blocks keeps them 1 MiB apart.
    void* gap = mmap(nullptr, kGap, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(gap, MAP_FAILED);
    gaps.push_back(gap);
    blocks.push_back(HeapAlloc(heap, 0, 80 * 1024));
    ASSERT_NE(blocks.back(), nullptr);
  }
  for (void* p : blocks) regions.push_back(reinterpret_cast<uintptr_t>(p) >> 19);
  std::sort(regions.begin(), regions.end());
  const size_t spread = static_cast<size_t>(std::unique(regions.begin(), regions.end()) - regions.begin());
  ASSERT_GT(spread, size_t{kBlocks * 3 / 4}) << "the blocks did not land apart";
  for (void* p : blocks) ASSERT_TRUE(HeapFree(heap, 0, p));
  for (void* g : gaps) munmap(g, kGap);
  HeapCompact(heap, 0);
  const long grown = ResidentBytes() - before;
  // Without the release, a 4 KiB index page per block stays (4 MB here).
  // Where the blocks reach into a further 1 GiB of addresses the index maps
  // that range's granule records too (384 KiB), which stay.
  EXPECT_LT(grown, 2L << 20);
  EXPECT_EQ(plat::testing::HeapLiveBlockCount(), live);

  // The released pages read as empty and take new blocks.
  for (void* p : blocks) {
    EXPECT_FALSE(HeapValidate(heap, 0, p));
  }
  for (int i = 0; i < 64; ++i) {
    again.push_back(HeapAlloc(heap, 0, 80 * 1024 + static_cast<size_t>(i) * 16));
    ASSERT_NE(again.back(), nullptr);
  }
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(HeapSize(heap, 0, again[i]), 80 * 1024 + static_cast<size_t>(i) * 16);
    MEMORY_BASIC_INFORMATION mbi{};
    ASSERT_NE(VirtualQuery(static_cast<char*>(again[i]) + 70 * 1024, &mbi, sizeof(mbi)), 0u);
    EXPECT_EQ(mbi.AllocationBase, again[i]);
  }
  for (void* p : again) EXPECT_TRUE(HeapFree(heap, 0, p));
  EXPECT_EQ(plat::testing::HeapLiveBlockCount(), live);
}

// Compactions run while other threads allocate, resize and free blocks of
// every size: each block keeps its size and stays valid until freed.
TEST(Heap, CompactionBesideBusyThreads) {
  std::vector<std::thread> threads;
  threads.reserve(4);
  const size_t before = plat::testing::HeapLiveBlockCount();
  std::atomic<int> running{4};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &running] {
      HANDLE heap = GetProcessHeap();
      std::vector<std::pair<void*, size_t>> blocks;
      for (int i = 0; i < 1500; ++i) {
        size_t n = (i % 7 == 0) ? 70 * 1024 + static_cast<size_t>(i % 5) * 4096 : 16 + static_cast<size_t>((i * 53 + t) % 3000);
        void* p = HeapAlloc(heap, 0, n);
        ASSERT_NE(p, nullptr);
        blocks.emplace_back(p, n);
        if (i % 2 == 0) {
          auto [q, m] = blocks.front();
          ASSERT_EQ(HeapSize(heap, 0, q), m);
          ASSERT_TRUE(HeapValidate(heap, 0, q));
          ASSERT_TRUE(HeapFree(heap, 0, q));
          blocks.erase(blocks.begin());
        }
      }
      for (auto [p, n] : blocks) {
        ASSERT_EQ(HeapSize(heap, 0, p), n);
        ASSERT_TRUE(HeapFree(heap, 0, p));
      }
      running.fetch_sub(1);
    });
  }
  int compactions = 0;
  while (running.load() > 0 || compactions == 0) {
    HeapCompact(GetProcessHeap(), 0);
    ++compactions;
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(plat::testing::HeapLiveBlockCount(), before);
}

TEST(Heap, ManyThreadsAllocateAndFree) {
  // The thread list is a heap block too (the global allocator is the process
  // heap, as in the product): reserved before the count is taken.
  std::vector<std::thread> threads;
  threads.reserve(8);
  const size_t before = plat::testing::HeapLiveBlockCount();
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      std::vector<void*> blocks;
      for (int i = 0; i < 2000; ++i) {
        size_t n = 16 + static_cast<size_t>((i * 37 + t * 11) % 4000);
        void* p = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, n);
        ASSERT_NE(p, nullptr);
        static_cast<char*>(p)[n - 1] = static_cast<char>(t);
        blocks.push_back(p);
        if (i % 3 == 0) {
          ASSERT_TRUE(HeapFree(GetProcessHeap(), 0, blocks.front()));
          blocks.erase(blocks.begin());
        }
      }
      for (void* p : blocks) ASSERT_TRUE(HeapFree(GetProcessHeap(), 0, p));
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(plat::testing::HeapLiveBlockCount(), before);
}

// Static objects allocate before main and free during static destruction.
struct StaticUser {
  void* p;
  StaticUser() : p(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, 40)) {}
  ~StaticUser() {
    if (!HeapFree(GetProcessHeap(), 0, p)) std::abort();
  }
};
StaticUser g_static_user;

TEST(Heap, WorksBeforeMain) {
  ASSERT_NE(g_static_user.p, nullptr);
  EXPECT_EQ(HeapSize(GetProcessHeap(), 0, g_static_user.p), 40u);
}

}  // namespace
