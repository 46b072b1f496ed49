// The built container on an Xvfb of the test's own, seen through pictures:
// a page's own screenshot (QORIBC.TakeScreenshot) holds the page's pixels,
// the same as the X server's picture of that window; links in marked-up
// text (a message box's link line and text, a popup menu's item) show the
// hover colour under the pointer and a click on one runs its script in the
// page that owns the text; a skinned window's caption buttons hover, run
// their actions and close it, and its state set changes from script; skinned
// buttons show their hover, pressed and forced looks and a radio button its
// checked look; a screenshot of the screen keeps the screen's 32 bits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <plat/testing/resource.h>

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
  // A PNG of equal frames side by side, one colour each (with alpha).
  void Frames(const std::string& name, int width, int height, const std::vector<std::string>& colours) {
    std::string command = "convert";
    for (const std::string& c : colours)
      command += " -size " + std::to_string(width) + "x" + std::to_string(height) + " 'xc:" + c + "'";
    X(command + " +append 'PNG32:" + dir_ + "/" + name + "'");
  }
  // The colour at a point of the window's picture.
  unsigned ColourAt(const std::string& window, int x, int y) {
    Picture p;
    if (!Shoot(window, "probe.png", &p) || x >= p.width || y >= p.height) return 0xFFFFFFFFu;
    return p.At(x, y);
  }
  // Polls (bounded) until the point shows the colour; the colour seen last.
  unsigned WaitForColour(const std::string& window, int x, int y, unsigned colour) {
    unsigned seen = 0xFFFFFFFFu;
    for (int i = 0; i < 60; ++i) {
      seen = ColourAt(window, x, y);
      if (Distance(seen, colour) <= 8) break;
      X("sleep 0.05");
    }
    return seen;
  }
  // The pointer to a point of the window (at left, top on the screen), in
  // two steps so that the window sees it move there.
  void PointAt(int left, int top, int x, int y) {
    X("xdotool mousemove " + std::to_string(left + x - 1) + " " + std::to_string(top + y - 1));
    X("xdotool mousemove " + std::to_string(left + x) + " " + std::to_string(top + y));
  }
  // The application: its loader opens `page` in a window of that title.
  // With resources, the program is a copy of its own that carries them.
  void Start(const std::string& page, const std::string& title,
             const std::vector<plat::testing::FixtureResource>& resources = {}) {
    if (resources.empty())
      ASSERT_TRUE(qorhs::testing::PlaceProgram(QORHS_BINARY_PATH, dir_ + "/pics"));
    else
      ASSERT_TRUE(plat::testing::MakeFixtureExecutable(dir_ + "/pics", resources, QORHS_BINARY_PATH));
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
  void CountProgramIcons(const std::string& name, const std::string& moreSkin, int expected, const char* what);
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
        "<html><QOR:Initialize /><head><script>\n"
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

// A window of a skin class whose caption layers are buttons: a layer that
// runs page script ("flip()"), a close layer and a mark layer shown only in
// the state set "alt". Pictures hold four 20x20 frames (normal, over,
// pressed, hit). Hovering the close layer (not the first) makes it the hot
// layer, and the skin stays in its hover state while the pointer rests
// there; a click on the script layer runs it, whose change of the window's
// state set lays the window out again ("QOROnWindowSized") and shows the
// mark; a click on the close layer closes the window.
TEST_F(PagePicturesX11, SkinnedCaptionButtonsHoverRunTheirActionsAndClose) {
  Frames("run.png", 20, 20, {"#C0C000", "#00C0C0", "#C000C0", "#FFFFFF"});
  Frames("close.png", 20, 20, {"#C00000", "#00C000", "#0000C0", "#FFFFFF"});
  Frames("mark.png", 20, 20, {"#FF8000"});
  const auto layer = [](int n, const std::string& name, int x, const std::string& onclick) {
    std::string text = "\tlayer" + std::to_string(n) + "\n\t\tname: " + name +
                       "\n\t\ttype: static\n\t\tstatic\n\t\t\tsize: 20,20\n\t\t\tposition: " + std::to_string(x) +
                       ",10\n\t\timage\n\t\t\tfile: /" + name + ".png\n";
    if (!onclick.empty()) text += "\t\thit\n\t\t\tonclick: " + onclick + "\n";
    return text;
  };
  Write("win.hdc", "@define #capt as public\n\tframe\n\t\twork\n\t\t\tarea: 8,40,8,8\n" + layer(1, "run", 250, "flip()") +
                       layer(2, "close", 280, "$system.close()") + layer(3, "mark", 200, "") +
                       "\tstateset\n\t\tdefault\n\t\t\tlayer1\n\t\t\tlayer2\n\t\t\tlayer3\n\t\t\t\tproperty: hidden\n"
                       "\t\talt\n\t\t\tlayer1\n\t\t\tlayer2\n\t\t\tlayer3\n");
  Write("win.html",
        "<html><head><script>\n"
        "function QOROnWindowSized(w, h) { external.QOROutputToConsole('sized ' + w + ' ' + h); }\n"
        "function flip() {\n"
        "  external.QOROutputToConsole('layer ran');\n"
        "  external.QORStateSet = 'alt';\n"
        "  external.QOROutputToConsole('set alt');\n"
        "}\n"
        "function start() {\n"
        "  var here = String(document.URL);\n"
        "  var folder = here.substring(0, Math.max(here.lastIndexOf('/'), here.lastIndexOf('\\\\')) + 1);\n"
        "  var init = document.createElement('div');\n"
        "  init.id = 'QORInitialize';\n"
        "  init.setAttribute('qorWindowClass', folder + 'win.hdc#capt');\n"
        "  document.body.appendChild(init);\n"
        "  init.addBehavior('#default#QORBase');\n"
        "  external.QOROutputToConsole('skinned');\n"
        "}\n"
        "</script></head><body style='margin:0; background:#ffffff' onload='start()'>page</body></html>\n");
  ASSERT_NO_FATAL_FAILURE(Start("win.html", "Capt"));
  std::string out;
  ASSERT_TRUE(ReadUntil("skinned", &out)) << out;
  const std::string id = WaitForWindow("Capt");
  ASSERT_FALSE(id.empty()) << X("xwininfo -root -tree");
  int left = 0, top = 0;
  Origin(id, &left, &top);
  // At rest: both buttons in their first frame, the mark hidden.
  ASSERT_LE(Distance(WaitForColour(id, 260, 20, 0xC0C000), 0xC0C000), 8);
  ASSERT_LE(Distance(WaitForColour(id, 290, 20, 0xC00000), 0xC00000), 8);
  EXPECT_GT(Distance(ColourAt(id, 210, 20), 0xFF8000), 8);

  // Over the close layer: it is the hot layer (its third frame) and the skin
  // is in its hover state (the other button's second frame) ...
  PointAt(left, top, 290, 20);
  EXPECT_LE(Distance(WaitForColour(id, 290, 20, 0x0000C0), 0x0000C0), 8);
  EXPECT_LE(Distance(WaitForColour(id, 260, 20, 0x00C0C0), 0x00C0C0), 8);
  // ... and stays so while the hover timer ticks (every 25 ms) for it.
  for (int i = 0; i < 4; ++i) {
    X("sleep 0.1");
    EXPECT_LE(Distance(ColourAt(id, 260, 20), 0x00C0C0), 8) << "look " << i;
    EXPECT_LE(Distance(ColourAt(id, 290, 20), 0x0000C0), 8) << "look " << i;
  }

  // A click on the script layer runs its script; the state set it sets lays
  // the window out again and shows the mark.
  PointAt(left, top, 260, 20);
  X("xdotool click 1");
  ASSERT_TRUE(ReadUntil("set alt", &out)) << out;
  EXPECT_NE(out.find("layer ran"), std::string::npos) << out;
  ASSERT_TRUE(ReadUntil("sized ", &out)) << out;
  EXPECT_LE(Distance(WaitForColour(id, 210, 20, 0xFF8000), 0xFF8000), 8);

  // Pressed on the close layer: its look while held; released over it, the
  // window closes and the loader's wait ends.
  PointAt(left, top, 290, 20);
  X("xdotool mousedown 1");
  EXPECT_LE(Distance(WaitForColour(id, 290, 20, 0x0000C0), 0x0000C0), 8);
  X("xdotool mouseup 1");
  ASSERT_TRUE(ReadUntil("exit=", &out)) << out;
  EXPECT_NE(out.find("exit=0"), std::string::npos) << out;
}

// Skinned behaviours of one picture of 40x20 frames (normal, over, pressed,
// hit): a button shows the over frame under the pointer and the pressed
// frame while the button is down; a button forced to state 2 by script shows
// the pressed frame; a radio button of a class whose "selected" state set
// shows another layer follows its checked state as script changes it; a
// button disabled later by script shows its disabled look.
TEST_F(PagePicturesX11, SkinnedButtonsShowHoverPressedForcedAndCheckedLooks) {
  Frames("btn.png", 40, 20, {"#808000", "#008080", "#800080", "#FFFFFF"});
  Frames("roff.png", 20, 20, {"#404040", "#FFFFFF"});
  Frames("ron.png", 20, 20, {"#E06000", "#FFFFFF"});
  const auto layer = [](int n, const std::string& name, int width, const std::string& file) {
    return "\tlayer" + std::to_string(n) + "\n\t\tname: " + name + "\n\t\ttype: static\n\t\tstatic\n\t\t\tsize: " +
           std::to_string(width) + ",20\n\t\t\talignment: lefttop\n\t\timage\n\t\t\tfile: /" + file + "\n";
  };
  Write("btn.hdc", "@define #hb as public\n" + layer(1, "face", 40, "btn.png") + "@define #rb as public\n" +
                       layer(1, "off", 20, "roff.png") + layer(2, "on", 20, "ron.png") +
                       "\tstateset\n\t\tdefault\n\t\t\tlayer1\n\t\t\tlayer2\n\t\t\t\tproperty: hidden\n"
                       "\t\tselected\n\t\t\tlayer1\n\t\t\t\tproperty: hidden\n\t\t\tlayer2\n");
  Write("bt.html",
        "<html><head><script>\n"
        "function add(id, tag, name, type, left, top, width) {\n"
        "  var here = String(document.URL);\n"
        "  var folder = here.substring(0, Math.max(here.lastIndexOf('/'), here.lastIndexOf('\\\\')) + 1);\n"
        "  var e = document.createElement(tag);\n"
        "  if (tag == 'input') e.type = 'radio';\n"
        "  e.id = id;\n"
        "  e.style.cssText = 'position:absolute; left:' + left + 'px; top:' + top + 'px; width:' + width +\n"
        "      'px; height:20px; -qor-class:url(\\'' + folder + 'btn.hdc' + name + '\\')';\n"
        "  document.body.appendChild(e);\n"
        "  e.addBehavior('#default#' + type);\n"
        "  return e;\n"
        "}\n"
        "function key() {\n"
        "  var r = document.getElementById('rb');\n"
        "  if (event.keyCode == 67) r.checked = true;\n"
        "  if (event.keyCode == 85) r.checked = false;\n"
        "  if (event.keyCode == 68) document.getElementById('hb').QORDisabled = true;\n"
        "}\n"
        "function start() {\n"
        "  add('hb', 'div', '#hb', 'QORButton', 20, 20, 40);\n"
        "  var forced = add('fb', 'div', '#hb', 'QORButton', 20, 60, 40);\n"
        "  add('rb', 'input', '#rb', 'QORRadioButton', 20, 100, 20);\n"
        "  forced.QORForceState(2);\n"
        "  external.QOROutputToConsole('ready');\n"
        "}\n"
        "</script></head><body style='margin:0; background:#ffffff' onload='start()' onkeydown='key()'>"
        "page</body></html>\n");
  ASSERT_NO_FATAL_FAILURE(Start("bt.html", "Buttons"));
  std::string out;
  ASSERT_TRUE(ReadUntil("ready", &out)) << out;
  const std::string id = WaitForWindow("Buttons");
  ASSERT_FALSE(id.empty()) << X("xwininfo -root -tree");
  int left = 0, top = 0;
  Origin(id, &left, &top);
  // The page's place in the window's picture: the first row of the resting
  // button's colour, its left end (the window may have a frame).
  Picture first;
  Box button;
  for (int i = 0; i < 60 && button.Empty(); ++i) {
    if (!Shoot(id, "first.png", &first)) continue;
    for (int y = 0; y < first.height && button.Empty(); ++y)
      for (int x = 0; x < first.width && button.Empty(); ++x)
        if (Distance(first.At(x, y), 0x808000) <= 8) button = Box{x, y, x + 39, y + 19};
  }
  ASSERT_FALSE(button.Empty()) << "the skinned button does not show";
  const int px = button.x0 - 20, py = button.y0 - 20;  // the page's origin in the picture
  // The forced button shows its pressed frame; the radio button its
  // unchecked layer.
  EXPECT_LE(Distance(WaitForColour(id, px + 40, py + 70, 0x800080), 0x800080), 8);
  EXPECT_LE(Distance(WaitForColour(id, px + 30, py + 110, 0x404040), 0x404040), 8);

  PointAt(left, top, px + 40, py + 30);
  EXPECT_LE(Distance(WaitForColour(id, px + 40, py + 30, 0x008080), 0x008080), 8) << "no hover look";
  X("xdotool mousedown 1");
  EXPECT_LE(Distance(WaitForColour(id, px + 40, py + 30, 0x800080), 0x800080), 8) << "no pressed look";
  X("xdotool mouseup 1");
  EXPECT_LE(Distance(WaitForColour(id, px + 40, py + 30, 0x008080), 0x008080), 8);
  PointAt(left, top, px + 200, py + 150);
  EXPECT_LE(Distance(WaitForColour(id, px + 40, py + 30, 0x808000), 0x808000), 8) << "the hover look stays";

  // Checked and unchecked by script (keys c and u; the keyboard goes to the
  // window under the pointer).
  X("xdotool key c");
  EXPECT_LE(Distance(WaitForColour(id, px + 30, py + 110, 0xE06000), 0xE06000), 8) << "no checked look";
  X("xdotool key u");
  EXPECT_LE(Distance(WaitForColour(id, px + 30, py + 110, 0x404040), 0x404040), 8);
  // Disabled later by script (key d): the button shows its disabled look,
  // its first frame faded.
  X("xdotool key d");
  unsigned faded = 0x808000;
  for (int i = 0; i < 60 && Distance(faded, 0x808000) <= 8; ++i) faded = ColourAt(id, px + 40, py + 30);
  EXPECT_GT(Distance(faded, 0x808000), 20) << "no disabled look";
  EXPECT_GT(Distance(faded, 0xFFFFFF), 20) << "the disabled button is gone";
  X("xdotool key alt+F4");
  EXPECT_TRUE(ReadUntil("exit=", &out)) << out;
}

// The screen's selection is written as a BMP file of the screen's own depth:
// on this 32-bit screen, 32 bits per pixel, whole (54 header bytes and 4
// bytes a pixel), of the selected size.
TEST_F(PagePicturesX11, ScreenshotKeepsTheScreensDepth) {
  const std::string path = dir_ + "/screen.bmp";
  Write("shot.html",
        "<html><head><script>\n"
        "function shoot() {\n"
        "  external.QOROutputToConsole('selecting');\n"
        "  var r = new VBArray(external.QORTakeScreenshot('" + path + "')).toArray().join();\n"
        "  external.QOROutputToConsole('shot [' + r + ']');\n"
        "  window.close();\n"
        "}\n"
        "</script></head><body onload='setTimeout(shoot, 100)'>shot</body></html>\n");
  ASSERT_NO_FATAL_FAILURE(Start("shot.html", "Shot"));
  std::string out;
  ASSERT_TRUE(ReadUntil("selecting", &out)) << out;
  ASSERT_FALSE(WaitForWindow("QORHS Capture").empty()) << X("xwininfo -root -tree");
  X("xdotool mousemove 150 150 mousedown 1");
  X("xdotool mousemove 200 180");
  X("xdotool mousemove 250 200 mouseup 1");
  ASSERT_TRUE(ReadUntil("shot ", &out)) << out;
  EXPECT_NE(out.find("shot [0]"), std::string::npos) << out;
  const std::string bmp = ReadFile("screen.bmp");
  ASSERT_GE(bmp.size(), 54u);
  const auto word = [&](size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(bmp[at])) |
           static_cast<unsigned>(static_cast<unsigned char>(bmp[at + 1])) << 8;
  };
  EXPECT_EQ(bmp.substr(0, 2), "BM");
  EXPECT_EQ(word(28), 32u) << "bits per pixel";
  EXPECT_EQ(word(18), 100u);
  EXPECT_EQ(word(22), 50u);
  EXPECT_EQ(bmp.size(), 54u + 100u * 50u * 4u);
  EXPECT_TRUE(ReadUntil("exit=", &out)) << out;
}

// A tree item whose text holds a "js:" link: under the pointer the link takes
// the hover colour; a click on it runs its script in the tree's page (a
// result file) and the item's click still reaches the page.
TEST_F(PagePicturesX11, TreeItemLinkHoversAndRunsItsScript) {
  Write("tree.html",
        "<html><head><script>\n"
        "function linked() { external.QORWriteTextFile('linked.out', 'linked from tree', 2); }\n"
        "function start() {\n"
        "  var t = document.createElement('div');\n"
        "  t.style.cssText = 'position:absolute; left:10px; top:10px; width:250px; height:120px';\n"
        "  document.body.appendChild(t);\n"
        "  t.addBehavior('#default#QORTreeView');\n"
        "  t.attachEvent('onitemclick', function () { external.QOROutputToConsole('item clicked'); });\n"
        "  t.QORTreeView.AddItem(0, 'last', '[link href=\"js:linked()\"]Abrir o link[/link]', '', 24, 'a', 0, 0);\n"
        "  external.QOROutputToConsole('ready');\n"
        "}\n"
        "</script></head><body style='margin:0; background:#ffffff' onload='start()'>"
        "</body></html>\n");
  ASSERT_NO_FATAL_FAILURE(Start("tree.html", "Tree"));
  std::string out;
  ASSERT_TRUE(ReadUntil("ready", &out)) << out;
  const std::string id = WaitForWindow("Tree");
  ASSERT_FALSE(id.empty()) << X("xwininfo -root -tree");
  int left = 0, top = 0;
  Origin(id, &left, &top);
  // The item's text: the dark pixels of the window's picture (polled until
  // the tree shows).
  Picture before;
  Box text;
  for (int i = 0; i < 60 && text.Empty(); ++i)
    if (Shoot(id, "before.png", &before)) text = DarkBox(before, Box{0, 30, before.width - 1, before.height - 1});
  ASSERT_FALSE(text.Empty()) << "no item text in the tree";
  EXPECT_EQ(HoverPixels(before, text), 0);
  EXPECT_GT(HoverOver(id, left, top, text), 10) << "the item's link does not show the hover colour";
  EXPECT_TRUE(ReadFile("linked.out").empty());
  X("xdotool click 1");
  EXPECT_TRUE(WaitForFile("linked.out", "linked from tree")) << ReadFile("pics.log");
  EXPECT_TRUE(ReadUntil("item clicked", &out)) << out;
  X("xdotool key alt+F4");
  EXPECT_TRUE(ReadUntil("exit=", &out)) << out;
}

// A "QORWindowBackground" element shows the window's skin as it lies behind
// the page, wherever the element stands: a layer at (60, 60) of the window
// shows there, not moved by the element's place on the page.
TEST_F(PagePicturesX11, WindowBackgroundShowsTheSkinWhereItLiesBehindThePage) {
  Frames("mark.png", 20, 20, {"#FF8000"});
  Write("wb.hdc",
        "@define #wb as public\n\tframe\n\t\twork\n\t\t\tarea: 8,40,8,8\n\tlayer1\n\t\tname: mark\n\t\ttype: static\n"
        "\t\tstatic\n\t\t\tsize: 20,20\n\t\t\tposition: 60,60\n\t\timage\n\t\t\tfile: /mark.png\n");
  Write("wb.html",
        "<html><head><script>\n"
        "function start() {\n"
        "  var here = String(document.URL);\n"
        "  var folder = here.substring(0, Math.max(here.lastIndexOf('/'), here.lastIndexOf('\\\\')) + 1);\n"
        "  var init = document.createElement('div');\n"
        "  init.id = 'QORInitialize';\n"
        "  init.setAttribute('qorWindowClass', folder + 'wb.hdc#wb');\n"
        "  document.body.appendChild(init);\n"
        "  init.addBehavior('#default#QORBase');\n"
        "  var e = document.createElement('div');\n"
        "  e.style.cssText = 'position:absolute; left:20px; top:10px; width:100px; height:60px';\n"
        "  document.body.appendChild(e);\n"
        "  e.addBehavior('#default#QORWindowBackground');\n"
        "  external.QOROutputToConsole('ready');\n"
        "}\n"
        "</script></head><body style='margin:0; background:#ffffff' onload='start()'></body></html>\n");
  ASSERT_NO_FATAL_FAILURE(Start("wb.html", "Back"));
  std::string out;
  ASSERT_TRUE(ReadUntil("ready", &out)) << out;
  const std::string id = WaitForWindow("Back");
  ASSERT_FALSE(id.empty()) << X("xwininfo -root -tree");
  EXPECT_LE(Distance(WaitForColour(id, 70, 70, 0xFF8000), 0xFF8000), 8) << "the layer is not where the skin has it";
  // Nowhere else: not moved by the element's place (20, 10) on the page.
  EXPECT_GT(Distance(ColourAt(id, 95, 85), 0xFF8000), 8);
  X("xdotool mousemove 200 250 key alt+F4");
  EXPECT_TRUE(ReadUntil("exit=", &out)) << out;
}

// An audio scope without a source yet shows its back image, named by the
// element's attribute (a path from the application's folder).
TEST_F(PagePicturesX11, AudioScopeShowsItsBackImageBeforeItHasASource) {
  Frames("scope.png", 60, 30, {"#3070F0"});
  Write("scope.html",
        "<html><body style='margin:0; background:#ffffff'>\n"
        "<div ASBackBitmap='/scope.png' style='behavior:url(#default#QORAudioScope); position:absolute;"
        " left:20px; top:20px; width:60px; height:30px'></div>\n"
        "<script>external.QOROutputToConsole('ready');</script>\n"
        "</body></html>\n");
  ASSERT_NO_FATAL_FAILURE(Start("scope.html", "Scope"));
  std::string out;
  ASSERT_TRUE(ReadUntil("ready", &out)) << out;
  const std::string id = WaitForWindow("Scope");
  ASSERT_FALSE(id.empty()) << X("xwininfo -root -tree");
  // The scope's box in the window's picture: its back image's colour, 60 x 30.
  Picture shot;
  int count = 0;
  for (int i = 0; i < 60 && count == 0; ++i) {
    if (!Shoot(id, "scope_shot.png", &shot)) continue;
    for (int y = 0; y < shot.height; ++y)
      for (int x = 0; x < shot.width; ++x) count += Distance(shot.At(x, y), 0x3070F0) <= 8 ? 1 : 0;
  }
  EXPECT_EQ(count, 60 * 30) << "the back image does not show whole";
  X("xdotool mousemove 200 250 key alt+F4");
  EXPECT_TRUE(ReadUntil("exit=", &out)) << out;
}

// The first message box of a "#messagebox" class whose layer has a picture
// shows the picture: the class file is loaded without asking for the class,
// so nothing loaded its pictures before the box took it. Its icon field
// names an image of the class ("alert"), which the box shows whole.
TEST_F(PagePicturesX11, AMessageBoxShowsItsClassPictureAtFirstUse) {
  Frames("boxback.png", 30, 30, {"#20A060"});
  Frames("icon.png", 32, 32, {"#D02090"});
  Write("box.hdc",
        "@define #messagebox as public\n\tframe\n\t\twork\n\t\t\tarea: 10,10,10,40\n\tlayer1\n\t\tname: back\n"
        "\t\ttype: mesh\n\t\tmesh\n\t\t\tvertex\n\t\t\t\thorizontal: 0,10,20,30\n\t\t\t\tvertical: 0,10,20,30\n"
        "\t\t\t\tscan: left,center,right\n\t\timage\n\t\t\tfile: /boxback.png\n"
        "\tstateset\n\t\tdefault\n\t\t\tlayer1\n\timage\n\t\talert: /icon.png\n");
  Write("owner.html",
        "<html><QOR:Initialize /><head><script>\n"
        "function ask() {\n"
        "  var here = String(document.URL);\n"
        "  var folder = here.substring(0, Math.max(here.lastIndexOf('/'), here.lastIndexOf('\\\\')) + 1);\n"
        "  external.QOROutputToConsole('class ' + new QORSkiff().LoadHDC(folder + 'box.hdc'));\n"
        "  external.QORMessageBox(null, 'Texto', '', 'Caixa', 0, '', '', '', '', '', '', 'alert', '', null);\n"
        "  external.QOROutputToConsole('answered');\n"
        "  window.close();\n"
        "}\n"
        "</script></head><body onload='setTimeout(ask, 100)'>owner</body></html>\n");
  ASSERT_NO_FATAL_FAILURE(Start("owner.html", "Owner"));
  std::string out;
  ASSERT_TRUE(ReadUntil("class ", &out)) << out;
  const std::string box = WaitForWindow("Caixa");
  ASSERT_FALSE(box.empty()) << X("xwininfo -root -tree");
  // The picture's 10-pixel border cells frame the box.
  Picture shot;
  int green = 0;
  for (int i = 0; i < 60 && green == 0; ++i) {
    if (!Shoot(box, "box.png", &shot)) continue;
    for (int y = 0; y < shot.height; ++y)
      for (int x = 0; x < shot.width; ++x) green += Distance(shot.At(x, y), 0x20A060) <= 8 ? 1 : 0;
  }
  ASSERT_GT(shot.width, 20);
  EXPECT_LE(Distance(shot.At(2, 2), 0x20A060), 8) << "the class picture does not show";
  EXPECT_LE(Distance(shot.At(shot.width - 3, shot.height - 3), 0x20A060), 8);
  EXPECT_GE(green, 2 * 10 * shot.width);
  int icon = 0;
  for (int y = 0; y < shot.height; ++y)
    for (int x = 0; x < shot.width; ++x) icon += Distance(shot.At(x, y), 0xD02090) <= 8 ? 1 : 0;
  EXPECT_EQ(icon, 32 * 32) << "the class's icon does not show whole";
  X("xdotool key --window " + box + " Escape");
  EXPECT_TRUE(ReadUntil("answered", &out)) << out;
  EXPECT_TRUE(ReadUntil("exit=", &out)) << out;
}

// Runs a page whose window takes the skin class `name` (a 300 x 30 caption
// band at (10, 5) with the title on it, plus `moreSkin`) in a program that
// carries a 16 x 16 icon of one colour, and counts that colour's pixels in
// the window until `expected` show.
void PagePicturesX11::CountProgramIcons(const std::string& name, const std::string& moreSkin, int expected,
                                         const char* what) {
  // A 16 x 16 32-bit DIB image (height doubled for the mask) of one colour,
  // in the program's main icon group.
  std::vector<uint8_t> image(40 + 16 * 16 * 4 + 16 * 4, 0);
  const uint32_t header[] = {40, 16, 32};
  std::memcpy(image.data(), header, sizeof header);
  image[12] = 1;   // planes
  image[14] = 32;  // bits
  for (size_t i = 40; i < 40 + 16 * 16 * 4; i += 4) {
    image[i] = 0x40;
    image[i + 1] = 0xA0;
    image[i + 2] = 0x20;
    image[i + 3] = 0xFF;
  }
  const std::vector<uint8_t> group = {0, 0, 1, 0, 1, 0, 16, 16, 0, 0, 1, 0, 32, 0,
                                      static_cast<uint8_t>(image.size() & 0xFF),
                                      static_cast<uint8_t>(image.size() >> 8), 0, 0, 7, 0};
  Frames("title.png", 300, 30, {"#E0E0E0"});
  Write(name + ".hdc",
        "@define #" + name + " as public\n\tframe\n\t\twork\n\t\t\tarea: 8,40,8,8\n\tlayer1\n\t\tname: title\n"
        "\t\ttype: static\n\t\tstatic\n\t\t\tsize: 300,30\n\t\t\tposition: 10,5\n\t\timage\n"
        "\t\t\tfile: /title.png\n\ttitle\n\t\tposition: 14,5,310,35\n" + moreSkin);
  Write(name + ".html",
        "<html><head><script>\n"
        "function start() {\n"
        "  var here = String(document.URL);\n"
        "  var folder = here.substring(0, Math.max(here.lastIndexOf('/'), here.lastIndexOf('\\\\')) + 1);\n"
        "  var init = document.createElement('div');\n"
        "  init.id = 'QORInitialize';\n"
        "  init.setAttribute('qorWindowClass', folder + '" + name + ".hdc#" + name + "');\n"
        "  document.body.appendChild(init);\n"
        "  init.addBehavior('#default#QORBase');\n"
        "  external.QOROutputToConsole('ready');\n"
        "}\n"
        "</script></head><body style='margin:0; background:#ffffff' onload='start()'></body></html>\n");
  ASSERT_NO_FATAL_FAILURE(
      Start(name + ".html", "Icon", {{"#14", "QORHS_MAIN", 0, group}, {"#3", "#7", 0, image}}));
  std::string out;
  ASSERT_TRUE(ReadUntil("ready", &out)) << out;
  const std::string id = WaitForWindow("Icon");
  ASSERT_FALSE(id.empty()) << X("xwininfo -root -tree");
  Picture shot;
  int icon = 0;
  for (int i = 0; i < 60 && icon < expected; ++i) {
    if (!Shoot(id, "icon.png", &shot)) continue;
    icon = 0;
    for (int y = 0; y < shot.height; ++y)
      for (int x = 0; x < shot.width; ++x) icon += Distance(shot.At(x, y), 0x20A040) <= 8 ? 1 : 0;
  }
  EXPECT_EQ(icon, expected) << what;
  X("xdotool mousemove 200 250 key alt+F4");
  EXPECT_TRUE(ReadUntil("exit=", &out)) << out;
}

// A program that carries an icon of its own: a new window takes it, and the
// window's skinned caption draws the small one (16 x 16 of its colour).
TEST_F(PagePicturesX11, TheSkinnedCaptionShowsTheProgramsIcon) {
  CountProgramIcons("ic", "", 16 * 16, "the caption does not show the program's icon");
}

// A skin picture of index 10000 is the program's own small icon: the main
// image of the class draws it in the caption band at (200, 12), beside the
// caption's own icon (two 16 x 16 of its colour).
TEST_F(PagePicturesX11, ImageIndexTenThousandDrawsTheProgramsIcon) {
  CountProgramIcons("ic2",
                    "\timage\n\t\tfile: /title.png\n\t\tindex: 10000\n\t\twidth: 16\n\t\theight: 16\n"
                    "\t\toffset\n\t\t\tleft: 200\n\t\t\ttop: 12\n",
                    2 * 16 * 16, "index 10000 does not show the program's icon");
}

}  // namespace page_pictures_x11_peertest
