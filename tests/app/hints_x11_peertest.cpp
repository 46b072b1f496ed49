// What the window manager is told of the built container's windows: a
// window given an owner by QORSetWindowParent names it in WM_TRANSIENT_FOR,
// a topmost window (QORSetWindowAlwaysOnTop) carries _NET_WM_STATE_ABOVE,
// and the taskbar button that window attribute 8 gives and takes follows in
// _NET_WM_STATE_SKIP_TASKBAR; the window's icon is the desktop's too. Read
// back with xprop and Xlib.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "app/app_run.h"
#include "app/probe_run.h"
#include "tests/testing/x11_program_fixture.h"

namespace hints_x11_peertest {

// First run: open this page as the window "Iconic" and wait until it
// closes. Second run: the window takes the icon file beside the application
// as its icon (QORSetWindowIcon), closes on "done".
const char kIconSteps[] = R"JS(
if (openInnerWindow("Iconic", "hints", 100, 100, 300, 200)) {
  note("icon " + external.QORSetWindowIcon(external, home + "icon.ico"));
  setInterval(function () { if (has("done")) window.close(); }, 50);
}
)JS";

// A 16 x 16 icon, red above and blue below, as a 32-bit DIB entry (rows
// bottom-up, as icon files keep them).
std::string RedOverBlueIcon() {
  auto u32 = [](uint32_t v) {
    return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
                       static_cast<char>((v >> 16) & 0xFF), static_cast<char>(v >> 24)};
  };
  auto u16 = [](uint16_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; };
  std::string ico = u16(0) + u16(1) + u16(1);
  const uint32_t bytes = 40 + 16 * 16 * 4 + 16 * 4;
  ico += std::string("\x10\x10\0\0", 4) + u16(1) + u16(32) + u32(bytes) + u32(22);
  ico += u32(40) + u32(16) + u32(32) + u16(1) + u16(32) + u32(0) + u32(0) + u32(0) + u32(0) + u32(0) + u32(0);
  for (int i = 0; i < 16 * 16; ++i) ico += u32(i < 8 * 16 ? 0xFF0000FFu : 0xFFFF0000u);  // BGRA bytes
  ico += std::string(16 * 4, '\0');
  return ico;
}

// What the first run of the pages with more windows uses: a new window of
// this page.
const char kHelpers[] = R"JS(
function open(title, x) {
  return new VBArray(external.QORNewWindow(null, String(document.URL), title, x, 100, 300, 200, 0,
                                           null, "hints", "", 0x2 | 0x40, "")).toArray();
}
)JS";

// First run: open this page as the windows "Owner" and "Hints", make the
// owner Hints' owner, wait until Hints closes. Second run (in both): act on
// the files the test writes, in order: "appon" and "appoff" switch window
// attribute 8, "top" makes the window topmost, "done" closes it.
const char kSteps[] = R"JS(
if (!has("opened")) {
  external.QORWriteTextFile(home + "opened", "opened\n", 2);
  var owner = open("Owner", 700);
  var hints = open("Hints", 100);
  if (owner[0] != 0 || hints[0] != 0) finish(5);
  note("parent " + external.QORSetWindowParent(hints[1], owner[1]));
  external.QORWaitWindowToClose(hints[1]);
  finish(0);
} else {
  var steps = {};
  setInterval(function () {
    if (!steps.appon && has("appon")) steps.appon = external.QORSetWindowAttributes(external, 8, true) + 1;
    if (steps.appon && !steps.appoff && has("appoff"))
      steps.appoff = external.QORSetWindowAttributes(external, 8, false) + 1;
    if (!steps.top && has("top")) steps.top = external.QORSetWindowAlwaysOnTop(true) + 1;
    if (has("done")) window.close();
  }, 50);
}
)JS";

// First run: open this page as the window "Top", and once it is topmost as
// the window "Later" over the same place; wait until Later closes. Second
// run: the first window becomes topmost, each closes on "done".
const char kLaterSteps[] = R"JS(
if (!has("opened")) {
  external.QORWriteTextFile(home + "opened", "opened\n", 2);
  open("Top", 100);
  var timer = setInterval(function () {
    if (!has("topmost")) return;
    clearInterval(timer);
    var later = open("Later", 150);
    if (later[0] != 0) finish(5);
    external.QORWaitWindowToClose(later[1]);
    finish(0);
  }, 50);
} else {
  if (!has("first")) {
    external.QORWriteTextFile(home + "first", "first\n", 2);
    external.QORWriteTextFile(home + "topmost", String(external.QORSetWindowAlwaysOnTop(true)), 2);
  }
  setInterval(function () { if (has("done")) window.close(); }, 50);
}
)JS";

class HintsX11 : public qorhs::testing::X11ProgramTest {
 protected:
  std::unique_ptr<appcalls::Process> StartProbe(const char* steps = kSteps) {
    return appcalls::StartProbeOnDisplay(dir_, display_, std::string(kHelpers) + steps);
  }
  // One property of a window as xprop prints it.
  std::string Prop(const std::string& id, const std::string& name) { return X("xprop -id " + id + " " + name); }
  static bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
};

TEST_F(HintsX11, OwnerTopmostAndTaskbarButtonReachTheWindowManager) {
  QORHS_NEED_PROGRAMS("xprop");
  std::unique_ptr<appcalls::Process> app = StartProbe();
  const std::string owner = WaitForWindow("Owner");
  const std::string hints = WaitForWindow("Hints");
  ASSERT_FALSE(owner.empty()) << app->Output();
  ASSERT_FALSE(hints.empty()) << app->Output();
  auto notes = [&] { return appcalls::ReadNotes(dir_ + "/app/probe.out"); };
  ASSERT_TRUE(appcalls::WaitFor([&] { return Has(notes(), "parent "); }, 20000)) << notes() << app->Output();

  // Owned: the owner is named, and an owned window has no taskbar button.
  char hex[32];
  std::snprintf(hex, sizeof hex, "0x%lx", std::strtoul(owner.c_str(), nullptr, 10));
  EXPECT_TRUE(appcalls::WaitFor([&] { return Has(Prop(hints, "WM_TRANSIENT_FOR"), hex); }, 20000))
      << Prop(hints, "WM_TRANSIENT_FOR") << " " << hex;
  EXPECT_TRUE(appcalls::WaitFor([&] { return Has(Prop(hints, "_NET_WM_STATE"), "_NET_WM_STATE_SKIP_TASKBAR"); }, 20000))
      << Prop(hints, "_NET_WM_STATE");

  // Attribute 8 gives the owned window a button, and takes it away again.
  appcalls::WriteFile(dir_ + "/app/appon", "appon\n");
  EXPECT_TRUE(appcalls::WaitFor([&] { return !Has(Prop(hints, "_NET_WM_STATE"), "SKIP_TASKBAR"); }, 20000))
      << Prop(hints, "_NET_WM_STATE");
  appcalls::WriteFile(dir_ + "/app/appoff", "appoff\n");
  EXPECT_TRUE(appcalls::WaitFor([&] { return Has(Prop(hints, "_NET_WM_STATE"), "SKIP_TASKBAR"); }, 20000))
      << Prop(hints, "_NET_WM_STATE");

  EXPECT_FALSE(Has(Prop(hints, "_NET_WM_STATE"), "_NET_WM_STATE_ABOVE"));
  appcalls::WriteFile(dir_ + "/app/top", "top\n");
  EXPECT_TRUE(appcalls::WaitFor([&] { return Has(Prop(hints, "_NET_WM_STATE"), "_NET_WM_STATE_ABOVE"); }, 20000))
      << Prop(hints, "_NET_WM_STATE");

  appcalls::WriteFile(dir_ + "/app/done", "done\n");
  EXPECT_EQ(app->Wait(30000), 0) << app->Output() << notes();
}

// A window opened after a topmost one stays below it on the X screen.
TEST_F(HintsX11, AWindowOpenedLaterStaysBelowATopmostOne) {
  std::unique_ptr<appcalls::Process> app = StartProbe(kLaterSteps);
  const std::string top = WaitForWindow("Top");
  const std::string later = WaitForWindow("Later");
  ASSERT_FALSE(top.empty()) << app->Output();
  ASSERT_FALSE(later.empty()) << app->Output();
  Display* dpy = XOpenDisplay(display_.c_str());
  ASSERT_NE(dpy, nullptr);
  // The root's children bottom to top: where each window stands.
  auto place = [&](const std::string& id) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    int at = -1;
    if (XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &count) != 0) {
      for (unsigned i = 0; i < count; ++i)
        if (children[i] == std::strtoul(id.c_str(), nullptr, 10)) at = static_cast<int>(i);
      if (children != nullptr) XFree(children);
    }
    return at;
  };
  // Wait for the later window to settle, then compare.
  EXPECT_TRUE(appcalls::WaitFor([&] { return place(later) >= 0 && place(later) < place(top); }, 20000))
      << place(later) << " " << place(top);
  XCloseDisplay(dpy);
  appcalls::WriteFile(dir_ + "/app/done", "done\n");
  EXPECT_EQ(app->Wait(30000), 0) << app->Output();
}

// The window's icon reaches the desktop as _NET_WM_ICON (straight ARGB, top
// row first) and as the WM_HINTS icon pixmap with its mask.
TEST_F(HintsX11, TheWindowIconReachesTheDesktop) {
  QORHS_NEED_PROGRAMS("xprop");
  std::filesystem::create_directories(dir_ + "/app");
  appcalls::WriteFile(dir_ + "/app/icon.ico", RedOverBlueIcon());
  std::unique_ptr<appcalls::Process> app = StartProbe(kIconSteps);
  const std::string iconic = WaitForWindow("Iconic");
  ASSERT_FALSE(iconic.empty()) << app->Output();
  auto notes = [&] { return appcalls::ReadNotes(dir_ + "/app/probe.out"); };
  ASSERT_TRUE(appcalls::WaitFor([&] { return Has(notes(), "icon "); }, 20000)) << notes() << app->Output();
  EXPECT_TRUE(Has(notes(), "icon 0")) << notes();
  Display* dpy = XOpenDisplay(display_.c_str());
  ASSERT_NE(dpy, nullptr);
  // Each picture of _NET_WM_ICON: its size, its top-left and bottom-left
  // pixels.
  auto pictures = [&] {
    std::string out;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, std::strtoul(iconic.c_str(), nullptr, 10), XInternAtom(dpy, "_NET_WM_ICON", False), 0,
                           1 << 20, False, XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
        data != nullptr) {
      const auto* v = reinterpret_cast<const unsigned long*>(data);
      for (unsigned long at = 0; at + 2 <= count;) {
        const unsigned long w = v[at], h = v[at + 1];
        if (w == 0 || h == 0 || at + 2 + w * h > count) break;
        char line[96];
        std::snprintf(line, sizeof line, "%lux%lu %08lx %08lx;", w, h, v[at + 2] & 0xFFFFFFFFul,
                      v[at + 2 + (h - 1) * w] & 0xFFFFFFFFul);
        out += line;
        at += 2 + w * h;
      }
      XFree(data);
    }
    return out;
  };
  EXPECT_TRUE(appcalls::WaitFor([&] { return Has(pictures(), "16x16 ffff0000 ff0000ff;"); }, 20000)) << pictures();
  // Every size the window has shows the same picture.
  const std::string all = pictures();
  for (size_t at = all.find(';'), from = 0; at != std::string::npos; from = at + 1, at = all.find(';', from))
    EXPECT_TRUE(Has(all.substr(from, at - from), " ffff0000 ff0000ff")) << all;
  XCloseDisplay(dpy);
  const std::string hints = Prop(iconic, "WM_HINTS");
  EXPECT_TRUE(Has(hints, "bitmap id # to use for icon:")) << hints;
  EXPECT_TRUE(Has(hints, "bitmap id # of mask for icon:")) << hints;

  appcalls::WriteFile(dir_ + "/app/done", "done\n");
  EXPECT_EQ(app->Wait(30000), 0) << app->Output();
}

}  // namespace hints_x11_peertest
