// Call rate of the telephone test application in answer mode: SIPp places
// calls (INVITE, 200, ACK, 200 ms, BYE; RTP echoed back by SIPp) at rising
// rates, four seconds of calls at each; reported is the highest rate at
// which every call succeeded, with the rates tried; then the same against
// baresip answering.
#include <benchmark/benchmark.h>

#include "answer_run.h"

using namespace appcalls;

namespace {

constexpr int kRates[] = {5, 10, 20, 40, 80, 160};
constexpr int kSecondsPerRate = 4;

// SIPp calls the port at each rate in turn until one fails; the highest
// rate that held goes to the counters.
void RisingRates(benchmark::State& state, const std::string& dir, int port) {
  const int sipPort = FreePortBlock(1);
  const int mediaPort = FreePortBlock(4, true);
  int best = 0;
  for (int rate : kRates) {
    const std::string name = dir + "/rate" + std::to_string(rate);
    Process sipp("timeout 120 sipp -sf " + std::string(QORHS_SOURCE_DIR) + "/tests/app/sipp/rate_uac.xml 127.0.0.1:" +
                     std::to_string(port) + " -t u1 -i 127.0.0.1 -p " + std::to_string(sipPort) + " -mp " +
                     std::to_string(mediaPort) + " -rtp_echo -d 200 -r " + std::to_string(rate) + " -m " +
                     std::to_string(rate * kSecondsPerRate) + " -timeout 100s -timeout_error" +
                     " -recv_timeout 10000 -trace_err -error_file " + name + ".err",
                 dir, name + ".out");
    const int code = sipp.Wait(120000);
    state.counters["ok_at_" + std::to_string(rate)] = code == 0 ? 1 : 0;
    if (code != 0) break;
    best = rate;
  }
  state.counters["highest_rate_per_s"] = best;
}

void BM_CallRate(benchmark::State& state) {
  for (auto _ : state) {
    std::unique_ptr<CallsRun> started = StartAnsweringRun(state, "rate", 600000);
    if (!started) return;
    CallsRun& run = *started;
    RisingRates(state, run.dir(), run.localPort());
    run.StopAnswering();
    run.WaitApplication(30000);
    run.StopPeers();
  }
}
BENCHMARK(BM_CallRate)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The same rates against baresip answering (answermode=auto, at most 32
// calls, PCMU).
void BM_CallRateBaresip(benchmark::State& state) {
  for (auto _ : state) {
    std::string dir;
    if (!MakeBaresipFolder(state, "rate-baresip", &dir)) return;
    const int port = FreePortBlock(1);
    std::unique_ptr<Process> baresip = StartBaresipAnswerer(state, dir, port, FreePortBlock(64, true), dir + "/mic.wav");
    if (!baresip) return;
    RisingRates(state, dir, port);
    baresip->Stop();
    std::filesystem::remove_all(dir);
  }
}
BENCHMARK(BM_CallRateBaresip)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
