/*
 * Runs a WebSocket server for text messages on a thread of its own: WsServerHost::Start creates
 * the thread, which builds a WsServer and stays in its run() loop until it is closed. The loop
 * waits in select for connections, client bytes and a wake-up datagram; bytes collect in a buffer
 * per client, which handleData uses first as an HTTP upgrade request and then as frames. Messages
 * go through WsHook to the host and on to its WsHostEvents, and replies as well as sends from
 * other threads meet in sendRaw. The host's lock is taken before the server's locks, and the
 * server calls its hook with none of its own held; keeping that order avoids deadlocks.
 */
#include "services/wsserver.h"

#include <plat/handles.h>
#include <plat/rand.h>
#include <plat/thread.h>
#include <plat/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/crypto.h"
#include "core/log.h"
#include "services/sockhelp.h"

namespace wsserver_detail {

// Fixed by the WebSocket protocol. The client hashes its key with the same text and refuses the
// connection when the results differ.
constexpr char kGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr size_t kMaxHandshakeBytes = 16384;
constexpr uint64_t kMaxFrameHeaderBytes = 14;  // 2 + 8 length bytes + 4 mask bytes
constexpr char kKeyChars[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// n must lie between 1 and 31, because a shift by 32 is undefined.
uint32_t Rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

// Mixes one 64-byte block into the running state h. Words are read highest byte first, whatever
// the byte order of the machine, and the block is spread to 80 words, one for each round.
void SHA1ProcessBlock(uint32_t h[5], const uint8_t* block) {
  uint32_t w[80];
  for (int i = 0; i < 16; ++i)
    w[i] = (uint32_t{block[4 * i]} << 24) | (uint32_t{block[4 * i + 1]} << 16) | (uint32_t{block[4 * i + 2]} << 8) |
           uint32_t{block[4 * i + 3]};
  for (int i = 16; i < 80; ++i) w[i] = Rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
  for (int i = 0; i < 80; ++i) {
    uint32_t f, k;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6;
    }
    const uint32_t t = Rotl(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = Rotl(b, 30);
    b = a;
    a = t;
  }
  // The result is added to the old state, not stored over it, so every block depends on all blocks
  // before it.
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view Trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// Only origins with the scheme http or https count. "null" has no "://" and a file origin has
// another scheme, so both answer false.
bool IsWebOrigin(std::string_view origin) {
  const size_t colon = origin.find("://");
  if (colon == std::string_view::npos) return false;
  const std::string_view scheme = origin.substr(0, colon);
  return EqualNoCase(scheme, "http") || EqualNoCase(scheme, "https");
}

// Bytes of the peer or of a frame as a trace shows them: control bytes as
// '.', cut after kTraceBytes so that one large message does not flood the log.
constexpr size_t kTraceBytes = 512;
// Line breaks sent by a client become dots too, so one message cannot spread over several log
// lines. Bytes from 0x80 up pass unchanged.
std::string Shown(std::string_view bytes) {
  std::string out;
  const size_t n = bytes.size() < kTraceBytes ? bytes.size() : kTraceBytes;
  out.reserve(n + 3);
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    out.push_back(c < 0x20 || c == 0x7F ? '.' : static_cast<char>(c));
  }
  if (n < bytes.size()) out += "...";
  return out;
}

// The status code of a close frame, high byte first: 1002 is 0x03EA and gives the bytes 03 EA.
std::string CloseStatus(int code) {
  std::string s(2, '\0');
  s[0] = static_cast<char>((code >> 8) & 0xFF);
  s[1] = static_cast<char>(code & 0xFF);
  return s;
}

}  // namespace wsserver_detail

using namespace wsserver_detail;

std::array<uint8_t, 20> SHA1Digest(const void* data, size_t length) {
  uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  const auto* p = static_cast<const uint8_t*>(data);
  size_t left = length;
  for (; left >= 64; left -= 64, p += 64) SHA1ProcessBlock(h, p);
  // Holds what is left after the full blocks (0 to 63 bytes), the marker 0x80, zeros and the
  // 8-byte length.
  uint8_t tail[128] = {};
  memcpy(tail, p, left);
  tail[left] = 0x80;
  // The marker and the length need 9 bytes. With 55 bytes left they still fit in one block (55 + 9
  // = 64); with 56 a second block is needed.
  const size_t blocks = left + 9 <= 64 ? 1 : 2;
  const uint64_t bits = static_cast<uint64_t>(length) * 8;
  // The length counts bits and is stored highest byte first in the last 8 bytes of the final
  // block.
  for (int i = 0; i < 8; ++i) tail[blocks * 64 - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
  for (size_t b = 0; b < blocks; ++b) SHA1ProcessBlock(h, tail + 64 * b);
  std::array<uint8_t, 20> out{};
  for (int i = 0; i < 20; ++i) out[i] = static_cast<uint8_t>(h[i / 4] >> (24 - 8 * (i % 4)));
  return out;
}

std::string WebSocketAcceptValue(std::string_view key) {
  std::string text(key);
  text += kGuid;
  const auto digest = SHA1Digest(text.data(), text.size());
  std::string out;
  char group[4];
  // The digest has 20 bytes: six groups of three and a last one of two. Each adds four characters,
  // so the value is always 28 characters long.
  for (size_t i = 0; i < digest.size(); i += 3) {
    const int n = static_cast<int>(digest.size() - i < 3 ? digest.size() - i : 3);
    Base64EncodeGroup(group, n, digest.data() + i);
    out.append(group, 4);
  }
  return out;
}

WsHandshake ProcessWebSocketHandshake(std::string_view request, const std::vector<std::string>& allowedOrigins) {
  WsHandshake h;
  bool first = true;
  bool get = false;
  // Takes one line after the other off the front of the request, so the search starts anew each
  // time. Text after the last line end is ignored.
  for (size_t end = request.find("\r\n"); end != std::string_view::npos; end = request.find("\r\n")) {
    const std::string_view line = request.substr(0, end);
    request.remove_prefix(end + 2);
    if (first) {
      first = false;
      if (line.substr(0, 4) == "GET ") {
        get = true;
        const std::string_view rest = line.substr(4);
        // Without a second space find gives npos, and the whole rest of the line becomes the
        // resource.
        h.resource.assign(rest.substr(0, rest.find(' ')));
      }
      continue;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = Trim(line.substr(0, colon));
    const std::string_view value = Trim(line.substr(colon + 1));
    if (EqualNoCase(name, "Sec-WebSocket-Version"))
      h.version = atoi(std::string(value).c_str());
    else if (EqualNoCase(name, "Sec-WebSocket-Key"))
      h.key.assign(value);
    else if (EqualNoCase(name, "Origin"))
      h.origin.assign(value);
  }
  // A refused request still returns the fields read so far, which handleData logs; only success
  // tells the outcome. A version that is no number becomes 0 through atoi and is refused here.
  if (!get || h.version < 6) return h;
  // A page of some web site must not drive the handlers unless listed.
  if (!h.origin.empty() && IsWebOrigin(h.origin)) {
    bool listed = false;
    for (const std::string& o : allowedOrigins)
      if (EqualNoCase(o, h.origin)) listed = true;
    if (!listed) return h;
  }
  h.success = true;
  h.response = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
               WebSocketAcceptValue(h.key) + "\r\n\r\n";
  return h;
}

// Reads one frame from the start of data. kNeedMore leaves *consumed at 0 and keeps no state, so
// the caller repeats the call with the same bytes and more. On kError, frame->code holds the close
// status to send.
WsParse ParseWebSocketFrame(std::string_view data, uint64_t maxPayload, WsFrame* frame, size_t* consumed) {
  *frame = WsFrame{};
  frame->type = "Unknown";
  *consumed = 0;
  if (data.size() < 2) return WsParse::kNeedMore;
  const auto* b = reinterpret_cast<const uint8_t*>(data.data());
  switch (b[0] & 0x0F) {
    case 1: frame->type = "text"; break;
    case 8: frame->type = "close"; break;
    case 9: frame->type = "ping"; break;
    case 10: frame->type = "pong"; break;
    // Continuation and binary frames (opcodes 0 and 2) end up here as well; the server takes text
    // and control frames only.
    default:
      frame->type = "unknown opcode";
      frame->code = 1003;
      return WsParse::kError;
  }
  const bool masked = (b[1] & 0x80) != 0;
  // The protocol demands that clients mask every frame, so an unmasked one is a protocol error.
  if (!masked) {
    frame->code = 1002;
    return WsParse::kError;
  }
  // Up to 125 this is the length itself; 126 announces 2 more length bytes and 127 announces 8,
  // highest byte first. The bytes 81 FE 01 00 give 126, then 0x0100 = 256; the key follows at 4
  // and the payload at 8, so 264 bytes are consumed.
  const unsigned code = b[1] & 0x7F;
  size_t at = 2;
  uint64_t length = code;
  if (code == 126 || code == 127) {
    const size_t bytes = code == 126 ? 2 : 8;
    if (data.size() < at + bytes) return WsParse::kNeedMore;
    length = 0;
    for (size_t i = 0; i < bytes; ++i) length = (length << 8) | b[at + i];
    at += bytes;
  }
  // Tested before waiting for the payload, so an oversized frame is refused by its header alone
  // and never collected.
  if (length > maxPayload) {
    frame->code = 1009;
    return WsParse::kError;
  }
  if (data.size() < at + 4) return WsParse::kNeedMore;
  const uint8_t* key = b + at;
  at += 4;
  // Written as a subtraction because at + length could overflow; the test above ensures that
  // data.size() is not below at.
  if (data.size() - at < length) return WsParse::kNeedMore;
  frame->payload.assign(data.substr(at, static_cast<size_t>(length)));
  for (size_t i = 0; i < frame->payload.size(); ++i) frame->payload[i] = static_cast<char>(frame->payload[i] ^ key[i % 4]);
  *consumed = at + static_cast<size_t>(length);
  return WsParse::kFrame;
}

std::string BuildWebSocketFrame(std::string_view payload, std::string_view type, bool mask) {
  // 0x80 marks a complete message and the low four bits are the opcode. A type other than the
  // three below is sent as text.
  uint8_t first = 0x81;
  if (type == "close")
    first = 0x88;
  else if (type == "ping")
    first = 0x89;
  else if (type == "pong")
    first = 0x8A;
  const uint64_t n = payload.size();
  std::string out;
  out.reserve(payload.size() + 14);
  out.push_back(static_cast<char>(first));
  const char maskBit = mask ? static_cast<char>(0x80) : 0;
  // Uses the shortest length form: 125 fits the second byte, 200 becomes 126 followed by 00 C8,
  // and 65536 takes the 8-byte form.
  if (n <= 125) {
    out.push_back(static_cast<char>(n | static_cast<uint8_t>(maskBit)));
  } else if (n <= 65535) {
    out.push_back(static_cast<char>(126 | maskBit));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    out.push_back(static_cast<char>(127 | maskBit));
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  }
  char key[4] = {};
  if (mask) {
    // 62 is the number of characters in kKeyChars; both must change together.
    for (char& k : key) k = kKeyChars[plat::rand() % 62];
    out.append(key, 4);
  }
  const size_t start = out.size();
  out.append(payload);
  if (mask)
    for (size_t i = 0; i < payload.size(); ++i) out[start + i] = static_cast<char>(out[start + i] ^ key[i % 4]);
  return out;
}

// ---- server ----

struct WsServer::Client {
  // INVALID_SOCKET marks the slot as free. The socket changes under mu_, since other threads look
  // at it in sendRaw and clients(); the other two fields are used by the server thread alone.
  SOCKET s = INVALID_SOCKET;
  bool open = false;  // handshake done
  std::string in;     // bytes not yet used
};

// A client's number is its index in clients_, so the table gets all its slots at once and keeps
// its size. Any failure below sets error_ through logError and returns; run() then ends
// immediately and the destructor releases whatever was opened.
WsServer::WsServer(WsHook* hook, WsServerSettings settings) : hook_(hook), settings_(std::move(settings)) {
  for (int i = 0; i < kWsMaxClients; ++i) clients_.push_back(std::make_unique<Client>());
  WSADATA data;
  const int rc = ws::WSAStartup(0x0202, &data);
  if (rc != 0) {
    LogPrint("Winsock 2 couldn't be launched! Error #%d", rc);
    logError("WSAStartup failed.");
    return;
  }
  started_ = true;
  listening_ = ws::socket(AF_INET, SOCK_STREAM, 0);
  if (listening_ == INVALID_SOCKET) {
    logError("Error opening the socket.");
    return;
  }
  // Nonblocking, because a connection may vanish between select and accept, which would otherwise
  // hold up all clients.
  u_long on = 1;
  if (ioctlsocket(listening_, FIONBIO, &on) != 0) {
    logError("Failed to set socket to nonblocking-io mode");
    return;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(settings_.address);
  a.sin_port = htons(static_cast<u_short>(settings_.port));
  if (bind(listening_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    logError("Failed to bind to port");
    return;
  }
  if (listen(listening_, 10) != 0) {
    logError("Failed to listen on port");
    return;
  }
  // With port 0 in the settings the system picks one; this reads back the port really in use.
  int len = sizeof a;
  getsockname(listening_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // close() wakes the loop through a datagram to this socket.
  wake_ = ws::socket(AF_INET, SOCK_DGRAM, 0);
  wakeAddress_.sin_family = AF_INET;
  wakeAddress_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  len = sizeof wakeAddress_;
  // The port is still 0 in this address, so the system chooses one, and getsockname stores it for
  // close() to send to.
  if (wake_ == INVALID_SOCKET || bind(wake_, reinterpret_cast<sockaddr*>(&wakeAddress_), sizeof wakeAddress_) != 0 ||
      getsockname(wake_, reinterpret_cast<sockaddr*>(&wakeAddress_), &len) != 0) {
    logError("Error opening the socket.");
    return;
  }
  // The loop in run() that empties this socket ends only because a read without data fails instead
  // of waiting.
  ioctlsocket(wake_, FIONBIO, &on);
  logMessage("Server started. Now listening on port");
  // Called from the constructor, before run(), and only when everything above succeeded.
  if (hook_) hook_->OnServerStartup(this);
}

WsServer::~WsServer() {
  if (listening_ != INVALID_SOCKET) CloseSocketExt(&listening_);
  {
    // close() may be writing to it from another thread.
    std::lock_guard<std::mutex> g(wakeMu_);
    if (wake_ != INVALID_SOCKET) CloseSocketExt(&wake_);
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    for (auto& c : clients_)
      if (c->s != INVALID_SOCKET) CloseSocketExt(&c->s);
  }
  // Balances WSAStartup only if that succeeded, and comes after the sockets are closed.
  if (started_) ws::WSACleanup();
  // Comes last, while the members still exist: the host drops its pointer to this object here, and
  // sends from other threads can reach it until then. It is called after a failed start too, and
  // clients still connected get no OnDisconnect.
  if (hook_) hook_->OnServerShutdown();
}

void WsServer::logClient(int slot, const std::string& text) {
  LogPrint("[MESSAGE] [CLI: %d] %s", slot, Shown(text).c_str());
}

void WsServer::logMessage(const std::string& text) { LogPrint("[MESSAGE] %s", text.c_str()); }

// The flag keeps run() from starting and tells the host that the construction failed.
void WsServer::logError(const std::string& text) {
  error_ = true;
  LogPrint("[ERROR] %s", text.c_str());
  LogPrint("WebSocket server (port %d): %s", settings_.port, text.c_str());
}

// The parser's lines for one unit: its header, where the payload starts
// without and with the masking key, the key and the masked payload, and
// the payload unmasked.
void WsServer::traceFrame(std::string_view unit, const WsFrame& frame) {
  if (unit.size() < 2) return;
  const auto* b = reinterpret_cast<const uint8_t*>(unit.data());
  const unsigned opcode = b[0] & 0x0F;
  const bool masked = (b[1] & 0x80) != 0;
  const unsigned code = b[1] & 0x7F;
  LogPrint("Header: OPCODE %x MASKED? %d, LENGTH: %d", opcode, masked ? 1 : 0, static_cast<int>(code));
  if (frame.type == "unknown opcode") return;
  // Counts from the end of the two fixed bytes. With code 127 and a mask it is 8, then 12, so the
  // payload starts at byte 14.
  size_t offset = code == 126 ? 2 : code == 127 ? 8 : 0;
  LogPrint("Payload offset: %d ", static_cast<int>(offset));
  const size_t keyAt = 2 + offset;
  std::string_view key;
  if (masked) {
    // A refused frame may be cut short, and substr throws for a start beyond the end, so the start
    // is limited to the size. The payload below is treated alike.
    key = unit.substr(keyAt < unit.size() ? keyAt : unit.size(), 4);
    offset += 4;
  }
  LogPrint("Payload offset: %d ", static_cast<int>(offset));
  const size_t payloadAt = 2 + offset;
  const std::string_view payload = unit.substr(payloadAt < unit.size() ? payloadAt : unit.size());
  LogPrint("MASK: %s PAYLOAD: %s ", Shown(key).c_str(), Shown(payload).c_str());
  LogPrint("UNMASKED: %s ", Shown(frame.payload).c_str());
}

int WsServer::clients() {
  std::lock_guard<std::mutex> g(mu_);
  int n = 0;
  for (auto& c : clients_)
    if (c->s != INVALID_SOCKET) ++n;
  return n;
}

void WsServer::run() {
  if (error_) return;
  while (!closed_) {
    ws::fd_set set;
    // select overwrites the set with the sockets that are ready, so it is built again each round.
    WS_FD_ZERO(&set);
    WS_FD_SET(wake_, &set);
    bool full = true;
    for (auto& c : clients_)
      if (c->s == INVALID_SOCKET) full = false;
    // A full table leaves new connections in the backlog until a slot frees.
    if (!full) WS_FD_SET(listening_, &set);
    for (auto& c : clients_)
      if (c->s != INVALID_SOCKET) WS_FD_SET(c->s, &set);
    // There is no timeout: without traffic only the datagram from close() ends this wait.
    if (ws::select(0, &set, nullptr, nullptr, nullptr) == SOCKET_ERROR) {
      logError("Error using select()");
      break;
    }
    // Reads all waiting datagrams, as close() may have been called more than once; one left over
    // would wake the loop again at once.
    if (WS_FD_ISSET(wake_, &set)) {
      char drain[16];
      while (recvfrom(wake_, drain, sizeof drain, 0, nullptr, nullptr) > 0) {
      }
    }
    if (closed_) break;
    if (WS_FD_ISSET(listening_, &set)) acceptClient();
    // A client accepted just above was not in the set, so its first bytes are read in the next
    // round.
    for (int slot = 0; slot < kWsMaxClients; ++slot)
      if (clients_[slot]->s != INVALID_SOCKET && WS_FD_ISSET(clients_[slot]->s, &set)) receiveFromClient(slot);
  }
}

void WsServer::acceptClient() {
  int slot = 0;
  while (slot < kWsMaxClients && clients_[slot]->s != INVALID_SOCKET) ++slot;
  if (slot == kWsMaxClients) return;
  SOCKET s = accept(listening_, nullptr, nullptr);
  if (s == INVALID_SOCKET) return;
  u_long on = 1;
  // receiveFromClient reads until nothing is left, and sendRaw waits with a time limit; both need
  // a socket that does not block.
  ioctlsocket(s, FIONBIO, &on);
  int keep = 1;
  setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&keep), sizeof keep);
  int nodelay = 1;
  // Small frames go out at once and are not held back to be joined with later ones.
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&nodelay), sizeof nodelay);
  {
    std::lock_guard<std::mutex> g(mu_);
    clients_[slot]->s = s;
    clients_[slot]->open = false;
    clients_[slot]->in.clear();
  }
  logClient(slot, "new connection");
}

void WsServer::receiveFromClient(int slot) {
  Client& c = *clients_[slot];
  char buf[8192];
  bool closed = false;
  bool dead = false;
  const size_t before = c.in.size();
  // One round reads no more than one handshake or one largest frame can
  // hold, so a client that keeps sending cannot hold the server thread or
  // grow its buffer without end; select reports the rest next round.
  const uint64_t frameLimit = settings_.maxMessage > UINT64_MAX - kMaxFrameHeaderBytes
                                  ? UINT64_MAX
                                  : settings_.maxMessage + kMaxFrameHeaderBytes;
  // The extra byte matters: handleData waits for more at exactly kMaxHandshakeBytes and refuses
  // only a larger buffer. Stopping at that size would leave such a client unread and unrefused.
  // For an open client the limit covers the largest frame with its header, so handleData can
  // always use or refuse something.
  const uint64_t limit = c.open ? frameLimit : kMaxHandshakeBytes + 1;
  int last = 0;
  for (;;) {
    // Tested before each read, so the buffer may pass the limit by up to one buf less a byte.
    if (c.in.size() >= limit) break;
    const int n = recv(c.s, buf, sizeof buf, 0);
    if (n > 0) {
      c.in.append(buf, static_cast<size_t>(n));
      continue;
    }
    last = n;
    if (n == 0) {
      closed = true;
    } else if (ws::WSAGetLastError() != WSAEWOULDBLOCK) {
      dead = true;
    }
    break;
  }
  if (closed) {
    LogPrint("Errno: %d", errno);
    LogPrint("Client %d quit. Status: 0", slot);
  } else if (c.in.size() > before) {
    LogPrint("Client %d: Status: %d", slot, last);
    LogPrint("Data: %s", Shown(std::string_view(c.in).substr(before)).c_str());
  }
  // Data comes before the end of the connection, so messages that arrived together with the close
  // are still delivered.
  if (!c.in.empty() && !handleData(slot)) return;  // the data ended the connection
  if (closed) {
    disconnectClient(slot, "Client Status is 0");
  } else if (dead) {
    disconnectClient(slot, "connection lost");
  }
}

// Uses the complete units of the client's buffer; false when the client was
// disconnected on the way.
bool WsServer::handleData(int slot) {
  Client& c = *clients_[slot];
  if (!c.open) {
    // Compares as many characters as have arrived, up to three: a lone "G" passes and waits for
    // more, while anything else is refused without waiting for a full header.
    if (c.in.compare(0, 3, "GET", 0, c.in.size() < 3 ? c.in.size() : 3) != 0) {
      logClient(slot, "handshake failed");
      disconnectClient(slot, "Handshake failed");
      return false;
    }
    const size_t end = c.in.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (c.in.size() <= kMaxHandshakeBytes) return true;
      logClient(slot, "handshake failed");
      disconnectClient(slot, "Handshake failed");
      return false;
    }
    logClient(slot, "handshake");
    const WsHandshake h = ProcessWebSocketHandshake(std::string_view(c.in).substr(0, end + 4), settings_.allowedOrigins);
    if (h.version != 0) LogPrint("VERS |%d| ", h.version);
    if (!h.key.empty()) LogPrint("KEY |%s|", Shown(h.key).c_str());
    if (!h.success) {
      logClient(slot, "handshake failed");
      disconnectClient(slot, "Handshake failed");
      return false;
    }
    // Bytes after the blank line may already be the first frames; they stay in the buffer and are
    // parsed below.
    c.in.erase(0, end + 4);
    c.open = true;
    // Sent before OnConnect, so that a message sent from that handler follows the upgrade answer.
    sendRaw(slot, h.response);
    logClient(slot, "handshake complete");
    if (hook_) hook_->OnConnect(slot);
  }
  // Frames are taken by offset and the buffer is shortened once after the loop, which avoids
  // moving the rest for each frame. Disconnecting clears the buffer, so every path that does it
  // must return at once.
  size_t used = 0;
  for (;;) {
    WsFrame f;
    size_t consumed = 0;
    const WsParse r = ParseWebSocketFrame(std::string_view(c.in).substr(used), settings_.maxMessage, &f, &consumed);
    if (r == WsParse::kNeedMore) break;
    traceFrame(std::string_view(c.in).substr(used, r == WsParse::kFrame ? consumed : std::string::npos), f);
    if (r == WsParse::kError) {
      logClient(slot, "sent invalid hybi10 data!");
      if (f.code == 1003)
        sendFrame(slot, "Goodbye...", "close");
      else
        sendFrame(slot, CloseStatus(f.code), "close");
      disconnectClient(slot, "invalid hybi10 data");
      return false;
    }
    used += consumed;
    if (!handleFrame(slot, f)) return false;
  }
  // The start of an incomplete frame stays for the next round.
  c.in.erase(0, used);
  return true;
}

// Answers false only after it has disconnected the client. A ping gets its own payload back, and a
// close with fewer than two bytes is answered with an empty close.
bool WsServer::handleFrame(int slot, const WsFrame& f) {
  if (f.type == "ping") {
    sendFrame(slot, f.payload, "pong");
  } else if (f.type == "pong") {
    logMessage("recieved a pong but never pinged?!");
  } else if (f.type == "close") {
    logClient(slot, "close connection");
    // The close is answered with the client's status code.
    sendFrame(slot, f.payload.substr(0, f.payload.size() >= 2 ? 2 : 0), "close");
    disconnectClient(slot, "asked to close connection");
    return false;
  } else {
    logClient(slot, "Got message: " + f.payload);
    // Runs on the server thread, so a slow handler holds up every client.
    if (hook_) hook_->OnMessage(slot, f.payload);
  }
  return true;
}

void WsServer::sendRaw(int slot, const std::string& bytes) {
  if (slot < 0 || slot >= kWsMaxClients) return;
  // Held for the whole message, waits included: frames from different threads cannot mix, and the
  // server thread cannot close the socket in the middle. The price is that one slow client delays
  // the other senders.
  std::lock_guard<std::mutex> g(mu_);
  SOCKET s = clients_[slot]->s;
  if (s == INVALID_SOCKET) return;
  LogPrint("Sending: %s to %d", Shown(bytes).c_str(), slot);
  size_t sent = 0;
  while (sent < bytes.size()) {
    const int n = ws::send(s, bytes.data() + sent, static_cast<int>(bytes.size() - sent), 0);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && ws::WSAGetLastError() == WSAEWOULDBLOCK) {
      // A short write goes on once the client takes more.
      ws::fd_set writable;
      WS_FD_ZERO(&writable);
      WS_FD_SET(s, &writable);
      // Milliseconds split into seconds and microseconds: 1500 gives 1 and 500000. The limit
      // applies to each wait, not to the message as a whole.
      const ws::timeval_ws limit{static_cast<long>(settings_.sendTimeoutMs / 1000),
                                 static_cast<long>(settings_.sendTimeoutMs % 1000) * 1000};
      if (ws::select(0, nullptr, &writable, nullptr, &limit) > 0) continue;
    }
    // Dead or stuck: the loop sees the shut-down socket and drops the client.
    shutdown(s, SD_BOTH);
    // The rest of the message is dropped. The socket is not closed here because slots are freed by
    // the server thread, which may be using this one.
    return;
  }
}

void WsServer::sendFrame(int slot, std::string_view payload, std::string_view type) {
  // The protocol forbids a server to mask its frames.
  sendRaw(slot, BuildWebSocketFrame(payload, type, false));
}

void WsServer::send(int client, std::string_view message) {
  if (client < 0 || client >= kWsMaxClients) return;
  sendFrame(client, message, "text");
}

void WsServer::broadcast(std::string_view message) {
  // Built once, since an unmasked frame is the same for every client; sendRaw skips the free
  // slots.
  const std::string frame = BuildWebSocketFrame(message, "text", false);
  for (int slot = 0; slot < kWsMaxClients; ++slot) sendRaw(slot, frame);
}

void WsServer::close() {
  // Keeps the destructor from closing the socket between the test and the sendto. The flag is set
  // before the datagram goes out, so the woken loop finds it; a call before run() keeps the loop
  // from starting.
  std::lock_guard<std::mutex> g(wakeMu_);
  closed_ = true;
  if (wake_ != INVALID_SOCKET) {
    const char one = 1;
    sendto(wake_, &one, 1, 0, reinterpret_cast<const sockaddr*>(&wakeAddress_), sizeof wakeAddress_);
  }
}

void WsServer::disconnectClient(int slot, const std::string& reason) {
  logClient(slot, "disconnected. Reason: " + reason);
  {
    std::lock_guard<std::mutex> g(mu_);
    Client& c = *clients_[slot];
    if (c.s != INVALID_SOCKET) CloseSocketExt(&c.s);
    c.open = false;
    c.in.clear();
  }
  // Called after mu_ is released, because the handler may send, which takes the same lock. It also
  // comes for a client whose handshake failed, without an OnConnect before it.
  if (hook_) hook_->OnDisconnect(slot);
}

// ---- host ----

WsServerHost::WsServerHost(std::shared_ptr<WsHostEvents> events, WsServerSettings settings)
    : settings_(std::move(settings)), events_(std::move(events)) {
  // A manual-reset event: once set it stays set, so any number of WaitEnded calls see the end,
  // even late ones.
  ended_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
}

WsServerHost::~WsServerHost() {
  if (ended_) CloseHandle(ended_);
}

// Returns as soon as the thread exists, before the server listens. Success or failure of the start
// is reported through the events, on the server thread.
std::shared_ptr<WsServerHost> WsServerHost::Start(std::shared_ptr<WsHostEvents> events, WsServerSettings settings) {
  std::shared_ptr<WsServerHost> host(new WsServerHost(std::move(events), std::move(settings)));
  if (!host->ended_) return nullptr;
  // The thread keeps the host alive until it has finished with it.
  auto* keep = new std::shared_ptr<WsServerHost>(host);
  HANDLE t = CreateThread(nullptr, 0, Thread, keep, 0, nullptr);
  if (!t) {
    delete keep;
    return nullptr;
  }
  // Closing the handle does not stop the thread; its end is announced through ended_.
  CloseHandle(t);
  return host;
}

DWORD WsServerHost::Thread(LPVOID param) {
  std::shared_ptr<WsServerHost> host = *static_cast<std::shared_ptr<WsServerHost>*>(param);
  delete static_cast<std::shared_ptr<WsServerHost>*>(param);
  {
    // The inner scope destroys the server while events_ is still set, so OnServerShutdown reaches
    // the receiver. After a failed start OnError comes first and the shutdown follows.
    WsServer server(host.get(), host->settings_);
    if (server.error()) {
      if (auto e = host->Events()) e->OnError();
    } else {
      server.run();
    }
  }
  {
    std::lock_guard<std::mutex> g(host->mu_);
    host->events_.reset();
    host->server_ = nullptr;
  }
  // Set last, when the server is gone and no more events can come. The local host pointer keeps
  // the handle valid up to here.
  SetEvent(host->ended_);
  return 0;
}

// Hands out a shared copy, so handlers run without the lock and may call Send or Stop themselves.
// The copy also keeps the receiver alive when Stop drops events_ during a call.
std::shared_ptr<WsHostEvents> WsServerHost::Events() {
  std::lock_guard<std::mutex> g(mu_);
  return events_;
}

// The lock is held while sending; OnServerShutdown needs it too, so the server cannot go away in
// the meantime. The result is 0 whether or not anything was sent.
int WsServerHost::Send(int client, std::string_view message) {
  std::lock_guard<std::mutex> g(mu_);
  if (server_ && client >= 0 && client < kWsMaxClients) server_->send(client, message);
  return 0;
}

int WsServerHost::Broadcast(std::string_view message) {
  std::lock_guard<std::mutex> g(mu_);
  if (server_) server_->broadcast(message);
  return 0;
}

// Only asks for the end and returns; WaitEnded waits for it. No new event begins after this, but a
// handler already running may still finish. stopped_ covers a call made before the server has
// reported itself.
int WsServerHost::Stop() {
  std::lock_guard<std::mutex> g(mu_);
  stopped_ = true;
  events_.reset();
  if (server_) server_->close();
  server_ = nullptr;
  return 0;
}

bool WsServerHost::WaitEnded(DWORD ms) { return WaitForSingleObject(ended_, ms) == WAIT_OBJECT_0; }

int WsServerHost::Port() {
  std::lock_guard<std::mutex> g(mu_);
  return port_;
}

void WsServerHost::OnServerStartup(WsServer* server) {
  {
    std::lock_guard<std::mutex> g(mu_);
    port_ = server->port();
    // A Stop that came before the server listened ends it at once.
    if (stopped_) {
      // server_ stays null on this path, so sends are ignored and no startup event is given.
      server->close();
      return;
    }
    server_ = server;
  }
  if (auto e = Events()) e->OnServerStartup();
}

void WsServerHost::OnServerShutdown() {
  if (auto e = Events()) e->OnServerShutdown();
  std::lock_guard<std::mutex> g(mu_);
  // Waits for a send in progress to leave the lock; later ones find null and do nothing.
  server_ = nullptr;
}

void WsServerHost::OnConnect(int client) {
  if (auto e = Events()) e->OnConnect(client);
}

void WsServerHost::OnDisconnect(int client) {
  if (auto e = Events()) e->OnDisconnect(client);
}

void WsServerHost::OnMessage(int client, std::string message) {
  auto e = Events();
  if (!e) return;
  // No value means no reply, while an empty text is sent as an empty message. If Stop ran during
  // the handler, Send finds no server and drops the answer.
  const std::optional<std::string> answer = e->OnMessage(client, message);
  if (answer) Send(client, *answer);
}
