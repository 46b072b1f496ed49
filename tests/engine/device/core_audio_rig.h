// Shared by the Core Audio device tests: a transport that plays a ramp or a
// tone and keeps what it records, a device wired to it, and helpers that move
// the virtual clock while the device threads work.
#pragma once
#include <gtest/gtest.h>
#include <plat/audio.h>
#include <plat/testing/audio.h>
#include <plat/testing/clock.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/device/audio_device_buffer.h"
#include "engine/device/audio_device_core_win.h"
#include "tests/engine/device/clock_steps.h"

namespace vox::core_audio_test {

using plat::audio::Flow;
using plat::testing::VirtualClock;

inline std::string DefaultId(Flow flow, plat::audio::Role role = plat::audio::kConsole) {
  std::string id;
  EXPECT_EQ(plat::audio::DefaultEndpoint(flow, role, &id), S_OK);
  return id;
}

// Plays a counting ramp or a tone and keeps what it was given to record.
class Transport : public AudioTransport {
 public:
  double toneHz = 0;
  std::mutex m;
  std::vector<int16_t> played, recorded;
  std::vector<uint32_t> recordedRates, requestedMicLevels;
  uint32_t askLevel = 0;
  uint64_t n = 0;
  std::function<void()> beforePlay;  // run first on each request to play, outside the lock

  int32_t RecordedDataIsAvailable(const void* s, uint32_t frames, uint8_t bytes, uint8_t ch, uint32_t rate, uint32_t,
                                  int32_t, uint32_t, uint32_t& newMicLevel) override {
    std::lock_guard g(m);
    const auto* p = static_cast<const int16_t*>(s);
    recorded.insert(recorded.end(), p, p + frames * bytes / 2);
    (void)ch;
    recordedRates.push_back(rate);
    newMicLevel = askLevel;
    return 0;
  }
  int32_t NeedMorePlayData(uint32_t frames, uint8_t, uint8_t ch, uint32_t rate, void* out,
                           uint32_t& nSamplesOut) override {
    if (beforePlay) beforePlay();
    std::lock_guard g(m);
    auto* p = static_cast<int16_t*>(out);
    for (uint32_t i = 0; i < frames; ++i, ++n) {
      const int16_t v = toneHz > 0 ? static_cast<int16_t>(std::lround(16000 * std::sin(2 * M_PI * toneHz * n / rate)))
                                   : static_cast<int16_t>(n % 30000 + 1);
      for (uint8_t c = 0; c < ch; ++c) p[i * ch + c] = v;
      played.push_back(v);
    }
    nSamplesOut = frames;
    return 0;
  }
};

struct Rig {
  AudioDeviceBuffer buffer;
  Transport transport;
  AudioDeviceWindowsCore dev{7};
  Rig() {
    buffer.RegisterAudioCallback(&transport);
    dev.AttachAudioBuffer(&buffer);
    EXPECT_EQ(dev.Init(), 0);
  }
  ~Rig() { dev.Terminate(); }
};

using clock_steps::WhileAdvancing;

// Waits (real time, bounded) until every running device thread waits on the
// clock: the threads woken by the last step did their work and either wait
// again or ended. False on the bound.
inline bool AllThreadsWait(VirtualClock& clock) { return clock_steps::Quiet(clock); }

// Moves the clock one 10 ms period at a time; after each step waits (real
// time, bounded) until the device threads did that period's work, then until
// `blocked` threads wait on the clock again.
inline void Pump(VirtualClock& clock, int periods, unsigned blocked, const std::function<size_t()>& progress,
          size_t perPeriod) {
  const size_t base = progress();
  for (int k = 1; k <= periods; ++k) {
    clock.Advance(10);
    for (int spin = 0; spin < 5000 && progress() < base + k * perPeriod; ++spin)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GE(progress(), base + k * perPeriod) << "period " << k;
    ASSERT_TRUE(clock.WaitForBlocked(blocked));
  }
}

inline size_t Played(Transport& t) {
  std::lock_guard g(t.m);
  return t.played.size();
}
inline size_t Recorded(Transport& t) {
  std::lock_guard g(t.m);
  return t.recorded.size();
}

}  // namespace vox::core_audio_test
