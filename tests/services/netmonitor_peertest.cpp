// The DNS reachability probe against a python3 DNS responder on loopback
// (named by $QORHS_DNS_SERVER): "no such name" counts as reachable, a
// refusal does not.
#include "services/netmonitor.h"

#include <gtest/gtest.h>
#include <plat/env.h>

#include <string>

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
