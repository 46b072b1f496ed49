// More calls at once than the voice engine has channels: SIPp places 33
// calls, script accepts each inside its event on the real engine. The 33rd
// finds no channel: it is refused 486 at once and keeps no transaction,
// descriptor or channel; the 32 answered calls talk until we hang up.
#include <filesystem>

#include "call_peer_fixture.h"
#include "sip/sip_events.h"
#include "sip/sip_media.h"
#include "sip/voice_engine_host.h"
#include "testing/test_dir.h"

using namespace sippeer;

namespace channel_limit_peertest {

constexpr int kChannels = 32;  // the engine's channel count
constexpr int kCalls = kChannels + 1;

int OpenDescriptors() {
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd"); it != std::filesystem::directory_iterator(); ++it)
    ++n;
  return n;
}

class ChannelLimitTest : public CallPeerTest {
 protected:
  void SetUp() override {
    QORHS_NEED_PROGRAMS("sipp", "ss");
    CallPeerTest::SetUp();
    engine_ = VoiceEngineHost::Create(new VoiceEngineHost, "");
    ASSERT_NE(engine_->engine, nullptr);
    SIPSetVoiceHost(engine_);
    container_->SetHandler([this](const sipagent::FakeContainer::Call& c) -> LONG {
      SIPHandle h = Object(c);
      if (!h) return QORACTION_CONTINUE;
      if (c.name == "QOROnSIPInvite" && c.code == 1) {
        sipcall::UseCodecs(h, &host_, codecs_);
        // Accepting fires events of its own: no lock of ours meanwhile.
        const LONG r = SIPAcceptInvite(h);
        std::lock_guard<std::mutex> g(mu_);
        incoming_.push_back(h);
        results_.push_back(r);
      } else if (c.name.rfind("QOROnSIPInvite", 0) == 0 && c.name.size() > 14) {
        std::lock_guard<std::mutex> g(mu_);
        ended_.push_back(h);
      }
      return QORACTION_CONTINUE;
    });
  }
  void TearDown() override {
    CallPeerTest::TearDown();
    if (engine_) VoiceEngineHost::Delete(engine_);
    SIPSetVoiceHost(nullptr);
  }
  int Results(LONG code) {
    std::lock_guard<std::mutex> g(mu_);
    int n = 0;
    for (LONG r : results_) n += r == code;
    return n;
  }
  // Every channel the engine has can be made (and is given back).
  int FreeChannels() {
    std::vector<int32_t> made;
    for (int32_t ch; static_cast<int>(made.size()) <= kChannels && (ch = engine_->CreateChannel()) != -1;)
      made.push_back(ch);
    for (int32_t ch : made) engine_->DeleteChannel(ch);
    return static_cast<int>(made.size());
  }

  VoiceEngineHost* engine_ = nullptr;
  std::vector<LONG> results_;
};

TEST_P(ChannelLimitTest, CallBeyondTheChannelsIsRefusedBusyAndLeavesNothing) {
  sipagent::LogCapture capture;
  // A channel with a receiver first: what the engine keeps for good (its
  // socket threads) is in place before the counts are taken.
  const int32_t warm = engine_->CreateChannel();
  ASSERT_NE(-1, warm);
  // A port found free can be taken by another program before we bind it.
  int bound = -1;
  for (int attempt = 0; attempt < 10 && bound != 0; ++attempt)
    bound = engine_->SetLocalReceiver(warm, FreePort(SOCK_DGRAM), -1, nullptr, nullptr);
  ASSERT_EQ(0, bound);
  ASSERT_EQ(0, engine_->DeleteChannel(warm));
  const AgentCounts before;
  const int wrappers = SIPInitializedVoiceWrappers();
  const int descriptors = OpenDescriptors();

  const std::string log = qorhs::testing::TestDir() + "/sipp_busy.log";
  Background sipp(SippCall("busy_uac.xml", GetParam(), sippPort_, "127.0.0.1:" + std::to_string(acc_->port), log,
                           "-r 20 -l " + std::to_string(kCalls) + " -m " + std::to_string(kCalls)));
  ASSERT_TRUE(WaitFor([&] { return Count("QOROnAcceptSIPInvite") == kChannels && Results(QORERROR_OUTOFRANGE) == 1; },
                      60000))
      << Names();
  EXPECT_EQ(kChannels, Results(QORERROR_NOERROR));
  EXPECT_EQ(0, FreeChannels()) << "the answered calls hold every channel";
  // The refused call got its final answer, was acknowledged and is gone.
  ASSERT_TRUE(WaitFor([&] { return Has("QOROnSIPInviteRefused"); }, 30000)) << Names();
  EXPECT_EQ(1, capture.Count("No voice channel, refused busy"));
  EXPECT_EQ(wrappers + kChannels, SIPInitializedVoiceWrappers()) << "the refused call keeps no wrapper";

  // We hang up the answered calls; SIPp has then seen every call through.
  {
    std::vector<SIPHandle> answered;
    {
      std::lock_guard<std::mutex> g(mu_);
      for (size_t i = 0; i < incoming_.size(); ++i)
        if (results_[i] == QORERROR_NOERROR) answered.push_back(incoming_[i]);
    }
    ASSERT_EQ(static_cast<size_t>(kChannels), answered.size());
    for (const SIPHandle& h : answered) EXPECT_EQ(1, SIPFinalizeINVITE(h, 0));
  }
  EXPECT_EQ(0, sipp.Wait()) << ReadFile(log) << ReadFile(log + ".err");
  ASSERT_TRUE(WaitFor([&] { return Count("QOROnSIPInviteFinalized") == kChannels; }, 30000)) << Names();
  EXPECT_EQ(1, Count("QOROnSIPInviteRefused"));
  EXPECT_EQ(0, Count("QOROnSIPError"));
  DestroyCalls();
  // Our BYEs' client transactions stay for Timer K.
  EXPECT_TRUE(WaitFor([&] { return AgentCounts() == before; }, 45000)) << AgentCounts().Text() << " / "
                                                                       << before.Text();
  // A record counts as freed before its wrapper has given its channel back.
  EXPECT_TRUE(WaitFor([&] { return SIPInitializedVoiceWrappers() == wrappers; }, 10000))
      << SIPInitializedVoiceWrappers() << " wrappers, " << wrappers << " before";
  EXPECT_EQ(kChannels, FreeChannels());
  EXPECT_TRUE(WaitFor([&] { return OpenDescriptors() == descriptors; }, 10000))
      << OpenDescriptors() << " descriptors open, " << descriptors << " before";
}

INSTANTIATE_TEST_SUITE_P(Udp, ChannelLimitTest, ::testing::Values(1));

}  // namespace channel_limit_peertest
