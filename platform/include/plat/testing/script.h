// Test hooks of the script engine. For tests only.
#pragma once
#include <cstddef>

namespace plat::testing {

// Allocation functions for script heaps created from now on; null restores
// the engine's own. A function answering null makes the engine raise an
// out-of-memory error where the allocation was needed.
struct ScriptAllocator {
  void* (*alloc)(void* udata, size_t size);
  void* (*realloc)(void* udata, void* ptr, size_t size);
  void (*free)(void* udata, void* ptr);
  void* udata;
};
void SetScriptAllocator(const ScriptAllocator* allocator);

}  // namespace plat::testing
