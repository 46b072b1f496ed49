// Windows of other programs on the desktop: a page of the built container
// finds a top-level X window that another client made by its class
// (WM_CLASS) and title, letters in any case, and learns its process
// (_NET_WM_PID) through QORGetProcessInfo; a title or class that differs
// finds nothing, and neither does the window once it is gone.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "app/app_run.h"
#include "app/probe_run.h"
#include "tests/testing/x11_program_fixture.h"

namespace other_windows_x11_peertest {

// On each file the test writes, the page notes what QORGetProcessInfo
// answers for the window's class and title as given in several forms.
const char kSteps[] = R"JS(
function items(a) { return a === undefined ? [] : new VBArray(a).toArray(); }
function ask(cls, title) { return "[" + items(external.QORGetProcessInfo(cls, title, null, null)).join(",") + "]"; }
function answers() {
  return ask("otherprog", "OTHER program") + " " + ask("OtherProgram", "Other Program") + " " +
         ask("", "Other Program") + " " + ask("OtherProg", "Other") + " " + ask("Other", "Other Program");
}
var asked = {};
setInterval(function () {
  for (var name in {first: 1, gone: 1})
    if (!asked[name] && has(name)) {
      asked[name] = true;
      note(name + " " + answers());
    }
  if (has("done")) finish(0);
}, 50);
)JS";

class OtherWindowsX11 : public qorhs::testing::X11ProgramTest {
 protected:
  void TearDown() override {
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
    X11ProgramTest::TearDown();
  }

  // A mapped top-level window as another program makes it.
  Window MakeOtherWindow() {
    dpy_ = XOpenDisplay(display_.c_str());
    if (dpy_ == nullptr) return 0;
    const Window w = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 50, 50, 200, 100, 0, 0, 0xFFFFFF);
    char name[] = "otherprog", cls[] = "OtherProgram";
    XClassHint hint{name, cls};
    XSetClassHint(dpy_, w, &hint);
    const std::string title = "Other Program";
    XChangeProperty(dpy_, w, XInternAtom(dpy_, "_NET_WM_NAME", False), XInternAtom(dpy_, "UTF8_STRING", False), 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()),
                    static_cast<int>(title.size()));
    XStoreName(dpy_, w, title.c_str());
    const long pid = getpid();
    XChangeProperty(dpy_, w, XInternAtom(dpy_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    XMapWindow(dpy_, w);
    XSync(dpy_, False);
    return w;
  }

  std::string Line(const std::string& head) {
    const std::string notes = appcalls::ReadNotes(dir_ + "/app/probe.out");
    const auto at = notes.find(head);
    return at == std::string::npos ? "" : notes.substr(at, notes.find('\n', at) - at);
  }

  Display* dpy_ = nullptr;
};

TEST_F(OtherWindowsX11, APageFindsAnotherProgramsWindowByClassAndTitle) {
  const Window other = MakeOtherWindow();
  ASSERT_NE(other, 0u);
  std::unique_ptr<appcalls::Process> app = appcalls::StartProbeOnDisplay(dir_, display_, kSteps);
  appcalls::WriteFile(dir_ + "/app/first", "first\n");
  ASSERT_TRUE(appcalls::WaitFor([&] { return !Line("first ").empty(); }, 30000))
      << appcalls::ReadNotes(dir_ + "/app/probe.out") << app->Output();
  const std::string pid = std::to_string(getpid());
  EXPECT_EQ(Line("first "), "first [0," + pid + "] [0," + pid + "] [0," + pid + "] [] []");

  XDestroyWindow(dpy_, other);
  XSync(dpy_, False);
  appcalls::WriteFile(dir_ + "/app/gone", "gone\n");
  ASSERT_TRUE(appcalls::WaitFor([&] { return !Line("gone ").empty(); }, 30000))
      << appcalls::ReadNotes(dir_ + "/app/probe.out") << app->Output();
  EXPECT_EQ(Line("gone "), "gone [] [] [] [] []");

  appcalls::WriteFile(dir_ + "/app/done", "done\n");
  EXPECT_EQ(app->Wait(30000), 0) << app->Output();
}

}  // namespace other_windows_x11_peertest
