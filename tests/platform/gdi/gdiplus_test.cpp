// GDI+ shapes over memory DCs: clip and viewport honoured, paths, regions.
#include <gtest/gtest.h>
#include <plat/gdiplus.h>

#include "tests/testing/dib.h"

namespace gdiplus_test {

using namespace Gdiplus;

TEST(GdiplusDraw, FillHonoursClipAndViewport) {
  qorhs::testing::DibCanvas c(10, 10, 0xFF000000u);
  IntersectClipRect(c.dc, 0, 0, 5, 10);
  SetViewportOrgEx(c.dc, 1, 0, nullptr);
  Graphics g(c.dc);
  SolidBrush white{Color(0xFFFFFFFFu)};
  ASSERT_EQ(g.FillRectangle(&white, 0, 0, 8, 2), Ok);
  EXPECT_EQ(c.At(0, 0), 0xFF000000u);  // left of the shifted origin
  EXPECT_EQ(c.At(1, 0), 0xFFFFFFFFu);
  EXPECT_EQ(c.At(4, 1), 0xFFFFFFFFu);
  EXPECT_EQ(c.At(5, 0), 0xFF000000u);  // clipped
  EXPECT_EQ(c.At(1, 2), 0xFF000000u);
  EXPECT_EQ(g.FillRectangle(nullptr, 0, 0, 1, 1), InvalidParameter);
}

TEST(GdiplusDraw, ArcsAndRegions) {
  GraphicsPath p;
  ASSERT_EQ(p.AddArc(0, 0, 20, 20, 0, 360), Ok);
  p.CloseFigure();
  EXPECT_EQ(p.AddArc(0, 0, 0, 5, 0, 90), InvalidParameter);
  RectF b{};
  p.GetBounds(&b);
  EXPECT_NEAR(b.Width, 20, 0.01);
  Region r(&p);
  HRGN h = r.GetHRGN(nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(PtInRegion(h, 10, 10));
  EXPECT_FALSE(PtInRegion(h, 0, 0));
  EXPECT_TRUE(PtInRegion(h, 0, 10));
  RECT box{};
  EXPECT_EQ(GetRgnBox(h, &box), COMPLEXREGION);
  EXPECT_EQ(box.left, 0);
  EXPECT_EQ(box.right, 20);
  DeleteObject(h);
  GraphicsPath empty;
  HRGN none = Region(&empty).GetHRGN(nullptr);
  EXPECT_EQ(GetRgnBox(none, &box), NULLREGION);
  DeleteObject(none);
}

}  // namespace gdiplus_test
