// Words, lists, colour blocks and geometry of the tree and list controls.
#include "ui/tree_list_words.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

namespace tree_list_words_test {

// Checks the pure functions behind the tree and list controls: option words into enums and flags,
// texts into item numbers, colours and columns, and the sorting and layout arithmetic. None of
// them needs a window, so each test is a set of inputs with exact results. Words are matched whole
// and in lower case, and an unknown word falls back to a default instead of failing. Null text is
// accepted by the functions that are tested with it and acts like empty text.
TEST(TreeInsertPosition, LaterWordInOrderDecides) {
  // With several words present a fixed ranking decides, not their place in the text: "sort first"
  // gives Sort although "first" comes later, and "last,first" gives Last. Text without a known
  // word gives Handle.
  struct Case {
    const char* text;
    TreeInsertAt at;
  } cases[] = {
      {"first", TreeInsertAt::First},   {"last", TreeInsertAt::Last},
      {"root", TreeInsertAt::Root},     {"sort", TreeInsertAt::Sort},
      {"sort first", TreeInsertAt::Sort}, {"last,first", TreeInsertAt::Last},
      {"root last", TreeInsertAt::Root}, {"", TreeInsertAt::Handle},
      {"firstly", TreeInsertAt::Handle}, {"First", TreeInsertAt::Handle},
      {nullptr, TreeInsertAt::Handle},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TreeInsertPositionFromWords(c.text), c.at) << (c.text ? c.text : "(null)");
}

// Leading digits are read up to the first other character, so "77abc" is 77. Text that starts with
// no digit gives 0, the same answer as "root".
TEST(TreeItemFromText, RootDigitsAndOverflow) {
  EXPECT_EQ(TreeItemFromText("root"), 0u);
  EXPECT_EQ(TreeItemFromText("0"), 0u);
  EXPECT_EQ(TreeItemFromText("1234"), 1234u);
  EXPECT_EQ(TreeItemFromText("77abc"), 77u);
  EXPECT_EQ(TreeItemFromText("4294967295"), 0xFFFFFFFFu);
  // A number past 32 bits names no item; it must not fall back to the root.
  EXPECT_EQ(TreeItemFromText("4294967296"), 0xFFFFFFFFu);
  // Too large for 64 bits as well, so a wider accumulator alone would not be enough; the value has
  // to stop at the maximum.
  EXPECT_EQ(TreeItemFromText("99999999999999999999999"), 0xFFFFFFFFu);
  // Only the exact word: other spellings are plain texts without digits.
  EXPECT_EQ(TreeItemFromText("Root"), 0u);
  // The minus sign is not a digit, so reading ends before the 5.
  EXPECT_EQ(TreeItemFromText("-5"), 0u);
}

TEST(TreeItemOptions, WordsAsWholeWords) {
  const TreeItemOptions none = ParseTreeItemOptions("");
  EXPECT_EQ(none.children, kTreeChildrenAuto);
  // Button, image and indent are on unless switched off, while the header, parent, child and full
  // line flags are off unless asked for.
  EXPECT_TRUE(none.button && none.image && none.indent);
  EXPECT_FALSE(none.header || none.parent || none.child || none.fullLine);

  // Mixes comma, semicolon and space to show that each of them separates words.
  const TreeItemOptions all = ParseTreeItemOptions(
      "children:yes, disable:button;disable:image indent:no header:yes parent:yes child:yes fullline:yes");
  EXPECT_EQ(all.children, kTreeChildrenAlways);
  EXPECT_FALSE(all.button || all.image || all.indent);
  EXPECT_TRUE(all.header && all.parent && all.child && all.fullLine);

  // "children:yes" wins over "children:no"; case and partial words do not count.
  EXPECT_EQ(ParseTreeItemOptions("children:no children:yes").children, kTreeChildrenAlways);
  // Contrast with the line before: "children:no" counts only when "children:yes" is absent.
  EXPECT_EQ(ParseTreeItemOptions("children:no").children, kTreeChildrenNever);
  EXPECT_EQ(ParseTreeItemOptions("Children:yes").children, kTreeChildrenAuto);
  EXPECT_FALSE(ParseTreeItemOptions("xheader:yes").header);
  EXPECT_EQ(ParseTreeItemOptions(nullptr).children, kTreeChildrenAuto);

  EXPECT_EQ(TreeChildrenFromWord("no"), kTreeChildrenNever);
  EXPECT_EQ(TreeChildrenFromWord("yes"), kTreeChildrenAlways);
  EXPECT_EQ(TreeChildrenFromWord("YES"), kTreeChildrenAuto);
}

// The mask says which bits will be written and the state gives their new values. Naming one state
// therefore turns the other settable ones off, while expanded-once stays outside the mask and
// keeps its value.
TEST(TreeStateWords, BoldClearsTheOtherFiveAndLeavesExpandedOnce) {
  const TreeStateChange bold = TreeStateFromWords("bold");
  EXPECT_EQ(bold.state, kTreeStateBold);
  const UINT others = kTreeStateSelected | kTreeStateExpanded | kTreeStateCut | kTreeStateDropHilited |
                      kTreeStateExpandPartial;
  EXPECT_EQ(bold.mask & others, others);
  EXPECT_EQ(bold.mask & kTreeStateExpandedOnce, 0u);

  // "expandparcial" is the spelling that is accepted, and the one written back when states are
  // read.
  const TreeStateChange some = TreeStateFromWords("selected,expandparcial cut");
  EXPECT_EQ(some.state, kTreeStateSelected | kTreeStateExpandPartial | kTreeStateCut);
  // "expandedonce" is not a settable word and does not read as "expanded".
  EXPECT_EQ(TreeStateFromWords("expandedonce").state, 0u);
}

// The words come out in alphabetical order whatever the bits. Bold can be set by word but is never
// reported, so a set followed by a read does not round trip.
TEST(TreeStateWords, ReadInFixedOrderWithoutBold) {
  EXPECT_EQ(TreeStateWords(0), "");
  EXPECT_EQ(TreeStateWords(kTreeStateBold), "");
  EXPECT_EQ(TreeStateWords(kTreeStateSelected | kTreeStateCut | kTreeStateExpandedOnce | kTreeStateExpanded |
                           kTreeStateExpandPartial | kTreeStateDropHilited),
            "cut drophilited expanded expandedonce expandparcial selected");
  EXPECT_EQ(TreeStateWords(kTreeStateSelected | kTreeStateExpanded), "expanded selected");
}

TEST(TreeItemParts, RectanglesByLevelAndFlags) {
  const RECT line{0, 40, 300, 60};
  TreeItemParts p = TreeItemPartRects(line, 0, true, true);
  EXPECT_EQ(p.button.left, 0);
  EXPECT_EQ(p.button.right, 20);
  EXPECT_EQ(p.image.left, 20);
  EXPECT_EQ(p.image.right, 40);
  // Level 0 has no indent, so the text starts at 20 for the button + 20 for the image + a gap of 2
  // = 42.
  EXPECT_EQ(p.text.left, 42);
  EXPECT_EQ(p.text.right, 300);
  EXPECT_EQ(p.text.top, 40);
  EXPECT_EQ(p.text.bottom, 60);

  p = TreeItemPartRects(line, 2, false, false);
  // An absent part keeps a rectangle, but one of zero width.
  EXPECT_EQ(p.button.right - p.button.left, 0);
  EXPECT_EQ(p.image.right - p.image.left, 0);
  EXPECT_EQ(p.text.left, 42);  // 20 x 2, then 2 for the missing image

  p = TreeItemPartRects(RECT{10, 0, 200, 25}, 1, false, true);
  // The line's own left edge counts: 10 + 20 for level 1 = 30, and without a button the image
  // starts there. It ends at 50, so the text begins at 52.
  EXPECT_EQ(p.image.left, 30);
  EXPECT_EQ(p.image.bottom, 25);
  EXPECT_EQ(p.text.left, 52);
}

// Descending order only flips the sign of the result. The long texts differ first at their 1024th
// character, which lies past the compared part, so they count as equal.
TEST(TreeCompare, CaseInsensitiveFirst1023AndDescending) {
  EXPECT_EQ(CompareTreeTexts("apple", "Banana", false), -1);
  EXPECT_EQ(CompareTreeTexts("apple", "Banana", true), 1);
  EXPECT_EQ(CompareTreeTexts("ABC", "abc", false), 0);
  const std::string a = std::string(1023, 'x') + "a";
  const std::string b = std::string(1023, 'x') + "b";
  EXPECT_EQ(CompareTreeTexts(a.c_str(), b.c_str(), false), 0);
  EXPECT_EQ(CompareTreeTexts(nullptr, "a", false), -1);
}

// The live callback is asked while items may be vanishing. 9 is erased during the second compare,
// so it must be missing from the result while the other five stay in order.
TEST(SortSnapshot, OrdersAndSkipsItemsThatWentAway) {
  std::vector<DWORD> items{5, 3, 9, 1, 7, 2};
  std::set<DWORD> live(items.begin(), items.end());
  int calls = 0;
  const auto sorted = SortItemSnapshot(
      items,
      [&](DWORD a, DWORD b) {
        // The compare deletes an item while the sort runs.
        if (++calls == 2) live.erase(9);
        return a < b ? -1 : (a > b ? 1 : 0);
      },
      [&](DWORD id) { return live.count(id) != 0; });
  EXPECT_EQ(sorted, (std::vector<DWORD>{1, 2, 3, 5, 7}));
}

TEST(SortSnapshot, InconsistentCompareStillGivesAPermutation) {
  std::vector<DWORD> items;
  for (DWORD i = 1; i <= 200; ++i) items.push_back(i);
  unsigned state = 12345;
  const auto sorted = SortItemSnapshot(
      items,
      [&](DWORD, DWORD) {
        // A small generator with a fixed seed, so every run repeats the same contradictory
        // answers. The result is -1, 0 or 1 whatever the two items are, which would be undefined
        // behaviour for std::sort; the sort under test must still end and lose or repeat nothing.
        state = state * 1103515245u + 12345u;
        return static_cast<int>((state >> 16) % 3) - 1;
      },
      [](DWORD) { return true; });
  std::vector<DWORD> check = sorted;
  std::sort(check.begin(), check.end());
  EXPECT_EQ(check, items);
}

// Only odd and even are compared, so 4 and 2 are equal and so are 1 and 3. Each pair must keep its
// input order.
TEST(SortSnapshot, StableForEqualItems) {
  const auto sorted = SortItemSnapshot(
      {4, 1, 3, 2}, [](DWORD a, DWORD b) { return static_cast<int>(a % 2) - static_cast<int>(b % 2); },
      [](DWORD) { return true; });
  EXPECT_EQ(sorted, (std::vector<DWORD>{4, 2, 1, 3}));
}

TEST(ColorBlock, OneOrTwoColoursWithSuffixes) {
  ColorBlock block;
  ASSERT_TRUE(ParseColorBlock("#ff0000 #0000ff", &block));
  EXPECT_EQ(block.hasFirst, 1u);
  EXPECT_EQ(block.first, 0xFFFF0000u);
  EXPECT_EQ(block.hasSecond, 1u);
  EXPECT_EQ(block.second, 0xFF0000FFu);

  ASSERT_TRUE(ParseColorBlock("#00ff00 a64", &block));
  // The suffix is a decimal alpha: 64 is 0x40 in the top byte.
  EXPECT_EQ(block.first, 0x4000FF00u);
  // The block still held a second colour from the parse before, so a text with one colour has to
  // clear it.
  EXPECT_EQ(block.hasSecond, 0u);

  ASSERT_TRUE(ParseColorBlock("#ff0000 a128 #0000ff a32", &block));
  // A suffix belongs to the colour before it, so each colour carries its own alpha: 128 is 0x80
  // and 32 is 0x20.
  EXPECT_EQ(block.first, 0x80FF0000u);
  EXPECT_EQ(block.second, 0x200000FFu);

  // A colour name starting with "g" is a second colour, not the grey suffix.
  ASSERT_TRUE(ParseColorBlock("#ff0000 green", &block));
  EXPECT_EQ(block.first, 0xFFFF0000u);
  EXPECT_EQ(block.second, 0xFF00FF00u);
}

// A false return promises that the block was not touched, so callers can parse into a value
// already in use.
TEST(ColorBlock, EmptyLeavesThePreviousValue) {
  ColorBlock block;
  ASSERT_TRUE(ParseColorBlock("#102030", &block));
  EXPECT_FALSE(ParseColorBlock("", &block));
  EXPECT_FALSE(ParseColorBlock("   ", &block));
  EXPECT_FALSE(ParseColorBlock(nullptr, &block));
  EXPECT_EQ(block.first, 0xFF102030u);
  EXPECT_EQ(block.hasFirst, 1u);
}

// The swap is its own inverse, so one function serves both directions; green stays in the middle.
TEST(ScriptColour, RedBlueSwapBothWays) {
  EXPECT_EQ(SwapRedBlue(0x123456u), 0x563412u);
  EXPECT_EQ(SwapRedBlue(SwapRedBlue(0xABCDEFu)), 0xABCDEFu);
}

TEST(SubItemTexts, QuotesKeepCommasAndAreStripped) {
  using V = std::vector<std::string>;
  EXPECT_EQ(SplitSubItemTexts("a, \"b,c\" ,d"), (V{"a", "b,c", "d"}));
  // Spaces around a text are dropped, but an empty place between commas is kept so that later
  // texts stay in their columns.
  EXPECT_EQ(SplitSubItemTexts(" x ,,y"), (V{"x", "", "y"}));
  EXPECT_EQ(SplitSubItemTexts("\"only\""), (V{"only"}));
  EXPECT_EQ(SplitSubItemTexts("a,"), (V{"a", ""}));
  // An open quote runs to the end of the text; only one quote is removed.
  EXPECT_EQ(SplitSubItemTexts("\"a,b"), (V{"a,b"}));
  // One quote is taken from each end, so the inner pair survives.
  EXPECT_EQ(SplitSubItemTexts("\"\"x\"\""), (V{"\"x\""}));
  // A single quote is both the first and the last character and must be removed only once.
  EXPECT_EQ(SplitSubItemTexts("\""), (V{""}));
  // Empty text gives no entries at all, unlike "a,", whose last entry is an empty text.
  EXPECT_TRUE(SplitSubItemTexts("").empty());
  EXPECT_TRUE(SplitSubItemTexts(nullptr).empty());
}

TEST(ListItemOptions, CheckboxAndChecked) {
  EXPECT_FALSE(ParseListItemOptions("").checkBox);
  const ListItemOptions both = ParseListItemOptions("checkbox,checked");
  EXPECT_TRUE(both.checkBox && both.checked);
  EXPECT_FALSE(ParseListItemOptions("checkboxes").checkBox);
  EXPECT_FALSE(ParseListItemOptions("unchecked").checked);
  // The equals sign ends a word just as a comma does, so "checked=1" counts, while in "unchecked"
  // the letters before it prevent a match.
  EXPECT_TRUE(ParseListItemOptions("checked=1").checked);
}

TEST(ListFlags, ScriptNumberingToControlBits) {
  struct Case {
    DWORD script;
    UINT next;
  } cases[] = {{0, 0},
               {2, kListNextAbove},
               {4, kListNextBelow},
               {8, kListNextToLeft},
               {16, kListNextToRight},
               {32, kListNextCut},
               {64, kListNextDropHilited},
               {128, kListNextFocused},
               {256, kListNextSelected},
               {1 | 512, 0}};
  for (const auto& c : cases) EXPECT_EQ(ListNextFlagsFromScript(c.script), c.next) << c.script;
  // States use a numbering of their own: cut is 1 here but 32 among the search flags above, so the
  // two script values cannot be exchanged.
  EXPECT_EQ(ListStateFromScript(1), kListStateCut);
  EXPECT_EQ(ListStateFromScript(2), kListStateDropHilited);
  EXPECT_EQ(ListStateFromScript(4), kListStateFocused);
  EXPECT_EQ(ListStateFromScript(8), kListStateSelected);
  EXPECT_EQ(ListStateFromScript(16), 0u);
}

// Zero, negative or too large modes need no check by the caller, since anything unknown becomes
// the icon view.
TEST(ListMode, UnknownModesGiveIconView) {
  EXPECT_EQ(ListViewFromMode(1), ListView::Report);
  EXPECT_EQ(ListViewFromMode(2), ListView::Icon);
  EXPECT_EQ(ListViewFromMode(3), ListView::SmallIcon);
  EXPECT_EQ(ListViewFromMode(4), ListView::List);
  EXPECT_EQ(ListViewFromMode(7), ListView::Icon);
  EXPECT_EQ(ListViewFromMode(-1), ListView::Icon);
}

TEST(ListImageColumn, CheckBoxWithoutImageListKeeps20Pixels) {
  SIZE s = ListImageColumnFor(false, 0, true);
  EXPECT_EQ(s.cx, 20);
  EXPECT_EQ(s.cy, 16);
  s = ListImageColumnFor(false, 0, false);
  EXPECT_EQ(s.cx, 0);
  s = ListImageColumnFor(true, 24, false);
  // An image list takes its image width plus 2 pixels, 24 + 2 = 26; a check box beside it adds 18
  // more, giving 44. The height stays 16 even for 24 pixel images.
  EXPECT_EQ(s.cx, 26);
  s = ListImageColumnFor(true, 24, true);
  EXPECT_EQ(s.cx, 44);
  EXPECT_EQ(s.cy, 16);
}

// The two limits differ, so the same 5000 characters keep 2047 in a tree and 511 in a list.
// Shorter text passes unchanged.
TEST(ItemText, CutAtTheField) {
  const std::string longText(5000, 'q');
  EXPECT_EQ(CutItemText(longText.c_str(), kTreeTextReadMax).size(), 2047u);
  EXPECT_EQ(CutItemText(longText.c_str(), kListTextMax).size(), 511u);
  EXPECT_EQ(CutItemText("short", kTreeTextReadMax), "short");
  EXPECT_EQ(CutItemText(nullptr, 10), "");
}

}  // namespace tree_list_words_test
