// The resource carrier of arbitrary executables is outside input: the input is
// read as a whole file (trailer, directory, names, data ranges) and as a
// version block. Every accepted entry must lie inside the blob, and a parsed
// version block must survive a rebuild and a second parse.
#include <plat/version.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/sys/resource_format.h"

namespace {
void Check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace plat::res;
  std::string why;
  Trailer t;
  if (size >= kTrailerSize && ParseTrailer(data + size - kTrailerSize, size, &t, &why)) {
    Check(t.blobOffset + t.blobSize + kTrailerSize == size);
    std::vector<Entry> entries;
    if (ParseBlob(data + t.blobOffset, static_cast<size_t>(t.blobSize), t, &entries, &why)) {
      Check(entries.size() == t.count);
      for (const Entry& e : entries) {
        Check(e.offset + e.size <= t.blobSize);
        volatile uint8_t sink = 0;
        if (e.size) sink = data[t.blobOffset + e.offset + e.size - 1];
        (void)sink;
      }
    }
  }
  plat::ver::Node root;
  if (plat::ver::ParseBlock(data, size, &root)) {
    std::vector<uint8_t> again = plat::ver::BuildBlock(root);
    plat::ver::Node second;
    if (again.size() <= 0xFFFF) Check(plat::ver::ParseBlock(again.data(), again.size(), &second));
    VS_FIXEDFILEINFO f;
    plat::ver::GetFixed(root, &f);
  }
  return 0;
}
