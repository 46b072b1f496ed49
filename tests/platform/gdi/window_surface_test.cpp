// Painting into window surfaces: BeginPaint's DC and a window's own DC draw
// into the top-level window's surface at the window's origin, only where
// that window shows, and what was drawn reaches the display's composed screen.
#include <gtest/gtest.h>
#include <plat/display.h>
#include <plat/gdi.h>
#include <plat/testing/display.h>
#include <plat/testing/user.h>
#include <plat/user.h>

#include <memory>

#include "tests/testing/dib.h"
#include <vector>

namespace window_surface_test {

using plat::display::kDesktopColour;
using plat::display::Rect;

constexpr uint32_t kRed = 0xFFFF0000u, kBlue = 0xFF0000FFu, kGreen = 0xFF00FF00u;

// What the last paint of a "SurfaceProbe" window saw.
struct Probe {
  bool hadDc = false;
  bool bitmapRefused = false;
  int paints = 0;
};
Probe g_probe;

// Paints its whole client area and far beyond blue, after trying to widen
// its clip to the whole screen.
LRESULT ProbeProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_PRINTCLIENT) {
    // Printed: blue everywhere the given DC lets it draw.
    const RECT huge{-3000, -3000, 3000, 3000};
    HBRUSH blue = CreateSolidBrush(RGB(0, 0, 255));
    FillRect(reinterpret_cast<HDC>(w), &huge, blue);
    DeleteObject(blue);
    return 0;
  }
  if (m != WM_PAINT) return DefWindowProcA(h, m, w, l);
  PAINTSTRUCT ps{};
  HDC dc = BeginPaint(h, &ps);
  ++g_probe.paints;
  g_probe.hadDc = dc != nullptr;
  if (dc != nullptr) {
    HRGN all = CreateRectRgn(-5000, -5000, 5000, 5000);
    SelectClipRgn(dc, all);
    DeleteObject(all);
    const RECT huge{-3000, -3000, 3000, 3000};
    HBRUSH blue = CreateSolidBrush(RGB(0, 0, 255));
    FillRect(dc, &huge, blue);
    DeleteObject(blue);
    HBITMAP other = CreateCompatibleBitmap(nullptr, 4, 4);
    g_probe.bitmapRefused = SelectObject(dc, other) == nullptr;
    DeleteObject(other);
  }
  EndPaint(h, &ps);
  return 0;
}

class WindowSurface : public ::testing::Test {
 public:
  void SetUp() override {
    display_ = plat::display::MakeHeadless();
    scope_ = std::make_unique<plat::testing::DisplayScope>(*display_);
    static const bool registered = [] {
      WNDCLASSEXA wc{};
      wc.cbSize = sizeof wc;
      wc.lpfnWndProc = DefWindowProcA;
      wc.hbrBackground = CreateSolidBrush(RGB(255, 0, 0));
      wc.lpszClassName = "SurfaceRed";
      if (RegisterClassExA(&wc) == 0) return false;
      wc.hbrBackground = CreateSolidBrush(RGB(0, 255, 0));
      wc.lpszClassName = "SurfaceGreen";
      if (RegisterClassExA(&wc) == 0) return false;
      wc.hbrBackground = nullptr;
      wc.lpfnWndProc = ProbeProc;
      wc.lpszClassName = "SurfaceProbe";
      return RegisterClassExA(&wc) != 0;
    }();
    ASSERT_TRUE(registered);
    g_probe = Probe{};
  }
  void TearDown() override {
    scope_.reset();
    display_.reset();
  }
  // The composed screen's pixel at a screen point.
  uint32_t Screen(int x, int y) { return display_->Compose(Rect{x, y, x + 1, y + 1}).at(0); }

  std::unique_ptr<plat::display::Backend> display_;
  std::unique_ptr<plat::testing::DisplayScope> scope_;
};

// A child that repaints under a higher sibling draws over it only when it
// does not clip its siblings (WS_CLIPSIBLINGS), as on Windows.
TEST_F(WindowSurface, ALowerSiblingThatClipsSiblingsPaintsAroundTheHigherOne) {
  const struct {
    DWORD style;
    uint32_t overlap;
  } cases[] = {{WS_CLIPSIBLINGS, kGreen}, {0, kBlue}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.style);
    HWND top = CreateWindowExA(0, "SurfaceRed", "top", WS_POPUP | WS_VISIBLE, 100, 100, 200, 150, nullptr, nullptr,
                               nullptr, nullptr);
    ASSERT_NE(top, nullptr);
    // Children made first stand higher: the green one above the probe.
    HWND high = CreateWindowExA(0, "SurfaceGreen", "", WS_CHILD | WS_VISIBLE, 50, 50, 60, 60, top, nullptr, nullptr,
                                nullptr);
    HWND low = CreateWindowExA(0, "SurfaceProbe", "", WS_CHILD | WS_VISIBLE | c.style, 20, 30, 60, 40, top, nullptr,
                               nullptr, nullptr);
    ASSERT_NE(high, nullptr);
    ASSERT_NE(low, nullptr);
    ASSERT_EQ(GetWindow(top, GW_CHILD), high);
    plat::testing::PumpUntilIdle();
    const int paints = g_probe.paints;
    InvalidateRect(low, nullptr, TRUE);
    plat::testing::PumpUntilIdle();
    EXPECT_GT(g_probe.paints, paints);
    EXPECT_EQ(Screen(160, 160), c.overlap);  // in both children
    EXPECT_EQ(Screen(125, 135), kBlue);      // the probe alone
    EXPECT_EQ(Screen(200, 200), kGreen);     // the green child alone
    DestroyWindow(top);
    plat::testing::PumpUntilIdle();
  }
}

TEST_F(WindowSurface, PaintsReachTheScreenOnlyWhereEachWindowShows) {
  // A red window at (100, 100), 200 x 150, with a probe child that paints
  // everywhere it can and a green child hanging over the parent's edge.
  HWND top = CreateWindowExA(0, "SurfaceRed", "top", WS_POPUP | WS_VISIBLE, 100, 100, 200, 150, nullptr, nullptr,
                             nullptr, nullptr);
  ASSERT_NE(top, nullptr);
  HWND probe = CreateWindowExA(0, "SurfaceProbe", "", WS_CHILD | WS_VISIBLE, 20, 30, 60, 40, top, nullptr, nullptr,
                               nullptr);
  HWND hanging = CreateWindowExA(0, "SurfaceGreen", "", WS_CHILD | WS_VISIBLE, 170, 120, 60, 60, top, nullptr,
                                 nullptr, nullptr);
  ASSERT_NE(probe, nullptr);
  ASSERT_NE(hanging, nullptr);
  plat::testing::PumpUntilIdle();

  EXPECT_TRUE(g_probe.hadDc);
  EXPECT_TRUE(g_probe.bitmapRefused);
  struct Point {
    int x, y;
    uint32_t want;
    const char* what;
  } points[] = {
      {105, 105, kRed, "parent"},
      {121, 131, kBlue, "probe's first pixel"},
      {179, 169, kBlue, "probe's last pixel"},
      {119, 131, kRed, "left of the probe"},
      {180, 150, kRed, "right of the probe"},
      {150, 170, kRed, "below the probe"},
      {275, 225, kGreen, "hanging child within the parent"},
      {299, 249, kGreen, "parent's last pixel"},
      {300, 249, kDesktopColour, "hanging child beyond the parent"},
      {290, 250, kDesktopColour, "below the parent"},
  };
  for (const Point& p : points) EXPECT_EQ(Screen(p.x, p.y), p.want) << p.what;

  // The parent painting again leaves its children's pixels alone.
  const int probePaints = g_probe.paints;
  InvalidateRect(top, nullptr, TRUE);
  plat::testing::PumpUntilIdle();
  EXPECT_EQ(g_probe.paints, probePaints);
  EXPECT_EQ(Screen(121, 131), kBlue);
  EXPECT_EQ(Screen(275, 225), kGreen);

  // A child that goes away uncovers its parent, which paints there.
  DestroyWindow(probe);
  InvalidateRect(top, nullptr, TRUE);
  plat::testing::PumpUntilIdle();
  EXPECT_EQ(Screen(121, 131), kRed);
  DestroyWindow(top);
}

// WM_PRINT with PRF_CHILDREN draws the window and then its visible
// children, bottom of the z-order first, each at its place and only within
// its client area; hidden children are left out.
TEST_F(WindowSurface, PrintWithChildrenDrawsThemAtTheirPlaces) {
  HWND top = CreateWindowExA(0, "SurfaceRed", "top", WS_POPUP, 0, 0, 200, 150, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(top, nullptr);
  // The probe, made first, lies above the green child it overlaps.
  HWND probe = CreateWindowExA(0, "SurfaceProbe", "", WS_CHILD | WS_VISIBLE, 20, 30, 60, 40, top, nullptr, nullptr,
                               nullptr);
  HWND green = CreateWindowExA(0, "SurfaceGreen", "", WS_CHILD | WS_VISIBLE, 60, 50, 60, 60, top, nullptr, nullptr,
                               nullptr);
  HWND hidden = CreateWindowExA(0, "SurfaceGreen", "", WS_CHILD, 150, 10, 30, 30, top, nullptr, nullptr, nullptr);
  ASSERT_NE(probe, nullptr);
  ASSERT_NE(green, nullptr);
  ASSERT_NE(hidden, nullptr);
  constexpr uint32_t kWhite = 0xFFFFFFFFu;
  const struct {
    LPARAM options;
    int x, y;
    uint32_t want;
    const char* what;
  } cases[] = {
      {PRF_ERASEBKGND | PRF_CLIENT | PRF_CHILDREN, 5, 5, kRed, "parent"},
      {PRF_ERASEBKGND | PRF_CLIENT | PRF_CHILDREN, 20, 30, kBlue, "probe's first pixel"},
      {PRF_ERASEBKGND | PRF_CLIENT | PRF_CHILDREN, 79, 69, kBlue, "probe over the green child"},
      {PRF_ERASEBKGND | PRF_CLIENT | PRF_CHILDREN, 80, 69, kGreen, "green child beside the probe"},
      {PRF_ERASEBKGND | PRF_CLIENT | PRF_CHILDREN, 119, 109, kGreen, "green child's last pixel"},
      {PRF_ERASEBKGND | PRF_CLIENT | PRF_CHILDREN, 120, 110, kRed, "beyond the green child"},
      {PRF_ERASEBKGND | PRF_CLIENT | PRF_CHILDREN, 85, 35, kRed, "right of the probe"},
      {PRF_ERASEBKGND | PRF_CLIENT | PRF_CHILDREN, 19, 30, kRed, "left of the probe"},
      {PRF_ERASEBKGND | PRF_CLIENT | PRF_CHILDREN, 160, 20, kRed, "hidden child"},
      {PRF_ERASEBKGND | PRF_CLIENT, 20, 30, kRed, "no children asked"},
      {PRF_CHILDREN, 5, 5, kWhite, "children only: the parent is not drawn"},
      {PRF_CHILDREN | PRF_ERASEBKGND, 90, 60, kGreen, "children only: the green child"},
      {PRF_CHECKVISIBLE | PRF_ERASEBKGND | PRF_CLIENT | PRF_CHILDREN, 5, 5, kWhite, "a hidden window asked to be visible"},
  };
  for (const auto& c : cases) {
    qorhs::testing::DibCanvas canvas(200, 150, kWhite);
    SendMessageA(top, WM_PRINT, reinterpret_cast<WPARAM>(canvas.dc), c.options);
    EXPECT_EQ(canvas.At(c.x, c.y), c.want) << c.what;
  }
  DestroyWindow(top);
}

TEST_F(WindowSurface, ASizedWindowRepaintsItsNewAreaWithItsChildren) {
  HWND top = CreateWindowExA(0, "SurfaceRed", "top", WS_POPUP | WS_VISIBLE, 50, 60, 100, 80, nullptr, nullptr,
                             nullptr, nullptr);
  HWND probe = CreateWindowExA(0, "SurfaceProbe", "", WS_CHILD | WS_VISIBLE, 10, 10, 20, 20, top, nullptr, nullptr,
                               nullptr);
  ASSERT_NE(probe, nullptr);
  plat::testing::PumpUntilIdle();
  EXPECT_EQ(Screen(200, 100), kDesktopColour);
  SetWindowPos(top, nullptr, 0, 0, 300, 200, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  plat::testing::PumpUntilIdle();
  EXPECT_EQ(Screen(200, 100), kRed);
  EXPECT_EQ(Screen(345, 255), kRed);
  EXPECT_EQ(Screen(65, 75), kBlue);  // the child again, on the new surface
  DestroyWindow(top);
}

TEST_F(WindowSurface, AHiddenWindowGetsNoDcAndShowsOnceShown) {
  HWND top = CreateWindowExA(0, "SurfaceProbe", "hidden", WS_POPUP, 10, 10, 40, 40, nullptr, nullptr, nullptr,
                             nullptr);
  ASSERT_NE(top, nullptr);
  InvalidateRect(top, nullptr, TRUE);
  plat::testing::PumpUntilIdle();
  EXPECT_EQ(g_probe.paints, 1);
  EXPECT_FALSE(g_probe.hadDc);
  EXPECT_EQ(Screen(20, 20), kDesktopColour);
  ShowWindow(top, SW_SHOWNA);
  plat::testing::PumpUntilIdle();
  EXPECT_TRUE(g_probe.hadDc);
  EXPECT_EQ(Screen(20, 20), kBlue);
  EXPECT_EQ(Screen(50, 50), kDesktopColour);
  DestroyWindow(top);
}

// Fills a rectangle of a DC with a colour.
void FillWith(HDC dc, const RECT& r, COLORREF colour) {
  HBRUSH brush = CreateSolidBrush(colour);
  FillRect(dc, &r, brush);
  DeleteObject(brush);
}

// A window's own DC draws into its top-level window's surface from the
// window's client origin, only where that window shows; its viewport origin
// and clip regions count from that origin, and ReleaseDC shows the pixels.
TEST_F(WindowSurface, AWindowDcDrawsWhereTheWindowShows) {
  HWND top = CreateWindowExA(0, "SurfaceRed", "top", WS_POPUP | WS_VISIBLE, 100, 100, 200, 150, nullptr, nullptr,
                             nullptr, nullptr);
  HWND child = CreateWindowExA(0, "SurfaceRed", "", WS_CHILD | WS_VISIBLE, 20, 30, 60, 40, top, nullptr, nullptr,
                               nullptr);
  HWND hanging = CreateWindowExA(0, "SurfaceRed", "", WS_CHILD | WS_VISIBLE, 170, 120, 60, 60, top, nullptr, nullptr,
                                 nullptr);
  HWND grandchild = CreateWindowExA(0, "SurfaceGreen", "", WS_CHILD | WS_VISIBLE, 40, 20, 10, 10, child, nullptr,
                                    nullptr, nullptr);
  ASSERT_NE(grandchild, nullptr);
  ASSERT_NE(hanging, nullptr);
  plat::testing::PumpUntilIdle();

  HDC dc = GetDC(child);
  ASSERT_NE(dc, nullptr);
  ASSERT_NE(dc, GetDC(nullptr));
  FillWith(dc, RECT{-3000, -3000, 3000, 3000}, RGB(0, 0, 255));
  POINT seen{-1, -1};
  ASSERT_TRUE(GetViewportOrgEx(dc, &seen));
  EXPECT_EQ(seen.x, 0);
  EXPECT_EQ(seen.y, 0);
  SetViewportOrgEx(dc, 0, 0, nullptr);
  SetViewportOrgEx(dc, 5, 6, nullptr);
  FillWith(dc, RECT{0, 0, 2, 2}, RGB(0, 255, 0));
  EXPECT_EQ(ReleaseDC(child, dc), 1);

  struct Point {
    int x, y;
    uint32_t want;
    const char* what;
  } points[] = {
      {120, 130, kBlue, "child's first pixel"},
      {179, 169, kBlue, "child's last pixel"},
      {119, 130, kRed, "left of the child"},
      {120, 129, kRed, "above the child"},
      {180, 150, kRed, "right of the child"},
      {125, 136, kGreen, "drawn at the viewport origin from the child's origin"},
      {127, 138, kBlue, "past that rectangle"},
      {165, 155, kGreen, "the grandchild keeps its pixels"},
  };
  for (const Point& p : points) EXPECT_EQ(Screen(p.x, p.y), p.want) << p.what;

  // A clip region in the window's coordinates; a child hanging over its
  // parent's edge draws only inside the parent.
  dc = GetDC(hanging);
  HRGN corner = CreateRectRgn(0, 0, 10, 10);
  SelectClipRgn(dc, corner);
  FillWith(dc, RECT{-3000, -3000, 3000, 3000}, RGB(0, 255, 0));
  HRGN back = CreateRectRgn(0, 0, 0, 0);
  EXPECT_EQ(GetClipRgn(dc, back), 1);
  RECT box{};
  GetRgnBox(back, &box);
  EXPECT_EQ(box.left, 0);
  EXPECT_EQ(box.bottom, 10);
  DeleteObject(back);
  SelectClipRgn(dc, nullptr);
  FillWith(dc, RECT{20, 20, 3000, 3000}, RGB(0, 0, 255));
  EXPECT_EQ(ReleaseDC(hanging, dc), 1);
  DeleteObject(corner);
  EXPECT_EQ(Screen(270, 220), kGreen);
  EXPECT_EQ(Screen(279, 229), kGreen);
  EXPECT_EQ(Screen(281, 229), kRed);
  EXPECT_EQ(Screen(299, 249), kBlue);
  EXPECT_EQ(Screen(300, 249), kDesktopColour);
  DestroyWindow(top);
}

// GetWindowDC starts at the window's own corner, frame included; GetDC at
// its client origin.
TEST_F(WindowSurface, AWholeWindowDcStartsAtTheWindowCorner) {
  HWND top = CreateWindowExA(0, "SurfaceRed", "framed", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 40, 50, 200, 150, nullptr,
                             nullptr, nullptr, nullptr);
  ASSERT_NE(top, nullptr);
  plat::testing::PumpUntilIdle();
  RECT window{};
  GetWindowRect(top, &window);
  POINT client{0, 0};
  ClientToScreen(top, &client);
  HDC dc = GetWindowDC(top);
  ASSERT_NE(dc, GetDC(nullptr));
  FillWith(dc, RECT{0, 0, 1, 1}, RGB(0, 255, 0));
  EXPECT_EQ(ReleaseDC(top, dc), 1);
  dc = GetDC(top);
  FillWith(dc, RECT{0, 0, 1, 1}, RGB(0, 0, 255));
  EXPECT_EQ(ReleaseDC(top, dc), 1);
  ASSERT_GT(client.y, window.top);  // the caption lies between
  EXPECT_EQ(Screen(window.left, window.top), kGreen);
  EXPECT_EQ(Screen(client.x, client.y), kBlue);
  DestroyWindow(top);
}

// A hidden window, or none, gets the screen DC, which draws nowhere and which
// ReleaseDC leaves alone; a DC that is not a window's is not released.
TEST_F(WindowSurface, AHiddenWindowsDcIsTheScreenDc) {
  HWND hidden = CreateWindowExA(0, "SurfaceRed", "hidden", WS_POPUP, 10, 10, 40, 40, nullptr, nullptr, nullptr,
                                nullptr);
  ASSERT_NE(hidden, nullptr);
  HDC screen = GetDC(nullptr);
  EXPECT_EQ(GetDC(hidden), screen);
  EXPECT_EQ(GetWindowDC(hidden), screen);
  FillWith(screen, RECT{0, 0, 100, 100}, RGB(0, 0, 255));
  EXPECT_EQ(ReleaseDC(hidden, screen), 1);
  EXPECT_EQ(GetObjectType(screen), static_cast<DWORD>(OBJ_DC));  // still the screen DC
  EXPECT_EQ(Screen(20, 20), kDesktopColour);
  HDC memory = CreateCompatibleDC(nullptr);
  EXPECT_EQ(ReleaseDC(hidden, memory), 0);
  DeleteDC(memory);
  DestroyWindow(hidden);
}

TEST_F(WindowSurface, AWindowRegionLimitsWhereTheWindowShowsPaintsAndTakesTheMouse) {
  // A red window at (100, 100), 200 x 150, limited to an L: the top-left
  // quarter and the whole bottom half.
  HWND top = CreateWindowExA(0, "SurfaceRed", "top", WS_POPUP | WS_VISIBLE, 100, 100, 200, 150, nullptr, nullptr,
                             nullptr, nullptr);
  ASSERT_NE(top, nullptr);
  HRGN shape = CreateRectRgn(0, 0, 100, 75);
  HRGN bottom = CreateRectRgn(0, 75, 200, 150);
  ASSERT_NE(CombineRgn(shape, shape, bottom, RGN_OR), RGN_ERROR);
  DeleteObject(bottom);
  ASSERT_NE(SetWindowRgn(top, shape, TRUE), 0);
  EXPECT_EQ(GetObjectType(shape), 0u) << "the window owns the region";
  plat::testing::PumpUntilIdle();

  HRGN copy = CreateRectRgn(0, 0, 0, 0);
  EXPECT_EQ(GetWindowRgn(top, copy), COMPLEXREGION);
  EXPECT_TRUE(PtInRegion(copy, 99, 74));
  EXPECT_FALSE(PtInRegion(copy, 100, 74));

  struct Point {
    int x, y;
    uint32_t pixel;
    bool hits;
    const char* what;
  } points[] = {
      {105, 105, kRed, true, "top-left quarter"},
      {199, 174, kRed, true, "last pixel of the top-left quarter"},
      {200, 174, kDesktopColour, false, "just right of the quarter"},
      {290, 110, kDesktopColour, false, "top-right quarter"},
      {290, 240, kRed, true, "bottom half"},
  };
  for (const Point& p : points) {
    EXPECT_EQ(Screen(p.x, p.y), p.pixel) << p.what;
    EXPECT_EQ(WindowFromPoint(POINT{p.x, p.y}) == top, p.hits) << p.what;
  }

  // A child with a region covers only its region: its parent paints and
  // takes the mouse in the rest of the child's rectangle.
  HWND child = CreateWindowExA(0, "SurfaceGreen", "", WS_CHILD | WS_VISIBLE, 20, 20, 50, 40, top, nullptr, nullptr,
                               nullptr);
  ASSERT_NE(child, nullptr);
  plat::testing::PumpUntilIdle();
  EXPECT_EQ(Screen(160, 130), kGreen);
  ASSERT_NE(SetWindowRgn(child, CreateRectRgn(0, 0, 25, 40), TRUE), 0);
  plat::testing::PumpUntilIdle();
  EXPECT_EQ(Screen(125, 130), kGreen);
  EXPECT_EQ(WindowFromPoint(POINT{125, 130}), child);
  EXPECT_EQ(Screen(160, 130), kRed);
  EXPECT_EQ(WindowFromPoint(POINT{160, 130}), top);

  // The child paints nothing outside its region even when asked to paint
  // all of its client area.
  InvalidateRect(child, nullptr, TRUE);
  plat::testing::PumpUntilIdle();
  EXPECT_EQ(Screen(160, 130), kRed);

  // Removing the region brings the whole window back.
  ASSERT_NE(SetWindowRgn(top, nullptr, TRUE), 0);
  plat::testing::PumpUntilIdle();
  EXPECT_EQ(GetWindowRgn(top, copy), RGN_ERROR);
  EXPECT_EQ(Screen(290, 110), kRed);
  EXPECT_EQ(WindowFromPoint(POINT{290, 110}), top);

  // A handle that is not a region is refused and changes nothing.
  HBRUSH brush = CreateSolidBrush(RGB(1, 2, 3));
  EXPECT_EQ(SetWindowRgn(top, reinterpret_cast<HRGN>(brush), TRUE), 0);
  EXPECT_EQ(GetWindowRgn(top, copy), RGN_ERROR);
  EXPECT_NE(GetObjectType(brush), 0u);
  DeleteObject(brush);
  DeleteObject(copy);
  DestroyWindow(top);
}

}  // namespace window_surface_test
