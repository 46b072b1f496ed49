// JPEG pictures from packages and files: refused, or an opaque 32-bit
// picture of at most 16384 pixels a side.
#include <plat/gdi.h>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  HBITMAP b = DecodeJPEGToBitmap(data, static_cast<DWORD>(size));
  if (!b) return 0;
  DIBSECTION ds{};
  if (GetObjectA(b, sizeof ds, &ds) != static_cast<int>(sizeof ds) || ds.dsBm.bmBitsPixel != 32 ||
      ds.dsBm.bmWidth > 16384 || ds.dsBm.bmHeight > 16384)
    std::abort();
  const auto* p = static_cast<const uint32_t*>(ds.dsBm.bmBits);
  const size_t n = static_cast<size_t>(ds.dsBm.bmWidth) * static_cast<size_t>(ds.dsBm.bmHeight);
  for (size_t i = 0; i < n; ++i)
    if ((p[i] >> 24) != 0xFF) std::abort();
  DeleteObject(b);
  return 0;
}
