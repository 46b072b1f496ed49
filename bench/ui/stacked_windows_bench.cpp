// One step of a leader drag with 10 movement followers, against the same 11
// SetWindowPos calls made directly (the goal: within 2x).
#include "ui/container_record.h"
#include "ui/stacked_windows.h"
#include "ui/window_records.h"

#include <plat/user.h>

#include <benchmark/benchmark.h>

#include <vector>

namespace {

constexpr int kFollowers = 10;

// A leader window and ten follower windows with their base and container records. Both benchmarks
// build the same windows and records, and only the linked flag decides whether the followers are
// attached to the leader, so the timings differ by the way the windows are moved.
struct Group {
  HWND leader = nullptr;
  SharedHandle<QORBASEWINDOW> leaderBase;
  std::vector<HWND> followers;
  std::vector<SharedHandle<QORBASECONTAINER>> containers;

  explicit Group(bool linked) {
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DefWindowProcA;
    wc.lpszClassName = "StackedBenchWindow";
    // A second Group finds the class already registered. That call then fails without effect, and
    // Make still creates its windows by class name.
    RegisterClassExA(&wc);
    leader = Make(100, 100);
    leaderBase = CreateBaseWindow(leader, "", "leader", 0);
    for (int i = 0; i < kFollowers; ++i) {
      // Followers are staggered by 10 pixels both ways, so follower 3 starts at (530, 130).
      HWND f = Make(500 + 10 * i, 100 + 10 * i);
      followers.push_back(f);
      SharedHandle<QORBASEWINDOW> base = CreateBaseWindow(f, "", "follower", 0);
      SharedHandle<QORBASECONTAINER> c(new QORBASECONTAINER);
      c->id = c.GetRegistryId();
      c->window = f;
      base->container = c;
      containers.push_back(c);
      if (linked) QORAddFollower(leaderBase.get(), kQORMovementFollowers, c, false);
    }
  }
  ~Group() {
    // The record handles are let go before the windows they refer to are destroyed.
    leaderBase.Release();
    containers.clear();
    for (HWND f : followers) DestroyWindow(f);
    DestroyWindow(leader);
  }
  static HWND Make(int x, int y) {
    return CreateWindowExA(0, "StackedBenchWindow", "", WS_POPUP | WS_VISIBLE, x, y, 100, 100, nullptr, nullptr,
                           nullptr, nullptr);
  }
};

void BM_LeaderDragStep(benchmark::State& state) {
  Group g(true);
  int step = 0;
  for (auto _ : state) {
    // Describes a proposed leader move. The masked step gives offsets 0 to 63, so x runs from 100
    // to 163 and then returns to 100. SWP_NOSIZE makes the zero width and height ignored.
    WINDOWPOS pos{g.leader, nullptr, 100 + (step & 63), 100, 0, 0, SWP_NOSIZE | SWP_NOZORDER};
    StackedWindowsLayout(&pos, g.leaderBase.get(), QORSTACK_MOVE);
    // Uses the position in pos after the layout call, because StackedWindowsLayout receives the
    // structure by pointer.
    SetWindowPos(g.leader, nullptr, pos.x, pos.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    ++step;
  }
}
BENCHMARK(BM_LeaderDragStep);

// The yardstick: the same offsets as the drag step, applied with ten follower calls and one leader
// call, without any linking.
void BM_ElevenDirectMoves(benchmark::State& state) {
  Group g(false);
  int step = 0;
  for (auto _ : state) {
    const int dx = step & 63;
    for (int i = 0; i < kFollowers; ++i)
      SetWindowPos(g.followers[static_cast<size_t>(i)], nullptr, 500 + 10 * i + dx, 100 + 10 * i, 0, 0,
                   SWP_NOSIZE | SWP_NOZORDER);
    SetWindowPos(g.leader, nullptr, 100 + dx, 100, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    ++step;
  }
}
BENCHMARK(BM_ElevenDirectMoves);

}  // namespace

