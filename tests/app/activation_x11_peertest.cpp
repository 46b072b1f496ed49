// The application's activation follows the X focus in the built container:
// a window of another X client taking the focus and giving it back makes the
// page's application lose and regain activation (QOROnQORHSDeactivate,
// QOROnQORHSActivate); a flash that script started while the application
// was inactive is the window's urgency hint, cleared when the activation
// changes; and the page may take the focus with window.focus() while the
// application is active.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "app/app_run.h"
#include "app/probe_run.h"
#include "tests/testing/place_program.h"
#include "tests/testing/x11_program_fixture.h"

namespace activation_x11_peertest {

// First run (the application's window): note the activation events, open
// this page again as a 400 x 300 window called "Active" and wait for it.
// Second run (inside that window): act on the files the test writes:
// "flash" flashes the window, "focus" asks for the focus, "done" closes it.
const char kSteps[] = R"JS(
if (!has("opened")) {
  var QOROnQORHSActivate = function () { note("activate"); };
  var QOROnQORHSDeactivate = function () { note("deactivate"); };
  this.QOROnQORHSActivate = QOROnQORHSActivate;
  this.QOROnQORHSDeactivate = QOROnQORHSDeactivate;
}
if (openInnerWindow("Active", "active")) {
  var flashed = false, focused = false;
  inner("shown");
  setInterval(function () {
    if (!flashed && has("flash")) {
      flashed = true;
      inner("flashed " + external.QORFlashWindow());
    }
    if (!focused && has("focus")) {
      focused = true;
      window.focus();
      inner("focus asked");
    }
    if (has("done")) window.close();
  }, 50);
}
)JS";

// First run: open this page again as a 400 x 300 window called "Keys" on a
// thread of its own and wait until it closes. Second run: a tree view (a
// native control) in the page, and every key the page sees noted.
const char kKeySteps[] = R"JS(
if (openInnerWindow("Keys", "keys")) {
  var t = document.createElement("div");
  t.style.cssText = "position:absolute; left:200px; top:150px; width:150px; height:100px;";
  document.body.appendChild(t);
  t.addBehavior("#default#QORTreeView");
  var item = 0;
  for (var i = 0; i < 3; ++i) item = t.QORTreeView.AddItem(0, "last", "", "", 20, "i" + i, 0, 0).Item;
  document.onkeydown = function () { inner("key " + window.event.keyCode); };
  inner("shown");
  var steps = {};
  // A label edit begun and cancelled leaves the keyboard with the tree.
  function toTree() {
    t.QORTreeView.BeginItemLabelEdit(item);
    t.QORTreeView.EndItemLabelEdit(item, true);
  }
  setInterval(function () {
    for (var name in {focus: 1, native: 1}) {
      if (steps[name] || new VBArray(external.QORReadTextFile(home + name, 1)).toArray()[0] !== 0) continue;
      steps[name] = true;
      toTree();
      // The application is active: the page may take the keyboard back.
      if (name == "focus") window.focus();
      inner(name);
    }
  }, 50);
}
)JS";

// First run: open this page again as a 400 x 300 window called "Lamp" and
// wait until it closes. Second run: the window takes a skin of a blue fill
// under a red one shown only while the window is active (its 8-pixel frame
// shows them around the page), and notes the window's activation events.
const char kLampSteps[] = R"JS(
if (openInnerWindow("Lamp", "lamp")) {
  this.QOROnActivateWindow = function () { inner("activate"); };
  this.QOROnDeactivateWindow = function () { inner("deactivate"); };
  // Given the focus ("own"), the window keeps it (the page turns it away
  // from the browser window), so it hears the focus leave it.
  this.QOROnWindowFocus = function () { inner("focus"); return QORACTION_CANCEL; };
  this.QOROnWindowBlur = function () { inner("blur"); };
  useWindowClass("lamp", [
    "\tframe", "\t\twork", "\t\t\tarea: 8,8,8,8",
    "\tlayer1", "\t\tname: back", "\t\ttype: vector",
    "\t\tvector", "\t\t\tround", "\t\t\t\tcorners: 0,0,0,0",
    "\t\tstate", "\t\t\tdefault", "\t\t\t\tcolor", "\t\t\t\t\tback: #0000FF",
    "\tlayer2", "\t\tname: lamp", "\t\ttype: vector", "\t\tdisplay: window.activated",
    "\t\tvector", "\t\t\tround", "\t\t\t\tcorners: 0,0,0,0",
    "\t\tstate", "\t\t\tdefault", "\t\t\t\tcolor", "\t\t\t\t\tback: #FF0000",
    "\tstateset", "\t\tdefault", "\t\t\tlayer1", "\t\t\tlayer2"]);
  inner("shown");
  var owned = false;
  setInterval(function () {
    if (!owned && has("own")) {
      owned = true;
      external.QORSetWindowFocus();
    }
    if (has("done")) window.close();
  }, 50);
}
)JS";

// First run: open this page again as a 400 x 300 window called "Input" and
// wait until it closes. Second run: on "sleep" sleep up to 60 s or until
// Escape is held, noting how long it slept; on "tick1" and "tick2" note the
// last input's tick count; on "done" close.
const char kInputSteps[] = R"JS(
if (openInnerWindow("Input", "input")) {
  inner("shown");
  var steps = {};
  setInterval(function () {
    if (!steps.sleep && has("sleep")) {
      steps.sleep = true;
      inner("sleeping");
      var t0 = external.QORGetTickCount();
      inner("slept " + (external.QORSleep(60000, 0, 1) - t0));
    }
    for (var name in {tick1: 1, tick2: 1}) {
      if (steps[name] || !has(name)) continue;
      steps[name] = true;
      inner(name + " " + external.QORGetLastInputTickCount());
    }
    if (has("done")) window.close();
  }, 50);
}
)JS";

class ActivationX11 : public qorhs::testing::X11ProgramTest {
 protected:
  void SetUp() override {
    X11ProgramTest::SetUp();
    if (HasFatalFailure()) return;
    dpy_ = XOpenDisplay(display_.c_str());
    ASSERT_NE(dpy_, nullptr);
  }
  void TearDown() override {
    if (dpy_ != nullptr) {
      if (other_ != 0) XDestroyWindow(dpy_, other_);
      XCloseDisplay(dpy_);
    }
    X11ProgramTest::TearDown();
  }

  // Gives the X focus to a window, as a window manager would.
  void Focus(Window w) {
    XSetInputFocus(dpy_, w, RevertToPointerRoot, CurrentTime);
    XSync(dpy_, False);
  }

  bool Urgent(Window w) {
    XSync(dpy_, False);
    XWMHints* hints = XGetWMHints(dpy_, w);
    if (hints == nullptr) return false;
    const bool urgent = (hints->flags & XUrgencyHint) != 0;
    XFree(hints);
    return urgent;
  }

  // The colour of one pixel of a window, as 0xRRGGBB.
  unsigned long Pixel(Window w, int x, int y) {
    XSync(dpy_, False);
    XImage* image = XGetImage(dpy_, w, x, y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr) return 0xFFFFFFFFul;
    const unsigned long pixel = XGetPixel(image, 0, 0) & 0xFFFFFFul;
    XDestroyImage(image);
    return pixel;
  }

  Display* dpy_ = nullptr;
  Window other_ = 0;

  // The probe application with the steps, on the test's display.
  std::unique_ptr<appcalls::Process> StartProbe(const char* steps = kSteps) {
    return appcalls::StartProbeOnDisplay(dir_, display_, steps);
  }
};

TEST_F(ActivationX11, AnotherClientTakingTheFocusDeactivatesTheApplicationAndStopsItsFlash) {
  std::unique_ptr<appcalls::Process> started = StartProbe();
  appcalls::Process& app = *started;
  auto notes = [&] { return appcalls::ReadNotes(dir_ + "/app/probe.out"); };
  auto inner = [&] { return appcalls::ReadNotes(dir_ + "/app/inner.out"); };
  ASSERT_TRUE(appcalls::WaitFor([&] { return inner().find("shown") != std::string::npos || !app.Running(); }, 30000))
      << app.Output();
  const std::string id = WaitForWindow("Active");
  ASSERT_FALSE(id.empty()) << X("xwininfo -root -tree") << app.Output();
  const Window ours = static_cast<Window>(std::strtoul(id.c_str(), nullptr, 10));

  // The second client: a plain window of the test's own.
  other_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 1500, 900, 80, 60, 0, 0, 0);
  XMapRaised(dpy_, other_);
  XSync(dpy_, False);

  Focus(ours);
  ASSERT_TRUE(appcalls::WaitFor([&] { return notes() == "activate\n"; }, 20000)) << notes() << app.Output();
  Focus(other_);
  ASSERT_TRUE(appcalls::WaitFor([&] { return notes() == "activate\ndeactivate\n"; }, 20000)) << notes();

  // Inactive: the flash asks for the user's attention.
  appcalls::WriteFile(dir_ + "/app/flash", "flash\n");
  ASSERT_TRUE(appcalls::WaitFor([&] { return inner().find("flashed 0") != std::string::npos; }, 20000)) << inner();
  EXPECT_TRUE(appcalls::WaitFor([&] { return Urgent(ours); }, 10000));

  // The focus comes back: active again, and the flash has stopped.
  Focus(ours);
  ASSERT_TRUE(appcalls::WaitFor([&] { return notes() == "activate\ndeactivate\nactivate\n"; }, 20000)) << notes();
  EXPECT_TRUE(appcalls::WaitFor([&] { return !Urgent(ours); }, 10000)) << app.Output();

  appcalls::WriteFile(dir_ + "/app/done", "done\n");
  EXPECT_EQ(app.Wait(30000), 0) << app.Output() << notes() << inner();
}

// Another client taking the focus deactivates the window (the page hears
// it); given back, the window is active again. The active-only frame layer
// goes and comes back with the activation.
TEST_F(ActivationX11, AnotherClientTakingTheFocusDeactivatesTheWindowAndItsActiveLayer) {
  std::unique_ptr<appcalls::Process> app = StartProbe(kLampSteps);
  auto inner = [&] { return appcalls::ReadNotes(dir_ + "/app/inner.out"); };
  ASSERT_TRUE(appcalls::WaitFor([&] { return inner().find("shown") != std::string::npos || !app->Running(); }, 30000))
      << app->Output();
  const std::string id = WaitForWindow("Lamp");
  ASSERT_FALSE(id.empty()) << app->Output();
  const Window ours = static_cast<Window>(std::strtoul(id.c_str(), nullptr, 10));
  other_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 1500, 900, 80, 60, 0, 0, 0);
  XMapRaised(dpy_, other_);
  XSync(dpy_, False);
  constexpr unsigned long kRed = 0xFF0000, kBlue = 0x0000FF;

  // The events noted since a point (as lines), and whether one is among them.
  // One read: the page rewrites the file, so two reads can differ in length.
  auto since = [&](size_t from) {
    const std::string all = inner();
    return "\n" + all.substr(std::min(from, all.size()));
  };
  auto heard = [&](size_t from, const char* event) {
    return since(from).find("\n" + std::string(event) + "\n") != std::string::npos;
  };
  Focus(ours);
  ASSERT_TRUE(appcalls::WaitFor([&] { return heard(0, "activate"); }, 20000)) << inner();
  ASSERT_TRUE(appcalls::WaitFor([&] { return Pixel(ours, 200, 4) == kRed; }, 20000)) << std::hex << Pixel(ours, 200, 4) << inner() << app->Output();

  // The window takes the focus itself; the other client taking it away
  // blurs the window.
  const size_t owning = inner().size();
  appcalls::WriteFile(dir_ + "/app/own", "own\n");
  ASSERT_TRUE(appcalls::WaitFor([&] { return heard(owning, "focus"); }, 20000)) << inner() << app->Output();

  const size_t before = inner().size();
  Focus(other_);
  ASSERT_TRUE(appcalls::WaitFor([&] { return heard(before, "deactivate"); }, 20000)) << inner() << app->Output();
  EXPECT_TRUE(appcalls::WaitFor([&] { return heard(before, "blur"); }, 20000)) << inner();
  EXPECT_TRUE(appcalls::WaitFor([&] { return Pixel(ours, 200, 4) == kBlue; }, 20000));
  EXPECT_FALSE(heard(before, "activate")) << inner();

  const size_t back = inner().size();
  Focus(ours);
  ASSERT_TRUE(appcalls::WaitFor([&] { return heard(back, "activate"); }, 20000)) << inner() << app->Output();
  EXPECT_FALSE(heard(back, "deactivate")) << inner();
  EXPECT_TRUE(appcalls::WaitFor([&] { return Pixel(ours, 200, 4) == kRed; }, 20000));

  appcalls::WriteFile(dir_ + "/app/done", "done\n");
  EXPECT_EQ(app->Wait(30000), 0) << app->Output() << inner();
}

TEST_F(ActivationX11, TheLossOfTheDisplayEndsTheSessionInOrder) {
  std::unique_ptr<appcalls::Process> app = StartProbe();
  ASSERT_FALSE(WaitForWindow("Active").empty()) << app->Output();
  // The test's own connection goes first: Xlib would end the test with it.
  XCloseDisplay(dpy_);
  dpy_ = nullptr;
  server_.reset();
  EXPECT_EQ(app->Wait(30000), 0) << app->Output();
  const std::string log = appcalls::ReadFile(dir_ + "/app/probe.log");
  const size_t ends = log.find("QORHSMainWindowProc: the session ends");
  const size_t closed = log.find("QORHSShutdownWindowsThread: container windows closed");
  const size_t mark = log.rfind("[CLOSED]");
  for (size_t at : {ends, closed, mark}) ASSERT_NE(at, std::string::npos) << log;
  EXPECT_LT(ends, closed);
  EXPECT_LT(closed, mark);
}

// Tab and Escape typed into the page stay the page's: its browser window
// wants every key, so the dialog navigation of the container's loop neither
// moves the focus nor cancels (closes) the window. window.focus() takes
// the keyboard back from a native control while the application is active.
// Escape on a native control of the window is the dialog's cancel and
// closes it.
TEST_F(ActivationX11, ThePageKeepsTabAndEscapeAndEscapeOnANativeControlClosesTheWindow) {
  std::unique_ptr<appcalls::Process> app = StartProbe(kKeySteps);
  auto inner = [&] { return appcalls::ReadNotes(dir_ + "/app/inner.out"); };
  ASSERT_TRUE(appcalls::WaitFor([&] { return inner().find("shown") != std::string::npos || !app->Running(); }, 30000))
      << app->Output();
  const std::string id = WaitForWindow("Keys");
  ASSERT_FALSE(id.empty()) << app->Output();
  Focus(static_cast<Window>(std::strtoul(id.c_str(), nullptr, 10)));
  X("xdotool key Tab");
  X("xdotool key Escape");
  X("xdotool key Tab");
  ASSERT_TRUE(appcalls::WaitFor([&] { return inner() == "shown\nkey 9\nkey 27\nkey 9\n"; }, 20000)) << inner();
  EXPECT_TRUE(app->Running());
  EXPECT_FALSE(WaitForWindow("Keys").empty());

  // The keyboard on the tree, then window.focus() while the application is
  // active: the page has the keyboard again.
  appcalls::WriteFile(dir_ + "/app/focus", "focus\n");
  ASSERT_TRUE(appcalls::WaitFor([&] { return inner().find("focus\n") != std::string::npos; }, 20000)) << inner();
  X("xdotool key Tab");
  ASSERT_TRUE(appcalls::WaitFor([&] { return inner() == "shown\nkey 9\nkey 27\nkey 9\nfocus\nkey 9\n"; }, 20000))
      << inner();

  // With the keyboard on the page's tree (a native control), Escape is the
  // dialog's cancel: the window closes and the page does not see the key.
  appcalls::WriteFile(dir_ + "/app/native", "native\n");
  ASSERT_TRUE(appcalls::WaitFor([&] { return inner().find("native\n") != std::string::npos; }, 20000)) << inner();
  X("xdotool key Escape");
  EXPECT_EQ(app->Wait(30000), 0) << app->Output() << inner();
  EXPECT_EQ(inner(), "shown\nkey 9\nkey 27\nkey 9\nfocus\nkey 9\nnative\n");
}

// Escape held ends a sleep that waits for it, though the sleeping thread
// takes no messages; a pointer move is input, whose time the last-input
// tick count gives.
TEST_F(ActivationX11, EscapeHeldEndsTheSleepAndPointerMovesAreInput) {
  std::unique_ptr<appcalls::Process> app = StartProbe(kInputSteps);
  auto inner = [&] { return appcalls::ReadNotes(dir_ + "/app/inner.out"); };
  // The number a note gives (a list's last item), -1 before the note.
  auto after = [&](const std::string& label) {
    const std::string notes = inner();
    const size_t at = notes.find(label + " ");
    if (at == std::string::npos) return -1L;
    const std::string line = notes.substr(at, notes.find('\n', at) - at);
    return std::atol(line.c_str() + line.find_last_of(" ,") + 1);
  };
  ASSERT_TRUE(appcalls::WaitFor([&] { return inner().find("shown") != std::string::npos || !app->Running(); }, 30000))
      << app->Output();
  const std::string id = WaitForWindow("Input");
  ASSERT_FALSE(id.empty()) << app->Output();
  Focus(static_cast<Window>(std::strtoul(id.c_str(), nullptr, 10)));

  appcalls::WriteFile(dir_ + "/app/sleep", "sleep\n");
  ASSERT_TRUE(appcalls::WaitFor([&] { return inner().find("sleeping") != std::string::npos; }, 20000)) << inner();
  X("xdotool keydown Escape");
  // The sleep is a minute long: ending within the wait means Escape ended it.
  ASSERT_TRUE(appcalls::WaitFor([&] { return after("slept") >= 0; }, 30000)) << inner();
  X("xdotool keyup Escape");
  EXPECT_LT(after("slept"), 50000) << inner();

  appcalls::WriteFile(dir_ + "/app/tick1", "tick1\n");
  ASSERT_TRUE(appcalls::WaitFor([&] { return after("tick1") >= 0; }, 20000)) << inner();
  // The tick count moves on, then the pointer moves over the window.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  X("xdotool mousemove 200 200 mousemove 220 210");
  appcalls::WriteFile(dir_ + "/app/tick2", "tick2\n");
  ASSERT_TRUE(appcalls::WaitFor([&] { return after("tick2") >= 0; }, 20000)) << inner();
  EXPECT_GT(after("tick2"), after("tick1")) << inner();

  appcalls::WriteFile(dir_ + "/app/done", "done\n");
  EXPECT_EQ(app->Wait(30000), 0) << app->Output() << inner();
}

}  // namespace activation_x11_peertest
