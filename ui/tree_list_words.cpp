// Words, lists and geometry of the tree and list script controls.
#include "ui/tree_list_words.h"

#include <plat/treeview.h>
#include <plat/crt.h>

#include <cstring>

#include "core/color.h"
#include "core/text.h"

namespace {

// A null list holds no words, so the parsers built on this fall back to their defaults.
bool HasWord(const char* words, const char* word) {
  return words && StrFindListItem(words, word, TRUE) != nullptr;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A colour-parser suffix after a blank: "a" or "l" with a number, or "g".
bool IsColorSuffix(const char* token, size_t length) {
  if (length == 0) return false;
  // "g" has to stand alone, so that "green" still counts as a colour.
  if (token[0] == 'g') return length == 1;
  if (token[0] != 'a' && token[0] != 'l') return false;
  // Signs, hex digits and x may follow the letter, so "a0x80" is a suffix, while "aqua" fails at q
  // and "lime" at i. The letter alone passes too.
  for (size_t i = 1; i < length; ++i) {
    const char c = token[i];
    const bool ok = (c >= '0' && c <= '9') || c == '-' || c == '+' || c == 'x' || c == 'X' ||
                    (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// At most max characters are examined, so a longer text is cut and need not be terminated within
// that range. Null gives an empty string.
std::string CutItemText(const char* text, size_t max) {
  if (!text) return {};
  return std::string(text, strnlen(text, max));
}

// Each later test overrides the earlier ones: "first last" gives Last, and "sort" wins over all
// the others. Without a known word the position is a handle.
TreeInsertAt TreeInsertPositionFromWords(const char* text) {
  TreeInsertAt at = TreeInsertAt::Handle;
  if (HasWord(text, "first")) at = TreeInsertAt::First;
  if (HasWord(text, "last")) at = TreeInsertAt::Last;
  if (HasWord(text, "root")) at = TreeInsertAt::Root;
  if (HasWord(text, "sort")) at = TreeInsertAt::Sort;
  return at;
}

// Reading stops at the first character that is not a digit: "12abc" gives 12, and "abc" gives 0,
// the same as "root" or null.
DWORD TreeItemFromText(const char* text) {
  if (!text || std::strcmp(text, "root") == 0) return 0;
  unsigned long long value = 0;
  for (const char* p = text; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + static_cast<unsigned>(*p - '0');
    // The check after each digit keeps the 64-bit sum from overflowing; anything above 32 bits is
    // answered as 0xFFFFFFFF.
    if (value > 0xFFFFFFFFull) return 0xFFFFFFFFu;
  }
  return static_cast<DWORD>(value);
}

// Button, image and indent are on unless a word turns them off, while header, parent, child and
// full line are off unless asked for. If both children words are given, yes wins.
TreeItemOptions ParseTreeItemOptions(const char* words) {
  TreeItemOptions o;
  if (HasWord(words, "children:yes"))
    o.children = kTreeChildrenAlways;
  else if (HasWord(words, "children:no"))
    o.children = kTreeChildrenNever;
  o.button = !HasWord(words, "disable:button");
  o.image = !HasWord(words, "disable:image");
  o.indent = !HasWord(words, "indent:no");
  o.header = HasWord(words, "header:yes");
  o.parent = HasWord(words, "parent:yes");
  o.child = HasWord(words, "child:yes");
  o.fullLine = HasWord(words, "fullline:yes");
  return o;
}

DWORD TreeChildrenFromWord(const char* word) {
  if (word && std::strcmp(word, "no") == 0) return kTreeChildrenNever;
  if (word && std::strcmp(word, "yes") == 0) return kTreeChildrenAlways;
  return kTreeChildrenAuto;
}

namespace {
struct StateWord {
  const char* word;
  UINT bit;
};
// The settable and readable words differ: "bold" can only be set, and "expandedonce" can only be
// read. The spelling "expandparcial" is what scripts must write, so it has to stay.
constexpr StateWord kSettableStates[] = {
    {"bold", kTreeStateBold},           {"cut", kTreeStateCut},
    {"drophilited", kTreeStateDropHilited}, {"expanded", kTreeStateExpanded},
    {"expandparcial", kTreeStateExpandPartial}, {"selected", kTreeStateSelected}};
constexpr StateWord kReadableStates[] = {
    {"cut", kTreeStateCut},
    {"drophilited", kTreeStateDropHilited},
    {"expanded", kTreeStateExpanded},
    {"expandedonce", kTreeStateExpandedOnce},
    {"expandparcial", kTreeStateExpandPartial},
    {"selected", kTreeStateSelected}};
}  // namespace

TreeStateChange TreeStateFromWords(const char* words) {
  TreeStateChange change;
  for (const auto& s : kSettableStates) {
    // The mask takes in every settable bit whatever the words say, so states left out are cleared.
    // "bold" alone turns bold on and the other five off.
    change.mask |= s.bit;
    if (HasWord(words, s.word)) change.state |= s.bit;
  }
  return change;
}

// Words come out in table order, separated by single blanks: the cut and selected bits give "cut
// selected".
std::string TreeStateWords(UINT state) {
  std::string out;
  for (const auto& s : kReadableStates) {
    if (!(state & s.bit)) continue;
    if (!out.empty()) out += ' ';
    out += s.word;
  }
  return out;
}

// With the line at x 0, level 2 and both parts, the button takes 40 to 60, the image 60 to 80 and
// the text starts at 82. With neither part the text starts at 42. A part that is left out keeps
// its default rectangle.
TreeItemParts TreeItemPartRects(const RECT& line, int level, bool button, bool image) {
  TreeItemParts parts;
  LONG x = line.left + 20 * level;
  if (button) {
    parts.button = RECT{x, line.top, x + 20, line.bottom};
    x += 20;
  }
  if (image) {
    parts.image = RECT{x, line.top, x + 20, line.bottom};
    x += 22;
  } else {
    x += 2;
  }
  parts.text = RECT{x, line.top, line.right, line.bottom};
  return parts;
}

// Only the first kTreeSortTextMax characters count, and case is ignored. The result is reduced to
// -1, 0 or 1 before it is reversed for descending order.
int CompareTreeTexts(const char* a, const char* b, bool descending) {
  const std::string left = CutItemText(a, kTreeSortTextMax);
  const std::string right = CutItemText(b, kTreeSortTextMax);
  const int order = lstrcmpiA(left.c_str(), right.c_str());
  const int sign = order < 0 ? -1 : (order > 0 ? 1 : 0);
  return descending ? -sign : sign;
}

// Liveness is tested after the sort, so ids whose items disappear while compare runs are dropped
// as well. The compare function must therefore cope with an id that has gone.
std::vector<DWORD> SortItemSnapshot(std::vector<DWORD> items, const std::function<int(DWORD, DWORD)>& compare,
                                    const std::function<bool(DWORD)>& alive) {
  plat::MergeSortIds(&items, compare);
  std::vector<DWORD> kept;
  kept.reserve(items.size());
  for (DWORD id : items)
    if (alive(id)) kept.push_back(id);
  return kept;
}

// False means null or blank text and leaves the block untouched; ReadTreeStyles relies on this to
// keep earlier values.
bool ParseColorBlock(const char* text, ColorBlock* block) {
  if (!text || !block) return false;
  const char* begin = text;
  while (IsBlank(*begin)) ++begin;
  if (!*begin) return false;
  // The second colour starts at the first blank-separated word that is not a
  // suffix of the first.
  const char* second = nullptr;
  // The scan passes over the first word, so that word cannot become the second colour. In "red a80
  // blue", "a80" stays with red and "blue" begins the second colour, which runs to the end of the
  // text with any suffixes of its own.
  for (const char* p = begin; *p;) {
    if (!IsBlank(*p)) {
      ++p;
      continue;
    }
    while (IsBlank(*p)) ++p;
    const char* token = p;
    while (*p && !IsBlank(*p)) ++p;
    const size_t length = static_cast<size_t>(p - token);
    // Trailing blanks yield an empty word, which must not start a second colour.
    if (length && !IsColorSuffix(token, length)) {
      second = token;
      break;
    }
  }
  std::string first(begin, second ? static_cast<size_t>(second - begin) : std::strlen(begin));
  while (!first.empty() && IsBlank(first.back())) first.pop_back();
  block->hasFirst = 1;
  block->first = ParseColor(first.c_str(), TRUE);
  if (second) {
    block->hasSecond = 1;
    block->second = ParseColor(second, TRUE);
  } else {
    // The block may have been filled before, so an old second colour has to be cleared.
    block->hasSecond = 0;
    block->second = 0;
  }
  block->gradientMode = 0;
  return true;
}

// Commas inside quotes do not split: a, "b, c",d gives the three texts a, then b, c as one, then
// d. Null or empty text gives no entries.
std::vector<std::string> SplitSubItemTexts(const char* text) {
  std::vector<std::string> out;
  if (!text || !*text) return out;
  std::string current;
  bool quoted = false;
  auto finish = [&]() {
    // Blanks are trimmed before one quote is taken off each end, so blanks inside the quotes
    // survive.
    size_t b = 0, e = current.size();
    while (b < e && IsBlank(current[b])) ++b;
    while (e > b && IsBlank(current[e - 1])) --e;
    if (b < e && current[b] == '"') ++b;
    if (b < e && current[e - 1] == '"') --e;
    out.emplace_back(current, b, e - b);
    current.clear();
  };
  for (const char* p = text; *p; ++p) {
    // The quote stays in the current text until finish strips it. After an unclosed quote the
    // remaining commas are plain text.
    if (*p == '"') quoted = !quoted;
    if (*p == ',' && !quoted) {
      finish();
      continue;
    }
    current += *p;
  }
  // The last piece has no comma after it, so it is finished separately; "a," therefore gives a and
  // an empty text.
  finish();
  return out;
}

// The two words are independent: "checked" does not switch the check box on.
ListItemOptions ParseListItemOptions(const char* words) {
  ListItemOptions o;
  o.checkBox = HasWord(words, "checkbox");
  o.checked = HasWord(words, "checked");
  return o;
}

// Script bits are translated one by one and unknown bits, such as 1, are dropped. The value 258 (2
// + 256) asks for an item above that is selected.
UINT ListNextFlagsFromScript(DWORD flags) {
  UINT out = 0;
  if (flags & 2) out |= kListNextAbove;
  if (flags & 4) out |= kListNextBelow;
  if (flags & 8) out |= kListNextToLeft;
  if (flags & 16) out |= kListNextToRight;
  if (flags & 32) out |= kListNextCut;
  if (flags & 64) out |= kListNextDropHilited;
  if (flags & 128) out |= kListNextFocused;
  if (flags & 256) out |= kListNextSelected;
  return out;
}

// These bits are numbered differently from those of ListNextFlagsFromScript: 9 (1 + 8) means cut
// and selected.
UINT ListStateFromScript(DWORD bits) {
  UINT out = 0;
  if (bits & 1) out |= kListStateCut;
  if (bits & 2) out |= kListStateDropHilited;
  if (bits & 4) out |= kListStateFocused;
  if (bits & 8) out |= kListStateSelected;
  return out;
}

// Any mode other than 1, 3 and 4, including 0 and 2, gives the icon view.
ListView ListViewFromMode(LONG mode) {
  switch (mode) {
    case 1:
      return ListView::Report;
    case 3:
      return ListView::SmallIcon;
    case 4:
      return ListView::List;
    default:
      return ListView::Icon;
  }
}

// An image list decides first: a frame 16 wide gives 18, or 36 with a check box. A check box alone
// takes 20, and with neither the column vanishes.
SIZE ListImageColumnFor(bool hasImageList, int frameWidth, bool checkBox) {
  if (hasImageList) return SIZE{frameWidth + 2 + (checkBox ? 18 : 0), 16};
  if (checkBox) return SIZE{20, 16};
  return SIZE{0, 0};
}
