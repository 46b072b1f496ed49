// The list-view item record and its check by registry and tag.
#include "ui/list_items.h"

#include <gtest/gtest.h>
#include <plat/heap.h>

#include <cstring>
#include <new>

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
