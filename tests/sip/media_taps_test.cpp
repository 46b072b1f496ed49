// The audio taps of calls on synthetic blocks: focus, conference mix, hold,
// the document's switches, output gain, a sound played into the call, the
// recorder feed, speech levels, 48 kHz stereo.
#include <gtest/gtest.h>
#include <plat/user.h>
#include <plat/wait.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/list.h"
#include "core/marshal.h"

#include "fake_voice_host.h"
#include "htmlhost/browser_container.h"
#include "sip/sip_destroy.h"
#include "sip/sip_qorsip.h"
#include "sip/sip_events.h"
#include "sip/sip_session.h"
#include "sip/sip_transaction.h"
#include "sip/voice_engine_host.h"
#include "sound/meter.h"
#include "testing/test_dir.h"
#include "testing/tone_measure.h"

namespace {

struct Sink : SIPScriptTarget {
  std::mutex mu;
  std::vector<std::string> names;
  LONG InvokeEvent(const char* name, const SIPEventArgs&, DWORD) override {
    std::lock_guard<std::mutex> g(mu);
    names.push_back(name);
    return 0;
  }
};

// A document with a container record.
struct ContainerSink : Sink {
  QORBASECONTAINER record;
  QORBASECONTAINER* ContainerRecord() override { return &record; }
};

// A host whose output gain the test sets; counts the scaling calls.
class GainHost : public sipcall::FakeVoiceHost {
 public:
  float gain = 1.0f;
  std::vector<float> applied;
  float OutputGain() override { return gain; }
  int32_t SetChannelOutputVolumeScaling(int32_t, float scaling) override {
    applied.push_back(scaling);
    return 0;
  }
};

// A host with a volume interface whose speech levels the test sets.
class LevelHost : public sipcall::FakeVoiceHost {
 public:
  bool volume = true;
  int32_t result = 0;
  uint32_t outputLevel = 7, inputLevel = 4;
  bool HasVolume() override { return volume; }
  int32_t GetSpeechOutputLevel(int32_t, uint32_t& level) override {
    level = outputLevel;
    return result;
  }
  int32_t GetSpeechInputLevel(uint32_t& level) override {
    level = inputLevel;
    return result;
  }
};

HWND SoundWindow() {
  static bool registered = [] {
    WNDCLASSEXA wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DefWindowProcA;
    wc.lpszClassName = "MediaTapsSoundWindow";
    return RegisterClassExA(&wc) != 0;
  }();
  EXPECT_TRUE(registered);
  return CreateWindowExA(0, "MediaTapsSoundWindow", "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
}

// The end notifications waiting for the window: each one's lParam taken back
// as the play job's handle (the block freed, as the receiver does).
std::vector<SharedHandle<PlaySoundData>> TakeSoundEnds(HWND window) {
  std::vector<SharedHandle<PlaySoundData>> jobs;
  MSG m;
  while (PeekMessageA(&m, window, SIPPlaySoundFinalizeMessage(), SIPPlaySoundFinalizeMessage(), PM_REMOVE)) {
    EXPECT_EQ(0u, m.wParam);
    jobs.push_back(SharedHandle<PlaySoundData>::FromMarshal(reinterpret_cast<QORHSMARSHAL*>(m.lParam)));
  }
  return jobs;
}

SharedHandle<PlaySoundData> NewJob() { return SharedHandle<PlaySoundData>(new PlaySoundData); }

std::vector<int16_t> Samples(size_t n, int16_t v) { return std::vector<int16_t>(n, v); }

std::vector<int16_t> Recorded(SIPRecording* r) {
  std::vector<int16_t> out;
  for (LONG i = 0; i < LLListCount(r->memory); ++i) {
    LLITEM* item = LLListGetItemRecord(r->memory, i);
    const auto* p = static_cast<const int16_t*>(item->data);
    out.insert(out.end(), p, p + item->size / 2);
  }
  return out;
}

class MediaTapsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = SIPNewTransaction(SIPHandle());
    root_->settings.container = sink_;
  }
  void TearDown() override {
    if (window_) DestroyWindow(window_);
    for (const SIPHandle& c : calls_) {
      if (c->call.taps.recorder.memory) {
        NamedLockEnter(c->call.taps.recorder.lock);
        c->call.taps.recorder.active = 0;
        LLListDelete(c->call.taps.recorder.memory);
        c->call.taps.recorder.memory = nullptr;
        NamedLockLeave(c->call.taps.recorder.lock);
      }
      QORVERegister(c, false);
      SIPDestroyTransaction(c);
    }
    root_->settings.container.reset();
    SIPDestroyTransaction(root_);
  }
  SIPHandle Call(bool focus = false, bool conference = false) {
    SIPHandle c = SIPNewTransactionBasedOn(root_, SIPHandle(), SIPHandle());
    c->call.focus = focus;
    c->call.conference = conference;
    EXPECT_TRUE(QORVERegister(c, true));
    calls_.push_back(c);
    return c;
  }
  // One block of n samples per channel at value v through a side of the call.
  static std::vector<int16_t> Block(const SIPHandle& c, int side, int16_t v, int n = 80, int rate = 8000,
                                    bool stereo = false) {
    std::vector<int16_t> b(static_cast<size_t>(n) * (stereo ? 2 : 1), v);
    SIPFeedAudioTaps(&c->call, side, b.data(), n, rate, stereo);
    return b;
  }
  static bool All(const std::vector<int16_t>& b, int16_t v) {
    for (int16_t s : b)
      if (s != v) return false;
    return true;
  }

  // Starts a memory-mode recording of the call.
  static void Record(const SIPHandle& c) {
    SIPRecording& r = c->call.taps.recorder;
    NamedLockEnter(r.lock);
    r.memoryMode = 1;
    r.memory = LLListCreate(nullptr);
    r.active = 1;
    NamedLockLeave(r.lock);
  }
  HWND Window() {
    if (!window_) window_ = SoundWindow();
    return window_;
  }

  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
  HWND window_ = nullptr;
  SIPHandle root_;
  std::vector<SIPHandle> calls_;
};

TEST_F(MediaTapsTest, UnfocusedCallSendsAndPlaysSilence) {
  SIPHandle c = Call();
  EXPECT_TRUE(All(Block(c, 2, 1000), 0));
  EXPECT_TRUE(All(Block(c, 0, 1000), 0));
}

TEST_F(MediaTapsTest, FocusedCallPassesBothWays) {
  SIPHandle c = Call(true);
  EXPECT_TRUE(All(Block(c, 2, 1000), 1000));
  EXPECT_TRUE(All(Block(c, 0, 700), 700));
}

// Each member sends its microphone plus the others' received audio, never
// its own.
TEST_F(MediaTapsTest, ConferenceMixesTheOthersNeverOnesOwn) {
  SIPHandle a = Call(false, true), b = Call(false, true), c = Call(false, true);
  QORVEUpdateActivity(a);
  ASSERT_EQ(3, QORVEConferenceCount(a));
  EXPECT_TRUE(All(Block(a, 0, 100), 100));
  EXPECT_TRUE(All(Block(b, 0, 200), 200));
  EXPECT_TRUE(All(Block(c, 0, 400), 400));
  EXPECT_TRUE(All(Block(a, 2, 1000), 1600));
  EXPECT_TRUE(All(Block(b, 2, 1000), 1500));
  EXPECT_TRUE(All(Block(c, 2, 1000), 1300));
  // The rings were read: the next block carries the microphone alone.
  EXPECT_TRUE(All(Block(a, 2, 1000), 1000));
}

TEST_F(MediaTapsTest, FocusedCallOutsideTheConferenceSilencesTheMembers) {
  SIPHandle a = Call(false, true), b = Call(false, true);
  SIPHandle d = Call(true, false);
  QORVEUpdateActivity(d);
  EXPECT_TRUE(All(Block(a, 2, 1000), 0));
  EXPECT_TRUE(All(Block(b, 0, 1000), 0));
  EXPECT_TRUE(All(Block(d, 2, 1000), 1000));
}

TEST_F(MediaTapsTest, RemoteHoldSilencesOnlyTheSendSide) {
  SIPHandle c = Call(true);
  c->remoteHold = 1;
  EXPECT_TRUE(All(Block(c, 2, 1000), 0));
  EXPECT_TRUE(All(Block(c, 0, 1000), 1000));
}

TEST_F(MediaTapsTest, DocumentSwitchesAndPerCallDisables) {
  SIPHandle c = Call(true);
  SIPSetMediaSwitches(c, false, true);
  EXPECT_TRUE(All(Block(c, 2, 1000), 0));
  EXPECT_TRUE(All(Block(c, 0, 1000), 1000));
  SIPSetMediaSwitches(c, true, false);
  EXPECT_TRUE(All(Block(c, 2, 1000), 1000));
  EXPECT_TRUE(All(Block(c, 0, 1000), 0));
  SIPSetMediaSwitches(c, true, true);
  c->call.taps.disableOutput = 1;
  EXPECT_TRUE(All(Block(c, 0, 1000), 0));
  c->call.taps.disableInput = 1;
  EXPECT_TRUE(All(Block(c, 2, 1000), 0));
}

// Full 10 ms blocks at 48 kHz stereo pass and mix like mono ones.
TEST_F(MediaTapsTest, StereoBlocksAt48kHz) {
  SIPHandle a = Call(false, true), b = Call(false, true);
  QORVEUpdateActivity(a);
  EXPECT_TRUE(All(Block(b, 0, 300, 480, 48000, true), 300));
  EXPECT_TRUE(All(Block(a, 2, 1000, 480, 48000, true), 1300));
  SIPHandle f = Call(true);
  QORVEUpdateActivity(f);
  EXPECT_TRUE(All(Block(f, 2, -1000, 480, 48000, true), -1000));
}

// A gain change reaches the channel once, and the block in which it does is
// played as it came: not silenced (this call has no focus) and not metered.
// The next block is handled as usual.
TEST_F(MediaTapsTest, OutputGainChangeEndsItsBlock) {
  GainHost host;
  SIPHandle c = Call();
  c->call.voice.SetHost(&host);
  ASSERT_EQ(1, c->call.voice.Initialize());
  host.gain = 2.0f;
  EXPECT_TRUE(All(Block(c, 0, 1000), 1000));
  EXPECT_EQ(0u, c->call.taps.outputMeter.Held());
  EXPECT_TRUE(All(Block(c, 0, 1000), 0));
  EXPECT_EQ(160u, c->call.taps.outputMeter.Held());
  host.gain = 3.5f;
  EXPECT_TRUE(All(Block(c, 0, 1000), 1000));
  EXPECT_TRUE(All(Block(c, 0, 1000), 0));
  const std::vector<float> expected = {2.0f, 3.5f};
  EXPECT_EQ(expected, host.applied);
  c->call.voice.Finalize();
  c->call.voice.SetHost(nullptr);
}

// A channel starts with no gain applied: its first block applies the
// host's gain, 1 included, and a channel made for the call later gets it
// again.
TEST_F(MediaTapsTest, EachNewChannelGetsTheGainOnce) {
  GainHost host;
  SIPHandle c = Call();
  c->call.voice.SetHost(&host);
  ASSERT_EQ(1, c->call.voice.Initialize());
  Block(c, 0, 1000);
  Block(c, 0, 1000);
  EXPECT_EQ(std::vector<float>{1.0f}, host.applied);
  host.gain = 2.0f;
  Block(c, 0, 1000);
  c->call.voice.Finalize();
  ASSERT_EQ(1, c->call.voice.Initialize());
  Block(c, 0, 1000);
  Block(c, 0, 1000);
  const std::vector<float> expected = {1.0f, 2.0f, 2.0f};
  EXPECT_EQ(expected, host.applied);
  c->call.voice.Finalize();
  c->call.voice.SetHost(nullptr);
}

// The container's own host, once opened, gives the gain its calls play
// with, although they run on the process-wide host; once it closed its own
// the container has none and the channel keeps what it was given.
TEST_F(MediaTapsTest, TheContainersOwnHostGivesTheGain) {
  GainHost host;
  host.gain = 2.0f;
  SIPHandle c = Call(true);
  c->call.voice.SetHost(&host);
  ASSERT_EQ(1, c->call.voice.Initialize());
  std::atomic<float>& own = sink_->VoiceEngineRecord()->ownOutputGain;
  EXPECT_TRUE(All(Block(c, 0, 1000), 1000));
  own = 3.17f;
  Block(c, 0, 1000);
  own = kQORNoHostGain;
  Block(c, 0, 1000);
  EXPECT_EQ(160u, c->call.taps.outputMeter.Held());
  own = kQORSharedHostGain;
  Block(c, 0, 1000);
  const std::vector<float> expected = {2.0f, 3.17f, 2.0f};
  EXPECT_EQ(expected, host.applied);
  c->call.voice.Finalize();
  c->call.voice.SetHost(nullptr);
}

// The activity events follow the calls that are not on hold.
TEST_F(MediaTapsTest, ActivityFollowsHoldAndRegistration) {
  SIPHandle c = Call(true);
  EXPECT_TRUE(QORVERegister(c, true));  // a second registration adds nothing
  c->localHold = 1;
  QORVEUpdateActivity(c);
  c->localHold = 0;
  QORVEUpdateActivity(c);
  EXPECT_TRUE(QORVERegister(c, false));
  EXPECT_FALSE(QORVERegister(c, false));
  const std::vector<std::string> expected = {"QOROnStartVEActivity", "QOROnStopVEActivity", "QOROnStartVEActivity",
                                             "QOROnStopVEActivity"};
  EXPECT_EQ(expected, sink_->names);
}

// A held call in the conference still counts; the table never takes more
// than its slots.
TEST_F(MediaTapsTest, ConferenceTableKeepsToItsSlots) {
  for (int i = 0; i < 101; ++i) Call(false, true)->localHold = 1;
  QORVEUpdateActivity(calls_[0]);
  EXPECT_EQ(100, QORVEConferenceCount(calls_[0]));
  ASSERT_FALSE(sink_->names.empty());
  EXPECT_EQ("QOROnStartVEActivity", sink_->names.back());
}

// A sound of ten 10 ms blocks at 8 kHz: sent on top of the microphone and
// heard locally for ten blocks, then the window is told once and the call
// goes on with the microphone alone.
TEST_F(MediaTapsTest, PlayedSoundIsSentHeardAndEndsOnce) {
  SIPHandle c = Call(true);
  const size_t live = LiveMarshalBlockCount();
  SharedHandle<PlaySoundData> job = NewJob();
  const auto sound = Samples(800, 500);
  SIPBindInputConnector(&c->call, sound.data(), 1600, 8000, Window(), job);
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(All(Block(c, 2, 1000), 1500)) << "block " << i;
    ASSERT_TRUE(All(Block(c, 0, 100), 600)) << "block " << i;
  }
  EXPECT_TRUE(TakeSoundEnds(Window()).empty());
  EXPECT_TRUE(All(Block(c, 2, 1000), 1000));
  EXPECT_TRUE(All(Block(c, 0, 100), 100));
  std::vector<SharedHandle<PlaySoundData>> ends = TakeSoundEnds(Window());
  ASSERT_EQ(1u, ends.size());
  EXPECT_EQ(job.get(), ends[0].get());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(All(Block(c, 2, 1000), 1000));
  EXPECT_TRUE(TakeSoundEnds(Window()).empty());
  ends.clear();
  EXPECT_EQ(live, LiveMarshalBlockCount());
  // A sound that has ended is not resumed.
  SIPSetInputConnectorActive(&c->call, true);
  EXPECT_TRUE(All(Block(c, 2, 1000), 1000));
  EXPECT_TRUE(TakeSoundEnds(Window()).empty());
}

// A muted microphone still sends the sound; an unfocused call sends nothing.
TEST_F(MediaTapsTest, SoundRidesOnTheMixNotOnTheMicrophone) {
  SIPHandle c = Call(true), d = Call();
  const auto sound = Samples(160, -300);
  SIPBindInputConnector(&c->call, sound.data(), 320, 8000, Window(), NewJob());
  SIPBindInputConnector(&d->call, sound.data(), 320, 8000, Window(), NewJob());
  SIPSetMediaSwitches(c, false, true);
  EXPECT_TRUE(All(Block(c, 2, 1000), -300));
  EXPECT_TRUE(All(Block(d, 2, 1000), -300));
  EXPECT_TRUE(All(Block(d, 0, 1000), 0));
}

// Pause keeps the sound's place; resume goes on from there.
TEST_F(MediaTapsTest, PausedSoundKeepsItsPlace) {
  SIPHandle c = Call(true);
  std::vector<int16_t> sound = Samples(80, 10);
  const auto second = Samples(80, 20);
  sound.insert(sound.end(), second.begin(), second.end());
  SIPBindInputConnector(&c->call, sound.data(), 320, 8000, Window(), NewJob());
  EXPECT_TRUE(All(Block(c, 2, 0), 10));
  SIPSetInputConnectorActive(&c->call, false);
  EXPECT_TRUE(All(Block(c, 2, 0), 0));
  EXPECT_TRUE(TakeSoundEnds(Window()).empty());
  SIPSetInputConnectorActive(&c->call, true);
  EXPECT_TRUE(All(Block(c, 2, 0), 20));
  EXPECT_TRUE(All(Block(c, 2, 0), 0));
  EXPECT_EQ(1u, TakeSoundEnds(Window()).size());
}

// Binding a new sound replaces the rest of the old one and its job.
TEST_F(MediaTapsTest, RebindingReplacesTheSound) {
  SIPHandle c = Call(true);
  const auto first = Samples(800, 100), second = Samples(80, 200);
  SharedHandle<PlaySoundData> firstJob = NewJob(), secondJob = NewJob();
  SIPBindInputConnector(&c->call, first.data(), 1600, 8000, Window(), firstJob);
  EXPECT_TRUE(All(Block(c, 2, 0), 100));
  SIPBindInputConnector(&c->call, second.data(), 160, 8000, Window(), secondJob);
  EXPECT_TRUE(All(Block(c, 2, 0), 200));
  EXPECT_TRUE(All(Block(c, 2, 0), 0));
  std::vector<SharedHandle<PlaySoundData>> ends = TakeSoundEnds(Window());
  ASSERT_EQ(1u, ends.size());
  EXPECT_EQ(secondJob.get(), ends[0].get());
}

// Stopping the bound sound takes it off the very next block, on both sides,
// tells no end and leaves nothing to resume; a job that is no longer bound
// stops nothing.
TEST_F(MediaTapsTest, StoppedSoundLeavesTheNextBlock) {
  SIPHandle c = Call(true);
  const size_t live = LiveMarshalBlockCount();
  SharedHandle<PlaySoundData> old = NewJob(), job = NewJob();
  const auto sound = Samples(800, 500);
  SIPBindInputConnector(&c->call, sound.data(), 1600, 8000, Window(), old);
  SIPBindInputConnector(&c->call, sound.data(), 1600, 8000, Window(), job);
  EXPECT_TRUE(All(Block(c, 2, 1000), 1500));
  EXPECT_FALSE(SIPStopInputConnector(&c->call, old.get()));
  EXPECT_TRUE(All(Block(c, 2, 1000), 1500));
  EXPECT_TRUE(SIPStopInputConnector(&c->call, job.get()));
  EXPECT_TRUE(All(Block(c, 2, 1000), 1000));
  EXPECT_TRUE(All(Block(c, 0, 100), 100));
  SIPSetInputConnectorActive(&c->call, true);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(All(Block(c, 2, 1000), 1000)) << "block " << i;
  EXPECT_TRUE(TakeSoundEnds(Window()).empty());
  EXPECT_EQ(0, c->call.taps.connector.ring->fill);
  EXPECT_EQ(live, LiveMarshalBlockCount());
}

// A 3 kHz tone at 8 kHz sent on a 16 kHz call keeps its level and brings no
// image at 5 kHz (16 - 3 - 8): the sound's samples go through a filtering
// resampler, not a straight line between neighbours.
TEST_F(MediaTapsTest, ToneIsResampledWithoutAnImage) {
  SIPHandle c = Call(true);
  std::vector<int16_t> tone(8000);
  for (size_t i = 0; i < tone.size(); ++i)
    tone[i] = static_cast<int16_t>(std::lround(10000 * std::sin(2 * M_PI * 3000 * static_cast<double>(i) / 8000)));
  SIPBindInputConnector(&c->call, tone.data(), 16000, 8000, Window(), NewJob());
  std::vector<int16_t> sent;
  for (int i = 0; i < 100; ++i) {
    const auto b = Block(c, 2, 0, 160, 16000);
    sent.insert(sent.end(), b.begin(), b.end());
  }
  // The filters' start left out.
  const int16_t* steady = sent.data() + 1600;
  const size_t count = sent.size() - 1600;
  const double wanted = qorhs::testing::GoertzelAmplitude(steady, count, 16000, 3000);
  const double image = qorhs::testing::GoertzelAmplitude(steady, count, 16000, 5000);
  EXPECT_GT(wanted, 8000);
  EXPECT_LT(image * 100, wanted) << "3 kHz: " << wanted << ", 5 kHz: " << image;
}

// A rate pair the resampler has no mode for (11025 Hz into 8 kHz) sends
// silence while the sound runs its length, then ends as usual.
TEST_F(MediaTapsTest, SoundAtARateWithoutAModeIsSilent) {
  SIPHandle c = Call(true);
  const auto sound = Samples(1103, 700);  // a little over 100 ms
  SIPBindInputConnector(&c->call, sound.data(), 2206, 11025, Window(), NewJob());
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(All(Block(c, 2, 100), 100)) << "block " << i;
  EXPECT_TRUE(TakeSoundEnds(Window()).empty());
  EXPECT_TRUE(All(Block(c, 2, 100), 100));
  EXPECT_EQ(1u, TakeSoundEnds(Window()).size());
}

// A 16 kHz sound into a 48 kHz stereo call: 10 ms of sound per block on both
// channels, sent and heard; once the resampler's filters have settled the
// sound keeps its level.
TEST_F(MediaTapsTest, SoundIsResampledInto48kHzStereo) {
  SIPHandle c = Call(true);
  const auto sound = Samples(480, 250);  // 30 ms
  SIPBindInputConnector(&c->call, sound.data(), 960, 16000, Window(), NewJob());
  std::vector<int16_t> sent, heard;
  for (int i = 0; i < 3; ++i) {
    sent = Block(c, 2, 1000, 480, 48000, true);
    heard = Block(c, 0, -50, 480, 48000, true);
    for (size_t k = 0; k < sent.size(); k += 2) {
      ASSERT_EQ(sent[k], sent[k + 1]) << "block " << i << " frame " << k / 2;
      ASSERT_EQ(heard[k], heard[k + 1]) << "block " << i << " frame " << k / 2;
      ASSERT_EQ(sent[k] - 1000, heard[k] + 50) << "block " << i << " frame " << k / 2;
    }
  }
  for (size_t k = sent.size() - 200; k < sent.size(); ++k) EXPECT_NEAR(sent[k], 1250, 5) << k;
  EXPECT_TRUE(All(Block(c, 2, 1000, 480, 48000, true), 1000));
  EXPECT_EQ(1u, TakeSoundEnds(Window()).size());
}

// The recording gets what was sent plus what was received, sample for sample.
TEST_F(MediaTapsTest, RecorderGetsBothDirections) {
  SIPHandle c = Call(true);
  Record(c);
  Block(c, 0, 300);
  Block(c, 2, 1000);
  Block(c, 0, -500);
  Block(c, 2, 200);
  Block(c, 2, 50);  // nothing received to go with it
  SIPRecording& r = c->call.taps.recorder;
  std::vector<int16_t> expected = Samples(80, 1300);
  const auto second = Samples(80, -300);
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(expected, Recorded(&r));
  EXPECT_EQ(8000, r.sampleRate);
}

// 48 kHz stereo: the recording is mono; a sent block at 16 kHz is taken to
// the received audio's rate (by a filtering resampler) before the two are
// added.
TEST_F(MediaTapsTest, RecorderMixesStereoAndDifferentRates) {
  SIPHandle a = Call(true), b = Call(true);
  Record(a);
  Record(b);
  std::vector<int16_t> played(960);
  for (size_t i = 0; i < played.size(); i += 2) {
    played[i] = 100;
    played[i + 1] = 300;
  }
  SIPFeedAudioTaps(&a->call, 0, played.data(), 480, 48000, true);
  Block(a, 2, 1000, 480, 48000, true);
  EXPECT_EQ(Samples(480, 1200), Recorded(&a->call.taps.recorder));
  for (int i = 0; i < 5; ++i) {
    Block(b, 0, 40, 80, 8000);
    Block(b, 2, 1000, 160, 16000);
  }
  const std::vector<int16_t> mixed = Recorded(&b->call.taps.recorder);
  ASSERT_EQ(400u, mixed.size());
  // Once the resampler's filters have settled: both directions, added.
  for (size_t k = 320; k < mixed.size(); ++k) EXPECT_NEAR(mixed[k], 1040, 5) << k;
  EXPECT_EQ(8000, b->call.taps.recorder.sampleRate);
}

// A muted direction is recorded as heard; a block with a gain change is
// not recorded.
TEST_F(MediaTapsTest, RecorderFollowsMutingAndGainChanges) {
  GainHost host;
  SIPHandle c = Call(true);
  c->call.voice.SetHost(&host);
  ASSERT_EQ(1, c->call.voice.Initialize());
  Record(c);
  host.gain = 2.0f;
  SIPSetMediaSwitches(c, true, false);
  Block(c, 0, 300);
  Block(c, 2, 1000);
  EXPECT_TRUE(Recorded(&c->call.taps.recorder).empty());
  Block(c, 0, 300);
  Block(c, 2, 1000);
  EXPECT_EQ(Samples(80, 1000), Recorded(&c->call.taps.recorder));
  EXPECT_EQ(std::vector<float>{2.0f}, host.applied);
  c->call.voice.Finalize();
  c->call.voice.SetHost(nullptr);
}

// While another thread holds the recorder lock (a recording starting or
// stopping) the taps go on without waiting and nothing is recorded.
TEST_F(MediaTapsTest, BusyRecorderLockSkipsTheBlock) {
  SIPHandle c = Call(true);
  Record(c);
  Block(c, 0, 300);
  std::atomic<int> stage{0};
  std::thread holder([&] {
    NamedLockEnter(c->call.taps.recorder.lock);
    stage = 1;
    while (stage.load() != 2) std::this_thread::yield();
    NamedLockLeave(c->call.taps.recorder.lock);
  });
  while (stage.load() != 1) std::this_thread::yield();
  EXPECT_TRUE(All(Block(c, 2, 1000), 1000));
  stage = 2;
  holder.join();
  EXPECT_TRUE(Recorded(&c->call.taps.recorder).empty());
  Block(c, 2, 1000);
  EXPECT_EQ(Samples(80, 1300), Recorded(&c->call.taps.recorder));
}

TEST_F(MediaTapsTest, SpeechLevels) {
  LevelHost host;
  SIPHandle c = Call(true);
  c->call.voice.SetHost(&host);
  EXPECT_EQ(0, SIPGetOutputSpeechLevel(&c->call));  // no channel yet
  EXPECT_EQ(4, SIPGetInputSpeechLevel(&c->call));
  ASSERT_EQ(1, c->call.voice.Initialize());
  EXPECT_EQ(7, SIPGetOutputSpeechLevel(&c->call));
  SIPSetMediaSwitches(c, false, true);
  EXPECT_EQ(7, SIPGetOutputSpeechLevel(&c->call));
  EXPECT_EQ(0, SIPGetInputSpeechLevel(&c->call));
  SIPSetMediaSwitches(c, true, false);
  EXPECT_EQ(0, SIPGetOutputSpeechLevel(&c->call));
  EXPECT_EQ(4, SIPGetInputSpeechLevel(&c->call));
  SIPSetMediaSwitches(c, true, true);
  host.result = -1;
  EXPECT_EQ(0, SIPGetOutputSpeechLevel(&c->call));
  EXPECT_EQ(0, SIPGetInputSpeechLevel(&c->call));
  host.volume = false;
  EXPECT_EQ(-1, SIPGetOutputSpeechLevel(&c->call));
  EXPECT_EQ(-1, SIPGetInputSpeechLevel(&c->call));
  c->call.voice.Finalize();
  c->call.voice.SetHost(nullptr);
}

// Both taps of a three-call conference on their own threads while the
// document's switches, the focus and the conference change and a sound runs
// out: the sound's end is told exactly once.
TEST_F(MediaTapsTest, TapsRunWhileTheDocumentChanges) {
  SIPHandle a = Call(false, true), b = Call(false, true), c = Call(false, true);
  SIPHandle d = Call(true);
  QORVEUpdateActivity(a);
  Record(a);
  const auto sound = Samples(480 * 20, 100);
  SIPBindInputConnector(&a->call, sound.data(), static_cast<LONG>(sound.size() * 2), 48000, Window(), NewJob());
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (const SIPHandle& h : {a, b, c}) {
    for (int side : {0, 2}) {
      threads.emplace_back([h, side, &stop] {
        std::vector<int16_t> block(960);
        for (int i = 0; i < 400 && !stop.load(); ++i) {
          std::fill(block.begin(), block.end(), static_cast<int16_t>(i));
          SIPFeedAudioTaps(&h->call, side, block.data(), 480, 48000, true);
        }
      });
    }
  }
  for (int i = 0; i < 50; ++i) {
    SIPSetMediaSwitches(a, i % 3 != 0, i % 2 != 0);
    d->call.conference = i % 2;
    QORVEUpdateActivity(d);
  }
  for (std::thread& t : threads) t.join();
  // Whatever was left of the sound runs out now.
  for (int i = 0; i < 21; ++i) Block(a, 2, 0, 480, 48000, true);
  EXPECT_EQ(1u, TakeSoundEnds(Window()).size());
}

// A document with a container record: the taps read the record's switches,
// and switching writes them there.
TEST_F(MediaTapsTest, SwitchesAreReadFromTheContainerRecord) {
  auto document = std::make_shared<ContainerSink>();
  root_->settings.container = document;
  SIPHandle c = Call(true);
  document->record.microphoneOn = 0;
  EXPECT_TRUE(All(Block(c, 2, 1000), 0));
  EXPECT_TRUE(All(Block(c, 0, 1000), 1000));
  document->record.microphoneOn = 1;
  document->record.speakerOn = 0;
  EXPECT_TRUE(All(Block(c, 2, 1000), 1000));
  EXPECT_TRUE(All(Block(c, 0, 1000), 0));
  SIPSetMediaSwitches(c, false, true);
  EXPECT_EQ(0, document->record.microphoneOn.load());
  EXPECT_EQ(1, document->record.speakerOn.load());
  EXPECT_TRUE(All(Block(c, 0, 1000), 1000));
}

// A target of one account whose container record is shared with others.
struct SharedRecordSink : Sink {
  explicit SharedRecordSink(std::shared_ptr<QORBASECONTAINER> r) : record(std::move(r)) {}
  std::shared_ptr<QORBASECONTAINER> record;
  QORBASECONTAINER* ContainerRecord() override { return record.get(); }
};

// The users of a container live on its record, whichever account of the
// container registers them: one list, one conference table, one activity.
TEST_F(MediaTapsTest, UsersAreKeptOnTheContainerRecord) {
  auto shared = std::make_shared<QORBASECONTAINER>();
  QORBASECONTAINER& record = *shared;
  auto first = std::make_shared<SharedRecordSink>(shared), second = std::make_shared<SharedRecordSink>(shared);
  root_->settings.container = first;
  SIPHandle otherRoot = SIPNewTransaction(SIPHandle());
  otherRoot->settings.container = second;
  SIPHandle a = Call(true);
  SIPHandle b = SIPNewTransactionBasedOn(otherRoot, SIPHandle(), SIPHandle());
  b->call.conference = 1;
  b->localHold = 1;
  ASSERT_TRUE(QORVERegister(b, true));
  ASSERT_EQ(2u, record.voiceEngineUsers.size());
  EXPECT_EQ(a.get(), record.voiceEngineUsers[0].key);
  EXPECT_EQ(b.get(), record.voiceEngineUsers[1].key);
  EXPECT_EQ(0x80000000u, record.voiceEngineUsers[1].type);
  ASSERT_EQ(1, record.conferenceCount);
  ASSERT_NE(nullptr, record.conference[0]);
  EXPECT_EQ(b.get(), record.conference[0]->object);
  EXPECT_EQ(1, record.voiceEngineActive.load());
  // The taps of either account's calls read the one record's switches.
  record.speakerOn = 0;
  EXPECT_TRUE(All(Block(a, 0, 1000), 0));
  EXPECT_TRUE(All(Block(b, 0, 1000), 0));
  record.speakerOn = 1;
  // The held member alone keeps the container active; none left stops it.
  EXPECT_TRUE(QORVERegister(a, false));
  EXPECT_EQ(1, record.voiceEngineActive.load());
  EXPECT_TRUE(QORVERegister(b, false));
  EXPECT_TRUE(record.voiceEngineUsers.empty());
  EXPECT_EQ(0, record.conferenceCount);
  EXPECT_EQ(nullptr, record.conference[0]);
  EXPECT_EQ(0, record.voiceEngineActive.load());
  const std::vector<std::string> started = {"QOROnStartVEActivity"}, stopped = {"QOROnStopVEActivity"};
  EXPECT_EQ(started, first->names);
  EXPECT_EQ(stopped, second->names);
  SIPDestroyTransaction(b);
  otherRoot->settings.container.reset();
  SIPDestroyTransaction(otherRoot);
}

// A page closed with calls up: its container record goes while the focused
// call and the conference members are registered. The record takes its view
// down, so nothing of the calls is left once script's and the list's
// references are gone.
TEST_F(MediaTapsTest, RecordDestroyedWithCallsUpLeavesNoCall) {
  auto record = std::make_shared<QORBASECONTAINER>();
  root_->settings.container = std::make_shared<SharedRecordSink>(record);
  std::vector<DWORD> ids;
  {
    std::vector<SIPHandle> up;
    for (bool focus : {true, false, false}) {
      SIPHandle c = SIPNewTransactionBasedOn(root_, SIPHandle(), SIPHandle());
      c->call.focus = focus;
      c->call.conference = !focus;
      ASSERT_TRUE(QORVERegister(c, true));
      ids.push_back(c.GetRegistryId());
      up.push_back(c);
    }
    ASSERT_EQ(2, QORVEConferenceCount(up[0]));
    for (const SIPHandle& c : up) SIPDestroyTransaction(c);
  }
  auto alive = [&ids] {
    int n = 0;
    for (DWORD id : ids) {
      SIPHandle h;
      h.AssignTemp(SharedHandleBase::FromRegistryId(id));
      n += h.get() != nullptr;
    }
    return n;
  };
  // The user list still holds them while the record lives.
  EXPECT_EQ(3, alive());
  root_->settings.container.reset();
  record.reset();
  EXPECT_EQ(0, alive());
}

// A destroyed call left in the list is skipped by a recount and removed at
// the next registration; the list's handle copy keeps its record until then.
TEST_F(MediaTapsTest, DestroyedUserLeavesAtTheNextRegistration) {
  auto document = std::make_shared<ContainerSink>();
  root_->settings.container = document;
  SIPHandle gone = SIPNewTransactionBasedOn(root_, SIPHandle(), SIPHandle());
  gone->call.focus = 1;
  ASSERT_TRUE(QORVERegister(gone, true));
  const SIPTransaction* goneRecord = gone.get();
  SIPDestroyTransaction(gone);
  gone = SIPHandle();
  QORVEUpdateActivity(root_);
  ASSERT_EQ(1u, document->record.voiceEngineUsers.size());
  EXPECT_EQ(0, document->record.voiceEngineActive.load());
  SIPHandle c = Call(true);
  ASSERT_EQ(1u, document->record.voiceEngineUsers.size());
  EXPECT_EQ(c.get(), document->record.voiceEngineUsers[0].key);
  EXPECT_NE(goneRecord, document->record.voiceEngineUsers[0].key);
  const std::vector<std::string> expected = {"QOROnStartVEActivity", "QOROnStopVEActivity", "QOROnStartVEActivity"};
  EXPECT_EQ(expected, document->names);
}

// A document made where a gone one lived starts with its switches on and
// none of the old calls.
TEST_F(MediaTapsTest, NewDocumentAtAnOldAddressStartsAfresh) {
  alignas(Sink) static unsigned char place[sizeof(Sink)];
  auto make = [] { return std::shared_ptr<Sink>(new (place) Sink, [](Sink* s) { s->~Sink(); }); };
  root_->settings.container = make();
  SIPHandle a = Call(true, true);
  SIPSetMediaSwitches(a, false, false);
  QORVEUpdateActivity(a);
  ASSERT_EQ(1, QORVEConferenceCount(a));
  root_->settings.container.reset();
  root_->settings.container = make();
  SIPHandle b = Call(true);
  EXPECT_EQ(0, QORVEConferenceCount(b));
  EXPECT_TRUE(All(Block(b, 2, 1000), 1000));
  EXPECT_TRUE(All(Block(b, 0, 1000), 1000));
}

// A call's device selection: -1 takes the container's device, an index
// equal to the host's current one reaches no engine, and a call without the
// engine's host answers -1.
TEST_F(MediaTapsTest, DeviceSelectionOfACall) {
  static std::vector<std::pair<bool, int32_t>> asked;
  asked.clear();
  SIPSetEndpointMapper([](bool capture, int32_t index) -> int32_t {
    asked.emplace_back(capture, index);
    return index;
  });
  auto document = std::make_shared<ContainerSink>();
  document->record.playoutDevice = 0;
  document->record.recordingDevice = 1;
  root_->settings.container = document;
  SIPHandle c = Call(true);
  EXPECT_EQ(-1, SIPSelectPlayoutDevice(0, &c->call));  // no engine host yet
  VoiceEngineHost* host = VoiceEngineHost::Create(new VoiceEngineHost, "core");
  c->call.voice.SetHost(host);
  EXPECT_EQ(0, SIPSelectPlayoutDevice(-1, &c->call));
  EXPECT_EQ(0, host->playoutDevice);
  SIPSelectRecordingDevice(-1, &c->call);
  EXPECT_EQ(1, host->recordingDevice);
  SIPSelectRecordingDevice(1, &c->call);
  SIPSelectPlayoutDevice(2, &c->call);
  EXPECT_EQ(2, host->playoutDevice);
  const std::vector<std::pair<bool, int32_t>> expected = {{false, 0}, {true, 1}, {false, 2}};
  EXPECT_EQ(expected, asked);
  c->call.voice.SetHost(nullptr);
  VoiceEngineHost::Delete(host);
  SIPSetEndpointMapper(nullptr);
}

TEST(SIPAudioRing, KeepsTheNewestBytesAndRefusesShortReads) {
  SIPAudioRing ring(8);
  const uint8_t in[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  ring.Write(in, 5);
  ring.Write(in + 5, 7);
  uint8_t out[8] = {};
  EXPECT_FALSE(ring.Read(out, 9));
  ASSERT_TRUE(ring.Read(out, 8));
  const std::vector<uint8_t> got(out, out + 8), expected = {5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_EQ(expected, got);
  EXPECT_FALSE(ring.Read(out, 1));
}

namespace media_taps_play {

void PutLE(std::vector<uint8_t>& b, size_t at, uint32_t v, int n) {
  for (int i = 0; i < n; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

// A WAV file of frames frames at 8 kHz whose every sample is value (8-bit
// files hold their unsigned bytes).
std::string WriteWave(const std::string& name, uint32_t frames, uint16_t channels, uint16_t bits, int16_t value) {
  const uint32_t align = channels * bits / 8u, bytes = frames * align;
  std::vector<uint8_t> b(44 + bytes);
  std::memcpy(&b[0], "RIFF", 4);
  PutLE(b, 4, 36 + bytes, 4);
  std::memcpy(&b[8], "WAVEfmt ", 8);
  PutLE(b, 16, 16, 4);
  PutLE(b, 20, 1, 2);
  PutLE(b, 22, channels, 2);
  PutLE(b, 24, 8000, 4);
  PutLE(b, 28, 8000 * align, 4);
  PutLE(b, 32, align, 2);
  PutLE(b, 34, bits, 2);
  std::memcpy(&b[36], "data", 4);
  PutLE(b, 40, bytes, 4);
  for (uint32_t i = 0; i < bytes; i += bits / 8u) {
    if (bits == 8) {
      b[44 + i] = static_cast<uint8_t>(value);
    } else {
      // Stereo files get value + 100 on the left and value - 100 on the right.
      const int16_t v = channels == 2 ? static_cast<int16_t>(value + ((i / 2) % 2 ? -100 : 100)) : value;
      PutLE(b, 44 + i, static_cast<uint16_t>(v), 2);
    }
  }
  const std::string path = qorhs::testing::TestFile(name);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()),
                                               static_cast<std::streamsize>(b.size()));
  return path;
}

}  // namespace media_taps_play

// A page sound played into a call: the connector gets all of it at the
// file's rate, sends it block by block and ends with one notice; a new
// position refills it from there.
TEST_F(MediaTapsTest, PlayJobFeedsTheCallAndEndsOnce) {
  SIPInstallSoundPlayback();
  SIPHandle c = Call(true);
  VARIANT target;
  VariantInit(&target);
  ASSERT_TRUE(SIPReturnTransactionObject(c, &target));
  ASSERT_EQ(target.vt, VT_DISPATCH);
  const std::string path = media_taps_play::WriteWave("ten.wav", 80000, 1, 16, 700);
  SharedHandle<PlaySoundData> job =
      QORPlaySoundStart(Window(), nullptr, &target, path.c_str(), nullptr, 0, 0, 0, kPlaySoundAsync, 1.0);
  ASSERT_TRUE(job.HasObject());
  ASSERT_NE(job->thread, nullptr);
  ASSERT_EQ(WaitForSingleObject(job->thread, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(job->status.load(), 0);
  EXPECT_EQ(job->playing.load(), 1);
  SIPInputConnector& k = c->call.taps.connector;
  EXPECT_EQ(k.ring->fill, 160000);
  EXPECT_EQ(k.rate.load(), 8000);
  EXPECT_EQ(k.active.load(), 1);
  EXPECT_EQ(k.job.get(), job.get());
  // 4 s in: the last 6 s are in the ring again.
  EXPECT_EQ(QORSoundSetPosition(job, 4000), 0);
  EXPECT_EQ(k.ring->fill, 96000);
  // Pause and resume only switch the sending.
  QORSoundPause(job.get());
  EXPECT_EQ(k.active.load(), 0);
  EXPECT_TRUE(All(Block(c, 2, 1000), 1000));
  QORSoundResume(job.get());
  EXPECT_EQ(k.active.load(), 1);
  for (int i = 0; i < 600; ++i) ASSERT_TRUE(All(Block(c, 2, 1000), 1700)) << "block " << i;
  EXPECT_TRUE(TakeSoundEnds(Window()).empty());
  EXPECT_TRUE(All(Block(c, 2, 1000), 1000));
  std::vector<SharedHandle<PlaySoundData>> ends = TakeSoundEnds(Window());
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].get(), job.get());
  for (int i = 0; i < 3; ++i) Block(c, 2, 1000);
  EXPECT_TRUE(TakeSoundEnds(Window()).empty());
  VariantClear(&target);
  QORPlaySoundSetCallProcs(PlaySoundCallProcs{});
}

// QORStopSound's road: stopping a job that plays into a call empties the
// call's ring and the next block sends the microphone alone.
TEST_F(MediaTapsTest, StoppedPlayJobLeavesTheCall) {
  SIPInstallSoundPlayback();
  SIPHandle c = Call(true);
  VARIANT target;
  VariantInit(&target);
  ASSERT_TRUE(SIPReturnTransactionObject(c, &target));
  const std::string path = media_taps_play::WriteWave("stop.wav", 8000, 1, 16, 700);
  SharedHandle<PlaySoundData> job =
      QORPlaySoundStart(Window(), nullptr, &target, path.c_str(), nullptr, 0, 0, 0, 0, 1.0);
  ASSERT_TRUE(job.HasObject());
  EXPECT_TRUE(All(Block(c, 2, 1000), 1700));
  EXPECT_EQ(QORSoundStop(job.get()), 0);
  EXPECT_EQ(c->call.taps.connector.active.load(), 0);
  EXPECT_EQ(c->call.taps.connector.ring->fill, 0);
  EXPECT_TRUE(All(Block(c, 2, 1000), 1000));
  QORSoundResume(job.get());
  EXPECT_TRUE(All(Block(c, 2, 1000), 1000));
  EXPECT_TRUE(TakeSoundEnds(Window()).empty());
  VariantClear(&target);
  QORPlaySoundSetCallProcs(PlaySoundCallProcs{});
}

// Stereo files are mixed to mono before they reach the call; 8-bit files
// cannot go into a call (503).
TEST_F(MediaTapsTest, PlayJobIntoCallNeedsSixteenBitsAndMixesStereo) {
  SIPInstallSoundPlayback();
  SIPHandle c = Call(true);
  VARIANT target;
  VariantInit(&target);
  ASSERT_TRUE(SIPReturnTransactionObject(c, &target));
  const std::string stereo = media_taps_play::WriteWave("stereo.wav", 800, 2, 16, 400);
  SharedHandle<PlaySoundData> job =
      QORPlaySoundStart(Window(), nullptr, &target, stereo.c_str(), nullptr, 0, 0, 0, 0, 1.0);
  ASSERT_TRUE(job.HasObject());
  EXPECT_EQ(job->status.load(), 0);
  EXPECT_EQ(c->call.taps.connector.ring->fill, 1600);
  EXPECT_TRUE(All(Block(c, 2, 0), 400));
  const std::string eight = media_taps_play::WriteWave("eight.wav", 800, 1, 8, 200);
  SharedHandle<PlaySoundData> bad =
      QORPlaySoundStart(Window(), nullptr, &target, eight.c_str(), nullptr, 0, 0, 0, 0, 1.0);
  ASSERT_TRUE(bad.HasObject());
  EXPECT_EQ(bad->status.load(), kPlaySoundNeeds16Bit);
  EXPECT_EQ(c->call.taps.connector.job.get(), job.get());
  VariantClear(&target);
  QORPlaySoundSetCallProcs(PlaySoundCallProcs{});
}

// A meter on a real call: the rings are resized on request, each side reads
// what the taps left in it, and "BOTH" mixes the played audio with the sent.
TEST_F(MediaTapsTest, MeterReadsTheCallsRings) {
  SIPInstallSoundPlayback();
  SIPHandle c = Call(true);
  AudioScope scope;
  ASSERT_TRUE(SIPReturnTransactionObject(c, &scope.ASSourceData));
  scope.ASBitsPerSample = 16;
  scope.samples.assign(160, 0);
  c->call.taps.inputMeter.Resize(160);
  c->call.taps.outputMeter.Resize(160);
  EXPECT_EQ(c->call.taps.inputMeter.Size(), 160u);
  struct Case {
    const char* side;
    int16_t expected;
  };
  for (const Case& k : {Case{"OUTPUT", 700}, Case{"input", 1000}, Case{"Both", 1700}}) {
    Block(c, 0, 700);
    Block(c, 2, 1000);
    scope.ASSourceType = const_cast<char*>(k.side);
    EXPECT_EQ(AudioMeterGetSamples(&scope), 160) << k.side;
    std::vector<int16_t> got(80);
    std::memcpy(got.data(), scope.samples.data(), 160);
    EXPECT_TRUE(All(got, k.expected)) << k.side << " " << got[0];
    scope.ASSourceType = nullptr;
    c->call.taps.inputMeter.Resize(160);
    c->call.taps.outputMeter.Resize(160);
  }
  // Emptied rings read as zeros and answer 0.
  scope.ASSourceType = const_cast<char*>("INPUT");
  EXPECT_EQ(AudioMeterGetSamples(&scope), 0);
  scope.ASSourceType = nullptr;
  QORPlaySoundSetCallProcs(PlaySoundCallProcs{});
  QORSoundMeterSetCallProcs(SoundMeterCallProcs{});
}

// The taps write the meter rings on the audio threads while the window
// thread resizes and reads them.
TEST_F(MediaTapsTest, MeterRingsAreSharedSafely) {
  SIPInstallSoundPlayback();
  SIPHandle c = Call(true);
  AudioScope scope;
  ASSERT_TRUE(SIPReturnTransactionObject(c, &scope.ASSourceData));
  scope.samples.assign(64, 0);
  std::atomic<bool> done{false};
  std::thread audio([&] {
    for (int i = 0; i < 2000; ++i) {
      Block(c, 0, 700);
      Block(c, 2, 1000);
    }
    done = true;
  });
  const char* sides[] = {"INPUT", "OUTPUT", "BOTH"};
  for (int i = 0; !done.load(); ++i) {
    if (i % 50 == 0) {
      c->call.taps.inputMeter.Resize(64 + 2 * static_cast<size_t>(i % 7));
      c->call.taps.outputMeter.Resize(64);
    }
    scope.ASSourceType = const_cast<char*>(sides[i % 3]);
    AudioMeterGetSamples(&scope);
    scope.ASSourceType = nullptr;
  }
  audio.join();
  c->call.taps.outputMeter.Resize(64);
  Block(c, 0, 700);
  scope.ASSourceType = const_cast<char*>("OUTPUT");
  EXPECT_EQ(AudioMeterGetSamples(&scope), 64);
  scope.ASSourceType = nullptr;
  QORPlaySoundSetCallProcs(PlaySoundCallProcs{});
  QORSoundMeterSetCallProcs(SoundMeterCallProcs{});
}

}  // namespace
