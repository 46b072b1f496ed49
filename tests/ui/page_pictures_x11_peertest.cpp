// The built container on an Xvfb of the test's own, seen through pictures:
// a page's own screenshot (QORIBC.TakeScreenshot) holds the page's pixels,
// the same as the X server's picture of that window; a message box's link
// line shows its link in the hover colour under the pointer and a click on
// it runs the link's script in the owner's page.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/testing/child_process.h"
#include "tests/testing/needs.h"
#include "tests/testing/x11_program_fixture.h"

namespace page_pictures_x11_peertest {

using qorhs::testing::RunCommand;

// A picture's RGB pixels, read through ImageMagick.
struct Picture {
  int width = 0, height = 0;
  std::string rgb;
  bool Read(const std::string& path) {
    std::istringstream size(RunCommand("identify -format '%w %h' '" + path + "' 2>/dev/null"));
    size >> width >> height;
    if (width <= 0 || height <= 0) return false;
    FILE* p = popen(("convert '" + path + "' -depth 8 rgb:- 2>/dev/null").c_str(), "r");
    if (p == nullptr) return false;
    char buffer[65536];
    size_t n;
    rgb.clear();
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) rgb.append(buffer, n);
    pclose(p);
    return rgb.size() == static_cast<size_t>(width) * height * 3;
  }
  // 0xRRGGBB at (x, y).
  unsigned At(int x, int y) const {
    const size_t i = (static_cast<size_t>(y) * width + x) * 3;
    return static_cast<unsigned>(static_cast<unsigned char>(rgb[i])) << 16 |
           static_cast<unsigned>(static_cast<unsigned char>(rgb[i + 1])) << 8 |
           static_cast<unsigned char>(rgb[i + 2]);
  }
};

// The largest difference of one channel.
int Distance(unsigned a, unsigned b) {
  int most = 0;
  for (int shift : {0, 8, 16}) most = std::max(most, std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF)));
  return most;
}

class PagePicturesX11 : public qorhs::testing::X11ProgramTest {
 public:
  void SetUp() override {
    QORHS_NEED_PROGRAMS("convert", "identify", "import");
    X11ProgramTest::SetUp();
  }
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << text;
  }
  // The application: its loader opens `page` in a window of that title.
  void Start(const std::string& page, const std::string& title) {
    ASSERT_EQ(std::system(("cp '" QORHS_BINARY_PATH "' '" + dir_ + "/pics'").c_str()), 0);
    Write("pics.def", "log\n\tenable: Yes\n\tname: \"pics.log\"\napplication\n\tname: Pics\n\tid: 1\n");
    Write("Loader.def", "application\n\tname: Pics\n\tid: 1\n");
    Write("Loader.html",
          "<html><head><script>\n"
          "function start() {\n"
          "  var here = String(document.URL);\n"
          "  var base = here.substring(0, Math.max(here.lastIndexOf('/'), here.lastIndexOf('\\\\')) + 1);\n"
          "  var w = new VBArray(external.QORNewWindow(null, base + '" + page + "', '" + title +
          "', 100, 100, 320, 220, 0, null, 'pics', '', 0x42, '')).toArray()[1];\n"
          "  external.QORWaitWindowToClose(w);\n"
          "  window.close();\n"
          "}\n"
          "</script></head><body onload=\"start()\"></body></html>\n");
    app_ = std::make_unique<qorhs::testing::ChildProcess>(
        std::vector<std::string>{"sh", "-c",
                                 "env -u QORHS_DISPLAY -u QORHS_BOX_ANSWERS DISPLAY=" + display_ +
                                     " XDG_RUNTIME_DIR=. timeout 60 ./pics 2>&1; echo exit=$?"},
        dir_);
  }
};

// Three coloured blocks: the page's screenshot has their colours where the
// page has them, and matches the X server's picture of the window there
// (the window's frame, if any, is found as the offset where they match).
TEST_F(PagePicturesX11, TakeScreenshotHoldsThePageAsTheScreenShowsIt) {
  const std::string shotPath = dir_ + "/shot.png";
  Write("blocks.html",
        "<html><head><style>body { margin: 0; background: #ffffff; }\n"
        "div { position: absolute; }</style><script>\n"
        "function shoot() {\n"
        "  var c = new VBArray(external.QORGetContainer()).toArray()[1];\n"
        "  var w = document.documentElement.clientWidth, h = document.documentElement.clientHeight;\n"
        "  var ok = c.TakeScreenshot('" + shotPath + "', w, h);\n"
        "  external.QOROutputToConsole('shot ' + ok + ' ' + w + ' ' + h);\n"
        "}\n"
        "</script></head><body onload=\"setTimeout(shoot, 300)\">\n"
        "<div style='left:20px; top:20px; width:80px; height:60px; background:#ff0000'></div>\n"
        "<div style='left:150px; top:40px; width:100px; height:80px; background:#0000ff'></div>\n"
        "<div style='left:60px; top:110px; width:60px; height:40px; background:#00c000'></div>\n"
        "</body></html>\n");
  ASSERT_NO_FATAL_FAILURE(Start("blocks.html", "Blocks"));
  std::string out;
  ASSERT_TRUE(ReadUntil("shot ", &out)) << out;
  ASSERT_NE(out.find("shot true"), std::string::npos) << out;
  const std::string id = WaitForWindow("Blocks");
  ASSERT_FALSE(id.empty()) << X("xwininfo -root -tree");
  X("import -window " + id + " '" + dir_ + "/screen.png'");

  Picture shot, screen;
  ASSERT_TRUE(shot.Read(shotPath));
  ASSERT_TRUE(screen.Read(dir_ + "/screen.png"));
  ASSERT_GE(screen.width, shot.width);
  ASSERT_GE(screen.height, shot.height);
  // Inside each block, and on the background between them.
  const struct {
    int x, y;
    unsigned colour;
  } points[] = {{25, 25, 0xFF0000}, {95, 75, 0xFF0000}, {155, 45, 0x0000FF}, {245, 115, 0x0000FF},
                {65, 115, 0x00C000}, {115, 145, 0x00C000}, {130, 30, 0xFFFFFF}, {30, 95, 0xFFFFFF}};
  for (const auto& p : points) EXPECT_LE(Distance(shot.At(p.x, p.y), p.colour), 8) << p.x << "," << p.y;
  // The client area's place in the window's picture: where every point matches.
  int found = 0;
  for (int dy = 0; dy <= screen.height - shot.height && found == 0; ++dy) {
    for (int dx = 0; dx <= screen.width - shot.width && found == 0; ++dx) {
      bool all = true;
      for (const auto& p : points) all = all && Distance(screen.At(p.x + dx, p.y + dy), shot.At(p.x, p.y)) <= 8;
      if (all) found = 1;
    }
  }
  EXPECT_EQ(found, 1) << "the screen's picture of the window does not show the screenshot's blocks";
  X("xdotool mousemove 200 200 key alt+F4");
  EXPECT_TRUE(ReadUntil("exit=", &out)) << out;
}

// The link line of a message box: its text is drawn as markup, the link
// turns to the hover colour under the pointer, and a click runs its "js:"
// script in the page of the box's owner.
TEST_F(PagePicturesX11, MessageBoxLinkHoversAndRunsItsScriptInTheOwnersPage) {
  Write("owner.html",
        "<html><head><script>\n"
        "function linked() { external.QOROutputToConsole('linked in owner'); }\n"
        "function ask() {\n"
        "  external.QOROutputToConsole('asking');\n"
        "  external.QORMessageBox(null, '', '', 'Caixa', 0, '', '', '[link href=\"js:linked()\"]Clique aqui[/link]',\n"
        "                         '', '', '', '', '', '');\n"
        "  external.QOROutputToConsole('answered');\n"
        "}\n"
        "</script></head><body onload=\"setTimeout(ask, 100)\">owner</body></html>\n");
  ASSERT_NO_FATAL_FAILURE(Start("owner.html", "Owner"));
  std::string out;
  ASSERT_TRUE(ReadUntil("asking", &out)) << out;
  const std::string box = WaitForWindow("Caixa");
  ASSERT_FALSE(box.empty()) << X("xwininfo -root -tree");
  const std::string info = X("xwininfo -id " + box);
  const int left = InfoField(info, "Absolute upper-left X:"), top = InfoField(info, "Absolute upper-left Y:");
  X("import -window " + box + " '" + dir_ + "/before.png'");
  Picture before;
  ASSERT_TRUE(before.Read(dir_ + "/before.png"));
  // The link's text: the dark pixels above the button row (the bottom 36).
  int x0 = before.width, y0 = before.height, x1 = -1, y1 = -1;
  for (int y = 0; y < before.height - 36; ++y) {
    for (int x = 0; x < before.width; ++x) {
      if (Distance(before.At(x, y), 0x000000) > 80) continue;
      x0 = std::min(x0, x);
      y0 = std::min(y0, y);
      x1 = std::max(x1, x);
      y1 = std::max(y1, y);
    }
  }
  ASSERT_GT(x1, x0) << "no link text in the box";
  const auto countHover = [&](const Picture& p) {
    int n = 0;
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x) n += Distance(p.At(x, y), 0x0066CC) <= 40 ? 1 : 0;
    return n;
  };
  EXPECT_EQ(countHover(before), 0);

  const int cx = left + (x0 + x1) / 2, cy = top + (y0 + y1) / 2;
  X("xdotool mousemove " + std::to_string(cx) + " " + std::to_string(cy));
  // The hover repaints the link: poll the picture (bounded).
  Picture hovered;
  int hoverPixels = 0;
  for (int i = 0; i < 50 && hoverPixels == 0; ++i) {
    X("import -window " + box + " '" + dir_ + "/hover.png'");
    if (hovered.Read(dir_ + "/hover.png")) hoverPixels = countHover(hovered);
  }
  EXPECT_GT(hoverPixels, 10) << "the link does not show the hover colour";
  EXPECT_EQ(out.find("linked in owner"), std::string::npos) << out;

  X("xdotool click 1");
  ASSERT_TRUE(ReadUntil("linked in owner", &out)) << out;
  // The box stays open after its link ran; the owner is still waiting.
  EXPECT_EQ(out.find("answered"), std::string::npos) << out;
  X("xdotool key Escape");
}

}  // namespace page_pictures_x11_peertest
