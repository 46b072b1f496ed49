// Element behaviours painting in real pages: the document asks each
// behaviour for its painter and draws it around litehtml's walk, so a
// QORBkColor div shows its colour in the page's window, and a repaint
// request of its paint site comes back as one WM_PAINT.
#include "htmlhost/behaviors/behavior.h"
#include "tests/htmlhost/container_fixture.h"
#include "testing/dib.h"

#include <plat/gdi.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

namespace {

using PaintPageCanvas = qorhs::testing::DibCanvas;

class BehaviorPaintPage : public PageHostTest {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartHost("qbpp")); }
  void TearDown() override {
    StopBrowser();
    QORSetProcessState(0);
    StopHost();
  }
  // Opens the page, places its container at 100, 100 in 200 x 120 and
  // finds its page window.
  HWND Open(const std::string& html) {
    w = OpenPage("paint", WritePage(html));
    if (w == nullptr) return nullptr;
    SetWindowPos(w, nullptr, 100, 100, 200, 120, SWP_NOZORDER | SWP_NOACTIVATE | SWP_SHOWWINDOW);
    Pump();
    return FindPageServer(w);
  }
  HWND w = nullptr;
  static void Read(HWND server, PaintPageCanvas& into) {
    HDC own = GetDC(server);
    BitBlt(into.dc, 0, 0, into.w, into.h, own, 0, 0, SRCCOPY);
    ReleaseDC(server, own);
  }
};

TEST_F(BehaviorPaintPage, BkColorDivPaintsItsColourInThePageWindow) {
  HWND server = Open(
      "<html><body style='margin:0; background:#ffffff'>"
      "<div id=fill style='behavior:url(#default#QORBkColor); -qor-color:#0000FF; position:absolute; left:10px;"
      " top:10px; width:40px; height:30px; background:#FF0000'></div>"
      "<div id=plain style='position:absolute; left:80px; top:10px; width:40px; height:30px;"
      " background:#00FF00'></div></body></html>");
  ASSERT_NE(server, nullptr);
  RECT client{};
  GetClientRect(server, &client);
  ASSERT_GT(client.right, 130);
  ASSERT_GT(client.bottom, 50);
  InvalidateRect(server, nullptr, TRUE);
  UpdateWindow(server);
  PaintPageCanvas shown(200, 120, 0xFF808080u);
  Read(server, shown);
  // The painter's fill over the element's box (it draws above the element's
  // own background), the page's own boxes beside it.
  EXPECT_EQ(shown.At(11, 11) & 0xFFFFFFu, 0x0000FFu);
  EXPECT_EQ(shown.At(49, 39) & 0xFFFFFFu, 0x0000FFu);
  EXPECT_EQ(shown.At(50, 40) & 0xFFFFFFu, 0xFFFFFFu);
  EXPECT_EQ(shown.At(90, 20) & 0xFFFFFFu, 0x00FF00u);

  // Moving the element asks for one repaint; once it ran the painter's
  // fill is at the new place.
  ValidateRect(server, nullptr);
  RunAndRead(w, u"document.getElementById('fill').style.left = '14px';");
  RECT pending{};
  EXPECT_TRUE(GetUpdateRect(server, &pending, FALSE));
  UpdateWindow(server);
  EXPECT_FALSE(GetUpdateRect(server, &pending, FALSE));
  Read(server, shown);
  EXPECT_EQ(shown.At(12, 20) & 0xFFFFFFu, 0xFFFFFFu);
  EXPECT_EQ(shown.At(15, 20) & 0xFFFFFFu, 0x0000FFu);
}

// A 24-bit picture of one colour (0xRRGGBB) written as a BMP file.
void WriteSolidBmp(const std::string& path, int w, int h, uint32_t color) {
  const int stride = (w * 3 + 3) & ~3;
  std::string data(static_cast<size_t>(stride) * h, '\0');
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      char* p = &data[static_cast<size_t>(y) * stride + x * 3];
      p[0] = static_cast<char>(color & 0xFF);
      p[1] = static_cast<char>((color >> 8) & 0xFF);
      p[2] = static_cast<char>((color >> 16) & 0xFF);
    }
  std::string file = "BM";
  auto put = [&](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) file.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  put(static_cast<uint32_t>(54 + data.size()), 4);
  put(0, 4);
  put(54, 4);
  put(40, 4);
  put(static_cast<uint32_t>(w), 4);
  put(static_cast<uint32_t>(h), 4);
  put(1, 2);
  put(24, 2);
  put(0, 4);
  put(static_cast<uint32_t>(data.size()), 4);
  put(2835, 4);
  put(2835, 4);
  put(0, 4);
  put(0, 4);
  std::ofstream(path, std::ios::binary) << file << data;
}

// A level meter in image mode shows its picture as far as the level
// reaches (bottom to top here), and nothing of a bar colour.
TEST_F(BehaviorPaintPage, AMeterInImageModeShowsItsPictureUpToTheLevel) {
  WriteSolidBmp(dir_ + "/meter.bmp", 20, 60, 0xE07010u);
  HWND server = Open(
      "<html><body style='margin:0; background:#ffffff'>"
      "<div id=mt Orientation=bottomtop ImagePath='" + dir_ + "/meter.bmp' style='behavior:url(#default#QORAudioMeter);"
      " position:absolute; left:10px; top:10px; width:20px; height:60px'></div></body></html>");
  ASSERT_NE(server, nullptr);
  CQORElementBehavior* meter = nullptr;
  for (DWORD id = 1; id < 4096 && !meter; ++id) {
    CQORElementBehavior* b = CQORElementBehavior::FromId(id);
    if (!b) continue;
    if (b->ElementId() == "mt") {
      meter = b;
    } else {
      b->Release();
    }
  }
  ASSERT_NE(meter, nullptr);
  meter->SetMeterLevel(50);
  meter->Release();
  InvalidateRect(server, nullptr, TRUE);
  UpdateWindow(server);
  PaintPageCanvas shown(200, 120, 0xFF808080u);
  Read(server, shown);
  // The lower 30 rows show the picture, the upper 30 the page.
  EXPECT_EQ(shown.At(10, 69) & 0xFFFFFFu, 0xE07010u);
  EXPECT_EQ(shown.At(29, 40) & 0xFFFFFFu, 0xE07010u);
  EXPECT_EQ(shown.At(20, 39) & 0xFFFFFFu, 0xFFFFFFu);
  EXPECT_EQ(shown.At(20, 12) & 0xFFFFFFu, 0xFFFFFFu);
}

}  // namespace
