// Windows of the window manager shown on a real X server (an Xvfb of the
// test's own) through the x11 backend made the process's for the test, and
// X input coming back as window messages.
#include <gtest/gtest.h>
#include <plat/display.h>
#include <plat/gdi.h>
#include <plat/testing/display.h>
#include <plat/testing/user.h>
#include <plat/user.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/testing/child_process.h"
#include "tests/testing/needs.h"
#include "tests/testing/pump_until.h"
#include "tests/testing/xvfb.h"

namespace x11_window_peertest {

using qorhs::testing::RunCommand;

struct Seen {
  HWND hwnd;
  UINT msg;
  WPARAM wParam;
  LPARAM lParam;
};
std::mutex g_seenMu;
std::vector<Seen> g_seen;

LRESULT RecordingProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_LBUTTONDOWN || m == WM_LBUTTONUP || m == WM_CHAR || m == WM_SYSCOMMAND || m == WM_MOVE ||
      m == WM_SYSKEYDOWN || m == WM_CLOSE) {
    std::lock_guard lk(g_seenMu);
    g_seen.push_back(Seen{h, m, w, l});
  }
  return DefWindowProcA(h, m, w, l);
}

int CountSeen(HWND h, UINT m) {
  std::lock_guard lk(g_seenMu);
  int n = 0;
  for (const Seen& s : g_seen) n += (s.hwnd == h && s.msg == m) ? 1 : 0;
  return n;
}

using qorhs::testing::PumpUntil;

class X11Windows : public ::testing::Test {
 public:
  void SetUp() override {
    QORHS_NEED_PROGRAMS("Xvfb", "xdotool", "xwininfo");
    server_ = std::make_unique<qorhs::testing::Xvfb>("1280x800x24");
    name_ = server_->display();
    ASSERT_FALSE(name_.empty()) << "Xvfb did not start";
    std::string error;
    x11_ = plat::display::MakeX11(name_.c_str(), &error);
    ASSERT_NE(x11_, nullptr) << error;
    scope_ = std::make_unique<plat::testing::DisplayScope>(*x11_);
    static const bool registered = [] {
      WNDCLASSEXA wc{};
      wc.cbSize = sizeof wc;
      wc.lpfnWndProc = RecordingProc;
      wc.lpszClassName = "X11WindowPeerClass";
      return RegisterClassExA(&wc) != 0;
    }();
    ASSERT_TRUE(registered);
    std::lock_guard lk(g_seenMu);
    g_seen.clear();
  }
  void TearDown() override {
    scope_.reset();
    x11_.reset();
    server_.reset();
  }
  std::string Run(const std::string& command) { return RunCommand("DISPLAY=" + name_ + " " + command + " 2>&1"); }
  std::string XId(HWND h) {
    // The X window of a window: found by the backend's surface for it.
    for (plat::display::SurfaceId s : x11_->Stacking()) {
      const plat::display::Rect g = x11_->GeometryOf(s);
      RECT r{};
      GetWindowRect(h, &r);
      if (g.left == r.left && g.top == r.top && g.right == r.right && g.bottom == r.bottom)
        return std::to_string(plat::testing::X11WindowOf(*x11_, s));
    }
    return "0";
  }
  static int Field(const std::string& info, const std::string& label) {
    auto at = info.find(label);
    return at == std::string::npos ? -99999 : std::atoi(info.c_str() + at + label.size());
  }

  std::unique_ptr<qorhs::testing::Xvfb> server_;
  std::string name_;
  std::unique_ptr<plat::display::Backend> x11_;
  std::unique_ptr<plat::testing::DisplayScope> scope_;
};

TEST_F(X11Windows, VisibleTopLevelWindowsBecomeXWindows) {
  HWND hidden = CreateWindowExA(0, "X11WindowPeerClass", "QORHS Window", WS_POPUP, -16384, -16384, 300, 200, nullptr,
                                nullptr, nullptr, nullptr);
  HWND main = CreateWindowExA(0, "X11WindowPeerClass", "Ol\xE1 janela", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 110,
                              400, 300, nullptr, nullptr, nullptr, nullptr);
  HWND second = CreateWindowExA(0, "X11WindowPeerClass", "segunda", WS_POPUP | WS_VISIBLE, 200, 150, 300, 200,
                                nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(hidden, nullptr);
  ASSERT_NE(main, nullptr);
  ASSERT_NE(second, nullptr);
  plat::testing::X11Sync(*x11_);

  const std::string found = Run("xdotool search --name 'Olá janela'");
  const std::string mainId = XId(main);
  EXPECT_NE(found.find(mainId), std::string::npos) << found;
  const std::string info = Run("xwininfo -id " + mainId);
  EXPECT_EQ(Field(info, "Absolute upper-left X:"), 100) << info;
  EXPECT_EQ(Field(info, "Absolute upper-left Y:"), 110);
  EXPECT_EQ(Field(info, "Width:"), 400);
  EXPECT_EQ(Field(info, "Height:"), 300);
  EXPECT_NE(info.find("Map State: IsViewable"), std::string::npos);
  // The hidden first window shows nowhere.
  EXPECT_EQ(Run("xdotool search --name 'QORHS Window'"), "");
  // The later window stacks above the first: xwininfo lists the root's
  // children top first.
  const std::string tree = Run("xwininfo -root -children");
  const auto atSecond = tree.find("\"segunda\""), atMain = tree.find("\"Olá janela\"");
  ASSERT_NE(atSecond, std::string::npos) << tree;
  ASSERT_NE(atMain, std::string::npos) << tree;
  EXPECT_LT(atSecond, atMain) << tree;

  // Title, position and visibility changes reach the X window.
  SetWindowTextA(main, "Adeus");
  SetWindowPos(main, nullptr, 50, 60, 320, 200, SWP_NOZORDER | SWP_NOACTIVATE);
  ShowWindow(second, SW_HIDE);
  plat::testing::X11Sync(*x11_);
  const std::string moved = Run("xwininfo -id " + mainId);
  EXPECT_NE(moved.find("\"Adeus\""), std::string::npos) << moved;
  EXPECT_EQ(Field(moved, "Absolute upper-left X:"), 50);
  EXPECT_EQ(Field(moved, "Width:"), 320);
  EXPECT_EQ(Run("xdotool search --onlyvisible --name segunda"), "");

  DestroyWindow(second);
  DestroyWindow(main);
  DestroyWindow(hidden);
  plat::testing::X11Sync(*x11_);
  EXPECT_EQ(Run("xdotool search --name 'Adeus'"), "");
}

TEST_F(X11Windows, XInputArrivesAsWindowMessages) {
  HWND main = CreateWindowExA(0, "X11WindowPeerClass", "entrada", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 100, 400,
                              300, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(main, nullptr);
  plat::testing::X11Sync(*x11_);
  const std::string id = XId(main);

  Run("xdotool mousemove 150 170 click 1");
  EXPECT_TRUE(PumpUntil([&] { return CountSeen(main, WM_LBUTTONUP) == 1; }));
  EXPECT_EQ(CountSeen(main, WM_LBUTTONDOWN), 1);
  {
    std::lock_guard lk(g_seenMu);
    for (const Seen& s : g_seen)
      if (s.msg == WM_LBUTTONDOWN) {
        POINT p{150, 170};
        ScreenToClient(main, &p);
        EXPECT_EQ(s.lParam & 0xFFFF, p.x);
        EXPECT_EQ((s.lParam >> 16) & 0xFFFF, p.y);
      }
  }

  // X focus gives the window the focus; typed text arrives as characters.
  Run("xdotool windowfocus --sync " + id);
  EXPECT_TRUE(PumpUntil([&] { return GetFocus() == main; }));
  Run("xdotool type 'Oi 7'");
  EXPECT_TRUE(PumpUntil([&] { return CountSeen(main, WM_CHAR) == 4; }));
  std::string typed;
  {
    std::lock_guard lk(g_seenMu);
    for (const Seen& s : g_seen)
      if (s.msg == WM_CHAR) typed += static_cast<char>(s.wParam);
  }
  EXPECT_EQ(typed, "Oi 7");

  // A move from outside arrives as the window's own move.
  Run("xdotool windowmove --sync " + id + " 300 310");
  EXPECT_TRUE(PumpUntil([&] {
    RECT r{};
    GetWindowRect(main, &r);
    return r.left == 300 && r.top == 310 && r.right == 700 && r.bottom == 610;
  }));
  EXPECT_GE(CountSeen(main, WM_MOVE), 1);

  // Alt+F4 closes the window through the system command.
  Run("xdotool key alt+F4");
  EXPECT_TRUE(PumpUntil([&] { return !IsWindow(main); }));
  EXPECT_EQ(CountSeen(main, WM_SYSCOMMAND), 1);
  EXPECT_EQ(CountSeen(main, WM_CLOSE), 1);
  if (IsWindow(main)) DestroyWindow(main);
}

// The display's keyboard decides the focus between top-level windows: X
// focus moves it from one window to another, and keys reaching a window
// that lost the focus meanwhile bring it back there before they arrive.
TEST_F(X11Windows, FocusFollowsTheDisplayKeyboard) {
  HWND first = CreateWindowExA(0, "X11WindowPeerClass", "primeira", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 100, 300,
                               200, nullptr, nullptr, nullptr, nullptr);
  HWND second = CreateWindowExA(0, "X11WindowPeerClass", "segunda", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 500, 100, 300,
                                200, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  plat::testing::X11Sync(*x11_);
  SetFocus(first);
  ASSERT_EQ(GetFocus(), first);

  Run("xdotool windowfocus --sync " + XId(second));
  EXPECT_TRUE(PumpUntil([&] { return GetFocus() == second; }));

  SetFocus(first);
  Run("xdotool type x");
  EXPECT_TRUE(PumpUntil([&] { return CountSeen(second, WM_CHAR) == 1; }));
  EXPECT_EQ(GetFocus(), second);
  EXPECT_EQ(CountSeen(first, WM_CHAR), 0);

  // A menu-like popup under the pointer gets the display's keys (no window
  // manager: the keyboard follows the pointer) but never the focus: the
  // characters go to the window that has it.
  HWND menu = CreateWindowExA(WS_EX_TOPMOST, "X11WindowPeerClass", "menu", WS_POPUP | WS_VISIBLE, 150, 400, 120, 80,
                              nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(menu, nullptr);
  plat::testing::X11Sync(*x11_);
  Run("xdotool windowfocus --sync " + XId(first));
  EXPECT_TRUE(PumpUntil([&] { return GetFocus() == first; }));
  Run("xdotool mousemove 200 440 windowfocus --sync " + XId(menu) + " type y");
  EXPECT_TRUE(PumpUntil([&] { return CountSeen(first, WM_CHAR) == 1; }));
  EXPECT_EQ(GetFocus(), first);
  EXPECT_EQ(CountSeen(menu, WM_CHAR), 0);
  DestroyWindow(menu);
  DestroyWindow(second);
  DestroyWindow(first);
}

TEST_F(X11Windows, AWindowRegionShapesTheXWindow) {
  // One window gets its region while hidden, the other while shown; both
  // become an L: a 100 x 40 bar over a 40 x 120 column.
  auto ell = [] {
    HRGN r = CreateRectRgn(0, 0, 100, 40);
    HRGN column = CreateRectRgn(0, 40, 40, 160);
    CombineRgn(r, r, column, RGN_OR);
    DeleteObject(column);
    return r;
  };
  HWND early = CreateWindowExA(0, "X11WindowPeerClass", "cedo", WS_POPUP, 100, 100, 200, 160, nullptr, nullptr,
                               nullptr, nullptr);
  HWND late = CreateWindowExA(0, "X11WindowPeerClass", "tarde", WS_POPUP | WS_VISIBLE, 400, 100, 200, 160, nullptr,
                              nullptr, nullptr, nullptr);
  ASSERT_NE(early, nullptr);
  ASSERT_NE(late, nullptr);
  ASSERT_NE(SetWindowRgn(early, ell(), FALSE), 0);
  ShowWindow(early, SW_SHOWNA);
  plat::testing::X11Sync(*x11_);
  const std::string lateBefore = Run("xwininfo -shape -id " + XId(late));
  ASSERT_NE(SetWindowRgn(late, ell(), TRUE), 0);
  plat::testing::X11Sync(*x11_);

  EXPECT_NE(lateBefore.find("No window shape defined"), std::string::npos) << lateBefore;
  for (HWND h : {early, late}) {
    // The shape's extents are the L's bounding box.
    const std::string info = Run("xwininfo -shape -id " + XId(h));
    EXPECT_NE(info.find("Window shape extents:  100x160+0+0"), std::string::npos) << info;
  }
  // The X server's own picking follows the shape: inside the column the
  // window is found, in its cut-away corner the root.
  const std::string inColumn = Run("xdotool mousemove 410 250 getmouselocation");
  EXPECT_NE(inColumn.find("window:" + XId(late)), std::string::npos) << inColumn;
  const std::string inCorner = Run("xdotool mousemove 550 250 getmouselocation");
  EXPECT_EQ(inCorner.find("window:" + XId(late)), std::string::npos) << inCorner;

  // Removing the region makes the window whole again.
  ASSERT_NE(SetWindowRgn(late, nullptr, TRUE), 0);
  plat::testing::X11Sync(*x11_);
  const std::string whole = Run("xwininfo -shape -id " + XId(late));
  EXPECT_NE(whole.find("No window shape defined"), std::string::npos) << whole;
  DestroyWindow(early);
  DestroyWindow(late);
}

}  // namespace x11_window_peertest
