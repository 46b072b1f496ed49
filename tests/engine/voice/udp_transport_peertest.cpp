// The UDP transport against a python3 peer on 127.0.0.1 and ::1: RTP and
// RTCP on consecutive ports, separate source ports, DSCP marking on the
// wire, and the peer's answers delivered to the channel.
#include <gtest/gtest.h>
#include <plat/winsock.h>

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "engine/voice/udp_transport.h"

namespace vox {
namespace {

// Talks over loopback to a python3 child process, once for each entry of a small table of address
// families and source-port settings. The child first prints the port it listens on, then one line
// for each datagram it gets, so the sending side is checked through the pipe. The receiving side
// is checked through the callback, whose packets are collected under a mutex until the test thread
// wakes. Sockets, source ports, receiving, destination and marking are set up in that order before
// anything is sent.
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
  // Packets that came before the call count too, since the predicate is tested first. A timeout
  // gives false, so a lost answer fails the test instead of hanging it.
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(20), [&] { return packets_.size() >= n; });
  }
  std::vector<Packet> Packets() {
    std::lock_guard<std::mutex> g(mu_);
    return packets_;
  }

 private:
  void Add(bool rtcp, const int8_t* p, int32_t n, const char* ip, uint16_t port) {
    std::lock_guard<std::mutex> g(mu_);
    // The bytes are copied by length, so the record outlives the callback's buffer and a payload
    // may hold zero bytes.
    packets_.push_back({rtcp, std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)), ip, port});
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Packet> packets_;
};

// Two consecutive free UDP ports of the family on loopback.
uint16_t FreePortPair(int family) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    sockaddr_storage st{};
    st.ss_family = static_cast<sa_family_t>(family);
    int len = family == AF_INET ? static_cast<int>(sizeof(sockaddr_in)) : static_cast<int>(sizeof(sockaddr_in6));
    SOCKET a = ws::socket(family, SOCK_DGRAM, IPPROTO_UDP);
    ws::bind(a, reinterpret_cast<sockaddr*>(&st), len);
    ws::getsockname(a, reinterpret_cast<sockaddr*>(&st), &len);
    uint16_t port = ntohs(reinterpret_cast<sockaddr_in*>(&st)->sin_port);  // same offset for both families
    SOCKET b = ws::socket(family, SOCK_DGRAM, IPPROTO_UDP);
    reinterpret_cast<sockaddr_in*>(&st)->sin_port = htons(static_cast<uint16_t>(port + 1));
    // The bound keeps port + 1 from wrapping: 65535 + 1 cast to uint16_t is 0, and a bind to 0
    // would succeed on some unrelated port.
    bool ok = port < 65000 && ws::bind(b, reinterpret_cast<sockaddr*>(&st), len) == 0;
    // Both sockets are closed on success as well, so that the transport can bind the pair itself.
    ws::closesocket(a);
    ws::closesocket(b);
    if (ok) return port;
  }
  return 0;
}

struct Case {
  bool ipV6;
  bool sourcePorts;
};

TEST(UdpTransportPeerTest, SendsAndReceivesWithAPythonPeer) {
  if (std::system("python3 -c 'import socket' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 missing";
  WSADATA d;
  ws::WSAStartup(0x0202, &d);
  const Case cases[] = {{false, false}, {false, true}, {true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ipV6 ? "::1" : "127.0.0.1") + (c.sourcePorts ? " with source ports" : ""));
    // The time limit ends a stuck peer, which closes the pipe and lets a blocked fscanf return.
    const std::string cmd = "timeout 30 python3 " + std::string(QORHS_SOURCE_DIR) + "/tests/engine/voice/udp_peer.py " +
                            (c.ipV6 ? "6" : "4");
    FILE* peer = popen(cmd.c_str(), "r");
    ASSERT_NE(peer, nullptr);
    int peerPort = 0;
    if (std::fscanf(peer, "%d", &peerPort) != 1) {
      pclose(peer);
      GTEST_SKIP() << "peer could not bind";
    }
    const int family = c.ipV6 ? AF_INET6 : AF_INET;
    const char* host = c.ipV6 ? "::1" : "127.0.0.1";
    uint8_t threads = 1;
    UdpTransport* t = UdpTransport::Create(0x10001, threads);
    Receiver rx;
    if (c.ipV6) {
      ASSERT_EQ(t->EnableIpV6(), 0);
    }
    const uint16_t local = FreePortPair(family);
    ASSERT_EQ(t->InitializeReceiveSockets(&rx, local, host), 0);
    uint16_t source = local;
    if (c.sourcePorts) {
      source = FreePortPair(family);
      ASSERT_EQ(t->InitializeSourcePorts(source), 0);
    }
    ASSERT_EQ(t->StartReceiving(8), 0);
    ASSERT_EQ(t->SetSendDestination(host, static_cast<uint16_t>(peerPort)), 0);
    ASSERT_EQ(t->SetToS(46, true), 0);
    EXPECT_EQ(t->SendPacket(0, "rtp-hello", 9), 9);
    EXPECT_EQ(t->SendRTCPPacket(0, "rtcp-hello", 10), 10);
    for (int i = 0; i < 2; ++i) {
      char kind[8] = {}, payload[32] = {};
      int tos = -2, from = 0;
      ASSERT_EQ(std::fscanf(peer, "%7s %d %d %31s", kind, &tos, &from, payload), 4);
      const bool rtcp = std::string(kind) == "rtcp";
      // DSCP fills the upper six bits of the byte: 46 << 2 = 184 = 0xb8, with the two low bits
      // zero.
      EXPECT_EQ(tos, 0xb8);  // DSCP 46
      EXPECT_EQ(from, rtcp ? source + 1 : source);
      EXPECT_STREQ(payload, rtcp ? "rtcp-hello" : "rtp-hello");
    }
    EXPECT_EQ(pclose(peer), 0);
    // With source ports the packets leave from the other pair, so answers are awaited only when
    // the receive pair did the sending.
    if (!c.sourcePorts) {
      // The answers come back to the receive sockets.
      ASSERT_TRUE(rx.WaitFor(2));
      for (const Packet& p : rx.Packets()) {
        EXPECT_EQ(p.data, p.rtcp ? "echo:rtcp-hello" : "echo:rtp-hello");
        EXPECT_EQ(p.ip, host);
        EXPECT_EQ(p.port, p.rtcp ? peerPort + 1 : peerPort);
      }
    }
    // The transport goes first: rx is its callback target and lives until the end of the loop
    // body.
    UdpTransport::Destroy(t);
  }
  ws::WSACleanup();
}

}  // namespace
}  // namespace vox
