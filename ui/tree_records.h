// The second kind of record that a tree row may carry as its item data: a
// plain data row (tag "+QORTVDATA") of trees that native code fills, beside
// the script control's item record ("+QORTVITEM", ui/tree_items.h).
#pragma once
#include <plat/types.h>

#include <cstddef>
#include <string>

#include "core/record.h"

#define QOR_TAG_TVDATA "+QORTVDATA"

struct TreeViewDataItem {
  QORRecordHeader header;  // "+QORTVDATA"
  DWORD value = 0;         // the filler's own number
  std::string text;        // the filler's own text
};

// A new record (stamped and registered), or null when out of memory.
TreeViewDataItem* NewTreeViewDataItem();
// Frees a live record once; null and records already freed are ignored.
void FreeTreeViewDataItem(TreeViewDataItem* record);
// True for a live TreeViewDataItem only (registry and tag).
bool IsTreeViewDataItemRecord(const void* record);
