/*
 * Opens and closes tree items and keeps the tree's layout in step with the result. TreeExpandItem
 * reads the item's state and record, lets script cancel, sends the control its expand message,
 * then reads the item again before telling script. Afterwards it resizes the spacer and may scroll
 * the new children into view. The root, the spacer and the feeding mark are window properties of
 * the tree, so these functions share state through the window and hold none of their own.
 */
#include "ui/tree_expand.h"

#include <cstring>

#include <plat/user.h>

#include <algorithm>

#include "core/variant.h"
#include "script/return_data.h"
#include "ui/control_notify.h"
#include "ui/tree_items.h"
#include "ui/window_helpers.h"

namespace {

struct ItemFacts {
  UINT state = 0;
  int integral = 1;
  const TreeViewItem* record = nullptr;
};

// True means the control knows the item; facts->record can still be null when the item data is no
// live record. On false, *facts keeps its old values.
bool ReadItem(HWND tree, HTREEITEM item, ItemFacts* facts) {
  TVITEMEXA it{};
  it.mask = TVIF_PARAM | TVIF_STATE | TVIF_INTEGRAL;
  it.hItem = item;
  it.stateMask = TVIS_EXPANDED | TVIS_EXPANDEDONCE;
  if (!SendMessageA(tree, TVM_GETITEMA, 0, reinterpret_cast<LPARAM>(&it))) return false;
  auto* record = reinterpret_cast<const TreeViewItem*>(it.lParam);
  facts->state = it.state;
  facts->integral = it.iIntegral;
  facts->record = IsTreeViewItemRecord(record) ? record : nullptr;
  return true;
}

void ItemData(JSARRAY* data, HTREEITEM item, const TreeViewItem* record) {
  QORArgListAddUInt(data, plat::TreeItemId(item), QORARG_END);
  QORArgListAddString(data, record != nullptr ? record->custom.c_str() : "");
}

// True when the handler answered a value that reads true.
bool AnsweredTrue(ControlEventSink* sink, HWND tree, const WCHAR* event, JSARRAY* data) {
  // The result is cleared whatever the answer was, since a handler may return a string or object
  // that has to be released.
  VARIANT result;
  VariantInit(&result);
  const bool yes = sink->FireSync(tree, event, data, &result) && VariantToBool(result);
  VariantClear(&result);
  return yes;
}

HTREEITEM Next(HWND tree, UINT code, HTREEITEM item) {
  return reinterpret_cast<HTREEITEM>(SendMessageA(tree, TVM_GETNEXTITEM, code, reinterpret_cast<LPARAM>(item)));
}

}  // namespace

void TreeResizeSpacer(HWND tree) {
  auto root = reinterpret_cast<HTREEITEM>(GetPropA(tree, kTreeRootProp));
  auto spacer = reinterpret_cast<HTREEITEM>(GetPropA(tree, kTreeSpacerProp));
  if (root == nullptr || spacer == nullptr) return;
  int tallest = 0;
  TreeViewMeasureExpanded(tree, root, &tallest);
  TVITEMEXA it{};
  it.mask = TVIF_INTEGRAL;
  it.hItem = spacer;
  // Item height is counted in multiples of the standard line height. A tallest item of 3 gives a
  // spacer of 6, and a measurement of 0 still gives the minimum of 1.
  it.iIntegral = std::max(1, 2 * tallest);
  SendMessageA(tree, TVM_SETITEMA, 0, reinterpret_cast<LPARAM>(&it));
}

bool TreeViewScrollToLastChild(HWND tree, HTREEITEM item) {
  ItemFacts facts;
  if (item == nullptr || !ReadItem(tree, item, &facts) || !(facts.state & TVIS_EXPANDED)) return false;
  RECT client{};
  GetClientRect(tree, &client);
  int below = 0;
  // Counting finishes before any scrolling, and the scrolls are posted instead of sent, so
  // positions do not shift during the loop. Two children with a positive position give two
  // line-down messages.
  for (HTREEITEM c = Next(tree, TVGN_CHILD, item); c != nullptr; c = Next(tree, TVGN_NEXT, c)) {
    if (TreeViewItemPosition(c, tree, &client) > 0) ++below;
  }
  for (int i = 0; i < below; ++i) PostMessageA(tree, WM_VSCROLL, SB_LINEDOWN, 0);
  return true;
}

LRESULT TreeExpandItem(ControlEventSink* sink, HWND tree, HTREEITEM item, UINT action) {
  ItemFacts before;
  if (item == nullptr || !ReadItem(tree, item, &before) || before.record == nullptr) return 0;
  const bool wasExpanded = (before.state & TVIS_EXPANDED) != 0;
  UINT kind = action & TVE_TOGGLE;
  // TVE_TOGGLE (3) is the collapse (1) and expand (2) bits together, so it doubles as the mask.
  // Toggling an expanded item gives kind 1; the partial and reset flags stay in the request.
  if (kind == TVE_TOGGLE) kind = wasExpanded ? TVE_COLLAPSE : TVE_EXPAND;
  const UINT request = (action & ~TVE_TOGGLE) | kind;
  const bool plain = (action & (TVE_EXPANDPARTIAL | TVE_COLLAPSERESET)) == 0;
  const bool events = sink != nullptr && GetPropA(tree, kTreeFeedingProp) == nullptr;

  if (events && plain) {
    JSARRAY data;
    ItemData(&data, item, before.record);
    bool cancelled = false;
    // Closing an item that is already closed asks nothing, while an expand request asks even when
    // the item is open.
    if (kind == TVE_COLLAPSE && wasExpanded) {
      cancelled = AnsweredTrue(sink, tree, u"onitembeforecollapse", &data);
    } else if (kind == TVE_EXPAND) {
      // The extra argument is true until the item has been expanded once, so script can fill in
      // children on the first opening.
      QORArgListAddBool(&data, (before.state & TVIS_EXPANDEDONCE) == 0, QORARG_END);
      cancelled = AnsweredTrue(sink, tree, u"onitembeforeexpand", &data);
    }
    // Leaving before the control is told means a cancelled request changes neither the spacer nor
    // the scroll position.
    if (cancelled) return 0;
  }

  const LRESULT answer = SendMessageA(tree, TVM_EXPAND, request, reinterpret_cast<LPARAM>(item));
  ItemFacts after;
  // The item is read afresh because the handler or the expansion may have changed it; if it can no
  // longer be read, no event follows.
  if (events && plain && ReadItem(tree, item, &after)) {
    JSARRAY data;
    ItemData(&data, item, after.record);
    VARIANT ignored;
    VariantInit(&ignored);
    if (kind == TVE_COLLAPSE && !(after.state & TVIS_EXPANDED))
      sink->FireSync(tree, u"onitemaftercollapse", &data, &ignored);
    else if (kind == TVE_EXPAND)
      sink->FireSync(tree, u"onitemafterexpand", &data, &ignored);
    VariantClear(&ignored);
  }
  TreeResizeSpacer(tree);
  // An opened parent whose children are child items shows its last child.
  if (GetPropA(tree, kTreeFeedingProp) == nullptr) {
    // The state is read once more, since the event just fired can have closed the item or replaced
    // its children.
    ItemFacts now;
    ItemFacts first;
    HTREEITEM child = Next(tree, TVGN_CHILD, item);
    if (ReadItem(tree, item, &now) && (now.state & TVIS_EXPANDED) && child != nullptr && ReadItem(tree, child, &first) &&
        first.record != nullptr && first.record->isChild)
      TreeViewScrollToLastChild(tree, item);
  }
  return answer;
}
