// The page-script servers beside python3 peers, driven by the same loopback
// clients: HTTP requests (one per connection) to the HTTP server and to
// "python3 -m http.server" serving the same body, and WebSocket echo round
// trips of 50 clients to the WebSocket server and to a python3-websockets
// echo server.
#include <benchmark/benchmark.h>
#include <plat/winsock.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "services/httpserver.h"
#include "services/sockhelp.h"
#include "services/wsserver.h"
#include "tests/testing/child_process.h"

namespace {

// Puts the same client load on a server in this process and on a python3 peer, so the server is
// what differs between paired results. HTTP load opens a connection for each request through
// OneRequest; WebSocket load runs through RunRounds, which connects its clients once and reuses
// them for all rounds. Our servers are given port 0, and the clients connect to the port read back
// from the server object. StartSockets has to run before the first socket is created.
const char kBody[] = "hello";

void StartSockets() {
  // A local static is initialised once, even with several threads calling, so each benchmark can
  // call this without repeating WSAStartup.
  static const bool started = [] {
    WSADATA wsa;
    return ws::WSAStartup(0x0202, &wsa) == 0;
  }();
  (void)started;
}

SOCKET ConnectTo(int port) {
  SOCKET s = ws::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<u_short>(port));
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  int on = 1;
  // Turns off Nagle's algorithm, so a small frame leaves at once instead of waiting for an earlier
  // segment to be acknowledged, which would distort round-trip times.
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  SetSocketTimeOut(s, 20000);
  return s;
}

bool SendAll(SOCKET s, const std::string& data) {
  return SendBuffer(s, data.data(), static_cast<int>(data.size()), 0) == 0;
}

// Succeeds only with exactly n bytes in out. A close or an error returns false, with the bytes
// received so far left there.
bool ReadExactly(SOCKET s, std::string* out, size_t n) {
  out->clear();
  char buf[4096];
  while (out->size() < n) {
    // Asks for no more than is still missing, so bytes of a following message stay in the socket.
    // For n = 5000 the first call asks for 4096, and if that is filled the next asks for 904.
    const int got = recv(s, buf, static_cast<int>(std::min(sizeof buf, n - out->size())), 0);
    if (got <= 0) return false;
    out->append(buf, static_cast<size_t>(got));
  }
  return true;
}

// One GET on a new connection, read until the server closes; true when the
// answer ends with the body.
bool OneRequest(int port, const std::string& path) {
  SOCKET s = ConnectTo(port);
  if (s == INVALID_SOCKET) return false;
  bool ok = SendAll(s, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::string answer;
  char buf[4096];
  // No Content-Length is parsed: the loop relies on the server closing the connection, which makes
  // recv return 0. A failed send skips the loop.
  for (int n; ok && (n = recv(s, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
  closesocket(s);
  // The size test comes first because size() - 5 would wrap around on a shorter answer. Comparing
  // only the tail lets the two servers send different headers.
  return ok && answer.size() >= 5 && answer.compare(answer.size() - 5, 5, kBody) == 0;
}

class HelloHandler : public HTTPServerHandler {
 public:
  HTTPServerAnswer OnRequest(const HTTPServerRequest&) override { return {true, 200, kBody, ""}; }
  HTTPServerAnswer OnEventListener(const HTTPServerRequest&) override { return {}; }
  void OnClose(SOCKET) override {}
};

void BM_HttpRequestsOurs(benchmark::State& state) {
  StartSockets();
  // Declared before the server, which receives its address, so it is destroyed after the server.
  HelloHandler handler;
  HTTPServerSettings s;
  s.address = INADDR_LOOPBACK;
  s.port = 0;
  auto server = HTTPServer::Create(&handler, std::make_shared<HTTPEventQueue>(), s);
  if (server->StartListener() != 0) {
    state.SkipWithError("no server");
    return;
  }
  for (auto _ : state)
    if (!OneRequest(server->Port(), "/hello")) {
      state.SkipWithError("request failed");
      break;
    }
  state.SetItemsProcessed(state.iterations());
  server->Shutdown();
}
BENCHMARK(BM_HttpRequestsOurs)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);

// The same 5-byte body as a file served by python3's http.server.
const char kHttpPeer[] = R"PY(
import http.server, signal, sys
signal.alarm(600)
class H(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *a): pass
s = http.server.HTTPServer(("127.0.0.1", 0), H)
print(s.server_address[1], flush=True)
s.serve_forever()
)PY";

void BM_HttpRequestsPython(benchmark::State& state) {
  StartSockets();
  char tmpl[] = "/tmp/qorhs-http-bench-XXXXXX";
  if (!mkdtemp(tmpl)) {
    state.SkipWithError("no folder");
    return;
  }
  const std::string dir = tmpl;
  // The stream is a temporary, so the file is complete and closed before the peer starts.
  std::ofstream(dir + "/hello", std::ios::binary) << kBody;
  {
    // The inner scope destroys the peer before the folder it was given is removed.
    qorhs::testing::PythonPeer peer(kHttpPeer, {}, dir);
    if (peer.port() <= 0) {
      state.SkipWithError("python3 http.server not started");
    } else {
      for (auto _ : state)
        if (!OneRequest(peer.port(), "/hello")) {
          state.SkipWithError("request failed");
          break;
        }
      state.SetItemsProcessed(state.iterations());
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_HttpRequestsPython)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);

// ---- WebSocket echo ----

constexpr int kWsClients = 50;
const char kWsMessage[] = "ping-pong message of forty-two bytes......";

std::string MaskedText(const std::string& payload) { return BuildWebSocketFrame(payload, "text", true); }

// kWsClients connected and upgraded clients; each round every client sends
// one message, then every client reads its echo.
class EchoClients {
 public:
  // Any failure returns early with ok_ still false. Sockets opened up to then are already in
  // clients_, so the destructor closes them.
  explicit EchoClients(int port) {
    for (int i = 0; i < kWsClients; ++i) {
      SOCKET s = ConnectTo(port);
      if (s == INVALID_SOCKET) return;
      clients_.push_back(s);
      if (!SendAll(s, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"))
        return;
      std::string head, c;
      // Reads one byte at a time to stop exactly after the blank line; a larger read could swallow
      // the start of a WebSocket frame.
      while (head.find("\r\n\r\n") == std::string::npos) {
        if (!ReadExactly(s, &c, 1)) return;
        head += c;
      }
      if (head.find(" 101 ") == std::string::npos) return;
    }
    ok_ = true;
    // Client frames must be masked and server frames must not, hence false here. The 42-byte text
    // needs a 2-byte header, so each echo is 44 bytes and must arrive as one uncompressed frame to
    // match.
    expected_ = BuildWebSocketFrame(kWsMessage, "text", false);
  }
  ~EchoClients() {
    for (SOCKET s : clients_) closesocket(s);
  }
  bool ok() const { return ok_; }
  // All clients send before any reads, so the server has up to 50 messages pending at once. The
  // first failed send or wrong echo ends the round with false.
  bool Round() {
    const std::string frame = MaskedText(kWsMessage);
    for (SOCKET s : clients_)
      if (!SendAll(s, frame)) return false;
    std::string got;
    for (SOCKET s : clients_)
      if (!ReadExactly(s, &got, expected_.size()) || got != expected_) return false;
    return true;
  }

 private:
  std::vector<SOCKET> clients_;
  std::string expected_;
  bool ok_ = false;
};

class EchoEvents : public WsHostEvents {
 public:
  void OnServerStartup() override {}
  void OnError() override {}
  void OnServerShutdown() override {}
  void OnConnect(int) override {}
  void OnDisconnect(int) override {}
  // The returned text is what goes back to the client; it must be unchanged, since Round compares
  // whole frames.
  std::optional<std::string> OnMessage(int, const std::string& m) override { return m; }
};

void RunRounds(benchmark::State& state, int port) {
  EchoClients clients(port);
  if (!clients.ok()) {
    state.SkipWithError("clients not connected");
    return;
  }
  for (auto _ : state)
    if (!clients.Round()) {
      state.SkipWithError("echo failed");
      break;
    }
  // One round counts as 50 items, so the rate is in echoed messages, not rounds.
  state.SetItemsProcessed(state.iterations() * kWsClients);
}

void BM_WsEchoOurs(benchmark::State& state) {
  StartSockets();
  WsServerSettings s;
  s.address = INADDR_LOOPBACK;
  s.port = 0;
  auto host = WsServerHost::Start(std::make_shared<EchoEvents>(), s);
  // The port may still be 0 after Start returns. This waits up to 2000 times 5 ms, about 10
  // seconds, and skips the wait when there is no host.
  for (int i = 0; host && host->Port() == 0 && i < 2000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!host || host->Port() == 0) {
    state.SkipWithError("no server");
    return;
  }
  RunRounds(state, host->Port());
  host->Stop();
  host->WaitEnded(30000);
}
BENCHMARK(BM_WsEchoOurs)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);

const char kWsPeer[] = R"PY(
import asyncio, signal, websockets
signal.alarm(600)
async def echo(ws, path=None):
    async for m in ws:
        await ws.send(m)
async def main():
    async with websockets.serve(echo, "127.0.0.1", 0, compression=None) as server:
        print(server.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()
asyncio.run(main())
)PY";

void BM_WsEchoPython(benchmark::State& state) {
  StartSockets();
  qorhs::testing::PythonPeer peer(kWsPeer);
  if (peer.port() <= 0) {
    state.SkipWithError("python3-websockets echo server not started");
    return;
  }
  RunRounds(state, peer.port());
}
BENCHMARK(BM_WsEchoPython)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);

}  // namespace
