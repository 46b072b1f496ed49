// The container's share of painting a list row: the row's own font and
// colours before the control paints it, the skinned check box and the item
// image after it, and the font put back.
#pragma once
#include <plat/gdi.h>
#include <plat/types.h>
#include <plat/user.h>

#include <functional>

#include "ui/list_items.h"
#include "ui/skin/tree_paint.h"

// Before a row. For a live record: a font face creates the row's font
// (height -size, the record's weight and styles), selects it and keeps both
// fonts in the record; a non-zero colour replaces the row's. False for no
// valid record (the control paints the row alone).
bool ListRowBeforePaint(HDC dc, ListViewItem* record, COLORREF* textColor, COLORREF* textBackground);

struct ListRowAfter {
  RECT icon{};                 // the row's icon rectangle
  COLORREF background = 0;     // the control's background colour
  // Paints the check-box skin in its "selected" or "default" state set.
  std::function<void(HDC dc, const RECT& box, bool checked)> checkBox;
  // The strip of a record's image list; false when it has none.
  std::function<bool(IUnknown* list, TreeImageStrip* strip)> imageStrip;
};

// After a row: clears the icon rectangle, paints the check box (16 x 16 at
// its top-left) and the image frame (against its right edge, centred
// vertically, 2 pixels left and up), then selects the previous font back
// and deletes the row's font. False for no valid record.
bool ListRowAfterPaint(HDC dc, ListViewItem* record, const ListRowAfter& paint);
