// The cursor on the display: system cursors to pointer shapes (and the X
// font glyphs that show them), SetCursor reaching the surface under the
// pointer, and WM_SETCURSOR asked before each mouse message and answered by
// DefWindowProcA.
#include <gtest/gtest.h>
#include <plat/display.h>
#include <plat/gdi.h>
#include <plat/testing/display.h>
#include <plat/testing/user.h>
#include <plat/thread.h>
#include <plat/user.h>
#include <X11/cursorfont.h>

#include <memory>
#include <thread>
#include <vector>

#include "tests/platform/display/own_cursor.h"

namespace cursor_test {

using plat::display::PointerShape;

struct Seen {
  HWND hwnd;
  UINT msg;
  WPARAM wParam;
  LPARAM lParam;
};
std::vector<Seen> g_seen;
LRESULT g_hit = HTCLIENT;         // what WM_NCHITTEST answers
bool g_parentClaims = false;      // the parent answers WM_SETCURSOR itself

LRESULT RecordingProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_SETCURSOR || m == WM_MOUSEMOVE || m == WM_LBUTTONDOWN) g_seen.push_back(Seen{h, m, w, l});
  if (m == WM_NCHITTEST) return g_hit;
  if (m == WM_SETCURSOR && g_parentClaims && (GetWindowLongPtrA(h, GWL_STYLE) & WS_CHILD) == 0) return TRUE;
  return DefWindowProcA(h, m, w, l);
}

// A top-level window with a child in it on a headless display of the case's
// own; the pointer and the cursor come back as they were.
class CursorTest : public ::testing::Test {
 public:
  void SetUp() override {
    static const bool registered = [] {
      WNDCLASSEXA wc{};
      wc.cbSize = sizeof wc;
      wc.lpfnWndProc = RecordingProc;
      wc.lpszClassName = "CursorTestFrame";  // no class cursor
      bool ok = RegisterClassExA(&wc) != 0;
      wc.lpszClassName = "CursorTestField";
      wc.hCursor = LoadCursorA(nullptr, IDC_IBEAM);
      return ok && RegisterClassExA(&wc) != 0;
    }();
    ASSERT_TRUE(registered);
    GetCursorPos(&pointer_);
    cursor_ = GetCursor();
    g_seen.clear();
    g_hit = HTCLIENT;
    g_parentClaims = false;
    headless_ = plat::display::MakeHeadless();
    scope_ = std::make_unique<plat::testing::DisplayScope>(*headless_);
    top_ = CreateWindowExA(0, "CursorTestFrame", "frame", WS_POPUP | WS_VISIBLE, 100, 100, 300, 200, nullptr, nullptr,
                           nullptr, nullptr);
    child_ = CreateWindowExA(0, "CursorTestField", "field", WS_CHILD | WS_VISIBLE, 10, 10, 100, 50, top_, nullptr,
                             nullptr, nullptr);
    ASSERT_NE(top_, nullptr);
    ASSERT_NE(child_, nullptr);
    ASSERT_EQ(headless_->Stacking().size(), 1u);
    surface_ = headless_->Stacking()[0];
  }
  void TearDown() override {
    ReleaseCapture();
    DestroyWindow(top_);
    plat::testing::PumpUntilIdle();
    scope_.reset();
    headless_.reset();
    SetCursorPos(pointer_.x, pointer_.y);
    SetCursor(cursor_);
    g_seen.clear();
  }

  PointerShape Shown() const { return headless_->CursorOf(surface_); }
  // Moves the synthetic mouse (somewhere else first, so that it moves) and
  // runs the messages it brings.
  void MoveTo(int x, int y) {
    plat::testing::MouseMove(x + 1, y + 1);
    plat::testing::PumpUntilIdle();
    plat::testing::MouseMove(x, y);
    plat::testing::PumpUntilIdle();
  }

 protected:
  POINT pointer_{0, 0};
  HCURSOR cursor_ = nullptr;
  std::unique_ptr<plat::display::Backend> headless_;
  std::unique_ptr<plat::testing::DisplayScope> scope_;
  HWND top_ = nullptr;
  HWND child_ = nullptr;
  plat::display::SurfaceId surface_ = 0;
};

// Every system cursor shows as its own shape on the surface under the
// pointer, and the X backend has a font glyph for each.
TEST_F(CursorTest, SystemCursorsShowTheirShapes) {
  const struct {
    LPCSTR id;
    PointerShape shape;
    int glyph;
  } kCases[] = {
      {IDC_ARROW, PointerShape::kArrow, XC_left_ptr},
      {IDC_IBEAM, PointerShape::kIBeam, XC_xterm},
      {IDC_WAIT, PointerShape::kWait, XC_watch},
      {IDC_CROSS, PointerShape::kCross, XC_crosshair},
      {IDC_UPARROW, PointerShape::kUpArrow, XC_sb_up_arrow},
      {IDC_SIZENWSE, PointerShape::kSizeNWSE, XC_bottom_right_corner},
      {IDC_SIZENESW, PointerShape::kSizeNESW, XC_bottom_left_corner},
      {IDC_SIZEWE, PointerShape::kSizeWE, XC_sb_h_double_arrow},
      {IDC_SIZENS, PointerShape::kSizeNS, XC_sb_v_double_arrow},
      {IDC_SIZEALL, PointerShape::kSizeAll, XC_fleur},
      {IDC_NO, PointerShape::kNo, XC_X_cursor},
      {IDC_HAND, PointerShape::kHand, XC_hand2},
      {IDC_APPSTARTING, PointerShape::kAppStarting, XC_watch},
      {IDC_HELP, PointerShape::kHelp, XC_question_arrow},
  };
  SetCursorPos(250, 250);  // over the frame, outside the child
  std::vector<HCURSOR> handles;
  for (const auto& c : kCases) {
    SCOPED_TRACE(reinterpret_cast<uintptr_t>(c.id));
    const HCURSOR h = LoadCursorA(nullptr, c.id);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(LoadCursorA(nullptr, c.id), h);  // one shared cursor per id
    for (HCURSOR other : handles) EXPECT_NE(other, h);
    handles.push_back(h);
    SetCursor(h);
    EXPECT_EQ(GetCursor(), h);
    EXPECT_EQ(Shown(), c.shape);
    EXPECT_EQ(plat::testing::X11FontCursorOf(c.shape), c.glyph);
  }
  EXPECT_EQ(LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(uintptr_t{32517})), nullptr);
  EXPECT_EQ(plat::display::PointerShapeOfSystemCursor(32517), PointerShape::kArrow);
  // A null cursor takes the pointer away.
  SetCursor(nullptr);
  EXPECT_EQ(Shown(), PointerShape::kHidden);
  EXPECT_EQ(plat::testing::X11FontCursorOf(PointerShape::kHidden), -1);
  // A cursor of its own shows its image; a system cursor then replaces it.
  const HCURSOR own = cursor_testing::MakeOwnCursor();
  ASSERT_NE(own, nullptr);
  SetCursor(own);
  EXPECT_EQ(Shown(), PointerShape::kImage);
  SetCursor(LoadCursorA(nullptr, IDC_ARROW));
  EXPECT_EQ(Shown(), PointerShape::kArrow);
  DestroyCursor(own);
}

// The pointer put to its own place again asks the window under it for its
// cursor at once, as a move does, without a move arriving; put over no
// window it asks nobody.
TEST_F(CursorTest, PuttingThePointerToItsPlaceAsksTheWindowUnderItAgain) {
  MoveTo(150, 140);  // the child's client area
  SetCursor(LoadCursorA(nullptr, IDC_WAIT));
  ASSERT_EQ(Shown(), PointerShape::kWait);
  g_seen.clear();
  POINT p{0, 0};
  ASSERT_TRUE(GetCursorPos(&p));
  SetCursorPos(p.x, p.y);
  plat::testing::PumpUntilIdle();
  ASSERT_EQ(g_seen.size(), 2u);
  EXPECT_EQ(g_seen[0].hwnd, child_);
  EXPECT_EQ(g_seen[0].msg, static_cast<UINT>(WM_SETCURSOR));
  EXPECT_EQ(g_seen[0].lParam, MAKELONG(HTCLIENT, WM_MOUSEMOVE));
  EXPECT_EQ(g_seen[1].hwnd, top_);
  EXPECT_EQ(g_seen[1].msg, static_cast<UINT>(WM_SETCURSOR));
  EXPECT_EQ(Shown(), PointerShape::kIBeam);
  g_seen.clear();
  SetCursorPos(900, 900);
  plat::testing::PumpUntilIdle();
  EXPECT_TRUE(g_seen.empty());
}

// The headless table keeps images within bounds only.
TEST(HeadlessCursor, ImagesOutOfBoundsAreRefused) {
  auto headless = plat::display::MakeHeadless();
  const auto s = headless->CreateSurface(plat::display::SurfaceParams{{0, 0, 100, 100}, {}, "x"});
  ASSERT_NE(s, 0u);
  plat::display::CursorImage good{2, 2, 1, 1, {1, 2, 3, 4}};
  EXPECT_TRUE(headless->SetCursorImage(s, good));
  EXPECT_EQ(headless->CursorOf(s), PointerShape::kImage);
  const plat::display::CursorImage bad[] = {
      {0, 2, 0, 0, {}},              {2, 2, 2, 0, {1, 2, 3, 4}},  {2, 2, 0, -1, {1, 2, 3, 4}},
      {2, 2, 0, 0, {1, 2, 3}},       {257, 1, 0, 0, std::vector<uint32_t>(257)},
  };
  for (const auto& image : bad) EXPECT_FALSE(headless->SetCursorImage(s, image));
  EXPECT_FALSE(headless->SetCursor(s, PointerShape::kImage));
  EXPECT_FALSE(headless->SetCursorImage(s + 1, good));
  EXPECT_TRUE(headless->SetCursor(s, PointerShape::kHand));
  EXPECT_EQ(headless->CursorOf(s), PointerShape::kHand);
}

// SetCursor shows only where the calling thread's window is under the
// pointer: not from another thread, not with the pointer elsewhere.
TEST_F(CursorTest, OnlyTheThreadUnderThePointerChangesIt) {
  SetCursorPos(250, 250);
  SetCursor(LoadCursorA(nullptr, IDC_WAIT));
  ASSERT_EQ(Shown(), PointerShape::kWait);
  const HCURSOR hand = LoadCursorA(nullptr, IDC_HAND);
  std::thread other([hand] { SetCursor(hand); });
  other.join();
  EXPECT_EQ(Shown(), PointerShape::kWait);
  SetCursorPos(900, 900);  // over no window
  SetCursor(hand);
  EXPECT_EQ(Shown(), PointerShape::kWait);
  // While this thread's window holds the mouse, the pointer anywhere is its.
  SetCapture(top_);
  SetCursor(hand);
  EXPECT_EQ(Shown(), PointerShape::kHand);
}

// A move over the child asks it (hit code and mouse message in lParam)
// before the move arrives; its DefWindowProcA asks the parent first, which
// sets nothing for a child, then sets the child's class cursor.
TEST_F(CursorTest, MovesAskTheWindowUnderThePointerThroughItsParents) {
  SetCursor(LoadCursorA(nullptr, IDC_ARROW));
  MoveTo(150, 140);  // the child's client area
  const LPARAM asked = MAKELONG(HTCLIENT, WM_MOUSEMOVE);
  ASSERT_GE(g_seen.size(), 3u);
  const std::vector<Seen> last(g_seen.end() - 3, g_seen.end());
  EXPECT_EQ(last[0].hwnd, child_);
  EXPECT_EQ(last[0].msg, static_cast<UINT>(WM_SETCURSOR));
  EXPECT_EQ(last[0].wParam, reinterpret_cast<WPARAM>(child_));
  EXPECT_EQ(last[0].lParam, asked);
  EXPECT_EQ(last[1].hwnd, top_);
  EXPECT_EQ(last[1].msg, static_cast<UINT>(WM_SETCURSOR));
  EXPECT_EQ(last[1].wParam, reinterpret_cast<WPARAM>(child_));
  EXPECT_EQ(last[1].lParam, asked);
  EXPECT_EQ(last[2].hwnd, child_);
  EXPECT_EQ(last[2].msg, static_cast<UINT>(WM_MOUSEMOVE));
  // (The child's own messages come back in the order their calls return.)
  EXPECT_EQ(GetCursor(), LoadCursorA(nullptr, IDC_IBEAM));
  EXPECT_EQ(Shown(), PointerShape::kIBeam);

  // Over the frame, which has no class cursor, the cursor stays.
  MoveTo(250, 250);
  EXPECT_EQ(Shown(), PointerShape::kIBeam);

  // A parent that answers TRUE keeps the child from setting its own.
  SetCursor(LoadCursorA(nullptr, IDC_ARROW));
  g_parentClaims = true;
  MoveTo(150, 140);
  EXPECT_EQ(Shown(), PointerShape::kArrow);
  g_parentClaims = false;

  // A press asks too, with its own message.
  g_seen.clear();
  plat::testing::MouseButton(VK_LBUTTON, true);
  plat::testing::PumpUntilIdle();
  plat::testing::MouseButton(VK_LBUTTON, false);
  plat::testing::PumpUntilIdle();
  bool askedForPress = false;
  for (const Seen& s : g_seen)
    askedForPress = askedForPress || (s.hwnd == child_ && s.msg == WM_SETCURSOR &&
                                      s.lParam == MAKELONG(HTCLIENT, WM_LBUTTONDOWN));
  EXPECT_TRUE(askedForPress);

  // While the mouse is captured nobody is asked.
  SetCapture(top_);
  g_seen.clear();
  MoveTo(160, 150);
  for (const Seen& s : g_seen) EXPECT_NE(s.msg, static_cast<UINT>(WM_SETCURSOR));
  EXPECT_FALSE(g_seen.empty());
}

// DefWindowProcA answers each border's hit code with its sizing arrow and
// other non-client parts with the arrow.
TEST_F(CursorTest, BordersShowTheSizingArrows) {
  const struct {
    LRESULT hit;
    PointerShape shape;
  } kCases[] = {
      {HTLEFT, PointerShape::kSizeWE},         {HTRIGHT, PointerShape::kSizeWE},
      {HTTOP, PointerShape::kSizeNS},          {HTBOTTOM, PointerShape::kSizeNS},
      {HTTOPLEFT, PointerShape::kSizeNWSE},    {HTBOTTOMRIGHT, PointerShape::kSizeNWSE},
      {HTTOPRIGHT, PointerShape::kSizeNESW},   {HTBOTTOMLEFT, PointerShape::kSizeNESW},
      {HTCAPTION, PointerShape::kArrow},       {HTNOWHERE, PointerShape::kArrow},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.hit);
    SetCursorPos(250, 250);
    SetCursor(LoadCursorA(nullptr, IDC_HELP));
    ASSERT_EQ(Shown(), PointerShape::kHelp);
    g_hit = c.hit;
    MoveTo(390, 290);
    EXPECT_EQ(Shown(), c.shape);
  }
}

}  // namespace cursor_test
