// The item store of the tree-view control: items named by 32-bit ids that
// stay unique within the control, their order, texts, parameters, states and
// pixel heights; insertion at the first, last or sorted place or after a
// sibling, deletion of whole subtrees with one notice per item, expansion,
// the item relations and the order of visible lines.
#pragma once
#include <plat/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace plat {

// Sorts ids with a bottom-up merge: every id is moved exactly once per pass
// whatever the compare answers (negative: the first goes before the second),
// so an inconsistent compare (script's) still gives a permutation.
void MergeSortIds(std::vector<DWORD>* ids, const std::function<int(DWORD, DWORD)>& less);

// Special item numbers of insertion and deletion.
constexpr DWORD kTreeItemRoot = 0xFFFF0000u;   // the top level / every item
constexpr DWORD kTreeItemFirst = 0xFFFF0001u;
constexpr DWORD kTreeItemLast = 0xFFFF0002u;
constexpr DWORD kTreeItemSort = 0xFFFF0003u;

// Item state bits.
constexpr UINT kTreeItemSelected = 0x0002;
constexpr UINT kTreeItemExpanded = 0x0020;
constexpr UINT kTreeItemExpandedOnce = 0x0040;

// Expansion requests.
constexpr UINT kTreeCollapse = 0x1;
constexpr UINT kTreeExpand = 0x2;
constexpr UINT kTreeToggle = 0x3;
constexpr UINT kTreeCollapseReset = 0x8000;

enum class TreeRelation { Root, Next, Previous, Parent, Child, NextVisible, PreviousVisible };

class TreeItemStore {
 public:
  struct Item {
    DWORD parent = 0;  // 0 at the top level
    DWORD firstChild = 0;
    DWORD next = 0;
    DWORD previous = 0;
    std::string text;
    LPARAM param = 0;
    UINT state = 0;
    int height = 1;  // pixels
  };
  using DeleteNotice = std::function<void(DWORD id, LPARAM param)>;

  TreeItemStore() = default;
  TreeItemStore(const TreeItemStore&) = delete;
  TreeItemStore& operator=(const TreeItemStore&) = delete;

  // Inserts below parent (kTreeItemRoot or 0: the top level) at first, last,
  // the sorted place (texts compared without case) or after a sibling of
  // that parent. 0 when the parent or the sibling does not exist.
  DWORD Insert(DWORD parent, DWORD after, const std::string& text, LPARAM param, int height);
  // Deletes the item with its subtree (kTreeItemRoot: every item), calling
  // the notice once per item, children before their parent. False for an
  // unknown item.
  bool Delete(DWORD id, const DeleteNotice& notice);

  const Item* Find(DWORD id) const;
  Item* Find(DWORD id);
  std::size_t Count() const { return items_.size(); }
  // Children of the item (kTreeItemRoot: the top level), or all descendants.
  std::size_t ChildCount(DWORD id, bool recursive) const;
  // The related item, 0 when there is none. Root answers the first top-level
  // item; the visible relations follow expanded items only.
  DWORD Related(DWORD id, TreeRelation relation) const;
  // Expands, collapses or toggles; a collapse with reset also clears the
  // expanded-once state and deletes the children. True when the item
  // exists and the request is known.
  bool Expand(DWORD id, UINT request, const DeleteNotice& notice);
  // Sorts the children (kTreeItemRoot: the top level; recursive: every
  // subtree too) by compare on their parameters. The compare may change the
  // store: the order is worked out on a snapshot, items deleted meanwhile are
  // skipped and children added meanwhile keep their place after the others.
  bool SortChildren(DWORD parent, bool recursive, const std::function<int(LPARAM, LPARAM)>& compare);
  // Items in line order: top level first, children of expanded items after
  // their parent.
  std::vector<DWORD> VisibleLines() const;

 private:
  DWORD NewId();
  void Link(DWORD id, DWORD parent, DWORD previous);
  void Unlink(DWORD id);
  DWORD& FirstChildOf(DWORD parent);
  DWORD LastChild(DWORD parent) const;
  DWORD LastVisibleDescendant(DWORD id) const;

  std::unordered_map<DWORD, Item> items_;
  DWORD firstTop_ = 0;
  DWORD nextId_ = 1;
};

}  // namespace plat
