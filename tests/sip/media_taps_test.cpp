// The audio taps of calls on synthetic blocks: focus, conference mix, hold,
// the document's switches, output gain, 48 kHz stereo.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fake_voice_host.h"
#include "sip/sip_destroy.h"
#include "sip/sip_events.h"
#include "sip/sip_session.h"
#include "sip/sip_transaction.h"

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

class MediaTapsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = SIPNewTransaction(SIPHandle());
    root_->settings.container = sink_;
  }
  void TearDown() override {
    for (const SIPHandle& c : calls_) {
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

  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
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

// A gain change reaches the channel once; the block is still muted and metered.
TEST_F(MediaTapsTest, OutputGainReachesTheChannelOnce) {
  GainHost host;
  SIPHandle c = Call();
  c->call.voice.SetHost(&host);
  ASSERT_EQ(1, c->call.voice.Initialize());
  host.gain = 2.0f;
  EXPECT_TRUE(All(Block(c, 0, 1000), 0));
  Block(c, 0, 1000);
  host.gain = 3.5f;
  Block(c, 0, 1000);
  const std::vector<float> expected = {2.0f, 3.5f};
  EXPECT_EQ(expected, host.applied);
  EXPECT_EQ(320u, c->call.taps.outputMeter.Held());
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

}  // namespace
