// Socket records shared by the table, the calls and the reactor.
#pragma once
#include <plat/winsock.h>

#include <plat/handles.h>
#include "platform/base/kernel_internal.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

namespace plat::net {

// A completion port: one FIFO of packets, waited on over the platform clock.
class CompletionPort : public plat::KernelObject {
 public:
  struct Packet {
    DWORD bytes;
    ULONG_PTR key;
    OVERLAPPED* overlapped;
    DWORD error;
  };
  CompletionPort() : KernelObject(plat::KernelType::Other) {}
  void Push(const Packet& p);
  // False when the deadline passed with the queue empty.
  bool Pop(Packet& out, uint64_t deadline);

 private:
  std::mutex mu_;
  std::deque<Packet> queue_;
};

// An overlapped receive waiting for a datagram.
struct PendingRecv {
  ws::WSABUF buffers[4];
  DWORD count;
  sockaddr* from;
  int* fromlen;
  OVERLAPPED* overlapped;
};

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
  uint32_t registeredEvents = 0;  // epoll interest the reactor holds (written by the reactor under mu)
  // The reactor's set holds EPOLLIN, so a new overlapped receive needs no
  // command; and the interest stays after a receive completed, because the
  // owner usually posts the next one at once (written under mu).
  bool recvArmed = false;
  bool recvKeep = false;
  int busy = 0;                   // blocking calls inside the record
  // Completion port, its key, and the overlapped receives in issue order.
  std::shared_ptr<CompletionPort> port;
  ULONG_PTR key = 0;
  std::deque<PendingRecv> pendingRecv;
};
using SocketRef = std::shared_ptr<SocketRecord>;

// The live record of s, or null (last error 10038).
SocketRef Lookup(SOCKET s);
// Asks the reactor to recompute the interest of the record (any thread).
void ReactorUpdate(const SocketRef& r);
// Drops the record from the reactor and returns once the reactor let go of it.
void ReactorForget(const SocketRef& r);
// Finishes an overlapped operation: status into the record, packet onto the
// socket's port (record lock held).
void CompleteOverlapped(SocketRecord& r, OVERLAPPED* ov, DWORD bytes, DWORD error);
// Reads datagrams into pending receives until the socket has none (record
// lock held; reactor thread).
void ServePendingReceives(SocketRecord& r);
// Completes every pending operation with 995, in issue order (record lock held).
void AbortPending(SocketRecord& r);
// False (last error 10051, one log line) for a destination outside
// loopback while the loopback-only guard is on.
bool GuardDestination(const sockaddr* a, int len, const char* op);
// Re-arms event bits after a call (recv, accept, a send that would block).
void Rearm(const SocketRef& r, long bits);

}  // namespace plat::net
