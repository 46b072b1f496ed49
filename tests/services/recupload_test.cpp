// The recording upload server over raw loopback connections: the request
// kinds and their answers, the events, the target paths it refuses, and a
// client that connects and closes; the upload client's failure statuses.
#include "services/recupload.h"

#include <gtest/gtest.h>
#include <plat/env.h>
#include <plat/file.h>

#include "recupload_fixture.h"

namespace recupload_test {

using namespace recfixture;

// Path mapping and header parsing are checked first as plain functions, then through a live
// server: a request goes out on a raw socket, the answer is read until the server closes, and the
// stored files and recorded events are compared. Events can arrive after the answer, so tests that
// need the full set wait for the exit event first. The last test turns to the upload client and
// takes it through failures that end before any data is sent.
TEST(RecUploadPaths, TargetsStayInsideTheFolder) {
  struct Case {
    const char* path;
    bool ok;
    const char* tail;
  } cases[] = {
      {"/a.wav", true, "RECORD-SERVER\\a.wav"},
      {"a.wav", true, "RECORD-SERVER\\a.wav"},
      {"/call_1.wav", true, "RECORD-SERVER\\call 1.wav"},
      {"/sub/b.wav", true, "RECORD-SERVER\\sub\\b.wav"},
      {"/../x.wav", false, nullptr},
      {"/sub/../../x.wav", false, nullptr},
      {"..\\x.wav", false, nullptr},
      {"/sub/.. /x.wav", false, nullptr},
      {"C:/x.wav", false, nullptr},
      {"//server/share/x.wav", false, nullptr},
      {"\\\\server\\x.wav", false, nullptr},
      {"/", false, nullptr},
      {"", false, nullptr},
  };
  for (const Case& c : cases) {
    std::string target;
    EXPECT_EQ(c.ok, RecServerTargetPath("/srv/app/", c.path, &target)) << c.path;
    // An empty base folder is refused even for a good path, since there would be nothing to keep
    // the target inside.
    EXPECT_FALSE(RecServerTargetPath("", c.path, &target)) << c.path;
    if (c.ok) {
      const std::string tail = c.tail;
      // Only the end is compared, because the form of the leading folder is left open. The next
      // check merely wants the base folder's name somewhere in the target.
      EXPECT_EQ(tail, target.substr(target.size() - tail.size())) << target;
      EXPECT_NE(std::string::npos, target.find("app")) << target;
    }
  }
}

TEST(RecUploadPaths, RequestHeaders) {
  // Four of the lines test a rule: the request line is skipped, spaces around a value are trimmed,
  // a repeated name keeps its first value, and a line with no colon is dropped. The last header
  // has no line end and is dropped as well, which leaves two.
  auto h = ParseRequestHeaders("POST /a HTTP/1.1\r\nContent-Length:  12 \r\nX: 1\r\nX: 2\r\nnocolon\r\nTail: t");
  ASSERT_EQ(2u, h.size());
  EXPECT_EQ("Content-Length", h[0].first);
  EXPECT_EQ("12", h[0].second);
  EXPECT_EQ("X", h[1].first);
  EXPECT_EQ("1", h[1].second);
  EXPECT_TRUE(ParseRequestHeaders("no line end").empty());
}

using RecServer = RecServerFixture;

TEST_F(RecServer, OtherMethodsAndVersionsGet405) {
  for (const char* request : {"GET /a.wav HTTP/1.1\r\n\r\n", "POST /a.wav HTTP/1.0\r\nContent-Length: 1\r\n\r\n",
                              "PUT /a.wav HTTP/1.1\r\n\r\n"}) {
    const std::string answer = Exchange(request);
    EXPECT_EQ("HTTP/1.1 405 Method Not Allowed\r\nServer: QORHTTP 1.1\r\nConnection: close\r\n\r\n", answer)
        << request;
  }
  // A request refused by its method or version raises no event, not even the enter event.
  EXPECT_TRUE(events_.Requests().empty());
}

TEST_F(RecServer, EmptyUploadThenHeadReportsTheSize) {
  const std::string answer = Exchange("POST /empty_one.wav HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
  // The go-ahead and the final result arrive together, because a body of length zero leaves
  // nothing to wait for between them.
  EXPECT_EQ(
      "HTTP/1.1 200 Start send content\r\nServer: QORHTTP 1.1\r\nConnection: keep-alive\r\n\r\n"
      "HTTP/1.1 200 OK\r\nServer: QORHTTP 1.1\r\nConnection: close\r\n\r\n",
      answer);
  // The answer may reach the client before the server has recorded its last event, so the list is
  // copied only once the exit event is there.
  ASSERT_TRUE(WaitFor([&] { return events_.Count("QOROnSIPRecordServerRequestExit") == 1; }));
  const auto e = events_.Requests();
  ASSERT_EQ(3u, e.size());
  EXPECT_EQ("QOROnSIPRecordServerRequestEnter", e[0]);
  EXPECT_EQ(0u, e[1].rfind("QOROnSIPRecordServerRequestSucceeded|\"", 0)) << e[1];
  // The underscore in the request became a space in the stored name, and the number after the
  // quoted path is the size, here 0.
  EXPECT_NE(std::string::npos, e[1].find("empty one.wav\", 0")) << e[1];
  EXPECT_TRUE(Exists(Stored("empty one.wav")));
  EXPECT_EQ(
      "HTTP/1.1 200 OK\r\nServer: QORHTTP 1.1\r\nX-QORHS-REC-FileSize: 0\r\nConnection: close\r\n\r\n",
      Exchange("HEAD /empty_one.wav HTTP/1.1\r\n\r\n"));
  EXPECT_EQ("HTTP/1.1 404 Not found\r\nServer: QORHTTP 1.1\r\nConnection: close\r\n\r\n",
            Exchange("HEAD /missing.wav HTTP/1.1\r\n\r\n"));
}

TEST_F(RecServer, BodyWithTheHeadAndNothingPastTheLength) {
  // Head and body in one segment, with bytes past Content-Length.
  std::string answer = Exchange("POST /one.wav HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789EXTRA");
  EXPECT_NE(std::string::npos, answer.find("200 OK")) << answer;
  // The length announces 10 bytes and 15 follow the head, so the last five must not reach the
  // file.
  EXPECT_EQ("0123456789", ReadFile(Stored("one.wav")));
  // A second upload of the same name replaces the file.
  answer = Exchange("POST /one.wav HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_NE(std::string::npos, answer.find("200 OK")) << answer;
  // The new body is shorter than the old one, so leftover bytes of the first upload would show
  // here.
  EXPECT_EQ("abc", ReadFile(Stored("one.wav")));
}

TEST_F(RecServer, PathsLeavingTheFolderAreRefused) {
  const std::string answer = Exchange("POST /../escaped.wav HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ("HTTP/1.1 501 Unable to Create File\r\nServer: QORHTTP 1.1\r\nConnection: close\r\n\r\n", answer);
  // Files are stored one level down, in RECORD-SERVER, so a single step up would have put the file
  // right here.
  EXPECT_FALSE(Exists(folder_ + "/escaped.wav"));
  ASSERT_TRUE(WaitFor([&] { return events_.Count("QOROnSIPRecordServerRequestExit") == 1; }));
  EXPECT_EQ(1u, events_.Count("QOROnSIPRecordServerRequestError"));
  // This file really exists where the climbing path leads. The 404 below therefore comes from
  // refusing the path, not from a missing file.
  WriteFile(folder_ + "/outside.wav", "x");
  EXPECT_NE(std::string::npos, Exchange("HEAD /../outside.wav HTTP/1.1\r\n\r\n").find(" 404 ")) << folder_;
  // A length with trailing characters is not read as 5: the request is refused with 501.
  EXPECT_NE(std::string::npos, Exchange("POST /x.wav HTTP/1.1\r\nContent-Length: 5x\r\n\r\n").find(" 501 "));
}

TEST_F(RecServer, AClientThatConnectsAndClosesLosesOnlyItsConnection) {
  for (int i = 0; i < 3; ++i) {
    SOCKET s = netfixture::Connect(port_);
    ASSERT_NE(INVALID_SOCKET, s);
    closesocket(s);
  }
  // A normal request after the three dropped connections shows that the server still accepts and
  // answers.
  EXPECT_NE(std::string::npos, Exchange("HEAD /none.wav HTTP/1.1\r\n\r\n").find(" 404 "));
  EXPECT_EQ(1u, QORHSRECServerRunning());
}

TEST(RecServerAllowList, OtherPeersAreRefused) {
  netfixture::StartSockets();
  RecServerHost host;
  host.folder = qorhs::testing::TestDir();
  host.allowedPeers = {htonl(0x7F000002)};  // 127.0.0.2 only
  auto server = QORHSRECServerInitialize(0, host);
  ASSERT_NE(nullptr, server);
  SOCKET s = netfixture::Connect(QORHSRECServerPort(server));
  ASSERT_NE(INVALID_SOCKET, s);
  netfixture::SendAll(s, "HEAD /a.wav HTTP/1.1\r\n\r\n");
  // The connection itself succeeds, but the server closes it without a single byte of answer.
  EXPECT_EQ("", netfixture::ReadAll(s));
  closesocket(s);
  QORHSRECServerClose(server);
  EXPECT_TRUE(WaitFor([] { return QORHSRECServerRunning() == 0; }));
}

TEST(RecClient, FailureStatuses) {
  netfixture::StartSockets();
  const std::string dir = qorhs::testing::TestDir();
  WriteFile(dir + "/a.wav", "data");
  DWORD error = 0;
  // The variable is set just for the failing name lookup and removed right after, because the
  // environment is shared by the whole process.
  SetEnvironmentVariableA("QORHS_NET_LOOPBACK_ONLY", "1");
  EXPECT_EQ(kRecUploadNoAddress, QORHSRECClientUploadFile("no-such-host.invalid:3261", (dir + "/a.wav").c_str(), &error));
  SetEnvironmentVariableA("QORHS_NET_LOOPBACK_ONLY", nullptr);
  int port = 0;
  SOCKET l = netfixture::Listen(&port);
  // Listening and closing at once yields a port number that nobody serves, so the connection
  // attempt is refused.
  closesocket(l);
  const std::string server = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(kRecUploadNoConnection, QORHSRECClientUploadFile(server.c_str(), (dir + "/a.wav").c_str(), &error));
  EXPECT_EQ(static_cast<DWORD>(WSAECONNREFUSED), error);
  // Listen picks a new port, so the address has to be built again after it. Nothing accepts here,
  // yet the client gets past connecting and fails on the size of a local file that does not exist.
  l = netfixture::Listen(&port);
  const std::string live = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(kRecUploadNoSize, QORHSRECClientUploadFile(live.c_str(), (dir + "/none.wav").c_str(), &error));
  closesocket(l);
  // A failed upload must leave the recording in place, or it would be lost.
  EXPECT_TRUE(Exists(dir + "/a.wav"));
}

}  // namespace recupload_test
