// The playout pull of a channel on the fake coding module: gain, pan, hold,
// the receive-side VAD reports and the far-end processing settings.
#include <gtest/gtest.h>

#include "engine/voice/audio_frame.h"
#include "tests/engine/voice/voice_engine_fixture.h"

namespace vox::testing {
namespace {

// Pulls frames from channel 0 by hand instead of through the device, so each test decides exactly
// how many frames are played and what the fake decoder puts in them.
class ChannelPlayoutTest : public VoiceEngineFixture {
 protected:
  void SetUp() override {
    VoiceEngineFixture::SetUp();
    InitEngine();
    ASSERT_EQ(base->CreateChannel(), 0);
    channel = ChannelOf(0);
    // The fake coding module can be reached only after its channel exists, so this comes last. It
    // fixes the decoded sample value that the gain and pan results below are worked out from.
    Coding(0).playoutValue = 10000;
  }
  // One pull is one 10 ms frame, 80 samples at 8000 Hz. The check is an EXPECT because gtest's
  // ASSERT macros cannot be used in a function that returns a value.
  AudioFrame Pull() {
    AudioFrame frame;
    frame.sampleRateHz = 8000;
    EXPECT_EQ(channel->GetAudioFrame(0, frame), 0);
    return frame;
  }
  Channel* channel = nullptr;
};

TEST_F(ChannelPlayoutTest, GainScalesOnlyOutsideOnePercent) {
  // A gain of 1.005 would give 10050 if it were applied, so the unchanged 10000 shows that it is
  // skipped. 1.02 is applied and gives 10200, and 4.0 would give 40000, which saturates at 32767.
  struct Case {
    float gain;
    int16_t expected;
  } cases[] = {{1.005f, 10000}, {0.995f, 10000}, {1.02f, 10200}, {0.5f, 5000}, {4.0f, 32767}};
  for (const Case& c : cases) {
    ASSERT_EQ(channel->SetChannelOutputVolumeScaling(c.gain), 0);
    const AudioFrame frame = Pull();
    EXPECT_EQ(frame.data[0], c.expected) << c.gain;
    EXPECT_EQ(frame.data[79], c.expected) << c.gain;
  }
}

TEST_F(ChannelPlayoutTest, PanMakesAMonoFrameStereo) {
  ASSERT_EQ(channel->SetOutputVolumePan(1.0f, 0.5f), 0);
  const AudioFrame frame = Pull();
  ASSERT_EQ(frame.numChannels, 2);
  ASSERT_EQ(frame.samplesPerChannel, 80);
  // Stereo samples are interleaved with left first: 10000 * 1.0 lands on the even indices and
  // 10000 * 0.5 on the odd ones. With both sides back at 1.0 the frame stays mono.
  for (int i = 0; i < 80; ++i) {
    EXPECT_EQ(frame.data[2 * i], 10000);
    EXPECT_EQ(frame.data[2 * i + 1], 5000);
  }
  ASSERT_EQ(channel->SetOutputVolumePan(1.0f, 1.0f), 0);
  EXPECT_EQ(Pull().numChannels, 1);
}

// Keeps the largest magnitude over all its calls and never resets it. Samples are widened to int
// first, so that -32768 has a magnitude that fits.
class TapRecorder : public VoEMediaProcess {
 public:
  void Process(int32_t, int32_t, int16_t* audio, int32_t samples, int32_t, bool) override {
    for (int32_t i = 0; i < samples; ++i) peak = std::max<int>(peak, std::abs(static_cast<int>(audio[i])));
    ++calls;
  }
  int peak = 0;
  int calls = 0;
};

TEST_F(ChannelPlayoutTest, OutputHoldStillDecodesAndTheTapHearsSilence) {
  TapRecorder tap;
  ASSERT_EQ(channel->RegisterExternalMediaProcessing(kPlaybackPerChannel, tap), 0);
  ASSERT_EQ(channel->SetOnHoldStatus(true, 2), 0);
  const size_t decodedBefore = Coding(0).playoutCalls;
  const AudioFrame frame = Pull();
  EXPECT_EQ(Coding(0).playoutCalls, decodedBefore + 1);
  EXPECT_EQ(frame.data[0], 0);
  EXPECT_EQ(tap.calls, 1);
  EXPECT_EQ(tap.peak, 0);
  // Starts at a value the meter should not report, so reading 0 proves that the call wrote it.
  uint32_t level = 99;
  ASSERT_EQ(channel->GetSpeechOutputLevel(level), 0);
  EXPECT_EQ(level, 0u);
  ASSERT_EQ(channel->SetOnHoldStatus(false, 2), 0);
  for (int i = 0; i < 20; ++i) Pull();  // the meter updates over several frames
  EXPECT_EQ(tap.peak, 10000);
  ASSERT_EQ(channel->GetSpeechOutputLevelFullRange(level), 0);
  EXPECT_EQ(level, 10000u);
  // The tap is a local of this test and is gone before the fixture tears the channel down, so it
  // has to be unhooked here.
  ASSERT_EQ(channel->DeRegisterExternalMediaProcessing(kPlaybackPerChannel), 0);
}

class VadRecorder : public RxVadObserver {
 public:
  void OnRxVad(int32_t, int32_t decision) override { decisions.push_back(decision); }
  std::vector<int32_t> decisions;
};

TEST_F(ChannelPlayoutTest, RxVadReportsOnlyChanges) {
  VadRecorder observer;
  ASSERT_EQ(channel->RegisterRxVadObserver(observer), 0);
  Coding(0).playoutVad = {AudioFrame::kVadActive, AudioFrame::kVadActive, AudioFrame::kVadPassive};
  Coding(0).playoutCalls = 0;
  // Active, active, passive gives two reports, 1 and then 0. The first active frame already counts
  // as a change and the repeated one is dropped.
  for (int i = 0; i < 3; ++i) Pull();
  EXPECT_EQ(observer.decisions, (std::vector<int32_t>{1, 0}));
  ASSERT_EQ(channel->DeRegisterRxVadObserver(), 0);
}

TEST_F(ChannelPlayoutTest, RxAgcAndNsModes) {
  EXPECT_EQ(channel->SetRxAgcStatus(true, 2), -1);
  EXPECT_EQ(base->LastError(), VE_INVALID_ARGUMENT);
  bool enabled = true;
  int32_t mode = 0;
  ASSERT_EQ(channel->GetRxAgcStatus(enabled, mode), 0);
  EXPECT_FALSE(enabled);  // nothing changed
  ASSERT_EQ(channel->SetRxAgcStatus(true, 4), 0);
  ASSERT_EQ(channel->GetRxAgcStatus(enabled, mode), 0);
  EXPECT_TRUE(enabled);
  EXPECT_EQ(mode, 4);
  // The mode is stored even when the control is being switched off: 1 reads back as 3.
  ASSERT_EQ(channel->SetRxAgcStatus(false, 1), 0);
  ASSERT_EQ(channel->GetRxAgcStatus(enabled, mode), 0);
  EXPECT_EQ(mode, 3);

  struct Case {
    int32_t set, reported;
  } cases[] = {{2, 5}, {5, 5}, {3, 3}, {6, 6}, {1, 4}, {4, 4}, {9, 4}, {0, 4}};
  // The channel is not reset between cases, so each starts from the mode the previous one left. 2
  // reads back as 5 and 1 as 4, while 3 to 6 come back as themselves.
  for (const Case& c : cases) {
    ASSERT_EQ(channel->SetRxNsStatus(true, c.set), 0) << c.set;
    ASSERT_EQ(channel->GetRxNsStatus(enabled, mode), 0);
    EXPECT_TRUE(enabled);
    EXPECT_EQ(mode, c.reported) << c.set;
  }
  // With suppression on the received frames pass through far-end processing.
  const AudioFrame frame = Pull();
  EXPECT_EQ(frame.samplesPerChannel, 80);
}

// 1000 is the largest delay accepted. 1001 is refused before it reaches the coding module, whose
// recorded value is still -1.
TEST_F(ChannelPlayoutTest, MinimumPlayoutDelayBound) {
  EXPECT_EQ(channel->SetMinimumPlayoutDelay(1001), -1);
  EXPECT_EQ(base->LastError(), VE_INVALID_ARGUMENT);
  EXPECT_EQ(Coding(0).minimumPlayoutDelay, -1);
  EXPECT_EQ(channel->SetMinimumPlayoutDelay(1000), 0);
  EXPECT_EQ(Coding(0).minimumPlayoutDelay, 1000);
}

}  // namespace
}  // namespace vox::testing
