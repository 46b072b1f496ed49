// Subscriptions over loopback: the copies between a subscription and a
// message, the header line added to an answer, the refresh delay, the
// answers to SUBSCRIBE and NOTIFY that a peer cannot easily provoke (a
// refresh while the dialog's request is open, a NOTIFY known by its tags
// only), and a client subscription refreshed and ended on the virtual clock.
#include <gtest/gtest.h>
#include <plat/testing/clock.h>

#include <string>
#include <vector>

#include "sip/sip_builder.h"
#include "sip/sip_destroy.h"
#include "sip/sip_events.h"
#include "sip/sip_register.h"
#include "sip/sip_state.h"
#include "subscribe_fixture.h"
#include "transport_fixture.h"

using namespace siptransport;
using namespace sipsubscribetest;

namespace subscribe_test {

// The initializer of this variable makes the registration run before main, so the environment is
// in place before the first test starts. googletest owns the object from then on and deletes it,
// so nothing here may delete it.
[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new sipagent::LockOrderEnvironment());

// ---- Copies between a subscription and a message ----

struct CopyCase {
  // The cases use 2, 3 and 4 for the texts active, pending and terminated. The received text must
  // lead back to the same number.
  int state;
  const char* reason;
  const char* retryAfter;
  // A negative value stands for an unknown duration, which differs from 0: the message then has no
  // Expires text, while 0 is written as "0".
  int expires;
  const char* stateText;  // the Subscription-State value written
};

// Each case travels from one subscription through the fields of a NOTIFY, its text and the parser
// into a second subscription. A field lost at any of these steps shows up as a difference between
// the two ends.
TEST(SubscriptionCopies, FillThenFromMessageRoundTripsEveryField) {
  const CopyCase cases[] = {
      {2, "", "", 3600, "active"},
      {3, "", "", 0, "pending"},
      {4, "noresource", "30", -1, "terminated"},
      {4, "timeout", "", 0, "terminated"},
      {4, "", "120", 60, "terminated"},
  };
  SIPHandle root = MakeAccount();
  for (const CopyCase& c : cases) {
    SCOPED_TRACE(std::string(c.stateText) + " " + c.reason + " " + c.retryAfter + " " + std::to_string(c.expires));
    SIPHandle owner = SIPNewTransactionBasedOn(root, SIPHandle(), SIPHandle());
    // The subscription starts in state 0, so the state, reason and retry time found later can only
    // come from the SIPSubscriptionSetState call below.
    SIPSubscriptionHandle from =
        SIPSubscriptionCreate("SUBSCRIBE", 0, "presence", "7", c.expires, owner, SIPDialogHandle());
    ASSERT_TRUE(from.get());
    SIPSubscriptionSetState(from, c.state, c.retryAfter, c.reason);

    // Through the fields of a NOTIFY and its text, parsed back.
    SIPHandle n = SIPNewTransactionBasedOn(root, SIPHandle(), SIPHandle());
    SIPSetTransactionMethod(n, SIPHandle(), SIPHandle(), 12);
    ASSERT_TRUE(SIPSubscriptionFillMessage(from, n));
    EXPECT_STREQ(c.stateText, n->msg.subscriptionState.state);
    // The noresource case has -1 and must leave the message's Expires empty; the timeout case has
    // 0 and must give "0".
    EXPECT_EQ(c.expires < 0 ? std::string() : std::to_string(c.expires), n->msg.expires);
    ASSERT_TRUE(SIPPrepareRequestBuffer("NOTIFY", nullptr, nullptr, n));
    EXPECT_EQ("presence;id=7", HeaderOf(n->lastMessage, "Event"));
    // The expires parameter is written for every case, even a negative one. The noresource case
    // gives "terminated;expires=-1;reason=noresource;retry-after=30". The whole value is compared,
    // so the order of the parameters counts too.
    std::string state = std::string(c.stateText) + ";expires=" + std::to_string(c.expires);
    // Only a terminated subscription carries a reason or a retry time, and an empty one adds no
    // parameter at all. The last case therefore has retry-after=120 but no reason.
    if (c.state == 4 && *c.reason) state += std::string(";reason=") + c.reason;
    if (c.state == 4 && *c.retryAfter) state += std::string(";retry-after=") + c.retryAfter;
    EXPECT_EQ(state, HeaderOf(n->lastMessage, "Subscription-State"));
    SIPHandle received = Parse(n->lastMessage);
    ASSERT_TRUE(received);

    // The receiving subscription starts with other values, an empty package and id and 99 seconds,
    // so a copy that did nothing would fail the checks below.
    SIPSubscriptionHandle to =
        SIPSubscriptionCreate("SUBSCRIBE", 0, "", "", 99, owner, SIPDialogHandle());
    ASSERT_TRUE(SIPSubscriptionFromMessage(to, received));
    EXPECT_EQ(c.state, to->state);
    EXPECT_STREQ(c.reason, to->reason);
    EXPECT_STREQ(c.retryAfter, to->retryAfter);
    EXPECT_EQ(c.expires, to->expires);
    EXPECT_STREQ("presence", to->eventPackage);
    EXPECT_STREQ("7", to->eventId);
    // Creating a subscription also lists it, and the list outlives the test. Both are taken off
    // here because a plain TEST has no TearDown to do it.
    SIPSubscriptionUnlist(from);
    SIPSubscriptionUnlist(to);
  }
}

// The subscription starts as pending with 60 seconds. The NOTIFY brings a state word outside the
// known ones, no duration, and three texts of 300 characters, so one copy shows what is kept, what
// is reset and what is cut.
TEST(SubscriptionCopies, UnknownStateLeavesItAndOverlongTextsAreCut) {
  SIPHandle root = MakeAccount();
  SIPHandle owner = SIPNewTransactionBasedOn(root, SIPHandle(), SIPHandle());
  SIPSubscriptionHandle s = SIPSubscriptionCreate("SUBSCRIBE", 3, "presence", "", 60, owner, SIPDialogHandle());
  const std::string longReason(300, 'r');
  const std::string longEvent(300, 'e');
  // Neither an Expires header nor an expires parameter is present here. The earlier 60 must not
  // survive the copy: it becomes -1.
  SIPHandle m = Parse(Crlf("NOTIFY sip:alice@127.0.0.1 SIP/2.0\n"
                           "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK-1\n"
                           "From: <sip:bob@127.0.0.1>;tag=a\nTo: <sip:alice@127.0.0.1>;tag=b\n"
                           "Call-ID: cut\nCSeq: 1 NOTIFY\nEvent: " + longEvent + ";id=" + longEvent + "\n"
                           "Subscription-State: waiting;reason=" + longReason + "\n"
                           "Content-Length: 0\n\n"));
  ASSERT_TRUE(m);
  ASSERT_TRUE(SIPSubscriptionFromMessage(s, m));
  EXPECT_EQ(3, s->state) << "an unknown state text leaves the state";
  EXPECT_EQ(-1, s->expires) << "no Expires: unknown";
  EXPECT_EQ(std::string(128, 'r'), s->reason);
  EXPECT_EQ(std::string(128, 'e'), s->eventPackage);
  EXPECT_EQ(std::string(128, 'e'), s->eventId);
  SIPSubscriptionUnlist(s);
  // The first call took the subscription off the list, so the second finds nothing and answers
  // false instead of failing in some other way.
  EXPECT_FALSE(SIPSubscriptionUnlist(s)) << "listed once";
}

// The new line belongs directly before the first empty line, which ends the header. The third case
// has no empty line and the fourth no text, so both must stay exactly as they were.
TEST(SubscriptionHeaderLine, GoesLastInTheHeaderOrNowhere) {
  struct Case {
    const char* before;
    const char* after;
  };
  const Case cases[] = {
      {"SIP/2.0 423 Interval Too Brief\r\nCSeq: 1 SUBSCRIBE\r\nContent-Length: 0\r\n\r\n",
       "SIP/2.0 423 Interval Too Brief\r\nCSeq: 1 SUBSCRIBE\r\nContent-Length: 0\r\nRetry-After: 1\r\n\r\n"},
      // A body with empty lines of its own keeps them.
      {"NOTIFY x SIP/2.0\r\nContent-Length: 8\r\n\r\nab\r\n\r\ncd",
       "NOTIFY x SIP/2.0\r\nContent-Length: 8\r\nRetry-After: 1\r\n\r\nab\r\n\r\ncd"},
      {"SIP/2.0 500 Server Internal Error\r\nContent-Length: 0\r\n", "SIP/2.0 500 Server Internal Error\r\nContent-Length: 0\r\n"},
      {"", ""},
  };
  SIPHandle t = SIPNewTransactionBasedOn(SIPHandle(), SIPHandle(), SIPHandle());
  for (const Case& c : cases) {
    // The function edits the finished text in lastMessage and needs no other field here, so a bare
    // transaction without a parent is enough. Each case replaces the text left by the one before.
    t->lastMessage = c.before;
    // The return value is 1 also for the two texts that stay unchanged, so a caller cannot tell
    // from it whether the line was added.
    EXPECT_EQ(1, SIPAddHeaderLine(t, "Retry-After: ", "%d", 1));
    EXPECT_EQ(c.after, t->lastMessage);
  }
}

TEST(SubscriptionRefresh, DelayIsFiveSecondsBeforeTheEndOrHalfOfAShortGrant) {
  // Above 5 seconds the delay is the grant less 5 s: 30 gives 25000 ms and 6 gives 1000. From 5
  // down it is half the grant, so 5 gives 2500, but never below 1000 ms: a grant of 1 would give
  // 500 and is raised. The longest grant is 4294967 s, less 5 s is 4294962000 ms, which still fits
  // 32 bits.
  const std::pair<int, UINT> cases[] = {{30, 25000},
                                        {3600, 3595000},
                                        {6, 1000},
                                        {5, 2500},
                                        {4, 2000},
                                        {2, 1000},
                                        {1, 1000},
                                        {0, 1000},
                                        {kSIPMaxExpiresSeconds, 4294962000u},
                                        {kSIPMaxExpiresSeconds + 1, 4294962000u},  // cut, not wrapped
                                        {INT32_MAX, 4294962000u}};
  for (const auto& c : cases) EXPECT_EQ(c.second, SIPSubscriptionRefreshDelayMs(c.first)) << c.first;
}

// Expires is delta-seconds: signs and other texts are refused (-1), grants
// too long for a 32-bit millisecond period are cut instead of wrapping.
TEST(SubscriptionRefresh, ExpiresTextsAreDeltaSecondsCutToTheTimerRange) {
  // Blanks around the digits are accepted, but a sign or trailing letters make the whole text
  // invalid. Even "-1" gives -1 as a refusal, not as a number read. The twenty-digit text is
  // beyond any 32-bit value and must be cut like 4294968.
  const std::pair<const char*, int32_t> texts[] = {
      {"3600", 3600}, {" 60 ", 60},         {"0", 0},           {"4294967", 4294967}, {"4294968", 4294967},
      {"99999999999999999999", 4294967},    {"-1", -1},         {"-5", -1},           {"+5", -1},
      {"", -1},       {"12abc", -1},        {nullptr, -1}};
  // The last text is a null pointer, which must not be streamed into the failure message, hence
  // the choice of "null".
  for (const auto& t : texts) EXPECT_EQ(t.second, SIPExpiresSeconds(t.first)) << (t.first ? t.first : "null");
  // 4294967 s is 4294967000 ms, just under the 32-bit limit of 4294967295. One second more would
  // wrap to a very short period, so it is cut. A negative duration gives a period of 0.
  const std::pair<int32_t, UINT> periods[] = {
      {30, 30000u}, {4294967, 4294967000u}, {4294968, 4294967000u}, {INT32_MAX, 4294967000u}, {-5, 0u}};
  for (const auto& p : periods) EXPECT_EQ(p.second, SIPExpiresPeriodMs(p.first)) << p.first;
}

// ---- The account against a UDP peer ----

class SubscribeAgentTest : public ::testing::Test {
 protected:
  // The hooks are process-wide and are saved before the transport starts and the handlers are
  // installed, so the end of the suite can put back what was there before. This happens once for
  // the suite, and its tests share the running transport.
  static void SetUpTestSuite() {
    savedHooks_ = SIPGetHooks();
    savedServices_ = SIPGetServiceHooks();
    StartTransport();
    SIPInstallSubscriptionHandlers();
    SIPInstallRegistrationHandlers();
  }
  // The dispatch table is replaced by an empty one, so the handlers installed above do not stay
  // behind for other suites in the same process.
  static void TearDownTestSuite() {
    SIPGetDispatchTable() = SIPDispatchTable();
    SIPStopSocketWindow();
    SIPGetHooks() = savedHooks_;
    SIPGetServiceHooks() = savedServices_;
  }
  // Each test gets an account of its own, tied to the port of its own peer. The container records
  // the script events that the tests count.
  void SetUp() override {
    acc_ = std::make_unique<LoopbackAccount>(1, peer_.port);
    acc_->root->settings.container = container_;
    acc_->root->userHandled = 1;
    acc_->root->transport.Registered = 1;
  }
  // Subscriptions and dialogs sit in process-wide lists, so a test that left one would change the
  // next test's matches. They go before the account on which their transactions are based.
  void TearDown() override {
    for (const SIPSubscriptionHandle& s : SIPListedSubscriptions()) SIPSubscriptionUnlist(s);
    for (const SIPDialogHandle& d : SIPListedDialogs()) SIPRemoveDialog(d);
    acc_->root->settings.container.reset();
    acc_.reset();
  }
  // One datagram from the agent; empty after 5 s of real time.
  std::string Receive() {
    // Waiting polls the number of readable bytes first, so the read below is reached only with
    // data present and cannot hang the test. On a timeout the empty text fails the caller's check
    // of the first line.
    if (!WaitFor(
            [&] {
              u_long n = 0;
              return ioctlsocket(peer_.s, FIONREAD, &n) == 0 && n > 0;
            },
            5000))
      return std::string();
    return peer_.Receive();
  }
  // This looks once and does not wait. It tells only that nothing has reached the socket yet, so
  // callers that must exclude a late datagram check something else as well.
  bool Quiet() {
    u_long n = 0;
    return ioctlsocket(peer_.s, FIONREAD, &n) == 0 && n == 0;
  }
  void Send(const std::string& text) { peer_.SendTo(acc_->port, text); }
  // A request of the peer; to carries the To tag when there is one.
  std::string PeerRequest(const std::string& method, const std::string& branch, const std::string& callId,
                          const std::string& fromTag, const std::string& toTag, int cseq, const std::string& extra,
                          const std::string& body = "") {
    // Branches and Call-IDs of each test run are its own.
    return method + " sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(peer_.port) +
           ";branch=z9hG4bK-" + branch + "-" + run_ + "\r\nFrom: <sip:bob@127.0.0.1>;tag=" + fromTag +
           "\r\nTo: <sip:alice@127.0.0.1>" + (toTag.empty() ? "" : ";tag=" + toTag) + "\r\nCall-ID: " + callId +
           "-" + run_ +
           "\r\nCSeq: " + std::to_string(cseq) + " " + method + "\r\nContact: <sip:bob@127.0.0.1:" +
           std::to_string(peer_.port) + ">\r\nMax-Forwards: 70\r\n" + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  // The 200 of the peer to a request of the agent, with extra header lines.
  std::string Ok(const std::string& request, const std::string& extra, const char* toTag = "peer") {
    // The first request of a dialog has no To tag, and the peer's answer supplies one. A refresh
    // already carries it, and a second tag would make the header wrong, so it is added only when
    // absent.
    std::string to = HeaderOf(request, "To");
    if (TagOf(to).empty()) to += std::string(";tag=") + toTag;
    return "SIP/2.0 200 OK\r\nVia: " + HeaderOf(request, "Via") + "\r\nFrom: " + HeaderOf(request, "From") +
           "\r\nTo: " + to + "\r\nCall-ID: " + HeaderOf(request, "Call-ID") + "\r\nCSeq: " +
           HeaderOf(request, "CSeq") + "\r\nContact: <sip:bob@127.0.0.1:" + std::to_string(peer_.port) + ">\r\n" +
           extra + "Content-Length: 0\r\n\r\n";
  }
  // The count covers the whole test so far, since the container is new for each test. A test that
  // expects one more event compares with the running total.
  int Events(const std::string& name) {
    int n = 0;
    for (const auto& c : container_->Calls()) n += c.name == name;
    return n;
  }

  static inline SIPHooks savedHooks_;
  static inline SIPServiceHooks savedServices_;
  std::shared_ptr<sipagent::FakeContainer> container_ = std::make_shared<sipagent::FakeContainer>();
  // googletest builds a new fixture object for each test, so the counter gives each test its own
  // suffix. Without it, a request could match a transaction that an earlier test left in the
  // shared transport.
  const std::string run_ = std::to_string(++runs_);
  static inline int runs_ = 0;
  UdpPeer peer_;
  // Built in SetUp, because it needs the port of peer_. It is released in TearDown, while peer_
  // and the container still exist.
  std::unique_ptr<LoopbackAccount> acc_;
};

TEST_F(SubscribeAgentTest, RefreshWhileTheDialogsRequestIsOpenGets500ThenTheOpenOneGets200) {
  // A subscription whose SUBSCRIBE is still being answered.
  SIPHandle first = Parse(PeerRequest("SUBSCRIBE", "open", "open1", "ft", "ours", 1, "Event: presence\r\nExpires: 60\r\n"));
  ASSERT_TRUE(first);
  first->basedOn = acc_->root;
  // The request is put in place by hand and held in the trying state. Over the network it would be
  // answered at once, and the open request this test needs would never be seen.
  SIPPushTransaction(first, SIPHandle(), SIPHandle(), 15);
  ASSERT_TRUE(SIPSetTransactionState(first, kSIPTrying));
  SIPDialogHandle d = SIPCreateDialog(first);
  ASSERT_TRUE(d.get());
  // The subscription is tied to both the open request and its dialog. The refreshes below reach it
  // through the same Call-ID and the tags ft and ours.
  SIPSubscriptionHandle s = SIPSubscriptionCreate("SUBSCRIBE", 2, "presence", "", 60, first, d);

  // CSeq 2 is newer than the open request's 1, so the refusal comes from the request still being
  // open and not from an old number.
  Send(PeerRequest("SUBSCRIBE", "r1", "open1", "ft", "ours", 2, "Event: presence\r\nExpires: 30\r\n"));
  const std::string busy = Receive();
  ASSERT_EQ(0u, busy.rfind("SIP/2.0 500 ", 0)) << busy;
  EXPECT_EQ("Retry-After: 2", LastHeaderLine(busy));
  EXPECT_EQ("2 SUBSCRIBE", HeaderOf(busy, "CSeq"));

  // Completing the first request is the only change before the next refresh, so it alone turns the
  // 500 into a 200.
  ASSERT_TRUE(SIPSetTransactionState(first, kSIPCompleted));
  Send(PeerRequest("SUBSCRIBE", "r2", "open1", "ft", "ours", 3, "Event: presence\r\nExpires: 30\r\n"));
  const std::string ok = Receive();
  ASSERT_EQ(0u, ok.rfind("SIP/2.0 200 OK\r\n", 0)) << ok;
  EXPECT_EQ("ours", TagOf(HeaderOf(ok, "To")));
  EXPECT_EQ("3 SUBSCRIBE", HeaderOf(ok, "CSeq"));
  // The refresh leaves the subscription as it was.
  EXPECT_EQ(60, s->expires);
  // The refresh asked for 30 seconds, yet the stored duration is still 60 and the state still 2.
  EXPECT_EQ(2, s->state);
  EXPECT_TRUE(SIPSubscriptionIsListed(s));

  // A refresh in a dialog nobody knows.
  Send(PeerRequest("SUBSCRIBE", "r3", "open1", "ft", "nobody", 4, "Event: presence\r\nExpires: 30\r\n"));
  const std::string unknown = Receive();
  EXPECT_EQ(0u, unknown.rfind("SIP/2.0 481 ", 0)) << unknown;
  // None of the three requests reached script: the two answers within the dialog and the 481 were
  // all given without an event.
  EXPECT_TRUE(container_->Calls().empty());
}

TEST_F(SubscribeAgentTest, NotifyKnownByItsTagsBelongsToTheSubscriptionAndTerminatedEndsIt) {
  // A client subscription of ours, its dialog not made yet.
  SIPHandle h = SIPNewTransactionBasedOn(acc_->root, SIPHandle(), SIPHandle());
  h->userHandled = 1;
  SIPSubscriptionHandle s = SIPSubscriptionCreate("SUBSCRIBE", 0, "presence", "", 60, h, SIPDialogHandle());
  ASSERT_TRUE(s.get());
  // The match must work without a dialog, so the two keys are set by hand. The Call-ID has the
  // same suffix that PeerRequest adds, and "mine" is our From tag, which the peer sends back as
  // its To tag.
  SIPCopy(s->callId, "tags1-" + run_);
  SIPCopy(s->fromTag, "mine");
  container_->SetHandler([](const sipagent::FakeContainer::Call&) { return static_cast<LONG>(QORACTION_CONTINUE); });

  // Another package: not this subscription; script sees it with its body.
  Send(PeerRequest("NOTIFY", "n0", "tags1", "theirs", "mine", 1, "Event: dialog\r\nSubscription-State: active\r\n",
                   "<dialog-info/>"));
  const std::string other = Receive();
  ASSERT_EQ(0u, other.rfind("SIP/2.0 200 OK\r\n", 0)) << other;
  ASSERT_EQ(1, Events("QOROnSIPNotify"));
  const auto call = container_->Calls()[0];
  ASSERT_EQ(3u, call.args.size());
  EXPECT_EQ(1u, call.args[1].number);
  EXPECT_EQ("<dialog-info/>", call.args[2].text);

  Send(PeerRequest("NOTIFY", "n1", "tags1", "theirs", "mine", 2,
                   "Event: presence\r\nSubscription-State: pending;expires=120\r\n"));
  const std::string pending = Receive();
  EXPECT_EQ(0u, pending.rfind("SIP/2.0 489 ", 0)) << pending;
  // The subscription started with state 0 and 60 seconds. Both values now come from the
  // Subscription-State header of the NOTIFY, as the request has no Expires header.
  EXPECT_EQ(3, s->state);
  EXPECT_EQ(120, s->expires);
  EXPECT_TRUE(SIPSubscriptionIsListed(s));

  Send(PeerRequest("NOTIFY", "n2", "tags1", "theirs", "mine", 3,
                   "Event: presence\r\nSubscription-State: terminated;reason=timeout\r\n"));
  const std::string ended = Receive();
  EXPECT_EQ(0u, ended.rfind("SIP/2.0 489 ", 0)) << ended;
  EXPECT_EQ(4, s->state);
  EXPECT_STREQ("timeout", s->reason);
  // It leaves the list once the answer is on its way.
  EXPECT_TRUE(WaitFor([&] { return !SIPSubscriptionIsListed(s); }));
  EXPECT_EQ(1, Events("QOROnSIPNotify")) << "no event for a NOTIFY of a subscription";

  // The same NOTIFY again gets its answer again, without a new handling.
  Send(PeerRequest("NOTIFY", "n2", "tags1", "theirs", "mine", 3,
                   "Event: presence\r\nSubscription-State: terminated;reason=timeout\r\n"));
  EXPECT_EQ(ended, Receive());

  // Script refuses a NOTIFY of no subscription.
  container_->SetHandler([](const sipagent::FakeContainer::Call&) { return static_cast<LONG>(QORACTION_CANCEL); });
  Send(PeerRequest("NOTIFY", "n3", "tags1", "theirs", "mine", 4, "Event: presence\r\n"));
  const std::string refused = Receive();
  EXPECT_EQ(0u, refused.rfind("SIP/2.0 489 ", 0)) << refused;
  EXPECT_EQ(2, Events("QOROnSIPNotify"));
}

// The first NOTIFY of an accepted subscription, challenged by the peer, goes
// again with credentials, the next CSeq and the same subscription headers.
TEST_F(SubscribeAgentTest, ChallengedNotifyIsSentAgainWithCredentials) {
  container_->SetHandler([](const sipagent::FakeContainer::Call&) { return static_cast<LONG>(QORACTION_CONTINUE); });
  // Without a To tag this SUBSCRIBE opens a new dialog, and script is asked about it. Continue
  // accepts it, which brings the 200 and right after it the first NOTIFY.
  Send(PeerRequest("SUBSCRIBE", "s1", "auth1", "w1", "", 1, "Event: presence\r\nExpires: 60\r\n"));
  const std::string ok = Receive();
  ASSERT_EQ(0u, ok.rfind("SIP/2.0 200 OK\r\n", 0)) << ok;
  const std::string first = Receive();
  ASSERT_EQ(0u, first.rfind("NOTIFY sip:bob@127.0.0.1:", 0)) << first;
  EXPECT_EQ("", HeaderOf(first, "Authorization"));
  // The challenge repeats Via, Call-ID, CSeq and tags of the NOTIFY, because an answer is matched
  // to its request by them. Without the right branch it would be ignored and no second NOTIFY
  // would come.
  const std::string challenge = "SIP/2.0 401 Unauthorized\r\nVia: " + HeaderOf(first, "Via") + "\r\nFrom: " +
                                HeaderOf(first, "From") + "\r\nTo: " + HeaderOf(first, "To") + "\r\nCall-ID: " +
                                HeaderOf(first, "Call-ID") + "\r\nCSeq: " + HeaderOf(first, "CSeq") +
                                "\r\nWWW-Authenticate: Digest realm=\"qorhs.test\", nonce=\"n1\", algorithm=MD5\r\n"
                                "Content-Length: 0\r\n\r\n";
  Send(challenge);
  const std::string again = Receive();
  ASSERT_EQ(0u, again.rfind("NOTIFY sip:bob@127.0.0.1:", 0)) << again;
  EXPECT_EQ(0u, HeaderOf(again, "Authorization").rfind("Digest ", 0)) << again;
  EXPECT_NE(std::string::npos, HeaderOf(again, "Authorization").find("username=\"alice\""));
  const int cseq = std::stoi(HeaderOf(first, "CSeq"));
  // A request with credentials is a new one in the same dialog and needs the next number: if the
  // first NOTIFY had CSeq 1, this one must have 2.
  EXPECT_EQ(std::to_string(cseq + 1) + " NOTIFY", HeaderOf(again, "CSeq"));
  for (const char* name : {"Event", "Subscription-State", "From", "To", "Call-ID", "Content-Length"})
    EXPECT_EQ(HeaderOf(first, name), HeaderOf(again, name)) << name;
  EXPECT_EQ("active;expires=60", HeaderOf(again, "Subscription-State"));
  // Script was asked once, for the SUBSCRIBE. Sending the NOTIFY again must not ask it a second
  // time.
  EXPECT_EQ(1, Events("QOROnSIPSubscribe"));
}

// The first SUBSCRIBE of a client subscription, its 200 with Expires 30, the
// refreshes at 25 s after each 200, and the end at a 200 with Expires 0.
TEST_F(SubscribeAgentTest, ClientSubscriptionRefreshesOnTheVirtualClockAndEndsOnce) {
  // Timers move only when Advance is called, and Tick lets the main window thread handle those
  // that came due. The datagrams still travel in real time, which is why WaitFor and Receive are
  // used beside the clock.
  plat::testing::VirtualClock clock(1000);
  sipagent::MainWindowThread main;
  sipagent::LogCapture log;
  auto lines = [&] {
    // The log can be written by other threads, so its lines are copied under its lock. The text
    // serves only to explain a failed check.
    std::lock_guard<std::mutex> g(log.mu);
    std::string all;
    for (const auto& l : log.lines) all += l + "\n";
    return all;
  };
  bool sent = false;
  ClientSubscription c = StartClientSubscription(acc_->root, "presence", 60, &sent);
  ASSERT_TRUE(sent);
  std::string request = Receive();
  ASSERT_EQ(0u, request.rfind("SUBSCRIBE sip:127.0.0.1 SIP/2.0\r\n", 0)) << request;
  EXPECT_EQ("presence", HeaderOf(request, "Event"));
  EXPECT_EQ("60", HeaderOf(request, "Expires"));
  EXPECT_EQ("1 SUBSCRIBE", HeaderOf(request, "CSeq"));
  EXPECT_EQ(c.s->callId, HeaderOf(request, "Call-ID"));
  EXPECT_EQ(c.s->fromTag, TagOf(HeaderOf(request, "From")));

  // Rounds 0 and 1 answer CSeq 1 and 2 with 30 seconds and wait for the next refresh. Round 2
  // answers CSeq 3 with 0 and leaves the loop, since no refresh may follow.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const int cseq = round + 1;
    ASSERT_EQ(std::to_string(cseq) + " SUBSCRIBE", HeaderOf(request, "CSeq"));
    const bool last = round == 2;
    Send(Ok(request, last ? "Expires: 0\r\n" : "Expires: 30\r\n"));
    // The clock must not move before the 200 is handled, because the refresh timer is armed by it.
    // Advancing earlier would shift the 25 seconds measured below.
    ASSERT_TRUE(WaitFor([&] { return SIPIsTransactionCompleted(c.h); }));
    if (last) break;
    EXPECT_EQ(30, c.s->expires);
    ASSERT_TRUE(c.s->dialog.get());
    EXPECT_NE(0u, c.s->refreshTimer);
    // Nothing before 25 s; the refresh in the dialog at 25 s.
    for (int ms = 0; ms < 24900; ms += 100) {
      clock.Advance(100);
      main.Tick();
    }
    EXPECT_TRUE(Quiet());
    // The refresh uses the same transaction and raises its CSeq, so an unchanged number shows that
    // it has not begun. An empty socket alone could also mean a datagram still on its way.
    EXPECT_EQ(cseq, c.h->msg.cseq);
    clock.Advance(100);
    main.Tick();
    request = Receive();
    // In the dialog: to the peer's Contact.
    const std::string target = "SUBSCRIBE sip:bob@127.0.0.1:" + std::to_string(peer_.port) + " SIP/2.0\r\n";
    ASSERT_EQ(0u, request.rfind(target, 0)) << request << lines();
    EXPECT_EQ(std::to_string(cseq + 1) + " SUBSCRIBE", HeaderOf(request, "CSeq"));
    EXPECT_EQ("peer", TagOf(HeaderOf(request, "To")));
    EXPECT_EQ(c.s->callId, HeaderOf(request, "Call-ID"));
    EXPECT_TRUE(SIPSubscriptionIsListed(c.s));
  }
  ASSERT_TRUE(WaitFor([&] { return Events("QOROnSIPSubscribeFinalized") == 1; })) << container_->Names().size();
  EXPECT_FALSE(SIPSubscriptionIsListed(c.s));
  EXPECT_EQ(0u, c.s->refreshTimer);
  EXPECT_EQ(0u, c.s->expiryTimer);
  // 200 steps of 500 ms are 100 seconds, more than three grants of 30, so a timer left running
  // would fire within this time.
  for (int ms = 0; ms < 100000; ms += 500) {
    clock.Advance(500);
    main.Tick();
  }
  EXPECT_TRUE(Quiet()) << "nothing is sent after the end";
  EXPECT_EQ(1, Events("QOROnSIPSubscribeFinalized"));
  EXPECT_EQ(3, c.h->msg.cseq);
  // The container is detached first, so destroying the transaction has no script to report to
  // through the account.
  acc_->root->settings.container.reset();
  SIPDestroyTransaction(c.h);
}

// A subscription already terminated when its 200 arrives: the end is
// reported and no refresh is armed.
TEST_F(SubscribeAgentTest, TerminatedSubscriptionEndsAtIts200WithoutRefresh) {
  bool sent = false;
  ClientSubscription c = StartClientSubscription(acc_->root, "presence", 60, &sent);
  ASSERT_TRUE(sent);
  const std::string request = Receive();
  ASSERT_FALSE(request.empty());
  // The state changes after the SUBSCRIBE has left and before its answer arrives. The order
  // matters: the 200 then meets a subscription that is already terminated.
  SIPSubscriptionSetState(c.s, 4, nullptr, "deactivated");
  Send(Ok(request, "Expires: 30\r\n"));
  ASSERT_TRUE(WaitFor([&] { return Events("QOROnSIPSubscribeFinalized") == 1; }));
  ASSERT_TRUE(WaitFor([&] { return SIPIsTransactionCompleted(c.h); }));
  EXPECT_FALSE(SIPSubscriptionIsListed(c.s));
  // The 200 granted 30 seconds, which would normally arm a refresh at 25. The terminated state
  // takes precedence over the grant.
  EXPECT_EQ(0u, c.s->refreshTimer);
  acc_->root->settings.container.reset();
  SIPDestroyTransaction(c.h);
}

}  // namespace subscribe_test
