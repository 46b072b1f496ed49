// The value parsers of behaviour style properties on any text: the first
// byte picks the parser and a reference size, the rest is the value. Every
// parser reads within the text, a returned rest lies inside it, and composed
// names never exceed the name limit.
#include "htmlhost/behaviors/behavior_style.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {
void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckRest(const char* rest, const std::string& text) {
  if (rest) Check(rest >= text.c_str() && rest <= text.c_str() + text.size());
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  const uint8_t selector = data[0];
  // The value as the readers see it: text up to its terminator.
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  text = text.c_str();

  RECT reference{0, 0, (selector & 0x0F) * 37, (selector >> 4) * 23};
  RECT rect;
  CheckRest(ParseStyleRect(text.c_str(), (selector & 1) ? &reference : nullptr, &rect), text);
  POINT point;
  const char* rest = ParseStylePoint(text.c_str(), &point);
  CheckRest(rest, text);
  if (!std::strchr(text.c_str(), ',')) Check(point.x == 0 && point.y == 0 && rest == nullptr);
  int quad[4] = {0, 0, 0, 0};
  const int count = ParseQuadValues(text.c_str(), quad);
  Check(count >= 0 && count <= 4);
  (void)ParseIntText(text.c_str());
  const LONG z = ZOrderFromKeywords(text.c_str(), -1);
  Check(z >= -1 && z <= 8);
  (void)AlphaFromPercentText(text.c_str());
  const LONG mask = ParseEventsMask(text.c_str());
  Check(mask == -1 || ((mask & 1) != 0 && mask <= 0x3FF));

  std::string css;
  if (StylePropertyToCssName(text.c_str(), &css)) Check(!css.empty());
  const char* word = StripStylePropertyPrefix(text.c_str(), (selector & 2) ? "big" : "");
  CheckRest(word, text);

  const auto name = BuildStateClassName("-qor", text.c_str(), (selector & 4) ? selector : -1, "tip");
  if (name) {
    Check(name->size() <= kBehaviorStyleNameLimit);
    // No dash pair survives outside double quotes.
    bool quoted = false;
    for (size_t i = 0; i < name->size(); ++i) {
      if ((*name)[i] == '"') quoted = !quoted;
      if (!quoted && i + 1 < name->size()) Check(!((*name)[i] == '-' && (*name)[i + 1] == '-'));
    }
  }
  return 0;
}
