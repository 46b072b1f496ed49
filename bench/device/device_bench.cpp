// The 10 ms paths: one block each way through the device buffer, and one
// stream touch at a period boundary of the virtual audio system.
#include <benchmark/benchmark.h>
#include <plat/audio.h>
#include <plat/clock.h>
#include <plat/coreaudio.h>
#include <plat/thread.h>
#include <plat/wait.h>
#include <plat/testing/audio.h>
#include <plat/testing/clock.h>

#include <algorithm>
#include <ctime>
#include <vector>

#include "engine/device/audio_device_buffer.h"
#include "engine/device/audio_device_core_win.h"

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

// Processor time of the Core Audio device's threads per 10 ms period on the
// real clock: render and capture at 48 kHz stereo on null endpoints, the
// buffer attached but no transport, the main thread asleep meanwhile.
void BM_CoreAudioThreadCostPerPeriod(benchmark::State& state) {
  plat::testing::ScopedAudioEndpoints eps("render:Out=null;capture:In=null");
  vox::AudioDeviceBuffer buffer;
  vox::AudioDeviceWindowsCore dev(1);
  dev.AttachAudioBuffer(&buffer);
  dev.Init();
  dev.SetPlayoutDeviceType(vox::kDefaultCommunicationDevice);
  dev.SetRecordingDeviceType(vox::kDefaultCommunicationDevice);
  if (dev.InitPlayout() != 0 || dev.InitRecording() != 0 || dev.StartPlayout() != 0 || dev.StartRecording() != 0) {
    state.SkipWithError("the device did not start");
    return;
  }
  const DWORD ms = static_cast<DWORD>(state.range(0));
  double cpu = 0, periods = 0;
  for (auto _ : state) {
    const std::clock_t c0 = std::clock();
    Sleep(ms);
    cpu += static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC;
    periods += ms / 10.0;
  }
  dev.StopRecording();
  dev.StopPlayout();
  dev.Terminate();
  state.counters["cpu_us_per_period"] = 1e6 * cpu / periods;
}
BENCHMARK(BM_CoreAudioThreadCostPerPeriod)->Arg(2000)->Iterations(1)->Unit(benchmark::kMillisecond);

// How late a render stream's period event wakes its waiting thread on the
// real clock, read from the stream position at wake-up (48 kHz, 10 ms
// periods: resolution 21 us). Reports p50 and p99 over the run.
void BM_PeriodEventLateness(benchmark::State& state) {
  plat::testing::ScopedAudioEndpoints eps("render:Out=null");
  CoInitialize(nullptr);
  plat::audio::RegisterCoreAudioClasses();
  IMMDeviceEnumerator* e = nullptr;
  IMMDevice* d = nullptr;
  IAudioClient* client = nullptr;
  IAudioClock* aclock = nullptr;
  HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  WAVEFORMATEX f{WAVE_FORMAT_PCM, 2, 48000, 192000, 4, 16, 0};
  bool ok = SUCCEEDED(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                       reinterpret_cast<void**>(&e))) &&
            SUCCEEDED(e->GetDefaultAudioEndpoint(eRender, eConsole, &d)) &&
            SUCCEEDED(d->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&client))) &&
            SUCCEEDED(client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 0, 0, &f,
                                         nullptr)) &&
            SUCCEEDED(client->SetEventHandle(ev)) &&
            SUCCEEDED(client->GetService(IID_IAudioClock, reinterpret_cast<void**>(&aclock))) &&
            SUCCEEDED(client->Start());
  std::vector<double> lateUs;
  if (!ok) state.SkipWithError("the stream did not start");
  for (auto _ : state) {
    if (!ok) break;
    for (int i = 0; i < 300; ++i) {
      if (WaitForSingleObject(ev, 1000) != WAIT_OBJECT_0) break;
      UINT64 pos = 0;
      aclock->GetPosition(&pos, nullptr);
      lateUs.push_back(static_cast<double>(pos % 480) * 1e6 / 48000);
    }
  }
  if (client) client->Stop();
  for (IUnknown* u : std::initializer_list<IUnknown*>{aclock, client, d, e})
    if (u) u->Release();
  CloseHandle(ev);
  CoUninitialize();
  if (lateUs.empty()) return;
  std::sort(lateUs.begin(), lateUs.end());
  state.counters["p50_us"] = lateUs[lateUs.size() / 2];
  state.counters["p99_us"] = lateUs[std::min(lateUs.size() - 1, lateUs.size() * 99 / 100)];
}
BENCHMARK(BM_PeriodEventLateness)->Iterations(1)->Unit(benchmark::kMillisecond);

// The floor under the two figures above: the same pattern with no device and
// no audio system, a platform periodic timer (the timer-service thread) that
// sets an event every 10 ms and one thread waiting on it. What a machine
// spends here on each wake-up (scheduler, virtualisation) no device code can
// go below; the device's own cost is the difference.
struct FloorTick {
  HANDLE event;
  LARGE_INTEGER due;  // performance-counter time the next tick is due
  LONGLONG period;
};

void BM_TimerWakeFloor(benchmark::State& state) {
  LARGE_INTEGER freq;
  QueryPerformanceFrequency(&freq);
  FloorTick tick{CreateEventW(nullptr, FALSE, FALSE, nullptr), {}, freq.QuadPart / 100};
  QueryPerformanceCounter(&tick.due);
  tick.due.QuadPart += tick.period;
  const MMRESULT timer = timeSetEvent(10, 0, reinterpret_cast<LPTIMECALLBACK>(tick.event), 0,
                                      TIME_PERIODIC | TIME_CALLBACK_EVENT_SET);
  if (!timer) {
    state.SkipWithError("no periodic timer");
    CloseHandle(tick.event);
    return;
  }
  std::vector<double> lateUs;
  double cpu = 0, periods = 0;
  for (auto _ : state) {
    const std::clock_t c0 = std::clock();
    for (int i = 0; i < 200; ++i) {
      if (WaitForSingleObject(tick.event, 1000) != WAIT_OBJECT_0) break;
      LARGE_INTEGER now;
      QueryPerformanceCounter(&now);
      // Lateness against the nearest tick not after now.
      while (now.QuadPart >= tick.due.QuadPart + tick.period) tick.due.QuadPart += tick.period;
      lateUs.push_back(now.QuadPart >= tick.due.QuadPart
                           ? 1e6 * static_cast<double>(now.QuadPart - tick.due.QuadPart) / freq.QuadPart
                           : 0.0);
      tick.due.QuadPart += tick.period;
      periods += 1;
    }
    cpu += static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC;
  }
  timeKillEvent(timer);
  CloseHandle(tick.event);
  if (lateUs.empty() || periods == 0) return;
  std::sort(lateUs.begin(), lateUs.end());
  state.counters["cpu_us_per_period"] = 1e6 * cpu / periods;
  state.counters["p50_us"] = lateUs[lateUs.size() / 2];
  state.counters["p99_us"] = lateUs[std::min(lateUs.size() - 1, lateUs.size() * 99 / 100)];
}
BENCHMARK(BM_TimerWakeFloor)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
