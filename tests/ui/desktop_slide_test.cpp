#include "ui/desktop_slide.h"

#include "tests/testing/eventually.h"

#include <gtest/gtest.h>
#include <plat/clock.h>
#include <plat/testing/clock.h>
#include <plat/testing/user.h>
#include <plat/user.h>

#include <atomic>
#include <functional>
#include <thread>

namespace desktop_slide_test {

LRESULT SlideProc(HWND w, UINT m, WPARAM wp, LPARAM lp) { return DefWindowProcA(w, m, wp, lp); }

HWND Popup(const RECT& r) {
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = SlideProc;
  wc.lpszClassName = "SlideTestWindow";
  RegisterClassExA(&wc);
  return CreateWindowExA(0, "SlideTestWindow", "", WS_POPUP | WS_VISIBLE, r.left, r.top, r.right - r.left,
                         r.bottom - r.top, nullptr, nullptr, nullptr, nullptr);
}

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
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(SlideTimeMs(small, c.to, c.duration, c.flags), c.ms);
  }
}

TEST(Slide, StepsInterpolateTowardsTheTarget) {
  const RECT from{0, 0, 100, 100}, to{200, 100, 400, 200};
  const RECT half = SlideRectAt(from, to, 50, 100);
  EXPECT_EQ(half.left, 100);
  EXPECT_EQ(half.top, 50);
  EXPECT_EQ(half.right - half.left, 150);
  EXPECT_EQ(half.bottom - half.top, 100);
  const RECT third = SlideRectAt(from, to, 1, 3);
  EXPECT_EQ(third.left, 66);  // 0 - 1 * (0 - 200) / 3, truncated
  const RECT end = SlideRectAt(from, to, 100, 100);
  EXPECT_EQ(end.left, 200);
  EXPECT_EQ(end.bottom, 200);
}

struct SlideRun {
  DWORD ticks = 0;
  RECT end{};
};

// Runs a slide of a window of its own on another thread (which owns the
// window), moving the virtual clock whenever it sleeps.
SlideRun RunSlide(plat::testing::VirtualClock& clock, const RECT& from, const RECT& to, DWORD flags,
                  const std::function<void(const RECT& now)>& onStep = nullptr) {
  std::atomic<bool> done{false};
  std::atomic<HWND> shared{nullptr};
  SlideRun run;
  std::thread t([&] {
    HWND window = Popup(from);
    shared = window;
    const DWORD start = GetTickCount();
    SlideWindowStep(window, window, nullptr, 1000, flags, from, to);
    run.ticks = GetTickCount() - start;
    GetWindowRect(window, &run.end);
    DestroyWindow(window);
    done = true;
  });
  EXPECT_TRUE(qorhs::testing::StepUntil([&] { return done.load(); }, [&] {
    if (clock.Blocked() == 0) return;
    HWND window = shared.load();
    if (onStep && window != nullptr) {
      RECT now{};
      GetWindowRect(window, &now);
      onStep(now);
    }
    clock.Advance(kSlideStepMs);
  }));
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
    LONG lastLeft = from.left;
    bool monotonic = true;
    const SlideRun run = RunSlide(clock, from, to, c.flags, [&](const RECT& now) {
      monotonic = monotonic && now.left >= lastLeft && now.right - now.left == 300;
      lastLeft = now.left;
    });
    // Steps are 10 ms apart: the slide ends at the first step past its time.
    EXPECT_GE(run.ticks, c.ms);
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
  plat::testing::MouseMove(150, 150);  // over the window where it starts
  int pausedSteps = 0;
  const SlideRun run = RunSlide(clock, from, to, kSlidePauseOnHover, [&](const RECT& now) {
    if (now.left == from.left && ++pausedSteps == 50) plat::testing::MouseMove(5, 1000);  // 500 ms later: away
  });
  EXPECT_GE(pausedSteps, 50);  // it stood still while the cursor was over it
  EXPECT_GE(run.ticks, 500u + 175u);
  EXPECT_EQ(run.end.left, to.left);
}

}  // namespace desktop_slide_test
