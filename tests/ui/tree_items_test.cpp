// Tree item records, the tree's "-qor" colour styles and the line fills.
#include "ui/tree_items.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace tree_items_test {

// Checks how style properties become a TreeStyle, how a new item record copies that style, and how
// a record with a line state becomes a list of coloured rectangles. Properties come from a plain
// map behind three callbacks, so no page or window is needed. Record tests measure lifetime as a
// difference in the live count, because other records may exist in the process. Fill tests only
// compare the computed list; nothing is drawn.
TreeStyleSource SourceOf(const std::map<std::string, std::string>& props) {
  TreeStyleSource s;
  // Each callback holds its own copy of the map and so does not depend on the caller's temporary.
  // A missing name and an empty value look the same here: both give an empty string.
  s.text = [props](const char* name) {
    auto it = props.find(name);
    return it == props.end() ? std::string() : it->second;
  };
  // A missing name returns false and leaves the caller's value alone. The text must start with a
  // number, because std::stoul throws otherwise.
  s.number = [props](const char* name, DWORD* value) {
    auto it = props.find(name);
    if (it == props.end()) return false;
    *value = static_cast<DWORD>(std::stoul(it->second));
    return true;
  };
  // Once the name is present the answer is true, and any text other than exactly "true" sets the
  // value to false.
  s.flag = [props](const char* name, bool* value) {
    auto it = props.find(name);
    if (it == props.end()) return false;
    *value = it->second == "true";
    return true;
  };
  return s;
}

// Line and insert mark colours come back in the returned struct, while the rest lands in the
// style. Colours without a suffix become opaque, so "#808080" reads as 0xFF808080.
TEST(TreeStyles, ReadsBlocksNumbersAndControlColours) {
  TreeStyle style;
  const auto control = ReadTreeStyles(&style, SourceOf({{"style", "3"},
                                                        {"flat", "true"},
                                                        {"round-corners", "6"},
                                                        {"color-line", "#808080"},
                                                        {"color-item", "#ff0000 #0000ff"},
                                                        {"color-header-fore", "#00ff00"},
                                                        {"color-scroll-thumb", "#123456"}}));
  EXPECT_EQ(style.style, 3u);
  EXPECT_EQ(style.flat, 1u);
  EXPECT_EQ(style.roundCorners, 6u);
  EXPECT_TRUE(control.hasLine);
  EXPECT_EQ(control.line, 0xFF808080u);
  EXPECT_FALSE(control.hasInsertMark);
  EXPECT_EQ(style.item.first, 0xFFFF0000u);
  EXPECT_EQ(style.item.hasSecond, 1u);
  EXPECT_EQ(style.item.second, 0xFF0000FFu);
  EXPECT_EQ(style.headerText.first, 0xFF00FF00u);
  // "color-header-fore" fills headerText only; the header's background block, whose name it
  // extends, must stay unset.
  EXPECT_EQ(style.header.hasFirst, 0u);
  EXPECT_EQ(style.scrollThumb.first, 0xFF123456u);

  // A later change that gives nothing keeps the previous values.
  ReadTreeStyles(&style, SourceOf({{"color-item", ""}}));
  EXPECT_EQ(style.item.first, 0xFFFF0000u);
  // The second source has no "style" entry at all, so a missing number keeps its old value just as
  // an empty colour does.
  EXPECT_EQ(style.style, 3u);
}

// The style is changed between the two insertions. The early record must keep its single colour
// and flat = 0, which shows that a record holds copies and not a link to the style.
TEST(TreeItemRecord, ColoursAreCopiedAtInsertion) {
  const size_t before = TreeViewItemLiveCount();
  TreeStyle style;
  ParseColorBlock("#ff0000", &style.item);
  TreeViewItem* early = NewTreeViewItem(&style);
  ParseColorBlock("#ff0000 #0000ff", &style.item);
  style.flat = 1;
  TreeViewItem* late = NewTreeViewItem(&style);
  ASSERT_TRUE(early && late);
  EXPECT_EQ(early->colors[kTreeColorItem].hasSecond, 0u);
  EXPECT_EQ(late->colors[kTreeColorItem].hasSecond, 1u);
  EXPECT_EQ(late->colors[kTreeColorItem].second, 0xFF0000FFu);
  EXPECT_EQ(early->flat, 0u);
  EXPECT_EQ(late->flat, 1u);
  // Button, image and indent are on in a new record without any option asking for them.
  EXPECT_EQ(early->button, 1u);
  EXPECT_EQ(early->image, 1u);
  EXPECT_EQ(early->indent, 1u);
  EXPECT_EQ(TreeViewItemLiveCount(), before + 2);
  FreeTreeViewItem(early);
  FreeTreeViewItem(late);
  EXPECT_EQ(TreeViewItemLiveCount(), before);
}

// Global because the free callback is a lambda without captures; its address also serves as a
// non-null layout pointer.
int g_layoutsFreed = 0;

TEST(TreeItemRecord, FreedExactlyOnce) {
  TreeViewItem* record = NewTreeViewItem(nullptr);
  ASSERT_TRUE(IsTreeViewItemRecord(record));
  record->custom = std::string(100, 'c');  // heap text, so ASan sees a second free
  g_layoutsFreed = 0;
  record->textLayout = &g_layoutsFreed;
  record->textLayoutFree = [](void*) { ++g_layoutsFreed; };
  // Read while the record is alive, so the expected count is live - 1 however many more times it
  // is freed.
  const size_t live = TreeViewItemLiveCount();
  FreeTreeViewItem(record);
  EXPECT_EQ(g_layoutsFreed, 1);
  // From here on the address is stale, so both the check and the repeated free must answer for it
  // without touching its memory.
  EXPECT_FALSE(IsTreeViewItemRecord(record));
  // A second delete notification for the same address does nothing.
  FreeTreeViewItem(record);
  FreeTreeViewItem(nullptr);
  EXPECT_EQ(TreeViewItemLiveCount(), live - 1);
  EXPECT_EQ(g_layoutsFreed, 1);
}

// An option changes only what it names: "disable:image" clears the image while the button keeps
// its default of 1.
TEST(TreeItemRecord, OptionsTakenOver) {
  TreeViewItem* record = NewTreeViewItem(nullptr);
  ApplyTreeItemOptions(record, ParseTreeItemOptions("children:yes disable:image header:yes fullline:yes"));
  EXPECT_EQ(record->children, kTreeChildrenAlways);
  EXPECT_EQ(record->image, 0u);
  EXPECT_EQ(record->button, 1u);
  EXPECT_EQ(record->isHeader, 1u);
  EXPECT_EQ(record->fullLine, 1u);
  FreeTreeViewItem(record);
}

class TreeLineFillsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < kTreeItemColorBlocks; ++i) {
      // Every block gets its own opaque colour, for example 0xFF000001 for block 0 and 0xFF000002
      // for block 1. A fill's colour therefore tells which block it came from, and a changed alpha
      // stands out.
      record_.colors[i].hasFirst = 1;
      record_.colors[i].first = 0xFF000000u | static_cast<DWORD>(i + 1);
    }
  }
  static DWORD ColourOf(int block) { return 0xFF000000u | static_cast<DWORD>(block + 1); }
  // Built in place and not by NewTreeViewItem, so there is nothing to free.
  TreeViewItem record_{};
  const RECT line_{0, 0, 200, 24};
};

TEST_F(TreeLineFillsTest, PlainItemBySelection) {
  TreeLineState state;
  auto fills = TreeLineFills(record_, line_, state, nullptr);
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_EQ(fills[0].colors.first, ColourOf(kTreeColorItem));
  EXPECT_EQ(fills[0].rect.right, 200);
  state.selected = true;
  fills = TreeLineFills(record_, line_, state, nullptr);
  EXPECT_EQ(fills[0].colors.first, ColourOf(kTreeColorItemSelected));
}

// The four cases change one of flat and selected at a time on the same record and state, so their
// order matters. The order of the fills in the list is checked too.
TEST_F(TreeLineFillsTest, HeaderFourWays) {
  record_.isHeader = 1;
  TreeLineState state;
  auto fills = TreeLineFills(record_, line_, state, nullptr);  // not selected, not flat
  ASSERT_EQ(fills.size(), 2u);
  // The first fill is the bottom strip of 2 pixels, from 24 - 2 = 22, over the full width. The
  // second covers the left half, 200 / 2 = 100, and stops where the strip begins.
  EXPECT_EQ(fills[0].rect.top, 22);
  EXPECT_EQ(fills[0].rect.right, 200);
  EXPECT_EQ(fills[1].rect.right, 100);
  EXPECT_EQ(fills[1].rect.bottom, 22);

  record_.flat = 1;
  fills = TreeLineFills(record_, line_, state, nullptr);
  ASSERT_EQ(fills.size(), 1u);
  // Flat lowers the alpha of the header colour to 64 and leaves its red, green and blue untouched.
  EXPECT_EQ(fills[0].colors.first >> 24, 64u);
  EXPECT_EQ(fills[0].colors.first & 0xFFFFFF, ColourOf(kTreeColorHeader) & 0xFFFFFF);

  state.selected = true;
  fills = TreeLineFills(record_, line_, state, nullptr);
  ASSERT_EQ(fills.size(), 2u);
  EXPECT_EQ(fills[0].colors.first >> 24, 128u);
  EXPECT_EQ(fills[0].rect.bottom, 22);
  EXPECT_EQ(fills[1].colors.first, ColourOf(kTreeColorHeaderSelected));

  record_.flat = 0;
  fills = TreeLineFills(record_, line_, state, nullptr);
  ASSERT_EQ(fills.size(), 2u);
  // Selected but not flat: the half transparent fill is now the strip from 22 down, and the second
  // fill reaches the full 24 pixels.
  EXPECT_EQ(fills[0].rect.top, 22);
  EXPECT_EQ(fills[0].colors.first >> 24, 128u);
  EXPECT_EQ(fills[1].rect.bottom, 24);
}

TEST_F(TreeLineFillsTest, ParentByExpansionAndFirstChild) {
  record_.isParent = 1;
  TreeLineState state;
  EXPECT_TRUE(TreeLineFills(record_, line_, state, nullptr).empty());  // collapsed
  state.expanded = true;
  auto fills = TreeLineFills(record_, line_, state, nullptr);
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_EQ(fills[0].rect.left, 20);
  EXPECT_EQ(fills[0].colors.first, ColourOf(kTreeColorParent));
  state.firstChildSelected = true;
  EXPECT_EQ(TreeLineFills(record_, line_, state, nullptr)[0].colors.first, ColourOf(kTreeColorParentSelected));
  // A first child without a record suppresses the fill even though the parent is expanded and
  // coloured.
  state.firstChildHasRecord = false;
  EXPECT_TRUE(TreeLineFills(record_, line_, state, nullptr).empty());
}

TEST_F(TreeLineFillsTest, ChildFollowsItsParentsSelection) {
  record_.isChild = 1;
  TreeLineState state;
  // Starts at -1 so that the 2 can only have been written by the call. It is the height the
  // child's fill gives up: 24 - 2 = 22. Callers who don't need it pass null.
  int loss = -1;
  auto fills = TreeLineFills(record_, line_, state, &loss);
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_EQ(loss, 2);
  EXPECT_EQ(fills[0].rect.left, 20);
  EXPECT_EQ(fills[0].rect.bottom, 22);
  EXPECT_EQ(fills[0].colors.first, ColourOf(kTreeColorChild));
  state.parentSelected = true;
  EXPECT_EQ(TreeLineFills(record_, line_, state, nullptr)[0].colors.first, ColourOf(kTreeColorChildSelected));
}

// An unset block yields no fill at all, not a fill in colour zero.
TEST_F(TreeLineFillsTest, MissingColourPaintsNothing) {
  record_.colors[kTreeColorItem] = ColorBlock{};
  EXPECT_TRUE(TreeLineFills(record_, line_, TreeLineState{}, nullptr).empty());
}

}  // namespace tree_items_test
