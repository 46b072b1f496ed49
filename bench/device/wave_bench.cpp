// The wave device's audio thread: the cost of one cycle's playout and
// recording steps (no transport behind the buffer), and how late its 2 ms
// cycles run on the real clock.
#include <benchmark/benchmark.h>
#include <plat/clock.h>
#include <plat/testing/audio.h>

#include <algorithm>
#include <vector>

#include "engine/device/audio_device_buffer.h"
#include "engine/device/audio_device_wave_win.h"
#include "engine/device/wave_access.h"

namespace {

using vox::AudioDeviceWindowsWave;
using A = vox::WaveDeviceTestAccess;

// Both directions opened and started by hand on null endpoints.
struct Running {
  plat::testing::ScopedAudioEndpoints eps{"render:Out=null;capture:In=null"};
  vox::AudioDeviceBuffer buffer;
  AudioDeviceWindowsWave dev{1};
  bool ok = false;
  Running() {
    dev.AttachAudioBuffer(&buffer);
    ok = dev.SetPlayoutDeviceType(vox::kDefaultDevice) == 0 && dev.SetRecordingDeviceType(vox::kDefaultDevice) == 0 &&
         dev.InitPlayout() == 0 && dev.InitRecording() == 0 && A::PrepareStartPlayout(dev) == 0 &&
         A::PrepareStartRecording(dev) == 0;
    A::SetPlaying(dev, ok);
    A::SetRecording(dev, ok);
  }
  ~Running() {
    dev.StopRecording();
    dev.StopPlayout();
  }
};

void BM_WaveCycleSteps(benchmark::State& state) {
  Running r;
  if (!r.ok) state.SkipWithError("the devices did not open");
  for (auto _ : state) {
    if (!r.ok) break;
    benchmark::DoNotOptimize(A::PlayProc(r.dev));
    int32_t n;
    while ((n = A::RecProc(r.dev)) > 0) benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_WaveCycleSteps);

// Cycles run on this thread for about 2 s; a cycle's lateness is how much
// longer than 2 ms it came after the previous one.
void BM_WaveCycleLateness(benchmark::State& state) {
  Running r;
  if (!r.ok || !A::StartTimer(r.dev)) state.SkipWithError("the devices or the timer did not start");
  LARGE_INTEGER freq;
  QueryPerformanceFrequency(&freq);
  std::vector<double> lateUs;
  for (auto _ : state) {
    if (!r.ok) break;
    LARGE_INTEGER prev, now;
    A::Cycle(r.dev);
    QueryPerformanceCounter(&prev);
    for (int i = 0; i < 1000; ++i) {
      A::Cycle(r.dev);
      QueryPerformanceCounter(&now);
      const double us = static_cast<double>(now.QuadPart - prev.QuadPart) * 1e6 / static_cast<double>(freq.QuadPart);
      lateUs.push_back(std::max(0.0, us - 1000.0 * AudioDeviceWindowsWave::kTimerPeriodMs));
      prev = now;
    }
  }
  A::StopTimer(r.dev);
  if (lateUs.empty()) return;
  std::sort(lateUs.begin(), lateUs.end());
  state.counters["p50_us"] = lateUs[lateUs.size() / 2];
  state.counters["p99_us"] = lateUs[std::min(lateUs.size() - 1, lateUs.size() * 99 / 100)];
}
BENCHMARK(BM_WaveCycleLateness)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
