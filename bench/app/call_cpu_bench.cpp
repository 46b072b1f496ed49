// CPU time per second of an active G.711 call in the container (the
// telephone test application calling baresip) against baresip's for the
// same call, both read from /proc in one run: user plus system time over a
// window of the call after it settled. Goal: the container at most half of
// baresip's.
#include <benchmark/benchmark.h>

#include "app/calls_run.h"

using namespace appcalls;

namespace {

// The first child of a process (the peer that `timeout` runs); 0 when none.
pid_t ChildOf(pid_t pid) {
  const std::string text =
      ReadFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  return static_cast<pid_t>(std::atol(text.c_str()));
}

void BM_ActiveCallCpuAgainstBaresip(benchmark::State& state) {
  constexpr int kSettleMs = 2000;
  constexpr int kWindowMs = 8000;
  for (auto _ : state) {
    CallsRunOptions o;
    o.mode = "bench";
    o.benchTalkMs = kSettleMs + kWindowMs + 2000;
    CallsRun run(o);
    run.Prepare();
    run.StartPeers(false);
    run.StartApplication();
    if (!WaitFor([&] { return run.HasEvent("talking") || !run.application()->Running(); }, 30000) ||
        !run.HasEvent("talking")) {
      state.SkipWithError(("the call did not start\n" + run.Diagnostics()).c_str());
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
    const pid_t app = run.application()->pid();
    const pid_t peer = ChildOf(run.outgoingPeer()->pid());
    const auto start = std::chrono::steady_clock::now();
    const long app0 = CpuTicks(app), peer0 = CpuTicks(peer);
    std::this_thread::sleep_for(std::chrono::milliseconds(kWindowMs));
    const long app1 = CpuTicks(app), peer1 = CpuTicks(peer);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const int code = run.WaitApplication(30000);
    run.StopPeers();
    if (app0 < 0 || app1 < 0 || peer0 < 0 || peer1 < 0 || code != 42) {
      state.SkipWithError(("a process ended before the window closed\n" + run.Diagnostics()).c_str());
      return;
    }
    const double tick = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    const double appMs = static_cast<double>(app1 - app0) * tick / seconds;
    const double peerMs = static_cast<double>(peer1 - peer0) * tick / seconds;
    state.counters["qorhs_cpu_ms_per_s"] = appMs;
    state.counters["baresip_cpu_ms_per_s"] = peerMs;
    state.counters["qorhs_to_baresip"] = peerMs > 0 ? appMs / peerMs : 0;
  }
}
BENCHMARK(BM_ActiveCallCpuAgainstBaresip)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
