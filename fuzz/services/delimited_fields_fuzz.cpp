// Delimited text from files and script: the field reader and the text search
// never read past the text's end, every field is no longer than the text,
// and a reader walking record after record always moves forward.
#include "services/system_functions.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 8192) return 0;
  const char16_t delimiter = static_cast<char16_t>(data[0] % 4 == 0 ? u';' : data[0] % 4 == 1 ? u',' : data[0]);
  std::u16string text;
  for (size_t i = 1; i + 1 < size; i += 2) text.push_back(static_cast<char16_t>(data[i] | data[i + 1] << 8));
  const std::size_t end = text.find(u'\0');
  if (end != std::u16string::npos) text.resize(end);

  const char16_t* at = text.c_str();
  const char16_t* const last = text.c_str() + text.size();
  std::u16string field;
  while (at <= last) {
    const WCHAR* stop = ReadDelimitedField(&field, at, delimiter);
    if (field.size() > text.size()) std::abort();
    if (stop == nullptr) break;
    if (stop < at || stop >= last) std::abort();
    at = stop + 1;
  }
  const std::u16string what = text.substr(0, text.size() % 5);
  for (const bool outside : {false, true}) {
    for (const bool cs : {false, true}) {
      const WCHAR* found = FindTextW(text.c_str(), what.c_str(), outside, cs);
      if (found != nullptr && (found < text.c_str() || found + what.size() > last)) std::abort();
    }
  }
  return 0;
}
