// The expand operation of script trees, shared by the tree members, the
// mouse and the keyboard: script is asked before an item opens or closes
// and told afterwards (both silent while the tree is being fed), and the
// spacer below the last item is resized to twice the tallest visible item.
#pragma once
#include <plat/treeview.h>
#include <plat/types.h>

class ControlEventSink;

// Window properties of script trees.
constexpr char kTreeRootProp[] = "ITEM::ROOT";
constexpr char kTreeSpacerProp[] = "ITEM::DUMMY";
constexpr char kTreeFeedingProp[] = "TREEVIEW::FEEDING";

// action: TVE_COLLAPSE, TVE_EXPAND or TVE_TOGGLE, with TVE_EXPANDPARTIAL or
// TVE_COLLAPSERESET. The control's answer to the expansion, or 0 when the
// item (or its record) does not exist or script cancelled. sink may be null
// (no behaviour: no events).
LRESULT TreeExpandItem(ControlEventSink* sink, HWND tree, HTREEITEM item, UINT action);

// When the item is expanded, posts the control one line-down scroll for
// each child whose line cannot be read or ends below the client area, and
// answers true; false for an item that is not expanded.
bool TreeViewScrollToLastChild(HWND tree, HTREEITEM item);

// Sets the spacer's height to twice the tallest visible item below the
// hidden root (nothing without the two properties).
void TreeResizeSpacer(HWND tree);
