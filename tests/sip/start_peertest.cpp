// Listener start-up against peers on loopback: dnsmasq serving SRV records,
// stund and a python3 responder for the STUN binding tests, a python3 proxy
// stand-in for the keep-alives and SIPp registrars.
#include <plat/env.h>

#include <sstream>

#include "core/msgloop.h"
#include "register_fixture.h"
#include "sip/sip_socket.h"
#include "sip/sip_stun.h"
#include "testing/test_dir.h"

using namespace sipregister;

namespace {

bool HandleValid(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }

std::string Dir() { return std::string(QORHS_SOURCE_DIR) + "/tests/sip/peers/"; }

// The environment is started once for a suite, not once for each test, and KeepAliveTest inherits
// this. A test that changes process-wide state therefore has to put it back itself.
class StartPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { RegisterEnvironment::Start(); }
  static void TearDownTestSuite() { RegisterEnvironment::Stop(); }
  // A null value removes the variable, so the server address of one test does not carry over to
  // the next.
  void TearDown() override { SetEnvironmentVariableA("QORHS_DNS_SERVER", nullptr); }

  // dnsmasq answering the given --srv-host records; QORHS_DNS_SERVER names it.
  std::unique_ptr<Peer> StartDns(const std::vector<std::string>& srv) {
    // dnsmasq listens on UDP and TCP under the same number, so a port probed for one socket type
    // would not be enough.
    int port = FreePortBoth();
    // -k keeps dnsmasq in the foreground, where the Peer can follow it. The empty configuration,
    // --no-resolv and --no-hosts keep the machine's own DNS set-up out, so answers come from the
    // records given here.
    std::string cmd = "dnsmasq -k -C /dev/null --no-resolv --no-hosts --pid-file= --listen-address=127.0.0.1 "
                      "--bind-interfaces --port=" + std::to_string(port);
    // A record reads service,target,port,priority,weight with the weight optional:
    // "_sip._udp.prio.test,z.prio.test,5071,5" is port 5071 at priority 5.
    for (const std::string& r : srv) cmd += " --srv-host=" + r;
    auto peer = std::make_unique<Peer>(cmd, 60, "dnsmasq");
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and this method
    // returns the peer.
    EXPECT_TRUE(WaitFor([&] { return PortInUse(1, port); }, 10000)) << peer->Output();
    std::string server = "127.0.0.1:" + std::to_string(port);
    SetEnvironmentVariableA("QORHS_DNS_SERVER", server.c_str());
    // The caller owns the server and has to hold the pointer for as long as the account may send
    // queries.
    return peer;
  }
};

// The first empty entry ends the list; whatever stands behind it is not reported.
std::vector<std::string> Servers(const SIPHandle& root) {
  std::vector<std::string> out;
  for (auto& s : root->settings.servers) {
    if (!s[0]) break;
    out.push_back(s);
  }
  return out;
}

TEST_F(StartPeerTest, SrvPrioritiesAndTargetTextOrderTheServerList) {
  QORHS_NEED_PROGRAMS("dnsmasq", "ss");
  // The records are listed out of order on purpose. z.prio.test has priority 5 and must come
  // before a.prio.test with 10, although its name sorts later and its record is given second.
  auto dns = StartDns({"_sip._udp.prio.test,a.prio.test,5070,10", "_sip._udp.prio.test,z.prio.test,5071,5",
                       // Equal priorities: the text of target and port decides, not the weight.
                       "_sip._udp.eq.test,c.eq.test,5060,1,90", "_sip._udp.eq.test,B.eq.test,5060,1,10",
                       "_sip._udp.eq.test,a.eq.test,5061,1,50", "_sip._tcp.prio.test,t.prio.test,5090,1"});
  // prio.test appears with both transports: transport 2 must find the _sip._tcp record alone,
  // transport 1 the two _sip._udp ones.
  struct Case {
    const char* domain;
    int transport;
    std::vector<std::string> expected;
  } cases[] = {
      {"prio.test", 1, {"z.prio.test:5071", "a.prio.test:5070"}},
      // dnsmasq answers names in lower case.
      {"eq.test", 1, {"a.eq.test:5061", "b.eq.test:5060", "c.eq.test:5060"}},
      {"prio.test", 2, {"t.prio.test:5090"}},
      // No SRV record for a dotted host: the host itself, one entry.
      {"127.0.0.1", 1, {"127.0.0.1"}},
  };
  // Each case has a fresh account, so entries of a longer list cannot linger in a shorter one.
  for (const Case& c : cases) {
    TestAccount acc(c.transport, 5060, c.domain);
    EXPECT_EQ(0, SIPPrepareServersList(acc.root)) << c.domain;
    EXPECT_EQ(c.expected, Servers(acc.root)) << c.domain << " " << c.transport;
  }
}

TEST_F(StartPeerTest, UnresolvableHostWithoutSrvFailsWith501) {
  QORHS_NEED_PROGRAMS("dnsmasq", "ss");
  // The server knows another domain only, so nothing.test has neither an SRV record nor an
  // address.
  auto dns = StartDns({"_sip._udp.other.test,x.other.test,5060,1"});
  TestAccount acc(1, 5060, "nothing.test");
  EXPECT_EQ(501, SIPStartListener(acc.root));
  // The error is returned to the caller while the listener thread may still be finishing, so its
  // end is awaited before the keys are counted.
  EXPECT_TRUE(WaitFor([&] { return acc.root->transport.listenerThread == nullptr; }));
  EXPECT_EQ(0, SIPListenerKeyCount());
}

TEST_F(StartPeerTest, NextSrvTargetAfterTheRegisterTimeOut) {
  QORHS_NEED_PROGRAMS("dnsmasq", "sipp", "ss");
  int sippPort = FreePort(SOCK_DGRAM);
  // Nothing listens on this port, so a REGISTER sent there gets no answer.
  int deadPort = FreePort(SOCK_DGRAM);
  std::string log = qorhs::testing::TestDir() + "/sipp_failover.log";
  Background sipp(Sipp("plain.xml", 1, sippPort, log));
  ASSERT_TRUE(WaitFor([&] { return PortInUse(1, sippPort); }, 10000));
  // The dead port has the better priority, 5 against 10. It becomes entry 0 of the server list and
  // SIPp entry 1, which is the index expected after the failover.
  auto dns = StartDns({"_sip._udp.fo.test,127.0.0.1," + std::to_string(deadPort) + ",5",
                       "_sip._udp.fo.test,127.0.0.1," + std::to_string(sippPort) + ",10"});
  sipagent::LogCapture capture;
  TestAccount acc(1, 5060, "fo.test");
  // Through the proxy: the server list comes from the proxy's SRV records.
  acc.root->settings.Outbound = 2;
  SIPCopy(acc.root->settings.ProxyURI, "fo.test");
  // A short time-out lets the dead target be given up well within the 15 s allowed for the
  // registration.
  acc.root->settings.RegisterTimeout = 2;
  ASSERT_EQ(0, SIPStartListener(acc.root));
  ASSERT_TRUE(WaitFor([&] { return acc.root->transport.Registered == 1; }, 15000)) << Lines(capture);
  EXPECT_EQ(sippPort, acc.root->transport.proxyPort);
  EXPECT_EQ(1, acc.root->settings.serverIndex);
  EXPECT_EQ(1, capture.Count("[TRY #1]"));
  EXPECT_EQ(0, sipp.Wait());
}

TEST_F(StartPeerTest, ServerEqualToTheListenerIsSkipped) {
  int port = FreePort(SOCK_DGRAM);
  sipagent::LogCapture capture;
  TestAccount acc(1, port, "127.0.0.1");
  // The listener is bound to the very port the server address names, so a REGISTER would come back
  // to its sender.
  acc.root->settings.localPort = port;
  // The start itself still succeeds. The refusal shows afterwards, as the end of the thread and
  // error 906 in the script, with nothing sent.
  ASSERT_EQ(0, SIPStartListener(acc.root));
  ASSERT_TRUE(WaitFor([&] { return acc.root->transport.listenerThread == nullptr; }, 10000));
  EXPECT_EQ(1, capture.Count("[LISTENER LOOPBACK]")) << Lines(capture);
  EXPECT_EQ(906u, acc.FirstArg("QOROnSIPError")) << Joined(acc.Names());
  EXPECT_EQ(0, capture.Count("Sending SIP: "));
}

TEST_F(StartPeerTest, StopWhileConnectingEndsTheListenerWithoutARegistration) {
  UdpPeer silent;  // takes the REGISTER and never answers
  sipagent::LogCapture capture;
  TestAccount acc(1, silent.port);
  ASSERT_EQ(0, SIPStartListener(acc.root));
  // Receiving the REGISTER proves that the listener has reached its wait for the answer, so the
  // drop below hits it there and not before it has sent anything.
  EXPECT_NE("", silent.Receive());
  ASSERT_TRUE(HandleValid(acc.root->transport.listenerThread.load()));
  SIPDropProxyConnection(acc.root);
  // The register time-out is 32 s; the listener ends long before it.
  ASSERT_TRUE(WaitFor([&] { return acc.root->transport.listenerThread == nullptr; }, 3000)) << Lines(capture);
  EXPECT_EQ(1, capture.Count("[CONNECTING]"));
  EXPECT_EQ(0, acc.root->transport.Registered.load());
  EXPECT_FALSE(acc.Has("QOROnSIPRegister"));
  EXPECT_EQ(0, SIPListenerKeyCount());
}

TEST_F(StartPeerTest, OneListenerPerAccountAndPerUserAtHost) {
  QORHS_NEED_PROGRAMS("sipp", "ss");
  int port = FreePort(SOCK_DGRAM);
  std::string log = qorhs::testing::TestDir() + "/sipp_keys.log";
  // The last argument allows SIPp two calls: the registration of the first account, and that of
  // the second once the first is closed.
  Background sipp(Sipp("plain.xml", 1, port, log, 2));
  ASSERT_TRUE(WaitFor([&] { return PortInUse(1, port); }, 10000));
  sipagent::LogCapture capture;
  TestAccount first(1, port);
  ASSERT_EQ(0, SIPStartListener(first.root));
  ASSERT_TRUE(WaitFor([&] { return first.root->transport.Registered == 1; }, 10000)) << Lines(capture);
  // A second start on the same account is refused at once with 105.
  EXPECT_EQ(105, SIPStartListener(first.root));

  // Another account with the same user and host is refused differently: the start returns 0, and
  // its thread then ends at the key the first account holds.
  TestAccount second(1, port);
  EXPECT_EQ(0, SIPStartListener(second.root));
  ASSERT_TRUE(WaitFor([&] { return second.root->transport.listenerThread == nullptr; }, 10000));
  EXPECT_EQ(1, capture.Count("[[ALREADY EXISTS]"));
  EXPECT_EQ(0, second.root->transport.Registered.load());

  // Closing the first account gives up its key, and the same start on the second account now leads
  // to a registration.
  first.Close();
  EXPECT_EQ(0, SIPListenerKeyCount());
  ASSERT_EQ(0, SIPStartListener(second.root));
  ASSERT_TRUE(WaitFor([&] { return second.root->transport.Registered == 1; }, 10000)) << Lines(capture);
  EXPECT_EQ(1, SIPListenerKeyCount());
  EXPECT_EQ(0, sipp.Wait());
}

// StartListener waits for the server list, whose DNS query may take long,
// but not past the program's shutdown: once the process is shutting down the
// wait ends (2) while the query to a server that never answers is still out.
TEST_F(StartPeerTest, ShutdownEndsTheWaitForTheServerList) {
  // This socket is bound but never read. The query is thus swallowed in silence, whereas a closed
  // port could be reported as unreachable and end the query early.
  SOCKET silent = ws::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, ws::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a));
  int length = sizeof a;
  // The bind left the port number at 0 for the system to choose, so the number is read back here.
  ASSERT_EQ(0, ws::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &length));
  SetEnvironmentVariableA("QORHS_DNS_SERVER", ("127.0.0.1:" + std::to_string(ntohs(a.sin_port))).c_str());
  sipagent::LogCapture capture;
  TestAccount acc(1, FreePort(SOCK_DGRAM));
  // The process state is shared by the whole test program. It is restored right after the call and
  // before any check, so that a failing check cannot leave the shutdown state behind.
  const DWORD state = QORGetProcessState();
  QORSetProcessState(2);
  const int r = SIPStartListener(acc.root);
  QORSetProcessState(state);
  EXPECT_EQ(2, r);
  EXPECT_EQ(1, capture.Count("[SHUTDOWN] the server list was not awaited")) << Lines(capture);
  // The listener thread goes on once the query has timed out; closing the
  // account ends it.
  ASSERT_TRUE(WaitFor([&] { return capture.Count("[DNS SRV]") == 1; }, 10000)) << Lines(capture);
  acc.Close();
  // The socket is kept open to the end, so the port stays silent for as long as the query is out.
  ws::closesocket(silent);
}

TEST_F(StartPeerTest, AddressProbeSetsTheContactFromTheAnswersVia) {
  QORHS_NEED_PROGRAMS("sipp", "ss");
  int port = FreePort(SOCK_DGRAM);
  std::string log = qorhs::testing::TestDir() + "/sipp_probe.log";
  // The probe and the REGISTER are two calls for SIPp (two Call-IDs).
  Background sipp(Sipp("plain.xml", 1, port, log, 2));
  ASSERT_TRUE(WaitFor([&] { return PortInUse(1, port); }, 10000));
  sipagent::LogCapture capture;
  TestAccount acc(1, port);
  // The value 4 switches on the address probe; the account's other options stay set.
  acc.root->settings.Options |= 4;
  ASSERT_EQ(0, SIPStartListener(acc.root));
  ASSERT_TRUE(WaitFor([&] { return acc.root->transport.Registered == 1; }, 10000)) << Lines(capture);
  EXPECT_STREQ("127.0.0.1", acc.root->settings.contactAddress);
  EXPECT_EQ(acc.root->transport.listenerPort, acc.root->settings.contactPort);
  EXPECT_EQ(1, capture.Count("SIPREGISTERSendAndWait: SIP: ")) << Lines(capture);
  // The probe's own receive time-out is gone: the socket has the account's 30 s back.
  SIPSocketHandle sock =
      SIPFindConnectionSocket(acc.root->transport.proxyAddress, acc.root->transport.proxyPort, acc.root);
  // Fatal, because the handle is dereferenced in the loop below.
  ASSERT_TRUE(sock);
  // Both directions are read back, as a DWORD of milliseconds: 30 s is 30000.
  for (int option : {SO_RCVTIMEO, SO_SNDTIMEO}) {
    DWORD ms = 0;
    int length = sizeof ms;
    ASSERT_EQ(0, getsockopt(sock->socket, SOL_SOCKET, option, reinterpret_cast<char*>(&ms), &length));
    EXPECT_EQ(30000u, ms) << option;
  }
  EXPECT_EQ(0, sipp.Wait());
}

TEST_F(StartPeerTest, StundSeesAnOpenInternetWithTheLocalPortKept) {
  QORHS_NEED_PROGRAMS("stund", "ss");
  int port = FreePort(SOCK_DGRAM);
  // The server is given a second address and a second port, which it needs to answer requests that
  // ask for a reply from elsewhere.
  Peer stund("stund -h 127.0.0.1 -a 127.0.0.2 -p " + std::to_string(port) + " -o " + std::to_string(port + 1), 60,
             "stund");
  ASSERT_TRUE(WaitFor([&] { return PortInUse(1, port); }, 10000)) << stund.Output();
  sipagent::LogCapture capture;
  TestAccount acc(1, 5060);
  SIPCopy(acc.root->settings.STUN, "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(1, SIPGetSTUNInfo(acc.root));
  // Our own hair-pin request reaches our first socket: it is no answer.
  EXPECT_EQ(static_cast<int32_t>(kSTUNOpen | kSTUNPortKept), acc.root->settings.stunResolved) << std::hex
      << acc.root->settings.stunResolved;
  EXPECT_STREQ("127.0.0.1", acc.root->settings.stunAddress);
  // The log prints the mask in hexadecimal: 40000200 is kSTUNOpen and kSTUNPortKept together.
  EXPECT_EQ(1, capture.Count("[RESOLVED] NAT Type Detected: 40000200"));
  // The second call must take the stored result: it logs [CACHED], and the count of [RESOLVED]
  // stays at 1.
  EXPECT_EQ(1, SIPGetSTUNInfo(acc.root));
  EXPECT_EQ(1, capture.Count("[CACHED] NAT Type Detected: 40000200 - STUN: 127.0.0.1"));
  EXPECT_EQ(1, capture.Count("[RESOLVED]"));
}

TEST_F(StartPeerTest, ResponderClassesGiveTheirMasks) {
  QORHS_NEED_PROGRAMS("python3", "ss");
  struct Case {
    const char* klass;
    DWORD mask;
  } cases[] = {
      {"blocked", kSTUNBlocked},
      {"full", kSTUNFullCone | kSTUNPortKept},
      {"restricted", kSTUNRestrictedCone | kSTUNPortKept},
      {"portrestricted", kSTUNPortRestrictedCone | kSTUNPortKept},
      {"symmetric", kSTUNSymmetric | kSTUNPortKept},
      {"nochange", kSTUNFailed},
  };
  for (const Case& c : cases) {
    int port = FreePort(SOCK_DGRAM);
    // A loaded machine can take many seconds to start an interpreter.
    Peer responder("python3 " + Dir() + "stun_responder.py " + std::to_string(port) + " " + c.klass, 60, "stun");
    ASSERT_TRUE(WaitFor([&] { return responder.Output().find("READY") != std::string::npos; }, 30000));
    std::string mapped;
    DWORD mask = STUNDetectNatType(("127.0.0.1:" + std::to_string(port)).c_str(), &mapped);
    EXPECT_EQ(c.mask, mask) << c.klass << " " << std::hex << mask << "\n" << responder.Output();
    // The mapped address is compared only for classes that reach a NAT type. It is not a loopback
    // address, so it must have come out of the responder's answer.
    if (!(c.mask & (kSTUNFailed | kSTUNBlocked))) {
      EXPECT_EQ("198.51.100.7", mapped) << c.klass;
    }
    // Every request is the 28-byte binding request with CHANGE-REQUEST.
    std::istringstream lines(responder.Output());
    // The responder prints the word REQ and then the request in hexadecimal; other words are
    // passed over.
    std::string word, hex;
    int requests = 0;
    while (lines >> word) {
      if (word != "REQ") continue;
      lines >> hex;
      ++requests;
      // Two digits make a byte, so 28 bytes are 56 digits and byte n starts at digit 2n. The
      // message header starts at digit 0, the attribute header at 40 (byte 20) and its flags at 48
      // (byte 24).
      ASSERT_EQ(56u, hex.size()) << hex;
      EXPECT_EQ("00010008", hex.substr(0, 8)) << hex;
      EXPECT_EQ("00030004", hex.substr(40, 8)) << hex;
      // Byte 4, the first of the transaction ID, carries the number of the test.
      std::string test = hex.substr(8, 2);
      std::string flags = hex.substr(48, 8);
      // Flag 4 asks for an answer from another address and flag 2 for one from another port. Test
      // 02 sets the first, test 03 the second, and any other test neither.
      EXPECT_EQ(test == "02" ? "00000004" : test == "03" ? "00000002" : "00000000", flags) << hex;
    }
    // Without this the checks in the loop would pass unnoticed if no request had been printed.
    EXPECT_GT(requests, 0) << c.klass;
  }
}

class KeepAliveTest : public StartPeerTest, public ::testing::WithParamInterface<int> {};

TEST_P(KeepAliveTest, ProxyGetsABlankLineEveryInterval) {
  QORHS_NEED_PROGRAMS("python3", "ss");
  int transport = GetParam();
  // Interval 0 switches the keep-alives off, so the second round expects none over the same span
  // of time.
  for (int interval : {1, 0}) {
    int port = FreePort(transport == 2 ? SOCK_STREAM : SOCK_DGRAM);
    Peer proxy("python3 " + Dir() + "keepalive_proxy.py " + (transport == 2 ? "tcp " : "udp ") +
                   std::to_string(port),
               60, "proxy");
    ASSERT_TRUE(WaitFor([&] { return proxy.Output().find("READY") != std::string::npos; }, 30000));
    TestAccount acc(transport, port);
    acc.root->settings.NATKeepAlive = interval;
    ASSERT_EQ(0, SIPStartListener(acc.root));
    ASSERT_TRUE(WaitFor([&] { return acc.root->transport.Registered == 1; }, 10000)) << proxy.Output();
    // At one keep-alive a second, 3.4 s leaves room for about three. The bounds of 2 and 4 below
    // allow for a late start or one more at the edge.
    std::this_thread::sleep_for(std::chrono::milliseconds(3400));
    std::istringstream lines(proxy.Output());
    std::string word;
    std::vector<double> times;
    while (lines >> word) {
      if (word != "KA") continue;
      int bytes;
      double t;
      lines >> bytes >> t;
      // Over TCP a keep-alive is two line ends, 4 bytes; over UDP it is one, 2 bytes.
      EXPECT_EQ(transport == 2 ? 4 : 2, bytes);
      times.push_back(t);
    }
    if (interval == 0) {
      EXPECT_TRUE(times.empty()) << "keep-alives with NATKeepAlive 0";
      continue;
    }
    EXPECT_GE(times.size(), 2u) << proxy.Output();
    EXPECT_LE(times.size(), 4u) << proxy.Output();
    // The times are the proxy's, so 50 ms of jitter is allowed below the 1 s interval. A longer
    // gap is not an error here, since a loaded machine may delay a keep-alive.
    for (size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 0.95);
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, KeepAliveTest, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& i) { return i.param == 2 ? "TCP" : "UDP"; });

}  // namespace
