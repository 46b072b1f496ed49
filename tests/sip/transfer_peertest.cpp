// Call transfer with SIPp on loopback: we transfer a call to SIPp blind and
// SIPp reports the target's progress; SIPp transfers its call with us to a
// second SIPp, the target, which checks our INVITE.
#include <string>

#include "call_peer_fixture.h"
#include "sip/sip_refer.h"
#include "sip/sip_subscribe.h"
#include "testing/test_dir.h"

using namespace sippeer;

namespace transfer_peertest {

class SippTransferTest : public CallPeerTest {
 protected:
  void SetUp() override {
    QORHS_NEED_PROGRAMS("sipp", "ss");
    CallPeerTest::SetUp();
    // Script accepts incoming calls and sets the codecs of every call,
    // the transferee's INVITE among them.
    container_->SetHandler([this](const sipagent::FakeContainer::Call& c) -> LONG {
      SIPHandle h = Object(c);
      if (!h) return QORACTION_CONTINUE;
      if ((c.name == "QOROnSIPInvite" || c.name == "QOROnSIPTransfer") && c.code == 1) {
        if (h->call.codecs.empty()) sipcall::UseCodecs(h, &host_, codecs_);
        std::lock_guard<std::mutex> g(mu_);
        (c.name == "QOROnSIPInvite" ? incoming_ : outgoing_).push_back(h);
      }
      if (c.name == "QOROnSIPInvite" && c.code == 1) SIPAcceptInvite(h);
      return QORACTION_CONTINUE;
    });
  }
  std::string LogPath(const std::string& name) {
    return qorhs::testing::TestDir() + "/sipp_" + name + std::to_string(GetParam()) + ".log";
  }
  // Calls SIPp, which listens already, and once it answered refers it blind
  // to a target.
  void CallAndRefer(SIPHandle* call, SIPHandle* refer) {
    *call = NewCall();
    ASSERT_EQ(QORERROR_NOERROR, SIPInviteTarget(*call, Target().c_str()));
    ASSERT_TRUE(WaitFor([&] { return Has("QOROnAcceptSIPInvite"); }, 30000)) << Names();
    ASSERT_EQ(QORERROR_NOERROR, SIPTransfer(*call, "sip:c@127.0.0.1:5082", SIPHandle(), refer));
    ASSERT_TRUE(*refer);
  }
  // The transaction in argument i of the last event of that name.
  SIPHandle EventArg(const std::string& name, size_t i) {
    SIPHandle h;
    for (const auto& c : container_->Calls())
      if (c.name == name && c.args.size() > i && c.args[i].kind == SIPEventArg::kSIPObject)
        h.AssignTemp(SharedHandleBase::FromRegistryId(c.args[i].number));
    return h;
  }
};

TEST_P(SippTransferTest, WeTransferSippBlindAndHearTheTargetAnswer) {
  const std::string log = LogPath("transfer_uas");
  Background sipp(SippCall("transfer_uas.xml", GetParam(), sippPort_, "", log));
  ASSERT_TRUE(WaitFor([&] { return PortInUse(GetParam(), sippPort_); }, 30000));
  SIPHandle call, refer;
  ASSERT_NO_FATAL_FAILURE(CallAndRefer(&call, &refer));
  ASSERT_TRUE(WaitFor([&] { return Has("QOROnAcceptSIPTransfer"); }, 30000)) << Names() << Log(log);
  EXPECT_EQ(1, Count("QOROnSIPTransfer"));
  EXPECT_EQ(1, Count("QOROnSIPTransferRinging")) << "100 fires nothing, 180 rings";
  EXPECT_TRUE(EventArg("QOROnAcceptSIPTransfer", 0) == refer);
  EXPECT_TRUE(EventArg("QOROnAcceptSIPTransfer", 2) == call);
  EXPECT_TRUE(SIPIsTransactionCompleted(refer)) << "the 202 completed the REFER";
  // The event fires while the NOTIFY is handled; the subscription ends after.
  EXPECT_TRUE(WaitFor([&] { return !SIPFindSubscription(refer).get(); }, 30000))
      << "the terminated NOTIFY ended the subscription";
  ASSERT_EQ(1, SIPFinalizeINVITE(call, 0));
  EXPECT_EQ(0, sipp.Wait()) << Log(log);
  if (SIPIsTransactionLive(refer)) SIPDestroyTransaction(refer);
}

// SIPp, transferred, reports the target's 180 in a NOTIFY with CSeq 10 and
// then its 200 with CSeq 9: the late one gets 500 with its own CSeq (the
// scenario checks), script hears no acceptance and the subscription stays.
TEST_P(SippTransferTest, OutOfOrderNotifyGets500AndFiresNothing) {
  const std::string log = LogPath("notify_out_of_order_uas");
  sipagent::LogCapture capture;
  Background sipp(SippCall("notify_out_of_order_uas.xml", GetParam(), sippPort_, "", log));
  ASSERT_TRUE(WaitFor([&] { return PortInUse(GetParam(), sippPort_); }, 30000));
  SIPHandle call, refer;
  ASSERT_NO_FATAL_FAILURE(CallAndRefer(&call, &refer));
  ASSERT_TRUE(WaitFor([&] { return capture.Count("- Out of order...") >= 1; }, 30000))
      << Names() << Log(log);
  EXPECT_EQ(1, Count("QOROnSIPTransferRinging"));
  EXPECT_FALSE(Has("QOROnAcceptSIPTransfer")) << Names();
  EXPECT_TRUE(SIPFindSubscription(refer).get()) << "the late NOTIFY's terminated state was not applied";
  EXPECT_TRUE(SIPIsTransactionLive(refer));
  ASSERT_EQ(1, SIPFinalizeINVITE(call, 0));
  EXPECT_EQ(0, sipp.Wait()) << Log(log);
  if (SIPIsTransactionLive(refer)) SIPDestroyTransaction(refer);
}

// Over a stream our requests all go through the account's connection to its
// proxy, the transferor here: the target is reached over UDP only.
class SippTransfereeTest : public SippTransferTest {};

TEST_P(SippTransfereeTest, SippTransfersUsToATargetThatHearsOurInvite) {
  const int targetPort = FreePortBoth();
  const std::string targetLog = LogPath("transfer_target");
  Background target(SippCall("transfer_target_uas.xml", GetParam(), targetPort, "", targetLog));
  ASSERT_TRUE(WaitFor([&] { return PortInUse(GetParam(), targetPort); }, 30000));
  const std::string log = LogPath("transfer_uac");
  Background sipp(SippCall("transfer_uac.xml", GetParam(), sippPort_, "127.0.0.1:" + std::to_string(acc_->port), log,
                           "-m 1 -set targetport " + std::to_string(targetPort)));
  EXPECT_EQ(0, sipp.Wait()) << Log(log) << Names();
  ASSERT_TRUE(WaitFor([&] { return Has("QOROnAcceptSIPTransfer"); }, 30000)) << Names();
  SIPHandle transferred = EventArg("QOROnAcceptSIPTransfer", 0);
  ASSERT_TRUE(transferred);
  EXPECT_EQ(1, transferred->transfer);
  EXPECT_STREQ("old@there", transferred->msg.replaces.callId);
  EXPECT_TRUE(EventArg("QOROnSIPTransfer", 2) == FirstIncoming()) << "script saw the referring call";
  ASSERT_EQ(1, SIPFinalizeINVITE(transferred, 0));
  EXPECT_EQ(0, target.Wait()) << Log(targetLog);
}

// SIPp refers us to the target with CSeq 10, then again with CSeq 5: the
// late REFER gets 500 with its own CSeq and nothing else, no NOTIFY (the
// scenario fails on one) and no second INVITE to the target.
TEST_P(SippTransfereeTest, OutOfOrderReferGets500AndNothingElse) {
  const int targetPort = FreePortBoth();
  const std::string targetLog = LogPath("refer_target");
  Background target(SippCall("transfer_target_uas.xml", GetParam(), targetPort, "", targetLog));
  ASSERT_TRUE(WaitFor([&] { return PortInUse(GetParam(), targetPort); }, 30000));
  const std::string log = LogPath("refer_out_of_order_uac");
  Background sipp(SippCall("refer_out_of_order_uac.xml", GetParam(), sippPort_,
                           "127.0.0.1:" + std::to_string(acc_->port), log,
                           "-m 1 -set targetport " + std::to_string(targetPort)));
  EXPECT_EQ(0, sipp.Wait()) << Log(log) << Names();
  ASSERT_TRUE(WaitFor([&] { return Has("QOROnAcceptSIPTransfer"); }, 30000)) << Names();
  EXPECT_EQ(1, Count("QOROnSIPTransfer")) << Names();
  SIPHandle transferred = EventArg("QOROnAcceptSIPTransfer", 0);
  ASSERT_TRUE(transferred);
  ASSERT_EQ(1, SIPFinalizeINVITE(transferred, 0));
  EXPECT_EQ(0, target.Wait()) << Log(targetLog);
}

INSTANTIATE_TEST_SUITE_P(Transports, SippTransferTest, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& i) { return i.param == 2 ? "Tcp" : "Udp"; });

INSTANTIATE_TEST_SUITE_P(Transports, SippTransfereeTest, ::testing::Values(1),
                         [](const ::testing::TestParamInfo<int>&) { return "Udp"; });

}  // namespace transfer_peertest
