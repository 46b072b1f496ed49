// Reaches the wave device's streaming internals, for the tests and the
// benchmark that drive its steps one by one.
#pragma once
#include <plat/wave.h>

#include <cstdint>
#include <mutex>

#include "engine/device/audio_device_wave_win.h"
#include "engine/voice/event.h"

namespace vox {

// Reaches the streaming internals that the tests drive step by step.
class WaveDeviceTestAccess {
 public:
  using D = AudioDeviceWindowsWave;
  // Hands out the device's own mutex. It is recursive, so a test that already holds it can still
  // call the wrappers below that lock it again on the same thread.
  static std::recursive_mutex& Lock(D& d) { return d._deviceLock; }
  static int32_t PrepareStartPlayout(D& d) { return d.PrepareStartPlayout(); }
  static int32_t PrepareStartRecording(D& d) { return d.PrepareStartRecording(); }
  // Changes the flag alone, without opening a device, so a test can put the device into the
  // playing state and then run single steps by hand.
  static void SetPlaying(D& d, bool on) { d._playoutRuns = on; }
  static void SetRecording(D& d, bool on) { d._recordingRuns = on; }
  static int32_t PlayProc(D& d) {
    std::lock_guard<std::recursive_mutex> g(d._deviceLock);
    // The consumed figure stays in this local variable, so a test gets only the step's return
    // code.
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
  // Takes no lock, unlike the delay wrappers above, which hold it for the whole call.
  static int32_t EstimateClockDrift(D& d, uint32_t played, uint32_t recorded) {
    return d.EstimateClockDrift(played, recorded);
  }
  static void RestartTimerIfNeeded(D& d, uint32_t now) { d.RestartTimerIfNeeded(now); }
  // One cycle of the audio thread, run on the caller's thread.
  static bool Cycle(D& d) { return d.ThreadProcess(); }
  static bool StartTimer(D& d) { return d._timerEvent->StartTimer(true, D::kTimerPeriodMs); }
  static void StopTimer(D& d) { d._timerEvent->StopTimer(); }
  // Gives wave-in header i its buffer and a recorded byte count, as the
  // driver would after filling it.
  static void FillInHeader(D& d, int i, DWORD bytes, int16_t value) {
    std::lock_guard<std::recursive_mutex> g(d._deviceLock);
    WAVEHDR& h = d._inHeaders[i];
    h.lpData = reinterpret_cast<char*>(d._inBuffers[i]);
    // Each channel gets 960 bytes, which is 480 samples of 16 bits or 10 ms at 48 kHz, so a stereo
    // buffer is 1920 bytes long. The length does not depend on bytes, which lets a test describe a
    // partly filled buffer.
    h.dwBufferLength = 960u * d._recordChannels;
    auto* s = reinterpret_cast<int16_t*>(d._inBuffers[i]);
    // Writes bytes / 2 samples across the interleaved channels, so 960 bytes give 480 samples. The
    // caller has to keep bytes within the size of the buffer.
    for (DWORD k = 0; k < bytes / 2; ++k) s[k] = value;
    h.dwBytesRecorded = bytes;
  }

  // These accessors return references to the live members and take no lock, so a test can read
  // them and also preset them before a step. While the audio thread runs, hold Lock around each
  // use.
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

}  // namespace vox
