// Aligned blocks from the C heap.
#pragma once
#include <cstdint>

namespace vox {

// A block of size bytes aligned to alignment (a power of two), or null for a
// size of 0, a bad alignment or when memory runs out. The heap address is
// kept in the pointer-sized slot just before the returned address.
void* AlignedMalloc(uint32_t size, uint32_t alignment);
// Releases a block of AlignedMalloc; null is ignored.
void AlignedFree(void* block);

}  // namespace vox
