// The program's notification-area icon in the X desktop's system tray: the
// test owns the tray selection of its own X server and embeds what the
// built container asks it to dock (the XEmbed tray protocol); the icon shows
// its picture and tip, the tip follows a change by script, and a click, a
// double click, a right click and a move on the icon reach the page's
// handlers, which are given the icon's handle. The icon's balloon is a
// desktop notification on the session bus.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "app/app_run.h"
#include "tests/testing/place_program.h"
#include "tests/testing/x11_program_fixture.h"

namespace tray_x11_peertest {

const char kSteps[] = R"JS(
function QOROnNAMouseDown(icon, x, y, button) { note("down " + button); }
function QOROnNAMouseUp(icon, x, y, button) {
  note("up " + button);
  // The event names the icon by the handle it was made with.
  if (button == "right") note("third " + new VBArray(external.QORNAModify(icon, "", "third tip")).toArray()[0]);
}
function QOROnNADoubleClick(icon, x, y, button) { note("double " + button); }
function QOROnNAMouseMove(icon, x, y, button) { external.QORWriteTextFile(home + "moved", "moved\n", 2); }
var made = new VBArray(external.QORNACreate(external, home + "icon.ico", "first tip")).toArray();
note("created " + made[0]);
var modified = false;
setInterval(function () {
  if (!modified && has("modify")) {
    modified = true;
    note("modified " + new VBArray(external.QORNAModify(made[1], "", "second tip")).toArray()[0]);
  }
  if (has("done")) finish(0);
}, 50);
)JS";

// An icon made with a warning balloon.
const char kBalloonSteps[] = R"JS(
var made = new VBArray(external.QORNACreate(external, home + "icon.ico", "Probe tip", "Calls,One missed call",
                                            5000, 2)).toArray();
note("created " + made[0]);
setInterval(function () {
  if (new VBArray(external.QORReadTextFile(home + "done", 1)).toArray()[0] === 0) finish(0);
}, 50);
)JS";

// A 16 x 16 icon of one opaque red, as a 32-bit DIB entry.
std::string RedIcon() {
  std::string ico("\0\0\1\0\1\0", 6);
  auto u32 = [](uint32_t v) {
    return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
                       static_cast<char>((v >> 16) & 0xFF), static_cast<char>(v >> 24)};
  };
  auto u16 = [](uint16_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; };
  const uint32_t bytes = 40 + 16 * 16 * 4 + 16 * 4;
  ico += std::string("\x10\x10\0\0", 4) + u16(1) + u16(32) + u32(bytes) + u32(22);
  ico += u32(40) + u32(16) + u32(32) + u16(1) + u16(32) + u32(0) + u32(0) + u32(0) + u32(0) + u32(0) + u32(0);
  for (int i = 0; i < 16 * 16; ++i) ico += std::string("\0\0\xFF\xFF", 4);
  ico += std::string(16 * 4, '\0');
  return ico;
}

class TrayX11 : public qorhs::testing::X11ProgramTest {
 protected:
  void SetUp() override {
    X11ProgramTest::SetUp();
    if (HasFatalFailure()) return;
    dpy_ = XOpenDisplay(display_.c_str());
    ASSERT_NE(dpy_, nullptr);
  }
  void TearDown() override {
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
    X11ProgramTest::TearDown();
  }

  // Becomes the screen's system tray, as a desktop panel does.
  void BecomeTray() {
    const Window root = DefaultRootWindow(dpy_);
    tray_ = XCreateSimpleWindow(dpy_, root, kTrayX, kTrayY, 200, 40, 0, 0, 0xFFFFFF);
    XMapRaised(dpy_, tray_);
    const Atom selection = XInternAtom(dpy_, "_NET_SYSTEM_TRAY_S0", False);
    XSetSelectionOwner(dpy_, selection, tray_, CurrentTime);
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = root;
    ev.xclient.message_type = XInternAtom(dpy_, "MANAGER", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = CurrentTime;
    ev.xclient.data.l[1] = static_cast<long>(selection);
    ev.xclient.data.l[2] = static_cast<long>(tray_);
    XSendEvent(dpy_, root, False, StructureNotifyMask, &ev);
    XSync(dpy_, False);
  }

  // The window a dock request names (bounded wait); 0 when none came.
  Window WaitForDockRequest() {
    const Atom opcode = XInternAtom(dpy_, "_NET_SYSTEM_TRAY_OPCODE", False);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      while (XPending(dpy_) > 0) {
        XEvent e;
        XNextEvent(dpy_, &e);
        if (e.type == ClientMessage && e.xclient.window == tray_ && e.xclient.message_type == opcode &&
            e.xclient.data.l[1] == 0)
          return static_cast<Window>(e.xclient.data.l[2]);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
  }

  std::string Name(Window w) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string name;
    if (XGetWindowProperty(dpy_, w, XA_WM_NAME, 0, 256, False, AnyPropertyType, &type, &format, &count, &after,
                           &data) == Success &&
        data != nullptr) {
      if (format == 8) name.assign(reinterpret_cast<char*>(data), count);
      XFree(data);
    }
    return name;
  }

  unsigned long PixelAt(Window w, int x, int y) {
    XSync(dpy_, False);
    XImage* image = XGetImage(dpy_, w, x, y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr) return 0xFFFFFFFF;
    const unsigned long p = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    return p;
  }

  static constexpr int kTrayX = 1600, kTrayY = 1000, kIconX = 10, kIconY = 8;
  Display* dpy_ = nullptr;
  Window tray_ = 0;
};

TEST_F(TrayX11, TheIconDocksShowsItsTipAndTakesClicks) {
  BecomeTray();
  std::filesystem::create_directories(dir_ + "/app");
  for (const char* f : {"probe", "probe.def", "probe.pkg"})
    qorhs::testing::PlaceApplicationFile(std::string(QORHS_PROBE_APP_DIR) + "/" + f, dir_ + "/app/" + f);
  appcalls::WriteFile(dir_ + "/app/steps.js", kSteps);
  appcalls::WriteFile(dir_ + "/app/icon.ico", RedIcon());
  appcalls::Process app("env -u QORHS_DISPLAY DISPLAY=" + display_ + " timeout 90 ./probe", dir_ + "/app",
                        dir_ + "/app.out",
                        {{"XDG_RUNTIME_DIR", dir_},
                         {"QORHS_AUDIO", "render:Out=wav:" + dir_ + "/out.wav;capture:Mic=null"}});
  auto notes = [&] { return appcalls::ReadNotes(dir_ + "/app/probe.out"); };
  const Window icon = WaitForDockRequest();
  ASSERT_NE(icon, 0u) << notes() << app.Output();
  // The icon asks to dock while it is being made: the script's note of the
  // answer may come a little later.
  EXPECT_TRUE(appcalls::WaitFor([&] { return notes().find("created 0") != std::string::npos; }, 10000)) << notes();
  // Embedded as a tray does it.
  XReparentWindow(dpy_, icon, tray_, kIconX, kIconY);
  XMapWindow(dpy_, icon);
  XSync(dpy_, False);
  EXPECT_EQ(Name(icon), "first tip");
  // The red picture in the middle of the icon.
  EXPECT_TRUE(appcalls::WaitFor([&] { return (PixelAt(icon, 12, 12) & 0xFFFFFF) == 0xFF0000; }, 10000))
      << std::hex << PixelAt(icon, 12, 12);

  const std::string at = std::to_string(kTrayX + kIconX + 12) + " " + std::to_string(kTrayY + kIconY + 12);
  X("xdotool mousemove " + at + " click 1");
  ASSERT_TRUE(appcalls::WaitFor([&] { return notes().find("up left\n") != std::string::npos; }, 20000))
      << notes() << app.Output();
  EXPECT_NE(notes().find("created 0\ndown left\nup left\n"), std::string::npos) << notes();
  // Well apart from the first click, two quick ones: a double click.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  X("xdotool click --repeat 2 --delay 60 1");
  EXPECT_TRUE(appcalls::WaitFor(
      [&] { return notes().find("down left\nup left\ndouble any\nup left\n") != std::string::npos; }, 20000))
      << notes();
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  X("xdotool click 3");
  EXPECT_TRUE(appcalls::WaitFor([&] { return notes().find("down right\nup right\nthird 0\n") != std::string::npos; },
                                20000))
      << notes();
  EXPECT_TRUE(appcalls::WaitFor([&] { return Name(icon) == "third tip"; }, 10000)) << Name(icon);

  // Moving over the icon: the move handler runs.
  std::filesystem::remove(dir_ + "/app/moved");
  X("xdotool mousemove " + std::to_string(kTrayX + kIconX + 6) + " " + std::to_string(kTrayY + kIconY + 6));
  EXPECT_TRUE(appcalls::WaitFor([&] { return std::filesystem::exists(dir_ + "/app/moved"); }, 20000));

  // The tip follows the script's change.
  appcalls::WriteFile(dir_ + "/app/modify", "modify\n");
  ASSERT_TRUE(appcalls::WaitFor([&] { return notes().find("modified 0") != std::string::npos; }, 20000)) << notes();
  EXPECT_TRUE(appcalls::WaitFor([&] { return Name(icon) == "second tip"; }, 10000)) << Name(icon);

  appcalls::WriteFile(dir_ + "/app/done", "done\n");
  EXPECT_EQ(app.Wait(30000), 0) << app.Output() << notes();
}

// An icon made while no tray runs docks once a tray announces itself.
TEST_F(TrayX11, AnIconMadeBeforeTheTrayDocksWhenTheTrayStarts) {
  std::filesystem::create_directories(dir_ + "/app");
  for (const char* f : {"probe", "probe.def", "probe.pkg"})
    qorhs::testing::PlaceApplicationFile(std::string(QORHS_PROBE_APP_DIR) + "/" + f, dir_ + "/app/" + f);
  appcalls::WriteFile(dir_ + "/app/steps.js", kSteps);
  appcalls::WriteFile(dir_ + "/app/icon.ico", RedIcon());
  appcalls::Process app("env -u QORHS_DISPLAY DISPLAY=" + display_ + " timeout 90 ./probe", dir_ + "/app",
                        dir_ + "/app.out",
                        {{"XDG_RUNTIME_DIR", dir_},
                         {"QORHS_AUDIO", "render:Out=wav:" + dir_ + "/out.wav;capture:Mic=null"}});
  auto notes = [&] { return appcalls::ReadNotes(dir_ + "/app/probe.out"); };
  ASSERT_TRUE(appcalls::WaitFor([&] { return notes().find("created 0") != std::string::npos; }, 30000))
      << notes() << app.Output();
  BecomeTray();
  const Window icon = WaitForDockRequest();
  ASSERT_NE(icon, 0u) << notes() << app.Output();
  EXPECT_EQ(Name(icon), "first tip");
  appcalls::WriteFile(dir_ + "/app/done", "done\n");
  EXPECT_EQ(app.Wait(30000), 0) << app.Output() << notes();
}

// The balloon reaches the desktop's notification server: a private session
// bus of the test's own, watched by dbus-monitor, carries the Notify call
// with the balloon's title, text, icon and time-out.
TEST_F(TrayX11, TheBalloonIsADesktopNotification) {
  QORHS_NEED_PROGRAMS("dbus-daemon", "dbus-monitor");
  qorhs::testing::ChildProcess bus({"dbus-daemon", "--session", "--nofork", "--print-address=1"});
  std::string address = bus.ReadLine();
  while (!address.empty() && (address.back() == '\n' || address.back() == '\r')) address.pop_back();
  ASSERT_FALSE(address.empty());
  qorhs::testing::ChildProcess monitor(
      {"timeout", "30", "dbus-monitor", "--address", address, "interface='org.freedesktop.Notifications'"});
  // The monitor is watching once it has said its first words.
  ASSERT_FALSE(monitor.ReadLine().empty());

  std::filesystem::create_directories(dir_ + "/app");
  for (const char* f : {"probe", "probe.def", "probe.pkg"})
    qorhs::testing::PlaceApplicationFile(std::string(QORHS_PROBE_APP_DIR) + "/" + f, dir_ + "/app/" + f);
  appcalls::WriteFile(dir_ + "/app/steps.js", kBalloonSteps);
  appcalls::WriteFile(dir_ + "/app/icon.ico", RedIcon());
  appcalls::Process app("env -u QORHS_DISPLAY DISPLAY=" + display_ + " timeout 90 ./probe", dir_ + "/app",
                        dir_ + "/app.out",
                        {{"XDG_RUNTIME_DIR", dir_},
                         {"DBUS_SESSION_BUS_ADDRESS", address},
                         {"QORHS_AUDIO", "render:Out=wav:" + dir_ + "/out.wav;capture:Mic=null"}});
  // The call and the lines of its arguments, up to its last (the time-out).
  std::string call;
  bool inCall = false;
  for (std::string line = monitor.ReadLine(); !line.empty(); line = monitor.ReadLine()) {
    if (line.find("member=Notify") != std::string::npos) inCall = true;
    if (inCall) call += line;
    if (inCall && line.rfind("   int32 ", 0) == 0) break;
  }
  appcalls::WriteFile(dir_ + "/app/done", "done\n");
  EXPECT_EQ(app.Wait(30000), 0) << app.Output();
  for (const char* part : {"string \"Probe tip\"", "string \"Calls\"", "string \"One missed call\"",
                           "string \"dialog-warning\"", "int32 5000"})
    EXPECT_NE(call.find(part), std::string::npos) << part << " in: " << call;
}

}  // namespace tray_x11_peertest
