// The built container's windows under a real window manager (openbox on the
// test's Xvfb): minimising, maximising and restoring by page script asks the
// window manager (the window is iconified, not withdrawn; it is maximised by
// _NET_WM_STATE), and the window manager's own minimise, maximise and
// restore reach the page as the window's system commands (their before and
// after events, the window's state). Each comes back to the place it left,
// whatever frame the window manager draws around it. A docked app bar is a
// dock window whose strut the window manager keeps out of its work area,
// and hears when that work area changes and when another program's window
// goes full screen and back. Read back with xprop, xwininfo, xdotool and
// Xlib.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "app/app_run.h"
#include "app/probe_run.h"
#include "tests/testing/x11_program_fixture.h"

namespace window_manager_x11_peertest {

// First run: open this page as the 400 x 300 window "Managed" at 100, 100
// and wait until it closes. Second run: a skin (the members act on skinned
// windows), minimise and maximise allowed; the window's minimise, maximise
// and restore events and every change of its minimised (2) and maximised (1)
// bits are noted; the files the test writes call the members ("min", "max",
// "restore", "restore2"); "veto" makes the page refuse minimising; "done"
// closes the window.
const char kSteps[] = R"JS(
if (openInnerWindow("Managed", "managed")) {
  var veto = false;
  this.QOROnBeforeMinimizeWindow = function () {
    inner("before minimise" + (veto ? " refused" : ""));
    return veto ? QORACTION_CANCEL : QORACTION_CONTINUE;
  };
  this.QOROnAfterMinimizeWindow = function () { inner("after minimise"); };
  this.QOROnAfterMaximizeWindow = function () { inner("after maximise"); };
  this.QOROnAfterRestoreWindow = function () { inner("after restore"); };
  useWindowClass("plain", [
    "\tlayer1", "\t\tname: back", "\t\ttype: vector",
    "\t\tvector", "\t\t\tround", "\t\t\t\tcorners: 0,0,0,0",
    "\t\tstate", "\t\t\tdefault", "\t\t\t\tcolor", "\t\t\t\t\tback: #0000FF",
    "\tstateset", "\t\tdefault", "\t\t\tlayer1"]);
  external.QORSetWindowAttributes(external, 2, true);
  external.QORSetWindowAttributes(external, 4, true);
  var steps = {}, bits = -1;
  var members = {min: "QORMinimizeWindow", max: "QORMaximizeWindow", restore: "QORRestoreWindow",
                 restore2: "QORRestoreWindow"};
  inner("shown");
  setInterval(function () {
    var now = new VBArray(external.QORGetWindowState()).toArray()[1] & 3;
    if (now != bits) inner("bits " + (bits = now));
    if (!veto && has("veto")) inner("veto " + (veto = true));
    for (var name in members) {
      if (steps[name] || !has(name)) continue;
      steps[name] = true;
      inner(name + " " + external[members[name]]());
    }
    if (has("done")) window.close();
  }, 50);
}
)JS";

// First run: open this page as the window "Bar" and wait until it closes.
// Second run: a skin; each placement of the docked bar is noted with its
// count; "dock" docks the window at the left edge, 150 pixels wide,
// "notop" takes its always-on-top away, "undock" undocks it, "done" closes
// it.
const char kBarSteps[] = R"JS(
if (openInnerWindow("Bar", "bar")) {
  var placed = 0;
  this.QOROnAfterAppBarPosChange = function () { inner("placed " + (++placed)); };
  useWindowClass("plain", [
    "\tlayer1", "\t\tname: back", "\t\ttype: vector",
    "\t\tvector", "\t\t\tround", "\t\t\t\tcorners: 0,0,0,0",
    "\t\tstate", "\t\t\tdefault", "\t\t\t\tcolor", "\t\t\t\t\tback: #0000FF",
    "\tstateset", "\t\tdefault", "\t\t\tlayer1"]);
  var steps = {};
  inner("shown");
  setInterval(function () {
    if (!steps.dock && has("dock"))
      inner("dock " + new VBArray(external.QORAppBarAttach(external, 0, 150, (steps.dock = true))).toArray().join());
    if (!steps.notop && has("notop")) inner("notop " + external.QORSetWindowAlwaysOnTop(!(steps.notop = true)));
    if (!steps.undock && has("undock"))
      inner("undock " + new VBArray(external.QORAppBarAttach(external, 0, 150, !(steps.undock = true))).toArray().join());
    if (has("done")) {
      // A bar still docked gives its strip back before the window goes.
      if (steps.dock && !steps.undock) external.QORAppBarAttach(external, 0, 150, false);
      window.close();
    }
  }, 50);
}
)JS";

class WindowManagerX11 : public qorhs::testing::X11ProgramTest {
 protected:
  bool WindowManaged() const override { return true; }

  std::string Inner() { return appcalls::ReadNotes(dir_ + "/app/inner.out"); }
  // What the display shows of the windows of that name that are not seen.
  std::string Unseen(const std::string& name) {
    const std::string ids = X("xdotool search --name '^" + name + "$'");
    std::string out = ids;
    for (size_t at = 0, end; (end = ids.find('\n', at)) != std::string::npos && end > at; at = end + 1) {
      const std::string id = ids.substr(at, end - at);
      out += X("xwininfo -id " + id) + Prop(id, "WM_STATE") + Prop(id, "_NET_WM_STATE");
    }
    return out + X("xwininfo -root -tree");
  }
  // The last "bits" note: -1 before any.
  int Bits() {
    const std::string notes = Inner();
    const size_t at = notes.rfind("bits ");
    return at == std::string::npos ? -1 : std::atoi(notes.c_str() + at + 5);
  }
  bool Noted(const std::string& line) { return ("\n" + Inner()).find("\n" + line + "\n") != std::string::npos; }
  std::string Prop(const std::string& id, const std::string& name) { return X("xprop -id " + id + " " + name); }
  bool Iconic(const std::string& id) { return Prop(id, "WM_STATE").find("window state: Iconic") != std::string::npos; }
  bool NormalState(const std::string& id) {
    return Prop(id, "WM_STATE").find("window state: Normal") != std::string::npos;
  }
  bool Maximised(const std::string& id) {
    const std::string state = Prop(id, "_NET_WM_STATE");
    return state.find("_NET_WM_STATE_MAXIMIZED_VERT") != std::string::npos &&
           state.find("_NET_WM_STATE_MAXIMIZED_HORZ") != std::string::npos;
  }
  // Where the window stands on the root and its size, "x,y WxH".
  std::string Place(const std::string& id) {
    const std::string info = X("xwininfo -id " + id);
    return std::to_string(InfoField(info, "Absolute upper-left X:")) + "," +
           std::to_string(InfoField(info, "Absolute upper-left Y:")) + " " +
           std::to_string(InfoField(info, "Width:")) + "x" + std::to_string(InfoField(info, "Height:"));
  }
  // Asks the window manager, as a pager would, to add or remove the
  // window's maximised states.
  void AskMaximised(const std::string& id, bool on) {
    Display* dpy = XOpenDisplay(display_.c_str());
    ASSERT_NE(dpy, nullptr);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = static_cast<Window>(std::strtoul(id.c_str(), nullptr, 10));
    e.xclient.message_type = XInternAtom(dpy, "_NET_WM_STATE", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = on ? 1 : 0;
    e.xclient.data.l[1] = static_cast<long>(XInternAtom(dpy, "_NET_WM_STATE_MAXIMIZED_VERT", False));
    e.xclient.data.l[2] = static_cast<long>(XInternAtom(dpy, "_NET_WM_STATE_MAXIMIZED_HORZ", False));
    e.xclient.data.l[3] = 2;  // a pager
    XSendEvent(dpy, DefaultRootWindow(dpy), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XSync(dpy, False);
    XCloseDisplay(dpy);
  }
};

TEST_F(WindowManagerX11, PageScriptMinimisesMaximisesAndRestoresThroughTheWindowManager) {
  std::unique_ptr<appcalls::Process> app = appcalls::StartProbeOnDisplay(dir_, display_, kSteps);
  ASSERT_TRUE(appcalls::WaitFor([&] { return Noted("shown") || !app->Running(); }, 30000)) << app->Output();
  const std::string id = WaitForWindow("Managed");
  ASSERT_FALSE(id.empty()) << Unseen("Managed") << app->Output();
  ASSERT_TRUE(appcalls::WaitFor([&] { return NormalState(id); }, 20000)) << Prop(id, "WM_STATE");
  // The window stands where the page asked, inside the frame.
  const std::string home = "100,100 400x300";
  ASSERT_TRUE(appcalls::WaitFor([&] { return Place(id) == home; }, 20000)) << Place(id);

  // Minimised: iconified by the window manager, not taken off the desktop.
  appcalls::WriteFile(dir_ + "/app/min", "min\n");
  EXPECT_TRUE(appcalls::WaitFor([&] { return Iconic(id); }, 20000)) << Prop(id, "WM_STATE") << Inner();
  EXPECT_TRUE(appcalls::WaitFor([&] { return Bits() == 2; }, 20000)) << Inner();
  appcalls::WriteFile(dir_ + "/app/restore", "restore\n");
  EXPECT_TRUE(appcalls::WaitFor([&] { return NormalState(id) && Place(id) == home; }, 20000))
      << Prop(id, "WM_STATE") << Place(id);
  EXPECT_TRUE(appcalls::WaitFor([&] { return Bits() == 0; }, 20000)) << Inner();

  // Maximised by the window manager, and back to the same place.
  appcalls::WriteFile(dir_ + "/app/max", "max\n");
  EXPECT_TRUE(appcalls::WaitFor([&] { return Maximised(id); }, 20000)) << Prop(id, "_NET_WM_STATE") << Inner();
  EXPECT_TRUE(appcalls::WaitFor([&] { return Bits() == 1; }, 20000)) << Inner();
  appcalls::WriteFile(dir_ + "/app/restore2", "restore2\n");
  EXPECT_TRUE(appcalls::WaitFor([&] { return !Maximised(id) && Place(id) == home; }, 20000))
      << Prop(id, "_NET_WM_STATE") << Place(id);
  EXPECT_TRUE(appcalls::WaitFor([&] { return Bits() == 0; }, 20000)) << Inner();
  for (const char* line : {"min 0", "restore 0", "max 0", "restore2 0", "after minimise", "after maximise"})
    EXPECT_TRUE(Noted(line)) << line << "\n" << Inner();

  appcalls::WriteFile(dir_ + "/app/done", "done\n");
  EXPECT_EQ(app->Wait(30000), 0) << app->Output() << Inner();
}

TEST_F(WindowManagerX11, TheWindowManagersOwnStateChangesReachThePage) {
  std::unique_ptr<appcalls::Process> app = appcalls::StartProbeOnDisplay(dir_, display_, kSteps);
  ASSERT_TRUE(appcalls::WaitFor([&] { return Noted("shown") || !app->Running(); }, 30000)) << app->Output();
  const std::string id = WaitForWindow("Managed");
  ASSERT_FALSE(id.empty()) << Unseen("Managed") << app->Output();
  const std::string home = "100,100 400x300";
  ASSERT_TRUE(appcalls::WaitFor([&] { return NormalState(id) && Place(id) == home; }, 20000)) << Place(id);
  ASSERT_TRUE(appcalls::WaitFor([&] { return Bits() == 0; }, 20000)) << Inner();

  // Iconified by the window manager (WM_CHANGE_STATE): the page's window
  // is minimised with its events; activated again, it is restored in place.
  X("xdotool windowminimize " + id);
  EXPECT_TRUE(appcalls::WaitFor([&] { return Bits() == 2; }, 20000)) << Inner();
  EXPECT_TRUE(Noted("before minimise")) << Inner();
  EXPECT_TRUE(appcalls::WaitFor([&] { return Noted("after minimise"); }, 20000)) << Inner();
  EXPECT_TRUE(Iconic(id)) << Prop(id, "WM_STATE");
  X("xdotool windowactivate " + id);
  EXPECT_TRUE(appcalls::WaitFor([&] { return Bits() == 0; }, 20000)) << Inner();
  EXPECT_TRUE(appcalls::WaitFor([&] { return Noted("after restore"); }, 20000)) << Inner();
  EXPECT_TRUE(appcalls::WaitFor([&] { return NormalState(id) && Place(id) == home; }, 20000)) << Place(id);

  // Maximised and restored by the window manager.
  AskMaximised(id, true);
  EXPECT_TRUE(appcalls::WaitFor([&] { return Bits() == 1; }, 20000)) << Inner();
  EXPECT_TRUE(appcalls::WaitFor([&] { return Noted("after maximise"); }, 20000)) << Inner();
  AskMaximised(id, false);
  EXPECT_TRUE(appcalls::WaitFor([&] { return Bits() == 0; }, 20000)) << Inner();
  EXPECT_TRUE(appcalls::WaitFor([&] { return !Maximised(id) && Place(id) == home; }, 20000))
      << Prop(id, "_NET_WM_STATE") << Place(id);

  // A minimise the page refuses: the window manager shows the window again.
  appcalls::WriteFile(dir_ + "/app/veto", "veto\n");
  ASSERT_TRUE(appcalls::WaitFor([&] { return Noted("veto true"); }, 20000)) << Inner();
  X("xdotool windowminimize " + id);
  EXPECT_TRUE(appcalls::WaitFor([&] { return Noted("before minimise refused"); }, 20000)) << Inner();
  EXPECT_TRUE(appcalls::WaitFor([&] { return NormalState(id) && Place(id) == home; }, 20000))
      << Prop(id, "WM_STATE") << Place(id);
  EXPECT_EQ(Bits(), 0) << Inner();

  appcalls::WriteFile(dir_ + "/app/done", "done\n");
  EXPECT_EQ(app->Wait(30000), 0) << app->Output() << Inner();
}

TEST_F(WindowManagerX11, ADockedAppBarReservesItsStripAndHearsTheWorkAreaChange) {
  std::unique_ptr<appcalls::Process> app = appcalls::StartProbeOnDisplay(dir_, display_, kBarSteps);
  ASSERT_TRUE(appcalls::WaitFor([&] { return Noted("shown") || !app->Running(); }, 30000)) << app->Output();
  const std::string id = WaitForWindow("Bar");
  ASSERT_FALSE(id.empty()) << Unseen("Bar") << app->Output();
  auto workArea = [&] { return X("xprop -root _NET_WORKAREA"); };
  // The placements the page has heard.
  auto placed = [&] {
    const std::string notes = Inner();
    const size_t at = notes.rfind("placed ");
    return at == std::string::npos ? 0 : std::atoi(notes.c_str() + at + 7);
  };
  ASSERT_TRUE(appcalls::WaitFor([&] { return workArea().find("= 0, 0, 1920, 1080,") != std::string::npos; }, 20000))
      << workArea();

  // Docked at the left: a dock window whose strut the work area leaves out,
  // standing in its strip.
  appcalls::WriteFile(dir_ + "/app/dock", "dock\n");
  EXPECT_TRUE(appcalls::WaitFor([&] { return Noted("dock 0"); }, 20000)) << Inner();
  EXPECT_TRUE(appcalls::WaitFor(
      [&] { return Prop(id, "_NET_WM_WINDOW_TYPE").find("_NET_WM_WINDOW_TYPE_DOCK") != std::string::npos; }, 20000))
      << Prop(id, "_NET_WM_WINDOW_TYPE");
  EXPECT_TRUE(appcalls::WaitFor(
      [&] { return Prop(id, "_NET_WM_STRUT_PARTIAL").find("= 150, 0, 0, 0, 0, 1079, 0, 0, 0, 0, 0, 0") != std::string::npos; },
      20000))
      << Prop(id, "_NET_WM_STRUT_PARTIAL");
  EXPECT_TRUE(appcalls::WaitFor([&] { return workArea().find("= 150, 0, 1770, 1080,") != std::string::npos; }, 20000))
      << workArea();
  EXPECT_TRUE(appcalls::WaitFor([&] { return Place(id) == "0,0 150x1080"; }, 20000)) << Place(id);
  EXPECT_TRUE(appcalls::WaitFor([&] { return placed() >= 1; }, 20000)) << Inner();

  // A panel of another program takes the right edge: the work area shrinks
  // again, and the bar hears it (ABN_POSCHANGED) and is placed anew.
  Display* dpy = XOpenDisplay(display_.c_str());
  ASSERT_NE(dpy, nullptr);
  const size_t before = static_cast<size_t>(placed());
  const Window panel = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 1820, 0, 100, 1080, 0, 0, 0);
  const Atom dock = XInternAtom(dpy, "_NET_WM_WINDOW_TYPE_DOCK", False);
  XChangeProperty(dpy, panel, XInternAtom(dpy, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&dock), 1);
  const long strut[12] = {0, 100, 0, 0, 0, 0, 0, 1079, 0, 0, 0, 0};
  XChangeProperty(dpy, panel, XInternAtom(dpy, "_NET_WM_STRUT_PARTIAL", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(strut), 12);
  XMapWindow(dpy, panel);
  XSync(dpy, False);
  EXPECT_TRUE(appcalls::WaitFor([&] { return workArea().find("= 150, 0, 1670, 1080,") != std::string::npos; }, 20000))
      << workArea();
  EXPECT_TRUE(appcalls::WaitFor([&] { return static_cast<size_t>(placed()) > before; }, 20000)) << Inner();

  // Undocked: the strip is given back.
  appcalls::WriteFile(dir_ + "/app/undock", "undock\n");
  EXPECT_TRUE(appcalls::WaitFor([&] { return workArea().find("= 0, 0, 1820, 1080,") != std::string::npos; }, 20000))
      << workArea();
  EXPECT_TRUE(Prop(id, "_NET_WM_STRUT_PARTIAL").find("not found") != std::string::npos)
      << Prop(id, "_NET_WM_STRUT_PARTIAL");
  XDestroyWindow(dpy, panel);
  XCloseDisplay(dpy);

  appcalls::WriteFile(dir_ + "/app/done", "done\n");
  EXPECT_EQ(app->Wait(30000), 0) << app->Output() << Inner();
}

// Another program's window shown full screen and back, as a pager asks the
// window manager: the docked bar hears ABN_FULLSCREENAPP each time, and
// since the desktop keeps bars on top, it is put above the others both when
// the full-screen window opens and when it closes.
TEST_F(WindowManagerX11, ADockedAppBarStaysOnTopWhenAnotherProgramGoesFullScreen) {
  std::unique_ptr<appcalls::Process> app = appcalls::StartProbeOnDisplay(dir_, display_, kBarSteps);
  ASSERT_TRUE(appcalls::WaitFor([&] { return Noted("shown") || !app->Running(); }, 30000)) << app->Output();
  const std::string id = WaitForWindow("Bar");
  ASSERT_FALSE(id.empty()) << Unseen("Bar") << app->Output();
  auto above = [&] { return Prop(id, "_NET_WM_STATE").find("_NET_WM_STATE_ABOVE") != std::string::npos; };
  appcalls::WriteFile(dir_ + "/app/dock", "dock\n");
  ASSERT_TRUE(appcalls::WaitFor([&] { return Noted("placed 1"); }, 30000)) << Inner();
  ASSERT_TRUE(appcalls::WaitFor(
      [&] { return Prop(id, "_NET_WM_WINDOW_TYPE").find("_NET_WM_WINDOW_TYPE_DOCK") != std::string::npos; }, 20000))
      << Prop(id, "_NET_WM_WINDOW_TYPE");

  // Another program's window, taken in by the window manager: the bar is
  // not put on top for it.
  Display* dpy = XOpenDisplay(display_.c_str());
  ASSERT_NE(dpy, nullptr);
  const Window other = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 300, 200, 400, 300, 0, 0, 0);
  XStoreName(dpy, other, "Other");
  XMapWindow(dpy, other);
  XSync(dpy, False);
  const std::string otherId = std::to_string(other);
  ASSERT_TRUE(appcalls::WaitFor([&] { return NormalState(otherId); }, 30000)) << Prop(otherId, "WM_STATE");
  const Atom fullScreen = XInternAtom(dpy, "_NET_WM_STATE_FULLSCREEN", False);
  auto askFullScreen = [&](bool on) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = other;
    e.xclient.message_type = XInternAtom(dpy, "_NET_WM_STATE", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = on ? 1 : 0;
    e.xclient.data.l[1] = static_cast<long>(fullScreen);
    e.xclient.data.l[3] = 2;  // a pager
    XSendEvent(dpy, DefaultRootWindow(dpy), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XSync(dpy, False);
  };
  auto shownFullScreen = [&] {
    return Prop(otherId, "_NET_WM_STATE").find("_NET_WM_STATE_FULLSCREEN") != std::string::npos;
  };
  EXPECT_FALSE(above()) << Prop(id, "_NET_WM_STATE");

  // Full screen: the bar is put above the others.
  askFullScreen(true);
  EXPECT_TRUE(appcalls::WaitFor(shownFullScreen, 20000)) << Prop(otherId, "_NET_WM_STATE");
  EXPECT_TRUE(appcalls::WaitFor(above, 20000)) << Prop(id, "_NET_WM_STATE") << Inner();

  // The page takes that away; the full-screen window closing puts it back.
  appcalls::WriteFile(dir_ + "/app/notop", "notop\n");
  EXPECT_TRUE(appcalls::WaitFor([&] { return Noted("notop 0"); }, 20000)) << Inner();
  EXPECT_TRUE(appcalls::WaitFor([&] { return !above(); }, 20000)) << Prop(id, "_NET_WM_STATE");
  askFullScreen(false);
  EXPECT_TRUE(appcalls::WaitFor([&] { return !shownFullScreen(); }, 20000)) << Prop(otherId, "_NET_WM_STATE");
  EXPECT_TRUE(appcalls::WaitFor(above, 20000)) << Prop(id, "_NET_WM_STATE") << Inner();
  XDestroyWindow(dpy, other);
  XCloseDisplay(dpy);

  appcalls::WriteFile(dir_ + "/app/done", "done\n");
  EXPECT_EQ(app->Wait(30000), 0) << app->Output() << Inner();
}

}  // namespace window_manager_x11_peertest
