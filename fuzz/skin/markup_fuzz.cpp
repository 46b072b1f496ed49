// Marked-up texts from pages: the input, read as UTF-16, is tokenized with
// both bracket styles and every tag's attributes and word lists are read.
#include "core/list.h"
#include "ui/skin/markup.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string text(size / 2, u'\0');
  if (!text.empty()) std::memcpy(text.data(), data, text.size() * 2);
  text = text.substr(0, text.find(u'\0'));
  for (const auto& brackets : {std::u16string(u"[]"), std::u16string(u"<>")}) {
    LLList* list = MarkupTokenize(text.c_str(), brackets[0], brackets[1]);
    LONG kind = 0;
    for (LONG i = 0; const WCHAR* t = MarkupToken(list, i, &kind); ++i) {
      if (kind != kMarkupTag) continue;
      if (std::char_traits<char16_t>::length(t) > kMarkupMaxTag) std::abort();
      WCHAR value[64];
      int n = 0;
      double d = 0;
      if (MarkupGetAttribute(u"face", t, "=%s", value, 64) &&
          std::char_traits<char16_t>::length(value) >= 64)
        std::abort();
      MarkupGetAttribute(u"size", t, "=%d", &n, 0);
      MarkupGetAttribute(u"angle", t, "=%g", &d, 0);
      MarkupHasWord(t, u"center");
      MarkupSymbolChar(t);
    }
    LLListDelete(list);
  }
  return 0;
}
