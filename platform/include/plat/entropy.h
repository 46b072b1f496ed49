// Random bytes from the operating system's cryptographically strong source.
#pragma once
#include <cstddef>

namespace plat {
// Fills n bytes; false only when the system source fails (the buffer is then
// unspecified). Blocks until the source is seeded, which happens once at boot.
bool FillEntropy(void* buffer, size_t n);
}  // namespace plat
