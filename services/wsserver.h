// A small WebSocket server (RFC 6455) for page script: one thread serves up
// to 50 clients from one select loop, answers the opening handshake and
// exchanges text messages. Its running trace (connections, handshakes,
// drains, frames, sends, closes) goes to the log. Events go to a hook that the owner supplies;
// WsServerHost runs a server on a thread of its own for a script object.
#pragma once
#include <plat/types.h>
#include <plat/winsock.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

constexpr int kWsMaxClients = 50;

// ---- handshake helpers ----

// SHA-1 (FIPS 180-1) of the bytes.
std::array<uint8_t, 20> SHA1Digest(const void* data, size_t length);
// base64 of SHA-1 of the key and the protocol's GUID.
std::string WebSocketAcceptValue(std::string_view key);

struct WsHandshake {
  std::string resource;  // path of the request line
  int version = 0;       // Sec-WebSocket-Version, 0 without one
  std::string key;       // Sec-WebSocket-Key
  std::string origin;    // Origin, empty without one
  bool success = false;
  std::string response;  // the 101 reply on success
};

// Reads an opening handshake (the whole request head) and builds the 101
// reply. It fails for a request that is not a GET, for a version below 6,
// and for an Origin of a web page (http or https) that allowedOrigins does
// not list (compared without regard to case); clients that send no Origin
// are served. Header names are matched without regard to case.
WsHandshake ProcessWebSocketHandshake(std::string_view request, const std::vector<std::string>& allowedOrigins);

// ---- frames ----

struct WsFrame {
  int code = 0;            // 0 valid, 1003 unsupported opcode, 1009 too big, 1002 unmasked
  std::string type;        // "text", "close", "ping", "pong" or "unknown opcode"
  std::string payload;     // unmasked
};

enum class WsParse {
  kNeedMore,  // the frame is not complete yet
  kFrame,     // one frame read; *consumed bytes used
  kError,     // frame->code tells why; the connection ends
};

// Reads one frame from the start of data by its declared length. A payload
// over maxPayload, a frame without the MASK bit (clients must mask) and an
// opcode other than text, close, ping and pong are errors.
WsParse ParseWebSocketFrame(std::string_view data, uint64_t maxPayload, WsFrame* frame, size_t* consumed);
// One final frame of the type ("text", "close", "ping", "pong"); masked
// with four random key characters when mask is set.
std::string BuildWebSocketFrame(std::string_view payload, std::string_view type, bool mask);

// ---- server ----

class WsServer;

class WsHook {
 public:
  virtual ~WsHook() = default;
  virtual void OnServerStartup(WsServer* server) = 0;
  virtual void OnServerShutdown() = 0;
  virtual void OnConnect(int client) = 0;
  virtual void OnDisconnect(int client) = 0;
  virtual void OnMessage(int client, std::string message) = 0;
};

struct WsServerSettings {
  DWORD address = INADDR_ANY;  // host order
  int port = 7070;
  uint64_t maxMessage = 16u << 20;        // a larger message closes with 1009
  std::vector<std::string> allowedOrigins;  // web origins that may connect
  DWORD sendTimeoutMs = 10000;            // a client that takes nothing for this long is dropped
};

class WsServer {
 public:
  // Starts listening; error() tells whether that failed. OnServerStartup is
  // reported on success.
  WsServer(WsHook* hook, WsServerSettings settings);
  // Closes the listening and client sockets, then reports OnServerShutdown.
  ~WsServer();
  WsServer(const WsServer&) = delete;
  WsServer& operator=(const WsServer&) = delete;

  bool error() const { return error_; }
  int port() const { return port_; }
  // The loop; returns after close (at once when close came first).
  void run();
  // From any thread. A client outside 0-49 or a free slot gets nothing.
  void send(int client, std::string_view message);
  void broadcast(std::string_view message);
  void close();
  // Occupied slots.
  int clients();

 private:
  struct Client;
  void logClient(int slot, const std::string& text);
  void logMessage(const std::string& text);
  void logError(const std::string& text);
  void traceFrame(std::string_view unit, const WsFrame& frame);
  void acceptClient();
  void receiveFromClient(int slot);
  bool handleData(int slot);
  bool handleFrame(int slot, const WsFrame& frame);
  void sendRaw(int slot, const std::string& bytes);
  void sendFrame(int slot, std::string_view payload, std::string_view type);
  void disconnectClient(int slot, const std::string& reason);

  WsHook* hook_;
  const WsServerSettings settings_;
  bool error_ = false;
  bool started_ = false;
  int port_ = 0;
  std::atomic<bool> closed_{false};  // close() was called; run returns or does not start
  SOCKET listening_ = INVALID_SOCKET;
  SOCKET wake_ = INVALID_SOCKET;  // a loopback datagram socket that close() writes to
  sockaddr_in wakeAddress_{};
  std::mutex wakeMu_;  // wake_ between close() and the destructor
  std::mutex mu_;  // the slots' sockets and every send
  std::vector<std::unique_ptr<Client>> clients_;
};

// ---- host: one server on a thread of its own ----

class WsHostEvents {
 public:
  virtual ~WsHostEvents() = default;
  virtual void OnServerStartup() = 0;
  virtual void OnError() = 0;
  virtual void OnServerShutdown() = 0;
  virtual void OnConnect(int client) = 0;
  virtual void OnDisconnect(int client) = 0;
  // A text answer is sent back to the client.
  virtual std::optional<std::string> OnMessage(int client, const std::string& message) = 0;
};

class WsServerHost : public WsHook, public std::enable_shared_from_this<WsServerHost> {
 public:
  // Starts the server thread; the host lives until that thread is done.
  // Null when no thread could be started.
  static std::shared_ptr<WsServerHost> Start(std::shared_ptr<WsHostEvents> events, WsServerSettings settings);
  ~WsServerHost() override;

  // Every member answers 0 and does nothing while no server runs.
  int Send(int client, std::string_view message);
  int Broadcast(std::string_view message);
  // No event reaches the owner after this; the server closes.
  int Stop();
  // Waits until the server thread has ended; false on time-out.
  bool WaitEnded(DWORD ms);
  int Port();

  void OnServerStartup(WsServer* server) override;
  void OnServerShutdown() override;
  void OnConnect(int client) override;
  void OnDisconnect(int client) override;
  void OnMessage(int client, std::string message) override;

 private:
  WsServerHost(std::shared_ptr<WsHostEvents> events, WsServerSettings settings);
  static DWORD Thread(LPVOID param);
  std::shared_ptr<WsHostEvents> Events();

  const WsServerSettings settings_;
  std::mutex mu_;
  std::shared_ptr<WsHostEvents> events_;
  WsServer* server_ = nullptr;
  bool stopped_ = false;
  int port_ = 0;
  HANDLE ended_ = nullptr;
};
