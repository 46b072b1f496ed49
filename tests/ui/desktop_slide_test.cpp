/*
 * Checks the timing and step arithmetic of desktop slides, then runs whole slides against a
 * virtual clock. A slide runs on a worker thread that owns the window and blocks whenever it
 * sleeps, while a polling step sees the sleeper, lets the test look at the windows and moves the
 * clock on by one slide step. The threads share two atomics, the window handle and a done flag,
 * plus a result record that the test reads after the join. Elapsed times are therefore exact to
 * one step, and a slide that never sleeps measures 0 ms.
 */
#include "ui/desktop_slide.h"

#include "startup/skinrecord.h"
#include "ui/container_record.h"
#include "ui/window_framework.h"
#include "ui/window_records.h"

#include "tests/testing/eventually.h"

#include <gtest/gtest.h>
#include <plat/clock.h>
#include <plat/testing/clock.h>
#include <plat/testing/user.h>
#include <plat/dialog.h>
#include <plat/gdi.h>
#include <plat/user.h>

#include <atomic>
#include <mutex>
#include <functional>
#include <vector>
#include <thread>

namespace desktop_slide_test {

LRESULT SlideProc(HWND w, UINT m, WPARAM wp, LPARAM lp) { return DefWindowProcA(w, m, wp, lp); }

HWND Popup(const RECT& r) {
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = SlideProc;
  wc.lpszClassName = "SlideTestWindow";
  // Popup runs once per slide, so the class name is usually taken already. A repeated registration
  // fails and leaves the first one in place, which is why the result is not checked.
  RegisterClassExA(&wc);
  return CreateWindowExA(0, "SlideTestWindow", "", WS_POPUP | WS_VISIBLE, r.left, r.top, r.right - r.left,
                         r.bottom - r.top, nullptr, nullptr, nullptr, nullptr);
}

// From a width of 300, an unchanged width gives 175 ms, 300 more gives 300 ms and 1000 more gives
// 400 ms. kSlideLonger multiplies by 1.5 and truncates, so 175 becomes 262. The duration then acts
// as an upper limit: 600 is cut to 500 in the last row. With kSlideExactTime the duration is the
// time itself, and 0 stands for 1000.
TEST(Slide, TimeFollowsTheChangeOfWidthAndTheFlags) {
  const RECT small{0, 0, 300, 200}, moved{500, 400, 800, 600}, wide{0, 0, 600, 200}, huge{0, 0, 1300, 200};
  struct Case {
    RECT to;
    LONG duration;
    DWORD flags;
    DWORD ms;
  } cases[] = {
      {moved, 1000, 0, 175},  {moved, 1000, kSlideLonger, 262}, {moved, 100, 0, 100},
      {moved, 90, kSlideExactTime, 90}, {moved, 0, kSlideExactTime, 1000}, {wide, 1000, 0, 300},
      {huge, 1000, 0, 400},   {huge, 1000, kSlideLonger, 600}, {huge, 500, kSlideLonger, 500},
  };
  for (const Case& c : cases) {
    // The expected times differ in every row, so the traced number is enough to tell which row
    // failed.
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(SlideTimeMs(small, c.to, c.duration, c.flags), c.ms);
  }
}

TEST(Slide, StepsInterpolateTowardsTheTarget) {
  const RECT from{0, 0, 100, 100}, to{200, 100, 400, 200};
  // The last two arguments are the elapsed and the total time. Halfway, left goes from 0 to 100
  // and top from 0 to 50, while the width grows from 100 to 150 and the height stays 100. Position
  // and size are interpolated separately.
  const RECT half = SlideRectAt(from, to, 50, 100);
  EXPECT_EQ(half.left, 100);
  EXPECT_EQ(half.top, 50);
  EXPECT_EQ(half.right - half.left, 150);
  EXPECT_EQ(half.bottom - half.top, 100);
  const RECT third = SlideRectAt(from, to, 1, 3);
  EXPECT_EQ(third.left, 66);  // 0 - 1 * (0 - 200) / 3, truncated
  // At the full time the result must be the target exactly, with no rounding rest left over.
  const RECT end = SlideRectAt(from, to, 100, 100);
  EXPECT_EQ(end.left, 200);
  EXPECT_EQ(end.bottom, 200);
}

// What one direct slide left behind: the virtual milliseconds it took and the window rectangle,
// read before the window is destroyed.
struct SlideRun {
  DWORD ticks = 0;
  RECT end{};
};

// Runs a slide of a window of its own on another thread (which owns the
// window), moving the virtual clock whenever it sleeps.
SlideRun RunSlide(plat::testing::VirtualClock& clock, const RECT& from, const RECT& to, DWORD flags,
                  const std::function<void(const RECT& now)>& onStep = nullptr) {
  // Set as the worker's last action, after the result is filled in, so the polling loop cannot
  // stop while a slide still needs the clock.
  std::atomic<bool> done{false};
  // Null until the worker has created its window; the polling step has to check for that before
  // using it.
  std::atomic<HWND> shared{nullptr};
  SlideRun run;
  std::thread t([&] {
    HWND window = Popup(from);
    shared = window;
    const DWORD start = GetTickCount();
    // The limit of 1000 ms lies above the times these slides need, so the flags and the rectangles
    // decide the duration.
    SlideWindowStep(window, window, nullptr, 1000, flags, from, to);
    run.ticks = GetTickCount() - start;
    GetWindowRect(window, &run.end);
    DestroyWindow(window);
    done = true;
  });
  EXPECT_TRUE(qorhs::testing::StepUntil([&] { return done.load(); }, [&] {
    // Time moves only while a thread sleeps on the clock. Advancing it while the worker is still
    // computing would add time the slide never waited for, and the upper bounds on ticks would
    // fail.
    if (clock.Blocked() == 0) return;
    HWND window = shared.load();
    if (onStep && window != nullptr) {
      RECT now{};
      GetWindowRect(window, &now);
      // Called before the clock moves, so the callback sees the window where the last step left
      // it.
      onStep(now);
    }
    clock.Advance(kSlideStepMs);
  }));
  // The worker refers to locals of this function, so it must have ended before they go away. The
  // join also makes its writes to run visible here.
  t.join();
  return run;
}

TEST(Slide, EqualSizesTake175MsOr262WithTheLongerFlag) {
  plat::testing::VirtualClock clock(5000);
  const RECT from{100, 100, 400, 300}, to{900, 500, 1200, 700};
  const struct {
    DWORD flags, ms;
  } cases[] = {{0, 175}, {kSlideLonger, 262}};
  for (const auto& c : cases) {
    // Starts at the source position, so looks taken before the first movement still count as
    // monotonic.
    LONG lastLeft = from.left;
    bool monotonic = true;
    const SlideRun run = RunSlide(clock, from, to, c.flags, [&](const RECT& now) {
      // The window may stand still between two looks but must not move back, and its width has to
      // stay 300 throughout.
      monotonic = monotonic && now.left >= lastLeft && now.right - now.left == 300;
      lastLeft = now.left;
    });
    // Steps are 10 ms apart: the slide ends at the first step past its time.
    EXPECT_GE(run.ticks, c.ms);
    // In steps of 10 ms, 175 is passed at 180 and 262 at 270, both less than one step late.
    EXPECT_LT(run.ticks, c.ms + kSlideStepMs);
    EXPECT_TRUE(monotonic);
    EXPECT_EQ(run.end.left, to.left);
    EXPECT_EQ(run.end.top, to.top);
    EXPECT_EQ(run.end.right, to.right);
  }
}

TEST(Slide, HoveringPausesUntilTheCursorLeaves) {
  plat::testing::VirtualClock clock(5000);
  const RECT from{100, 100, 400, 300}, to{900, 100, 1200, 300};
  // The cursor has to be in place before the worker starts, or the slide could leave before it
  // notices any hovering.
  plat::testing::MouseMove(150, 150);  // over the window where it starts
  int pausedSteps = 0;
  const SlideRun run = RunSlide(clock, from, to, kSlidePauseOnHover, [&](const RECT& now) {
    // Counts looks at the unmoved window. The cursor leaves at exactly the 50th, so it is moved
    // once, to a point below both rectangles.
    if (now.left == from.left && ++pausedSteps == 50) plat::testing::MouseMove(5, 1000);  // 500 ms later: away
  });
  EXPECT_GE(pausedSteps, 50);  // it stood still while the cursor was over it
  // Time spent hovering is added to the 175 ms and does not use them up.
  EXPECT_GE(run.ticks, 500u + 175u);
  EXPECT_EQ(run.end.left, to.left);
}

// The colour (0xRRGGBB) of one pixel of a 32-bit bitmap.
DWORD PixelOf(HBITMAP bitmap, int x, int y, int width, int height) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  // A negative height asks for rows from the top down, so row y starts at y * width. With 32 bits
  // per pixel the rows need no padding.
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  std::vector<DWORD> pixels(static_cast<size_t>(width) * static_cast<size_t>(height));
  HDC screen = GetDC(nullptr);
  // GetDIBits requires that the bitmap is not selected into a device context, so callers must
  // deselect it first.
  GetDIBits(screen, bitmap, 0, static_cast<UINT>(height), pixels.data(), &info, DIB_RGB_COLORS);
  ReleaseDC(nullptr, screen);
  // Masks off the top byte, which is not part of the colour. The caller keeps x and y inside the
  // given size; nothing is checked here.
  return pixels[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)] & 0xFFFFFF;
}

// The proxy of a running slide (the only dialog of these tests), or null.
HWND FindProxy() { return FindWindowA(WC_DIALOGA, nullptr); }

// The outcome of a slide that may use a proxy. The two lists hold the messages the real window
// received, in order, and so reveal moves and hiding that the final state would not show.
struct ProxyRun {
  DWORD ticks = 0;
  RECT end{};
  bool visible = false;
  std::vector<LONG> movedTo;  // the real window's x at each WM_MOVE
  std::vector<bool> shown;    // its WM_SHOWWINDOW values
};

// Runs body(window) on a thread of its own that owns a popup at `from`
// (hidden unless visible), moving the virtual clock whenever it sleeps;
// onStep sees the proxy and the window at each step.
ProxyRun RunOnSlideThread(plat::testing::VirtualClock& clock, const RECT& from, bool visible,
                          const std::function<void(HWND window)>& body,
                          const std::function<void(HWND proxy, HWND window)>& onStep = nullptr) {
  std::atomic<bool> done{false};
  std::atomic<HWND> shared{nullptr};
  ProxyRun run;
  std::thread t([&] {
    HWND window = Popup(from);
    if (!visible) ShowWindow(window, SW_HIDE);
    // Attached after the initial hiding, so the lists contain what body caused and not the set-up.
    plat::testing::Spy spy(window);
    shared = window;
    const DWORD start = GetTickCount();
    body(window);
    run.ticks = GetTickCount() - start;
    GetWindowRect(window, &run.end);
    run.visible = IsWindowVisible(window) != FALSE;
    for (const auto& e : spy.Entries()) {
      // WM_MOVE packs x into the low word of lParam. Going through short keeps the sign: 0xFFF6
      // becomes -10, not 65526.
      if (e.message == WM_MOVE) run.movedTo.push_back(static_cast<short>(e.lParam & 0xFFFF));
      if (e.message == WM_SHOWWINDOW) run.shown.push_back(e.wParam != 0);
    }
    DestroyWindow(window);
    done = true;
  });
  EXPECT_TRUE(qorhs::testing::StepUntil([&] { return done.load(); }, [&] {
    if (clock.Blocked() == 0) return;
    // The proxy may be null here, before it is created or after it is gone, so the callbacks test
    // for it.
    if (onStep && shared.load() != nullptr) onStep(FindProxy(), shared.load());
    clock.Advance(kSlideStepMs);
  }));
  t.join();
  return run;
}

TEST(ProxySlide, AProxyWithTheSnapshotSlidesWhileTheWindowHides) {
  plat::testing::VirtualClock clock(5000);
  const RECT from{100, 100, 400, 300}, to{900, 100, 1200, 300};
  int steps = 0, hidden = 0, hinted = 0;
  const ProxyRun run = RunOnSlideThread(
      clock, from, true, [&](HWND w) { EXPECT_EQ(ShowSlideWindow(w, nullptr, to, 1000, 0), 0); },
      [&](HWND proxy, HWND window) {
        if (proxy == nullptr) return;
        ++steps;
        // Counts the steps at which the real window is hidden. Equality with steps at the end
        // means it was never seen together with the proxy.
        hidden += !IsWindowVisible(window);
        // The right edges differ and the bottoms agree: aligned right.
        hinted += GetPropA(proxy, "SSW_OPTIMIZEFORRIGHTLEFT") != nullptr && GetPropA(proxy, "BACKGROUNDBITMAP") != nullptr;
      });
  // Guards the two equalities below, which would also hold with no step at all. A slide of 175 ms
  // in 10 ms steps leaves plenty of room above 10.
  EXPECT_GT(steps, 10);
  EXPECT_EQ(hidden, steps);
  EXPECT_EQ(hinted, steps);
  EXPECT_GE(run.ticks, 175u);
  EXPECT_LT(run.ticks, 175u + kSlideStepMs);
  EXPECT_TRUE(run.visible);
  EXPECT_EQ(run.end.left, to.left);
  EXPECT_EQ(run.end.bottom, to.bottom);
  EXPECT_EQ(FindProxy(), nullptr);
}

// With source and target equal there is nothing to animate: the call still returns 0, but no
// sleep, move, show or hide message may occur.
TEST(ProxySlide, ASlideToTheOwnRectangleNeverHidesTheWindow) {
  plat::testing::VirtualClock clock(5000);
  const RECT here{100, 100, 400, 300};
  const ProxyRun run =
      RunOnSlideThread(clock, here, true, [&](HWND w) { EXPECT_EQ(ShowSlideWindow(w, nullptr, here, 1000, 0), 0); });
  EXPECT_EQ(run.ticks, 0u);
  EXPECT_TRUE(run.visible);
  EXPECT_TRUE(run.shown.empty());
  EXPECT_TRUE(run.movedTo.empty());
  EXPECT_EQ(FindProxy(), nullptr);
}

TEST(ProxySlide, SlideInFromRightOvershootsThenEndsOnePixelInsideTheCorner) {
  plat::testing::VirtualClock clock(5000);
  MONITORINFO info{};
  info.cbSize = sizeof info;
  // The expected positions below are computed from this record, so the test stops if it cannot be
  // read.
  ASSERT_TRUE(GetMonitorInfoA(MonitorFromWindow(nullptr, MONITOR_DEFAULTTOPRIMARY), &info));
  const LONG workWidth = info.rcWork.right - info.rcWork.left, workHeight = info.rcWork.bottom - info.rcWork.top;
  const ProxyRun run =
      RunOnSlideThread(clock, RECT{100, 100, 400, 300}, false, [](HWND w) { EXPECT_EQ(SlideInFromRight(w, 0), 1); });
  EXPECT_TRUE(run.visible);
  EXPECT_EQ(run.end.right, workWidth - 1);
  EXPECT_EQ(run.end.bottom, workHeight - 1);
  EXPECT_EQ(run.end.right - run.end.left, 300);
  EXPECT_EQ(run.end.bottom - run.end.top, 200);
  // Placed right of the monitor, rendered off-screen at its size, shown 10
  // pixels left of the corner, then in the corner.
  const LONG corner = workWidth - 1 - 300;
  // For a work area 1920 wide the corner is 1920 - 1 - 300 = 1619, and the window is first shown
  // at 1609. The whole list is compared, so an extra or missing move fails too.
  const std::vector<LONG> expected{info.rcMonitor.right, 2 * GetSystemMetrics(SM_CXVIRTUALSCREEN) + 50,
                                   corner - kSlideOvershoot, corner};
  EXPECT_EQ(run.movedTo, expected);
  // Two slides: 175 ms times 1.5, then 175 ms.
  EXPECT_GE(run.ticks, 262u + 175u);
  // Either slide may end up to one step late, hence two steps of tolerance: 270 + 180 = 450 ms
  // against a bound of 457.
  EXPECT_LT(run.ticks, 262u + 175u + 2 * kSlideStepMs);
}

TEST(ProxySlide, SlidesOutOfAHiddenWindowDoNothing) {
  plat::testing::VirtualClock clock(5000);
  const ProxyRun run = RunOnSlideThread(clock, RECT{100, 100, 400, 300}, false, [](HWND w) {
    // The slide-out functions return 1 for a hidden window as well, so the result does not tell
    // whether anything moved.
    EXPECT_EQ(SlideOutDown(0, w), 1);
    EXPECT_EQ(SlideOutRight(0, w), 1);
  });
  EXPECT_EQ(run.ticks, 0u);
  EXPECT_TRUE(run.movedTo.empty());
}

TEST(ProxySlide, SlideOutDownEndsBelowTheScreen) {
  plat::testing::VirtualClock clock(5000);
  const ProxyRun run =
      RunOnSlideThread(clock, RECT{100, 500, 400, 700}, true, [](HWND w) { EXPECT_EQ(SlideOutDown(0, w), 1); });
  // A top edge equal to the screen height puts the window on the first row below the screen.
  EXPECT_EQ(run.end.top, GetSystemMetrics(SM_CYSCREEN));
  EXPECT_EQ(run.end.left, 100);
  // The list records x alone, but a purely vertical move sends WM_MOVE too, so two moves give two
  // equal entries.
  const std::vector<LONG> expected{100, 100};  // up by 10, then down: x stays
  EXPECT_EQ(run.movedTo, expected);
}

TEST(ProxySlide, TheBackgroundBitmapIsAlignedByTheHints) {
  // A 100 x 20 bitmap, red on the left half and blue on the right, painted
  // into a 40 x 20 window: from the left, or from the right with the hint.
  HDC screen = GetDC(nullptr);
  HBITMAP picture = CreateCompatibleBitmap(screen, 100, 20);
  HDC paint = CreateCompatibleDC(screen);
  HGDIOBJ old = SelectObject(paint, picture);
  RECT left{0, 0, 50, 20}, right{50, 0, 100, 20};
  HBRUSH red = CreateSolidBrush(RGB(255, 0, 0)), blue = CreateSolidBrush(RGB(0, 0, 255));
  FillRect(paint, &left, red);
  FillRect(paint, &right, blue);
  // A bitmap can be selected into one device context at a time, so it is released here before the
  // fill has to draw from it.
  SelectObject(paint, old);
  HWND window = Popup(RECT{0, 0, 40, 20});
  ASSERT_NE(window, nullptr);
  SetPropA(window, "BACKGROUNDBITMAP", picture);
  HBITMAP target = CreateCompatibleBitmap(screen, 40, 20);
  old = SelectObject(paint, target);
  EXPECT_EQ(SkinFillBackgroundBitmap(window, paint), picture);
  SelectObject(paint, old);
  // Aligned left, the window shows picture columns 0 to 39, and even its last column is in the red
  // half.
  EXPECT_EQ(PixelOf(target, 39, 10, 40, 20), 0xFF0000u);
  old = SelectObject(paint, target);
  SetPropA(window, "SSW_OPTIMIZEFORRIGHTLEFT", picture);
  EXPECT_EQ(SkinFillBackgroundBitmap(window, paint), picture);
  SelectObject(paint, old);
  // Aligned right, the window shows columns 60 to 99, so its first column is already blue.
  EXPECT_EQ(PixelOf(target, 0, 10, 40, 20), 0x0000FFu);
  old = SelectObject(paint, target);
  // Properties have to be removed before their window is destroyed. Without the bitmap property
  // the fill reports null.
  RemovePropA(window, "SSW_OPTIMIZEFORRIGHTLEFT");
  RemovePropA(window, "BACKGROUNDBITMAP");
  EXPECT_EQ(SkinFillBackgroundBitmap(window, paint), nullptr);
  SelectObject(paint, old);
  DestroyWindow(window);
  DeleteObject(target);
  DeleteObject(picture);
  DeleteObject(red);
  DeleteObject(blue);
  DeleteDC(paint);
  ReleaseDC(nullptr, screen);
}

// The skin layer's region for a size: the whole rectangle (kept like the
// skin keeps its region: the last one made).
std::mutex g_regionLock;
// Owned by this test file. A returned handle stays valid until the next call of WholeRegion, which
// deletes it, so a caller must neither delete it nor keep it.
HRGN g_lastRegion = nullptr;
HRGN WholeRegion(QORBASESKIN*, LONG width, LONG height) {
  std::lock_guard<std::mutex> guard(g_regionLock);
  if (g_lastRegion != nullptr) DeleteObject(g_lastRegion);
  g_lastRegion = CreateRectRgn(0, 0, width, height);
  return g_lastRegion;
}

// A skinned window of a container slides to a content rectangle: the target
// grows by the skin's frame, and at every step the window's region is as
// large as the step.
TEST(ProxySlide, ContentRectangleGrowsByTheSkinFrameAndTheRegionFollowsEachStep) {
  plat::testing::VirtualClock clock(5000);
  // The hook is global, so the previous one is kept and put back once the slide thread has ended.
  const QORWindowRegionProc previous = QORSetWindowRegionProc(WholeRegion);
  const RECT from{100, 100, 400, 300}, content{600, 100, 1000, 400};
  // These are the thicknesses of the four sides, not a rectangle. The content of 400 x 300 grows
  // to 412 x 329, and the window ends at 595, 80, 1007, 409.
  const RECT frame{5, 20, 7, 9};
  int steps = 0, matching = 0;  // steps of a new size, and those with the region of that size
  const ProxyRun run = RunOnSlideThread(
      clock, from, true,
      [&](HWND w) {
        SharedHandle<QORBASECONTAINER> container(new QORBASECONTAINER);
        container->id = container.GetRegistryId();
        container->window = w;
        QORSetWindowContainer(w, container, false);
        SharedHandle<QORBASEWINDOW> base = CreateBaseWindow(w, "", "slide", 0);
        ASSERT_TRUE(base.HasObject());
        base->container = container;
        base->skin->framePresent = 1;
        base->skin->frame.work.area = frame;
        EXPECT_EQ(ShowSlideWindow(w, nullptr, content, 1000, kSlideContentRect), 0);
        // Undoes both registrations while the window still exists; the thread function destroys it
        // right after body returns.
        QORRemoveWindowContainer(w);
        RemoveWindowParam(w);
      },
      [&](HWND proxy, HWND window) {
        if (proxy == nullptr) return;
        RECT at{};
        GetWindowRect(proxy, &at);
        // Looks at the proxy in its starting size are left out, so that the comparison covers the
        // steps that changed the size.
        if (at.right - at.left == from.right - from.left && at.bottom - at.top == from.bottom - from.top) return;
        ++steps;
        // GetWindowRgn copies into an existing region, so an empty one is created first and
        // deleted after the comparison.
        HRGN region = CreateRectRgn(0, 0, 0, 0);
        RECT box{};
        if (GetWindowRgn(window, region) != RGN_ERROR && GetRgnBox(region, &box) != NULLREGION)
          matching += box.right - box.left == at.right - at.left && box.bottom - box.top == at.bottom - at.top;
        DeleteObject(region);
      });
  QORSetWindowRegionProc(previous);
  {
    std::lock_guard<std::mutex> guard(g_regionLock);
    if (g_lastRegion != nullptr) DeleteObject(g_lastRegion);
    // Cleared so that a later call of WholeRegion does not delete the same handle twice.
    g_lastRegion = nullptr;
  }
  EXPECT_GT(steps, 10);
  EXPECT_EQ(matching, steps);
  EXPECT_EQ(run.end.left, content.left - frame.left);
  EXPECT_EQ(run.end.top, content.top - frame.top);
  EXPECT_EQ(run.end.right, content.right + frame.right);
  EXPECT_EQ(run.end.bottom, content.bottom + frame.bottom);
}

}  // namespace desktop_slide_test
