// Icon files from packages through the entry choice, for any and for fixed
// widths: refused, or an icon kept in the holder.
#include "ui/image_stream.h"

#include <plat/heap.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (int width : {0, 16, 32}) {
    ImageHolder h{};
    h.data = static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), 0, size + 1));
    if (size) std::memcpy(h.data, data, size);
    h.size = static_cast<DWORD>(size);
    h.loaded = TRUE;
    HICON icon = DecodeIconFromStream(&h, width);
    if (icon != h.icon) std::abort();
    ImageHolderFree(&h);
  }
  return 0;
}
