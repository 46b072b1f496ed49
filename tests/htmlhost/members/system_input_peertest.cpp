// The screenshot and resize members checked with ImageMagick and file(1):
// a dragged region is written as a bitmap file of its size, and a picture
// ImageMagick made is resized into the format the target's extension names.
#include "htmlhost/members/system_input.h"

#include "ui/desktop_capture.h"

#include <plat/testing/user.h>
#include <plat/thread.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "testing/needs.h"
#include "tests/htmlhost/container_fixture.h"

namespace {
namespace system_input_peertest {

// Calls the screenshot and resize members from script in a real page and lets outside programs
// judge the files they write. Test code goes through run, which turns a result or an exception
// into text, so a failure reads as "throw" and a number instead of ending the script. An idle hook
// supplies the mouse input while a screenshot call is in progress. The arr helper turns an
// undefined result into an empty array.
const char kPage[] =
    "<html><script>\n"
    "function arr(x) { return x === undefined ? [] : new VBArray(x).toArray(); }\n"
    "function run(code) { try { return String((0, eval)(code)); } catch (e) { return 'throw ' + e.number; } }\n"
    "</script><body></body></html>";

// Collects what a shell command prints. Error output and the exit status are dropped, so a command
// that fails or cannot start usually shows up as empty text in the caller's comparison.
std::string Output(const std::string& command) {
  std::string out;
  FILE* p = popen(("timeout 60 " + command + " 2>/dev/null").c_str(), "r");
  if (!p) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  pclose(p);
  return out;
}

class SystemInputPeer : public PageHostTest {
 protected:
  void SetUp() override {
    QORHS_NEED_PROGRAMS("convert", "file");
    QORInstallSystemInputMembers();
    ASSERT_NO_FATAL_FAILURE(StartHost("qinputpeer"));
    w_ = OpenPage("input", WritePage(kPage));
    ASSERT_NE(w_, nullptr);
  }
  void TearDown() override {
    if (w_ == nullptr) return;
    if (IsWindow(w_)) DestroyWindow(w_);
    StopBrowser();
    QORSetProcessState(0);
    StopHost();
  }
  // Escapes backslashes and double quotes so the code survives as a double-quoted argument of run.
  // Line breaks are not escaped, so the code must stay on one line.
  std::string Js(const std::string& code) {
    std::string quoted;
    for (char c : code) {
      if (c == '\\' || c == '"') quoted += '\\';
      quoted += c;
    }
    return Eval(w_, Wide("run(\"" + quoted + "\")").c_str());
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  HWND w_ = nullptr;
};

TEST_F(SystemInputPeer, ScreenshotIsABitmapOfTheDraggedSize) {
  using plat::testing::MouseButton;
  using plat::testing::MouseMove;
  // The drag runs from (40, 60) to (240, 140), so the picture must be 240 - 40 = 200 wide and 140
  // - 60 = 80 high; the stop in between does not count.
  std::vector<std::function<void()>> steps = {[] { MouseMove(40, 60); }, [] { MouseButton(VK_LBUTTON, true); },
                                              [] { MouseMove(140, 90); }, [] { MouseMove(240, 140); },
                                              [] { MouseButton(VK_LBUTTON, false); }};
  size_t next = 0;
  // The script call returns only after the selection ends, so the input has to come from inside
  // its wait. Each idle call plays at most one step, and none before the overlay window exists.
  plat::testing::IdleHook hook(GetCurrentThreadId(), [&](int) {
    if (next < steps.size() && FindWindowA(nullptr, kCaptureOverlayTitle) != nullptr) steps[next++]();
  });
  const std::string shot = Path("shot.bmp");
  ASSERT_EQ(Js("arr(external.QORTakeScreenshot('" + shot + "')).join()"), "0");
  const std::string kind = Output("file -b '" + shot + "'");
  EXPECT_NE(kind.find("PC bitmap"), std::string::npos) << kind;
  EXPECT_NE(kind.find("200 x 80"), std::string::npos) << kind;
}

TEST_F(SystemInputPeer, ResizedCopiesOfAnImageMagickPicture) {
  const std::string source = Path("source.png");
  // +append sets the two squares side by side, giving 200 x 100. At width 50 with the aspect kept,
  // the height becomes 100 * 50 / 200 = 25.
  Output("convert -size 100x100 xc:'#FF0000' -size 100x100 xc:'#0000FF' +append '" + source + "'");
  struct Case {
    const char* name;
    const char* kind;
  } cases[] = {{"small.png", "PNG image data, 50 x 25"}, {"small.jpg", "JPEG image data"}, {"small.bmp", "PC bitmap"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = Path(c.name);
    ASSERT_EQ(Js("external.QORResizeImage('" + source + "', '" + target + "', 50, 0, true)"), "0");
    const std::string kind = Output("file -b '" + target + "'");
    EXPECT_NE(kind.find(c.kind), std::string::npos) << kind;
    EXPECT_EQ(Output("identify -format '%w %h' '" + target + "'"), "50 25");
  }
}

}  // namespace system_input_peertest
}  // namespace
