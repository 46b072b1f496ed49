// BMP files of skins: the loader checks every size against the buffer.
#include <plat/gdi.h>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  HBITMAP b = LoadBMPFromBuffer(data, static_cast<DWORD>(size));
  if (!b) return 0;
  BITMAP bm{};
  if (!GetObjectA(b, sizeof bm, &bm) || bm.bmWidth <= 0 || bm.bmHeight <= 0) std::abort();
  HANDLE copy = CopyImage(b, IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION);
  if (copy) DeleteObject(copy);
  DeleteObject(b);
  return 0;
}
