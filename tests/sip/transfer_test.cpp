// Call transfer with REFER against a scripted UDP peer on loopback: the
// transferor's REFER and the sipfrag NOTIFYs it receives, the transferee's
// answer with an INVITE to the target, and the Replaces text of an attended
// transfer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_voice_host.h"
#include "loopback_call_fixture.h"
#include "peer_messages.h"
#include "qorsip_fixture.h"
#include "sip/sip_call.h"
#include "sip/sip_destroy.h"
#include "sip/sip_listener.h"
#include "sip/sip_qorsip.h"
#include "sip/sip_refer.h"
#include "sip/sip_start.h"
#include "sip/sip_state.h"
#include "sip/sip_subscribe.h"
#include "transport_fixture.h"

using namespace siptransport;
using namespace sipcall;

namespace transfer_test {

using sippeermessages::AnswerTo;
using sippeermessages::Body;
using sippeermessages::FirstLine;
using sippeermessages::Header;
using sippeermessages::kOffer;

// Takes what follows "tag=" up to the next semicolon. In "<sip:b@h>;tag=abc;x=1" the match is at
// 10 and the semicolon at 17, so 17 - 10 - 4 = 3 characters are kept. Without a semicolon the
// count becomes huge and substr stops at the end of the text; without a tag the result is empty.
std::string TagOf(const std::string& value) {
  const size_t at = value.find("tag=");
  return at == std::string::npos ? std::string() : value.substr(at + 4, value.find(';', at) - at - 4);
}

// Plays both sides around the agent: peer_ is the remote party on the wire, and the container's
// handler stands for script. Helpers bring a call to a known state and return the message or tag
// that later requests in the dialog need. Transactions go into made_, from which TearDown ends
// those still live.
class TransferTest : public LoopbackCallTest {
 protected:
  void SetUp() override {
    StartAccount();
    // The handler answers for script. Code 1 of QOROnSIPTransfer is the INVITE made for a received
    // REFER and needs codecs like any call; code 2 is our own REFER and gets none. Codecs that a
    // test has already set are left alone.
    container_->SetHandler([this](const sipagent::FakeContainer::Call& c) -> LONG {
      SIPHandle h = Object(c);
      // Script sets the codecs of every call it is asked about.
      if ((c.name == "QOROnSIPInvite" || (c.name == "QOROnSIPTransfer" && c.code == 1)) && h &&
          h->call.codecs.empty())
        UseCodecs(h, &host_, {{"PCMU", 8000}, {"PCMA", 8000}, {"telephone-event", 8000}});
      if (c.name == "QOROnSIPTransfer" && c.code == 1 && h) {
        // Tests don't create this transaction themselves, so the handler has to record it for
        // TearDown. The lock is held for the push alone.
        std::lock_guard<std::mutex> g(mu_);
        made_.push_back(h);
      }
      // One switch covers both directions: our own REFER is then cancelled before it is sent, and
      // a REFER from the peer leads to a 403 report instead of an INVITE.
      if (c.name == "QOROnSIPTransfer" && refuseTransfer_) return QORACTION_CANCEL;
      return QORACTION_CONTINUE;
    });
  }
  void TearDown() override {
    // The handler holds a pointer to this fixture, so it is removed before anything is torn down.
    container_->SetHandler(nullptr);
    std::vector<SIPHandle> all;
    {
      std::lock_guard<std::mutex> g(mu_);
      // The list is swapped out under the lock and destroyed without it, so a destroy does not run
      // with the mutex held.
      all.swap(made_);
    }
    for (const SIPHandle& t : all)
      if (SIPIsTransactionLive(t)) SIPDestroyTransaction(t);
    // A sent message returns after the window's thread has taken it, so work already under way
    // there is done before the subscriptions are unlisted and the account stops. The wait is
    // limited to ten seconds.
    if (HWND w = SIPSocketWindow()) SendMessageTimeoutA(w, WM_NULL, 0, 0, SMTO_NORMAL, 10000, nullptr);
    for (const SIPSubscriptionHandle& s : SIPListedSubscriptions()) SIPSubscriptionUnlist(s);
    StopAccount();
  }
  // The object in argument i of the last event of that name.
  SIPHandle EventArg(const std::string& name, size_t i) {
    SIPHandle h;
    // Later matches overwrite earlier ones, which gives the last event. With no match, too few
    // arguments or an argument that is no SIP object, the handle stays empty.
    for (const auto& c : container_->Calls())
      if (c.name == name && c.args.size() > i && c.args[i].kind == SIPEventArg::kSIPObject)
        h.AssignTemp(SharedHandleBase::FromRegistryId(c.args[i].number));
    return h;
  }
  void Keep(const SIPHandle& h) {
    std::lock_guard<std::mutex> g(mu_);
    made_.push_back(h);
  }
  // Receives until a message whose first line starts with prefix; a
  // retransmission of an earlier message is passed over.
  std::string Expect(const std::string& prefix) {
    // Messages with another first line are dropped, not queued, so tests must ask in the order of
    // the wire. It gives up after 20 messages, or at once when nothing arrives. An empty prefix
    // accepts the next new message.
    for (int i = 0; i < 20; ++i) {
      std::string m = peer_.Receive();
      if (m.empty()) return m;
      // Checked before the prefix, since a repeated INVITE would otherwise pass for a new one.
      if (Retransmitted(m)) continue;
      if (m.rfind(prefix, 0) == 0) return m;
    }
    return std::string();
  }
  // A request of the peer in the dialog of a call: from is the peer's party
  // with its tag, to ours with our tag (empty: none).
  std::string InDialog(const std::string& method, const std::string& callId, int cseq, const std::string& from,
                       const std::string& to, const std::string& extra, const std::string& body = "",
                       const std::string& contentType = "") {
    const std::string p = std::to_string(peer_.port);
    // The branch is built from Call-ID, method and CSeq, for example z9hG4bKtr-eeREFER2, so a
    // request with a new number is a new transaction. Using the same three again would look like a
    // retransmission. Lines given in extra must bring their own line ends.
    std::string m = method + " sip:alice@127.0.0.1:" + std::to_string(acc_->port) + " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
                    p + ";branch=z9hG4bK" + callId + method + std::to_string(cseq) + "\r\nFrom: " + from +
                    "\r\nTo: " + to + "\r\nCall-ID: " + callId + "\r\nCSeq: " + std::to_string(cseq) + " " + method +
                    "\r\nContact: <sip:bob@127.0.0.1:" + p + ">\r\nMax-Forwards: 70\r\n" + extra;
    if (!contentType.empty()) m += "Content-Type: " + contentType + "\r\n";
    // The length is written even for an empty body, and is counted from the body so that the two
    // can't disagree.
    return m + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  // An outgoing call to bob, answered; returns the INVITE.
  std::string Established(SIPHandle* h) {
    // Taken before the call starts, because a test may already have an accepted call; the wait
    // below looks for one more than this.
    const int accepted = Count("QOROnAcceptSIPInvite");
    *h = SIPNewTransactionBasedOn(acc_->root, SIPHandle(), SIPHandle());
    (*h)->userHandled = 1;
    Keep(*h);
    // Set before the INVITE goes out; the handler leaves a codec list alone once it has entries.
    UseCodecs(*h, &host_, {{"PCMU", 8000}, {"telephone-event", 8000}});
    EXPECT_EQ(QORERROR_NOERROR, SIPInviteTarget(*h, ("sip:bob@127.0.0.1:" + std::to_string(peer_.port)).c_str()));
    std::string inv = Expect("INVITE ");
    // The tag peer1 becomes the remote tag of the dialog, and the Contact is where later requests
    // such as the REFER are sent. Tests check both.
    peer_.SendTo(acc_->port, AnswerTo(inv, "SIP/2.0 200 OK", "peer1", kOffer,
                                      "Contact: <sip:bob@127.0.0.1:" + std::to_string(peer_.port) + ">\r\n"));
    EXPECT_FALSE(Expect("ACK ").empty());
    EXPECT_TRUE(WaitFor([&] { return Count("QOROnAcceptSIPInvite") == accepted + 1; })) << Names();
    return inv;
  }
  // An incoming call from bob, ringing; our tag in *tag.
  SIPHandle Ringing(const std::string& callId, std::string* tag) {
    // Without a To tag this INVITE opens a new dialog. The agent picks our tag, and the 180 is
    // where the peer learns it.
    peer_.SendTo(acc_->port, InDialog("INVITE", callId, 1, "<sip:bob@127.0.0.1>;tag=bobtag", "<sip:alice@127.0.0.1>",
                                      "", kOffer, "application/sdp"));
    const std::string ringing = Expect("SIP/2.0 180");
    *tag = TagOf(Header(ringing, "To"));
    EXPECT_TRUE(WaitFor([&] { return Count("QOROnSIPInvite") > 0; }));
    SIPHandle h;
    for (const auto& c : container_->Calls())
      if (c.name == "QOROnSIPInvite") h = Object(c);
    if (h) Keep(h);
    // The event can be seen while the INVITE is still being handled. This call returns after the
    // window's thread is free again, so the test finds the call in its ringing state.
    SendMessageA(SIPSocketWindow(), WM_NULL, 0, 0);
    return h;
  }
  // An incoming call from bob, answered and acknowledged.
  SIPHandle Answered(const std::string& callId, std::string* tag) {
    // An empty handle means that no call arrived, and is passed on so the caller's assertion fails
    // there.
    SIPHandle h = Ringing(callId, tag);
    if (!h) return h;
    EXPECT_EQ(QORERROR_NOERROR, SIPAcceptInvite(h));
    Expect("SIP/2.0 200");
    // An ACK repeats the CSeq number of its INVITE, here 1, so the next request of the peer in
    // this dialog uses 2.
    peer_.SendTo(acc_->port, InDialog("ACK", callId, 1, "<sip:bob@127.0.0.1>;tag=bobtag",
                                      "<sip:alice@127.0.0.1>;tag=" + *tag, ""));
    EXPECT_TRUE(WaitFor([&] { return SIPIsTransactionCompleted(h); }));
    return h;
  }

  std::mutex mu_;
  // Guarded by mu_, since both the handler and the test add to it.
  std::vector<SIPHandle> made_;
  // Set by a test just before the transfer it wants refused; the handler reads it at each
  // QOROnSIPTransfer.
  bool refuseTransfer_ = false;
};

// ---- Replaces texts ----

TEST(TransferReplaces, HeaderPartOfAConsultDialogIsEscaped) {
  // The text is meant for the far end of the consult call, so the tags are named from its side:
  // our remote tag becomes its to-tag and our local tag its from-tag. Semicolon, equals sign and
  // at sign are escaped to survive inside a URI.
  SIPDialog d{};
  SIPCopy(d.callId, "a1b2");
  SIPCopy(d.remoteTag, "abc");
  SIPCopy(d.localTag, "xyz");
  EXPECT_EQ("Replaces=a1b2%3Bto-tag%3Dabc%3Bfrom-tag%3Dxyz", SIPReplacesHeaderPart(&d, 515));
  SIPCopy(d.callId, "77@host");
  EXPECT_EQ("Replaces=77%40host%3Bto-tag%3Dabc%3Bfrom-tag%3Dxyz", SIPReplacesHeaderPart(&d, 515));
  // A Call-ID with a '%' of its own reads back unchanged.
  SIPCopy(d.callId, "a%3Bb");
  const std::string part = SIPReplacesHeaderPart(&d, 515);
  // The percent sign itself becomes %25, so one round of decoding gives back a%3Bb. Left as it
  // was, it would decode to a semicolon and end the Call-ID after the a.
  EXPECT_EQ("Replaces=a%253Bb%3Bto-tag%3Dabc%3Bfrom-tag%3Dxyz", part);
  SIPReplacesField r{};
  ASSERT_TRUE(SIPParseReplaces(&r, part));
  EXPECT_STREQ("a%3Bb", r.callId);
  EXPECT_STREQ("abc", r.toTag);
}

TEST(TransferReplaces, LongHeaderPartIsCutBeforeAnEscape) {
  SIPDialog d{};
  SIPCopy(d.callId, std::string(131, 'c'));
  // With both fields held whole, 152 characters come before this tag: 9 for the name, 131 for the
  // Call-ID and 12 for the escaped to-tag part. Its 131 escapes take 393 more, so the text is cut
  // inside the tag at each capacity below.
  SIPCopy(d.remoteTag, std::string(131, ';'));  // every character becomes an escape
  SIPCopy(d.localTag, "xyz");
  // The first three capacities cover the three places a cut can fall in an escape. At 200 there is
  // room for 47 characters after the first 152, so 15 escapes fit and 197 are used; at 201 the
  // room is 48 and 16 fit exactly; at 202 one place stays free.
  for (size_t capacity : {200u, 201u, 202u, 515u}) {
    const std::string part = SIPReplacesHeaderPart(&d, capacity);
    EXPECT_LE(part.size(), capacity - 1) << capacity;
    EXPECT_GE(part.size(), capacity - 3) << capacity;
    const size_t pct = part.rfind('%');
    // The last percent sign must still have its two digits behind it, which is what the sum with 3
    // checks.
    ASSERT_NE(std::string::npos, pct);
    EXPECT_LE(pct + 3, part.size()) << "cut inside an escape at " << capacity << ": " << part.substr(pct);
  }
}

TEST(TransferReplaces, ParsedFromAnEscapedOrPlainValue) {
  // The rows fix what the parser allows: tags in either order, hex digits and header name in
  // either case, plain text next to escapes, and an ampersand as the end of the value. A broken
  // escape such as %2 or %zz stays as written. An empty Call-ID, or one with a decoded zero,
  // control character or space, fails the whole value.
  struct Case {
    const char* text;
    bool ok;
    const char* callId;
    const char* toTag;
    const char* fromTag;
    int earlyOnly;
  } cases[] = {
      {"Replaces:a1b2%3Bto-tag%3Dabc%3Bfrom-tag%3Dxyz", true, "a1b2", "abc", "xyz", 0},
      {"replaces: 77%40host%3bfrom-tag%3dF%3bto-tag%3dT%3Bearly-only", true, "77@host", "T", "F", 1},
      {"Replaces:id1;to-tag=t;from-tag=f&Require=replaces", true, "id1", "t", "f", 0},
      {"Replaces:id%2;to-tag=%zz", true, "id%2", "%zz", "", 0},
      {"Replaces:", false, "", "", "", 0},
      {"Replaces:%3Bto-tag%3Dabc", false, "", "", "", 0},
      {"Replaces:%00ab%3Bto-tag%3Dabc", false, "", "", "", 0},
      {"Replaces:a%01b%3Bto-tag%3Dabc", false, "", "", "", 0},
      {"Replaces:a%20b%3Bto-tag%3Dabc", false, "", "", "", 0},
      {"Require=replaces", false, "", "", "", 0},
  };
  for (const Case& c : cases) {
    SIPReplacesField r{};
    // Marks the field, so that a failed parse which had already written part of its result would
    // show.
    SIPCopy(r.callId, "before");
    EXPECT_EQ(c.ok, SIPParseReplaces(&r, c.text)) << c.text;
    if (!c.ok) {
      EXPECT_STREQ("before", r.callId) << "a failed parse leaves the field: " << c.text;
      continue;
    }
    EXPECT_STREQ(c.callId, r.callId) << c.text;
    EXPECT_STREQ(c.toTag, r.toTag) << c.text;
    EXPECT_STREQ(c.fromTag, r.fromTag) << c.text;
    EXPECT_EQ(c.earlyOnly, r.earlyOnly) << c.text;
  }
}

TEST(TransferReplaces, OverlongFieldsAreCutToTheirCapacity) {
  SIPReplacesField r{};
  // Has to be longer than the fields it is meant for; otherwise the lengths below would be 600 and
  // not the capacity less the terminator. Cutting is no failure, the parse still succeeds.
  const std::string id(600, 'i'), tag(600, 't');
  ASSERT_TRUE(SIPParseReplaces(&r, "Replaces:" + id + "%3Bto-tag%3D" + tag + "%3Bfrom-tag%3D" + tag + "%3Bx%3D" +
                                        std::string(900, 'p')));
  EXPECT_EQ(sizeof r.callId - 1, strlen(r.callId));
  EXPECT_EQ(sizeof r.toTag - 1, strlen(r.toTag));
  EXPECT_EQ(sizeof r.fromTag - 1, strlen(r.fromTag));
  EXPECT_EQ(sizeof r.params - 1, strlen(r.params));
}

// ---- Transferor ----

TEST_F(TransferTest, BlindTransferSendsReferAndTurnsNotifiesIntoEvents) {
  SIPHandle call;
  const std::string invite = Established(&call);
  const std::string callId = Header(invite, "Call-ID");
  // Our From of the INVITE, with our tag, serves below as the To of the peer's NOTIFYs, as the two
  // sides swap places in the dialog.
  const std::string ours = Header(invite, "From");
  SIPHandle refer;
  ASSERT_EQ(QORERROR_NOERROR, SIPTransfer(call, "sip:c@127.0.0.1:5082", SIPHandle(), &refer));
  ASSERT_TRUE(refer);
  Keep(refer);
  const std::string sent = Expect("REFER ");
  ASSERT_FALSE(sent.empty());
  // The request goes to the Contact of the peer's 200, while the new target appears in Refer-To
  // alone.
  EXPECT_EQ("REFER sip:bob@127.0.0.1:" + std::to_string(peer_.port) + " SIP/2.0", FirstLine(sent));
  EXPECT_EQ("<sip:c@127.0.0.1:5082>", Header(sent, "Refer-To"));
  EXPECT_EQ(callId, Header(sent, "Call-ID"));
  EXPECT_EQ(TagOf(ours), TagOf(Header(sent, "From")));
  EXPECT_EQ("peer1", TagOf(Header(sent, "To")));
  EXPECT_NE(std::string::npos, Header(sent, "Referred-By").find("<sip:alice@"));
  // Script was asked first: the REFER's object, code 2 and the call.
  ASSERT_EQ(1, Count("QOROnSIPTransfer"));
  EXPECT_TRUE(EventArg("QOROnSIPTransfer", 0) == refer);
  EXPECT_TRUE(EventArg("QOROnSIPTransfer", 2) == call);
  // The subscription exists before the peer has answered, so a NOTIFY arriving ahead of the 202
  // has something to match.
  SIPSubscriptionHandle s = SIPFindSubscription(refer);
  ASSERT_TRUE(s.get());
  // atoi stops at the space before the method, so "2 REFER" gives 2. The same number is the id by
  // which the NOTIFYs name this REFER.
  const int cseq = atoi(Header(sent, "CSeq").c_str());
  EXPECT_EQ(std::to_string(cseq), std::string(s->eventId));

  peer_.SendTo(acc_->port, AnswerTo(sent, "SIP/2.0 202 Accepted"));
  ASSERT_TRUE(WaitFor([&] { return SIPIsStateCompleted(refer); }));
  // The REFER opens no dialog of its own: its subscription shares the one of the call.
  EXPECT_TRUE(s->dialog.get() == SIPFindDialog(call).get());

  const std::string from = "<sip:bob@127.0.0.1>;tag=peer1";
  const std::string to = ours;
  const std::string event = "Event: refer;id=" + std::to_string(cseq) + "\r\nSubscription-State: active;expires=60\r\n";
  // Raised before each use, so the NOTIFYs carry 11, 12 and so on. The numbers must keep rising
  // within the dialog, or a report would count as out of order.
  int n = 10;
  auto notify = [&](const std::string& body, const char* type = "message/sipfrag") {
    peer_.SendTo(acc_->port, InDialog("NOTIFY", callId, ++n, from, to, event, body, type));
    return FirstLine(Expect("SIP/2.0 "));
  };
  EXPECT_EQ("SIP/2.0 200 OK", notify("SIP/2.0 100 Trying\r\n"));
  EXPECT_EQ("SIP/2.0 200 OK", notify("SIP/2.0 181 Call Is Being Forwarded\r\n"));
  EXPECT_EQ("SIP/2.0 200 OK", notify("SIP/2.0 180 Ringing\r\n"));
  EXPECT_EQ("SIP/2.0 200 OK", notify("SIP/2.0 183 Session Progress\r\n"));
  // Eleven characters cover the version and the code, so the reason text is free to differ.
  EXPECT_EQ("SIP/2.0 406", notify("Ringing, or so\r\n").substr(0, 11)) << "no status line";
  EXPECT_EQ("SIP/2.0 406", notify("", "message/sipfrag").substr(0, 11)) << "a NOTIFY without a body";
  // Of the four provisional reports two make a ringing event, so not every 1xx is passed to
  // script. The wait is needed because the answer to a NOTIFY may arrive before its event is
  // recorded.
  ASSERT_TRUE(WaitFor([&] { return Count("QOROnSIPTransferRinging") == 2; })) << Names();
  EXPECT_EQ(0, Count("QOROnAcceptSIPTransfer"));
  EXPECT_TRUE(EventArg("QOROnSIPTransferRinging", 0) == refer);
  EXPECT_TRUE(EventArg("QOROnSIPTransferRinging", 2) == call);
  for (const auto& c : container_->Calls()) {
    if (c.name == "QOROnSIPTransferRinging") {
      EXPECT_EQ(2u, c.code);
    }
  }
  // The header still says active here, so it is the final status in the body that brings the
  // acceptance.
  EXPECT_EQ("SIP/2.0 200 OK", notify("SIP/2.0 200 OK\r\n"));
  ASSERT_TRUE(WaitFor([&] { return Count("QOROnAcceptSIPTransfer") == 1; })) << Names();
  EXPECT_TRUE(EventArg("QOROnAcceptSIPTransfer", 2) == call);
  EXPECT_EQ(0, Count("QOROnSIPTransferRefused"));
}

// A challenged REFER goes again with credentials, to the same target.
TEST_F(TransferTest, ChallengedReferIsSentAgainWithCredentials) {
  SIPHandle call;
  Established(&call);
  SIPHandle refer;
  ASSERT_EQ(QORERROR_NOERROR, SIPTransfer(call, "sip:c@127.0.0.1:5082", SIPHandle(), &refer));
  Keep(refer);
  const std::string first = Expect("REFER ");
  ASSERT_FALSE(first.empty());
  EXPECT_EQ("", Header(first, "Authorization"));
  // Answers with a digest challenge, which the agent has to meet by itself; the last check of this
  // test shows that script hears no error from it.
  peer_.SendTo(acc_->port, AnswerTo(first, "SIP/2.0 401 Unauthorized", "", "",
                                    "WWW-Authenticate: Digest realm=\"qorhs.test\", nonce=\"n1\", algorithm=MD5\r\n"));
  const std::string again = Expect("REFER ");
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(0u, Header(again, "Authorization").rfind("Digest ", 0)) << again;
  EXPECT_EQ("<sip:c@127.0.0.1:5082>", Header(again, "Refer-To"));
  EXPECT_EQ(Header(first, "Call-ID"), Header(again, "Call-ID"));
  // The repeated REFER stays in the dialog but needs a higher CSeq, since the old number belongs
  // to the request that was refused.
  EXPECT_LT(atoi(Header(first, "CSeq").c_str()), atoi(Header(again, "CSeq").c_str()));
  SIPSubscriptionHandle s = SIPFindSubscription(refer);
  ASSERT_TRUE(s.get());
  // The subscription has to follow the new number. If it kept the first one, a NOTIFY naming the
  // accepted REFER by its id would not match.
  EXPECT_EQ(std::to_string(atoi(Header(again, "CSeq").c_str())), std::string(s->eventId));
  peer_.SendTo(acc_->port, AnswerTo(again, "SIP/2.0 202 Accepted"));
  EXPECT_TRUE(WaitFor([&] { return SIPIsStateCompleted(refer); }));
  EXPECT_EQ(0, Count("QOROnSIPError"));
}

TEST_F(TransferTest, BusyTargetEndsTheReferRefused) {
  SIPHandle call;
  const std::string invite = Established(&call);
  SIPHandle refer;
  ASSERT_EQ(QORERROR_NOERROR, SIPTransfer(call, "<sip:c@127.0.0.1:5082>", SIPHandle(), &refer));
  Keep(refer);
  const std::string sent = Expect("REFER ");
  peer_.SendTo(acc_->port, AnswerTo(sent, "SIP/2.0 202 Accepted"));
  ASSERT_TRUE(WaitFor([&] { return SIPIsStateCompleted(refer); }));
  // No id this time: the NOTIFY must be matched by its dialog and the event name alone.
  const std::string event = "Event: refer\r\nSubscription-State: terminated;reason=noresource\r\n";
  peer_.SendTo(acc_->port, InDialog("NOTIFY", Header(invite, "Call-ID"), 20, "<sip:bob@127.0.0.1>;tag=peer1",
                                    Header(invite, "From"), event, "SIP/2.0 486 Busy Here\r\n", "message/sipfrag"));
  EXPECT_EQ("SIP/2.0 200 OK", FirstLine(Expect("SIP/2.0 ")));
  ASSERT_TRUE(WaitFor([&] { return Count("QOROnSIPTransferRefused") == 1; })) << Names();
  // The code comes from the status line in the NOTIFY's body; the REFER itself was accepted with
  // 202.
  EXPECT_EQ(486, refer->LastError);
  EXPECT_TRUE(EventArg("QOROnSIPTransferRefused", 2) == call);
  EXPECT_EQ(0, Count("QOROnSIPTransferRinging") + Count("QOROnAcceptSIPTransfer"));
  // Waited for, because the event can be seen before the handling of the NOTIFY has reached the
  // end of the subscription.
  EXPECT_TRUE(WaitFor([&] { return !SIPFindSubscription(refer).get(); })) << "the terminated subscription ends";
}

TEST_F(TransferTest, RingingCallOrScriptRefusalSendsNoRefer) {
  std::string tag;
  SIPHandle ringing = Ringing("tr-ring", &tag);
  ASSERT_TRUE(ringing);
  SIPHandle refer;
  // A call that is not answered yet can be transferred later, hence a code of its own. Script is
  // not asked, as the zero count below shows.
  EXPECT_EQ(QORERROR_TRYAGAIN, SIPTransfer(ringing, "sip:c@127.0.0.1:5082", SIPHandle(), &refer));
  EXPECT_FALSE(refer);
  EXPECT_EQ(0, Count("QOROnSIPTransfer"));

  SIPHandle call;
  Established(&call);
  refuseTransfer_ = true;
  // Script was asked this once and refused, so the REFER is dropped before it is sent and refer
  // stays empty.
  EXPECT_EQ(QORERROR_CANCELLED, SIPTransfer(call, "sip:c@127.0.0.1:5082", SIPHandle(), &refer));
  EXPECT_EQ(1, Count("QOROnSIPTransfer"));
  EXPECT_FALSE(refer);
  EXPECT_EQ("", FirstLine(Nothing())) << "no REFER on the wire";
  // A target without a host, and a call with no dialog, fail at once.
  refuseTransfer_ = false;
  EXPECT_EQ(QORERROR_GENERALFAILURE, SIPTransfer(call, "nothing here", SIPHandle(), &refer));
  SIPHandle fresh = SIPNewTransactionBasedOn(acc_->root, SIPHandle(), SIPHandle());
  EXPECT_EQ(QORERROR_GENERALFAILURE, SIPTransfer(fresh, "sip:c@127.0.0.1", SIPHandle(), &refer));
  // Still the one event from the refused transfer: both failures above come before script is
  // asked.
  EXPECT_EQ(1, Count("QOROnSIPTransfer"));
}

TEST_F(TransferTest, AttendedTransferNamesTheConsultDialogInReferTo) {
  std::string tag;
  // The two calls run in opposite directions. The REFER travels in the dialog of this incoming
  // call, and the dialog of the outgoing consult call is the one it names.
  SIPHandle first = Answered("tr-first", &tag);
  ASSERT_TRUE(first);
  SIPHandle consult;
  const std::string invite = Established(&consult);
  SIPDialogHandle d2 = SIPFindDialog(consult);
  ASSERT_TRUE(d2.get());
  SIPHandle refer;
  // A null target with a consult call means that the address is taken from that call, which is the
  // peer's Contact.
  ASSERT_EQ(QORERROR_NOERROR, SIPTransfer(first, nullptr, consult, &refer));
  Keep(refer);
  const std::string sent = Expect("REFER ");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ("tr-first", Header(sent, "Call-ID"));
  // The Call-ID can stand here unescaped because the agent makes its own from hex digits. The
  // peer's tag is the to-tag and ours the from-tag, as the consulted party sees them.
  EXPECT_EQ("<sip:bob@127.0.0.1:" + std::to_string(peer_.port) + "?Replaces=" + Header(invite, "Call-ID") +
                "%3Bto-tag%3Dpeer1%3Bfrom-tag%3D" + TagOf(Header(invite, "From")) + ">",
            Header(sent, "Refer-To"));
  EXPECT_EQ(std::string(d2.get()->remoteTag), "peer1");
}

// Transfer as script calls it: a text is a blind target, a call object the
// consulted call; the answer is an array of the code and the REFER's object.
TEST_F(TransferTest, ScriptMemberAnswersWithTheReferObject) {
  ASSERT_EQ(CoInitialize(nullptr), S_OK);
  HWND window = qorsiptest::OpenContainerWindow("TransferTestContainer");
  ASSERT_NE(window, nullptr);
  SIPHandle call;
  Established(&call);
  CQORDispatchEx* object = QORSIP::CreateForTransaction(window, call);
  ASSERT_NE(object, nullptr);
  // Calls Transfer with one argument; the array's code and transaction.
  auto transfer = [&](VARIANT arg, SIPHandle* refer) {
    DISPPARAMS p{&arg, nullptr, 1, 0};
    VARIANT r;
    VariantInit(&r);
    EXPECT_EQ(S_OK, object->InvokeEx(37, 0, DISPATCH_METHOD, &p, &r, nullptr, nullptr));
    // The helper owns its argument and frees it after the call, so callers can pass a fresh text
    // directly.
    VariantClear(&arg);
    long code = -1;
    // Any other result leaves the code at -1. The array is locked while its items are read, and
    // must be unlocked before VariantClear can free it.
    if (r.vt == (VT_ARRAY | VT_VARIANT)) {
      VARIANT* items = nullptr;
      SafeArrayAccessData(r.parray, reinterpret_cast<void**>(&items));
      const ULONG n = r.parray->rgsabound[0].cElements;
      code = n > 0 ? static_cast<long>(items[0].ulVal) : -1;
      if (n > 1 && refer) {
        CQORDispatchEx* o = QORVariantToDispatchEx(items[1]);
        *refer = SIPTransactionFromDispatch(o);
        // Drops the reference obtained for reading; the handle in refer keeps the transaction
        // beyond the array's life.
        if (o) o->Release();
      }
      SafeArrayUnaccessData(r.parray);
    }
    VariantClear(&r);
    return code;
  };
  SIPHandle refer;
  EXPECT_EQ(QORERROR_NOERROR, transfer(qorsiptest::VText(u"sip:c@127.0.0.1:5082"), &refer));
  ASSERT_TRUE(refer);
  Keep(refer);
  EXPECT_EQ(18, refer->typeCode);
  const std::string sent = Expect("REFER ");
  EXPECT_EQ("<sip:c@127.0.0.1:5082>", Header(sent, "Refer-To"));
  // Neither a text nor a call: a general failure, nothing sent.
  SIPHandle none;
  EXPECT_EQ(QORERROR_GENERALFAILURE, transfer(qorsiptest::VInt(5), &none));
  EXPECT_FALSE(none);
  EXPECT_EQ("", FirstLine(Nothing()));
  // With a second argument the member is not run.
  VARIANT two[2] = {qorsiptest::VInt(1), qorsiptest::VText(u"sip:c@127.0.0.1")};
  // Arguments are stored last first, so the target in two[1] is the first argument and the number
  // the extra one.
  DISPPARAMS p{two, nullptr, 2, 0};
  VARIANT r;
  VariantInit(&r);
  EXPECT_EQ(DISP_E_BADPARAMCOUNT, object->InvokeEx(37, 0, DISPATCH_METHOD, &p, &r, nullptr, nullptr));
  for (VARIANT& v : two) VariantClear(&v);
  // Released in the reverse order of creation: the object before its window, and COM last.
  object->Release();
  qorsiptest::CloseContainerWindow(window);
  CoUninitialize();
}

// ---- Transferee ----

TEST_F(TransferTest, ReferInACallStartsTheTransferInviteAndReportsItsProgress) {
  std::string tag;
  SIPHandle call = Answered("tr-ee", &tag);
  ASSERT_TRUE(call);
  const std::string from = "<sip:bob@127.0.0.1>;tag=bobtag";
  const std::string to = "<sip:alice@127.0.0.1>;tag=" + tag;
  // The target has the port of the same peer, so one socket receives both the reports to bob and
  // the INVITE to carol.
  const std::string target = "sip:carol@127.0.0.1:" + std::to_string(peer_.port);
  peer_.SendTo(acc_->port,
               InDialog("REFER", "tr-ee", 2, from, to,
                        "Refer-To: <" + target + "?Replaces=old%40there%3Bto-tag%3Dt1%3Bfrom-tag%3Df1>\r\n"
                        "Referred-By: <sip:bob@127.0.0.1>;cid=\"x1\"\r\n"));
  const std::string accepted = Expect("SIP/2.0 ");
  EXPECT_EQ("SIP/2.0 202 Accepted", FirstLine(accepted));
  EXPECT_EQ("2 REFER", Header(accepted, "CSeq"));
  // The first report follows the 202 at once, before the target has been tried, and keeps the
  // subscription active.
  const std::string trying = Expect("NOTIFY ");
  ASSERT_FALSE(trying.empty());
  EXPECT_EQ("NOTIFY sip:bob@127.0.0.1:" + std::to_string(peer_.port) + " SIP/2.0", FirstLine(trying));
  EXPECT_EQ("refer", Header(trying, "Event"));
  EXPECT_EQ("message/sipfrag", Header(trying, "Content-Type"));
  EXPECT_EQ("SIP/2.0 100 Trying\r\n\r\n", Body(trying));
  EXPECT_EQ("tr-ee", Header(trying, "Call-ID"));
  EXPECT_EQ(tag, TagOf(Header(trying, "From")));
  EXPECT_EQ(0u, Header(trying, "Subscription-State").rfind("active", 0));
  // An unanswered NOTIFY would be sent again over UDP.
  peer_.SendTo(acc_->port, AnswerTo(trying, "SIP/2.0 200 OK"));

  const std::string invite = Expect("INVITE ");
  ASSERT_FALSE(invite.empty());
  EXPECT_EQ("INVITE " + target + " SIP/2.0", FirstLine(invite));
  // The escapes of the Refer-To are undone here: old%40there comes out as old@there and %3B as a
  // semicolon, since this is a header and no longer part of a URI.
  EXPECT_EQ("old@there;to-tag=t1;from-tag=f1", Header(invite, "Replaces"));
  // The referrer and its cid, as the REFER named them.
  EXPECT_NE(std::string::npos, Header(invite, "Referred-By").find("<sip:bob@127.0.0.1;cid=\"x1\">")) << invite;
  // The INVITE to the target is a new call, with a Call-ID apart from the referring one.
  EXPECT_NE("tr-ee", Header(invite, "Call-ID"));
  ASSERT_EQ(1, Count("QOROnSIPTransfer"));
  SIPHandle n = EventArg("QOROnSIPTransfer", 0);
  EXPECT_TRUE(EventArg("QOROnSIPTransfer", 2) == call);

  peer_.SendTo(acc_->port, AnswerTo(invite, "SIP/2.0 180 Ringing", "carol1"));
  const std::string ringing = Expect("NOTIFY ");
  EXPECT_EQ("SIP/2.0 180 Ringing\r\n\r\n", Body(ringing));
  peer_.SendTo(acc_->port, AnswerTo(ringing, "SIP/2.0 200 OK"));
  peer_.SendTo(acc_->port, AnswerTo(invite, "SIP/2.0 200 OK", "carol1", kOffer,
                                    "Contact: <" + target + ">\r\n"));
  std::string ack, done;
  // The ACK to carol and the last NOTIFY to bob reach the same socket in no fixed order, so any
  // message is taken and sorted by its first word. Four tries leave room for two others in
  // between.
  for (int i = 0; i < 4 && (ack.empty() || done.empty()); ++i) {
    const std::string m = Expect("");
    if (m.rfind("ACK ", 0) == 0) ack = m;
    if (m.rfind("NOTIFY ", 0) == 0) done = m;
  }
  EXPECT_FALSE(ack.empty());
  ASSERT_FALSE(done.empty());
  EXPECT_EQ("SIP/2.0 200 OK\r\n\r\n", Body(done));
  // The final status ends the reports, so the subscription is closed in the same NOTIFY.
  EXPECT_EQ(0u, Header(done, "Subscription-State").rfind("terminated", 0)) << done;
  peer_.SendTo(acc_->port, AnswerTo(done, "SIP/2.0 200 OK"));
  ASSERT_TRUE(WaitFor([&] { return Count("QOROnAcceptSIPTransfer") == 1; })) << Names();
  EXPECT_TRUE(EventArg("QOROnAcceptSIPTransfer", 0) == n);
  // The referring call's media was left running.
  EXPECT_EQ(0, host_.Count("StopPlayout"));
}

TEST_F(TransferTest, RefusedTransferInviteIsReportedForbidden) {
  std::string tag;
  SIPHandle call = Answered("tr-no", &tag);
  ASSERT_TRUE(call);
  refuseTransfer_ = true;
  peer_.SendTo(acc_->port, InDialog("REFER", "tr-no", 2, "<sip:bob@127.0.0.1>;tag=bobtag",
                                    "<sip:alice@127.0.0.1>;tag=" + tag, "Refer-To: <sip:carol@127.0.0.1:9>\r\n"));
  // The REFER is accepted whatever script decides; its refusal reaches the peer afterwards, as a
  // report.
  EXPECT_EQ("SIP/2.0 202 Accepted", FirstLine(Expect("SIP/2.0 ")));
  EXPECT_EQ("SIP/2.0 100 Trying\r\n\r\n", Body(Expect("NOTIFY ")));
  const std::string refused = Expect("NOTIFY ");
  EXPECT_EQ("SIP/2.0 403 Forbidden\r\n\r\n", Body(refused));
  // The 403 is a final status and so closes the subscription, with the reason that nothing is left
  // to report on.
  EXPECT_EQ(0u, Header(refused, "Subscription-State").rfind("terminated;", 0)) << refused;
  EXPECT_NE(std::string::npos, Header(refused, "Subscription-State").find(";reason=noresource")) << refused;
  EXPECT_EQ("", FirstLine(Nothing())) << "no INVITE";
}

TEST_F(TransferTest, ReferOutsideACallOrTooEarlyOrWithoutHost) {
  const std::string refer = "Refer-To: <sip:carol@127.0.0.1>\r\n";
  // No To tag: outside any dialog.
  peer_.SendTo(acc_->port, InDialog("REFER", "tr-out", 1, "<sip:bob@127.0.0.1>;tag=b", "<sip:alice@127.0.0.1>", refer));
  EXPECT_EQ("SIP/2.0 481", FirstLine(Expect("SIP/2.0 ")).substr(0, 11));
  // A To tag of no dialog.
  peer_.SendTo(acc_->port,
               InDialog("REFER", "tr-out2", 1, "<sip:bob@127.0.0.1>;tag=b", "<sip:alice@127.0.0.1>;tag=none", refer));
  // Having a tag is not enough: it must belong to a dialog we know, or the answer is the same 481.
  EXPECT_EQ("SIP/2.0 481", FirstLine(Expect("SIP/2.0 ")).substr(0, 11));
  // A call that still rings.
  std::string tag;
  SIPHandle ringing = Ringing("tr-early", &tag);
  ASSERT_TRUE(ringing);
  peer_.SendTo(acc_->port, InDialog("REFER", "tr-early", 2, "<sip:bob@127.0.0.1>;tag=bobtag",
                                    "<sip:alice@127.0.0.1>;tag=" + tag, refer));
  const std::string busy = Expect("SIP/2.0 ");
  // This refusal is temporary, so it carries the time after which the peer may try again; the 481s
  // above have no such hope.
  EXPECT_EQ("SIP/2.0 500", FirstLine(busy).substr(0, 11)) << busy;
  EXPECT_EQ("2", Header(busy, "Retry-After"));
  // An established call, a Refer-To without host.
  SIPHandle call = Answered("tr-host", &tag);
  ASSERT_TRUE(call);
  // The call itself would allow a transfer here, so the 400 is due to the target: "<sip:>" holds
  // no host to send an INVITE to.
  peer_.SendTo(acc_->port, InDialog("REFER", "tr-host", 2, "<sip:bob@127.0.0.1>;tag=bobtag",
                                    "<sip:alice@127.0.0.1>;tag=" + tag, "Refer-To: <sip:>\r\n"));
  EXPECT_EQ("SIP/2.0 400", FirstLine(Expect("SIP/2.0 ")).substr(0, 11));
  EXPECT_EQ("", FirstLine(Nothing())) << "no NOTIFY, no INVITE";
  // Covers all four requests: each was turned down before script was asked.
  EXPECT_EQ(0, Count("QOROnSIPTransfer"));
}

}  // namespace transfer_test
