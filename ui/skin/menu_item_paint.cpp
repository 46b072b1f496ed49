// Menu item measures and painting.
#include "ui/skin/menu_item_paint.h"

#include "core/color.h"
#include "core/text.h"
#include "ui/color_text.h"

#include <cstring>

namespace {

constexpr UINT kDrawSelected = 0x1;  // owner-draw state bits
constexpr UINT kDrawChecked = 0x8;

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
  LONG x = left;
  if (mark > 0) x += mark + 2;
  if (icon > 0) x += icon + 2;
  if ((item.flags & kMenuNoMargins) == 0) x += 4;
  return x;
}

}  // namespace

DWORD MenuItemBoldFlag(const MenuItem& item) {
  if ((item.flags & kMenuBold) == 0) return 0;
  return item.text.find("[b]") == std::string::npos ? kMarkupBold : 0;
}

MenuTextSize MenuMeasureItemText(const MenuItem& item, const MenuFont& font) {
  if (item.text.empty() || (item.flags & kMenuSeparator) || (item.flags & kMenuColorItem)) return {};
  RECT r{0, 0, 0x7FFF, 0x7FFF};
  MarkupBlend blend;
  if (!DrawTextAsMarkup(nullptr, &blend, item.text.c_str(), -1, &r, font.face, font.size, 400, 0xFF000000u,
                        kMarkupMeasure | MenuItemBoldFlag(item))) {
    return {};
  }
  return MenuTextSize{r.right - r.left, r.bottom - r.top};
}

MenuTextSize MenuMeasureItemTextProc(const MenuItem& item, void* font) {
  static const MenuFont kDefault;
  return MenuMeasureItemText(item, font != nullptr ? *static_cast<const MenuFont*>(font) : kDefault);
}

BOOL MenuPaintItem(HDC dc, MenuItem* item, const RECT& rect, UINT state, const MenuItemColors& colors,
                   const MenuFont& font, MarkupLayout** cache) {
  if (dc == nullptr || item == nullptr) return 0;
  if (item->lastDrawState != state) {
    if (cache != nullptr && *cache != nullptr) {
      MarkupLayoutDelete(*cache);
      *cache = nullptr;
    }
    item->lastDrawState = state;
  }
  const bool unselectable = (item->flags & kMenuUnselectable) != 0;
  const bool lit = !unselectable && (state & (kDrawSelected | kDrawChecked)) != 0;
  DWORD textColor = unselectable ? ((item->flags & kMenuDisabled) ? colors.disabledText : colors.text)
                                 : (lit ? colors.selectedText : colors.text);
  if (lit) FillArgb(dc, rect, colors.highlight);

  if (item->flags & kMenuSeparator) {
    LONG x = rect.left;
    if (StrFindListItem(item->text.c_str(), "rindent", FALSE) != nullptr) x = TextLeft(*item, rect.left);
    FillArgb(dc, RECT{x, rect.top + 5, rect.right, rect.top + 6}, colors.line);
    return 1;
  }
  if (item->text.empty()) return 1;
  RECT text{TextLeft(*item, rect.left), rect.top, rect.right, rect.bottom};
  if (item->flags & kMenuColorItem) {
    // The text names the colour; the item shows its swatch only.
    FillArgb(dc, RECT{text.left, text.top + 2, text.right - 2, text.bottom - 2},
             ParseColor(item->text.c_str(), FALSE) | 0xFF000000u);
    return 1;
  }
  if (item->flags & kMenuTitleSeparator) {
    FillArgb(dc, RECT{text.left, rect.bottom - 3, rect.right, rect.bottom - 2}, colors.line);
  }
  MarkupBlend blend;
  blend.dc = dc;
  DrawTextAsMarkup(cache, &blend, item->text.c_str(), -1, &text, font.face, font.size, 400, textColor,
                   kMarkupEllipsisEnd | kMarkupWrap | kMarkupVCenter | MenuItemBoldFlag(*item));
  return 1;
}
