// The item record of the list-view script control, kept as each item's data
// and proven by the live-record registry and its tag before use.
#pragma once
#include <plat/types.h>

#include "core/record.h"

struct IUnknown;

struct ListViewItem {
  QORRecordHeader header;  // "+QORLVITEM"
  DWORD flags;             // 0 after construction
  char* text;              // owned heap text, empty after construction
  DWORD column;
  DWORD data;
  IUnknown* object;  // null after construction
  // Stamps and registers the record; an empty owned text.
  ListViewItem();
  // Frees the text and drops the record from the registry.
  ~ListViewItem();
  ListViewItem(const ListViewItem&) = delete;
  ListViewItem& operator=(const ListViewItem&) = delete;
};

// True for a live ListViewItem only: registry membership for the whole
// record and the tag; the memory is never probed.
bool IsListViewItemRecord(const void* record);
