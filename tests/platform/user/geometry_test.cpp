// Window positions, ShowWindow, coordinate mapping, monitors and metrics.
#include <gtest/gtest.h>
#include <plat/testing/user.h>
#include <plat/thread.h>
#include <plat/user.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using plat::testing::Spy;

// Rewrites the changing record when a test asks for it.
std::atomic<bool> g_clampChanging{false};

// While g_clampChanging is set, a position request is limited to a width of 300 and loses its
// move. The edit is made in the caller's record before default handling, so the rest of the
// positioning works with the changed values.
LRESULT GeometryProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_WINDOWPOSCHANGING && g_clampChanging.load()) {
    auto* wp = reinterpret_cast<WINDOWPOS*>(l);
    wp->cx = std::min(wp->cx, 300);
    wp->flags |= SWP_NOMOVE;
  }
  if (m == WM_GETMINMAXINFO) {
    // Leaves the prefilled values as they are.
  }
  return DefWindowProcA(h, m, w, l);
}

// The static initialiser registers the class once and keeps the outcome, so later calls check the
// first result again. The function returns void because ASSERT_TRUE can't be used in one that
// returns a value, such as Make.
void EnsureClass() {
  static bool done = [] {
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = GeometryProc;
    wc.lpszClassName = "GeometryTestClass";
    return RegisterClassExA(&wc) != 0;
  }();
  ASSERT_TRUE(done);
}

// The position is in screen coordinates for a top-level window and relative to the parent's client
// area for a child.
HWND Make(DWORD style, int x, int y, int cx, int cy, HWND parent = nullptr) {
  EnsureClass();
  return CreateWindowExA(0, "GeometryTestClass", "", style, x, y, cx, cy, parent, nullptr, nullptr, nullptr);
}

RECT WindowRectOf(HWND h) {
  RECT r{};
  GetWindowRect(h, &r);
  return r;
}

// RECT has no equality operator. Used within EXPECT_TRUE, a mismatch reports false without the
// coordinates.
bool Same(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// Keeps the order and repeats of the geometry messages and drops the rest, such as painting or
// activation, so expected lists hold only what these tests are about.
std::vector<UINT> Filtered(const std::vector<UINT>& all) {
  std::vector<UINT> out;
  for (UINT m : all)
    if (m == WM_WINDOWPOSCHANGING || m == WM_WINDOWPOSCHANGED || m == WM_MOVE || m == WM_SIZE ||
        m == WM_NCCALCSIZE || m == WM_SHOWWINDOW || m == WM_GETMINMAXINFO)
      out.push_back(m);
  return out;
}

class Geometry : public ::testing::Test {
 protected:
  // Runs even when an ASSERT has left the test early, so the clamp can't carry over into the next
  // test. The leak check means that each test has to destroy the windows it made.
  void TearDown() override {
    g_clampChanging = false;
    EXPECT_EQ(scope_.Leaks(), "");
  }
  plat::testing::DesktopScope scope_;
};

TEST_F(Geometry, SetWindowPosSendsTheSequenceForWhatChanged) {
  HWND h = Make(WS_POPUP, 10, 20, 100, 50);
  ASSERT_NE(h, nullptr);
  struct Case {
    int x, y, cx, cy;
    UINT flags;
    std::vector<UINT> messages;
    RECT after;
  };
  // The cases build on each other, starting from {10, 20, 110, 70}. The first moves the 100x50
  // window to 30,40, giving {30, 40, 130, 90}, and the second resizes it there to 200x80. The
  // third does both and suppresses the changing message. The last asks for the rectangle the
  // window already has, so no move, size or client area message is expected.
  const std::vector<Case> cases = {
      {30, 40, 0, 0, SWP_NOSIZE | SWP_NOZORDER,
       {WM_WINDOWPOSCHANGING, WM_MOVE, WM_WINDOWPOSCHANGED},
       {30, 40, 130, 90}},
      {0, 0, 200, 80, SWP_NOMOVE | SWP_NOZORDER,
       {WM_WINDOWPOSCHANGING, WM_NCCALCSIZE, WM_SIZE, WM_WINDOWPOSCHANGED},
       {30, 40, 230, 120}},
      {-5, -6, 7, 8, SWP_NOZORDER | SWP_NOSENDCHANGING,
       {WM_NCCALCSIZE, WM_MOVE, WM_SIZE, WM_WINDOWPOSCHANGED},
       {-5, -6, 2, 2}},
      {-5, -6, 7, 8, SWP_NOZORDER, {WM_WINDOWPOSCHANGING, WM_WINDOWPOSCHANGED}, {-5, -6, 2, 2}},
  };
  for (const Case& c : cases) {
    // A new spy for each case, so the list holds the messages of this one call.
    Spy spy(h);
    ASSERT_TRUE(SetWindowPos(h, nullptr, c.x, c.y, c.cx, c.cy, c.flags));
    // WM_MOVE and WM_SIZE are sent from inside WM_WINDOWPOSCHANGED and
    // return before it.
    EXPECT_EQ(Filtered(spy.Messages()), c.messages) << c.x << "," << c.y << " flags " << c.flags;
    EXPECT_TRUE(Same(WindowRectOf(h), c.after));
  }
  DestroyWindow(h);
}

// What a window answering WM_NCCALCSIZE itself was asked and answers:
// the client area 4 px in from the left, 10 from the top, none elsewhere,
// or an answer far outside the window.
struct CalcLog {
  // The wParam of each WM_NCCALCSIZE in order of arrival: FALSE came with a plain RECT, TRUE with
  // NCCALCSIZE_PARAMS.
  std::vector<WPARAM> kinds;
  // The window rectangle as proposed, before the answer overwrites it, and the previous window
  // rectangle, which is filled in only for TRUE.
  RECT asked{}, old{};
  bool wild = false;
};
CalcLog g_calc;

LRESULT CalcProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m != WM_NCCALCSIZE) return DefWindowProcA(h, m, w, l);
  g_calc.kinds.push_back(w);
  // wParam decides what lParam points to. In both forms the first rectangle is the proposed window
  // on entry and the client area on return, so it has to be copied to the log before the answer is
  // written.
  RECT* r = w ? &reinterpret_cast<NCCALCSIZE_PARAMS*>(l)->rgrc[0] : reinterpret_cast<RECT*>(l);
  g_calc.asked = *r;
  if (w) g_calc.old = reinterpret_cast<NCCALCSIZE_PARAMS*>(l)->rgrc[1];
  *r = g_calc.wild ? RECT{r->left - 50, r->top - 50, r->right + 50, r->bottom + 50}
                   : RECT{r->left + 4, r->top + 10, r->right, r->bottom};
  return 0;
}

TEST_F(Geometry, TheClientAreaIsWhatTheWindowAnswersToNcCalcSize) {
  static const bool registered = [] {
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = CalcProc;
    wc.lpszClassName = "GeometryCalcClass";
    return RegisterClassExA(&wc) != 0;
  }();
  ASSERT_TRUE(registered);
  // Has to come before the window is created, because creation already sends the first
  // WM_NCCALCSIZE.
  g_calc = CalcLog{};
  // A caption and thick frame would give 8/31 px insets; the answer rules.
  HWND h = CreateWindowExA(0, "GeometryCalcClass", "", WS_OVERLAPPEDWINDOW, 100, 50, 200, 100, nullptr, nullptr,
                           nullptr, nullptr);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(g_calc.kinds, std::vector<WPARAM>{FALSE});
  EXPECT_TRUE(Same(g_calc.asked, RECT{100, 50, 300, 150}));
  RECT c{};
  GetClientRect(h, &c);
  // The 200x100 window less 4 on the left and 10 on top leaves 196x90, and the client origin lands
  // at 104,60 on the screen.
  EXPECT_TRUE(Same(c, RECT{0, 0, 196, 90}));
  POINT o{0, 0};
  ClientToScreen(h, &o);
  EXPECT_EQ(o.x, 104);
  EXPECT_EQ(o.y, 60);

  // A new size asks with TRUE, the new and the old window rectangles.
  SetWindowPos(h, nullptr, 0, 0, 300, 200, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  ASSERT_EQ(g_calc.kinds, (std::vector<WPARAM>{FALSE, TRUE}));
  EXPECT_TRUE(Same(g_calc.asked, RECT{100, 50, 400, 250}));
  EXPECT_TRUE(Same(g_calc.old, RECT{100, 50, 300, 150}));
  GetClientRect(h, &c);
  EXPECT_TRUE(Same(c, RECT{0, 0, 296, 190}));

  // A move alone does not ask; a frame change does, and an answer beyond
  // the window is cut to it.
  SetWindowPos(h, nullptr, 10, 10, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  // Still two entries, so the move was carried out without asking for the client area again.
  EXPECT_EQ(g_calc.kinds.size(), 2u);
  g_calc.wild = true;
  SetWindowPos(h, nullptr, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_FRAMECHANGED);
  EXPECT_EQ(g_calc.kinds.size(), 3u);
  GetClientRect(h, &c);
  // The window now spans {10, 10, 310, 210} and the answer was {-40, -40, 360, 260}. Cut to the
  // window, the client area is the full 300x200 with its origin at 10,10.
  EXPECT_TRUE(Same(c, RECT{0, 0, 300, 200}));
  o = POINT{0, 0};
  ClientToScreen(h, &o);
  EXPECT_EQ(o.x, 10);
  EXPECT_EQ(o.y, 10);
  DestroyWindow(h);
}

TEST_F(Geometry, DefaultClientAreaFollowsTheStyleAtFrameChanges) {
  HWND h = Make(WS_POPUP, 0, 0, 100, 100);
  ASSERT_NE(h, nullptr);
  RECT c{};
  GetClientRect(h, &c);
  EXPECT_TRUE(Same(c, RECT{0, 0, 100, 100}));
  // As on Windows, a new style takes effect with SWP_FRAMECHANGED.
  SetWindowLongPtrA(h, GWL_STYLE, WS_POPUP | WS_THICKFRAME);
  GetClientRect(h, &c);
  EXPECT_TRUE(Same(c, RECT{0, 0, 100, 100}));
  SetWindowPos(h, nullptr, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_FRAMECHANGED);
  GetClientRect(h, &c);
  // The thick frame takes 8 pixels on each side, so 100 becomes 84 both ways; there is no caption
  // to take more from the top.
  EXPECT_TRUE(Same(c, RECT{0, 0, 84, 84}));
  DestroyWindow(h);
}

TEST_F(Geometry, TheChangingHandlerMayRewriteTheRequest) {
  HWND h = Make(WS_POPUP, 10, 20, 100, 50);
  // Set after creation, so the window starts with the size it was given and only the request below
  // is rewritten.
  g_clampChanging = true;
  ASSERT_TRUE(SetWindowPos(h, nullptr, 500, 500, 900, 60, SWP_NOZORDER));
  // The width 900 was cut to 300 and the move to 500,500 dropped, while the height 60 went
  // through: 10 + 300 = 310 and 20 + 60 = 80.
  EXPECT_TRUE(Same(WindowRectOf(h), RECT{10, 20, 310, 80}));
  DestroyWindow(h);
}

TEST_F(Geometry, ChildrenAndFramesMapToTheScreen) {
  HWND top = Make(WS_OVERLAPPEDWINDOW, 100, 200, 400, 300);
  HWND child = Make(WS_CHILD, 5, 7, 50, 40, top);
  ASSERT_NE(child, nullptr);
  RECT client{};
  ASSERT_TRUE(GetClientRect(top, &client));
  // Thick frame 8 on every side and a 23-pixel caption above the client.
  EXPECT_TRUE(Same(client, RECT{0, 0, 384, 261}));
  // The parent's client origin is 100 + 8 and 200 + 31, that is 108,231. Adding the child's 5,7
  // gives 113,238, and its 50x40 size gives the far corner.
  EXPECT_TRUE(Same(WindowRectOf(child), RECT{113, 238, 163, 278}));
  POINT p{1, 2};
  ASSERT_TRUE(ClientToScreen(child, &p));
  EXPECT_EQ(p.x, 114);
  EXPECT_EQ(p.y, 240);
  ASSERT_TRUE(ScreenToClient(top, &p));
  // The same point seen from the parent: 114 - 108 = 6 and 240 - 231 = 9, which is the child's
  // offset 5,7 plus the point's 1,2.
  EXPECT_EQ(p.x, 6);
  EXPECT_EQ(p.y, 9);
  POINT q{0, 0};
  MapWindowPoints(child, top, &q, 1);
  EXPECT_EQ(q.x, 5);
  EXPECT_EQ(q.y, 7);
  DestroyWindow(top);
}

// Moving a shown child carries no pixels along: the child and its own
// children paint again, and the parent where the child stood. SWP_NOREDRAW
// leaves both alone; a top-level window's surface moves with it.
TEST_F(Geometry, AMovedChildPaintsAgainAndUncoversItsParent) {
  HWND top = Make(WS_POPUP | WS_VISIBLE, 0, 0, 300, 200);
  HWND child = Make(WS_CHILD | WS_VISIBLE, 10, 20, 50, 40, top);
  HWND inner = Make(WS_CHILD | WS_VISIBLE, 0, 0, 50, 40, child);
  ASSERT_NE(inner, nullptr);
  // Freshly shown windows still have painting pending. Validating them first means that any update
  // area found later comes from the move.
  for (HWND h : {top, child, inner}) ValidateRect(h, nullptr);
  // Gives an empty rectangle when nothing is pending, so the result can be compared directly.
  auto update = [](HWND h) {
    RECT r{};
    return GetUpdateRect(h, &r, FALSE) ? r : RECT{0, 0, 0, 0};
  };
  ASSERT_TRUE(SetWindowPos(child, nullptr, 100, 50, 0, 0, SWP_NOSIZE | SWP_NOZORDER));
  EXPECT_TRUE(Same(update(child), RECT{0, 0, 50, 40}));
  EXPECT_TRUE(Same(update(inner), RECT{0, 0, 50, 40}));
  // The area uncovered in the parent is the child's old place, 50x40 at 10,20 in parent
  // coordinates, not its new one.
  EXPECT_TRUE(Same(update(top), RECT{10, 20, 60, 60}));
  for (HWND h : {top, child, inner}) ValidateRect(h, nullptr);
  ASSERT_TRUE(SetWindowPos(child, nullptr, 120, 60, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOREDRAW));
  for (HWND h : {top, child, inner}) EXPECT_FALSE(GetUpdateRect(h, nullptr, FALSE));
  ASSERT_TRUE(SetWindowPos(top, nullptr, 40, 40, 0, 0, SWP_NOSIZE | SWP_NOZORDER));
  for (HWND h : {top, child, inner}) EXPECT_FALSE(GetUpdateRect(h, nullptr, FALSE));
  DestroyWindow(top);
}

TEST_F(Geometry, ShowWindowCommands) {
  HWND h = Make(WS_POPUP, 10, 20, 100, 50);
  {
    Spy spy(h);
    // ShowWindow returns whether the window was visible before, not whether the call succeeded, so
    // the first show gives false.
    EXPECT_FALSE(ShowWindow(h, SW_SHOW));
    EXPECT_EQ(Filtered(spy.Messages()),
              (std::vector<UINT>{WM_SHOWWINDOW, WM_WINDOWPOSCHANGING, WM_WINDOWPOSCHANGED}));
  }
  EXPECT_TRUE(IsWindowVisible(h));
  EXPECT_TRUE(ShowWindow(h, SW_SHOWMAXIMIZED));
  EXPECT_TRUE(IsZoomed(h));
  // The work area, which ends at 1040 and so leaves out the bottom 40 pixels of the 1080-line
  // screen.
  EXPECT_TRUE(Same(WindowRectOf(h), RECT{0, 0, 1920, 1040}));
  EXPECT_TRUE(ShowWindow(h, SW_SHOWMINIMIZED));
  EXPECT_TRUE(IsIconic(h));
  EXPECT_FALSE(IsZoomed(h));
  // A minimised window is parked far off the desktop rather than hidden.
  EXPECT_EQ(WindowRectOf(h).left, -32000);
  EXPECT_TRUE(ShowWindow(h, SW_RESTORE));
  EXPECT_FALSE(IsIconic(h));
  // The normal rectangle from before maximising has outlasted both state changes.
  EXPECT_TRUE(Same(WindowRectOf(h), RECT{10, 20, 110, 70}));
  {
    Spy spy(h);
    EXPECT_TRUE(ShowWindow(h, SW_HIDE));
    EXPECT_EQ(Filtered(spy.Messages()),
              (std::vector<UINT>{WM_SHOWWINDOW, WM_WINDOWPOSCHANGING, WM_WINDOWPOSCHANGED}));
  }
  EXPECT_FALSE(IsWindowVisible(h));
  // Hiding a hidden window sends nothing.
  {
    Spy spy(h);
    EXPECT_FALSE(ShowWindow(h, SW_HIDE));
    EXPECT_TRUE(spy.Messages().empty());
  }
  DestroyWindow(h);
}

// The system commands the desktop's own buttons send: the default window
// procedure minimises, maximises and restores.
TEST_F(Geometry, SystemCommandsMinimiseMaximiseAndRestore) {
  HWND h = Make(WS_POPUP | WS_VISIBLE, 10, 20, 100, 50);
  // The command goes straight to the default procedure, so the test needs no title bar button and
  // no message loop.
  DefWindowProcA(h, WM_SYSCOMMAND, SC_MINIMIZE, 0);
  EXPECT_TRUE(IsIconic(h));
  DefWindowProcA(h, WM_SYSCOMMAND, SC_RESTORE, 0);
  EXPECT_FALSE(IsIconic(h));
  EXPECT_TRUE(Same(WindowRectOf(h), RECT{10, 20, 110, 70}));
  DefWindowProcA(h, WM_SYSCOMMAND, SC_MAXIMIZE, 0);
  EXPECT_TRUE(IsZoomed(h));
  DefWindowProcA(h, WM_SYSCOMMAND, SC_RESTORE, 0);
  EXPECT_FALSE(IsZoomed(h));
  EXPECT_TRUE(Same(WindowRectOf(h), RECT{10, 20, 110, 70}));
  DestroyWindow(h);
}

TEST_F(Geometry, SizeMessagesNameTheState) {
  HWND h = Make(WS_POPUP, 0, 0, 100, 50);
  Spy spy(h);
  ShowWindow(h, SW_SHOWMAXIMIZED);
  ShowWindow(h, SW_MINIMIZE);
  ShowWindow(h, SW_SHOWNORMAL);
  std::vector<WPARAM> kinds;
  for (const auto& e : spy.Entries())
    if (e.message == WM_SIZE) kinds.push_back(e.wParam);
  // One WM_SIZE per state change is expected, with the new state in wParam. A duplicate would fail
  // the comparison too.
  EXPECT_EQ(kinds, (std::vector<WPARAM>{SIZE_MAXIMIZED, SIZE_MINIMIZED, SIZE_RESTORED}));
  DestroyWindow(h);
}

TEST_F(Geometry, MaximisingFillsTheWorkAreaOfTheWindowsMonitor) {
  plat::testing::MonitorScope monitors({
      {RECT{0, 0, 1920, 1080}, RECT{0, 0, 1920, 1040}, true},
      {RECT{-1280, -200, 0, 824}, RECT{-1280, -170, 0, 824}, false},
  });
  // Lies wholly on the second monitor, left of the primary one. The work area there starts 30
  // pixels below the monitor's top, so filling the whole monitor, or the primary's work area,
  // would give a different rectangle.
  HWND h = Make(WS_POPUP, -900, 100, 300, 200);
  ShowWindow(h, SW_SHOWMAXIMIZED);
  EXPECT_TRUE(Same(WindowRectOf(h), RECT{-1280, -170, 0, 824}));
  ShowWindow(h, SW_RESTORE);
  EXPECT_TRUE(Same(WindowRectOf(h), RECT{-900, 100, -600, 300}));
  DestroyWindow(h);
}

TEST_F(Geometry, MovesOnAMonitorAtNegativeCoordinates) {
  plat::testing::MonitorScope monitors({
      {RECT{0, 0, 1920, 1080}, RECT{0, 0, 1920, 1040}, true},
      {RECT{-1280, -300, 0, 724}, RECT{-1280, -300, 0, 684}, false},
  });
  HWND h = Make(WS_OVERLAPPEDWINDOW, -1000, -200, 300, 200);
  Spy spy(h);
  ASSERT_TRUE(SetWindowPos(h, nullptr, -1200, -250, 400, 250, SWP_NOZORDER | SWP_NOACTIVATE));
  EXPECT_EQ(Filtered(spy.Messages()),
            (std::vector<UINT>{WM_WINDOWPOSCHANGING, WM_NCCALCSIZE, WM_MOVE, WM_SIZE, WM_WINDOWPOSCHANGED}));
  for (const auto& e : spy.Entries()) {
    if (e.message == WM_MOVE) {
      // The client origin, packed as signed 16-bit halves.
      EXPECT_EQ(static_cast<int16_t>(e.lParam & 0xFFFF), -1200 + 8);
      // Without the signed cast the halves would read as large positive numbers: -219 would come
      // out as 65317.
      EXPECT_EQ(static_cast<int16_t>((e.lParam >> 16) & 0xFFFF), -250 + 31);
    }
    if (e.message == WM_SIZE) {
      // The frame takes 8 pixels left and right, 16 in all. In height it takes 8 + 23 + 8 = 39, so
      // the client area is 384x211.
      EXPECT_EQ(e.lParam & 0xFFFF, 400 - 16);
      EXPECT_EQ((e.lParam >> 16) & 0xFFFF, 250 - 39);
    }
  }
  EXPECT_TRUE(Same(WindowRectOf(h), RECT{-1200, -250, -800, 0}));
  // With this flag a window that touches no monitor gives null, so the monitor found really is one
  // the window overlaps.
  HMONITOR m = MonitorFromWindow(h, MONITOR_DEFAULTTONULL);
  MONITORINFO info{};
  info.cbSize = sizeof info;
  ASSERT_TRUE(GetMonitorInfoA(m, &info));
  EXPECT_EQ(info.rcMonitor.left, -1280);
  DestroyWindow(h);
}

TEST_F(Geometry, MonitorsAndMetrics) {
  // Read before the scope below replaces the monitors, so these are the values of the default
  // single-monitor desktop.
  EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 1920);
  EXPECT_EQ(GetSystemMetrics(SM_CYMAXIMIZED), 1040);
  EXPECT_EQ(GetSystemMetrics(SM_CMONITORS), 1);
  // The primary monitor is listed second, so the metrics have to go by the flag and not by the
  // position in the list.
  plat::testing::MonitorScope monitors({
      {RECT{-1280, -200, 0, 824}, RECT{-1280, -200, 0, 784}, false},
      {RECT{0, 0, 1920, 1080}, RECT{0, 0, 1920, 1040}, true},
  });
  EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 1920);
  EXPECT_EQ(GetSystemMetrics(SM_XVIRTUALSCREEN), -1280);
  EXPECT_EQ(GetSystemMetrics(SM_YVIRTUALSCREEN), -200);
  // The virtual screen is the box around both monitors: from -1280 to 1920 is 3200 wide, and from
  // -200 to 1080 is 1280 high.
  EXPECT_EQ(GetSystemMetrics(SM_CXVIRTUALSCREEN), 3200);
  EXPECT_EQ(GetSystemMetrics(SM_CYVIRTUALSCREEN), 1280);
  EXPECT_EQ(GetSystemMetrics(SM_CMONITORS), 2);
  struct Case {
    POINT p;
    DWORD flags;
    LONG left;  // of the monitor answered; 1 for none
  };
  // The points lie on each monitor and beyond both outer edges. The flag matters only for those
  // beyond: -5000 gives the left monitor as the nearest, but the one at 0 when the primary is
  // asked for.
  for (const Case& c : std::vector<Case>{{{-10, 0}, MONITOR_DEFAULTTONULL, -1280},
                                         {{10, 0}, MONITOR_DEFAULTTONULL, 0},
                                         {{5000, 0}, MONITOR_DEFAULTTONULL, 1},
                                         {{5000, 0}, MONITOR_DEFAULTTONEAREST, 0},
                                         {{-5000, 0}, MONITOR_DEFAULTTONEAREST, -1280},
                                         {{-5000, 0}, MONITOR_DEFAULTTOPRIMARY, 0}}) {
    HMONITOR m = MonitorFromPoint(c.p, c.flags);
    if (c.left == 1) {
      EXPECT_EQ(m, nullptr);
      continue;
    }
    // The larger structure is passed through a pointer to the smaller one; cbSize is what tells
    // the call which of the two it got.
    MONITORINFOEXA info{};
    info.cbSize = sizeof info;
    ASSERT_TRUE(GetMonitorInfoA(m, reinterpret_cast<MONITORINFO*>(&info)));
    EXPECT_EQ(info.rcMonitor.left, c.left) << c.p.x;
    EXPECT_EQ((info.dwFlags & MONITORINFOF_PRIMARY) != 0, c.left == 0);
  }
  MONITORINFO bad{};
  // A size that fits neither structure has to be refused.
  bad.cbSize = 3;
  EXPECT_FALSE(GetMonitorInfoA(MonitorFromPoint(POINT{0, 0}, 0), &bad));
}

TEST_F(Geometry, AnotherThreadsWindowMovesOnItsOwnThread) {
  HWND h = Make(WS_POPUP, 0, 0, 10, 10);
  // Works as a finished flag: it becomes 1 once both calls have returned and never holds a thread
  // id.
  std::atomic<DWORD> seenOn{0};
  Spy spy(h);
  std::thread other([&] {
    // EXPECT and not ASSERT: a failing ASSERT would leave the lambda before the flag is set, and
    // the loop below would never end.
    EXPECT_TRUE(SetWindowPos(h, nullptr, 50, 60, 0, 0, SWP_NOSIZE | SWP_NOZORDER));
    EXPECT_TRUE(SetWindowPos(h, nullptr, 70, 80, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_ASYNCWINDOWPOS));
    seenOn = 1;
  });
  // The synchronous call is served while this thread pumps; the queued one
  // then waits in its queue.
  while (seenOn.load() == 0) {
    MSG m;
    // Wakes at least every 50 ms, so the flag is checked again even when no further message
    // arrives.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
    while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
  }
  other.join();
  // The queued call may still be waiting after the loop, since the other thread didn't wait for
  // it. Pumping here carries it out before the position is checked.
  plat::testing::PumpUntilIdle();
  EXPECT_TRUE(Same(WindowRectOf(h), RECT{70, 80, 80, 90}));
  for (const auto& e : spy.Entries()) {
    if (e.message == WM_WINDOWPOSCHANGED) {
      // The other thread made the calls, yet the message has to come from the window's own thread,
      // which did the moving.
      EXPECT_EQ(e.sender, GetCurrentThreadId());
    }
  }
  DestroyWindow(h);
}

TEST_F(Geometry, AWindowCanStandForAnotherProcess) {
  HWND h = Make(WS_POPUP, 0, 0, 10, 10);
  DWORD pid = 0;
  EXPECT_EQ(GetWindowThreadProcessId(h, &pid), GetCurrentThreadId());
  EXPECT_EQ(pid, GetCurrentProcessId());
  // Changes the process reported for the window; the handle stays usable and the real id is put
  // back below.
  ASSERT_TRUE(plat::testing::SetWindowProcessId(h, 4242));
  GetWindowThreadProcessId(h, &pid);
  EXPECT_EQ(pid, 4242u);
  plat::testing::SetWindowProcessId(h, GetCurrentProcessId());
  GetWindowThreadProcessId(h, &pid);
  EXPECT_EQ(pid, GetCurrentProcessId());
  DestroyWindow(h);
  // The handle is dead by now, so the call has to report failure.
  EXPECT_FALSE(plat::testing::SetWindowProcessId(h, 4242));
}

TEST_F(Geometry, TopmostIsKeptAsAnExtendedStyle) {
  HWND h = Make(WS_POPUP, 0, 0, 10, 10);
  SetWindowPos(h, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  EXPECT_NE(GetWindowLongPtrA(h, GWL_EXSTYLE) & WS_EX_TOPMOST, 0);
  SetWindowPos(h, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  EXPECT_EQ(GetWindowLongPtrA(h, GWL_EXSTYLE) & WS_EX_TOPMOST, 0);
  DestroyWindow(h);
}

// The order of a parent's children (GW_CHILD, then GW_HWNDNEXT).
std::vector<HWND> ChildOrder(HWND parent) {
  std::vector<HWND> out;
  // Walks from the topmost child down, so the first entry is the one in front.
  for (HWND c = GetWindow(parent, GW_CHILD); c != nullptr; c = GetWindow(c, GW_HWNDNEXT)) out.push_back(c);
  return out;
}

TEST_F(Geometry, SetWindowPosReordersSiblings) {
  HWND parent = Make(WS_POPUP | WS_VISIBLE, 0, 0, 200, 200);
  // Three overlapping children; the first made starts on top.
  HWND a = Make(WS_CHILD | WS_VISIBLE, 0, 0, 100, 100, parent);
  HWND b = Make(WS_CHILD | WS_VISIBLE, 0, 0, 100, 100, parent);
  HWND c = Make(WS_CHILD | WS_VISIBLE, 0, 0, 100, 100, parent);
  ASSERT_EQ(ChildOrder(parent), (std::vector<HWND>{a, b, c}));
  // Leaves out SWP_NOZORDER, so the order is the one thing these calls change.
  const UINT keep = SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE;
  // Each case starts from the order the one before it left. For example, {a, b} puts a directly
  // behind b, turning a, b, c into b, a, c.
  struct Case {
    HWND window;
    HWND after;
    UINT flags;
    std::vector<HWND> order;
  } cases[] = {
      {c, HWND_TOP, keep, {c, a, b}},
      {c, HWND_BOTTOM, keep, {a, b, c}},
      {a, b, keep, {b, a, c}},
      {a, a, keep, {b, a, c}},                            // after itself: stays
      {b, parent, keep, {b, a, c}},                       // not a sibling: stays
      {c, HWND_TOP, keep | SWP_NOZORDER, {b, a, c}},      // no z-order change asked
      {c, HWND_TOPMOST, keep, {c, b, a}},
  };
  for (const Case& k : cases) {
    SetWindowPos(k.window, k.after, 0, 0, 0, 0, k.flags);
    EXPECT_EQ(ChildOrder(parent), k.order);
  }
  // The top child is the one a point hits.
  EXPECT_EQ(WindowFromPoint(POINT{50, 50}), c);
  // The last case made c top-most, but HWND_BOTTOM still sends it behind the others. That leaves b
  // in front at the shared point.
  SetWindowPos(c, HWND_BOTTOM, 0, 0, 0, 0, keep);
  EXPECT_EQ(WindowFromPoint(POINT{50, 50}), b);
  DestroyWindow(parent);
}

// HWND_TOP and HWND_NOTOPMOST put a window that is not top-most at the top
// of the others, below its top-most siblings.
TEST_F(Geometry, TopMostSiblingsStayAboveTheOthers) {
  HWND parent = Make(WS_POPUP | WS_VISIBLE, 0, 0, 200, 200);
  HWND a = Make(WS_CHILD | WS_VISIBLE, 0, 0, 100, 100, parent);
  HWND b = Make(WS_CHILD | WS_VISIBLE, 0, 0, 100, 100, parent);
  HWND c = Make(WS_CHILD | WS_VISIBLE, 0, 0, 100, 100, parent);
  const UINT keep = SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE;
  // The cases run in sequence, and so does the top-most state. After the third, a and c are
  // top-most, so HWND_TOP leaves b last. Once c gives that up it stays ahead of b, until the final
  // HWND_TOP lifts b over c but not over a.
  struct Case {
    HWND window;
    HWND after;
    std::vector<HWND> order;
  } cases[] = {
      {c, HWND_TOPMOST, {c, a, b}},
      {b, HWND_TOP, {c, b, a}},     // below the top-most one
      {a, HWND_TOPMOST, {a, c, b}},  // top-most ones go to the very top
      {b, HWND_TOP, {a, c, b}},
      {c, HWND_NOTOPMOST, {a, c, b}},  // the top of the others
      {b, HWND_TOP, {a, b, c}},
  };
  for (const Case& k : cases) {
    SetWindowPos(k.window, k.after, 0, 0, 0, 0, keep);
    EXPECT_EQ(ChildOrder(parent), k.order);
  }
  DestroyWindow(parent);
}

TEST_F(Geometry, SetWindowPosReordersTopLevelWindows) {
  // Both windows cover exactly the same area, so the hit test at its centre shows which one is in
  // front. The first one made starts there.
  HWND a = Make(WS_POPUP | WS_VISIBLE, 1000, 600, 100, 100);
  HWND b = Make(WS_POPUP | WS_VISIBLE, 1000, 600, 100, 100);
  const UINT keep = SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE;
  const POINT inside{1050, 650};
  EXPECT_EQ(WindowFromPoint(inside), a);
  SetWindowPos(b, HWND_TOP, 0, 0, 0, 0, keep);
  EXPECT_EQ(WindowFromPoint(inside), b);
  EXPECT_EQ(GetWindow(a, GW_HWNDPREV), b);
  // Naming a window as the second argument places b directly behind it, so a is in front again.
  SetWindowPos(b, a, 0, 0, 0, 0, keep);
  EXPECT_EQ(WindowFromPoint(inside), a);
  // A window made later starts below, and every window still goes when destroyed.
  HWND c = Make(WS_POPUP | WS_VISIBLE, 1000, 600, 100, 100);
  // The order is now a, b, c, so destroying a brings b to the front and not the newest window.
  EXPECT_EQ(GetWindow(b, GW_HWNDNEXT), c);
  DestroyWindow(a);
  EXPECT_EQ(WindowFromPoint(inside), b);
  DestroyWindow(b);
  DestroyWindow(c);
  EXPECT_FALSE(IsWindow(c));
}

}  // namespace
