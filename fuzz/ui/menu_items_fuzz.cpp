// Menu item option texts and item lists: the parsed flags stay within the
// keyword flags, and tidying leaves no doubled separators and no plain
// separator at either end.
#include "ui/menu_records.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  MenuRecord* record = MenuRecordCreate(input.c_str(), input.c_str(), nullptr, -1, -1);
  if (record->name.size() > kMenuNameMax) std::abort();
  // Lines are items: the option text, then after a tab the label.
  size_t start = 0;
  LONG position = 0;
  while (start <= input.size()) {
    size_t end = input.find('\n', start);
    if (end == std::string::npos) end = input.size();
    std::string line = input.substr(start, end - start);
    std::string options = line.substr(0, line.find('\t'));
    std::string label = line.find('\t') == std::string::npos ? "" : line.substr(line.find('\t') + 1);
    DWORD flags = MenuParseItemKeywords(options.c_str());
    if (flags & ~kMenuKeywordFlags) std::abort();
    if ((flags & kMenuAscending) && (flags & kMenuDescending)) std::abort();
    if (options.size() % 3 == 0) {
      QORMenuInsertFlaggedItem(record, label.c_str(), position);
    } else {
      MenuInsertItem(flags, nullptr, record, MenuNextAutoId(), label.c_str(), nullptr, position, -1, options.c_str());
    }
    position = static_cast<LONG>(options.size()) - 4;
    start = end + 1;
  }
  MenuTidySeparators(record);
  const auto& items = record->items;
  for (size_t i = 0; i < items.size(); ++i) {
    DWORD f = items[i]->flags;
    if ((f & (kMenuSeparator | kMenuTitleSeparator | kMenuDisabled)) && !(f & kMenuUnselectable)) std::abort();
    if (i > 0 && (f & 0x30) && (items[i - 1]->flags & 0x30)) std::abort();
  }
  if (!items.empty() && ((items.front()->flags & kMenuSeparator) || (items.back()->flags & kMenuSeparator))) {
    std::abort();
  }
  MenuRecordFree(record->id);
  return 0;
}
