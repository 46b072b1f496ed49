// The row store of the list-view control.
#include <plat/listview.h>

#include <algorithm>

namespace plat {

// Keeps the rows of a list in one vector, where a row's position is its index and each row holds a
// caller value, state bits and texts by column. Insert clamps its index, so with three rows 99
// appends at 3 and -5 becomes 0. Lookups and edits check the index first and answer false, empty
// or null when it is out of range. Inserting, deleting or sorting renumbers rows, so an index or a
// pointer from At holds only until the next such change.
int ListRowStore::Insert(int index, const std::string& text, LPARAM param) {
  index = std::clamp(index, 0, Size());
  Row row;
  row.param = param;
  row.texts.push_back(text);
  rows_.insert(rows_.begin() + index, std::move(row));
  return index;
}

bool ListRowStore::Delete(int row, const DeleteNotice& notice) {
  if (row < 0 || row >= Size()) return false;
  const LPARAM param = rows_[row].param;
  rows_.erase(rows_.begin() + row);
  // Runs after the erase, so the callback gets the old index and the saved param, while that index
  // may already name the following row.
  if (notice) notice(row, param);
  return true;
}

void ListRowStore::DeleteAll(const DeleteNotice& notice) {
  std::vector<Row> gone;
  gone.swap(rows_);  // the store is empty before the first notice
  for (size_t i = 0; i < gone.size(); ++i)
    if (notice) notice(static_cast<int>(i), gone[i].param);
}

bool ListRowStore::SetText(int row, int subItem, const std::string& text) {
  if (row < 0 || row >= Size() || subItem < 0) return false;
  auto& texts = rows_[row].texts;
  // Skipped columns become empty texts: writing column 3 of a one-text row leaves 1 and 2 empty.
  if (static_cast<size_t>(subItem) >= texts.size()) texts.resize(static_cast<size_t>(subItem) + 1);
  texts[subItem] = text;
  return true;
}

bool ListRowStore::SetState(int row, UINT state, UINT mask) {
  if (row < 0 || row >= Size()) return false;
  // Only bits in mask change: state 1 with state 2, mask 2 gives 3.
  rows_[row].state = (rows_[row].state & ~mask) | (state & mask);
  return true;
}

std::string ListRowStore::Text(int row, int subItem) const {
  if (row < 0 || row >= Size() || subItem < 0) return {};
  const auto& texts = rows_[row].texts;
  return static_cast<size_t>(subItem) < texts.size() ? texts[subItem] : std::string();
}

int ListRowStore::FindParam(LPARAM param) const {
  for (int i = 0; i < Size(); ++i)
    if (rows_[i].param == param) return i;
  return -1;
}

int ListRowStore::Next(int start, UINT flags) const {
  const UINT wanted = flags & kListNextStateMask;
  const bool upwards = (flags & (kListNextAbove | kListNextToLeft)) != 0;
  const int step = upwards ? -1 : 1;
  // The start row itself is not tested. A negative start stands just outside the list, so with
  // five rows the first one tested is 0 going down or 4 going up.
  int row = start < 0 ? (upwards ? Size() : -1) : start;
  for (row += step; row >= 0 && row < Size(); row += step)
    if ((rows_[row].state & wanted) == wanted) return row;
  return -1;
}

void ListRowStore::Sort(const std::function<int(LPARAM, LPARAM)>& compare) {
  std::vector<DWORD> order(rows_.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<DWORD>(i);
  const std::vector<Row>& rows = rows_;
  // Sorts indices, not rows, so compare reads params from rows that are still in place; they move
  // only afterwards.
  MergeSortIds(&order, [&rows, &compare](DWORD a, DWORD b) { return compare(rows[a].param, rows[b].param); });
  std::vector<Row> sorted;
  sorted.reserve(rows_.size());
  for (DWORD i : order) sorted.push_back(std::move(rows_[i]));
  rows_.swap(sorted);
}

const ListRowStore::Row* ListRowStore::At(int row) const {
  return row >= 0 && row < Size() ? &rows_[row] : nullptr;
}

}  // namespace plat
