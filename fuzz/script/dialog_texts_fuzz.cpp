// Dialog and tip texts over arbitrary input: the filter list always ends in
// two NULs and holds no more pieces than the text allows; a file choice's
// text reads nothing past its buffer and quotes every path; a tip heading's
// icon is 0 to 3 and its title part of the text.
#include "script/dialog_texts.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {
void Check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > 1 << 15) return 0;
  const int which = data[0] % 3;
  const WORD extension = static_cast<WORD>(data[1]);
  const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
  if (which == 0) {
    const std::string list = QORDialogFilterList(text);
    Check(list.size() == text.size() + 2);
    Check(list[list.size() - 1] == 0 && list[list.size() - 2] == 0);
  } else if (which == 1) {
    // An exact-size copy so that reading past the end is caught.
    std::unique_ptr<char[]> buffer(new char[text.size()]);
    std::memcpy(buffer.get(), text.data(), text.size());
    const std::string choice = QORFileChoiceText(buffer.get(), text.size(), extension);
    Check(choice.empty() || (choice.front() == '"' && choice.back() == '"'));
    Check(choice.find('\0') == std::string::npos);
  } else {
    int icon = -1;
    std::string title;
    QORTipHeading(text, &icon, &title);
    Check(icon >= 0 && icon <= 3);
    Check(icon == 0 ? title == text : text.find(title) != std::string::npos);
  }
  return 0;
}
