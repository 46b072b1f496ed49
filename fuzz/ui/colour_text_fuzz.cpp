// Colour texts of style properties and skin files: any text gives a colour,
// an opaque one whenever it is not the transparent word and has at most six
// characters after the "#".
#include "core/color.h"
#include "ui/color_text.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string narrow(reinterpret_cast<const char*>(data), size);
  (void)ParseColor(narrow.c_str(), TRUE);
  std::u16string wide;
  for (size_t i = 0; i + 1 < size; i += 2) {
    const char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    if (!c) break;
    wide.push_back(c);
  }
  const DWORD colour = ParseColorW(wide.c_str());
  const size_t body = wide.size() - (!wide.empty() && wide[0] == u'#' ? 1 : 0);
  if (body <= 6 && colour != 0 && (colour >> 24) != 0xFF) std::abort();
  double h, s, l;
  ColorToHSL(colour, &h, &s, &l);
  if (!(h >= 0 && h < 1) || !(s >= 0 && s <= 1) || !(l >= 0 && l <= 1)) std::abort();
  const DWORD pre = PremultiplyAlpha(colour, static_cast<BYTE>(colour >> 24));
  for (int shift = 0; shift < 24; shift += 8)
    if (((pre >> shift) & 0xFF) > (pre >> 24)) std::abort();
  return 0;
}
