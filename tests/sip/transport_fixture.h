// An account listening on loopback through the socket window, and a peer
// socket that plays its proxy.
#pragma once
#include <gtest/gtest.h>
#include <plat/winsock.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "services/sockhelp.h"
#include "sip/sip_listener.h"
#include "sip/sip_send.h"
#include "sip/sip_socket.h"
#include "sip_agent_fixture.h"

namespace siptransport {

inline sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

inline int LocalPort(SOCKET s) {
  sockaddr_in a{};
  int len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

inline void StartTransport() {
  WSADATA d;
  ws::WSAStartup(0x0202, &d);
  ASSERT_TRUE(SIPStartSocketWindow());
  SIPInstallTransportHooks();
}

// Waits (real time, bounded) until pred holds.
template <class Pred>
bool WaitFor(Pred pred, int ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

// The account of a test: its own socket registered with the socket window and
// its proxy at proxyPort on 127.0.0.1.
struct LoopbackAccount {
  SIPHandle root;
  SIPSocketHandle socket;
  int port = 0;
  // testOptions is set before the socket is registered: the listener thread
  // reads it from then on.
  LoopbackAccount(int transport, int proxyPort, const char* user = "alice", int testOptions = 0) {
    root = MakeAccount(user, "127.0.0.1", "Alice", transport);
    root->settings.TestOptions = testOptions;
    SIPCopy(root->msg.from.uri.user, user);
    SIPCopy(root->msg.from.uri.host, "127.0.0.1");
    root->settings.Outbound = 1;
    SIPCopy(root->transport.server, "127.0.0.1");
    SIPCopy(root->transport.proxyAddressText, "127.0.0.1");
    root->transport.proxyAddress = htonl(INADDR_LOOPBACK);
    root->transport.proxyPort = proxyPort;
    socket = SIPCreateSocket(root);
    EXPECT_TRUE(socket);
    sockaddr_in a = Loopback(0);
    EXPECT_EQ(0, bind(socket->socket, reinterpret_cast<sockaddr*>(&a), sizeof a));
    port = LocalPort(socket->socket);
    SIPSetListenerLocalAddress(htonl(INADDR_LOOPBACK), port, root);
    SIPListenerAcceptConnections(htonl(INADDR_LOOPBACK), proxyPort, root, socket);
  }
  ~LoopbackAccount() {
    SIPCloseRootRelatedConnections(root);
    sipagent::PopAll();
  }
};

// A plain UDP peer on loopback with a receive time-out.
struct UdpPeer {
  SOCKET s;
  int port;
  explicit UdpPeer(DWORD timeoutMs = 3000) {
    s = ws::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in a = Loopback(0);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    port = LocalPort(s);
    SetSocketTimeOut(s, timeoutMs);
  }
  ~UdpPeer() { closesocket(s); }
  void SendTo(int port2, const std::string& text) {
    sockaddr_in to = Loopback(port2);
    sendto(s, text.data(), static_cast<int>(text.size()), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // One datagram, or empty on time-out.
  std::string Receive() {
    char buf[8192];
    int n = recvfrom(s, buf, sizeof buf, 0, nullptr, nullptr);
    if (n <= 0) return std::string();
    received.emplace_back(buf, static_cast<size_t>(n));
    return received.back();
  }
  // Every datagram received, in order.
  std::vector<std::string> received;
};

inline std::string Request(const std::string& method, int peerPort, const std::string& callId = "c1",
                           const std::string& lineTail = " SIP/2.0", const std::string& body = "") {
  std::string p = std::to_string(peerPort);
  return method + " sip:alice@127.0.0.1" + lineTail + "\r\n" + "Via: SIP/2.0/UDP 127.0.0.1:" + p +
         ";branch=z9hG4bK-" + callId + method + "\r\n" + "From: <sip:bob@127.0.0.1>;tag=ft\r\n" +
         "To: <sip:alice@127.0.0.1>\r\n" + "Call-ID: " + callId + "\r\n" + "CSeq: 1 " + method + "\r\n" +
         "Max-Forwards: 70\r\n" + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace siptransport
