// The built container on an Xvfb of the test's own: a key chord typed with
// xdotool reaches the page's browser through the container thread's
// pre-translation. Ctrl with the main keyboard's plus key zooms the page in
// (its view narrows in CSS pixels); F5 is the QOR page's own key.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "testing/place_program.h"
#include "tests/testing/x11_program_fixture.h"

namespace {

class ShortcutX11 : public qorhs::testing::X11ProgramTest {};

TEST_F(ShortcutX11, CtrlPlusZoomsThePageAndF5IsThePages) {
  ASSERT_TRUE(qorhs::testing::PlaceProgram(QORHS_BINARY_PATH, dir_ + "/keys"));
  std::ofstream(dir_ + "/Loader.def") << "application\n\tname: Keys\n\tid: 1\n";
  // The loader opens the page in a window of its own (flags 0x42: shown, its
  // own thread; windows opened so have QOR script rights).
  std::ofstream(dir_ + "/Loader.html")
      << "<html><head><script>\n"
         "function start() {\n"
         "  var here = String(document.URL);\n"
         "  var base = here.substring(0, Math.max(here.lastIndexOf('/'), here.lastIndexOf('\\\\')) + 1);\n"
         "  external.QORNewWindow(null, base + 'keys.html', 'Keys', 100, 100, 400, 300, 0, null, 'keys', '', 0x42, '');\n"
         "}\n"
         "</script></head><body onload=\"start()\"></body></html>\n";
  std::ofstream(dir_ + "/keys.html")
      << "<html><head><script>\n"
         "var first = 0;\n"
         "function look() {\n"
         "  var now = document.documentElement.clientWidth;\n"
         "  if (now != first) { external.QOROutputToConsole('zoomed ' + first + ' ' + now); first = now; }\n"
         "}\n"
         "document.onkeydown = function () {\n"
         "  if (window.event.keyCode == 116) external.QOROutputToConsole('page key F5');\n"
         "};\n"
         "function start() {\n"
         "  first = document.documentElement.clientWidth;\n"
         "  external.QOROutputToConsole('loaded ' + first);\n"
         "  setInterval(look, 100);\n"
         "}\n"
         "</script></head><body onload=\"start()\" style='margin:0'>keys</body></html>\n";
  app_ = std::make_unique<qorhs::testing::ChildProcess>(
      std::vector<std::string>{"sh", "-c",
                               "env -u QORHS_DISPLAY -u QORHS_BOX_ANSWERS DISPLAY=" + display_ +
                                   " XDG_RUNTIME_DIR=. timeout 60 ./keys 2>&1; echo exit=$?"},
      dir_);
  std::string out;
  ASSERT_TRUE(ReadUntil("loaded ", &out)) << out;
  const std::string window = WaitForWindow("Keys");
  ASSERT_FALSE(window.empty()) << X("xwininfo -root -tree");
  const std::string info = X("xwininfo -id " + window);
  const int x = InfoField(info, "Absolute upper-left X:"), y = InfoField(info, "Absolute upper-left Y:");
  // Without a window manager the keyboard goes to the window under the pointer.
  X("xdotool mousemove " + std::to_string(x + 40) + " " + std::to_string(y + 40));
  X("xdotool key ctrl+equal");
  ASSERT_TRUE(ReadUntil("zoomed ", &out)) << out;
  const std::string line = out.substr(out.rfind("zoomed "));
  int before = 0, after = 0;
  ASSERT_EQ(std::sscanf(line.c_str(), "zoomed %d %d", &before, &after), 2) << line;
  // One step of a tenth: the view is 100/110 of its width in CSS pixels.
  EXPECT_NEAR(after, before * 100 / 110, 2) << out;
  // F5 in a window with QOR script rights is the page's key: the page gets
  // it and is not loaded again.
  X("xdotool key F5");
  ASSERT_TRUE(ReadUntil("page key F5", &out)) << out;
  X("xdotool key ctrl+equal");
  ASSERT_TRUE(ReadUntil("zoomed ", &out)) << out;
  EXPECT_EQ(out.find("loaded ", out.find("page key F5")), std::string::npos) << out;
}

}  // namespace
