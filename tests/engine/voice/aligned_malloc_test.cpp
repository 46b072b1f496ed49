/*
 * Checks which arguments AlignedMalloc refuses, and that the blocks it grants are aligned,
 * writable over their full size and released with AlignedFree.
 */
#include "engine/voice/aligned_malloc.h"

#include <gtest/gtest.h>

#include <cstring>

namespace vox {
namespace {

TEST(AlignedMalloc, RefusesBadArguments) {
  EXPECT_EQ(AlignedMalloc(0, 16), nullptr);
  EXPECT_EQ(AlignedMalloc(100, 0), nullptr);
  // 24 is a multiple of 8 but no power of two, so divisibility alone isn't enough.
  EXPECT_EQ(AlignedMalloc(100, 24), nullptr);
  EXPECT_EQ(AlignedMalloc(100, 3), nullptr);
  AlignedFree(nullptr);  // ignored
}

TEST(AlignedMalloc, BlocksAreAlignedAndUsable) {
  for (uint32_t alignment : {1u, 2u, 4u, 8u, 16u, 32u, 64u, 4096u}) {
    for (uint32_t size : {1u, 3u, 100u, 1000u}) {
      void* block = AlignedMalloc(size, alignment);
      ASSERT_NE(block, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % alignment, 0u) << alignment;
      // The whole block is writable (the sanitizer build checks the bounds).
      memset(block, 0xA5, size);
      AlignedFree(block);
    }
  }
}

}  // namespace
}  // namespace vox
