// The built container on an Xvfb of the test's own: how windows stack and
// follow each other on the screen, and how popup menus change while shown.
// A top-most window stays above a window raised after it; a visibility
// follower attached to a hidden leader hides with it; an item inserted at
// the top of a shown menu shows there and each entry activates the item it
// shows; a "nomodal" menu tracked again after a choice is a fresh window; a
// right press on a menu's entry leaves the X focus with the page's window.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/place_program.h"
#include "tests/testing/child_process.h"
#include "tests/testing/needs.h"
#include "tests/testing/x11_program_fixture.h"

namespace window_stacking_x11_peertest {

// A point on the screen.
struct Spot {
  int x = -1, y = -1;
};

class WindowStackingX11 : public qorhs::testing::X11ProgramTest {
 public:
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << text;
  }
  // The application: its loader page is `loader` (the text of a script
  // block run at load, with `base` the folder's address).
  void Start(const std::string& loader, const std::string& body = "") {
    ASSERT_TRUE(qorhs::testing::PlaceProgram(QORHS_BINARY_PATH, dir_ + "/stack"));
    Write("stack.def", "log\n\tenable: Yes\n\tname: \"stack.log\"\napplication\n\tname: Stack\n\tid: 1\n");
    Write("Loader.def", "application\n\tname: Stack\n\tid: 1\n");
    Write("Loader.html",
          "<html><head><script>\n"
          "var here = String(document.URL);\n"
          "var base = here.substring(0, Math.max(here.lastIndexOf('/'), here.lastIndexOf('\\\\')) + 1);\n"
          "function say(t) { external.QOROutputToConsole(t); }\n" +
              loader +
              "</script></head><body style='margin:0;background:#ffffff' onload=\"setTimeout(start, 100)\">" + body +
              "</body></html>\n");
    app_ = std::make_unique<qorhs::testing::ChildProcess>(
        std::vector<std::string>{"sh", "-c",
                                 "env -u QORHS_DISPLAY -u QORHS_BOX_ANSWERS DISPLAY=" + display_ +
                                     " XDG_RUNTIME_DIR=. timeout 60 ./stack 2>&1; echo exit=$?"},
        dir_);
  }
  // The application's log.
  std::string Log() {
    std::ifstream in(dir_ + "/stack.log", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The colour (RRGGBB) of the window's picture at x, y.
  std::string PixelOf(const std::string& window, int x, int y) {
    X("import -window " + window + " '" + dir_ + "/shot.png'");
    std::string hex = qorhs::testing::RunCommand("convert '" + dir_ + "/shot.png' -format '%[hex:p{" +
                                                 std::to_string(x) + "," + std::to_string(y) + "}]' info: 2>&1");
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == ' ')) hex.pop_back();
    return hex.substr(0, 6);
  }
  // Polls (30 s bound) until the window's pixel has the colour; the last seen.
  std::string WaitForPixel(const std::string& window, int x, int y, const std::string& colour) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string seen;
    do {
      seen = PixelOf(window, x, y);
      if (seen == colour) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } while (std::chrono::steady_clock::now() < end);
    return seen;
  }
  // The bands of rows holding dark (text) pixels in a picture of the
  // window, top to bottom: first row, last row, and the widest extent.
  struct Band {
    int top, bottom, left, right;
  };
  std::vector<Band> TextBands(const std::string& window) {
    X("import -window " + window + " '" + dir_ + "/menu.png'");
    std::istringstream size(qorhs::testing::RunCommand("identify -format '%w %h' '" + dir_ + "/menu.png' 2>/dev/null"));
    int width = 0, height = 0;
    size >> width >> height;
    std::vector<Band> bands;
    if (width <= 0 || height <= 0) return bands;
    FILE* p = popen(("convert '" + dir_ + "/menu.png' -colorspace gray -depth 8 gray:- 2>/dev/null").c_str(), "r");
    if (p == nullptr) return bands;
    std::string gray;
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) gray.append(buffer, n);
    pclose(p);
    if (gray.size() != static_cast<size_t>(width) * height) return bands;
    bool open = false;
    for (int y = 0; y < height; ++y) {
      int left = width, right = -1;
      for (int x = 0; x < width; ++x) {
        if (static_cast<unsigned char>(gray[static_cast<size_t>(y) * width + x]) >= 100) continue;
        left = std::min(left, x);
        right = std::max(right, x);
      }
      if (right < 0) {
        open = false;
        continue;
      }
      if (!open) bands.push_back(Band{y, y, left, right});
      open = true;
      Band& b = bands.back();
      b.bottom = y;
      b.left = std::min(b.left, left);
      b.right = std::max(b.right, right);
    }
    return bands;
  }
  // The visible window without a name whose top-left corner lies near the
  // point (30 s bound); "" when none shows.
  std::string WaitForUnnamedWindowNear(int x, int y) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
      std::istringstream ids(X("xdotool search --onlyvisible --name '^$'"));
      for (std::string id; ids >> id;) {
        if (id.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string info = X("xwininfo -id " + id);
        if (std::abs(InfoField(info, "Absolute upper-left X:") - x) <= 20 &&
            std::abs(InfoField(info, "Absolute upper-left Y:") - y) <= 20)
          return id;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < end);
    return "";
  }
  // Whether a visible window has that exact name now.
  bool Visible(const std::string& name) {
    const std::string id = X("xdotool search --onlyvisible --name '^" + name + "$'");
    return id.find_first_of("0123456789") != std::string::npos;
  }
  // Runs a page "menu.html" whose start(), run 300 ms after its load, shows
  // a menu of two entries at (600, 400) and says "shown": the page's script
  // is `script`. Returns the screen point of the second entry's middle
  // (x -1 after a failure) and the output up to "shown" in *out.
  Spot ShowTwoEntryMenu(const std::string& script, std::string* out) {
    Write("menu.html",
          "<html><QOR:Initialize /><head><script>\n"
          "function say(t) { external.QOROutputToConsole(t); }\n" +
              script + "</script></head><body onload=\"setTimeout(start, 300)\">menu</body></html>\n");
    Start("function start() {\n"
          "  external.QORNewWindow(null, base + 'menu.html', 'Menu', 100, 100, 300, 200, 0, null, 'menu', '', 0x42,"
          " '');\n"
          "}\n");
    if (!ReadUntil("shown", out)) return Spot{};
    const std::string menu = WaitForUnnamedWindowNear(600, 400);
    if (menu.empty()) return Spot{};
    X("xdotool mousemove 10 10");
    std::vector<Band> rows;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do {
      rows = TextBands(menu);
      if (rows.size() == 2) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } while (std::chrono::steady_clock::now() < end);
    if (rows.size() != 2) return Spot{};
    const std::string info = X("xwininfo -id " + menu);
    return Spot{InfoField(info, "Absolute upper-left X:") + (rows[1].left + rows[1].right) / 2,
                 InfoField(info, "Absolute upper-left Y:") + (rows[1].top + rows[1].bottom) / 2};
  }
  // Polls (30 s bound) until the window's visibility is `shown`.
  bool WaitForVisible(const std::string& name, bool shown) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
      if (Visible(name) == shown) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }
};

// Two overlapping windows of the application: the first slides into place
// as a top-most window (red), the second (blue) slides into place after it,
// which raises it. Where the two overlap the top-most one stays on top.
TEST_F(WindowStackingX11, TopMostWindowStaysAboveASiblingRaisedAfterIt) {
  QORHS_NEED_PROGRAMS("import", "convert");
  Write("red.html", "<html><body style='margin:0;background:#ff0000'></body></html>\n");
  Write("blue.html", "<html><body style='margin:0;background:#0000ff'></body></html>\n");
  ASSERT_NO_FATAL_FAILURE(Start(
      "function open(page, title) {\n"
      "  return new VBArray(external.QORNewWindow(null, base + page, title, 0, 0, 100, 100, 0, null, title, '',\n"
      "                                           0x42, '')).toArray()[1];\n"
      "}\n"
      "function start() {\n"
      "  var top = open('red.html', 'Top');\n"
      "  var other = open('blue.html', 'Other');\n"
      "  external.QORSlideWindow(top, 100, 100, 400, 300, 1, 0x30);\n"   // top-most, the window itself
      "  external.QORSlideWindow(other, 250, 200, 550, 400, 1, 0x20);\n"
      "  say('raised');\n"
      "}\n"));
  std::string out;
  ASSERT_TRUE(ReadUntil("raised", &out)) << out;
  ASSERT_TRUE(WaitForVisible("Top", true));
  ASSERT_TRUE(WaitForVisible("Other", true));
  // The blue window shows where it stands alone.
  EXPECT_EQ(WaitForPixel("root", 500, 350, "0000FF"), "0000FF");
  // Where the two overlap the top-most window shows.
  EXPECT_EQ(WaitForPixel("root", 320, 250, "FF0000"), "FF0000");
  // And it stays so once everything has painted.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(PixelOf("root", 320, 250), "FF0000");
}

// A follower attached to a hidden leader's visibility list hides at once.
TEST_F(WindowStackingX11, VisibilityFollowerHidesWithItsLeaderAfterAStackingChange) {
  Write("plain.html", "<html><body>plain</body></html>\n");
  ASSERT_NO_FATAL_FAILURE(Start(
      "var leader, follower;\n"
      "function open(title, x) {\n"
      "  return new VBArray(external.QORNewWindow(null, base + 'plain.html', title, x, 100, 300, 200, 0, null,\n"
      "                                           title, '', 0x42, '')).toArray()[1];\n"
      "}\n"
      "function shown(w) { return (new VBArray(external.QORGetWindowState(w)).toArray()[1] & 0x200) != 0; }\n"
      "function when(test, then) {\n"
      "  if (test()) { then(); return; }\n"
      "  setTimeout(function () { when(test, then); }, 100);\n"
      "}\n"
      "function start() {\n"
      "  leader = open('Leader', 100);\n"
      "  follower = open('Follower', 600);\n"
      "  when(function () { return shown(leader) && shown(follower); }, function () {\n"
      "    external.QORShowWindow(false, leader);\n"
      "    when(function () { return !shown(leader); }, function () {\n"
      "      external.QORSetWindowPlacement(follower, null, null, leader, null, null, '', 0);\n"
      "      say('attached');\n"
      "    });\n"
      "  });\n"
      "}\n"));
  std::string out;
  ASSERT_TRUE(ReadUntil("attached", &out)) << out;
  EXPECT_TRUE(WaitForVisible("Follower", false)) << "the follower stays visible while its leader is hidden";
  EXPECT_FALSE(Visible("Leader"));
}

// A "nomodal" menu of two items at a fixed point; while it shows, the page
// inserts a short item at its top. The menu then shows three rows, the new
// one first; a click on each row (the page tracks the menu again after each
// choice) reports that row's own index, and every tracking after a choice
// shows a new window.
TEST_F(WindowStackingX11, ShownMenuTakesAnItemAtItsTopAndEachTrackingAfterAChoiceIsAFreshWindow) {
  QORHS_NEED_PROGRAMS("import", "convert", "identify");
  Write("menu.html",
        "<html><QOR:Initialize /><head><script>\n"
        "function say(t) { external.QOROutputToConsole(t); }\n"
        "var menu, shown = 0;\n"
        "function show() { shown++; menu.Track(600, 400, 0, 0, 'nomodal,visible'); say('shown ' + shown); }\n"
        "function QOROnAfterTrackMenu() {\n"
        "  for (var i = 0; i < arguments.length; ++i)\n"
        "    if (typeof arguments[i] == 'number') { say('chosen ' + arguments[i]); break; }\n"
        "  menu.Show(false);\n"
        "  setTimeout(show, 2300);\n"  // a press within 2 s of a choice is ignored
        "}\n"
        "function start() {\n"
        "  menu = new QORMenu('m');\n"
        "  menu.AppendString('BBBBBB', 20);\n"
        "  menu.AppendString('CCCCCCCCCCCC', 30);\n"
        "  show();\n"
        "  setTimeout(function () { menu.InsertString('I', 10, 0); say('inserted'); }, 300);\n"
        "}\n"
        "</script></head><body onload=\"setTimeout(start, 300)\">menu</body></html>\n");
  ASSERT_NO_FATAL_FAILURE(Start(
      "function start() {\n"
      "  external.QORNewWindow(null, base + 'menu.html', 'Menu', 100, 100, 300, 200, 0, null, 'menu', '', 0x42, '');\n"
      "}\n"));
  std::string out;
  ASSERT_TRUE(ReadUntil("inserted", &out)) << out;
  std::vector<std::string> windows;
  std::vector<Band> rows;
  for (int round = 0; round < 3; ++round) {
    if (round > 0) {
      ASSERT_TRUE(ReadUntil("shown " + std::to_string(round + 1), &out)) << out;
    }
    const std::string menu = WaitForUnnamedWindowNear(600, 400);
    ASSERT_FALSE(menu.empty()) << X("xwininfo -root -tree");
    // A fresh window each time.
    EXPECT_TRUE(std::find(windows.begin(), windows.end(), menu) == windows.end()) << "window " << menu << " shown again";
    windows.push_back(menu);
    // Three rows, the inserted (narrowest) one first (polled: the window
    // paints on its own time), seen with the pointer away from the menu.
    X("xdotool mousemove 10 10");
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do {
      rows = TextBands(menu);
      if (rows.size() == 3) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } while (std::chrono::steady_clock::now() < end);
    ASSERT_EQ(rows.size(), 3u) << "round " << round;
    EXPECT_LT(rows[0].right - rows[0].left, rows[1].right - rows[1].left);
    EXPECT_LT(rows[1].right - rows[1].left, rows[2].right - rows[2].left);
    const std::string info = X("xwininfo -id " + menu);
    const int left = InfoField(info, "Absolute upper-left X:"), top = InfoField(info, "Absolute upper-left Y:");
    const Band& row = rows[static_cast<size_t>(round)];
    X("xdotool mousemove " + std::to_string(left + (row.left + row.right) / 2) + " " +
      std::to_string(top + (row.top + row.bottom) / 2) + " click 1");
    ASSERT_TRUE(ReadUntil("chosen ", &out)) << out;
    EXPECT_NE(out.find("chosen " + std::to_string(round) + "\n"), std::string::npos) << out;
    // The chosen menu's window leaves the screen.
    const auto gone = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (X("xwininfo -id " + menu).find("IsViewable") != std::string::npos &&
           std::chrono::steady_clock::now() < gone)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(X("xwininfo -id " + menu).find("IsViewable"), std::string::npos);
  }
}

// A right press on an entry of a shown menu tells the page of it and leaves
// the keyboard focus on the page's window.
TEST_F(WindowStackingX11, RightPressOnAMenuEntryLeavesTheFocusOnThePage) {
  QORHS_NEED_PROGRAMS("import", "convert", "identify");
  std::string out;
  const Spot entry = ShowTwoEntryMenu(
      "var menu;\n"
      "function QOROnMenuContextMenu() { say('context'); }\n"
      "function start() {\n"
      "  menu = new QORMenu('m');\n"
      "  menu.AppendString('BBBBBB', 20);\n"
      "  menu.AppendString('CCCCCCCCCCCC', 30);\n"
      "  menu.Track(600, 400, 0, 0, 'nomodal,visible');\n"
      "  say('shown');\n"
      "}\n",
      &out);
  ASSERT_NE(entry.x, -1) << out << X("xwininfo -root -tree");
  const std::string page = WaitForWindow("Menu");
  ASSERT_FALSE(page.empty());
  auto focused = [&] {
    std::string id = X("xdotool getwindowfocus");
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    return id;
  };
  X("xdotool windowfocus --sync " + page);
  ASSERT_EQ(focused(), page);
  X("xdotool mousemove " + std::to_string(entry.x) + " " + std::to_string(entry.y) + " click 3");
  ASSERT_TRUE(ReadUntil("context", &out)) << out << Log();
  // Whatever the press set going has run by now; the focus stayed.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(focused(), page);
}

// A menu tracked with its loop: a click on an entry chooses that entry's
// item once, and Track answers it.
TEST_F(WindowStackingX11, AClickOnAModalMenuEntryChoosesItOnce) {
  QORHS_NEED_PROGRAMS("import", "convert", "identify");
  std::string out;
  const Spot entry = ShowTwoEntryMenu(
      "var chosen = 0;\n"
      "function QOROnAfterTrackMenu() { chosen++; }\n"
      "function start() {\n"
      "  var menu = new QORMenu('m');\n"
      "  menu.AppendString('BBBBBB', 20);\n"
      "  menu.AppendString('CCCCCCCCCCCC', 30);\n"
      "  setTimeout(function () { say('shown'); }, 200);\n"
      "  var answer = menu.Track(600, 400, 0, 0, 'visible');\n"
      "  say('answer ' + answer + ' after ' + chosen);\n"
      "}\n",
      &out);
  ASSERT_NE(entry.x, -1) << out << X("xwininfo -root -tree");
  X("xdotool mousemove " + std::to_string(entry.x) + " " + std::to_string(entry.y) + " click 1");
  ASSERT_TRUE(ReadUntil("answer ", &out)) << out << Log();
  EXPECT_NE(out.find("answer 0,30 after 1\n"), std::string::npos) << out;
}

}  // namespace window_stacking_x11_peertest
