/*
 * Feeds device blocks of 10 ms to a TransmitMixer and checks what leaves it. Capture passes a
 * block to PrepareDemux, and the processed frame comes back through a FrameTap registered as a
 * media process. Typing and saturation warnings take a second path: they are noted during capture
 * and reach the observer when OnPeriodicProcess runs, which the tests call themselves. The last
 * test builds a whole engine with a fake 48 kHz device, because there a sending channel decides
 * the mixing rate.
 */
#include "engine/voice/transmit_mixer.h"

#include <gtest/gtest.h>
#include <plat/testing/user.h>

#include <cmath>
#include <memory>
#include <vector>

#include "engine/voice/audio_processing.h"
#include "engine/voice/channel_manager.h"
#include "engine/voice/cpu_windows.h"
#include "engine/voice/output_mixer.h"
#include "engine/voice/process_thread.h"
#include "engine/voice/trace_capture.h"
#include "engine/voice/voe_callbacks.h"
#include "engine/voice/voe_errors.h"
#include "engine/voice/voe_statistics.h"
#include "tests/engine/voice/mixer_fakes.h"
#include "testing/tone_measure.h"
#include "tests/engine/voice/voice_engine_fixture.h"

namespace vox {
namespace {

using testing::RecordingObserver;
using testing::ScopedTraceCapture;

// Keeps what a tap was given.
class FrameTap : public VoEMediaProcess {
 public:
  void Process(int32_t channel, int32_t type, int16_t* audio, int32_t samples, int32_t rate, bool isStereo) override {
    lastChannel = channel;
    lastType = type;
    this->rate = rate;
    stereo = isStereo;
    // samples counts per channel, so a stereo frame holds twice as many values. The copy lets
    // tests read the frame after the call has returned.
    frames.emplace_back(audio, audio + samples * (isStereo ? 2 : 1));
  }
  std::vector<std::vector<int16_t>> frames;
  int32_t lastChannel = 0, lastType = 0, rate = 0;
  bool stereo = false;
};

// A transmit mixer on its own: no channels, the engine's processing module.
class TransmitMixerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(TransmitMixer::Create(raw, 1), 0);
    mixer.reset(raw);
    ASSERT_NE(processThread, nullptr);
    ASSERT_EQ(mixer->SetEngineInformation(*processThread, statistics, channels), 0);
    ASSERT_NE(apm, nullptr);
    ASSERT_EQ(mixer->SetAudioProcessingModule(apm.get()), 0);
    ASSERT_EQ(mixer->RegisterExternalMediaProcessing(&tap, kRecordingAllChannelsMixed), 0);
  }
  void TearDown() override {
    // The mixer was given the process thread in SetUp, so it has to go first; the other members it
    // was given are destroyed only after TearDown.
    mixer.reset();
    delete processThread;
  }
  // One mono device block at the rate.
  int32_t Capture(const std::vector<int16_t>& block, uint32_t rate, uint8_t channels = 1, uint16_t micLevel = 0) {
    // The block is interleaved, so 320 values in two channels are passed as 160 samples per
    // channel. The parameter channels hides the ChannelManager member of the same name.
    return mixer->PrepareDemux(block.data(), static_cast<uint32_t>(block.size() / channels), channels, rate, 0, 0,
                               micLevel);
  }

  Statistics statistics{1};
  ChannelManager channels{1};
  ProcessThread* processThread = ProcessThread::Create();
  std::unique_ptr<AudioProcessing> apm{AudioProcessing::Create(1)};
  TransmitMixer* raw = nullptr;
  std::unique_ptr<TransmitMixer> mixer;
  FrameTap tap;
};

TEST_F(TransmitMixerTest, WithoutSendingChannelsAStereoBlockBecomesEightKilohertzMono) {
  std::vector<int16_t> block(2 * 160);
  // The last check reads output sample 40, which matches input pair 80: (1080 - 2920) >> 1 = -920.
  // Its margin of 40 leaves room for resampling, and the middle of the block keeps clear of the
  // jump from -841 back to -1000 between blocks.
  for (int i = 0; i < 160; ++i) {
    block[2 * i] = static_cast<int16_t>(1000 + i);
    block[2 * i + 1] = static_cast<int16_t>(-3000 + i);
  }
  for (int b = 0; b < 3; ++b) ASSERT_EQ(Capture(block, 16000, 2), 0);
  EXPECT_EQ(mixer->MixingFrequency(), 8000);
  EXPECT_EQ(tap.rate, 8000);
  EXPECT_FALSE(tap.stereo);
  EXPECT_EQ(tap.lastChannel, -1);
  EXPECT_EQ(tap.lastType, kRecordingAllChannelsMixed);
  ASSERT_EQ(tap.frames.back().size(), 80u);
  // (left + right) >> 1 = -1000 + i, halved in rate: a ramp around -1000.
  EXPECT_NEAR(tap.frames.back()[40], -1000 + 80, 40);
}

TEST_F(TransmitMixerTest, MuteTimeSilencesThreeBlocksForTwentyFiveMs) {
  const std::vector<int16_t> block(80, 5000);
  // With blocks of 10 ms, 25 ms reaches into a third block (25, 15, 5 left), and that block is
  // silenced whole.
  mixer->UpdateMuteMicrophoneTime(25);
  for (int b = 0; b < 5; ++b) ASSERT_EQ(Capture(block, 8000), 0);
  ASSERT_EQ(tap.frames.size(), 5u);
  for (int b = 0; b < 3; ++b)
    for (int16_t s : tap.frames[b]) ASSERT_EQ(s, 0) << b;
  // Only the last sample is checked, which leaves room for a gradual return from silence.
  EXPECT_EQ(tap.frames[3][79], 5000);
}

TEST_F(TransmitMixerTest, MuteSilencesTheFrameAndTheInputMeter) {
  const std::vector<int16_t> block(80, 5000);
  mixer->SetMute(true);
  EXPECT_TRUE(mixer->Mute());
  // The meter is read after eleven blocks, 110 ms; the test does not say how soon a new level
  // shows.
  for (int b = 0; b < 11; ++b) Capture(block, 8000);
  EXPECT_EQ(tap.frames.back()[79], 0);
  EXPECT_EQ(mixer->SpeechInputLevelFullRange(), 0);
  mixer->SetMute(false);
  for (int b = 0; b < 11; ++b) Capture(block, 8000);
  EXPECT_EQ(tap.frames.back()[79], 5000);
  EXPECT_EQ(mixer->SpeechInputLevelFullRange(), 5000);
  // This meter has a coarse scale, on which a peak of 5000 reads 4. StopSend must clear it without
  // another block.
  EXPECT_EQ(mixer->SpeechInputLevel(), 4);
  mixer->StopSend();
  EXPECT_EQ(mixer->SpeechInputLevel(), 0);
}

TEST_F(TransmitMixerTest, TapsTakeOnlyTheirTypes) {
  FrameTap pre;
  // Per-channel types are refused for playback and recording alike, and so is a null tap.
  EXPECT_EQ(mixer->RegisterExternalMediaProcessing(&pre, kPlaybackPerChannel), -1);
  EXPECT_EQ(mixer->RegisterExternalMediaProcessing(&pre, kRecordingPerChannel), -1);
  EXPECT_EQ(mixer->RegisterExternalMediaProcessing(nullptr, kRecordingPreprocessing), -1);
  ASSERT_EQ(mixer->RegisterExternalMediaProcessing(&pre, kRecordingPreprocessing), 0);
  Capture(std::vector<int16_t>(80, 7), 8000);
  EXPECT_EQ(pre.frames.size(), 1u);
  EXPECT_EQ(pre.lastType, kRecordingPreprocessing);
  EXPECT_EQ(mixer->DeRegisterExternalMediaProcessing(2), -1);
  EXPECT_EQ(mixer->DeRegisterExternalMediaProcessing(kRecordingPreprocessing), 0);
  Capture(std::vector<int16_t>(80, 7), 8000);
  EXPECT_EQ(pre.frames.size(), 1u);
  // Removing the preprocessing tap must leave the other one in place, so this tap got both blocks.
  EXPECT_EQ(tap.frames.size(), 2u);
}

// A voiced signal (harmonics of 140 Hz) in faint noise; which blocks carry
// it is given per block. The voice detector of the processing module calls
// the voiced blocks active within a block of their start.
std::vector<int16_t> SpeechBlock(int block, bool voiced, uint32_t& seed) {
  std::vector<int16_t> out(80);
  for (int i = 0; i < 80; ++i) {
    // The seed is carried on by reference, so the noise does not start again in each block, and a
    // fixed first seed makes runs repeatable. Values lie between -100 and 99.
    seed = seed * 1103515245u + 12345u;
    double v = static_cast<double>((seed >> 16) % 200) - 100;
    // Time counts from block 0, so the phase runs on: block 2 starts at sample 160, 0.02 s. The 11
    // harmonics and the noise stay below about 7650, well inside 16 bits.
    const double t = (block * 80 + i) / 8000.0;
    if (voiced)
      for (int h = 1; h < 12; ++h) v += 2500.0 / h * std::sin(2 * M_PI * 140 * h * t);
    out[i] = static_cast<int16_t>(v);
  }
  return out;
}

TEST_F(TransmitMixerTest, TwoKeyPressesEarlyInTalkSpurtsRaiseTheTypingWarningOnce) {
  RecordingObserver observer;
  ASSERT_EQ(mixer->RegisterVoiceEngineObserver(observer), 0);
  EXPECT_EQ(mixer->RegisterVoiceEngineObserver(observer), -1);
  EXPECT_EQ(statistics.LastError(), VE_INVALID_OPERATION);
  apm->set_sample_rate_hz(8000);
  ASSERT_EQ(apm->VoiceEnable(true), 0);
  ASSERT_EQ(apm->VoiceSetLikelihood(AudioProcessing::kHighLikelihood), 0);
  plat::testing::SetKeyDown('A', false);
  KeyPressed();  // forgets earlier presses
  uint32_t seed = 1;
  int block = 0;
  std::vector<int32_t> vad;
  // block runs on across calls to keep the voice in phase, while pressAt counts within one run;
  // the default -1 matches no block.
  auto run = [&](int count, bool voiced, int pressAt = -1) {
    for (int b = 0; b < count; ++b, ++block) {
      if (b == pressAt) {
        // The key is up again before the block is captured, so the mixer must pick up a remembered
        // press, not a held key.
        plat::testing::SetKeyDown('A', true);
        plat::testing::SetKeyDown('A', false);
      }
      Capture(SpeechBlock(block, voiced, seed), 8000);
    }
  };
  run(300, false);  // the detector learns the noise
  run(5, true, 2);   // a talk spurt with a key press in its third block
  mixer->OnPeriodicProcess();
  EXPECT_TRUE(observer.notices.empty());  // one press raises nothing
  run(15, true, 1);  // a second press 40 ms later, still early in the spurt
  run(20, false);
  mixer->OnPeriodicProcess();
  ASSERT_EQ(observer.notices.size(), 1u);
  EXPECT_EQ(observer.notices[0], std::make_pair(-1, static_cast<int32_t>(VE_TYPING_NOISE_WARNING)));
  mixer->OnPeriodicProcess();
  EXPECT_EQ(observer.notices.size(), 1u);  // once
  int32_t seconds = -1;
  // The count restarts at the second press: 14 blocks of that run, its own included, and the 20
  // after it make 34.
  mixer->TimeSinceLastTyping(seconds);
  EXPECT_EQ(seconds, 0);  // 34 blocks: 0.34 s
  run(30, false);
  mixer->TimeSinceLastTyping(seconds);
  EXPECT_EQ(seconds, 1);  // 64 blocks round up
}

TEST_F(TransmitMixerTest, TalkSpurtsWithoutKeyPressesRaiseNothing) {
  RecordingObserver observer;
  ASSERT_EQ(mixer->RegisterVoiceEngineObserver(observer), 0);
  apm->set_sample_rate_hz(8000);
  ASSERT_EQ(apm->VoiceEnable(true), 0);
  ASSERT_EQ(apm->VoiceSetLikelihood(AudioProcessing::kHighLikelihood), 0);
  KeyPressed();  // forgets earlier presses
  uint32_t seed = 3;
  for (int block = 0; block < 500; ++block) {
    // Noise comes first, then half-second stretches alternate: blocks 50 to 99 are voiced, 150 to
    // 199, and so on.
    const bool voiced = (block / 50) % 2 == 1;
    ASSERT_EQ(Capture(SpeechBlock(block, voiced, seed), 8000), 0);
  }
  mixer->OnPeriodicProcess();
  EXPECT_TRUE(observer.notices.empty());
  int32_t seconds = 0;
  mixer->TimeSinceLastTyping(seconds);
  // With no press at all the time runs from the start: 500 blocks are 5 s, and 4 or more is
  // accepted.
  EXPECT_GE(seconds, 4);
}

TEST_F(TransmitMixerTest, WithoutVoiceDetectionKeyPressesRaiseNothing) {
  RecordingObserver observer;
  ASSERT_EQ(mixer->RegisterVoiceEngineObserver(observer), 0);
  // VoiceEnable was not called, so no talk spurt is detected that these presses could fall into.
  for (int b = 0; b < 50; ++b) {
    plat::testing::SetKeyDown('B', true);
    plat::testing::SetKeyDown('B', false);
    ASSERT_EQ(Capture(std::vector<int16_t>(80, 3000), 8000), 0);
  }
  mixer->OnPeriodicProcess();
  EXPECT_TRUE(observer.notices.empty());
}

TEST_F(TransmitMixerTest, SaturationRaisesItsWarningAtTheNextTick) {
  ScopedTraceCapture trace;
  RecordingObserver observer;
  ASSERT_EQ(mixer->RegisterVoiceEngineObserver(observer), 0);
  ASSERT_EQ(apm->GainEnable(true), 0);
  std::vector<int16_t> block(80, 1000);
  block[7] = 32767;
  Capture(block, 8000, 1, 100);
  // The second block finds the first one's warning still waiting for a tick and writes the trace
  // line. Two ticks then give a single notice.
  Capture(block, 8000, 1, 100);
  EXPECT_EQ(trace.Count("TransmitMixer::APMProcessStream() pending saturation warning exists"), 1);
  mixer->OnPeriodicProcess();
  mixer->OnPeriodicProcess();
  ASSERT_EQ(observer.notices.size(), 1u);
  EXPECT_EQ(observer.notices[0].second, VE_SATURATION_WARNING);
  EXPECT_EQ(observer.notices[0].first, -1);
}

TEST_F(TransmitMixerTest, EchoOfTheFarToneIsCancelledWithTheOutputMixersReference) {
  OutputMixer* outputRaw = nullptr;
  ASSERT_EQ(OutputMixer::Create(outputRaw, 1), 0);
  std::unique_ptr<OutputMixer> output(outputRaw);
  // Both mixers share one processing module: the output side supplies the far signal, and the
  // capture side has its echo removed.
  output->SetAudioProcessingModule(apm.get());
  ASSERT_EQ(apm->set_sample_rate_hz(8000), 0);
  ASSERT_EQ(apm->EchoEnable(true), 0);
  testing::FakeParticipant far(7, 0);
  far.neededFrequency = 8000;
  int64_t position = 0;
  far.fill = [&position](int32_t, int32_t rate) {
    const double t = static_cast<double>(position++) / rate;
    return static_cast<int16_t>(6000 * std::sin(2 * M_PI * 440 * t) + 3000 * std::sin(2 * M_PI * 1250 * t));
  };
  ASSERT_EQ(output->SetMixabilityStatus(far, true), 0);

  // The microphone hears the loudspeaker 40 ms later at half level.
  constexpr size_t kDelay = 320;
  std::vector<int16_t> played;
  double echoEnergy = 0, sentEnergy = 0;
  for (int b = 0; b < 400; ++b) {
    AudioFrame out;
    // The far block is mixed before the microphone block is captured, so the module knows the
    // signal before its echo arrives. The first four blocks of microphone input are silent, since
    // 320 samples are 40 ms.
    output->MixActiveChannels();
    output->DoOperationsOnCombinedSignal();
    ASSERT_EQ(output->GetMixedAudio(8000, 1, out), 0);
    played.insert(played.end(), out.data, out.data + 80);
    std::vector<int16_t> mic(80, 0);
    for (size_t i = 0; i < 80; ++i) {
      const size_t at = static_cast<size_t>(b) * 80 + i;
      if (at >= kDelay) mic[i] = static_cast<int16_t>(played[at - kDelay] / 2);
    }
    ASSERT_EQ(Capture(mic, 8000), 0);
    // The first 3 s are left for the canceller to adapt; only the last 100 blocks are measured.
    if (b >= 300) {
      for (int16_t s : mic) echoEnergy += static_cast<double>(s) * s;
      for (int16_t s : tap.frames.back()) sentEnergy += static_cast<double>(s) * s;
    }
  }
  ASSERT_GT(echoEnergy, 0);
  // The max keeps the ratio finite when nothing is left. 10 dB means that at most a tenth of the
  // energy remains.
  const double removedDb = 10 * std::log10(echoEnergy / std::max(sentEnergy, 1.0));
  RecordProperty("echo_removed_db", std::to_string(removedDb));
  EXPECT_GE(removedDb, 10.0);
  // far is destroyed before output, so it must leave the mixer first.
  output->SetMixabilityStatus(far, false);
}

// Through the engine: channels that send decide the rate.
using TransmitMixerEngineTest = testing::VoiceEngineFixture;

TEST_F(TransmitMixerEngineTest, SendCodecAbove32kHzGivesA32kHzFrame) {
  // The fake is swapped before InitEngine, so that the engine starts with the 48 kHz device.
  testing::FakeAudioDevice* old = device;
  device = new testing::FakeAudioDevice(48000);
  old->Release();
  InitEngine();
  ASSERT_EQ(base->CreateChannel(), 0);
  CodecInst codec = {111, "opus", 48000, 960, 1, 64000};
  ASSERT_EQ(ChannelOf(0)->SetSendCodec(codec), 0);
  ASSERT_EQ(base->SetSendDestination(0, 5004, "127.0.0.1"), 0);
  ASSERT_EQ(base->StartSend(0), 0);
  FrameTap tap;
  TransmitMixer* transmit = Impl().transmit_mixer();
  // Registered before the first Step, the tap sees all three frames; 10 ms at 32000 Hz are 320
  // samples.
  ASSERT_EQ(transmit->RegisterExternalMediaProcessing(&tap, kRecordingAllChannelsMixed), 0);
  device->SetCaptureSine(1000, 8000);
  device->Step(3);
  EXPECT_EQ(transmit->MixingFrequency(), 32000);
  EXPECT_EQ(tap.rate, 32000);
  ASSERT_EQ(tap.frames.size(), 3u);
  EXPECT_EQ(tap.frames.back().size(), 320u);
  // The channel was handed every frame.
  EXPECT_EQ(Coding(0).framesAdded.size(), 3u);
  // tap is a local that ends before the fixture's engine, so it is removed here.
  transmit->DeRegisterExternalMediaProcessing(kRecordingAllChannelsMixed);
}

}  // namespace
}  // namespace vox
