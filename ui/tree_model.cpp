// The structure the tree-view script control keeps in its tree.
#include "ui/tree_model.h"

namespace {

// Keeps script items in a tree store where each item's parameter points to a heap record and the
// record's item field holds the item number back. Work runs from number to store item to record,
// while the sorts go the other way, from parameter to record to text or custom value. Reset must
// have built the hidden root and the spacer before anything is added, which the constructor sees
// to. Item 0 stands for the hidden root, except in removal and selection, which refuse it. Records
// belong to the store once inserted and are freed through the notice passed with its deletes.
TreeViewItem* RecordOf(LPARAM param) {
  auto* record = reinterpret_cast<TreeViewItem*>(param);
  return IsTreeViewItemRecord(record) ? record : nullptr;
}

}  // namespace

void TreeScriptModel::FreeNotice(DWORD, LPARAM param) { FreeTreeViewItem(RecordOf(param)); }

TreeScriptModel::TreeScriptModel(const TreeStyle* style) : style_(style) { Reset(); }

// The store holds records only as plain numbers, so they are freed here through the notice, before
// the member itself is destroyed.
TreeScriptModel::~TreeScriptModel() { store_.Delete(plat::kTreeItemRoot, FreeNotice); }

void TreeScriptModel::Reset() {
  store_.Delete(plat::kTreeItemRoot, FreeNotice);
  selected_ = 0;
  TreeViewItem* root = NewTreeViewItem(nullptr);
  root->isRoot = 1;
  root->height = 1;
  root_ = store_.Insert(plat::kTreeItemRoot, plat::kTreeItemFirst, "", reinterpret_cast<LPARAM>(root), 1);
  root->item = root_;
  TreeViewItem* spacer = NewTreeViewItem(nullptr);
  spacer->isSpacer = 1;
  spacer->height = 20;
  // The spacer is a sibling of the hidden root, not its child, so items added last below the root
  // still come before it.
  spacer_ = store_.Insert(plat::kTreeItemRoot, plat::kTreeItemLast, "", reinterpret_cast<LPARAM>(spacer), 20);
  spacer->item = spacer_;
  store_.Expand(root_, plat::kTreeExpand, nullptr);
}

TreeViewItem* TreeScriptModel::Record(DWORD item) const {
  const auto* found = store_.Find(item);
  return found ? RecordOf(found->param) : nullptr;
}

DWORD TreeScriptModel::AddItem(DWORD parent, TreeInsertAt at, DWORD after, const std::string& text,
                               const char* options, int height, const std::string& custom) {
  parent = Resolve(parent);
  DWORD place = after;
  switch (at) {
    case TreeInsertAt::Root:
      // The position word overrides the parent the caller passed.
      parent = root_;
      place = plat::kTreeItemLast;
      break;
    case TreeInsertAt::First:
      place = plat::kTreeItemFirst;
      break;
    case TreeInsertAt::Last:
      place = plat::kTreeItemLast;
      break;
    case TreeInsertAt::Sort:
      place = plat::kTreeItemSort;
      break;
    case TreeInsertAt::Handle:
      break;
  }
  // Checked before the record is allocated, so an unknown parent leaves nothing to free.
  if (!store_.Find(parent)) return 0;
  TreeViewItem* record = NewTreeViewItem(style_);
  if (!record) return 0;
  ApplyTreeItemOptions(record, ParseTreeItemOptions(options));
  // Heights below 1 become 1: both 0 and -5 give 1, while 20 stays 20.
  record->height = height > 0 ? height : 1;
  record->custom = custom;
  const DWORD id = store_.Insert(parent, place, text, reinterpret_cast<LPARAM>(record), record->height);
  if (!id) {
    // A refused insert leaves the record with no item to own it, so it is freed here.
    FreeTreeViewItem(record);
    return 0;
  }
  record->item = id;
  // Reset expanded the root while it had no children, so the request is repeated for each
  // top-level item.
  if (parent == root_) store_.Expand(root_, plat::kTreeExpand, nullptr);
  if (const TreeViewItem* up = Record(parent); up && up->isParent) record->groupSelected = up->groupSelected;
  return id;
}

bool TreeScriptModel::RemoveItem(DWORD item) {
  if (item == 0 || item == root_ || item == spacer_ || !store_.Find(item)) return false;
  // Read before the delete, since the item's relations are gone afterwards.
  const DWORD parent = store_.Related(item, plat::TreeRelation::Parent);
  store_.Delete(item, FreeNotice);
  // Looks the selection up instead of comparing it with the item, because a selected descendant
  // goes with the deleted branch too.
  if (!store_.Find(selected_)) selected_ = 0;
  if (parent && store_.ChildCount(parent, false) == 0 && parent != root_)
    store_.Expand(parent, plat::kTreeCollapse | plat::kTreeCollapseReset, FreeNotice);
  return true;
}

bool TreeScriptModel::ItemText(DWORD item, std::string* text) const {
  const auto* found = store_.Find(Resolve(item));
  if (!found) return false;
  *text = CutItemText(found->text.c_str(), kTreeTextReadMax);
  return true;
}

bool TreeScriptModel::SetItemText(DWORD item, const std::string& text) {
  auto* found = store_.Find(Resolve(item));
  if (!found) return false;
  // The layout kept for the old text is dropped along with it.
  DropTreeItemLayout(RecordOf(found->param));
  found->text = text;
  return true;
}

bool TreeScriptModel::SetItemStateWords(DWORD item, const char* words) {
  auto* found = store_.Find(Resolve(item));
  if (!found) return false;
  const TreeStateChange change = TreeStateFromWords(words);
  // Bits outside the mask survive: state 0x62 (selected, expanded, expanded once) with the word
  // "bold" becomes 0x40 | 0x10 = 0x50.
  found->state = (found->state & ~change.mask) | change.state;
  return true;
}

bool TreeScriptModel::ItemStateWords(DWORD item, std::string* words) const {
  const auto* found = store_.Find(Resolve(item));
  if (!found) return false;
  *words = TreeStateWords(found->state);
  return true;
}

UINT TreeScriptModel::ItemState(DWORD item) const {
  const auto* found = store_.Find(Resolve(item));
  return found ? found->state : 0;
}

bool TreeScriptModel::Select(DWORD item) {
  if (item == 0 || item == root_ || item == spacer_ || !store_.Find(item)) return false;
  // Clearing comes before setting, so selecting the current item again leaves its bit set.
  if (auto* old = store_.Find(selected_)) old->state &= ~kTreeStateSelected;
  store_.Find(item)->state |= kTreeStateSelected;
  selected_ = item;
  return true;
}

// A collapse with reset deletes children, so the free notice goes along to release their records.
bool TreeScriptModel::Expand(DWORD item, UINT request) { return store_.Expand(Resolve(item), request, FreeNotice); }

bool TreeScriptModel::AutoSort(DWORD item, bool recursive, bool ascending) {
  descending_ = !ascending;
  const bool descending = descending_;
  const plat::TreeItemStore& store = store_;
  // Parameters are records; their texts live in the store by item number.
  return store_.SortChildren(Resolve(item), recursive, [&store, descending](LPARAM a, LPARAM b) {
    const TreeViewItem* x = RecordOf(a);
    const TreeViewItem* y = RecordOf(b);
    // An item without a record or store entry sorts as an empty text.
    const auto* ix = x ? store.Find(x->item) : nullptr;
    const auto* iy = y ? store.Find(y->item) : nullptr;
    return CompareTreeTexts(ix ? ix->text.c_str() : "", iy ? iy->text.c_str() : "", descending);
  });
}

bool TreeScriptModel::Sort(DWORD item, bool recursive,
                           const std::function<int(const std::string&, const std::string&)>& compare) {
  // The compare is held by reference and sees only custom values, never item texts; a missing
  // record counts as an empty string.
  return store_.SortChildren(Resolve(item), recursive, [&compare](LPARAM a, LPARAM b) {
    const TreeViewItem* x = RecordOf(a);
    const TreeViewItem* y = RecordOf(b);
    // Copies: the compare may delete either item while it runs.
    const std::string left = x ? x->custom : std::string();
    const std::string right = y ? y->custom : std::string();
    return compare(left, right);
  });
}
