// DrawTextA against TextOutA at the position each format asks for.
#include <gtest/gtest.h>
#include <plat/gdi.h>

#include <cstring>
#include <string>

#include "tests/testing/dib.h"

namespace draw_text_test {

using qorhs::testing::DibCanvas;

// Draws the same text twice on equal white canvases, once through DrawTextA and once through
// TextOutA at a position worked out from the font's metrics, and expects identical memory. The
// wide variant is compared with the ANSI one instead. Both sides need the same font and a canvas
// of exactly this size, because the comparison covers kW * kH pixels. A blank or deliberately
// different canvas guards against two empty pictures passing as equal.
constexpr int kW = 200, kH = 60;

// Declared ahead of the canvases in each test, so it is destroyed after them and the font is not
// deleted while their DCs exist.
struct Font {
  HFONT font = CreateFontA(-12, 0, 0, 0, 400, 0, 0, 0, 0, 0, 0, 0, 0, "Courier new");
  ~Font() { DeleteObject(font); }
};

bool Same(const DibCanvas& a, const DibCanvas& b) { return std::memcmp(a.bits, b.bits, sizeof(uint32_t) * kW * kH) == 0; }

TEST(DrawText, PlacesTheLineAsTheFormatSays) {
  Font f;
  // Serves for measuring and, as nothing is drawn on it, as the blank picture for the last check
  // in the loop.
  DibCanvas probe(kW, kH, 0xFFFFFFFFu);
  SelectObject(probe.dc, f.font);
  TEXTMETRICA tm{};
  GetTextMetricsA(probe.dc, &tm);
  SIZE ab{};
  GetTextExtentPoint32A(probe.dc, "ab", 2, &ab);
  struct Case {
    const char* text;
    UINT format;
    const char* shown;  // what TextOutA draws, at (x, y)
    int x, y;
  } cases[] = {
      {"ab", DT_LEFT, "ab", 10, 5},
      {"ab", DT_SINGLELINE | DT_VCENTER, "ab", 10, 5 + (50 - tm.tmHeight) / 2},
      {"ab", DT_SINGLELINE | DT_BOTTOM, "ab", 10, 55 - tm.tmHeight},
      {"ab", DT_RIGHT, "ab", 190 - ab.cx, 5},
      {"ab", DT_CENTER, "ab", 10 + (180 - ab.cx) / 2, 5},
      {"a&&b&c", DT_LEFT, "a&bc", 10, 5},
      {"a&&b", DT_NOPREFIX, "a&&b", 10, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + std::to_string(c.format));
    DibCanvas drawn(kW, kH, 0xFFFFFFFFu), expected(kW, kH, 0xFFFFFFFFu);
    SelectObject(drawn.dc, f.font);
    SelectObject(expected.dc, f.font);
    // The rectangle is 180 wide and 50 high, the numbers behind the expected positions above. It
    // is made anew each time, as DrawTextA takes it by non-const pointer.
    RECT r{10, 5, 190, 55};
    EXPECT_EQ(DrawTextA(drawn.dc, c.text, -1, &r, c.format), tm.tmHeight);
    TextOutA(expected.dc, c.x, c.y, c.shown, static_cast<int>(std::strlen(c.shown)));
    EXPECT_TRUE(Same(drawn, expected));
    EXPECT_FALSE(Same(drawn, probe));  // something was drawn
  }
}

TEST(DrawText, TabsStepToEightAverageCharacters) {
  Font f;
  DibCanvas drawn(kW, kH, 0xFFFFFFFFu), expected(kW, kH, 0xFFFFFFFFu), unexpanded(kW, kH, 0xFFFFFFFFu);
  SelectObject(drawn.dc, f.font);
  SelectObject(expected.dc, f.font);
  SelectObject(unexpanded.dc, f.font);
  TEXTMETRICA tm{};
  GetTextMetricsA(drawn.dc, &tm);
  RECT r{0, 0, kW, kH};
  DrawTextA(drawn.dc, "a\tb", 3, &r, DT_EXPANDTABS);
  TextOutA(expected.dc, 0, 0, "a", 1);
  // The tab leads to the first stop, eight average widths from the left edge, not eight widths
  // after the "a".
  TextOutA(expected.dc, 8 * tm.tmAveCharWidth, 0, "b", 1);
  EXPECT_TRUE(Same(drawn, expected));
  DrawTextA(unexpanded.dc, "a\tb", 3, &r, 0);
  EXPECT_FALSE(Same(unexpanded, expected));
  EXPECT_EQ(DrawTextA(drawn.dc, nullptr, 0, &r, 0), 0);
}

TEST(DrawText, WideTextDrawsAsTheAnsiText) {
  Font f;
  struct Case {
    const char* ansi;
    const char16_t* wide;
    UINT format;
  } cases[] = {
      {"ab", u"ab", DT_CENTER},
      {"a&&b&c", u"a&&b&c", DT_LEFT},
      {"x\ty", u"x\ty", DT_EXPANDTABS | DT_SINGLELINE | DT_BOTTOM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ansi);
    DibCanvas ansi(kW, kH, 0xFFFFFFFFu), wide(kW, kH, 0xFFFFFFFFu), blank(kW, kH, 0xFFFFFFFFu);
    SelectObject(ansi.dc, f.font);
    SelectObject(wide.dc, f.font);
    RECT ra{10, 5, 190, 55}, rw{10, 5, 190, 55};
    const int height = DrawTextA(ansi.dc, c.ansi, -1, &ra, c.format);
    // Both calls must report the same height as well as draw the same pixels.
    EXPECT_EQ(DrawTextW(wide.dc, c.wide, -1, &rw, c.format), height);
    EXPECT_TRUE(Same(ansi, wide));
    EXPECT_FALSE(Same(wide, blank));
  }
  RECT r{0, 0, 10, 10};
  EXPECT_EQ(DrawTextW(nullptr, nullptr, -1, &r, 0), 0);
}

}  // namespace draw_text_test
