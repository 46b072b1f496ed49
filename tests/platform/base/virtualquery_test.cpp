// VirtualQuery answers from the block index and registered regions.
#include <plat/errors.h>
#include <plat/heap.h>
#include <plat/testing/heap.h>

#include <gtest/gtest.h>

namespace {

// Checks what VirtualQuery reports for live and freed heap blocks, registered regions, unknown
// addresses and bad arguments. Successful lookups go through this helper, which starts from a
// zeroed structure and requires the full size to be returned, so the tests just compare fields.
// Calls meant to fail go to VirtualQuery directly, because a return of 0 would count as an error
// here. Answers follow the current state, so the tests query again after freeing, replacing or
// removing an entry.
MEMORY_BASIC_INFORMATION Query(const void* p) {
  MEMORY_BASIC_INFORMATION mbi{};
  EXPECT_EQ(VirtualQuery(p, &mbi, sizeof(mbi)), sizeof(mbi));
  return mbi;
}

TEST(VirtualQuery, InsideAHeapBlock) {
  HANDLE heap = GetProcessHeap();
  for (size_t n : {size_t{1}, size_t{48}, size_t{65536}, size_t{300000}, size_t{5} << 20}) {
    SCOPED_TRACE(n);
    char* p = static_cast<char*>(HeapAlloc(heap, 0, n));
    ASSERT_NE(p, nullptr);
    // First, middle and last byte; for n = 1 all three offsets are 0.
    for (size_t off : {size_t{0}, n / 2, n - 1}) {
      MEMORY_BASIC_INFORMATION mbi = Query(p + off);
      // The answer is the block's own start and exact size, not rounded to pages as a system-wide
      // query would give.
      EXPECT_EQ(mbi.BaseAddress, p);
      EXPECT_EQ(mbi.RegionSize, n);
      EXPECT_EQ(mbi.State, MEM_COMMIT);
      EXPECT_EQ(mbi.Protect, PAGE_READWRITE);
      EXPECT_EQ(mbi.Type, MEM_PRIVATE);
    }
    // One past the end is not inside this block.
    MEMORY_BASIC_INFORMATION past = Query(p + n);
    // The next address may belong to a neighbouring block, so being committed is allowed as long
    // as the base isn't this block's.
    EXPECT_FALSE(past.State == MEM_COMMIT && past.BaseAddress == p);
    HeapFree(heap, 0, p);
    // A freed block no longer answers; nothing was allocated since.
    EXPECT_EQ(Query(p + n / 2).State, MEM_FREE);
  }
}

// An address can be mapped memory, like this stack variable, and still be reported free, since
// neither a live block nor a registered region covers it. The byte just before a block doesn't
// count as part of it.
TEST(VirtualQuery, HeaderBytesAndGarbageAreFree) {
  char* p = static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, 64));
  int on_stack = 0;
  for (const void* addr : {static_cast<const void*>(p - 1), static_cast<const void*>(&on_stack),
                           reinterpret_cast<const void*>(uintptr_t{0x10}),
                           reinterpret_cast<const void*>(uintptr_t{0x7ffe12345678})}) {
    MEMORY_BASIC_INFORMATION mbi = Query(addr);
    EXPECT_EQ(mbi.State, MEM_FREE);
    EXPECT_EQ(mbi.Protect, 0u);
  }
  HeapFree(GetProcessHeap(), 0, p);
}

TEST(VirtualQuery, AboveTheUserRangeFails) {
  MEMORY_BASIC_INFORMATION mbi{};
  SetLastError(0);
  // An address in the kernel's half of the 64-bit space is an error with return 0, unlike a merely
  // unknown one, which succeeds as MEM_FREE.
  EXPECT_EQ(VirtualQuery(reinterpret_cast<void*>(uintptr_t{0xffff800000000000}), &mbi, sizeof(mbi)), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  SetLastError(0);
  // One byte less than the structure needs is refused.
  EXPECT_EQ(VirtualQuery(&mbi, &mbi, sizeof(mbi) - 1), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(VirtualQuery, RegisteredRegions) {
  static char reserved[256];
  static char readonly[128];
  static char rw[64];
  plat::testing::ScopedRegion r1(reserved, sizeof(reserved), MEM_RESERVE, PAGE_READWRITE);
  plat::testing::ScopedRegion r2(readonly, sizeof(readonly), MEM_COMMIT, PAGE_READONLY);
  plat::testing::ScopedRegion r3(rw, sizeof(rw), MEM_COMMIT, PAGE_READWRITE);

  MEMORY_BASIC_INFORMATION m = Query(reserved + 100);
  EXPECT_EQ(m.BaseAddress, reserved);
  EXPECT_EQ(m.RegionSize, sizeof(reserved));
  EXPECT_EQ(m.State, MEM_RESERVE);
  // Reserved memory reports no protection, even though the region was registered with
  // PAGE_READWRITE.
  EXPECT_EQ(m.Protect, 0u);

  // 127 is the last byte of the 128.
  m = Query(readonly + 127);
  EXPECT_EQ(m.BaseAddress, readonly);
  EXPECT_EQ(m.State, MEM_COMMIT);
  EXPECT_EQ(m.Protect, PAGE_READONLY);

  m = Query(rw);
  EXPECT_EQ(m.BaseAddress, rw);
  EXPECT_EQ(m.RegionSize, sizeof(rw));
  EXPECT_EQ(m.Protect, PAGE_READWRITE);

  // Re-registering the same base replaces it.
  plat::mem::RegisterRegion(rw, 32, MEM_COMMIT, PAGE_READONLY);
  m = Query(rw + 40);  // past the new 32 bytes (rw may start a page: compare the region, not the base)
  EXPECT_FALSE(m.BaseAddress == rw && m.RegionSize == 32 && m.Protect == PAGE_READONLY);
  m = Query(rw + 4);
  EXPECT_EQ(m.Protect, PAGE_READONLY);
  // One removal is enough after two registrations of this base, which shows that the second
  // replaced the first instead of stacking on it.
  plat::mem::UnregisterRegion(rw);
  EXPECT_EQ(Query(rw).State, MEM_FREE);
  plat::mem::UnregisterRegion(rw);  // unknown base: ignored
}

}  // namespace
