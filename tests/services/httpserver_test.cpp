// The page-script HTTP server: header-line parsing, answers, the events
// queue on the virtual clock, and the server over loopback sockets.
#include "services/httpserver.h"

#include <gtest/gtest.h>
#include <plat/testing/clock.h>
#include <plat/thread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net_fixture.h"

namespace httpserver_test {

// Waits in real time, bounded generously, for another thread's progress.
template <class F>
bool WaitUntil(F condition) {
  // 3000 polls of 10 ms give a limit of about 30 s.
  for (int i = 0; i < 3000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One more look, for progress made during the last sleep.
  return condition();
}

TEST(HttpServerHeaders, ParsesLinesAsWrittenAndTrimmed) {
  struct Case {
    bool skip;
    std::string text;
    HTTPHeaderList trimmed;
    HTTPHeaderList written;
  };
  // With skip set, the first line is dropped as the request line. Values are trimmed in both
  // lists, but the written form keeps the blanks around a name. The name ends at the first colon,
  // so "C: x:y" gives the value "x:y"; an empty value is kept, and a line without a colon is
  // dropped.
  const Case cases[] = {
      {true, "GET / HTTP/1.1\r\nHost: a\r\n X-B :\t v w \t\r\n\r\n", {{"Host", "a"}, {"X-B", "v w"}},
       {{"Host", "a"}, {" X-B ", "v w"}}},
      {true, "no line end at all: x", {}, {}},
      {true, "GET / HTTP/1.1\r\nA: 1\r\nB: 2", {{"A", "1"}}, {{"A", "1"}}},  // last line without CR LF
      {false, "A:\r\nno colon\r\nC: x:y\r\n", {{"A", ""}, {"C", "x:y"}}, {{"A", ""}, {"C", "x:y"}}},
      {false, "", {}, {}},
  };
  for (const Case& c : cases) {
    HTTPHeaderList trimmed, written;
    ParseHeaderLines(c.skip, c.text, &trimmed, &written);
    EXPECT_EQ(c.trimmed, trimmed) << c.text;
    EXPECT_EQ(c.written, written) << c.text;
  }
}

TEST(HttpServerHeaders, EventsRequestsAreGetsOfEventsPaths) {
  // Method, path and version all count, and case matters. The path may go on after /Events, but
  // /Event is too short to match.
  const std::pair<const char*, bool> cases[] = {
      {"GET /Events HTTP/1.1", true},          {"GET /Events/news?x=1 HTTP/1.1", true},
      {"GET /events HTTP/1.1", false},         {"POST /Events HTTP/1.1", false},
      {"GET /Events HTTP/1.0", false},         {"GET /Event HTTP/1.1", false},
      {"GET / HTTP/1.1", false},               {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.second, IsHTTPEventsRequest(c.first)) << c.first;
}

TEST(HttpServerAnswers, DefaultsAndHandlerHeaders) {
  EXPECT_EQ(
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Type:text/plain\r\nServer:App 1.0\r\n"
      "Cache-control:private, no-cache\r\nConnection:close\r\n\r\nhello",
      BuildHTTPServerAnswer("hello", "", "App 1.0"));
  EXPECT_EQ(
      "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Type:text/html\r\nX-A:b\r\nServer:App\r\n"
      "Cache-control:private, no-cache\r\nConnection:close\r\n\r\nx",
      BuildHTTPServerAnswer("x", "Content-Type: text/html\r\nX-A:  b \r\n", "App"));
  // Names match exactly: "content-type" does not replace the default, tabs go.
  const std::string a = BuildHTTPServerAnswer("", "content-type:\ta\r\n", "A\tpp");
  EXPECT_NE(std::string::npos, a.find("content-type:a\r\n"));
  EXPECT_NE(std::string::npos, a.find("Content-Type:text/plain\r\n"));
  EXPECT_NE(std::string::npos, a.find("Server:App\r\n"));
  EXPECT_EQ(std::string::npos, a.find('\t'));
  // A long server name is cut.
  const std::string longName(2000, 'n');
  // Of 2000 characters 515 are kept, and the line still gets its CR LF, so the headers after it
  // stay intact.
  EXPECT_NE(std::string::npos, BuildHTTPServerAnswer("", "", longName).find("Server:" + std::string(515, 'n') + "\r\n"));
}

TEST(HttpServerAnswers, NotFoundAndBadRequest) {
  // The fixed 404 text has a blank after each colon, while built answers put none after the
  // default headers that follow Content-Length. Comparing whole texts pins both forms.
  EXPECT_EQ(
      "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nContent-Type: text/plain\r\nServer: App\r\n"
      "Cache-control: private, no-cache\r\nConnection: close\r\n\r\n",
      BuildHTTPServerNotFound("App"));
  EXPECT_EQ(0u, BuildHTTPServerBadRequest().find("HTTP/1.1 400 Bad Request\r\n"));
}

TEST(HttpEventQueue, TakesFreshEventsInOrderAndDropsStaleOnes) {
  plat::testing::VirtualClock clock(1000);
  HTTPEventQueue q;
  q.Push("news", "old");
  // "old" was pushed at 1000 and the clock now stands at 12000, so it is 11000 ms old while the
  // next three events are new.
  clock.Advance(11000);
  q.Push("other", "o");
  q.Push("news", "first");
  q.Push("news", "second");
  std::string data;
  // A wait of 0 ms takes what is queued or fails at once, so no second thread is needed here.
  ASSERT_TRUE(q.Wait("news", 0, nullptr, &data));
  EXPECT_EQ("first", data);  // the 11 s old one was discarded on the way
  ASSERT_TRUE(q.Wait("news", 0, nullptr, &data));
  EXPECT_EQ("second", data);
  EXPECT_FALSE(q.Wait("news", 0, nullptr, &data));
  // Nothing advances the clock during this call, so a real wait of 1000000 ms would hang the test.
  EXPECT_FALSE(q.Wait("", 1000000, nullptr, &data));  // an empty name is answered at once
  EXPECT_FALSE(q.Wait("Other", 0, nullptr, &data));   // names are case-sensitive
  // Only "other" is left: waits for another name, or for the same name in another case, do not
  // consume it.
  EXPECT_EQ(1u, q.Size());
  // "other" was pushed just after the last advance, so it is now 10001 ms old and counts as stale.
  clock.Advance(10001);
  q.DropStale();
  EXPECT_EQ(0u, q.Size());
}

TEST(HttpEventQueue, WaitEndsAtPushTimeOutOrCancel) {
  plat::testing::VirtualClock clock(1000);
  HTTPEventQueue q;
  std::atomic<bool> cancel{false};
  std::string got;
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = q.Wait("news", 5000, &cancel, &got) ? 1 : 0; });
  // Wait until the thread really blocks on the clock. An earlier push would just be found in the
  // queue, and waking would go untested.
  ASSERT_TRUE(clock.WaitForBlocked(1));
  q.Push("news", "data");
  waiter.join();
  EXPECT_EQ(1, result.load());
  EXPECT_EQ("data", got);

  std::thread timesOut([&] { result = q.Wait("news", 5000, &cancel, &got) ? 1 : 0; });
  ASSERT_TRUE(clock.WaitForBlocked(1));
  // The limit is exact: at 4999 ms the thread still waits, and one more millisecond reaches 5000
  // and ends it.
  clock.Advance(4999);
  EXPECT_EQ(1u, q.Waiters());
  clock.Advance(1);
  timesOut.join();
  EXPECT_EQ(0, result.load());

  std::thread cancelled([&] { result = q.Wait("news", 5000, &cancel, &got) ? 1 : 0; });
  ASSERT_TRUE(clock.WaitForBlocked(1));
  // The flag is set before the wake-up. In the other order the thread could wake, see no cancel
  // and wait again on a clock that no longer moves.
  cancel = true;
  q.WakeAll();
  cancelled.join();
  EXPECT_EQ(0, result.load());
}

// A handler whose answers a test sets; records what it saw.
class ScriptedHandler : public HTTPServerHandler {
 public:
  // Tests set these before Start, because the server's threads read them without the lock. One
  // left unset gives a default answer, which the server turns into a 404.
  std::function<HTTPServerAnswer(const HTTPServerRequest&)> onRequest;
  std::function<HTTPServerAnswer(const HTTPServerRequest&)> onEvents;
  HTTPServerAnswer OnRequest(const HTTPServerRequest& r) override {
    Record("request", r);
    return onRequest ? onRequest(r) : HTTPServerAnswer{};
  }
  HTTPServerAnswer OnEventListener(const HTTPServerRequest& r) override {
    Record("events", r);
    return onEvents ? onEvents(r) : HTTPServerAnswer{};
  }
  void OnClose(SOCKET) override { ++closes; }
  // Returns a copy made under the lock, so a test can examine it while server threads may still be
  // recording.
  std::vector<HTTPServerRequest> Seen() {
    std::lock_guard<std::mutex> g(mu);
    return seen;
  }
  std::vector<std::string> Kinds() {
    std::lock_guard<std::mutex> g(mu);
    return kinds;
  }
  // Atomic because OnClose raises it on a server thread while the test polls it.
  std::atomic<int> closes{0};

 private:
  void Record(const char* kind, const HTTPServerRequest& r) {
    // One lock covers both lists, so the same index in each belongs to the same request.
    std::lock_guard<std::mutex> g(mu);
    seen.push_back(r);
    kinds.push_back(kind);
  }
  std::mutex mu;
  std::vector<HTTPServerRequest> seen;
  std::vector<std::string> kinds;
};

class HttpServerLoop : public ::testing::Test {
 protected:
  void SetUp() override { netfixture::StartSockets(); }
  void TearDown() override {
    // Null when a test ended before Start had created the server.
    if (server_) server_->Shutdown();
  }
  // Address, port and both names are overwritten here; other settings, such as maxRequestThreads,
  // pass through from the caller.
  void Start(HTTPServerSettings s = {}) {
    s.address = INADDR_LOOPBACK;
    s.port = 0;
    s.serverName = "App 2.0";
    s.notFoundName = "App";
    server_ = HTTPServer::Create(&handler_, events_, s);
    ASSERT_EQ(0, server_->StartListener());
    ASSERT_GT(server_->Port(), 0);
  }
  // Sends one request and reads until the server closes the connection. It therefore blocks as
  // long as the server holds the request, and tests with a waiting request call it on a thread of
  // their own.
  std::string Exchange(const std::string& request) {
    SOCKET s = netfixture::Connect(server_->Port());
    if (s == INVALID_SOCKET) return "no connection";
    netfixture::SendAll(s, request);
    std::string answer = netfixture::ReadAll(s);
    closesocket(s);
    return answer;
  }
  ScriptedHandler handler_;
  std::shared_ptr<HTTPEventQueue> events_ = std::make_shared<HTTPEventQueue>();
  // Declared last and so destroyed first, before the handler it points to.
  std::shared_ptr<HTTPServer> server_;
};

TEST_F(HttpServerLoop, RequestObjectAndAnswer) {
  handler_.onRequest = [](const HTTPServerRequest& r) {
    HTTPServerAnswer a;
    a.valid = true;
    a.code = 200;
    a.body = "got " + r.content;
    return a;
  };
  Start();
  const std::string answer =
      Exchange("POST /path HTTP/1.1\r\nHost: x\r\nX-Y:  z \r\nContent-Length: 3\r\n\r\nabc");
  // Length 7 is "got " with 4 characters plus the 3 of "abc".
  EXPECT_EQ(0u, answer.find("HTTP/1.1 200 OK\r\nContent-Length: 7\r\n")) << answer;
  EXPECT_NE(std::string::npos, answer.find("\r\n\r\ngot abc"));
  const auto seen = handler_.Seen();
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ("POST /path HTTP/1.1", seen[0].requestLine);
  EXPECT_EQ("abc", seen[0].content);
  EXPECT_EQ("127.0.0.1", seen[0].fromIP);
  EXPECT_NE(INVALID_SOCKET, seen[0].id);
  // The handler gets the trimmed list: the value sent as "  z " arrives as "z".
  EXPECT_EQ((HTTPHeaderList{{"Host", "x"}, {"X-Y", "z"}, {"Content-Length", "3"}}), seen[0].headers);
  // The answered connection left the table.
  EXPECT_TRUE(WaitUntil([&] { return server_->Connections() == 0; }));
}

TEST_F(HttpServerLoop, NoAnswerArrayGives404AndLongRequestLine400) {
  Start();
  EXPECT_EQ(BuildHTTPServerNotFound("App"), Exchange("GET / HTTP/1.1\r\n\r\n"));
  const std::string longLine = "GET /" + std::string(2100, 'a') + " HTTP/1.1\r\n\r\n";
  EXPECT_EQ(BuildHTTPServerBadRequest(), Exchange(longLine));
  // Only the first request was recorded, so the overlong line was answered without asking the
  // handler.
  EXPECT_EQ(1u, handler_.Seen().size());
}

TEST_F(HttpServerLoop, PeerClosingBeforeARequestReachesOnClose) {
  Start();
  SOCKET s = netfixture::Connect(server_->Port());
  ASSERT_NE(INVALID_SOCKET, s);
  closesocket(s);
  EXPECT_TRUE(WaitUntil([&] { return handler_.closes.load() == 1; }));
  EXPECT_TRUE(WaitUntil([&] { return server_->Connections() == 0; }));
}

TEST_F(HttpServerLoop, UnreadableRequestIsDroppedWithoutOnClose) {
  Start();
  // A head cut short by the peer, and a body length the server refuses.
  for (const std::string& sent : {std::string("GET / HTTP/1.1\r\nHost: x"),
                                 std::string("POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\n")}) {
    SOCKET s = netfixture::Connect(server_->Port());
    ASSERT_NE(INVALID_SOCKET, s);
    netfixture::SendAll(s, sent);
    // Closes just the sending half. The server sees the end of the input, while this side can
    // still read and prove that no answer comes.
    shutdown(s, SD_SEND);
    EXPECT_EQ("", netfixture::ReadAll(s)) << "no answer";
    closesocket(s);
    EXPECT_TRUE(WaitUntil([&] { return server_->Connections() == 0; }));
  }
  // A connection closed before any byte still reaches the handler, once.
  SOCKET s = netfixture::Connect(server_->Port());
  ASSERT_NE(INVALID_SOCKET, s);
  closesocket(s);
  EXPECT_TRUE(WaitUntil([&] { return handler_.closes.load() == 1; }));
  EXPECT_TRUE(WaitUntil([&] { return server_->Connections() == 0; }));
  // Exactly one call, from the silent connection, shows that neither dropped request reached
  // OnClose.
  EXPECT_EQ(1, handler_.closes.load());
  EXPECT_TRUE(handler_.Seen().empty());
}

TEST_F(HttpServerLoop, EventsWaitForPushAndPostGoesToOnRequest) {
  handler_.onEvents = [](const HTTPServerRequest&) {
    HTTPServerAnswer a;
    a.valid = true;
    a.code = kHTTPServerWaitForEvent;
    // For this code the body is the name of the event to wait for.
    a.body = "news";
    return a;
  };
  Start();
  std::string answer;
  std::thread client([&] { answer = Exchange("GET /Events HTTP/1.1\r\n\r\n"); });
  // The push must not come before the request waits, or the test would only show that a queued
  // event is found.
  ASSERT_TRUE(WaitUntil([&] { return events_->Waiters() == 1; }));
  EXPECT_EQ(0, server_->PushEvent("news", "data"));
  client.join();
  EXPECT_EQ(0u, answer.find("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n")) << answer;
  EXPECT_EQ("data", answer.substr(answer.size() - 4));

  // No onRequest is set, so the default answer gives a 404. The recorded kinds below show which
  // method each request reached.
  EXPECT_EQ(BuildHTTPServerNotFound("App"), Exchange("POST /Events HTTP/1.1\r\nContent-Length: 0\r\n\r\n"));
  EXPECT_EQ((std::vector<std::string>{"events", "request"}), handler_.Kinds());
}

TEST_F(HttpServerLoop, EmptyEventNameIsAnsweredAtOnce) {
  handler_.onEvents = [](const HTTPServerRequest&) {
    HTTPServerAnswer a;
    // The body stays empty, so the event name is empty too. The queue refuses such a wait at once
    // and the client gets a 404.
    a.valid = true;
    a.code = kHTTPServerWaitForEvent;
    return a;
  };
  Start();
  EXPECT_EQ(BuildHTTPServerNotFound("App"), Exchange("GET /Events HTTP/1.1\r\n\r\n"));
}

TEST_F(HttpServerLoop, StopListenerAnswersEveryWaitingEventsRequest) {
  handler_.onEvents = [](const HTTPServerRequest&) {
    HTTPServerAnswer a;
    a.valid = true;
    a.code = kHTTPServerWaitForEvent;
    a.body = "never";
    return a;
  };
  // Counted before Start, so the listener's own socket has to be gone at the end as well.
  const unsigned sockets = plat::net::LiveSockets();
  Start();
  constexpr int kClients = 100;
  std::vector<SOCKET> clients;
  // Exchange would block on its first request, so the sockets are opened and kept by hand until
  // all 100 requests wait together.
  for (int i = 0; i < kClients; ++i) {
    SOCKET s = netfixture::Connect(server_->Port());
    ASSERT_NE(INVALID_SOCKET, s);
    ASSERT_TRUE(netfixture::SendAll(s, "GET /Events HTTP/1.1\r\n\r\n"));
    clients.push_back(s);
  }
  ASSERT_TRUE(WaitUntil([&] { return events_->Waiters() == kClients; }));
  EXPECT_EQ(0, server_->StopListener());
  for (SOCKET s : clients) {
    // No event called "never" is pushed. Stopping the listener ends the waits, and a wait that
    // ends without data is answered with a 404.
    EXPECT_EQ(BuildHTTPServerNotFound("App"), netfixture::ReadAll(s));
    closesocket(s);
  }
  EXPECT_TRUE(WaitUntil([&] { return server_->Threads() == 0; }));
  EXPECT_EQ(0u, server_->Connections());
  // Sockets of earlier cases may still be closing on their threads: none of
  // this case's may be left.
  EXPECT_TRUE(WaitUntil([&] { return plat::net::LiveSockets() <= sockets; }))
      << plat::net::LiveSockets() << " live, " << sockets << " before";
}

TEST_F(HttpServerLoop, RequestThreadsAreBounded) {
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::atomic<bool> release{false};
  handler_.onRequest = [&](const HTTPServerRequest&) {
    const int n = ++inside;
    // Raises the maximum without a lock. A failed exchange reloads m with the current value, so
    // the loop goes on only while n is still larger. With n = 2 and most at 1, it stores 2 or
    // finds that another thread already has.
    for (int m = most.load(); n > m && !most.compare_exchange_weak(m, n);) {
    }
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    --inside;
    HTTPServerAnswer a;
    // The code keeps its default, and the clients below still expect 200 OK.
    a.valid = true;
    return a;
  };
  HTTPServerSettings s;
  // Two threads for five clients: three requests have to wait until a handler returns.
  s.maxRequestThreads = 2;
  Start(s);
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int i = 0; i < 5; ++i)
    clients.emplace_back([&] {
      if (Exchange("GET / HTTP/1.1\r\n\r\n").find("200 OK") != std::string::npos) ++answered;
    });
  // Both threads are now held in the handler. Releasing them earlier could let the requests run
  // one after another and never reach the limit.
  ASSERT_TRUE(WaitUntil([&] { return inside.load() == 2; }));
  release = true;
  for (auto& t : clients) t.join();
  EXPECT_EQ(5, answered.load());
  // Handlers overlapped up to the limit of two and not beyond, although all five clients were
  // answered.
  EXPECT_EQ(2, most.load());
}

TEST_F(HttpServerLoop, PortInUseFailsToStart) {
  Start();
  HTTPServerSettings s;
  s.address = INADDR_LOOPBACK;
  // The first server still listens on this port, so the second cannot bind it and reports 2
  // instead of 0.
  s.port = server_->Port();
  auto second = HTTPServer::Create(&handler_, events_, s);
  EXPECT_EQ(2, second->StartListener());
  // Shutdown is called on a server whose start failed, too.
  second->Shutdown();
}

}  // namespace httpserver_test
