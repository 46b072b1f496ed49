#include <gtest/gtest.h>
#include <plat/audio.h>
#include <plat/clock.h>
#include <plat/testing/audio.h>
#include <plat/testing/clock.h>
#include <plat/sysinfo.h>
#include <plat/testing/system.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/device/audio_device_buffer.h"
#include "engine/device/audio_device_core_win.h"
#include "engine/device/audio_device_impl.h"
#include "tests/engine/device/core_audio_rig.h"
#include "engine/voice/process_thread.h"
#include "platform/audio/wavfile.h"
#include "tests/engine/voice/trace_capture.h"
#include "testing/eventually.h"
#include "testing/test_dir.h"

namespace vox {
namespace {

using plat::audio::Flow;
using plat::audio::ReadWavFile;
using plat::audio::WavData;
using plat::testing::AudioScope;
using plat::testing::ScopedAudioEndpoints;
using plat::testing::VirtualClock;
using testing::ScopedTraceCapture;
using namespace core_audio_test;

TEST(CoreAudioDevice, HealthySystemGivesTheCoreAudioLayer) {
  AudioScope scope;
  ScopedAudioEndpoints eps("render:Speakers=null;capture:Mic=null");
  EXPECT_TRUE(AudioDeviceWindowsCore::CoreAudioIsSupported());
  for (AudioLayer layer : {kPlatformDefaultAudio, kWindowsCoreAudio}) {
    AudioDeviceModule* adm = AudioDeviceModuleImpl::Create(1, layer);
    ASSERT_NE(adm, nullptr);
    adm->AddRef();
    AudioLayer active = kDummyAudio;
    EXPECT_EQ(adm->ActiveAudioLayer(active), 0);
    EXPECT_EQ(active, kWindowsCoreAudio);
    EXPECT_EQ(adm->Release(), 0);
  }
}

TEST(CoreAudioDevice, OneFailingEndpointMakesTheSupportTestFalse) {
  AudioScope scope;
  ScopedAudioEndpoints eps("render:Speakers=null;render:Headset=null;capture:Mic=null");
  const auto renders = plat::audio::Endpoints(Flow::kRender, DEVICE_STATE_ACTIVE);
  plat::testing::ScopedFailInitialize fail(renders[1].id, E_FAIL);
  ScopedTraceCapture trace;
  EXPECT_FALSE(AudioDeviceWindowsCore::CoreAudioIsSupported());
  EXPECT_EQ(trace.Count("Failed to use Core Audio Playout for device id=1"), 1);
  // The module falls back to the wave device.
  AudioDeviceModule* adm = AudioDeviceModuleImpl::Create(1, kPlatformDefaultAudio);
  ASSERT_NE(adm, nullptr);
  adm->AddRef();
  AudioLayer active = kDummyAudio;
  EXPECT_EQ(adm->ActiveAudioLayer(active), 0);
  EXPECT_EQ(active, kWindowsWaveAudio);
  EXPECT_EQ(adm->Release(), 0);
}

TEST(CoreAudioDevice, VistaBeforeItsFirstServicePackIsRefused) {
  AudioScope scope;
  ScopedAudioEndpoints eps("render:Speakers=null;capture:Mic=null");
  {
    plat::testing::ScopedVersion vista(6, 0, 6000);
    ScopedTraceCapture trace;
    EXPECT_FALSE(AudioDeviceWindowsCore::CoreAudioIsSupported());
    EXPECT_EQ(trace.Count("*** Windows Core Audio is only supported on Vista SP1 or later => will revert to the Wave API ***"),
              1);
    plat::testing::ScopedVersionDetails sp1(VER_NT_WORKSTATION, 0, 1, "Service Pack 1");
    EXPECT_TRUE(AudioDeviceWindowsCore::CoreAudioIsSupported());
  }
  plat::testing::ScopedVersion xp(5, 1, 2600);
  EXPECT_FALSE(AudioDeviceWindowsCore::CoreAudioIsSupported());
}

// The detail lines: endpoint hardware, mix and chosen formats, and what the
// stream threads find when they start.
TEST(CoreAudioDevice, TracesEndpointsFormatsAndStreamDetail) {
  AudioScope scope;
  VirtualClock clock;
  ScopedAudioEndpoints eps("render:Speakers=null;capture:Mic=null");
  ScopedTraceCapture trace;
  Rig rig;
  EXPECT_GE(trace.Count("hwmask (0x"), 2);
  EXPECT_EQ(trace.Count("#channels    : "), 2);
  ASSERT_EQ(rig.dev.SetPlayoutDeviceType(kDefaultCommunicationDevice), 0);
  ASSERT_EQ(rig.dev.SetRecordingDeviceType(kDefaultCommunicationDevice), 0);
  ASSERT_EQ(rig.dev.InitPlayout(), 0);
  ASSERT_EQ(rig.dev.InitRecording(), 0);
  ASSERT_EQ(rig.dev.StartPlayout(), 0);
  ASSERT_EQ(rig.dev.StartRecording(), 0);
  ASSERT_TRUE(clock.WaitForBlocked(4));
  for (const char* line :
       {"Audio Engine's current rendering mix format:", "Audio Engine's current capturing mix format:",
        "wFormatTag     : 0x1 (1)", "wFormatTag         : 0x1 (1)", "wFormatTag        : 0x1 (1)",
        "nAvgBytesPerSec    : 192000", "_playBlockSize     : 480", "_recAudioFrameSize: 4",
        "[REND] device period        : 100000 (10.00 ms)", "[REND] endpointBufferSizeMS : ",
        "[REND] initial delay        : ", "[CAPT] size of sync buffer  : ", "[CAPT] extraDelayMS         : ",
        "[CAPT] endpointBufferSizeMS : "})
    EXPECT_GE(trace.Count(line), 1) << line;
  ASSERT_EQ(WhileAdvancing(clock, [&] { return rig.dev.StopRecording(); }), 0);
  ASSERT_EQ(WhileAdvancing(clock, [&] { return rig.dev.StopPlayout(); }), 0);
}

TEST(CoreAudioDevice, NamesIndexesAndKinds) {
  AudioScope scope;
  ScopedAudioEndpoints eps("render:Speakers=null;render:Headset=null;capture:Mic=null;capture:Array=null");
  const auto renders = plat::audio::Endpoints(Flow::kRender, DEVICE_STATE_ACTIVE);
  const auto captures = plat::audio::Endpoints(Flow::kCapture, DEVICE_STATE_ACTIVE);
  plat::testing::SetAudioDefault(Flow::kRender, plat::audio::kCommunications, renders[1].id);
  plat::testing::SetAudioDefault(Flow::kCapture, plat::audio::kCommunications, captures[1].id);
  Rig rig;
  EXPECT_EQ(rig.dev.PlayoutDevices(), 2);
  char name[128], guid[128];
  ASSERT_EQ(rig.dev.PlayoutDeviceName(0xFFFF, name, guid), 0);
  EXPECT_STREQ(name, "Headset");
  EXPECT_EQ(guid, renders[1].id);
  ASSERT_EQ(rig.dev.PlayoutDeviceName(0, name, guid), 0);
  EXPECT_STREQ(name, "Speakers");
  EXPECT_EQ(rig.dev.PlayoutDeviceName(2, name, guid), -1);

  ScopedTraceCapture trace;
  EXPECT_EQ(rig.dev.SetPlayoutDevice(2), -1);
  EXPECT_EQ(trace.Count("device index is out of range [0,1]"), 1);

  // Kind -2 binds the console default, any other kind the communications one.
  struct Case {
    DefaultDeviceKind kind;
    const char* name;
  } cases[] = {{kDefaultDevice, "Mic"}, {kDefaultCommunicationDevice, "Array"}, {static_cast<DefaultDeviceKind>(5), "Array"}};
  for (const Case& c : cases) {
    trace.Clear();
    ASSERT_EQ(rig.dev.SetRecordingDeviceType(c.kind), 0);
    ASSERT_EQ(rig.dev.InitMicrophone(), 0);
    EXPECT_EQ(trace.Count(std::string("friendly name: \"") + c.name + "\""), 1) << c.kind;
  }
}

TEST(CoreAudioDevice, LongNamesAreCutAtACharacterBoundary) {
  AudioScope scope;
  std::string longName;
  for (int i = 0; i < 70; ++i) longName += "\xC3\xA9";  // 140 bytes of 'é'
  ScopedAudioEndpoints eps("render:" + longName + "=null");
  Rig rig;
  char name[128], guid[128];
  ASSERT_EQ(rig.dev.PlayoutDeviceName(0, name, guid), 0);
  EXPECT_EQ(std::string(name), longName.substr(0, 126));
}

TEST(CoreAudioDevice, SpeakerAndMicrophoneLevels) {
  AudioScope scope;
  ScopedAudioEndpoints eps("render:Speakers=null;capture:Mic=null");
  Rig rig;
  uint32_t v = 0;
  EXPECT_EQ(rig.dev.SpeakerVolume(v), -1);
  EXPECT_EQ(rig.dev.MaxSpeakerVolume(v), -1);
  ASSERT_EQ(rig.dev.SetPlayoutDeviceType(kDefaultCommunicationDevice), 0);
  ASSERT_EQ(rig.dev.InitSpeaker(), 0);
  EXPECT_EQ(rig.dev.SetSpeakerVolume(256), -1);
  ASSERT_EQ(rig.dev.SetSpeakerVolume(255), 0);
  float scalar = 0;
  ASSERT_EQ(plat::audio::GetSessionVolume(DefaultId(Flow::kRender), &scalar), S_OK);
  EXPECT_FLOAT_EQ(scalar, 1.0f);
  ASSERT_EQ(rig.dev.SpeakerVolume(v), 0);
  EXPECT_EQ(v, 255u);
  ASSERT_EQ(plat::audio::SetSessionVolume(DefaultId(Flow::kRender), 0.5f), S_OK);
  ASSERT_EQ(rig.dev.SpeakerVolume(v), 0);
  EXPECT_EQ(v, 127u);
  bool available = false;
  ASSERT_EQ(rig.dev.SpeakerVolumeIsAvailable(available), 0);
  EXPECT_TRUE(available);

  ASSERT_EQ(rig.dev.SetRecordingDeviceType(kDefaultCommunicationDevice), 0);
  ASSERT_EQ(rig.dev.InitMicrophone(), 0);
  ASSERT_EQ(rig.dev.SetMicrophoneVolume(200), 0);
  ASSERT_EQ(rig.dev.MicrophoneVolume(v), 0);
  EXPECT_EQ(v, 200u);
  bool mute = true;
  ASSERT_EQ(rig.dev.MicrophoneMute(mute), 0);
  EXPECT_FALSE(mute);
  ASSERT_EQ(rig.dev.SetMicrophoneMute(true), 0);
  ASSERT_EQ(rig.dev.MicrophoneMute(mute), 0);
  EXPECT_TRUE(mute);
  ASSERT_EQ(rig.dev.SetSpeakerMute(true), 0);
  ASSERT_EQ(rig.dev.SpeakerMute(mute), 0);
  EXPECT_TRUE(mute);
  EXPECT_EQ(rig.dev.SetMicrophoneBoost(true), -1);
}

TEST(CoreAudioDevice, MonoSixteenKilohertzEndpointIsNegotiated) {
  AudioScope scope;
  ScopedAudioEndpoints eps("capture:Mic=null");
  ASSERT_TRUE(plat::testing::SetEndpointFormats(DefaultId(Flow::kCapture), {plat::audio::Format{16000, 1}}));
  Rig rig;
  ScopedTraceCapture trace;
  ASSERT_EQ(rig.dev.SetStereoRecording(false), 0);
  ASSERT_EQ(rig.dev.SetRecordingDeviceType(kDefaultCommunicationDevice), 0);
  ASSERT_EQ(rig.dev.InitRecording(), 0);
  EXPECT_EQ(rig.buffer.RecordingSampleRate(), 16000u);
  EXPECT_EQ(rig.buffer.RecordingChannels(), 1);
  // With stereo off one channel is tried first at each rate.
  std::vector<std::string> refused;
  for (const auto& l : trace.Lines())
    if (auto at = l.text.find("nChannels="); at != std::string::npos) refused.push_back(l.text.substr(at));
  ASSERT_EQ(refused.size(), 4u);
  EXPECT_EQ(refused[0], "nChannels=1, nSamplesPerSec=48000 is not supported");
  EXPECT_EQ(refused[1], "nChannels=2, nSamplesPerSec=48000 is not supported");
  EXPECT_EQ(refused[3], "nChannels=2, nSamplesPerSec=44100 is not supported");
  EXPECT_EQ(rig.dev.StopRecording(), 0);
}

TEST(CoreAudioDevice, AecWithoutTheSystemObjectIsRefused) {
  AudioScope scope;
  ScopedAudioEndpoints eps("null");
  Rig rig;
  ScopedTraceCapture trace;
  EXPECT_EQ(rig.dev.EnableBuiltInAEC(true), -1);
  EXPECT_EQ(trace.Count("Built-in AEC DMO was not initialized properly at create time"), 1);
  EXPECT_FALSE(rig.dev.BuiltInAECIsEnabled());
}

// The render endpoint receives one buffer of silence, then exactly the
// transport's blocks.
TEST(CoreAudioDevice, RenderedFileIsSilenceThenTheTransportsBlocks) {
  AudioScope scope;
  VirtualClock clock;
  const std::string path = qorhs::testing::TestFile("core_render.wav");
  uint64_t played = 0;
  {
    ScopedAudioEndpoints eps("render:Speakers=wav:" + path);
    ASSERT_TRUE(plat::testing::SetEndpointFormats(DefaultId(Flow::kRender), {plat::audio::Format{16000, 1}}));
    Rig rig;
    ASSERT_EQ(rig.dev.SetPlayoutDeviceType(kDefaultCommunicationDevice), 0);
    ASSERT_EQ(rig.dev.InitPlayout(), 0);
    ASSERT_EQ(rig.dev.StartPlayout(), 0);
    ASSERT_TRUE(clock.WaitForBlocked(1));
    Pump(clock, 50, 1, [&] { return Played(rig.transport); }, 160);
    // The delay is read off the render thread (each received packet asks
    // for it) while rendering runs: the blocks queued ahead of the endpoint.
    uint16_t delay = 0;
    int32_t asked = -1;
    std::thread reader([&] { asked = rig.dev.PlayoutDelay(delay); });
    reader.join();
    EXPECT_EQ(asked, 0);
    EXPECT_GE(delay, 10);
    EXPECT_LE(delay, 40);
    ASSERT_EQ(WhileAdvancing(clock, [&] { return rig.dev.StopPlayout(); }), 0);
    EXPECT_FALSE(rig.dev.PlayoutError());
    std::lock_guard g(rig.transport.m);
    played = rig.transport.played.size();
  }
  WavData wav;
  std::string error;
  ASSERT_TRUE(ReadWavFile(path, &wav, &error)) << error;
  ASSERT_GE(wav.samples.size(), 320u + 48 * 160);
  for (size_t i = 0; i < 320; ++i) ASSERT_EQ(wav.samples[i], 0) << i;
  // The 50 periods on the clock: exactly the transport's blocks. While the
  // stop lets the queue play out, the rest of them follow, then silence.
  size_t i = 0;
  for (; i < 48 * 160; ++i) ASSERT_EQ(wav.samples[320 + i], static_cast<int16_t>(i % 30000 + 1)) << i;
  size_t next = i;
  for (; 320 + i < wav.samples.size(); ++i)
    if (wav.samples[320 + i] != 0) {
      ASSERT_EQ(wav.samples[320 + i], static_cast<int16_t>(next++ % 30000 + 1)) << i;
    }
  EXPECT_LE(next, played);
}

// A render rig whose fills can be held up while the clock runs on.
struct HeldFill {
  std::atomic<bool> hold{false}, held{false}, release{false};
  explicit HeldFill(Rig& rig) {
    rig.transport.beforePlay = [this] {
      if (!hold.exchange(false)) return;
      held = true;
      EXPECT_TRUE(qorhs::testing::Eventually([&] { return release.load(); }));
    };
  }
  // The fill at the next boundary is held while heldMs more pass; then it
  // writes its block (of `block` frames) and the threads settle.
  void Run(VirtualClock& clock, Rig& rig, int heldMs, size_t block = 160) {
    const size_t before = Played(rig.transport);
    hold = true;
    release = false;
    held = false;
    clock.Advance(10);
    ASSERT_TRUE(qorhs::testing::Eventually([&] { return held.load(); }));
    clock.Advance(heldMs);
    release = true;
    ASSERT_TRUE(qorhs::testing::Eventually([&] { return Played(rig.transport) >= before + block; }));
    ASSERT_TRUE(AllThreadsWait(clock));
  }
};

// Playout started on the default endpoint (mono, 16 kHz unless said), its
// thread waiting.
void StartPlayout(Rig& rig, VirtualClock& clock, uint32_t rate = 16000) {
  ASSERT_TRUE(plat::testing::SetEndpointFormats(DefaultId(Flow::kRender), {plat::audio::Format{rate, 1}}));
  ASSERT_EQ(rig.dev.SetPlayoutDeviceType(kDefaultCommunicationDevice), 0);
  ASSERT_EQ(rig.dev.InitPlayout(), 0);
  ASSERT_EQ(rig.dev.StartPlayout(), 0);
  ASSERT_TRUE(clock.WaitForBlocked(1));
}

// The device's play delay lies within [lowMs, highMs].
void ExpectPlayoutDelayWithin(Rig& rig, uint16_t lowMs, uint16_t highMs) {
  uint16_t delayMs = 0;
  ASSERT_EQ(rig.dev.PlayoutDelay(delayMs), 0);
  EXPECT_GE(delayMs, lowMs);
  EXPECT_LE(delayMs, highMs);
}

// A render thread on time keeps a period queued ahead of the endpoint. One
// held up while it fills lets the queue run out: the endpoint plays silence
// meanwhile, and that is one underrun, counted once.
TEST(CoreAudioDevice, RenderUnderrunsAreCountedWhenTheQueueRunsDry) {
  AudioScope scope;
  VirtualClock clock;
  ScopedAudioEndpoints eps("render:Speakers=wav:" + qorhs::testing::TestFile("core_underrun.wav"));
  Rig rig;
  HeldFill fill(rig);
  ASSERT_NO_FATAL_FAILURE(StartPlayout(rig, clock));
  Pump(clock, 20, 1, [&] { return Played(rig.transport); }, 160);
  EXPECT_EQ(rig.buffer.RenderUnderruns(), 0u);
  // Asking whether the speaker is there answers from the running playout
  // and leaves it running (a stop here would end the blocks below).
  bool available = false;
  EXPECT_EQ(rig.dev.PlayoutIsAvailable(available), 0);
  EXPECT_TRUE(available);
  EXPECT_TRUE(rig.dev.Playing());
  // The next fill is held while 30 ms pass: the 10 ms left in the queue run
  // out, and 20 ms of silence are played before the block arrives.
  ASSERT_NO_FATAL_FAILURE(fill.Run(clock, rig, 30));
  EXPECT_EQ(rig.buffer.RenderUnderruns(), 1u);
  // On time again: no more, and the play delay is again the 10 to 20 ms
  // queued (the silence played counts towards the endpoint's position).
  Pump(clock, 20, 1, [&] { return Played(rig.transport); }, 160);
  EXPECT_EQ(rig.buffer.RenderUnderruns(), 1u);
  ExpectPlayoutDelayWithin(rig, 10, 20);
  ASSERT_EQ(WhileAdvancing(clock, [&] { return rig.dev.StopPlayout(); }), 0);
}

// Blocks refill the queue at each period boundary, so a late fill that ends
// part-way into a period would leave the queue that much short at every
// boundary after it, and each small delay would run it dry again. The fill
// after an underrun puts a whole period back ahead of the next boundary:
// whatever the fill's phase, on-time periods then keep the full 20 ms.
TEST(CoreAudioDevice, AnUnderrunEndsWithAWholePeriodQueuedAgain) {
  // At 48 kHz a frame is no whole number of the clock's 100 ns units, so the
  // positions read are a frame off at times: that is no second underrun.
  for (uint32_t rate : {16000u, 48000u})
    for (int heldMs : {30, 25, 22, 28}) {
      SCOPED_TRACE(std::to_string(rate) + " Hz, held " + std::to_string(heldMs) + " ms");
      const size_t block = rate / 100;
      AudioScope scope;
      VirtualClock clock;
      ScopedAudioEndpoints eps("render:Speakers=wav:" + qorhs::testing::TestFile("core_rephase.wav"));
      Rig rig;
      HeldFill fill(rig);
      ASSERT_NO_FATAL_FAILURE(StartPlayout(rig, clock, rate));
      Pump(clock, 10, 1, [&] { return Played(rig.transport); }, block);
      ASSERT_NO_FATAL_FAILURE(fill.Run(clock, rig, heldMs, block));
      // Up to the next boundary, then on time.
      clock.Advance(10 - heldMs % 10);
      ASSERT_TRUE(AllThreadsWait(clock));
      Pump(clock, 10, 1, [&] { return Played(rig.transport); }, block);
      EXPECT_EQ(rig.buffer.RenderUnderruns(), 1u);
      // Filled at a boundary: the period just written and a whole one before it.
      ExpectPlayoutDelayWithin(rig, 19, 20);
      ASSERT_EQ(WhileAdvancing(clock, [&] { return rig.dev.StopPlayout(); }), 0);
    }
}

// A 44.1 kHz endpoint is run as 44000 Hz towards the engine; each block is
// stretched to 441 frames, so a 1 kHz tone stays at 1 kHz.
TEST(CoreAudioDevice, Tone44kStaysAtItsFrequency) {
  AudioScope scope;
  VirtualClock clock;
  const std::string path = qorhs::testing::TestFile("core_441.wav");
  {
    ScopedAudioEndpoints eps("render:Speakers=wav:" + path);
    ASSERT_TRUE(plat::testing::SetEndpointFormats(DefaultId(Flow::kRender), {plat::audio::Format{44100, 1}}));
    Rig rig;
    rig.transport.toneHz = 1000;
    ASSERT_EQ(rig.dev.SetPlayoutDeviceType(kDefaultCommunicationDevice), 0);
    ASSERT_EQ(rig.dev.InitPlayout(), 0);
    EXPECT_EQ(rig.buffer.PlayoutSampleRate(), 44000u);
    ASSERT_EQ(rig.dev.StartPlayout(), 0);
    ASSERT_TRUE(clock.WaitForBlocked(1));
    Pump(clock, 100, 1, [&] { return Played(rig.transport); }, 440);
    ASSERT_EQ(WhileAdvancing(clock, [&] { return rig.dev.StopPlayout(); }), 0);
  }
  WavData wav;
  std::string error;
  ASSERT_TRUE(ReadWavFile(path, &wav, &error)) << error;
  // Rising zero crossings over the tone's part give its frequency.
  // The part played while the clock moved period by period.
  const size_t start = 1323 + 441, end = std::min<size_t>(wav.samples.size(), 1323 + 99 * 441);
  ASSERT_GT(end, start + 44100 / 2);
  size_t first = 0, last = 0;
  int crossings = 0;
  for (size_t i = start + 1; i < end; ++i)
    if (wav.samples[i - 1] < 0 && wav.samples[i] >= 0) {
      if (!crossings) first = i;
      last = i;
      ++crossings;
    }
  ASSERT_GT(crossings, 100);
  const double hz = (crossings - 1) * 44100.0 / static_cast<double>(last - first);
  EXPECT_NEAR(hz, 1000.0, 1.0);
}

TEST(CoreAudioDevice, CaptureReachesTheTransportWithSilentPacketsAsZeros) {
  AudioScope scope;
  VirtualClock clock;
  std::vector<int16_t> source(16000);
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<int16_t>(i % 20000 + 1);
  ScopedAudioEndpoints eps("capture:Mic=silence");
  const std::string mic = DefaultId(Flow::kCapture);
  ASSERT_TRUE(plat::testing::SetEndpointFormats(mic, {plat::audio::Format{16000, 1}}));
  ASSERT_TRUE(plat::testing::SetCaptureBuffer(mic, source, true));
  Rig rig;
  ScopedTraceCapture trace;
  ASSERT_EQ(rig.dev.SetRecordingDeviceType(kDefaultCommunicationDevice), 0);
  ASSERT_EQ(rig.dev.InitRecording(), 0);
  ASSERT_EQ(rig.dev.StartRecording(), 0);
  ASSERT_TRUE(clock.WaitForBlocked(3));
  Pump(clock, 10, 3, [&] { return Recorded(rig.transport); }, 160);
  // Asking whether the microphone is there answers from the running capture
  // and leaves it running: the samples go on without a gap.
  bool available = false;
  EXPECT_EQ(rig.dev.RecordingIsAvailable(available), 0);
  EXPECT_TRUE(available);
  EXPECT_TRUE(rig.dev.Recording());
  plat::testing::InjectSilentPackets(mic, 1);
  Pump(clock, 10, 3, [&] { return Recorded(rig.transport); }, 160);
  ASSERT_EQ(WhileAdvancing(clock, [&] { return rig.dev.StopRecording(); }), 0);
  EXPECT_FALSE(rig.dev.RecordingError());
  std::lock_guard g(rig.transport.m);
  const auto& got = rig.transport.recorded;
  ASSERT_GE(got.size(), 19u * 160);
  // The 20 periods on the clock arrive sample-exact (the stop may drop later packets).
  size_t zeros = 0;
  for (size_t i = 0; i < 20u * 160; ++i) {
    if (got[i] == 0) {
      ++zeros;
      continue;
    }
    ASSERT_EQ(got[i], source[i % source.size()]) << i;
  }
  EXPECT_EQ(zeros, 160u);
  EXPECT_EQ(trace.Count("AUDCLNT_BUFFERFLAGS_SILENT"), 1);
  for (uint32_t r : rig.transport.recordedRates) EXPECT_EQ(r, 16000u);
}

TEST(CoreAudioDevice, StalledEndpointsPostTheirErrors) {
  AudioScope scope;
  VirtualClock clock;
  ScopedAudioEndpoints eps("render:Speakers=null;capture:Mic=null");
  Rig rig;
  ASSERT_EQ(rig.dev.SetPlayoutDeviceType(kDefaultCommunicationDevice), 0);
  ASSERT_EQ(rig.dev.SetRecordingDeviceType(kDefaultCommunicationDevice), 0);
  ASSERT_EQ(rig.dev.InitPlayout(), 0);
  ASSERT_EQ(rig.dev.InitRecording(), 0);
  ScopedTraceCapture trace;
  ASSERT_EQ(rig.dev.StartPlayout(), 0);
  ASSERT_EQ(rig.dev.StartRecording(), 0);
  ASSERT_TRUE(clock.WaitForBlocked(4));
  plat::testing::StallEndpoint(DefaultId(Flow::kRender));
  plat::testing::StallEndpoint(DefaultId(Flow::kCapture));
  // A period signalled just before the stall may still be served, after which
  // the thread waits a fresh 500 ms: keep the clock moving (bounded) until
  // both threads have timed out.
  for (int spin = 0; spin < 5000 && !(rig.dev.PlayoutError() && rig.dev.RecordingError()); ++spin) {
    clock.Advance(spin == 0 ? 500 : 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(trace.Count("render event timed out after 0.5 seconds"), 1);
  EXPECT_EQ(trace.Count("capture event timed out after 0.5 seconds"), 1);
  EXPECT_TRUE(rig.dev.PlayoutError());
  EXPECT_TRUE(rig.dev.RecordingError());
  EXPECT_EQ(trace.Count("kPlayoutError message posted: rendering thread has ended pre-maturely"), 1);
  EXPECT_EQ(trace.Count("kRecordingError message posted: capturing thread has ended pre-maturely"), 1);
  EXPECT_EQ(WhileAdvancing(clock, [&] { return rig.dev.StopPlayout(); }), 0);
  EXPECT_EQ(WhileAdvancing(clock, [&] { return rig.dev.StopRecording(); }), 0);
}

class ErrorObserver : public AudioDeviceObserver {
 public:
  std::mutex m;
  std::vector<std::pair<int, uint64_t>> errors;  // code, clock time in ms
  void OnErrorIsReported(DeviceErrorCode e) override {
    std::lock_guard g(m);
    errors.emplace_back(e, GetTickCount64());
  }
  void OnWarningIsReported(DeviceWarningCode) override {}
  size_t Count() {
    std::lock_guard g(m);
    return errors.size();
  }
};

// A stalled endpoint's error reaches the module's observer through the
// engine's process thread within one second of the thread ending.
TEST(CoreAudioDevice, StalledStreamsReachTheObserverWithinASecond) {
  AudioScope scope;
  VirtualClock clock;
  ScopedAudioEndpoints eps("render:Speakers=null;capture:Mic=null");
  AudioDeviceModule* adm = AudioDeviceModuleImpl::Create(3, kWindowsCoreAudio);
  ASSERT_NE(adm, nullptr);
  adm->AddRef();
  Transport transport;
  ErrorObserver observer;
  adm->RegisterAudioCallback(&transport);
  adm->RegisterEventObserver(&observer);
  ASSERT_EQ(adm->Init(), 0);
  ASSERT_EQ(adm->SetPlayoutDeviceType(kDefaultCommunicationDevice), 0);
  ASSERT_EQ(adm->SetRecordingDeviceType(kDefaultCommunicationDevice), 0);
  ASSERT_EQ(adm->InitPlayout(), 0);
  ASSERT_EQ(adm->InitRecording(), 0);
  ASSERT_EQ(adm->StartPlayout(), 0);
  ASSERT_EQ(adm->StartRecording(), 0);
  std::unique_ptr<ProcessThread> pt(ProcessThread::Create());
  ASSERT_EQ(pt->RegisterModule(adm), 0);
  ASSERT_EQ(pt->Start(), 0);
  ASSERT_TRUE(clock.WaitForBlocked(5));
  plat::testing::StallEndpoint(DefaultId(Flow::kRender));
  plat::testing::StallEndpoint(DefaultId(Flow::kCapture));
  // Move the clock in 10 ms steps until both errors were reported; note when
  // each thread ended (its trace) against when the observer heard of it.
  ScopedTraceCapture trace;
  uint64_t playEnded = 0, recEnded = 0;
  // After each step every device thread has done its work: a thread that
  // timed out has posted its error and ended before the clock moves on.
  for (int step = 0; step < 400 && observer.Count() < 2; ++step) {
    clock.Advance(10);
    ASSERT_TRUE(AllThreadsWait(clock)) << "step " << step;
    if (!playEnded && trace.Count("kPlayoutError message posted") > 0) playEnded = GetTickCount64();
    if (!recEnded && trace.Count("kRecordingError message posted") > 0) recEnded = GetTickCount64();
  }
  ASSERT_EQ(pt->Stop(), 0);
  pt->DeRegisterModule(adm);
  std::lock_guard g(observer.m);
  ASSERT_EQ(observer.errors.size(), 2u);
  ASSERT_NE(playEnded, 0u);
  ASSERT_NE(recEnded, 0u);
  for (const auto& [code, at] : observer.errors) {
    ASSERT_TRUE(code == kPlayoutError || code == kRecordingError) << code;
    const uint64_t ended = code == kPlayoutError ? playEnded : recEnded;
    EXPECT_LE(at, ended + 1000) << code;
  }
  EXPECT_EQ(WhileAdvancing(clock, [&] { return adm->Terminate(); }), 0);
  EXPECT_EQ(adm->Release(), 0);
}

TEST(CoreAudioDevice, StopStartCyclesAndTerminateMidStream) {
  AudioScope scope;
  VirtualClock clock;
  ScopedAudioEndpoints eps("render:Speakers=null;capture:Mic=tone:440");
  {
    Rig rig;
    rig.dev.SetAGC(true);
    rig.transport.askLevel = 200;
    ASSERT_EQ(rig.dev.SetPlayoutDeviceType(kDefaultCommunicationDevice), 0);
    ASSERT_EQ(rig.dev.SetRecordingDeviceType(kDefaultCommunicationDevice), 0);
    for (int cycle = 0; cycle < 10; ++cycle) {
      ASSERT_EQ(rig.dev.InitPlayout(), 0);
      ASSERT_EQ(rig.dev.InitRecording(), 0);
      ASSERT_EQ(rig.dev.StartPlayout(), 0);
      ASSERT_EQ(rig.dev.StartRecording(), 0);
      ASSERT_TRUE(clock.WaitForBlocked(4));
      Pump(clock, 3, 4, [&] { return Recorded(rig.transport) + Played(rig.transport); }, 960 + 480);
      ASSERT_EQ(WhileAdvancing(clock, [&] { return rig.dev.StopRecording(); }), 0);
      ASSERT_EQ(WhileAdvancing(clock, [&] { return rig.dev.StopPlayout(); }), 0);
      ASSERT_FALSE(rig.dev.PlayoutIsInitialized());
    }
    // With AGC on the engine's request reaches the capture endpoint.
    float db = 0, mn = 0;
    plat::audio::GetVolumeDb(DefaultId(Flow::kCapture), &db);
    plat::audio::EndpointInfo info;
    plat::audio::FindEndpoint(DefaultId(Flow::kCapture), &info);
    mn = info.minDb;
    EXPECT_NEAR((db - mn) / (info.maxDb - mn), 200.0 / 255, 1e-4);

    ASSERT_EQ(rig.dev.InitPlayout(), 0);
    ASSERT_EQ(rig.dev.InitRecording(), 0);
    ASSERT_EQ(rig.dev.StartPlayout(), 0);
    ASSERT_EQ(rig.dev.StartRecording(), 0);
    ASSERT_TRUE(clock.WaitForBlocked(4));
    clock.Advance(10);
    ASSERT_TRUE(clock.WaitForBlocked(4));
    EXPECT_EQ(WhileAdvancing(clock, [&] { return rig.dev.Terminate(); }), 0);
    EXPECT_FALSE(rig.dev.Playing());
    EXPECT_FALSE(rig.dev.Recording());
  }
  EXPECT_EQ(scope.Leaks(), "");
}

TEST(CoreAudioDevice, AgcOffLeavesTheMicrophoneAlone) {
  AudioScope scope;
  VirtualClock clock;
  ScopedAudioEndpoints eps("capture:Mic=tone:440");
  Rig rig;
  rig.transport.askLevel = 200;
  ASSERT_EQ(rig.dev.SetRecordingDeviceType(kDefaultCommunicationDevice), 0);
  ASSERT_EQ(rig.dev.InitRecording(), 0);
  ASSERT_EQ(rig.dev.StartRecording(), 0);
  ASSERT_TRUE(clock.WaitForBlocked(3));
  Pump(clock, 5, 3, [&] { return Recorded(rig.transport); }, 960);
  ASSERT_EQ(WhileAdvancing(clock, [&] { return rig.dev.StopRecording(); }), 0);
  float db = -1;
  plat::audio::GetVolumeDb(DefaultId(Flow::kCapture), &db);
  EXPECT_EQ(db, 0.0f);
}

}  // namespace
}  // namespace vox
