// The WebSocket server: SHA-1 and the accept value, the opening handshake,
// frames by their declared length, and the server over loopback sockets.
#include "services/wsserver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net_fixture.h"
#include "services/sockhelp.h"

namespace wsserver_test {

// Checks the WebSocket server from the inside out: digest and accept value, handshake text, single
// frames, then a running host over loopback sockets. Request and Masked build client bytes, and
// the server's answers are compared byte for byte. In the socket tests the host reports to a
// Recorder, and a test waits there for an event before it relies on what the server has done. The
// fixture starts a host on a free port for each test and stops it afterwards.
std::string Hex(const std::array<uint8_t, 20>& d) {
  std::string out;
  char b[3];
  for (uint8_t x : d) {
    snprintf(b, sizeof b, "%02x", x);
    out += b;
  }
  return out;
}

TEST(WsHandshakeText, Sha1AndAcceptValue) {
  // The lengths pick different padding paths. The 56-byte text leaves no room for the marker byte
  // and the 8-byte length in its 64-byte block (56 + 9 = 65), so a second block is needed, and the
  // million bytes run through many blocks.
  const std::pair<std::string, const char*> cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.second, Hex(SHA1Digest(c.first.data(), c.first.size())));
  // RFC 6455 section 1.3.
  EXPECT_EQ("s3pPLMBiTxaQ9kYGzzhZRbK+xOo=", WebSocketAcceptValue("dGhlIHNhbXBsZSBub25jZQ=="));
}

// An empty version leaves its header out altogether. Text in extra must end each header with its
// own line break, because the final one added here closes the header block.
std::string Request(const std::string& extra, const std::string& version = "13") {
  return "GET /chat HTTP/1.1\r\nHost: server.example.com\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
         (version.empty() ? std::string() : "Sec-WebSocket-Version: " + version + "\r\n") + extra + "\r\n";
}

// The accept value belongs to the fixed key in Request, so it holds for each accepted request
// built there.
const char kRfcResponse[] =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

TEST(WsHandshakeText, AcceptsVersionsFromSixAndChecksWebOrigins) {
  const std::vector<std::string> allowed = {"http://app.example"};
  struct Case {
    std::string request;
    bool success;
  };
  const Case cases[] = {
      {Request(""), true},
      {Request("Origin: http://app.example\r\n"), true},
      {Request("origin: HTTP://APP.EXAMPLE\r\n"), true},
      {Request("Origin: null\r\n"), true},
      {Request("Origin: file://\r\n"), true},
      {Request("Origin: http://evil.example\r\n"), false},
      {Request("Origin: https://app.example\r\n"), false},
      {Request("", "5"), false},
      {Request("", ""), false},
      {"POST /chat HTTP/1.1\r\nSec-WebSocket-Version: 13\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    const WsHandshake h = ProcessWebSocketHandshake(c.request, allowed);
    EXPECT_EQ(c.success, h.success) << c.request;
    if (c.success) {
      EXPECT_EQ(kRfcResponse, h.response);
    }
  }
  // With an empty list of origins, a request that carries no Origin header is still accepted.
  const WsHandshake h = ProcessWebSocketHandshake(Request(""), {});
  EXPECT_EQ("/chat", h.resource);
  EXPECT_EQ(13, h.version);
}

// Builds a masked text frame and then replaces its first byte, which holds the final bit and the
// opcode. Length, mask and payload stay valid, so 0x89 gives a ping, 0x88 a close and 0x82 a
// binary frame.
std::string Masked(uint8_t first, const std::string& payload) {
  std::string f = BuildWebSocketFrame(payload, "text", true);
  f[0] = static_cast<char>(first);
  return f;
}

TEST(WsFrames, BuiltAsTheLengthAsks) {
  struct Case {
    size_t n;
    std::string head;
  };
  // Up to 125 the length sits in the second byte. From 126 to 65535 that byte is 0x7E and two
  // bytes follow, so 200 is 00 C8. Beyond that it is 0x7F with eight bytes, and 70000 is 0x11170.
  // The strings are given explicit sizes because the heads contain zero bytes.
  const Case cases[] = {
      {125, std::string("\x81\x7D", 2)},
      {126, std::string("\x81\x7E\x00\x7E", 4)},
      {200, std::string("\x81\x7E\x00\xC8", 4)},
      {65535, std::string("\x81\x7E\xFF\xFF", 4)},
      {70000, std::string("\x81\x7F\x00\x00\x00\x00\x00\x01\x11\x70", 10)},
  };
  for (const Case& c : cases) {
    const std::string payload(c.n, 'x');
    const std::string f = BuildWebSocketFrame(payload, "text", false);
    EXPECT_EQ(c.head, f.substr(0, c.head.size())) << c.n;
    EXPECT_EQ(c.head.size() + c.n, f.size());
  }
  // The literal is split because "\x03abc" would be read as one long hexadecimal escape.
  EXPECT_EQ(std::string("\x8A\x03" "abc", 5), BuildWebSocketFrame("abc", "pong", false));
  EXPECT_EQ(std::string("\x88\x0A" "Goodbye...", 12), BuildWebSocketFrame("Goodbye...", "close", false));
}

TEST(WsFrames, ParsedByDeclaredLengthOverChunks) {
  const std::string big(70000, 'q');
  // The frames take 11, 9 and 70014 bytes. The first two arrive together in the first piece of
  // 997, and the third is spread over the rest.
  const std::string two = Masked(0x81, "hello") + Masked(0x89, "abc") + Masked(0x81, big);
  // Fed one growing prefix at a time, each frame appears exactly when complete.
  std::vector<std::string> got;
  std::string buffer;
  for (size_t i = 0; i < two.size(); i += 997) {
    buffer.append(two.substr(i, 997));
    // One piece can complete several frames, so parsing goes on until more bytes are needed. Each
    // finished frame is cut from the front by the length reported in used.
    for (;;) {
      WsFrame f;
      size_t used = 0;
      const WsParse r = ParseWebSocketFrame(buffer, 1 << 20, &f, &used);
      ASSERT_NE(WsParse::kError, r);
      if (r == WsParse::kNeedMore) break;
      got.push_back(f.type + ":" + (f.payload.size() > 10 ? std::to_string(f.payload.size()) : f.payload));
      buffer.erase(0, used);
    }
  }
  EXPECT_EQ((std::vector<std::string>{"text:hello", "ping:abc", "text:70000"}), got);
  EXPECT_TRUE(buffer.empty());
}

TEST(WsFrames, ErrorsCarryTheirCloseCodes) {
  struct Case {
    std::string frame;
    int code;
  };
  // The limit passed below is 100, so 101 bytes are one too many. The last frame is nothing but a
  // head that declares a huge length, which shows that the size is judged before any payload
  // arrives.
  const Case cases[] = {
      {Masked(0x82, "bin"), 1003},
      {Masked(0x80, "cont"), 1003},
      {Masked(0x8B, "x"), 1003},
      {BuildWebSocketFrame("plain", "text", false), 1002},
      {Masked(0x81, std::string(101, 'x')), 1009},
      {std::string("\x81\xFF\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 10), 1009},  // 2^63 - 1 declared
  };
  for (const Case& c : cases) {
    WsFrame f;
    size_t used = 0;
    EXPECT_EQ(WsParse::kError, ParseWebSocketFrame(c.frame, 100, &f, &used));
    EXPECT_EQ(c.code, f.code);
  }
  WsFrame f;
  size_t used = 0;
  EXPECT_EQ(WsParse::kNeedMore, ParseWebSocketFrame(std::string("\x81", 1), 100, &f, &used));
  // 0xFE is the mask bit with 126, which promises two length bytes, and just one is there.
  EXPECT_EQ(WsParse::kNeedMore, ParseWebSocketFrame(std::string("\x81\xFE\x00", 3), 100000, &f, &used));
}

// Records the host's events; OnMessage answers "echo:" + message unless
// the message is "quiet".
class Recorder : public WsHostEvents {
 public:
  void OnServerStartup() override { Add("startup"); }
  void OnError() override { Add("error"); }
  void OnServerShutdown() override { Add("shutdown"); }
  void OnConnect(int c) override { Add("connect " + std::to_string(c)); }
  void OnDisconnect(int c) override { Add("disconnect " + std::to_string(c)); }
  std::optional<std::string> OnMessage(int c, const std::string& m) override {
    // Recorded before the answer is chosen, so a "quiet" message can still be waited for.
    Add("message " + std::to_string(c) + " " + m);
    if (m == "quiet") return std::nullopt;
    return "echo:" + m;
  }
  // Counts over the whole history, so an event that came before the call is found too. Slot
  // numbers are used again, so a second "connect 7" has to be asked for with times = 2. It gives
  // up after 30 seconds.
  bool WaitFor(const std::string& event, int times = 1) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, std::chrono::seconds(30), [&] {
      int n = 0;
      for (const auto& e : events_)
        if (e == event) ++n;
      return n >= times;
    });
  }
  // Does not wait: a count is meaningful only once some later event or the end of the host is
  // known to have happened.
  int Count(const std::string& event) {
    std::lock_guard<std::mutex> g(mu_);
    int n = 0;
    for (const auto& e : events_)
      if (e == event) ++n;
    return n;
  }
  // Returns a copy made under the lock, so the caller can compare it while events still arrive.
  std::vector<std::string> All() {
    std::lock_guard<std::mutex> g(mu_);
    return events_;
  }

 private:
  void Add(const std::string& e) {
    {
      std::lock_guard<std::mutex> g(mu_);
      events_.push_back(e);
    }
    // The lock is released first, so a woken waiter does not run straight into it.
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

// A raw client: blocking reads bounded by a receive time-out.
class RawClient {
 public:
  explicit RawClient(int port) : s_(netfixture::Connect(port)) {
    // Bounds each receive to 20 seconds, so a silent server makes a test fail and not hang.
    if (s_ != INVALID_SOCKET) SetSocketTimeOut(s_, 20000);
  }
  ~RawClient() {
    if (s_ != INVALID_SOCKET) closesocket(s_);
  }
  bool ok() const { return s_ != INVALID_SOCKET; }
  bool Send(const std::string& bytes) { return netfixture::SendAll(s_, bytes); }
  // Gives back fewer than n bytes when the peer closes, an error occurs or the time-out passes.
  // Callers notice this by comparing the result.
  std::string Read(size_t n) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
      const int got = recv(s_, buf, static_cast<int>(std::min(sizeof buf, n - out.size())), 0);
      if (got <= 0) break;
      out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }
  std::string ReadHead() {
    std::string out;
    while (out.find("\r\n\r\n") == std::string::npos) {
      // One byte at a time, so that no frame bytes following the head are swallowed.
      const std::string c = Read(1);
      if (c.empty()) break;
      out += c;
    }
    return out;
  }
  std::string ReadToClose() { return netfixture::ReadAll(s_); }
  bool Handshake() { return Send(Request("")) && ReadHead() == kRfcResponse; }

 private:
  SOCKET s_;
};

class WsServerLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    netfixture::StartSockets();
    WsServerSettings s;
    s.address = INADDR_LOOPBACK;
    // The system picks the port, which is read from the host after the startup event has arrived.
    s.port = 0;
    s.maxMessage = 100000;
    s.allowedOrigins = {"http://app.example"};
    host_ = WsServerHost::Start(events_, s);
    ASSERT_NE(nullptr, host_);
    ASSERT_TRUE(events_->WaitFor("startup"));
    port_ = host_->Port();
    ASSERT_GT(port_, 0);
  }
  void TearDown() override {
    // The pointer is null when the start failed, and tear-down runs even then.
    if (host_) {
      host_->Stop();
      EXPECT_TRUE(host_->WaitEnded(30000));
    }
  }
  std::shared_ptr<Recorder> events_ = std::make_shared<Recorder>();
  std::shared_ptr<WsServerHost> host_;
  int port_ = 0;
};

TEST_F(WsServerLoop, RfcHandshakeMessagesPingAndClose) {
  RawClient c(port_);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.Send(Request("")));
  EXPECT_EQ(kRfcResponse, c.ReadHead());
  ASSERT_TRUE(events_->WaitFor("connect 0"));
  // Two frames in one segment give two messages, each answered.
  ASSERT_TRUE(c.Send(Masked(0x81, "hello") + Masked(0x81, "world")));
  // Each answer is 2 head bytes and the 10 characters of "echo:hello" or "echo:world", so 12.
  EXPECT_EQ(BuildWebSocketFrame("echo:hello", "text", false) + BuildWebSocketFrame("echo:world", "text", false),
            c.Read(2 * 12));
  // One frame over several writes is joined.
  const std::string big = Masked(0x81, std::string(70000, 'z'));
  // The frame is 70014 bytes long and goes out as 30000, 30000 and 10014.
  for (size_t i = 0; i < big.size(); i += 30000) ASSERT_TRUE(c.Send(big.substr(i, 30000)));
  EXPECT_EQ(BuildWebSocketFrame("echo:" + std::string(70000, 'z'), "text", false), c.Read(10 + 70005));
  ASSERT_TRUE(c.Send(Masked(0x89, "abc")));
  EXPECT_EQ(std::string("\x8A\x03" "abc", 5), c.Read(5));
  // A close is answered with the client's code, then the connection ends.
  ASSERT_TRUE(c.Send(Masked(0x88, std::string("\x03\xE8", 2))));
  // 03 E8 is 1000. Reading up to the close also proves that nothing follows the answer.
  EXPECT_EQ(std::string("\x88\x02\x03\xE8", 4), c.ReadToClose());
  EXPECT_TRUE(events_->WaitFor("disconnect 0"));
  EXPECT_EQ(1, events_->Count("message 0 hello"));
  EXPECT_EQ(1, events_->Count("message 0 world"));
}

TEST_F(WsServerLoop, BadFramesCloseWithTheirReasons) {
  struct Case {
    std::string frame;
    std::string answer;
  };
  // A binary frame gets the text "Goodbye..." with no code in front. 03 EA is 1002 for the missing
  // mask, and 03 F1 is 1009 for one byte above the fixture's limit of 100000.
  const Case cases[] = {
      {Masked(0x82, "binary"), std::string("\x88\x0A" "Goodbye...", 12)},
      {BuildWebSocketFrame("plain", "text", false), std::string("\x88\x02\x03\xEA", 4)},
      {Masked(0x81, std::string(100001, 'x')), std::string("\x88\x02\x03\xF1", 4)},
  };
  for (const Case& k : cases) {
    RawClient c(port_);
    ASSERT_TRUE(c.Handshake());
    // The first two frames fit whole into 20 bytes. Of the third, 14 head bytes and 6 of payload
    // go out, so the server has to answer from the declared length.
    ASSERT_TRUE(c.Send(k.frame.substr(0, 20)));
    EXPECT_EQ(k.answer, c.ReadToClose());
  }
  EXPECT_EQ(0, events_->Count("message 0 binary"));
}

TEST_F(WsServerLoop, RefusedHandshakesGetNoBytes) {
  const std::string requests[] = {Request("Origin: http://evil.example\r\n"), Request("", "5"), "HELLO\r\n\r\n"};
  for (const std::string& r : requests) {
    RawClient c(port_);
    ASSERT_TRUE(c.Send(r));
    // Refusal is a bare close, with no HTTP error text.
    EXPECT_EQ("", c.ReadToClose()) << r;
  }
  RawClient listed(port_);
  ASSERT_TRUE(listed.Send(Request("Origin: http://app.example\r\n")));
  EXPECT_EQ(kRfcResponse, listed.ReadHead());
}

TEST_F(WsServerLoop, SendBroadcastAndSlots) {
  RawClient a(port_);
  ASSERT_TRUE(a.Handshake());
  ASSERT_TRUE(events_->WaitFor("connect 0"));
  EXPECT_EQ(0, host_->Send(-1, "x"));
  EXPECT_EQ(0, host_->Send(50, "x"));
  // Send answers 0 for slots outside the range, for a free slot and for a delivered text, so the
  // result does not tell whether anything was sent. The read below does.
  EXPECT_EQ(0, host_->Send(7, "x"));  // free slot
  EXPECT_EQ(0, host_->Send(0, "to a"));
  EXPECT_EQ(BuildWebSocketFrame("to a", "text", false), a.Read(6));
  ASSERT_TRUE(a.Send(Masked(0x81, "quiet")));  // no answer from the handler
  ASSERT_TRUE(events_->WaitFor("message 0 quiet"));
  EXPECT_EQ(0, host_->Broadcast("all"));
  // Had "quiet" been answered, that frame would come first and the comparison would fail.
  EXPECT_EQ(BuildWebSocketFrame("all", "text", false), a.Read(5));
}

TEST_F(WsServerLoop, LargeSendsGoOnAfterShortWrites) {
  RawClient a(port_);
  ASSERT_TRUE(a.Handshake());
  ASSERT_TRUE(events_->WaitFor("connect 0"));
  std::string big(8u << 20, 0);
  // The running alphabet makes a lost or repeated stretch show up, where a single repeated letter
  // would hide it.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  // The socket buffers hold far less: the send goes on as the client reads.
  std::thread sender([&] { host_->Send(0, big); });
  const std::string frame = a.Read(10 + big.size());
  sender.join();
  EXPECT_EQ(BuildWebSocketFrame(big, "text", false), frame);
}

TEST_F(WsServerLoop, TheFiftyFirstClientWaitsForASlot) {
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kWsMaxClients; ++i) {
    clients.push_back(std::make_unique<RawClient>(port_));
    // Each handshake is finished before the next client connects, so client i holds slot i.
    ASSERT_TRUE(clients.back()->Handshake()) << i;
  }
  RawClient extra(port_);  // waits in the backlog
  // The system completes the connection while the server has no slot for it, so connecting and
  // sending succeed and just the answer has to wait.
  ASSERT_TRUE(extra.ok());
  ASSERT_TRUE(extra.Send(Request("")));
  clients[7].reset();  // frees slot 7, the lowest free one
  EXPECT_TRUE(events_->WaitFor("disconnect 7"));
  EXPECT_EQ(kRfcResponse, extra.ReadHead());
  // The first "connect 7" came from filling the slots, so the second one belongs to the waiting
  // client.
  EXPECT_TRUE(events_->WaitFor("connect 7", 2));
}

TEST_F(WsServerLoop, PortInUseReportsErrorThenShutdown) {
  auto second = std::make_shared<Recorder>();
  WsServerSettings s;
  s.address = INADDR_LOOPBACK;
  // The fixture's host already listens on this port. Start still returns a host, and the failure
  // arrives as events: an error and then a shutdown, with no startup.
  s.port = port_;
  auto host = WsServerHost::Start(second, s);
  ASSERT_NE(nullptr, host);
  // The host has ended before the events are read, so the list is final.
  ASSERT_TRUE(host->WaitEnded(30000));
  EXPECT_EQ((std::vector<std::string>{"error", "shutdown"}), second->All());
}

TEST_F(WsServerLoop, StopSilencesTheServerAndEndsItsThread) {
  RawClient a(port_);
  ASSERT_TRUE(a.Handshake());
  ASSERT_TRUE(events_->WaitFor("connect 0"));
  EXPECT_EQ(0, host_->Stop());
  ASSERT_TRUE(host_->WaitEnded(30000));
  EXPECT_EQ("", a.ReadToClose());  // the client socket was closed
  // After Stop no shutdown event is reported, unlike the failed start above. The count is final
  // because the host has already ended.
  EXPECT_EQ(0, events_->Count("shutdown"));
  // Both calls still answer 0 on a host that has ended.
  EXPECT_EQ(0, host_->Send(0, "x"));
  EXPECT_EQ(0, host_->Broadcast("x"));
}

}  // namespace wsserver_test
