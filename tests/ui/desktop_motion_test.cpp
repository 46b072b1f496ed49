/*
 * Drives frame animations through their record: attaching to a window, stepping by timer,
 * stopping, delayed destruction and reference counting. A record starts with its creator's
 * reference, and attaching adds one held by a window property; the record is freed when the last
 * is released. Most tests run on a virtual clock, so a frame changes only after the clock is
 * advanced and the messages are pumped. The last tests share a record between threads, where the
 * thread that started the timer must also do the stopping and freeing.
 */
#include "ui/desktop_motion.h"

#include "core/wndtimer.h"
#include "tests/testing/eventually.h"

#include <gtest/gtest.h>
#include <plat/clock.h>
#include <plat/gdi.h>
#include <plat/testing/clock.h>
#include <plat/thread.h>
#include <plat/user.h>

#include <atomic>
#include <thread>
#include <vector>

namespace desktop_motion_test {

LRESULT PlainProc(HWND w, UINT m, WPARAM wp, LPARAM lp) { return DefWindowProcA(w, m, wp, lp); }

// Due timers do their work while messages are dispatched, so advancing the clock alone changes no
// frame on this thread.
void Pump() {
  MSG m;
  while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
}

// Made from the screen's device context to get its colour format; the context can go back at once
// because the bitmap does not depend on it.
HBITMAP Strip(int width, int height) {
  HDC screen = GetDC(nullptr);
  HBITMAP b = CreateCompatibleBitmap(screen, width, height);
  ReleaseDC(nullptr, screen);
  return b;
}

class Motion : public ::testing::Test {
 protected:
  void SetUp() override {
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = PlainProc;
    wc.lpszClassName = "MotionTestStatic";
    // Runs again for each test; a repeated registration fails harmlessly because the class already
    // exists, so the result is not checked.
    RegisterClassExA(&wc);
    image_ = CreateWindowExA(0, "MotionTestStatic", "", WS_POPUP, 0, 0, 100, 100, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(image_, nullptr);
  }
  void TearDown() override {
    DestroyWindow(image_);
    Pump();
  }
  // A 100 x 400 strip of 100-pixel frames, attached (references 2).
  MotionRecord* Attached(double fps, DWORD inverse) {
    // Two references must be given back by the test: MotionStop removes the window property with
    // its reference, and MotionRelease drops the creator's.
    MotionRecord* r = MotionCreate();
    r->imageStatic = image_;
    r->frameWidth = 100;
    r->frameHeight = 100;
    r->framesPerSecond = fps;
    r->inversePlay = inverse;
    r->image = Strip(100, 400);
    EXPECT_EQ(MotionAttachToStatic(r), 1);
    return r;
  }
  plat::testing::VirtualClock clock_{1000};
  HWND image_ = nullptr;
};

TEST_F(Motion, AttachingCountsTheFramesAndThePropertyHoldsAReference) {
  MotionRecord* r = Attached(10, 0);
  EXPECT_EQ(r->frameCount, 4);
  EXPECT_EQ(r->shownWidth, 100);
  EXPECT_EQ(r->shownHeight, 100);
  EXPECT_EQ(r->references.load(), 2);
  EXPECT_EQ(GetPropA(image_, kMotionProperty), r);
  // Takes the count from 2 to 1 by removing the property; the release below then returns the
  // remaining count, 0, and frees the record.
  MotionStop(r);
  EXPECT_EQ(GetPropA(image_, kMotionProperty), nullptr);
  EXPECT_EQ(r->references.load(), 1);
  EXPECT_EQ(MotionRelease(r), 0);
  EXPECT_FALSE(IsMotionRecord(r));
}

TEST_F(Motion, AttachingWithoutABitmapGivesTheCreatorsReferenceBack) {
  // No image is set, so attaching fails and uses up the creator's reference. The test must not
  // release the record afterwards.
  MotionRecord* r = MotionCreate();
  r->imageStatic = image_;
  r->frameHeight = 100;
  EXPECT_EQ(MotionAttachToStatic(r), 0);
  EXPECT_FALSE(IsMotionRecord(r));
  EXPECT_EQ(GetPropA(image_, kMotionProperty), nullptr);
}

// The interval is 1000 divided by the rate with the fraction cut off: 3 frames per second give 333
// ms.
struct StepCase {
  double fps;
  DWORD inverse;
  DWORD interval;
  std::vector<LONG> frames;  // after each interval
};

TEST_F(Motion, FrameTimerStepsThroughTheStripOnTheVirtualClock) {
  // All cases start at frame 0 of four. Forward play wraps from 3 to 0, and inverse play goes from
  // 0 straight to 3.
  const StepCase cases[] = {
      {10, 0, 100, {1, 2, 3, 0, 1}},
      {10, 1, 100, {3, 2, 1, 0, 3}},
      {3, 0, 333, {1, 2, 3, 0}},
  };
  for (const StepCase& c : cases) {
    SCOPED_TRACE(c.fps + c.inverse * 1000);
    MotionRecord* r = Attached(c.fps, c.inverse);
    r->lastTick = GetTickCount();
    ASSERT_EQ(MotionStartTimer(r), 1);
    EXPECT_EQ(r->interval, c.interval);
    EXPECT_EQ(MotionStartTimer(r), 0);  // one timer per record
    for (LONG expected : c.frames) {
      LONG before = r->currentFrame;
      // Stopping one millisecond short and then adding it pins the step to the exact interval: at
      // 10 frames per second nothing moves at 99 ms, and the frame changes at 100.
      clock_.Advance(c.interval - 1);
      Pump();
      EXPECT_EQ(r->currentFrame, before);  // not due yet
      clock_.Advance(1);
      Pump();
      EXPECT_EQ(r->currentFrame, expected);
    }
    MotionStop(r);
    MotionRelease(r);
    // No timer may survive a case, or it would disturb the next one.
    EXPECT_EQ(WindowTimerCount(), 0u);
  }
}

TEST_F(Motion, StopShowsTheStopFrameOrKeepsTheCurrentOne) {
  // Each row holds the stop frame and the frame expected after stopping. With 2 the animation
  // jumps there from frame 1; with -1 it stays on 1.
  const LONG stops[][2] = {{2, 2}, {-1, 1}};
  for (const auto& s : stops) {
    MotionRecord* r = Attached(10, 0);
    r->lastTick = GetTickCount();
    MotionStartTimer(r);
    clock_.Advance(100);
    Pump();
    ASSERT_EQ(r->currentFrame, 1);
    r->stopFrame = s[0];
    MotionStop(r);
    EXPECT_EQ(r->currentFrame, s[1]);
    EXPECT_EQ(r->frameTimer, 0u);
    // Five intervals pass, so a timer still running would show up as a changed frame.
    clock_.Advance(500);
    Pump();
    EXPECT_EQ(r->currentFrame, s[1]);
    MotionRelease(r);
  }
}

TEST_F(Motion, ScheduledDestroyReleasesAfterFiveSeconds) {
  MotionRecord* r = Attached(10, 0);
  MotionStartTimer(r);
  // Drops the property and its reference at once, from 2 to 1, and leaves the last one to a delay
  // timer. That is why the test never calls MotionRelease.
  MotionScheduleDestroy(r);
  EXPECT_EQ(GetPropA(image_, kMotionProperty), nullptr);
  EXPECT_EQ(r->references.load(), 1);
  clock_.Advance(kMotionDestroyDelayMs - 1);
  Pump();
  EXPECT_TRUE(IsMotionRecord(r));
  clock_.Advance(1);
  Pump();
  EXPECT_FALSE(IsMotionRecord(r));
  EXPECT_EQ(WindowTimerCount(), 0u);
}

TEST_F(Motion, ReleaseAtZeroDoesNothing) {
  MotionRecord* r = MotionCreate();
  // Forces the count to zero while the record is still alive: a further release must neither take
  // it below zero nor free the record. Setting it back to 1 lets the normal release clean up.
  r->references.store(0);
  EXPECT_EQ(MotionRelease(r), 0);
  EXPECT_TRUE(IsMotionRecord(r));
  EXPECT_EQ(r->references.load(), 0);
  r->references.store(1);
  MotionRelease(r);
  EXPECT_FALSE(IsMotionRecord(r));
  EXPECT_EQ(MotionRelease(r), 0);  // a freed record is not touched
}

// Logs the calls an animation makes to its behaviour. It lives on the test's stack, so AddRef and
// Release return a fixed 1 and control no lifetime.
struct FakeBehaviour : IDispatch {
  std::vector<DISPID> calls;
  std::vector<WORD> flags;
  int invalidated = 0;
  HRESULT QueryInterface(const IID&, void** out) override {
    *out = this;
    return S_OK;
  }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(const IID&, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID id, const IID&, LCID lcid, WORD f, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override {
    calls.push_back(id);
    flags.push_back(f);
    EXPECT_EQ(lcid, 1033u);
    EXPECT_EQ(params->cArgs, 0u);
    return S_OK;
  }
};

// The cast holds because these tests only ever put a FakeBehaviour in the holder.
void CountInvalidate(IDispatch* b) { static_cast<FakeBehaviour*>(b)->invalidated++; }

TEST_F(Motion, BehaviourAnimationStopsAtTheEndOrWraps) {
  for (DWORD stopOnLast : {1u, 0u}) {
    FakeBehaviour behaviour;
    MotionRecord* r = Attached(10, 0);
    r->stopOnLastFrame = stopOnLast;
    r->lastTick = GetTickCount();
    MotionHolder holder{&behaviour, r, CountInvalidate};
    ASSERT_EQ(MotionRestartFrameTimer(&holder), 1);
    // Four intervals over four frames: with the stop flag the frame ends at 3 and the behaviour
    // gets exactly one stop call; without it the frames run 1, 2, 3, 0 and no call is made.
    for (int i = 0; i < 4; ++i) {
      clock_.Advance(100);
      Pump();
    }
    EXPECT_EQ(behaviour.invalidated, 4);
    if (stopOnLast) {
      ASSERT_EQ(behaviour.calls, std::vector<DISPID>{kMotionStopDispid});
      EXPECT_EQ(behaviour.flags[0], DISPATCH_METHOD);
      EXPECT_EQ(r->currentFrame, 3);
    } else {
      EXPECT_TRUE(behaviour.calls.empty());
      EXPECT_EQ(r->currentFrame, 0);
    }
    // The holder's reference goes after the delay; the static's with the stop.
    MotionReleaseHolder(&holder);
    EXPECT_EQ(holder.record, nullptr);
    EXPECT_EQ(r->references.load(), 1);
    clock_.Advance(kMotionDestroyDelayMs);
    Pump();
    EXPECT_FALSE(IsMotionRecord(r));
    EXPECT_EQ(WindowTimerCount(), 0u);
  }
}

TEST(MotionThreads, ReferencesFromTwoThreadsFreeTheRecordOnce) {
  MotionRecord* r = MotionCreate();
  // The creator's reference is held throughout, so the count moves between 1 and 3 and no release
  // in the workers may return 0. A single zero would mean a lost update.
  std::atomic<int> zeros{0};
  auto work = [&] {
    for (int i = 0; i < 2000; ++i) {
      MotionAddRef(r);
      if (MotionRelease(r) == 0) zeros++;
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  EXPECT_EQ(zeros.load(), 0);
  EXPECT_EQ(r->references.load(), 1);
  EXPECT_EQ(MotionRelease(r), 0);
  EXPECT_FALSE(IsMotionRecord(r));
}

TEST(MotionThreads, StopAndLastReleaseFromAnotherThreadRunOnTheTimersThread) {
  plat::testing::VirtualClock clock(1000);
  std::atomic<MotionRecord*> shared{nullptr};
  std::atomic<DWORD> animator{0};
  std::thread t([&] {
    MotionRecord* r = MotionCreate();
    r->framesPerSecond = 10;
    // No bitmap or window is attached, so the frame count that attaching would work out is set by
    // hand, and no property holds a reference.
    r->frameCount = 4;
    MotionStartTimer(r);
    animator = GetCurrentThreadId();
    // Published last: once the test thread sees the pointer, the timer is running and the thread
    // id is stored.
    shared = r;
    MSG m;
    while (GetMessageA(&m, nullptr, 0, 0) > 0) DispatchMessageA(&m);
  });
  ASSERT_TRUE(qorhs::testing::Eventually([&] { return shared.load() != nullptr; }));
  MotionRecord* r = shared.load();
  // Raises the count to 2. The worker never releases its own reference, so this thread gives back
  // both at the end.
  MotionAddRef(r);
  // Called away from the timer's thread, so the stop takes effect only when that thread next runs
  // its timer; hence the clock is stepped until the state is 0.
  MotionStop(r);
  EXPECT_TRUE(qorhs::testing::StepUntil([&] { return r->timerState.load() == 0; }, [&] { clock.Advance(100); }));
  LONG frame = r->currentFrame;
  clock.Advance(300);
  EXPECT_EQ(r->currentFrame, frame);
  ASSERT_EQ(MotionStartTimer(r), 1);  // now this thread animates it
  EXPECT_EQ(MotionRelease(r), 1);
  // This thread started the timer last, so the final release frees the record right here, without
  // waiting for another thread.
  EXPECT_EQ(MotionRelease(r), 0);
  EXPECT_FALSE(IsMotionRecord(r));
  // WM_QUIT makes GetMessageA return 0, which ends the worker's loop so that the join can finish.
  PostThreadMessageA(animator.load(), WM_QUIT, 0, 0);
  t.join();
}

TEST(MotionThreads, LastReleaseElsewhereFreesOnTheTimersThread) {
  plat::testing::VirtualClock clock(1000);
  std::atomic<MotionRecord*> shared{nullptr};
  std::atomic<DWORD> animator{0};
  std::thread t([&] {
    MotionRecord* r = MotionCreate();
    r->framesPerSecond = 10;
    r->frameCount = 4;
    MotionStartTimer(r);
    animator = GetCurrentThreadId();
    shared = r;
    MSG m;
    while (GetMessageA(&m, nullptr, 0, 0) > 0) DispatchMessageA(&m);
  });
  ASSERT_TRUE(qorhs::testing::Eventually([&] { return shared.load() != nullptr; }));
  MotionRecord* r = shared.load();
  // The count reaches 0, but the timer belongs to the other thread, so freeing is left to it and
  // needs the clock to be stepped.
  EXPECT_EQ(MotionRelease(r), 0);
  // Still alive until its own thread's timer runs.
  EXPECT_TRUE(IsMotionRecord(r));
  EXPECT_TRUE(qorhs::testing::StepUntil([&] { return !IsMotionRecord(r); }, [&] { clock.Advance(100); }));
  PostThreadMessageA(animator.load(), WM_QUIT, 0, 0);
  t.join();
}

}  // namespace desktop_motion_test
