// The built container on an Xvfb of the test's own: how windows stack and
// follow each other on the screen. A top-most window stays above a window
// raised after it; a visibility follower attached to a hidden
// leader hides with it.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/place_program.h"
#include "tests/testing/child_process.h"
#include "tests/testing/needs.h"
#include "tests/testing/x11_program_fixture.h"

namespace window_stacking_x11_peertest {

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
  // Whether a visible window has that exact name now.
  bool Visible(const std::string& name) {
    const std::string id = X("xdotool search --onlyvisible --name '^" + name + "$'");
    return id.find_first_of("0123456789") != std::string::npos;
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

}  // namespace window_stacking_x11_peertest
