// The move/size loop of DefWindowProc, driven by synthetic mouse input from
// the thread's idle hook (one input step each time the loop waits).
#include <gtest/gtest.h>
#include <plat/testing/user.h>
#include <plat/thread.h>
#include <plat/user.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <vector>

namespace movesize_test {

// What the window saw during one drag.
struct Seen {
  std::vector<UINT> order;  // WM_ENTERSIZEMOVE, WM_SIZING/WM_MOVING, WM_EXITSIZEMOVE, WM_APP
  std::vector<WPARAM> sizingEdges;
  // Each value starts at the far end so that the first WM_SIZE replaces it. A drag without WM_SIZE
  // leaves them as they are, and the limit checks then hold by themselves.
  LONG smallestWidth = INT_MAX, smallestHeight = INT_MAX;
  LONG largestWidth = 0, largestHeight = 0;
  bool snapWidth = false;  // WM_SIZING rounds the width down to a multiple of 50
};
// Set after the window is created and cleared before it is destroyed. DragProc also runs at those
// times, so it has to test for null before recording.
Seen* g_seen = nullptr;

LRESULT DragProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  Seen* seen = g_seen;
  switch (msg) {
    case WM_GETMINMAXINFO: {
      auto* mmi = reinterpret_cast<MINMAXINFO*>(lParam);
      mmi->ptMinTrackSize = POINT{300, 200};
      mmi->ptMaxTrackSize = POINT{600, 500};
      return 0;
    }
    case WM_ENTERSIZEMOVE:
    case WM_EXITSIZEMOVE:
    case WM_MOVING:
    case WM_APP:
      if (seen != nullptr) seen->order.push_back(msg);
      return 0;
    case WM_SIZING:
      if (seen != nullptr) {
        seen->order.push_back(msg);
        seen->sizingEdges.push_back(wParam);
        if (seen->snapWidth) {
          auto* r = reinterpret_cast<RECT*>(lParam);
          // Integer division drops the remainder: a width of 473 gives 473 / 50 = 9 and 9 * 50 =
          // 450. The right edge moves and the left stays, which fits a drag by the right border.
          r->right = r->left + (r->right - r->left) / 50 * 50;
        }
      }
      return TRUE;
    case WM_SIZE:
      if (seen != nullptr) {
        RECT r{};
        // Measures the whole window, as the tracking limits include the frame; the size in
        // WM_SIZE's lParam is that of the client area.
        GetWindowRect(hwnd, &r);
        seen->smallestWidth = std::min(seen->smallestWidth, r.right - r.left);
        seen->smallestHeight = std::min(seen->smallestHeight, r.bottom - r.top);
        seen->largestWidth = std::max(seen->largestWidth, r.right - r.left);
        seen->largestHeight = std::max(seen->largestHeight, r.bottom - r.top);
      }
      break;
  }
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}

enum class End { kRelease, kEscape, kCancelMode };

class MoveSizeLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DragProc;
    wc.lpszClassName = "MoveSizeTestWindow";
    RegisterClassExA(&wc);
    hwnd_ = CreateWindowExA(0, "MoveSizeTestWindow", "", WS_POPUP | WS_VISIBLE | WS_THICKFRAME, 100, 100, 400, 300,
                            nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(hwnd_, nullptr);
    g_seen = &seen_;
  }
  void TearDown() override {
    g_seen = nullptr;
    DestroyWindow(hwnd_);
    plat::testing::PumpUntilIdle();
    plat::testing::MouseMove(0, 0);
    plat::testing::PumpUntilIdle();
  }

  // Presses at `from`, then runs the loop for `command` while the idle hook
  // moves the cursor through `path` one point per wait and ends the drag.
  void Drag(WPARAM command, POINT from, std::vector<POINT> path, End end, UINT message = WM_SYSCOMMAND) {
    plat::testing::MouseMove(from.x, from.y);
    plat::testing::MouseButton(VK_LBUTTON, true);
    plat::testing::PumpUntilIdle();
    size_t step = 0;
    bool ended = false;
    // Called when the thread is about to wait, which during a drag is inside the SendMessageA
    // below. The hook is declared after step and ended, so it is gone before the locals it refers
    // to.
    plat::testing::IdleHook hook(GetCurrentThreadId(), [&](int) {
      if (step < path.size()) {
        plat::testing::MouseMove(path[step].x, path[step].y);
        // Other messages keep being dispatched during the drag.
        if (step == 0) PostMessageA(hwnd_, WM_APP, 0, 0);
        // One point for each wait lets the loop handle a move before the next one is made. Moves
        // made together could merge into one and change the message order the tests compare.
        ++step;
        return;
      }
      if (!ended) {
        // Set before the end is triggered, so that any further wait reaches the failure below
        // instead of ending the drag a second time.
        ended = true;
        switch (end) {
          case End::kRelease: plat::testing::MouseButton(VK_LBUTTON, false); return;
          case End::kEscape: PostMessageA(hwnd_, WM_KEYDOWN, VK_ESCAPE, 0); return;
          case End::kCancelMode: PostMessageA(hwnd_, WM_CANCELMODE, 0, 0); return;
        }
      }
      // The loop should be over; a cancel ends it if it is not.
      ADD_FAILURE() << "the drag went on after its end";
      PostMessageA(hwnd_, WM_CANCELMODE, 0, 0);
    });
    // The x goes in the low word and y in the high word: (500, 400) becomes 0x019001F4. The step
    // through DWORD keeps a set top bit from spreading into the upper half of a 64-bit LPARAM.
    const LPARAM at = static_cast<LPARAM>(static_cast<DWORD>(MAKELONG(from.x, from.y)));
    // The loop runs inside this call, so it returns when the drag is over. For WM_SYSCOMMAND the
    // command is an SC_ value with an edge or hit code in its low bits; for WM_NCLBUTTONDOWN it is
    // a plain hit code.
    SendMessageA(hwnd_, message, command, at);
    EXPECT_EQ(step, path.size());
    EXPECT_TRUE(ended);
    EXPECT_EQ(GetCapture(), nullptr);
    // After Escape or a cancel the button is still down. Lifting it here lets the next Drag begin
    // with a new press.
    plat::testing::MouseButton(VK_LBUTTON, false);
    plat::testing::PumpUntilIdle();
  }

  RECT Rect() const {
    RECT r{};
    GetWindowRect(hwnd_, &r);
    return r;
  }

  HWND hwnd_ = nullptr;
  Seen seen_;
};

TEST_F(MoveSizeLoop, DragsKeepTheTrackingLimits) {
  // The window starts at (100, 100, 500, 400); limits 300 x 200 to 600 x 500.
  struct Case {
    const char* what;
    WPARAM command;
    POINT from;
    std::vector<POINT> path;
    // Offsets count from the press point. The bottom-right case ends 380 left and 290 up, which
    // would leave 20 x 10; the limits hold it at 300 x 200, so the corner stops at (400, 300). The
    // right edge dragged 1000 outwards stops at width 600, so at 700. In "left shrunk then back"
    // the edge is held at 200 for the first point, yet the second gives exactly 50: the held
    // position does not shift later ones.
    RECT expected;
  } cases[] = {
      {"bottom-right shrunk far", SC_SIZE | WMSZ_BOTTOMRIGHT, {500, 400}, {{450, 350}, {300, 250}, {120, 110}},
       {100, 100, 400, 300}},
      {"top-left shrunk far", SC_SIZE | WMSZ_TOPLEFT, {100, 100}, {{300, 300}, {480, 390}}, {200, 200, 500, 400}},
      {"right grown far", SC_SIZE | WMSZ_RIGHT, {500, 250}, {{900, 250}, {1500, 900}}, {100, 100, 700, 400}},
      {"bottom grown within", SC_SIZE | WMSZ_BOTTOM, {300, 400}, {{310, 450}}, {100, 100, 500, 450}},
      {"left shrunk then back", SC_SIZE | WMSZ_LEFT, {100, 200}, {{350, 200}, {50, 200}}, {50, 100, 500, 400}},
      {"moved by the caption", SC_MOVE | HTCAPTION, {150, 110}, {{160, 130}, {180, 150}}, {130, 140, 530, 440}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetWindowPos(hwnd_, nullptr, 100, 100, 400, 300, SWP_NOZORDER | SWP_NOACTIVATE);
    // Cleared after SetWindowPos, so the WM_SIZE of putting the window back is not counted as part
    // of the drag. Assigning keeps the object in place, so g_seen stays valid.
    seen_ = Seen{};
    Drag(c.command, c.from, c.path, End::kRelease);
    const RECT r = Rect();
    EXPECT_EQ(r.left, c.expected.left);
    EXPECT_EQ(r.top, c.expected.top);
    EXPECT_EQ(r.right, c.expected.right);
    EXPECT_EQ(r.bottom, c.expected.bottom);
    // No step of the drag left the limits.
    EXPECT_GE(seen_.smallestWidth, 300);
    EXPECT_GE(seen_.smallestHeight, 200);
    EXPECT_LE(seen_.largestWidth, 600);
    EXPECT_LE(seen_.largestHeight, 500);
    // The low four bits carry the edge or hit code: SC_MOVE | HTCAPTION is 0xF012, and the mask
    // gives back 0xF010.
    const bool moving = (c.command & 0xFFF0) == SC_MOVE;
    // Each move and the release ask the window about the rectangle.
    std::vector<UINT> expected{WM_ENTERSIZEMOVE};
    // The bound is inclusive because the release adds one query. A path of three points gives
    // enter, sizing, WM_APP, then three more sizings and exit; WM_APP was posted right after the
    // first move.
    for (size_t i = 0; i <= c.path.size(); ++i) {
      expected.push_back(moving ? WM_MOVING : WM_SIZING);
      if (i == 0) expected.push_back(WM_APP);
    }
    expected.push_back(WM_EXITSIZEMOVE);
    EXPECT_EQ(seen_.order, expected);
    for (WPARAM edge : seen_.sizingEdges) EXPECT_EQ(edge, c.command & 0xF);
  }
}

TEST_F(MoveSizeLoop, PressesOnTheCaptionAndBordersStartTheLoop) {
  struct Case {
    const char* what;
    WPARAM hit;
    POINT from;
    std::vector<POINT> path;
    RECT expected;
  } cases[] = {
      {"caption", HTCAPTION, {150, 110}, {{160, 130}, {180, 150}}, {130, 140, 530, 440}},
      {"bottom-right border", HTBOTTOMRIGHT, {500, 400}, {{520, 420}}, {100, 100, 520, 420}},
      {"left border", HTLEFT, {100, 200}, {{80, 260}}, {80, 100, 500, 400}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetWindowPos(hwnd_, nullptr, 100, 100, 400, 300, SWP_NOZORDER | SWP_NOACTIVATE);
    seen_ = Seen{};
    Drag(c.hit, c.from, c.path, End::kRelease, WM_NCLBUTTONDOWN);
    const RECT r = Rect();
    EXPECT_EQ(r.left, c.expected.left);
    EXPECT_EQ(r.top, c.expected.top);
    EXPECT_EQ(r.right, c.expected.right);
    EXPECT_EQ(r.bottom, c.expected.bottom);
    ASSERT_FALSE(seen_.order.empty());
    EXPECT_EQ(seen_.order.front(), static_cast<UINT>(WM_ENTERSIZEMOVE));
    if (c.hit != HTCAPTION) {
      ASSERT_FALSE(seen_.sizingEdges.empty());
      // The HT and WMSZ_ border codes run in the same order from different starts: HTBOTTOMRIGHT
      // is 17, and 17 - 10 + 1 = 8 is WMSZ_BOTTOMRIGHT.
      EXPECT_EQ(seen_.sizingEdges.front(), c.hit - HTLEFT + WMSZ_LEFT);
    }
  }
  // A press in the client area or nowhere starts nothing.
  seen_ = Seen{};
  // Sent without Drag, whose own checks demand that a loop runs and uses up its path.
  for (WPARAM hit : {WPARAM{HTCLIENT}, WPARAM{HTNOWHERE}}) SendMessageA(hwnd_, WM_NCLBUTTONDOWN, hit, MAKELONG(150, 150));
  EXPECT_TRUE(seen_.order.empty());
}

TEST_F(MoveSizeLoop, EscapeRestoresAndLosingTheCaptureStops) {
  struct Case {
    End end;
    // The last point is 50 right of and 50 below the press, so the dragged size is 450 x 350,
    // inside the limits. Release and cancel keep that size, while Escape goes back to 400 x 300.
    RECT expected;
  } cases[] = {
      {End::kRelease, {100, 100, 550, 450}},
      {End::kEscape, {100, 100, 500, 400}},
      {End::kCancelMode, {100, 100, 550, 450}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.end));
    SetWindowPos(hwnd_, nullptr, 100, 100, 400, 300, SWP_NOZORDER | SWP_NOACTIVATE);
    seen_ = Seen{};
    Drag(SC_SIZE | WMSZ_BOTTOMRIGHT, {500, 400}, {{520, 420}, {550, 450}}, c.end);
    const RECT r = Rect();
    EXPECT_EQ(r.left, c.expected.left);
    EXPECT_EQ(r.top, c.expected.top);
    EXPECT_EQ(r.right, c.expected.right);
    EXPECT_EQ(r.bottom, c.expected.bottom);
    ASSERT_FALSE(seen_.order.empty());
    EXPECT_EQ(seen_.order.back(), static_cast<UINT>(WM_EXITSIZEMOVE));
  }
}

TEST_F(MoveSizeLoop, TheSizingHandlerCanChangeTheRectangle) {
  seen_.snapWidth = true;
  // The drag asks for 400 + 73 = 473, which the handler cuts to 450. That is within the limits, so
  // they do not change it again.
  Drag(SC_SIZE | WMSZ_RIGHT, {500, 250}, {{573, 250}}, End::kRelease);
  EXPECT_EQ(Rect().right - Rect().left, 450);
}

TEST_F(MoveSizeLoop, NoLoopWithoutAnEdgeOrForAMaximisedWindow) {
  // SC_SIZE without an edge and a maximised window return at once: no
  // capture taken, no messages of a drag.
  SendMessageA(hwnd_, WM_SYSCOMMAND, SC_SIZE, 0);
  EXPECT_TRUE(seen_.order.empty());
  ShowWindow(hwnd_, SW_SHOWMAXIMIZED);
  const RECT before = Rect();
  SendMessageA(hwnd_, WM_SYSCOMMAND, SC_MOVE | HTCAPTION, 0);
  EXPECT_TRUE(seen_.order.empty());
  EXPECT_EQ(GetCapture(), nullptr);
  EXPECT_EQ(Rect().left, before.left);
  ShowWindow(hwnd_, SW_RESTORE);
}

// Alt+F4 pressed in a child window (a page's document window has the focus)
// asks its top-level window to close.
std::vector<std::pair<HWND, WPARAM>> g_sysCommands;
LRESULT SysCommandProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_SYSCOMMAND) {
    // Recorded and not passed on, so SC_CLOSE closes nothing here and the top window lives until
    // the test destroys it.
    g_sysCommands.emplace_back(hwnd, wParam);
    return 0;
  }
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}

TEST(AltF4, AChildsAltF4ClosesItsTopLevelWindow) {
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = SysCommandProc;
  wc.lpszClassName = "AltF4Test";
  RegisterClassExA(&wc);
  HWND top = CreateWindowExA(0, "AltF4Test", "", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr, nullptr, nullptr, nullptr);
  HWND child = CreateWindowExA(0, "AltF4Test", "", WS_CHILD, 0, 0, 50, 50, top, nullptr, nullptr, nullptr);
  ASSERT_NE(child, nullptr);
  g_sysCommands.clear();
  // Bit 29 of a key message's lParam is the context code, set while Alt is held.
  const LPARAM altDown = LPARAM{1} << 29;
  // Calls the default procedure directly, so the test needs neither the focus nor keyboard input.
  // The command it sends is recorded before this returns.
  DefWindowProcA(child, WM_SYSKEYDOWN, VK_F4, altDown);
  DefWindowProcA(child, WM_SYSKEYDOWN, VK_F4, 0);  // without Alt: nothing
  ASSERT_EQ(g_sysCommands.size(), 1u);
  EXPECT_EQ(g_sysCommands[0].first, top);
  EXPECT_EQ(g_sysCommands[0].second & 0xFFF0, static_cast<WPARAM>(SC_CLOSE));
  DestroyWindow(top);
}

}  // namespace movesize_test
