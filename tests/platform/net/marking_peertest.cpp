// Packet marking seen by a python3 peer on loopback: the traffic-class byte
// set through setsockopt arrives in the datagram's IP header.
#include <gtest/gtest.h>
#include <plat/winsock.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Declared before the sockets in a test body, so its destructor runs on every way out, including
// an early return from a failed ASSERT.
struct Startup {
  Startup() {
    WSADATA d;
    ws::WSAStartup(0x0202, &d);
  }
  ~Startup() { ws::WSACleanup(); }
};

// One socket option to set and the number the peer must then report.
struct Case {
  int family;
  int level;
  int option;
  int value;
};

TEST(PacketMarkingPeerTest, PeerReadsTheTrafficClassSet) {
  if (std::system("python3 -c 'import socket' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 missing";
  Startup startup;
  // The byte carries the DSCP in its upper six bits: 46 << 2 is 0xb8 and 10 << 2 is 0x28.
  const Case cases[] = {
      {AF_INET, IPPROTO_IP, IP_TOS, 0xb8},      // DSCP 46 (expedited forwarding)
      {AF_INET, IPPROTO_IP, IP_TOS, 0x28},      // DSCP 10
      {AF_INET6, IPPROTO_IPV6, IPV6_TCLASS, 0xb8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.family == AF_INET ? "IPv4" : "IPv6");
    // The timeout ends a stuck peer after 30 seconds, which also ends the blocking reads and
    // pclose below.
    const std::string cmd = "timeout 30 python3 " + std::string(QORHS_SOURCE_DIR) +
                            "/tests/platform/net/tos_reader.py " + (c.family == AF_INET ? "4" : "6");
    FILE* peer = popen(cmd.c_str(), "r");
    ASSERT_NE(peer, nullptr);
    int port = 0;
    // This read blocks until the peer prints its port, so the datagram is not sent before there is
    // a port to send it to.
    if (std::fscanf(peer, "%d", &port) != 1) {
      pclose(peer);
      GTEST_SKIP() << "peer could not bind";
    }
    SOCKET s = ws::socket(c.family, SOCK_DGRAM, IPPROTO_UDP);
    ASSERT_NE(s, INVALID_SOCKET);
    ASSERT_EQ(ws::setsockopt(s, c.level, c.option, reinterpret_cast<const char*>(&c.value), sizeof c.value), 0);
    int back = 0;
    int len = sizeof back;
    ASSERT_EQ(ws::getsockopt(s, c.level, c.option, reinterpret_cast<char*>(&back), &len), 0);
    EXPECT_EQ(back, c.value);
    sockaddr_storage to{};
    int toLen = 0;
    if (c.family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&to);
      a->sin_family = AF_INET;
      a->sin_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET, "127.0.0.1", &a->sin_addr);
      toLen = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&to);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET6, "::1", &a->sin6_addr);
      toLen = sizeof *a;
    }
    const char payload[] = "marked";
    EXPECT_EQ(ws::sendto(s, payload, 6, 0, reinterpret_cast<sockaddr*>(&to), toLen), 6);
    // Neither expected value is negative, so a failed scan cannot pass for a match.
    int tos = -2;
    char text[32] = {};
    // Width 31 leaves room for the terminator in the 32-byte buffer.
    EXPECT_EQ(std::fscanf(peer, "%d %31s", &tos, text), 2);
    EXPECT_EQ(tos, c.value);
    EXPECT_STREQ(text, "marked");
    ws::closesocket(s);
    EXPECT_EQ(pclose(peer), 0);
  }
}

}  // namespace
