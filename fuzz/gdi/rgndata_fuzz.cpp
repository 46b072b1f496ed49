// Region data of ".mask" files: counts are bounded before the rectangles are
// read; what is accepted writes back to data that makes an equal region.
#include <plat/gdi.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<BYTE> copy(data, data + size);  // aligned for the header
  HRGN r = ExtCreateRegion(nullptr, static_cast<DWORD>(size), reinterpret_cast<const RGNDATA*>(copy.data()));
  if (!r) return 0;
  DWORD need = GetRegionData(r, 0, nullptr);
  std::vector<BYTE> out(need);
  if (GetRegionData(r, need, reinterpret_cast<RGNDATA*>(out.data())) != need) std::abort();
  HRGN again = ExtCreateRegion(nullptr, need, reinterpret_cast<const RGNDATA*>(out.data()));
  if (!again || !EqualRgn(r, again)) std::abort();
  CombineRgn(again, again, r, RGN_XOR);
  RECT box;
  if (GetRgnBox(again, &box) != NULLREGION) std::abort();
  DeleteObject(again);
  DeleteObject(r);
  return 0;
}
