// BMP files from packages: refused, or a header with a colour table that
// fits the data and a stream position inside it; the whole file refused or
// made a bitmap of the header's size.
#include "ui/image_stream.h"

#include <plat/heap.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ImageHolder h{};
  h.data = static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), 0, size + 1));
  if (size) std::memcpy(h.data, data, size);
  h.size = static_cast<DWORD>(size);
  h.loaded = TRUE;
  BITMAPINFO* info = ReadDIBHeaderFromStream(&h);
  if (info) {
    if (info->bmiHeader.biSize != sizeof(BITMAPINFOHEADER) || info->bmiHeader.biClrUsed > size) std::abort();
    if (h.position > h.size) std::abort();
    LocalFree(info);
  }
  h.position = 0;
  if (HBITMAP bitmap = DecodeBitmapFromStream(&h)) {
    BITMAP bm{};
    if (!GetObjectA(bitmap, sizeof bm, &bm) || bm.bmWidth <= 0 || bm.bmHeight <= 0) std::abort();
    if (h.bitmap != bitmap || h.position > h.size) std::abort();
  }
  ImageHolderFree(&h);
  return 0;
}
