// The 32-byte-aligned allocator of the speech primitives.
//
// A block is a raw heap block of size + 36 bytes; the address handed out is
// (raw + 35) rounded down to a multiple of 32, so 4 to 35 bytes precede it.
// The 32-bit word just below the handed-out address holds the distance back
// to the raw start (4..35): a 64-bit pointer does not fit that word, and the
// distance keeps the block layout unchanged.
#pragma once
#include <cstddef>
#include <cstdint>

namespace qorhs::speech {

struct PrimitiveAllocatorHooks {
  void* (*allocate)(size_t bytes);
  void* (*allocateZeroed)(size_t count, size_t size);
  void* (*resize)(void* block, size_t bytes);
  void (*release)(void* block);
};
// The runtime heap (malloc, calloc, realloc, free). Only tests replace it.
extern PrimitiveAllocatorHooks PrimitiveAllocator;

// Allocation core: null for size <= 0 (the heap is not called) or when the
// heap fails. The bytes are not initialised.
void* AllocateAligned32(int32_t size);
// Releases a block from AllocateAligned32; null does nothing.
void ReleaseAligned32(void* block);

// The dispatched allocator pair; one body serves all six levels.
void* MallocAligned32(int32_t size);
void FreeAligned32(void* block);
void* MallocAligned32_Generic(int32_t size);
void FreeAligned32_Generic(void* block);

}  // namespace qorhs::speech
