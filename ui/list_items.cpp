// The list-view item record.
#include "ui/list_items.h"

#include <plat/heap.h>

ListViewItem::ListViewItem() : header{}, flags(0), text(nullptr), column(0), data(0), object(nullptr) {
  text = static_cast<char*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, 1));
  QORRecordConstruct(this, QOR_TAG_LVITEM, nullptr, false, sizeof(ListViewItem));
}

ListViewItem::~ListViewItem() {
  QORRecordUnstamp(this);
  if (text) HeapFree(GetProcessHeap(), 0, text);
  text = nullptr;
}

bool IsListViewItemRecord(const void* record) {
  return QORIsTypedRecord(record, sizeof(ListViewItem), QOR_TAG_LVITEM);
}
