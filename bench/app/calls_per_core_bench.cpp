// Calls per core: SIPp holds 1, 10 and 25 calls at once with the telephone
// test application in answer mode (no call takes the focus, so none is
// held), echoing the container's RTP back (-rtp_echo); then the same calls
// with baresip answering (answermode=auto, at most 32 calls, PCMU, reading
// the same microphone file; neither side processes the audio and both play
// to /dev/null, as in the equal-work call). Reported per count and answerer:
// its CPU time per second over an 8-second window of the running calls, per
// call, and the calls one processor would carry at that cost; for the
// container also its audio device's render underruns from the calls' start
// to their end (read from its diagnostics). At 25 calls the two also run
// alternately five times, for the ratio of their median CPU, and the
// container runs once more beside a probe of the machine's late wakes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "answer_run.h"
#include "jitter_watch.h"
#include "late_wake_probe.h"

using namespace appcalls;

namespace {

constexpr int kSettleMs = 2000;
constexpr int kWindowMs = 8000;

int Answered(const std::vector<std::string>& events) {
  int n = 0;
  for (const std::string& e : events)
    if (e.rfind("answered ", 0) == 0) n = std::atoi(e.c_str() + 9);
  return n;
}

// The first child of a process (what `timeout` runs); 0 when none.
pid_t FirstChild(pid_t pid) {
  const std::string text =
      ReadFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  return static_cast<pid_t>(std::atol(text.c_str()));
}

// SIPp places `calls` calls to the port, which `answered` says are all up;
// returns the CPU of `pid` over the window in ms per second, or -1 with the
// benchmark skipped and the reason.
double HoldCalls(benchmark::State& state, const std::string& dir, int port, int calls,
               const std::function<bool()>& answered, const std::function<pid_t()>& pid,
               const std::function<std::string()>& why) {
  const int sipPort = FreePortBlock(1);
  const int mediaPort = FreePortBlock(4, true);
  const int holdMs = kSettleMs + kWindowMs + 10000;
  Process sipp("timeout 120 sipp -sf " + std::string(QORHS_SOURCE_DIR) + "/tests/app/sipp/rate_uac.xml 127.0.0.1:" +
                   std::to_string(port) + " -t u1 -i 127.0.0.1 -p " + std::to_string(sipPort) + " -mp " +
                   std::to_string(mediaPort) + " -rtp_echo -d " + std::to_string(holdMs) + " -r 20 -m " +
                   std::to_string(calls) + " -l " + std::to_string(calls) + " -timeout 100s -timeout_error" +
                   " -trace_err -error_file " + dir + "/sipp-calls.err",
               dir, dir + "/sipp-calls.out");
  if (!WaitFor([&] { return answered() || !sipp.Running(); }, 30000) || !answered()) {
    state.SkipWithError(("the calls were not all answered\n" + why()).c_str());
    return -1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
  const pid_t measured = pid();
  const auto start = std::chrono::steady_clock::now();
  const long t0 = CpuTicks(measured);
  std::this_thread::sleep_for(std::chrono::milliseconds(kWindowMs));
  const long t1 = CpuTicks(measured);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const int code = sipp.Wait(60000);
  if (t0 < 0 || t1 < 0 || code != 0) {
    state.SkipWithError(("the calls did not hold through the window (sipp " + std::to_string(code) + ")\n" +
                         ReadFile(dir + "/sipp-calls.err"))
                            .c_str());
    return -1;
  }
  const double tick = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  return static_cast<double>(t1 - t0) * tick / seconds;
}

void CountCpu(benchmark::State& state, int calls, double cpuMs) {
  state.counters["cpu_ms_per_s"] = cpuMs;
  state.counters["cpu_ms_per_s_per_call"] = cpuMs / calls;
  state.counters["calls_per_core"] = cpuMs > 0 ? 1000.0 * calls / cpuMs : 0;
}

// One run of the container answering: its CPU (ms per second, -1 when the
// run failed) and its render underruns from the calls' start to their end
// (-1 when its diagnostics had none).
struct OursResult {
  double cpuMs = -1;
  long underruns = -1;
};

OursResult RunOurs(benchmark::State& state, int calls) {
  OursResult result;
  std::unique_ptr<CallsRun> started = StartAnsweringRun(state, "percore", 300000, true);
  if (!started) return result;
  CallsRun& run = *started;
  JitterWatch watch(DiagnosticsFile(run.dir()));
  // The count before the calls, where the engine's device already runs.
  WaitFor([&] { return watch.RenderUnderruns() >= 0; }, 2000);
  const long first = std::max(0L, watch.RenderUnderruns());
  result.cpuMs = HoldCalls(
      state, run.dir(), run.localPort(), calls, [&] { return Answered(run.Events()) >= calls; },
      [&] { return run.application()->pid(); }, [&] { return run.EventText(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a pass after the calls
  watch.Stop();
  if (watch.RenderUnderruns() >= 0) result.underruns = watch.RenderUnderruns() - first;
  run.StopAnswering();
  run.WaitApplication(30000);
  run.StopPeers();
  std::filesystem::remove(DiagnosticsFile(run.dir()));
  return result;
}

// One run of baresip answering: its CPU in ms per second, -1 when the run
// failed.
double RunBaresip(benchmark::State& state, int calls) {
  std::string dir;
  if (!MakeBaresipFolder(state, "percore-baresip", &dir)) return -1;
  const int port = FreePortBlock(1);
  std::unique_ptr<Process> baresip = StartBaresipAnswerer(state, dir, port, FreePortBlock(64, true), dir + "/mic.wav");
  if (!baresip) return -1;
  const pid_t pid = FirstChild(baresip->pid());
  // baresip's console shows each established call.
  auto established = [&] {
    const std::string log = baresip->Output();
    int n = 0;
    for (size_t at = log.find("Call established"); at != std::string::npos; at = log.find("Call established", at + 1))
      ++n;
    return n;
  };
  const double cpuMs = HoldCalls(
      state, dir, port, calls, [&] { return established() >= calls; }, [&] { return pid; },
      [&] { return baresip->Output(); });
  baresip->Stop();
  std::filesystem::remove_all(dir);
  return cpuMs;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void BM_CallsPerCore(benchmark::State& state) {
  const int calls = static_cast<int>(state.range(0));
  for (auto _ : state) {
    const OursResult r = RunOurs(state, calls);
    if (r.cpuMs < 0) return;
    CountCpu(state, calls, r.cpuMs);
    if (r.underruns >= 0) state.counters["render_underruns"] = static_cast<double>(r.underruns);
  }
}
BENCHMARK(BM_CallsPerCore)->Arg(1)->Arg(10)->Arg(25)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_CallsPerCoreBaresip(benchmark::State& state) {
  const int calls = static_cast<int>(state.range(0));
  for (auto _ : state) {
    const double cpuMs = RunBaresip(state, calls);
    if (cpuMs < 0) return;
    CountCpu(state, calls, cpuMs);
  }
}
BENCHMARK(BM_CallsPerCoreBaresip)->Arg(1)->Arg(10)->Arg(25)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The container's render underruns beside the machine's late wakes over the
// same run: a probe thread on each processor counts its wakes that came more
// than a render period late. Underruns beside late wakes of the probe point
// to the machine's stalls rather than the container's work.
void BM_RenderUnderrunsBesideLateWakes(benchmark::State& state) {
  const int calls = static_cast<int>(state.range(0));
  for (auto _ : state) {
    LateWakeProbe probe;
    const OursResult r = RunOurs(state, calls);
    probe.Stop();
    if (r.cpuMs < 0) return;
    if (r.underruns >= 0) state.counters["render_underruns"] = static_cast<double>(r.underruns);
    state.counters["machine_late_wakes"] = static_cast<double>(probe.LateWakes());
    state.counters["machine_worst_late_ms"] = probe.WorstMs();
  }
}
BENCHMARK(BM_RenderUnderrunsBesideLateWakes)->Arg(25)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The two answerers alternated five times at one count, as the machine's
// speed drifts between runs minutes apart: the median CPU of each, their
// ratio (the container's over baresip's), the highest single-pair ratio
// and the container's render underruns over all its runs.
void BM_CallsPerCoreAgainstBaresip(benchmark::State& state) {
  constexpr int kPairs = 5;
  const int calls = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::vector<double> ours, theirs;
    double worst = 0;
    long underruns = 0;
    for (int i = 0; i < kPairs; ++i) {
      const OursResult r = RunOurs(state, calls);
      if (r.cpuMs < 0) return;
      const double b = RunBaresip(state, calls);
      if (b <= 0) return;
      ours.push_back(r.cpuMs);
      theirs.push_back(b);
      worst = std::max(worst, r.cpuMs / b);
      underruns += std::max(0L, r.underruns);
    }
    state.counters["cpu_ms_per_s"] = Median(ours);
    state.counters["baresip_cpu_ms_per_s"] = Median(theirs);
    state.counters["cpu_ratio"] = Median(ours) / Median(theirs);
    state.counters["highest_pair_ratio"] = worst;
    state.counters["render_underruns"] = static_cast<double>(underruns);
  }
}
BENCHMARK(BM_CallsPerCoreAgainstBaresip)->Arg(25)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
