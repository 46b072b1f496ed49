/*
 * Drives the conference mixer one Process() call at a time and compares what the fake receiver
 * recorded with sums worked out by hand. Participants supply known sample values, so the mix shows
 * who was heard and with what gain. The fixture creates the mixer, registers the receiver, and
 * takes the participants out again before they are destroyed. A participant fades in on its first
 * pass, so tests that want steady values run extra passes first. The remaining tests call the
 * ramps, the energy sum, the pass schedule and the frame pool without the fixture.
 */
#include "engine/voice/audio_conference_mixer.h"

#include <gtest/gtest.h>
#include <plat/testing/clock.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>

#include "engine/voice/trace_capture.h"
#include "tests/engine/voice/mixer_fakes.h"

namespace vox {
namespace {

using testing::FakeParticipant;
using testing::RecordingReceiver;
using testing::ScopedTraceCapture;

// The fade gain at position i: i / 79 to four decimals.
float Gain(int i) { return static_cast<float>(std::round(i / 79.0 * 10000) / 10000); }

class ConferenceMixerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mixer.reset(AudioConferenceMixer::Create(5));
    ASSERT_NE(mixer, nullptr);
    ASSERT_EQ(mixer->RegisterMixedStreamCallback(receiver), 0);
  }
  void TearDown() override {
    // Participants leave before they are destroyed.
    for (FakeParticipant* p : joined) {
      // An anonymous participant is not reported as mixable, so both lists are asked. Switching
      // off one that is on neither list would be refused. If SetUp failed to create the mixer,
      // joined is empty and the null pointer is never used.
      bool anonymous = false;
      mixer->AnonymousMixabilityStatus(*p, anonymous);
      bool mixable = false;
      mixer->MixabilityStatus(*p, mixable);
      if (mixable || anonymous) mixer->SetMixabilityStatus(*p, false);
    }
  }
  // Each participant is held by its own unique_ptr, so the returned reference and the pointers in
  // joined stay valid when the vector grows.
  FakeParticipant& Join(int32_t id, int16_t value, int32_t vad = AudioFrame::kVadActive) {
    participants.push_back(std::make_unique<FakeParticipant>(id, value, vad));
    FakeParticipant& p = *participants.back();
    EXPECT_EQ(mixer->SetMixabilityStatus(p, true), 0);
    joined.push_back(&p);
    return p;
  }
  // The participants heard in the last pass (their mix histories).
  std::set<int32_t> MixedIds() const {
    std::set<int32_t> ids;
    for (const auto& p : participants)
      if (p->IsMixed()) ids.insert(p->id);
    return ids;
  }

  // Members are destroyed in reverse order, so the participants and the receiver go before the
  // mixer that refers to them. That is why TearDown has to deregister the participants.
  std::unique_ptr<AudioConferenceMixer> mixer;
  RecordingReceiver receiver;
  std::vector<std::unique_ptr<FakeParticipant>> participants;
  std::vector<FakeParticipant*> joined;
};

TEST_F(ConferenceMixerTest, OneParticipantIsCopiedUnchanged) {
  FakeParticipant& p = Join(3, 0);
  // Loud enough that halving or limiting would show.
  p.fill = [](int32_t i, int32_t) { return static_cast<int16_t>(i % 2 ? 30000 : -31000 + i); };
  // Only the third pass is compared, when the fade-in of the first is over.
  for (int pass = 0; pass < 3; ++pass) ASSERT_EQ(mixer->Process(), 0);
  ASSERT_EQ(receiver.last.samplesPerChannel, 160);
  EXPECT_EQ(receiver.last.sampleRateHz, 16000);
  for (int i = 0; i < 160; ++i) ASSERT_EQ(receiver.last.data[i], p.fill(i, 16000)) << i;
}

TEST_F(ConferenceMixerTest, NoParticipantGivesEightKilohertzSilenceEveryPass) {
  // A pass without input still delivers a mix: 80 zero samples, which is 10 ms at 8000 Hz.
  for (int pass = 1; pass <= 5; ++pass) {
    ASSERT_EQ(mixer->Process(), 0);
    EXPECT_EQ(receiver.mixes, pass);
    EXPECT_EQ(receiver.last.sampleRateHz, 8000);
    ASSERT_EQ(receiver.last.samplesPerChannel, 80);
    EXPECT_TRUE(std::all_of(receiver.last.data, receiver.last.data + 80, [](int16_t s) { return s == 0; }));
  }
}

TEST_F(ConferenceMixerTest, OutputRateFollowsWhatParticipantsNeed) {
  // The mix runs at the lowest of 8000, 16000, 32000 and 48000 Hz that covers both the
  // participant's need and the minimum, where -1 sets no minimum. So 22050 gives 32000, 8000 with
  // a minimum of 24000 gives 32000 too, and 96000 is held at 48000.
  const struct {
    int32_t needed;
    int32_t minimum;
    int32_t mixRate;
  } cases[] = {{8000, -1, 8000},     {12000, -1, 16000}, {16000, -1, 16000}, {24000, -1, 32000},
               {32000, -1, 32000},   {48000, -1, 48000}, {8000, 32000, 32000}, {8000, 24000, 32000},
               {44100, -1, 48000},   {22050, -1, 32000}, {96000, -1, 48000}};
  FakeParticipant& p = Join(1, 100);
  for (const auto& c : cases) {
    p.neededFrequency = c.needed;
    ASSERT_EQ(mixer->SetMinimumMixingFrequency(c.minimum), 0);
    const int before = receiver.mixes;
    EXPECT_EQ(mixer->Process(), 0) << c.needed;
    EXPECT_EQ(receiver.mixes, before + 1) << c.needed;
    // The participant is asked for audio at the mix rate, not at the rate it said it needs.
    EXPECT_EQ(p.askedRate, c.mixRate) << c.needed;
    EXPECT_EQ(receiver.last.sampleRateHz, c.mixRate) << c.needed;
    EXPECT_EQ(receiver.last.samplesPerChannel, c.mixRate / 100) << c.needed;
  }
}

TEST_F(ConferenceMixerTest, SetMinimumMixingFrequencyTakesOnlyKnownRates) {
  ScopedTraceCapture trace;
  // The accepted minimums differ from the rates the mixer runs at: 12000 and 24000 are allowed and
  // rounded up later, while 48000 is refused as a minimum although a participant's need can lead
  // to it.
  for (int32_t ok : {8000, 12000, 16000, 24000, 32000, -1}) EXPECT_EQ(mixer->SetMinimumMixingFrequency(ok), 0);
  for (int32_t bad : {0, 11025, 44100, 48000}) EXPECT_EQ(mixer->SetMinimumMixingFrequency(bad), -1);
  EXPECT_EQ(trace.Count("SetMinimumMixingFrequency incorrect frequency: 44100"), 1);
}

TEST_F(ConferenceMixerTest, MixabilityIsRefusedTwiceAndAnonymityNeedsRegistration) {
  ScopedTraceCapture trace;
  FakeParticipant& p = Join(1, 100);
  EXPECT_EQ(mixer->SetMixabilityStatus(p, true), -1);
  EXPECT_EQ(trace.Count("Mixable is aready ON"), 1);
  FakeParticipant stranger(9, 100);
  EXPECT_EQ(mixer->SetAnonymousMixabilityStatus(stranger, true), -1);
  EXPECT_EQ(trace.Count("participant must be registered before turning it into anonymous"), 1);
  EXPECT_EQ(mixer->SetMixabilityStatus(stranger, false), -1);
  EXPECT_EQ(trace.Count("Mixable is aready off"), 1);

  // Anonymous and back; leaving from the anonymous list works too.
  bool flag = false;
  ASSERT_EQ(mixer->SetAnonymousMixabilityStatus(p, true), 0);
  // Repeating the anonymous state succeeds, unlike repeating the mixable state, which returns -1.
  EXPECT_EQ(mixer->SetAnonymousMixabilityStatus(p, true), 0);
  mixer->AnonymousMixabilityStatus(p, flag);
  EXPECT_TRUE(flag);
  // Becoming anonymous moves the participant off the ordinary list, so the two flags are not set
  // together.
  mixer->MixabilityStatus(p, flag);
  EXPECT_FALSE(flag);
  EXPECT_EQ(mixer->SetMixabilityStatus(p, false), 0);
  mixer->AnonymousMixabilityStatus(p, flag);
  EXPECT_FALSE(flag);
}

TEST_F(ConferenceMixerTest, AtMostThreeSpeakersAndTheQuietestGivesWay) {
  for (int i = 1; i <= 4; ++i) Join(i, static_cast<int16_t>(1000 * i));
  // The passes after the first let the fades finish, so the sum below is of full values.
  for (int pass = 0; pass < 3; ++pass) ASSERT_EQ(mixer->Process(), 0);
  EXPECT_EQ(MixedIds(), (std::set<int32_t>{2, 3, 4}));  // the quietest is not heard
  for (int i = 0; i < 160; ++i) ASSERT_EQ(receiver.last.data[i], 2000 + 3000 + 4000) << i;

  // A louder fifth replaces the quietest speaker (2), which fades out.
  Join(5, 5000);
  ASSERT_EQ(mixer->Process(), 0);
  EXPECT_EQ(MixedIds(), (std::set<int32_t>{3, 4, 5}));
  for (int i = 0; i < 160; ++i) {
    // The newcomer's gain climbs from 0 to 1 over its first 80 samples, and the replaced speaker's
    // falls in mirror image and is silent afterwards.
    const int32_t fadeIn = i < 80 ? static_cast<int16_t>(Gain(i) * 5000) : 5000;
    const int32_t fadeOut = i < 80 ? static_cast<int16_t>(Gain(79 - i) * 2000) : 0;
    // Four frames meet in this pass, so each is halved before the sum and the total is doubled,
    // which loses the lowest bit of odd samples. At i = 1 the fades give 63 and 1974, so the
    // result is 2 * (31 + 1500 + 2000 + 987) = 9036, where a plain sum would be 9037.
    const int32_t expected = 2 * ((fadeIn >> 1) + 1500 + 2000 + (fadeOut >> 1));
    ASSERT_EQ(receiver.last.data[i], expected) << i;
  }
  ASSERT_EQ(mixer->Process(), 0);
  for (int i = 0; i < 160; ++i) ASSERT_EQ(receiver.last.data[i], 3000 + 4000 + 5000) << i;
}

TEST_F(ConferenceMixerTest, PassiveParticipantsFillFreePlacesHeardOnesFirst) {
  Join(1, 100, AudioFrame::kVadPassive);
  Join(2, 200, AudioFrame::kVadPassive);
  ASSERT_EQ(mixer->Process(), 0);
  EXPECT_EQ(MixedIds(), (std::set<int32_t>{1, 2}));
  Join(3, 300, AudioFrame::kVadPassive);
  Join(4, 400, AudioFrame::kVadPassive);
  // 1 and 2 keep their places because they were heard in the last pass. The one left goes to 3,
  // although 4 is louder.
  ASSERT_EQ(mixer->Process(), 0);
  EXPECT_EQ(MixedIds(), (std::set<int32_t>{1, 2, 3}));
  // A speaker takes a place before the passive ones.
  FakeParticipant& speaker = Join(5, 10, AudioFrame::kVadActive);
  ASSERT_EQ(mixer->Process(), 0);
  EXPECT_EQ(MixedIds(), (std::set<int32_t>{5, 1, 2}));
  speaker.vadActivity = AudioFrame::kVadPassive;
  ASSERT_EQ(mixer->Process(), 0);
  EXPECT_EQ(MixedIds(), (std::set<int32_t>{5, 1, 2}));  // heard last pass
}

TEST_F(ConferenceMixerTest, AnonymousParticipantIsAlwaysMixed) {
  for (int i = 1; i <= 3; ++i) Join(i, static_cast<int16_t>(1000 * i));
  // The value is even, so it survives halving and doubling exactly: 2 * (1000 + 1500 + 2000 + 1) =
  // 9002.
  FakeParticipant& quiet = Join(9, 2, AudioFrame::kVadPassive);
  ASSERT_EQ(mixer->SetAnonymousMixabilityStatus(quiet, true), 0);
  // The count of mixed participants follows at the next mixability change.
  Join(4, 4000);
  for (int pass = 0; pass < 3; ++pass) ASSERT_EQ(mixer->Process(), 0);
  EXPECT_GE(quiet.calls, 3);
  // The anonymous participant takes none of the three places, and its mix history does not mark it
  // as mixed, so 9 is missing here although the sum below contains its 2.
  EXPECT_EQ(MixedIds(), (std::set<int32_t>{2, 3, 4}));
  for (int i = 0; i < 160; ++i) ASSERT_EQ(receiver.last.data[i], 2000 + 3000 + 4000 + 2) << i;
}

TEST_F(ConferenceMixerTest, StereoParticipantMakesTheMixStereo) {
  FakeParticipant& mono = Join(1, 1000);
  FakeParticipant& stereo = Join(2, 0);
  stereo.channels = 2;
  // The index runs over interleaved samples, so even ones are the first channel and odd ones the
  // second. The mono value 1000 is added to both: 1600 and 400.
  stereo.fill = [](int32_t i, int32_t) { return static_cast<int16_t>(i % 2 ? -600 : 600); };
  (void)mono;
  for (int pass = 0; pass < 2; ++pass) mixer->Process();
  ASSERT_EQ(receiver.last.numChannels, 2);
  ASSERT_EQ(receiver.last.samplesPerChannel, 160);
  for (int i = 0; i < 160; ++i) {
    ASSERT_EQ(receiver.last.data[2 * i], 1600) << i;
    ASSERT_EQ(receiver.last.data[2 * i + 1], 400) << i;
  }
}

TEST_F(ConferenceMixerTest, FailingParticipantIsLeftOutOfThatPassOnly) {
  ScopedTraceCapture trace;
  FakeParticipant& a = Join(1, 1000);
  Join(2, 2000);
  a.fail = true;
  ASSERT_EQ(mixer->Process(), 0);
  EXPECT_EQ(trace.Count("failed to GetAudioFrame() from participant"), 1);
  EXPECT_EQ(MixedIds(), (std::set<int32_t>{2}));
  a.fail = false;
  // The first of these passes fades the returning participant in again, and the second has it at
  // full level.
  mixer->Process();
  mixer->Process();
  EXPECT_EQ(MixedIds(), (std::set<int32_t>{1, 2}));
  EXPECT_EQ(receiver.last.data[100], 3000);
}

TEST_F(ConferenceMixerTest, StatusOnTheFirstPassAndThenEveryHundredAndFirst) {
  ScopedTraceCapture trace;
  EXPECT_EQ(mixer->RegisterMixerStatusCallback(receiver, 0), -1);
  EXPECT_EQ(trace.Count("amountOf10MsBetweenCallbacks(0) needs to be larger than 0"), 1);
  ASSERT_EQ(mixer->RegisterMixerStatusCallback(receiver, 100), 0);
  EXPECT_EQ(mixer->RegisterMixerStatusCallback(receiver, 100), -1);
  Join(1, 30000);
  Join(2, 100, AudioFrame::kVadPassive);
  std::vector<int> calledAt;
  // With a setting of 100 the reports come 101 passes apart: 1, 102, 203. The next would be at
  // 304, so the loop stops one pass before it.
  for (int pass = 1; pass <= 303; ++pass) {
    const int before = receiver.statusCalls;
    mixer->Process();
    if (receiver.statusCalls != before) calledAt.push_back(pass);
  }
  EXPECT_EQ(calledAt, (std::vector<int>{1, 102, 203}));
  ASSERT_EQ(receiver.mixed.size(), 2u);
  EXPECT_EQ(receiver.mixed[0].participant, 1);
  EXPECT_EQ(receiver.mixed[1].participant, 2);
  // Both participants were mixed, but only the one with active voice detection is listed as
  // speaking.
  ASSERT_EQ(receiver.vadPositive.size(), 1u);
  EXPECT_EQ(receiver.vadPositive[0].participant, 1);
  EXPECT_EQ(receiver.level, 9u);
  ASSERT_EQ(mixer->UnRegisterMixerStatusCallback(), 0);
  EXPECT_EQ(mixer->UnRegisterMixerStatusCallback(), -1);
  EXPECT_EQ(trace.Count("Mixer status callback not registered"), 1);
}

// Three of the six participants are not heard, and their frames must return to the pool as well. A
// single frame kept back in each pass would make the count grow over the 200 passes.
TEST_F(ConferenceMixerTest, SteadyPassesMakeNoNewFrames) {
  for (int i = 1; i <= 6; ++i) Join(i, static_cast<int16_t>(100 * i));
  for (int pass = 0; pass < 5; ++pass) mixer->Process();
  const int32_t frames = mixer->PoolFrames();
  EXPECT_GT(frames, 0);
  for (int pass = 0; pass < 200; ++pass) ASSERT_EQ(mixer->Process(), 0);
  EXPECT_EQ(mixer->PoolFrames(), frames);
}

TEST_F(ConferenceMixerTest, MixedStreamReceiverRegistersOnce) {
  RecordingReceiver other;
  EXPECT_EQ(mixer->RegisterMixedStreamCallback(other), -1);
  EXPECT_EQ(mixer->UnRegisterMixedStreamCallback(), 0);
  EXPECT_EQ(mixer->UnRegisterMixedStreamCallback(), -1);
  // Without a receiver the pass still runs; its result is just not delivered.
  mixer->Process();
  EXPECT_EQ(receiver.mixes, 0);
}

TEST(ConferenceMixerRampTest, StereoRampsCoverEightySamplePairsAndRampOutSilencesTheRest) {
  AudioFrame frame;
  // 160 samples in each of 2 channels make 320 interleaved values. The ramp spans 80 pairs, that
  // is the first 160 values, and both samples of a pair get the same gain.
  frame.UpdateFrame(1, 0, nullptr, 160, 16000, AudioFrame::kNormalSpeech, AudioFrame::kVadActive, 2);
  std::fill_n(frame.data, 320, int16_t{-10000});
  RampIn(frame);
  for (int i = 0; i < 80; ++i) {
    const int16_t expected = static_cast<int16_t>(Gain(i) * -10000);
    ASSERT_EQ(frame.data[2 * i], expected) << i;
    ASSERT_EQ(frame.data[2 * i + 1], expected) << i;
  }
  for (int i = 160; i < 320; ++i) ASSERT_EQ(frame.data[i], -10000) << i;

  // RampIn changed the samples, so they are filled again. Unlike RampIn, which leaves the values
  // after its ramp alone, RampOut sets them to 0.
  std::fill_n(frame.data, 320, int16_t{8000});
  RampOut(frame);
  for (int i = 0; i < 80; ++i) {
    const int16_t expected = static_cast<int16_t>(Gain(79 - i) * 8000);
    ASSERT_EQ(frame.data[2 * i], expected) << i;
    ASSERT_EQ(frame.data[2 * i + 1], expected) << i;
  }
  for (int i = 160; i < 320; ++i) ASSERT_EQ(frame.data[i], 0) << i;
}

TEST(ConferenceMixerRampTest, EnergyIsTheWrappingSumOfSquaresOfTheFirstChannelLength) {
  AudioFrame frame;
  // The buffer holds 160 values, but the energy covers only the first 80: with the value 3 used
  // below that is 80 * 9 = 720, not 1440.
  frame.UpdateFrame(1, 0, nullptr, 80, 8000, AudioFrame::kNormalSpeech, AudioFrame::kVadActive, 2);
  std::fill_n(frame.data, 160, int16_t{-32768});
  CalculateEnergy(frame);
  // 80 x 2^30 wraps to 0 in 32 bits.
  EXPECT_EQ(frame.energy, 0u);
  // The wrapped result 0 counts as a computed energy, so the marker must be set again or the next
  // call would keep it.
  frame.energy = AudioFrame::kEnergyNotComputed;
  std::fill_n(frame.data, 160, int16_t{3});
  CalculateEnergy(frame);
  EXPECT_EQ(frame.energy, 80u * 9u);
  frame.data[0] = 1000;
  CalculateEnergy(frame);  // a computed energy stays
  EXPECT_EQ(frame.energy, 720u);
}

TEST(ConferenceMixerSchedulerTest, TimeUntilNextProcessRunsOnTheVirtualClock) {
  // The clock is set up before the mixer, whose schedule is read from it.
  plat::testing::VirtualClock clock;
  std::unique_ptr<AudioConferenceMixer> mixer(AudioConferenceMixer::Create(1));
  ASSERT_NE(mixer, nullptr);
  mixer->Process();
  EXPECT_EQ(mixer->TimeUntilNextProcess(), 10);
  clock.Advance(4);
  EXPECT_EQ(mixer->TimeUntilNextProcess(), 6);
  clock.Advance(6);
  EXPECT_EQ(mixer->TimeUntilNextProcess(), 0);
  mixer->Process();
  EXPECT_EQ(mixer->TimeUntilNextProcess(), 10);
  // Late by three periods: the missed ones are due at once, then the
  // schedule is back on its 10 ms marks.
  clock.Advance(35);
  mixer->Process();
  EXPECT_EQ(mixer->TimeUntilNextProcess(), 0);
  mixer->Process();
  mixer->Process();
  EXPECT_EQ(mixer->TimeUntilNextProcess(), 5);
}

TEST(AudioFramePoolTest, KeepsReturnedFramesForReuse) {
  AudioFramePool pool;
  AudioFrame* a = nullptr;
  AudioFrame* b = nullptr;
  ASSERT_EQ(pool.PopMemory(a), 0);
  ASSERT_EQ(pool.PopMemory(b), 0);
  EXPECT_EQ(pool.CreatedFrames(), 2);
  // PushMemory clears the caller's pointer, so the address is saved to recognise the frame when it
  // comes back.
  AudioFrame* first = a;
  ASSERT_EQ(pool.PushMemory(a), 0);
  EXPECT_EQ(a, nullptr);
  AudioFrame* c = nullptr;
  ASSERT_EQ(pool.PopMemory(c), 0);
  EXPECT_EQ(c, first);
  EXPECT_EQ(pool.CreatedFrames(), 2);
  AudioFrame* none = nullptr;
  EXPECT_EQ(pool.PushMemory(none), -1);
  // c holds the frame first popped into a, so these two calls return both frames ever created.
  pool.PushMemory(b);
  pool.PushMemory(c);
  EXPECT_EQ(pool.OutstandingFrames(), 0);
}

}  // namespace
}  // namespace vox
