// The UDP transport: address checks, destination and receive set-up, the
// marking methods and their refusals, filters, and sending on demand.
#include "engine/voice/udp_transport.h"

#include <gtest/gtest.h>
#include <plat/winsock.h>

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/voice/trace_capture.h"

namespace vox {
namespace {

using testing::ScopedTraceCapture;

// Drives one transport per test through its public calls and checks return values, the last error
// and the trace lines that tell why a call was refused or a packet dropped. Most tests need no
// partner; those for filters send real datagrams from a plain loopback socket. Received packets
// and filter traces are awaited with time limits, since they do not appear on the test thread.
// Marking and QoS depend on earlier calls, so the order of the steps inside a test is part of what
// it checks.
struct Packet {
  bool rtcp;
  std::string data;
  std::string ip;
  uint16_t port;
};

class Receiver : public UdpTransportDataCallback {
 public:
  void IncomingRTPPacket(const int8_t* p, int32_t n, const char* ip, uint16_t port) override { Add(false, p, n, ip, port); }
  void IncomingRTCPPacket(const int8_t* p, int32_t n, const char* ip, uint16_t port) override { Add(true, p, n, ip, port); }
  // The count is a total since the fixture began, not since the last call: after WaitFor(1), the
  // next packet is awaited with WaitFor(2).
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return packets_.size() >= n; });
  }
  std::vector<Packet> Packets() {
    std::lock_guard<std::mutex> g(mu_);
    return packets_;
  }

 private:
  // The lock is shared with WaitFor and Packets, so the test thread sees a packet either complete
  // or not at all.
  void Add(bool rtcp, const int8_t* p, int32_t n, const char* ip, uint16_t port) {
    std::lock_guard<std::mutex> g(mu_);
    packets_.push_back({rtcp, std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)), ip, port});
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Packet> packets_;
};

// Two consecutive free UDP ports on loopback (the second for RTCP).
uint16_t FreePortPair() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    SOCKET a = ws::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ws::bind(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int len = sizeof addr;
    // The bind above asked for port 0, so the system picked one; this call writes the choice back
    // into addr.
    ws::getsockname(a, reinterpret_cast<sockaddr*>(&addr), &len);
    uint16_t port = ntohs(addr.sin_port);
    SOCKET b = ws::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    addr.sin_port = htons(static_cast<uint16_t>(port + 1));
    // Ports from 65000 up are given up before the second bind, which keeps port + 1 inside 16
    // bits. Such an attempt counts as failed and the loop tries a new pair.
    bool ok = port < 65000 && ws::bind(b, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ws::closesocket(a);
    ws::closesocket(b);
    if (ok) return port;
  }
  // Zero means that 50 attempts found no pair. InitializeReceiveSockets refuses port 0, so a
  // caller that passes it on fails visibly.
  return 0;
}

// The trace capture is a member and so exists before SetUp creates the transport, which lets a
// test count the constructor's own trace line. The receiver is a member too and outlives the
// transport, because TearDown destroys that before the members go.
class UdpTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WSADATA d;
    ws::WSAStartup(0x0202, &d);
    uint8_t threads = 1;
    t_ = UdpTransport::Create(0x10001, threads);
    ASSERT_NE(t_, nullptr);
  }
  void TearDown() override {
    UdpTransport::Destroy(t_);
    ws::WSACleanup();
  }
  // Receive sockets on 127.0.0.1; returns the RTP port.
  uint16_t InitReceive() {
    uint16_t port = FreePortPair();
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns the port.
    EXPECT_EQ(t_->InitializeReceiveSockets(&receiver_, port, "127.0.0.1"), 0);
    return port;
  }
  // Packets are filtered on the worker thread: waits for its trace line.
  bool WaitForTrace(const std::string& text) {
    // At most 1000 sleeps of 10 ms, about 10 seconds, before the wait gives up with false.
    for (int i = 0; i < 1000; ++i) {
      if (trace_.Count(text) > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  ScopedTraceCapture trace_;
  UdpTransport* t_ = nullptr;
  Receiver receiver_;
};

TEST(UdpTransportAddressTest, ValidatesTheShapeOfAddressTexts) {
  const struct {
    const char* text;
    bool ipV6;
    bool valid;
  } cases[] = {
      {"192.168.0.10", false, true},   {"192.168.0.300", false, false}, {"1.2.3", false, false},
      {"1234.1.1.1", false, false},    {"0.0.0.0", false, true},        {"", false, false},
      {"1.2.3.4.5", false, false},     {"::1", true, true},             {"1::2::3", true, false},
      {"::ffff:10.0.0.1", true, true}, {"fe80::1:2:3:4", true, true},   {"12345::1", true, false},
      {"1:2", true, false},            {"1:2:3:4:5:6:7:8:9", true, false}, {"::g", true, false},
      {"::ffff:10.0.0.300", true, false}, {"::12345", true, false},
      {"0000:0000:0000:0000:0000:0000:0000:0000", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(UdpTransport::IsIpAddressValid(c.text, c.ipV6), c.valid);
  }
}

TEST_F(UdpTransportTest, DestinationTakesRtcpFromRtpAndRefusesBadAddresses) {
  // RTCP port 0 asks for the RTP port plus one, here 8000 + 1 = 8001.
  EXPECT_EQ(t_->SetSendDestination("192.168.0.10", 8000, 0), 0);
  char ip[64];
  uint16_t rtp = 0, rtcp = 0;
  t_->SendSocketInformation(ip, rtp, rtcp);
  EXPECT_STREQ(ip, "192.168.0.10");
  EXPECT_EQ(rtp, 8000);
  EXPECT_EQ(rtcp, 8001);
  EXPECT_TRUE(t_->SendSocketsInitialized());
  EXPECT_EQ(t_->SetSendDestination("192.168.0.300", 8000, 0), -1);
  EXPECT_EQ(t_->LastError(), UdpTransport::kIpAddressInvalid);
  // A refused destination does not leave the earlier one in place: both ports read 0 afterwards,
  // not 8000 and 8001.
  t_->SendSocketInformation(ip, rtp, rtcp);
  EXPECT_EQ(rtp, 0);
  EXPECT_EQ(rtcp, 0);
  // This call returns the error code itself, whereas SetSendDestination returns -1 and leaves the
  // code in LastError.
  EXPECT_EQ(t_->SetSendIP("1.2.3"), UdpTransport::kIpAddressInvalid);
}

TEST_F(UdpTransportTest, ReceiveSocketsNeedAPort) {
  EXPECT_EQ(t_->InitializeReceiveSockets(&receiver_, 0), -1);
  EXPECT_EQ(t_->LastError(), UdpTransport::kPortInvalid);
  EXPECT_EQ(trace_.Count("InitializeReceiveSockets port 0 not allowed"), 1);
  // The port is valid here, so the address alone causes the refusal, and no socket is left
  // initialised.
  EXPECT_EQ(t_->InitializeReceiveSockets(&receiver_, 5004, "1234.1.1.1"), -1);
  EXPECT_EQ(t_->LastError(), UdpTransport::kIpAddressInvalid);
  EXPECT_FALSE(t_->ReceiveSocketsInitialized());
}

TEST_F(UdpTransportTest, ReceiveSocketsBindTheLocalPorts) {
  uint16_t port = InitReceive();
  EXPECT_TRUE(t_->ReceiveSocketsInitialized());
  EXPECT_EQ(trace_.Count("RTCP port not configured using RTP port+1=" + std::to_string(port + 1)), 1);
  char ip[64], mc[64];
  uint16_t rtp = 0, rtcp = 0;
  t_->ReceiveSocketInformation(ip, rtp, rtcp, mc);
  EXPECT_STREQ(ip, "127.0.0.1");
  EXPECT_STREQ(mc, "");
  EXPECT_EQ(rtp, port);
  EXPECT_EQ(rtcp, port + 1);
  // Without a call to InitializeSourcePorts the source port reported is the receive port.
  t_->SourcePorts(rtp, rtcp);
  EXPECT_EQ(rtp, port);
  // A second transport cannot bind the same ports.
  uint8_t threads = 1;
  UdpTransport* other = UdpTransport::Create(0x10002, threads);
  EXPECT_EQ(other->InitializeReceiveSockets(&receiver_, port, "127.0.0.1"), -1);
  EXPECT_EQ(other->LastError(), UdpTransport::kFailedToBindPort);
  EXPECT_EQ(trace_.Count("InitializeReceiveSockets faild to bind RTP socket"), 1);
  UdpTransport::Destroy(other);
}

TEST_F(UdpTransportTest, MarkingMethodsAndTheirRefusals) {
  EXPECT_EQ(t_->SetToS(46, true), -1);  // no sockets yet
  EXPECT_EQ(t_->LastError(), UdpTransport::kSocketInvalid);
  InitReceive();
  // DSCP has six bits, so 63 is the highest value and 64 the first one refused.
  EXPECT_EQ(t_->SetToS(64, false), -1);
  EXPECT_EQ(t_->LastError(), UdpTransport::kTosInvalid);
  EXPECT_EQ(trace_.Count("Invalid DSCP"), 1);
  // Traffic control marks both sockets.
  EXPECT_EQ(t_->SetToS(46, false), 0);
  int32_t dscp = 0;
  bool useSockOpt = true;
  t_->ToS(dscp, useSockOpt);
  EXPECT_EQ(dscp, 46);
  EXPECT_FALSE(useSockOpt);
  // The value is the same, only the method differs. Marking must be set back to 0 with the method
  // in use before the other one is accepted.
  EXPECT_EQ(t_->SetToS(46, true), -1);
  EXPECT_EQ(t_->LastError(), UdpTransport::kTosInvalid);
  EXPECT_EQ(trace_.Count("Can't switch SetSockOpt method without disabling TOS first"), 1);
  EXPECT_EQ(t_->SetToS(0, false), 0);
  EXPECT_EQ(t_->SetToS(46, true), 0);
  t_->ToS(dscp, useSockOpt);
  EXPECT_EQ(dscp, 46);
  EXPECT_TRUE(useSockOpt);
  // QoS after ToS.
  t_->SetSendDestination("127.0.0.1", 9000, 0);
  // The destination was set just before, so the refusal comes from the active DSCP 46 and not from
  // a missing destination.
  EXPECT_EQ(t_->SetQoS(true, 1, 0, 0, true), -1);
  EXPECT_EQ(t_->LastError(), UdpTransport::kQosError);
  EXPECT_EQ(trace_.Count("TOS already enabled, can't use TOS and QoS at the same time"), 1);
  // PCP.
  EXPECT_EQ(t_->SetPCP(8), -1);
  EXPECT_EQ(t_->LastError(), UdpTransport::kPcpError);
  EXPECT_EQ(trace_.Count("Invalid PCP"), 1);
  EXPECT_EQ(t_->SetPCP(3), 0);
  int32_t pcp = -1;
  t_->PCP(pcp);
  EXPECT_EQ(pcp, 3);
}

TEST_F(UdpTransportTest, GenericQosOnBothSockets) {
  // QoS needs a send destination first; the same service type is accepted below once that and the
  // sockets are there.
  EXPECT_EQ(t_->SetQoS(true, 2, 0, 0, true), -1);
  EXPECT_EQ(trace_.Count("not started since we have not yet configured the send destination"), 1);
  InitReceive();
  t_->SetSendDestination("127.0.0.1", 9000, 0);
  EXPECT_EQ(t_->SetQoS(true, 2, 64, 0, true), 0);
  EXPECT_EQ(trace_.Count("Enable QOS for audio with max bitrate:64"), 1);
  bool on = false;
  int32_t type = -1, dscp = -1;
  t_->QoS(on, type, dscp);
  EXPECT_TRUE(on);
  EXPECT_EQ(type, 2);
  // A service type that names no marking is refused by the sockets.
  EXPECT_EQ(t_->SetQoS(true, 77, 64, 0, true), -1);
  EXPECT_EQ(t_->LastError(), UdpTransport::kQosError);
  EXPECT_EQ(trace_.Count("QOS failed on the RTP socket"), 1);
  EXPECT_EQ(t_->SetQoS(false, 0, 0, 0, true), 0);
  t_->QoS(on, type, dscp);
  // Switching off reaches the stored state as well, so QoS reports false after the refused service
  // type and the reset.
  EXPECT_FALSE(on);
}

TEST_F(UdpTransportTest, IpV6OnlyBeforeTheSockets) {
  EXPECT_FALSE(t_->IpV6Enabled());
  InitReceive();
  // The address family must be chosen before the sockets are made. The refusal leaves the
  // transport on IPv4.
  EXPECT_EQ(t_->EnableIpV6(), -1);
  EXPECT_EQ(t_->LastError(), UdpTransport::kIpVersion6Error);
  EXPECT_FALSE(t_->IpV6Enabled());
}

TEST_F(UdpTransportTest, FilterIpTextsAndReset) {
  char text[64];
  EXPECT_EQ(t_->FilterIP(text), -1);
  EXPECT_EQ(trace_.Count("No Filter configured"), 1);
  EXPECT_EQ(t_->SetFilterIP("10.0.0.1"), 0);
  EXPECT_EQ(t_->FilterIP(text), 0);
  EXPECT_STREQ(text, "10.0.0.1");
  // The filter text must fit the transport's family: "1::2" is an IPv6 form and this transport
  // runs on IPv4.
  EXPECT_EQ(t_->SetFilterIP("1::2"), -1);
  EXPECT_EQ(t_->LastError(), UdpTransport::FILTER_ERROR);
  EXPECT_EQ(trace_.Count("Failed to set filter IP for IPv4"), 1);
  // A null text removes the filter and counts as success, after which FilterIP finds nothing, as
  // at the start.
  EXPECT_EQ(t_->SetFilterIP(nullptr), 0);
  EXPECT_EQ(t_->FilterIP(text), -1);
}

// Packets from a plain socket on loopback pass or fail the filters.
TEST_F(UdpTransportTest, FiltersDropWithTheirTrace) {
  uint16_t port = InitReceive();
  ASSERT_EQ(t_->StartReceiving(8), 0);
  EXPECT_TRUE(t_->Receiving());
  SOCKET peer = ws::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in me{};
  me.sin_family = AF_INET;
  me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding to port 0 and reading the port back gives the sender's port before anything is sent;
  // the port filter and the expected trace text need it.
  ws::bind(peer, reinterpret_cast<sockaddr*>(&me), sizeof me);
  int len = sizeof me;
  ws::getsockname(peer, reinterpret_cast<sockaddr*>(&me), &len);
  const uint16_t peerPort = ntohs(me.sin_port);
  sockaddr_in to = me;
  to.sin_port = htons(port);
  auto send = [&](const char* text) {
    ws::sendto(peer, text, static_cast<int>(strlen(text)), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  };
  send("first");
  ASSERT_TRUE(receiver_.WaitFor(1));
  char ip[64];
  uint16_t rtp = 0, rtcp = 0;
  t_->RemoteSocketInformation(ip, rtp, rtcp);
  EXPECT_STREQ(ip, "127.0.0.1");
  EXPECT_EQ(rtp, peerPort);

  ASSERT_EQ(t_->SetFilterIP("10.0.0.1"), 0);
  send("blocked by address");
  // The filter may change only after this trace. The worker tests a packet when it handles it, so
  // an earlier change could let the blocked packet be judged by the next filter.
  ASSERT_TRUE(WaitForTrace("Incoming RTP packet blocked by IP filter"));
  ASSERT_EQ(t_->SetFilterIP("127.0.0.1"), 0);
  // The allowed port must differ from the sender's: 5004 normally, 5006 if the system happened to
  // give the peer 5004.
  const uint16_t otherPort = static_cast<uint16_t>(peerPort == 5004 ? 5006 : 5004);
  t_->SetFilterPorts(otherPort, 0);
  send("blocked by port");
  ASSERT_TRUE(WaitForTrace("Incoming RTP packet blocked by filter"));
  t_->SetFilterPorts(peerPort, 0);
  send("second");
  ASSERT_TRUE(receiver_.WaitFor(2));
  auto packets = receiver_.Packets();
  // Four packets were sent and two kept, so neither blocked one reached the callback.
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[1].data, "second");
  EXPECT_EQ(trace_.Count("Incoming RTP packet blocked by IP filter"), 1);
  EXPECT_EQ(trace_.Count("Incoming RTP packet blocked by filter incoming from port:" + std::to_string(peerPort) +
                         " allowed port:" + std::to_string(otherPort)),
            1);
  ws::closesocket(peer);
}

TEST_F(UdpTransportTest, PortFilterClearsTheLastSender) {
  uint16_t port = InitReceive();
  ASSERT_EQ(t_->StartReceiving(8), 0);
  SOCKET peer = ws::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  ws::sendto(peer, "a", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ASSERT_TRUE(receiver_.WaitFor(1));
  // The peer sends from a port the system chose, so allowing only port 1 blocks its next packet.
  t_->SetFilterPorts(1, 0);
  ws::sendto(peer, "b", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ASSERT_TRUE(WaitForTrace("Incoming RTP packet blocked by filter"));
  // The text starts as "x", so an empty result shows that the call wrote it.
  char ip[64] = "x";
  uint16_t rtp = 0, rtcp = 0;
  t_->RemoteSocketInformation(ip, rtp, rtcp);
  EXPECT_STREQ(ip, "");
  ws::closesocket(peer);
}

TEST_F(UdpTransportTest, SendPacketCreatesTheRtpSocketOnTheDestinationPort) {
  EXPECT_EQ(t_->SendPacket(0, "x", 1), -1);  // no destination
  const uint16_t port = FreePortPair();
  ASSERT_EQ(t_->SetSendDestination("127.0.0.1", port, 0), 0);
  EXPECT_FALSE(t_->ReceiveSocketsInitialized());
  // With no receive or source socket, the first send makes one, bound on all addresses to a local
  // port equal to the destination port.
  EXPECT_EQ(t_->SendPacket(0, "hello", 5), 5);
  EXPECT_EQ(trace_.Count("Creating RTP socket since no receive or source socket is configured"), 1);
  EXPECT_TRUE(t_->ReceiveSocketsInitialized());
  char ip[64], mc[64];
  uint16_t rtp = 0, rtcp = 0;
  t_->ReceiveSocketInformation(ip, rtp, rtcp, mc);
  EXPECT_STREQ(ip, "0.0.0.0");
  EXPECT_EQ(rtp, port);
  // The port is taken by the transport now.
  SOCKET probe = ws::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  EXPECT_EQ(ws::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), WSAEADDRINUSE);
  // A port taken by someone else gives last error 1.
  UdpTransport::Destroy(t_);
  uint8_t threads = 1;
  t_ = UdpTransport::Create(0x10001, threads);
  // The failed probe is replaced by a new socket. Its bind can succeed only because destroying the
  // transport released the port.
  ws::closesocket(probe);
  probe = ws::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  ASSERT_EQ(ws::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(t_->SetSendDestination("127.0.0.1", port, 0), 0);
  EXPECT_EQ(t_->SendPacket(0, "hello", 5), -1);
  EXPECT_EQ(t_->LastError(), UdpTransport::kFailedToBindPort);
  EXPECT_EQ(trace_.Count("SendPacket() failed to bind RTP socket"), 1);
  EXPECT_FALSE(t_->ReceiveSocketsInitialized());
  ws::closesocket(probe);
}

TEST_F(UdpTransportTest, ModuleRunsEvery100MsWithoutEffect) {
  EXPECT_EQ(t_->TimeUntilNextProcess(), 100);
  EXPECT_EQ(t_->Process(), 0);
  // The count covers the fixture's single Create call in SetUp.
  EXPECT_EQ(trace_.Count("vox::UdpTransportImpl::UdpTransportImpl created"), 1);
}

}  // namespace
}  // namespace vox
