// Time per 10 ms block of the engine's audio processing (noise suppression,
// adaptive digital gain and echo cancellation on) beside libspeexdsp called
// directly on the same blocks with the same settings (5 ms frames, two to
// a block, as the engine runs them). Goal: within 1.2x.
#include <benchmark/benchmark.h>
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "engine/voice/audio_frame.h"
#include "engine/voice/audio_processing.h"

namespace {

// Runs the same near and far signals through AudioProcessing and through libspeexdsp, one 10 ms
// block per iteration, starting over after 200 blocks. Setup stays outside the timed loops, and
// the filters keep their state from block to block. In both benchmarks the far block is available
// before the near block that holds its echo is processed.
constexpr int kBlocks = 200;  // 2 s of signal, cycled

// far is the sound played out; near is what the microphone picks up, with the echo of far in it.
// Both have the same length, so one offset serves for both.
struct Signal {
  std::vector<int16_t> near;
  std::vector<int16_t> far;
};

Signal MakeSignal(int rate) {
  // The fixed seed gives both benchmarks identical samples at a given rate.
  std::mt19937 gen(5);
  std::normal_distribution<double> noise(0.0, 2000.0);
  const size_t count = static_cast<size_t>(rate / 100) * kBlocks;
  Signal s;
  s.far.resize(count);
  s.near.resize(count);
  for (size_t i = 0; i < count; ++i) s.far[i] = static_cast<int16_t>(std::lrint(noise(gen)));
  // The echo comes 20 ms late, 160 samples at 8000 Hz and 320 at 16000. Before that there is none
  // to add, which also keeps the index from going below zero.
  const size_t delay = static_cast<size_t>(rate / 50);
  for (size_t i = 0; i < count; ++i) {
    const double echo = i >= delay ? 0.5 * s.far[i - delay] : 0.0;
    s.near[i] = static_cast<int16_t>(std::lrint(echo + 300.0 * std::sin(0.05 * static_cast<double>(i))));
  }
  return s;
}

void BM_Adapter(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const int n = rate / 100;
  const Signal s = MakeSignal(rate);
  std::unique_ptr<vox::AudioProcessing> apm(vox::AudioProcessing::Create(0));
  apm->set_sample_rate_hz(rate);
  apm->set_num_channels(1, 1);
  apm->NoiseEnable(true);
  apm->GainSetMode(vox::AudioProcessing::kAdaptiveDigital);
  apm->GainEnable(true);
  apm->EchoEnable(true);
  vox::AudioFrame nearFrame;
  vox::AudioFrame farFrame;
  int block = 0;
  for (auto _ : state) {
    const size_t at = static_cast<size_t>(block * n);
    // n is the samples of 10 ms, 80 at 8000 Hz or 160 at 16000, and block wraps at 200, so the
    // block stays inside the signal.
    farFrame.UpdateFrame(-1, 0, &s.far[at], n, rate, 0, 2, 1);
    nearFrame.UpdateFrame(-1, 0, &s.near[at], n, rate, 0, 2, 1);
    apm->AnalyzeReverseStream(&farFrame);
    apm->ProcessStream(&nearFrame);
    benchmark::DoNotOptimize(nearFrame.data[0]);
    block = (block + 1) % kBlocks;
  }
}

void BM_SpeexDirect(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const int n = rate / 100;
  const int half = n / 2;
  const Signal s = MakeSignal(rate);
  // The echo filter covers 128 ms, 1024 samples at 8000 Hz, well beyond the 20 ms delay of the
  // signal.
  SpeexEchoState* echo = speex_echo_state_init(half, rate * 128 / 1000);
  int r = rate;
  speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &r);
  SpeexPreprocessState* pre = speex_preprocess_state_init(half, rate);
  int on = 1;
  speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_DENOISE, &on);
  speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_AGC, &on);
  // Lets the preprocessor reduce the echo left over by the canceller. It keeps using echo, so pre
  // is destroyed first at the end.
  speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_ECHO_STATE, echo);
  int16_t nearBlock[320];
  int16_t out[320];
  int block = 0;
  for (auto _ : state) {
    const size_t at = static_cast<size_t>(block * n);
    // The same copies the adapter makes: the far block and the near block.
    int16_t farBlock[320];
    std::copy(&s.far[at], &s.far[at] + n, farBlock);
    std::copy(&s.near[at], &s.near[at] + n, nearBlock);
    // Two 5 ms frames make up the block. Cancellation writes out, and the preprocessor then works
    // on it in place, so this order matters.
    for (int h = 0; h < n; h += half) {
      speex_echo_cancellation(echo, nearBlock + h, farBlock + h, out + h);
      speex_preprocess_run(pre, out + h);
    }
    benchmark::DoNotOptimize(out[0]);
    block = (block + 1) % kBlocks;
  }
  speex_preprocess_state_destroy(pre);
  speex_echo_state_destroy(echo);
}

BENCHMARK(BM_Adapter)->Arg(8000)->Arg(16000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SpeexDirect)->Arg(8000)->Arg(16000)->Unit(benchmark::kMicrosecond);

}  // namespace
