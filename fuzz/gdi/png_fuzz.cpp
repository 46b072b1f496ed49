// PNG files of skins and packages through the decoder wrapper: any input is
// refused or gives a premultiplied 32-bit picture of the size it declares.
#include <plat/gdi.h>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BOOL alpha = FALSE;
  HBITMAP b = DecodePNGToBitmap(data, static_cast<DWORD>(size), &alpha);
  if (!b) return 0;
  DIBSECTION ds{};
  if (GetObjectA(b, sizeof ds, &ds) != static_cast<int>(sizeof ds) || ds.dsBm.bmBitsPixel != 32 || !ds.dsBm.bmBits)
    std::abort();
  // Premultiplied: no colour channel above its alpha.
  const BYTE* p = static_cast<const BYTE*>(ds.dsBm.bmBits);
  size_t n = static_cast<size_t>(ds.dsBm.bmWidth) * static_cast<size_t>(ds.dsBm.bmHeight);
  for (size_t i = 0; i < n; ++i)
    if (p[4 * i] > p[4 * i + 3] || p[4 * i + 1] > p[4 * i + 3] || p[4 * i + 2] > p[4 * i + 3]) std::abort();
  HRGN r = CreateRegionFromBitmap(b);
  if (r) DeleteObject(r);
  DeleteObject(b);
  return 0;
}
