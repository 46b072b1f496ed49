// The call rate the agent carries before its first failed call: SIPp calls
// an account on loopback at rising rates (three seconds of calls each, every
// call answered by script inside its event and held one second); the counter
// "calls_per_second" is the highest rate at which SIPp saw no call fail.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "core/timer.h"
#include "services/sockhelp.h"
#include "sip/sip_call.h"
#include "sip/sip_destroy.h"
#include "sip/sip_events.h"
#include "sip/sip_listener.h"
#include "sip/sip_qorsip.h"
#include "sip/sip_start.h"
#include "sip/sip_text.h"
#include "tests/sip/fake_voice_host.h"

namespace {

// Script that sets the codecs of every incoming call and accepts it at once.
struct AcceptingScript : SIPScriptTarget {
  // Not owned: it points to the benchmark's local host, and is set before the script is attached
  // to the account.
  sipcall::FakeVoiceHost* host = nullptr;
  LONG InvokeEvent(const char* name, const SIPEventArgs& args, DWORD) override {
    if (std::string(name) == "QOROnSIPInvite" && args.size() >= 2 && args[1].number == 1) {
      SIPHandle h;
      h.AssignTemp(SharedHandleBase::FromRegistryId(args[0].number));
      // An id that yields no handle leaves h empty, and the call is then not answered.
      if (h) {
        sipcall::UseCodecs(h, host, {{"PCMU", 8000}, {"telephone-event", 8000}});
        SIPAcceptInvite(h);
      }
    }
    return QORACTION_CONTINUE;
  }
};

// Binding to port 0 lets the system choose, and getsockname reads the choice. The socket is closed
// again so that SIPp can bind the port itself; nothing reserves it in between.
int FreeUdpPort() {
  SOCKET s = ws::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  closesocket(s);
  return ntohs(a.sin_port);
}

void BM_CallRateBeforeFirstFailure(benchmark::State& state) {
  // Checked before anything is started, so this early return has nothing to tear down.
  if (std::system("command -v sipp >/dev/null 2>&1") != 0) {
    state.SkipWithError("sipp is not installed");
    return;
  }
  WSADATA d;
  ws::WSAStartup(0x0202, &d);
  SIPStartSocketWindow();
  SIPInstallTransportHooks();
  SIPInstallStartHooks();
  DWORD timerThread = StartQORTimerThread();
  sipcall::FakeVoiceHost host;
  SIPSetVoiceHost(&host);
  auto script = std::make_shared<AcceptingScript>();
  script->host = &host;
  const int sippPort = FreeUdpPort();
  SIPHandle account = SIPNewTransactionBasedOn(SIPHandle(), SIPHandle(), SIPHandle());
  account->transport.kind = 1;
  account->settings.Outbound = 1;
  SIPCopy(account->settings.User, "alice");
  SIPCopy(account->settings.Domain, "127.0.0.1");
  SIPCopy(account->msg.from.uri.user, "alice");
  SIPCopy(account->msg.from.uri.host, "127.0.0.1");
  SIPCopy(account->transport.server, "127.0.0.1");
  SIPCopy(account->transport.proxyAddressText, "127.0.0.1");
  // The address is in network byte order while the port is in host order, as FreeUdpPort returns
  // it.
  account->transport.proxyAddress = htonl(INADDR_LOOPBACK);
  account->transport.proxyPort = sippPort;
  account->settings.container = script;
  // Set by hand, as no registration exchange is run in this benchmark.
  account->transport.Registered = 1;
  account->userHandled = 1;
  SIPSocketHandle sock = SIPCreateSocket(account);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(sock->socket, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int len = sizeof a;
  // The bind used port 0, so the real port must be read back before the listener and SIPp are
  // given it.
  getsockname(sock->socket, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  SIPSetListenerLocalAddress(a.sin_addr.s_addr, port, account);
  SIPListenerAcceptConnections(a.sin_addr.s_addr, sippPort, account, sock);

  int reached = 0;
  for (auto _ : state) {
    reached = 0;
    // Tries 10, 20, 40 and so on up to 640. If 160 is the first rate to fail, 80 is reported; a
    // failure at 10 reports 0.
    for (int rate = 10; rate <= 640; rate *= 2) {
      // At rate 40, -m stops after 120 calls, three seconds' worth, and -l allows 120 open at
      // once, so the limit never holds calls back. The media port is two above the SIP port to
      // keep them apart.
      std::string cmd = std::string("timeout 60 sipp -sf " QORHS_BENCH_SOURCE_DIR "/tests/sip/sipp/soak_uac.xml ") +
                        "127.0.0.1:" + std::to_string(port) + " -t u1 -i 127.0.0.1 -p " + std::to_string(sippPort) +
                        " -mp " + std::to_string(sippPort + 2) + " -r " + std::to_string(rate) + " -l " +
                        std::to_string(rate * 3) + " -m " + std::to_string(rate * 3) +
                        " -timeout 50s -timeout_error </dev/null >/dev/null 2>&1";
      if (std::system(cmd.c_str()) != 0) break;
      reached = rate;
    }
  }
  state.counters["calls_per_second"] = reached;
  // Detaches the script before the connections and the account are torn down.
  account->settings.container.reset();
  SIPCloseRootRelatedConnections(account);
  SIPDestroyTransaction(account);
  // Clears the global pointer before host, a local, goes out of scope.
  SIPSetVoiceHost(nullptr);
  PostThreadMessageA(timerThread, CMsgQORDestroyTimer(), 0, 0);
  SIPStopSocketWindow();
}
// One iteration is the whole sweep; the result is the counter, not the elapsed time.
BENCHMARK(BM_CallRateBeforeFirstFailure)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
