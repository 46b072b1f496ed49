// The screen a page sees is the X server's: on a 1280x720 Xvfb whose root
// names a work area (_NET_WORKAREA, as a desktop with a panel does), the
// page's screen object and QORGetScreenInfo read that size and work area, a
// maximised window fills the work area on the X screen, and a work area the
// desktop takes away again is read anew.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/app_run.h"
#include "app/probe_run.h"
#include "tests/testing/x11_program_fixture.h"

namespace screen_x11_peertest {

// First run: open this page as the window "Big" and wait until it closes.
// Second run (in Big): note what the screen reads, maximise the window;
// once "again" is there, keep writing what the screen reads to "sides";
// close on "done".
const char kSteps[] = R"JS(
function sides() {
  return screen.width + "x" + screen.height + " avail " + screen.availWidth + "x" + screen.availHeight +
         " info " + new VBArray(external.QORGetScreenInfo()).toArray().join();
}
if (openInnerWindow("Big", "big", 100, 100, 300, 200)) {
  note("first " + sides());
  external.QORSetWindowAttributes(external, 4, true);
  note("maximise " + external.QORMaximizeWindow());
  setInterval(function () {
    if (has("again")) external.QORWriteTextFile(home + "sides", sides() + "\n", 2);
    if (has("done")) window.close();
  }, 50);
}
)JS";

class ScreenX11 : public qorhs::testing::X11ProgramTest {
 protected:
  std::string Screen() const override { return "1280x720x24"; }

  // Sets the root's _NET_WORKAREA to one rectangle, or removes it (null).
  void SetWorkArea(const long* area) {
    Display* dpy = XOpenDisplay(display_.c_str());
    ASSERT_NE(dpy, nullptr);
    const Atom atom = XInternAtom(dpy, "_NET_WORKAREA", False);
    if (area != nullptr) {
      XChangeProperty(dpy, DefaultRootWindow(dpy), atom, XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(area), 4);
    } else {
      XDeleteProperty(dpy, DefaultRootWindow(dpy), atom);
    }
    XSync(dpy, False);
    XCloseDisplay(dpy);
  }

  // The line of the notes that starts with `head`; "" while there is none.
  std::string Line(const std::string& head) {
    const std::string notes = appcalls::ReadNotes(dir_ + "/app/probe.out");
    const auto at = notes.find(head);
    if (at == std::string::npos) return "";
    return notes.substr(at, notes.find('\n', at) - at);
  }
};

TEST_F(ScreenX11, PagesReadTheRealScreenAndAMaximisedWindowFillsItsWorkArea) {
  const long area[4] = {0, 24, 1280, 672};  // a panel of 24 pixels on top
  SetWorkArea(area);
  std::unique_ptr<appcalls::Process> app = appcalls::StartProbeOnDisplay(dir_, display_, kSteps);
  const std::string big = WaitForWindow("Big");
  ASSERT_FALSE(big.empty()) << app->Output();
  ASSERT_TRUE(appcalls::WaitFor([&] { return !Line("maximise").empty(); }, 30000))
      << appcalls::ReadNotes(dir_ + "/app/probe.out") << app->Output();
  EXPECT_EQ(Line("first "), "first 1280x720 avail 1280x672 info 0,1,0,0,1280,720,0,0,1280,720,0,24,1280,672");
  EXPECT_EQ(Line("maximise"), "maximise 0");

  // The maximised window covers the work area of the X screen.
  std::string info;
  EXPECT_TRUE(appcalls::WaitFor(
      [&] {
        info = X("xwininfo -id " + big);
        return InfoField(info, "Absolute upper-left Y:") == 24 && InfoField(info, "Height:") == 672;
      },
      30000))
      << info;
  EXPECT_EQ(InfoField(info, "Absolute upper-left X:"), 0) << info;
  EXPECT_EQ(InfoField(info, "Width:"), 1280) << info;

  // The desktop gives the panel's room back: the page comes to read the
  // whole screen (once the program has heard of the change).
  SetWorkArea(nullptr);
  appcalls::WriteFile(dir_ + "/app/again", "again\n");
  const std::string whole = "1280x720 avail 1280x720 info 0,1,0,0,1280,720,0,0,1280,720,0,0,1280,720\n";
  EXPECT_TRUE(appcalls::WaitFor([&] { return appcalls::ReadNotes(dir_ + "/app/sides") == whole; }, 30000))
      << appcalls::ReadNotes(dir_ + "/app/sides") << app->Output();

  appcalls::WriteFile(dir_ + "/app/done", "done\n");
  EXPECT_EQ(app->Wait(30000), 0) << app->Output();
}

}  // namespace screen_x11_peertest
