// Both audio taps of ten calls (a three-member conference among them, a
// 16 kHz sound played into one member, and one call writing a protected
// recording to disk) on 10 ms blocks at 48 kHz stereo.
// "worst_block_us" is the longest wall time one tap took for one block
// (preemption on a shared machine included), "p999_block_us" and
// "p9999_block_us" the 99.9th and 99.99th percentiles, "over_100us" the
// share of blocks that took longer than 100 us.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sip/sip_destroy.h"
#include "sip/sip_events.h"
#include "sip/sip_recording.h"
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
  // A protected recording of one call, written straight to its file.
  static int run = 0;
  const std::string recording = (std::filesystem::temp_directory_path() /
                                 ("qorhs-media-taps-bench-" + std::to_string(reinterpret_cast<uintptr_t>(&state)) +
                                  "-" + std::to_string(++run) + ".wav"))
                                    .string();
  SIPCallFields* recorded = &calls[4]->call;
  std::snprintf(recorded->recordSettings.fileName, sizeof recorded->recordSettings.fileName, "%s", recording.c_str());
  std::snprintf(recorded->recordSettings.password, sizeof recorded->recordSettings.password, "%s", "bench password");
  SIPRecordSetPassword(&recorded->taps.recorder, recorded->recordSettings.password);
  DWORD openError = 0;
  if (!SIPRecordStart(&recorded->taps.recorder, &recorded->recordSettings, &openError)) {
    state.SkipWithError("the recording file cannot be opened");
  }
  // Ten seconds of a 16 kHz sound, bound again whenever it has run out.
  std::vector<int16_t> sound(160000);
  for (size_t i = 0; i < sound.size(); ++i) sound[i] = static_cast<int16_t>((i * 91) % 4000 - 2000);
  SharedHandle<PlaySoundData> job(new PlaySoundData);
  SIPCallFields* player = &calls[1]->call;
  std::vector<int16_t> block(960);
  double worst = 0;
  std::vector<double> times;
  times.reserve(1 << 22);
  for (auto _ : state) {
    if (!player->taps.connector.active.load()) {
      state.PauseTiming();
      SIPBindInputConnector(player, sound.data(), static_cast<LONG>(sound.size() * 2), 16000, nullptr, job);
      state.ResumeTiming();
    }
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
  if (!SIPRecordStop(&recorded->taps.recorder, &recorded->recordSettings))
    state.SkipWithError("the recording was not completed");
  std::error_code ignored;
  state.counters["recording_bytes"] = static_cast<double>(std::filesystem::file_size(recording, ignored));
  std::filesystem::remove(recording, ignored);

  if (!times.empty()) {
    std::sort(times.begin(), times.end());
    state.counters["p999_block_us"] = times[times.size() * 999 / 1000];
    state.counters["p9999_block_us"] = times[times.size() * 9999 / 10000];
    const auto over = times.end() - std::upper_bound(times.begin(), times.end(), 100.0);
    state.counters["over_100us"] = static_cast<double>(over) / static_cast<double>(times.size());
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
