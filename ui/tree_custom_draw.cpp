// Custom drawing of script trees (see tree_custom_draw.h).
#include "ui/tree_custom_draw.h"

#include <cstring>
#include <string>

#include "ui/tree_expand.h"
#include "ui/tree_list_words.h"
#include "ui/tree_mouse.h"
#include "ui/tree_view_object.h"
#include "ui/window_helpers.h"

namespace {

HTREEITEM NextOf(HWND tree, HTREEITEM item, UINT code) {
  return reinterpret_cast<HTREEITEM>(SendMessageA(tree, TVM_GETNEXTITEM, code, reinterpret_cast<LPARAM>(item)));
}

// The item data goes through the record check before any field is read, so an item with no live
// record comes out as null and callers test for that.
TreeViewItem* LineRecord(HWND tree, HTREEITEM item) {
  auto* record = static_cast<TreeViewItem*>(TreeViewGetItemData(item, tree));
  return IsTreeViewItemRecord(record) ? record : nullptr;
}

// A failed read answers 0, which callers see as neither selected nor expanded.
UINT StateOf(HWND tree, HTREEITEM item) {
  TVITEMEXA it{};
  it.mask = TVIF_HANDLE | TVIF_STATE;
  it.hItem = item;
  it.stateMask = TVIS_SELECTED | TVIS_EXPANDED;
  if (!SendMessageA(tree, TVM_GETITEMA, 0, reinterpret_cast<LPARAM>(&it))) return 0;
  return it.state;
}

// The control's own selected bit and the record's group flag count equally, so several items can
// read as selected at once.
bool Selected(HWND tree, HTREEITEM item) {
  const TreeViewItem* record = LineRecord(tree, item);
  return (StateOf(tree, item) & TVIS_SELECTED) != 0 || (record != nullptr && record->groupSelected != 0);
}

bool LineOf(HWND tree, HTREEITEM item, RECT* line) {
  // TVM_GETITEMRECT expects the item handle in the first bytes of the very rectangle it fills, so
  // the handle must be copied in before each call. FALSE asks for the whole line, not just the
  // text.
  std::memcpy(line, &item, sizeof item);
  return SendMessageA(tree, TVM_GETITEMRECT, FALSE, reinterpret_cast<LPARAM>(line)) != 0;
}

}  // namespace

bool TreeVerticalBarShown(HWND tree) {
  if (tree == nullptr || !IsWindow(tree)) return false;
  // A scroll position above zero already proves that content lies outside the view, so nothing
  // needs measuring.
  if (GetScrollPos(tree, SB_VERT) > 0) return true;
  RECT client{};
  GetClientRect(tree, &client);
  // The last line of the tree is its spacer when it has one.
  HTREEITEM last = static_cast<HTREEITEM>(GetPropA(tree, kTreeSpacerProp));
  // Without a spacer the walk starts at the first visible item and keeps the last one reached.
  if (last == nullptr) {
    for (HTREEITEM at = NextOf(tree, nullptr, TVGN_FIRSTVISIBLE); at != nullptr; at = NextOf(tree, at, TVGN_NEXTVISIBLE))
      last = at;
  }
  RECT line{};
  // With a client bottom of 300, a last line ending at 320 answers true and one ending at exactly
  // 300 answers false. An empty tree or an unreadable line also answers false.
  return last != nullptr && LineOf(tree, last, &line) && line.bottom > client.bottom;
}

// On false, *out is left as it was. On success out->text points into the caller's buffer, so that
// buffer must outlive every use of *out.
bool TreeDescribeLine(HWND tree, HTREEITEM item, const RECT& line, TreePaintItem* out, char* text, int textSize) {
  TreeViewItem* record = LineRecord(tree, item);
  if (record == nullptr || out == nullptr) return false;
  TVITEMEXA it{};
  it.mask = TVIF_HANDLE | TVIF_STATE | TVIF_TEXT;
  it.hItem = item;
  it.stateMask = TVIS_SELECTED | TVIS_EXPANDED;
  it.pszText = text;
  it.cchTextMax = textSize;
  if (textSize > 0) text[0] = '\0';
  if (!SendMessageA(tree, TVM_GETITEMA, 0, reinterpret_cast<LPARAM>(&it))) return false;
  *out = TreePaintItem{};
  out->record = record;
  out->text = text;
  out->line = line;
  out->level = TreeIndentLevel(tree, item);
  out->verticalScrollBar = TreeVerticalBarShown(tree);
  TreeLineState& state = out->state;
  state.selected = (it.state & TVIS_SELECTED) != 0 || record->groupSelected != 0;
  state.expanded = (it.state & TVIS_EXPANDED) != 0;
  const HTREEITEM firstChild = NextOf(tree, item, TVGN_CHILD);
  // The record's fixed answer wins over the real children; only the automatic setting looks for a
  // first child.
  if (record->children == kTreeChildrenAlways) out->hasChildren = true;
  else if (record->children == kTreeChildrenNever) out->hasChildren = false;
  else out->hasChildren = firstChild != nullptr;
  if (record->isParent && firstChild != nullptr) {
    state.firstChildHasRecord = LineRecord(tree, firstChild) != nullptr;
    state.firstChildSelected = state.firstChildHasRecord && Selected(tree, firstChild);
  } else if (record->isParent) {
    // The flag starts out true in TreeLineState, so a parent item without children must clear it,
    // or TreeLineFills would treat an expanded one as having a usable first child.
    state.firstChildHasRecord = false;
  }
  if (record->isChild) {
    // The nearest parent item above the child, climbing through child items.
    for (HTREEITEM at = NextOf(tree, item, TVGN_PARENT); at != nullptr; at = NextOf(tree, at, TVGN_PARENT)) {
      const TreeViewItem* r = LineRecord(tree, at);
      // An ordinary item, a header or an item without a record ends the climb, and parentSelected
      // stays false.
      if (r == nullptr || !(r->isParent || r->isChild)) break;
      if (r->isParent) {
        state.parentSelected = Selected(tree, at);
        break;
      }
    }
  }
  return true;
}

LRESULT TreeCustomDraw(HWND tree, NMTVCUSTOMDRAW* draw) {
  if (draw == nullptr) return CDRF_SKIPDEFAULT;
  const DWORD stage = draw->nmcd.dwDrawStage;
  if (stage == CDDS_PREPAINT)
    return GetPropA(tree, "PAINT:DISABLED") != nullptr ? CDRF_SKIPDEFAULT : CDRF_NOTIFYITEMDRAW;
  // Every line is painted in the item stage, so the other stages have nothing left to do.
  if (stage != CDDS_ITEMPREPAINT) return CDRF_SKIPDEFAULT;
  TreeViewBehaviorLink* link = TreeViewBehaviorOf(tree);
  if (link == nullptr) return CDRF_SKIPDEFAULT;
  const HTREEITEM item = plat::TreeItemHandle(static_cast<DWORD>(draw->nmcd.dwItemSpec));
  // The extra byte is for the terminator. The painted line points into this string, so it has to
  // live until PaintLine returns.
  std::string text(kTreePaintTextMax + 1, '\0');
  TreePaintItem line;
  if (!TreeDescribeLine(tree, item, draw->nmcd.rc, &line, text.data(), static_cast<int>(text.size()))) return CDRF_SKIPDEFAULT;
  RECT client{};
  GetClientRect(tree, &client);
  link->PaintLine(draw->nmcd.hdc, client, line);
  return CDRF_SKIPDEFAULT;
}
