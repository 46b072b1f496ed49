// Both audio taps of ten calls (a three-member conference among them) on
// 10 ms blocks at 48 kHz stereo; "worst_block_us" is the longest time one
// tap took for one block (preemption included), "p999_block_us" the 99.9th
// percentile.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "sip/sip_destroy.h"
#include "sip/sip_events.h"
#include "sip/sip_session.h"
#include "sip/sip_transaction.h"

namespace {

struct Sink : SIPScriptTarget {
  LONG InvokeEvent(const char*, const SIPEventArgs&, DWORD) override { return 0; }
};

void BM_MediaTaps(benchmark::State& state) {
  auto sink = std::make_shared<Sink>();
  SIPHandle root = SIPNewTransaction(SIPHandle());
  root->settings.container = sink;
  std::vector<SIPHandle> calls;
  for (int i = 0; i < 10; ++i) {
    SIPHandle c = SIPNewTransactionBasedOn(root, SIPHandle(), SIPHandle());
    c->call.conference = i < 3;
    c->call.focus = i == 3;
    QORVERegister(c, true);
    calls.push_back(c);
  }
  QORVEUpdateActivity(calls[0]);
  std::vector<int16_t> block(960);
  double worst = 0;
  std::vector<double> times;
  for (auto _ : state) {
    for (int side : {0, 2}) {
      for (const SIPHandle& c : calls) {
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<int16_t>(i * 37);
        const auto t0 = std::chrono::steady_clock::now();
        SIPFeedAudioTaps(&c->call, side, block.data(), 480, 48000, true);
        const auto t1 = std::chrono::steady_clock::now();
        const double us = std::chrono::duration<double, std::micro>(t1 - t0).count();
        worst = std::max(worst, us);
        times.push_back(us);
        benchmark::DoNotOptimize(block.data());
      }
    }
  }
  state.counters["worst_block_us"] = worst;
  if (!times.empty()) {
    std::sort(times.begin(), times.end());
    state.counters["p999_block_us"] = times[times.size() * 999 / 1000];
  }
  for (const SIPHandle& c : calls) {
    QORVERegister(c, false);
    SIPDestroyTransaction(c);
  }
  root->settings.container.reset();
  SIPDestroyTransaction(root);
}
BENCHMARK(BM_MediaTaps)->Unit(benchmark::kMicrosecond);

}  // namespace
