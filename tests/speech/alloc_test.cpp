// The 32-byte-aligned allocator: layout rules, hook calls, failures.
#include "speech/alloc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "speech/primitive.h"

namespace {
using namespace qorhs::speech;

// A recording heap whose blocks start at a chosen offset from 32 bytes.
struct FakeHeap {
  static inline int allocCalls = 0;
  static inline size_t lastRequest = 0;
  static inline size_t rawOffset = 0;  // bytes past a multiple of 32
  static inline bool fail = false;
  static inline std::vector<void*> released;
  static inline unsigned char* lastRaw = nullptr;
  static inline void* lastBase = nullptr;

  static void* Allocate(size_t bytes) {
    ++allocCalls;
    lastRequest = bytes;
    if (fail) return nullptr;
    lastBase = std::aligned_alloc(64, (bytes + rawOffset + 63) / 64 * 64);
    lastRaw = static_cast<unsigned char*>(lastBase) + rawOffset;
    std::memset(lastRaw, 0xEE, bytes);
    return lastRaw;
  }
  static void Release(void* p) { released.push_back(p); }
};

class SpeechAlloc : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = PrimitiveAllocator;
    PrimitiveAllocator.allocate = &FakeHeap::Allocate;
    PrimitiveAllocator.release = &FakeHeap::Release;
    FakeHeap::allocCalls = 0;
    FakeHeap::fail = false;
    FakeHeap::rawOffset = 0;
    FakeHeap::released.clear();
  }
  void TearDown() override {
    PrimitiveAllocator = saved_;
    std::free(FakeHeap::lastBase);
    FakeHeap::lastBase = nullptr;
  }
  PrimitiveAllocatorHooks saved_{};
};

TEST_F(SpeechAlloc, NonPositiveSizesNeverReachTheHeap) {
  for (int32_t size : {0, -1, -5, INT32_MIN}) {
    EXPECT_EQ(AllocateAligned32(size), nullptr);
    EXPECT_EQ(MallocAligned32(size), nullptr);
  }
  EXPECT_EQ(FakeHeap::allocCalls, 0);
}

TEST_F(SpeechAlloc, LayoutForEveryRawOffset) {
  // raw at 0 mod 32 -> raw + 32; at 28 -> raw + 4; at 4 -> raw + 28; every offset: 4..35 before.
  const struct { size_t offset; size_t expected; } kCases[] = {{0, 32}, {28, 4}, {4, 28}};
  for (auto c : kCases) {
    FakeHeap::rawOffset = c.offset;
    auto* p = static_cast<unsigned char*>(AllocateAligned32(1));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(FakeHeap::lastRequest, 37u);
    EXPECT_EQ(p - FakeHeap::lastRaw, static_cast<ptrdiff_t>(c.expected)) << c.offset;
    // The 32-bit word just below holds the distance back to the raw start.
    uint32_t word = 0;
    std::memcpy(&word, p - 4, 4);
    EXPECT_EQ(word, c.expected);
    ReleaseAligned32(p);
    std::free(FakeHeap::lastBase);
    FakeHeap::lastBase = nullptr;
  }
  for (size_t off = 0; off < 32; ++off) {
    FakeHeap::rawOffset = off;
    auto* p = static_cast<unsigned char*>(MallocAligned32(100));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 32, 0u);
    const ptrdiff_t before = p - FakeHeap::lastRaw;
    EXPECT_GE(before, 4);
    EXPECT_LE(before, 35);
    EXPECT_GE(static_cast<ptrdiff_t>(FakeHeap::lastRequest) - before, 101);  // size + 1 or more follow
    std::memset(p, 0x11, 100);  // the whole size is usable
    FreeAligned32(p);
    ASSERT_FALSE(FakeHeap::released.empty());
    EXPECT_EQ(FakeHeap::released.back(), FakeHeap::lastRaw);  // exactly the raw address
    std::free(FakeHeap::lastBase);
    FakeHeap::lastBase = nullptr;
  }
}

TEST_F(SpeechAlloc, HeapFailureAndNullRelease) {
  FakeHeap::fail = true;
  EXPECT_EQ(AllocateAligned32(64), nullptr);
  EXPECT_EQ(FakeHeap::allocCalls, 1);
  // A size near 2^31 asks for size + 36 as an unsigned 32-bit count (> 2 GB).
  EXPECT_EQ(MallocAligned32(INT32_MAX - 3), nullptr);
  EXPECT_EQ(FakeHeap::lastRequest, static_cast<size_t>(uint32_t{INT32_MAX} - 3u + 36u));
  ReleaseAligned32(nullptr);
  FreeAligned32(nullptr);
  EXPECT_TRUE(FakeHeap::released.empty());
}

TEST(SpeechAllocRuntimeHeap, RealBlocksAreAlignedAndReleased) {
  std::vector<void*> blocks;
  for (int32_t size : {1, 7, 32, 100, 4096, 10280}) {
    void* p = MallocAligned32(size);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 32, 0u);
    std::memset(p, 0xAB, static_cast<size_t>(size));
    blocks.push_back(p);
  }
  for (void* p : blocks) FreeAligned32(p);  // leak and heap checks run under the sanitizers
}

}  // namespace
