// Icon and cursor files: the directory, the entries and the images (DIB with
// AND mask, or PNG) are checked against the buffer. The first byte picks the
// size asked for.
#include <plat/gdi.h>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  int width = data[0] % 3 == 0 ? 0 : data[0] % 3 == 1 ? 16 : 32;
  HICON icon = DecodeIconResource(data + 1, static_cast<DWORD>(size - 1), width);
  if (icon) {
    ICONINFO ii{};
    if (!GetIconInfo(icon, &ii)) std::abort();
    DeleteObject(ii.hbmColor);
    DeleteObject(ii.hbmMask);
    DestroyCursor(icon);
  }
  // The same bytes as one resource image.
  HICON image = CreateIconFromResourceEx(data + 1, static_cast<DWORD>(size - 1), data[0] & 1, 0x30000, 0, 0, 0);
  if (image) DestroyCursor(image);
  return 0;
}
