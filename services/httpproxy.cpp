/*
 * Relays HTTP requests from programs on this machine to the servers they name.
 * QORHTTPProxyInitialize binds a loopback socket and starts AcceptLoop, which gives each accepted
 * connection a RequestThread of its own. That thread reads one request, finds host and port,
 * rewrites the head and calls ExecuteTransaction, which either runs a CONNECT tunnel with two Pump
 * loops or sends the request on and lets AnswerRelay copy the answer back. The threads share the
 * ProxyListener, whose socket QORHTTPProxyStop replaces with INVALID_SOCKET to end the loop, and
 * the counter g_proxies.
 */
#include "services/httpproxy.h"

#include <plat/crt.h>
#include <plat/heap.h>
#include <plat/thread.h>
#include <plat/wait.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "core/log.h"
#include "services/httptext.h"
#include "services/sockhelp.h"

// mu guards listening, which the accept loop reads while another thread may stop the proxy. port
// is set before the loop starts and not changed afterwards, so it is read without the lock.
struct ProxyListener {
  std::mutex mu;
  SOCKET listening = INVALID_SOCKET;
  int port = 0;
};

namespace {

std::atomic<unsigned> g_proxies{0};
constexpr DWORD kTunnelTimeoutMs = 86400000;

int Number(SOCKET s) { return static_cast<int>(ws::SocketNumber(s)); }

// Used for both ends of a transaction. TCP_NODELAY sends short pieces, such as chunk size lines,
// without waiting to fill a packet. The 30000 set here is replaced once a CONNECT tunnel opens.
void Tune(SOCKET s) {
  int zero = 0;
  BOOL on = TRUE;
  setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&zero), sizeof zero);
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&zero), sizeof zero);
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  SetSocketTimeOut(s, 30000);
}

// Bytes from one socket to the other until the sender closes or fails;
// then the far side learns that nothing more comes.
void Pump(SOCKET from, SOCKET to) {
  char buffer[16384];
  for (;;) {
    const int n = recv(from, buffer, sizeof buffer, 0);
    if (n <= 0 || SendBuffer(to, buffer, n, 0) != 0) break;
  }
  // Only the sending half is closed, so the Pump of the other direction can still bring back what
  // is under way.
  shutdown(to, SD_SEND);
}

struct PumpJob {
  SOCKET from;
  SOCKET to;
};

DWORD PumpThread(LPVOID param) {
  auto* job = static_cast<PumpJob*>(param);
  Pump(job->from, job->to);
  return 0;
}

// The origin's answer, relayed to the client as it arrives, byte for byte:
// the head, then the body framed as the head says (Content-Length, chunked
// or up to the origin's close). The chunk framing is followed only to find
// the answer's end.
class AnswerRelay {
 public:
  AnswerRelay(SOCKET origin, SOCKET client) : origin_(origin), client_(client) {}

  // False when the origin's answer could not be read (nothing was sent yet)
  // or the relay broke off; *sendFailed tells a failed send to the client.
  bool Run(bool headRequest, bool* sendFailed) {
    *sendFailed = false;
    size_t end = std::string::npos;
    while ((end = held_.find("\r\n\r\n")) == std::string::npos) {
      // The size is tested before each read, so an origin that never sends the empty line cannot
      // make held_ grow without end.
      if (held_.size() > kHTTPMaxHeadBytes || !Fill()) return false;
    }
    const std::string head = held_.substr(0, end + 4);
    // The last read may bring in both the excess and the empty line, so the head found is measured
    // again.
    if (head.size() > kHTTPMaxHeadBytes) return false;
    // What stays in held_ is the start of the body that arrived together with the head; the code
    // below sends it before reading more.
    held_.erase(0, head.size());
    if (!Send(head.data(), head.size())) return Failed(sendFailed);
    // "HTTP/1.1 204 No Content" gives 204, as atoi stops at the next space. Without a space the
    // status stays 0 and the headers decide.
    int status = 0;
    const size_t blank = head.find(' ');
    if (blank != std::string::npos) status = atoi(head.c_str() + blank + 1);
    if (headRequest || (status >= 100 && status < 200) || status == 204 || status == 304) return true;
    char value[257] = {};
    // Tested before Content-Length, because in HTTP a chunked coding overrides a length given
    // beside it.
    if (GetHTTPHeaderValue(head.c_str(), "Transfer-Encoding", value, sizeof value - 1) && EndsChunked(value))
      return Chunked(sendFailed);
    memset(value, 0, sizeof value);
    if (GetHTTPHeaderValue(head.c_str(), "Content-Length", value, sizeof value - 1)) {
      char* stop = nullptr;
      const char* digits = value;
      while (*digits == ' ' || *digits == '\t') ++digits;
      // strtoull would also take a sign and turn "-1" into a huge length, so the first character
      // must be a digit.
      if (*digits < '0' || *digits > '9') return false;
      const unsigned long long length = strtoull(digits, &stop, 10);
      return Relay(length, sendFailed);
    }
    // No length: the body runs until the origin closes.
    for (;;) {
      if (!held_.empty()) {
        if (!Send(held_.data(), held_.size())) return Failed(sendFailed);
        held_.clear();
      }
      if (!Fill()) return true;
    }
  }

 private:
  static constexpr size_t kMaxChunkLine = 4096;

  // The last transfer coding is "chunked".
  static bool EndsChunked(const char* value) {
    std::string v(value);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
    // Only the part after the last comma counts: "gzip, chunked" leaves "chunked" and matches,
    // while "chunked, gzip" leaves "gzip" and does not.
    const size_t comma = v.rfind(',');
    if (comma != std::string::npos) v.erase(0, comma + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.erase(0, 1);
    return _stricmp(v.c_str(), "chunked") == 0;
  }

  // Adds one read of at most 16384 bytes to held_. False means that the origin closed, failed or
  // timed out; the callers do not tell these apart.
  bool Fill() {
    char buffer[16384];
    const int n = recv(origin_, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    held_.append(buffer, static_cast<size_t>(n));
    return true;
  }
  bool Send(const char* data, size_t size) {
    return SendBuffer(client_, data, static_cast<int>(size), 0) == 0;
  }
  static bool Failed(bool* sendFailed) {
    *sendFailed = true;
    return false;
  }
  // Relays length body bytes.
  bool Relay(unsigned long long length, bool* sendFailed) {
    // Never sends past length, so bytes of the next chunk line stay in held_. With length 10 and 6
    // bytes held, it sends 6, reads again and sends at most 4 more. A length of 0 reads nothing.
    while (length > 0) {
      if (held_.empty() && !Fill()) return false;
      const size_t n = static_cast<size_t>(std::min<unsigned long long>(length, held_.size()));
      if (!Send(held_.data(), n)) return Failed(sendFailed);
      held_.erase(0, n);
      length -= n;
    }
    return true;
  }
  // Relays one line with its CR LF; *line receives it without them.
  bool Line(std::string* line, bool* sendFailed) {
    size_t end;
    // For "1a\r\n" end is 2: the line becomes "1a" and four bytes go to the client. A CR LF split
    // between two reads is found once the second read is appended.
    while ((end = held_.find("\r\n")) == std::string::npos) {
      if (held_.size() > kMaxChunkLine || !Fill()) return false;
    }
    if (end > kMaxChunkLine) return false;
    line->assign(held_, 0, end);
    if (!Send(held_.data(), end + 2)) return Failed(sendFailed);
    held_.erase(0, end + 2);
    return true;
  }
  bool Chunked(bool* sendFailed) {
    std::string line;
    for (;;) {
      if (!Line(&line, sendFailed)) return false;
      size_t at = 0;
      unsigned long long size = 0;
      int digits = 0;
      for (; at < line.size() && isxdigit(static_cast<unsigned char>(line[at])); ++at) {
        // Fifteen hex digits are 60 bits and fit the 64-bit size; a sixteenth ends the relay
        // before the value could overflow. Leading zeros count too.
        if (++digits > 15) return false;
        const char c = line[at];
        // Setting bit 0x20 makes a letter lower case. "1A;x=1" gives 1, then 1 * 16 + 10 = 26, and
        // the loop stops at the semicolon.
        size = size * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
      }
      if (digits == 0) return false;
      if (size == 0) break;
      // The second call takes the CR LF that closes the chunk's data. If that line is not empty,
      // size and data disagree and the next size could not be found.
      if (!Relay(size, sendFailed) || !Line(&line, sendFailed)) return false;
      if (!line.empty()) return false;
    }
    // Trailer fields, up to the empty line.
    do {
      if (!Line(&line, sendFailed)) return false;
    } while (!line.empty());
    return true;
  }

  SOCKET origin_;
  SOCKET client_;
  // Bytes received from the origin and not yet sent to the client. Head, chunk lines and data are
  // all cut from its front, so no read needs to end at a boundary.
  std::string held_;
};

// Returns a connected socket that the caller must close, or INVALID_SOCKET with nothing left open.
// Only the first IPv4 address of the host is tried. The port test also refuses 0, which atoi
// yields for a port that is not a number.
SOCKET ConnectOrigin(SOCKET client, const char* host, int port) {
  SOCKET origin = ws::WSASocketA(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
  hostent* h = origin != INVALID_SOCKET ? ws::gethostbyname(host) : nullptr;
  if (!h || h->h_addrtype != AF_INET || !h->h_addr_list[0] || port <= 0 || port > 0xFFFF) {
    LogPrint("QORHTTPProxyExecuteTransaction: [ERROR CREATING SOCKET TO PEER] Connection: %d", Number(client));
    if (origin != INVALID_SOCKET) closesocket(origin);
    return INVALID_SOCKET;
  }
  Tune(origin);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  memcpy(&a.sin_addr, h->h_addr_list[0], sizeof a.sin_addr);
  a.sin_port = htons(static_cast<u_short>(port));
  if (connect(origin, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    LogPrint("QORHTTPProxyExecuteTransaction: [ERROR CONECTING TO PEER] Connection: %d", Number(client));
    closesocket(origin);
    return INVALID_SOCKET;
  }
  return origin;
}

// Closes the origin socket on each path but leaves client to RequestThread. In the log texts here
// "ORIGIN" means the client that sent the request, and "PEER" the server it names.
void ExecuteTransaction(const char* method, const char* body, SOCKET client, const char* head, int bodyLength,
                        const char* host, int port) {
  SOCKET origin = ConnectOrigin(client, host, port);
  if (origin == INVALID_SOCKET) return;
  if (_stricmp(method, "CONNECT") == 0) {
    char answer[64];
    // The request itself is not forwarded: the client waits for this answer and then sends its own
    // bytes through the tunnel.
    snprintf(answer, sizeof answer, "%s 200 OK\r\n\r\n", "HTTP/1.1");
    if (SendBuffer(client, answer, static_cast<int>(strlen(answer)), 0) != 0) {
      LogPrint("QORHTTPProxyExecuteTransaction: [ERROR SENDING TO ORIGIN] Connection: %d", Number(client));
    } else {
      // The tunnel: both directions at once, each idle for at most a day.
      SetSocketTimeOut(client, kTunnelTimeoutMs);
      SetSocketTimeOut(origin, kTunnelTimeoutMs);
      // The job lives on this stack and the thread reads it through a pointer, so the wait below
      // must end before this function returns. It also keeps origin open until both directions are
      // done.
      PumpJob up{client, origin};
      HANDLE t = CreateThread(nullptr, 0, PumpThread, &up, 0, nullptr);
      if (t) {
        Pump(origin, client);
        WaitForSingleObject(t, INFINITE);
        CloseHandle(t);
      }
    }
    CloseSocketExt(&origin);
    return;
  }
  // The head is text, measured after its rewriting shortened it; the body goes by its own length
  // because it may hold zero bytes.
  if (SendBuffer(origin, head, static_cast<int>(strlen(head)), 0) != 0) {
    LogPrint("QORHTTPProxyExecuteTransaction: [ERROR SENDING HEADERS TO PEER] Connection: %d", Number(client));
  } else if (bodyLength > 0 && SendBuffer(origin, body, bodyLength, 0) != 0) {
    LogPrint("QORHTTPProxyExecuteTransaction: [ERROR SENDING CONTENTS TO PEER] Connection: %d", Number(client));
  } else {
    AnswerRelay relay(origin, client);
    bool sendFailed = false;
    if (!relay.Run(_stricmp(method, "HEAD") == 0, &sendFailed)) {
      if (sendFailed)
        LogPrint("QORHTTPProxyExecuteTransaction: [ERROR SENDING TO ORIGIN] Connection: %d", Number(client));
      else
        LogPrint("QORHTTPProxyExecuteTransaction: [ERROR RECEIVING FROM PEER] Connection: %d", Number(client));
    }
  }
  CloseSocketExt(&origin);
}

// Owns the client socket, whose number arrives inside the pointer itself. Each step runs only if
// the one before succeeded; a failure is logged and the connection closed without an answer. Head
// and body are freed on the common way out.
DWORD RequestThread(LPVOID param) {
  SOCKET client = static_cast<SOCKET>(reinterpret_cast<uintptr_t>(param));
  Tune(client);
  // With these values closesocket waits up to 60 seconds for unsent data, so the end of an answer
  // is not lost on closing.
  linger l{};
  l.l_onoff = 1;
  l.l_linger = 60;
  setsockopt(client, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
  char* head = nullptr;
  char* body = nullptr;
  int length = 0;
  char host[261] = {};
  char method[261] = {};
  int port = 80;
  if (!ReadHTTPMessage(client, &head, &body, &length)) {
    LogPrint("QORHTTPProxyRequestThread: [ERROR RECEIVING] Connection: %d", Number(client));
  } else if (!QORHTTPProxyGetRequestInfo(head, host, method, &port)) {
    LogPrint("QORHTTPProxyRequestThread: [ERROR GETTING INFO] Connection: %d", Number(client));
  } else if (!QORHTTPProxyAdjustRequestMessage(head)) {
    LogPrint("QORHTTPProxyAdjustRequestMessage: [ERROR ADJUSTING MESSAGE] Connection: %d", Number(client));
  } else {
    ExecuteTransaction(method, body, client, head, length, host, port);
  }
  if (head) HeapFree(GetProcessHeap(), 0, head);
  if (body) HeapFree(GetProcessHeap(), 0, body);
  shutdown(client, SD_BOTH);
  closesocket(client);
  return 0;
}

SOCKET Listening(ProxyListener& p) {
  std::lock_guard<std::mutex> g(p.mu);
  return p.listening;
}

DWORD AcceptLoop(LPVOID param) {
  // The heap copy exists only to pass ownership through the thread parameter. The local copy keeps
  // the listener alive even if the caller drops its own.
  std::shared_ptr<ProxyListener> proxy = *static_cast<std::shared_ptr<ProxyListener>*>(param);
  delete static_cast<std::shared_ptr<ProxyListener>*>(param);
  for (SOCKET l = Listening(*proxy); l != INVALID_SOCKET; l = Listening(*proxy)) {
    SOCKET client = ws::WSAAccept(l, nullptr, nullptr, nullptr, 0);
    if (client == INVALID_SOCKET) {
      LogPrint("QORHTTPProxyWorkerThread: WSAAccept error %d", ws::WSAGetLastError());
      // Back to the loop head, which reads the socket again: after a stop it is INVALID_SOCKET and
      // the loop ends.
      continue;
    }
    LogPrint("-QORHTTPProxyWorkerThread: [NEW TRANSACTION]");
    HANDLE t = CreateThread(nullptr, 0, RequestThread, reinterpret_cast<LPVOID>(ws::SocketNumber(client)), 0, nullptr);
    if (t)
      CloseHandle(t);
    else
      closesocket(client);
  }
  --g_proxies;
  return 0;
}

}  // namespace

BOOL QORHTTPProxyGetRequestInfo(const char* head, char* host, char* method, int* port) {
  if (!head || !*head) return FALSE;
  *port = 80;
  host[0] = 0;
  method[0] = 0;
  size_t i = 0;
  while (head[i] && head[i] != ' ' && head[i] != '\t' && head[i] != '\r' && i < 260) {
    method[i] = head[i];
    ++i;
  }
  method[i] = 0;
  char value[261] = {};
  std::string text;
  // The Host header wins over the request target, which is read only when that header is missing.
  if (GetHTTPHeaderValue(head, "Host", value, 260)) {
    text = value;
  } else {
    const char* target = head + i;
    while (*target == ' ' || *target == '\t') ++target;
    const char* end = target;
    while (*end && *end != ' ' && *end != '\t' && *end != '\r' && *end != '\n') ++end;
    text.assign(target, end);
    // An absolute target names the origin after its scheme, up to its path.
    const size_t scheme = text.find("://");
    if (scheme != std::string::npos) text = text.substr(scheme + 3);
    const size_t path = text.find('/');
    if (path != std::string::npos) text.resize(path);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
  const size_t colon = text.find(':');
  if (colon != std::string::npos) {
    *port = atoi(text.c_str() + colon + 1);
    text.resize(colon);
  }
  snprintf(host, 261, "%s", text.c_str());
  return TRUE;
}

BOOL QORHTTPProxyAdjustRequestMessage(char* head) {
  if (!head || !strstr(head, "\r\n\r\n")) return FALSE;
  static const char kFrom[] = "Proxy-Connection:";
  for (char* hit = strstr(head, kFrom); hit; hit = strstr(hit, kFrom)) {
    // The 1 added moves the terminating zero too. The text only shrinks, so it fits its buffer,
    // and hit now stands on "Connection:", which the next search does not match again.
    memmove(hit, hit + 6, strlen(hit + 6) + 1);  // drop "Proxy-"
  }
  return TRUE;
}

std::shared_ptr<ProxyListener> QORHTTPProxyInitialize(int port) {
  SOCKET s = ws::WSASocketA(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
  if (s == INVALID_SOCKET) {
    LogPrint("QORHTTPProxyInitialize: WSASocket Error %d", ws::WSAGetLastError());
    return nullptr;
  }
  // Local clients only.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<u_short>(port));
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    LogPrint("QORHTTPProxyInitialize: bind Error %d", ws::WSAGetLastError());
    closesocket(s);
    return nullptr;
  }
  // With port 0 the system chooses at bind, so the real number has to be read back from the
  // socket.
  int len = sizeof a;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    LogPrint("QORHTTPProxyInitialize: getsockname Error %d", ws::WSAGetLastError());
    closesocket(s);
    return nullptr;
  }
  if (listen(s, SOMAXCONN) != 0) {
    LogPrint("QORHTTPProxyInitialize: listen Error %d", ws::WSAGetLastError());
    closesocket(s);
    return nullptr;
  }
  auto proxy = std::make_shared<ProxyListener>();
  proxy->listening = s;
  proxy->port = ntohs(a.sin_port);
  // Counted before the thread exists; otherwise a loop that ended at once could lower the unsigned
  // count below zero.
  ++g_proxies;
  HANDLE t = CreateThread(nullptr, 0, AcceptLoop, new std::shared_ptr<ProxyListener>(proxy), 0, nullptr);
  if (!t) {
    --g_proxies;
    QORHTTPProxyStop(proxy);
    return nullptr;
  }
  CloseHandle(t);
  return proxy;
}

int QORHTTPProxyPort(const std::shared_ptr<ProxyListener>& proxy) { return proxy ? proxy->port : 0; }

void QORHTTPProxyStop(const std::shared_ptr<ProxyListener>& proxy) {
  if (!proxy) return;
  SOCKET s;
  {
    // The socket is taken out before it is closed, so the accept loop finds INVALID_SOCKET when
    // its accept fails and does not try again.
    std::lock_guard<std::mutex> g(proxy->mu);
    s = proxy->listening;
    proxy->listening = INVALID_SOCKET;
  }
  if (s != INVALID_SOCKET) shutdown(s, SD_BOTH);
  CloseSocketExt(&s);
}

unsigned QORHTTPProxyRunning() { return g_proxies.load(); }
