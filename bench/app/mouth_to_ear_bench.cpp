// Mouth-to-ear delay between two containers on loopback: container A (the
// telephone test application placing one call) calls container B (the same
// application answering), each with its own WAV endpoints stamped with the
// platform-clock time of their first sample. A's microphone is a 10 ms
// 1 kHz burst every 500 ms; each burst's onset in B's speaker file, against
// the time A's capture delivered it, is one delay. Reported: median and 95th
// percentile over a 30-second call, per codec, beside B's jitter-buffer
// delay (current and preferred) and expand rate and its audio device's render underruns (read from
// its diagnostics). Goal: PCMU median at most 60 ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "app/calls_run.h"
#include "jitter_watch.h"

using namespace appcalls;

namespace {

constexpr double kBurstPeriod = 0.5;  // seconds between bursts
constexpr int kTalkMs = 30000;

// "<ns> <rate>" of a stamp file; false when missing.
bool ReadStamp(const std::string& path, double* seconds, double* rate) {
  unsigned long long ns = 0;
  unsigned r = 0;
  if (std::sscanf(ReadFile(path).c_str(), "%llu %u", &ns, &r) != 2 || r == 0) return false;
  *seconds = static_cast<double>(ns) / 1e9;
  *rate = r;
  return true;
}

// The first channel of a WAV file as 16-bit samples at its own rate.
std::vector<int16_t> Samples(const std::string& wav) {
  const std::string raw = wav + ".raw";
  std::string out;
  if (!Run("sox " + wav + " -t raw -e signed -b 16 -c 1 " + raw + " remix 1", &out)) return {};
  const std::string bytes = ReadFile(raw);
  std::vector<int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

// Sample positions where a burst begins: the first sample above a tenth of
// full scale after at least 200 ms below it.
std::vector<size_t> Onsets(const std::vector<int16_t>& s, double rate) {
  std::vector<size_t> onsets;
  const size_t quiet = static_cast<size_t>(0.2 * rate);
  size_t lastLoud = 0;
  bool any = false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (std::abs(static_cast<int>(s[i])) < 3277) continue;
    if (!any || i - lastLoud >= quiet) onsets.push_back(i);
    any = true;
    lastLoud = i;
  }
  return onsets;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

void MouthToEar(benchmark::State& state, const std::string& codecs) {
  for (auto _ : state) {
    char folderA[] = "/tmp/qorhs-m2e-a-XXXXXX", folderB[] = "/tmp/qorhs-m2e-b-XXXXXX";
    if (!mkdtemp(folderA) || !mkdtemp(folderB)) {
      state.SkipWithError("no run folders");
      return;
    }
    CallsRunOptions ob;
    ob.folder = folderB;
    ob.mode = "answer";
    ob.baresips = false;
    ob.codecs = codecs;
    ob.stamps = true;
    ob.answerFocus = true;  // B plays the call
    ob.limitMs = kTalkMs + 60000;
    ob.environment["QORHS_DIAGNOSTICS"] = std::string(folderB) + "/diagnostics.txt";
    JitterWatch jitter(ob.environment["QORHS_DIAGNOSTICS"]);
    CallsRun b(ob);
    b.Prepare();
    CallsRunOptions oa;
    oa.folder = folderA;
    oa.mode = "bench";
    oa.baresips = false;
    oa.codecs = codecs;
    oa.benchTalkMs = kTalkMs;
    oa.stamps = true;
    oa.limitMs = kTalkMs + 60000;
    oa.target = "sip:alice@127.0.0.1:" + std::to_string(b.localPort());
    // 10 ms of 1 kHz at -6 dBFS, then 490 ms of silence, 60 times: 30 s.
    oa.micCommand = "synth 0.01 sine 1000 vol 0.5 pad 0 0.49 repeat 59";
    CallsRun a(oa);
    a.Prepare();
    b.StartPeers(false);
    a.StartPeers(false);
    b.StartApplication();
    if (!WaitFor([&] { return b.HasEvent("ready-answer") || !b.application()->Running(); }, 60000) ||
        !b.HasEvent("ready-answer")) {
      state.SkipWithError(("B did not get ready\n" + b.Diagnostics()).c_str());
      return;
    }
    a.StartApplication();
    const int code = a.WaitApplication(kTalkMs + 60000);
    jitter.Stop();
    b.StopAnswering();
    b.WaitApplication(30000);
    a.StopPeers();
    b.StopPeers();
    double a0 = 0, aRate = 0, b0 = 0, bRate = 0;
    if (code != 42 || !ReadStamp(a.dir() + "/mic.wav.start", &a0, &aRate) ||
        !ReadStamp(b.dir() + "/speaker.wav.start", &b0, &bRate)) {
      state.SkipWithError(("the call did not run or left no stamps\n" + a.Diagnostics() + b.Diagnostics()).c_str());
      return;
    }
    std::vector<double> delays;
    const std::vector<int16_t> speaker = Samples(b.dir() + "/speaker.wav");
    int peak = 0;
    for (int16_t v : speaker) peak = std::max(peak, std::abs(static_cast<int>(v)));
    for (size_t m : Onsets(speaker, bRate)) {
      const double heard = b0 + static_cast<double>(m) / bRate;
      // The burst it belongs to: the last one A's capture delivered before.
      const double since = heard - a0;
      if (since < 0) continue;
      delays.push_back(std::fmod(since, kBurstPeriod) * 1000.0);
    }
    if (delays.size() < 10) {
      state.SkipWithError(("too few bursts heard: " + std::to_string(delays.size()) + " in " +
                           std::to_string(speaker.size()) + " samples of B's speaker, peak " + std::to_string(peak) +
                           "\n" + b.EventText() + a.EventText())
                              .c_str());
      return;
    }
    state.counters["median_ms"] = Percentile(delays, 0.5);
    state.counters["p95_ms"] = Percentile(delays, 0.95);
    state.counters["bursts_heard"] = static_cast<double>(delays.size());
    const auto passes = jitter.Middle();
    state.counters["jbuf_current_ms"] = JitterWatch::MedianCurrentMs(passes);
    state.counters["jbuf_preferred_ms"] = JitterWatch::Mean(passes, [](const auto& p) { return p.preferredMs; });
    state.counters["jbuf_expand_pct"] = JitterWatch::Mean(passes, [](const auto& p) { return p.expandPct; });
    state.counters["render_underruns"] = static_cast<double>(jitter.RenderUnderruns());
  }
}

void BM_MouthToEarPCMU(benchmark::State& state) { MouthToEar(state, "PCMU,0,8000;telephone-event,101,8000"); }
void BM_MouthToEarG722(benchmark::State& state) { MouthToEar(state, "G722,9,16000;telephone-event,101,8000"); }
void BM_MouthToEarOpus(benchmark::State& state) { MouthToEar(state, "opus,120,48000;telephone-event,101,8000"); }
BENCHMARK(BM_MouthToEarPCMU)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_MouthToEarG722)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_MouthToEarOpus)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
