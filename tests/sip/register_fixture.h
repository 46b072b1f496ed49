// Accounts that start their listener against peers on loopback: the socket
// window, the timer thread on real time, a main window for the transaction
// timers, background peers with a bounded life, and an account whose script
// records its events.
#pragma once
#include <gtest/gtest.h>
#include <plat/winsock.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/timer.h"
#include "sip/sip_destroy.h"
#include "sip/sip_register.h"
#include "sip/sip_start.h"
#include "testing/needs.h"
#include "transport_fixture.h"

namespace sipregister {

using namespace siptransport;

inline int FreePort(int type) {
  SOCKET s = ws::socket(AF_INET, type, 0);
  sockaddr_in a = Loopback(0);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int port = LocalPort(s);
  closesocket(s);
  return port;
}

// Whether a socket of `type` (SOCK_DGRAM, SOCK_STREAM) can bind the port now.
inline bool PortFree(int port, int type) {
  SOCKET s = ws::socket(AF_INET, type, 0);
  sockaddr_in a = Loopback(port);
  const bool free = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  closesocket(s);
  return free;
}

// A port free for both UDP and TCP: peers such as dnsmasq bind both; the
// next five ports are free as well (SIPp takes port + 2 and on for media,
// baresip the next port for TLS). Chosen at random below the kernel's
// ephemeral range (32768 and up), so no socket bound to port 0 elsewhere
// takes it between this check and the peer's start.
inline int FreePortBoth() {
  static std::mt19937 rng(std::random_device{}());
  for (int attempt = 0; attempt < 500; ++attempt) {
    const int port = (20000 + static_cast<int>(rng() % 12000u)) & ~1;
    bool free = true;
    for (int p = port; free && p < port + 6; ++p) free = PortFree(p, SOCK_STREAM) && PortFree(p, SOCK_DGRAM);
    if (free) return port;
  }
  return FreePort(SOCK_DGRAM);
}

// A peer program run in the background by the shell, bounded by `timeout`;
// stopped by its process id when the test ends.
class Peer {
 public:
  Peer(const std::string& command, int seconds, const std::string& tag) {
    static int serial = 0;
    base_ = ::testing::TempDir() + "qorhs_peer_" + tag + "_" + std::to_string(GetCurrentProcessId()) + "_" +
            std::to_string(++serial);
    std::remove((base_ + ".out").c_str());
    std::string cmd = "timeout " + std::to_string(seconds) + " " + command + " </dev/null >" + base_ +
                      ".out 2>&1 & echo $! > " + base_ + ".pid";
    std::system(cmd.c_str());
  }
  ~Peer() { Stop(); }
  void Stop() {
    std::ifstream in(base_ + ".pid");
    long pid = 0;
    if (in >> pid && pid > 0) std::system(("kill " + std::to_string(pid) + " 2>/dev/null").c_str());
    std::remove((base_ + ".pid").c_str());
  }
  std::string Output() const {
    std::ifstream in(base_ + ".out");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::string base_;
};

// Runs a command to its end on a thread of its own; Wait gives its exit code.
class Background {
 public:
  explicit Background(std::string command) : cmd_(std::move(command)) {
    thread_ = std::thread([this] { rc_ = std::system(cmd_.c_str()); });
  }
  ~Background() {
    if (thread_.joinable()) thread_.join();
  }
  int Wait() {
    if (thread_.joinable()) thread_.join();
    return rc_;
  }

 private:
  std::string cmd_;
  int rc_ = -1;
  std::thread thread_;
};

// The socket window, start-up hooks, a main window and the timer thread.
class RegisterEnvironment {
 public:
  static void Start() {
    StartTransport();
    SIPInstallStartHooks();
    if (!main_) main_ = new sipagent::MainWindowThread();
    if (!timerThread_) timerThread_ = StartQORTimerThread();
  }
  static void Stop() {
    if (timerThread_) PostThreadMessageA(timerThread_, CMsgQORDestroyTimer(), 0, 0);
    timerThread_ = 0;
    delete main_;
    main_ = nullptr;
    SIPStopSocketWindow();
  }

 private:
  static inline sipagent::MainWindowThread* main_ = nullptr;
  static inline DWORD timerThread_ = 0;
};

// The port is in the LISTEN (TCP) or bound (UDP) table of the system.
inline bool PortInUse(int transport, int port) {
  std::string cmd = std::string("ss -Hn") + (transport == 2 ? "lt" : "lu") + " 'sport = :" + std::to_string(port) +
                    "' 2>/dev/null | grep -q .";
  return std::system(cmd.c_str()) == 0;
}

// An account of user alice at 127.0.0.1 whose registrar listens on port.
struct TestAccount {
  std::shared_ptr<sipagent::FakeContainer> container = std::make_shared<sipagent::FakeContainer>();
  SIPHandle root;
  TestAccount(int transport, int port, const char* domain = "127.0.0.1", const char* user = "alice") {
    root = MakeAccount(user, domain, "Alice", transport);
    SIPCopy(root->msg.from.uri.user, user);
    SIPCopy(root->msg.from.uri.host, domain);
    root->settings.ProxyRemotePort = port;
    root->settings.Outbound = 1;
    root->settings.container = container;
    root->userHandled = 1;
  }
  ~TestAccount() { Close(); }
  // Ends the account (if still live) and waits for its threads to end.
  void Close() {
    if (!root) return;
    if (SIPIsTransactionLive(root)) SIPDestroyTransaction(root);
    WaitFor([this] { return root->transport.listenerThread == nullptr; }, 20000);
    WaitFor([this] { return root->transport.keepAliveThread == nullptr; }, 5000);
    root->settings.container.reset();
    sipagent::PopAll();
    root = SIPHandle();
  }
  std::vector<std::string> Names() { return container->Names(); }
  int Count(const std::string& name) {
    int n = 0;
    for (const std::string& s : Names()) n += s == name;
    return n;
  }
  bool Has(const std::string& name) { return Count(name) > 0; }
  // The first numeric argument after object and code of the first call of name.
  uint32_t FirstArg(const std::string& name) {
    for (const auto& c : container->Calls())
      if (c.name == name && c.args.size() >= 3) return c.args[2].number;
    return 0;
  }
};

inline std::string Joined(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += x + " ";
  return s;
}

// The captured log, for failure messages.
inline std::string Lines(sipagent::LogCapture& log) {
  std::lock_guard<std::mutex> g(log.mu);
  std::string s;
  for (const auto& l : log.lines) s += l + "\n";
  return s;
}

inline std::string Sipp(const char* scenario, int transport, int port, const std::string& log, int calls = 1) {
  return std::string("timeout 60 sipp -sf " + std::string(QORHS_SOURCE_DIR) + "/tests/sip/sipp/") + scenario + " -t " +
         (transport == 2 ? "t1" : "u1") + " -i 127.0.0.1 -p " + std::to_string(port) +
         " -m " + std::to_string(calls) + " -timeout 40s -timeout_error -trace_err -error_file " + log + ".err < /dev/null > " + log + " 2>&1";
}

}  // namespace sipregister
