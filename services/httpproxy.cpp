#include "services/httpproxy.h"

#include <plat/crt.h>
#include <plat/heap.h>
#include <plat/thread.h>
#include <plat/wait.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "core/log.h"
#include "services/httptext.h"
#include "services/sockhelp.h"

struct ProxyListener {
  std::mutex mu;
  SOCKET listening = INVALID_SOCKET;
  int port = 0;
};

namespace {

std::atomic<unsigned> g_proxies{0};
constexpr DWORD kTunnelTimeoutMs = 86400000;

int Number(SOCKET s) { return static_cast<int>(ws::SocketNumber(s)); }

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

void ExecuteTransaction(const char* method, const char* body, SOCKET client, const char* head, int bodyLength,
                        const char* host, int port) {
  SOCKET origin = ConnectOrigin(client, host, port);
  if (origin == INVALID_SOCKET) return;
  if (_stricmp(method, "CONNECT") == 0) {
    char answer[64];
    snprintf(answer, sizeof answer, "%s 200 OK\r\n\r\n", "HTTP/1.1");
    if (SendBuffer(client, answer, static_cast<int>(strlen(answer)), 0) != 0) {
      LogPrint("QORHTTPProxyExecuteTransaction: [ERROR SENDING TO ORIGIN] Connection: %d", Number(client));
    } else {
      // The tunnel: both directions at once, each idle for at most a day.
      SetSocketTimeOut(client, kTunnelTimeoutMs);
      SetSocketTimeOut(origin, kTunnelTimeoutMs);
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
  if (SendBuffer(origin, head, static_cast<int>(strlen(head)), 0) != 0) {
    LogPrint("QORHTTPProxyExecuteTransaction: [ERROR SENDING HEADERS TO PEER] Connection: %d", Number(client));
  } else if (bodyLength > 0 && SendBuffer(origin, body, bodyLength, 0) != 0) {
    LogPrint("QORHTTPProxyExecuteTransaction: [ERROR SENDING CONTENTS TO PEER] Connection: %d", Number(client));
  } else {
    char* answerHead = nullptr;
    char* answerBody = nullptr;
    int answerLength = 0;
    if (!ReadHTTPMessage(origin, &answerHead, &answerBody, &answerLength)) {
      LogPrint("QORHTTPProxyExecuteTransaction: [ERROR RECEIVING FROM PEER] Connection: %d", Number(client));
    } else if (SendBuffer(client, answerHead, static_cast<int>(strlen(answerHead)), 0) != 0 ||
               (answerLength > 0 && SendBuffer(client, answerBody, answerLength, 0) != 0)) {
      LogPrint("QORHTTPProxyExecuteTransaction: [ERROR SENDING TO ORIGIN] Connection: %d", Number(client));
    }
    if (answerHead) HeapFree(GetProcessHeap(), 0, answerHead);
    if (answerBody) HeapFree(GetProcessHeap(), 0, answerBody);
  }
  CloseSocketExt(&origin);
}

DWORD RequestThread(LPVOID param) {
  SOCKET client = static_cast<SOCKET>(reinterpret_cast<uintptr_t>(param));
  Tune(client);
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
  std::shared_ptr<ProxyListener> proxy = *static_cast<std::shared_ptr<ProxyListener>*>(param);
  delete static_cast<std::shared_ptr<ProxyListener>*>(param);
  for (SOCKET l = Listening(*proxy); l != INVALID_SOCKET; l = Listening(*proxy)) {
    SOCKET client = ws::WSAAccept(l, nullptr, nullptr, nullptr, 0);
    if (client == INVALID_SOCKET) {
      LogPrint("QORHTTPProxyWorkerThread: WSAAccept error %d", ws::WSAGetLastError());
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
    std::lock_guard<std::mutex> g(proxy->mu);
    s = proxy->listening;
    proxy->listening = INVALID_SOCKET;
  }
  if (s != INVALID_SOCKET) shutdown(s, SD_BOTH);
  CloseSocketExt(&s);
}

unsigned QORHTTPProxyRunning() { return g_proxies.load(); }
