// The tree script control's structure: hidden root and spacer, insertion by
// position words, removal, texts, states, selection and sorting, with every
// item record freed once.
#include "ui/tree_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tree_model_test {

// Follows the store's sibling links from the first child on, so the tests see the order the tree
// itself holds. Related answers 0 where no further item exists, which ends the loop; a parent
// without children, or one that names no item, therefore gives an empty vector. Comparing whole
// vectors catches missing, extra and misplaced items at once.
std::vector<std::string> Children(const TreeScriptModel& m, DWORD parent) {
  std::vector<std::string> out;
  for (DWORD c = m.Store().Related(parent, plat::TreeRelation::Child); c;
       c = m.Store().Related(c, plat::TreeRelation::Next)) {
    std::string text;
    m.ItemText(c, &text);
    out.push_back(text);
  }
  return out;
}

TEST(TreeScriptModel, FreshAndResetTreesCountTwo) {
  // Taken before the model exists, so the later checks compare differences and do not depend on
  // records that were alive before.
  const size_t live = TreeViewItemLiveCount();
  {
    TreeScriptModel m(nullptr);
    EXPECT_EQ(m.Count(), 2u);
    EXPECT_TRUE(m.Record(m.Root())->isRoot);
    EXPECT_EQ(m.Record(m.Root())->height, 1);
    EXPECT_TRUE(m.Record(m.Spacer())->isSpacer);
    EXPECT_EQ(m.Record(m.Spacer())->height, 20);
    EXPECT_EQ(m.Store().Related(0, plat::TreeRelation::Root), m.Root());
    EXPECT_EQ(m.Store().Related(m.Root(), plat::TreeRelation::Next), m.Spacer());
    m.AddItem(0, TreeInsertAt::Last, 0, "a", "", 20, "");
    EXPECT_EQ(m.Count(), 3u);
    EXPECT_EQ(m.ItemState(m.Root()) & kTreeStateExpanded, kTreeStateExpanded);
    m.Reset();
    EXPECT_EQ(m.Count(), 2u);
    // Reset has to free the record of "a" and leave one record each for root and spacer, the same
    // two as in a fresh tree.
    EXPECT_EQ(TreeViewItemLiveCount(), live + 2);
    // These items are still in the tree when m goes out of scope, so the last check covers a
    // destruction with 52 records alive: fifty items, root and spacer.
    for (int i = 0; i < 50; ++i) m.AddItem(0, TreeInsertAt::Last, 0, "x", "", 20, "");
  }
  // Destroying the control frees every record through its delete notice.
  EXPECT_EQ(TreeViewItemLiveCount(), live);
}

TEST(TreeScriptModel, PositionsFirstLastRootAndSort) {
  TreeScriptModel m(nullptr);
  // Parent 0 means the hidden root; the later check of the root's children finds "p" there.
  const DWORD p = m.AddItem(0, TreeInsertAt::Last, 0, "p", "", 20, "");
  m.AddItem(p, TreeInsertAt::Last, 0, "m", "", 20, "");
  m.AddItem(p, TreeInsertAt::First, 0, "b", "", 20, "");
  // The children are b and m at this point, so sorting by text has to put c between them, not at
  // either end.
  m.AddItem(p, TreeInsertAt::Sort, 0, "c", "", 20, "");
  EXPECT_EQ(Children(m, p), (std::vector<std::string>{"b", "c", "m"}));
  // "root" ignores the parent given and appends below the hidden root.
  m.AddItem(p, TreeInsertAt::Root, 0, "top", "", 20, "");
  EXPECT_EQ(Children(m, m.Root()), (std::vector<std::string>{"p", "top"}));
  // With both words present "sort" wins, although "first" stands before it.
  EXPECT_EQ(TreeInsertPositionFromWords("first sort"), TreeInsertAt::Sort);
  // A parent that names no item adds nothing.
  EXPECT_EQ(m.AddItem(0xFFFFFFFFu, TreeInsertAt::Last, 0, "x", "", 20, ""), 0u);
}

TEST(TreeScriptModel, RemovingTheLastChildCollapsesTheParent) {
  TreeScriptModel m(nullptr);
  const DWORD p = m.AddItem(0, TreeInsertAt::Last, 0, "p", "", 20, "");
  const DWORD c1 = m.AddItem(p, TreeInsertAt::Last, 0, "c1", "", 20, "");
  const DWORD c2 = m.AddItem(p, TreeInsertAt::Last, 0, "c2", "", 20, "");
  // The parent has to be open first, otherwise the cleared state bits checked below would prove
  // nothing.
  ASSERT_TRUE(m.Expand(p, plat::kTreeExpand));
  ASSERT_TRUE(m.RemoveItem(c1));
  EXPECT_EQ(m.ItemState(p) & kTreeStateExpanded, kTreeStateExpanded);
  ASSERT_TRUE(m.RemoveItem(c2));
  // Removing c1 left one child and the parent open. Removing c2 empties it, and both bits go, the
  // expanded one and the expanded-once one.
  EXPECT_EQ(m.ItemState(p) & (kTreeStateExpanded | kTreeStateExpandedOnce), 0u);
  EXPECT_FALSE(m.RemoveItem(c2));
  EXPECT_FALSE(m.RemoveItem(m.Root()));
  EXPECT_FALSE(m.RemoveItem(m.Spacer()));
  // The hidden root stays expanded when its last script item goes.
  ASSERT_TRUE(m.RemoveItem(p));
  EXPECT_EQ(m.ItemState(m.Root()) & kTreeStateExpanded, kTreeStateExpanded);
  EXPECT_EQ(m.Count(), 2u);
}

TEST(TreeScriptModel, StructureItemsRefuseSelection) {
  TreeScriptModel m(nullptr);
  const DWORD a = m.AddItem(0, TreeInsertAt::Last, 0, "a", "", 20, "");
  EXPECT_FALSE(m.Select(m.Root()));
  EXPECT_FALSE(m.Select(m.Spacer()));
  // The model refuses 0, while the script object's SelectItem takes 0 as a request to clear the
  // selection.
  EXPECT_FALSE(m.Select(0));
  ASSERT_TRUE(m.Select(a));
  EXPECT_EQ(m.Selected(), a);
  // A refused selection must leave the earlier one in place.
  EXPECT_FALSE(m.Select(m.Spacer()));
  EXPECT_EQ(m.Selected(), a);
}

TEST(TreeScriptModel, StateWordsAndLongText) {
  TreeScriptModel m(nullptr);
  const DWORD a = m.AddItem(0, TreeInsertAt::Last, 0, std::string(3000, 'w'), "", 20, "");
  std::string text;
  ASSERT_TRUE(m.ItemText(a, &text));
  // 3000 characters went in: a long text is shortened, and neither the insertion nor the read
  // fails.
  EXPECT_EQ(text.size(), 2047u);
  ASSERT_TRUE(m.SetItemStateWords(a, "selected cut drophilited expanded expandparcial"));
  std::string words;
  ASSERT_TRUE(m.ItemStateWords(a, &words));
  // The words come back in the model's own order: "selected" was given first and is reported last.
  EXPECT_EQ(words, "cut drophilited expanded expandparcial selected");
  ASSERT_TRUE(m.SetItemStateWords(a, "bold"));
  // New words replace the earlier set, so the five states given before are cleared. Bold has no
  // word in the answer, which is why the words read back empty while its bit is set.
  EXPECT_EQ(m.ItemState(a), kTreeStateBold);
  ASSERT_TRUE(m.ItemStateWords(a, &words));
  EXPECT_EQ(words, "");
  // Expanded once, set by a real expansion, is left alone by the words.
  ASSERT_TRUE(m.Expand(a, plat::kTreeExpand));
  ASSERT_TRUE(m.SetItemStateWords(a, "bold"));
  EXPECT_EQ(m.ItemState(a), kTreeStateBold | kTreeStateExpandedOnce);
  EXPECT_FALSE(m.SetItemStateWords(0xFFFFFFFFu, "bold"));
}

TEST(TreeScriptModel, AutoSortDescendingThenAscending) {
  TreeScriptModel m(nullptr);
  // The insertion order is neither ascending nor descending, so both sorts below have to move
  // items.
  for (const char* t : {"beta", "Alpha", "gamma"}) m.AddItem(0, TreeInsertAt::Last, 0, t, "", 20, "");
  // The hidden root and the spacer are top-level items; script items lie below the root.
  ASSERT_TRUE(m.AutoSort(0, false, false));
  EXPECT_TRUE(m.Descending());
  EXPECT_EQ(Children(m, m.Root()), (std::vector<std::string>{"gamma", "beta", "Alpha"}));
  ASSERT_TRUE(m.AutoSort(0, false, true));
  EXPECT_FALSE(m.Descending());
  EXPECT_EQ(Children(m, m.Root()), (std::vector<std::string>{"Alpha", "beta", "gamma"}));
}

TEST(TreeScriptModel, ScriptSortOnCustomValuesSurvivesDeletion) {
  const size_t live = TreeViewItemLiveCount();
  {
    TreeScriptModel m(nullptr);
    std::vector<DWORD> ids;
    for (const char* c : {"3", "1", "4", "2"})
      ids.push_back(m.AddItem(0, TreeInsertAt::Last, 0, std::string("t") + c, "", 20, c));
    int calls = 0;
    ASSERT_TRUE(m.Sort(0, false, [&](const std::string& a, const std::string& b) {
      // The removal happens inside the first compare, while the sort is still working through its
      // items. The other three must still end up in order, and the live count at the end shows
      // that the record of "4" was freed exactly once.
      if (++calls == 1) m.RemoveItem(ids[2]);  // "4" goes while the sort runs
      return a.compare(b);
    }));
    EXPECT_EQ(Children(m, m.Root()), (std::vector<std::string>{"t1", "t2", "t3"}));
  }
  EXPECT_EQ(TreeViewItemLiveCount(), live);
}

}  // namespace tree_model_test
