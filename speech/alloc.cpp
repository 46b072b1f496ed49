/*
 * Cuts 32-byte-aligned blocks out of larger raw heap blocks and finds the raw start again on
 * release. The public pair dispatches to one generic body, which reaches the heap through the
 * replaceable hooks.
 */
#include "speech/alloc.h"

#include <cstdlib>
#include <cstring>

#include "speech/primitive.h"

namespace qorhs::speech {

PrimitiveAllocatorHooks PrimitiveAllocator = {&std::malloc, &std::calloc, &std::realloc, &std::free};

void* AllocateAligned32(int32_t size) {
  if (size <= 0) return nullptr;
  // Even the largest size, 2147483647, gives 2147483683 here, which a signed 32-bit sum could not
  // hold.
  const uint32_t request = static_cast<uint32_t>(size) + 36u;  // unsigned 32-bit count
  auto* raw = static_cast<unsigned char*>(PrimitiveAllocator.allocate(request));
  if (raw == nullptr) return nullptr;
  const uintptr_t rawAddr = reinterpret_cast<uintptr_t>(raw);
  // Adding 35 before rounding down leaves room for the distance word: a raw address 28 past a
  // multiple of 32 moves up 4, one 29 past it moves up 35, still within the 36 extra bytes.
  const uintptr_t alignedAddr = (rawAddr + 35u) & ~static_cast<uintptr_t>(31u);
  const uint32_t distance = static_cast<uint32_t>(alignedAddr - rawAddr);  // 4..35
  unsigned char* aligned = raw + distance;
  std::memcpy(aligned - 4, &distance, 4);
  return aligned;
}

void ReleaseAligned32(void* block) {
  if (block == nullptr) return;
  auto* aligned = static_cast<unsigned char*>(block);
  uint32_t distance;
  std::memcpy(&distance, aligned - 4, 4);
  // This hook must accept what the allocate hook returned, so the hooks must not change to another
  // heap while blocks are live.
  PrimitiveAllocator.release(aligned - distance);
}

void* MallocAligned32_Generic(int32_t size) { return size <= 0 ? nullptr : AllocateAligned32(size); }
void FreeAligned32_Generic(void* block) { ReleaseAligned32(block); }

namespace {
constexpr VariantTable<void*(int32_t)> kMallocTable = {&MallocAligned32_Generic, &MallocAligned32_Generic,
                                                        &MallocAligned32_Generic, &MallocAligned32_Generic,
                                                        &MallocAligned32_Generic, &MallocAligned32_Generic};
constexpr VariantTable<void(void*)> kFreeTable = {&FreeAligned32_Generic, &FreeAligned32_Generic,
                                                  &FreeAligned32_Generic, &FreeAligned32_Generic,
                                                  &FreeAligned32_Generic, &FreeAligned32_Generic};
}  // namespace

void* MallocAligned32(int32_t size) { return Dispatch(kMallocTable, size); }
void FreeAligned32(void* block) { Dispatch(kFreeTable, block); }

}  // namespace qorhs::speech
