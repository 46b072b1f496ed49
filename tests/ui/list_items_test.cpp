// The list-view item record and its check by registry and tag.
#include "ui/list_items.h"

#include <gtest/gtest.h>
#include <plat/heap.h>

#include <cstring>
#include <new>
#include <string>

namespace list_items_test {

TEST(ListViewItemRecord, CheckedByRegistryAndTag) {
  void* block = HeapAlloc(GetProcessHeap(), 0, sizeof(ListViewItem));
  auto* item = new (block) ListViewItem();
  EXPECT_TRUE(IsListViewItemRecord(item));
  EXPECT_STREQ(item->header.tag, "+QORLVITEM");
  ASSERT_NE(item->text, nullptr);
  EXPECT_STREQ(item->text, "");
  EXPECT_EQ(item->object, nullptr);
  EXPECT_EQ(item->flags, 0u);
  // An address inside the record, or a copy of its bytes elsewhere, is no record.
  EXPECT_FALSE(IsListViewItemRecord(reinterpret_cast<const char*>(item) + 8));
  alignas(ListViewItem) unsigned char copy[sizeof(ListViewItem)];
  std::memcpy(copy, item, sizeof copy);
  EXPECT_FALSE(IsListViewItemRecord(copy));
  item->~ListViewItem();  // frees the text once (ASan checks) and unregisters
  EXPECT_FALSE(IsListViewItemRecord(block));
  HeapFree(GetProcessHeap(), 0, block);
  EXPECT_FALSE(IsListViewItemRecord(nullptr));
}

TEST(ListViewItemRecord, OtherTagsRefused) {
  void* block = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(ListViewItem));
  QORRecordConstruct(block, QOR_TAG_TVITEM, nullptr, false, sizeof(ListViewItem));
  EXPECT_FALSE(IsListViewItemRecord(block));
  QORRecordUnstamp(block);
  HeapFree(GetProcessHeap(), 0, block);
}

}  // namespace list_items_test

namespace list_items_test {

ListViewItem* NewItem() {
  void* block = HeapAlloc(GetProcessHeap(), 0, sizeof(ListViewItem));
  return new (block) ListViewItem();
}

void FreeItem(ListViewItem* item) {
  item->~ListViewItem();
  HeapFree(GetProcessHeap(), 0, item);
}

TEST(ListViewItemIds, IdsNameLiveRecordsOnly) {
  const size_t before = ListViewItemLiveCount();
  ListViewItem* a = NewItem();
  ListViewItem* b = NewItem();
  EXPECT_EQ(ListViewItemLiveCount(), before + 2);
  ASSERT_NE(a->id, 0u);
  EXPECT_NE(a->id, b->id);
  // Positive as signed numbers, so script's -1 and row numbers never clash.
  EXPECT_LE(a->id, 0x7FFFFFFFu);
  // Never a status answer of the list members (0, 2, 104).
  EXPECT_GE(a->id, kListItemIdFirst);
  EXPECT_EQ(ListViewItemFromId(a->id), a);
  EXPECT_EQ(ListViewItemFromId(b->id), b);
  EXPECT_EQ(ListViewItemFromId(0), nullptr);
  EXPECT_EQ(ListViewItemFromId(0xFFFFFFFFu), nullptr);
  const DWORD gone = a->id;
  FreeItem(a);
  EXPECT_EQ(ListViewItemFromId(gone), nullptr);
  EXPECT_EQ(ListViewItemFromId(b->id), b);
  FreeItem(b);
  EXPECT_EQ(ListViewItemLiveCount(), before);
}

TEST(ListViewItemFields, ColoursFontAndCustom) {
  ListViewItem* item = NewItem();
  EXPECT_STREQ(item->custom, "");
  EXPECT_EQ(item->textColor, 0u);
  SetListItemCustom(item, "row-7");
  EXPECT_STREQ(item->custom, "row-7");

  SetListItemColors(item, "#102030", "#0000ff");
  EXPECT_EQ(item->textBackground, 0x302010u);  // control order
  EXPECT_EQ(item->textColor, 0xFF0000u);
  // An empty text leaves its colour; black reads as not set.
  SetListItemColors(item, "", "#000000");
  EXPECT_EQ(item->textBackground, 0x302010u);
  EXPECT_EQ(item->textColor, 0u);

  const std::string longFace(300, 'F');
  SetListItemFont(item, longFace.c_str(), 14, 700, true, false, true);
  EXPECT_EQ(std::strlen(item->fontFace), 131u);
  EXPECT_EQ(item->fontSize, 14);
  EXPECT_EQ(item->fontWeight, 700);
  EXPECT_EQ(item->italic, 1u);
  EXPECT_EQ(item->underline, 0u);
  EXPECT_EQ(item->strikeOut, 1u);
  SetListItemFont(item, "", 0, 400, false, false, false);
  EXPECT_STREQ(item->fontFace, "");
  FreeItem(item);  // frees both texts once (ASan checks)
}

}  // namespace list_items_test
