// Test helpers for the socket-layer suites: a captured log, loopback TCP
// pairs, and a python3 peer started on a loopback port.
#pragma once
#include <gtest/gtest.h>
#include <plat/winsock.h>

#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"
#include "testing/child_process.h"
#include "testing/eventually.h"

namespace netfixture {

inline void StartSockets() {
  static const bool started = [] {
    WSADATA data;
    return ws::WSAStartup(0x0202, &data) == 0;
  }();
  ASSERT_TRUE(started);
}

// Collects LogPrint lines while in scope.
class LogLines {
 public:
  LogLines() { previous_ = SetLogSink(&LogLines::Sink, this, &previousContext_); }
  ~LogLines() { SetLogSink(previous_, previousContext_); }
  bool Has(const std::string& part) {
    std::lock_guard<std::mutex> g(mu_);
    for (const std::string& l : lines_)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  size_t Count() {
    std::lock_guard<std::mutex> g(mu_);
    return lines_.size();
  }
  std::string All() {
    std::lock_guard<std::mutex> g(mu_);
    std::string out;
    for (const std::string& l : lines_) out += l + "\n";
    return out;
  }

 private:
  static void Sink(const char* line, void* context) {
    auto* self = static_cast<LogLines*>(context);
    std::lock_guard<std::mutex> g(self->mu_);
    self->lines_.push_back(line);
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
  LogSink previous_ = nullptr;
  void* previousContext_ = nullptr;
};

inline sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<u_short>(port));
  return a;
}

// A listening socket on 127.0.0.1 and a free port.
inline SOCKET Listen(int* port) {
  SOCKET l = ws::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a = Loopback(0);
  if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 16) != 0) return INVALID_SOCKET;
  int len = sizeof a;
  getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return l;
}

inline SOCKET Connect(int port) {
  SOCKET s = ws::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a = Loopback(port);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  return s;
}

// A connected loopback TCP pair; both ends closed at the end.
struct TcpPair {
  SOCKET client = INVALID_SOCKET;
  SOCKET server = INVALID_SOCKET;
  TcpPair() {
    int port = 0;
    SOCKET l = Listen(&port);
    client = Connect(port);
    server = accept(l, nullptr, nullptr);
    closesocket(l);
  }
  ~TcpPair() {
    if (client != INVALID_SOCKET) closesocket(client);
    if (server != INVALID_SOCKET) closesocket(server);
  }
  bool Ok() const { return client != INVALID_SOCKET && server != INVALID_SOCKET; }
};

inline bool SendAll(SOCKET s, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    int n = send(s, data.data() + sent, static_cast<int>(data.size() - sent), 0);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Reads until the peer closes (or an error).
inline std::string ReadAll(SOCKET s) {
  std::string out;
  char buf[8192];
  for (;;) {
    int n = recv(s, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// A python3 program (its source given) run with the arguments; it prints
// its port on the first line of its standard output. Stopped at the end.
using qorhs::testing::PythonPeer;

}  // namespace netfixture
