// Mount tables in the mountinfo format: every mount parsed has an absolute
// point no longer than its line, and no table parses to more mounts than it
// has lines.
#include <plat/desktop.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto mounts = plat::desktop::ParseMountInfo(text);
  const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  if (mounts.size() > lines) std::abort();
  for (const plat::desktop::Mount& m : mounts) {
    if (m.point.empty() || m.point[0] != '/' || m.point.size() > size) std::abort();
    plat::desktop::IsNetworkFileSystem(m.fsType);
  }
  return 0;
}
