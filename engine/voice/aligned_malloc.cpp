/*
 * Over-allocates from the C heap and rounds up, so AlignedFree can recover the original pointer
 * from the block alone.
 */
#include "engine/voice/aligned_malloc.h"

#include <cstdlib>
#include <cstring>

namespace vox {

void* AlignedMalloc(uint32_t size, uint32_t alignment) {
  if (size == 0 || alignment == 0 || (alignment & (alignment - 1)) != 0) return nullptr;
  // Room for the block, the rounding and a whole pointer in front of it.
  const size_t total = size_t{size} + alignment + sizeof(void*) - 1;
  void* memory = malloc(total);
  if (!memory) return nullptr;
  const uintptr_t base = reinterpret_cast<uintptr_t>(memory);
  // With 8-byte pointers, base 0x1010 and alignment 32 give 0x1020, leaving the slot at 0x1018.
  const uintptr_t aligned = (base + sizeof(void*) + alignment - 1) & ~uintptr_t{alignment - 1};
  void* block = reinterpret_cast<void*>(aligned);
  // The slot itself may be misaligned for small alignments, hence memcpy.
  memcpy(static_cast<char*>(block) - sizeof(void*), &memory, sizeof(void*));
  return block;
}

void AlignedFree(void* block) {
  if (!block) return;
  void* memory;
  memcpy(&memory, static_cast<char*>(block) - sizeof(void*), sizeof(void*));
  free(memory);
}

}  // namespace vox
