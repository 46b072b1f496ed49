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

// Lines added one after another make an open figure: its stroke does not
// join the last point back to the first. Closed figures (a closed figure, a
// rectangle) do, and a fill closes every figure.
TEST(GdiplusDraw, OpenFiguresAreStrokedWithoutTheirClosingEdge) {
  struct Case {
    const char* name;
    bool close;
    bool closingEdgeDrawn;
  };
  for (const Case& k : {Case{"open", false, false}, Case{"closed", true, true}}) {
    SCOPED_TRACE(k.name);
    qorhs::testing::DibCanvas c(20, 20, 0xFF000000u);
    Graphics g(c.dc);
    GraphicsPath p;
    p.AddLine(2, 2, 17, 2);    // along the top
    p.AddLine(17, 2, 17, 17);  // down the right side
    if (k.close) p.CloseFigure();
    const Pen pen(Color(0xFFFFFFFFu), 1);
    ASSERT_EQ(g.DrawPath(&pen, &p), Ok);
    EXPECT_EQ(c.At(10, 2), 0xFFFFFFFFu);
    EXPECT_EQ(c.At(17, 10), 0xFFFFFFFFu);
    // The diagonal from (17, 17) back to (2, 2).
    EXPECT_EQ(c.At(10, 10) == 0xFFFFFFFFu, k.closingEdgeDrawn);
  }
  qorhs::testing::DibCanvas c(20, 20, 0xFF000000u);
  Graphics g(c.dc);
  GraphicsPath p;
  p.AddLine(2, 2, 17, 2);
  p.AddLine(17, 2, 17, 17);
  SolidBrush white{Color(0xFFFFFFFFu)};
  ASSERT_EQ(g.FillPath(&white, &p), Ok);
  EXPECT_EQ(c.At(14, 5), 0xFFFFFFFFu);  // inside the triangle the fill closes
  EXPECT_EQ(c.At(5, 14), 0xFF000000u);
  const Pen pen(Color(0xFFFFFFFFu), 1);
  qorhs::testing::DibCanvas r(20, 20, 0xFF000000u);
  Graphics gr(r.dc);
  ASSERT_EQ(gr.DrawRectangle(&pen, 2, 2, 15, 15), Ok);
  EXPECT_EQ(r.At(2, 10), 0xFFFFFFFFu);  // the rectangle's closing side
}

}  // namespace gdiplus_test
