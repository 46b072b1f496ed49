// Menu items measured and painted with the text-markup renderer: the bold
// rule, text measures in the menu font, and one item painted into a device
// context (separator line, title underline, colour swatch or text).
#pragma once
#include "ui/menu_layout.h"
#include "ui/menu_records.h"
#include "ui/skin/markup_layout.h"

#include <plat/gdi.h>
#include <plat/types.h>

// Font of menu items.
struct MenuFont {
  const char* face = "Segoe UI";
  LONG size = 12;
};

// Colours of one menu (ARGB), taken from the menu skin's text layer.
struct MenuItemColors {
  DWORD text = 0xFF000000u;
  DWORD selectedText = 0xFFFFFFFFu;
  DWORD disabledText = 0xFF808080u;
  DWORD line = 0xFFA0A0A0u;
  DWORD highlight = 0xFF3060C0u;
};

struct QORBASESKIN;
struct SkinImage;
struct IUnknown;

// Offsets of the standard 16 x 16 cells in the menu skin's image strip.
constexpr LONG kMenuCellNarrowArrow = 0, kMenuCellArrow = 32, kMenuCellCheck = 64, kMenuCellAscending = 112,
               kMenuCellDescending = 128;
constexpr LONG kMenuProgramIconIndex = 10000;

// What the menu's skin gives its items besides the colours.
struct MenuItemLook {
  MenuItemColors colors;
  QORBASESKIN* highlightSkin = nullptr;  // its layer 1 is the highlight; null: the highlight colour
  SkinImage* strip = nullptr;            // standard cells and the icons of items without an image list
  SkinImage* programIcon = nullptr;      // icon index 10000, drawn at its own size
  LONG arrowLimit = 30;                  // a right edge beyond it takes the wide arrow cell
};

// The colours of the skin's text layer (its default record's text layer,
// else layer 0): state 0 text, state 1 selected text, the last state's text
// as the disabled colour and its separator colour (else its line colour) as
// the line. A skin without that layer keeps the defaults.
MenuItemColors MenuItemColorsFromSkin(const QORBASESKIN* skin);
// The colours, the highlight layer (a skin of two layers or more) and the
// image strip of a skin; defaults for null.
MenuItemLook MenuItemLookFromSkin(QORBASESKIN* skin);

// kMarkupBold when the item is bold and its text does not carry "[b]".
DWORD MenuItemBoldFlag(const MenuItem& item);
// Text size of the item in the menu font, unbounded width.
MenuTextSize MenuMeasureItemText(const MenuItem& item, const MenuFont& font);
// The measuring function of MenuMeasureItems over a MenuFont context.
MenuTextSize MenuMeasureItemTextProc(const MenuItem& item, void* font);

// Paints the item into rect of dc. state: ODS_SELECTED / ODS_CHECKED light
// the item unless it is unselectable. A changed state drops the item's
// cached layout (*cache). Returns 1, 0 for a null item or context.
// Icons (unless "no-icon-area") at left + 2 + mark column, a "checked"
// item's check cell in the mark column, and the sub-menu or sort cell at the
// right come from the look's strip (an item's own image list for its icon).
BOOL MenuPaintItem(HDC dc, MenuItem* item, const RECT& rect, UINT state, const MenuItemLook& look,
                   const MenuFont& font, MarkupLayout** cache);
inline BOOL MenuPaintItem(HDC dc, MenuItem* item, const RECT& rect, UINT state, const MenuItemColors& colors,
                          const MenuFont& font, MarkupLayout** cache) {
  MenuItemLook look;
  look.colors = colors;
  return MenuPaintItem(dc, item, rect, state, look, font, cache);
}
