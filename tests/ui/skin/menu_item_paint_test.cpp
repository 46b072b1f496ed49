// Menu items measured and painted with the fixed-metric test font (every
// character 8 pixels wide at 12 points): the bold rule, swatches of colour
// items, separators and the highlight of selectable items only.
#include "ui/skin/menu_item_paint.h"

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

}  // namespace menu_item_paint_test
