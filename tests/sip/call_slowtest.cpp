// A bounded SIPp soak: 300 calls at 5 per second, at most 30 at once, each
// answered by script inside its event and ended by SIPp after one second.
#include "call_peer_fixture.h"
#include "testing/test_dir.h"

using namespace sippeer;

namespace {

class SippSoakTest : public CallPeerTest {
 protected:
  void SetUp() override {
    QORHS_NEED_PROGRAMS("sipp", "ss");
    CallPeerTest::SetUp();
  }
};

TEST_P(SippSoakTest, ThreeHundredCallsFailNoneAndLeaveNothingBehind) {
  acceptInHandler_ = true;
  const AgentCounts before;
  const std::string log = qorhs::testing::TestDir() + "/sipp_soak.log";
  Background sipp(SippCall("soak_uac.xml", GetParam(), sippPort_, "127.0.0.1:" + std::to_string(acc_->port), log,
                           "-r 5 -l 30 -m 300"));
  EXPECT_EQ(0, sipp.Wait()) << ReadFile(log) << ReadFile(log + ".err");
  EXPECT_TRUE(WaitFor([&] { return Count("QOROnSIPInviteFinalized") == 300; }, 10000))
      << Count("QOROnSIPInviteFinalized");
  EXPECT_EQ(300, Count("QOROnAcceptSIPInvite"));
  EXPECT_EQ(0, Count("QOROnSIPError"));
  DestroyCalls();
  // Server transactions of the BYEs stay for Timer J (32 s over UDP).
  EXPECT_TRUE(WaitFor([&] { return AgentCounts() == before; }, 45000)) << AgentCounts().Text() << " / "
                                                                       << before.Text();
  EXPECT_EQ(0, host_.OpenChannels()) << "every call gave its channel back";
}

INSTANTIATE_TEST_SUITE_P(Udp, SippSoakTest, ::testing::Values(1));

}  // namespace
