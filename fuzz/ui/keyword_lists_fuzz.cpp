// Container option and relation lists and the style texts beside them: only
// the listed flags come out, and the in-place edits never grow the text.
#include "ui/gdi_records.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.c_str();  // up to the first zero, as callers hold it
  constexpr DWORD kOptions = 0x100000u | 4u | 8u | 0x200000u | 0x1000000u | 0x400u | 0x800u | 0x80000000u;
  if (ParseContainerOptionFlags(text.c_str()) & ~kOptions) std::abort();
  if (ParseContainerRelationFlags(text.c_str()) & ~14u) std::abort();
  (void)IsPlainKeyName(text.c_str());
  std::string url = text;
  if (std::strlen(StripCssUrl(url.data())) > text.size()) std::abort();
  std::string ref = text;
  if (std::strlen(NormalizeSkinClassRef(ref.data())) > text.size()) std::abort();
  return 0;
}
