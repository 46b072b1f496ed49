// Menu items measured and painted with the fixed-metric test font (every
// character 8 pixels wide at 12 points): the bold rule, swatches of colour
// items, separators and the highlight of selectable items only.
#include "ui/skin/menu_item_paint.h"
#include "ui/skin/skin.h"

#include <plat/gdi.h>
#include <plat/testing/gdi.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

namespace menu_item_paint_test {

struct MenuCanvas {
  HDC dc = nullptr;
  HBITMAP bitmap = nullptr;
  HGDIOBJ old = nullptr;
  uint32_t* bits = nullptr;
  int w, h;
  MenuCanvas(int width, int height) : w(width), h(height) {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = w;
    info.bmiHeader.biHeight = -h;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    void* p = nullptr;
    bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &p, nullptr, 0);
    bits = static_cast<uint32_t*>(p);
    for (int i = 0; i < w * h; ++i) bits[i] = 0xFFFFFFFFu;
    dc = CreateCompatibleDC(nullptr);
    old = SelectObject(dc, bitmap);
  }
  ~MenuCanvas() {
    SelectObject(dc, old);
    DeleteDC(dc);
    DeleteObject(bitmap);
  }
  MenuCanvas(const MenuCanvas&) = delete;
  MenuCanvas& operator=(const MenuCanvas&) = delete;
  uint32_t At(int x, int y) const { return bits[y * w + x] & 0xFFFFFFu; }
  int CountOf(uint32_t rgb) const {
    int n = 0;
    for (int i = 0; i < w * h; ++i) n += (bits[i] & 0xFFFFFFu) == rgb;
    return n;
  }
  int NonWhite() const { return w * h - CountOf(0xFFFFFFu); }
};

std::unique_ptr<MenuItem> NewItem(DWORD flags, const char* text) {
  auto item = std::make_unique<MenuItem>();
  item->flags = flags;
  item->text = text;
  return item;
}

TEST(MenuItemPaint, BoldRuleAndMeasure) {
  plat::testing::UseTestFont font;
  MenuFont menuFont;
  EXPECT_EQ(MenuItemBoldFlag(*NewItem(kMenuBold, "Open")), kMarkupBold);
  EXPECT_EQ(MenuItemBoldFlag(*NewItem(kMenuBold, "[b]Open[/b] file")), 0u);
  EXPECT_EQ(MenuItemBoldFlag(*NewItem(0, "Open")), 0u);
  MenuTextSize plain = MenuMeasureItemText(*NewItem(0, "Open"), menuFont);
  EXPECT_EQ(plain.cx, 32);
  EXPECT_EQ(plain.cy, 16);
  EXPECT_EQ(MenuMeasureItemText(*NewItem(kMenuBold, "[b]Op[/b]en"), menuFont).cx, 32);
  EXPECT_EQ(MenuMeasureItemText(*NewItem(kMenuSeparator, "label"), menuFont).cx, 0);
}

TEST(MenuItemPaint, ColorItemShowsASwatchAndNoText) {
  plat::testing::UseTestFont font;
  MenuCanvas canvas(200, 24);
  auto item = NewItem(kMenuColorItem, "#00ff00");
  ASSERT_EQ(MenuPaintItem(canvas.dc, item.get(), RECT{0, 0, 200, 24}, 0, MenuItemColors{}, MenuFont{}, nullptr), 1);
  const LONG left = 16 + 2 + 16 + 2 + 4;
  // The swatch fills the text rectangle inset by 2 at top, right and bottom.
  EXPECT_EQ(canvas.CountOf(0x00FF00u), (200 - 2 - left) * (24 - 4));
  EXPECT_EQ(canvas.NonWhite(), canvas.CountOf(0x00FF00u));  // nothing else: no text
  EXPECT_EQ(canvas.At(left, 2), 0x00FF00u);
  EXPECT_EQ(canvas.At(left - 1, 2), 0xFFFFFFu);
  EXPECT_EQ(canvas.At(left, 1), 0xFFFFFFu);
}

TEST(MenuItemPaint, SeparatorLineAndHighlight) {
  plat::testing::UseTestFont font;
  MenuItemColors colors;
  colors.line = 0xFF102030u;
  colors.highlight = 0xFF405060u;
  {
    MenuCanvas canvas(100, 10);
    auto separator = NewItem(kMenuSeparator | kMenuUnselectable, "");
    MenuPaintItem(canvas.dc, separator.get(), RECT{0, 0, 100, 10}, 1, colors, MenuFont{}, nullptr);
    EXPECT_EQ(canvas.CountOf(0x102030u), 100);
    EXPECT_EQ(canvas.At(0, 5), 0x102030u);
    EXPECT_EQ(canvas.CountOf(0x405060u), 0);  // never highlighted
  }
  {
    MenuCanvas canvas(100, 24);
    auto command = NewItem(0, "Go");
    MenuPaintItem(canvas.dc, command.get(), RECT{0, 0, 100, 24}, 1, colors, MenuFont{}, nullptr);
    EXPECT_EQ(canvas.At(0, 0), 0x405060u);
    EXPECT_EQ(command->lastDrawState, 1u);
    MenuCanvas plain(100, 24);
    MenuPaintItem(plain.dc, command.get(), RECT{0, 0, 100, 24}, 0, colors, MenuFont{}, nullptr);
    EXPECT_EQ(plain.At(0, 0), 0xFFFFFFu);
    EXPECT_GT(plain.NonWhite(), 0);  // the text
  }
}

TEST(MenuItemPaint, ColoursComeFromTheSkinsTextLayer) {
  EXPECT_EQ(MenuItemColorsFromSkin(nullptr).text, MenuItemColors{}.text);
  QORBASESKIN skin;
  EXPECT_EQ(MenuItemColorsFromSkin(&skin).line, MenuItemColors{}.line);  // no layers: the defaults
  skin.layerCount = 2;
  skin.layers[1].present = 1;
  skin.layers[1].stateFrames = 3;
  skin.defaultSet.textLayer = 1;
  skin.Colors(1, 0).fore = 0xFF000010u;
  skin.Colors(1, 1).fore = 0xFF000011u;
  skin.Colors(1, 2).fore = 0xFF000012u;
  skin.Colors(1, 2).line = 0xFF000020u;
  MenuItemColors colors = MenuItemColorsFromSkin(&skin);
  EXPECT_EQ(colors.text, 0xFF000010u);
  EXPECT_EQ(colors.selectedText, 0xFF000011u);
  EXPECT_EQ(colors.disabledText, 0xFF000012u);  // the last state
  EXPECT_EQ(colors.line, 0xFF000020u);
  skin.Colors(1, 2).separator = 0xFF000030u;  // the separator colour wins
  EXPECT_EQ(MenuItemColorsFromSkin(&skin).line, 0xFF000030u);
  // Two frames: the last state is state 1.
  skin.layers[1].stateFrames = 2;
  EXPECT_EQ(MenuItemColorsFromSkin(&skin).disabledText, 0xFF000011u);
  // Without a text layer in the default record, layer 0 (absent here) counts.
  skin.defaultSet.textLayer = -1;
  EXPECT_EQ(MenuItemColorsFromSkin(&skin).text, MenuItemColors{}.text);
  EXPECT_EQ(MenuItemLookFromSkin(&skin).highlightSkin, &skin);  // layer 1 is present
}

// A strip of nine opaque 16 x 16 cells, cell k in colour 0x10(k+1) 80 k.
uint32_t CellColor(int k) { return (static_cast<uint32_t>(0x10 * (k + 1)) << 16) | 0x8000u | static_cast<uint32_t>(k); }

struct CellStrip {
  SkinImage image;
  CellStrip() {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = 144;
    info.bmiHeader.biHeight = -16;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    void* p = nullptr;
    HBITMAP bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &p, nullptr, 0);
    auto* bits = static_cast<uint32_t*>(p);
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 144; ++x) bits[y * 144 + x] = 0xFF000000u | CellColor(x / 16);
    ImageSlotSet(&image, bitmap, kSkinBitmap);
  }
};

TEST(MenuItemPaint, StandardCellsAndIconsComeFromTheStrip) {
  CellStrip strip;
  ASSERT_EQ(strip.image.width, 144);
  MenuItemLook look;
  look.strip = &strip.image;
  struct Case {
    DWORD flags;
    LONG icon;
    LONG width;
    int x;     // a pixel inside the expected cell (row 12)
    int cell;  // -1: the pixel stays white
  } cases[] = {
      {kMenuChecked, -1, 200, 2 + 8, 4},                   // check mark at left + 2
      {0, 3, 200, 2 + 16 + 8, 3},                          // icon 3 after the mark column
      {kMenuNoMarkArea, 3, 200, 2 + 8, 3},                 // no mark column: the icon moves left
      {kMenuNoIconArea, 3, 200, 2 + 16 + 8, -1},           // no icon column: no icon
      {kMenuSubMenu, -1, 200, 200 - 16 + 8, 2},            // the wide arrow right of the limit
      {kMenuCallback, -1, 28, 28 - 16 + 8, 0},             // a narrow item: the narrow arrow
      {kMenuAscending, -1, 200, 200 - 16 + 8, 7},
      {kMenuDescending | kMenuAscending, -1, 200, 200 - 16 + 8, 8},
      {kMenuTitleSeparator | kMenuChecked, 3, 200, 2 + 8, -1},  // captions show neither
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.flags << " icon " << std::dec << c.icon);
    MenuCanvas canvas(c.width, 24);
    auto item = NewItem(c.flags, "");
    item->iconIndex = c.icon;
    ASSERT_EQ(MenuPaintItem(canvas.dc, item.get(), RECT{0, 0, c.width, 24}, 0, look, MenuFont{}, nullptr), 1);
    EXPECT_EQ(canvas.At(c.x, 12), c.cell < 0 ? 0xFFFFFFu : CellColor(c.cell));
    if (c.cell >= 0) {
      EXPECT_EQ(canvas.At(c.x, 3), 0xFFFFFFu);  // centred: rows 4 to 19
      EXPECT_EQ(canvas.At(c.x, 4), CellColor(c.cell));
    }
  }
  // Without a strip nothing is drawn.
  MenuCanvas bare(200, 24);
  auto item = NewItem(kMenuChecked | kMenuSubMenu, "");
  item->iconIndex = 1;
  MenuPaintItem(bare.dc, item.get(), RECT{0, 0, 200, 24}, 0, MenuItemLook{}, MenuFont{}, nullptr);
  EXPECT_EQ(bare.NonWhite(), 0);
}

// Icon index 10000 draws the program's small icon at its own size after the
// mark column, centred in the row; an item without that icon shows nothing.
TEST(MenuItemPaint, ProgramIconForIndex10000) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = 12;
  info.bmiHeader.biHeight = -12;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  HBITMAP color = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  ASSERT_NE(color, nullptr);
  for (int i = 0; i < 12 * 12; ++i) static_cast<uint32_t*>(bits)[i] = 0xFF20A040u;
  ICONINFO ii{TRUE, 0, 0, nullptr, color};
  SkinImage icon;
  ImageSlotSet(&icon, CreateIconIndirect(&ii), kSkinIcon);
  DeleteObject(color);
  ASSERT_NE(icon.handle, nullptr);
  ASSERT_EQ(icon.width, 12);
  MenuItemLook look;
  look.programIcon = &icon;
  for (LONG index : {kMenuProgramIconIndex, LONG{-1}}) {
    SCOPED_TRACE(index);
    MenuCanvas canvas(200, 24);
    auto item = NewItem(0, "");
    item->iconIndex = index;
    ASSERT_EQ(MenuPaintItem(canvas.dc, item.get(), RECT{0, 0, 200, 24}, 0, look, MenuFont{}, nullptr), 1);
    const bool shown = index == kMenuProgramIconIndex;
    // x 2 + 16 (mark column) to 29, rows 6 to 17.
    EXPECT_EQ(canvas.At(18, 6), shown ? 0x20A040u : 0xFFFFFFu);
    EXPECT_EQ(canvas.At(29, 17), shown ? 0x20A040u : 0xFFFFFFu);
    EXPECT_EQ(canvas.At(30, 12), 0xFFFFFFu);
    EXPECT_EQ(canvas.At(18, 5), 0xFFFFFFu);
    EXPECT_EQ(canvas.CountOf(0x20A040u), shown ? 144 : 0);
  }
}

}  // namespace menu_item_paint_test
