/*
 * Wraps socket calls in loops that finish partial transfers, and turns failures into return codes
 * plus a log line. Loops that take SOCKIO flags repeat a failed call only for the condition a flag
 * names. ReadHTTPMessage builds on ReceiveBuffer: piece by piece until the head is complete, then
 * for an exact count of body bytes. The shared state is the host-address map behind its mutex and
 * three atomics: the window and message used by EnableAsyncSocket, and the body limit.
 */
#include "services/sockhelp.h"

#include <plat/heap.h>
#include <plat/thread.h>
#include <plat/wait.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "core/log.h"
#include "core/netaddr.h"
#include "services/httptext.h"

namespace {
std::atomic<HWND> g_window{nullptr};
std::atomic<DWORD> g_bodyLimit{256u * 1024u * 1024u};
std::atomic<UINT> g_message{0};
// Guards the map returned by Cache(), which takes no lock itself; callers hold this mutex for as
// long as they use the map or an iterator into it.
std::mutex g_cacheMu;
// The map is made on first use and never deleted, so the destruction of static objects at exit
// does not take it away from a thread still running.
std::map<std::string, DWORD>& Cache() {
  static auto* c = new std::map<std::string, DWORD>();
  return *c;
}
int Id(SOCKET s) { return static_cast<int>(ws::SocketNumber(s)); }
}  // namespace

// send may take only part of the data, so the loop goes on from the offset reached: of 1000 bytes
// with 600 taken, the next call offers 400 from offset 600. A length of zero or less sends nothing
// and answers 0. On failure the caller is not told how much had already gone out.
int SendBuffer(SOCKET s, const char* data, int length, DWORD flags) {
  int sent = 0;
  while (sent < length) {
    int n = send(s, data + sent, length - sent, 0);
    if (n >= 0) {
      sent += n;
      continue;
    }
    int e = ws::WSAGetLastError();
    if (e == WSAETIMEDOUT && (flags & SOCKIO_RETRY_TIMEOUT)) continue;
    if (e == WSAEWOULDBLOCK && (flags & SOCKIO_RETRY_WOULDBLOCK)) {
      Sleep(1);
      continue;
    }
    LogPrint("SendBuffer: Id: %d - #1 Error: %d", Id(s), e);
    // Set again after the logging, so the caller finds the error of send whatever the logging did
    // to it.
    ws::WSASetLastError(e);
    return 65535;
  }
  return 0;
}

// There are no retry flags here: a time-out or would-block ends the call like any other error. The
// address size is fixed, so the target must be IPv4.
int SendToBuffer(SOCKET s, int length, const char* data, const sockaddr_in* to) {
  int sent = 0;
  while (sent < length) {
    int n = sendto(s, data + sent, length - sent, 0, reinterpret_cast<const sockaddr*>(to), sizeof(sockaddr_in));
    if (n < 0) {
      int e = ws::WSAGetLastError();
      LogPrint("SendToBuffer: Id: %d - #1 Error: %d", Id(s), e);
      ws::WSASetLastError(e);
      return 65535;
    }
    sent += n;
  }
  return 0;
}

// *amount is cleared first and then counts up, so after a failure it tells how many bytes at the
// start of buffer are real. Without SOCKIO_RETURN_PARTIAL the loop runs until the wanted count is
// reached: 500 bytes arriving as 200, 200 and 100 take three receives. A wanted count of zero or
// less answers 0 without touching the socket.
int ReceiveBuffer(SOCKET s, char* buffer, int* amount, DWORD flags) {
  int wanted = *amount;
  memset(buffer, 0, static_cast<size_t>(wanted > 0 ? wanted : 0));
  *amount = 0;
  while (*amount < wanted) {
    int n = recv(s, buffer + *amount, wanted - *amount, 0);
    if (n < 0) {
      int e = ws::WSAGetLastError();
      if (e == WSAETIMEDOUT && (flags & SOCKIO_RETRY_TIMEOUT)) continue;
      if (e == WSAEWOULDBLOCK && (flags & SOCKIO_RETRY_WOULDBLOCK)) {
        Sleep(1);
        continue;
      }
      LogPrint("ReceiveBuffer: Id: %d - Error: %d, Total Amount: %d, Current Received: %d", Id(s), e, wanted, -1);
      return e;
    }
    // The loop condition asks for at least one byte, so on a stream a result of 0 can only mean
    // that the peer closed in order.
    if (n == 0) {
      LogPrint("ReceiveBuffer: Id: %d - Connection Closed,  Last Error: %d, Total Amount: %d, Current Received: %d",
               Id(s), ws::WSAGetLastError(), wanted, 0);
      return WSAEDISCON;
    }
    *amount += n;
    if (flags & SOCKIO_RETURN_PARTIAL) return 0;
  }
  return 0;
}

// Takes one datagram per call. An empty datagram is a success with *size 0, unlike in
// ReceiveBuffer, where zero bytes mean a close.
int ReceiveFromBuffer(int* size, SOCKET s, char* buffer, DWORD flags, sockaddr* from, int* fromLength) {
  int capacity = *size;
  memset(buffer, 0, static_cast<size_t>(capacity > 0 ? capacity : 0));
  *size = 0;
  for (;;) {
    int n = recvfrom(s, buffer, capacity, 0, from, fromLength);
    if (n >= 0) {
      *size = n;
      return 0;
    }
    int e = ws::WSAGetLastError();
    if (e == WSAETIMEDOUT && (flags & SOCKIO_RETRY_TIMEOUT)) continue;
    if (e == WSAEWOULDBLOCK && (flags & SOCKIO_RETRY_WOULDBLOCK)) {
      Sleep(1);
      continue;
    }
    LogPrint("ReceiveFromBuffer: Id: %d - Get Header - Error: %d", Id(s), e);
    return e;
  }
}

// The two options are set independently and a failure is only logged, so the answer 0 does not
// prove that either time-out is in force.
int SetSocketTimeOut(SOCKET s, DWORD ms) {
  if (setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms) != 0)
    LogPrint("SetSocketTimeOut: Id: %d (SO_SNDTIMEO) - Error: %d", Id(s), ws::WSAGetLastError());
  if (setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms) != 0)
    LogPrint("SetSocketTimeOut: Id: %d (SO_RCVTIMEO) - Error: %d", Id(s), ws::WSAGetLastError());
  return 0;
}

void SetAsyncSocketWindow(HWND window, UINT message) {
  // The message is stored before the window, so a thread that reads the new window and then the
  // message gets the new message too.
  g_message = message;
  g_window = window;
}
HWND GetAsyncSocketWindow() { return g_window; }
UINT GetAsyncSocketMessage() { return g_message; }

int EnableAsyncSocket(SOCKET s) {
  // WSAAsyncSelect also makes the socket non-blocking; later calls on it can fail with
  // WSAEWOULDBLOCK, the case SOCKIO_RETRY_WOULDBLOCK handles.
  if (WSAAsyncSelect(s, g_window.load(), g_message.load(), FD_READ | FD_CLOSE) != 0)
    LogPrint("EnableAsyncSocket: Id: %d - Error: %d", Id(s), ws::WSAGetLastError());
  return 0;
}

int DisableAsyncSocket(HWND window, SOCKET s) {
  if (!window) return 0;
  // The event selection has to be cancelled first: while it is active, Winsock refuses to put the
  // socket back into blocking mode.
  if (WSAAsyncSelect(s, window, 0, 0) != 0)
    LogPrint("DisableAsyncSocket: Id: %d - Error: %d", Id(s), ws::WSAGetLastError());
  u_long off = 0;
  if (ioctlsocket(s, FIONBIO, &off) != 0)
    LogPrint("EnableBlockSocket: Id: %d - Error: %d", Id(s), ws::WSAGetLastError());
  return 0;
}

int CloseSocketExt(SOCKET* s) {
  if (!s || *s == INVALID_SOCKET || ws::SocketNumber(*s) == 0) return WSAENOTSOCK;
  // The caller's variable is invalidated before the close, so a second call through it answers
  // WSAENOTSOCK instead of closing a number that may by then belong to another socket.
  SOCKET old = *s;
  *s = INVALID_SOCKET;
  shutdown(old, SD_BOTH);
  int r = closesocket(old);
  if (r != 0)
    LogPrint("CloseSocketExt: Id: %d - Error: %d", Id(old), ws::WSAGetLastError());
  else
    LogPrint("@CloseSocketExt: Id: %d [OK]: %d", Id(old), ws::WSAGetLastError());
  return r;
}

namespace {

// Four dot-separated groups of one to three digits, each at most 255.
bool IsDottedQuad(const std::string& text) {
  int groups = 0;
  size_t i = 0;
  for (;;) {
    size_t digits = 0;
    int value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + (text[i] - '0');
      ++i;
      if (++digits > 3) return false;
    }
    if (digits == 0 || value > 255) return false;
    ++groups;
    if (i == text.size()) return groups == 4;
    if (text[i] != '.' || groups == 4) return false;
    ++i;
  }
}

std::string Trimmed(const std::string& text) {
  size_t b = text.find_first_not_of(" \t");
  if (b == std::string::npos) return std::string();
  size_t e = text.find_last_not_of(" \t");
  return text.substr(b, e - b + 1);
}

constexpr size_t kHostTextMax = 512;

}  // namespace

DWORD GetHostIP(int* port, const char* host, bool cache) {
  std::string name;
  std::string portText = "5060";
  if (!host) {
    char local[513] = {};
    if (ws::gethostname(local, 512) == 0) name = local;
  } else {
    // A longer host text is cut at the limit, not refused.
    name.assign(host, strnlen(host, kHostTextMax));
    if (port && *port != 0) portText = std::to_string(*port);
    size_t colon = name.find(':');
    if (colon != std::string::npos) {
      portText = name.substr(colon + 1);
      name.resize(colon);
    }
  }
  name = Trimmed(name);
  portText = Trimmed(portText);
  // Written before the address is looked up, so the port is set even when the host then fails or
  // comes from the cache. Text that does not start with a number gives 0.
  if (port) *port = atoi(portText.c_str());
  if (IsDottedQuad(name) && ParseIPv4Address(name.c_str()) == 0) {
    LogPrint("GetHostIP: [INVALID] \"%s\"", name.c_str());
    return INADDR_NONE;
  }
  // The key is the name without its port, so "pbx:5060" and "pbx:5070" share an entry. The lock is
  // not held while resolving, so a slow lookup does not block other threads; two threads may
  // resolve the same name at once, and the later result stays.
  if (cache && !name.empty()) {
    std::lock_guard<std::mutex> g(g_cacheMu);
    auto it = Cache().find(name);
    if (it != Cache().end()) return it->second;
  }
  DWORD addr = static_cast<DWORD>(ws::inet_addr(name.c_str()));
  if (addr == 0) {
    LogPrint("GetHostIP: [ERROR] \"%s\"", name.c_str());
    return INADDR_NONE;
  }
  if (addr == INADDR_NONE && !name.empty()) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps the resolver from listing the same address once per type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (ws::getaddrinfo(name.c_str(), portText.c_str(), &hints, &res) == 0) {
      // There is no early exit: with several IPv4 addresses the last one listed wins. Other
      // families are skipped, and a host that has only those ends as a failure below.
      for (addrinfo* p = res; p; p = p->ai_next)
        if (p->ai_family == AF_INET) addr = reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr.s_addr;
      ws::freeaddrinfo(res);
    }
  }
  // Failures return before the store, so they are not cached and the next call tries again.
  if (addr == INADDR_NONE) {
    LogPrint("GetHostIP: [ERROR] \"%s\"", name.c_str());
    return INADDR_NONE;
  }
  if (cache && !name.empty()) {
    std::lock_guard<std::mutex> g(g_cacheMu);
    Cache()[name] = addr;
  }
  return addr;
}

void ClearHostIPCache() {
  std::lock_guard<std::mutex> g(g_cacheMu);
  Cache().clear();
}

size_t HostIPCacheSize() {
  std::lock_guard<std::mutex> g(g_cacheMu);
  return Cache().size();
}

int InitializeSocket(SOCKET s) {
  SetSocketTimeOut(s, 10000);
  // With linger on, closing a blocking socket may wait up to l_linger seconds for unsent data to
  // go out.
  linger l{};
  l.l_onoff = 1;
  l.l_linger = 60;
  if (setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l) != 0)
    LogPrint("InitializeSocket: Id: %d (SO_LINGER) - Error: %d", Id(s), ws::WSAGetLastError());
  return 0;
}

int DisableBlockSocket(SOCKET s) {
  u_long on = 1;
  if (ioctlsocket(s, FIONBIO, &on) != 0)
    LogPrint("DisableBlockSocket: Id: %d - Error: %d", Id(s), ws::WSAGetLastError());
  return 1;
}

int EnableBlockSocket(SOCKET s) {
  u_long off = 0;
  if (ioctlsocket(s, FIONBIO, &off) != 0)
    LogPrint("EnableBlockSocket: Id: %d - Error: %d", Id(s), ws::WSAGetLastError());
  return 1;
}

int WSASendBuffer(SOCKET s, WSABUF* buffer, OVERLAPPED* overlapped) {
  for (;;) {
    // The event is reused for each piece, so it must be unsignalled first; otherwise the wait
    // could end on the completion of the piece before.
    ws::WSAResetEvent(overlapped->hEvent);
    DWORD sent = 0;
    // A send that completes at once and a pending one take the same path: both signal the event,
    // and the count is read from the overlapped result.
    if (ws::WSASend(s, buffer, 1, &sent, 0, overlapped, nullptr) != 0 &&
        ws::WSAGetLastError() != WSA_IO_PENDING)
      break;
    HANDLE event = overlapped->hEvent;
    const DWORD wait = ws::WSAWaitForMultipleEvents(1, &event, TRUE, 30000, FALSE);
    if (wait != WSA_WAIT_EVENT_0) {
      const int e = wait == WSA_WAIT_TIMEOUT ? WSAETIMEDOUT : ws::WSAGetLastError();
      LogPrint("WSASendBuffer: WSAWaitForMultipleEvents Error: %d, Socket: %d", e, Id(s));
      ws::CancelIo(s);
      ws::WSASetLastError(e);
      return e;
    }
    DWORD done = 0;
    DWORD flags = 0;
    if (!ws::WSAGetOverlappedResult(s, overlapped, &done, FALSE, &flags)) break;
    if (done >= buffer->len) {
      buffer->buf += buffer->len;
      buffer->len = 0;
      return 0;
    }
    // A partial send moves the descriptor on and loops: of 1000 bytes with 600 done, 400 remain
    // and buf stands 600 further.
    buffer->len -= done;
    buffer->buf += done;
  }
  // Saved before CancelIo and set again after it, so the caller sees the error that ended the
  // send.
  int e = ws::WSAGetLastError();
  ws::CancelIo(s);
  ws::WSASetLastError(e);
  return e;
}

int RecvOverlappedTimeout(WSABUF* buffer, DWORD* received, SOCKET s, OVERLAPPED* overlapped) {
  *received = 0;
  ws::WSAResetEvent(overlapped->hEvent);
  DWORD got = 0;
  DWORD flags = 0;
  // Unlike in WSASendBuffer, a receive that completes at once skips the wait and uses the count
  // WSARecv stored in got.
  if (ws::WSARecv(s, buffer, 1, &got, &flags, overlapped, nullptr) != 0) {
    int e = ws::WSAGetLastError();
    if (e != WSA_IO_PENDING) {
      ws::CancelIo(s);
      ws::WSASetLastError(e);
      return e;
    }
    HANDLE event = overlapped->hEvent;
    if (ws::WSAWaitForMultipleEvents(1, &event, TRUE, 30000, FALSE) != WSA_WAIT_EVENT_0) {
      ws::CancelIo(s);
      ws::WSASetLastError(WSAETIMEDOUT);
      return WSAETIMEDOUT;
    }
    flags = 0;
    if (!ws::WSAGetOverlappedResult(s, overlapped, &got, FALSE, &flags)) {
      e = ws::WSAGetLastError();
      ws::CancelIo(s);
      ws::WSASetLastError(e);
      return e;
    }
  }
  // Zero bytes mean a close only when there was room for data; an empty descriptor succeeds with
  // nothing received.
  if (got == 0 && buffer->len > 0) return WSAEDISCON;
  *received += got;
  buffer->len -= got;
  buffer->buf += got;
  return 0;
}

// Time-out and would-block answer false, since the connection may still be usable after them.
bool IsSocketDisconnectError(int error) {
  switch (error) {
    case WSAENOTSOCK: case WSAENETDOWN: case WSAENETUNREACH: case WSAENETRESET:
    case WSAECONNABORTED: case WSAECONNRESET: case WSAENOTCONN: case WSAEDISCON:
      return true;
    default:
      return false;
  }
}

DWORD GetPeerAddress(SOCKET s) {
  sockaddr_in a{};
  int len = sizeof a;
  // A peer of another address family also gives 0, so 0 does not always mean that the socket is
  // unconnected.
  if (getpeername(s, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) return 0;
  return a.sin_addr.s_addr;
}

BOOL SocketReadLine(char* buffer, SOCKET s) {
  memset(buffer, 0, 80);
  // Reading single bytes leaves whatever follows the line feed in the socket for the next call.
  // The last of the 80 bytes is never written, so the text stays terminated.
  for (int i = 0; i < 79; ++i) {
    if (recv(s, buffer + i, 1, 0) != 1) return FALSE;
    if (buffer[i] == '\n') return TRUE;
  }
  return FALSE;
}

int UDPGetValidListenPort(int start, int end, bool even) {
  LogPrint("UDPGetValidListenPort: [START] - Start: %d, End: %d, Even: %s", start, end, even ? "TRUE" : "FALSE");
  // Port 0 lets the system choose, so the caller's end is replaced by the highest port the search
  // may try.
  if (start == 0) end = 0xFFFE;
  for (;;) {
    // Done on every round, so it also corrects the step after a busy port: 5000 in use leads to
    // 5001, then 5002.
    if (even && (start & 1)) ++start;
    if (start > 0xFFFE || start > end) {
      LogPrint("UDPGetValidListenPort: [OVERFLOW] - %d-%d", start, end);
      return 0;
    }
    SOCKET sock = ws::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (sock == INVALID_SOCKET) {
      LogPrint("UDPGetValidListenPort: [OVERFLOW] - %d-%d", start, end);
      return 0;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<u_short>(start));
    if (bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      closesocket(sock);
      ++start;
      continue;
    }
    sockaddr_in bound{};
    int len = sizeof bound;
    if (getsockname(sock, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
      closesocket(sock);
      LogPrint("UDPGetValidListenPort: [QUERY PORT FAILED] - %d-%d", start, end);
      ++start;
      continue;
    }
    closesocket(sock);
    const int port = ntohs(bound.sin_port);
    if (!even || (port & 1) == 0) {
      LogPrint("UDPGetValidListenPort: [OK] - Port: %d", port);
      return port;
    }
    // Reached when the system chose an odd port though an even one was asked for: 49153 makes the
    // search go on upwards from 49154.
    start = port + 1;
  }
}

DWORD SetHTTPMessageBodyLimit(DWORD bytes) { return g_bodyLimit.exchange(bytes); }
DWORD GetHTTPMessageBodyLimit() { return g_bodyLimit.load(); }

namespace {

// Content-Length as plain decimal digits (blanks around them allowed), at
// most limit; false otherwise.
bool ParseBodyLength(const char* text, DWORD limit, int* length) {
  while (*text == ' ' || *text == '\t') ++text;
  // The limit is tested after each digit, so v cannot overflow and the result fits an int. With a
  // limit of 1000, "1001" fails at its fourth digit; "12a", "-5" and an empty text fail as well.
  uint64_t v = 0;
  const char* p = text;
  while (*p >= '0' && *p <= '9') {
    v = v * 10 + static_cast<uint64_t>(*p - '0');
    if (v > limit || v > 0x7FFFFFFFu) return false;
    ++p;
  }
  if (p == text) return false;
  while (*p == ' ' || *p == '\t') ++p;
  if (*p != 0) return false;
  *length = static_cast<int>(v);
  return true;
}

}  // namespace

// Both results come from the process heap and belong to the caller. The outputs are filled only at
// the very end, so each failure path just frees what it holds.
BOOL ReadHTTPMessage(SOCKET s, char** head, char** body, int* bodyLength) {
  constexpr DWORD kChunk = 2048;
  *head = nullptr;
  *body = nullptr;
  *bodyLength = 0;
  HANDLE heap = GetProcessHeap();
  DWORD capacity = kChunk;
  // The spare bytes past capacity give buf[headLength] a place even when the head fills the buffer
  // exactly.
  char* buf = static_cast<char*>(HeapAlloc(heap, HEAP_ZERO_MEMORY, capacity + 3));
  if (!buf) return FALSE;
  DWORD held = 0;
  const char* end = nullptr;
  for (;;) {
    int amount = static_cast<int>(capacity - held);
    // A time-out ends the reading of the head, while the body read further down repeats after one.
    if (ReceiveBuffer(s, buf + held, &amount, SOCKIO_RETURN_PARTIAL | SOCKIO_RETRY_WOULDBLOCK) != 0) {
      HeapFree(heap, 0, buf);
      return FALSE;
    }
    // The end mark may be split between two receives, so the search goes back three bytes: with
    // 2048 held before, it starts at 2045.
    const DWORD from = held >= 3 ? held - 3 : 0;
    held += static_cast<DWORD>(amount);
    end = static_cast<const char*>(memmem(buf + from, held - from, "\r\n\r\n", 4));
    if (end) break;
    // The buffer grows only when full, so the limit counts bytes however
    // small the pieces are that the peer sends.
    if (held < capacity) continue;
    if (capacity >= kHTTPMaxHeadBytes) {
      LogPrint("ReadHTTPMessage: Id: %d - Head over %u bytes", Id(s), static_cast<unsigned>(kHTTPMaxHeadBytes));
      HeapFree(heap, 0, buf);
      return FALSE;
    }
    char* grown = static_cast<char*>(HeapReAlloc(heap, HEAP_ZERO_MEMORY, buf, capacity + kChunk + 3));
    if (!grown) {
      // A failed HeapReAlloc leaves the old block allocated, so it still has to be freed.
      HeapFree(heap, 0, buf);
      return FALSE;
    }
    buf = grown;
    capacity += kChunk;
  }
  const DWORD headLength = static_cast<DWORD>(end - buf) + 4;
  const DWORD extra = held - headLength;
  // The head is ended here only for the header search; the byte may be the first of the body and
  // is put back before the body is copied.
  char saved = buf[headLength];
  buf[headLength] = 0;
  char value[21] = {};
  int length = 0;
  // Without the header, length stays 0 and the message has no body.
  if (GetHTTPHeaderValue(buf, "Content-Length", value, sizeof value - 1)) {
    if (!ParseBodyLength(value, g_bodyLimit.load(), &length)) {
      LogPrint("ReadHTTPMessage: Id: %d - Content-Length refused", Id(s));
      HeapFree(heap, 0, buf);
      return FALSE;
    }
  }
  buf[headLength] = saved;
  char* content = nullptr;
  if (length > 0) {
    content = static_cast<char*>(HeapAlloc(heap, HEAP_ZERO_MEMORY, static_cast<SIZE_T>(length) + 1));
    if (!content) {
      HeapFree(heap, 0, buf);
      return FALSE;
    }
    // Bytes past the body that came with the head are dropped.
    const DWORD copied = extra < static_cast<DWORD>(length) ? extra : static_cast<DWORD>(length);
    memcpy(content, buf + headLength, copied);
    if (copied < static_cast<DWORD>(length)) {
      int missing = length - static_cast<int>(copied);
      if (ReceiveBuffer(s, content + copied, &missing, SOCKIO_RETRY_WOULDBLOCK | SOCKIO_RETRY_TIMEOUT) != 0) {
        HeapFree(heap, 0, content);
        HeapFree(heap, 0, buf);
        return FALSE;
      }
    }
  }
  // Wipes the body bytes that came with the head, so the head text ends right after its empty
  // line.
  memset(buf + headLength, 0, held - headLength);
  *head = buf;
  *body = content;
  *bodyLength = length;
  return TRUE;
}
