// Resume from sleep: the detector tells a sleep by the boot-time clock
// gaining on the monotonic clock, and the broadcast reaches each top-level
// window once, not their children.
#include <gtest/gtest.h>
#include <plat/power.h>
#include <plat/user.h>

#include <thread>
#include <vector>

namespace {

TEST(ResumeDetector, TellsASleepByTheClocksGap) {
  constexpr uint64_t kS = 1000000000ull;
  struct Look {
    uint64_t boottime, monotonic;
    bool resumed;
  };
  // A machine up 100 s that slept 30 s before this program: the gap is 30 s
  // from the first look on and only its growth counts.
  const Look looks[] = {
      {130 * kS, 100 * kS, false},               // first look: starts
      {131 * kS, 101 * kS, false},               // a second later, awake
      {132 * kS + kS / 2, 102 * kS, false},      // half a second of drift
      {135 * kS + kS / 2, 103 * kS, false},      // exactly the threshold: no
      {146 * kS + kS / 2, 104 * kS, true},       // 10 s asleep
      {147 * kS + kS / 2, 105 * kS, false},      // once only
      {150 * kS + kS / 2 + 1, 106 * kS, true},   // just over 2 s asleep
      {150 * kS, 107 * kS, false},               // a gap that shrinks
  };
  plat::power::ResumeDetector detector;
  int i = 0;
  for (const Look& l : looks) {
    SCOPED_TRACE(i++);
    EXPECT_EQ(detector.Check(l.boottime, l.monotonic), l.resumed);
  }
}

std::vector<HWND> g_powerHeard;

LRESULT PowerProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_POWERBROADCAST && wParam == PBT_APMRESUMEAUTOMATIC && lParam == 0) g_powerHeard.push_back(hwnd);
  return DefWindowProcA(hwnd, msg, wParam, lParam);
}

TEST(ResumeBroadcast, ReachesEachTopLevelWindowOnce) {
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = PowerProc;
  wc.lpszClassName = "PowerBroadcastTestClass";
  RegisterClassExA(&wc);
  HWND a = CreateWindowExA(0, "PowerBroadcastTestClass", "", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  HWND b = CreateWindowExA(0, "PowerBroadcastTestClass", "", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  HWND child = CreateWindowExA(0, "PowerBroadcastTestClass", "", WS_CHILD, 0, 0, 5, 5, a, nullptr, nullptr, nullptr);
  ASSERT_TRUE(a && b && child);
  g_powerHeard.clear();
  // From another thread, as the watcher sends it: queued for the windows'
  // thread, which hears it while it pumps.
  std::thread([] { plat::power::BroadcastResume(); }).join();
  MSG m;
  while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&m);
  ASSERT_EQ(g_powerHeard.size(), 2u);
  EXPECT_NE(g_powerHeard[0], g_powerHeard[1]);
  for (HWND h : g_powerHeard) EXPECT_TRUE(h == a || h == b);
  DestroyWindow(child);
  DestroyWindow(a);
  DestroyWindow(b);
}

}  // namespace
