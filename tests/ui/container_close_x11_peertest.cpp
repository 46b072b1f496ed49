// The built container on an Xvfb of the test's own: a page opens a second
// window and moves it; the second window's page refuses the first Alt+F4
// through QOROnClosingWindow and lets the second one close it; the first
// page's wait for it then ends and closing the last window ends the process
// with the script's exit code.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/place_program.h"
#include "tests/testing/child_process.h"
#include "tests/testing/needs.h"
#include "tests/testing/test_dir.h"
#include "tests/testing/x11_program_fixture.h"

namespace container_close_x11_peertest {

class ContainerCloseX11 : public qorhs::testing::X11ProgramTest {
 public:
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << text;
  }
  // Polls what xwininfo says of a window until pred holds (30 s bound).
  template <class P>
  std::string WaitForInfo(const std::string& id, P pred) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string info;
    do {
      info = X("xwininfo -id " + id);
      if (pred(info)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < end);
    return info;
  }
};

TEST_F(ContainerCloseX11, SecondWindowMovesRefusesOneCloseAndTheLastCloseEndsTheRun) {
  ASSERT_TRUE(qorhs::testing::PlaceProgram(QORHS_BINARY_PATH, dir_ + "/veto"));
  Write("veto.def", "log\n\tenable: Yes\n\tname: \"veto.log\"\napplication\n\tname: Veto\n\tid: 1\n");
  Write("Loader.def", "application\n\tname: Veto\n\tid: 1\n");
  Write("Loader.html",
        "<html><head><script>\n"
        "function start() {\n"
        "  var here = String(document.URL);\n"
        "  var base = here.substring(0, Math.max(here.lastIndexOf('/'), here.lastIndexOf('\\\\')) + 1);\n"
        "  var second = new VBArray(external.QORNewWindow(null, base + 'second.html', 'Second', -1, -1, 300, 200,\n"
        "                                                 0, null, 'second', '', 0x42, '')).toArray()[1];\n"
        "  external.QORSetWindowPos(second, 700, 450, -1, -1);\n"
        "  external.QOROutputToConsole('placed');\n"
        "  external.QORWaitWindowToClose(second);\n"
        "  external.QOROutputToConsole('second closed');\n"
        "  external.QORHSSetExitCode(4);\n"
        "  window.close();\n"
        "}\n"
        "</script></head><body onload=\"start()\"></body></html>\n");
  Write("second.html",
        "<html><head><script>\n"
        "var asked = 0;\n"
        "function QOROnClosingWindow() {\n"
        "  asked++;\n"
        "  external.QOROutputToConsole('closing ' + asked);\n"
        "  return asked == 1 ? 0x2002 : 0x2001;\n"  // cancel, then continue
        "}\n"
        "</script></head><body>second</body></html>\n");
  app_ = std::make_unique<qorhs::testing::ChildProcess>(
      std::vector<std::string>{"sh", "-c",
                               "env -u QORHS_DISPLAY -u QORHS_BOX_ANSWERS DISPLAY=" + display_ +
                                   " XDG_RUNTIME_DIR=. timeout 60 ./veto 2>&1; echo exit=$?"},
      dir_);
  std::string out;
  ASSERT_TRUE(ReadUntil("placed", &out)) << out;
  const std::string second = WaitForWindow("Second");
  ASSERT_FALSE(second.empty()) << X("xwininfo -root -tree");
  std::string info = WaitForInfo(second, [](const std::string& i) {
    return InfoField(i, "Absolute upper-left X:") == 700 && InfoField(i, "Absolute upper-left Y:") == 450;
  });
  EXPECT_EQ(InfoField(info, "Absolute upper-left X:"), 700) << info;
  EXPECT_EQ(InfoField(info, "Absolute upper-left Y:"), 450) << info;

  // Without a window manager the keyboard goes to the window under the pointer.
  X("xdotool mousemove 750 500");
  X("xdotool key alt+F4");
  ASSERT_TRUE(ReadUntil("closing 1", &out)) << out;
  // Refused: the window stays, and nothing else has ended.
  X("xdotool mousemove 760 510");
  info = X("xwininfo -id " + second);
  EXPECT_NE(info.find("Map State: IsViewable"), std::string::npos) << info;
  X("xdotool key alt+F4");
  ASSERT_TRUE(ReadUntil("closing 2", &out)) << out;
  ASSERT_TRUE(ReadUntil("second closed", &out)) << out;
  EXPECT_EQ(out.find("closing 3"), std::string::npos) << out;
  ASSERT_TRUE(ReadUntil("exit=", &out)) << out;
  EXPECT_EQ(std::atoi(out.c_str() + out.rfind("exit=") + 5), 4) << out;
}

// A window without a skin shows the system frame: its caption and edges
// take their room from the window the page asked for, so the page's view is
// smaller than the window on the screen.
TEST_F(ContainerCloseX11, AWindowWithoutASkinShowsTheSystemFrame) {
  ASSERT_TRUE(qorhs::testing::PlaceProgram(QORHS_BINARY_PATH, dir_ + "/framed"));
  Write("Loader.def", "application\n\tname: Framed\n\tid: 1\n");
  Write("Loader.html",
        "<html><head><script>\n"
        "function start() {\n"
        "  var here = String(document.URL);\n"
        "  var base = here.substring(0, Math.max(here.lastIndexOf('/'), here.lastIndexOf('\\\\')) + 1);\n"
        "  external.QORNewWindow(null, base + 'framed.html', 'Framed', 100, 100, 400, 300, 0, null, 'framed', '',\n"
        "                        0x42, '');\n"
        "}\n"
        "</script></head><body onload=\"start()\"></body></html>\n");
  Write("framed.html",
        "<html><body style='margin:0' onload=\"external.QOROutputToConsole('view ' +\n"
        "  document.documentElement.clientWidth + ' ' + document.documentElement.clientHeight)\">framed</body></html>\n");
  app_ = std::make_unique<qorhs::testing::ChildProcess>(
      std::vector<std::string>{"sh", "-c",
                               "env -u QORHS_DISPLAY -u QORHS_BOX_ANSWERS DISPLAY=" + display_ +
                                   " XDG_RUNTIME_DIR=. timeout 30 ./framed 2>&1; echo exit=$?"},
      dir_);
  std::string out;
  ASSERT_TRUE(ReadUntil("view ", &out)) << out;
  const std::string framed = WaitForWindow("Framed");
  ASSERT_FALSE(framed.empty()) << X("xwininfo -root -tree");
  const std::string info = X("xwininfo -id " + framed);
  EXPECT_EQ(InfoField(info, "Width:"), 400) << info;
  EXPECT_EQ(InfoField(info, "Height:"), 300) << info;
  const std::string line = out.substr(out.rfind("view ") + 5);
  const int width = std::atoi(line.c_str());
  const int height = std::atoi(line.c_str() + line.find(' ') + 1);
  // The system frame: a 23-pixel caption and 3-pixel edges.
  EXPECT_EQ(width, 400 - 6) << out;
  EXPECT_EQ(height, 300 - 23 - 6) << out;
}

}  // namespace container_close_x11_peertest
