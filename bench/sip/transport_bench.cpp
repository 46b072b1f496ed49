// Messages received and dispatched per second over UDP loopback: a sender
// pushes OPTIONS requests at an account; the socket window reads, parses and
// dispatches each one to a counting handler.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "services/sockhelp.h"
#include "sip/sip_listener.h"
#include "sip/sip_text.h"

namespace {

// Sends batches of UDP requests to a listening SIP socket and compares the number sent with a
// count raised by the OPTIONS handler. The benchmark thread only yields while it waits, so the
// count is raised elsewhere and has to be atomic. Winsock, the socket window, the hooks and the
// handler are set up before the socket starts listening, and the account's connections are closed
// before the window is stopped.
std::atomic<long> g_dispatched{0};

void BM_UdpReceiveAndDispatch(benchmark::State& state) {
  WSADATA d;
  ws::WSAStartup(0x0202, &d);
  SIPStartSocketWindow();
  SIPInstallTransportHooks();
  SIPGetDispatchTable().options = [](const SIPHandle&) { ++g_dispatched; };
  SIPHandle account = SIPNewTransactionBasedOn(SIPHandle(), SIPHandle(), SIPHandle());
  account->transport.kind = 1;
  account->settings.Outbound = 1;
  SIPCopy(account->msg.from.uri.user, "alice");
  SIPCopy(account->msg.from.uri.host, "127.0.0.1");
  SIPSocketHandle sock = SIPCreateSocket(account);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero here, so the system picks a free one; getsockname then writes it into
  // the same address, which becomes the sender's target.
  bind(sock->socket, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int len = sizeof a;
  getsockname(sock->socket, reinterpret_cast<sockaddr*>(&a), &len);
  SIPListenerAcceptConnections(a.sin_addr.s_addr, 5060, account, sock);
  SOCKET sender = ws::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  const int batch = static_cast<int>(state.range(0));
  long sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) {
      // The running number makes each request of a run a transaction of its own: the first has
      // branch z9hG4bK0 and Call-ID b0.
      std::string m = "OPTIONS sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:9;branch=z9hG4bK" +
                      std::to_string(sent) +
                      "\r\nFrom: <sip:bob@127.0.0.1>;tag=1\r\nTo: <sip:alice@127.0.0.1>\r\nCall-ID: b" +
                      std::to_string(sent) + "\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
      sendto(sender, m.data(), static_cast<int>(m.size()), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
      ++sent;
    }
    // UDP may drop datagrams even on loopback, so the wait is limited to ten seconds a pass.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (g_dispatched.load() < sent && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  }
  state.SetItemsProcessed(g_dispatched.load());
  closesocket(sender);
  SIPCloseRootRelatedConnections(account);
  SIPStopSocketWindow();
}
BENCHMARK(BM_UdpReceiveAndDispatch)->Arg(100)->UseRealTime();

}  // namespace
