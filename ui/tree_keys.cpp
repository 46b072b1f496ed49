// The keyboard of script trees (see tree_keys.h).
#include "ui/tree_keys.h"

#include <plat/treeview.h>

#include "ui/control_notify.h"
#include "ui/keyboard_input.h"
#include "ui/tree_expand.h"
#include "ui/tree_items.h"
#include "ui/window_helpers.h"

namespace {

constexpr WPARAM kKeyAdd = 0x6B;       // VK_ADD
constexpr WPARAM kKeySubtract = 0x6D;  // VK_SUBTRACT
// Bound of the visibility step's scrolling (each step moves one line).
constexpr int kMaxScrollSteps = 100000;

HTREEITEM TreeNext(HWND tree, HTREEITEM from, UINT code) {
  return reinterpret_cast<HTREEITEM>(SendMessageA(tree, TVM_GETNEXTITEM, code, reinterpret_cast<LPARAM>(from)));
}

HTREEITEM Selection(HWND tree) { return TreeNext(tree, nullptr, TVGN_CARET); }

void SelectItem(HWND tree, HTREEITEM item) {
  if (item) TreeSelectItemBy(tree, item, TVC_BYKEYBOARD);
}

TreeViewItem* KeyRecordOf(HWND tree, HTREEITEM item) {
  auto* record = static_cast<TreeViewItem*>(TreeViewGetItemData(item, tree));
  return IsTreeViewItemRecord(record) ? record : nullptr;
}

// The hidden root and the spacer are never meant to be selected.
bool NotSelectable(HWND tree, HTREEITEM item) {
  const TreeViewItem* record = KeyRecordOf(tree, item);
  return record != nullptr && (record->isRoot != 0 || record->isSpacer != 0);
}

// A key press of the tree's own: a key-down and a key-up posted to the tree.
void PostKeyPress(HWND tree, WPARAM key) {
  const LPARAM scan = static_cast<LPARAM>(MapVirtualKeyA(static_cast<UINT>(key), 0) & 0xFF) << 16;
  PostMessageA(tree, WM_KEYDOWN, key, scan | 1);
  PostMessageA(tree, WM_KEYUP, key, scan | 1 | static_cast<LPARAM>(0xC0000000u));
}

bool ItemRow(HWND tree, HTREEITEM item, RECT* row) {
  *row = RECT{};
  *reinterpret_cast<HTREEITEM*>(row) = item;
  return SendMessageA(tree, TVM_GETITEMRECT, FALSE, reinterpret_cast<LPARAM>(row)) != 0;
}

// Scrolls line by line until the selected item's row lies in the client
// area, or the row stops moving.
void KeepSelectionInView(HWND tree) {
  RECT client{};
  GetClientRect(tree, &client);
  RECT last{1, 1, -1, -1};
  for (int step = 0; step < kMaxScrollSteps; ++step) {
    RECT row{};
    HTREEITEM selected = Selection(tree);
    if (!selected || !ItemRow(tree, selected, &row)) return;
    if (row.top == last.top && row.bottom == last.bottom && step > 0) return;
    last = row;
    if (row.top < client.top) {
      SendMessageA(tree, WM_VSCROLL, SB_LINEUP, 0);
    } else if (row.bottom > client.bottom) {
      SendMessageA(tree, WM_VSCROLL, SB_LINEDOWN, 0);
    } else {
      return;
    }
  }
}

}  // namespace

bool IsTreeKeyMessage(UINT msg) {
  return msg == WM_KEYDOWN || msg == WM_KEYUP || msg == WM_CHAR || msg == WM_SYSKEYDOWN || msg == WM_SYSCHAR ||
         msg == WM_PASTE;
}

LRESULT TreeKeyHandler(ControlEventSink* sink, HWND tree, WNDPROC previous, UINT msg, WPARAM wParam,
                       LPARAM lParam) {
  if (WindowKeyboardInput(tree, previous, msg, wParam, lParam) == 0) return 0;
  if (msg != WM_KEYDOWN) return 0;
  const HTREEITEM before = Selection(tree);
  switch (wParam) {
    case VK_HOME:
      SelectItem(tree, TreeNext(tree, static_cast<HTREEITEM>(GetPropA(tree, kTreeRootProp)), TVGN_CHILD));
      break;
    case VK_END:
      if (HTREEITEM spacer = static_cast<HTREEITEM>(GetPropA(tree, kTreeSpacerProp)))
        SelectItem(tree, TreeNext(tree, spacer, TVGN_PREVIOUSVISIBLE));
      break;
    case VK_UP:
    case VK_DOWN: {
      if (!before) {
        PostKeyPress(tree, wParam == VK_UP ? VK_END : VK_HOME);
        break;
      }
      HTREEITEM to = TreeNext(tree, before, wParam == VK_UP ? TVGN_PREVIOUSVISIBLE : TVGN_NEXTVISIBLE);
      // The hidden root and the spacer never take the selection: at either
      // end the selection stays.
      if (!NotSelectable(tree, to)) SelectItem(tree, to);
      break;
    }
    case VK_RIGHT:
    case kKeyAdd:
      if (before) TreeExpandItem(sink, tree, before, TVE_EXPAND);
      return 0;
    case VK_LEFT:
    case kKeySubtract:
      if (before) TreeExpandItem(sink, tree, before, TVE_COLLAPSE);
      return 0;
    case VK_PRIOR:
    case VK_NEXT:
      if (previous) CallWindowProcA(previous, tree, msg, wParam, lParam);
      if (Selection(tree) == before) PostKeyPress(tree, wParam == VK_PRIOR ? VK_HOME : VK_END);
      break;
    default:
      break;
  }
  KeepSelectionInView(tree);
  return 0;
}
