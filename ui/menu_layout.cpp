// Menu window geometry.
#include "ui/menu_layout.h"

#include <algorithm>

namespace {

// A negative setting other than "from content" caps the size at its magnitude.
LONG CapBySetting(LONG size, LONG setting) {
  // A setting of -200 cuts a size of 350 to 200 and leaves 150 alone.
  if (setting < 0 && setting != kMenuSizeFromContent) return std::min(size, -setting);
  return size;
}

// A negative border counts from the opposite edge.
LONG BorderWidth(LONG border, LONG extent) { return border < 0 ? extent + border : border; }

}  // namespace

LONG MenuIconColumn(DWORD flags) {
  if (flags & kMenuNoIconArea) return 0;
  return (flags & kMenuLargeIcon) ? 32 : 16;
}

LONG MenuMarkColumn(DWORD flags) { return (flags & kMenuNoMarkArea) ? 0 : 16; }

LONG MenuItemHeight(DWORD flags, LONG textHeight) {
  if (flags & kMenuSeparator) return kMenuSeparatorHeight;
  // A 16-pixel icon column with text 13 high gives 24; without an icon column, text 10 high gives
  // 18, raised to 20.
  return std::max<LONG>(std::max(MenuIconColumn(flags), textHeight) + 8, 20);
}

LONG MenuContentWidth(const MenuPlacementInput& input) {
  // Text 100 wide with both 16-pixel columns and a sub-menu item gives 100 + 16 + 16 + 24 + 16 =
  // 172.
  return input.widestText + input.iconColumn + input.markColumn + 24 + (input.anySubMenu ? 16 : 0);
}

// Works in coordinates relative to the work area: picks the side above or below, then the
// horizontal side, clamps, and only then returns to screen coordinates and divides the client
// area. The steps depend on that order, as each one uses the size left by the one before.
MenuPlacement MenuComputePlacement(const MenuPlacementInput& in) {
  MenuPlacement out;
  const LONG x0 = in.workArea.left, y0 = in.workArea.top;
  const LONG w = in.workArea.right - in.workArea.left, h = in.workArea.bottom - in.workArea.top;
  // Kept apart from height, which changes below, so that the final height can be compared with it
  // to decide on the scroll buttons.
  const LONG total = in.heightSetting > 0 ? in.heightSetting : in.totalHeight;
  LONG width = in.widthSetting > 0 ? in.widthSetting : MenuContentWidth(in);
  LONG height = total;
  LONG x = in.anchor.x - x0, y = in.anchor.y - y0;
  width = CapBySetting(width, in.widthSetting);
  height = CapBySetting(height, in.heightSetting);

  DWORD alignment = 8;
  width += BorderWidth(in.frame.left, 0) + BorderWidth(in.frame.right, 0);
  height += BorderWidth(in.frame.top, 0) + BorderWidth(in.frame.bottom, 0);
  const LONG parentTop = in.parentItem.top, parentBottom = in.parentItem.bottom;

  if ((in.placementFlags & 2) == 0 && y + height <= h) {
    // fits below
  } else if ((in.placementFlags & 2) == 0 && in.subMenu && y < total && (h - y >= total || h - y >= y)) {
    height = h - y;
  } else {
    if (in.subMenu) {
      // Only the parent item's height enters. For an item 20 high, y 500 and total 300, a menu bar
      // gives 180, so the menu ends 20 above the anchor; another parent gives 220, ending 20 below
      // it.
      y = in.parentIsMenuBar ? parentTop + y - parentBottom - total : parentBottom + y - parentTop - total;
    } else {
      y -= height;
    }
    alignment = 2;
  }

  DWORD state = in.stateFlags;
  // Once a menu is pushed left, bit 0 goes out in stateFlags, so a sub-menu that inherits it is
  // placed at the right edge even where it would fit.
  if (x + width > w || (state & 1)) {
    x = w - width;
    state |= 1;
    alignment |= 1;
  } else {
    alignment |= 4;
    state &= ~1u;
  }

  x = std::max<LONG>(x, 0);
  y = std::max<LONG>(y, 0);
  // An x above 0 means the menu already fits, so this catches just a menu wider than the work
  // area, which the clamp has moved to 0.
  if (width - x > w) {
    x = 0;
    width = w;
  }
  if (height - y > h) {
    y = 0;
    height = h;
  }
  x += x0;
  y += y0;
  // The borders were added after the first cap, so the limit is applied again to the outer size.
  width = CapBySetting(width, in.widthSetting);
  height = CapBySetting(height, in.heightSetting);
  out.arrowsShown = height < total;

  if (in.subMenu) {
    if (in.parentIsMenuBar) {
      if (alignment & 8) y -= 1;
      if (alignment & 2) y += 1;
    } else {
      if (alignment & 1) x += 1;
      if (alignment & 4) x -= 1;
    }
  }
  out.x = x;
  out.y = y;
  out.width = width;
  out.height = height;
  out.alignment = alignment;
  out.stateFlags = state;

  RECT c{0, 0, width, height};
  // Here the real extent is known: a left border of -5 in a width of 200 puts the content's left
  // edge at 195.
  c.left += BorderWidth(in.frame.left, width);
  c.top += BorderWidth(in.frame.top, height);
  c.right -= BorderWidth(in.frame.right, width);
  c.bottom -= BorderWidth(in.frame.bottom, height);
  c.top += in.frame.caption;
  out.content = c;
  const LONG cw = c.right - c.left;
  if (out.arrowsShown) {
    out.upButton = RECT{c.left, c.top, cw, kMenuScrollButtonHeight};
    // With content from 2 to 202, the up button starts at 2, the list at 18 with a height of 168,
    // and the down button at 186.
    out.list = RECT{c.left, c.top + kMenuScrollButtonHeight, cw, c.bottom - c.top - 2 * kMenuScrollButtonHeight};
    out.downButton = RECT{c.left, c.bottom - kMenuScrollButtonHeight, cw, kMenuScrollButtonHeight};
  } else {
    out.list = RECT{c.left, c.top, cw, c.bottom - c.top};
  }
  out.listWidth = cw;
  return out;
}

void MenuMeasureItems(MenuRecord* record, MenuTextMeasure measure, void* context, MenuPlacementInput* input) {
  // The totals start afresh, so one input can be measured again; the column widths keep their old
  // values when the record has no items.
  input->widestText = 0;
  input->totalHeight = 0;
  input->anySubMenu = false;
  for (auto& item : record->items) {
    if (item->flags & (kMenuSubMenu | kMenuCallback)) input->anySubMenu = true;
    input->iconColumn = MenuIconColumn(item->flags);
    input->markColumn = MenuMarkColumn(item->flags);
    MenuTextSize text = measure(*item, context);
    item->textWidth = static_cast<DWORD>(std::max<LONG>(text.cx, 0));
    item->height = static_cast<DWORD>(MenuItemHeight(item->flags, text.cy));
    input->widestText = std::max<LONG>(input->widestText, static_cast<LONG>(item->textWidth));
    input->totalHeight += static_cast<LONG>(item->height);
  }
}

LONG MenuScrollTopIndex(LONG top, LONG maxTop, bool down, bool buttonHeld) {
  const LONG step = buttonHeld ? 10 : 1;
  if (!down && top > 0) top -= step;
  if (down && top >= 0) top += step;
  // The clamp absorbs a step of 10 that overshoots: from top 4, up gives -6 and then 0. A negative
  // maxTop counts as 0, so the list stays at its first item.
  return std::clamp<LONG>(top, 0, std::max<LONG>(maxTop, 0));
}
