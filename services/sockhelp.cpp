#include "services/sockhelp.h"

#include <plat/thread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "core/log.h"

namespace {
std::atomic<HWND> g_window{nullptr};
std::atomic<UINT> g_message{0};
std::mutex g_cacheMu;
std::map<std::string, DWORD>& Cache() {
  static auto* c = new std::map<std::string, DWORD>();
  return *c;
}
int Id(SOCKET s) { return static_cast<int>(ws::SocketNumber(s)); }
}  // namespace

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
    ws::WSASetLastError(e);
    return 65535;
  }
  return 0;
}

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

int SetSocketTimeOut(SOCKET s, DWORD ms) {
  if (setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms) != 0)
    LogPrint("SetSocketTimeOut: Id: %d (SO_SNDTIMEO) - Error: %d", Id(s), ws::WSAGetLastError());
  if (setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms) != 0)
    LogPrint("SetSocketTimeOut: Id: %d (SO_RCVTIMEO) - Error: %d", Id(s), ws::WSAGetLastError());
  return 0;
}

void SetAsyncSocketWindow(HWND window, UINT message) {
  g_message = message;
  g_window = window;
}
HWND GetAsyncSocketWindow() { return g_window; }
UINT GetAsyncSocketMessage() { return g_message; }

int EnableAsyncSocket(SOCKET s) {
  if (WSAAsyncSelect(s, g_window.load(), g_message.load(), FD_READ | FD_CLOSE) != 0)
    LogPrint("EnableAsyncSocket: Id: %d - Error: %d", Id(s), ws::WSAGetLastError());
  return 0;
}

int DisableAsyncSocket(HWND window, SOCKET s) {
  if (!window) return 0;
  if (WSAAsyncSelect(s, window, 0, 0) != 0)
    LogPrint("DisableAsyncSocket: Id: %d - Error: %d", Id(s), ws::WSAGetLastError());
  u_long off = 0;
  if (ioctlsocket(s, FIONBIO, &off) != 0)
    LogPrint("EnableBlockSocket: Id: %d - Error: %d", Id(s), ws::WSAGetLastError());
  return 0;
}

int CloseSocketExt(SOCKET* s) {
  if (!s || *s == INVALID_SOCKET || ws::SocketNumber(*s) == 0) return WSAENOTSOCK;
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

DWORD GetHostIP(int* port, const char* host, bool cache) {
  char local[256] = {};
  std::string name;
  if (!host) {
    if (ws::gethostname(local, sizeof local) != 0) return INADDR_NONE;
    name = local;
  } else {
    name = host;
    size_t colon = name.find(':');
    if (colon != std::string::npos) {
      if (port) *port = atoi(name.c_str() + colon + 1);
      name.resize(colon);
    } else if (port && *port == 0) {
      *port = 5060;
    }
  }
  if (name.empty()) return INADDR_NONE;
  DWORD addr = static_cast<DWORD>(ws::inet_addr(name.c_str()));
  if (addr != INADDR_NONE) return addr;
  if (cache) {
    std::lock_guard<std::mutex> g(g_cacheMu);
    auto it = Cache().find(name);
    if (it != Cache().end()) return it->second;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (ws::getaddrinfo(name.c_str(), "5060", &hints, &res) != 0) return INADDR_NONE;
  for (addrinfo* p = res; p; p = p->ai_next)
    if (p->ai_family == AF_INET) addr = reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr.s_addr;
  ws::freeaddrinfo(res);
  if (addr != INADDR_NONE && cache) {
    std::lock_guard<std::mutex> g(g_cacheMu);
    Cache()[name] = addr;
  }
  return addr;
}

void ClearHostIPCache() {
  std::lock_guard<std::mutex> g(g_cacheMu);
  Cache().clear();
}
