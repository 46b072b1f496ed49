// Socket records shared by the table, the calls and the reactor.
#pragma once
#include <plat/winsock.h>

#include <plat/handles.h>
#include "platform/base/kernel_internal.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <sys/epoll.h>

namespace plat::net {

struct SocketRecord;
using SocketRef = std::shared_ptr<SocketRecord>;

// A completion port: one FIFO of packets, waited on over the platform clock.
//
// Datagram sockets associated with the port are watched by the port's own
// epoll set while they have receives pending. A thread waiting on the port
// with the queue empty waits on that set itself, reads the datagrams into
// the pending receives and takes the completion, so a datagram wakes only
// the thread that handles it. A waiter that leaves with a completion
// usually comes back within a moment, and datagrams that arrive meanwhile
// are read when it does, in the same wake-up. Should it stay away longer
// than kGraceMs (or wait on the virtual clock), the reactor watches the set
// instead: every operation still completes on its own, as overlapped I/O
// does.
class CompletionPort : public plat::KernelObject {
 public:
  struct Packet {
    DWORD bytes;
    ULONG_PTR key;
    OVERLAPPED* overlapped;
    DWORD error;
  };
  // How long the set stays unwatched after its waiter left with a completion.
  static constexpr int kGraceMs = 20;
  CompletionPort() : KernelObject(plat::KernelType::Other) {}
  ~CompletionPort() override;
  void Push(const Packet& p);
  // False when the deadline passed with the queue empty.
  bool Pop(Packet& out, uint64_t deadline);

  // Takes the receives of a datagram socket into the port's set (record
  // lock held); false when the set cannot be made.
  bool Watch(const std::shared_ptr<CompletionPort>& self, const SocketRef& r);
  // EPOLLIN for the socket's pending receives, once (record lock held).
  void ArmReceives(SocketRecord& r);
  // Leaves the socket out of the set for good (record lock held, closing).
  void Unwatch(SocketRecord& r);
  // The reactor saw the set ready while nobody waited on the port, or the
  // grace after a waiter left ran out (graceEnded).
  void ServeFromReactor(bool graceEnded);

 private:
  // Reads into the pending receives of the sockets reported ready.
  void ServeReady(const epoll_event* events, int n);
  void ArmReactorLocked(bool on);
  // The grace timer, started when a waiter leaves and stopped when one comes.
  void StartGraceLocked();
  void StopGraceLocked();

  std::mutex mu_;
  std::deque<Packet> queue_;
  // The set, its wake-up counter and its tag in the reactor (under mu_).
  int ep_ = -1;
  int wake_ = -1;
  int grace_ = -1;  // timer descriptor, watched by the reactor
  uint64_t tag_ = 0;
  bool poller_ = false;          // a waiter owns the set
  bool pollerSleeping_ = false;  // ... and is inside epoll_wait
  bool wakePending_ = false;     // the counter was written for it
  bool reactorArmed_ = false;
  bool graceArmed_ = false;
  unsigned waiters_ = 0;  // waiters parked on the clock
  std::unordered_map<uint32_t, SocketRef> sockets_;
};

// An overlapped stream send waiting for room in the socket's buffer.
struct PendingSend {
  const char* buf;
  ULONG len;
  OVERLAPPED* overlapped;
};

// An overlapped receive waiting for a datagram or stream bytes.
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
  // Receives watched by the port's set instead of the reactor's: whether the
  // socket is in that set and with EPOLLIN (written under mu).
  bool portWatch = false;
  bool inPortSet = false;
  bool portArmed = false;
  // FILE_SKIP_COMPLETION_PORT_ON_SUCCESS: an operation that succeeds at
  // once queues no completion.
  bool skipOnSuccess = false;
  int busy = 0;                   // blocking calls inside the record
  // Completion port, its key, and the overlapped receives in issue order.
  std::shared_ptr<CompletionPort> port;
  ULONG_PTR key = 0;
  std::deque<PendingRecv> pendingRecv;
  std::deque<PendingSend> pendingSend;  // stream sockets, in issue order
};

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
// Writes pending stream sends while the socket takes bytes (record lock
// held; reactor thread).
void ServePendingSends(SocketRecord& r);
// Completes every pending operation with 995, in issue order (record lock held).
void AbortPending(SocketRecord& r);
// False (last error 10051, one log line) for a destination outside
// loopback while the loopback-only guard is on.
bool GuardDestination(const sockaddr* a, int len, const char* op);
// The reactor's share of a port's set: registered once, armed (one shot)
// while no thread waits on the port, and the port's grace timer (-1: none).
// A port tag has the top bit set; the timer's event also the next one.
constexpr uint64_t kPortTag = uint64_t{1} << 63;
constexpr uint64_t kPortGraceTag = uint64_t{1} << 62;
uint64_t ReactorAddPort(const std::shared_ptr<CompletionPort>& port, int ep, int grace);
void ReactorArmPort(uint64_t tag, int ep, bool on);
void ReactorRemovePort(uint64_t tag, int ep, int grace);
// Re-arms event bits after a call (recv, accept, a send that would block).
void Rearm(const SocketRef& r, long bits);
// Runs fn on every live UDP socket bound to an IPv4 address and port
// (network order), its descriptor held open meanwhile; stops at the first
// result other than 0 and returns it.
int ForUdpSocketsBoundTo(uint32_t addr, uint16_t port, const std::function<int(const SocketRef&, int fd)>& fn);
// Marks a socket's packets: IP_TOS = dscp << 2 and SO_PRIORITY = priority
// (below 0: the priority stays as it is). 0 or the errno of the refusal.
int MarkSocket(int fd, int dscp, int priority);
// SIO_SET_QOS: applies the sending service type of a QoS record; 0 or a
// Windows Sockets error.
int ApplyQos(const SocketRef& r, const void* qos, DWORD length);

}  // namespace plat::net
