// Costs on the 10 ms frame path: trace calls (filtered out and delivered),
// frame mixing and frame operations.
#include <benchmark/benchmark.h>

#include "engine/voice/audio_frame.h"
#include "engine/voice/audio_frame_operations.h"
#include "engine/voice/trace.h"

namespace {

class NullCallback : public vox::TraceCallback {
 public:
  // Does no work on the message, so the delivered case measures the trace path and not an output
  // device.
  void Print(int32_t, const char*, int32_t length) override { benchmark::DoNotOptimize(length); }
};

void BM_TraceWriteFilteredOut(benchmark::State& state) {
  vox::Trace::Create();
  vox::Trace::SetLevelFilter(0x1F);
  for (auto _ : state) vox::Trace::Write(vox::kTraceStream, vox::kTraceVoice, 99, "frame %d", 1);
  vox::Trace::Release();
}
BENCHMARK(BM_TraceWriteFilteredOut);

void BM_TraceWriteDelivered(benchmark::State& state) {
  NullCallback callback;
  vox::Trace::Create();
  vox::Trace::SetCallback(&callback);
  vox::Trace::SetLevelFilter(0xFFFF);
  for (auto _ : state) vox::Trace::Write(vox::kTraceStream, vox::kTraceVoice, 99, "frame %d", 1);
  // The callback is a local object, so it is unregistered before the function returns.
  vox::Trace::SetCallback(nullptr);
  vox::Trace::Release();
}
// Runs with 1, 2 and 4 threads; each thread executes the whole function, including its own Create
// and Release.
BENCHMARK(BM_TraceWriteDelivered)->ThreadRange(1, 4);

void BM_FrameAdd48kStereo(benchmark::State& state) {
  static vox::AudioFrame a, b;
  // 480 samples per channel are 10 ms at 48 kHz; with two channels each pass handles 960 values.
  a.UpdateFrame(1, 0, nullptr, 480, 48000, 0, 0, 2);
  b.UpdateFrame(2, 0, nullptr, 480, 48000, 0, 0, 2);
  // The largest value is 959 * 31 = 29729, which still fits 16 bits.
  for (int i = 0; i < 960; ++i) b.data[i] = static_cast<int16_t>(i * 31);
  for (auto _ : state) {
    // The sum stays in the frame, so each pass adds to the result of the one before.
    a += b;
    benchmark::DoNotOptimize(a.data);
  }
}
BENCHMARK(BM_FrameAdd48kStereo);

void BM_ScaleWithSat48kStereo(benchmark::State& state) {
  static vox::AudioFrame frame;
  frame.UpdateFrame(1, 0, nullptr, 480, 48000, 0, 0, 2);
  for (auto _ : state) {
    // Scales in place, so the factor is applied again to the same frame on every pass.
    vox::AudioFrameOperations::ScaleWithSat(1.01f, frame);
    benchmark::DoNotOptimize(frame.data);
  }
}
BENCHMARK(BM_ScaleWithSat48kStereo);

}  // namespace
