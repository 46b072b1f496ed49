// A call's CPU time in the container against baresip's on equal work: the
// telephone test application calls baresip, both ends of the one call read
// the same mono 48 kHz WAV as microphone and write what they play to a file,
// PCMU in 20 ms packets with RTCP, no recording, each process on its own
// processor. Line one: no audio processing on either side (the container
// through QORHS_AUDIO_PROCESSING=off, baresip without speex_pp); line two:
// the container's usual processing beside baresip's speex_pp.
//
// Per process over a window of the running call: CPU time per second (user
// plus system, from /proc), wake-ups per second (context switches of all its
// threads) and their floor (what a thread of this program spends making as
// many timed wake-ups on the same processor). Five runs; the medians are
// the figures. Goals: the container at most 1.5x baresip's CPU, and at most
// 1.0x above each one's wake-up floor.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <ctime>

#include "app/calls_run.h"

using namespace appcalls;

namespace {

constexpr int kAppCpu = 6;   // processor of the container
constexpr int kPeerCpu = 7;  // processor of baresip

// The first child of a process (the peer that `timeout` runs); 0 when none.
pid_t ChildOf(pid_t pid) {
  const std::string text =
      ReadFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  return static_cast<pid_t>(std::atol(text.c_str()));
}

// Context switches of every thread of a process, voluntary and not; -1 when
// the process is gone.
long Switches(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  long total = 0;
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    for (const std::string& line : Lines(ReadFile(task.path().string() + "/status")))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        total += std::atol(line.substr(line.find(':') + 1).c_str());
  }
  return error ? -1 : total;
}

// CPU milliseconds per second that a thread of this program spends making
// `rate` timed wake-ups a second on processor `cpu`, over `ms`.
double WakeFloor(double rate, int cpu, int ms) {
  if (rate <= 0) return 0;
  double result = 0;
  std::thread t([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
    const auto period = std::chrono::nanoseconds(static_cast<long long>(1e9 / rate));
    timespec c0{}, c1{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
    const auto start = std::chrono::steady_clock::now();
    auto next = start;
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(ms)) {
      next += period;
      std::this_thread::sleep_until(next);
    }
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpuMs = static_cast<double>(c1.tv_sec - c0.tv_sec) * 1e3 +
                         static_cast<double>(c1.tv_nsec - c0.tv_nsec) / 1e6;
    result = cpuMs / seconds;
  });
  t.join();
  return result;
}

void EqualWorkCall(benchmark::State& state, bool processing) {
  constexpr int kSettleMs = 2000;
  constexpr int kWindowMs = 8000;
  for (auto _ : state) {
    char tmpl[] = "/tmp/qorhs-callcpu-XXXXXX";
    if (!mkdtemp(tmpl)) {
      state.SkipWithError("no run folder");
      return;
    }
    CallsRunOptions o;
    o.folder = tmpl;
    o.mode = "bench";
    o.benchTalkMs = kSettleMs + kWindowMs + 2000;
    o.wrapper = "taskset -c " + std::to_string(kAppCpu);
    o.peerWrapper = "taskset -c " + std::to_string(kPeerCpu);
    o.peerSource = o.folder + "/mic.wav";
    o.peerRecord = false;
    o.peerChannels = 1;
    if (processing)
      o.peerConfig = "module speex_pp.so\n";
    else
      o.environment["QORHS_AUDIO_PROCESSING"] = "off";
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
    const long appSw0 = Switches(app), peerSw0 = Switches(peer);
    std::this_thread::sleep_for(std::chrono::milliseconds(kWindowMs));
    const long app1 = CpuTicks(app), peer1 = CpuTicks(peer);
    const long appSw1 = Switches(app), peerSw1 = Switches(peer);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const int code = run.WaitApplication(30000);
    run.StopPeers();
    if (app0 < 0 || app1 < 0 || peer0 < 0 || peer1 < 0 || appSw0 < 0 || appSw1 < 0 || peerSw0 < 0 ||
        peerSw1 < 0 || code != 42) {
      state.SkipWithError(("a process ended before the window closed\n" + run.Diagnostics()).c_str());
      return;
    }
    const double tick = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    const double appMs = static_cast<double>(app1 - app0) * tick / seconds;
    const double peerMs = static_cast<double>(peer1 - peer0) * tick / seconds;
    const double appWakes = static_cast<double>(appSw1 - appSw0) / seconds;
    const double peerWakes = static_cast<double>(peerSw1 - peerSw0) / seconds;
    const double appFloor = WakeFloor(appWakes, kAppCpu, 3000);
    const double peerFloor = WakeFloor(peerWakes, kPeerCpu, 3000);
    state.counters["qorhs_cpu_ms_per_s"] = appMs;
    state.counters["baresip_cpu_ms_per_s"] = peerMs;
    state.counters["qorhs_to_baresip"] = peerMs > 0 ? appMs / peerMs : 0;
    state.counters["qorhs_wakeups_per_s"] = appWakes;
    state.counters["baresip_wakeups_per_s"] = peerWakes;
    state.counters["qorhs_floor_ms_per_s"] = appFloor;
    state.counters["baresip_floor_ms_per_s"] = peerFloor;
    state.counters["above_floor_ratio"] = peerMs - peerFloor > 0 ? (appMs - appFloor) / (peerMs - peerFloor) : 0;
  }
}
void BM_EqualWorkCallNoProcessing(benchmark::State& state) { EqualWorkCall(state, false); }
void BM_EqualWorkCallWithProcessing(benchmark::State& state) { EqualWorkCall(state, true); }
BENCHMARK(BM_EqualWorkCallNoProcessing)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(BM_EqualWorkCallWithProcessing)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
