// A call over a poor network: the telephone test application calls a SIPp
// callee whose answer sends the call's media to a seeded UDP relay; the
// relay passes it on to SIPp, which echoes it back through the relay, which
// drops 10 % of the echoed datagrams and holds the rest 0-60 ms (so they
// overtake each other). The container's microphone is a 440 Hz tone; its
// speaker file, the tone after one poor pass, is judged in 20 ms windows
// over a 60-second call (and, for comparison, over a relay that impairs
// nothing, and with SIPp echoing straight back):
// the share of windows whose strongest frequency is 440 Hz within 2 Hz and
// the longest silent gap; beside them the jitter buffer's delay and rates
// from the container's diagnostics. (This kernel has no netem; the relay
// takes its place.)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>

#include "app/calls_run.h"
#include "jitter_watch.h"
#include "testing/tone_measure.h"

using namespace appcalls;

namespace {

constexpr int kTalkMs = 60000;
constexpr unsigned kSeed = 127;

std::vector<int16_t> MonoSamples(const std::string& wav, double* rate) {
  std::string out;
  if (!Run("soxi -r " + wav, &out)) return {};
  *rate = std::atof(out.c_str());
  const std::string raw = wav + ".raw";
  if (!Run("sox " + wav + " -t raw -e signed -b 16 -c 1 " + raw + " remix 1", &out)) return {};
  const std::string bytes = ReadFile(raw);
  std::vector<int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

void BM_PoorNetworkCall(benchmark::State& state) {
  const bool impaired = state.range(0) == 1;
  const bool relayed = state.range(0) != 2;
  for (auto _ : state) {
    char folder[] = "/tmp/qorhs-poornet-XXXXXX";
    if (!mkdtemp(folder)) {
      state.SkipWithError("no run folder");
      return;
    }
    const int uasPort = FreePortBlock(1);
    const int sippMedia = FreePortBlock(4, true);
    const int relayPort = FreePortBlock(2, true);
    CallsRunOptions o;
    o.folder = folder;
    o.mode = "bench";
    o.baresips = false;
    o.benchTalkMs = kTalkMs;
    o.limitMs = kTalkMs + 60000;
    o.codecs = "PCMU,0,8000";
    o.target = "sip:bob@127.0.0.1:" + std::to_string(uasPort);
    o.environment["QORHS_DIAGNOSTICS"] = std::string(folder) + "/diagnostics.txt";
    // SIPp returns the container's own tone, which echo cancellation rightly
    // takes for echo and removes from the microphone: processing is off, so
    // what is judged is the network path and the jitter buffer alone.
    o.environment["QORHS_AUDIO_PROCESSING"] = "off";
    JitterWatch jitter(o.environment["QORHS_DIAGNOSTICS"]);
    CallsRun run(o);
    run.Prepare();
    run.StartPeers(false);
    Process relay("timeout 200 python3 " + std::string(QORHS_SOURCE_DIR) + "/bench/app/poor_network_relay.py " +
                      std::to_string(relayPort) + " " + std::to_string(sippMedia) + " " + std::to_string(kSeed) +
                      " " + std::to_string(kTalkMs / 1000 + 30) + (impaired ? " back" : " none"),
                  run.dir(), run.dir() + "/relay.out");
    Process callee("timeout 200 sipp -sf " + std::string(QORHS_SOURCE_DIR) + "/tests/app/sipp/relay_uas.xml -t u1" +
                       " -i 127.0.0.1 -p " + std::to_string(uasPort) + " -mp " + std::to_string(sippMedia) +
                       " -rtp_echo -key relay_port " + std::to_string(relayed ? relayPort : sippMedia) +
                       " -m 1 -timeout 190s -timeout_error -trace_err -error_file " + run.dir() + "/callee.err",
                   run.dir(), run.dir() + "/callee.out");
    if (!WaitFor([&] { return !PortFree(uasPort, SOCK_DGRAM) && !PortFree(relayPort, SOCK_DGRAM); }, 10000)) {
      state.SkipWithError("the callee or the relay did not start");
      return;
    }
    run.StartApplication();
    const int code = run.WaitApplication(kTalkMs + 60000);
    jitter.Stop();
    const int calleeCode = callee.Wait(30000);
    relay.Stop();
    run.StopPeers();
    if (code != 42 || calleeCode != 0) {
      state.SkipWithError(("the call did not stay up (page " + std::to_string(code) + ", callee " +
                           std::to_string(calleeCode) + ")\n" + run.Diagnostics() + ReadFile(run.dir() + "/callee.err"))
                              .c_str());
      return;
    }
    double rate = 0;
    const std::vector<int16_t> heard = MonoSamples(run.dir() + "/speaker.wav", &rate);
    const size_t window = static_cast<size_t>(rate * 0.02);
    // The call's middle: two seconds in, one second before its end.
    const size_t from = static_cast<size_t>(rate * 2);
    const size_t to = heard.size() > static_cast<size_t>(rate) ? heard.size() - static_cast<size_t>(rate) : 0;
    if (rate <= 0 || window == 0 || to <= from + window * 100) {
      state.SkipWithError("too little was played");
      return;
    }
    int windows = 0, at440 = 0;
    for (size_t i = from; i + window <= to; i += window) {
      const std::vector<int16_t> w(heard.begin() + static_cast<std::ptrdiff_t>(i),
                                   heard.begin() + static_cast<std::ptrdiff_t>(i + window));
      ++windows;
      at440 += std::abs(qorhs::testing::StrongestFrequency(w, rate, 400, 480) - 440) <= 2;
    }
    size_t gap = 0, longest = 0;
    for (size_t i = from; i < to; ++i) {
      gap = std::abs(static_cast<int>(heard[i])) < 328 ? gap + 1 : 0;  // below -40 dBFS
      longest = std::max(longest, gap);
    }
    state.counters["windows_at_440_pct"] = 100.0 * at440 / windows;
    state.counters["longest_gap_ms"] = 1000.0 * static_cast<double>(longest) / rate;
    unsigned passed = 0, dropped = 0, reordered = 0;
    std::sscanf(relay.Output().c_str(), "relayed %u dropped %u reordered %u", &passed, &dropped, &reordered);
    // About half of what reached the relay came back from SIPp (the echo
    // of the other half); only that way loses datagrams.
    const double back = (passed + dropped) / 2.0;
    state.counters["loss_back_pct"] = back > 0 ? 100.0 * dropped / back : 0;
    state.counters["relay_reordered"] = reordered;
    const auto passes = jitter.Middle();
    state.counters["jbuf_current_ms"] = JitterWatch::MedianCurrentMs(passes);
    state.counters["jbuf_expand_pct"] = JitterWatch::Mean(passes, [](const auto& p) { return p.expandPct; });
    state.counters["jbuf_accelerate_pct"] = JitterWatch::Mean(passes, [](const auto& p) { return p.acceleratePct; });
    state.counters["jbuf_loss_pct"] = JitterWatch::Mean(passes, [](const auto& p) { return p.lossPct; });
  }
}
// relay 1: impaired; 0: passing everything at once; 2: no relay.
BENCHMARK(BM_PoorNetworkCall)
    ->ArgName("relay")
    ->Arg(1)
    ->Arg(0)
    ->Arg(2)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
