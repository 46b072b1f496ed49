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

// kMarkupBold when the item is bold and its text does not carry "[b]".
DWORD MenuItemBoldFlag(const MenuItem& item);
// Text size of the item in the menu font, unbounded width.
MenuTextSize MenuMeasureItemText(const MenuItem& item, const MenuFont& font);
// The measuring function of MenuMeasureItems over a MenuFont context.
MenuTextSize MenuMeasureItemTextProc(const MenuItem& item, void* font);

// Paints the item into rect of dc. state: ODS_SELECTED / ODS_CHECKED light
// the item unless it is unselectable. A changed state drops the item's
// cached layout (*cache). Returns 1, 0 for a null item or context.
BOOL MenuPaintItem(HDC dc, MenuItem* item, const RECT& rect, UINT state, const MenuItemColors& colors,
                   const MenuFont& font, MarkupLayout** cache);
