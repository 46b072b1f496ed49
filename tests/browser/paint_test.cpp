// Painting pages: litehtml's drawing callbacks on the platform's GDI, the
// engine's paint against litehtml's own draw through the same container,
// pixels of backgrounds, borders, pictures, text and form controls, scroll
// and zoom, and the control's WM_PAINT and IViewObject::Draw.
#include "browser/paint_pages.h"

#include <plat/testing/gdi.h>

#include <cstring>

namespace paint_test {

using namespace paint_pages;

TEST(Paint, EnginePaintEqualsLitehtmlsOwnDrawThroughTheSameContainer) {
  std::unique_ptr<QorFiles> files(PageFiles());
  plat::testing::UseTestFont font;
  Page page(kPage);
  DibCanvas engine(300, 200, 0xFF808080u), alone(300, 200, 0xFF808080u);
  PaintPage(page.doc, engine.dc, POINT{0, 0}, RECT{0, 0, 300, 200});
  DrawLayoutAlone(page.doc, alone.dc);
  EXPECT_EQ(Differences(engine, alone), 0);
  // Something was painted: the body's white covers the grey start.
  EXPECT_EQ(Rgb(engine.At(290, 190)), 0xFFFFFFu);
}

TEST(Paint, BackgroundsBordersPicturesTextAndMarkersByPixel) {
  std::unique_ptr<QorFiles> files(PageFiles());
  plat::testing::UseTestFont font;
  Page page(kPage);
  DibCanvas c(300, 200, 0xFF808080u);
  PaintPage(page.doc, c.dc, POINT{0, 0}, RECT{0, 0, 300, 200});
  EXPECT_EQ(Rgb(c.At(11, 11)), 0x0000FFu);  // border, 4 px wide
  EXPECT_EQ(Rgb(c.At(13, 25)), 0x0000FFu);
  EXPECT_EQ(Rgb(c.At(14, 25)), 0xFF0000u);  // background inside the border
  EXPECT_EQ(Rgb(c.At(67, 47)), 0x0000FFu);  // the far corner of the 58 x 38 border box
  EXPECT_EQ(Rgb(c.At(68, 48)), 0xFFFFFFu);
  // The picture at its own size (6 x 4).
  EXPECT_EQ(Rgb(c.At(100, 10)), 0xC00000u);
  EXPECT_EQ(Rgb(c.At(105, 13)), 0xC00000u);
  EXPECT_EQ(Rgb(c.At(106, 13)), 0xFFFFFFu);
  // The tile repeats across the top 8 rows over the colour, not below them.
  EXPECT_EQ(Rgb(c.At(10, 60)), 0x00C000u);
  EXPECT_EQ(Rgb(c.At(48, 67)), 0x00C000u);
  EXPECT_EQ(Rgb(c.At(30, 70)), 0xFFFF00u);
  // Text: the test font's glyphs are boxes one pixel inside 8 x 16 cells.
  EXPECT_EQ(Rgb(c.At(12, 108)), 0x000080u);
  EXPECT_EQ(Rgb(c.At(10, 108)), 0xFFFFFFu);
  // The disc marker of the list item, left of its text.
  int marker = 0;
  for (int y = 60; y < 80; ++y)
    for (int x = 150; x < 190; ++x) marker += Rgb(c.At(x, y)) == 0x008000u;
  EXPECT_GT(marker, 0);
}

TEST(Paint, ClipsToTheUpdateRectangleAndFollowsScrollAndZoom) {
  std::unique_ptr<QorFiles> files(PageFiles());
  plat::testing::UseTestFont font;
  {
    Page page(kPage);
    DibCanvas c(300, 200, 0xFF808080u);
    PaintPage(page.doc, c.dc, POINT{0, 0}, RECT{0, 0, 30, 30});
    EXPECT_EQ(Rgb(c.At(20, 20)), 0xFF0000u);
    EXPECT_EQ(Rgb(c.At(40, 20)), 0x808080u);  // outside the update rectangle
  }
  {
    // The viewport scrolled by 5 px down: everything moves up.
    Page page(std::string(kPage).replace(std::strlen("<html><body style='"), 0, "height:2000px; "));
    SetScrollOffset(page.doc, page.doc.root->kids.back(), false, 5);
    DibCanvas c(300, 200, 0xFF808080u);
    PaintPage(page.doc, c.dc, POINT{0, 0}, RECT{0, 0, 300, 200});
    EXPECT_EQ(Rgb(c.At(13, 20)), 0x0000FFu);
    EXPECT_EQ(Rgb(c.At(14, 20)), 0xFF0000u);
    EXPECT_EQ(Rgb(c.At(67, 42)), 0x0000FFu);
    EXPECT_EQ(Rgb(c.At(67, 43)), 0xFFFFFFu);
  }
  {
    // Scrolled further than the view is high: what lies there now paints.
    Page page("<html><body style='margin:0; background:#ffffff'><div style='height:1000px'></div>"
              "<div style='height:20px; background:#FF0000'></div><div style='height:1000px'></div></body></html>");
    SetScrollOffset(page.doc, page.doc.root->kids.back(), false, 990);
    DibCanvas c(300, 200, 0xFF808080u);
    PaintPage(page.doc, c.dc, POINT{0, 0}, RECT{0, 0, 300, 200});
    EXPECT_EQ(Rgb(c.At(10, 9)), 0xFFFFFFu);
    EXPECT_EQ(Rgb(c.At(10, 10)), 0xFF0000u);
    EXPECT_EQ(Rgb(c.At(10, 29)), 0xFF0000u);
    EXPECT_EQ(Rgb(c.At(10, 30)), 0xFFFFFFu);
  }
  {
    // Zoom 200: twice the size, at an origin of 7, 3.
    Page page(kPage, 150, 100, 200);
    DibCanvas c(300, 200, 0xFF808080u);
    PaintPage(page.doc, c.dc, POINT{7, 3}, RECT{0, 0, 300, 200});
    EXPECT_EQ(Rgb(c.At(7 + 27, 3 + 50)), 0x0000FFu);
    EXPECT_EQ(Rgb(c.At(7 + 28, 3 + 50)), 0xFF0000u);
    EXPECT_EQ(Rgb(c.At(7 + 135, 3 + 95)), 0x0000FFu);
    EXPECT_EQ(Rgb(c.At(7 + 136, 3 + 95)), 0xFFFFFFu);
    EXPECT_EQ(Rgb(c.At(7 + 211, 3 + 27)), 0xC00000u);  // the picture, 12 x 8
    EXPECT_EQ(Rgb(c.At(7 + 212, 3 + 27)), 0xFFFFFFu);
  }
}

TEST(Paint, FormControlsArePlainBoxes) {
  plat::testing::UseTestFont font;
  Page page(
      "<body style='margin:0; background:#ffffff'>"
      "<input type=text value='ab' style='position:absolute; left:10px; top:10px; width:60px; height:20px;"
      " padding:0; border:0'>"
      "<input type=button value='Go' style='position:absolute; left:100px; top:10px; width:40px; height:20px;"
      " padding:0; border:0'>"
      "<input type=checkbox checked style='position:absolute; left:10px; top:50px; width:13px; height:13px;"
      " margin:0'>"
      "<input type=radio style='position:absolute; left:40px; top:50px; width:13px; height:13px; margin:0'>"
      "</body>");
  DibCanvas c(200, 100, 0xFF808080u);
  PaintPage(page.doc, c.dc, POINT{0, 0}, RECT{0, 0, 200, 100});
  // A white field with a one-pixel border and its text at the left.
  EXPECT_EQ(Rgb(c.At(10, 10)), 0x7A7A7Au);
  EXPECT_EQ(Rgb(c.At(11, 11)), 0xFFFFFFu);
  EXPECT_EQ(Rgb(c.At(69, 29)), 0x7A7A7Au);
  EXPECT_EQ(Rgb(c.At(13 + 8, 20)), 0x000000u);  // inside the second glyph
  EXPECT_EQ(Rgb(c.At(60, 20)), 0xFFFFFFu);
  // A light grey button with its label centred: "Go" is 16 px in 40.
  EXPECT_EQ(Rgb(c.At(101, 11)), 0xE1E1E1u);
  EXPECT_EQ(Rgb(c.At(113, 20)), 0x000000u);
  EXPECT_EQ(Rgb(c.At(104, 20)), 0xE1E1E1u);
  // The checked box has its mark; the radio circle is open.
  EXPECT_EQ(Rgb(c.At(10, 50)), 0x7A7A7Au);
  EXPECT_EQ(Rgb(c.At(16, 56)), 0x000000u);
  EXPECT_EQ(Rgb(c.At(11, 51)), 0xFFFFFFu);
  EXPECT_EQ(Rgb(c.At(46, 56)), 0xFFFFFFu);
  EXPECT_EQ(Rgb(c.At(46, 50)), 0x7A7A7Au);
}

// Pictures that cannot be had (damaged, missing) show the broken-picture
// mark in a box of 20 pixels: a grey frame, and two pixels in a 16-pixel
// picture box with a red cross.
TEST(Paint, MissingAndDamagedPicturesShowTheBrokenPictureMark) {
  QorFiles files({{u"qor://test/bad.bmp", "BM not a picture"}});
  Page page(
      "<body style='margin:0; background:#ffffff'>"
      "<img id=a src='bad.bmp'><img id=b src='none.png'><span id=c>x</span></body>");
  DibCanvas c(100, 50, 0xFF404040u);
  PaintPage(page.doc, c.dc, POINT{0, 0}, RECT{0, 0, 100, 50});
  ElementGeometry a, b;
  ASSERT_TRUE(ReadGeometry(page.doc, page.doc.root->FindById(u"a"), &a));
  ASSERT_TRUE(ReadGeometry(page.doc, page.doc.root->FindById(u"b"), &b));
  EXPECT_EQ(a.offsetWidth, 20);
  EXPECT_EQ(a.offsetHeight, 20);
  EXPECT_EQ(b.offsetWidth, 20);
  EXPECT_EQ(b.offsetLeft, 20);
  for (int x : {0, 20}) {
    EXPECT_EQ(Rgb(c.At(x, 0)), 0x808080u);
    EXPECT_EQ(Rgb(c.At(x + 19, 19)), 0x808080u);
    EXPECT_EQ(Rgb(c.At(x + 1, 1)), 0xFFFFFFu);
    EXPECT_EQ(Rgb(c.At(x + 2, 2)), 0xC0C0C0u);
    EXPECT_EQ(Rgb(c.At(x + 7, 7)), 0xE00000u);
    EXPECT_EQ(Rgb(c.At(x + 3, 3)), 0xFFFFFFu);
  }
}

TEST_F(ControlPaint, WindowShowsThePageAndViewObjectDrawGivesTheSamePixels) {
  plat::testing::UseTestFont font;
  std::unique_ptr<QorFiles> files(PageFiles());
  // The loaded page asks for its paint; the message loop paints it.
  Navigate(u"qor://app/p.htm");
  RECT pending{};
  EXPECT_FALSE(GetUpdateRect(server, &pending, FALSE));
  DibCanvas shown(240, 160, 0xFF808080u);
  ReadWindow(shown);
  EXPECT_EQ(Rgb(shown.At(11, 11)), 0x0000FFu);
  EXPECT_EQ(Rgb(shown.At(20, 20)), 0xFF0000u);
  EXPECT_EQ(Rgb(shown.At(102, 12)), 0xC00000u);
  EXPECT_EQ(Rgb(shown.At(200, 150)), 0xFFFFFFu);

  IViewObject* view = nullptr;
  ASSERT_EQ(ole->QueryInterface(IID_IViewObject, reinterpret_cast<void**>(&view)), S_OK);
  DibCanvas drawn(240, 160, 0xFF808080u);
  const RECTL bounds{0, 0, 240, 160};
  EXPECT_EQ(view->Draw(DVASPECT_CONTENT, -1, nullptr, nullptr, nullptr, drawn.dc, &bounds, nullptr, nullptr, 0), S_OK);
  EXPECT_EQ(Differences(shown, drawn), 0);
  // Another rectangle of another DC: the page's top left at its corner.
  DibCanvas offset(260, 180, 0xFF808080u);
  const RECTL moved{20, 20, 260, 180};
  EXPECT_EQ(view->Draw(DVASPECT_CONTENT, -1, nullptr, nullptr, nullptr, offset.dc, &moved, nullptr, nullptr, 0), S_OK);
  EXPECT_EQ(Rgb(offset.At(31, 31)), 0x0000FFu);
  EXPECT_EQ(Rgb(offset.At(10, 10)), 0x808080u);
  // WM_PRINTCLIENT prints the same page.
  DibCanvas printed(240, 160, 0xFF808080u);
  SendMessageA(server, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(printed.dc), PRF_CLIENT);
  EXPECT_EQ(Differences(shown, printed), 0);
  EXPECT_EQ(view->Draw(2, -1, nullptr, nullptr, nullptr, drawn.dc, &bounds, nullptr, nullptr, 0), DV_E_DVASPECT);
  EXPECT_EQ(view->Draw(DVASPECT_CONTENT, -1, nullptr, nullptr, nullptr, drawn.dc, nullptr, nullptr, nullptr, 0),
            E_INVALIDARG);
  view->Release();
}

}  // namespace paint_test
