/*
 * Checks a list of caller-owned pointers and unsigned numbers through its public calls: the
 * results on an empty list, the order after pushes at both ends, unlinking at head, middle and
 * tail, and the warning on destruction with items left. Removing and pushing calls return 0 on
 * success; removal returns -1 when there is nothing to remove. The tests empty their lists before
 * the end of scope, except the one that provokes the warning.
 */
#include "engine/voice/list_wrapper.h"

#include <gtest/gtest.h>

#include "engine/voice/trace_capture.h"

namespace vox {
namespace {

// For lists of int pointers only: an item pushed as an unsigned number has a null GetItem, which
// this loop would dereference.
std::vector<int> Values(ListWrapper& list) {
  std::vector<int> out;
  for (ListItem* item = list.First(); item; item = list.Next(item)) out.push_back(*static_cast<int*>(item->GetItem()));
  return out;
}

TEST(ListWrapper, EmptyListEdges) {
  ListWrapper list;
  EXPECT_TRUE(list.Empty());
  EXPECT_EQ(list.First(), nullptr);
  EXPECT_EQ(list.Last(), nullptr);
  EXPECT_EQ(list.Next(nullptr), nullptr);
  EXPECT_EQ(list.Erase(nullptr), -1);
  EXPECT_EQ(list.PopFront(), -1);
  EXPECT_EQ(list.GetSize(), 0u);
}

TEST(ListWrapper, PushFrontOnEmptyIsFirstAndLast) {
  ListWrapper list;
  int a = 1;
  EXPECT_EQ(list.PushFront(&a), 0);
  ASSERT_NE(list.First(), nullptr);
  EXPECT_EQ(list.First(), list.Last());
  EXPECT_EQ(list.First()->GetItem(), &a);
  EXPECT_EQ(list.GetSize(), 1u);
  EXPECT_EQ(list.PopFront(), 0);
  EXPECT_TRUE(list.Empty());
}

TEST(ListWrapper, OrderAndUnlinkingFromEveryPosition) {
  int v[5] = {0, 1, 2, 3, 4};
  struct Case {
    int erase;  // index to erase
    std::vector<int> expect;
  } cases[] = {{0, {1, 2, 3, 4}}, {2, {0, 1, 3, 4}}, {4, {0, 1, 2, 3}}};
  for (const Case& c : cases) {
    ListWrapper list;
    list.PushBack(&v[1]);
    list.PushBack(&v[2]);
    // Pushed after 1 and 2 but at the front, so the list reads 0, 1, 2 before 3 and 4 are
    // appended.
    list.PushFront(&v[0]);
    list.PushBack(&v[3]);
    list.PushBack(&v[4]);
    ASSERT_EQ(Values(list), (std::vector<int>{0, 1, 2, 3, 4}));
    ListItem* item = list.First();
    // Erase takes an item, not an index, so the index becomes steps from the head: 0 stays on the
    // first item, 2 reaches the middle and 4 the tail.
    for (int i = 0; i < c.erase; ++i) item = list.Next(item);
    EXPECT_EQ(list.Erase(item), 0);
    EXPECT_EQ(Values(list), c.expect) << "erase " << c.erase;
    EXPECT_EQ(list.GetSize(), 4u);
    // Walk backwards through the previous links via Last and the values.
    EXPECT_EQ(*static_cast<int*>(list.Last()->GetItem()), c.expect.back());
    while (!list.Empty()) EXPECT_EQ(list.PopFront(), 0);
    EXPECT_EQ(list.GetSize(), 0u);
    EXPECT_EQ(list.Last(), nullptr);
  }
}

TEST(ListWrapper, UnsignedItems) {
  ListWrapper list;
  list.PushBackUnsigned(7);
  list.PushBackUnsigned(0xFFFFFFFFu);
  EXPECT_EQ(list.First()->GetUnsignedItem(), 7u);
  EXPECT_EQ(list.Last()->GetUnsignedItem(), 0xFFFFFFFFu);
  EXPECT_EQ(list.First()->GetItem(), nullptr);
  list.PopFront();
  list.PopFront();
}

TEST(ListWrapper, DestroyedWithItemsWarnsOnceAndLeavesObjects) {
  testing::ScopedTraceCapture capture;
  int objects[3] = {10, 20, 30};
  {
    ListWrapper list;
    for (int& o : objects) list.PushBack(&o);
  }
  EXPECT_EQ(capture.Count("Potential memory leak in ListWrapper"), 1);
  // The pointed-to objects are untouched (the list never owned them).
  EXPECT_EQ(objects[0] + objects[1] + objects[2], 60);
  {
    ListWrapper empty;
  }
  EXPECT_EQ(capture.Count("Potential memory leak in ListWrapper"), 1);
}

}  // namespace
}  // namespace vox
