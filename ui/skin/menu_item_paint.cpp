// Menu item measures and painting.
#include "ui/skin/menu_item_paint.h"

#include "core/color.h"
#include "core/text.h"
#include "ui/color_text.h"
#include "ui/skin/image_list_object.h"
#include "ui/skin/markup_links.h"
#include "ui/skin/skin.h"

#include <algorithm>

#include <cstring>

namespace {

// Measures menu items and paints them in layers: highlight first, then a separator line or the
// icon, check and indicator cells, then a colour swatch or marked-up text. A look built from the
// skin supplies the colours, highlight layer and cell strip. Measuring and painting share one
// renderer and one bold rule, so the measured size fits what is drawn. A cached layout holds for
// one draw state only and is deleted when the state changes.
constexpr UINT kDrawSelected = 0x1;  // owner-draw state bits
constexpr UINT kDrawChecked = 0x8;

// An empty or inverted rectangle paints nothing, so callers can inset a small row without checking
// it. The brush is solid, so alpha does not blend.
void FillArgb(HDC dc, const RECT& r, DWORD argb) {
  if (r.right <= r.left || r.bottom <= r.top) return;
  HBRUSH brush = CreateSolidBrush(ColorToColorRef(argb));
  FillRect(dc, &r, brush);
  DeleteObject(brush);
}

// Left edge of the text: after the mark column + 2, the icon column + 2 and 4
// unless "no-margins"; title separators start 4 pixels in.
LONG TextLeft(const MenuItem& item, LONG left) {
  if (item.flags & kMenuTitleSeparator) return left + 4;
  LONG mark = MenuMarkColumn(item.flags), icon = MenuIconColumn(item.flags);
  // With 16-pixel mark and icon columns and left 0, x goes to 18, then 36, then 40 with margins.
  LONG x = left;
  if (mark > 0) x += mark + 2;
  if (icon > 0) x += icon + 2;
  if ((item.flags & kMenuNoMargins) == 0) x += 4;
  return x;
}

// One cell of a strip, centred vertically in the row at x.
void DrawMenuCell(HDC dc, SkinImage* image, LONG cellX, LONG cellWidth, LONG cellHeight, LONG x, const RECT& row) {
  if (image == nullptr || cellX < 0 || cellWidth <= 0 || cellHeight <= 0) return;
  // A cell that would run past the strip's right edge is skipped whole.
  if (cellX + cellWidth > image->width) return;
  // A 16-pixel cell in a 22-pixel row starts 3 pixels below its top.
  const LONG y = row.top + (row.bottom - row.top - cellHeight) / 2;
  const RECT dest{x, y, x + cellWidth, y + cellHeight};
  SkinBlit blit;
  blit.dc = dc;
  blit.image = image;
  blit.sx = cellX;
  blit.sw = cellWidth;
  blit.sh = cellHeight;
  DrawBitmapAlpha(&dest, cellHeight, &blit);
}

// The index selects the source: negative draws nothing, kMenuProgramIconIndex takes the look's
// program icon, and others are cells of a strip.
void DrawItemIcon(HDC dc, const MenuItem& item, const MenuItemLook& look, LONG x, const RECT& row) {
  if (item.iconIndex < 0) return;
  if (item.iconIndex == kMenuProgramIconIndex) {
    // An icon handle (or a bitmap) at its own size, centred in the row.
    const SkinImage* icon = look.programIcon;
    if (icon != nullptr && icon->handle != nullptr && icon->width > 0 && icon->height > 0)
      DrawIconScaled(dc, icon->handle, x, row.top + (row.bottom - row.top - icon->height) / 2, -1, -1);
    return;
  }
  SkinImage* image = look.strip;
  LONG cell = 16;
  if (item.imageList != nullptr) {
    const QORImageListRecord* list = QORImageListRecordOf(item.imageList);
    // An item with its own image list never falls back to the look's strip; a list without a
    // picture draws no icon.
    image = list != nullptr && list->image.HasObject() ? list->image.get() : nullptr;
    if (list != nullptr && list->width > 0) cell = list->width;
  }
  if (image == nullptr) return;
  // Cells are square unless the strip is lower than the cell width. Index 3 with 16-pixel cells
  // starts at x 48.
  const LONG height = std::min<LONG>(cell, image->height);
  DrawMenuCell(dc, image, item.iconIndex * cell, cell, height, x, row);
}

// Zero means the skin left the colour unset.
DWORD ColorOr(DWORD value, DWORD fallback) { return value != 0 ? value : fallback; }

}  // namespace

MenuItemColors MenuItemColorsFromSkin(const QORBASESKIN* skin) {
  MenuItemColors colors;
  if (skin == nullptr || skin->layerCount <= 0) return colors;
  LONG layer = skin->defaultSet.textLayer;
  // The second upper bound keeps the index inside the record's fixed number of layers, whatever
  // layerCount says.
  if (layer < 0 || layer >= skin->layerCount || layer >= kSkinLayers) layer = 0;
  const SkinLayer& l = skin->layers[layer];
  if (l.present == 0) return colors;
  // With one state frame, last is 0 and all three text colours come from state 0.
  const LONG last = std::clamp<LONG>(l.stateFrames - 1, 0, kSkinStates - 1);
  const SkinStateColors* c = skin->stateColors;
  const SkinStateColors& normal = c[layer * kSkinStates];
  const SkinStateColors& lit = c[layer * kSkinStates + std::min<LONG>(1, last)];
  const SkinStateColors& lastState = c[layer * kSkinStates + last];
  colors.text = ColorOr(normal.fore, colors.text);
  colors.selectedText = ColorOr(lit.fore, colors.selectedText);
  colors.disabledText = ColorOr(lastState.fore, colors.disabledText);
  // The separator colour wins, then the line colour, then the default.
  colors.line = ColorOr(lastState.separator, ColorOr(lastState.line, colors.line));
  return colors;
}

MenuItemLook MenuItemLookFromSkin(QORBASESKIN* skin) {
  MenuItemLook look;
  if (skin == nullptr) return look;
  look.colors = MenuItemColorsFromSkin(skin);
  if (skin->layerCount >= 2 && skin->layers[1].present != 0) look.highlightSkin = skin;
  // The look borrows this pointer without holding a reference, so the skin must keep its image
  // while the look is used.
  if (skin->imageListImage.image.HasObject() && skin->imageListImage.image->handle != nullptr)
    look.strip = skin->imageListImage.image.get();
  return look;
}

DWORD MenuItemBoldFlag(const MenuItem& item) {
  if ((item.flags & kMenuBold) == 0) return 0;
  // Text with its own "[b]" decides which parts are bold; the flag would embolden all of it.
  return item.text.find("[b]") == std::string::npos ? kMarkupBold : 0;
}

MenuTextSize MenuMeasureItemText(const MenuItem& item, const MenuFont& font) {
  if (item.text.empty() || (item.flags & kMenuSeparator) || (item.flags & kMenuColorItem)) return {};
  // Large enough that the text takes its natural size, as no wrap flag is passed.
  RECT r{0, 0, 0x7FFF, 0x7FFF};
  MarkupBlend blend;
  if (!DrawTextAsMarkup(nullptr, &blend, item.text.c_str(), -1, &r, font.face, font.size, 400, 0xFF000000u,
                        kMarkupMeasure | MenuItemBoldFlag(item))) {
    return {};
  }
  return MenuTextSize{r.right - r.left, r.bottom - r.top};
}

MenuTextSize MenuMeasureItemTextProc(const MenuItem& item, void* font) {
  // Stands in when the caller passes no font; otherwise the context must point to a MenuFont.
  static const MenuFont kDefault;
  return MenuMeasureItemText(item, font != nullptr ? *static_cast<const MenuFont*>(font) : kDefault);
}

BOOL MenuPaintItem(HDC dc, MenuItem* item, const RECT& rect, UINT state, const MenuItemLook& look,
                   const MenuFont& font, MarkupLayout** cache) {
  if (dc == nullptr || item == nullptr) return 0;
  // The text colour goes into the layout when it is built, so one kept from another state would
  // show the old colour.
  if (item->lastDrawState != state) {
    if (cache != nullptr && *cache != nullptr) {
      MarkupLayoutDelete(*cache);
      *cache = nullptr;
    }
    item->lastDrawState = state;
  }
  const MenuItemColors& colors = look.colors;
  const bool unselectable = (item->flags & kMenuUnselectable) != 0;
  const bool lit = !unselectable && (state & (kDrawSelected | kDrawChecked)) != 0;
  DWORD textColor = unselectable ? ((item->flags & kMenuDisabled) ? colors.disabledText : colors.text)
                                 : (lit ? colors.selectedText : colors.text);
  if (lit) {
    // The flat highlight colour fills in when there is no highlight skin or its layer reports
    // nothing drawn.
    if (look.highlightSkin == nullptr || SkinDrawMenuItemLayer(look.highlightSkin, dc, &rect, 1) == 0)
      FillArgb(dc, rect, colors.highlight);
  }

  if (item->flags & kMenuSeparator) {
    LONG x = rect.left;
    // By default the line spans the whole row; "rindent" starts it where the text would.
    if (StrFindListItem(item->text.c_str(), "rindent", FALSE) != nullptr) x = TextLeft(*item, rect.left);
    FillArgb(dc, RECT{x, rect.top + 5, rect.right, rect.top + 6}, colors.line);
    return 1;
  }
  if ((item->flags & kMenuTitleSeparator) == 0) {
    const LONG mark = MenuMarkColumn(item->flags);
    if ((item->flags & kMenuNoIconArea) == 0) DrawItemIcon(dc, *item, look, rect.left + 2 + mark, rect);
    if ((item->flags & kMenuChecked) && mark > 0) DrawMenuCell(dc, look.strip, kMenuCellCheck, 16, 16, rect.left + 2, rect);
  }
  LONG indicator = -1;
  // One indicator at most is drawn, and a sub-menu or callback arrow takes precedence over the
  // sort marks.
  if (item->flags & (kMenuSubMenu | kMenuCallback))
    indicator = rect.right > look.arrowLimit ? kMenuCellArrow : kMenuCellNarrowArrow;
  else if (item->flags & kMenuDescending)
    indicator = kMenuCellDescending;
  else if (item->flags & kMenuAscending)
    indicator = kMenuCellAscending;
  if (indicator >= 0) DrawMenuCell(dc, look.strip, indicator, 16, 16, rect.right - 16, rect);

  // Returns only here, so an item without text still gets its highlight and cells.
  if (item->text.empty()) return 1;
  RECT text{TextLeft(*item, rect.left), rect.top, rect.right, rect.bottom};
  if (item->flags & kMenuColorItem) {
    // The text names the colour; the item shows its swatch only.
    FillArgb(dc, RECT{text.left, text.top + 2, text.right - 2, text.bottom - 2},
             ParseColor(item->text.c_str(), FALSE) | 0xFF000000u);
    return 1;
  }
  // The line is one pixel high and the title text is still drawn after it.
  if (item->flags & kMenuTitleSeparator) {
    FillArgb(dc, RECT{text.left, rect.bottom - 3, rect.right, rect.bottom - 2}, colors.line);
  }
  MarkupBlend blend;
  blend.dc = dc;
  const DWORD flags = kMarkupEllipsisEnd | kMarkupWrap | kMarkupVCenter | MenuItemBoldFlag(*item);
  // Without a cache the text is drawn directly and no link items are made.
  if (cache == nullptr) {
    DrawTextAsMarkup(nullptr, &blend, item->text.c_str(), -1, &text, font.face, font.size, 400, textColor, flags);
    return 1;
  }
  // Laid out (or kept) first; the item's link items follow the layout and
  // its hovered links are drawn in the hover colour.
  MarkupBlend layOut;
  // No device context is set in layOut, so this step fills the cache and the drawing follows
  // below. On failure the result is still 1, as the rest of the item is painted.
  if (!DrawTextAsMarkup(cache, &layOut, item->text.c_str(), -1, &text, font.face, font.size, 400, textColor, flags) ||
      *cache == nullptr)
    return 1;
  // Created once and kept with the item, so hover marks carry over from one paint to the next.
  if (item->links == nullptr) item->links = TextOutRecordCreate(nullptr);
  // Comes before the drawing, which reads the hovered links back from this record.
  MarkupLayoutLinkItems(**cache, item->links, text);
  DrawMarkupLayoutLinks(*cache, &blend, item->links);
  return 1;
}
