// The audio thread's streaming rules, driven step by step on the virtual
// clock: playout adaptation, counter wraps, partial buffers, the timer
// check, the error flags and their way to the observer, and shutdown.
#include <gtest/gtest.h>
#include <plat/audio.h>
#include <plat/clock.h>
#include <plat/testing/audio.h>
#include <plat/testing/clock.h>
#include <plat/testing/wave.h>
#include <plat/wave.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/device/audio_device_impl.h"
#include "engine/device/audio_device_utility.h"
#include "tests/engine/device/wave_rig.h"
#include "tests/engine/voice/trace_capture.h"
#include "tests/engine/device/recording_observer.h"

namespace vox {
namespace {

using plat::audio::Flow;
using plat::testing::AudioScope;
using plat::testing::ScopedAudioEndpoints;
using plat::testing::VirtualClock;
using testing::ScopedTraceCapture;
using namespace wave_test;
using core_audio_test::DefaultId;
using A = WaveDeviceTestAccess;

// A playout direction opened and started by hand, without the audio thread,
// so that each test runs the playout step itself.
struct ManualPlayout {
  // Members are destroyed in reverse order, so the rig with its device goes before the endpoints
  // and the clock it uses.
  AudioScope scope;
  VirtualClock clock;
  ScopedAudioEndpoints eps{"render:Speakers=null;capture:Mic=null"};
  WaveRig rig;
  ManualPlayout() {
    // These calls stand in for StartPlayout, whose handshake needs the audio thread. They are
    // EXPECTs because ASSERT returns from the function, which a constructor does not allow.
    EXPECT_EQ(rig.dev.SetPlayoutDeviceType(kDefaultDevice), 0);
    EXPECT_EQ(rig.dev.InitPlayout(), 0);
    // Queues three silent blocks, 1440 frames or 30 ms, which the tests below count in their
    // totals.
    EXPECT_EQ(A::PrepareStartPlayout(rig.dev), 0);
    A::SetPlaying(rig.dev, true);
  }
  ~ManualPlayout() { rig.dev.StopPlayout(); }
};

// Each PlayProc here finds the queue empty and raises both the threshold and its minimum. From 80
// the threshold goes +15, +15 and +30, to 95, 110 and 140. The third trace still says minimum 80
// because it is written before the limit of 65 is applied.
TEST(WaveAdaptation, AnEmptyBufferRaisesTheThresholdInThreeStages) {
  ManualPlayout p;
  AudioDeviceWindowsWave& d = p.rig.dev;
  ScopedTraceCapture trace;
  struct Stage {
    int delay, min;
    const char* text;
  } stages[] = {{95, 35, "New playout states (er=0, erZero=1): minPlayBufDelay=35, playBufDelay=95"},
                {110, 55, "New playout states (er=0,erZero=2): minPlayBufDelay=55, playBufDelay=110"},
                // +30 and +25, then the minimum is held at 65.
                {140, 65, "New playout states (er=0, erZero=3): minPlayBufDelay=80, playBufDelay=140"}};
  // Longer than the 30 ms of queued silence, so the first step already meets an empty queue.
  p.clock.Advance(50);
  for (const Stage& s : stages) {
    SCOPED_TRACE(s.text);
    ASSERT_EQ(A::PlayProc(d), 0);
    EXPECT_EQ(A::PlayBufDelay(d), s.delay);
    EXPECT_EQ(A::MinPlayBufDelay(d), s.min);
    EXPECT_EQ(trace.Count(s.text), 1);
    EXPECT_EQ(A::CheckInterval(d), 5);
    p.clock.Advance(20);  // the written block plays out
  }
  EXPECT_EQ(trace.Count("Minimum playout threshold is limited to 65"), 1);
  EXPECT_EQ(trace.Count("playout buffer is empty => we must adapt..."), 3);
  // The third stage counted erZero=3 and then set the counter back to zero.
  EXPECT_EQ(A::EmptyCount(d), 0);

  // The threshold never exceeds 150 ms...
  A::HoldCounter(d) = 100;
  // The last 20 ms step emptied the queue again, so the threshold rises from 140 and is cut at
  // 150.
  ASSERT_EQ(A::PlayProc(d), 0);
  EXPECT_EQ(A::PlayBufDelay(d), 150);
  EXPECT_EQ(trace.Count("Playout threshold is limited to 150"), 1);
  // ...and never falls below the minimum.
  A::PlayBufDelay(d) = 10;
  ASSERT_EQ(A::PlayProc(d), 0);
  EXPECT_EQ(A::PlayBufDelay(d), A::MinPlayBufDelay(d));
  // The capital P matters: the stage three message reads "Minimum playout threshold" and is a
  // different one.
  EXPECT_EQ(trace.Count("Playout threshold is limited to 65"), 1);
}

// With the clock stopped nothing plays out, so the queue stays above the threshold and only the
// count of steps decides when the threshold drops. Step 301 lowers it from 80 to 79 and step 312
// lowers it to 78.
TEST(WaveAdaptation, TheFirstDecreaseComesAfterThreeHundredSteps) {
  ManualPlayout p;
  AudioDeviceWindowsWave& d = p.rig.dev;
  ScopedTraceCapture trace;
  // The clock stands still: the queue fills to 90 ms and stays there.
  for (int i = 0; i < 300; ++i) ASSERT_EQ(A::PlayProc(d), 0);
  EXPECT_EQ(A::PlayBufDelay(d), 80);
  // Three silent blocks plus six fetched ones. At 80 ms queued one more block is still written, at
  // 90 ms none.
  EXPECT_EQ(A::WrittenSamples(d), 9u * 480);
  EXPECT_EQ(A::CheckInterval(d), 2);
  ASSERT_EQ(A::PlayProc(d), 0);
  EXPECT_EQ(A::PlayBufDelay(d), 79);
  EXPECT_EQ(trace.Count("Playout threshold is decreased: playBufDelay=79"), 1);
  // Then one millisecond every 11 steps.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(A::PlayProc(d), 0);
  EXPECT_EQ(A::PlayBufDelay(d), 79);
  ASSERT_EQ(A::PlayProc(d), 0);
  EXPECT_EQ(A::PlayBufDelay(d), 78);
}

// Pins the edge of the band in which PlayProc leaves things alone: with a threshold of 80, a queue
// of 89 ms gets no block and no change of the check interval.
TEST(WaveAdaptation, ExactlyThresholdPlusNineChangesNothing) {
  ManualPlayout p;
  AudioDeviceWindowsWave& d = p.rig.dev;
  for (int i = 0; i < 7; ++i) ASSERT_EQ(A::PlayProc(d), 0);
  ASSERT_EQ(A::WrittenSamples(d), 9u * 480);  // 90 ms queued
  p.clock.Advance(1);                          // 89 ms left
  uint32_t written = 0, played = 0;
  ASSERT_EQ(A::PlayoutBufferDelay(d, written, played), 89);
  // A value that the other outcomes would replace, since they set 5 or 2 in the tests above.
  A::CheckInterval(d) = 10;
  ScopedTraceCapture trace;
  ASSERT_EQ(A::PlayProc(d), 0);
  EXPECT_EQ(A::WrittenSamples(d), 9u * 480);
  EXPECT_EQ(A::CheckInterval(d), 10);
  EXPECT_EQ(A::PlayBufDelay(d), 80);
  EXPECT_EQ(trace.Count("Need to check playout buffer more often"), 0);
  // Six blocks were fetched while filling the queue; a seventh would show here.
  EXPECT_EQ(Played(p.rig.transport), 6u * 480) << "no block was fetched";
}

// A card whose counters run modulo 2^24: the state just after its positions
// wrapped is corrected on both sides.
TEST(WaveFaults, ATwentyFourBitCounterWrapIsCorrectedOnBothSides) {
  ManualPlayout p;
  AudioDeviceWindowsWave& d = p.rig.dev;
  constexpr uint32_t k24 = 1u << 24;
  p.clock.Advance(5);  // 240 of the 1440 silent frames played
  // The device's own count has run past 2^24 while the card's position has started again at 240,
  // below the old value of 2^24 - 1000. That step backwards reveals the wrap, and 2^24 is taken
  // off the written count. Uncorrected, the difference would be 16778416 frames, or about 349550
  // ms, instead of 25 ms.
  A::WrittenSamples(d) = k24 + 1440;
  A::WrittenSamplesOld(d) = k24 + 1000;
  A::PlayedSamplesOld(d) = k24 - 1000;
  ScopedTraceCapture trace;
  uint32_t written = 0, played = 0;
  EXPECT_EQ(A::PlayoutBufferDelay(d, written, played), (1440 - 240) / 48);
  EXPECT_EQ(trace.Count("msecleft() => wrap around occured: 24 bits used by sound card)"), 1);
  EXPECT_EQ(A::WrittenSamples(d), 1440u);
  EXPECT_EQ(written, 1440u);
  EXPECT_EQ(played, 240u);

  ASSERT_EQ(d.SetRecordingDeviceType(kDefaultDevice), 0);
  ASSERT_EQ(d.InitRecording(), 0);
  ASSERT_EQ(A::PrepareStartRecording(d), 0);
  p.clock.Advance(30);  // 1440 frames recorded
  // The same situation for capture: the card reports 1440 after an old position of 2^24 - 500, so
  // the read count drops to 960 and 480 frames, 10 ms, remain to be read.
  A::ReadSamples(d) = k24 + 960;
  A::RecSamplesOld(d) = k24 - 500;
  uint32_t read = 0, recorded = 0;
  EXPECT_EQ(A::RecordingBufferDelay(d, read, recorded), (1440 - 960) / 48);
  EXPECT_EQ(trace.Count("WRAP 1 (recDifference ="), 1);
  EXPECT_EQ(trace.Count("msec_read error"), 0);
  EXPECT_EQ(A::ReadSamples(d), 960u);
  // The fixture's destructor stops playout only.
  EXPECT_EQ(d.StopRecording(), 0);
}

TEST(WaveFaults, DriftFollowsBothPositionsAcrossTheirWraps) {
  ManualPlayout p;
  AudioDeviceWindowsWave& d = p.rig.dev;
  // Arguments are the played and the recorded position, and the device remembers them between
  // calls, so the order of these calls matters. Counted from zero, 1000 played against 900
  // recorded gives 100; then both move by 480 and the drift is 0.
  EXPECT_EQ(A::EstimateClockDrift(d, 1000, 900), 100);
  EXPECT_EQ(A::EstimateClockDrift(d, 1480, 1380), 0);
  // The played counter wrapped at 2^11 (the smallest power of two not below
  // 1480): 1480 -> 2048 -> 400 is 968 frames; the recorded one moved 968.
  EXPECT_EQ(A::EstimateClockDrift(d, 400, 2348), 0);
}

// Init is not called, so no audio thread competes for the headers and each RecProc call is exactly
// one cycle. RecProc returns the number of bytes it collected, or 0 while it is still waiting for
// the buffer to fill.
TEST(WaveFaults, APartialBufferIsCollectedUndeliveredAtTheFifthCycle) {
  AudioScope scope;
  ScopedAudioEndpoints eps("render:Speakers=null;capture:Mic=null");
  WaveRig rig;
  AudioDeviceWindowsWave& d = rig.dev;
  ASSERT_EQ(d.SetRecordingDeviceType(kDefaultDevice), 0);
  ASSERT_EQ(d.InitRecording(), 0);
  A::SetRecording(d, true);
  A::RecPutBackDelay(d) = 4;
  // Header 0 holds 100 bytes of the 960 that make a full block of 480 mono 16-bit frames.
  A::FillInHeader(d, 0, 100, 5);
  ScopedTraceCapture trace;
  for (int cycle = 1; cycle <= 4; ++cycle) EXPECT_EQ(A::RecProc(d), 0) << cycle;
  // Waiting does not move the index, so a buffer that fills late would still be taken in order.
  EXPECT_EQ(A::RecHeaderIndex(d), 0);
  EXPECT_EQ(A::RecProc(d), 100);
  EXPECT_EQ(trace.Count("nBytesRecorded=100 => don't use"), 1);
  EXPECT_EQ(A::RecHeaderIndex(d), 1);
  EXPECT_EQ(Recorded(rig.transport), 0u) << "not delivered";
  // A full buffer behind it is delivered at once.
  A::FillInHeader(d, 1, 960, 7);
  EXPECT_EQ(A::RecProc(d), 960);
  ASSERT_EQ(Recorded(rig.transport), 480u);
  std::lock_guard g(rig.transport.m);
  EXPECT_EQ(rig.transport.recorded[0], 7);
  // Raised by hand above, so lowered by hand before the device is destroyed.
  A::SetRecording(d, false);
}

// Feeds made-up tick times straight into the check. The first restart needs 6 late cycles in a
// row, the second 26, and then no more follow until a cycle is on time.
TEST(WaveFaults, ALateTimerIsRestartedAtMostTwiceUntilOnTime) {
  AudioScope scope;
  VirtualClock clock;
  ScopedAudioEndpoints eps("render:Speakers=null;capture:Mic=null");
  WaveRig rig;
  AudioDeviceWindowsWave& d = rig.dev;
  ScopedTraceCapture trace;
  uint32_t now = 5000;
  // Without this the first difference would be measured from an unrelated tick instead of being 10
  // ms.
  A::LastTimerTick(d) = now;
  auto late = [&](int n) {
    for (int i = 0; i < n; ++i) A::RestartTimerIfNeeded(d, now += 10);
  };
  const char* restart = " timer issue detected => timer is restarted";
  late(5);
  EXPECT_EQ(trace.Count(restart), 0);
  late(1);
  EXPECT_EQ(trace.Count(restart), 1) << "the sixth late cycle";
  late(25);
  EXPECT_EQ(trace.Count(restart), 1);
  late(1);
  EXPECT_EQ(trace.Count(restart), 2) << "26 more late cycles";
  late(200);
  EXPECT_EQ(trace.Count(restart), 2) << "two restarts at most";
  // One on-time cycle clears the restart count, so the allowance of two starts afresh and six late
  // cycles are again enough.
  A::RestartTimerIfNeeded(d, now += 2);  // on time again
  EXPECT_EQ(A::TimerRestarts(d), 0);
  late(6);
  EXPECT_EQ(trace.Count(restart), 3);
}

using testing::RecordingObserver;

// A module over a wave device that the test keeps a pointer to.
struct WaveModule {
  // Handed to the module in the constructor and not deleted here, so use it only while the module
  // is alive.
  AudioDeviceWindowsWave* dev = new AudioDeviceWindowsWave(3);
  AudioDeviceModule* adm;
  RecordingObserver observer;
  core_audio_test::Transport transport;
  WaveModule() {
    adm = AudioDeviceModuleImpl::CreateWithDevice(3, kWindowsWaveAudio, dev, new AudioDeviceUtilityDummy());
    adm->AddRef();
    adm->RegisterEventObserver(&observer);
    adm->RegisterAudioCallback(&transport);
  }
  // Runs before the members are destroyed, so the observer and transport registered with the
  // module still exist while it is released.
  ~WaveModule() { adm->Release(); }
};

// Write raises the error flag on the eleventh failure in a row, and the module's Process turns the
// flag into one observer event and clears it. Ten failures must stay unreported.
TEST(WaveFaults, TheEleventhWriteFailureInARowPostsThePlayoutError) {
  AudioScope scope;
  VirtualClock clock;
  ScopedAudioEndpoints eps("render:Speakers=null;capture:Mic=null");
  WaveModule m;
  ASSERT_EQ(m.dev->SetPlayoutDeviceType(kDefaultDevice), 0);
  ASSERT_EQ(m.dev->InitPlayout(), 0);
  int8_t block[AudioDeviceWindowsWave::kBufferBytes] = {};
  ScopedTraceCapture trace;
  {
    plat::testing::ScopedWaveFailure fail("waveOutWrite", MMSYSERR_NOMEM);
    for (int i = 1; i <= 10; ++i) ASSERT_EQ(A::Write(*m.dev, block, 480), -1) << i;
    EXPECT_FALSE(m.dev->PlayoutError());
    // All ten name header 0, because a failed write does not move on to the next header.
    // MMSYSERR_NOMEM is 7.
    EXPECT_EQ(trace.Count("waveOutWrite(0) failed (err=7)"), 10) << "the header index stays";
    m.adm->Process();
    EXPECT_TRUE(m.observer.events.empty());
    ASSERT_EQ(A::Write(*m.dev, block, 480), -1);
    EXPECT_TRUE(m.dev->PlayoutError());
    EXPECT_EQ(trace.Count("kPlayoutError message posted: _writeErrors=11"), 1);
    // While the flag is still up, a further failure only logs that an error is pending.
    ASSERT_EQ(A::Write(*m.dev, block, 480), -1);
    EXPECT_EQ(trace.Count("pending playout error exists"), 1);
  }
  m.adm->Process();
  // Twelve writes failed, yet there is a single event.
  EXPECT_EQ(m.observer.events, std::vector<std::string>{"error1"});
  EXPECT_FALSE(m.dev->PlayoutError()) << "cleared by the module";
  EXPECT_EQ(A::Write(*m.dev, block, 480), 0);
  // Only the successful write is counted.
  EXPECT_EQ(A::WrittenSamples(*m.dev), 480u);
  EXPECT_EQ(m.dev->StopPlayout(), 0);
}

// Runs the real audio thread, takes its capture endpoint away and checks that the error appears
// between 7.8 s and 8.2 s of virtual time.
TEST(WaveFaults, AnEightSecondRecordingStallPostsTheRecordingError) {
  AudioScope scope;
  VirtualClock clock;
  ScopedAudioEndpoints eps("render:Speakers=null;capture:Mic=null");
  WaveModule m;
  AudioDeviceWindowsWave& d = *m.dev;
  ASSERT_EQ(d.Init(), 0);
  ASSERT_TRUE(clock.WaitForBlocked(kIdleBlocked));
  ASSERT_EQ(d.SetRecordingDeviceType(kDefaultDevice), 0);
  ASSERT_EQ(d.InitRecording(), 0);
  ASSERT_EQ(WhileStepping(clock, [&] { return d.StartRecording(); }), 0);
  Step(clock, 50);
  ASSERT_GT(Recorded(m.transport), 0u);
  // The capture device goes away: no more data arrives.
  plat::testing::InvalidateEndpoint(DefaultId(Flow::kCapture));
  const size_t before = Recorded(m.transport);
  ScopedTraceCapture trace;
  // 780 steps of 10 ms are 7.8 s, still under the limit. The 40 steps after the check bring the
  // total to 8.2 s.
  Step(clock, 780, 10);
  EXPECT_FALSE(d.RecordingError()) << "7.8 s";
  Step(clock, 40, 10);
  // Blocks that were already queued may still arrive after the endpoint is gone, up to 25 of them.
  EXPECT_LE(Recorded(m.transport), before + 480 * 25) << "only what was buffered";
  EXPECT_TRUE(d.RecordingError());
  EXPECT_EQ(trace.Count("kRecordingError message posted: time-_prevRecByteCheckTime="), 1);
  m.adm->Process();
  EXPECT_EQ(m.observer.events, std::vector<std::string>{"error0"});
  EXPECT_EQ(d.Terminate(), 0);
}

// Both directions are opened and closed ten times with the same device, and the eleventh round is
// left streaming so that Terminate has to close it.
TEST(WaveLifecycle, TenStartStopCyclesAndATerminateMidStream) {
  AudioScope scope;
  VirtualClock clock;
  ScopedAudioEndpoints eps("render:Speakers=null;capture:Mic=null");
  WaveRig rig;
  AudioDeviceWindowsWave& d = rig.dev;
  ASSERT_EQ(d.Init(), 0);
  EXPECT_EQ(d.Init(), 0) << "a second Init returns at once";
  ASSERT_TRUE(clock.WaitForBlocked(kIdleBlocked));
  ASSERT_EQ(d.SetPlayoutDeviceType(kDefaultDevice), 0);
  ASSERT_EQ(d.SetRecordingDeviceType(kDefaultDevice), 0);
  for (int cycle = 0; cycle < 11; ++cycle) {
    SCOPED_TRACE(cycle);
    // Needed in every round, because the stops at the end of the previous one closed the streams.
    ASSERT_EQ(d.InitPlayout(), 0);
    ASSERT_EQ(d.InitRecording(), 0);
    ASSERT_EQ(WhileStepping(clock, [&] { return d.StartPlayout(); }), 0);
    ASSERT_EQ(WhileStepping(clock, [&] { return d.StartRecording(); }), 0);
    ASSERT_TRUE(d.Playing() && d.Recording());
    Step(clock, 15);
    if (cycle == 10) break;  // the last one is left running
    ASSERT_EQ(d.StopRecording(), 0);
    ASSERT_EQ(d.StopPlayout(), 0);
    EXPECT_EQ(plat::audio::LiveStreams(), 0u);
  }
  EXPECT_GT(Played(rig.transport), 10u * 480);
  EXPECT_GT(Recorded(rig.transport), 10u * 480);
  // Created after the rounds, so the counts below cover Terminate alone and not the ten earlier
  // closes.
  ScopedTraceCapture trace;
  ASSERT_EQ(d.Terminate(), 0);
  // Both directions were closed before the audio thread stopped.
  EXPECT_EQ(trace.Count("_hWaveOut is now set to NULL"), 1);
  EXPECT_EQ(trace.Count("_hWaveIn is now set to NULL"), 1);
  EXPECT_FALSE(d.Playing() || d.Recording() || d.Initialized());
  EXPECT_EQ(plat::audio::LiveStreams(), 0u);
  // The two level threads are the ones kIdleBlocked counts beside the audio thread.
  EXPECT_EQ(trace.Count("  volume getter thread is now closed"), 1);
  EXPECT_EQ(trace.Count("  volume setter thread is now closed"), 1);
}

// A transport that holds the audio thread inside a delivery until released.
class GateTransport : public core_audio_test::Transport {
 public:
  // Guards the three flags below and is separate from the base class's own mutex m.
  std::mutex gm;
  std::condition_variable cv;
  bool armed = false, inside = false, open = false;
  int32_t RecordedDataIsAvailable(const void* s, uint32_t frames, uint8_t bytes, uint8_t ch, uint32_t rate,
                                  uint32_t delay, int32_t drift, uint32_t level, uint32_t& newLevel) override {
    std::unique_lock g(gm);
    // Unarmed deliveries pass straight through. Once open is set the wait returns at once, so
    // later deliveries are not held either.
    if (armed) {
      inside = true;
      cv.notify_all();
      // Waits in real time, so no advance of the virtual clock can free the audio thread.
      cv.wait(g, [&] { return open; });
    }
    // Released first, so that the base class does its work without holding the gate's mutex.
    g.unlock();
    return Transport::RecordedDataIsAvailable(s, frames, bytes, ch, rate, delay, drift, level, newLevel);
  }
};

// An audio thread that does not stop in time makes Terminate fail; the
// device keeps it and its destructor waits until it has left.
TEST(WaveLifecycle, AThreadThatDoesNotStopInTimeIsWaitedForByTheDestructor) {
  AudioScope scope;
  VirtualClock clock;
  ScopedAudioEndpoints eps("render:Speakers=null;capture:Mic=null");
  // Gate and buffer are declared before the device, so they outlive it even if an ASSERT leaves
  // the test early.
  GateTransport gate;
  AudioDeviceBuffer buffer;
  buffer.RegisterAudioCallback(&gate);
  auto dev = std::make_unique<AudioDeviceWindowsWave>(9);
  dev->AttachAudioBuffer(&buffer);
  ASSERT_EQ(dev->Init(), 0);
  ASSERT_TRUE(clock.WaitForBlocked(kIdleBlocked));
  ASSERT_EQ(dev->SetRecordingDeviceType(kDefaultDevice), 0);
  ASSERT_EQ(dev->InitRecording(), 0);
  ASSERT_EQ(WhileStepping(clock, [&] { return dev->StartRecording(); }), 0);
  {
    std::lock_guard g(gate.gm);
    // Armed only after StartRecording has returned, so the start handshake is not held up.
    gate.armed = true;
  }
  // Step until the audio thread is held inside a delivery.
  for (int i = 0; i < 50; ++i) {
    clock.Advance(2);
    std::unique_lock g(gate.gm);
    if (gate.cv.wait_for(g, std::chrono::milliseconds(200), [&] { return gate.inside; })) break;
  }
  ASSERT_TRUE(gate.inside);
  ScopedTraceCapture trace;
  std::atomic<bool> done{false};
  int32_t terminated = 0;
  // Terminate's time-outs run on the virtual clock, so it needs a thread of its own while this one
  // moves the time.
  std::thread t([&] {
    terminated = dev->Terminate();
    done = true;
  });
  // WhileStepping is no use here, as it ends by expecting three threads blocked on the clock and
  // the audio thread is in the gate.
  while (!done) {
    clock.Advance(10);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  t.join();
  EXPECT_EQ(terminated, -1);
  EXPECT_EQ(trace.Count("failed to close down the audio thread"), 1);
  // The failed Terminate leaves the device initialised, with its thread still alive.
  EXPECT_TRUE(dev->Initialized());
  {
    std::lock_guard g(gate.gm);
    gate.open = true;
  }
  gate.cv.notify_all();
  // Must be reset before the thread starts. A leftover true would end the loop at once and leave
  // join waiting with the clock standing still.
  done = false;
  std::thread destroy([&] {
    dev.reset();
    done = true;
  });
  while (!done) {
    clock.Advance(10);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  destroy.join();
  // The held delivery came back to find that recording had been changed meanwhile, and the audio
  // thread noticed it once.
  EXPECT_EQ(trace.Count("input state has been modified during unlocked period"), 1);
  EXPECT_EQ(plat::audio::LiveStreams(), 0u);
}

}  // namespace
}  // namespace vox
