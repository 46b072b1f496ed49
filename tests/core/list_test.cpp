// Locked lists: positions, index growth, keyed mode, ownership, whole-list operations.
#include "core/list.h"

#include "core/heap.h"

#include <gtest/gtest.h>
#include <plat/heap.h>
#include <plat/records.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Fixture for the tests that use one list behind one holder. SetUp has the list made through the
// holder and TearDown gives it back the same way, so a test that inserts owned blocks needs no
// release of its own for whatever is still in the list at the end.
class ListTest : public ::testing::Test {
 protected:
  void SetUp() override { list = LLListCreate(&holder); }
  void TearDown() override { LLListHolderDestroy(&holder); }

  // Data of every item, read once through the chain and once through the index.
  std::vector<std::string> Texts() {
    // Walks the same list twice, since the chain (head, next) and the index array are separate
    // structures that each insertion, removal or sort has to keep in step. A mismatch is a
    // non-fatal failure, and the index order is returned. Items must hold non-null, terminated
    // text, because each data pointer becomes a std::string.
    std::vector<std::string> chain, byIndex;
    for (LLITEM* item = list->head; item; item = item->next) chain.emplace_back(static_cast<char*>(item->data));
    for (LONG i = 0; i < list->count; ++i) byIndex.emplace_back(static_cast<char*>(LLListGetItem(list, i, FALSE)));
    EXPECT_EQ(chain, byIndex);
    // With no items, count - 1 would be -1 and the read would fall before the index, so the tail
    // is checked for a non-empty list.
    if (list->count) {
      EXPECT_EQ(list->tail, list->index[list->count - 1]);
      EXPECT_EQ(list->tail->next, nullptr);
    }
    return byIndex;
  }

  // Appends by passing the current count as the position, reread for each text. The ASSERT leaves
  // this helper alone, not the calling test, so a failed insertion shows up again in the caller's
  // own checks.
  void AddTexts(std::initializer_list<const char*> texts) {
    for (const char* t : texts) ASSERT_NE(LLListInsertString(list, t, list->count, nullptr, nullptr, 0), nullptr);
  }

  // Zero-initialised, so the holder has no list before SetUp runs.
  LLListHolder holder{};
  // Borrowed from the holder. It stays valid across LLListHolderClear, which empties the list
  // without replacing it, so tests may keep using it after a clear.
  LLList* list = nullptr;
};

using Strings = std::vector<std::string>;

// Positions below zero mean the front and positions past the end mean append. With three items, -3
// lands at 0 and 13 lands at 3.
TEST_F(ListTest, InsertPositionsAreClamped) {
  struct Case {
    LONG position;
    Strings expected;
  } cases[] = {
      {0, {"new", "a", "b", "c"}},
      {-3, {"new", "a", "b", "c"}},
      {1, {"a", "new", "b", "c"}},
      {2, {"a", "b", "new", "c"}},
      {3, {"a", "b", "c", "new"}},
      {13, {"a", "b", "c", "new"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.position);
    // Empties the list left by the previous case, so every position is tried against exactly three
    // items.
    LLListHolderClear(&holder);
    AddTexts({"a", "b", "c"});
    LLITEM* item = LLListInsertString(list, "new", c.position, nullptr, nullptr, 0);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(Texts(), c.expected);
    // The item records the clamped position, not the one asked for: -3 is stored as 0 and 13 as 3.
    EXPECT_EQ(item->position, c.position < 0 ? 0 : std::min<LONG>(c.position, 3));
  }
}

// The position-first insertion and the holder's value read.
TEST_F(ListTest, InsertExTakesThePositionFirstAndTheHolderReadsValues) {
  // Leaves a gap between "a" and "c", so that position 1 is neither the front nor the end.
  AddTexts({"a", "c"});
  int marker = 0;
  // The size 2 is one character plus its terminator. The marker's address goes in as the value,
  // not the parameter, and has no ownership bit, so a stack variable will do.
  LLITEM* item = LLListInsertEx(list, 1, "b", 2, nullptr, &marker, LLITEM_TEXT);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(Texts(), (Strings{"a", "b", "c"}));
  EXPECT_EQ(LLListHolderGetValue(&holder, 1), &marker);
  // Three ways to get null: an item stored without a value, a position just past the last item,
  // and no holder at all.
  EXPECT_EQ(LLListHolderGetValue(&holder, 0), nullptr);
  EXPECT_EQ(LLListHolderGetValue(&holder, 3), nullptr);
  EXPECT_EQ(LLListHolderGetValue(nullptr, 1), nullptr);
}

// Follows the index across its first growth, with a plain vector as the model of the expected
// order. The items carry no data, so they are told apart by their record addresses.
TEST_F(ListTest, IndexGrowsIn512SlotSteps) {
  std::vector<LLITEM*> items;
  // 511 items still fit in the first 512 slots. The index grows when the count is about to reach
  // the capacity, so the next insertion enlarges it although one slot is free.
  for (int i = 0; i < 511; ++i) items.push_back(LLListInsert(list, nullptr, 0, i, nullptr, nullptr, 0));
  EXPECT_EQ(list->capacity, 512u);
  // The 512th insertion goes to the middle, so the growth also has to move entries.
  items.insert(items.begin() + 100, LLListInsert(list, nullptr, 0, 100, nullptr, nullptr, 0));
  EXPECT_EQ(list->capacity, 1024u);
  // The index block is two bytes larger than its slots need. With eight-byte pointers that makes
  // 1024 * 8 + 2 = 8194 bytes.
  EXPECT_EQ(HeapBlockSize(list->index), 1024 * sizeof(LLITEM*) + 2);
  ASSERT_EQ(LLListCount(list), 512);
  // TRUE asks for the item record itself, where FALSE gives its data. ASSERT stops at the first
  // wrong slot instead of reporting every later one too.
  for (LONG i = 0; i < 512; ++i) ASSERT_EQ(LLListGetItem(list, i, TRUE), items[i]) << i;
  // Removal shifts the index down again.
  EXPECT_EQ(LLListRemoveAt(list, 0), 1);
  // Each entry moves down one slot, so the old second item answers at 0 and the old last one at
  // 510. Slot 511 is then past the end and reads as null.
  EXPECT_EQ(LLListGetItem(list, 0, TRUE), items[1]);
  EXPECT_EQ(LLListGetItem(list, 510, TRUE), items[511]);
  EXPECT_EQ(LLListGetItem(list, 511, TRUE), nullptr);
}

// The small variant starts with the capacity asked for but grows by the same 512 slots as the
// ordinary one, and a clear does not bring the small size back.
TEST(ListSmallIndex, StartsShortGrowsInStepsAndResetsToTheUsualIndex) {
  LLListHolder small{};
  LLList* l = LLListCreateSmall(&small, 4);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(small.list, l);
  EXPECT_EQ(l->capacity, 4u);
  EXPECT_EQ(HeapBlockSize(l->index), 4 * sizeof(LLITEM*) + 2);
  std::vector<LLITEM*> items;
  // Three items in four slots do not grow the index yet; the fourth insertion does, because it
  // would fill the last slot.
  for (int i = 0; i < 3; ++i) items.push_back(LLListInsert(l, nullptr, 0, i, nullptr, nullptr, 0));
  EXPECT_EQ(l->capacity, 4u);
  // The fourth insertion goes to the front, so the growth also has to move entries.
  items.insert(items.begin(), LLListInsert(l, nullptr, 0, 0, nullptr, nullptr, 0));
  // Growth adds to the present capacity instead of rounding it: 4 + 512 = 516 slots.
  EXPECT_EQ(l->capacity, 4u + 512u);
  EXPECT_EQ(HeapBlockSize(l->index), (4 + 512) * sizeof(LLITEM*) + 2);
  ASSERT_EQ(LLListCount(l), 4);
  for (LONG i = 0; i < 4; ++i) EXPECT_EQ(LLListGetItem(l, i, TRUE), items[i]) << i;
  // The front insertion and the growth must leave the tail on the item that was appended last.
  EXPECT_EQ(l->tail, items[3]);
  LLListClear(l, FALSE);
  // Clearing goes to the usual 512 slots, neither back to 4 nor on with 516.
  EXPECT_EQ(l->capacity, 512u);
  // No room asked for still gives a usable index.
  LLListHolder tiny{};
  // A request for zero slots is raised to one, and two insertions then have to work, which one
  // slot cannot hold without growing.
  LLList* t = LLListCreateSmall(&tiny, 0);
  EXPECT_EQ(t->capacity, 1u);
  EXPECT_NE(LLListInsertString(t, "a", 0, nullptr, nullptr, 0), nullptr);
  EXPECT_NE(LLListInsertString(t, "b", 1, nullptr, nullptr, 0), nullptr);
  EXPECT_STREQ(static_cast<char*>(LLListGetItem(t, 1, FALSE)), "b");
  LLListHolderDestroy(&tiny);
  LLListHolderDestroy(&small);
}

// Text is copied with its terminator and counted in totalBytes, unless LLITEM_POINTER says the
// caller keeps the storage; then the pointer itself is stored and counts as nothing.
TEST_F(ListTest, InsertStringCopiesAndCountsBytes) {
  char buffer[] = "hello";
  LLITEM* item = LLListInsertString(list, buffer, 0, nullptr, nullptr, 0);
  ASSERT_NE(item, nullptr);
  // Changing the source after the insertion shows that the item holds its own copy.
  buffer[0] = 'j';
  EXPECT_STREQ(static_cast<char*>(item->data), "hello");
  // Five characters and the terminator make 6 bytes. The type becomes LLITEM_TEXT although the
  // caller passed 0.
  EXPECT_EQ(item->size, 6u);
  EXPECT_EQ(item->type, LLITEM_TEXT);
  EXPECT_EQ(list->totalBytes, 6);
  // The first insertion takes sequence number 1, and the item keeps the number it was given;
  // LLListSort depends on these numbers.
  EXPECT_EQ(LLListSequence(list), 1);
  EXPECT_EQ(item->sequence, 1);

  // Empty and null texts are refused here, while the wide variant accepts an empty text.
  EXPECT_EQ(LLListInsertString(list, "", 0, nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(LLListInsertString(list, nullptr, 0, nullptr, nullptr, 0), nullptr);
  // Static storage, because the item will point at this array for as long as it is in the list.
  static const char borrowed[] = "static";
  LLITEM* b = LLListInsertString(list, borrowed, 1, nullptr, nullptr, LLITEM_POINTER);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->data, borrowed);
  EXPECT_EQ(b->size, 0u);
  EXPECT_EQ(list->totalBytes, 6);

  // Removing the copied text takes its 6 bytes off the total. The borrowed item that remains
  // contributes none, so the total is 0.
  EXPECT_EQ(LLListRemoveAt(list, 0), 1);
  EXPECT_EQ(list->totalBytes, 0);
  // One item is left, at position 0. Removal does not clamp as insertion does: a position outside
  // the list removes nothing and returns 0.
  EXPECT_EQ(LLListRemoveAt(list, 5), 0);
  EXPECT_EQ(LLListRemoveAt(list, -1), 0);
}

TEST_F(ListTest, InsertWideSizes) {
  LLITEM* w = LLListInsertWide(list, u"abc", 0, nullptr, nullptr, 0);
  ASSERT_NE(w, nullptr);
  // Three characters and the terminator at two bytes each make 8 bytes; sizes count bytes, not
  // characters.
  EXPECT_EQ(w->size, 8u);
  EXPECT_EQ(std::memcmp(w->data, u"abc", 8), 0);
  LLITEM* empty = LLListInsertWide(list, u"", 1, nullptr, nullptr, 0);
  ASSERT_NE(empty, nullptr);
  // An empty wide text is a valid item whose 2 bytes are the terminator alone.
  EXPECT_EQ(empty->size, 2u);
  EXPECT_EQ(LLListInsertWide(list, nullptr, 1, nullptr, nullptr, 0), nullptr);
  static const char16_t borrowed[] = u"kept";
  LLITEM* b = LLListInsertWide(list, borrowed, 2, nullptr, nullptr, LLITEM_POINTER);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->data, borrowed);
  EXPECT_EQ(b->size, 0u);
  // LLITEM_TEXT is added to the caller's flag, so a borrowed text is still recognised as text.
  EXPECT_EQ(b->type, LLITEM_POINTER | LLITEM_TEXT);
  // 8 bytes for "abc", 2 for the empty text and none for the borrowed one.
  EXPECT_EQ(list->totalBytes, 10);
  // Without LLCMP_CASE the search ignores case, so "ABC" finds "abc" at 0; with the flag it finds
  // nothing. An empty search text is not found either, even though item 1 is an empty text.
  EXPECT_EQ(LLListFindWide(list, u"ABC", 0), 0);
  EXPECT_EQ(LLListFindWide(list, u"ABC", LLCMP_CASE), -1);
  EXPECT_EQ(LLListFindWide(list, u"", 0), -1);
}

// A key insertion finds its own place from the text, and the compare flag decides what counts as
// the same key. A matching key is replaced in its slot instead of being added again.
TEST_F(ListTest, KeyedTextsStaySortedAndCaseInsensitiveSetReplaces) {
  for (const char* k : {"b", "a", "c"})
    ASSERT_NE(LLListSetStringKey(list, k, 0, nullptr, nullptr, LLCMP_CASE), nullptr);
  EXPECT_EQ(Texts(), (Strings{"a", "b", "c"}));
  EXPECT_TRUE(list->mode & LLLIST_KEYED);
  // Keyed items have no requested position, which is recorded as -1.
  EXPECT_EQ(list->index[1]->position, -1);

  // With case ignored, "B" equals the stored "b" and takes over its slot, so the count stays 3.
  // The order becomes a, B, c although "B" would sort before "a" by byte value.
  LLITEM* replaced = LLListSetStringKey(list, "B", 0, nullptr, nullptr, 0);
  ASSERT_NE(replaced, nullptr);
  EXPECT_EQ(LLListCount(list), 3);
  EXPECT_EQ(Texts(), (Strings{"a", "B", "c"}));

  // Case-sensitive, "A" is a new key and sorts before the lower-case ones.
  LLListSetStringKey(list, "A", 0, nullptr, nullptr, LLCMP_CASE);
  EXPECT_EQ(Texts(), (Strings{"A", "a", "B", "c"}));
  EXPECT_EQ(LLListFindString(list, "c", LLCMP_CASE, 0), 3);
  EXPECT_EQ(LLListFindString(list, "C", 0, 0), 3);
  EXPECT_EQ(LLListFindString(list, "", 0, 0), -1);

  // Removal by text ignores case: "C" takes out "c". An unknown text returns 0 and changes
  // nothing.
  EXPECT_EQ(LLListRemoveString(list, "C"), 1);
  EXPECT_EQ(LLListRemoveString(list, "zz"), 0);
  EXPECT_EQ(Texts(), (Strings{"A", "a", "B"}));
}

// Compares the list with a sorted, duplicate-free vector built from the same keys.
TEST_F(ListTest, KeyedSearchAgreesWithSortedOrder) {
  // Deterministic pseudo-random keys, some repeated.
  uint32_t seed = 12345;
  std::vector<std::string> keys;
  for (int i = 0; i < 300; ++i) {
    seed = seed * 214013u + 2531011u;
    // Draws 300 keys from 200 possible ones, so repeats are certain and the replace path is taken
    // too. The numbers are not padded, so the order is by text: "k10" comes before "k2".
    std::string k = "k" + std::to_string((seed >> 16) % 200);
    keys.push_back(k);
    LLListSetStringKey(list, k.c_str(), 0, nullptr, nullptr, LLCMP_CASE);
  }
  // Sorting first puts equal keys side by side, which std::unique needs to drop every repeat.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  EXPECT_EQ(Texts(), keys);
  for (size_t i = 0; i < keys.size(); ++i)
    EXPECT_EQ(LLListFindString(list, keys[i].c_str(), LLCMP_CASE, 0), static_cast<LONG>(i));
  // "k999" sorts after every stored key. The search must still report a probe that is a valid
  // slot, not one past the end, even though it returns -1.
  LONG probe = 0;
  EXPECT_EQ(LLListFindKey(list, "k999", 5, LLCMP_CASE, &probe), -1);
  EXPECT_GE(probe, 0);
  EXPECT_LT(probe, list->count);
}

// With LLITEM_POINTER the data pointer is itself the key and is compared as a number, never read
// through. Inserting 5, 9, 7 gives 5, 7, 9.
TEST_F(ListTest, PointerKeysSortAsUnsignedNumbersInFullWidth) {
  for (uintptr_t k : {5, 9, 7})
    LLListSetKey(list, reinterpret_cast<void*>(k), 0, nullptr, nullptr, 0, LLITEM_POINTER);
  ASSERT_EQ(LLListCount(list), 3);
  EXPECT_EQ(LLListGetItem(list, 0, FALSE), reinterpret_cast<void*>(5));
  EXPECT_EQ(LLListGetItem(list, 1, FALSE), reinterpret_cast<void*>(7));
  EXPECT_EQ(LLListGetItem(list, 2, FALSE), reinterpret_cast<void*>(9));
  EXPECT_EQ(LLListHolderFindPointerKey(&holder, reinterpret_cast<void*>(7)), 1);
  EXPECT_EQ(LLListHolderFindPointerKey(&holder, reinterpret_cast<void*>(8)), -1);

  // 64-bit addresses whose low 32 bits collide with the small keys.
  const uintptr_t high5 = (uintptr_t{1} << 32) + 5;
  // The low half is 1, so a cut compare would sort this key first; in full width it is the largest
  // and belongs last.
  const uintptr_t high1 = (uintptr_t{0x7FFF} << 32) + 1;
  LLListSetKey(list, reinterpret_cast<void*>(high1), 0, nullptr, nullptr, 0, LLITEM_POINTER);
  LLListSetKey(list, reinterpret_cast<void*>(high5), 0, nullptr, nullptr, 0, LLITEM_POINTER);
  ASSERT_EQ(LLListCount(list), 5);
  // The full order is 5, 7, 9, high5, high1, so high5 is at 3 and high1 at 4. Removing high5 then
  // moves high1 down to 3.
  EXPECT_EQ(LLListHolderFindPointerKey(&holder, reinterpret_cast<void*>(5)), 0);
  EXPECT_EQ(LLListHolderFindPointerKey(&holder, reinterpret_cast<void*>(high5)), 3);
  EXPECT_EQ(LLListHolderFindPointerKey(&holder, reinterpret_cast<void*>(high1)), 4);
  EXPECT_EQ(LLListHolderRemoveKey(reinterpret_cast<void*>(high5), &holder), 1);
  EXPECT_EQ(LLListHolderFindPointerKey(&holder, reinterpret_cast<void*>(high1)), 3);
}

// The three flags block reads, insertions and changes separately. Each one is cleared again before
// the next part, so a refusal can come from one flag only.
TEST_F(ListTest, FreezeFlags) {
  AddTexts({"a", "b", "c"});
  list->noGet = 1;
  // Runs from one before the first item to one past the last: with reads blocked, valid positions
  // answer null just as invalid ones do.
  for (LONG i = -1; i <= 3; ++i) EXPECT_EQ(LLListGetItem(list, i, TRUE), nullptr) << i;
  list->noGet = 0;

  list->noInsert = 1;
  EXPECT_EQ(LLListInsertString(list, "d", 0, nullptr, nullptr, 0), nullptr);
  // The flag stops keyed insertion as well as insertion by position, and neither attempt alters
  // the count.
  EXPECT_EQ(LLListSetStringKey(list, "d", 0, nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(LLListCount(list), 3);
  list->noInsert = 0;

  list->noChange = 1;
  EXPECT_EQ(LLListChangeString(list, "x", 0), nullptr);
  EXPECT_EQ(Texts(), (Strings{"a", "b", "c"}));
  list->noChange = 0;
  EXPECT_NE(LLListChangeString(list, "x", 0), nullptr);
  EXPECT_EQ(Texts(), (Strings{"x", "b", "c"}));
  // Once changes are allowed again, a position past the end and an empty text are still refused.
  EXPECT_EQ(LLListChangeString(list, "x", 3), nullptr);
  EXPECT_EQ(LLListChangeString(list, "", 0), nullptr);
}

// Written by CountingDestroy and read by the test. The count is reset before use; the parameter is
// kept here because the item may no longer be read after its removal.
int g_destroyCalls = 0;
void* g_destroyedParam = nullptr;
// Records the call but leaves the parameter allocated, so the test can tell whether the list freed
// the block on its own.
void CountingDestroy(LLITEM* item, void* userData) {
  ++g_destroyCalls;
  g_destroyedParam = item->param;
  *static_cast<int*>(userData) += 1;
}

// Ownership bits make a removal free the parameter and value blocks. Without the bits the caller
// keeps them, and with a destroy callback the release is left to the callback even if the bit is
// set.
TEST_F(ListTest, OwnedParameterAndValueAreFreedUnlessACallbackIsSet) {
  void* param = HeapAllocZero(8);
  void* value = HeapAllocZero(8);
  LLListInsertString(list, "a", 0, param, value, LLITEM_PARAM_HEAP | LLITEM_VALUE_HEAP);
  void* keptParam = HeapAllocZero(8);
  LLListInsertString(list, "b", 1, keptParam, nullptr, 0);  // not owned
  EXPECT_EQ(LLListRemoveAt(list, 0), 1);
  EXPECT_FALSE(plat::mem::IsHeapBlock(param));
  EXPECT_FALSE(plat::mem::IsHeapBlock(value));
  // The first removal moved "b" down to position 0. Its parameter has no ownership bit, so it
  // outlives the item and the test has to free it.
  EXPECT_EQ(LLListRemoveAt(list, 0), 1);
  EXPECT_TRUE(plat::mem::IsHeapBlock(keptParam));
  HeapFree(GetProcessHeap(), 0, keptParam);

  void* cbParam = HeapAllocZero(8);
  int userCount = 0;
  // LLITEM_PARAM_HEAP is set on purpose: the block would be freed on removal if the callback did
  // not take precedence.
  LLITEM* item = LLListInsertString(list, "c", 0, cbParam, nullptr, LLITEM_PARAM_HEAP);
  // The callback and its user data are set on the item after insertion; they belong to this one
  // item, not to the list.
  item->destroy = CountingDestroy;
  item->userData = &userCount;
  g_destroyCalls = 0;
  EXPECT_EQ(LLListRemoveAt(list, 0), 1);
  EXPECT_EQ(g_destroyCalls, 1);
  EXPECT_EQ(userCount, 1);
  EXPECT_EQ(g_destroyedParam, cbParam);
  EXPECT_TRUE(plat::mem::IsHeapBlock(cbParam));
  HeapFree(GetProcessHeap(), 0, cbParam);
}

TEST_F(ListTest, BstrParameterIsFreedAndCopiedByOwnership) {
  void* b = llcom::AllocBstr(u"value");
  LLListInsertString(list, "a", 0, nullptr, b, LLITEM_VALUE_BSTR);
  // A list made without a holder has no one to destroy it, so the test ends with LLListDelete.
  LLList* copy = LLListCreate(nullptr);
  ASSERT_TRUE(LLListCopy(list, copy));
  void* copied = LLListGetValue(copy, 0);
  ASSERT_NE(copied, nullptr);
  EXPECT_NE(copied, b);
  // The 12 bytes are five two-byte characters and their terminator.
  EXPECT_EQ(std::memcmp(copied, u"value", 12), 0);
  LLListHolderClear(&holder);  // frees the source's BSTR
  // Reading the copy after the source has released its string shows that the two lists do not
  // share the block.
  EXPECT_EQ(std::memcmp(LLListGetValue(copy, 0), u"value", 12), 0);
  LLListDelete(copy);
}

// Setting a new parameter releases the old parameter and also the old value, each by its own
// ownership bit, and leaves the value null.
TEST_F(ListTest, SetParamReleasesByOwnershipBits) {
  void* first = HeapAllocZero(4);
  void* value = HeapAllocZero(4);
  LLListInsertString(list, "a", 0, first, value, LLITEM_PARAM_HEAP | LLITEM_VALUE_HEAP);
  void* second = HeapAllocZero(4);
  EXPECT_EQ(LLListSetParam(list, 0, second), 1);
  EXPECT_FALSE(plat::mem::IsHeapBlock(first));
  EXPECT_FALSE(plat::mem::IsHeapBlock(value));
  EXPECT_EQ(LLListGetParam(list, 0), second);
  EXPECT_EQ(LLListGetValue(list, 0), nullptr);
  // Handing the owned block back keeps it alive.
  EXPECT_EQ(LLListSetParam(list, 0, second), 1);
  EXPECT_TRUE(plat::mem::IsHeapBlock(second));
  // Position 1 is past the single item, so nothing is stored and 0 comes back; a read there gives
  // null.
  EXPECT_EQ(LLListSetParam(list, 1, second), 0);
  EXPECT_EQ(LLListGetParam(list, 1), nullptr);
  EXPECT_EQ(LLListHolderGetParam(&holder, 0), second);
}

// The length counts the characters of the items without the separators: "ab" and "c" give 3 for
// "ab;c" and for "ab--c" alike. A null separator behaves like an empty one.
TEST_F(ListTest, JoinWithAndWithoutSeparator) {
  AddTexts({"ab", "c"});
  struct Case {
    const char* separator;
    const char* text;
  } cases[] = {{";", "ab;c"}, {nullptr, "abc"}, {"", "abc"}, {"--", "ab--c"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.separator ? c.separator : "(null)");
    char* text = nullptr;
    // Starts at a value no join can give, so an output that was not written would be noticed.
    LONG length = -1;
    EXPECT_EQ(LLListJoin(list, &text, &length, c.separator, 0), 1);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, c.text);
    EXPECT_EQ(length, 3);
    // The joined text is a heap block that belongs to the caller.
    HeapFree(GetProcessHeap(), 0, text);
  }
}

// A release during the join frees the texts but keeps the items, so the count stays 3 while
// totalBytes drops to 0 and the data pointers become null.
TEST_F(ListTest, JoinReleaseFlagEmptiesTheItemsAndBorrowedTextsAddNothing) {
  AddTexts({"ab", "c"});
  LLListInsertString(list, "borrowed", 2, nullptr, nullptr, LLITEM_POINTER);
  char* text = nullptr;
  LONG length = 0;
  EXPECT_EQ(LLListJoin(list, &text, &length, ",", LLJOIN_RELEASE), 1);
  // The borrowed item adds no characters but still gets its separator, which explains the trailing
  // comma.
  EXPECT_STREQ(text, "ab,c,");
  HeapFree(GetProcessHeap(), 0, text);
  EXPECT_EQ(LLListCount(list), 3);
  EXPECT_EQ(list->totalBytes, 0);
  EXPECT_EQ(LLListGetItem(list, 0, FALSE), nullptr);

  list->noGet = 1;
  // The pointer still holds the address of the block just freed. A refused join must overwrite it
  // with null, or a caller could free it twice.
  EXPECT_EQ(LLListJoin(list, &text, &length, nullptr, 0), 0);
  EXPECT_EQ(text, nullptr);
}

// Sequence numbers are given in the order x, y, z, while the positions produce y, z, x. Sorting
// goes back to the sequence order.
TEST_F(ListTest, SortRestoresInsertionOrder) {
  LLListInsertString(list, "x", list->count, nullptr, nullptr, 0);
  LLListInsertString(list, "y", 0, nullptr, nullptr, 0);
  LLListInsertString(list, "z", 1, nullptr, nullptr, 0);
  EXPECT_EQ(Texts(), (Strings{"y", "z", "x"}));
  LLListSort(list);
  EXPECT_EQ(Texts(), (Strings{"x", "y", "z"}));
  // Sorting the index alone is not enough: the chain has to be relinked and the head moved to the
  // new first item.
  EXPECT_EQ(list->head, list->index[0]);
}

// A copy replaces the destination's content, duplicates the texts and the owned parameter, and
// takes over the user fields, flags, sequence numbers and byte total as they are.
TEST_F(ListTest, CopyDuplicatesOwnedPartsAndCopiesFlags) {
  char* param = static_cast<char*>(HeapAllocZero(5));
  std::strcpy(param, "pq");
  // The value 77 is a plain number without an ownership bit, so the copy must carry the same
  // number over and not treat it as a block.
  LLITEM* src = LLListInsertString(list, "a", 0, param, reinterpret_cast<void*>(77), LLITEM_PARAM_HEAP);
  src->userCounter = 3;
  src->userValue = 0x1122334455667788ull;
  src->timeStamp = {1, 2};
  LLListInsertString(list, "b", 1, nullptr, nullptr, 0);
  list->userA = 10;
  list->userB = 20;
  list->noChange = 1;

  LLList* copy = LLListCreate(nullptr);
  // Content already in the destination has to go: the count afterwards is 2, not 3.
  LLListInsertString(copy, "old", 0, nullptr, nullptr, 0);
  ASSERT_TRUE(LLListCopy(list, copy));
  ASSERT_EQ(LLListCount(copy), 2);
  LLITEM* dup = copy->index[0];
  EXPECT_STREQ(static_cast<char*>(dup->data), "a");
  EXPECT_NE(dup->data, src->data);
  EXPECT_NE(dup->param, param);
  EXPECT_STREQ(static_cast<char*>(dup->param), "pq");
  // The duplicated block is three bytes larger than the source block.
  EXPECT_EQ(HeapBlockSize(dup->param), HeapBlockSize(param) + 3);
  EXPECT_EQ(dup->value, reinterpret_cast<void*>(77));
  EXPECT_EQ(dup->userCounter, 3);
  EXPECT_EQ(dup->userValue, 0x1122334455667788ull);
  EXPECT_EQ(dup->sequence, src->sequence);
  EXPECT_EQ(copy->userA, 10u);
  EXPECT_EQ(copy->userB, 20u);
  EXPECT_EQ(copy->noChange, 1u);
  EXPECT_EQ(copy->totalBytes, list->totalBytes);

  // A heap-owned parameter that is not a heap block is dropped, not copied.
  LLITEM* forged = list->index[1];
  static char notHeap[4] = "xy";
  forged->param = notHeap;
  forged->type |= LLITEM_PARAM_HEAP;
  // The first copy brought noChange over from the source; it is cleared before the destination is
  // filled again.
  copy->noChange = 0;
  ASSERT_TRUE(LLListCopy(list, copy));
  // The ownership bit is dropped together with the pointer, so the copy does not claim a block it
  // never got.
  EXPECT_EQ(copy->index[1]->param, nullptr);
  EXPECT_EQ(copy->index[1]->type & LLITEM_PARAM_HEAP, 0u);
  // The ownership bit is still set on this item, so the static array must be detached before
  // TearDown releases the list.
  forged->param = nullptr;

  // Copying a list onto itself succeeds without emptying it first; a null destination is refused.
  EXPECT_TRUE(LLListCopy(list, list));
  EXPECT_EQ(LLListCount(list), 2);
  EXPECT_FALSE(LLListCopy(list, nullptr));
  LLListDelete(copy);
}

TEST_F(ListTest, ClearResetsToAnEmptyUsableList) {
  AddTexts({"a", "b"});
  // Brings the list into keyed mode, and noGet is set as well, so that the clear has both a mode
  // and a flag to reset.
  LLListSetStringKey(list, "k", 0, nullptr, nullptr, 0);
  list->noGet = 1;
  LLListHolderClear(&holder);
  EXPECT_EQ(LLListCount(list), 0);
  EXPECT_EQ(list->capacity, 512u);
  EXPECT_EQ(list->mode, 0u);
  EXPECT_EQ(list->noGet, 0u);
  EXPECT_EQ(list->head, nullptr);
  // Insertion by position works again, because the clear has taken the list out of keyed mode.
  AddTexts({"c"});
  EXPECT_EQ(Texts(), (Strings{"c"}));

  // Keeping it empty drops the index; the next insertion builds a new one.
  LLListClear(list, TRUE);
  EXPECT_EQ(list->capacity, 0u);
  EXPECT_EQ(LLListCount(list), 0);
  AddTexts({"d", "e"});
  EXPECT_EQ(Texts(), (Strings{"d", "e"}));
  EXPECT_EQ(list->capacity, 512u);
}

// A change normally reuses the item's record. When the caller passes a new record, that one takes
// the old one's place in the chain and index, and the old one is released.
TEST_F(ListTest, ChangeReusesOrReplacesTheRecord) {
  AddTexts({"one", "two", "three"});
  LLITEM* old = list->index[1];
  const LONG sequence = old->sequence;
  // Changing an item to its own text reads the text before releasing it.
  LLITEM* same = LLListChange(list, old->data, old->size, 1, nullptr, nullptr, LLITEM_TEXT);
  EXPECT_EQ(same, old);
  EXPECT_EQ(Texts(), (Strings{"one", "two", "three"}));

  old->userCounter = 4;
  old->lifetime = 1000;
  LLITEM* fresh = LLItemNew();
  // The new record inherits the sequence number, counter and lifetime, so the item keeps its
  // identity although its address changes. Pointers to the old record are no longer valid items.
  LLITEM* changed = LLListChange(list, "deux", 5, 1, nullptr, nullptr, LLITEM_TEXT, fresh);
  EXPECT_EQ(changed, fresh);
  EXPECT_FALSE(IsLLItem(old));
  EXPECT_TRUE(IsLLItem(fresh));
  EXPECT_EQ(fresh->sequence, sequence);
  EXPECT_EQ(fresh->userCounter, 4);
  EXPECT_EQ(fresh->lifetime, 1000);
  EXPECT_EQ(Texts(), (Strings{"one", "deux", "three"}));

  LLITEM* tailFresh = LLItemNew();
  LLListChange(list, "trois", 6, 2, nullptr, nullptr, LLITEM_TEXT, tailFresh);
  // Replacing the last item must also move the tail, which would otherwise point at a released
  // record.
  EXPECT_EQ(list->tail, tailFresh);
  EXPECT_EQ(Texts(), (Strings{"one", "deux", "trois"}));
  // "one", "deux" and "trois" with their terminators: each change takes the old size off and adds
  // the new one.
  EXPECT_EQ(list->totalBytes, 4 + 5 + 6);

  // This form takes no position and changes the first item.
  EXPECT_NE(LLListChangeData(list, "uno", 4), nullptr);
  EXPECT_EQ(Texts(), (Strings{"uno", "deux", "trois"}));
}

TEST_F(ListTest, FindByPointerAndText) {
  static int marker;
  // Goes in first and is then pushed to position 1 by the front insertion below, which leaves
  // "Alpha" at 2 and "beta" at 3.
  LLListHolderInsertAt(&holder, reinterpret_cast<void*>(5), 0, nullptr, nullptr, 0);  // a number, not text
  LLListHolderAddFirst(&holder, &marker, nullptr, nullptr);
  AddTexts({"Alpha", "beta"});
  // With size 0 the pointers themselves are compared, so the key 5 is matched without being read
  // as an address.
  EXPECT_EQ(LLListFind(list, &marker, 0, 0), 0);
  EXPECT_EQ(LLListFind(list, reinterpret_cast<void*>(5), 0, 0), 1);
  EXPECT_EQ(LLListFindText(list, "beta"), 3);
  // LLListFindText respects case, while LLListFind with a size and no flag ignores it: the 6 bytes
  // of "alpha" match "Alpha" at 2.
  EXPECT_EQ(LLListFindText(list, "alpha"), -1);
  EXPECT_EQ(LLListFind(list, "alpha", 6, 0), 2);
  EXPECT_EQ(LLListFindText(list, ""), -1);
  EXPECT_EQ(LLListFindText(list, nullptr), -1);
  // Removal by pointer works on a list that was filled by position, not by key.
  EXPECT_EQ(LLListHolderRemoveKey(&marker, &holder), 1);
  EXPECT_EQ(LLListHolderCount(&holder), 3);
}

// Null counts as an empty text. Against an empty side the result is the other text's first
// character, negated if the left side is the empty one; two non-empty texts give -1, 0 or 1. The
// first column limits how many bytes take part.
TEST(StrCompareNTest, Table) {
  struct Case {
    DWORD n;
    const char* a;
    const char* b;
    BOOL caseSensitive;
    int expected;
  } cases[] = {
      {4, nullptr, nullptr, TRUE, 0},
      {4, "", nullptr, TRUE, 0},
      {4, nullptr, "abc", TRUE, -'a'},
      {4, "abc", "", TRUE, 'a'},
      {4, "abc", "abc", TRUE, 0},
      {4, "abc", "abd", TRUE, -1},
      {4, "abd", "abc", TRUE, 1},
      {4, "ABC", "abc", TRUE, -1},
      {4, "ABC", "abc", FALSE, 0},
      {3, "ab", "abc", TRUE, -1},  // the terminator takes part
      {2, "ab", "abc", TRUE, 0},
      {4, "\xE9", "\xC9", FALSE, 1},  // only ASCII letters fold
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a ? c.a : "(null)") + " vs " + (c.b ? c.b : "(null)"));
    EXPECT_EQ(StrCompareN(c.n, c.a, c.b, c.caseSensitive), c.expected);
  }
}

TEST(ListItems, TypeCheck) {
  LLITEM* item = LLItemNew();
  EXPECT_TRUE(IsLLItem(item));
  EXPECT_STREQ(item->tag, "+LLITEM");
  // A block of the right size with the right tag, but not made by LLItemNew: the check does not
  // rest on the tag text.
  void* other = HeapAllocZero(sizeof(LLITEM));
  std::strcpy(static_cast<char*>(other), "+LLITEM");
  EXPECT_FALSE(IsLLItem(other));
  EXPECT_FALSE(IsLLItem(nullptr));
  HeapFree(GetProcessHeap(), 0, item);
  // Freeing the block also ends its life as an item, so a stale pointer is no longer accepted.
  EXPECT_FALSE(IsLLItem(item));
  HeapFree(GetProcessHeap(), 0, other);
}

TEST(ListItems, DestroyedListLeavesNoLiveItems) {
  // Taken as a baseline, because the count covers the whole process and other tests may have left
  // records alive.
  const size_t before = plat::LiveRecordCount();
  LLListHolder h{};
  LLList* l = LLListCreate(&h);
  std::vector<LLITEM*> items;
  for (int i = 0; i < 100; ++i) items.push_back(LLListInsert(l, nullptr, 0, i, nullptr, nullptr, 0));
  // One live record for each item; the list and its holder do not count as records.
  EXPECT_EQ(plat::LiveRecordCount(), before + 100);
  EXPECT_EQ(LLListRemoveAt(l, 10), 1);
  EXPECT_FALSE(IsLLItem(items[10]));
  LLListHolderDestroy(&h);
  // Destroying also clears the holder's pointer, so the holder does not keep the address of a
  // freed list.
  EXPECT_EQ(h.list, nullptr);
  EXPECT_EQ(plat::LiveRecordCount(), before);
  EXPECT_FALSE(IsLLItem(items[0]));
}

TEST(ListItems, PointerKeyOnATextListIsNotReadAsText) {
  LLListHolder h{};
  LLList* l = LLListCreate(&h);
  LLListSetStringKey(l, "a", 0, nullptr, nullptr, LLCMP_CASE);
  LLListSetStringKey(l, "b", 0, nullptr, nullptr, LLCMP_CASE);
  // 5 is no address; a text compare would read it.
  EXPECT_EQ(LLListHolderFindPointerKey(&h, reinterpret_cast<void*>(5)), -1);
  EXPECT_EQ(LLListHolderRemoveKey(reinterpret_cast<void*>(5), &h), 0);
  // Size 0 makes this a pointer comparison too, so all three calls end in "not found" and both
  // texts stay in the list.
  EXPECT_EQ(LLListFind(l, reinterpret_cast<void*>(5), 0, 0), -1);
  EXPECT_EQ(LLListCount(l), 2);
  LLListHolderDestroy(&h);
}

TEST(ListHolder, ReleaseDeletesAtZero) {
  // On the heap, not on the stack, because the last release frees the holder along with its list.
  auto* h = static_cast<LLListHolder*>(HeapAllocZero(sizeof(LLListHolder)));
  LLList* l = LLListCreate(h);
  // Stands for two users. The first release brings the count to 1 and keeps everything; the second
  // reaches zero and frees list and holder.
  l->refCount = 2;
  LLListInsertString(l, "a", 0, nullptr, nullptr, 0);
  EXPECT_EQ(LLListHolderRelease(h), 1);
  EXPECT_TRUE(plat::mem::IsHeapBlock(h));
  EXPECT_EQ(l->refCount, 1);
  // The result is 1 again although nothing is left: it tells that a release took place, not how
  // many references remain. A null holder gives 0.
  EXPECT_EQ(LLListHolderRelease(h), 1);
  EXPECT_FALSE(plat::mem::IsHeapBlock(h));
  EXPECT_FALSE(plat::mem::IsHeapBlock(l));
  EXPECT_EQ(LLListHolderRelease(nullptr), 0);
}

// Several threads insert, find and remove on one list; every operation holds
// the list lock, so the count and the chain stay consistent.
TEST(ListThreads, ConcurrentInsertFindRemove) {
  LLListHolder h{};
  LLList* l = LLListCreate(&h);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 400;
  std::atomic<int> found{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // The thread number makes the keys distinct, so no other thread can replace or remove a
        // key before its own thread has looked it up.
        std::string key = "t" + std::to_string(t) + "-" + std::to_string(i);
        LLListSetStringKey(l, key.c_str(), 0, nullptr, nullptr, LLCMP_CASE);
        if (LLListFindString(l, key.c_str(), LLCMP_CASE, 0) >= 0) found.fetch_add(1);
        if (i % 2) {
          // Held across the search and the removal, because another thread's insertion in between
          // could shift the position and the wrong item would go. The calls inside lock the list
          // again, so the lock has to be re-entrant for its thread.
          LLListLock(l);
          const LONG p = LLListFindString(l, key.c_str(), LLCMP_CASE, 0);
          if (p >= 0) LLListRemoveAt(l, p);
          LLListUnlock(l);
        }
      }
    });
  }
  // Everything below reads the list without the lock, which is possible only after all threads
  // have ended.
  for (auto& th : threads) th.join();
  EXPECT_EQ(found.load(), kThreads * kPerThread);
  // Every odd i removes its own key: 200 of 400 per thread, so 800 of 1600 items remain.
  EXPECT_EQ(LLListCount(l), kThreads * kPerThread / 2);
  LONG n = 0;
  for (LLITEM* item = l->head; item; item = item->next) ++n;
  EXPECT_EQ(n, LLListCount(l));
  // Strictly rising neighbours show both the order and that no key was stored twice.
  for (LONG i = 1; i < l->count; ++i)
    EXPECT_LT(std::strcmp(static_cast<char*>(l->index[i - 1]->data), static_cast<char*>(l->index[i]->data)), 0);
  LLListHolderDestroy(&h);
}

}  // namespace
