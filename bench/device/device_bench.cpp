// The 10 ms paths: one block each way through the device buffer, and one
// stream touch at a period boundary of the virtual audio system.
#include <benchmark/benchmark.h>
#include <plat/audio.h>
#include <plat/testing/audio.h>
#include <plat/testing/clock.h>

#include <vector>

#include "engine/device/audio_device_buffer.h"

namespace {

class Loopback : public vox::AudioTransport {
 public:
  int32_t RecordedDataIsAvailable(const void*, uint32_t nSamples, uint8_t, uint8_t, uint32_t, uint32_t, int32_t,
                                  uint32_t, uint32_t& newMicLevel) override {
    benchmark::DoNotOptimize(nSamples);
    newMicLevel = 0;
    return 0;
  }
  int32_t NeedMorePlayData(uint32_t nSamples, uint8_t, uint8_t, uint32_t, void* audioSamples,
                           uint32_t& nSamplesOut) override {
    benchmark::DoNotOptimize(audioSamples);
    nSamplesOut = nSamples;
    return 0;
  }
};

void BM_BufferRecordBlock(benchmark::State& state) {
  vox::AudioDeviceBuffer b;
  Loopback t;
  b.RegisterAudioCallback(&t);
  b.SetRecordingSampleRate(48000);
  b.SetRecordingChannels(2);
  std::vector<int16_t> block(960, 3);
  for (auto _ : state) {
    b.SetRecordedBuffer(block.data(), 480);
    b.SetVQEData(20, 20, 0);
    b.SetCurrentMicLevel(100);
    b.DeliverRecordedData();
    benchmark::DoNotOptimize(b.NewMicLevel());
  }
}
BENCHMARK(BM_BufferRecordBlock);

void BM_BufferPlayoutBlock(benchmark::State& state) {
  vox::AudioDeviceBuffer b;
  Loopback t;
  b.RegisterAudioCallback(&t);
  b.SetPlayoutSampleRate(48000);
  b.SetPlayoutChannels(2);
  std::vector<int16_t> block(960);
  for (auto _ : state) {
    b.RequestPlayoutData(480);
    b.GetPlayoutData(block.data());
    benchmark::DoNotOptimize(block.data());
  }
}
BENCHMARK(BM_BufferPlayoutBlock);

// The touch that moves one period to the sink once its boundary has passed.
// The endpoint is stalled so the boundary timer leaves the work to the timed
// call; writing and advancing the clock are outside the measurement.
void BM_StreamTouchAtBoundary(benchmark::State& state) {
  plat::testing::VirtualClock clock;
  plat::testing::ScopedAudioEndpoints eps("render:Out=null");
  std::string id;
  plat::audio::DefaultEndpoint(plat::audio::Flow::kRender, plat::audio::kConsole, &id);
  std::shared_ptr<plat::audio::Stream> s;
  plat::audio::OpenStream(id, plat::audio::Format{48000, 2}, 0, &s);
  plat::testing::StallEndpoint(id);
  s->Start();
  std::vector<int16_t> block(960, 1);
  for (auto _ : state) {
    state.PauseTiming();
    s->Write(block.data(), 480, false);
    clock.Advance(10);
    state.ResumeTiming();
    uint32_t padding = 0;
    s->Padding(&padding);
    benchmark::DoNotOptimize(padding);
  }
  s->Stop();
}
BENCHMARK(BM_StreamTouchAtBoundary);

}  // namespace
