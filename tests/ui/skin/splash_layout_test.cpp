// A window's splash follows the window's size: laying the window's content
// out again stretches the cover over the new client area and centres the
// frame in it.
#include "ui/message_box_place.h"
#include "ui/skin/desktop_splash.h"
#include "ui/skin/skin_window_hooks.h"

#include "tests/testing/eventually.h"

#include <plat/gdi.h>
#include <plat/user.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {
namespace splash_layout_test {

// The host ends its splash before its children go (bounded wait), as the
// container window does. It draws nothing itself: only the splash thread
// paints here.
LRESULT LayoutHostProc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  if (m == WM_PAINT) {
    ValidateRect(w, nullptr);
    return 0;
  }
  if (m == WM_ERASEBKGND) return 1;
  if (m == WM_DESTROY) {
    HWND cover = GetDlgItem(w, kSplashCoverId);
    RemoveSplash(w);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (cover != nullptr && IsWindow(cover) && std::chrono::steady_clock::now() < end) {
      MSG msg;
      PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return DefWindowProcA(w, m, wp, lp);
}

TEST(SplashLayout, TheSplashFollowsTheWindowsNewSize) {
  QORInstallSkinWindowHooks();
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = LayoutHostProc;
  wc.lpszClassName = "QORHS Splash Layout Test";
  RegisterClassExA(&wc);
  HWND window = CreateWindowExA(0, "QORHS Splash Layout Test", "", WS_POPUP | WS_VISIBLE, 100, 100, 400, 300, nullptr,
                                nullptr, nullptr, nullptr);
  ASSERT_NE(window, nullptr);
  HDC screen = GetDC(nullptr);
  HBITMAP strip = CreateCompatibleBitmap(screen, 40, 160);
  ReleaseDC(nullptr, screen);
  SplashDescription splash;
  splash.frameWidth = 40;
  splash.frameHeight = 40;
  splash.image = strip;
  ASSERT_EQ(ShowSplashWindowWith(window, splash), 1);
  DeleteObject(strip);
  auto placed = [&](int width, int height, int x, int y) {
    HWND cover = GetDlgItem(window, kSplashCoverId);
    HWND image = cover != nullptr ? GetDlgItem(cover, kSplashImageId) : nullptr;
    if (image == nullptr) return false;
    RECT c{}, i{};
    GetWindowRect(cover, &c);
    GetWindowRect(image, &i);
    return c.right - c.left == width && c.bottom - c.top == height && i.left - c.left == x && i.top - c.top == y;
  };
  ASSERT_TRUE(qorhs::testing::Eventually([&] { return placed(400, 300, 180, 130); }));
  SetWindowPos(window, nullptr, 0, 0, 200, 100, SWP_NOMOVE | SWP_NOZORDER);
  EXPECT_FALSE(placed(200, 100, 80, 30));  // nothing follows by itself here
  LayoutContainerContent(window);
  EXPECT_TRUE(qorhs::testing::Eventually([&] { return placed(200, 100, 80, 30); }));
  DestroyWindow(window);
  EXPECT_TRUE(qorhs::testing::Eventually([] { return SplashThreadsRunning() == 0; }));
}

}  // namespace splash_layout_test
}  // namespace
