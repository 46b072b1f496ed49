// TCP framing against a python3 peer that sends every byte in a segment of
// its own: Content-Length 0 and 10, and a lone CR LF keep-alive answer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "transport_fixture.h"
#include "testing/test_dir.h"

using namespace siptransport;

namespace {

// Guards g_bodies, which the dispatch handler fills while messages arrive and the test reads at
// the end.
std::mutex g_mu;
std::vector<std::string> g_bodies;

// TCP_NODELAY and the short pause after each byte keep the system from joining bytes into larger
// segments. The raw string leaves the backslash escapes for Python to read. The pause before
// closing gives the last bytes time to be handled.
const char* kPeer = R"PY(
import socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10)
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
def msg(call_id, body):
    return ("OPTIONS sip:alice@127.0.0.1 SIP/2.0\r\n"
            "Via: SIP/2.0/TCP 127.0.0.1:5060;branch=z9hG4bK-" + call_id + "\r\n"
            "From: <sip:bob@127.0.0.1>;tag=1\r\nTo: <sip:alice@127.0.0.1>\r\n"
            "Call-ID: " + call_id + "\r\nCSeq: 1 OPTIONS\r\n"
            "Content-Length: " + str(len(body)) + "\r\n\r\n" + body).encode()
for data in (msg("p0", ""), msg("p10", "0123456789"), b"\r\n"):
    for b in data:
        s.send(bytes([b]))
        time.sleep(0.0002)
time.sleep(0.5)
s.close()
)PY";

TEST(TcpFramingPeer, SingleBytesFromPython) {
  // On a build server a missing interpreter is a failure, so the test cannot silently drop out
  // there; elsewhere it is skipped.
  if (std::system("command -v python3 >/dev/null 2>&1") != 0) {
    if (std::getenv("CI")) FAIL() << "python3 is not installed";
    GTEST_SKIP() << "python3 is not installed";
  }
  StartTransport();
  SIPGetDispatchTable().options = [](const SIPHandle& r) {
    std::lock_guard<std::mutex> g(g_mu);
    g_bodies.push_back(r->body);
  };
  {
    LoopbackAccount acc(2, 1);
    sipagent::LogCapture log;
    std::string script = qorhs::testing::TestDir() + "/tcp_bytes_peer.py";
    FILE* f = std::fopen(script.c_str(), "w");
    ASSERT_NE(nullptr, f);
    std::fputs(kPeer, f);
    std::fclose(f);
    std::string cmd = "timeout 30 python3 " + script + " " + std::to_string(acc.port);
    // The peer runs on another thread, because the test must watch the log meanwhile.
    auto peer = std::async(std::launch::async, [cmd] { return std::system(cmd.c_str()); });
    // The lone CR LF is sent last on the same connection, so its log line also means that both
    // messages before it were cut out of the stream.
    EXPECT_TRUE(WaitFor([&] { return log.Count("Received PONG") == 1; }, 20000));
    EXPECT_EQ(0, peer.get());
    std::lock_guard<std::mutex> g(g_mu);
    EXPECT_EQ((std::vector<std::string>{"", "0123456789"}), g_bodies);
  }
  SIPGetDispatchTable() = SIPDispatchTable();
  SIPStopSocketWindow();
}

}  // namespace
