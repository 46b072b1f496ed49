// Process-heap helpers, the replacement operators and HeapBuffer.
#include "core/heap.h"

#include <gtest/gtest.h>
#include <plat/heap.h>
#include <plat/testing/heap.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace {

// Zero bytes to check counts as true. Callers pass the full block size when the spare bytes have
// to be covered as well.
bool AllZero(const void* p, size_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; ++i)
    if (b[i]) return false;
  return true;
}

// Counts 16-bit units and stops only at a zero unit, so the block must be terminated.
size_t WideLen(const char16_t* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

TEST(HeapOperators, BlocksAreZeroFilledWithTwoSpareBytes) {
  // Size 0 is included because it must still give a real block, made of the two spare bytes alone.
  for (size_t n : {size_t{0}, size_t{1}, size_t{7}, size_t{64}, size_t{1000}}) {
    SCOPED_TRACE(n);
    void* p = ::operator new(n);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(HeapSize(GetProcessHeap(), 0, p), n + 2);
    EXPECT_TRUE(AllZero(p, n + 2));
    ::operator delete(p);
  }
  // A char array needs no hidden element count, so the block is exactly 10 + 2 = 12 bytes.
  char* arr = new char[10];
  EXPECT_EQ(HeapSize(GetProcessHeap(), 0, arr), 12u);
  EXPECT_TRUE(AllZero(arr, 12));
  delete[] arr;
}

TEST(HeapOperators, DeleteOfNullDoesNothingAndHeapFreeTakesNewBlocks) {
  const size_t before = plat::testing::HeapLiveBlockCount();
  ::operator delete(nullptr);
  delete[] static_cast<char*>(nullptr);
  EXPECT_EQ(plat::testing::HeapLiveBlockCount(), before);

  int* p = new int(5);
  EXPECT_TRUE(plat::mem::IsHeapBlock(p));
  // operator new draws from the process heap, so HeapFree may release its blocks. An int has no
  // destructor that this would skip. Afterwards only the address is looked up; the memory is not
  // read.
  EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, p));
  EXPECT_FALSE(plat::mem::IsHeapBlock(p));
}

TEST(HeapOperators, FullyFilledBlockStaysTerminated) {
  // All 16 requested bytes are filled, so only the spare bytes can end the text. One zero byte
  // ends the narrow string at length 16. The wide one holds 16 / 2 = 8 units and needs both spare
  // bytes as its terminator, which is why there are two.
  const size_t n = 16;
  char* narrow = static_cast<char*>(::operator new(n));
  std::memset(narrow, 'x', n);
  EXPECT_EQ(std::strlen(narrow), n);
  ::operator delete(narrow);

  auto* wide = static_cast<char16_t*>(::operator new(n));
  for (size_t i = 0; i < n / 2; ++i) wide[i] = u'\x263A';
  EXPECT_EQ(WideLen(wide), n / 2);
  ::operator delete(wide);
}

TEST(HeapOperators, ExhaustionThrowsInsteadOfReturningNull) {
  // Only requests above 4096 bytes fail, so 8192 is refused while 16 still works, and the test
  // framework can keep making small allocations of its own.
  plat::testing::FailAllocations fail(plat::testing::FailAllocations::kAbove, 4096);
  EXPECT_THROW((void)::operator new(8192), std::bad_alloc);
  EXPECT_THROW(HeapAllocZero(8192), std::bad_alloc);
  // The nothrow form reports the same failure as null, for callers that check instead of catching.
  EXPECT_EQ(::operator new(8192, std::nothrow), nullptr);
  void* small = ::operator new(16);
  EXPECT_NE(small, nullptr);
  ::operator delete(small);
}

TEST(HeapHelpers, AllocZeroAndReAllocKeepContentsAndZeroGrowth) {
  auto* p = static_cast<unsigned char*>(HeapAllocZero(10));
  EXPECT_EQ(HeapBlockSize(p), 12u);
  EXPECT_TRUE(AllZero(p, 12));
  for (int i = 0; i < 10; ++i) p[i] = static_cast<unsigned char>(i + 1);
  // Growing may move the block, so the old pointer must be replaced by the result.
  p = static_cast<unsigned char*>(HeapReAllocZero(p, 100));
  EXPECT_EQ(HeapBlockSize(p), 102u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(p[i], i + 1);
  // The zero range starts right after the ten old bytes and runs to the end of the 102-byte block.
  // It covers the old spare bytes, the growth and the new spare bytes: 102 - 10 = 92.
  EXPECT_TRUE(AllZero(p + 10, 92));
  HeapFree(GetProcessHeap(), 0, p);

  // A null block is treated as a fresh allocation, here of 4 + 2 = 6 bytes.
  void* fresh = HeapReAllocZero(nullptr, 4);
  EXPECT_EQ(HeapBlockSize(fresh), 6u);
  HeapFree(GetProcessHeap(), 0, fresh);
}

TEST(HeapHelpers, AllocWideHasRoomForTerminator) {
  WCHAR* w = HeapAllocWide(5);
  // Five units take 10 bytes, and the two spare bytes are exactly one wide terminator.
  EXPECT_EQ(HeapBlockSize(w), 12u);
  EXPECT_TRUE(AllZero(w, 12));
  HeapFree(GetProcessHeap(), 0, w);
}

TEST(HeapHelpers, MemDupSizes) {
  // The block is n + 3 bytes: the n bytes asked for, the one after them, and two spare zeros. For
  // "abcdef" with n = 3 that is 6 bytes holding "abcd" and two zeros, so the copy is not cut at n.
  // The source must be readable for n + 1 bytes.
  struct Case {
    const char* text;
    size_t n;
    size_t blockSize;
  } cases[] = {{"hello", 5, 8}, {"", 0, 3}, {"abcdef", 3, 6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto* d = static_cast<char*>(MemDup(c.text, c.n));
    EXPECT_EQ(HeapBlockSize(d), c.blockSize);
    EXPECT_EQ(std::memcmp(d, c.text, c.n), 0);
    EXPECT_EQ(d[c.n], c.text[c.n]);  // the byte after the n bytes is copied too
    EXPECT_TRUE(AllZero(d + c.n + 1, c.blockSize - c.n - 1));
    HeapFree(GetProcessHeap(), 0, d);
  }
  EXPECT_EQ(MemDup(nullptr, 4), nullptr);
}

TEST(HeapHelpers, BlockSizeOfNonBlock) {
  int local = 0;
  EXPECT_EQ(HeapBlockSize(&local), static_cast<SIZE_T>(-1));
}

TEST(HeapHelpers, SecureFreeWipesInsideTheBlockOnly) {
  auto* p = static_cast<char*>(HeapAllocZero(8));  // 10-byte block
  // Fills the spare bytes too, so the later wipe can be seen to reach the very end of the 10-byte
  // block.
  std::memset(p, 'k', 10);
  EXPECT_EQ(SecureZeroBlock(p, 4), 4u);
  EXPECT_TRUE(AllZero(p, 4));
  EXPECT_EQ(p[4], 'k');
  // A length beyond the block is cut at its end.
  EXPECT_EQ(SecureZeroBlock(p, 1000), 10u);
  EXPECT_TRUE(AllZero(p, 10));
  HeapFree(GetProcessHeap(), 0, p);
  // The whole-block length means nothing outside the heap: nothing is wiped.
  int local = 7;
  EXPECT_EQ(SecureZeroBlock(&local, static_cast<SIZE_T>(-1)), 0u);
  EXPECT_EQ(local, 7);

  EXPECT_EQ(SecureHeapFree(nullptr, 10, TRUE), 0);
  void* a = HeapAllocZero(4);
  // As with the plain wipe, a length of 1000 is cut to the block before it is freed.
  EXPECT_TRUE(SecureHeapFree(a, 1000, TRUE));
  EXPECT_FALSE(plat::mem::IsHeapBlock(a));
  void* b = HeapAllocZero(4);
  EXPECT_TRUE(SecureHeapFree(b, 4, FALSE));
  EXPECT_FALSE(plat::mem::IsHeapBlock(b));
}

TEST(HeapBufferTest, AllocSizes) {
  // Narrow blocks take length + 3 bytes and wide ones 2 * length + 3, so length 4 gives 7 and 11.
  // Zero and negative lengths are both stored as 0 and leave the data null.
  struct Case {
    LONG length;
    LONG storedLength;
    bool hasData;
    size_t narrowBytes;
    size_t wideBytes;
  } cases[] = {{0, 0, false, 0, 0}, {-5, 0, false, 0, 0}, {4, 4, true, 7, 11}, {1, 1, true, 4, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    HeapBuffer narrow;
    narrow.Alloc(c.length);
    EXPECT_EQ(narrow.length, c.storedLength);
    EXPECT_EQ(narrow.data != nullptr, c.hasData);
    if (c.hasData) {
      EXPECT_EQ(HeapBlockSize(narrow.data), c.narrowBytes);
      EXPECT_TRUE(AllZero(narrow.data, c.narrowBytes));
    }
    HeapBuffer wide;
    wide.AllocWide(c.length);
    EXPECT_EQ(wide.length, c.storedLength);
    if (c.hasData) {
      EXPECT_EQ(HeapBlockSize(wide.data), c.wideBytes);
    }
    // Also runs for the cases without data, where freeing a null pointer must do nothing.
    narrow.Free();
    wide.Free();
  }
}

TEST(HeapBufferTest, FreeKeepsLengthAndIsRepeatable) {
  HeapBuffer b;
  b.Alloc(6);
  BYTE* old = b.data;
  b.Free();
  // The length outlives the data, so test the pointer, not the length, to know whether a buffer
  // holds anything.
  EXPECT_EQ(b.length, 6);
  EXPECT_EQ(b.data, nullptr);
  EXPECT_FALSE(plat::mem::IsHeapBlock(old));
  b.Free();
  EXPECT_EQ(b.length, 6);

  b.Alloc(3);
  BYTE* third = b.data;
  // Reset frees the current block and returns the address of the emptied data field, ready for a
  // call that writes a new block pointer through it.
  BYTE** slot = b.Reset();
  EXPECT_EQ(slot, &b.data);
  EXPECT_EQ(*slot, nullptr);
  EXPECT_FALSE(plat::mem::IsHeapBlock(third));
}

TEST(HeapBufferTest, AttachFreesPreviousBlockAndTakesTheNewOne) {
  HeapBuffer b;
  b.Alloc(4);
  BYTE* first = b.data;
  void* second = HeapAllocZero(20);
  b.Attach(second);
  EXPECT_FALSE(plat::mem::IsHeapBlock(first));
  EXPECT_EQ(b.data, second);
  // Attaching does not measure the new block: the length stays 4 although 20 bytes were asked for.
  // A caller that relies on the length has to set it.
  EXPECT_EQ(b.length, 4);
  // Freeing the previous block without comparing first would leave the buffer pointing at freed
  // memory here.
  b.Attach(second);  // attaching the own block keeps it
  EXPECT_TRUE(plat::mem::IsHeapBlock(second));

  b.SecureAttach(HeapAllocZero(2));
  EXPECT_FALSE(plat::mem::IsHeapBlock(second));
  b.SecureFree();
  EXPECT_EQ(b.data, nullptr);
  EXPECT_EQ(b.length, 4);
}

}  // namespace

// Secrets live in arrays on the stack, in fields inside heap records and in
// the strings' own storage (short ones inside the string object): after the
// wipe, no byte of the secret is left in any of them, and the bytes around
// the wiped span are untouched.
TEST(HeapHelpers, WipeLeavesNoSecretByteInAnyBuffer) {
  constexpr char kSecret[] = "pw#Secret!";  // 10 bytes, none of them zero
  constexpr SIZE_T n = sizeof kSecret - 1;
  // None of the secret's bytes is zero, so a span of zeros cannot hide a remnant.
  auto noSecretByte = [&](const char* at, SIZE_T count) {
    for (SIZE_T i = 0; i < count; ++i)
      if (at[i] != 0) return false;
    return true;
  };

  char stack[32];
  std::memset(stack, 'x', sizeof stack);
  std::memcpy(stack + 4, kSecret, n);
  // A stack address has no block size to cut against, so the given length is used as it is and
  // must be right.
  EXPECT_EQ(SecureZeroBlock(stack + 4, n), n);
  EXPECT_TRUE(noSecretByte(stack + 4, n));
  // The secret lies at offsets 4 to 13, so offsets 3 and 14 are its direct neighbours.
  EXPECT_EQ(stack[3], 'x');
  EXPECT_EQ(stack[4 + n], 'x');

  struct Record {
    int before;
    char key[24];
    int after;
  };
  auto record = std::make_unique<Record>();
  record->before = record->after = 5;
  std::memcpy(record->key, kSecret, n);
  // The address lies inside a heap block, not at its start. The wipe covers the whole 24-byte
  // field and must stop before the next member.
  EXPECT_EQ(SecureZeroBlock(record->key, sizeof record->key), sizeof record->key);
  EXPECT_TRUE(noSecretByte(record->key, sizeof record->key));
  EXPECT_EQ(record->before, 5);
  EXPECT_EQ(record->after, 5);

  std::string shortText(kSecret, 6);  // held inside the string object
  EXPECT_EQ(SecureZeroBlock(shortText.data(), shortText.size()), 6u);
  EXPECT_TRUE(noSecretByte(shortText.data(), 6));

  std::u16string wide = u"pw#Sec";  // held inside the string object
  // The length is in bytes, not characters: 6 units * 2 = 12. Passing size() alone would leave
  // half the text behind.
  EXPECT_EQ(SecureZeroBlock(wide.data(), wide.size() * sizeof(char16_t)), 12u);
  EXPECT_TRUE(noSecretByte(reinterpret_cast<const char*>(wide.data()), 12));

  std::string longText(std::string(kSecret) + kSecret + kSecret);  // on the heap
  EXPECT_EQ(SecureZeroBlock(longText.data(), longText.size()), longText.size());
  EXPECT_TRUE(noSecretByte(longText.data(), longText.size()));
}
