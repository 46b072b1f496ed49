// The executable and shared objects mapped into this process.
#pragma once
#include <plat/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace plat::sys {

struct MappedImage {
  std::string host;      // the file (host path, as the system reports it)
  uintptr_t base = 0;    // first byte of its lowest loaded segment
  size_t size = 0;       // up to the end of its highest loaded segment, whole pages
  uintptr_t entry = 0;   // entry point, 0 when the file names none
};

// The ELF files mapped into this process, from /proc/self/maps, each once:
// the running executable first, then the others by address. Data files
// mapped by the process are not images and are left out.
std::vector<MappedImage> MappedImages();

}  // namespace plat::sys
