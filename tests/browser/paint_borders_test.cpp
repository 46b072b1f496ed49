// Painting borders and boxes by pixel: rounded corners of backgrounds,
// borders and overflow clips; dotted, dashed, double and bevelled border
// styles; and the content of a box that scrolls, moved by its offset
// inside its own clip.
#include "browser/paint_pages.h"

#include <plat/testing/gdi.h>

namespace paint_borders_test {

using namespace paint_pages;

std::string Box(const std::string& style) {
  return "<html><body style='margin:0; background:#ffffff'><div id=b style='position:absolute; left:10px;"
         " top:10px; " +
         style + "'></div></body></html>";
}

// The pixels of row y from x0 to x1 (exclusive) that have the colour.
int CountInRow(const DibCanvas& c, int y, int x0, int x1, uint32_t rgb) {
  int n = 0;
  for (int x = x0; x < x1; ++x) n += Rgb(c.At(x, y)) == rgb;
  return n;
}

TEST(PaintBorders, RoundedBackgroundsAndBordersLeaveTheirCornersOut) {
  plat::testing::UseTestFont font;
  {
    Page page(Box("width:40px; height:40px; background:#ff0000; border-radius:10px"));
    DibCanvas c(100, 100, 0xFFFFFFFFu);
    PaintPage(page.doc, c.dc, POINT{0, 0}, RECT{0, 0, 100, 100});
    EXPECT_EQ(Rgb(c.At(10, 10)), 0xFFFFFFu);  // the corner is cut
    EXPECT_EQ(Rgb(c.At(49, 49)), 0xFFFFFFu);
    EXPECT_EQ(Rgb(c.At(10, 30)), 0xFF0000u);  // the straight edges stay
    EXPECT_EQ(Rgb(c.At(30, 10)), 0xFF0000u);
    EXPECT_EQ(Rgb(c.At(14, 14)), 0xFF0000u);  // inside the arc
  }
  {
    Page page(Box("width:36px; height:36px; border:2px solid #000000; border-radius:10px"));
    DibCanvas c(100, 100, 0xFFFFFFFFu);
    PaintPage(page.doc, c.dc, POINT{0, 0}, RECT{0, 0, 100, 100});
    EXPECT_EQ(Rgb(c.At(10, 10)), 0xFFFFFFu);
    EXPECT_EQ(Rgb(c.At(10, 30)), 0x000000u);
    EXPECT_EQ(Rgb(c.At(30, 11)), 0x000000u);
    EXPECT_EQ(Rgb(c.At(13, 13)), 0x000000u);  // on the arc
    EXPECT_EQ(Rgb(c.At(16, 16)), 0xFFFFFFu);  // inside the ring
    EXPECT_EQ(Rgb(c.At(30, 30)), 0xFFFFFFu);
  }
  {
    // An overflow clip with rounded corners cuts its content.
    Page page(Box("width:40px; height:40px; overflow:hidden; border-radius:10px'><div style='height:40px;"
                  " background:#00ff00"));
    DibCanvas c(100, 100, 0xFFFFFFFFu);
    PaintPage(page.doc, c.dc, POINT{0, 0}, RECT{0, 0, 100, 100});
    EXPECT_EQ(Rgb(c.At(10, 10)), 0xFFFFFFu);
    EXPECT_EQ(Rgb(c.At(30, 30)), 0x00FF00u);
  }
}

// Borders wider than the layout's bound on lengths, and lengths in large
// physical units, are cut to it and paint over the view without overflow.
TEST(PaintBorders, HugeBordersAndPhysicalLengthsPaintWithinRange) {
  plat::testing::UseTestFont font;
  for (const char* style : {"width:20px; height:20px; border:99999999999px solid #0000ff",
                            "width:20px; height:20px; border:2147483647cm solid #0000ff; padding:2147483647in"}) {
    Page page(Box(style));
    DibCanvas c(100, 100, 0xFFFFFFFFu);
    PaintPage(page.doc, c.dc, POINT{0, 0}, RECT{0, 0, 100, 100});
    EXPECT_EQ(Rgb(c.At(5, 5)), 0xFFFFFFu) << style;  // before the box
    EXPECT_EQ(Rgb(c.At(10, 10)), 0x0000FFu) << style;
    EXPECT_EQ(Rgb(c.At(99, 99)), 0x0000FFu) << style;
  }
}

// A box of lengths in ems of a huge font reaches far beyond the device
// range on both sides: its background (rounded or not) and its borders
// paint over the view without overflow, the rounded one in bounded time.
TEST(PaintBorders, BoxesBeyondTheDeviceRangeOnBothSidesPaint) {
  plat::testing::UseTestFont font;
  const struct {
    const char* style;
    uint32_t centre;
  } cases[] = {
      {"background:#ff0000", 0xFF0000u},
      {"background:#ff0000; border-radius:1000em", 0xFF0000u},
      {"border:10em solid #0000ff", 0xFFFFFFu},
      {"border:10em dotted #0000ff; border-radius:1000em; background:#ff0000", 0xFF0000u},
      {"overflow:hidden; border-radius:1000em'><div style='height:2000em; background:#00ff00", 0x00FF00u},
  };
  for (const auto& c : cases) {
    Page page("<html><body style='margin:0; background:#ffffff'><div style='position:absolute;"
              " font-size:1000000px; left:-1000em; top:-1000em; width:2000em; height:2000em; " +
              std::string(c.style) + "'></div></body></html>");
    DibCanvas canvas(100, 100, 0xFFFFFFFFu);
    PaintPage(page.doc, canvas.dc, POINT{0, 0}, RECT{0, 0, 100, 100});
    EXPECT_EQ(Rgb(canvas.At(0, 0)), c.centre) << c.style;
    EXPECT_EQ(Rgb(canvas.At(99, 99)), c.centre) << c.style;
  }
}

TEST(PaintBorders, StylesDrawTheirPatterns) {
  plat::testing::UseTestFont font;
  struct Case {
    const char* style;
    int topRowOn;  // black pixels of the border's first row, 100 wide
    int thirdRowOn;
  };
  const Case cases[] = {
      {"solid", 100, 100},
      {"dotted", 52, 52},   // 6 on, 6 off
      {"dashed", 64, 64},   // 18 on, 12 off
      {"double", 100, 0},   // two lines of 2 with a gap of 2
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.style);
    Page page(Box(std::string("width:100px; height:20px; border-top:6px ") + k.style +
                  " #000000; border-bottom:0"));
    DibCanvas c(150, 60, 0xFFFFFFFFu);
    PaintPage(page.doc, c.dc, POINT{0, 0}, RECT{0, 0, 150, 60});
    EXPECT_EQ(CountInRow(c, 10, 10, 110, 0x000000u), k.topRowOn);
    EXPECT_EQ(CountInRow(c, 12, 10, 110, 0x000000u), k.thirdRowOn);
    EXPECT_EQ(CountInRow(c, 16, 0, 150, 0x000000u), 0);  // below the border
  }
  // Dotted at 2 pixels: pairs on, pairs off from the box's left.
  Page dotted(Box("width:20px; height:10px; border-top:2px dotted #000000"));
  DibCanvas d(40, 30, 0xFFFFFFFFu);
  PaintPage(dotted.doc, d.dc, POINT{0, 0}, RECT{0, 0, 40, 30});
  EXPECT_EQ(Rgb(d.At(10, 10)), 0x000000u);
  EXPECT_EQ(Rgb(d.At(11, 10)), 0x000000u);
  EXPECT_EQ(Rgb(d.At(12, 10)), 0xFFFFFFu);
  EXPECT_EQ(Rgb(d.At(14, 11)), 0x000000u);
}

TEST(PaintBorders, InsetAndOutsetShadeTheirSides) {
  plat::testing::UseTestFont font;
  for (const char* style : {"inset", "outset"}) {
    SCOPED_TRACE(style);
    Page page(Box(std::string("width:20px; height:20px; border:4px ") + style + " #909090"));
    DibCanvas c(60, 60, 0xFFFFFFFFu);
    PaintPage(page.doc, c.dc, POINT{0, 0}, RECT{0, 0, 60, 60});
    const bool inset = style[0] == 'i';
    const uint32_t dark = 0x606060u, light = 0x909090u;
    EXPECT_EQ(Rgb(c.At(20, 11)), inset ? dark : light);  // top
    EXPECT_EQ(Rgb(c.At(11, 20)), inset ? dark : light);  // left
    EXPECT_EQ(Rgb(c.At(20, 36)), inset ? light : dark);  // bottom
    EXPECT_EQ(Rgb(c.At(36, 20)), inset ? light : dark);  // right
  }
}

TEST(PaintBorders, AScrolledBoxDrawsItsContentMovedInsideItsClip) {
  plat::testing::UseTestFont font;
  Page page("<html><body style='margin:0; background:#ffffff'>"
            "<div id=s style='position:absolute; left:10px; top:60px; width:50px; height:50px; overflow:auto'>"
            "<div style='height:50px; background:#ff0000'></div>"
            "<div style='height:50px; background:#00ff00'></div>"
            "<div style='height:50px; background:#0000ff'></div></div></body></html>");
  Node* box = page.doc.root->FindById(u"s");
  ASSERT_NE(box, nullptr);
  {
    DibCanvas c(100, 200, 0xFFFFFFFFu);
    PaintPage(page.doc, c.dc, POINT{0, 0}, RECT{0, 0, 100, 200});
    EXPECT_EQ(Rgb(c.At(20, 70)), 0xFF0000u);
  }
  EXPECT_EQ(SetScrollOffset(page.doc, box, false, 60), 60);
  DibCanvas c(100, 200, 0xFFFFFFFFu);
  PaintPage(page.doc, c.dc, POINT{0, 0}, RECT{0, 0, 100, 200});
  // Content y 60 at the box's top: green to 100, then blue.
  EXPECT_EQ(Rgb(c.At(20, 60)), 0x00FF00u);
  EXPECT_EQ(Rgb(c.At(20, 99)), 0x00FF00u);
  EXPECT_EQ(Rgb(c.At(20, 100)), 0x0000FFu);
  EXPECT_EQ(Rgb(c.At(20, 40)), 0xFFFFFFu);   // nothing above the box
  EXPECT_EQ(Rgb(c.At(20, 115)), 0xFFFFFFu);  // nor below it
}

// A box reaching a billion pixels to the left of the view, scrolled by
// nearly two billion to its far content: the content is drawn moved by the
// offset without overflow; the box's own background stays in place.
TEST(PaintBorders, ABoxScrolledFarPaintsWithinRange) {
  plat::testing::UseTestFont font;
  Page page("<html><body style='margin:0; background:#ffffff'><div style='position:absolute;"
            " font-size:1000000px; left:-1040em; top:0'><div id=s style='position:absolute; left:0; top:0;"
            " width:1041em; height:50px; overflow:scroll; z-index:1; background:#0000ff'><div"
            " style='position:absolute; left:2000em; top:0'><div style='position:absolute; left:1000em; top:0;"
            " width:10em; height:50px; background:#00ff00'></div></div></div></div></body></html>");
  Node* box = page.doc.root->FindById(u"s");
  ASSERT_NE(box, nullptr);
  EXPECT_GT(SetScrollOffset(page.doc, box, true, INT_MAX), 1900000000);
  DibCanvas c(100, 100, 0xFFFFFFFFu);
  PaintPage(page.doc, c.dc, POINT{0, 0}, RECT{0, 0, 100, 100});
  EXPECT_EQ(Rgb(c.At(0, 20)), 0x0000FFu);
  EXPECT_EQ(Rgb(c.At(99, 20)), 0x0000FFu);
  EXPECT_EQ(Rgb(c.At(20, 60)), 0xFFFFFFu);  // below the box
}

}  // namespace paint_borders_test
