// Calls per core: SIPp holds 1, 10 and 25 calls at once with the telephone
// test application in answer mode (no call takes the focus, so none is
// held), echoing the container's RTP back (-rtp_echo); then the same calls
// with baresip answering (answermode=auto, at most 32 calls, PCMU, reading
// the same microphone file; neither side processes the audio and both play
// to /dev/null, as in the equal-work call). Reported per count and answerer:
// its CPU time per second over an 8-second window of the running calls, per
// call, and the calls one processor would carry at that cost; for the
// container also its audio device's render underruns from the calls' start
// to their end (read from its diagnostics).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include "answer_run.h"
#include "jitter_watch.h"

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
// the CPU of `pid` over the window goes to the counters.
void HoldCalls(benchmark::State& state, const std::string& dir, int port, int calls,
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
    return;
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
    return;
  }
  const double tick = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  const double cpuMs = static_cast<double>(t1 - t0) * tick / seconds;
  state.counters["cpu_ms_per_s"] = cpuMs;
  state.counters["cpu_ms_per_s_per_call"] = cpuMs / calls;
  state.counters["calls_per_core"] = cpuMs > 0 ? 1000.0 * calls / cpuMs : 0;
}

void BM_CallsPerCore(benchmark::State& state) {
  const int calls = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::unique_ptr<CallsRun> started = StartAnsweringRun(state, "percore", 300000, true);
    if (!started) return;
    CallsRun& run = *started;
    JitterWatch watch(DiagnosticsFile(run.dir()));
    // The count before the calls, where the engine's device already runs.
    WaitFor([&] { return watch.RenderUnderruns() >= 0; }, 2000);
    const long first = std::max(0L, watch.RenderUnderruns());
    HoldCalls(
        state, run.dir(), run.localPort(), calls, [&] { return Answered(run.Events()) >= calls; },
        [&] { return run.application()->pid(); }, [&] { return run.EventText(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a pass after the calls
    watch.Stop();
    if (watch.RenderUnderruns() >= 0)
      state.counters["render_underruns"] = static_cast<double>(watch.RenderUnderruns() - first);
    run.StopAnswering();
    run.WaitApplication(30000);
    run.StopPeers();
    std::filesystem::remove(DiagnosticsFile(run.dir()));
  }
}
BENCHMARK(BM_CallsPerCore)->Arg(1)->Arg(10)->Arg(25)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_CallsPerCoreBaresip(benchmark::State& state) {
  const int calls = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::string dir;
    if (!MakeBaresipFolder(state, "percore-baresip", &dir)) return;
    const int port = FreePortBlock(1);
    std::unique_ptr<Process> baresip = StartBaresipAnswerer(state, dir, port, FreePortBlock(64, true), dir + "/mic.wav");
    if (!baresip) return;
    const pid_t pid = FirstChild(baresip->pid());
    // baresip's console shows each established call.
    auto established = [&] {
      const std::string log = baresip->Output();
      int n = 0;
      for (size_t at = log.find("Call established"); at != std::string::npos;
           at = log.find("Call established", at + 1))
        ++n;
      return n;
    };
    HoldCalls(
        state, dir, port, calls, [&] { return established() >= calls; }, [&] { return pid; },
        [&] { return baresip->Output(); });
    baresip->Stop();
    std::filesystem::remove_all(dir);
  }
}
BENCHMARK(BM_CallsPerCoreBaresip)->Arg(1)->Arg(10)->Arg(25)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
