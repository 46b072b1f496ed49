// The custom-draw answers of script trees: every line is painted by the
// tree's behaviour (its styles, skin and images), never by the control.
#pragma once
#include <plat/treeview.h>
#include <plat/types.h>

#include "ui/tree_items.h"

// The answer to one NM_CUSTOMDRAW stage of a tree: before painting, every
// item is asked for (nothing at all while the tree carries "PAINT:DISABLED");
// before an item, the line is painted through the tree's behaviour; the
// control's own painting is always skipped.
LRESULT TreeCustomDraw(HWND tree, NMTVCUSTOMDRAW* draw);

// What the painter needs of one line: the item's record, text, level,
// selection and expansion, its children and the scroll bar. False for an
// item without a record. text receives the item's text.
bool TreeDescribeLine(HWND tree, HTREEITEM item, const RECT& line, TreePaintItem* out, char* text, int textSize);

// Whether the tree's content is taller than its client area or scrolled:
// what a system scroll bar would show itself for.
bool TreeVerticalBarShown(HWND tree);
