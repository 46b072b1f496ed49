// The connectivity watchers: ICMP echo on loopback through the dynamic
// module table, quality levels, the host monitor's availability reports
// (failing probes on the virtual clock) and the network monitor's address
// changes through the IP helper's hooks.
#include "services/netmonitor.h"
#include "services/sockhelp.h"

#include <gtest/gtest.h>
#include <plat/clock.h>
#include <plat/env.h>
#include <plat/iphelp.h>
#include <plat/module.h>
#include <plat/testing/clock.h>
#include <plat/testing/iphelp.h>
#include <plat/winsock.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net_fixture.h"

namespace netmonitor_test {

TEST(NetMonitorProbes, QualityLevels) {
  const int cases[][3] = {{0, 100, 5},   {100, 100, 5}, {101, 100, 4}, {150, 100, 4}, {200, 100, 3},
                          {250, 100, 2}, {300, 100, 1}, {301, 100, 0}, {5, 0, -1},    {20, 10, 3}};
  for (const auto& c : cases) EXPECT_EQ(c[2], HostQualityLevel(c[0], c[1])) << c[0] << " " << c[1];
}

TEST(NetMonitorProbes, IcmpEchoOnLoopbackThroughTheModuleTable) {
  netfixture::StartSockets();
  HMODULE icmp = GetModuleHandleA("ICMP.DLL");
  ASSERT_NE(nullptr, icmp);
  EXPECT_EQ(reinterpret_cast<FARPROC>(&IcmpSendEcho), GetProcAddress(icmp, "IcmpSendEcho"));
  EXPECT_EQ(reinterpret_cast<FARPROC>(&IcmpCreateFile), GetProcAddress(icmp, "IcmpCreateFile"));
  EXPECT_EQ(reinterpret_cast<FARPROC>(&IcmpCloseHandle), GetProcAddress(icmp, "IcmpCloseHandle"));
  HANDLE h = IcmpCreateFile();
  ASSERT_NE(INVALID_HANDLE_VALUE, h);
  char data[] = "payload!";
  std::vector<char> reply(sizeof(ICMP_ECHO_REPLY) + sizeof data + 8);
  ASSERT_EQ(1u, IcmpSendEcho(h, htonl(INADDR_LOOPBACK), data, sizeof data, nullptr, reply.data(),
                             static_cast<DWORD>(reply.size()), 5000));
  const auto* r = reinterpret_cast<const ICMP_ECHO_REPLY*>(reply.data());
  EXPECT_EQ(IP_SUCCESS, r->Status);
  EXPECT_EQ(htonl(INADDR_LOOPBACK), r->Address);
  ASSERT_EQ(sizeof data, r->DataSize);
  EXPECT_EQ(0, memcmp(data, r->Data, sizeof data));
  // A buffer without room for the echoed data.
  EXPECT_EQ(0u, IcmpSendEcho(h, htonl(INADDR_LOOPBACK), data, sizeof data, nullptr, reply.data(),
                             static_cast<DWORD>(sizeof(ICMP_ECHO_REPLY)), 5000));
  EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
  EXPECT_TRUE(IcmpCloseHandle(h));
  h = IcmpCreateFile();
  EXPECT_GE(PingHost("", h, "127.0.0.1", 5000), 0);
  EXPECT_TRUE(IcmpCloseHandle(h));
  EXPECT_TRUE(PingHostRetry("127.0.0.1", "x"));
}

// A name server on a loopback UDP port that QORHS_DNS_SERVER names while in
// scope. Closed, its port refuses every query.
class LoopbackNameServer {
 public:
  LoopbackNameServer() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size) != 0)
      return;
    timeval wait{20, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    const std::string server = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    SetEnvironmentVariableA("QORHS_DNS_SERVER", server.c_str());
  }
  ~LoopbackNameServer() {
    SetEnvironmentVariableA("QORHS_DNS_SERVER", nullptr);
    Close();
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  // Reads one query and answers it with the response code; the name asked
  // ("" when none came).
  std::string Answer(int rcode) {
    unsigned char q[512];
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    const ssize_t n = recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&peer), &size);
    if (n < 17) return "";
    std::string name;
    size_t i = 12;
    while (i < static_cast<size_t>(n) && q[i] != 0 && i + 1 + q[i] < static_cast<size_t>(n)) {
      if (!name.empty()) name += '.';
      name.append(reinterpret_cast<const char*>(q + i + 1), q[i]);
      i += 1 + q[i];
    }
    // The header with the answer's flags, then the question.
    std::vector<unsigned char> reply(q, q + std::min<size_t>(i + 5, static_cast<size_t>(n)));
    reply[2] = 0x81;
    reply[3] = static_cast<unsigned char>(0x80 | rcode);
    for (int k = 6; k < 12; ++k) reply[k] = 0;
    sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&peer), size);
    return name;
  }

 private:
  int fd_ = -1;
};

// Without a probe name the check asks under a DNS root server's name; "no
// such name" means reachable, a refusal not.
TEST(NetMonitorProbes, DnsProbeWithoutANameAsksUnderARootServersName) {
  // The check's callers have the socket layer started, which offers the DNS
  // entries the check looks up; this test must not count on an earlier one.
  WSADATA data;
  ASSERT_EQ(0, ws::WSAStartup(0x0202, &data));
  for (const int rcode : {3, 5}) {
    LoopbackNameServer server;
    bool reachable = false;
    std::thread probe([&] { reachable = NCMEnsureInternetConnection(""); });
    const std::string asked = server.Answer(rcode);
    probe.join();
    EXPECT_EQ(reachable, rcode == 3);
    ASSERT_EQ(asked.size(), 32u + std::strlen(".a.root-servers.net")) << asked;
    EXPECT_EQ(asked.find(".a.root-servers.net"), 32u) << asked;
    EXPECT_EQ(asked.find_first_not_of("0123456789abcdefABCDEF"), 32u) << asked;
  }
  ws::WSACleanup();
}

// Records events in order, with the virtual tick of each.
class Events : public HostMonitorEvents, public NetworkMonitorEvents {
 public:
  void OnInitialize() override { Add("initialize"); }
  void OnConnectionAvaliable() override { Add("available"); }
  void OnConnectionUnavaliable() override { Add("unavailable"); }
  void OnConnectionQualityReport(int average, int level) override {
    Add(average < 0 ? "quality " + std::to_string(average) + " " + std::to_string(level)
                    : "quality level " + std::to_string(level));
  }
  void OnFinalize() override { Add("finalize"); }
  void OnChange(const std::string& current, const std::vector<std::string>& addresses) override {
    std::string e = "change " + current;
    for (const auto& a : addresses) e += " " + a;
    Add(e);
  }
  void OnError(DWORD code) override { Add("error " + std::to_string(code)); }

  bool WaitFor(const std::string& event) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, std::chrono::seconds(60), [&] { return Find(event) >= 0; });
  }
  DWORD TickOf(const std::string& event) {
    std::lock_guard<std::mutex> g(mu_);
    const int i = Find(event);
    return i < 0 ? 0 : ticks_[static_cast<size_t>(i)];
  }
  std::vector<std::string> All() {
    std::lock_guard<std::mutex> g(mu_);
    return events_;
  }

 private:
  int Find(const std::string& event) {
    for (size_t i = 0; i < events_.size(); ++i)
      if (events_[i] == event) return static_cast<int>(i);
    return -1;
  }
  void Add(const std::string& e) {
    {
      std::lock_guard<std::mutex> g(mu_);
      events_.push_back(e);
      ticks_.push_back(GetTickCount());
    }
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  std::vector<DWORD> ticks_;
};

TEST(HostMonitorLoop, LoopbackIsAvailableWithQualityReports) {
  netfixture::StartSockets();
  auto events = std::make_shared<Events>();
  HostMonitorSettings s;
  s.hosts = {"127.0.0.1"};
  s.intervalMs = 10;
  s.samples = 3;
  s.qualityReports = true;
  auto m = HostMonitor::Create(events, s);
  EXPECT_EQ(104, m->Finalize());  // not started
  EXPECT_EQ(2, m->Start());
  ASSERT_TRUE(events->WaitFor("quality level 5"));
  EXPECT_EQ(0, m->Ensure());
  EXPECT_EQ(0, m->Finalize());
  ASSERT_TRUE(m->WaitEnded(60000));
  const auto all = events->All();
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ("initialize", all[0]);
  EXPECT_EQ("available", all[1]);
  EXPECT_EQ("finalize", all.back());
  // The explicit check turned quality reports off with a (-1, -1) report.
  EXPECT_TRUE(events->WaitFor("quality -1 -1"));
}

// Sets the probe flags while the clock stands still (the monitor's sleeps
// wait on it), so what follows counts from a known tick however late this
// thread runs. `blockedBefore` is how many threads waited on the clock
// before the monitor started.
bool SetProbeFlagsAtAKnownTick(plat::testing::VirtualClock& clock, unsigned blockedBefore, DWORD flags,
                               DWORD* tick) {
  clock.set_sleep_advances(false);
  const bool parked = clock.WaitForBlocked(blockedBefore + 1);
  SetNetworkProbeTestFlags(flags);
  *tick = GetTickCount();
  clock.set_sleep_advances(true);
  clock.Advance(10);  // wakes the monitor's sleep
  return parked;
}

TEST(HostMonitorLoop, FailingProbesReportUnavailableAfterRetriesAndTheCheck) {
  netfixture::StartSockets();
  plat::testing::VirtualClock clock(1000);
  clock.set_sleep_advances(true);
  const unsigned blockedBefore = clock.Blocked();
  auto events = std::make_shared<Events>();
  HostMonitorSettings s;
  s.hosts = {"127.0.0.1"};
  auto m = HostMonitor::Create(events, s);
  m->Start();
  ASSERT_TRUE(events->WaitFor("available"));
  DWORD failingFrom = 0;
  ASSERT_TRUE(SetProbeFlagsAtAKnownTick(clock, blockedBefore, kProbeFailAll, &failingFrom));
  ASSERT_TRUE(events->WaitFor("unavailable"));
  SetNetworkProbeTestFlags(0);
  // 15 failed probes one interval apart, then the check (its loopback
  // echoes answer at once, the flag turns them into a failure).
  const DWORD took = events->TickOf("unavailable") - failingFrom;
  EXPECT_GE(took, 14u * 1000);
  EXPECT_LE(took, 15u * 1000);
  m->Finalize();
  ASSERT_TRUE(m->WaitEnded(60000));
}

TEST(HostMonitorLoop, ReportFlagGivesUnavailableAtOnce) {
  netfixture::StartSockets();
  plat::testing::VirtualClock clock(1000);
  clock.set_sleep_advances(true);
  const unsigned blockedBefore = clock.Blocked();
  auto events = std::make_shared<Events>();
  HostMonitorSettings s;
  s.hosts = {"127.0.0.1"};
  auto m = HostMonitor::Create(events, s);
  m->Start();
  ASSERT_TRUE(events->WaitFor("available"));
  DWORD from = 0;
  ASSERT_TRUE(SetProbeFlagsAtAKnownTick(clock, blockedBefore, kProbeReportUnavailable, &from));
  ASSERT_TRUE(events->WaitFor("unavailable"));
  SetNetworkProbeTestFlags(0);
  EXPECT_LE(events->TickOf("unavailable") - from, 1000u + 100);
  m->Finalize();
  ASSERT_TRUE(m->WaitEnded(60000));
}

TEST(NetworkMonitorLoop, ReportsAddressChangesAndEndsAtFinalize) {
  netfixture::StartSockets();
  auto events = std::make_shared<Events>();
  // Two addresses, neither the host name's: the current address is 127.0.0.1.
  plat::testing::SetInterfaces({{htonl(0x0A000001), htonl(0xFF000000)}, {htonl(0xC0A80002), htonl(0xFFFFFF00)}});
  auto m = NetworkMonitor::Create(events, "");
  EXPECT_EQ(104, m->Finalize());
  EXPECT_EQ(2, m->Start());
  ASSERT_TRUE(events->WaitFor("initialize"));
  for (int i = 0; i < 6000 && plat::testing::AddrChangeWaiters() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // A cached host address is forgotten at the change.
  ASSERT_NE(GetHostIP(nullptr, "localhost", true), INADDR_NONE);
  ASSERT_GE(HostIPCacheSize(), 1u);
  plat::testing::SetInterfaces({{htonl(0x0A000001), htonl(0xFF000000)}, {htonl(0xC0A80003), htonl(0xFFFFFF00)}});
  plat::testing::InjectAddrChange();
  EXPECT_TRUE(events->WaitFor("change 127.0.0.1 10.0.0.1 192.168.0.3"));
  EXPECT_EQ(0u, HostIPCacheSize());
  EXPECT_EQ((std::vector<std::string>{"10.0.0.1", "192.168.0.3"}), m->Addresses());
  {
    LoopbackNameServer server;
    server.Close();
    EXPECT_EQ(2, m->IsInternetAvailable());  // no name server answers
  }
  // Finalize ends the thread by releasing its wait, not after some time: on
  // a virtual clock that never moves, the thread still ends.
  for (int i = 0; i < 6000 && plat::testing::AddrChangeWaiters() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  {
    plat::testing::VirtualClock clock;
    const DWORD before = GetTickCount();
    EXPECT_EQ(0, m->Finalize());
    EXPECT_TRUE(m->WaitEnded(60000));
    EXPECT_EQ(before, GetTickCount());
  }
  EXPECT_EQ("finalize", events->All().back());
  plat::testing::SetInterfaces({}, true);
}

TEST(NetworkMonitorLoop, FinalizeRightAfterStartEndsTheThread) {
  netfixture::StartSockets();
  for (int i = 0; i < 20; ++i) {
    auto events = std::make_shared<Events>();
    auto m = NetworkMonitor::Create(events, "");
    m->Start();
    EXPECT_EQ(0, m->Finalize());
    ASSERT_TRUE(m->WaitEnded(60000)) << i;
    EXPECT_EQ("finalize", events->All().back());
  }
}

TEST(NetworkMonitorLoop, ShutdownReleaseEndsEveryWaitWith995) {
  std::vector<DWORD> results(3, 0);
  std::vector<std::thread> waiters;
  for (auto& r : results) waiters.emplace_back([&r] { r = NotifyAddrChange(nullptr, nullptr); });
  for (int i = 0; i < 6000 && plat::testing::AddrChangeWaiters() < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(3u, plat::testing::AddrChangeWaiters());
  EXPECT_TRUE(plat::net::ReleaseAddrChangeWait(0));
  for (auto& t : waiters) t.join();
  EXPECT_EQ((std::vector<DWORD>{ERROR_OPERATION_ABORTED, ERROR_OPERATION_ABORTED, ERROR_OPERATION_ABORTED}), results);
  EXPECT_EQ(ERROR_NOT_SUPPORTED, NotifyAddrChange(reinterpret_cast<HANDLE*>(&results), nullptr));
}

}  // namespace netmonitor_test
