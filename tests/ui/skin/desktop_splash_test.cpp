// The splash overlay: its own thread makes the cover and image statics over
// a window and animates the frames while the window's thread does not pump;
// removing the splash ends that thread.
#include "ui/skin/desktop_splash.h"

#include "ui/desktop_motion.h"

#include "tests/testing/eventually.h"

#include <plat/clock.h>
#include <plat/gdi.h>
#include <plat/testing/clock.h>
#include <plat/thread.h>
#include <plat/user.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {
namespace desktop_splash_test {

// The host ends its splash at WM_DESTROY, before its children go, as the
// container window does: the statics belong to the splash thread, which
// destroys them itself (bounded wait, answering sent messages).
LRESULT SplashHostProc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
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

HWND HostWindow() {
  static const bool registered = [] {
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = SplashHostProc;
    wc.lpszClassName = "QORHS Splash Host Test";
    return RegisterClassExA(&wc) != 0;
  }();
  if (!registered) return nullptr;
  return CreateWindowExA(0, "QORHS Splash Host Test", "", WS_POPUP | WS_VISIBLE, 100, 100, 400, 300, nullptr, nullptr,
                         nullptr, nullptr);
}

// A strip of four 40 x 40 frames, one above the other.
HBITMAP Strip() {
  HDC screen = GetDC(nullptr);
  HBITMAP strip = CreateCompatibleBitmap(screen, 40, 160);
  ReleaseDC(nullptr, screen);
  return strip;
}

MotionRecord* RecordOf(HWND window) {
  HWND cover = GetDlgItem(window, kSplashCoverId);
  HWND image = cover != nullptr ? GetDlgItem(cover, kSplashImageId) : nullptr;
  auto* record = image != nullptr ? static_cast<MotionRecord*>(GetPropA(image, kMotionProperty)) : nullptr;
  return IsMotionRecord(record) ? record : nullptr;
}

TEST(Splash, AWindowWithoutContainerGetsNone) {
  HWND window = HostWindow();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(ShowSplashWindow(window), 0);
  EXPECT_EQ(GetDlgItem(window, kSplashCoverId), nullptr);
  EXPECT_EQ(GetPropA(window, "QORSPLASH"), nullptr);
  EXPECT_EQ(SplashThreadsRunning(), 0);
  // Nor does a splash without a readable image.
  SplashDescription none;
  EXPECT_EQ(ShowSplashWindowWith(window, none), 0);
  EXPECT_EQ(SplashThreadsRunning(), 0);
  DestroyWindow(window);
}

TEST(Splash, ItsThreadAnimatesTheStaticsWhileTheWindowsThreadIsBusy) {
  plat::testing::VirtualClock clock(5000);
  HWND window = HostWindow();
  ASSERT_NE(window, nullptr);
  HBITMAP strip = Strip();
  SplashDescription splash;
  splash.frameWidth = 40;
  splash.frameHeight = 40;
  splash.framesPerSecond = 10;
  splash.image = strip;
  ASSERT_EQ(ShowSplashWindowWith(window, splash), 1);
  DeleteObject(strip);  // the splash draws from its own copy
  EXPECT_EQ(GetPropA(window, "QORSPLASH"), reinterpret_cast<HANDLE>(1));
  // Laid out and animated once its frame timer runs.
  ASSERT_TRUE(qorhs::testing::Eventually([&] { return RecordOf(window) != nullptr && RecordOf(window)->frameTimer != 0; }));
  HWND cover = GetDlgItem(window, kSplashCoverId);
  HWND image = GetDlgItem(cover, kSplashImageId);
  EXPECT_NE(GetWindowThreadProcessId(cover, nullptr), GetCurrentThreadId());
  EXPECT_EQ(static_cast<DWORD>(GetWindowLongPtrA(cover, GWL_STYLE)), 0x56000000u);
  EXPECT_NE(GetWindowLongPtrA(image, GWL_EXSTYLE) & WS_EX_TOPMOST, 0);
  // The cover fills the client area; the frame is centred in it.
  RECT c{}, i{};
  GetWindowRect(cover, &c);
  GetWindowRect(image, &i);
  EXPECT_EQ(c.right - c.left, 400);
  EXPECT_EQ(c.bottom - c.top, 300);
  EXPECT_EQ(i.left - c.left, 180);
  EXPECT_EQ(i.top - c.top, 130);
  MotionRecord* record = RecordOf(window);
  EXPECT_EQ(record->frameCount, 4);
  EXPECT_EQ(record->interval, 100u);
  // This thread pumps nothing from here on; the frames still move, one
  // every 100 ms. Time moves while the splash thread waits for it.
  const DWORD start = GetTickCount();
  for (LONG expected : {1, 2, 3, 0}) {
    ASSERT_TRUE(qorhs::testing::StepUntil([&] { return record->currentFrame == expected; }, [&] {
      if (clock.Blocked() > 0) clock.Advance(10);
    })) << expected;
    // Seen within the frame's own 100 ms: the clock may step once more
    // before this thread looks.
    const DWORD due = static_cast<DWORD>(expected == 0 ? 400 : expected * 100);
    EXPECT_GE(GetTickCount() - start, due) << expected;
    EXPECT_LT(GetTickCount() - start, due + 100) << expected;
  }
  RemoveSplash(window);
  EXPECT_EQ(GetPropA(window, "QORSPLASH"), nullptr);
  EXPECT_TRUE(qorhs::testing::Eventually([] { return SplashThreadsRunning() == 0; }));
  EXPECT_EQ(GetDlgItem(window, kSplashCoverId), nullptr);
  DestroyWindow(window);
}

TEST(Splash, ASecondRequestOnlyMarksTheWindowAgain) {
  HWND window = HostWindow();
  ASSERT_NE(window, nullptr);
  HBITMAP strip = Strip();
  SplashDescription splash;
  splash.frameWidth = 40;
  splash.frameHeight = 40;
  splash.framesPerSecond = 5;
  splash.image = strip;
  ASSERT_EQ(ShowSplashWindowWith(window, splash), 1);
  ASSERT_TRUE(qorhs::testing::Eventually([&] { return GetDlgItem(window, kSplashCoverId) != nullptr; }));
  EXPECT_EQ(ShowSplashWindowWith(window, splash), 0);
  EXPECT_EQ(SplashThreadsRunning(), 1);
  RemoveSplash(window);
  EXPECT_TRUE(qorhs::testing::Eventually([] { return SplashThreadsRunning() == 0; }));
  DeleteObject(strip);
  DestroyWindow(window);
}

TEST(Splash, ItEndsWithTheWindow) {
  HWND window = HostWindow();
  ASSERT_NE(window, nullptr);
  HBITMAP strip = Strip();
  SplashDescription splash;
  splash.frameWidth = 40;
  splash.frameHeight = 40;
  splash.framesPerSecond = 25;
  splash.image = strip;
  ASSERT_EQ(ShowSplashWindowWith(window, splash), 1);
  ASSERT_TRUE(qorhs::testing::Eventually([&] { return RecordOf(window) != nullptr; }));
  DestroyWindow(window);
  EXPECT_TRUE(qorhs::testing::Eventually([] { return SplashThreadsRunning() == 0; }));
  DeleteObject(strip);
}

}  // namespace desktop_splash_test
}  // namespace
