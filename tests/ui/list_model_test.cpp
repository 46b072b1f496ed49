// The list script control's rows: ids, sub-item lists, deletion that frees
// every record, collections by selection flags and check state.
#include "ui/list_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace list_model_test {

// Live records are counted against the value at entry, so records held elsewhere in the process do
// not disturb the checks.
TEST(ListScriptModel, DeleteAllFreesEveryRecord) {
  const size_t live = ListViewItemLiveCount();
  {
    ListScriptModel list;
    for (int i = 0; i < 20; ++i) list.AddItem(i, "row", "", "", "c");
    EXPECT_EQ(ListViewItemLiveCount(), live + 20);
    // 0xFFFFFFFF is -1 as a signed number and stands for all rows, not for one id.
    EXPECT_EQ(list.DeleteItem(0xFFFFFFFFu), 0u);
    EXPECT_EQ(list.Rows().Size(), 0);
    EXPECT_EQ(ListViewItemLiveCount(), live);
    // These rows stay in place so that the destructor has records left to free at the end of the
    // block.
    for (int i = 0; i < 5; ++i) list.AddItem(i, "row", "", "", "");
  }
  // Destroying the control frees the rest.
  EXPECT_EQ(ListViewItemLiveCount(), live);
}

TEST(ListScriptModel, CollectAnyAndSelectedRows) {
  ListScriptModel list;
  const DWORD a = list.AddItem(0, "a", "", "", "");
  const DWORD b = list.AddItem(1, "b", "", "", "");
  const DWORD c = list.AddItem(2, "c", "", "", "");
  // The arguments are the row to start after, the selection flags and the check filter, with -1
  // for no filter. The leading 0 is the status, and the ids follow in row order.
  EXPECT_EQ(list.Collect(-1, 0, -1), (std::vector<DWORD>{0, a, b, c}));
  list.SetState(b, 8, 8);  // selected, script numbering
  EXPECT_EQ(list.Collect(-1, 256, -1), (std::vector<DWORD>{0, b}));
  // The start row itself is left out: starting at row 0 gives b and c.
  EXPECT_EQ(list.Collect(0, 0, -1), (std::vector<DWORD>{0, b, c}));
  // A deleted id names nothing; deleting it again does nothing.
  list.DeleteItem(a);
  EXPECT_EQ(list.RowOf(a), -1);
  EXPECT_EQ(list.DeleteItem(a), 0u);
  // 2 is the status for an id without a row.
  EXPECT_EQ(list.UpdateItem(a, "x", ""), 2u);
  EXPECT_EQ(list.Collect(-1, 0, -1), (std::vector<DWORD>{0, b, c}));
}

TEST(ListScriptModel, QuotedSubItemIsOneText) {
  ListScriptModel list;
  const DWORD a = list.AddItem(0, "a", "x, \"b,c\", y", "", "");
  const int row = list.RowOf(a);
  ASSERT_GE(row, 0);
  // Blanks around the commas are dropped, and the quotes keep "b,c" in one column.
  EXPECT_EQ(list.Rows().Text(row, 1), "x");
  EXPECT_EQ(list.Rows().Text(row, 2), "b,c");
  EXPECT_EQ(list.Rows().Text(row, 3), "y");
  ASSERT_EQ(list.UpdateItem(a, std::string(600, 't'), "z"), 0u);
  // 600 characters are cut to 511. The shorter sub-item list rewrites column 1 and leaves column 2
  // as it was.
  EXPECT_EQ(list.Rows().Text(row, 0).size(), 511u);
  EXPECT_EQ(list.Rows().Text(row, 1), "z");
  EXPECT_EQ(list.Rows().Text(row, 2), "b,c");
}

TEST(ListScriptModel, CheckBoxesAndTheirColumn) {
  ListScriptModel list;
  const DWORD plain = list.AddItem(0, "p", "", "", "");
  EXPECT_EQ(list.ImageColumn().cx, 0);
  const DWORD boxed = list.AddItem(1, "b", "", "checkbox", "");
  const DWORD ticked = list.AddItem(2, "t", "", "checkbox,checked", "");
  // The column appears with the first box and is 20 wide and 16 high.
  EXPECT_EQ(list.ImageColumn().cx, 20);
  EXPECT_EQ(list.ImageColumn().cy, 16);
  EXPECT_EQ(list.Collect(-1, 0, 1), (std::vector<DWORD>{0, ticked}));
  // The filter 0 also takes rows without a box, such as plain.
  EXPECT_EQ(list.Collect(-1, 0, 0), (std::vector<DWORD>{0, plain, boxed}));
  EXPECT_TRUE(list.ToggleCheck(boxed));
  // The answer tells whether the row had a box to flip.
  EXPECT_FALSE(list.ToggleCheck(plain));
  EXPECT_EQ(list.Collect(-1, 0, 1), (std::vector<DWORD>{0, boxed, ticked}));
  // Toggling the box leaves the selection alone.
  EXPECT_EQ(list.Collect(-1, 256, -1), (std::vector<DWORD>{0}));
}

}  // namespace list_model_test
