// The mouse of script trees, handled before the control sees it: which
// part of which item is under the pointer (button, image or text, by the
// item's indentation level), selection, toggles through the expand
// operation, the click, double-click and context-menu events, and the
// begin-drag notice of an item dragged by its image or text.
#pragma once
#include <plat/treeview.h>
#include <plat/types.h>
#include <plat/user.h>

class ControlEventSink;

enum class TreeHitPart { None, Button, Image, Text };

struct TreeHit {
  HTREEITEM item = nullptr;  // null when no part was hit
  TreeHitPart part = TreeHitPart::None;
  RECT line{};  // the item's line in control coordinates (the text's links are placed in it)
};

// Indentation level of an item: 0 below the hidden root (or at the top
// level); else its indent flag plus its parent's level.
int TreeIndentLevel(HWND tree, HTREEITEM item);

// Only items with a record that are neither the hidden root nor the spacer
// have parts.
TreeHit TreeHitTest(HWND tree, POINT point);

// The router's handler for the tree's mouse messages; non-client button
// messages go to the previous procedure unchanged, other messages not
// handled answer 0 without reaching the control.
LRESULT TreeMouseHandler(ControlEventSink* sink, UINT msg, HWND tree, WNDPROC previous, WPARAM wParam,
                         LPARAM lParam);
