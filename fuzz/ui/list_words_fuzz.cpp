// Texts that page script hands to the tree and list controls: option words,
// positions, state words, sub-item lists and colour blocks; and a sort
// driven by arbitrary compare answers. Sub-item lists never hold more
// elements than separators allow, state words read back as they were set,
// and any compare answers give a permutation.
#include "ui/tree_list_words.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.c_str();
  const char* t = text.c_str();

  const auto subs = SplitSubItemTexts(t);
  const size_t commas = static_cast<size_t>(std::count(text.begin(), text.end(), ','));
  if (text.empty() ? !subs.empty() : (subs.empty() || subs.size() > commas + 1)) std::abort();
  size_t total = 0;
  for (const auto& s : subs) total += s.size();
  if (total > text.size()) std::abort();

  (void)TreeInsertPositionFromWords(t);
  (void)ParseTreeItemOptions(t);
  (void)ParseListItemOptions(t);
  (void)TreeItemFromText(t);

  const TreeStateChange change = TreeStateFromWords(t);
  if (change.state & ~change.mask) std::abort();
  if (change.mask & kTreeStateExpandedOnce) std::abort();
  const UINT state = size >= 2 ? static_cast<UINT>(data[0] | (data[1] << 8)) : 0;
  const UINT readable =
      kTreeStateCut | kTreeStateDropHilited | kTreeStateExpanded | kTreeStateExpandPartial | kTreeStateSelected;
  if (TreeStateFromWords(TreeStateWords(state).c_str()).state != (state & readable)) std::abort();

  ColorBlock block;
  if (ParseColorBlock(t, &block) && !block.hasFirst) std::abort();

  std::vector<DWORD> items;
  for (DWORD i = 0; i < std::min<size_t>(size, 64); ++i) items.push_back(i);
  size_t at = 0;
  const auto sorted = SortItemSnapshot(
      items,
      [&](DWORD, DWORD) { return size ? static_cast<int>(data[at++ % size] % 3) - 1 : 0; },
      [](DWORD id) { return id % 5 != 0; });
  std::vector<DWORD> check = sorted;
  std::sort(check.begin(), check.end());
  std::vector<DWORD> expect;
  for (DWORD id : items)
    if (id % 5 != 0) expect.push_back(id);
  if (check != expect) std::abort();
  return 0;
}
