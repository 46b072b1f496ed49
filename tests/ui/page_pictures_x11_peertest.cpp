// The built container on an Xvfb of the test's own, seen through pictures:
// a page's own screenshot (QORIBC.TakeScreenshot) holds the page's pixels,
// the same as the X server's picture of that window; links in marked-up
// text (a message box's link line and text, a popup menu's item) show the
// hover colour under the pointer and a click on one runs its script in the
// page that owns the text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "testing/place_program.h"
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

// A box of a picture, edges included.
struct Box {
  int x0 = 0, y0 = 0, x1 = -1, y1 = -1;
  bool Empty() const { return x1 < x0 || y1 < y0; }
};

// The box around the dark (text) pixels of the picture within the area.
Box DarkBox(const Picture& p, const Box& area) {
  Box b{area.x1 + 1, area.y1 + 1, -1, -1};
  for (int y = std::max(area.y0, 0); y <= std::min(area.y1, p.height - 1); ++y) {
    for (int x = std::max(area.x0, 0); x <= std::min(area.x1, p.width - 1); ++x) {
      if (Distance(p.At(x, y), 0x000000) > 80) continue;
      b.x0 = std::min(b.x0, x);
      b.y0 = std::min(b.y0, y);
      b.x1 = std::max(b.x1, x);
      b.y1 = std::max(b.y1, y);
    }
  }
  return b;
}

// Pixels of the link hover colour within the box.
int HoverPixels(const Picture& p, const Box& b) {
  int n = 0;
  for (int y = b.y0; y <= b.y1; ++y)
    for (int x = b.x0; x <= b.x1; ++x) n += Distance(p.At(x, y), 0x0066CC) <= 20 ? 1 : 0;
  return n;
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
  std::string ReadFile(const std::string& name) {
    std::ifstream in(dir_ + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Where the X window lies on the screen.
  void Origin(const std::string& window, int* left, int* top) {
    const std::string info = X("xwininfo -id " + window);
    *left = InfoField(info, "Absolute upper-left X:");
    *top = InfoField(info, "Absolute upper-left Y:");
  }
  // Takes a picture of the window ("root" for the screen) into `name`.
  bool Shoot(const std::string& window, const std::string& name, Picture* picture) {
    X("import -window " + window + " '" + dir_ + "/" + name + "'");
    return picture->Read(dir_ + "/" + name);
  }
  // Moves the pointer to the middle of the text box (the window's picture
  // lies at left, top on the screen) and polls pictures of the window
  // until the text shows the hover colour (bounded); the hover pixels seen.
  int HoverOver(const std::string& window, int left, int top, const Box& text) {
    X("xdotool mousemove " + std::to_string(left + (text.x0 + text.x1) / 2) + " " +
      std::to_string(top + (text.y0 + text.y1) / 2));
    Picture hovered;
    int pixels = 0;
    for (int i = 0; i < 50 && pixels == 0; ++i)
      if (Shoot(window, "hover.png", &hovered)) pixels = HoverPixels(hovered, text);
    return pixels;
  }
  // Polls (bounded) until the file holds the text.
  bool WaitForFile(const std::string& name, const std::string& text) {
    for (int i = 0; i < 100; ++i) {
      if (ReadFile(name).find(text) != std::string::npos) return true;
      X("sleep 0.1");
    }
    return false;
  }
  // The application: its loader opens `page` in a window of that title.
  void Start(const std::string& page, const std::string& title) {
    ASSERT_TRUE(qorhs::testing::PlaceProgram(QORHS_BINARY_PATH, dir_ + "/pics"));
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

// A message box whose link line (and, in the second case, whose text)
// holds a "js:" link: the link turns to the hover colour under the pointer,
// and a click runs its script in the page of the box's owner, which writes
// a result file.
TEST_F(PagePicturesX11, MessageBoxLinksHoverAndRunTheirScriptInTheOwnersPage) {
  const struct {
    const char* text;
    const char* link;
  } cases[] = {{"", "[link href=\\\"js:linked()\\\"]Clique aqui[/link]"},
               {"[link href=\\\"js:linked()\\\"]Clique no texto[/link]", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("text '") + c.text + "', link '" + c.link + "'");
    std::remove((dir_ + "/linked.out").c_str());
    Write("owner.html",
          std::string("<html><head><script>\n") +
          "function linked() { external.QORWriteTextFile('linked.out', 'linked in owner', 2); }\n"
          "function ask() {\n"
          "  external.QOROutputToConsole('asking');\n"
          "  external.QORMessageBox(null, '" + c.text + "', '', 'Caixa', 0, '', '', '" + c.link + "',\n"
          "                         '', '', '', '', '', '');\n"
          "  external.QOROutputToConsole('answered');\n"
          "  window.close();\n"
          "}\n"
          "</script></head><body onload=\"setTimeout(ask, 100)\">owner</body></html>\n");
    ASSERT_NO_FATAL_FAILURE(Start("owner.html", "Owner"));
    std::string out;
    ASSERT_TRUE(ReadUntil("asking", &out)) << out;
    const std::string box = WaitForWindow("Caixa");
    ASSERT_FALSE(box.empty()) << X("xwininfo -root -tree");
    int left = 0, top = 0;
    Origin(box, &left, &top);
    Picture before;
    ASSERT_TRUE(Shoot(box, "before.png", &before));
    // The link's text: the dark pixels above the button row (the bottom 36).
    const Box text = DarkBox(before, Box{0, 0, before.width - 1, before.height - 37});
    ASSERT_FALSE(text.Empty()) << "no link text in the box";
    EXPECT_EQ(HoverPixels(before, text), 0);

    EXPECT_GT(HoverOver(box, left, top, text), 10) << "the link does not show the hover colour";
    EXPECT_TRUE(ReadFile("linked.out").empty());

    X("xdotool click 1");
    EXPECT_TRUE(WaitForFile("linked.out", "linked in owner")) << ReadFile("pics.log");
    // The box stayed open after its link ran; the owner was still waiting.
    EXPECT_EQ(out.find("answered"), std::string::npos) << out;
    X("xdotool key Escape");
    EXPECT_TRUE(ReadUntil("answered", &out)) << out;
    ASSERT_TRUE(ReadUntil("exit=", &out)) << out;
  }
}

// A popup menu item whose text holds a "js:" link: under the pointer the
// link takes the hover colour; a click on it runs its script in the page
// that tracks the menu (a result file), not the item's command.
TEST_F(PagePicturesX11, MenuItemLinkHoversAndRunsItsScript) {
  Write("menu.html",
        "<html><head><script>\n"
        "function linked() { external.QORWriteTextFile('linked.out', 'linked from menu', 2); }\n"
        "function QOROnTrackMenu() { external.QOROutputToConsole('tracking'); }\n"
        "function show() {\n"
        "  var menu = new QORMenu('links');\n"
        "  menu.AppendString('[link href=\"js:linked()\"]Abrir o link[/link]', 10);\n"
        "  menu.AppendString('Outro item', 20);\n"
        "  var chosen = new VBArray(menu.Track(-1, -1, 0, 0, '')).toArray().join(',');\n"
        "  external.QOROutputToConsole('chosen ' + chosen);\n"
        "  menu.Destroy();\n"
        "  window.close();\n"
        "}\n"
        "</script></head><body onload=\"setTimeout(show, 300)\">menu</body></html>\n");
  ASSERT_NO_FATAL_FAILURE(Start("menu.html", "Menu"));
  std::string out;
  ASSERT_TRUE(ReadUntil("tracking", &out)) << out;
  // The menu's window: the program's window without a name (polled until
  // it shows).
  std::string menu;
  int left = 0, top = 0;
  for (int i = 0; i < 50 && menu.empty(); ++i) {
    std::istringstream tree(X("xwininfo -root -tree"));
    for (std::string line; std::getline(tree, line);) {
      if (line.find("(has no name): (\"qorhs\"") == std::string::npos) continue;
      std::istringstream words(line);
      words >> menu;
    }
    if (menu.empty()) X("sleep 0.1");
  }
  ASSERT_FALSE(menu.empty()) << X("xwininfo -root -tree");
  Origin(menu, &left, &top);
  Picture before;
  ASSERT_TRUE(Shoot(menu, "before.png", &before));
  // The first item's text: the dark pixels of the picture's first line of
  // text (down to the first row without any).
  const Box all = DarkBox(before, Box{0, 0, before.width - 1, before.height - 1});
  ASSERT_FALSE(all.Empty()) << "no text in the menu";
  Box first = all;
  for (int y = all.y0; y <= all.y1; ++y) {
    bool dark = false;
    for (int x = all.x0; x <= all.x1 && !dark; ++x) dark = Distance(before.At(x, y), 0x000000) <= 80;
    if (!dark) {
      first.y1 = y - 1;
      break;
    }
  }
  EXPECT_EQ(HoverPixels(before, first), 0);
  EXPECT_GT(HoverOver(menu, left, top, first), 10) << "the menu item's link does not show the hover colour";

  X("xdotool click 1");
  EXPECT_TRUE(WaitForFile("linked.out", "linked from menu")) << ReadFile("pics.log");
  X("xdotool key Escape");
  ASSERT_TRUE(ReadUntil("chosen", &out)) << out;
  // The link is not the item's command.
  EXPECT_EQ(out.find("chosen 10"), std::string::npos) << out;
  EXPECT_TRUE(ReadUntil("exit=0", &out)) << out;
}

}  // namespace page_pictures_x11_peertest
