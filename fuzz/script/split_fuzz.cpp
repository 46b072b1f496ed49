// Splitting page-script texts into tokens or CSV rows: no crash, and every
// answer is [] (empty delimiter) or an array that starts with 0.
#include "script/qorhs_text.h"

#include <plat/ole.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {
void Check(bool ok) {
  if (!ok) std::abort();
}
const char* const kOptions[] = {"", "ascsv", "case", "quotes", "singlequotes", "tokenarray", "case,quotes",
                                "tokenarray singlequotes quotes"};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 1 << 14) return 0;
  // First byte: options and strip flag; second: delimiter length; then units.
  const char* options = kOptions[data[0] & 7];
  const bool strip = (data[0] & 8) != 0;
  const size_t delimiterLength = data[1] % 4;
  std::u16string delimiter;
  std::u16string text;
  for (size_t i = 2; i < size; ++i) {
    // Mostly ASCII, sometimes a wide unit.
    const char16_t c = (data[i] & 0x80) ? static_cast<char16_t>(0x100 + data[i]) : static_cast<char16_t>(data[i]);
    if (c == 0) continue;
    if (delimiter.size() < delimiterLength)
      delimiter.push_back(c);
    else
      text.push_back(c);
  }
  VARIANT result;
  VariantInit(&result);
  QORSplitText(text.c_str(), delimiter.c_str(), strip, options, &result);
  if (delimiter.empty()) {
    Check(result.vt == VT_EMPTY);
    return 0;
  }
  Check(result.vt == (VT_ARRAY | VT_VARIANT) && result.parray != nullptr);
  LONG index = 0;
  VARIANT first;
  VariantInit(&first);
  Check(SafeArrayGetElement(result.parray, &index, &first) == S_OK);
  Check(first.vt == VT_I4 && first.lVal == 0);
  VariantClear(&result);
  return 0;
}
