// The tree-view item store: insertion places, subtree deletion with one
// notice per item, expansion, relations and sorting by a compare that may
// change the tree.
#include <gtest/gtest.h>
#include <plat/treeview.h>

#include <map>
#include <string>
#include <vector>

namespace treeview_items_test {

using plat::TreeItemStore;
using plat::TreeRelation;

// Exercises the tree item store on its own, with no window, through the ids that Insert hands out.
// The checks read the store back through its links: a walk starts at the first top-level item or a
// first child and follows Next until id 0, which stands for no item. They also look at the count,
// the visible lines and the params passed to delete notices. Each test builds its own store, so
// the order of the calls matters inside a test but not between tests. The compare functions see
// the items' params, not their ids or texts.
std::vector<std::string> ChildTexts(const TreeItemStore& store, DWORD parent) {
  std::vector<std::string> out;
  DWORD c = parent == plat::kTreeItemRoot ? store.Related(0, TreeRelation::Root)
                                          : store.Related(parent, TreeRelation::Child);
  for (; c; c = store.Related(c, TreeRelation::Next)) out.push_back(store.Find(c)->text);
  return out;
}

TEST(TreeItemStore, InsertFirstLastSortAndAfter) {
  TreeItemStore store;
  const DWORD p = store.Insert(plat::kTreeItemRoot, plat::kTreeItemLast, "p", 0, 20);
  store.Insert(p, plat::kTreeItemLast, "m", 0, 20);
  store.Insert(p, plat::kTreeItemFirst, "a", 0, 20);
  const DWORD z = store.Insert(p, plat::kTreeItemLast, "z", 0, 20);
  // Lands between "a" and "m", so the sorted insert ignores case: by byte value "K" would come
  // before "a". The siblings must already be in order here for the place to be well defined.
  store.Insert(p, plat::kTreeItemSort, "K", 0, 20);
  // An item id in place of a constant means directly after that sibling, which must have the same
  // parent.
  const DWORD after = store.Insert(p, z, "after-z", 0, 20);
  EXPECT_EQ(ChildTexts(store, p), (std::vector<std::string>{"a", "K", "m", "z", "after-z"}));
  EXPECT_EQ(store.Related(after, TreeRelation::Parent), p);
  EXPECT_EQ(store.Related(p, TreeRelation::Parent), 0u);
  // The parent counts too: p and its five children.
  EXPECT_EQ(store.Count(), 6u);
  // A sibling of another parent, or a missing parent, refuses.
  EXPECT_EQ(store.Insert(plat::kTreeItemRoot, z, "x", 0, 20), 0u);
  EXPECT_EQ(store.Insert(12345, plat::kTreeItemLast, "x", 0, 20), 0u);
  EXPECT_EQ(store.Count(), 6u);
}

TEST(TreeItemStore, DeleteNoticesEveryItemOnceChildrenFirst) {
  TreeItemStore store;
  // Parent 0 means the top level here, just as kTreeItemRoot does in the other calls.
  const DWORD a = store.Insert(0, plat::kTreeItemLast, "a", 1, 20);
  const DWORD b = store.Insert(a, plat::kTreeItemLast, "b", 2, 20);
  store.Insert(b, plat::kTreeItemLast, "c", 3, 20);
  store.Insert(0, plat::kTreeItemLast, "d", 4, 20);
  std::vector<LPARAM> heard;
  // Looks the id up from inside the notice, so Delete must have taken the item out before it calls
  // back. The param is passed along because the item can no longer supply it.
  auto notice = [&](DWORD id, LPARAM param) {
    EXPECT_EQ(store.Find(id), nullptr);  // gone before the notice
    heard.push_back(param);
  };
  EXPECT_TRUE(store.Delete(a, notice));
  EXPECT_EQ(heard, (std::vector<LPARAM>{3, 2, 1}));
  // A stale id is refused and sends no notice; an extra one would show up in the list checked
  // after the next delete.
  EXPECT_FALSE(store.Delete(a, notice));
  // Deleting the root empties the whole store. Just "d" is left by now, so the list grows by 4
  // alone.
  EXPECT_TRUE(store.Delete(plat::kTreeItemRoot, notice));
  EXPECT_EQ(heard, (std::vector<LPARAM>{3, 2, 1, 4}));
  EXPECT_EQ(store.Count(), 0u);
}

TEST(TreeItemStore, ExpansionAndVisibleLines) {
  TreeItemStore store;
  const DWORD a = store.Insert(0, plat::kTreeItemLast, "a", 0, 20);
  const DWORD a1 = store.Insert(a, plat::kTreeItemLast, "a1", 0, 20);
  const DWORD a2 = store.Insert(a, plat::kTreeItemLast, "a2", 0, 20);
  const DWORD b = store.Insert(0, plat::kTreeItemLast, "b", 0, 20);
  EXPECT_EQ(store.VisibleLines(), (std::vector<DWORD>{a, b}));
  ASSERT_TRUE(store.Expand(a, plat::kTreeExpand, nullptr));
  EXPECT_EQ(store.VisibleLines(), (std::vector<DWORD>{a, a1, a2, b}));
  // The line above b is the last shown descendant of a, not its previous sibling a.
  EXPECT_EQ(store.Related(b, TreeRelation::PreviousVisible), a2);
  EXPECT_EQ(store.Related(a2, TreeRelation::NextVisible), b);
  EXPECT_EQ(store.Find(a)->state & plat::kTreeItemExpandedOnce, plat::kTreeItemExpandedOnce);
  ASSERT_TRUE(store.Expand(a, plat::kTreeToggle, nullptr));
  EXPECT_EQ(store.VisibleLines(), (std::vector<DWORD>{a, b}));
  // Counts do not depend on expansion: a is collapsed again and still has two children. With true
  // the count goes through all depths, so the root gives a, a1, a2 and b.
  EXPECT_EQ(store.ChildCount(a, false), 2u);
  EXPECT_EQ(store.ChildCount(plat::kTreeItemRoot, true), 4u);
  int notices = 0;
  // Collapse with reset also deletes the children, with one notice each for a1 and a2. It succeeds
  // although a is already collapsed, and it clears the expanded-once mark that a plain collapse
  // leaves.
  ASSERT_TRUE(store.Expand(a, plat::kTreeCollapse | plat::kTreeCollapseReset, [&](DWORD, LPARAM) { ++notices; }));
  EXPECT_EQ(notices, 2);
  EXPECT_EQ(store.Find(a)->state & (plat::kTreeItemExpanded | plat::kTreeItemExpandedOnce), 0u);
  EXPECT_FALSE(store.Expand(999, plat::kTreeExpand, nullptr));
  EXPECT_FALSE(store.Expand(a, 0, nullptr));
}

TEST(TreeItemStore, SortByCompareThatDeletesAndAdds) {
  TreeItemStore store;
  std::map<LPARAM, DWORD> ids;
  for (LPARAM v : {5, 3, 9, 1, 7}) ids[v] = store.Insert(0, plat::kTreeItemLast, std::to_string(v), v, 20);
  int calls = 0;
  DWORD added = 0;
  ASSERT_TRUE(store.SortChildren(plat::kTreeItemRoot, false, [&](LPARAM a, LPARAM b) {
    // Changes the sibling list during the first compare: 9 goes away and "new" comes in at the
    // front. The sort has to finish without using the deleted item and without losing the added
    // one. Since 100 is the largest param, "new" belongs at the end whether it is compared or
    // simply put after the sorted items.
    if (++calls == 1) {
      store.Delete(ids[9], nullptr);
      added = store.Insert(0, plat::kTreeItemFirst, "new", 100, 20);
    }
    return a < b ? -1 : (a > b ? 1 : 0);
  }));
  EXPECT_NE(added, 0u);
  EXPECT_EQ(ChildTexts(store, plat::kTreeItemRoot), (std::vector<std::string>{"1", "3", "5", "7", "new"}));
  EXPECT_EQ(store.Related(0, TreeRelation::Root), ids[1]);
  // Checks a backward link, which the forward walk in ChildTexts never reads.
  EXPECT_EQ(store.Related(added, TreeRelation::Previous), ids[7]);
}

TEST(TreeItemStore, RecursiveSortDescendingThenAscending) {
  TreeItemStore store;
  const DWORD p = store.Insert(0, plat::kTreeItemLast, "p", 0, 20);
  for (LPARAM v : {2, 3, 1}) {
    const DWORD c = store.Insert(p, plat::kTreeItemLast, std::to_string(v), v, 20);
    // Gives each child two grandchildren in descending order, such as 120 before 110 under "1", so
    // that an ascending sort has to swap them.
    for (LPARAM w : {20, 10}) store.Insert(c, plat::kTreeItemLast, std::to_string(v * 100 + w), v * 100 + w, 20);
  }
  auto down = [](LPARAM a, LPARAM b) { return a > b ? -1 : (a < b ? 1 : 0); };
  auto up = [](LPARAM a, LPARAM b) { return a < b ? -1 : (a > b ? 1 : 0); };
  ASSERT_TRUE(store.SortChildren(p, true, down));
  EXPECT_EQ(ChildTexts(store, p), (std::vector<std::string>{"3", "2", "1"}));
  ASSERT_TRUE(store.SortChildren(p, true, up));
  EXPECT_EQ(ChildTexts(store, p), (std::vector<std::string>{"1", "2", "3"}));
  // Shows that the recursive flag reached the grandchildren, not just the children of p.
  EXPECT_EQ(ChildTexts(store, store.Related(p, TreeRelation::Child)), (std::vector<std::string>{"110", "120"}));
  EXPECT_FALSE(store.SortChildren(4242, false, up));
}

}  // namespace treeview_items_test

namespace treeview_items_last_test {

std::vector<std::string> TopTexts(const plat::TreeItemStore& store) {
  std::vector<std::string> out;
  for (DWORD id = store.Related(0, plat::TreeRelation::Root); id; id = store.Related(id, plat::TreeRelation::Next))
    out.push_back(store.Find(id)->text);
  return out;
}

TEST(TreeItemStoreLast, AppendsAfterDeletesAndSortsLandAtTheEnd) {
  plat::TreeItemStore store;
  const DWORD a = store.Insert(0, plat::kTreeItemLast, "a", 1, 1);
  store.Insert(0, plat::kTreeItemLast, "b", 2, 1);
  const DWORD c = store.Insert(0, plat::kTreeItemLast, "c", 3, 1);
  // Removes the last item, so the next append has to link after b; a remembered last item still
  // naming c would break the chain.
  ASSERT_TRUE(store.Delete(c, nullptr));
  store.Insert(0, plat::kTreeItemLast, "d", 4, 1);
  EXPECT_EQ(TopTexts(store), (std::vector<std::string>{"a", "b", "d"}));
  // Sorts by falling param, 4, 2, 1, which makes a the last item. The append of "e" must follow a,
  // not d, which was last before the sort.
  ASSERT_TRUE(store.SortChildren(0, false, [](LPARAM x, LPARAM y) { return x > y ? -1 : (x < y ? 1 : 0); }));
  store.Insert(0, plat::kTreeItemLast, "e", 5, 1);
  EXPECT_EQ(TopTexts(store), (std::vector<std::string>{"d", "b", "a", "e"}));
  ASSERT_TRUE(store.Delete(store.Related(0, plat::TreeRelation::Root), nullptr));
  ASSERT_TRUE(store.Delete(a, nullptr));
  // The id of "e" was not kept, so it is found as the second of the two items left, b and e.
  const DWORD e = store.Related(store.Related(0, plat::TreeRelation::Root), plat::TreeRelation::Next);
  ASSERT_TRUE(store.Delete(e, nullptr));
  store.Insert(0, plat::kTreeItemLast, "f", 6, 1);
  EXPECT_EQ(TopTexts(store), (std::vector<std::string>{"b", "f"}));
  // Children keep their own last item.
  const DWORD b = store.Related(0, plat::TreeRelation::Root);
  store.Insert(b, plat::kTreeItemLast, "b1", 7, 1);
  const DWORD b2 = store.Insert(b, plat::kTreeItemLast, "b2", 8, 1);
  // An insert at the front must leave the last item alone: after b2 is deleted, b1 is last and b3
  // goes behind it.
  store.Insert(b, plat::kTreeItemFirst, "b0", 9, 1);
  ASSERT_TRUE(store.Delete(b2, nullptr));
  store.Insert(b, plat::kTreeItemLast, "b3", 10, 1);
  std::vector<std::string> kids;
  for (DWORD k = store.Related(b, plat::TreeRelation::Child); k; k = store.Related(k, plat::TreeRelation::Next))
    kids.push_back(store.Find(k)->text);
  EXPECT_EQ(kids, (std::vector<std::string>{"b0", "b1", "b3"}));
}

}  // namespace treeview_items_last_test
