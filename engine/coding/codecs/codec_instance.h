// Release of codec instance records allocated from the C heap.
#pragma once
#include <cstdlib>

namespace vox {
// Frees an instance record; null is allowed. Always 0.
inline int FreeInstance(void* inst) {
  std::free(inst);
  return 0;
}
}  // namespace vox
