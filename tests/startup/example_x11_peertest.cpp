// The built container on a real X server (an Xvfb of the test's own): the
// example application's window, and a page's windows seen, stacked, moved
// and closed from outside with xdotool.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/testing/child_process.h"
#include "tests/testing/needs.h"
#include "tests/testing/place_program.h"
#include "tests/testing/test_dir.h"
#include "tests/testing/x11_program_fixture.h"

namespace example_x11_peertest {

using qorhs::testing::RunCommand;

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

class X11Example : public qorhs::testing::X11ProgramTest {
 public:
  // Starts program (in the test's folder) on the test's display with the
  // backend chosen as a user's run chooses it; the shell prints its exit
  // code last.
  void Start(const std::string& program) {
    app_ = std::make_unique<qorhs::testing::ChildProcess>(
        std::vector<std::string>{"sh", "-c",
                                 "env -u QORHS_DISPLAY -u QORHS_BOX_ANSWERS DISPLAY=" + display_ +
                                     " XDG_RUNTIME_DIR=. timeout 60 ./" + program + " 2>&1; echo exit=$?"},
                                 dir_);
  }
  // The program's exit code, once it has ended (-1 when not seen).
  int Finish(std::string* out) {
    if (!ReadUntil("exit=", out)) return -1;
    const auto at = out->rfind("exit=");
    return std::atoi(out->c_str() + at + 5);
  }
};

// The example opens one visible window, centred in the work area; the hidden
// first container has no X window; once the window is closed the application
// ends with its exit code. (Alt+F4 closes it early here; the window would
// close itself after 10 s. The page test below shows the key alone closes.)
TEST_F(X11Example, ExampleWindowIsShownCentredAndTheApplicationEnds) {
  const std::string example = QORHS_EXAMPLE_DIR;
  ASSERT_TRUE(qorhs::testing::PlaceProgram(example + "/hello", dir_ + "/hello"));
  ASSERT_EQ(std::system(("cp '" + example + "/hello.pkg' '" + example + "/hello.def' '" + dir_ + "/'").c_str()), 0)
      << "example application not built in " << example;
  Start("hello");
  const std::string id = WaitForWindow("Hello");
  ASSERT_FALSE(id.empty()) << X("xwininfo -root -tree");
  const std::string info = X("xwininfo -id " + id);
  EXPECT_EQ(InfoField(info, "Absolute upper-left X:"), (1920 - 480) / 2) << info;
  // No panel on this screen: the work area is the whole 1920x1080.
  EXPECT_EQ(InfoField(info, "Absolute upper-left Y:"), (1080 - 200) / 2) << info;
  EXPECT_EQ(InfoField(info, "Width:"), 480);
  EXPECT_EQ(InfoField(info, "Height:"), 200);
  EXPECT_NE(info.find("Map State: IsViewable"), std::string::npos) << info;
  // The process shows exactly one X window; none at the hidden position.
  const std::string tree = X("xwininfo -root -tree");
  EXPECT_EQ(tree.find("-16384"), std::string::npos) << tree;
  size_t ours = 0;
  for (size_t at = tree.find("(\"qorhs\""); at != std::string::npos; at = tree.find("(\"qorhs\"", at + 1)) ++ours;
  EXPECT_EQ(ours, 1u) << tree;

  // Without a window manager the keyboard goes to the window under the pointer.
  X("xdotool mousemove " + std::to_string(1920 / 2) + " " + std::to_string(1080 / 2));
  X("xdotool key alt+F4");
  std::string out;
  EXPECT_EQ(Finish(&out), 0) << out;
  EXPECT_NE(out.find("Hello, world: the application started."), std::string::npos) << out;
}

// A page's second window stacks above its first; a move made from outside
// reaches the page as QOROnWindowMoved with the new position; Alt+F4 closes
// the window (the page has no other way to close it) and the page's wait
// for it ends.
TEST_F(X11Example, PageWindowsStackMoveAndCloseFromTheDesktop) {
  ASSERT_TRUE(qorhs::testing::PlaceProgram(QORHS_BINARY_PATH, dir_ + "/probe"));
  WriteText(dir_ + "/probe.def", "log\n\tenable: Yes\n\tname: \"probe.log\"\napplication\n\tname: Probe\n\tid: 1\n");
  WriteText(dir_ + "/Loader.def", "application\n\tname: Probe\n\tid: 1\n");
  WriteText(dir_ + "/Loader.html",
            "<html><head><script>\n"
            "function openWindow(name, title) {\n"
            "  var here = String(document.URL);\n"
            "  var base = here.substring(0, Math.max(here.lastIndexOf('/'), here.lastIndexOf('\\\\')) + 1);\n"
            "  return new VBArray(external.QORNewWindow(null, base + name, title, -1, -1, 300, 200, 0, null, name,\n"
            "                                           '', 0x42, '')).toArray()[1];\n"
            "}\n"
            "function start() {\n"
            "  var first = openWindow('first.html', 'First');\n"
            "  var second = openWindow('second.html', 'Second');\n"
            "  external.QORWaitWindowToClose(second);\n"
            "  external.QORCloseWindow(first, null, 1);\n"
            "  external.QORHSSetExitCode(3);\n"
            "  window.close();\n"
            "}\n"
            "</script></head><body onload=\"start()\"></body></html>\n");
  WriteText(dir_ + "/first.html", "<html><body>first</body></html>\n");
  WriteText(dir_ + "/second.html",
            "<html><head><script>\n"
            "function QOROnWindowMoved(x, y) { external.QOROutputToConsole('moved ' + x + ',' + y); }\n"
            "</script></head><body>second</body></html>\n");
  Start("probe");
  const std::string first = WaitForWindow("First");
  const std::string second = WaitForWindow("Second");
  ASSERT_FALSE(first.empty()) << X("xwininfo -root -tree");
  ASSERT_FALSE(second.empty()) << X("xwininfo -root -tree");
  // xwininfo lists the root's children top first.
  const std::string tree = X("xwininfo -root -children");
  const auto atFirst = tree.find("\"First\""), atSecond = tree.find("\"Second\"");
  ASSERT_NE(atFirst, std::string::npos) << tree;
  ASSERT_NE(atSecond, std::string::npos) << tree;
  EXPECT_LT(atSecond, atFirst) << tree;

  X("xdotool windowmove " + second + " 700 450");
  std::string out;
  // The page hears where its client area went: inside the system frame's
  // 3-pixel edge and 23-pixel caption.
  ASSERT_TRUE(ReadUntil("moved 703,476", &out)) << out;
  X("xdotool mousemove 750 500");
  X("xdotool key alt+F4");
  EXPECT_EQ(Finish(&out), 3) << out;
}

// A click on a page's button reaches its onclick once; the handler closes
// the window and the run ends with the page's code (the page has no other
// way to close).
TEST_F(X11Example, AClickOnAPagesButtonRunsItsHandlerOnce) {
  ASSERT_TRUE(qorhs::testing::PlaceProgram(QORHS_BINARY_PATH, dir_ + "/probe"));
  WriteText(dir_ + "/probe.def", "log\n\tenable: Yes\n\tname: \"probe.log\"\napplication\n\tname: Probe\n\tid: 1\n");
  WriteText(dir_ + "/Loader.def", "application\n\tname: Probe\n\tid: 1\n");
  WriteText(dir_ + "/Loader.html",
            "<html><head><script>\n"
            "function start() {\n"
            "  var here = String(document.URL);\n"
            "  var base = here.substring(0, Math.max(here.lastIndexOf('/'), here.lastIndexOf('\\\\')) + 1);\n"
            "  var w = new VBArray(external.QORNewWindow(null, base + 'button.html', 'Button', -1, -1, 300, 200, 0,\n"
            "                                            null, 'button', '', 0x42, '')).toArray()[1];\n"
            "  external.QORWaitWindowToClose(w);\n"
            "  external.QORHSSetExitCode(5);\n"
            "  window.close();\n"
            "}\n"
            "</script></head><body onload=\"start()\"></body></html>\n");
  WriteText(dir_ + "/button.html",
            "<html><head><script>\n"
            "var clicks = 0;\n"
            "function pressed() {\n"
            "  clicks++;\n"
            "  external.QOROutputToConsole('clicked ' + clicks);\n"
            "  window.close();\n"
            "}\n"
            "</script></head><body style=\"margin:0\">\n"
            "<button style=\"position:absolute; left:20px; top:20px; width:120px; height:40px\"\n"
            "        onclick=\"pressed()\">Press</button></body></html>\n");
  Start("probe");
  const std::string id = WaitForWindow("Button");
  ASSERT_FALSE(id.empty()) << X("xwininfo -root -tree");
  const std::string info = X("xwininfo -id " + id);
  const int x = InfoField(info, "Absolute upper-left X:"), y = InfoField(info, "Absolute upper-left Y:");
  ASSERT_GT(x, -99999) << info;
  // The page window lies in the window's client area, under the system
  // caption (26 pixels with the top edge) when the window has one: 50 pixels
  // down is inside the button (20 to 60 in the page) either way.
  X("xdotool mousemove " + std::to_string(x + 80) + " " + std::to_string(y + 50));
  X("xdotool click 1");
  std::string out;
  EXPECT_EQ(Finish(&out), 5) << out;
  EXPECT_NE(out.find("clicked 1"), std::string::npos) << out;
  EXPECT_EQ(out.find("clicked 2"), std::string::npos) << out;
}

// A listener on the abstract socket that libX11 tries first for ":n".
class WatchedDisplay {
 public:
  WatchedDisplay() {
    for (int n = 600 + static_cast<int>(getpid() % 300); fd_ < 0 && n < 1000; ++n) {
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      const std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
      std::memcpy(a.sun_path + 1, path.data(), path.size());
      const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
      if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 && listen(fd, 4) == 0) {
        fd_ = fd;
        name_ = ":" + std::to_string(n);
      } else {
        close(fd);
      }
    }
  }
  ~WatchedDisplay() {
    if (fd_ >= 0) close(fd_);
  }
  const std::string& name() const { return name_; }
  // Takes one pending connection: true when a client connected.
  bool Connected() {
    int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return false;
    close(c);
    return true;
  }

 private:
  int fd_ = -1;
  std::string name_;
};

// With the headless backend chosen, the whole application runs without an X
// connection although DISPLAY names a display, and still ends by itself.
TEST(X11ExampleHeadless, ChosenHeadlessTheExampleMakesNoXConnectionAndEnds) {
  WatchedDisplay watched;
  ASSERT_FALSE(watched.name().empty());
  const std::string dir = qorhs::testing::TestDir();
  const std::string example = QORHS_EXAMPLE_DIR;
  ASSERT_TRUE(qorhs::testing::PlaceProgram(example + "/hello", dir + "/hello"));
  ASSERT_EQ(std::system(("cp '" + example + "/hello.pkg' '" + example + "/hello.def' '" + dir + "/'").c_str()), 0)
      << "example application not built in " << example;
  const std::string out = RunCommand("cd '" + dir + "' && env -u QORHS_BOX_ANSWERS QORHS_DISPLAY=headless DISPLAY=" +
                                     watched.name() + " XDG_RUNTIME_DIR=. timeout 60 ./hello 2>&1; echo exit=$?");
  EXPECT_NE(out.find("exit=0"), std::string::npos) << out;
  EXPECT_NE(out.find("Hello, world: the application started."), std::string::npos) << out;
  EXPECT_FALSE(watched.Connected());
}

}  // namespace example_x11_peertest
