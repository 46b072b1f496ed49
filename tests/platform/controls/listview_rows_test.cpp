// The list-view row store: insertion, texts, deletion notices, the
// parameter search and the next-row search.
#include <gtest/gtest.h>
#include <plat/listview.h>

#include <vector>

namespace listview_rows_test {

using plat::ListRowStore;

// Each insert position is clamped to the current size: 5 into an empty store gives row 0, -3
// becomes 0, and "c" goes in at 1, so the order ends as b, c, a.
TEST(ListRowStore, InsertClampsAndKeepsTexts) {
  ListRowStore rows;
  EXPECT_EQ(rows.Insert(5, "a", 1), 0);
  EXPECT_EQ(rows.Insert(-3, "b", 2), 0);
  EXPECT_EQ(rows.Insert(1, "c", 3), 1);
  EXPECT_EQ(rows.Text(0, 0), "b");
  EXPECT_EQ(rows.Text(1, 0), "c");
  EXPECT_EQ(rows.Text(2, 0), "a");
  // Only column 3 is set here; column 1 of the same row was never given a text and reads back as
  // empty.
  ASSERT_TRUE(rows.SetText(2, 3, "s3"));
  EXPECT_EQ(rows.Text(2, 3), "s3");
  EXPECT_EQ(rows.Text(2, 1), "");
  EXPECT_EQ(rows.Text(9, 0), "");
  EXPECT_FALSE(rows.SetText(9, 0, "x"));
  EXPECT_EQ(rows.FindParam(3), 1);
  EXPECT_EQ(rows.FindParam(42), -1);
}

TEST(ListRowStore, DeleteAllNoticesEveryRowOnEmptyStore) {
  ListRowStore rows;
  for (LPARAM p : {10, 20, 30}) rows.Insert(rows.Size(), "x", p);
  ASSERT_TRUE(rows.Delete(1, [&](int row, LPARAM p) {
    EXPECT_EQ(row, 1);
    EXPECT_EQ(p, 20);
  }));
  std::vector<LPARAM> heard;
  rows.DeleteAll([&](int, LPARAM p) {
    // The store is already empty when each notice arrives, so a callback that looks at it sees no
    // rows.
    EXPECT_EQ(rows.Size(), 0);
    heard.push_back(p);
  });
  EXPECT_EQ(heard, (std::vector<LPARAM>{10, 30}));
  EXPECT_FALSE(rows.Delete(0, nullptr));
}

TEST(ListRowStore, NextByStateAndDirection) {
  ListRowStore rows;
  for (int i = 0; i < 5; ++i) rows.Insert(i, "r", i);
  rows.SetState(1, plat::kListRowSelected, plat::kListRowSelected);
  // The mask ~0u replaces the whole state, while row 1 above changes only the selected bit.
  rows.SetState(3, plat::kListRowSelected | plat::kListRowFocused, ~0u);
  EXPECT_EQ(rows.Next(-1, 0), 0);
  EXPECT_EQ(rows.Next(0, 0), 1);
  EXPECT_EQ(rows.Next(-1, plat::kListRowSelected), 1);
  EXPECT_EQ(rows.Next(1, plat::kListRowSelected), 3);
  EXPECT_EQ(rows.Next(3, plat::kListRowSelected), -1);
  // With two state flags a row must carry both: row 1 is only selected, so the answer is 3.
  EXPECT_EQ(rows.Next(-1, plat::kListRowSelected | plat::kListRowFocused), 3);
  EXPECT_EQ(rows.Next(3, plat::kListNextAbove | plat::kListRowSelected), 1);
  // Searching upward from -1 starts past the last row and finds row 4.
  EXPECT_EQ(rows.Next(-1, plat::kListNextAbove), 4);
  EXPECT_EQ(rows.Next(4, plat::kListNextBelow), -1);
}

}  // namespace listview_rows_test
