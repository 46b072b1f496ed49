// The item store of the tree-view control.
#include <plat/crt.h>
#include <plat/treeview.h>

#include <algorithm>
#include <unordered_set>

namespace plat {

namespace {

// Keeps tree items in a map by id and links them by id, with 0 for none: parent, first and last
// child, next and previous sibling. Top-level items have parent 0, and firstTop_ and lastTop_ hold
// the ends of their chain. Insert, Delete and SortChildren maintain these links, Related and
// VisibleLines walk them, and Expand sets the state that decides which items are visible. Notices
// and compares run in mid-operation and may change the store, so the code looks ids up again
// afterwards. Callers can name the top level as kTreeItemRoot, which becomes 0 here.
DWORD TopOrItem(DWORD id) { return id == kTreeItemRoot ? 0 : id; }

}  // namespace

// Bottom-up merge sort: runs of width 1, 2, 4 and so on are merged in pairs. The indexes stay
// within lo, mid and hi whatever the callback answers, so an inconsistent compare gives an odd
// order but no out-of-range access. Despite its name, less is three-way: a negative result puts
// its first argument first. Ties take the left item, which keeps the sort stable.
void MergeSortIds(std::vector<DWORD>* ids, const std::function<int(DWORD, DWORD)>& less) {
  std::vector<DWORD>& items = *ids;
  std::vector<DWORD> scratch(items.size());
  for (size_t width = 1; width < items.size(); width *= 2) {
    for (size_t lo = 0; lo < items.size(); lo += 2 * width) {
      // Both bounds are clamped for a short tail: with 5 ids and width 1, lo = 4 gives mid = hi =
      // 5, and the lone id is just copied.
      const size_t mid = std::min(lo + width, items.size());
      const size_t hi = std::min(lo + 2 * width, items.size());
      size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) scratch[k++] = less(items[j], items[i]) < 0 ? items[j++] : items[i++];
      while (i < mid) scratch[k++] = items[i++];
      while (j < hi) scratch[k++] = items[j++];
    }
    items.swap(scratch);
  }
}

DWORD TreeItemStore::NewId() {
  for (;;) {
    const DWORD id = nextId_;
    // Wraps to 1 before reaching kTreeItemRoot, so neither 0 nor that marker comes out of the
    // step. After a wrap, old ids may still be in use, hence the lookup below.
    nextId_ = nextId_ + 1 >= kTreeItemRoot ? 1 : nextId_ + 1;
    if (!items_.count(id)) return id;
  }
}

// Returns a reference so that callers can rewrite the head of the chain, for the top level and for
// a parent alike. An unknown nonzero parent makes at() throw, so check it first.
DWORD& TreeItemStore::FirstChildOf(DWORD parent) { return parent ? items_.at(parent).firstChild : firstTop_; }

DWORD& TreeItemStore::LastChildOf(DWORD parent) { return parent ? items_.at(parent).lastChild : lastTop_; }

DWORD TreeItemStore::LastChild(DWORD parent) const { return parent ? items_.at(parent).lastChild : lastTop_; }

// Puts the item after previous, or at the front when previous is 0. The caller must ensure that
// previous is a child of parent.
void TreeItemStore::Link(DWORD id, DWORD parent, DWORD previous) {
  Item& item = items_.at(id);
  item.parent = parent;
  item.previous = previous;
  DWORD& first = FirstChildOf(parent);
  if (previous) {
    Item& before = items_.at(previous);
    item.next = before.next;
    before.next = id;
  } else {
    item.next = first;
    first = id;
  }
  // Either the following sibling or the parent's tail must now point back at the new item; missing
  // this would break backward walks or later appends.
  if (item.next)
    items_.at(item.next).previous = id;
  else
    LastChildOf(parent) = id;
}

// Takes the item out of its sibling chain, moving the parent's first or last link when it stood at
// an end. Its own parent and child links are left as they were.
void TreeItemStore::Unlink(DWORD id) {
  Item& item = items_.at(id);
  if (item.previous)
    items_.at(item.previous).next = item.next;
  else
    FirstChildOf(item.parent) = item.next;
  if (item.next)
    items_.at(item.next).previous = item.previous;
  else
    LastChildOf(item.parent) = item.previous;
  item.next = item.previous = 0;
}

// Returns the new id, or 0 if the parent is unknown or after is not one of its children. The
// checks come before NewId, so a refused call leaves the store unchanged.
DWORD TreeItemStore::Insert(DWORD parent, DWORD after, const std::string& text, LPARAM param, int height) {
  parent = TopOrItem(parent);
  if (parent && !items_.count(parent)) return 0;
  DWORD previous = 0;
  if (after == kTreeItemFirst) {
    previous = 0;
  } else if (after == kTreeItemLast || after == kTreeItemRoot || after == 0) {
    previous = LastChild(parent);
  } else if (after == kTreeItemSort) {
    // Stops at the first sibling with greater text, so the place is right only if the siblings are
    // already sorted. With "apple" and "cherry" present, "Banana" stops at "cherry" and goes after
    // "apple"; an equal text goes after its equals.
    for (DWORD c = FirstChildOf(parent); c; c = items_.at(c).next) {
      if (lstrcmpiA(items_.at(c).text.c_str(), text.c_str()) > 0) break;
      previous = c;
    }
  } else {
    const Item* sibling = Find(after);
    if (!sibling || sibling->parent != parent) return 0;
    previous = after;
  }
  const DWORD id = NewId();
  Item& item = items_[id];
  item.text = text;
  item.param = param;
  item.height = height > 0 ? height : 1;
  Link(id, parent, previous);
  return id;
}

// Deletes the subtree depth first, so children are reported before their parent. The loops read
// the first link afresh each time, because every deletion changes it.
bool TreeItemStore::Delete(DWORD id, const DeleteNotice& notice) {
  if (id == kTreeItemRoot) {
    while (firstTop_) Delete(firstTop_, notice);
    return true;
  }
  if (!items_.count(id)) return false;
  // Each item leaves the store before its notice, so a notice that reads
  // the store no longer finds it.
  while (DWORD child = items_.at(id).firstChild) Delete(child, notice);
  Unlink(id);
  // The notice needs the parameter, and erase destroys the item, so it is copied out first.
  const LPARAM param = items_.at(id).param;
  items_.erase(id);
  if (notice) notice(id, param);
  return true;
}

const TreeItemStore::Item* TreeItemStore::Find(DWORD id) const {
  auto it = items_.find(id);
  return it == items_.end() ? nullptr : &it->second;
}

TreeItemStore::Item* TreeItemStore::Find(DWORD id) {
  auto it = items_.find(id);
  return it == items_.end() ? nullptr : &it->second;
}

// Counts direct children, or all descendants when recursive. An unknown id gives 0, the same as an
// item without children.
std::size_t TreeItemStore::ChildCount(DWORD id, bool recursive) const {
  id = TopOrItem(id);
  if (id && !items_.count(id)) return 0;
  std::size_t count = 0;
  for (DWORD c = id ? items_.at(id).firstChild : firstTop_; c; c = items_.at(c).next) {
    ++count;
    if (recursive) count += ChildCount(c, true);
  }
  return count;
}

// Follows last children down for as long as the item is expanded and has any, ending on the lowest
// line shown for this subtree.
DWORD TreeItemStore::LastVisibleDescendant(DWORD id) const {
  for (;;) {
    const Item& item = items_.at(id);
    if (!(item.state & kTreeItemExpanded) || !item.firstChild) return id;
    id = LastChild(id);
  }
}

DWORD TreeItemStore::Related(DWORD id, TreeRelation relation) const {
  if (relation == TreeRelation::Root) return firstTop_;
  const Item* item = Find(id);
  if (!item) return 0;
  switch (relation) {
    case TreeRelation::Next:
      return item->next;
    case TreeRelation::Previous:
      return item->previous;
    case TreeRelation::Parent:
      return item->parent;
    case TreeRelation::Child:
      return item->firstChild;
    case TreeRelation::NextVisible: {
      if ((item->state & kTreeItemExpanded) && item->firstChild) return item->firstChild;
      // With no open children, climbs until some ancestor has a next sibling. If A holds only A1
      // and B follows A, then A1 has no next, A does, and the answer is B.
      for (const Item* at = item; at; at = at->parent ? Find(at->parent) : nullptr)
        if (at->next) return at->next;
      return 0;
    }
    case TreeRelation::PreviousVisible:
      // The line above is the deepest open end of the previous sibling. A first child has its
      // parent above it, and the first top-level item gets 0.
      if (item->previous) return LastVisibleDescendant(item->previous);
      return item->parent;
    default:
      return 0;
  }
}

// The low two bits of request choose the action, and kTreeCollapseReset counts only together with
// a collapse. Expanding also sets kTreeItemExpandedOnce, which a plain collapse leaves set.
bool TreeItemStore::Expand(DWORD id, UINT request, const DeleteNotice& notice) {
  Item* item = Find(id);
  if (!item) return false;
  const bool reset = (request & kTreeCollapseReset) != 0;
  switch (request & 0x3) {
    case kTreeCollapse:
      item->state &= ~kTreeItemExpanded;
      break;
    case kTreeExpand:
      item->state |= kTreeItemExpanded | kTreeItemExpandedOnce;
      break;
    case kTreeToggle:
      item->state ^= kTreeItemExpanded;
      if (item->state & kTreeItemExpanded) item->state |= kTreeItemExpandedOnce;
      break;
    default:
      return false;
  }
  // Reset forgets the earlier expansion and deletes the children. The item is looked up in every
  // round because a notice may have deleted it, which would leave the pointer above dangling.
  if (reset && (request & 0x3) == kTreeCollapse) {
    item->state &= ~kTreeItemExpandedOnce;
    while (DWORD child = Find(id) ? Find(id)->firstChild : 0) Delete(child, notice);
  }
  return true;
}

bool TreeItemStore::SortChildren(DWORD parent, bool recursive, const std::function<int(LPARAM, LPARAM)>& compare) {
  parent = TopOrItem(parent);
  if (parent && !items_.count(parent)) return false;
  // The sort works on a copy of the ids, so a compare that inserts or deletes items cannot disturb
  // the walk.
  std::vector<DWORD> snapshot;
  for (DWORD c = FirstChildOf(parent); c; c = items_.at(c).next) snapshot.push_back(c);
  const std::unordered_set<DWORD> before(snapshot.begin(), snapshot.end());
  // The compare sees the parameters as they were when the sort began, so an
  // item deleted meanwhile still compares as before and the order stays whole.
  std::unordered_map<DWORD, LPARAM> params;
  for (DWORD id : snapshot) params[id] = items_.at(id).param;
  MergeSortIds(&snapshot, [&](DWORD a, DWORD b) { return compare(params[a], params[b]); });
  if (parent && !items_.count(parent)) return false;  // the compare removed the parent
  // Children added during the sort stay, after the sorted ones.
  std::vector<DWORD> order;
  for (DWORD id : snapshot)
    if (const Item* item = Find(id); item && item->parent == parent) order.push_back(id);
  // This walk needs the live next links, so it must finish before the rebuild below overwrites
  // them.
  for (DWORD c = FirstChildOf(parent); c; c = items_.at(c).next)
    if (!before.count(c)) order.push_back(c);
  // Both ends are cleared first, so they stay 0 if the compare deleted every child.
  FirstChildOf(parent) = 0;
  LastChildOf(parent) = 0;
  DWORD previous = 0;
  for (DWORD id : order) {
    Item& item = items_.at(id);
    item.next = 0;
    item.previous = previous;
    if (previous)
      items_.at(previous).next = id;
    else
      FirstChildOf(parent) = id;
    previous = id;
  }
  LastChildOf(parent) = previous;
  // Runs after this level is fully linked. A compare in a deeper sort may delete a later sibling,
  // so each id is checked again.
  if (recursive)
    for (DWORD id : order)
      if (items_.count(id)) SortChildren(id, true, compare);
  return true;
}

// Lists ids from top to bottom as displayed; children of collapsed items are left out.
std::vector<DWORD> TreeItemStore::VisibleLines() const {
  std::vector<DWORD> lines;
  for (DWORD id = firstTop_; id; id = Related(id, TreeRelation::NextVisible)) lines.push_back(id);
  return lines;
}

}  // namespace plat
