// The serving and watching classes as page script of a real container uses
// them: an HTTP server answering curl, a WebSocket server answering a
// python3-websockets client, and the host and network monitors reporting to
// the page. Everything listens on ports that the system picks, on loopback.
#include "tests/htmlhost/container_fixture.h"

#include "script/server_objects.h"
#include "testing/free_port.h"
#include "testing/needs.h"
#include "testing/test_dir.h"

#include <plat/env.h>
#include <plat/iphelp.h>
#include <plat/testing/iphelp.h>
#include <plat/winsock.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace {

// Runs a command line and answers its standard output.
std::string ServerClassesRun(const std::string& command) {
  // The command goes through the shell, and only standard output is collected; standard error
  // stays with the test's own.
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  // This text matches none of the expected answers, so a command that never ran shows up in the
  // failing comparison.
  if (p == nullptr) return "<popen failed>";
  std::array<char, 4096> buffer;
  // The count from fread bounds each append, so a last chunk shorter than 4096 bytes adds no stale
  // buffer content, and zero bytes in the output are kept.
  size_t n;
  while ((n = fread(buffer.data(), 1, buffer.size(), p)) > 0) out.append(buffer.data(), n);
  // Waits for the command to end and drops its exit status. A client that fails without printing
  // therefore yields an empty string, which the check after StopListener relies on.
  pclose(p);
  return out;
}

// Fixture for page script that serves real clients. The handlers run only while this thread pumps
// messages, so a client must never be waited for here without pumping: it would wait for an answer
// that this same thread has to produce. Clients therefore run on a second thread while PumpUntil
// drives the page.
class ServerClassesTest : public BrowserContainerTest {
 protected:
  void SetUp() override {
    BrowserContainerTest::SetUp();
    // Comes before a test opens its page, because the page script calls the constructors while it
    // loads.
    QORServerClassesInstall();
    WSADATA data;
    // 0x0202 asks for Winsock 2.2. Each start is paired with the WSACleanup in TearDown, which
    // undoes the steps in reverse order.
    ws::WSAStartup(0x0202, &data);
  }
  void TearDown() override {
    ws::WSACleanup();
    BrowserContainerTest::TearDown();
  }

  // Runs the page's messages until done() holds (bounded to 60 s).
  static bool PumpUntil(const std::function<bool()>& done) {
    // The steady clock keeps the limit right when the system time is changed. The limit is looked
    // at only between pumps, so one long Pump() can run past it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      Pump();
      // A short sleep keeps the loop from taking a whole core while the client and server threads
      // work.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // One more round delivers messages already queued when the condition became true. It also
    // means that messages run at least once when done() holds from the start.
    Pump();
    return true;
  }
  // A command run on a thread of its own while the page's messages run.
  static std::string RunWhilePumping(const std::string& command) {
    // The explicit async policy matters: a deferred task would start only in get(), and wait_for()
    // would never report it ready.
    auto result = std::async(std::launch::async, ServerClassesRun, command);
    EXPECT_TRUE(PumpUntil([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }))
        << command;
    // Blocks until the command ends, even after PumpUntil gave up. The commands carry limits of
    // their own for this reason, such as curl's --max-time 20.
    return result.get();
  }
  // The port of the server object in the page's global of that name.
  static int PortOf(HWND w, const char16_t* name) {
    // Answers 0 when the global can't be read, holds no object or holds one of another kind.
    // Callers can thus poll for a port above 0 while a server is still coming up.
    VARIANT v;
    int port = 0;
    if (ReadGlobal(w, name, &v) == S_OK && v.vt == VT_DISPATCH) {
      CQORDispatchEx* o = QueryQORDispatchEx(v.pdispVal);
      if (o != nullptr) {
        port = QORServerObjectPort(o);
        // Gives back the reference from the query; the one held in the variant is dropped by
        // VariantClear.
        o->Release();
      }
    }
    VariantClear(&v);
    return port;
  }
};

TEST_F(ServerClassesTest, HttpServerAnswersCurlThroughPageHandlers) {
  QORHS_NEED_PROGRAMS("curl");
  HWND w = Open(
      "<html><QOR:Initialize /><script>\n"
      "var seen = [], waiting = 0;\n"
      "var s = new QORHTTPServer(0);\n"
      "s.OnRequest = function(r) {\n"
      "  seen.push(r.RequestLine + '|' + r.FromIP + '|' + r.Content + '|' + r['X-Test']);\n"
      "  if (r.RequestLine.indexOf('/string') > 0) return 'no array';\n"
      "  if (r.RequestLine.indexOf('/headers') > 0) return [0, 'x', 'Content-Type: text/html\\r\\nX-A:  b \\r\\n'];\n"
      "  return [200, 'hello'];\n"
      "};\n"
      "s.OnEventListener = function(r) { waiting++; return [8193, 'news']; };\n"
      "var started = s.StartListener();\n"
      "</script></html>");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(Eval(w, u"started"), "0");
  const int port = PortOf(w, u"s");
  ASSERT_GT(port, 0);
  // With -i the response headers come before the body in the output, so one string holds both for
  // the checks below.
  const std::string base = "curl -s -i --max-time 20 http://127.0.0.1:" + std::to_string(port);

  // The header value is sent with blanks around it; the page sees it as "t1", as the list of seen
  // requests shows further down.
  const std::string hello = RunWhilePumping(base + "/a -H 'X-Test:  t1 '");
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(hello.rfind("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", 0), 0u) << hello;
  for (const char* h : {"Content-Type:text/plain\r\n", "Server:", "Cache-control:private, no-cache\r\n",
                        "Connection:close\r\n"}) {
    EXPECT_NE(hello.find(h), std::string::npos) << h << " in " << hello;
  }
  // The last 9 characters are the blank line that ends the headers (4) and the body "hello" (5).
  EXPECT_EQ(hello.substr(hello.size() - 9), "\r\n\r\nhello") << hello;

  // The third array element supplies headers: its Content-Type takes the place of the default
  // text/plain, and "X-A:  b " goes out trimmed as "X-A:b".
  const std::string headers = RunWhilePumping(base + "/headers");
  EXPECT_NE(headers.find("Content-Type:text/html\r\nX-A:b\r\n"), std::string::npos) << headers;
  EXPECT_EQ(headers.find("text/plain"), std::string::npos) << headers;
  EXPECT_EQ(headers.substr(headers.size() - 1), "x");

  // A handler result that is not an array turns into a 404 with an empty body.
  const std::string missing = RunWhilePumping(base + "/string");
  EXPECT_EQ(missing.rfind("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n", 0), 0u) << missing;

  // -d makes curl send a POST, and a POST to /Events goes to OnRequest like any other path; only
  // the GET reaches OnEventListener.
  const std::string posted = RunWhilePumping(base + "/Events -d payload");
  EXPECT_EQ(posted.substr(posted.size() - 5), "hello") << posted;

  // A GET of /Events waits until the page pushes its event.
  auto events = std::async(std::launch::async, ServerClassesRun, base + "/Events");
  // The push must not come before the page has registered the wait, so the test holds until
  // OnEventListener has run.
  ASSERT_TRUE(PumpUntil([&] { return Eval(w, u"waiting") == "1"; }));
  // The waiting request was registered under 'news', so this name leaves it open. Both pushes
  // return 0; which of them answered shows only in the body, "data" and not "no".
  EXPECT_EQ(Eval(w, u"s.PushEvent('other', 'no')"), "0");
  EXPECT_EQ(Eval(w, u"s.PushEvent('news', 'data')"), "0");
  ASSERT_TRUE(PumpUntil([&] { return events.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  const std::string event = events.get();
  EXPECT_NE(event.find("Content-Length: 4\r\n"), std::string::npos) << event;
  EXPECT_EQ(event.substr(event.size() - 4), "data") << event;

  // The GET of /Events is absent here because it went to the other handler. A header the client
  // did not send reads as undefined.
  EXPECT_EQ(Eval(w, u"seen.join('\\n')"),
            "GET /a HTTP/1.1|127.0.0.1||t1\n"
            "GET /headers HTTP/1.1|127.0.0.1||undefined\n"
            "GET /string HTTP/1.1|127.0.0.1||undefined\n"
            "POST /Events HTTP/1.1|127.0.0.1|payload|undefined");

  // A stopped server takes no connections; an events wait still open is answered 404.
  auto last = std::async(std::launch::async, ServerClassesRun, base + "/Events");
  ASSERT_TRUE(PumpUntil([&] { return Eval(w, u"waiting") == "2"; }));
  EXPECT_EQ(Eval(w, u"s.StopListener()"), "0");
  ASSERT_TRUE(PumpUntil([&] { return last.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_EQ(last.get().rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u);
  // curl can't connect, and -s keeps it quiet, so its output is empty.
  EXPECT_EQ(RunWhilePumping(base + "/a"), "");
  // Started again (on a port the system picks once more).
  EXPECT_EQ(Eval(w, u"s.StartListener()"), "0");
  // The port is read anew because the earlier number no longer holds after a restart with port 0.
  const std::string again = "curl -s -i --max-time 20 http://127.0.0.1:" + std::to_string(PortOf(w, u"s"));
  EXPECT_EQ(RunWhilePumping(again + "/again").substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(Eval(w, u"s.StopListener()"), "0");
  DestroyWindow(w);
}

TEST_F(ServerClassesTest, HttpServerMembersCheckTheirArguments) {
  HWND w = Open(
      "<html><QOR:Initialize /><script>\n"
      "var r = [];\n"
      "function tryIt(f) { try { return String(f()); } catch (e) { return 'error'; } }\n"
      "r.push(tryIt(function() { return new QORHTTPServer(1, 2); }));\n"
      "var s = new QORHTTPServer(0);\n"
      "r.push(tryIt(function() { return s.PushEvent('a'); }));\n"
      "r.push(tryIt(function() { return s.StopListener(); }));\n"
      "r.push(tryIt(function() { return s.PushEvent('a', 'b'); }));\n"
      "var trace = r.join(',');\n"
      "</script></html>");
  ASSERT_NE(w, nullptr);
  // Wrong argument counts throw, for the constructor as well as PushEvent. Stopping or pushing on
  // a server that was never started is no error and gives 0.
  EXPECT_EQ(Global(w, u"trace"), "error,error,0,0");
  DestroyWindow(w);
}

// The server sends no reply to "silent", so the client doesn't wait for one. The next message it
// receives must be "echo last"; a reply to "silent" would arrive first and change the printed
// line. The second connection differs only in its foreign Origin header and is expected to fail.
const char kServerClassesWsClient[] = R"PY(
import asyncio, sys, websockets
async def main(port):
    out = []
    async with websockets.connect("ws://127.0.0.1:%d/" % port) as ws:
        await ws.send("hi")
        out.append(await asyncio.wait_for(ws.recv(), 20))
        pong = await ws.ping(b"abc")
        await asyncio.wait_for(pong, 20)
        out.append("pong")
        await ws.send("silent")
        await ws.send("last")
        out.append(await asyncio.wait_for(ws.recv(), 20))
    try:
        async with websockets.connect("ws://127.0.0.1:%d/" % port, origin="http://foreign.example") as ws:
            out.append("foreign served")
    except Exception:
        out.append("foreign refused")
    print(",".join(out))
asyncio.run(asyncio.wait_for(main(int(sys.argv[1])), 60))
)PY";

TEST_F(ServerClassesTest, WebSocketServerAnswersFromThePage) {
  QORHS_NEED_PYTHON_MODULES("websockets");
  HWND w = Open(
      "<html><QOR:Initialize /><script>\n"
      "var seen = [];\n"
      "var ws = new QORWebSocketServer(0);\n"
      "ws.OnConnect = function(c) { seen.push('connect ' + c); };\n"
      "ws.OnDisconnect = function(c) { seen.push('disconnect ' + c); };\n"
      "ws.OnMessage = function(c, m) { seen.push(c + ':' + m); if (m != 'silent') return 'echo ' + m; };\n"
      "</script></html>");
  ASSERT_NE(w, nullptr);
  // This class has no start call in the page: constructing it is enough, and the port is polled
  // until it is known.
  ASSERT_TRUE(PumpUntil([&] { return PortOf(w, u"ws") > 0; }));
  const int port = PortOf(w, u"ws");
  const std::string script = qorhs::testing::TestFile("ws_client.py");
  // The temporary stream closes at the end of this statement, so the script is fully written
  // before python3 opens it.
  std::ofstream(script) << kServerClassesWsClient;
  EXPECT_EQ(RunWhilePumping("python3 " + script + " " + std::to_string(port)),
            "echo hi,pong,echo last,foreign refused\n");
  // The refused client had slot 0 too: its slot is closed without a connect.
  ASSERT_TRUE(PumpUntil([&] { return Eval(w, u"seen.length") == "6"; })) << Eval(w, u"seen.join(',')");
  EXPECT_EQ(Eval(w, u"seen.join(',')"), "connect 0,0:hi,0:silent,0:last,disconnect 0,disconnect 0");
  // Without clients, sends do nothing; a client number out of range is ignored.
  EXPECT_EQ(Eval(w, u"ws.Send(0, 'x') + ',' + ws.Send(77, 'x') + ',' + ws.Broadcast('y')"), "0,0,0");
  EXPECT_EQ(Eval(w, u"ws.Stop()"), "0");
  // A send after Stop gives the same 0 as one without a client, so the result doesn't tell the
  // cases apart.
  EXPECT_EQ(Eval(w, u"ws.Send(0, 'x')"), "0");
  DestroyWindow(w);
}

// A second server on a port the first one holds tells the page: OnError,
// then OnServerShutdown; the first one goes on.
TEST_F(ServerClassesTest, WebSocketServerOnAPortInUseReportsToThePage) {
  HWND w = Open(
      "<html><QOR:Initialize /><script>\n"
      "var seen = [];\n"
      "var first = new QORWebSocketServer(0);\n"
      "</script></html>");
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(PumpUntil([&] { return PortOf(w, u"first") > 0; })) << Eval(w, u"typeof first + String(first)");
  const int port = PortOf(w, u"first");
  // The handlers are set in the same script run as the constructor, so both are in place before
  // the next Pump(). Assigning to window makes the object a global.
  const std::string script = "window.second = new QORWebSocketServer(" + std::to_string(port) +
                             ");\n"
                             "second.OnError = function() { seen.push('error'); };\n"
                             "second.OnServerShutdown = function() { seen.push('shutdown'); };\n";
  RunAndRead(w, Wide(script));
  ASSERT_TRUE(PumpUntil([&] { return Eval(w, u"seen.length") == "2"; })) << Eval(w, u"seen.join(',')");
  EXPECT_EQ(Eval(w, u"seen.join(',')"), "error,shutdown");
  EXPECT_EQ(PortOf(w, u"first"), port);
  EXPECT_EQ(Eval(w, u"first.Stop()"), "0");
  DestroyWindow(w);
}

TEST_F(ServerClassesTest, HostMonitorReportsLoopbackToThePage) {
  HWND w = Open(
      "<html><QOR:Initialize /><script>\n"
      "var seen = [];\n"
      "var m = new QORHostMonitor('127.0.0.1', 50, 1000, 2, 3, 100, '');\n"
      "m.OnInitialize = function() { seen.push('init'); };\n"
      "m.OnConnectionAvaliable = function() { seen.push('available'); };\n"
      "m.OnConnectionUnavaliable = function() { seen.push('unavailable'); };\n"
      "m.OnConnectionQualityReport = function(ms, level) { seen.push('quality ' + level); };\n"
      "m.OnFinalize = function() { seen.push('finalize'); };\n"
      "var never = new QORHostMonitor();\n"
      "var first = [never.Finalize(), never.Ensure(), m.Start(), m.Start()].join(',');\n"
      "</script></html>");
  ASSERT_NE(w, nullptr);
  // Finalize before Start gives 104 and Ensure gives 2. A second Start gives 2 just like the
  // first, so repeating it is harmless. Once the monitor runs, Ensure and Finalize give 0, as
  // checked below.
  EXPECT_EQ(Global(w, u"first"), "104,2,2,2");
  ASSERT_TRUE(PumpUntil([&] { return Eval(w, u"seen.join(',')").find("quality") != std::string::npos; }))
      << Eval(w, u"seen.join(',')");
  EXPECT_EQ(Eval(w, u"m.Ensure()"), "0");
  EXPECT_EQ(Eval(w, u"m.Finalize()"), "0");
  ASSERT_TRUE(PumpUntil([&] { return Eval(w, u"seen[seen.length - 1]") == "finalize"; }));
  // Only the first three entries are fixed, since more quality reports can arrive before the
  // finalize. The measured time is left out of the entries because it varies.
  EXPECT_EQ(Eval(w, u"seen.slice(0, 3).join(',')"), "init,available,quality 5");
  // "available" does not contain "unavailable", so the expected entry can't trigger this search.
  EXPECT_EQ(Eval(w, u"seen.join(',').indexOf('unavailable')"), "-1");
  DestroyWindow(w);
}

TEST_F(ServerClassesTest, NetworkMonitorReportsAddressChanges) {
  plat::testing::SetInterfaces({{htonl(0x0A000001), htonl(0xFF000000)}});
  // The internet check's name server: a loopback port where none listens.
  const int closed = qorhs::testing::BindFreeEvenPort([](int p) { return qorhs::testing::LoopbackPortFree(p); });
  ASSERT_GT(closed, 0);
  SetEnvironmentVariableA("QORHS_DNS_SERVER", ("127.0.0.1:" + std::to_string(closed)).c_str());
  HWND w = Open(
      "<html><QOR:Initialize /><script>\n"
      "var seen = [];\n"
      "var m = new QORNetworkMonitor();\n"
      "m.OnInitialize = function() { seen.push('init'); };\n"
      "m.OnChange = function() { seen.push('change ' + Array.prototype.join.call(arguments, ' ')); };\n"
      "m.OnFinalize = function() { seen.push('finalize'); };\n"
      "var first = [m.Finalize(), m.IsInternetAvailable(), m.Start()].join(',');\n"
      "</script></html>");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(Global(w, u"first"), "104,2,2");
  // The change is injected only once the monitor is waiting for one.
  ASSERT_TRUE(PumpUntil([&] { return plat::testing::AddrChangeWaiters() > 0; }));
  plat::testing::SetInterfaces({{htonl(0x0A000001), htonl(0xFF000000)}, {htonl(0xC0A80003), htonl(0xFFFFFF00)}});
  plat::testing::InjectAddrChange();
  ASSERT_TRUE(PumpUntil([&] { return Eval(w, u"seen.length") == "2"; })) << Eval(w, u"seen.join(',')");
  EXPECT_EQ(Eval(w, u"m.Finalize()"), "0");
  ASSERT_TRUE(PumpUntil([&] { return Eval(w, u"seen.length") == "3"; }));
  // The handler gets each address as an argument of its own, with loopback first although the
  // table set above doesn't list it.
  EXPECT_EQ(Eval(w, u"seen.join(',')"), "init,change 127.0.0.1 10.0.0.1 192.168.0.3,finalize");
  plat::testing::SetInterfaces({}, true);
  // A null value removes the variable, which belongs to the whole process and would otherwise
  // carry over into later tests.
  SetEnvironmentVariableA("QORHS_DNS_SERVER", nullptr);
  DestroyWindow(w);
}

}  // namespace
