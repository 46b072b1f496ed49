// The rows the list-view script control keeps in its list.
#include "ui/list_model.h"

#include "ui/tree_list_words.h"

namespace {

// Joins two stores by one number: the record's id is also its row's parameter. Members that act on
// a single item turn the id into a row through RowOf, and deletions hand FreeNotice to the row
// store so that a record goes away with its row. Callers therefore hold ids and need no record
// pointer.
constexpr DWORD kListFailed = 2;
constexpr DWORD kListAllItems = 0xFFFFFFFFu;

}  // namespace

void ListScriptModel::FreeNotice(int, LPARAM param) {
  FreeListRecord(ListViewItemFromId(static_cast<DWORD>(param)));
}

ListScriptModel::~ListScriptModel() { rows_.DeleteAll(FreeNotice); }

DWORD ListScriptModel::AddItem(int index, const std::string& text, const char* subItems, const char* options,
                               const std::string& custom) {
  ListViewItem* record = NewListRecord();
  // A record without an id could not be found again from its row, so it is refused as well.
  // FreeListRecord ignores null, so one call covers both cases.
  if (!record || !record->id) {
    FreeListRecord(record);
    return kListFailed;
  }
  const ListItemOptions o = ParseListItemOptions(options);
  record->checkBox = o.checkBox;
  record->checked = o.checked;
  SetListItemCustom(record, custom.c_str());
  const SIZE need = ListImageColumnFor(false, 0, o.checkBox);
  // The column only widens; deleting rows never narrows it again.
  if (need.cx > 0 && (imageColumn_.cx == 0 || imageColumn_.cx < need.cx)) imageColumn_ = need;
  const int row = rows_.Insert(index, CutItemText(text.c_str(), kListTextMax), static_cast<LPARAM>(record->id));
  const auto texts = SplitSubItemTexts(subItems);
  // Sub-item 0 is the row's own text, so the first part, i = 0, goes to sub-item 1.
  for (size_t i = 0; i < texts.size(); ++i) rows_.SetText(row, static_cast<int>(i) + 1, texts[i]);
  return record->id;
}

DWORD ListScriptModel::UpdateItem(DWORD id, const std::string& text, const char* subItems) {
  const int row = RowOf(id);
  if (row < 0) return kListFailed;
  rows_.SetText(row, 0, CutItemText(text.c_str(), kListTextMax));
  const auto texts = SplitSubItemTexts(subItems);
  for (size_t i = 0; i < texts.size(); ++i) rows_.SetText(row, static_cast<int>(i) + 1, texts[i]);
  return 0;
}

DWORD ListScriptModel::DeleteItem(DWORD id) {
  if (id == kListAllItems)
    rows_.DeleteAll(FreeNotice);
  else if (const int row = RowOf(id); row >= 0)
    rows_.Delete(row, FreeNotice);
  return 0;
}

int ListScriptModel::RowOf(DWORD id) const {
  // The record must be alive before the rows are searched; a stale id gives -1 here.
  if (!id || !ListViewItemFromId(id)) return -1;
  return rows_.FindParam(static_cast<LPARAM>(id));
}

std::vector<DWORD> ListScriptModel::Collect(int start, DWORD scriptFlags, int checked) const {
  std::vector<DWORD> out{0};
  const UINT flags = ListNextFlagsFromScript(scriptFlags);
  for (int row = rows_.Next(start, flags); row >= 0; row = rows_.Next(row, flags)) {
    const DWORD id = static_cast<DWORD>(rows_.At(row)->param);
    const ListViewItem* record = ListViewItemFromId(id);
    // When a check state is asked for, a row without a live record fits neither state; with
    // checked -1 it is kept.
    if (checked >= 0 && (!record || (record->checked != 0) != (checked != 0))) continue;
    out.push_back(id);
  }
  return out;
}

void ListScriptModel::SetState(DWORD id, DWORD scriptState, DWORD scriptMask) {
  const int row = RowOf(id);
  if (row >= 0) rows_.SetState(row, ListStateFromScript(scriptState), ListStateFromScript(scriptMask));
}

bool ListScriptModel::ToggleCheck(DWORD id) {
  ListViewItem* record = RowOf(id) >= 0 ? ListViewItemFromId(id) : nullptr;
  if (!record || !record->checkBox) return false;
  record->checked = !record->checked;
  return true;
}
