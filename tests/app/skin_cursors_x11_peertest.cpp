// A skin's cursors on the X screen, through the probe application in the
// built container: a window whose class names cursor files shows them when
// page script asks for the hand and the wait cursor (QORSetWindowCursor),
// and, as the class names no arrow, the system arrow for the arrow cursor.
// The shown cursor is read through XFixes: its size, hot spot and pixels
// are those of the cursor files the test wrote.
#include <X11/Xlib.h>
#include <X11/cursorfont.h>
#include <X11/extensions/Xfixes.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/app_run.h"
#include "app/probe_run.h"
#include "tests/testing/x11_program_fixture.h"

namespace skin_cursors_x11_peertest {

// First run: open this page again as a 400 x 300 window called "Pointer"
// and wait for it. Second run (inside it): take a class whose cursor group
// names hand.cur and wait.cur beside the application, then on each file the
// test writes ("hand", "wait", "arrow") ask for that cursor and note the
// answer; "done" closes the window.
const char kSteps[] = R"JS(
if (openInnerWindow("Pointer", "pointer")) {
  useWindowClass("pointer", [
    "\tframe", "\t\twork", "\t\t\tarea: 8,8,8,8",
    "\tcursor", "\t\thand: " + home + "hand.cur", "\t\twait: " + home + "wait.cur",
    "\tlayer1", "\t\tname: back", "\t\ttype: vector",
    "\t\tvector", "\t\t\tround", "\t\t\t\tcorners: 0,0,0,0",
    "\t\tstate", "\t\t\tdefault", "\t\t\t\tcolor", "\t\t\t\t\tback: #0000FF",
    "\tstateset", "\t\tdefault", "\t\t\tlayer1"]);
  inner("shown");
  var codes = {hand: 1, wait: 2, arrow: 3}, done = {};
  setInterval(function () {
    for (var name in codes) {
      if (done[name] || !has(name)) continue;
      done[name] = true;
      inner(name + " " + external.QORSetWindowCursor(codes[name]));
    }
    if (has("done")) window.close();
  }, 50);
}
)JS";

// A 32 x 32 cursor file of 32-bit pixels: the top half `top`, the bottom
// half `bottom` (0xAARRGGBB, opaque), with the hot spot at (hx, hy).
std::string CursorFile(uint32_t top, uint32_t bottom, int hx, int hy) {
  std::string f;
  auto u16 = [&](unsigned v) {
    f.push_back(static_cast<char>(v & 0xFF));
    f.push_back(static_cast<char>((v >> 8) & 0xFF));
  };
  auto u32 = [&](uint32_t v) {
    u16(v & 0xFFFF);
    u16(v >> 16);
  };
  const uint32_t image = 40 + 32 * 32 * 4 + 32 * 4;
  u16(0), u16(2), u16(1);                                   // a cursor directory of one entry
  f.push_back(32), f.push_back(32), f.push_back(0), f.push_back(0);
  u16(static_cast<unsigned>(hx)), u16(static_cast<unsigned>(hy));
  u32(image), u32(22);
  u32(40), u32(32), u32(64), u16(1), u16(32), u32(0), u32(0), u32(0), u32(0), u32(0), u32(0);
  for (int row = 0; row < 32; ++row)  // bottom-up
    for (int x = 0; x < 32; ++x) u32(row < 16 ? bottom : top);
  f.append(32 * 4, '\0');  // the AND mask: every pixel shows
  return f;
}

struct Look {
  int width = 0, height = 0, xhot = 0, yhot = 0;
  uint32_t topLeft = 0, bottomLeft = 0;
  uint64_t sum = 0;
  std::string Text() const {
    std::ostringstream s;
    s << width << "x" << height << " hot " << xhot << "," << yhot << std::hex << " top 0x" << topLeft
      << " bottom 0x" << bottomLeft;
    return s.str();
  }
};

class SkinCursorsX11 : public qorhs::testing::X11ProgramTest {
 protected:
  void SetUp() override {
    X11ProgramTest::SetUp();
    if (HasFatalFailure()) return;
    dpy_ = XOpenDisplay(display_.c_str());
    ASSERT_NE(dpy_, nullptr);
    int event = 0, error = 0;
    ASSERT_TRUE(XFixesQueryExtension(dpy_, &event, &error));
  }
  void TearDown() override {
    if (dpy_ != nullptr) {
      if (cursor_ != 0) XFreeCursor(dpy_, cursor_);
      if (probe_ != 0) XDestroyWindow(dpy_, probe_);
      XCloseDisplay(dpy_);
    }
    X11ProgramTest::TearDown();
  }

  Look Shown() {
    Look l;
    XSync(dpy_, False);
    XFixesCursorImage* image = XFixesGetCursorImage(dpy_);
    if (image == nullptr) return l;
    l.width = image->width;
    l.height = image->height;
    l.xhot = image->xhot;
    l.yhot = image->yhot;
    const size_t n = static_cast<size_t>(image->width) * image->height;
    if (n > 0) {
      l.topLeft = static_cast<uint32_t>(image->pixels[0]);
      l.bottomLeft = static_cast<uint32_t>(image->pixels[n - image->width]);
    }
    for (size_t i = 0; i < n; ++i) l.sum = l.sum * 1000003u + static_cast<uint32_t>(image->pixels[i]);
    XFree(image);
    return l;
  }

  // The system arrow: the cursor-font glyph on a window of the test's own.
  Look Arrow() {
    XSetWindowAttributes a{};
    a.override_redirect = True;
    probe_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), 1800, 1000, 60, 60, 0, CopyFromParent, InputOutput,
                           CopyFromParent, CWOverrideRedirect, &a);
    XMapRaised(dpy_, probe_);
    cursor_ = XCreateFontCursor(dpy_, XC_left_ptr);
    XDefineCursor(dpy_, probe_, cursor_);
    XWarpPointer(dpy_, None, probe_, 0, 0, 0, 0, 30, 30);
    return Shown();
  }

  // Writes the class's hand (red over blue, hot spot 4,6) and wait (green
  // over yellow, 20,9) cursor files, reads the system arrow, starts the
  // probe with the steps and rests the pointer over its window.
  void StartOverTheWindow(const char* steps, Look* arrow, std::unique_ptr<appcalls::Process>* app) {
    std::filesystem::create_directories(dir_ + "/app");
    appcalls::WriteFile(dir_ + "/app/hand.cur", CursorFile(0xFFFF0000u, 0xFF0000FFu, 4, 6));
    appcalls::WriteFile(dir_ + "/app/wait.cur", CursorFile(0xFF00FF00u, 0xFFFFFF00u, 20, 9));
    *arrow = Arrow();
    ASSERT_GT(arrow->width, 0);
    *app = appcalls::StartProbeOnDisplay(dir_, display_, steps);
    appcalls::Process* run = app->get();
    ASSERT_TRUE(appcalls::WaitFor(
        [&] { return appcalls::ReadNotes(dir_ + "/app/inner.out").find("shown") != std::string::npos || !run->Running(); },
        30000))
        << run->Output();
    const std::string window = WaitForWindow("Pointer");
    ASSERT_FALSE(window.empty()) << X("xwininfo -root -tree") << run->Output();
    const std::string info = X("xwininfo -id " + window);
    const int left = InfoField(info, "Absolute upper-left X:"), top = InfoField(info, "Absolute upper-left Y:");
    X("xdotool mousemove " + std::to_string(left + 200) + " " + std::to_string(top + 150));
  }

  Display* dpy_ = nullptr;
  Window probe_ = 0;
  Cursor cursor_ = 0;
};

TEST_F(SkinCursorsX11, TheSkinsCursorFilesShowOverTheWindowAndTheSystemArrowStandsForAMissingOne) {
  const uint32_t kRed = 0xFFFF0000u, kBlue = 0xFF0000FFu, kGreen = 0xFF00FF00u, kYellow = 0xFFFFFF00u;
  Look arrow;
  std::unique_ptr<appcalls::Process> app;
  ASSERT_NO_FATAL_FAILURE(StartOverTheWindow(kSteps, &arrow, &app));
  auto inner = [&] { return appcalls::ReadNotes(dir_ + "/app/inner.out"); };

  struct Case {
    const char* step;
    int xhot, yhot;
    uint32_t top, bottom;
  };
  const Case cases[] = {{"hand", 4, 6, kRed, kBlue}, {"wait", 20, 9, kGreen, kYellow}};
  for (const Case& c : cases) {
    appcalls::WriteFile(dir_ + "/app/" + c.step, "1\n");
    ASSERT_TRUE(appcalls::WaitFor(
        [&] { return inner().find(std::string(c.step) + " 0") != std::string::npos || !app->Running(); }, 20000))
        << inner() << app->Output();
    Look seen;
    const bool shown = appcalls::WaitFor(
        [&] {
          seen = Shown();
          return seen.xhot == c.xhot && seen.yhot == c.yhot && seen.topLeft == c.top;
        },
        10000);
    EXPECT_TRUE(shown) << c.step << ": " << seen.Text();
    EXPECT_EQ(seen.width, 32) << c.step;
    EXPECT_EQ(seen.height, 32) << c.step;
    EXPECT_EQ(seen.bottomLeft, c.bottom) << c.step << ": " << seen.Text();
  }
  // The class names no arrow cursor: the system's shows.
  appcalls::WriteFile(dir_ + "/app/arrow", "1\n");
  ASSERT_TRUE(appcalls::WaitFor([&] { return inner().find("arrow 0") != std::string::npos || !app->Running(); },
                                20000))
      << inner() << app->Output();
  Look seen;
  EXPECT_TRUE(appcalls::WaitFor(
      [&] {
        seen = Shown();
        return seen.sum == arrow.sum && seen.xhot == arrow.xhot;
      },
      10000))
      << "arrow: " << seen.Text() << "; system arrow " << arrow.Text();

  appcalls::WriteFile(dir_ + "/app/done", "1\n");
  EXPECT_EQ(app->Wait(30000), 0) << app->Output();
}


// Steps as above, but on each file "go<k>" the test writes (k from 0) the
// code it holds is asked for, noted as "go<k> <answer>".
const char kCodeSteps[] = R"JS(
if (openInnerWindow("Pointer", "pointer")) {
  useWindowClass("pointer", [
    "\tframe", "\t\twork", "\t\t\tarea: 8,8,8,8",
    "\tcursor", "\t\thand: " + home + "hand.cur", "\t\twait: " + home + "wait.cur",
    "\tlayer1", "\t\tname: back", "\t\ttype: vector",
    "\t\tvector", "\t\t\tround", "\t\t\t\tcorners: 0,0,0,0",
    "\t\tstate", "\t\t\tdefault", "\t\t\t\tcolor", "\t\t\t\t\tback: #0000FF",
    "\tstateset", "\t\tdefault", "\t\t\tlayer1"]);
  inner("shown");
  var k = 0;
  setInterval(function () {
    var r = new VBArray(external.QORReadTextFile(home + "go" + k, 1)).toArray();
    if (r[0] === 0) {
      inner("go" + k + " " + external.QORSetWindowCursor(parseInt(r[1], 10)));
      ++k;
    }
    if (has("done")) window.close();
  }, 50);
}
)JS";

// Code 0 takes back one level of cursors asked for on top of each other;
// once none is left the page's own arrow shows at once, the pointer still.
// The cursor asked for again while it shows is no new level.
TEST_F(SkinCursorsX11, CodeZeroTakesBackOneCursorAndTheLastOneShowsThePagesArrowAtOnce) {
  const uint32_t kRed = 0xFFFF0000u, kGreen = 0xFF00FF00u;
  Look arrow;
  std::unique_ptr<appcalls::Process> app;
  ASSERT_NO_FATAL_FAILURE(StartOverTheWindow(kCodeSteps, &arrow, &app));
  auto inner = [&] { return appcalls::ReadNotes(dir_ + "/app/inner.out"); };
  // The page's own cursor over its body, before any code.
  Look seen;
  ASSERT_TRUE(appcalls::WaitFor([&] { return (seen = Shown()).sum == arrow.sum; }, 10000)) << seen.Text();

  enum Shows { kWait, kHand, kArrow };
  struct Step {
    int code;
    Shows shows;
  };
  const Step steps[] = {
      {2, kWait}, {1, kHand}, {0, kHand},  // two levels: one code 0 leaves the hand
      {0, kArrow},                         // the last level gone: the page's arrow
      {2, kWait}, {2, kWait}, {0, kArrow}  // the wait cursor again is one level
  };
  int k = 0;
  for (const Step& step : steps) {
    const std::string name = "go" + std::to_string(k++);
    SCOPED_TRACE(name + " code " + std::to_string(step.code));
    appcalls::WriteFile(dir_ + "/app/" + name, std::to_string(step.code) + "\n");
    ASSERT_TRUE(appcalls::WaitFor(
        [&] { return inner().find(name + " 0\n") != std::string::npos || !app->Running(); }, 20000))
        << inner() << app->Output();
    auto matches = [&](const Look& l) {
      switch (step.shows) {
        case kWait: return l.xhot == 20 && l.yhot == 9 && l.topLeft == kGreen;
        case kHand: return l.xhot == 4 && l.yhot == 6 && l.topLeft == kRed;
        default: return l.sum == arrow.sum && l.xhot == arrow.xhot;
      }
    };
    // The pointer stays where it is: the cursor shows without its moving.
    const bool shown = appcalls::WaitFor([&] { return matches(seen = Shown()); }, 10000);
    EXPECT_TRUE(shown) << seen.Text();
  }
  appcalls::WriteFile(dir_ + "/app/done", "1\n");
  EXPECT_EQ(app->Wait(30000), 0) << app->Output();
}

}  // namespace skin_cursors_x11_peertest
