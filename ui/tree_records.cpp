// The data row record of native tree fillers.
#include "ui/tree_records.h"

#include <plat/heap.h>

#include <new>

// Makes, frees and checks the data records of tree rows: construction in a zeroed heap block comes
// before the stamp, and freeing unstamps first, so a record stops being recognised before its
// memory goes.
TreeViewDataItem* NewTreeViewDataItem() {
  void* block = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(TreeViewDataItem));
  if (!block) return nullptr;
  auto* record = new (block) TreeViewDataItem{};
  QORRecordStamp(record, QOR_TAG_TVDATA, nullptr, sizeof(TreeViewDataItem));
  return record;
}

void FreeTreeViewDataItem(TreeViewDataItem* record) {
  if (!IsTreeViewDataItemRecord(record)) return;
  QORRecordUnstamp(record);
  record->~TreeViewDataItem();
  HeapFree(GetProcessHeap(), 0, record);
}

bool IsTreeViewDataItemRecord(const void* record) {
  return QORIsTypedRecord(record, sizeof(TreeViewDataItem), QOR_TAG_TVDATA);
}
