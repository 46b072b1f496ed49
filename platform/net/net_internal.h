// Socket records shared by the table, the calls and the reactor.
#pragma once
#include <plat/winsock.h>

#include <cstdint>
#include <memory>
#include <mutex>

namespace plat::net {

struct SocketRecord {
  uint32_t id = 0;
  int fd = -1;
  int type = 0;  // SOCK_STREAM or SOCK_DGRAM
  std::mutex mu;
  bool userNonBlocking = false;
  bool listening = false;
  bool connectPending = false;
  bool closing = false;
  DWORD recvTimeoutMs = 0;  // 0: none
  DWORD sendTimeoutMs = 0;
  // Asynchronous selection: target, message, mask and the events still armed.
  HWND hwnd = nullptr;
  UINT msg = 0;
  long mask = 0;
  long armed = 0;
  bool closeReported = false;
  bool dataWaits = false;  // unread data holds back FD_CLOSE
  uint32_t registeredEvents = 0;  // epoll interest the reactor holds (reactor thread only)
  int busy = 0;                   // blocking calls inside the record
};
using SocketRef = std::shared_ptr<SocketRecord>;

// The live record of s, or null (last error 10038).
SocketRef Lookup(SOCKET s);
// Asks the reactor to recompute the interest of the record (any thread).
void ReactorUpdate(const SocketRef& r);
// Drops the record from the reactor and returns once the reactor let go of it.
void ReactorForget(const SocketRef& r);
// Re-arms event bits after a call (recv, accept, a send that would block).
void Rearm(const SocketRef& r, long bits);

}  // namespace plat::net
