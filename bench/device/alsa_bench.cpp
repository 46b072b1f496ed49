// Real-time figures of the ALSA backend under the Core Audio device.
//
// BM_AlsaUnderrunsUnderLoad: playout at 10 ms periods while every core runs a
// busy loop; reports the device's xruns and the backend's underruns. The PCM
// is $QORHS_ALSA_BENCH_PCM (a sound card, e.g. "plughw:CARD=PCH"), else a
// file PCM writing to /dev/null; the run lasts $QORHS_ALSA_BENCH_SECONDS
// (default 60).
//
// BM_AlsaClickRoundTrip: a click played on hw:Loopback,0,0 and recorded from
// hw:Loopback,1,0 (the snd-aloop module); reports the round trip next to the
// device's PlayoutDelay + RecordingDelay. Skipped where the module is absent.
#include <benchmark/benchmark.h>
#include <plat/audio.h>
#include <plat/testing/audio.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/device/audio_device_buffer.h"
#include "engine/device/audio_device_core_win.h"
#include "testing/alsa_pcm.h"

namespace {

using plat::audio::Flow;
using Clock = std::chrono::steady_clock;

// Call this only once the scoped endpoints exist, since the id has to name the endpoint whose
// counters are read later.
std::string DefaultId(Flow flow) {
  std::string id;
  plat::audio::DefaultEndpoint(flow, plat::audio::kConsole, &id);
  return id;
}

// Plays a quiet tone, or silence with one click on request; watches the
// recording for the click.
class ClickTransport : public vox::AudioTransport {
 public:
  // Guards the fields below, which the audio callbacks and the benchmark's thread both use.
  std::mutex m;
  bool clickWanted = false;
  // A default time_point means "not yet": clickOut is set when the click is handed over for
  // playout, clickIn when it is first seen in the recording.
  Clock::time_point clickOut{}, clickIn{};
  // Runs on across callbacks, so the tone keeps its phase from one block to the next.
  uint64_t n = 0;
  int32_t NeedMorePlayData(uint32_t frames, uint8_t, uint8_t ch, uint32_t, void* out, uint32_t& nOut) override {
    std::lock_guard g(m);
    auto* p = static_cast<int16_t*>(out);
    for (uint32_t i = 0; i < frames; ++i, ++n) {
      // A square wave of 48 frames, 1 kHz at a 48 kHz rate. Its level of 300 stays far below the
      // 20000 that counts as a click.
      int16_t v = static_cast<int16_t>((n % 48) < 24 ? 300 : -300);
      // The click is a single frame and only ever the first of a block, so the time taken here
      // needs no correction for a position within the block.
      if (clickWanted && i == 0) {
        v = 30000;
        clickWanted = false;
        clickOut = Clock::now();
      }
      for (uint8_t c = 0; c < ch; ++c) p[i * ch + c] = v;
    }
    nOut = frames;
    return 0;
  }
  int32_t RecordedDataIsAvailable(const void* s, uint32_t frames, uint8_t bytes, uint8_t, uint32_t rate, uint32_t,
                                  int32_t, uint32_t, uint32_t& newMicLevel) override {
    newMicLevel = 0;
    std::lock_guard g(m);
    const auto* p = static_cast<const int16_t*>(s);
    // Treats bytes as the size of a whole frame: 480 stereo frames of 4 bytes give 960 samples.
    const uint32_t samples = frames * bytes / 2;
    // A loud sample counts only after a click has gone out and before one has been found, so noise
    // ahead of the click and its later samples leave the stamps alone.
    for (uint32_t i = 0; i < samples; ++i)
      if (p[i] > 20000 && clickOut != Clock::time_point{} && clickIn == Clock::time_point{}) {
        // The block arrives as a whole: the click was recorded this much earlier.
        const auto back = std::chrono::microseconds(uint64_t{frames - i * frames / samples} * 1000000 / rate);
        // Takes the block's end as now. With 480 frames at 48000 Hz and the click at sample 480 of
        // 960, it lies at frame 240, so 240 frames or 5000 us are subtracted.
        clickIn = Clock::now() - back;
      }
    return 0;
  }
};

// Members are destroyed in reverse order, so dev goes before the transport and buffer it was wired
// to, and Terminate runs while all three still exist.
struct Device {
  vox::AudioDeviceBuffer buffer;
  ClickTransport transport;
  vox::AudioDeviceWindowsCore dev{1};
  Device() {
    buffer.RegisterAudioCallback(&transport);
    dev.AttachAudioBuffer(&buffer);
    dev.Init();
  }
  ~Device() { dev.Terminate(); }
};

void BM_AlsaUnderrunsUnderLoad(benchmark::State& state) {
  const char* pcmEnv = std::getenv("QORHS_ALSA_BENCH_PCM");
  // A variable that is set but empty also falls back to the file PCM.
  const std::string pcm = pcmEnv && *pcmEnv ? pcmEnv : qorhs::testing::FilePcm("/dev/null", "/dev/zero");
  const char* secondsEnv = std::getenv("QORHS_ALSA_BENCH_SECONDS");
  const int seconds = secondsEnv ? std::atoi(secondsEnv) : 60;
  // Must come before the id lookup and outlive the Device, which is created inside the loop.
  plat::testing::ScopedAudioEndpoints eps("render:Out=alsa:" + pcm);
  const std::string id = DefaultId(Flow::kRender);
  for (auto _ : state) {
    Device d;
    if (d.dev.SetPlayoutDeviceType(vox::kDefaultCommunicationDevice) != 0 || d.dev.InitPlayout() != 0 ||
        d.dev.StartPlayout() != 0) {
      state.SkipWithError(("cannot play on " + pcm).c_str());
      return;
    }
    // Baselines are taken after the start, so underruns while the stream opens are not charged to
    // the load.
    const uint64_t under0 = plat::testing::Underruns(id), xruns0 = plat::testing::Xruns(id);
    std::atomic<bool> stop{false};
    std::vector<std::thread> load;
    // hardware_concurrency may return 0 when the count is unknown; one load thread then still
    // runs.
    for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i)
      load.emplace_back([&] {
        volatile uint64_t x = 0;
        while (!stop) x = x + 1;
      });
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    for (auto& t : load) t.join();
    // Read before StopPlayout, so whatever stopping does to the counters stays out of the result.
    state.counters["xruns"] = static_cast<double>(plat::testing::Xruns(id) - xruns0);
    state.counters["underrun_frames"] = static_cast<double>(plat::testing::Underruns(id) - under0);
    d.dev.StopPlayout();
  }
}
// One iteration already lasts the whole run. Real time is used because this thread mostly sleeps
// and its processor time would say little.
BENCHMARK(BM_AlsaUnderrunsUnderLoad)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_AlsaClickRoundTrip(benchmark::State& state) {
  if (std::system("modprobe snd-aloop >/dev/null 2>&1") != 0) {
    state.SkipWithError("snd-aloop cannot be loaded here");
    return;
  }
  plat::testing::ScopedAudioEndpoints eps("render:Loop out=alsa:hw:Loopback,0,0;capture:Loop in=alsa:hw:Loopback,1,0");
  // A loaded module is not enough; the playout endpoint must also be listed as active.
  std::vector<plat::audio::EndpointInfo> out = plat::audio::Endpoints(Flow::kRender, DEVICE_STATE_ACTIVE);
  if (out.empty()) {
    state.SkipWithError("no hw:Loopback device");
    return;
  }
  double sumTrip = 0, sumReported = 0;
  int rounds = 0;
  Device d;
  if (d.dev.SetPlayoutDeviceType(vox::kDefaultCommunicationDevice) != 0 || d.dev.InitPlayout() != 0 ||
      d.dev.SetRecordingDeviceType(vox::kDefaultCommunicationDevice) != 0 || d.dev.InitRecording() != 0 ||
      d.dev.StartPlayout() != 0 || d.dev.StartRecording() != 0) {
    state.SkipWithError("cannot start the loopback streams");
    return;
  }
  // Lets both streams run for half a second before the first click is timed.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (auto _ : state) {
    {
      std::lock_guard g(d.transport.m);
      // Stamps and request change under one lock. A clickIn left from the previous round would end
      // the wait below at once.
      d.transport.clickOut = d.transport.clickIn = Clock::time_point{};
      d.transport.clickWanted = true;
    }
    // Polls for about one second at most, 100 times 10 ms. The lock is released before each sleep
    // so that the callbacks can get in.
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::lock_guard g(d.transport.m);
      if (d.transport.clickIn != Clock::time_point{}) break;
    }
    uint16_t play = 0, rec = 0;
    d.dev.PlayoutDelay(play);
    d.dev.RecordingDelay(rec);
    std::lock_guard g(d.transport.m);
    // A lost click adds to neither sum nor to rounds, so both averages cover the same successful
    // rounds.
    if (d.transport.clickIn == Clock::time_point{}) continue;
    sumTrip += std::chrono::duration<double, std::milli>(d.transport.clickIn - d.transport.clickOut).count();
    sumReported += play + rec;
    ++rounds;
  }
  d.dev.StopRecording();
  d.dev.StopPlayout();
  // Also keeps the divisions below from dividing by zero.
  if (rounds == 0) {
    state.SkipWithError("no click came back");
    return;
  }
  state.counters["round_trip_ms"] = sumTrip / rounds;
  state.counters["reported_delay_ms"] = sumReported / rounds;
}
BENCHMARK(BM_AlsaClickRoundTrip)->Iterations(20)->UseRealTime();

}  // namespace
