// Calls with SIPp on loopback: SIPp calls us, we call SIPp, we cancel.
#include <map>

#include "call_peer_fixture.h"
#include "testing/test_dir.h"

using namespace sippeer;

namespace {

// Records made on a base and not deleted, from the log.
std::string Unreleased(sipagent::LogCapture& log) {
  std::lock_guard<std::mutex> g(log.mu);
  std::map<std::string, std::string> open;
  for (const std::string& l : log.lines) {
    size_t p = l.find("SIPTransaction::Create - SIP: ");
    if (p != std::string::npos && l.find("Based on") != std::string::npos) open[l.substr(p + 30, 8)] = l;
    p = l.find("SIPTransaction::Delete - SIP: ");
    if (p != std::string::npos) open.erase(l.substr(p + 30, 8));
  }
  std::string s;
  for (auto& [id, line] : open) {
    s += "\n" + line + ":";
    for (const std::string& l : log.lines)
      if (l.find(id) != std::string::npos) s += "\n   " + l.substr(0, 160);
  }
  return s;
}

// ACKs whose message has left, from the log: each "SIPACKSendRequest" names
// its INVITE, the ACK record is created based on that INVITE, and the record's
// id then appears in a "Sending SIP" line.
int AcksSent(sipagent::LogCapture& log) {
  std::lock_guard<std::mutex> g(log.mu);
  int n = 0;
  const std::string call = "SIPACKSendRequest: SIP( This: ";
  for (size_t i = 0; i < log.lines.size(); ++i) {
    size_t p = log.lines[i].find(call);
    if (p == std::string::npos) continue;
    const std::string based = "Based on " + log.lines[i].substr(p + call.size(), 8);
    std::string ack;
    for (size_t j = i + 1; j < log.lines.size() && ack.empty(); ++j) {
      size_t c = log.lines[j].find("SIPTransaction::Create - SIP: ");
      if (c != std::string::npos && log.lines[j].find(based) != std::string::npos) ack = log.lines[j].substr(c + 30, 8);
    }
    if (ack.empty()) continue;
    for (size_t j = i + 1; j < log.lines.size(); ++j)
      if (log.lines[j].find("Sending SIP: " + ack + " ") != std::string::npos) {
        ++n;
        break;
      }
  }
  return n;
}

class SippCallTest : public CallPeerTest {
 protected:
  void SetUp() override {
    QORHS_NEED_PROGRAMS("sipp", "ss");
    CallPeerTest::SetUp();
  }
  // Starts SIPp as a callee and returns once it listens.
  std::unique_ptr<Background> Callee(const char* scenario) {
    log_ = qorhs::testing::TestDir() + "/sipp_call_" + scenario + std::to_string(GetParam()) + ".log";
    auto run = std::make_unique<Background>(SippCall(scenario, GetParam(), sippPort_, "", log_));
    EXPECT_TRUE(WaitFor([&] { return PortInUse(GetParam(), sippPort_); }, 30000));
    return run;
  }
  std::string log_;
};

TEST_P(SippCallTest, SippCallsUsAndHangsUp) {
  sipagent::LogCapture capture;
  const AgentCounts before;
  log_ = qorhs::testing::TestDir() + "/sipp_call_uac" + std::to_string(GetParam()) + ".log";
  Background sipp(SippCall("call_uac.xml", GetParam(), sippPort_, "127.0.0.1:" + std::to_string(acc_->port), log_));
  ASSERT_TRUE(WaitFor([&] { return static_cast<bool>(FirstIncoming()); }, 30000)) << Names();
  // Script accepts once the call rings.
  char sending[64];
  snprintf(sending, sizeof sending, "Sending SIP: %08X", SIPWeakId(FirstIncoming()));
  ASSERT_TRUE(WaitFor([&] { return capture.Count(sending) == 2; }, 30000));
  ASSERT_EQ(QORERROR_NOERROR, SIPAcceptInvite(FirstIncoming()));
  EXPECT_EQ(0, sipp.Wait()) << Log(log_);
  ASSERT_TRUE(WaitFor([&] { return Has("QOROnSIPInviteFinalized"); })) << Names();
  EXPECT_EQ(1, Count("QOROnSIPInvite"));
  EXPECT_EQ(1, Count("QOROnAcceptSIPInvite"));
  EXPECT_EQ(1, sipcall::MediaRecorder::Get().Count("start 2"));
  DestroyCalls();
  EXPECT_TRUE(WaitFor([&] { return AgentCounts() == before; }, 40000)) << AgentCounts().Text() << " / "
                                                                       << before.Text() << Unreleased(capture);
}

// SIPp offers G.722 named with its RTP clock of 8000 Hz; our answer names it
// the same way (the scenario checks the body).
TEST_P(SippCallTest, SippOffersG722At8000AndGetsItBack) {
  acceptInHandler_ = true;
  codecs_ = {{"G722", 16000}, {"telephone-event", 8000}};
  log_ = ::testing::TempDir() + "sipp_g722_uac" + std::to_string(GetParam()) + ".log";
  Background sipp(SippCall("g722_uac.xml", GetParam(), sippPort_, "127.0.0.1:" + std::to_string(acc_->port), log_));
  EXPECT_EQ(0, sipp.Wait()) << Log(log_);
  ASSERT_TRUE(WaitFor([&] { return Has("QOROnSIPInviteFinalized"); })) << Names();
  ASSERT_TRUE(FirstIncoming());
  EXPECT_STREQ("G722", FirstIncoming()->call.voice.SendCodec().plname);
  EXPECT_EQ(9, FirstIncoming()->call.voice.SendCodec().pltype);
}

TEST_P(SippCallTest, WeCallSippAndHangUp) {
  auto sipp = Callee("call_uas.xml");
  SIPHandle h = NewCall();
  ASSERT_EQ(QORERROR_NOERROR, SIPInviteTarget(h, Target().c_str()));
  ASSERT_TRUE(WaitFor([&] { return Has("QOROnAcceptSIPInvite"); }, 30000)) << Names();
  EXPECT_EQ("PCMA", std::string(h->call.voice.SendCodec().plname));
  ASSERT_EQ(1, SIPFinalizeINVITE(h, 0));
  EXPECT_EQ(0, sipp->Wait()) << Log(log_);
  ASSERT_TRUE(WaitFor([&] { return Has("QOROnSIPInviteFinalized"); })) << Names();
  std::vector<std::string> order;
  for (const std::string& n : container_->Names())
    if (n.find("Invite") != std::string::npos) order.push_back(n);
  EXPECT_EQ((std::vector<std::string>{"QOROnSIPInvite", "QOROnSIPInviteRinging", "QOROnAcceptSIPInvite",
                                      "QOROnSIPInviteFinalized"}),
            order);
}

TEST_P(SippCallTest, WeCancelARingingCall) {
  auto sipp = Callee("cancel_uas.xml");
  SIPHandle h = NewCall();
  ASSERT_EQ(QORERROR_NOERROR, SIPInviteTarget(h, Target().c_str()));
  ASSERT_TRUE(WaitFor([&] { return Has("QOROnSIPInviteRinging"); }, 30000)) << Names();
  ASSERT_EQ(1, SIPFinalizeINVITE(h, 0));
  EXPECT_EQ(0, sipp->Wait()) << Log(log_);
  ASSERT_TRUE(WaitFor([&] { return Has("QOROnSIPInviteCancelled"); })) << Names();
  EXPECT_FALSE(Has("QOROnSIPError"));
}

// On a call we placed, SIPp sends its re-INVITE while our hold re-INVITE
// waits for its answer: it gets 491 in the dialog (the scenario checks), and
// our hold then completes.
TEST_P(SippCallTest, TheirReInviteWhileOurHoldWaitsGets491) {
  sipagent::LogCapture capture;
  auto sipp = Callee("glare_uas.xml");
  SIPHandle h = NewCall();
  ASSERT_EQ(QORERROR_NOERROR, SIPInviteTarget(h, Target().c_str()));
  ASSERT_TRUE(WaitFor([&] { return Has("QOROnAcceptSIPInvite"); }, 30000)) << Names();
  ASSERT_EQ(1, SIPPutOnHold(h, true, nullptr));
  ASSERT_TRUE(WaitFor([&] { return Has("QOROnSIPHoldChange"); }, 30000)) << Names();
  EXPECT_EQ(1, h->localHold);
  // Our BYE goes once SIPp has answered our hold and our ACK of that answer
  // has left (SIPp takes a BYE before it as unexpected).
  ASSERT_TRUE(WaitFor([&] { return !SIPDialogHasPendingRequest("INVITE", SIPFindDialog(h), h); }, 30000));
  ASSERT_TRUE(WaitFor([&] { return AcksSent(capture) >= 2; }, 30000)) << AcksSent(capture);
  ASSERT_EQ(1, SIPFinalizeINVITE(h, 0));
  EXPECT_EQ(0, sipp->Wait()) << Log(log_);
  ASSERT_TRUE(WaitFor([&] { return Has("QOROnSIPInviteFinalized"); })) << Names();
}

// On a call we placed, SIPp sends a re-INVITE whose description is the one
// of its answer: our session version stays. Then one with a lower CSeq that
// would hold the call: it gets 500 "Server Internal Error" with its own CSeq
// (the scenario checks) and the call stays as it was.
TEST_P(SippCallTest, OutOfOrderReInviteGets500AndChangesNothing) {
  sipagent::LogCapture capture;
  auto sipp = Callee("out_of_order_uas.xml");
  SIPHandle h = NewCall();
  const uint32_t version = h->sdpSessionVersion;
  ASSERT_EQ(QORERROR_NOERROR, SIPInviteTarget(h, Target().c_str()));
  ASSERT_TRUE(WaitFor([&] { return Has("QOROnAcceptSIPInvite"); }, 30000)) << Names();
  // The ACK of the 500 has come: SIPp waits for our BYE.
  ASSERT_TRUE(WaitFor([&] { return capture.Count("[FOUND non-2xx]") >= 1; }, 30000)) << Log(log_);
  EXPECT_EQ(1, capture.Count("[RE-INVITE] - Out of order"));
  EXPECT_EQ(version, h->sdpSessionVersion);
  EXPECT_EQ(0, h->remoteHold);
  EXPECT_EQ(0, h->localHold);
  EXPECT_FALSE(Has("QOROnSIPHoldChange")) << Names();
  ASSERT_EQ(1, SIPFinalizeINVITE(h, 0));
  EXPECT_EQ(0, sipp->Wait()) << Log(log_);
  ASSERT_TRUE(WaitFor([&] { return Has("QOROnSIPInviteFinalized"); })) << Names();
}

// After an earlier re-INVITE of SIPp (CSeq 7), its glare re-INVITE (CSeq 8)
// gets a 491 that carries CSeq 8, so SIPp matches it (the scenario checks).
TEST_P(SippCallTest, GlareAnswerCarriesTheRequestsCSeq) {
  sipagent::LogCapture capture;
  auto sipp = Callee("glare_cseq_uas.xml");
  SIPHandle h = NewCall();
  ASSERT_EQ(QORERROR_NOERROR, SIPInviteTarget(h, Target().c_str()));
  ASSERT_TRUE(WaitFor([&] { return Has("QOROnAcceptSIPInvite"); }, 30000)) << Names();
  // The ACK of SIPp's first re-INVITE has come: our hold may cross its next.
  ASSERT_TRUE(WaitFor([&] { return capture.Count("[FOUND 2xx]") >= 1; }, 30000)) << Log(log_);
  ASSERT_EQ(1, SIPPutOnHold(h, true, nullptr));
  ASSERT_TRUE(WaitFor([&] { return Has("QOROnSIPHoldChange"); }, 30000)) << Names() << Log(log_);
  ASSERT_TRUE(WaitFor([&] { return !SIPDialogHasPendingRequest("INVITE", SIPFindDialog(h), h); }, 30000));
  ASSERT_TRUE(WaitFor([&] { return AcksSent(capture) >= 2; }, 30000)) << AcksSent(capture);
  ASSERT_EQ(1, SIPFinalizeINVITE(h, 0));
  EXPECT_EQ(0, sipp->Wait()) << Log(log_);
}

// SIPp asks for our offer with a re-INVITE without a body and answers it in
// the ACK with a new port, sending only: the call takes the new port for its
// media, restarts it and tells script the call is held by the other side.
TEST_P(SippCallTest, AnswerInTheAckMovesTheMediaAndHolds) {
  sipagent::LogCapture capture;
  const int newPort = FreePortBoth();
  log_ = qorhs::testing::TestDir() + "/sipp_call_ack_answer" + std::to_string(GetParam()) + ".log";
  auto sipp = std::make_unique<Background>(SippCall("ack_answer_uas.xml", GetParam(), sippPort_, "", log_,
                                                    "-m 1 -set newport " + std::to_string(newPort)));
  ASSERT_TRUE(WaitFor([&] { return PortInUse(GetParam(), sippPort_); }, 30000));
  SIPHandle h = NewCall();
  ASSERT_EQ(QORERROR_NOERROR, SIPInviteTarget(h, Target().c_str()));
  ASSERT_TRUE(WaitFor([&] { return Has("QOROnAcceptSIPInvite"); }, 30000)) << Names();
  ASSERT_TRUE(WaitFor([&] { return Has("QOROnSIPHoldChange"); }, 30000)) << Names() << Log(log_);
  EXPECT_EQ(1, h->remoteHold);
  EXPECT_EQ(0, h->localHold);
  EXPECT_EQ(newPort, h->call.sdp[kSIPSDPRequest].port);
  EXPECT_STREQ("PCMA", h->call.voice.SendCodec().plname);
  const std::string restart = "start 2 " + std::to_string(SIPWeakId(h));
  EXPECT_TRUE(WaitFor([&] { return sipcall::MediaRecorder::Get().Count(restart) == 1; }, 30000));
  ASSERT_EQ(1, SIPFinalizeINVITE(h, 0));
  EXPECT_EQ(0, sipp->Wait()) << Log(log_);
  ASSERT_TRUE(WaitFor([&] { return Has("QOROnSIPInviteFinalized"); })) << Names();
}

INSTANTIATE_TEST_SUITE_P(Transports, SippCallTest, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& i) { return i.param == 2 ? "Tcp" : "Udp"; });

}  // namespace
