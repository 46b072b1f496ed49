// The x11 backend against a real X server: an Xvfb of the test's own on a
// display number the server picks, queried with xwininfo, xprop and xwd,
// driven with xdotool, screenshots compared with ImageMagick.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gtest/gtest.h>
#include <plat/display.h>
#include <plat/testing/display.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/testing/child_process.h"
#include "tests/testing/needs.h"
#include "tests/testing/xvfb.h"
#include "tests/testing/test_dir.h"

namespace {

using plat::display::Backend;
using plat::display::InputEvent;
using plat::display::Rect;
using plat::display::SurfaceId;
using plat::display::SurfaceKind;
using plat::display::SurfaceParams;
using qorhs::testing::RunCommand;

constexpr int kScreenW = 1024, kScreenH = 768;

class X11Display : public ::testing::Test {
 public:
  void SetUp() override {
    QORHS_NEED_PROGRAMS("Xvfb", "xdotool", "xwininfo", "xprop", "xwd", "convert", "compare");
    server_ = std::make_unique<qorhs::testing::Xvfb>(std::to_string(kScreenW) + "x" + std::to_string(kScreenH) + "x24");
    name_ = server_->display();
    ASSERT_FALSE(name_.empty()) << "Xvfb did not start";
    std::string error;
    display_ = plat::display::MakeX11(name_.c_str(), &error);
    ASSERT_NE(display_, nullptr) << error;
    ASSERT_EQ(display_->Name(), "x11");
    display_->SetInputSink([this](const InputEvent& e) { events_.push_back(e); });
  }
  void TearDown() override {
    display_.reset();
    server_.reset();
  }

  // A command run against the test's display.
  std::string Run(const std::string& command) { return RunCommand("DISPLAY=" + name_ + " " + command + " 2>&1"); }
  std::string Hex(unsigned long w) {
    char b[32];
    std::snprintf(b, sizeof b, "0x%lx", w);
    return b;
  }
  std::string Info(SurfaceId s) { return Run("xwininfo -id " + Hex(plat::testing::X11WindowOf(*display_, s))); }
  static int Field(const std::string& info, const std::string& label) {
    auto at = info.find(label);
    return at == std::string::npos ? -99999 : std::atoi(info.c_str() + at + label.size());
  }

  // Pumps until an event satisfies the condition (bounded: 30 s).
  template <class F>
  bool PumpUntil(F condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      display_->Pump();
      for (const InputEvent& e : events_)
        if (condition(e)) return true;
      pollfd p{display_->WaitHandle(), POLLIN, 0};
      if (p.fd >= 0) poll(&p, 1, 50);
    }
    return false;
  }

  SurfaceId Shown(const Rect& r, SurfaceKind kind, const std::string& title, uint32_t colour) {
    SurfaceId s = display_->CreateSurface(SurfaceParams{r, kind, title});
    std::vector<uint32_t> px(static_cast<size_t>(r.Width()) * static_cast<size_t>(r.Height()));
    for (int y = 0; y < r.Height(); ++y)
      for (int x = 0; x < r.Width(); ++x)
        px[static_cast<size_t>(y * r.Width() + x)] = colour ^ static_cast<uint32_t>(((x / 8 + y / 8) & 1) * 0x303030);
    display_->SetVisible(s, true);
    display_->Present(s, px.data(), r.Width(), r.Height(), r.Width() * 4, Rect{0, 0, r.Width(), r.Height()});
    return s;
  }

  std::unique_ptr<qorhs::testing::Xvfb> server_;
  std::string name_;
  std::unique_ptr<Backend> display_;
  std::vector<InputEvent> events_;
};

TEST_F(X11Display, WindowsTakePositionSizeTitleAndMapping) {
  // Title in Windows-1252: "Olá QORHS".
  const SurfaceId main = Shown(Rect{100, 120, 420, 360}, SurfaceKind::kFramed, "Ol\xE1 QORHS", 0xFFFFFFFFu);
  const SurfaceId hidden =
      display_->CreateSurface(SurfaceParams{Rect{-16384, -16384, -16384 + 300, -16384 + 200}, SurfaceKind::kFramed,
                                          "QORHS Window"});
  const SurfaceId menu = Shown(Rect{130, 150, 230, 250}, SurfaceKind::kOverlay, "", 0xFF808080u);
  ASSERT_NE(hidden, 0u);
  plat::testing::X11Sync(*display_);

  const std::string info = Info(main);
  EXPECT_EQ(Field(info, "Absolute upper-left X:"), 100) << info;
  EXPECT_EQ(Field(info, "Absolute upper-left Y:"), 120);
  EXPECT_EQ(Field(info, "Width:"), 320);
  EXPECT_EQ(Field(info, "Height:"), 240);
  EXPECT_NE(info.find("Map State: IsViewable"), std::string::npos);
  EXPECT_NE(info.find("Override Redirect State: no"), std::string::npos);
  EXPECT_NE(Info(hidden).find("Map State: IsUnMapped"), std::string::npos);
  EXPECT_NE(Info(menu).find("Override Redirect State: yes"), std::string::npos);

  const std::string found = Run("xdotool search --name 'Olá QORHS'");
  EXPECT_NE(found.find(std::to_string(plat::testing::X11WindowOf(*display_, main))), std::string::npos) << found;
  const std::string prop = Run("xprop -id " + Hex(plat::testing::X11WindowOf(*display_, main)) + " _NET_WM_NAME");
  EXPECT_NE(prop.find("_NET_WM_NAME(UTF8_STRING) = \"Olá QORHS\""), std::string::npos) << prop;

  ASSERT_TRUE(display_->SetTitle(main, "Adeus"));
  ASSERT_TRUE(display_->SetGeometry(main, Rect{50, 60, 250, 160}));
  ASSERT_TRUE(display_->SetVisible(menu, false));
  plat::testing::X11Sync(*display_);
  const std::string moved = Info(main);
  EXPECT_EQ(Field(moved, "Absolute upper-left X:"), 50);
  EXPECT_EQ(Field(moved, "Width:"), 200);
  EXPECT_NE(moved.find("\"Adeus\""), std::string::npos);
  EXPECT_NE(Info(menu).find("Map State: IsUnMapped"), std::string::npos);
  for (SurfaceId s : {main, hidden, menu}) display_->DestroySurface(s);
}

// The X screen dumped by xwd against the backend's own composed screen, over
// the area the surfaces cover.
double ScreenDifference(X11Display* t, Backend& d, const Rect& area, const std::string& dir) {
  // Windows mapped after their pixels arrived draw them on their exposure.
  plat::testing::X11Sync(d);
  d.Pump();
  plat::testing::X11Sync(d);
  const std::string own = dir + "/own.png", x = dir + "/x.png";
  EXPECT_TRUE(plat::display::WritePng(own, d.Compose(area), area.Width(), area.Height()));
  const std::string crop = std::to_string(area.Width()) + "x" + std::to_string(area.Height()) + "+" +
                           std::to_string(area.left) + "+" + std::to_string(area.top);
  t->Run("xwd -root -silent | convert xwd:- -crop " + crop + " +repage " + x);
  const std::string out = RunCommand("compare -metric RMSE " + own + " " + x + " null: 2>&1");
  auto open = out.find('(');
  return open == std::string::npos ? 1.0 : std::atof(out.c_str() + open + 1);
}

TEST_F(X11Display, ScreenMatchesTheComposedScreenAndStacksLaterWindowsAbove) {
  const SurfaceId first = Shown(Rect{40, 40, 440, 340}, SurfaceKind::kFramed, "first", 0xFFC04020u);
  const SurfaceId second = Shown(Rect{200, 150, 600, 450}, SurfaceKind::kBare, "second", 0xFF2040C0u);
  // A skin-shaped surface over both: its cut-away part shows what is below.
  const SurfaceId skin = Shown(Rect{100, 100, 300, 300}, SurfaceKind::kBare, "skin", 0xFF20A040u);
  ASSERT_TRUE(display_->SetShape(skin, {Rect{0, 0, 200, 50}, Rect{0, 50, 50, 200}}));
  const Rect area{40, 40, 600, 450};
  // Uncovered corners of the area show the desktop in one and the root in
  // the other: a full window under everything covers them.
  const SurfaceId under = Shown(area, SurfaceKind::kBare, "under", 0xFF606060u);
  ASSERT_TRUE(display_->PlaceAbove(under, 0));
  EXPECT_EQ(display_->Stacking().back(), skin);

  const std::string dir = qorhs::testing::TestDir();
  EXPECT_LT(ScreenDifference(this, *display_, area, dir), 0.01);
  auto composed = display_->Compose(area);
  // The second window lies above the first where they overlap.
  EXPECT_EQ(composed[static_cast<size_t>((300 - 40) * area.Width() + (350 - 40))] & 0xFFFFFFu, 0x2040C0u);

  // The first raised above the second: both screens follow.
  ASSERT_TRUE(display_->PlaceAbove(first, second));
  EXPECT_LT(ScreenDifference(this, *display_, area, dir), 0.01);
  composed = display_->Compose(area);
  EXPECT_EQ(composed[static_cast<size_t>((300 - 40) * area.Width() + (350 - 40))] & 0xFFFFFFu, 0xC04020u);
  for (SurfaceId s : {first, second, skin, under}) display_->DestroySurface(s);
}

TEST_F(X11Display, PointerKeysAndMovesArriveAsInput) {
  const SurfaceId s = Shown(Rect{100, 100, 400, 300}, SurfaceKind::kFramed, "input", 0xFFFFFFFFu);
  plat::testing::X11Sync(*display_);
  Run("xdotool mousemove 150 170 click 1");
  EXPECT_TRUE(PumpUntil([](const InputEvent& e) { return e.kind == InputEvent::kButtonUp && e.button == 1; }));
  int downs = 0;
  for (const InputEvent& e : events_)
    if (e.kind == InputEvent::kButtonDown) {
      ++downs;
      EXPECT_EQ(e.surface, s);
      EXPECT_EQ(e.x, 150);
      EXPECT_EQ(e.y, 170);
      EXPECT_EQ(e.button, 1);
    }
  EXPECT_EQ(downs, 1);
  Run("xdotool click 5");
  EXPECT_TRUE(PumpUntil([](const InputEvent& e) { return e.kind == InputEvent::kWheel && e.wheel == -120; }));

  // Focus given by the X server activates; keys then reach the surface.
  const std::string w = std::to_string(plat::testing::X11WindowOf(*display_, s));
  Run("xdotool windowfocus --sync " + w);
  EXPECT_TRUE(PumpUntil([&](const InputEvent& e) { return e.kind == InputEvent::kActivate && e.surface == s; }));
  events_.clear();
  Run("xdotool key alt+F4");
  EXPECT_TRUE(PumpUntil([](const InputEvent& e) { return e.kind == InputEvent::kKeyDown && e.vk == 0x73; }));
  bool altDown = false;
  for (const InputEvent& e : events_)
    if (e.kind == InputEvent::kKeyDown && e.vk == 0x12) altDown = true;
  EXPECT_TRUE(altDown);
  events_.clear();
  Run("xdotool type 'Oi 7'");
  EXPECT_TRUE(PumpUntil([](const InputEvent& e) { return e.kind == InputEvent::kKeyDown && e.character == '7'; }));
  std::string typed;
  for (const InputEvent& e : events_)
    if (e.kind == InputEvent::kKeyDown && e.character != 0) typed += static_cast<char>(e.character);
  EXPECT_EQ(typed, "Oi 7");

  // A move made from outside arrives with the new position.
  Run("xdotool windowmove --sync " + w + " 300 310");
  EXPECT_TRUE(PumpUntil([&](const InputEvent& e) {
    return e.kind == InputEvent::kMoved && e.rect == Rect{300, 310, 600, 510};
  }));
  EXPECT_EQ(display_->GeometryOf(s), (Rect{300, 310, 600, 510}));
  display_->DestroySurface(s);
}

TEST_F(X11Display, OwnGeometryChangesAreNotReportedBack) {
  const SurfaceId s = Shown(Rect{10, 10, 110, 110}, SurfaceKind::kFramed, "geometry", 0xFFFFFFFFu);
  // Several quick changes: the server's answers to the earlier ones arrive
  // after the table moved on and must not be taken for outside moves.
  for (int i = 1; i <= 5; ++i) display_->SetGeometry(s, Rect{10 * i, 20 * i, 10 * i + 100 + i, 20 * i + 100});
  for (int i = 0; i < 3; ++i) {
    plat::testing::X11Sync(*display_);
    display_->Pump();
  }
  for (const InputEvent& e : events_) EXPECT_NE(e.kind, InputEvent::kMoved);
  EXPECT_EQ(display_->GeometryOf(s), (Rect{50, 100, 155, 200}));
  const std::string info = Info(s);
  EXPECT_EQ(Field(info, "Absolute upper-left X:"), 50) << info;
  EXPECT_EQ(Field(info, "Width:"), 105);
  display_->DestroySurface(s);
}

TEST_F(X11Display, MonitorsFromRandrAndTheWorkAreaProperty) {
  auto m = display_->Monitors();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].monitor, (Rect{0, 0, kScreenW, kScreenH}));
  EXPECT_EQ(m[0].work, m[0].monitor);
  EXPECT_TRUE(m[0].primary);
  Run("xprop -root -f _NET_WORKAREA 32c -set _NET_WORKAREA '0, 24, 1024, 700'");
  m = display_->Monitors();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].work, (Rect{0, 24, 1024, 724}));
  // A malformed work area (too short) is ignored.
  Run("xprop -root -f _NET_WORKAREA 32c -set _NET_WORKAREA '0, 24'");
  EXPECT_EQ(display_->Monitors()[0].work, (Rect{0, 0, kScreenW, kScreenH}));
}

// An unmanaged window's hints are its properties; a managed window's state
// is asked of the window manager (here a client of the test's own that says
// it is one and takes the requests).
TEST_F(X11Display, HintsArePropertiesOrRequestsToTheWindowManager) {
  const SurfaceId owner = Shown(Rect{500, 100, 700, 300}, SurfaceKind::kFramed, "Owner", 0xFFFFFFFFu);
  const SurfaceId owned = display_->CreateSurface(SurfaceParams{Rect{100, 100, 300, 300}, SurfaceKind::kFramed, "Owned"});
  const std::string id = Hex(plat::testing::X11WindowOf(*display_, owned));
  const std::string ownerId = Hex(plat::testing::X11WindowOf(*display_, owner));
  auto hints = [](SurfaceId of, bool above, bool skip) {
    plat::display::SurfaceHints h;
    h.owner = of;
    h.above = above;
    h.skipTaskbar = skip;
    return h;
  };
  ASSERT_TRUE(display_->SetHints(owned, hints(owner, true, true)));
  EXPECT_NE(Run("xprop -id " + id + " WM_TRANSIENT_FOR").find("window id # " + ownerId), std::string::npos)
      << Run("xprop -id " + id + " WM_TRANSIENT_FOR");
  std::string state = Run("xprop -id " + id + " _NET_WM_STATE");
  EXPECT_NE(state.find("_NET_WM_STATE_ABOVE"), std::string::npos) << state;
  EXPECT_NE(state.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << state;
  ASSERT_TRUE(display_->SetHints(owned, plat::display::SurfaceHints{}));
  EXPECT_NE(Run("xprop -id " + id + " WM_TRANSIENT_FOR").find("not found"), std::string::npos);
  state = Run("xprop -id " + id + " _NET_WM_STATE");
  EXPECT_EQ(state.find("_NET_WM_STATE_ABOVE"), std::string::npos) << state;
  EXPECT_EQ(state.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << state;

  Display* wm = XOpenDisplay(name_.c_str());
  ASSERT_NE(wm, nullptr);
  const Window root = DefaultRootWindow(wm);
  const Atom checkAtom = XInternAtom(wm, "_NET_SUPPORTING_WM_CHECK", False);
  const Atom stateAtom = XInternAtom(wm, "_NET_WM_STATE", False);
  const Atom above = XInternAtom(wm, "_NET_WM_STATE_ABOVE", False);
  const Atom skip = XInternAtom(wm, "_NET_WM_STATE_SKIP_TASKBAR", False);
  Window check = XCreateSimpleWindow(wm, root, 0, 0, 1, 1, 0, 0, 0);
  for (Window on : {root, check})
    XChangeProperty(wm, on, checkAtom, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&check), 1);
  XSelectInput(wm, root, SubstructureRedirectMask | SubstructureNotifyMask);
  XSync(wm, False);
  display_->SetVisible(owned, true);
  ASSERT_TRUE(display_->SetHints(owned, hints(0, true, false)));
  // The requests that reach the window manager: atom -> action.
  std::map<Atom, long> asked;
  const Window target = plat::testing::X11WindowOf(*display_, owned);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (asked.size() < 2 && std::chrono::steady_clock::now() < end) {
    while (XPending(wm) > 0) {
      XEvent e;
      XNextEvent(wm, &e);
      if (e.type == ClientMessage && e.xclient.window == target && e.xclient.message_type == stateAtom)
        asked[static_cast<Atom>(e.xclient.data.l[1])] = e.xclient.data.l[0];
    }
    pollfd p{ConnectionNumber(wm), POLLIN, 0};
    poll(&p, 1, 50);
  }
  EXPECT_EQ(asked, (std::map<Atom, long>{{above, 1}, {skip, 0}}));
  XDestroyWindow(wm, check);
  XCloseDisplay(wm);
}

// Other clients' windows the window manager lists (here a client of the
// test's own keeps the list and the states): the watch tells when one comes
// to be shown full screen where none was, and when the last one leaves full
// screen, is minimised or leaves the list; the program's own windows do
// not count, and a stopped watch tells nothing.
TEST_F(X11Display, WatchedWindowsOfOtherClientsTellWhenOneIsFullScreen) {
  const SurfaceId own = Shown(Rect{10, 10, 110, 110}, SurfaceKind::kFramed, "Own", 0xFFFFFFFFu);
  Display* wm = XOpenDisplay(name_.c_str());
  ASSERT_NE(wm, nullptr);
  const Window root = DefaultRootWindow(wm);
  const Atom list = XInternAtom(wm, "_NET_CLIENT_LIST", False);
  const Atom stateAtom = XInternAtom(wm, "_NET_WM_STATE", False);
  const Atom full = XInternAtom(wm, "_NET_WM_STATE_FULLSCREEN", False);
  const Atom hidden = XInternAtom(wm, "_NET_WM_STATE_HIDDEN", False);
  const Window a = XCreateSimpleWindow(wm, root, 0, 0, 50, 50, 0, 0, 0);
  const Window b = XCreateSimpleWindow(wm, root, 0, 0, 50, 50, 0, 0, 0);
  const auto ownWindow = static_cast<Window>(plat::testing::X11WindowOf(*display_, own));
  auto setState = [&](Window w, std::vector<Atom> states) {
    XChangeProperty(wm, w, stateAtom, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(states.data()),
                    static_cast<int>(states.size()));
    XSync(wm, False);
  };
  auto setList = [&](std::vector<Window> windows) {
    XChangeProperty(wm, root, list, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<unsigned char*>(windows.data()),
                    static_cast<int>(windows.size()));
    XSync(wm, False);
  };
  // The full-screen changes told so far.
  auto told = [&] {
    std::vector<bool> out;
    for (const InputEvent& e : events_)
      if (e.kind == InputEvent::kFullScreenChanged) out.push_back(e.fullScreen);
    return out;
  };
  auto toldCount = [&](size_t n) {
    return PumpUntil([&](const InputEvent&) { return told().size() >= n; });
  };
  // Waits until the backend has heard everything done so far: a work-area
  // change made now is heard after it.
  int marks = 0;
  auto heardAll = [&] {
    const long area[4] = {0, 0, kScreenW, kScreenH - (++marks % 2)};
    XChangeProperty(wm, root, XInternAtom(wm, "_NET_WORKAREA", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(area), 4);
    XSync(wm, False);
    return PumpUntil([&](const InputEvent&) {
      int seen = 0;
      for (const InputEvent& e : events_) seen += e.kind == InputEvent::kWorkAreaChanged ? 1 : 0;
      return seen >= marks;
    });
  };
  // The program's own window shown full screen is none of another client's.
  setState(ownWindow, {full});
  setState(a, {});
  setList({ownWindow, a});
  display_->WatchFullScreen(true);

  setState(a, {full});
  ASSERT_TRUE(toldCount(1)) << told().size();
  // A second one, then the first leaving: one is still shown.
  setState(b, {full});
  setList({ownWindow, a, b});
  ASSERT_TRUE(heardAll());
  setState(a, {});
  ASSERT_TRUE(heardAll());
  EXPECT_EQ(told(), (std::vector<bool>{true}));
  // The last one minimised; shown again; gone from the list.
  setState(b, {full, hidden});
  ASSERT_TRUE(toldCount(2)) << told().size();
  setState(b, {full});
  ASSERT_TRUE(toldCount(3)) << told().size();
  setList({ownWindow, a});
  ASSERT_TRUE(toldCount(4)) << told().size();
  EXPECT_EQ(told(), (std::vector<bool>{true, false, true, false}));

  // Stopped: a change of state tells nothing.
  display_->WatchFullScreen(false);
  setState(a, {full});
  EXPECT_TRUE(heardAll());
  EXPECT_EQ(told(), (std::vector<bool>{true, false, true, false}));
  XDestroyWindow(wm, a);
  XDestroyWindow(wm, b);
  XCloseDisplay(wm);
}

TEST_F(X11Display, LostConnectionGoesOnHeadless) {
  const SurfaceId s = Shown(Rect{10, 10, 110, 60}, SurfaceKind::kFramed, "lost", 0xFF102030u);
  EXPECT_TRUE(plat::testing::X11UsesSharedMemory(*display_));
  server_.reset();  // the X server ends
  // The next round trip finds the connection gone.
  display_->Pump();
  plat::testing::X11Sync(*display_);
  EXPECT_EQ(display_->Name(), "headless");
  EXPECT_EQ(display_->WaitHandle(), -1);
  // The surface table goes on working.
  std::vector<uint32_t> px(100 * 50, 0xFFABCDEFu);
  EXPECT_TRUE(display_->Present(s, px.data(), 100, 50, 400, Rect{0, 0, 100, 50}));
  EXPECT_TRUE(display_->SetGeometry(s, Rect{20, 20, 120, 70}));
  EXPECT_EQ(display_->Compose(Rect{20, 20, 21, 21})[0], 0xFFABCDEFu);
  EXPECT_EQ(display_->Monitors().size(), 1u);
  EXPECT_TRUE(display_->DestroySurface(s));
}

namespace x11_dump_peertest {

// The process's own screen dump taken at the same moment as the X server's:
// the same picture.
TEST(X11ScreenDump, DumpScreenPngMatchesXwd) {
  QORHS_NEED_PROGRAMS("Xvfb", "xwd", "convert", "compare");
  qorhs::testing::Xvfb server("640x480x24");
  ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
  std::string error;
  auto x11 = plat::display::MakeX11(server.display().c_str(), &error);
  ASSERT_NE(x11, nullptr) << error;
  plat::testing::DisplayScope scope(*x11);
  // Surfaces covering the whole screen, so that the root's own pattern
  // shows nowhere.
  const Rect all{0, 0, 640, 480}, box{100, 80, 300, 200};
  std::vector<uint32_t> grey(640u * 480u, 0xFF505050u), gradient(200u * 120u);
  for (int y = 0; y < 120; ++y)
    for (int x = 0; x < 200; ++x)
      gradient[static_cast<size_t>(y * 200 + x)] = 0xFF000000u | static_cast<uint32_t>(x << 16 | y << 8 | (x ^ y));
  const auto back = x11->CreateSurface(SurfaceParams{all, SurfaceKind::kBare, "back"});
  const auto front = x11->CreateSurface(SurfaceParams{box, SurfaceKind::kOverlay, ""});
  x11->SetVisible(back, true);
  x11->SetVisible(front, true);
  x11->Present(back, grey.data(), 640, 480, 640 * 4, all);
  x11->Present(front, gradient.data(), 200, 120, 200 * 4, Rect{0, 0, 200, 120});
  const std::string dir = qorhs::testing::TestDir();
  // Exposures of the newly mapped windows are drawn before either dump.
  for (int i = 0; i < 3; ++i) {
    plat::testing::X11Sync(*x11);
    x11->Pump();
  }
  ASSERT_TRUE(plat::testing::DumpScreenPng(dir + "/own.png"));
  RunCommand("DISPLAY=" + server.display() + " xwd -root -silent | convert xwd:- " + dir + "/x.png");
  const std::string out = RunCommand("compare -metric RMSE " + dir + "/own.png " + dir + "/x.png null: 2>&1");
  const auto open = out.find('(');
  ASSERT_NE(open, std::string::npos) << out;
  EXPECT_LT(std::atof(out.c_str() + open + 1), 0.01) << out;
  x11->DestroySurface(front);
  x11->DestroySurface(back);
}

}  // namespace x11_dump_peertest

}  // namespace
