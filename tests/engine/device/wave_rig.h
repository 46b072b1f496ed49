// Shared by the wave device tests: access to the device's streaming state,
// a device wired to a recording transport, and helpers that step the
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

namespace vox {

// Reaches the streaming internals that the tests drive step by step.
class WaveDeviceTestAccess {
 public:
  using D = AudioDeviceWindowsWave;
  static std::recursive_mutex& Lock(D& d) { return d._deviceLock; }
  static int32_t PrepareStartPlayout(D& d) { return d.PrepareStartPlayout(); }
  static int32_t PrepareStartRecording(D& d) { return d.PrepareStartRecording(); }
  static void SetPlaying(D& d, bool on) { d._playoutRuns = on; }
  static void SetRecording(D& d, bool on) { d._recordingRuns = on; }
  static int32_t PlayProc(D& d) {
    std::lock_guard<std::recursive_mutex> g(d._deviceLock);
    int64_t consumed = 0;
    return d.PlayProc(consumed);
  }
  static int32_t RecProc(D& d) {
    std::lock_guard<std::recursive_mutex> g(d._deviceLock);
    int64_t consumed = 0;
    return d.RecProc(consumed);
  }
  static int32_t Write(D& d, int8_t* data, uint16_t frames) {
    std::lock_guard<std::recursive_mutex> g(d._deviceLock);
    return d.Write(data, frames);
  }
  static int32_t PlayoutBufferDelay(D& d, uint32_t& written, uint32_t& played) {
    std::lock_guard<std::recursive_mutex> g(d._deviceLock);
    return d.GetPlayoutBufferDelay(written, played);
  }
  static int32_t RecordingBufferDelay(D& d, uint32_t& read, uint32_t& recorded) {
    std::lock_guard<std::recursive_mutex> g(d._deviceLock);
    return d.GetRecordingBufferDelay(read, recorded);
  }
  static int32_t EstimateClockDrift(D& d, uint32_t played, uint32_t recorded) {
    return d.EstimateClockDrift(played, recorded);
  }
  static void RestartTimerIfNeeded(D& d, uint32_t now) { d.RestartTimerIfNeeded(now); }
  // Gives wave-in header i its buffer and a recorded byte count, as the
  // driver would after filling it.
  static void FillInHeader(D& d, int i, DWORD bytes, int16_t value) {
    std::lock_guard<std::recursive_mutex> g(d._deviceLock);
    WAVEHDR& h = d._inHeaders[i];
    h.lpData = reinterpret_cast<char*>(d._inBuffers[i]);
    h.dwBufferLength = 960u * d._recordChannels;
    auto* s = reinterpret_cast<int16_t*>(d._inBuffers[i]);
    for (DWORD k = 0; k < bytes / 2; ++k) s[k] = value;
    h.dwBytesRecorded = bytes;
  }

  static uint16_t& PlayBufDelay(D& d) { return d._playBufDelay; }
  static uint16_t& MinPlayBufDelay(D& d) { return d._minPlayBufDelay; }
  static uint16_t& CheckInterval(D& d) { return d._playCheckIntervalMs; }
  static int32_t& EmptyCount(D& d) { return d._emptyPlayoutCount; }
  static int32_t& HoldCounter(D& d) { return d._adaptHoldCounter; }
  static uint32_t& WrittenSamples(D& d) { return d._writtenSamples; }
  static uint32_t& WrittenSamplesOld(D& d) { return d._writtenSamplesOld; }
  static uint32_t& PlayedSamplesOld(D& d) { return d._playedSamplesOld; }
  static uint32_t& ReadSamples(D& d) { return d._readSamples; }
  static uint32_t& RecSamplesOld(D& d) { return d._rec_samples_old; }
  static uint16_t& RecPutBackDelay(D& d) { return d._recPutBackDelay; }
  static uint16_t& RecHeaderIndex(D& d) { return d._recHeaderIndex; }
  static int32_t& TimerRestarts(D& d) { return d._timerRestartCount; }
  static uint32_t& LastTimerTick(D& d) { return d._lastTimerTick; }
};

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
  while (!done) {
    clock.WaitForBlocked(blocked + 1, 20);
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
