// SocketReadLine against socat: a peer on loopback that connects to our
// listener, writes its text and closes.
#include "services/sockhelp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "net_fixture.h"
#include "testing/child_process.h"
#include "testing/needs.h"
#include "testing/test_dir.h"

namespace sockhelp_line_peertest {

using namespace netfixture;

// Accepts one connection from socat, which sends the bytes and closes.
SOCKET AcceptSocatSending(const std::string& bytes, qorhs::testing::ChildProcess** child) {
  const std::string file = qorhs::testing::TestFile("peer.txt");
  std::ofstream(file, std::ios::binary) << bytes;
  int port = 0;
  SOCKET l = Listen(&port);
  if (l == INVALID_SOCKET) return INVALID_SOCKET;
  *child = new qorhs::testing::ChildProcess(
      {"timeout", "30", "socat", "-u", "OPEN:" + file, "TCP:127.0.0.1:" + std::to_string(port)});
  SOCKET s = accept(l, nullptr, nullptr);
  closesocket(l);
  return s;
}

TEST(SockHelpLinePeer, LinesFromSocat) {
  QORHS_NEED_PROGRAMS("socat");
  StartSockets();
  const std::string long79(79, 'x');
  const struct {
    std::string bytes;
    BOOL result;
    std::string line;
  } cases[] = {
      {"hello\nrest", TRUE, "hello\n"},
      {"\n", TRUE, "\n"},
      {std::string(78, 'y') + "\n", TRUE, std::string(78, 'y') + "\n"},  // the 79th byte is the line feed
      {long79 + "\n", FALSE, long79},                                     // no line feed within 79 bytes
      {"no end", FALSE, "no end"},                                         // closed before a line feed
  };
  for (const auto& c : cases) {
    qorhs::testing::ChildProcess* child = nullptr;
    SOCKET s = AcceptSocatSending(c.bytes, &child);
    ASSERT_NE(s, INVALID_SOCKET);
    char buffer[80];
    std::memset(buffer, 'Z', sizeof buffer);
    EXPECT_EQ(SocketReadLine(buffer, s), c.result) << c.bytes;
    EXPECT_EQ(std::string(buffer), c.line) << c.bytes;
    closesocket(s);
    delete child;
  }
}

}  // namespace sockhelp_line_peertest
