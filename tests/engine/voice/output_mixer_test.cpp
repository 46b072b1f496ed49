/*
 * Tests playout mixing at two levels: a whole engine on a fake device, whose rendered sound is
 * measured by tone, and an OutputMixer driven directly with fake participants. In the direct tests
 * one pass is MixActiveChannels, DoOperationsOnCombinedSignal and GetMixedAudio, in that order, so
 * that the mix is made, worked on and then fetched in the asked format. The mixer refers to the
 * participants without owning them, so they leave it before they are destroyed.
 */
#include "engine/voice/output_mixer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "engine/voice/shared_data.h"
#include "engine/voice/trace_capture.h"
#include "engine/voice/voe_callbacks.h"
#include "engine/voice/voe_errors.h"
#include "engine/voice/voe_statistics.h"
#include "tests/engine/voice/mixer_fakes.h"
#include "testing/tone_measure.h"
#include "tests/engine/voice/voice_engine_fixture.h"

namespace vox {
namespace {

using testing::FakeParticipant;
using qorhs::testing::GoertzelAmplitude;
using testing::ScopedTraceCapture;

// Samples of one side of an interleaved stereo block.
std::vector<int16_t> Side(const std::vector<int16_t>& stereo, size_t first, size_t count, int side) {
  std::vector<int16_t> out;
  // `first` and `count` are samples per channel, while the vector holds left and right in turn:
  // sample 10 of side 1 is at index 21.
  for (size_t i = first; i < first + count; ++i) out.push_back(stereo[2 * i + side]);
  return out;
}

double Amplitude(const std::vector<int16_t>& s, double rate, double hz) {
  return GoertzelAmplitude(s.data(), s.size(), rate, hz);
}

// An engine on a 48 kHz stereo fake device.
class OutputMixerEngineTest : public testing::VoiceEngineFixture {
 protected:
  void SetUp() override {
    VoiceEngineFixture::SetUp();
    // The base fixture has already made a device. It is released and replaced before the test
    // calls InitEngine, so that the engine starts on the 48 kHz one.
    device->Release();
    device = new testing::FakeAudioDevice(48000);
  }
};

TEST_F(OutputMixerEngineTest, SixteenKilohertzChannelOnAStereoDeviceAndALocalToneOnTheLeft) {
  InitEngine();
  ASSERT_EQ(base->CreateChannel(), 0);
  CodecInst codec = {96, "L16", 16000, 160, 1, 256000};
  ASSERT_EQ(ChannelOf(0)->SetSendCodec(codec), 0);
  Coding(0).playoutFrequency = 16000;  // the channel wants 16 kHz
  Coding(0).playoutValue = 8000;
  Coding(0).playoutToneHz = 1000;
  ASSERT_EQ(base->StartPlayout(0), 0);
  device->Step(20);
  std::vector<int16_t> rendered = device->Rendered();
  // Each step renders 10 ms: 480 samples per side at 48 kHz, two sides, 20 steps, 19200 values in
  // all.
  ASSERT_EQ(rendered.size(), 20u * 480 * 2);
  // The conference mixer runs at the 16 kHz the channel wants; the change to the device's 48 kHz
  // stereo comes after it.
  EXPECT_EQ(Impl().output_mixer()->ConferenceMixer()->OutputFrequency(), 16000);
  // Blocks 5..19: the tone at its level on both sides, which are equal.
  const std::vector<int16_t> left = Side(rendered, 5 * 480, 15 * 480, 0);
  const std::vector<int16_t> right = Side(rendered, 5 * 480, 15 * 480, 1);
  EXPECT_EQ(left, right);
  // The tolerance of 400 is 5 %, so 7600 to 8400 passes. The next check looks at 3000 Hz, the
  // third harmonic, where a distorted tone would show.
  EXPECT_NEAR(Amplitude(left, 48000, 1000), 8000, 400);
  EXPECT_LT(Amplitude(left, 48000, 3000), 100);

  // A local DTMF tone (event 1) replaces the mix on the left; the right is silent.
  ASSERT_EQ(Impl().output_mixer()->PlayDtmfTone(1, 200, 0), 0);
  device->Step(20);
  rendered = device->Rendered();
  // Rendered still holds the first 20 blocks, so the offsets count from the start of playout.
  // Blocks 25 to 34 lie 50 to 150 ms after the tone was started, well within its 200 ms.
  const std::vector<int16_t> toneLeft = Side(rendered, 25 * 480, 10 * 480, 0);
  const std::vector<int16_t> toneRight = Side(rendered, 25 * 480, 10 * 480, 1);
  // DTMF event 1 is the pair 697 and 1209 Hz. The low limit at 1000 Hz then shows that the channel
  // is replaced and not merely mixed with the tone.
  EXPECT_GT(Amplitude(toneLeft, 48000, 697), 5000);
  EXPECT_GT(Amplitude(toneLeft, 48000, 1209), 8000);
  EXPECT_LT(Amplitude(toneLeft, 48000, 1000), 500);
  for (int16_t s : toneRight) ASSERT_EQ(s, 0);
  // After 200 ms the channel is heard again on both sides.
  device->Step(20);
  rendered = device->Rendered();
  // Block 50 begins 300 ms after the tone was started, 100 ms past its end.
  EXPECT_EQ(Side(rendered, 50 * 480, 10 * 480, 0), Side(rendered, 50 * 480, 10 * 480, 1));
  EXPECT_NEAR(Amplitude(Side(rendered, 50 * 480, 10 * 480, 1), 48000, 1000), 8000, 400);
}

class OutputMixerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(OutputMixer::Create(raw, 3), 0);
    mixer.reset(raw);
    mixer->SetEngineInformation(statistics);
  }
  void TearDown() override {
    // Members are destroyed in reverse order, the participants before the mixer, so the mixer must
    // let go of them here.
    for (FakeParticipant* p : joined) mixer->SetMixabilityStatus(*p, false);
  }
  FakeParticipant& Join(int32_t id, int16_t value) {
    // Held by pointer so that a growing vector does not move a participant the mixer already
    // refers to.
    participants.push_back(std::make_unique<FakeParticipant>(id, value));
    // The fake's default is 16000 Hz. At 8000 the mix already has the rate that Pass asks for by
    // default, so tests can compare exact sample values.
    participants.back()->neededFrequency = 8000;
    EXPECT_EQ(mixer->SetMixabilityStatus(*participants.back(), true), 0);
    joined.push_back(participants.back().get());
    return *participants.back();
  }
  // One playout step: the mix of one pass at the device format.
  AudioFrame Pass(int32_t rate = 8000, int32_t channels = 1) {
    mixer->MixActiveChannels();
    mixer->DoOperationsOnCombinedSignal();
    AudioFrame out;
    EXPECT_EQ(mixer->GetMixedAudio(rate, channels, out), 0);
    return out;
  }

  Statistics statistics{3};
  OutputMixer* raw = nullptr;
  std::unique_ptr<OutputMixer> mixer;
  std::vector<std::unique_ptr<FakeParticipant>> participants;
  std::vector<FakeParticipant*> joined;
};

TEST_F(OutputMixerTest, RefusedLocalTonesSetError8036) {
  EXPECT_EQ(mixer->PlayDtmfTone(16, 100, 10), -1);
  EXPECT_EQ(statistics.LastError(), VE_SEND_DTMF_FAILED);
  // Cleared so that the next check cannot pass on the error left by the call before.
  statistics.SetLastErrorCode(0);
  // The third argument is accepted up to 36: 37 is refused here, and 36 succeeds below.
  EXPECT_EQ(mixer->PlayDtmfTone(5, 100, 37), -1);
  EXPECT_EQ(statistics.LastError(), 8036);
  statistics.SetLastErrorCode(0);
  ASSERT_EQ(mixer->PlayDtmfTone(5, 100, 36), 0);
  EXPECT_EQ(mixer->StartPlayingDtmfTone(6, 0), -1);  // a tone plays
  EXPECT_EQ(statistics.LastError(), 8036);
  ASSERT_EQ(mixer->StopPlayingDtmfTone(), 0);
  EXPECT_EQ(mixer->StartPlayingDtmfTone(6, 0), 0);
}

TEST_F(OutputMixerTest, StatusReceiverOnTheFirstPassAndThenEveryHundredAndFirst) {
  ScopedTraceCapture trace;
  Join(1, 100);
  std::vector<int> calledAt;
  for (int pass = 1; pass <= 250; ++pass) {
    // The receiver's calls are visible only as trace lines, so a pass counts as reporting when the
    // number of lines grows during it.
    const int before = trace.Count("OutputMixer::MixedParticipants(id=");
    Pass();
    if (trace.Count("OutputMixer::MixedParticipants(id=") != before) calledAt.push_back(pass);
  }
  // The reports are 101 passes apart: 1, 102, 203. The next would come at pass 304, beyond the 250
  // made here.
  EXPECT_EQ(calledAt, (std::vector<int>{1, 102, 203}));
  EXPECT_EQ(trace.Count("OutputMixer::MixedAudioLevel(id="), 3);
  EXPECT_EQ(trace.Count("OutputMixer::VADPositiveParticipants(id="), 3);
}

TEST_F(OutputMixerTest, APassThatDeliversNothingPlaysSilence) {
  Join(1, 1234);
  AudioFrame out = Pass(8000);
  // The second block is the one compared, so the test does not depend on what the first block
  // after a join holds.
  out = Pass(8000);
  EXPECT_EQ(out.data[40], 1234);
  // The conference mixer stops delivering: the next block is silence, not
  // the last mix again.
  ASSERT_EQ(mixer->ConferenceMixer()->UnRegisterMixedStreamCallback(), 0);
  out = Pass(8000);
  ASSERT_EQ(out.samplesPerChannel, 80);
  for (int i = 0; i < 80; ++i) ASSERT_EQ(out.data[i], 0) << i;
  ASSERT_EQ(mixer->ConferenceMixer()->RegisterMixedStreamCallback(*mixer), 0);
  out = Pass(8000);
  EXPECT_EQ(out.data[40], 1234);
}

TEST_F(OutputMixerTest, PanScalesEachSideOfAStereoMix) {
  Join(1, 1000);
  ASSERT_EQ(mixer->SetOutputVolumePan(0.5f, 1.0f), 0);
  float left = 0, right = 0;
  mixer->GetOutputVolumePan(left, right);
  EXPECT_EQ(left, 0.5f);
  Pass(8000, 2);
  const AudioFrame out = Pass(8000, 2);
  ASSERT_EQ(out.numChannels, 2);
  // The mono participant reaches both sides at 1000; the left is scaled to 1000 * 0.5 = 500 and
  // the right keeps its value.
  for (int i = 0; i < 80; ++i) {
    ASSERT_EQ(out.data[2 * i], 500) << i;
    ASSERT_EQ(out.data[2 * i + 1], 1000) << i;
  }
}

// Notes the arguments of the latest call and adds 1 to each sample, so that the change can be
// recognised in the block that is played.
class RecordingTap : public VoEMediaProcess {
 public:
  void Process(int32_t channel, int32_t type, int16_t* audio, int32_t samples, int32_t rate, bool stereo) override {
    lastChannel = channel;
    lastType = type;
    lastSamples = samples;
    lastRate = rate;
    lastStereo = stereo;
    for (int32_t i = 0; i < samples; ++i) audio[i] = static_cast<int16_t>(audio[i] + 1);
    ++calls;
  }
  int calls = 0;
  int32_t lastChannel = 0, lastType = 0, lastSamples = 0, lastRate = 0;
  // Starts as true, so a later false shows that Process has written it.
  bool lastStereo = true;
};

TEST_F(OutputMixerTest, PlayoutTapSeesAndMayChangeTheMix) {
  Join(1, 600);
  RecordingTap tap;
  ASSERT_EQ(mixer->RegisterExternalMediaProcessing(tap), 0);
  Pass(8000);
  const AudioFrame out = Pass(8000);
  EXPECT_EQ(tap.calls, 2);
  EXPECT_EQ(tap.lastChannel, -1);
  EXPECT_EQ(tap.lastType, kPlaybackAllChannelsMixed);
  EXPECT_EQ(tap.lastSamples, 80);
  EXPECT_EQ(tap.lastRate, 8000);
  EXPECT_FALSE(tap.lastStereo);
  // 600 + 1, although the tap has run twice: each pass starts from a new mix, so changes do not
  // add up.
  EXPECT_EQ(out.data[10], 601);
  ASSERT_EQ(mixer->DeRegisterExternalMediaProcessing(), 0);
  EXPECT_EQ(Pass(8000).data[10], 600);
  EXPECT_EQ(tap.calls, 2);
}

TEST_F(OutputMixerTest, OutputLevelFollowsTheMixAndTheLocalTone) {
  Join(1, 0);
  for (int i = 0; i < 11; ++i) Pass();
  // Starts at a value other than the expected 0, so that the check proves the level was written.
  uint32_t level = 99;
  mixer->GetSpeechOutputLevel(level);
  EXPECT_EQ(level, 0u);
  // 500 ms outlast the eleven passes of 10 ms below, so both levels are read while the tone still
  // plays.
  ASSERT_EQ(mixer->PlayDtmfTone(0, 500, 0), 0);
  for (int i = 0; i < 11; ++i) Pass();
  mixer->GetSpeechOutputLevel(level);
  EXPECT_GE(level, 8u);
  mixer->GetSpeechOutputLevelFullRange(level);
  EXPECT_GT(level, 20000u);
}

}  // namespace
}  // namespace vox
