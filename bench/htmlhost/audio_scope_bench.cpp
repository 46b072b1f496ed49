// The audio scope: one spectrum of 256, 1024 and 4096 frames, and a full
// painting pass of a 300 x 100 stereo scope with the settings such a box
// gets by default. Goal: under 5 ms per pass.
#include "htmlhost/behaviors/behavior_scope.h"
#include "tests/testing/dib.h"

#include <plat/gdi.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

// Makes interleaved 16-bit sine samples at 44100 Hz, with 1000 Hz in the first channel and 1500 Hz
// in the second. The size is frames * channels * 2 bytes, so 1024 stereo frames take 4096.
std::vector<uint8_t> ScopeBenchPcm(int frames, int channels) {
  std::vector<uint8_t> pcm;
  for (int k = 0; k < frames; ++k) {
    for (int c = 0; c < channels; ++c) {
      const int v = static_cast<int>(9000 * std::sin(2 * M_PI * (1000.0 + 500.0 * c) * k / 44100.0));
      // Low byte first; a value of -2 is stored as FE FF.
      pcm.push_back(static_cast<uint8_t>(v & 0xFF));
      pcm.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
    }
  }
  return pcm;
}

void BM_ScopeSpectrum(benchmark::State& state) {
  const int frames = static_cast<int>(state.range(0));
  const std::vector<uint8_t> pcm = ScopeBenchPcm(frames, 1);
  SpectrumAnalyzer analyzer(44100, frames);
  ScopeSampleSource source;
  for (auto _ : state) {
    // Initialised again on every pass, so each spectrum is given the whole block and this small
    // cost is timed too.
    source.Init(false, pcm.data(), 2, pcm.size());
    ComputeSpectrum(&source, &analyzer);
    // Reading one magnitude keeps the result in use; for 256 frames it is index 32.
    benchmark::DoNotOptimize(analyzer.Magnitudes()[frames / 8]);
  }
}
BENCHMARK(BM_ScopeSpectrum)->Arg(256)->Arg(1024)->Arg(4096);

void BM_ScopePaintStereo300x100(benchmark::State& state) {
  const int frames = static_cast<int>(state.range(0));
  ScopeState scope;
  scope.settings = ScopeDefaultSettings(300, 100);
  scope.settings.sampleRate = 44100;
  scope.settings.channels = 2;
  // Two channels of two bytes make 4 bytes a frame, which matches the size of the pcm block copied
  // in below.
  scope.settings.sampleWidth = scope.settings.sampleWidthToProcess = frames * 4;
  scope.settings.barWidth = 2;
  scope.settings.barSeparation = 1;
  scope.settings.bandCount = 75;
  scope.settings.bandScale = 75;
  // The settings must be complete before this call, which can refuse them.
  if (!ScopeStateCreate(&scope)) {
    state.SkipWithError("settings refused");
    return;
  }
  const std::vector<uint8_t> pcm = ScopeBenchPcm(frames, 2);
  const qorhs::testing::DibCanvas canvas(300, 100, 0);
  const RECT box{0, 0, 300, 100};
  for (auto _ : state) {
    {
      // The inner braces release the lock before painting starts, so PaintAudioScope is entered
      // without it held.
      std::lock_guard<std::mutex> g(scope.lock);
      std::copy(pcm.begin(), pcm.end(), scope.samples.begin());
      // Set again with the samples, so each pass is offered a full block.
      scope.dataCount = static_cast<LONG>(pcm.size());
    }
    PaintAudioScope(&scope, canvas.dc, box);
  }
}
BENCHMARK(BM_ScopePaintStereo300x100)->Arg(256)->Arg(1024)->Arg(4096)->Unit(benchmark::kMicrosecond);

}  // namespace
