// Fonts and text: the fixed-metric test font's exact layout, DejaVu faces
// through fontconfig and FreeType, the Webdings map, colours and clipping.
#include <plat/gdi.h>
#include <plat/testing/gdi.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tests/testing/dib.h"

namespace {

// A white canvas.
struct TextCanvas : qorhs::testing::DibCanvas {
  TextCanvas(int width, int height) : DibCanvas(width, height, 0xFFFFFFFFu) {}
  // Bounds of the pixels that are no longer white.
  RECT Inked() const {
    // Starts as an inverted box, so the first inked pixel sets all four sides. The right and
    // bottom sides are exclusive. A blank canvas returns {w, h, -1, -1}, whose width is negative.
    RECT r{w, h, -1, -1};
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        if (At(x, y) != 0xFFFFFFFFu) {
          r.left = std::min<LONG>(r.left, x);
          r.top = std::min<LONG>(r.top, y);
          r.right = std::max<LONG>(r.right, x + 1);
          r.bottom = std::max<LONG>(r.bottom, y + 1);
        }
    return r;
  }
};

TEST(GdiText, TestFontHasExactCells) {
  plat::testing::UseTestFont test;
  TextCanvas c(80, 40);
  HFONT font = CreateFontA(-20, 0, 0, 0, FW_NORMAL, 0, 0, 0, 0, 0, 0, 0, 0, "Tahoma");
  HGDIOBJ previous = SelectObject(c.dc, font);
  EXPECT_EQ(previous, GetStockObject(DEFAULT_GUI_FONT));
  SIZE s{};
  ASSERT_TRUE(GetTextExtentPoint32A(c.dc, "a b", 3, &s));
  // Each cell is half as wide as it is high, the blank's too: 3 * 10 = 30.
  EXPECT_EQ(s.cx, 30);
  EXPECT_EQ(s.cy, 20);
  TEXTMETRICA tm{};
  ASSERT_TRUE(GetTextMetricsA(c.dc, &tm));
  EXPECT_EQ(tm.tmAscent, 16);
  EXPECT_EQ(tm.tmDescent, 4);
  SetTextColor(c.dc, RGB(255, 0, 0));
  SetBkMode(c.dc, TRANSPARENT);
  ASSERT_TRUE(TextOutA(c.dc, 2, 3, "a b", 3));
  EXPECT_EQ(c.At(2, 3), 0xFFFFFFFFu);   // the cell's edge stays
  EXPECT_EQ(c.At(3, 4), 0xFFFF0000u);   // the box one pixel inside
  // The first cell covers x 2 to 11 and y 3 to 22, so the box inside it ends at exactly this
  // pixel.
  EXPECT_EQ(c.At(10, 21), 0xFFFF0000u);
  EXPECT_EQ(c.At(11, 21), 0xFFFFFFFFu);
  EXPECT_EQ(c.At(17, 10), 0xFFFFFFFFu);  // the blank is empty
  // The third cell starts at 2 + 2 * 10 = 22, and its box one pixel further in.
  EXPECT_EQ(c.At(23, 4), 0xFFFF0000u);
  // The old font goes back first, because a font must not be deleted while a DC has it selected.
  SelectObject(c.dc, previous);
  DeleteObject(font);
  // A positive height is the cell height.
  LOGFONTA lf{};
  lf.lfHeight = 10;
  HFONT cellFont = CreateFontIndirectA(&lf);
  SelectObject(c.dc, cellFont);
  GetTextExtentPoint32A(c.dc, "ab", 2, &s);
  EXPECT_EQ(s.cy, 10);
  // A height of 10 gives cells 5 wide, and two of them make 10.
  EXPECT_EQ(s.cx, 10);
  LOGFONTA back{};
  EXPECT_EQ(GetObjectA(cellFont, sizeof back, &back), static_cast<int>(sizeof back));
  EXPECT_EQ(back.lfHeight, 10);
  SelectObject(c.dc, previous);
  DeleteObject(cellFont);
}

TEST(GdiText, DejaVuTextDrawsInsideItsExtentAndClip) {
  TextCanvas c(200, 40);
  HFONT regular = CreateFontA(-16, 0, 0, 0, FW_NORMAL, 0, 0, 0, 0, 0, 0, 0, 0, "Segoe UI");
  HFONT bold = CreateFontA(-16, 0, 0, 0, FW_BOLD, 0, 0, 0, 0, 0, 0, 0, 0, "Arial");
  HGDIOBJ previous = SelectObject(c.dc, regular);
  SIZE hello{}, h{}, ello{};
  GetTextExtentPoint32A(c.dc, "Hello", 5, &hello);
  GetTextExtentPoint32A(c.dc, "H", 1, &h);
  GetTextExtentPoint32A(c.dc, "ello", 4, &ello);
  EXPECT_GT(hello.cx, 20);
  EXPECT_EQ(hello.cx, h.cx + ello.cx);  // whole-pixel advances add up
  EXPECT_GE(hello.cy, 16);
  SelectObject(c.dc, bold);
  SIZE boldHello{};
  GetTextExtentPoint32A(c.dc, "Hello", 5, &boldHello);
  EXPECT_GT(boldHello.cx, hello.cx);
  SelectObject(c.dc, regular);

  SetBkMode(c.dc, TRANSPARENT);
  SetTextColor(c.dc, RGB(0, 0, 255));
  TextOutA(c.dc, 10, 5, "Hello", 5);
  const RECT ink = c.Inked();
  EXPECT_GE(ink.left, 10);
  // The extra pixel lets the last glyph reach slightly past its advance.
  EXPECT_LE(ink.right, 10 + hello.cx + 1);
  EXPECT_GE(ink.top, 5);
  EXPECT_LE(ink.bottom, 5 + hello.cy);
  // One pixel of the exact text colour is enough, since pixels at a glyph's edge may be blended
  // with the white.
  bool blue = false;
  for (int y = ink.top; y < ink.bottom; ++y)
    for (int x = ink.left; x < ink.right; ++x)
      if (c.At(x, y) == 0xFF0000FFu) blue = true;
  EXPECT_TRUE(blue);

  TextCanvas clipped(200, 40);
  SelectObject(clipped.dc, regular);
  SetBkMode(clipped.dc, TRANSPARENT);
  // The text starts at x = 10, so this clip leaves it five columns, 10 to 14. The exclusive right
  // side of the ink can then be 15 at most.
  IntersectClipRect(clipped.dc, 0, 0, 15, 40);
  TextOutA(clipped.dc, 10, 5, "Hello", 5);
  EXPECT_LE(clipped.Inked().right, 15);
  // The regular font is selected into both DCs, so both must let go of it before it is deleted.
  SelectObject(clipped.dc, previous);
  SelectObject(c.dc, previous);
  DeleteObject(regular);
  DeleteObject(bold);
}

TEST(GdiText, WebdingsLettersBecomeSymbols) {
  TextCanvas c(60, 40);
  HFONT webdings = CreateFontA(-24, 0, 0, 0, FW_NORMAL, 0, 0, 0, 0, 0, 0, 0, 0, "Webdings");
  HGDIOBJ previous = SelectObject(c.dc, webdings);
  SetBkMode(c.dc, TRANSPARENT);
  for (const char* letter : {"a", "=", "4"}) {
    // A new canvas for each letter keeps the ink of one symbol out of the next one's bounds.
    TextCanvas one(60, 40);
    SelectObject(one.dc, webdings);
    SetBkMode(one.dc, TRANSPARENT);
    TextOutA(one.dc, 5, 5, letter, 1);
    const RECT ink = one.Inked();
    // If nothing were drawn, the width would be -1 - 60 = -61, so a missing glyph fails here as
    // well.
    EXPECT_GT(ink.right - ink.left, 5) << letter;  // a symbol glyph, not an empty box
    // This handle came from the other canvas's DC, but it is the stock font that a new DC starts
    // with, so it fits here too.
    SelectObject(one.dc, previous);
  }
  SelectObject(c.dc, previous);
  DeleteObject(webdings);
}

}  // namespace
