// Combo-box list texts from page script: the items never hold more text than
// the list, at most one item is marked, and every item is accounted for.
#include "ui/window_framework.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.c_str();  // up to the first zero, as callers hold it
  const QORComboList list = ParseComboListText(text.c_str());
  if (list.items.empty()) std::abort();
  if (list.selected < -1 || list.selected >= static_cast<int>(list.items.size())) std::abort();
  size_t total = 0;
  for (const std::string& item : list.items) total += item.size();
  if (total > text.size()) std::abort();
  return 0;
}
