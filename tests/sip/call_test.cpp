// Calls against a scripted UDP peer on loopback: incoming and outgoing calls,
// their endings, hold and DTMF.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "fake_voice_host.h"
#include "loopback_call_fixture.h"
#include "peer_messages.h"
#include "sip/sip_call.h"
#include "sip/sip_destroy.h"
#include "sip/sip_listener.h"
#include "sip/sip_qorsip.h"
#include "sip/sip_start.h"
#include "sip/sip_state.h"
#include "transport_fixture.h"

using namespace siptransport;
using namespace sipcall;

namespace {

using sippeermessages::AnswerTo;
using sippeermessages::Body;
using sippeermessages::FirstLine;
using sippeermessages::Header;
using sippeermessages::kOffer;

// atoi stops at the blank after the number, so "2 INVITE" gives 2 and an empty value gives 0.
// Tests can therefore compare an INVITE with its ACK or CANCEL by number, although the methods
// differ.
int CSeqOf(const std::string& m) { return atoi(Header(m, "CSeq").c_str()); }

// Takes the capture's own lock for the whole walk because the agent's threads may still be adding
// lines. The redirect test appends the result to its failure text.
std::string Dump(sipagent::LogCapture& log) {
  std::lock_guard<std::mutex> g(log.mu);
  std::string out;
  for (const std::string& l : log.lines)
    if (l.find("Redirect") != std::string::npos || l.find("INVITE") != std::string::npos ||
        l.find("SIPSetRTP") != std::string::npos || l.find("Invoke") != std::string::npos ||
        l.find("redirect") != std::string::npos)
      out += l + "\n";
  return out;
}

// Plays the other phone by hand: a test writes raw requests and answers through peer_, reads what
// the account sent back, and looks up script events in container_. Messages arrive on the listener
// thread while the test runs on its own, so events are waited for with WaitFor unless an earlier
// message already proves they were fired.
class CallTest : public LoopbackCallTest {
 protected:
  void SetUp() override {
    // The account comes first: container_ and acc_ are used from here on, by the handler below and
    // by the tests.
    StartAccount();
    // A call's script sets its codecs as the call starts.
    container_->SetHandler([this](const sipagent::FakeContainer::Call& c) -> LONG {
      SIPHandle h = Object(c);
      // Codecs are set only if the call has none. Call() gives an outgoing call its own list with
      // G722 before the INVITE starts, and that list must survive this event; an incoming call
      // arrives with an empty list and gets these three.
      if (c.name == "QOROnSIPInvite" && h && h->call.codecs.empty())
        UseCodecs(h, &host_, {{"PCMU", 8000}, {"PCMA", 8000}, {"telephone-event", 8000}});
      // Runs after the codecs are set, so a test handler that accepts the call right here already
      // has something to answer the offer with.
      if (c.name == "QOROnSIPInvite" && onInvite_) return onInvite_(h);
      return QORACTION_CONTINUE;
    });
  }
  void TearDown() override {
    // The handler captures this fixture, so it is taken out before the calls below are destroyed
    // and can fire no event into a test that is ending.
    container_->SetHandler(nullptr);
    // Tests add handles freely, and a redirect test may add the same transaction under two events.
    // The live check passes over those that are already gone.
    for (const SIPHandle& t : made_)
      if (SIPIsTransactionLive(t)) SIPDestroyTransaction(t);
    // The fixture's own references go before the account stops, so no call is kept alive past its
    // account by this list.
    made_.clear();
    // The listener thread may still hold the last handle of a transaction
    // destroyed above, and releasing it reaches this test's voice host: a
    // round trip through the socket window lets that message finish first.
    if (HWND w = SIPSocketWindow()) SendMessageTimeoutA(w, WM_NULL, 0, 0, SMTO_NORMAL, 10000, nullptr);
    // Last, because the calls destroyed above were based on this account's root and the round trip
    // needs its socket window.
    StopAccount();
  }
  // The transaction the last event of that name was fired on.
  SIPHandle EventObject(const std::string& name) {
    // The loop has no break, so with several events of one name the newest wins, which matters in
    // tests that ring twice. With no such event the handle stays empty, and callers check it.
    SIPHandle h;
    for (const auto& c : container_->Calls())
      if (c.name == name) h = Object(c);
    return h;
  }
  bool Has(const std::string& name) { return Count(name) > 0; }
  // A request of the peer to the account.
  std::string PeerRequest(const std::string& method, const std::string& callId, int cseq, const std::string& toTag,
                          const std::string& body = "", const std::string& branch = "", const std::string& cseqMethod = "") {
    // Equal arguments build an equal request, branch included, which is what makes a second send a
    // retransmission. The default branch is call id, method and number: INVITE 1 of "in6" gets
    // z9hG4bKin6INVITE1, so a CANCEL or a failure's ACK must be given "in6INVITE1" to match it. An
    // empty toTag leaves the tag out, which places the request outside any dialog. The From tag is
    // fixed, so calls differ by Call-ID and by our tag.
    std::string p = std::to_string(peer_.port);
    std::string m = method + " sip:alice@127.0.0.1:" + std::to_string(acc_->port) + " SIP/2.0\r\n" +
                    "Via: SIP/2.0/UDP 127.0.0.1:" + p + ";branch=z9hG4bK" +
                    (branch.empty() ? callId + method + std::to_string(cseq) : branch) + "\r\n" +
                    "From: <sip:bob@127.0.0.1>;tag=bobtag\r\nTo: <sip:alice@127.0.0.1>" +
                    (toTag.empty() ? "" : ";tag=" + toTag) + "\r\nCall-ID: " + callId + "\r\nCSeq: " +
                    std::to_string(cseq) + " " + (cseqMethod.empty() ? method : cseqMethod) +
                    "\r\nContact: <sip:bob@127.0.0.1:" + p + ">\r\nMax-Forwards: 70\r\n";
    if (!body.empty()) m += "Content-Type: application/sdp\r\n";
    // The length is written even without a body, as 0.
    return m + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  // Receives until a message whose first line starts with prefix (others are kept aside).
  std::string Expect(const std::string& prefix) {
    // Gives an empty string in two cases: Receive came back with nothing, or twenty messages went
    // by without a match. A short prefix is a deliberate choice: "SIP/2.0 " takes the very next
    // response whatever its code, so an unexpected one fails the comparison, while "SIP/2.0 200"
    // would step over it.
    for (int i = 0; i < 20; ++i) {
      std::string m = peer_.Receive();
      if (m.empty()) return m;
      if (m.rfind(prefix, 0) == 0) return m;
      skipped_.push_back(FirstLine(m));
    }
    return std::string();
  }
  // Receives until a response of the transaction numbered `cseq` (e.g. "3 BYE");
  // retransmissions for other transactions, which a slow machine can
  // provoke, are kept aside.
  std::string ExpectResponse(const std::string& cseq, const std::string& callId = "") {
    // The CSeq value is compared whole, number and method, so "1 CANCEL" and "1 INVITE" stay
    // apart. Call-ID is checked only when given; it is needed where two calls in one test both use
    // number 1.
    for (int i = 0; i < 20; ++i) {
      std::string m = peer_.Receive();
      if (m.empty()) return m;
      if (m.rfind("SIP/2.0 ", 0) == 0 && Header(m, "CSeq") == cseq && (callId.empty() || Header(m, "Call-ID") == callId))
        return m;
      skipped_.push_back(FirstLine(m));
    }
    return std::string();
  }
  // An incoming call answered 100 and 180; returns its INVITE transaction.
  SIPHandle Ringing(const std::string& callId, std::string* invite = nullptr) {
    // No To tag and CSeq 1: a new call. Its branch is the default one, callId followed by
    // "INVITE1". The text is handed out through invite so that a test can send the identical
    // request again.
    std::string inv = PeerRequest("INVITE", callId, 1, "", kOffer);
    if (invite) *invite = inv;
    peer_.SendTo(acc_->port, inv);
    // EXPECT is used here, not ASSERT, because gtest's fatal checks return without a value and
    // this method returns a handle.
    EXPECT_EQ("SIP/2.0 100 Trying", FirstLine(Expect("SIP/2.0 100")));
    std::string ringing = Expect("SIP/2.0 180");
    EXPECT_EQ("SIP/2.0 180 Ringing", FirstLine(ringing));
    // Our tag is what follows "tag=" up to the end of the header. Requests inside the call must
    // carry it in To. Each call of Ringing overwrites it, so with two calls it belongs to the
    // latest.
    localTag_ = Header(ringing, "To").substr(Header(ringing, "To").find("tag=") + 4);
    // The event is fired before the 180 is sent, since the handler may still refuse or accept the
    // call. With the 180 in hand, the event is already recorded and needs no wait.
    SIPHandle h = EventObject("QOROnSIPInvite");
    if (h) made_.push_back(h);
    // The socket window's thread finishes the 180 (its trace record reads
    // the transaction) before the test answers on this thread: a message
    // sent to that window returns once the thread has handled what came first.
    SendMessageA(SIPSocketWindow(), WM_NULL, 0, 0);
    return h;
  }
  // An outgoing call to bob; returns the INVITE as the peer got it.
  std::string Call(SIPHandle* h) {
    *h = SIPNewTransactionBasedOn(acc_->root, SIPHandle(), SIPHandle());
    (*h)->userHandled = 1;
    // Listed before the INVITE leaves, so TearDown destroys the call even if a later check fails.
    made_.push_back(*h);
    // One codec more than the handler in SetUp would give, set beforehand so that the handler
    // leaves the list alone. In the offer this order becomes "0 8 9 101".
    UseCodecs(*h, &host_, {{"PCMU", 8000}, {"PCMA", 8000}, {"G722", 16000}, {"telephone-event", 8000}});
    EXPECT_EQ(QORERROR_NOERROR, SIPInviteTarget(*h, ("sip:bob@127.0.0.1:" + std::to_string(peer_.port)).c_str()));
    return Expect("INVITE ");
  }
  // An outgoing call answered 180 and 200; returns the INVITE.
  std::string Established(SIPHandle* h) {
    // The answers are built from the INVITE's text, so they carry its Via, Call-ID and CSeq and
    // match its transaction. "peer1" is the tag that makes the dialog.
    std::string inv = Call(h);
    peer_.SendTo(acc_->port, AnswerTo(inv, "SIP/2.0 180 Ringing", "peer1"));
    peer_.SendTo(acc_->port, AnswerTo(inv, "SIP/2.0 200 OK", "peer1", kOffer,
                                      "Contact: <sip:bob@127.0.0.1:" + std::to_string(peer_.port) + ">\r\n"));
    // The ACK must go to the Contact of the 200, and Expect returning an empty string fails here
    // too, as rfind then gives npos.
    EXPECT_EQ(0u, Expect("ACK ").rfind("ACK sip:bob@127.0.0.1:" + std::to_string(peer_.port), 0));
    // The ACK may reach the peer before script has heard of the acceptance. Waiting here means a
    // test starts from a call that is up on both sides.
    EXPECT_TRUE(WaitFor([&] { return Has("QOROnAcceptSIPInvite"); }));
    return inv;
  }

  // Set by a test before it sends the INVITE; its result becomes the handler's answer to
  // QOROnSIPInvite. Empty means the call goes on to ring.
  std::function<LONG(const SIPHandle&)> onInvite_;
  // Transactions for TearDown to destroy. Ringing and Call add theirs; a test that gets a call in
  // another way adds it itself.
  std::vector<SIPHandle> made_;
  // First lines of the messages passed over by Expect and ExpectResponse, useful to look at when a
  // wait fails.
  std::vector<std::string> skipped_;
  std::string localTag_;
};

// Follows one call from its INVITE to the other side's BYE, sending the INVITE again both before
// and after acceptance to show that the last answer is repeated while script sees one call.
TEST_F(CallTest, IncomingCallRingsIsAcceptedAndEndsWithTheirBye) {
  std::string inv;
  SIPHandle h = Ringing("in1", &inv);
  ASSERT_TRUE(h);
  // A retransmitted INVITE gets the last answer again and no second event.
  peer_.SendTo(acc_->port, inv);
  // The prefix takes any provisional answer. Ringing has already read the 100 and the first 180,
  // so this must be the repeated 180, not a new 100.
  EXPECT_EQ("SIP/2.0 180 Ringing", FirstLine(Expect("SIP/2.0 1")));
  EXPECT_EQ(1, Count("QOROnSIPInvite"));

  ASSERT_EQ(QORERROR_NOERROR, SIPAcceptInvite(h));
  std::string ok = Expect("SIP/2.0 200");
  // The Contact must name the account's own port, as the peer sends its later requests of the call
  // there.
  EXPECT_NE(std::string::npos, Header(ok, "Contact").find("sip:alice@127.0.0.1:" + std::to_string(acc_->port)));
  EXPECT_NE(std::string::npos, Header(ok, "Allow").find("INVITE"));
  EXPECT_EQ("application/sdp", Header(ok, "Content-Type"));
  EXPECT_EQ(std::to_string(Body(ok).size()), Header(ok, "Content-Length"));
  EXPECT_NE(std::string::npos, Body(ok).find("s=QORHS 3.7\r\n"));
  // The call has PCMU, PCMA and telephone-event, which as a full offer would read "0 8 101". The
  // answer to kOffer keeps 0 and 101, so an answer is narrowed to the offer and is not our whole
  // list.
  EXPECT_NE(std::string::npos, Body(ok).find("m=audio " + std::to_string(h->call.localRtpPort) + " RTP/AVP 0 101\r\n"));
  // No wait is needed: media is started before the 200 goes out.
  EXPECT_EQ(1, MediaRecorder::Get().Count("start 2"));
  EXPECT_TRUE(WaitFor([&] { return Has("QOROnAcceptSIPInvite"); }));

  // After acceptance the 200 again (a provisional answer that a loaded
  // machine delivered late is passed over).
  peer_.SendTo(acc_->port, inv);
  EXPECT_EQ("SIP/2.0 200 OK", FirstLine(Expect("SIP/2.0 200")));
  // The ACK of a 200 is a transaction of its own, hence the fresh branch "ack1". The ACK of a
  // refusal is different and reuses the INVITE's branch.
  peer_.SendTo(acc_->port, PeerRequest("ACK", "in1", 1, localTag_, "", "ack1"));
  // The state is written under the list lock by the listener thread.
  auto state = [&] {
    SIPListLock g;
    return h->state;
  };
  // Terminated is the state of the INVITE transaction, not the end of the call: the BYE below
  // still finds the call and finalizes it.
  ASSERT_TRUE(WaitFor([&] { return state() == kSIPTerminated; })) << state();
  EXPECT_EQ(1, Count("QOROnSIPInvite"));

  peer_.SendTo(acc_->port, PeerRequest("BYE", "in1", 2, localTag_));
  EXPECT_EQ("SIP/2.0 200 OK", FirstLine(Expect("SIP/2.0 ")));
  ASSERT_TRUE(WaitFor([&] { return Has("QOROnSIPInviteFinalized"); })) << Names();
  // Playout is stopped once, although both the BYE and the end of the call could lead to it.
  EXPECT_EQ(1, host_.Count("StopPlayout"));
}

// Accepts from inside QOROnSIPInvite, that is, before the point where the 180 would be sent, so
// the peer must see 100 and then 200 directly.
TEST_F(CallTest, AcceptedInsideTheHandlerSendsNoRinging) {
  onInvite_ = [](const SIPHandle& h) {
    SIPAcceptInvite(h);
    return static_cast<LONG>(QORACTION_CONTINUE);
  };
  peer_.SendTo(acc_->port, PeerRequest("INVITE", "in3", 1, "", kOffer));
  EXPECT_EQ("SIP/2.0 100 Trying", FirstLine(Expect("SIP/2.0 1")));
  // The prefix is open on purpose: a 180 sent ahead of the 200 would be returned here and fail the
  // comparison.
  EXPECT_EQ("SIP/2.0 200 OK", FirstLine(Expect("SIP/2.0 ")));
  EXPECT_EQ("", Nothing()) << "no 180 after the 200";
  // This call did not come through Ringing, so it is put on the list for TearDown by hand.
  made_.push_back(EventObject("QOROnSIPInvite"));
}

// A handler result of QORACTION_CANCEL refuses the call. The peer gets 480 right after the 100 and
// never a ringing answer.
TEST_F(CallTest, HandlerThatRefusesGives480) {
  onInvite_ = [](const SIPHandle&) { return static_cast<LONG>(QORACTION_CANCEL); };
  peer_.SendTo(acc_->port, PeerRequest("INVITE", "in4", 1, "", kOffer));
  EXPECT_EQ("SIP/2.0 100 Trying", FirstLine(Expect("SIP/2.0 1")));
  EXPECT_EQ("SIP/2.0 480 Temporarily Unavailable", FirstLine(Expect("SIP/2.0 ")));
  made_.push_back(EventObject("QOROnSIPInvite"));
}

TEST_F(CallTest, RefusingWithCode200Sends480AndTheirCancelGets487) {
  SIPHandle h = Ringing("in5");
  ASSERT_TRUE(h);
  // 200 is no code for a refusal, so the call is refused with 480 instead.
  ASSERT_EQ(1, SIPFinalizeINVITE(h, 200));
  const std::string refused = ExpectResponse("1 INVITE", "in5");
  EXPECT_EQ("SIP/2.0 480 Temporarily Unavailable", FirstLine(refused));
  // Status tells who ended the call before it was answered: 1 here after our refusal, 2 below
  // after their CANCEL.
  EXPECT_EQ(1u, h->Status);
  const std::string to = Header(refused, "To");
  // A refusal is acknowledged within the INVITE's transaction: same branch, "in5INVITE1", and the
  // To tag of that very answer. This also ends its retransmissions, which would otherwise mix with
  // the answers of the next call.
  peer_.SendTo(acc_->port, PeerRequest("ACK", "in5", 1, to.substr(to.find("tag=") + 4), "", "in5INVITE1"));

  std::string inv;
  SIPHandle c = Ringing("in6", &inv);
  ASSERT_TRUE(c);
  // A CANCEL is matched by the branch of the INVITE it cancels. The default would be "in6CANCEL1",
  // which belongs to no INVITE.
  std::string cancel = PeerRequest("CANCEL", "in6", 1, "", "", "in6INVITE1");
  // Put in ahead of Content-Length so that it stays inside the headers. The cause is read back
  // from the call's message below.
  cancel.insert(cancel.find("Content-Length"), "Reason: SIP;cause=200;text=\"Call completed elsewhere\"\r\n");
  peer_.SendTo(acc_->port, cancel);
  // A CANCEL brings two answers, 200 for itself and 487 for the INVITE. Both are numbered 1, so
  // the method in CSeq tells them apart.
  EXPECT_EQ("SIP/2.0 200 OK", FirstLine(ExpectResponse("1 CANCEL", "in6")));
  std::string terminated = ExpectResponse("1 INVITE", "in6");
  EXPECT_EQ("SIP/2.0 487 Request Terminated", FirstLine(terminated));
  EXPECT_EQ("1 INVITE", Header(terminated, "CSeq"));
  {
    // The listener wrote these before sending the 487 and took the list lock
    // on the way out; taking it here orders the reads after those writes.
    SIPListLock lock;
    EXPECT_EQ(2u, c->Status);
    EXPECT_EQ(200, c->msg.reasonHeader.cause);
  }
  peer_.SendTo(acc_->port, PeerRequest("ACK", "in6", 1, localTag_, "", "in6INVITE1"));
  ASSERT_TRUE(WaitFor([&] { return Has("QOROnSIPInviteCancelled"); })) << Names();
}

// Neither request belongs to a call: the CANCEL's branch matches no INVITE and the BYE names a tag
// we never gave. The last check makes sure that each gets one answer and no 487 follows.
TEST_F(CallTest, UnmatchedCancelAndByeGet481Only) {
  peer_.SendTo(acc_->port, PeerRequest("CANCEL", "none1", 1, ""));
  EXPECT_EQ("SIP/2.0 481 Call Transaction/Dialog Does Not Exist", FirstLine(Expect("SIP/2.0 ")));
  peer_.SendTo(acc_->port, PeerRequest("BYE", "none2", 1, "x"));
  EXPECT_EQ("SIP/2.0 481 Call Transaction/Dialog Does Not Exist", FirstLine(Expect("SIP/2.0 ")));
  EXPECT_EQ("", Nothing());
}

// Shows which requests move the dialog's number on. In the first call an INFO numbered 5 does not,
// in the second a re-INVITE numbered 4 does.
TEST_F(CallTest, OutOfOrderByeGets500AndTheCallStays) {
  SIPHandle h = Ringing("in7");
  ASSERT_TRUE(h);
  ASSERT_EQ(QORERROR_NOERROR, SIPAcceptInvite(h));
  Expect("SIP/2.0 200");
  peer_.SendTo(acc_->port, PeerRequest("ACK", "in7", 1, localTag_, "", "ack7"));
  // The INFO is answered 405 and leaves the number at the INVITE's 1. The BYE numbered 3 is
  // therefore in order, though it is below 5, and gets 200.
  peer_.SendTo(acc_->port, PeerRequest("INFO", "in7", 5, localTag_));
  Expect("SIP/2.0 405");
  peer_.SendTo(acc_->port, PeerRequest("BYE", "in7", 3, localTag_, "", "bye7a"));
  EXPECT_EQ("SIP/2.0 200 OK", FirstLine(Expect("SIP/2.0 "))) << "no request of the dialog was numbered above 3 yet";
  ASSERT_TRUE(WaitFor([&] { return Has("QOROnSIPInviteFinalized"); }));

  SIPHandle g = Ringing("in8");
  ASSERT_TRUE(g);
  ASSERT_EQ(QORERROR_NOERROR, SIPAcceptInvite(g));
  Expect("SIP/2.0 200");
  peer_.SendTo(acc_->port, PeerRequest("ACK", "in8", 1, localTag_, "", "ack8"));
  // A re-INVITE numbered 4 moves the dialog on; a BYE numbered 3 is older.
  peer_.SendTo(acc_->port, PeerRequest("INVITE", "in8", 4, localTag_, kOffer));
  EXPECT_EQ("SIP/2.0 200 OK", FirstLine(ExpectResponse("4 INVITE")));
  // Now the dialog stands at 4, so 3 is out of order: 500, and the call goes on. The branch is
  // new, so this cannot be taken for a retransmission.
  peer_.SendTo(acc_->port, PeerRequest("BYE", "in8", 3, localTag_, "", "bye8"));
  std::string r = ExpectResponse("3 BYE");
  EXPECT_EQ("SIP/2.0 500 Server Internal Error", FirstLine(r));
  // Only the 500 answers the BYE (a late 200 of the INVITE may still come).
  for (int i = 0; i < 3; ++i) {
    // The re-INVITE's 200 was not acknowledged, so it may be sent again; up to three late messages
    // are looked at, and an empty one ends the wait early.
    const std::string m = Nothing();
    if (m.empty()) break;
    EXPECT_NE("3 BYE", Header(m, "CSeq")) << "500 only";
  }
  EXPECT_EQ(0u, g->Status) << "the call stays up";
}

// Walks an outgoing call through early media, a doubled 180 and a doubled 200, then compares the
// complete list of invite events.
TEST_F(CallTest, OutgoingCallOfferEventsAndAck) {
  SIPHandle h;
  std::string inv = Call(&h);
  ASSERT_FALSE(inv.empty());
  const std::string body = Body(inv);
  // Payload types follow the order of the call's codec list: 0 PCMU, 8 PCMA and 9 G722 are the
  // standard static numbers, 101 is the dynamic one for telephone-event.
  EXPECT_NE(std::string::npos, body.find("m=audio " + std::to_string(h->call.localRtpPort) + " RTP/AVP 0 8 9 101\r\n"))
      << body;
  EXPECT_NE(std::string::npos, body.find("a=fmtp:101 0-16\r\na=silenceSupp:off - - - -\r\na=sendrecv\r\n")) << body;
  // A 183 with SDP asks for early media before anything rings.
  peer_.SendTo(acc_->port, AnswerTo(inv, "SIP/2.0 183 Session Progress", "peer2", kOffer));
  // The recorder tells the two kinds of start apart: "start 1" for early media from a 183, "start
  // 2" once a call is accepted.
  ASSERT_TRUE(WaitFor([&] { return MediaRecorder::Get().Count("start 1") == 1; }));
  EXPECT_FALSE(Has("QOROnSIPInviteRinging"));
  peer_.SendTo(acc_->port, AnswerTo(inv, "SIP/2.0 180 Ringing", "peer2"));
  // The second 180 must not reach script; the exact event list further down holds one Ringing.
  peer_.SendTo(acc_->port, AnswerTo(inv, "SIP/2.0 180 Ringing", "peer2"));
  std::string ok = AnswerTo(inv, "SIP/2.0 200 OK", "peer2", kOffer,
                            "Contact: <sip:bob@127.0.0.1:" + std::to_string(peer_.port) + ">\r\n");
  peer_.SendTo(acc_->port, ok);
  std::string ack = Expect("ACK ");
  // An ACK repeats the number of its INVITE and takes the To tag from the answer, here "peer2".
  EXPECT_EQ(CSeqOf(inv), CSeqOf(ack));
  EXPECT_NE(std::string::npos, Header(ack, "To").find("tag=peer2"));
  ASSERT_TRUE(WaitFor([&] { return Has("QOROnAcceptSIPInvite"); }));
  peer_.SendTo(acc_->port, ok);  // retransmitted 2xx: the ACK again
  EXPECT_EQ(FirstLine(ack), FirstLine(Expect("ACK ")));
  // Other events may lie in between, so the names are filtered first. The comparison is exact: a
  // repeated or reordered invite event fails it.
  std::vector<std::string> order;
  for (const std::string& n : container_->Names())
    if (n.find("Invite") != std::string::npos) order.push_back(n);
  EXPECT_EQ((std::vector<std::string>{"QOROnSIPInvite", "QOROnSIPInviteRinging", "QOROnAcceptSIPInvite"}), order);
  EXPECT_EQ("PCMU", std::string(h->call.voice.SendCodec().plname));
}

// Without a provisional answer no CANCEL may be sent (RFC 3261 9.1), so hanging up just stops the
// retransmissions and tells script that the call was cancelled.
TEST_F(CallTest, HangUpBeforeAnyAnswerSendsNothing) {
  SIPHandle h;
  ASSERT_FALSE(Call(&h).empty());
  ASSERT_EQ(1, SIPFinalizeINVITE(h, 0));
  ASSERT_TRUE(WaitFor([&] { return Has("QOROnSIPInviteCancelled"); })) << Names();
  // On a loaded machine the first retransmission (0.5 s) may have left
  // before the hang-up took effect; nothing after it, and never a CANCEL.
  std::string m = Nothing(800);
  // 800 ms covers the first resend, due at 500 ms. The second would follow 1000 ms after the
  // first, so another 1500 ms of silence shows that resending has stopped.
  if (m.rfind("INVITE ", 0) == 0) m = Nothing(1500);
  EXPECT_EQ("", m) << "no CANCEL and no further retransmission";
  EXPECT_FALSE(Has("QOROnSIPError"));
}

// The usual CANCEL: after a 180 it may be sent, and the 487 that follows is the expected end, so
// script hears Cancelled and no error.
TEST_F(CallTest, CancelAfterRingingEndsCancelledWithoutError) {
  SIPHandle h;
  std::string inv = Call(&h);
  peer_.SendTo(acc_->port, AnswerTo(inv, "SIP/2.0 180 Ringing", "peer3"));
  ASSERT_TRUE(WaitFor([&] { return Has("QOROnSIPInviteRinging"); }));
  ASSERT_EQ(1, SIPFinalizeINVITE(h, 0));
  std::string cancel = Expect("CANCEL ");
  ASSERT_FALSE(cancel.empty());
  // The CANCEL must match the INVITE for the peer to find it: the same Via with its branch, the
  // same number, and To without a tag, although the 180 has brought "peer3" by now.
  EXPECT_EQ(Header(inv, "Via"), Header(cancel, "Via"));
  EXPECT_EQ(Header(inv, "To"), Header(cancel, "To"));
  EXPECT_EQ(CSeqOf(inv), CSeqOf(cancel));
  peer_.SendTo(acc_->port, AnswerTo(cancel, "SIP/2.0 200 OK", "peer3"));
  // The CANCEL's own 200 does not end the call. The 487 is the final answer to the INVITE; it is
  // acknowledged and brings the event.
  peer_.SendTo(acc_->port, AnswerTo(inv, "SIP/2.0 487 Request Terminated", "peer3"));
  EXPECT_FALSE(Expect("ACK ").empty());
  ASSERT_TRUE(WaitFor([&] { return Has("QOROnSIPInviteCancelled"); })) << Names();
  EXPECT_FALSE(Has("QOROnSIPError"));
  EXPECT_EQ(0u, h->timers[kSIPTimerCancel]) << "the final answer ends the CANCEL wait";
}

// The peer picks up while our CANCEL is on its way. The 200 has made a call, so it has to be
// acknowledged and then ended with a BYE, yet script still hears Cancelled and no acceptance.
TEST_F(CallTest, TwoHundredAfterOurCancelIsAcknowledgedAndEnded) {
  SIPHandle h;
  std::string inv = Call(&h);
  peer_.SendTo(acc_->port, AnswerTo(inv, "SIP/2.0 180 Ringing", "peer4"));
  ASSERT_TRUE(WaitFor([&] { return Has("QOROnSIPInviteRinging"); }));
  SIPFinalizeINVITE(h, 0);
  std::string cancel = Expect("CANCEL ");
  peer_.SendTo(acc_->port, AnswerTo(inv, "SIP/2.0 200 OK", "peer4", kOffer,
                                    "Contact: <sip:bob@127.0.0.1:" + std::to_string(peer_.port) + ">\r\n"));
  EXPECT_FALSE(Expect("ACK ").empty());
  std::string bye = Expect("BYE ");
  ASSERT_FALSE(bye.empty());
  // The BYE belongs to the dialog the 200 created, so its To carries that answer's tag.
  EXPECT_NE(std::string::npos, Header(bye, "To").find("tag=peer4"));
  peer_.SendTo(acc_->port, AnswerTo(bye, "SIP/2.0 200 OK"));
  ASSERT_TRUE(WaitFor([&] { return Has("QOROnSIPInviteCancelled"); })) << Names();
  EXPECT_FALSE(Has("QOROnAcceptSIPInvite"));
}

// A failure answer gives script two events, Refused and an error, and its code is kept in
// LastError.
TEST_F(CallTest, BusyIsAcknowledgedAndRefused) {
  SIPHandle h;
  std::string inv = Call(&h);
  peer_.SendTo(acc_->port, AnswerTo(inv, "SIP/2.0 486 Busy Here", "peer5"));
  std::string ack = Expect("ACK ");
  EXPECT_EQ(Header(inv, "Via"), Header(ack, "Via")) << "the ACK of a failure shares the INVITE's branch";
  ASSERT_TRUE(WaitFor([&] { return Has("QOROnSIPInviteRefused"); })) << Names();
  ASSERT_TRUE(Has("QOROnSIPError"));
  EXPECT_EQ(486, h->LastError);
}

TEST_F(CallTest, RedirectSendsANewInviteToTheContact) {
  SIPHandle h;
  std::string inv = Call(&h);
  // A second socket with a port of its own, so the INVITE that follows the redirect is told apart
  // from traffic to the first peer.
  UdpPeer other;
  sipagent::LogCapture log;
  peer_.SendTo(acc_->port, AnswerTo(inv, "SIP/2.0 302 Moved Temporarily", "peer6", "",
                                    "Contact: <sip:carol@127.0.0.1:" + std::to_string(other.port) + ">\r\n"));
  // The 302 is acknowledged to the peer that sent it, apart from the INVITE to the new address.
  EXPECT_FALSE(Expect("ACK ").empty());
  ASSERT_TRUE(WaitFor([&] { return Has("QOROnSIPInviteRedirect"); })) << Names();
  std::string again = other.Receive();
  EXPECT_EQ(0u, again.rfind("INVITE sip:carol@127.0.0.1:" + std::to_string(other.port), 0)) << again << Dump(log);
  // The new transaction offers the full codec list of the first one: 0, 8, 9 and 101.
  EXPECT_NE(std::string::npos, Body(again).find("RTP/AVP 0 8 9 101"));
  ASSERT_TRUE(WaitFor([&] { return Has("QOROnSIPInviteRedirected"); })) << Names();
  EXPECT_FALSE(Has("QOROnSIPError")) << "a followed redirect is no error";
  made_.push_back(EventObject("QOROnSIPInviteRedirect"));
  // The event's third argument is the transaction made for the new address. Object() takes a
  // recorded call, so that argument is wrapped in one to turn it into a handle.
  for (const auto& c : container_->Calls())
    if (c.name == "QOROnSIPInviteRedirect" && c.args.size() > 2) made_.push_back(Object({"", 0, 0, {c.args[2]}, 0}));
}

// A Contact without a scheme reaches script's redirect event as a sip: URI.
TEST_F(CallTest, RedirectContactWithoutSchemeReachesScriptAsSip) {
  SIPHandle h;
  std::string inv = Call(&h);
  peer_.SendTo(acc_->port, AnswerTo(inv, "SIP/2.0 302 Moved Temporarily", "peer7", "", "Contact: <carol@127.0.0.1>\r\n"));
  EXPECT_FALSE(Expect("ACK ").empty());
  ASSERT_TRUE(WaitFor([&] { return Has("QOROnSIPInviteRedirect"); })) << Names();
  std::string text;
  // Picks the text argument out by its kind, not its position; with several, the last one would be
  // kept.
  for (const auto& c : container_->Calls())
    for (const SIPEventArg& a : c.args)
      if (c.name == "QOROnSIPInviteRedirect" && a.kind == SIPEventArg::kText) text = a.text;
  EXPECT_EQ("sip:carol@127.0.0.1", text);
  made_.push_back(EventObject("QOROnSIPInviteRedirect"));
  SIPHandle next;
  for (const auto& c : container_->Calls())
    if (c.name == "QOROnSIPInviteRedirect" && c.args.size() > 2) next = Object({"", 0, 0, {c.args[2]}, 0});
  ASSERT_TRUE(next);
  made_.push_back(next);
  // The INVITE that follows the redirect names the same SIP address.
  ASSERT_TRUE(WaitFor([&] { return Has("QOROnSIPInviteRedirected"); })) << Names();
  // The Contact has no port and no peer of the test listens for it, so the request is read from
  // the transaction's last message, not from a socket.
  EXPECT_EQ(0u, next->lastMessage.rfind("INVITE sip:carol@127.0.0.1 SIP/2.0\r\n", 0)) << next->lastMessage;
}

TEST_F(CallTest, OurByeEndsTheCall) {
  SIPHandle h;
  Established(&h);
  SIPFinalizeINVITE(h, 0);
  std::string bye = Expect("BYE ");
  ASSERT_FALSE(bye.empty());
  // The Request-URI is the Contact from the peer's 200.
  EXPECT_EQ(0u, bye.rfind("BYE sip:bob@127.0.0.1:" + std::to_string(peer_.port), 0));
  peer_.SendTo(acc_->port, AnswerTo(bye, "SIP/2.0 200 OK"));
  ASSERT_TRUE(WaitFor([&] { return Has("QOROnSIPInviteFinalized"); })) << Names();
}

// Requests of ours inside a call we answered go to the remote target: the
// Contact of their INVITE (not its Request-URI, which is our own address),
// then the Contact of their re-INVITE (RFC 3261 12.1.1, 12.2.2).
TEST_F(CallTest, OurRequestsInACallWeAnsweredGoToTheirContact) {
  const std::string p = std::to_string(peer_.port);
  SIPHandle h = Ringing("in20");
  ASSERT_TRUE(h);
  ASSERT_EQ(QORERROR_NOERROR, SIPAcceptInvite(h));
  Expect("SIP/2.0 200");
  peer_.SendTo(acc_->port, PeerRequest("ACK", "in20", 1, localTag_, "", "ack20"));
  ASSERT_EQ(1, SIPPutOnHold(h, true, nullptr));
  std::string hold = Expect("INVITE ");
  ASSERT_FALSE(hold.empty()) << "our re-INVITE reached the peer";
  EXPECT_EQ("INVITE sip:bob@127.0.0.1:" + p + " SIP/2.0", FirstLine(hold));
  // The tag argument is empty since the To of a request inside the dialog already carries one.
  peer_.SendTo(acc_->port, AnswerTo(hold, "SIP/2.0 200 OK", "", kOffer));
  Expect("ACK ");
  // Their re-INVITE names another Contact: it becomes the target.
  std::string moved = PeerRequest("INVITE", "in20", 2, localTag_, kOffer);
  // Eighteen is the length of "Contact: <sip:bob@", so the port behind it stays and the BYE still
  // reaches this peer's socket.
  moved.replace(moved.find("Contact: <sip:bob@"), 18, "Contact: <sip:bob-moved@");
  peer_.SendTo(acc_->port, moved);
  EXPECT_EQ("SIP/2.0 200 OK", FirstLine(Expect("SIP/2.0 ")));
  peer_.SendTo(acc_->port, PeerRequest("ACK", "in20", 2, localTag_, "", "ack20b"));
  ASSERT_EQ(1, SIPFinalizeINVITE(h, 0));
  std::string bye = Expect("BYE ");
  ASSERT_FALSE(bye.empty()) << "our BYE reached the peer";
  // The user part proves that the target came from the re-INVITE and not from the first INVITE, as
  // host and port are the same in both.
  EXPECT_EQ("BYE sip:bob-moved@127.0.0.1:" + p + " SIP/2.0", FirstLine(bye));
  peer_.SendTo(acc_->port, AnswerTo(bye, "SIP/2.0 200 OK"));
  ASSERT_TRUE(WaitFor([&] { return Has("QOROnSIPInviteFinalized"); })) << Names();
}

// The peer retransmits its INVITE while script accepts the call on its own
// thread: the listener matches the retransmission against the record the
// answer is being written into and resends its last answer. Run under
// ThreadSanitizer this must stay quiet; every round answers 200.
TEST_F(CallTest, RetransmittedInviteWhileTheCallIsAccepted) {
  // One pass would seldom hit the moment when both threads touch the record, so the race is run
  // 200 times, each with a Call-ID of its own.
  constexpr int kRounds = 200;
  // The first answer of the peer's socket whose first line starts with
  // prefix and that belongs to callId.
  auto expectFor = [&](const std::string& prefix, const std::string& callId, const std::string& cseq = "") {
    // Late answers of earlier rounds can still be queued on the same socket, so Call-ID has to
    // match too, and the limit is twice that of Expect.
    for (int i = 0; i < 40; ++i) {
      std::string m = peer_.Receive();
      if (m.empty()) return m;
      if (m.rfind(prefix, 0) == 0 && Header(m, "Call-ID") == callId && (cseq.empty() || Header(m, "CSeq") == cseq))
        return m;
    }
    return std::string();
  };
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const std::string callId = "race" + std::to_string(round);
    const std::string inv = PeerRequest("INVITE", callId, 1, "", kOffer);
    // Clears the events of the last round. Otherwise the wait for Finalized at the end would be
    // met by the previous call.
    container_->Clear();
    peer_.SendTo(acc_->port, inv);
    const std::string ringing = expectFor("SIP/2.0 180", callId);
    ASSERT_FALSE(ringing.empty());
    SIPHandle h = EventObject("QOROnSIPInvite");
    ASSERT_TRUE(h);
    // Three identical INVITEs leave while this thread accepts. The thread is joined before this
    // one uses peer_ again, so the race is left to the agent's own threads.
    std::thread again([&] {
      for (int k = 0; k < 3; ++k) peer_.SendTo(acc_->port, inv);
    });
    EXPECT_EQ(QORERROR_NOERROR, SIPAcceptInvite(h));
    again.join();
    const std::string ok = expectFor("SIP/2.0 200", callId);
    ASSERT_FALSE(ok.empty());
    const std::string tag = Header(ok, "To").substr(Header(ok, "To").find("tag=") + 4);
    peer_.SendTo(acc_->port, PeerRequest("ACK", callId, 1, tag, "", callId + "ack"));
    peer_.SendTo(acc_->port, PeerRequest("BYE", callId, 2, tag, "", callId + "bye"));
    // The number is needed here: repeated 200s of the INVITE have the same Call-ID and would
    // otherwise pass for the BYE's answer.
    ASSERT_FALSE(expectFor("SIP/2.0 200", callId, "2 BYE").empty());
    ASSERT_TRUE(WaitFor([&] { return Has("QOROnSIPInviteFinalized"); })) << Names();
    // Destroyed at the end of the round instead of going on the list, so calls do not pile up over
    // 200 rounds.
    SIPDestroyTransaction(h);
  }
}

TEST_F(CallTest, HoldAndResumeSendReInvites) {
  SIPHandle h;
  std::string inv = Established(&h);
  // Read before the hold, which raises the version by one. The raised number is looked for in the
  // origin line of the new description.
  const uint32_t version = h->sdpSessionVersion;
  ASSERT_EQ(1, SIPPutOnHold(h, true, nullptr));
  std::string hold = Expect("INVITE ");
  EXPECT_NE(std::string::npos, Body(hold).find("a=sendonly\r\n")) << Body(hold);
  EXPECT_NE(Header(inv, "Via"), Header(hold, "Via")) << "a new branch";
  EXPECT_EQ(CSeqOf(inv) + 1, CSeqOf(hold));
  EXPECT_NE(std::string::npos, Body(hold).find(" " + std::to_string(version + 1) + " IN IP4"));
  // The peer has not answered yet: script and the voice host learn of the hold when our re-INVITE
  // is sent, not when it is accepted.
  EXPECT_EQ(1, Count("QOROnSIPHoldChange"));
  EXPECT_EQ(1, host_.Count("SetOnHoldStatus 1 2"));
  peer_.SendTo(acc_->port, AnswerTo(hold, "SIP/2.0 200 OK", "", kOffer));
  std::string ack = Expect("ACK ");
  EXPECT_EQ(CSeqOf(hold), CSeqOf(ack));
  // Returns 1, so the resume goes out at once: the hold has its 200 and its ACK has left. With the
  // first INVITE numbered n, the hold has n+1 and the resume n+2.
  ASSERT_EQ(1, SIPPutOnHold(h, false, nullptr));
  std::string resume = Expect("INVITE ");
  EXPECT_NE(std::string::npos, Body(resume).find("a=sendrecv\r\n"));
  EXPECT_EQ(CSeqOf(hold) + 1, CSeqOf(resume));
  peer_.SendTo(acc_->port, AnswerTo(resume, "SIP/2.0 200 OK", "", kOffer));
  Expect("ACK ");
}

TEST_F(CallTest, HoldWhileAnInviteIsPendingWaitsAndCancelsOut) {
  SIPHandle h;
  Established(&h);
  ASSERT_EQ(1, SIPPutOnHold(h, true, nullptr));
  std::string hold = Expect("INVITE ");  // left unanswered: pending
  // 0 means the change has to wait: a second INVITE may not start while one is unanswered. The
  // hold timer is set to try again.
  ASSERT_EQ(0, SIPPutOnHold(h, false, nullptr));
  EXPECT_NE(0u, h->timers[kSIPTimerHold]);
  // The call is still on hold towards the peer, so asking for hold again makes the waiting resume
  // pointless. It is dropped, the timer goes back to 0 and nothing is sent.
  ASSERT_EQ(1, SIPPutOnHold(h, true, nullptr)) << "a resume and a hold cancel out";
  EXPECT_EQ(0u, h->timers[kSIPTimerHold]);
  // Two requests for the same state: one re-INVITE after the wait.
  ASSERT_EQ(0, SIPPutOnHold(h, false, nullptr));
  ASSERT_EQ(0, SIPPutOnHold(h, false, nullptr));
  peer_.SendTo(acc_->port, AnswerTo(hold, "SIP/2.0 200 OK", "", kOffer));
  Expect("ACK ");
  // Nobody asks again here; the timer set by the waiting requests sends the resume once the hold
  // is settled.
  std::string resume = Expect("INVITE ");
  EXPECT_NE(std::string::npos, Body(resume).find("a=sendrecv\r\n"));
  peer_.SendTo(acc_->port, AnswerTo(resume, "SIP/2.0 200 OK", "", kOffer));
  Expect("ACK ");
  EXPECT_EQ("", Nothing(800)) << "one re-INVITE only";
  EXPECT_EQ(0, h->localHold);
}

// A resume pressed again and again while the hold's 200 arrives: its
// re-INVITE may leave only after the ACK of the hold (RFC 3261 14.1).
TEST_F(CallTest, AResumeRacingTheHoldsAnswerFollowsItsAck) {
  SIPHandle h;
  Established(&h);
  // Each round leaves the call resumed and its INVITE acknowledged, so the next hold can start
  // with nothing pending.
  for (int round = 0; round < 25; ++round) {
    ASSERT_EQ(1, SIPPutOnHold(h, true, nullptr));
    std::string hold = Expect("INVITE ");
    ASSERT_FALSE(hold.empty()) << "round " << round;
    std::atomic<bool> sent{false};
    // Presses resume until it is let through. While the hold is pending the calls return 0, so the
    // one that returns 1 falls as close as possible to the moment the 200 is handled.
    std::thread presser([&] {
      while (SIPPutOnHold(h, false, nullptr) != 1) std::this_thread::yield();
      sent = true;
    });
    peer_.SendTo(acc_->port, AnswerTo(hold, "SIP/2.0 200 OK", "", kOffer));
    // Read directly and not through Expect, which would step over an INVITE that came first and so
    // hide the wrong order this test looks for.
    const std::string first = peer_.Receive();
    const std::string second = peer_.Receive();
    presser.join();
    ASSERT_TRUE(sent);
    ASSERT_EQ(0, FirstLine(first).rfind("ACK ", 0)) << "round " << round << ": " << FirstLine(first);
    EXPECT_EQ(CSeqOf(hold), CSeqOf(first));
    ASSERT_EQ(0, FirstLine(second).rfind("INVITE ", 0)) << "round " << round << ": " << FirstLine(second);
    EXPECT_EQ(CSeqOf(hold) + 1, CSeqOf(second));
    peer_.SendTo(acc_->port, AnswerTo(second, "SIP/2.0 200 OK", "", kOffer));
    ASSERT_FALSE(Expect("ACK ").empty()) << "round " << round;
  }
}

TEST_F(CallTest, ReceivedHoldIsAnsweredRecvonlyOnceAndGlareGets491) {
  SIPHandle h = Ringing("in9");
  ASSERT_EQ(QORERROR_NOERROR, SIPAcceptInvite(h));
  Expect("SIP/2.0 200");
  peer_.SendTo(acc_->port, PeerRequest("ACK", "in9", 1, localTag_, "", "ack9"));
  std::string held = std::string(kOffer) + "a=sendonly\r\n";
  // A changed description needs a higher session version in its origin line, so 7 becomes 8. The
  // sendonly line is appended at the end and so falls into the last media section.
  held.replace(held.find("o=bob 7 7"), 9, "o=bob 7 8");
  peer_.SendTo(acc_->port, PeerRequest("INVITE", "in9", 2, localTag_, held));
  std::string ok = Expect("SIP/2.0 ");
  EXPECT_EQ("SIP/2.0 200 OK", FirstLine(ok));
  EXPECT_NE(std::string::npos, Body(ok).find("a=recvonly\r\n")) << Body(ok);
  EXPECT_EQ(1, h->remoteHold);
  peer_.SendTo(acc_->port, PeerRequest("ACK", "in9", 2, localTag_, "", "ack9b"));
  // The same description again under a new number: it is answered as before, but the call is
  // already held, so script must not get a second event.
  peer_.SendTo(acc_->port, PeerRequest("INVITE", "in9", 3, localTag_, held));
  EXPECT_EQ("SIP/2.0 200 OK", FirstLine(Expect("SIP/2.0 ")));
  peer_.SendTo(acc_->port, PeerRequest("ACK", "in9", 3, localTag_, "", "ack9c"));
  EXPECT_TRUE(WaitFor([&] { return Count("QOROnSIPHoldChange") == 1; }));
  // Ours pending, theirs arrives: 491.
  ASSERT_EQ(1, SIPPutOnHold(h, true, nullptr));
  std::string ours = Expect("INVITE ");
  // Our re-INVITE is still unanswered, so theirs crosses it and is turned down. It is turned down
  // for that alone: number 5, sent after ours is settled, is accepted.
  peer_.SendTo(acc_->port, PeerRequest("INVITE", "in9", 4, localTag_, kOffer));
  EXPECT_EQ("SIP/2.0 491 Request Pending", FirstLine(Expect("SIP/2.0 ")));
  // A re-INVITE without an offer gets ours in the 200.
  peer_.SendTo(acc_->port, AnswerTo(ours, "SIP/2.0 200 OK", "", kOffer));
  Expect("ACK ");
  peer_.SendTo(acc_->port, PeerRequest("INVITE", "in9", 5, localTag_));
  ok = Expect("SIP/2.0 ");
  EXPECT_EQ("SIP/2.0 200 OK", FirstLine(ok));
  // Inside the call our offer lists the codecs agreed on, 0 and 101. A first INVITE without an
  // offer gets the full "0 8 101" instead.
  EXPECT_NE(std::string::npos, Body(ok).find("m=audio " + std::to_string(h->call.localRtpPort) + " RTP/AVP 0 101"));
}

// Turns offer and answer round: the INVITE has no description, our 200 makes the offer and the ACK
// brings the answer. Ringing() would send an offer, so its steps are written out here.
TEST_F(CallTest, InviteWithoutOfferTakesTheAnswerFromTheAck) {
  peer_.SendTo(acc_->port, PeerRequest("INVITE", "in10", 1, ""));
  EXPECT_EQ("SIP/2.0 100 Trying", FirstLine(Expect("SIP/2.0 1")));
  std::string ringing = Expect("SIP/2.0 180");
  ASSERT_FALSE(ringing.empty()) << "an INVITE without offer still rings";
  localTag_ = Header(ringing, "To").substr(Header(ringing, "To").find("tag=") + 4);
  SIPHandle h = EventObject("QOROnSIPInvite");
  ASSERT_TRUE(h);
  made_.push_back(h);
  ASSERT_EQ(QORERROR_NOERROR, SIPAcceptInvite(h));
  std::string ok = Expect("SIP/2.0 200");
  EXPECT_NE(std::string::npos, Body(ok).find("RTP/AVP 0 8 101\r\n")) << "our full offer: " << Body(ok);
  std::string answer = "v=0\r\no=bob 7 7 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                       "m=audio 6000 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n";
  // Cleared so that the count covers what the ACK sets off and nothing from before it.
  MediaRecorder::Get().Clear();
  peer_.SendTo(acc_->port, PeerRequest("ACK", "in10", 1, localTag_, answer, "ack10"));
  ASSERT_TRUE(WaitFor([&] { return MediaRecorder::Get().Count("start 2") == 1; }));
  EXPECT_EQ("PCMA", std::string(h->call.voice.SendCodec().plname));
  // The slot holds the peer's description whichever way it came; here it is filled from the ACK's
  // answer.
  EXPECT_EQ(6000, h->call.sdp[kSIPSDPRequest].port);
}

// On a call we answered, a re-INVITE without an offer gets ours in the 200;
// the ACK's answer moves the media to its port, and its sendonly tells script
// the other side holds the call.
TEST_F(CallTest, ReInviteAnswerInTheAckMovesTheMediaAndHolds) {
  SIPHandle h = Ringing("in12");
  ASSERT_EQ(QORERROR_NOERROR, SIPAcceptInvite(h));
  Expect("SIP/2.0 200");
  peer_.SendTo(acc_->port, PeerRequest("ACK", "in12", 1, localTag_, "", "ack12"));
  peer_.SendTo(acc_->port, PeerRequest("INVITE", "in12", 2, localTag_));
  std::string ok = Expect("SIP/2.0 ");
  ASSERT_EQ("SIP/2.0 200 OK", FirstLine(ok));
  EXPECT_EQ(2, CSeqOf(ok));
  std::string answer = "v=0\r\no=bob 7 8 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                       "m=audio 6002 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\na=sendonly\r\n";
  // Accepting the call has recorded a start of its own. Clearing it makes the one start counted
  // below the restart caused by the new port.
  MediaRecorder::Get().Clear();
  peer_.SendTo(acc_->port, PeerRequest("ACK", "in12", 2, localTag_, answer, "ack12b"));
  ASSERT_TRUE(WaitFor([&] { return MediaRecorder::Get().Count("start 2") == 1; }));
  EXPECT_EQ(1, Count("QOROnSIPHoldChange"));
  EXPECT_EQ(1, h->remoteHold);
  EXPECT_EQ(6002, h->call.sdp[kSIPSDPRequest].port);
  EXPECT_EQ("PCMA", std::string(h->call.voice.SendCodec().plname));
}

// Goes through the two ways a digit can leave, by INFO and by telephone event, and the case of a
// held call, where it leaves by neither.
TEST_F(CallTest, InfoCarriesDtmfDigits) {
  SIPHandle h;
  Established(&h);
  // The service hooks are shared by the whole process, so this one is taken out again at the end
  // of the test.
  SIPGetServiceHooks().sessionIsInExclusiveUse = [](const SIPHandle&) { return true; };
  h->call.dtmfMode = 3;
  // With 0 as the last argument the call succeeds but sends nothing; the INFO goes out with 1.
  EXPECT_EQ(QORERROR_NOERROR, SIPSendDTMFDigit(h, 5, 0));
  EXPECT_EQ("", Nothing());
  EXPECT_EQ(QORERROR_NOERROR, SIPSendDTMFDigit(h, 5, 1));
  std::string info = Expect("INFO ");
  EXPECT_EQ("application/dtmf-relay", Header(info, "Content-Type"));
  EXPECT_EQ("Signal=5\r\nDuration=250", Body(info));
  peer_.SendTo(acc_->port, AnswerTo(info, "SIP/2.0 200 OK"));
  // Mode 2 hands the digit to the voice host as a telephone event, where mode 3 wrote an INFO.
  h->call.dtmfMode = 2;
  EXPECT_EQ(QORERROR_NOERROR, SIPSendDTMFDigit(h, 7, 1));
  EXPECT_EQ(1, host_.Count("SendTelephoneEvent 7 out 160 10"));
  // Set directly, without a re-INVITE, as only the flag matters here. A digit on a held call is
  // dropped silently: the result is still NOERROR, but the host gets no event.
  h->localHold = 1;
  EXPECT_EQ(QORERROR_NOERROR, SIPSendDTMFDigit(h, 8, 1));
  EXPECT_EQ(0, host_.Count("SendTelephoneEvent 8"));
  h->localHold = 0;
  SIPGetServiceHooks().sessionIsInExclusiveUse = nullptr;
}

}  // namespace

namespace {

// An unanswered INVITE on the virtual clock: resent at 0.5, 1.5 and 3.5 s,
// ended at the calling time-out with 504 and "Expired".
class CallTimerTest : public ::testing::TestWithParam<int> {
 protected:
  // Hooks and dispatch table are process-wide. They are saved before anything is changed, and the
  // table starts out empty so that what an earlier test installed has no effect.
  void SetUp() override {
    saved_ = SIPGetServiceHooks();
    savedHooks_ = SIPGetHooks();
    StartTransport();
    SIPGetDispatchTable() = SIPDispatchTable();
    SIPInstallStartHooks();
    SIPSetVoiceHost(&host_);
  }
  // The socket window stops before the voice host and the hooks are put back, so its thread does
  // not run into half-restored ones.
  void TearDown() override {
    sipagent::PopAll();
    SIPStopSocketWindow();
    SIPSetVoiceHost(nullptr);
    SIPGetServiceHooks() = saved_;
    SIPGetHooks() = savedHooks_;
    SIPGetDispatchTable() = SIPDispatchTable();
  }
  SIPServiceHooks saved_;
  SIPHooks savedHooks_;
  FakeVoiceHost host_;
};

TEST_P(CallTimerTest, UnansweredInviteIsResentThenExpires) {
  const int transport = GetParam();
  plat::testing::VirtualClock clock(1000);
  sipagent::MainWindowThread main;
  // A TCP peer: the account connects to it and it keeps the connection.
  SOCKET listener = ws::socket(AF_INET, transport == 2 ? SOCK_STREAM : SOCK_DGRAM, 0);
  sockaddr_in any = Loopback(0);
  ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any));
  if (transport == 2) {
    ASSERT_EQ(0, listen(listener, 1));
  }
  const int peerPort = LocalPort(listener);
  auto container = std::make_shared<sipagent::FakeContainer>();
  {
    LoopbackAccount acc(transport, peerPort);
    acc.root->settings.container = container;
    acc.root->transport.Registered = 1;
    acc.root->userHandled = 1;
    // Six seconds lies between the third resend at 3.5 s and the next one, which by doubling would
    // be due at 7.5 s. The time-out therefore ends the series after three.
    acc.root->settings.CallingTimeout = 6;
    SIPHandle h = SIPNewTransactionBasedOn(acc.root, SIPHandle(), SIPHandle());
    h->userHandled = 1;
    UseCodecs(h, &host_, {{"PCMU", 8000}});
    container->SetHandler([](const sipagent::FakeContainer::Call&) { return static_cast<LONG>(QORACTION_CONTINUE); });
    {
      std::lock_guard<std::mutex> g(sipagent::SentLock());
      sipagent::Sent().clear();
    }
    SIPGetServiceHooks().send = sipagent::RecordSend;
    const DWORD start = GetTickCount();
    ASSERT_EQ(QORERROR_NOERROR, SIPInviteTarget(h, "sip:bob@127.0.0.1"));
    // 650 steps of 10 ms reach just past the six-second limit. Ticking after each small step lets
    // a timer fire at its own time, so the ticks recorded below can be compared exactly.
    for (int ms = 0; ms < 6500; ms += 10) {
      clock.Advance(10);
      main.Tick();
    }
    std::vector<DWORD> times;
    {
      std::lock_guard<std::mutex> g(sipagent::SentLock());
      // Holds times relative to the start. The first INVITE is not among them: the list is empty
      // over TCP and begins with the resend at 500 over UDP.
      for (const auto& m : sipagent::Sent()) times.push_back(m.tick - start);
    }
    if (transport == 2) {
      EXPECT_TRUE(times.empty()) << "a reliable transport sends the INVITE once";
    } else {
      // The gaps double: 500, then 1000, then 2000 ms.
      EXPECT_EQ((std::vector<DWORD>{500, 1500, 3500}), times);
    }
    ASSERT_TRUE(WaitFor([&] {
      for (const std::string& n : container->Names())
        if (n == "QOROnSIPInviteExpired") return true;
      return false;
    }));
    bool error504 = false;
    // The third argument of the error event is the status code.
    for (const auto& c : container->Calls())
      if (c.name == "QOROnSIPError" && c.args.size() > 2 && c.args[2].number == 504) error504 = true;
    EXPECT_TRUE(error504);
    // The account lets go of the container first, then the call is destroyed while the root it is
    // based on still exists.
    acc.root->settings.container.reset();
    SIPDestroyTransaction(h);
  }
  closesocket(listener);
}

// The parameter is the transport number, 1 for UDP and 2 for TCP, and also picks the socket type
// above.
INSTANTIATE_TEST_SUITE_P(Transports, CallTimerTest, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& i) { return i.param == 2 ? "Tcp" : "Udp"; });

}  // namespace
