// The rows the list-view script control keeps in its list: one item record
// per row named by the record's id (also the row's parameter), rows added
// with sub-item lists and option words, deletion that frees each record
// through its notice, the item collections of script, and the width of the
// image column the rows need.
#pragma once
#include <plat/gdi.h>
#include <plat/listview.h>
#include <plat/types.h>

#include <string>
#include <vector>

#include "ui/list_items.h"

class ListScriptModel {
 public:
  ListScriptModel() = default;
  ~ListScriptModel();
  ListScriptModel(const ListScriptModel&) = delete;
  ListScriptModel& operator=(const ListScriptModel&) = delete;

  // AddItem without image list: the new item's id, or 2 when refused.
  DWORD AddItem(int index, const std::string& text, const char* subItems, const char* options,
                const std::string& custom);
  // UpdateItem: 0, or 2 for an unknown item.
  DWORD UpdateItem(DWORD id, const std::string& text, const char* subItems);
  // DeleteItem: the item, or every item for -1 (0xFFFFFFFF); always 0.
  DWORD DeleteItem(DWORD id);
  // Row of an item, -1 when it names none.
  int RowOf(DWORD id) const;
  // [0, id, ...] of the rows after start (-1: from the top) matching the
  // script's selection flags; checked -1 any, else that check state.
  std::vector<DWORD> Collect(int start, DWORD scriptFlags, int checked) const;
  // The state bits of SetItemState in script numbering.
  void SetState(DWORD id, DWORD scriptState, DWORD scriptMask);
  // Flips the check box of a row that has one; false otherwise.
  bool ToggleCheck(DWORD id);
  // The small image list size the rows have asked for so far.
  SIZE ImageColumn() const { return imageColumn_; }

  const plat::ListRowStore& Rows() const { return rows_; }

 private:
  static void FreeNotice(int, LPARAM param);
  plat::ListRowStore rows_;
  SIZE imageColumn_{0, 0};
};
