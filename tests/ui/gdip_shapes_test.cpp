// GDI+ fills, gradients, rounded frames and their regions, checked by pixels.
#include "ui/gdip_shapes.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/testing/dib.h"

namespace gdip_shapes_test {

using qorhs::testing::DibCanvas;

constexpr uint32_t kWhite = 0xFFFFFFFFu;

// Pixels are 0xAARRGGBB: shift 24 gives alpha, 16 red, 8 green and 0 blue.
int Channel(uint32_t pixel, int shift) { return static_cast<int>((pixel >> shift) & 0xFF); }

TEST(GdipShapes, RoundRectPathBounds) {
  Gdiplus::GraphicsPath path;
  Gdiplus::RectF b{};
  GdipRoundRectPath(&path, nullptr, 4, 6, 30, 20, 0, 0, 0, 0);
  path.GetBounds(&b);
  EXPECT_FLOAT_EQ(b.X, 4);
  EXPECT_FLOAT_EQ(b.Y, 6);
  EXPECT_FLOAT_EQ(b.Width, 29);  // one pixel smaller
  EXPECT_FLOAT_EQ(b.Height, 19);
  Gdiplus::Graphics g(nullptr);
  // A unit other than pixels, so that a function which changes it and forgets to put it back is
  // noticed.
  g.SetPageUnit(Gdiplus::UnitPoint);
  // The path is used again: if the old square outline were still in it, the bounds would reach 33
  // and not the 32 expected below.
  GdipRoundRectPath(&path, &g, 4, 6, 30, 20, 8, 0, 8, 0);  // a 0 corner counts as 1
  EXPECT_EQ(g.GetPageUnit(), Gdiplus::UnitPoint);  // restored
  path.GetBounds(&b);
  EXPECT_NEAR(b.X, 4, 1e-3);
  EXPECT_NEAR(b.Y, 6, 1e-3);
  EXPECT_NEAR(b.X + b.Width, 4 + 30 - 2, 1e-3);
  EXPECT_NEAR(b.Y + b.Height, 6 + 20 - 2, 1e-3);
}

TEST(GdipShapes, RoundedFrameFilledAndOutlined) {
  // The samples sit on straight edges, in the middle or well outside the curve, so they must match
  // with and without smoothing.
  for (DWORD smooth : {DWORD{0}, kFrameDefaultSmooth}) {
    DibCanvas c(50, 40, kWhite);
    // The first field switches the plain colour on and the second holds it. The third switches a
    // gradient on, the fourth is its second colour and the fifth makes it dual.
    const QORFill line{1, 0xFF0000FFu, 0, 0, 0}, fill{1, 0xFF00FF00u, 0, 0, 0};
    EXPECT_EQ(DrawRoundedFrameGdip(c.dc, 5, 5, 31, 21, 10, 10, 10, 10, 1, line, fill, smooth), nullptr);
    EXPECT_EQ(c.At(20, 15), 0xFF00FF00u) << smooth;   // inside: the fill
    EXPECT_EQ(c.At(5, 5), kWhite) << smooth;          // the corner is cut round
    EXPECT_EQ(c.At(2, 2), kWhite) << smooth;
    EXPECT_EQ(c.At(45, 30), kWhite) << smooth;
    EXPECT_EQ(c.At(20, 5), 0xFF0000FFu) << smooth;    // top edge: the line
    EXPECT_EQ(c.At(5, 15), 0xFF0000FFu) << smooth;    // left edge
    EXPECT_EQ(c.At(20, 6), 0xFF00FF00u) << smooth;    // a 1-pixel line
  }
  // Without a line colour the outline takes the fill colour; width 0 draws no line.
  DibCanvas c(30, 30, kWhite);
  const QORFill none{0, 0, 0, 0, 0}, fill{1, 0xFF804020u, 0, 0, 0};
  DrawRoundedFrameGdip(c.dc, 2, 2, 21, 21, 0, 0, 0, 0, 2, none, fill, kFrameDefaultSmooth);
  EXPECT_EQ(c.At(2, 2), 0xFF804020u);
  // Starting at 2 with a width of 21, the last column reached is 2 + 21 - 1 = 22.
  EXPECT_EQ(c.At(22, 22), 0xFF804020u);  // the outline reaches width - 1
  EXPECT_EQ(c.At(24, 24), kWhite);
}

TEST(GdipShapes, InsetPenStaysInside) {
  DibCanvas c(40, 40, kWhite);
  const QORFill line{1, 0xFFFF0000u, 0, 0, 0}, clear{0, 0, 0, 0, 0};
  // A pen 4 wide centred on x = 10 covers about 8 to 12, so column 9 is painted. Inset, it starts
  // at 10 and leaves column 9 white.
  DrawRoundedFrameGdip(c.dc, 10, 10, 21, 21, 0, 0, 0, 0, 4, line, clear, kFrameDefaultSmooth | kFrameInsetPen);
  EXPECT_EQ(c.At(9, 20), kWhite);         // nothing outside the shape
  EXPECT_EQ(c.At(11, 20), 0xFFFF0000u);   // the line within it
  EXPECT_EQ(c.At(20, 20), kWhite);        // the middle stays free
  DibCanvas centred(40, 40, kWhite);
  DrawRoundedFrameGdip(centred.dc, 10, 10, 21, 21, 0, 0, 0, 0, 4, line, clear, kFrameDefaultSmooth);
  EXPECT_EQ(centred.At(9, 20), 0xFFFF0000u);  // a centred pen reaches outside
}

TEST(GdipShapes, FrameRegions) {
  const QORFill any{1, 0xFF000000u, 0, 0, 0};
  // With kFrameRegion a region is returned and no device context is needed. Unlike the path above,
  // it spans the full 30 x 20, and the caller deletes it.
  HRGN plain = DrawRoundedFrameGdip(nullptr, 5, 5, 30, 20, 0, 0, 0, 0, 1, any, any, kFrameRegion);
  ASSERT_NE(plain, nullptr);
  HRGN rect = CreateRectRgn(5, 5, 35, 25);
  EXPECT_TRUE(EqualRgn(plain, rect));
  HRGN round = DrawRoundedFrameGdip(nullptr, 5, 5, 30, 20, 10, 10, 10, 10, 1, any, any, kFrameRegion);
  ASSERT_NE(round, nullptr);
  EXPECT_FALSE(PtInRegion(round, 5, 5));
  EXPECT_FALSE(PtInRegion(round, 33, 23));
  EXPECT_TRUE(PtInRegion(round, 20, 15));
  EXPECT_TRUE(PtInRegion(round, 20, 5));
  EXPECT_TRUE(PtInRegion(round, 5, 15));
  // Inside the rectangle, and like the drawn shape: a pixel inside the region
  // is painted by the frame drawn at the same place.
  HRGN outside = CreateRectRgn(0, 0, 0, 0);
  // Subtracting the rectangle leaves nothing, so the round region does not stick out anywhere.
  EXPECT_EQ(CombineRgn(outside, round, rect, RGN_DIFF), NULLREGION);
  DibCanvas c(40, 30, 0x00000000u);
  DrawRoundedFrameGdip(c.dc, 5, 5, 30, 20, 10, 10, 10, 10, 1, any, any, kFrameDefaultSmooth);
  int disagree = 0;
  // The canvas starts as all zeros, so any nonzero pixel counts as painted. Smoothed curves also
  // touch pixels the region leaves out, hence the small allowance.
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x) disagree += (PtInRegion(round, x, y) != 0) != (c.At(x, y) != 0);
  EXPECT_LE(disagree, 8);  // at most a few pixels on the curves
  for (HRGN r : {plain, rect, round, outside}) DeleteObject(r);
}

TEST(GdipShapes, Gradients) {
  DibCanvas c(101, 4, kWhite);
  // With 101 columns, column 50 is the exact middle, where red and blue are both near 128.
  FillGradientGdip(c.dc, 0, 0, 101, 4, QORFill{0, 0xFFFF0000u, 1, 0xFF0000FFu, 0}, 0);
  EXPECT_GE(Channel(c.At(0, 1), 16), 250);
  EXPECT_GE(Channel(c.At(100, 1), 0), 250);
  EXPECT_NEAR(Channel(c.At(50, 1), 16), 128, 4);
  EXPECT_NEAR(Channel(c.At(50, 1), 0), 128, 4);
  // A dual gradient reaches the second colour in the middle and returns to the first at the far
  // end.
  FillGradientGdip(c.dc, 0, 0, 101, 4, QORFill{0, 0xFFFF0000u, 1, 0xFF0000FFu, 1}, 0);  // dual
  EXPECT_GE(Channel(c.At(0, 1), 16), 250);
  EXPECT_GE(Channel(c.At(50, 1), 0), 250);
  EXPECT_GE(Channel(c.At(100, 1), 16), 250);
  DibCanvas v(4, 101, kWhite);
  FillGradientGdip(v.dc, 0, 0, 4, 101, QORFill{0, 0xFF000000u, 1, 0xFFFFFFFFu, 0}, 90);  // downwards
  EXPECT_LE(Channel(v.At(1, 0), 8), 5);
  EXPECT_GE(Channel(v.At(1, 100), 8), 250);
  // The gradient flag sends a rectangle fill to the gradient.
  DibCanvas r(11, 2, kWhite);
  FillRectangleGdip(r.dc, 0, 2, 0, 11, QORFill{0, 0xFF000000u, 1, 0xFFFFFFFFu, 0});
  EXPECT_LT(Channel(r.At(0, 0), 8), Channel(r.At(10, 0), 8));
  // The right edge is exclusive: columns 2 to 4 are filled and 5 keeps the gradient.
  FillRectGdip(RECT{2, 0, 5, 1}, r.dc, QORFill{1, 0xFF123456u, 0, 0, 0});
  EXPECT_EQ(r.At(2, 0), 0xFF123456u);
  EXPECT_EQ(r.At(4, 0), 0xFF123456u);
  EXPECT_NE(r.At(5, 0), 0xFF123456u);
}

TEST(GdipShapes, TranslucentFillBlends) {
  DibCanvas c(4, 4, 0xFF0000FFu);
  // An alpha of 0x80 is 128 of 255, so red becomes 128 and 127 of the blue remains; the result
  // stays opaque.
  FillRectangleGdip(c.dc, 0, 4, 0, 4, QORFill{1, 0x80FF0000u, 0, 0, 0});
  const uint32_t p = c.At(1, 1);
  EXPECT_EQ(Channel(p, 24), 255);
  EXPECT_NEAR(Channel(p, 16), 128, 1);
  EXPECT_NEAR(Channel(p, 0), 127, 1);
}

TEST(GdipShapes, SelectionFrame) {
  DibCanvas c(20, 20, kWhite);
  // Right and bottom are exclusive, so the frame's last column is 11 and its last row 9.
  DrawSelectionFrameGdip(c.dc, RECT{2, 2, 12, 10});
  EXPECT_EQ(c.At(2, 2), 0xFFFF0000u);
  EXPECT_EQ(c.At(11, 2), 0xFFFF0000u);
  EXPECT_EQ(c.At(2, 9), 0xFFFF0000u);
  EXPECT_EQ(c.At(12, 2), kWhite);
  EXPECT_EQ(c.At(2, 10), kWhite);
  EXPECT_EQ(c.At(6, 6), kWhite);  // the transparent fill leaves the inside
}

TEST(GdipShapes, AlphaByPercent) {
  // 255 * 50 / 100 is 127.5, truncated to 0x7F. The percentage applies with 2 as the second
  // argument; with 1 the colour comes back unchanged.
  EXPECT_EQ(ColorApplyAlpha(0xFF102030u, 2, 50), 0x7F102030u);
  EXPECT_EQ(ColorApplyAlpha(0xFF102030u, 1, 50), 0xFF102030u);
  EXPECT_EQ(ColorApplyAlpha(0x80102030u, 2, 0), 0x00102030u);
}

TEST(GdipShapes, SetupModes) {
  Gdiplus::Graphics g(nullptr);
  GdipSetupGraphics(true, &g, 12);
  EXPECT_EQ(g.GetSmoothingMode(), Gdiplus::SmoothingModeAntiAlias);
  EXPECT_EQ(g.GetTextRenderingHint(), Gdiplus::TextRenderingHintClearTypeGridFit);
  EXPECT_EQ(g.GetPageUnit(), Gdiplus::UnitPixel);
  // The size decides the text mode: 12 still gets ClearType, 20 plain antialiasing. Without
  // smoothing, even 30 gets single-bit text.
  GdipSetupGraphics(true, &g, 20);
  EXPECT_EQ(g.GetTextRenderingHint(), Gdiplus::TextRenderingHintAntiAlias);
  GdipSetupGraphics(false, &g, 30);
  EXPECT_EQ(g.GetSmoothingMode(), Gdiplus::SmoothingModeHighSpeed);
  EXPECT_EQ(g.GetInterpolationMode(), Gdiplus::InterpolationModeLowQuality);
  EXPECT_EQ(g.GetTextRenderingHint(), Gdiplus::TextRenderingHintSingleBitPerPixelGridFit);
}

}  // namespace gdip_shapes_test
