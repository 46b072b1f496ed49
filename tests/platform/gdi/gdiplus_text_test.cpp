// GDI+ strings: outlines of the test font against TextOut, DejaVu paths,
// measurement and trimming, and the world transform.
#include <gtest/gtest.h>
#include <plat/gdiplus.h>
#include <plat/testing/gdi.h>

#include <cmath>
#include <string>

#include "tests/testing/dib.h"

namespace gdiplus_text_test {

using namespace Gdiplus;
using qorhs::testing::DibCanvas;

// Compares whole 32-bit pixels, so a blended edge pixel counts as neither black nor white.
int CountPixels(const DibCanvas& c, uint32_t pixel) {
  int n = 0;
  for (int y = 0; y < c.h; ++y)
    for (int x = 0; x < c.w; ++x) n += c.At(x, y) == pixel;
  return n;
}

TEST(GdiplusText, TestFontPathFillsTheCellsTextOutDraws) {
  plat::testing::UseTestFont test;
  DibCanvas byText(60, 20, 0xFFFFFFFFu), byPath(60, 20, 0xFFFFFFFFu);
  // The negative height asks for a character height of 10 pixels, the same em size that AddString
  // gets below. A positive one would mean the cell height, and the two pictures would differ in
  // scale.
  HFONT font = CreateFontA(-10, 0, 0, 0, FW_NORMAL, 0, 0, 0, 0, 0, 0, 0, 0, "QORHS Test");
  SelectObject(byText.dc, font);
  SetBkMode(byText.dc, TRANSPARENT);
  SetTextColor(byText.dc, 0);
  TextOutW(byText.dc, 3, 4, u"ab c", 4);

  FontFamily family(u"QORHS Test");
  GraphicsPath path;
  // A length of -1 means the string ends at its terminator. The origin (3, 4) is the one given to
  // TextOut, since the canvases are compared pixel by pixel without any offset.
  ASSERT_EQ(path.AddString(u"ab c", -1, &family, FontStyleRegular, 10, PointF{3, 4}, nullptr), Ok);
  EXPECT_EQ(path.Figures().size(), 3u);  // the blank has no outline
  Graphics g(byPath.dc);
  SolidBrush black{Color(0xFF000000u)};
  ASSERT_EQ(g.FillPath(&black, &path), Ok);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 60; ++x) ASSERT_EQ(byPath.At(x, y), byText.At(x, y)) << x << "," << y;
  // Two blank canvases would also compare equal, so some ink has to be present.
  EXPECT_GT(CountPixels(byPath, 0xFF000000u), 0);
  DeleteObject(font);
}

// Each call spoils a single argument and keeps the others valid, so a refusal can only come from
// that argument. NAN needs its own case because it compares false with everything: a test such as
// size <= 0 would let it through. The refused calls must also leave the path without figures.
TEST(GdiplusText, AddStringRejectsBadArguments) {
  FontFamily family(u"DejaVu Sans");
  GraphicsPath path;
  EXPECT_EQ(path.AddString(nullptr, 1, &family, 0, 10, PointF{0, 0}, nullptr), InvalidParameter);
  EXPECT_EQ(path.AddString(u"a", 1, nullptr, 0, 10, PointF{0, 0}, nullptr), InvalidParameter);
  EXPECT_EQ(path.AddString(u"a", 1, &family, 0, 0, PointF{0, 0}, nullptr), InvalidParameter);
  EXPECT_EQ(path.AddString(u"a", 1, &family, 0, NAN, PointF{0, 0}, nullptr), InvalidParameter);
  EXPECT_TRUE(path.Figures().empty());
}

TEST(GdiplusText, DejaVuGlyphOutlinesSitOnTheBaseline) {
  FontFamily family(u"Arial");  // every family but the few mapped ones is DejaVu Sans
  ASSERT_EQ(family.GetLastStatus(), Ok);
  GraphicsPath path;
  ASSERT_EQ(path.AddString(u"I", 1, &family, FontStyleRegular, 40, PointF{10, 5}, nullptr), Ok);
  // With the units given below, the baseline lies at 5 + 40 * 1901 / 2048, about 42.13, and the
  // letter is about 29.16 high. The expected height is written out from the font's units, while
  // the baseline uses the family's own ascent and em height, so both the metrics and the outline
  // are tested.
  RectF b{};
  path.GetBounds(&b);
  // The cell ascent of DejaVu Sans is 1901 of 2048 units; "I" stands on the
  // baseline, as tall as the capitals (1493 units).
  const double baseline = 5 + 40.0 * family.GetCellAscent(0) / family.GetEmHeight(0);
  EXPECT_NEAR(b.Y + b.Height, baseline, 0.05);
  EXPECT_NEAR(b.Height, 40.0 * 1493 / 2048, 0.05);
  // The glyph's left side bearing puts its ink to the right of the origin.
  EXPECT_GT(b.X, 10);

  DibCanvas c(60, 50, 0xFFFFFFFFu);
  Graphics g(c.dc);
  SolidBrush black{Color(0xFF000000u)};
  ASSERT_EQ(g.FillPath(&black, &path), Ok);
  // The middle of the bounds lies inside the stem, away from its edges. The two samples then use
  // row 37, inside the letter, and row 44, below the baseline.
  const int stemX = static_cast<int>(std::lround(b.X + b.Width / 2));
  EXPECT_EQ(c.At(stemX, static_cast<int>(baseline) - 5), 0xFF000000u);
  EXPECT_EQ(c.At(stemX, static_cast<int>(baseline) + 2), 0xFFFFFFFFu);
  // A wide pen strokes beyond the filled stem on both sides.
  const int filled = CountPixels(c, 0xFF000000u);
  Pen pen(Color(0xFF000000u), 4);
  ASSERT_EQ(g.DrawPath(&pen, &path), Ok);
  // A pen 4 wide reaches 2 pixels to each side of the outline. The centre of this pixel is between
  // 0.5 and 1.5 pixels left of the stem's edge, so it is covered wherever the edge falls within
  // its pixel.
  EXPECT_EQ(c.At(static_cast<int>(std::floor(b.X)) - 1, static_cast<int>(baseline) - 5), 0xFF000000u);
  EXPECT_GT(CountPixels(c, 0xFF000000u), filled);
}

TEST(GdiplusText, MeasureStringAddsUnhintedAdvances) {
  plat::testing::UseTestFont test;
  FontFamily family(u"QORHS Test");
  Font font(&family, 12, FontStyleRegular, UnitPixel);
  Graphics g(nullptr);
  RectF box{};
  // Test font: 6 pixels a character, lines 12 + 3 apart.
  ASSERT_EQ(g.MeasureString(u"abcd", 4, &font, PointF{2, 3}, StringFormat::GenericTypographic(), &box), Ok);
  EXPECT_FLOAT_EQ(box.X, 2);
  EXPECT_FLOAT_EQ(box.Width, 24);
  EXPECT_FLOAT_EQ(box.Height, 15);
  // Trailing blanks count only when asked for.
  ASSERT_EQ(g.MeasureString(u"ab  ", 4, &font, PointF{0, 0}, StringFormat::GenericTypographic(), &box), Ok);
  EXPECT_FLOAT_EQ(box.Width, 12);
  // The same text now measures 4 * 6 = 24 instead of 2 * 6 = 12.
  StringFormat trailing(StringFormatFlagsMeasureTrailingSpaces | StringFormatFlagsNoWrap);
  ASSERT_EQ(g.MeasureString(u"ab  ", 4, &font, PointF{0, 0}, &trailing, &box), Ok);
  EXPECT_FLOAT_EQ(box.Width, 24);
  // Points are 96/72 pixels.
  Font points(&family, 9, FontStyleRegular, UnitPoint);
  // 9 points are 9 * 96 / 72 = 12 pixels, so the line height equals that of the 12-pixel font
  // above.
  ASSERT_EQ(g.MeasureString(u"a", 1, &points, PointF{0, 0}, nullptr, &box), Ok);
  EXPECT_FLOAT_EQ(box.Height, 15);
  // An empty string is valid input and succeeds with zero width, unlike the missing font below.
  ASSERT_EQ(g.MeasureString(u"", 0, &font, PointF{0, 0}, nullptr, &box), Ok);
  EXPECT_FLOAT_EQ(box.Width, 0);
  EXPECT_EQ(g.MeasureString(u"a", 1, nullptr, PointF{0, 0}, nullptr, &box), InvalidParameter);
}

TEST(GdiplusText, TrimmingCutsAWideLine) {
  plat::testing::UseTestFont test;
  FontFamily family(u"QORHS Test");
  Font font(&family, 10, FontStyleRegular, UnitPixel);  // 5 pixels a character
  Graphics g(nullptr);
  // A width of 32 holds six cells of 5 pixels, with 2 left over. The dots take three of those
  // cells, leaving three letters, so the measured width is 30 either way. The fitted count is
  // about source characters, not drawn ones: the path form reports all 10 because it keeps the end
  // of the string.
  struct Case {
    StringTrimming trimming;
    REAL width;
    INT fitted;
    REAL measured;
  } cases[] = {
      {StringTrimmingCharacter, 32, 6, 30},           // six whole characters
      {StringTrimmingNone, 32, 6, 30},
      {StringTrimmingEllipsisCharacter, 32, 3, 30},   // three and "..."
      {StringTrimmingEllipsisPath, 32, 10, 30},       // start, "...", end
      {StringTrimmingEllipsisCharacter, 100, 10, 50}, // fits: untouched
  };
  for (const Case& c : cases) {
    StringFormat f(StringFormatFlagsNoWrap);
    f.SetTrimming(c.trimming);
    RectF box{};
    // Starting from -1 makes an output that the call leaves unwritten fail the checks.
    INT fitted = -1, lines = -1;
    ASSERT_EQ(g.MeasureString(u"abcdefghij", 10, &font, RectF{0, 0, c.width, 20}, &f, &box, &fitted, &lines), Ok);
    EXPECT_EQ(fitted, c.fitted) << c.trimming;
    EXPECT_FLOAT_EQ(box.Width, c.measured) << c.trimming;
    EXPECT_EQ(lines, 1);
  }
}

TEST(GdiplusText, DrawStringTrimsAndAligns) {
  plat::testing::UseTestFont test;
  FontFamily family(u"QORHS Test");
  Font font(&family, 10, FontStyleRegular, UnitPixel);
  DibCanvas c(60, 12, 0xFFFFFFFFu);
  Graphics g(c.dc);
  // One bit per pixel keeps every glyph pixel fully black or white, which the exact colour
  // comparisons below depend on.
  g.SetTextRenderingHint(TextRenderingHintSingleBitPerPixelGridFit);
  SolidBrush black{Color(0xFF000000u)};
  StringFormat f(StringFormatFlagsNoWrap);
  f.SetTrimming(StringTrimmingEllipsisCharacter);
  f.SetAlignment(StringAlignmentFar);
  // 45 pixels of "abcdef..." right-aligned in a 47-pixel box from x 10.
  ASSERT_EQ(g.DrawString(u"abcdefghij", 10, &font, RectF{10, 0, 47, 10}, &f, &black), Ok);
  std::string row;
  // The sampled row is turned into a picture, so a failure shows the whole line and not just one
  // column.
  for (int x = 0; x < 60; ++x) row += c.At(x, 5) == 0xFF000000u ? '#' : '.';
  SCOPED_TRACE(row);
  for (int x = 0; x < 60; ++x) {
    // The box ends at 10 + 47 = 57, and nine cells of 5 pixels start at 57 - 45 = 12. In each cell
    // columns 1 to 3 are inked: for the first, x 13 to 15 are black while 12 and 16 stay white.
    const bool ink = x >= 12 && x < 57 && (x - 12) % 5 >= 1 && (x - 12) % 5 <= 3;
    EXPECT_EQ(c.At(x, 5) == 0xFF000000u, ink) << x;
  }
}

TEST(GdiplusText, WorldTransformMovesPathsAndStrings) {
  Matrix m;
  ASSERT_EQ(m.Translate(10, 0), Ok);
  ASSERT_EQ(m.Rotate(90), Ok);  // prepended: rotate first, then move
  // Rotation takes (5, 0) to (0, 5), and the move then gives (10, 5). In the opposite order the
  // point would go to (15, 0) and end at (0, 15).
  PointF p = m.Apply(PointF{5, 0});
  EXPECT_NEAR(p.X, 10, 1e-4);
  EXPECT_NEAR(p.Y, 5, 1e-4);
  // This matrix maps y to 40 - y, so the y of 10 used below becomes 30.
  Matrix mirror(1, 0, 0, -1, 0, 40);
  ASSERT_EQ(m.Reset(), Ok);
  ASSERT_EQ(m.Multiply(&mirror), Ok);
  p = m.Apply(PointF{3, 10});
  EXPECT_NEAR(p.Y, 30, 1e-4);

  DibCanvas c(20, 20, 0xFFFFFFFFu);
  Graphics g(c.dc);
  SolidBrush black{Color(0xFF000000u)};
  // The 3 by 3 square drawn at the origin lands on device x 10 to 12 and y 5 to 7. The same call
  // after the reset paints the corner, which has to be white until then.
  g.TranslateTransform(10, 5);
  ASSERT_EQ(g.FillRectangle(&black, 0, 0, 3, 3), Ok);
  EXPECT_EQ(c.At(11, 6), 0xFF000000u);
  EXPECT_EQ(c.At(1, 1), 0xFFFFFFFFu);
  Matrix kept;
  g.GetTransform(&kept);
  EXPECT_FALSE(kept.IsIdentity());
  g.ResetTransform();
  g.GetTransform(&kept);
  EXPECT_TRUE(kept.IsIdentity());
  EXPECT_EQ(g.FillRectangle(&black, 0, 0, 3, 3), Ok);
  EXPECT_EQ(c.At(1, 1), 0xFF000000u);
}

}  // namespace gdiplus_text_test
