// The row store of the list-view control: rows with their parameter, state
// bits and texts (the item text and its sub-items), insertion at an index,
// deletion with one notice per row, the search for a parameter and the
// next-row search by state and direction.
#pragma once
#include <plat/types.h>

#include <functional>
#include <string>
#include <vector>

namespace plat {

// Row state bits and next-row flags (the state flags match the state bits).
constexpr UINT kListRowFocused = 0x0001;
constexpr UINT kListRowSelected = 0x0002;
constexpr UINT kListRowCut = 0x0004;
constexpr UINT kListRowDropHilited = 0x0008;
constexpr UINT kListNextStateMask = 0x000F;
constexpr UINT kListNextAbove = 0x0100;
constexpr UINT kListNextBelow = 0x0200;
constexpr UINT kListNextToLeft = 0x0400;
constexpr UINT kListNextToRight = 0x0800;

class ListRowStore {
 public:
  struct Row {
    LPARAM param = 0;
    UINT state = 0;
    std::vector<std::string> texts;  // [0] the item text, then sub-items 1, 2, ...
  };
  using DeleteNotice = std::function<void(int row, LPARAM param)>;

  // Inserts at the index (clamped to 0..size); answers the row.
  int Insert(int index, const std::string& text, LPARAM param);
  // Deletes one row, or every row with a notice for each in row order.
  bool Delete(int row, const DeleteNotice& notice);
  void DeleteAll(const DeleteNotice& notice);
  // Sets the text of sub-item 0 (the item) or a later one; false for no row.
  bool SetText(int row, int subItem, const std::string& text);
  bool SetState(int row, UINT state, UINT mask);
  // The text of a sub-item (empty when it was never set).
  std::string Text(int row, int subItem) const;
  // First row (from the top) with the parameter, or -1.
  int FindParam(LPARAM param) const;
  // The next row after start (-1: from the top) that has every state of the
  // flags' state bits; "above" and "to the left" search upwards, other
  // directions downwards. -1 when none.
  int Next(int start, UINT flags) const;
  const Row* At(int row) const;
  int Size() const { return static_cast<int>(rows_.size()); }

 private:
  std::vector<Row> rows_;
};

}  // namespace plat
