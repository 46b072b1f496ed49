// The page-script HTTP server against curl: the plain answer with its
// default headers, handler headers, the 404 answer, and an events request
// that waits for a pushed event.
#include "services/httpserver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "net_fixture.h"
#include "testing/child_process.h"
#include "testing/needs.h"

namespace httpserver_peertest {

using qorhs::testing::RunCommand;

// Runs the HTTP server against a real curl process over loopback and checks the text that comes
// back. The fixture starts a fresh server for each test, with a handler that picks its answer by
// request line and an event queue the test can watch. Running curl blocks the caller, so the
// events test does it on a second thread and pushes from the first. WaitUntil polls for changes
// made by the server's threads, for about 30 s (3000 times 10 ms).
template <class F>
bool WaitUntil(F condition) {
  for (int i = 0; i < 3000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

class PathHandler : public HTTPServerHandler {
 public:
  HTTPServerAnswer OnRequest(const HTTPServerRequest& r) override {
    HTTPServerAnswer a;
    // A prefix test: the blank after the path ends the match, so /hello2 would not be taken for
    // /hello.
    if (r.requestLine.rfind("GET /hello ", 0) == 0) {
      a = {true, 200, "hello", ""};
    } else if (r.requestLine.rfind("GET /html ", 0) == 0) {
      // The extra blanks are deliberate: the test expects them trimmed, as X-A:b.
      a = {true, 0, "x", "Content-Type: text/html\r\nX-A:  b \r\n"};
    } else if (r.requestLine.rfind("POST /Events ", 0) == 0) {
      a = {true, 200, "posted " + r.content, ""};
    }
    return a;  // anything else: no answer array
  }
  // With this code the body is not sent. It names the event whose data becomes the answer.
  HTTPServerAnswer OnEventListener(const HTTPServerRequest&) override {
    return {true, kHTTPServerWaitForEvent, "news", ""};
  }
  void OnClose(SOCKET) override {}
};

class HttpServerCurl : public ::testing::Test {
 protected:
  void SetUp() override {
    netfixture::StartSockets();
    HTTPServerSettings s;
    s.address = INADDR_LOOPBACK;
    // Port 0 lets the system choose a free port, which Port() then reports.
    s.port = 0;
    s.serverName = "QORHS 1.0";
    s.notFoundName = "QORHS";
    server_ = HTTPServer::Create(&handler_, events_, s);
    ASSERT_EQ(0, server_->StartListener());
  }
  // The server was given a plain pointer to handler_, so it has to stop before the fixture's
  // members are destroyed.
  void TearDown() override { server_->Shutdown(); }
  std::string Curl(const std::string& path) {
    return RunCommand("curl -si --max-time 20 http://127.0.0.1:" + std::to_string(server_->Port()) + path);
  }
  PathHandler handler_;
  std::shared_ptr<HTTPEventQueue> events_ = std::make_shared<HTTPEventQueue>();
  std::shared_ptr<HTTPServer> server_;
};

TEST_F(HttpServerCurl, AnswersWithDefaultAndHandlerHeaders) {
  QORHS_NEED_PROGRAMS("curl");
  EXPECT_EQ(
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type:text/plain\r\nServer:QORHS 1.0\r\n"
      "Cache-control:private, no-cache\r\nConnection:close\r\n\r\nhello",
      Curl("/hello"));
  const std::string html = Curl("/html");
  EXPECT_NE(std::string::npos, html.find("\r\nContent-Type:text/html\r\nX-A:b\r\nServer:QORHS 1.0\r\n")) << html;
  // The handler's Content-Type takes the place of the default instead of being added to it.
  EXPECT_EQ(std::string::npos, html.find("text/plain"));
  const std::string missing = Curl("/other");
  EXPECT_EQ(0u, missing.find("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n")) << missing;
  // A 404 names the application alone.
  EXPECT_NE(std::string::npos, missing.find("\r\nServer: QORHS\r\n")) << missing;
  // Every answered connection was closed and left the table.
  EXPECT_TRUE(WaitUntil([&] { return server_->Connections() == 0; }));
}

TEST_F(HttpServerCurl, EventsRequestWaitsForItsEvent) {
  QORHS_NEED_PROGRAMS("curl");
  const std::string url = "http://127.0.0.1:" + std::to_string(server_->Port()) + "/Events";
  std::string answer;
  std::thread client([&] { answer = RunCommand("curl -s --max-time 30 " + url); });
  // Pushing only once the request is waiting shows that the push wakes it. The event named "other"
  // must leave it waiting.
  ASSERT_TRUE(WaitUntil([&] { return events_->Waiters() == 1; }));
  server_->PushEvent("other", "no");
  server_->PushEvent("news", "data");
  client.join();
  EXPECT_EQ("data", answer);
  // The same path with POST goes to OnRequest and does not wait.
  EXPECT_EQ("posted abc", RunCommand("curl -s --max-time 20 --data-binary abc " + url));
}

}  // namespace httpserver_peertest
