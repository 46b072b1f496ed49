// Listener and dispatch over real loopback sockets, TCP framing, the
// destination table, send macros, the lossy test mode and the connection list.
#include <gtest/gtest.h>
#include <plat/testing/clock.h>

#include <atomic>
#include <memory>
#include <vector>

#include "sip/sip_builder.h"
#include "sip/sip_parser.h"
#include "peer_messages.h"
#include "transport_fixture.h"

using namespace siptransport;

namespace transport_test {

// Drives a SIP listener over real loopback sockets and checks what comes back on the wire, in the
// log and in the dispatch handlers. Tests on the TransportTest fixture start the socket window
// once, install handlers that record into g_seen, then let a UdpPeer or TcpPeer talk to a
// LoopbackAccount. Handlers run while the test thread goes on, so tests poll with WaitFor before
// they read the records. The plain TEST cases bypass the window and call the stream readers
// directly on a connected socket pair, which lets them choose buffer sizes and use a virtual
// clock.
[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new sipagent::LockOrderEnvironment());

// Record of handler calls, shared between the threads that dispatch and the test thread. The three
// vectors run in parallel: Add appends to each under one lock, so index i describes the same call
// in what, status and bodies. Tests wait on Size before they index the vectors directly, without
// the lock.
struct Seen {
  std::mutex mu;
  std::vector<std::string> what;
  std::vector<int> status;
  std::vector<std::string> bodies;
  void Add(const std::string& w, int s = 0, const std::string& body = "") {
    std::lock_guard<std::mutex> g(mu);
    what.push_back(w);
    status.push_back(s);
    bodies.push_back(body);
  }
  size_t Size() {
    std::lock_guard<std::mutex> g(mu);
    return what.size();
  }
  void Clear() {
    std::lock_guard<std::mutex> g(mu);
    what.clear();
    status.clear();
    bodies.clear();
  }
};
Seen g_seen;

// Joins the captured lines under the capture's own mutex, because other threads may still be
// logging while a failure message is built.
std::string Dump(sipagent::LogCapture& log) {
  std::lock_guard<std::mutex> g(log.mu);
  std::string out;
  for (const std::string& l : log.lines) out += l + "\n";
  return out;
}

// The socket window lives for the whole suite, while the records, the drop counters and the
// dispatch table are renewed for each test. A test therefore may count from zero but must close
// its own connections, which LoopbackAccount does in its destructor.
class TransportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { StartTransport(); }
  static void TearDownTestSuite() { SIPStopSocketWindow(); }
  void SetUp() override {
    g_seen.Clear();
    // The lossy mode counts messages per Call-ID, so counts left by an earlier test would shift
    // which messages are dropped.
    SIPResetDropTestCounters();
    SIPDispatchTable& d = SIPGetDispatchTable();
    // Starting from a default table clears every handler first, so only the four assigned below
    // differ from the default. The reference matters: a copy would leave the real table unchanged.
    d = SIPDispatchTable();
    // Only this handler records the body, and tests use it to tell which request arrived and
    // whether its bytes are complete.
    d.options = [](const SIPHandle& r) { g_seen.Add("OPTIONS", 0, r->body); };
    d.invite1xx = [](int s, const SIPHandle&, const SIPHandle&) { g_seen.Add("1xx", s); };
    d.failure = [](int s, const SIPHandle&, const SIPHandle&) { g_seen.Add("failure", s); };
    d.invite200 = [](int s, const SIPHandle&, const SIPHandle&) { g_seen.Add("200", s); };
  }
  void TearDown() override { SIPGetDispatchTable() = SIPDispatchTable(); }
};

// Each method gets its own Call-ID, so the four requests are separate to the listener. The checks
// with rfind(text, 0) are prefix tests: they accept a match at position 0 only. The CSeq check
// ties each answer to its request, so a late answer to the previous method would fail.
TEST_F(TransportTest, UnsupportedMethodsAnswered405WithAllow) {
  UdpPeer peer;
  LoopbackAccount acc(1, peer.port);
  for (const char* m : {"MESSAGE", "INFO", "PRACK", "REGISTER"}) {
    peer.SendTo(acc.port, Request(m, peer.port, std::string("c-") + m));
    std::string answer = peer.Receive();
    EXPECT_EQ(0u, answer.rfind("SIP/2.0 405 ", 0)) << m << ": " << answer;
    EXPECT_NE(std::string::npos, answer.find("\r\nAllow: ")) << m;
    EXPECT_NE(std::string::npos, answer.find("CSeq: 1 " + std::string(m))) << m;
  }
}

// A request the parser refuses for a field out of range is answered 400 from
// what it had, and no answer of the listener becomes the text the account's
// timers resend (its REGISTER).
TEST_F(TransportTest, MalformedRequestsAnswered400AndAnswersKeepTheAccountResend) {
  UdpPeer peer;
  LoopbackAccount acc(1, peer.port);
  // A recognisable text placed where the account keeps its resend copy. If an answer were stored
  // there, the comparison after each request would show it.
  const std::string resend = "REGISTER sip:127.0.0.1 SIP/2.0\r\n";
  acc.root->retransmission = resend;
  // The searched text must occur in the request: if find returned npos, replace would throw
  // std::out_of_range instead of sending an unchanged request.
  auto replace = [](std::string m, const std::string& from, const std::string& to) {
    return m.replace(m.find(from), from.size(), to);
  };
  // The cseq field is the value the answer must echo, and shows how much was parsed before the
  // refusal. 2147483648 is one above the largest signed 32-bit number and comes back as 0 with the
  // method kept. A method mismatch is echoed as it was sent, 7 INVITE. A bad Content-Length of
  // 4294967296, which is 2^32, leaves 1 OPTIONS intact.
  struct Case {
    const char* name;
    std::string request;
    const char* cseq;
  };
  const Case cases[] = {
      {"CSeq number of 2^31", replace(Request("OPTIONS", peer.port, "b1"), "CSeq: 1 ", "CSeq: 2147483648 "),
       "0 OPTIONS"},
      {"CSeq method of another request", replace(Request("OPTIONS", peer.port, "b2"), "CSeq: 1 OPTIONS", "CSeq: 7 INVITE"),
       "7 INVITE"},
      {"Content-Length beyond 32 bits", replace(Request("OPTIONS", peer.port, "b3"), "Content-Length: 0", "Content-Length: 4294967296"),
       "1 OPTIONS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer.SendTo(acc.port, c.request);
    const std::string answer = peer.Receive();
    EXPECT_EQ(0u, answer.rfind("SIP/2.0 400 Bad Request\r\n", 0)) << answer;
    EXPECT_EQ(c.cseq, sippeermessages::Header(answer, "CSeq")) << answer;
    EXPECT_EQ(sippeermessages::Header(c.request, "Call-ID"), sippeermessages::Header(answer, "Call-ID"));
    EXPECT_EQ(resend, acc.root->retransmission);
  }
  // The 405 path builds its answer separately from the 400 cases above, so it is checked for the
  // same effect on the resend text.
  peer.SendTo(acc.port, Request("MESSAGE", peer.port, "b4"));
  EXPECT_EQ(0u, peer.Receive().rfind("SIP/2.0 405 ", 0));
  EXPECT_EQ(resend, acc.root->retransmission);
}

TEST_F(TransportTest, OtherVersionTextAnswered505AndSip3Ignored) {
  // The short time-out is for the SIP/3.0 request, where Receive has to run out to show that no
  // answer was sent.
  UdpPeer peer(300);
  LoopbackAccount acc(1, peer.port);
  peer.SendTo(acc.port, Request("MESSAGE", peer.port, "c505", " extra SIP/2.0"));
  std::string answer = peer.Receive();
  EXPECT_EQ(0u, answer.rfind("SIP/2.0 505 ", 0)) << answer;
  // The capture starts after the 505 exchange, so the count of one parse error belongs to the
  // SIP/3.0 request alone.
  sipagent::LogCapture log;
  peer.SendTo(acc.port, Request("MESSAGE", peer.port, "c3", " SIP/3.0"));
  EXPECT_EQ("", peer.Receive());
  EXPECT_TRUE(WaitFor([&] { return log.Count("Error Parsing QORSIP Message") == 1; }));
}

TEST_F(TransportTest, EmptyDatagramDispatchesNothing) {
  UdpPeer peer;
  LoopbackAccount acc(1, peer.port);
  sipagent::LogCapture log;
  // Four bytes of line ends and no start line. The datagram is logged as received and then fails
  // to parse, so no handler may run.
  peer.SendTo(acc.port, "\r\n\r\n");
  ASSERT_TRUE(WaitFor([&] { return log.Count("Error Parsing QORSIP Message") == 1; }));
  EXPECT_EQ(1, log.Count("Receiving SIP: "));
  EXPECT_EQ(0u, g_seen.Size());
}

TEST_F(TransportTest, IcmpUnreachableKeepsTheAccountSocket) {
  UdpPeer peer;
  int deadPort;
  {
    // Binding and closing a socket yields a port number that was free a moment ago and now has no
    // receiver, which is what provokes the unreachable report.
    UdpPeer gone;
    deadPort = gone.port;
  }
  LoopbackAccount acc(1, deadPort);
  SIPHandle t = SIPNewTransactionBasedOn(acc.root, SIPHandle(), SIPHandle());
  SIPPushTransaction(t, SIPHandle(), SIPHandle(), 14);
  SIPParseNameAddrHeader(&t->msg.to, "sip:bob@127.0.0.1");
  t->msg.cseq = 1;
  // Outbound 2 sends the request to transport.server, as the destination table test also shows, so
  // the closed port goes into that text instead of the To address.
  SIPCopy(acc.root->transport.server, "127.0.0.1:" + std::to_string(deadPort));
  acc.root->settings.Outbound = 2;
  ASSERT_TRUE(SIPPrepareRequestBuffer("OPTIONS", "", "", t));
  sipagent::LogCapture log;
  // Sending a UDP datagram succeeds even when nobody listens. The error is reported on the sending
  // socket afterwards, hence the wait for the log line that says the socket was kept.
  EXPECT_EQ(1, SendSIPMessage(t, 0, nullptr));
  ASSERT_TRUE(WaitFor([&] { return log.Count("socket kept") == 1; }));
  // The same handle must still be registered and open. The request sent next proves more than the
  // flag does: the socket can still receive after the error.
  EXPECT_EQ(acc.socket, SIPGetConnectionSocket(false, acc.root));
  EXPECT_FALSE(acc.socket->IsClosed());
  // The same socket still receives.
  peer.SendTo(acc.port, Request("OPTIONS", peer.port, "after"));
  EXPECT_TRUE(WaitFor([] { return g_seen.Size() == 1; }));
}

// A client INVITE sent to the peer; the peer's answers are built from it.
std::string AnswerTo(const std::string& request, const std::string& statusLine) {
  // Keeps the headers an answer must share with its request, in their order, and drops the others.
  // A tag is appended to To, as the answering side of a dialog does, and the body is left out, so
  // Content-Length is 0.
  std::string out = statusLine + "\r\n";
  size_t p = 0;
  // p stands on the line end before the header being read, so the request line is skipped on the
  // first pass. The header runs from p + 2 to e. Two line ends in a row give e == p + 2, which is
  // the blank line that ends the headers.
  while ((p = request.find("\r\n", p)) != std::string::npos) {
    size_t e = request.find("\r\n", p + 2);
    if (e == std::string::npos || e == p + 2) break;
    std::string line = request.substr(p + 2, e - p - 2);
    for (const char* h : {"Via:", "From:", "To:", "Call-ID:", "CSeq:"})
      if (line.rfind(h, 0) == 0) out += (std::string(h) == "To:" ? line + ";tag=tt" : line) + "\r\n";
    p = e;
  }
  return out + "Content-Length: 0\r\n\r\n";
}

TEST_F(TransportTest, AnswersReachTheirTypesHandler) {
  UdpPeer peer;
  LoopbackAccount acc(1, peer.port);
  SIPHandle t = SIPNewTransactionBasedOn(acc.root, SIPHandle(), SIPHandle());
  SIPPushTransaction(t, SIPHandle(), SIPHandle(), 4);
  SIPParseNameAddrHeader(&t->msg.to, "sip:bob@127.0.0.1:" + std::to_string(peer.port));
  t->msg.cseq = 1;
  ASSERT_TRUE(SIPPrepareRequestBuffer("INVITE", "", "", t));
  // The transaction starts in the calling state, so the later checks for kSIPProceeding show that
  // the answers moved it.
  ASSERT_TRUE(SIPSetTransactionState(t, kSIPCalling));
  ASSERT_EQ(1, SendSIPMessage(t, 0, nullptr));
  std::string invite = peer.Receive();
  ASSERT_EQ(0u, invite.rfind("INVITE ", 0)) << invite;
  // The sent text and the stored copy differ on purpose. The wire carries the real listener port,
  // while the retransmission text keeps %listener_port% so that a resend can be filled with the
  // values of that moment.
  EXPECT_NE(std::string::npos, invite.find("127.0.0.1:" + std::to_string(acc.port))) << "macros filled";
  EXPECT_NE(std::string::npos, t->retransmission.find("%listener_port%")) << "copy keeps the macros";

  peer.SendTo(acc.port, AnswerTo(invite, "SIP/2.0 181 Call Is Being Forwarded"));
  ASSERT_TRUE(WaitFor([] { return g_seen.Size() == 1; }));
  // The handler sees 181 as 183.
  EXPECT_EQ(183, g_seen.status[0]);
  EXPECT_EQ(kSIPProceeding, t->state);
  peer.SendTo(acc.port, AnswerTo(invite, "SIP/2.0 100 Trying"));
  ASSERT_TRUE(WaitFor([] { return g_seen.Size() == 2; }));
  // 100 is passed on unchanged, and coming after the 181 it does not move the transaction back
  // from proceeding.
  EXPECT_EQ(100, g_seen.status[1]);
  EXPECT_EQ(kSIPProceeding, t->state);
  peer.SendTo(acc.port, AnswerTo(invite, "SIP/2.0 204 No Content"));
  ASSERT_TRUE(WaitFor([] { return g_seen.Size() == 3; }));
  // Only a plain 200 counts as success here: a 204 goes to the failure handler with its own status
  // code.
  EXPECT_EQ("failure", g_seen.what[2]);
  EXPECT_EQ(204, g_seen.status[2]);
}

TEST_F(TransportTest, LossyModeDropsFirstAndThirdOfFive) {
  UdpPeer peer;
  LoopbackAccount acc(1, peer.port, "alice", 2);
  sipagent::LogCapture log;
  // The six requests share one Call-ID and so one counter, and their bodies "0" to "5" name them.
  // Messages 0 and 2 are dropped, 1, 3 and 4 are dispatched, and 5 is dropped as the first of the
  // next five.
  for (int i = 0; i < 6; ++i) {
    peer.SendTo(acc.port, Request("OPTIONS", peer.port, "lossy", " SIP/2.0", std::to_string(i)));
    // The log line appears for dropped messages too, so waiting for it sends the requests strictly
    // one after another and keeps the counting order fixed.
    ASSERT_TRUE(WaitFor([&] { return log.Count("Received SIP: ") == i + 1; }));
  }
  ASSERT_TRUE(WaitFor([] { return g_seen.Size() == 3; }));
  // Size has already reached three, so this pause gives a wrongly dispatched sixth message time to
  // show up before the exact count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(3u, g_seen.Size());
  // Bodies of the dispatched ones: the 2nd, 4th and 5th.
  std::vector<std::string> got = g_seen.bodies;
  EXPECT_EQ((std::vector<std::string>{"1", "3", "4"}), got);
  // Without a Call-ID there is no counter: dispatched.
  std::string noId = Request("OPTIONS", peer.port, "x");
  noId.erase(noId.find("Call-ID: x\r\n"), strlen("Call-ID: x\r\n"));
  peer.SendTo(acc.port, noId);
  EXPECT_TRUE(WaitFor([] { return g_seen.Size() == 4; })) << Dump(log);
}

// TCP: a peer that sends one byte at a time.
struct TcpPeer {
  SOCKET s;
  explicit TcpPeer(int port) {
    s = ws::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    int one = 1;
    // Without TCP_NODELAY the stack may gather the single bytes into larger segments, and the
    // reader would no longer meet messages cut at arbitrary places.
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    sockaddr_in a = Loopback(port);
    EXPECT_EQ(0, connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a));
    SetSocketTimeOut(s, 3000);
  }
  ~TcpPeer() { closesocket(s); }
  void Bytes(const std::string& text) {
    for (char c : text) {
      ASSERT_EQ(1, send(s, &c, 1, 0));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  // recv returns 0 only when the other side has closed the connection in an orderly way. A
  // time-out after three seconds or a reset returns -1, so both count as not closed.
  bool Closed() {
    char c;
    return recv(s, &c, 1, 0) == 0;
  }
};

TEST_F(TransportTest, TcpFramingOfSingleBytes) {
  sipagent::LogCapture all;
  // Transport 2 makes the account listen for TCP. The proxy port 1 is just a number here, since
  // the peer connects to the account and not the reverse.
  LoopbackAccount acc(2, 1);
  ASSERT_TRUE(SIPGetConnectionSocket(true, acc.root)) << "listening socket has mask 41";
  TcpPeer peer(acc.port);
  // One entry is the account's listening socket and the second is the accepted connection. Waiting
  // for both ensures the stream is registered before bytes are sent and before it is looked up.
  ASSERT_TRUE(WaitFor([&] { return SIPConnectionCount() >= 2; }));
  peer.Bytes(Request("OPTIONS", 5060, "t0"));
  ASSERT_TRUE(WaitFor([] { return g_seen.Size() == 1; })) << Dump(all);
  EXPECT_EQ("", g_seen.bodies[0]);
  // A second message on the same connection shows that the reader stopped exactly at the end of
  // the first. Its ten body bytes must be counted from Content-Length, since nothing else marks
  // their end.
  peer.Bytes(Request("OPTIONS", 5060, "t10", " SIP/2.0", "0123456789"));
  ASSERT_TRUE(WaitFor([] { return g_seen.Size() == 2; }));
  EXPECT_EQ("0123456789", g_seen.bodies[1]);
  // A lone CR LF is a keep-alive answer.
  SIPSocketHandle stream = SIPGetConnectionSocket(false, acc.root);
  ASSERT_TRUE(stream);
  // Zeroing the tick makes the update visible: any later nonzero value must come from the
  // keep-alive, which must not reach a handler either.
  stream->LastReceiveTick = 0;
  sipagent::LogCapture log;
  peer.Bytes("\r\n");
  ASSERT_TRUE(WaitFor([&] { return log.Count("Received PONG") == 1; }));
  EXPECT_NE(0u, stream->LastReceiveTick.load());
  EXPECT_EQ(2u, g_seen.Size());
}

TEST_F(TransportTest, TcpOverlongHeaderAndHugeContentLengthClose) {
  LoopbackAccount acc(2, 1);
  {
    TcpPeer peer(acc.port);
    sipagent::LogCapture log;
    // The header never ends: there is no blank line after the 20,000 fill bytes. The reader has to
    // give up when its buffer is full, since waiting for the end would last as long as the peer
    // stays connected.
    std::string big = "OPTIONS sip:alice@127.0.0.1 SIP/2.0\r\nX-Fill: " + std::string(20000, 'a');
    send(peer.s, big.data(), static_cast<int>(big.size()), 0);
    EXPECT_TRUE(WaitFor([&] { return log.Count("connection closed") == 1; }));
    EXPECT_TRUE(peer.Closed());
  }
  {
    TcpPeer peer(acc.port);
    sipagent::LogCapture log;
    std::string msg = Request("OPTIONS", 5060, "huge");
    // The length is a valid 32-bit number, so the refusal comes from its size and not from the
    // number parser. The peer sends no body, so the connection must be closed on the announcement
    // alone.
    msg.replace(msg.find("Content-Length: 0"), strlen("Content-Length: 0"), "Content-Length: 1000000000");
    send(peer.s, msg.data(), static_cast<int>(msg.size()), 0);
    EXPECT_TRUE(WaitFor([&] { return log.Count("connection closed") == 1; }));
    EXPECT_TRUE(peer.Closed());
  }
  EXPECT_EQ(0u, g_seen.Size());
}

TEST_F(TransportTest, DestinationTable) {
  UdpPeer peer;
  LoopbackAccount acc(1, 7000);
  // Formats the computed target as host:port, so each row of the table below is one text
  // comparison.
  auto dest = [&](const SIPHandle& t) {
    DWORD a;
    int p;
    std::string host;
    EXPECT_TRUE(SIPComputeDestination(t, &a, &p, &host));
    return host + ":" + std::to_string(p);
  };
  // Builds a response whose top Via comes from a short notation. Everything before the first
  // semicolon is the sent-by text, and received= and rport= are optional. The offsets 9 and 6 are
  // the lengths of those two names. The values go straight into the Via entry, so the header
  // parser plays no part in this table.
  auto response = [&](const char* via) {
    SIPHandle t = SIPNewTransactionBasedOn(acc.root, SIPHandle(), SIPHandle());
    t->messageKind = 1;
    t->msg.via[0].used = 1;
    SIPViaEntry& v = t->msg.via[0];
    std::string text = via;
    size_t semi = text.find(';');
    SIPCopy(v.sentBy, text.substr(0, semi));
    if (text.find("received=") != std::string::npos) {
      size_t r = text.find("received=") + 9;
      SIPCopy(v.received, text.substr(r, text.find(';', r) - r));
    }
    if (text.find("rport=") != std::string::npos) v.rport = atoi(text.c_str() + text.find("rport=") + 6);
    return t;
  };
  // The received address replaces the sent-by host. The port is taken from rport if given, else
  // from sent-by, else it is 5060. So host.example:5070 with rport=5099 goes to 5099, and without
  // rport to 5070. With neither parameter, sent-by is used as it stands.
  EXPECT_EQ("127.0.0.2:5060", dest(response("host.example;received=127.0.0.2;")));
  EXPECT_EQ("127.0.0.2:5099", dest(response("host.example:5070;received=127.0.0.2;rport=5099;")));
  EXPECT_EQ("127.0.0.2:5070", dest(response("host.example:5070;received=127.0.0.2;")));
  EXPECT_EQ("127.0.0.3:5080", dest(response("127.0.0.3:5080;")));

  // A null route leaves the request without a Route entry. Method, version and URI are set by hand
  // because no request text is parsed here.
  auto request = [&](const char* method, const char* uri, const char* route) {
    SIPHandle t = SIPNewTransactionBasedOn(acc.root, SIPHandle(), SIPHandle());
    t->messageKind = 0;
    SIPCopy(t->msg.method, method);
    SIPCopy(t->msg.version, "SIP/2.0");
    SIPParseNameAddr(&t->msg.requestUri, uri);
    if (route) {
      t->msg.routes[0].used = 1;
      SIPParseNameAddr(&t->msg.routes[0].uri, route);
    }
    return t;
  };
  // Server, request URI and route have different last digits, 9, 4 and 5, so the result names its
  // source. Port 7000 is the account's proxy port and stands in wherever the chosen address
  // carries none.
  SIPCopy(acc.root->transport.server, "127.0.0.9");
  EXPECT_EQ("127.0.0.4:7000", dest(request("INVITE", "sip:bob@127.0.0.4", nullptr)));
  // A route is followed only when it has the lr parameter. Without it, the next row falls back to
  // the request URI, and CANCEL goes to its URI even when an lr route is present.
  EXPECT_EQ("127.0.0.5:5070", dest(request("INVITE", "sip:bob@127.0.0.4", "<sip:127.0.0.5:5070;lr>")));
  EXPECT_EQ("127.0.0.4:7000", dest(request("INVITE", "sip:bob@127.0.0.4", "<sip:127.0.0.5:5070>")));
  EXPECT_EQ("127.0.0.4:5062", dest(request("CANCEL", "sip:bob@127.0.0.4:5062", "<sip:127.0.0.5;lr>")));
  acc.root->settings.RouteOptions = 1;
  // With RouteOptions 1 a BYE goes to the server despite its lr route, while an OPTIONS still
  // follows the route. The pair shows that the setting depends on the method.
  EXPECT_EQ("127.0.0.9:7000", dest(request("BYE", "sip:bob@127.0.0.4", "<sip:127.0.0.5;lr>")));
  EXPECT_EQ("127.0.0.5:7000", dest(request("OPTIONS", "sip:bob@127.0.0.4", "<sip:127.0.0.5;lr>")));
  acc.root->settings.Outbound = 2;
  // Outbound 2 prefers the server to the request URI. With Outbound 0 and no route there is no
  // destination at all, and the function reports that by returning false.
  EXPECT_EQ("127.0.0.9:7000", dest(request("INVITE", "sip:bob@127.0.0.4", nullptr)));
  acc.root->settings.Outbound = 0;
  DWORD a;
  int p;
  EXPECT_FALSE(SIPComputeDestination(request("INVITE", "sip:bob@127.0.0.4", nullptr), &a, &p));
}

TEST_F(TransportTest, TwoAccountsOnOneProxyNeverShare) {
  UdpPeer proxy;
  LoopbackAccount alice(1, proxy.port, "alice");
  LoopbackAccount bob(1, proxy.port, "bob");
  // Both sockets have the same remote address and port, so only the root passed to the lookup can
  // tell them apart. A lookup by address alone could send one account's traffic through the
  // other's socket.
  EXPECT_EQ(alice.socket, SIPFindConnectionSocket(htonl(INADDR_LOOPBACK), proxy.port, alice.root));
  EXPECT_EQ(bob.socket, SIPFindConnectionSocket(htonl(INADDR_LOOPBACK), proxy.port, bob.root));
  // The user part is matched without regard to case.
  EXPECT_EQ(alice.root, SIPFindConnectionTransaction("ALICE@127.0.0.1"));
  EXPECT_FALSE(SIPFindConnectionTransaction(""));
}

TEST_F(TransportTest, AcceptedConnectionBelongsToTheRoot) {
  LoopbackAccount acc(2, 1);
  TcpPeer peer(acc.port);
  ASSERT_TRUE(WaitFor([&] { return SIPConnectionCount() >= 2; }));
  SIPSocketHandle stream = SIPGetConnectionSocket(false, acc.root);
  ASSERT_TRUE(stream) << "accepted connection with mask 33 owned by the root";
  // The root also owns the listening socket, so the lookup with false must return the accepted
  // stream and not that one.
  EXPECT_NE(stream, acc.socket);
  // Closed through the list: its last release does not close it again.
  EXPECT_TRUE(SIPCloseSocketConnections(stream));
  // The test still holds a handle, so the object outlives its removal from the list and its closed
  // state can be checked.
  EXPECT_TRUE(stream->IsClosed());
  EXPECT_TRUE(peer.Closed());
}

TEST_F(TransportTest, UpdateConnectionOnlyForRegisteredIdleRoots) {
  UdpPeer proxy;
  LoopbackAccount acc(1, proxy.port);
  auto container = std::make_shared<sipagent::FakeContainer>();
  acc.root->settings.container = container;
  acc.root->userHandled = 1;
  // The conditions are met one at a time, and each refusal has a single cause left to explain it:
  // a child transaction, then no registration, then an unchanged address, then a registration
  // under way.
  SIPHandle child = SIPNewTransactionBasedOn(acc.root, SIPHandle(), SIPHandle());
  EXPECT_FALSE(SIPUpdateConnection(child));
  EXPECT_FALSE(SIPUpdateConnection(acc.root)) << "not registered";
  acc.root->transport.statusBits = 2;
  EXPECT_FALSE(SIPUpdateConnection(acc.root)) << "address unchanged";
  // Port 1 differs from the port the socket is really bound to, which makes the stored address out
  // of date and lets the update go past the address check.
  acc.root->transport.listenerPort = 1;
  acc.root->state = kSIPProceeding;
  EXPECT_FALSE(SIPUpdateConnection(acc.root)) << "registration in progress";
  acc.root->state = kSIPCompleted;
  EXPECT_TRUE(SIPUpdateConnection(acc.root));
  // The update writes the socket's real port back to both the listener port and the contact port,
  // then tells the container through a notification.
  EXPECT_EQ(acc.port, acc.root->transport.listenerPort);
  EXPECT_EQ(acc.port, acc.root->settings.contactPort);
  bool told = false;
  for (const std::string& n : container->Names()) told |= n.find("QOROnSIPConnectionParametersChanged") != std::string::npos;
  EXPECT_TRUE(told);
  acc.root->settings.container.reset();
}

// A peer that sends a header and only part of the body it announces, then
// stops: the reader gives up after the body wait (on the virtual clock) and
// closes the connection instead of holding its thread.
TEST(TcpBodyWait, PeerThatStopsAfterTheHeaderIsCutOff) {
  WSADATA d;
  ws::WSAStartup(0x0202, &d);
  // Sleeps advance this clock instead of taking real time, so the body wait passes quickly and can
  // be measured with GetTickCount.
  plat::testing::VirtualClock clock(1000);
  clock.set_sleep_advances(true);
  SOCKET listener = ws::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in any = Loopback(0);
  ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any));
  ASSERT_EQ(0, listen(listener, 1));
  sockaddr_in to = Loopback(LocalPort(listener));
  SOCKET peer = ws::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  // connect completes once the connection is in the listen queue, before accept is called, so one
  // thread can play both ends.
  ASSERT_EQ(0, connect(peer, reinterpret_cast<sockaddr*>(&to), sizeof to));
  SOCKET server = accept(listener, nullptr, nullptr);
  ASSERT_NE(INVALID_SOCKET, server);
  u_long nonBlocking = 1;
  ioctlsocket(server, FIONBIO, &nonBlocking);  // as the socket window sets it

  const std::string whole = Request("OPTIONS", 5060, "stops", " SIP/2.0", "0123456789");
  const std::string sent = whole.substr(0, whole.size() - 4);  // six of ten body bytes
  ASSERT_EQ(static_cast<int>(sent.size()), send(peer, sent.data(), static_cast<int>(sent.size()), 0));
  // The SIPSOCKET takes over the accepted socket, so the test closes only the peer and the
  // listener itself.
  auto sock = std::make_shared<SIPSOCKET>(server);
  sipagent::LogCapture log;
  std::vector<char> buffer(kSIPReceiveBuffer);
  // Starts at -1 so that the later check for 0 proves the reader set it on failure.
  int length = -1;
  const DWORD before = GetTickCount();
  EXPECT_EQ(65535, SIPReadStreamMessage(buffer.data(), static_cast<int>(buffer.size()), &length, sock));
  const DWORD waited = GetTickCount() - before;
  // The lower bound shows that the reader gave the peer the full wait, and the upper bound allows
  // 100 ms for its last polling step.
  EXPECT_GE(waited, kSIPStreamBodyWaitMs);
  EXPECT_LT(waited, kSIPStreamBodyWaitMs + 100);
  EXPECT_EQ(0, length);
  // An empty buffer and a length of 0 mean the caller gets nothing of the incomplete message,
  // although its header had arrived in full.
  EXPECT_EQ(0, buffer[0]);
  EXPECT_EQ(1, log.Count("Body of 10 bytes incomplete")) << Dump(log);
  EXPECT_TRUE(sock->IsClosed());
  SetSocketTimeOut(peer, 2000);
  char c;
  EXPECT_EQ(0, recv(peer, &c, 1, 0));  // the peer sees the connection closed
  closesocket(peer);
  closesocket(listener);
}

// The same message sent whole is read whole, its body included.
TEST(TcpBodyWait, BodyThatArrivesIsRead) {
  WSADATA d;
  ws::WSAStartup(0x0202, &d);
  plat::testing::VirtualClock clock(1000);
  clock.set_sleep_advances(true);
  SOCKET listener = ws::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in any = Loopback(0);
  ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any));
  ASSERT_EQ(0, listen(listener, 1));
  sockaddr_in to = Loopback(LocalPort(listener));
  SOCKET peer = ws::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_EQ(0, connect(peer, reinterpret_cast<sockaddr*>(&to), sizeof to));
  SOCKET server = accept(listener, nullptr, nullptr);
  ASSERT_NE(INVALID_SOCKET, server);
  u_long nonBlocking = 1;
  ioctlsocket(server, FIONBIO, &nonBlocking);
  const std::string whole = Request("OPTIONS", 5060, "whole", " SIP/2.0", "0123456789");
  ASSERT_EQ(static_cast<int>(whole.size()), send(peer, whole.data(), static_cast<int>(whole.size()), 0));
  auto sock = std::make_shared<SIPSOCKET>(server);
  std::vector<char> buffer(kSIPReceiveBuffer);
  int length = 0;
  EXPECT_EQ(0, SIPReadStreamMessage(buffer.data(), static_cast<int>(buffer.size()), &length, sock));
  // Comparing by length and content shows that the reader takes neither fewer nor more bytes than
  // the header and its ten body bytes. The connection must stay open for a next message.
  EXPECT_EQ(whole, std::string(buffer.data(), static_cast<size_t>(length)));
  EXPECT_FALSE(sock->IsClosed());
  sock.reset();
  closesocket(peer);
  closesocket(listener);
}

// A stream socket pair on loopback: the peer's end and our accepted end,
// non-blocking as the socket window sets it.
struct StreamPair {
  // server is handed to a SIPSOCKET by the test that uses the pair, so the destructor closes only
  // the other two. Closing it here as well would close a handle twice.
  SOCKET listener = INVALID_SOCKET, peer = INVALID_SOCKET, server = INVALID_SOCKET;
  StreamPair() {
    WSADATA d;
    ws::WSAStartup(0x0202, &d);
    listener = ws::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in any = Loopback(0);
    EXPECT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any));
    EXPECT_EQ(0, listen(listener, 1));
    sockaddr_in to = Loopback(LocalPort(listener));
    peer = ws::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    EXPECT_EQ(0, connect(peer, reinterpret_cast<sockaddr*>(&to), sizeof to));
    server = accept(listener, nullptr, nullptr);
    EXPECT_NE(INVALID_SOCKET, server);
    u_long nonBlocking = 1;
    ioctlsocket(server, FIONBIO, &nonBlocking);
  }
  ~StreamPair() {
    closesocket(peer);
    closesocket(listener);
  }
  void Send(const std::string& bytes) {
    size_t sent = 0;
    // send may accept only part of a long text, so the loop goes on from the first byte not yet
    // taken. The ASSERT leaves only this function, which is why the caller wraps the call in
    // ASSERT_NO_FATAL_FAILURE.
    while (sent < bytes.size()) {
      int n = send(peer, bytes.data() + sent, static_cast<int>(bytes.size() - sent), 0);
      ASSERT_GT(n, 0);
      sent += static_cast<size_t>(n);
    }
  }
};

// An OPTIONS request of exactly size bytes (its body fills it up).
std::string RequestOfSize(const std::string& callId, size_t size) {
  const size_t bare = Request("OPTIONS", 5060, callId).size();
  // size must be at least the length of the request without a body, or the subtraction wraps. The
  // first guess can be too long because Content-Length gains digits. For m0 and 1,000 bytes the
  // bare request has 225, so n is 775. The three-digit length makes 1,002 bytes, and the loop cuts
  // the body to 773.
  size_t n = size - bare;
  std::string m = Request("OPTIONS", 5060, callId, " SIP/2.0", std::string(n, 'x'));
  while (m.size() > size) m = Request("OPTIONS", 5060, callId, " SIP/2.0", std::string(--n, 'x'));
  EXPECT_EQ(size, m.size());
  return m;
}

// Every read on a stream connection stays inside the buffers its caller
// gives. A 9,000-byte stream through 1,024-byte buffers: messages that fit
// are read whole, one by one; a message larger than the buffer (below or
// above the listener's own 8,193 bytes) is refused and the connection
// closed. Each stream is read once into buffers of the exact size (seen by
// AddressSanitizer) and once into buffers with a guard behind them that must
// stay untouched.
TEST(TcpBoundedRead, NineThousandByteStreamThroughKilobyteBuffers) {
  constexpr int kCapacity = 1024;
  constexpr size_t kGuard = 256;
  SIPHandle account = MakeAccount("alice", "127.0.0.1", "Alice", 2);
  struct Case {
    const char* name;
    std::vector<size_t> sizes;  // the messages of the stream, 9,000 bytes in all
    size_t whole;               // messages read whole before the refusal (all: no refusal)
  };
  const Case cases[] = {
      {"nine messages that fit", {1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000}, 9},
      {"one that fits, then one of 3,000 bytes", {1000, 3000, 1000, 1000, 1000, 1000, 1000}, 1},
      {"one message of 9,000 bytes", {9000}, 0},
  };
  for (const Case& c : cases) {
    std::vector<std::string> messages;
    std::string stream;
    for (size_t size : c.sizes) {
      messages.push_back(RequestOfSize("m" + std::to_string(messages.size()), size));
      stream += messages.back();
    }
    ASSERT_EQ(9000u, stream.size()) << c.name;
    // A fresh connection is needed for each pass, since a refusal closes it and leaves the rest of
    // the stream unread.
    for (bool guarded : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (guarded ? ", guarded buffers" : ", exact buffers"));
      StreamPair pair;
      auto sock = std::make_shared<SIPSOCKET>(pair.server);
      ASSERT_NO_FATAL_FAILURE(pair.Send(stream));
      const size_t length = kCapacity + (guarded ? kGuard : 0);
      // Runs one read beyond the messages expected whole, so the refusal itself is seen. When all
      // fit, the second condition stops the loop before a read with no message left: nine reads in
      // the first case.
      for (size_t i = 0; i <= c.whole && i < messages.size(); ++i) {
        // The filler makes any write past the stated capacity visible. The reader is told 1,024 in
        // both passes, even when 256 guard bytes follow.
        std::vector<char> head(length, '\x5a'), body(length, '\x5a');
        sockaddr_in from{};
        const int r = SIPReceiveMessage(&from, head.data(), kCapacity, body.data(), kCapacity, 10, account, sock);
        if (guarded) {
          EXPECT_EQ(std::string(kGuard, '\x5a'), std::string(head.data() + kCapacity, kGuard)) << i;
          EXPECT_EQ(std::string(kGuard, '\x5a'), std::string(body.data() + kCapacity, kGuard)) << i;
        }
        if (i == c.whole) {
          // The message that does not fit: nothing of it, and the connection goes.
          EXPECT_EQ(0, head[0]) << i;
          // The rest of an oversized message is still in the stream and cannot be told from a new
          // header, so the connection cannot be used for further messages.
          EXPECT_TRUE(sock->IsClosed()) << i;
          break;
        }
        ASSERT_EQ(0, r) << i;
        // The reader puts header and body in separate buffers and the blank line in neither, so it
        // is added back here. Both are read as C strings, which also checks that each is
        // terminated.
        EXPECT_EQ(messages[i], std::string(head.data()) + "\r\n" + std::string(body.data())) << i;
      }
      if (c.whole == messages.size()) {
        EXPECT_FALSE(sock->IsClosed());
      }
    }
  }
}

// A body shaped like the valid multipart message of RFC 4475 (3.1.1.11): a
// text part and a binary part whose bytes include NULs and CR LF pairs;
// the requests carry its headers and an exact Content-Length.
std::string MultipartBody() {
  static const unsigned char kBinary[] = {0x30, 0x82, 0x01, 0x52, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d,
                                          0x01, 0x07, 0x02, 0xa0, 0x82, 0x01, 0x43, 0x30, 0x82, 0x01, 0x3f, 0x02,
                                          0x01, 0x01, 0x31, 0x09, 0x30, 0x07, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02,
                                          0x1a, 0x30, 0x0b, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01,
                                          0x07, 0x01, 0x31, 0x82, 0x01, 0x20, 0x30, 0x82, 0x01, 0x1c, 0x02, 0x01,
                                          0x01, 0x30, 0x7c, 0x30, 0x70, 0x31, 0x0b, 0x30, 0x09, 0x06, 0x03, 0x55,
                                          0x04, 0x06, 0x13, 0x02, 0x55, 0x53, 0x00, 0x00, 0x0d, 0x0a, 0x0d, 0x0a};
  // The binary part is added with an explicit length, because building the string from a bare
  // pointer would stop at its first NUL and shorten the body.
  return "--7a9cbec02ceef655\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: binary\r\n\r\nHello\r\n"
         "--7a9cbec02ceef655\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: binary\r\n\r\n" +
         std::string(reinterpret_cast<const char*>(kBinary), sizeof kBinary) + "\r\n--7a9cbec02ceef655--\r\n";
}

std::string MultipartRequest(const std::string& method, int peerPort, const std::string& callId) {
  const std::string body = MultipartBody();
  std::string m = Request(method, peerPort, callId, " SIP/2.0", body);
  // The extra headers go in before Content-Length and leave the body alone, so the length computed
  // by Request stays right.
  m.insert(m.find("Content-Length:"),
           "Content-Transfer-Encoding: binary\r\nContent-Type: multipart/mixed;boundary=7a9cbec02ceef655\r\n"
           "Date: Sat, 15 Oct 2005 04:44:56 GMT\r\nUser-Agent: SIPimp.org/0.2.5 (curses)\r\n");
  return m;
}

TEST_F(TransportTest, BinaryMultipartBodyIsTakenByItsLength) {
  const std::string body = MultipartBody();
  // Checks the test data itself: without a NUL in the body, a reader that treated it as a C string
  // would pass unnoticed.
  ASSERT_NE(body.find('\0'), std::string::npos);
  {
    UdpPeer peer;
    LoopbackAccount acc(1, peer.port);
    // The message itself: accepted, and answered as any MESSAGE is.
    peer.SendTo(acc.port, MultipartRequest("MESSAGE", peer.port, "mpart01"));
    const std::string answer = peer.Receive();
    EXPECT_EQ(0u, answer.rfind("SIP/2.0 405 ", 0)) << answer;
    EXPECT_NE(std::string::npos, answer.find("CSeq: 1 MESSAGE")) << answer;
    // The same body on a request that reaches its handler arrives whole.
    peer.SendTo(acc.port, MultipartRequest("OPTIONS", peer.port, "mpart02"));
    ASSERT_TRUE(WaitFor([] { return g_seen.Size() == 1; }));
    // Both sides are std::string values with their own lengths, so the comparison covers the bytes
    // after a NUL as well.
    EXPECT_EQ(body, g_seen.bodies[0]);
  }
  // The UDP half left one record, and the wait below is for exactly one, so the stream half has to
  // start from none.
  g_seen.Clear();
  LoopbackAccount acc(2, 1);
  TcpPeer peer(acc.port);
  ASSERT_TRUE(WaitFor([&] { return SIPConnectionCount() >= 2; }));
  const std::string m = MultipartRequest("OPTIONS", 5060, "mpart03");
  // The message goes out in one call, unlike the single bytes of the framing test. Here the
  // question is whether the stream reader takes the body by its length despite the line ends and
  // NULs inside it.
  ASSERT_EQ(static_cast<int>(m.size()), send(peer.s, m.data(), static_cast<int>(m.size()), 0));
  ASSERT_TRUE(WaitFor([] { return g_seen.Size() == 1; }));
  EXPECT_EQ(body, g_seen.bodies[0]);
}

}  // namespace transport_test
