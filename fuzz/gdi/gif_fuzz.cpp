// GIF pictures from packages and files: refused, or a 32-bit picture whose
// pixels are opaque or clear, clear ones only when the flag says so.
#include <plat/gdi.h>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BOOL alpha = FALSE;
  HBITMAP b = DecodeGIFToBitmap(data, static_cast<DWORD>(size), &alpha);
  if (!b) return 0;
  DIBSECTION ds{};
  if (GetObjectA(b, sizeof ds, &ds) != static_cast<int>(sizeof ds) || ds.dsBm.bmBitsPixel != 32) std::abort();
  const auto* p = static_cast<const uint32_t*>(ds.dsBm.bmBits);
  const size_t n = static_cast<size_t>(ds.dsBm.bmWidth) * static_cast<size_t>(ds.dsBm.bmHeight);
  bool clear = false;
  for (size_t i = 0; i < n; ++i) {
    if (p[i] == 0) clear = true;
    else if ((p[i] >> 24) != 0xFF) std::abort();
  }
  if (clear != (alpha != FALSE)) std::abort();
  DeleteObject(b);
  return 0;
}
