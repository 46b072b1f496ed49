// Shared by the wave device tests: a device wired to a recording
// transport, and helpers that step the
// virtual clock one timer period at a time while the audio thread works.
#pragma once
#include <gtest/gtest.h>
#include <plat/audio.h>
#include <plat/testing/audio.h>
#include <plat/testing/clock.h>

#include <atomic>
#include <functional>
#include <thread>

#include "engine/device/audio_device_buffer.h"
#include "engine/device/audio_device_wave_win.h"
#include "tests/engine/device/core_audio_rig.h"
#include "tests/engine/device/wave_access.h"
#include "tests/engine/device/clock_steps.h"

namespace vox {

namespace wave_test {

using core_audio_test::Transport;
using plat::testing::VirtualClock;

struct WaveRig {
  AudioDeviceBuffer buffer;
  Transport transport;
  AudioDeviceWindowsWave dev{7};
  WaveRig() {
    buffer.RegisterAudioCallback(&transport);
    dev.AttachAudioBuffer(&buffer);
  }
};

// Threads the device has blocked on the clock between two cycles: the audio
// thread and the two microphone level threads.
constexpr unsigned kIdleBlocked = 3;

// Runs `op` (a start handshake, a stop that waits) on a helper thread while
// the clock moves one timer period at a time.
inline int32_t WhileStepping(VirtualClock& clock, const std::function<int32_t()>& op,
                             unsigned blocked = kIdleBlocked) {
  std::atomic<bool> done{false};
  int32_t r = -1;
  std::thread t([&] {
    r = op();
    done = true;
  });
  // Each step once the device threads and op wait on the clock (or two real
  // seconds passed), so a thread told to end ends before a time-out passes.
  while (!done) {
    clock_steps::Quiet(clock, 1, 2000, [&] { return done.load(); });
    if (done) break;
    clock.Advance(AudioDeviceWindowsWave::kTimerPeriodMs);
  }
  t.join();
  EXPECT_TRUE(clock.WaitForBlocked(blocked));
  return r;
}

// Moves the clock `steps` times by `ms`, letting the audio thread finish each
// cycle before the next step.
inline void Step(VirtualClock& clock, int steps, uint64_t ms = AudioDeviceWindowsWave::kTimerPeriodMs,
                 unsigned blocked = kIdleBlocked) {
  for (int i = 0; i < steps; ++i) {
    clock.Advance(ms);
    ASSERT_TRUE(clock.WaitForBlocked(blocked)) << "step " << i;
  }
}

}  // namespace wave_test
}  // namespace vox
