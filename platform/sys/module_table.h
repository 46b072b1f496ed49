// Data-file modules shared by the module and resource functions.
#pragma once
#include <plat/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/sys/resource_format.h"

namespace plat::res {

struct LoadedEntry {
  Entry entry;
  const uint8_t* data = nullptr;
};

// A file's resources, read once, held read-only until the last reference goes.
struct Module {
  std::string host;
  uint64_t shareId = 0;  // the read open in the share table, 0 for the executable
  void* base = nullptr;  // read-only copy of the blob
  size_t mapSize = 0;
  bool hasResources = false;
  std::string damage;    // why a trailer that is there could not be used ("" when fine)
  std::vector<LoadedEntry> entries;
  ~Module();
};

// Reads the resources of host (a file without a valid trailer has none; the
// reason is kept for LastDiagnostic). Null with the last error set when the
// file cannot be read.
std::shared_ptr<Module> ReadModule(const std::string& host);
// The module behind a handle (null handle: the executable); null with 6.
std::shared_ptr<Module> FindModule(HMODULE module);
// True when host is loaded as a data file in this process.
bool IsLoadedAsData(const std::string& host);
// Why the last file read had no resources ("" when it had some or had none).
std::string LastDiagnostic();

}  // namespace plat::res
