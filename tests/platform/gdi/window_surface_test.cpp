// Painting into window surfaces: BeginPaint's DC draws into the top-level
// window's surface at the window's client origin, only where that window
// shows, and what was painted reaches the display's composed screen.
#include <gtest/gtest.h>
#include <plat/display.h>
#include <plat/gdi.h>
#include <plat/testing/display.h>
#include <plat/testing/user.h>
#include <plat/user.h>

#include <memory>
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

}  // namespace window_surface_test
