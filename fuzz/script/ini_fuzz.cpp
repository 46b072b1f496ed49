// The INI text parser on any text: no crash, and every stored name and value
// within the parser's field sizes.
#include "script/ini_file.h"

#include "core/list.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {
void Check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 16) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  LLList* entries = QORINIFileParse(text.c_str(), data[0] & kINIParseCaseAt, FALSE);
  Check(entries != nullptr);
  for (LONG i = 0; i < LLListCount(entries); ++i) {
    LLITEM* item = LLListGetItemRecord(entries, i);
    Check(item != nullptr && item->data != nullptr);
    Check(std::strlen(static_cast<const char*>(item->data)) <= kINIKeyMax);
    if (item->param != nullptr) Check(std::strlen(static_cast<const char*>(item->param)) <= kINIValueMax);
  }
  LLListDelete(entries);
  return 0;
}
