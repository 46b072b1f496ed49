// The DNS reachability probe against a python3 DNS responder on loopback
// (named by $QORHS_DNS_SERVER): "no such name" counts as reachable, a
// refusal does not. The network monitor in a private network namespace.
#include "services/netmonitor.h"

#include <gtest/gtest.h>
#include <plat/env.h>
#include <plat/testing/iphelp.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net_fixture.h"
#include "testing/needs.h"

namespace netmonitor_peertest {

// Answers every query with the response code given as its argument and
// prints each asked name.
const char kResponder[] = R"PY(
import socket, sys, signal
signal.alarm(60)
rcode = int(sys.argv[1])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1], flush=True)
while True:
    q, peer = s.recvfrom(512)
    i, labels = 12, []
    while q[i]:
        labels.append(q[i + 1:i + 1 + q[i]].decode()); i += 1 + q[i]
    print(".".join(labels), flush=True)
    flags = 0x8180 | rcode
    s.sendto(q[:2] + flags.to_bytes(2, "big") + b"\x00\x01\x00\x00\x00\x00\x00\x00" + q[12:i + 5], peer)
)PY";

TEST(NetMonitorDns, NoSuchNameIsReachableRefusedIsNot) {
  QORHS_NEED_PROGRAMS("/usr/bin/python3");
  netfixture::StartSockets();
  struct Case {
    int rcode;
    bool reachable;
  };
  for (const Case c : {Case{3, true}, Case{5, false}}) {
    netfixture::PythonPeer dns(kResponder, {std::to_string(c.rcode)});
    ASSERT_GT(dns.port(), 0);
    const std::string server = "127.0.0.1:" + std::to_string(dns.port());
    SetEnvironmentVariableA("QORHS_DNS_SERVER", server.c_str());
    EXPECT_EQ(c.reachable, NCMEnsureInternetConnection("probe.test")) << c.rcode;
    const std::string asked = dns.ReadLine();
    EXPECT_EQ(32u + 11u, asked.size()) << asked;  // a GUID without dashes, then the probe name
    EXPECT_EQ(".probe.test", asked.substr(asked.size() > 11 ? asked.size() - 11 : 0));
    SetEnvironmentVariableA("QORHS_DNS_SERVER", nullptr);
  }
}

}  // namespace netmonitor_peertest

namespace netmonitor_peertest {

class Changes : public NetworkMonitorEvents {
 public:
  void OnInitialize() override {}
  void OnError(DWORD) override {}
  void OnFinalize() override {}
  void OnChange(const std::string&, const std::vector<std::string>& addresses) override {
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& a : addresses)
      if (a == "10.77.0.1") seen_ = true;
    cv_.notify_all();
  }
  bool WaitSeen() {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, std::chrono::seconds(30), [&] { return seen_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool seen_ = false;
};

// Runs in a private network namespace (started by the test below): an
// address added to its loopback interface reaches OnChange through netlink.
TEST(NetworkMonitorNamespace, InsidePrivateNamespace) {
  if (!getenv("QORHS_NETMONITOR_NETNS")) GTEST_SKIP() << "runs inside the namespace test only";
  netfixture::StartSockets();
  auto events = std::make_shared<Changes>();
  auto m = NetworkMonitor::Create(events, "");
  m->Start();
  for (int i = 0; i < 3000 && plat::testing::AddrChangeWaiters() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(0, system("ip link set lo up && ip addr add 10.77.0.1/24 dev lo"));
  EXPECT_TRUE(events->WaitSeen());
  EXPECT_EQ(0, m->Finalize());
  EXPECT_TRUE(m->WaitEnded(30000));
}

TEST(NetworkMonitorNamespace, AddedAddressIsReported) {
  QORHS_NEED_PROGRAMS("unshare", "ip");
  if (getenv("QORHS_NETMONITOR_NETNS")) GTEST_SKIP();
  char self[4096] = {};
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  const std::string command = std::string("QORHS_NETMONITOR_NETNS=1 timeout 120 unshare --net ") + self +
                              " --gtest_filter=NetworkMonitorNamespace.InsidePrivateNamespace > /dev/null 2>&1";
  EXPECT_EQ(0, system(command.c_str()));
}

}  // namespace netmonitor_peertest
