// Completion ports and overlapped datagram sockets.
//
// A port is a FIFO of packets with waiters parked on the platform clock or,
// for one of them, on the port's set of sockets with receives pending.
// Receives pend in the socket record and are filled by that waiter or, once
// none has waited for a grace period, by the reactor thread; sends go out at
// once and still queue their completion unless the socket skips completions
// on success. closesocket and CancelIo complete every pending operation with
// 995 before they return, so a socket's owner sees exactly one completion per
// accepted operation and none after the close returned.
#include <arpa/inet.h>
#include <errno.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <plat/clock.h>
#include <plat/errors.h>
#include <plat/handles.h>
#include <plat/wait.h>
#include <plat/winsock.h>

#include <cstdio>
#include <cstring>

#include "net_internal.h"
#include "platform/base/wait_internal.h"

namespace plat::net {

// Emulates completion ports and overlapped socket calls on epoll. A datagram receive is queued in
// its socket record and the socket armed in the port's set; a waiter in Pop or the reactor then
// finds it ready, fills the buffers, and CompleteOverlapped stores the result and pushes a packet
// that GetQueuedCompletionStatus hands out. Stream receives and sends that cannot finish at once
// go through the reactor instead. Each record has its own lock, taken before the port's, never
// while the port's is held. This destructor leaves the reactor before closing its descriptors,
// whose numbers could be reused.
CompletionPort::~CompletionPort() {
  if (ep_ < 0) return;
  ReactorRemovePort(tag_, ep_, grace_);
  ::close(ep_);
  ::close(wake_);
  if (grace_ >= 0) ::close(grace_);
}

// CompleteOverlapped calls this with the socket's lock held, so the port's lock is the inner one.
// A thread inside epoll_wait cannot see the clock's notification, hence the two ways of waking.
void CompletionPort::Push(const Packet& p) {
  std::lock_guard<std::mutex> g(mu_);
  queue_.push_back(p);
  // A waiter inside epoll_wait is woken through the set's counter, once.
  if (pollerSleeping_ && !wakePending_) {
    // Stays set until the poller has read the counter, so ten packets pushed during one sleep cost
    // one write.
    wakePending_ = true;
    uint64_t one = 1;
    ssize_t w = ::write(wake_, &one, sizeof one);
    (void)w;
  }
  // Under the lock: a waiter registers before it releases it, so none is missed.
  if (waiters_ > 0) plat::clock::NotifyKeyed(this, false);
}

// Takes the oldest packet, or waits for one until the deadline. Each round looks at the queue
// first, so a packet that is already there is returned even when the deadline has passed. With an
// empty queue the thread either serves the sockets itself or parks on the clock, then starts over.
bool CompletionPort::Pop(Packet& out, uint64_t deadline) {
  std::unique_lock<std::mutex> lk(mu_);
  // Makes a call with a zero timeout look at the sockets once: it polls without waiting, checks
  // the queue again, and only then gives up.
  bool polled = false;
  for (;;) {
    if (!queue_.empty()) {
      out = queue_.front();
      queue_.pop_front();
      // A waiter taking what the reactor queued is back for now: the set
      // waits for it, or the grace's end, as after its own wait. Otherwise
      // a waiter that never finds the queue empty leaves the reactor woken
      // by every datagram.
      if (reactorArmed_ && !poller_ && grace_ >= 0 && !plat::detail::VirtualInstalled()) {
        ArmReactorLocked(false);
        StartGraceLocked();
      }
      // Hands the wake-up on when more packets remain, so a parked waiter does not sleep beside a
      // filled queue.
      if (!queue_.empty() && waiters_ > 0) plat::clock::NotifyKeyed(this, false);
      return true;
    }
    const bool expired = deadline != plat::clock::kNever && plat::clock::NowNs() >= deadline;
    // One waiter at a time owns the set; on the virtual clock the waiter
    // parks on the clock and the reactor serves the set.
    if (ep_ >= 0 && !poller_ && !(expired && polled) && !plat::detail::VirtualInstalled()) {
      polled = true;
      poller_ = true;
      // This thread takes over from the reactor, so both the reactor's watch and the timer that
      // would bring it back are switched off.
      ArmReactorLocked(false);
      StopGraceLocked();
      // Set under the same lock that just showed an empty queue. A packet pushed after the unlock
      // therefore writes the counter, and epoll_wait returns at once even if it had not started
      // yet.
      pollerSleeping_ = true;
      int timeout = -1;
      if (expired) {
        timeout = 0;
      } else if (deadline != plat::clock::kNever) {
        DWORD ms = plat::clock::MsUntil(deadline);
        // epoll_wait takes a signed int, so longer waits are cut to 0x7FFFFFFF ms, about 24.8
        // days; the loop then waits for the rest.
        timeout = ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(ms);
      }
      lk.unlock();
      epoll_event events[16];
      int n = ::epoll_wait(ep_, events, 16, timeout);
      lk.lock();
      pollerSleeping_ = false;
      // The counter has to be emptied, or the level-triggered set would report it again on every
      // wait.
      if (wakePending_) {
        uint64_t v;
        ssize_t rd = ::read(wake_, &v, sizeof v);
        (void)rd;
        wakePending_ = false;
      }
      // ServeReady takes socket locks and pushes packets to this port, which would deadlock with
      // the port's lock held.
      lk.unlock();
      if (n > 0) ServeReady(events, n);
      lk.lock();
      // Cleared only after the sockets are served, so no second waiter and no reactor pass works
      // on the set in the meantime.
      poller_ = false;
      // The set waits for this thread's return, or the grace's end.
      if (grace_ >= 0)
        StartGraceLocked();
      else
        ArmReactorLocked(true);
      // Another waiter may take the set over.
      if (waiters_ > 0) plat::clock::NotifyKeyed(this, false);
      // Whatever ServeReady completed is now in the queue, and the next round picks it up.
      continue;
    }
    if (expired) return false;
    // Counts the threads parked on the clock only. The one in epoll_wait is left out, since it is
    // woken through the counter.
    ++waiters_;
    plat::clock::WaitKeyed(this, lk, deadline);
    --waiters_;
  }
}

// Expects the port's lock to be held. The flag mirrors what the reactor was last told, so repeated
// requests cost no call.
void CompletionPort::ArmReactorLocked(bool on) {
  if (on == reactorArmed_) return;
  ReactorArmPort(tag_, ep_, on);
  reactorArmed_ = on;
}

// Gives a returning waiter a short time before the reactor takes over the set. The timer fires
// once, as its interval stays zero. If it cannot be set, the reactor is armed at once, because
// otherwise nobody would serve pending receives.
void CompletionPort::StartGraceLocked() {
  itimerspec t{};
  // Milliseconds to nanoseconds: 5 ms would be 5000000. The field must stay below one second, so
  // kGraceMs has to be less than 1000.
  t.it_value.tv_nsec = kGraceMs * 1000000L;
  if (::timerfd_settime(grace_, 0, &t, nullptr) == 0) {
    graceArmed_ = true;
  } else {
    ArmReactorLocked(true);
  }
}

// A zero time disarms the timer and also clears an expiry nobody has read yet. ServeFromReactor
// relies on that to recognise a late event.
void CompletionPort::StopGraceLocked() {
  if (!graceArmed_) return;
  itimerspec off{};
  ::timerfd_settime(grace_, 0, &off, nullptr);
  graceArmed_ = false;
}

// Adds a datagram socket to the port, creating the set on first use, so a port that only carries
// posted packets needs no descriptors. The caller holds the socket's lock. The shared pointer to
// the port itself is there to be passed to the reactor.
bool CompletionPort::Watch(const std::shared_ptr<CompletionPort>& self, const SocketRef& r) {
  std::lock_guard<std::mutex> g(mu_);
  if (ep_ < 0) {
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    // The value 0 marks the wake-up counter, so no socket may have the id 0.
    ev.data.u64 = 0;
    if (ep < 0 || wake < 0 || ::epoll_ctl(ep, EPOLL_CTL_ADD, wake, &ev) != 0) {
      if (ep >= 0) ::close(ep);
      if (wake >= 0) ::close(wake);
      return false;
    }
    // The members are filled only once all the steps that can fail have succeeded; after a failure
    // the port is as before and a later call can try again.
    ep_ = ep;
    wake_ = wake;
    // Without a timer the reactor watches the set whenever nobody waits.
    grace_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    // Registered armed: nobody waits on the port yet.
    tag_ = ReactorAddPort(self, ep_, grace_);
    reactorArmed_ = true;
  }
  // The map keeps the record alive until Unwatch. The descriptor itself joins the epoll set only
  // with the first receive, in ArmReceives.
  sockets_[r->id] = r;
  r->portWatch = true;
  return true;
}

// Called with the socket's lock held, after a receive was queued. Interest stays on from one
// receive to the next, so a steady flow costs no further call here. Data that is already waiting
// is reported at once, as the set is level-triggered.
void CompletionPort::ArmReceives(SocketRecord& r) {
  if (r.portArmed || r.closing) return;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = r.id;
  ::epoll_ctl(ep_, r.inPortSet ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, r.fd, &ev);
  // Remembered apart from portArmed: ServeReady switches interest off but leaves the socket in the
  // set, where a second ADD would fail.
  r.inPortSet = true;
  r.portArmed = true;
}

// Must run while the socket's descriptor is still open. An event fetched earlier does no harm,
// since ServeReady then finds no such id or a cleared portArmed.
void CompletionPort::Unwatch(SocketRecord& r) {
  if (r.inPortSet) ::epoll_ctl(ep_, EPOLL_CTL_DEL, r.fd, nullptr);
  r.inPortSet = false;
  r.portArmed = false;
  std::lock_guard<std::mutex> g(mu_);
  sockets_.erase(r.id);
}

// Runs on a waiter from Pop or on the reactor, with no lock held at the start. Events carry ids
// rather than pointers, so one for a socket removed meanwhile simply finds nothing.
void CompletionPort::ServeReady(const epoll_event* events, int n) {
  for (int i = 0; i < n; ++i) {
    if (events[i].data.u64 == 0) continue;  // the wake-up counter
    SocketRef rec;
    {
      std::lock_guard<std::mutex> g(mu_);
      auto it = sockets_.find(static_cast<uint32_t>(events[i].data.u64));
      if (it == sockets_.end()) continue;
      // This reference keeps the record alive once the port's lock is released, which has to
      // happen before the record's own lock is taken.
      rec = it->second;
    }
    std::lock_guard<std::mutex> g(rec->mu);
    SocketRecord& r = *rec;
    // Checked again under the socket's lock, because the socket may have been closed or unwatched
    // since the event was fetched.
    if (r.closing || !r.portArmed) continue;
    if (!r.pendingRecv.empty()) {
      ServePendingReceives(r);
    } else {
      // Data and no receive to take it: level-triggered interest would spin,
      // so it waits for the next receive.
      epoll_event ev{};
      ev.data.u64 = r.id;
      ::epoll_ctl(ep_, EPOLL_CTL_MOD, r.fd, &ev);
      // Lets the next ArmReceives switch the interest on again; without this it would return early
      // and the socket would stay silent.
      r.portArmed = false;
    }
  }
}

// The reactor calls this either because the grace timer fired or because the set became readable.
// Both paths drop out when a waiter is in charge; otherwise the sockets are served and the reactor
// is armed again.
void CompletionPort::ServeFromReactor(bool graceEnded) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (graceEnded) {
      // A timer stopped or restarted since it fired reads nothing: a waiter
      // came back in time.
      uint64_t ticks;
      if (::read(grace_, &ticks, sizeof ticks) != static_cast<ssize_t>(sizeof ticks)) return;
      graceArmed_ = false;
    } else {
      // A waiter that took the set over since the event fired disarmed it
      // and watches it now, or its grace does: the event is stale, and
      // serving it would re-arm the reactor while the waiter is only away
      // for a moment.
      if (!reactorArmed_) return;
      reactorArmed_ = false;  // one shot: it fired
    }
    if (poller_) return;  // the waiter starts the grace again when it leaves
  }
  epoll_event events[16];
  // The timeout is 0, so the reactor's thread does not block in the set of a single port.
  int n = ::epoll_wait(ep_, events, 16, 0);
  if (n > 0) ServeReady(events, n);
  std::lock_guard<std::mutex> g(mu_);
  // A waiter may have taken the set over while the sockets were served; in that case it stays with
  // the waiter.
  if (!poller_) ArmReactorLocked(true);
}

// The single point through which queued operations end, called with the socket's lock held. It
// stores the result, then signals the event, then pushes the packet. A null pointer, as from a
// send without overlapped data, ends here without a trace.
void CompleteOverlapped(SocketRecord& r, OVERLAPPED* ov, DWORD bytes, DWORD error) {
  if (!ov) return;
  // Read first, because the owner may reuse or free the structure as soon as Internal shows
  // completion.
  HANDLE event = ov->hEvent;
  ov->InternalHigh = bytes;
  // Stored last of the two fields and with release order, so a thread that sees the operation
  // finished also sees the byte count.
  __atomic_store_n(&ov->Internal, ULONG_PTR{error}, __ATOMIC_RELEASE);
  if (event) {
    LastErrorKeeper keep;
    SetEvent(event);
  }
  if (r.port) r.port->Push(CompletionPort::Packet{bytes, r.key, ov, error});
}

namespace {

// Drops the ICMP report that made a receive fail, so the next one sees data.
void DrainErrorQueue(int fd) {
  char cbuf[512];
  char dummy;
  // One byte is enough, since the payload that comes with the report is thrown away.
  iovec iov{&dummy, 1};
  msghdr mh{};
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  mh.msg_control = cbuf;
  mh.msg_controllen = sizeof cbuf;
  ::recvmsg(fd, &mh, MSG_ERRQUEUE | MSG_DONTWAIT);
}

}  // namespace

namespace {

// Datagram sockets: one recvmmsg fills as many pending receives, in posting
// order, as there are datagrams waiting. Fewer datagrams than receives means
// the socket ran dry (or holds an error, which the set still reports).
void ServeDatagramReceives(SocketRecord& r) {
  // At most 16 receives per call. With 20 pending and 18 datagrams waiting, the first call fills
  // 16, the second asks for 4 and gets 2, and the last 2 receives stay pending.
  constexpr size_t kBatch = 16;
  while (!r.pendingRecv.empty()) {
    const size_t want = r.pendingRecv.size() < kBatch ? r.pendingRecv.size() : kBatch;
    mmsghdr msgs[kBatch];
    // Four buffers per receive is the limit WSARecvFrom enforces before it queues one.
    iovec iov[kBatch][4];
    sockaddr_storage from[kBatch];
    size_t total[kBatch];
    for (size_t i = 0; i < want; ++i) {
      const PendingRecv& op = r.pendingRecv[i];
      total[i] = 0;
      for (DWORD b = 0; b < op.count; ++b) {
        // The kernel writes straight into the caller's memory, which therefore has to stay valid
        // until the completion.
        iov[i][b].iov_base = op.buffers[b].buf;
        iov[i][b].iov_len = op.buffers[b].len;
        total[i] += op.buffers[b].len;
      }
      msgs[i] = mmsghdr{};
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
      msgs[i].msg_hdr.msg_iov = iov[i];
      msgs[i].msg_hdr.msg_iovlen = op.count;
    }
    // MSG_TRUNC makes msg_len the true length of the datagram even when the buffers are smaller,
    // which is how cut datagrams are noticed below.
    const int n = ::recvmmsg(r.fd, msgs, static_cast<unsigned>(want), MSG_DONTWAIT | MSG_TRUNC, nullptr);
    if (n < 0) {
      const int e = errno;
      if (e == EINTR) continue;
      if (e == EAGAIN) return;
      DWORD error;
      // These errors come from an earlier send that was answered by an ICMP report. One receive
      // fails for it and the loop goes on with the others.
      if (e == ECONNREFUSED || e == EHOSTUNREACH || e == ENETUNREACH) {
        DrainErrorQueue(r.fd);
        error = WSAECONNRESET;
      } else {
        error = static_cast<DWORD>(WsaErrorFromErrno(e));
      }
      // Copied out before the pop, which destroys the entry.
      OVERLAPPED* ov = r.pendingRecv.front().overlapped;
      r.pendingRecv.pop_front();
      CompleteOverlapped(r, ov, 0, error);
      continue;
    }
    for (int i = 0; i < n; ++i) {
      // Results match the queue by position: message i belongs to the entry now in front, as the
      // socket's lock keeps others from changing the queue.
      const PendingRecv op = r.pendingRecv.front();
      r.pendingRecv.pop_front();
      const msghdr& mh = msgs[i].msg_hdr;
      DWORD error = 0;
      DWORD bytes = static_cast<DWORD>(msgs[i].msg_len);
      if ((mh.msg_flags & MSG_TRUNC) || msgs[i].msg_len > total[i]) {
        // The datagram was cut at the buffers' end: a failed completion.
        error = WSAEMSGSIZE;
        // A datagram of 1500 bytes in a 512-byte buffer completes with 512 bytes and WSAEMSGSIZE.
        bytes = static_cast<DWORD>(total[i]);
      }
      if (op.from && op.fromlen && *op.fromlen > 0) {
        // The address is cut to the caller's room, but its full length is reported, for example 16
        // for IPv4 and 28 for IPv6.
        size_t len = mh.msg_namelen;
        size_t room = static_cast<size_t>(*op.fromlen);
        memcpy(op.from, &from[i], len < room ? len : room);
        *op.fromlen = static_cast<int>(len);
      }
      CompleteOverlapped(r, op.overlapped, bytes, error);
    }
    // Saves the extra call that would only return EAGAIN.
    if (static_cast<size_t>(n) < want) return;
  }
}

}  // namespace

// Completes as many queued receives as the socket has data for, oldest first, with the socket's
// lock held. Streams take one receive at a time, because each may use up any amount of the bytes
// that are waiting.
void ServePendingReceives(SocketRecord& r) {
  if (r.type == SOCK_DGRAM) {
    ServeDatagramReceives(r);
    return;
  }
  while (!r.pendingRecv.empty()) {
    PendingRecv& op = r.pendingRecv.front();
    iovec iov[4];
    size_t total = 0;
    for (DWORD i = 0; i < op.count; ++i) {
      iov[i].iov_base = op.buffers[i].buf;
      iov[i].iov_len = op.buffers[i].len;
      total += op.buffers[i].len;
    }
    msghdr mh{};
    mh.msg_iov = iov;
    mh.msg_iovlen = op.count;
    ssize_t n = ::recvmsg(r.fd, &mh, MSG_DONTWAIT);
    DWORD error = 0;
    DWORD bytes = 0;
    if (n < 0) {
      int e = errno;
      if (e == EINTR) continue;
      // Nothing more to read: the receive stays in front of the queue until the socket is ready
      // again.
      if (e == EAGAIN) return;
      if (e == ECONNREFUSED || e == EHOSTUNREACH || e == ENETUNREACH) {
        DrainErrorQueue(r.fd);
        error = WSAECONNRESET;
      } else {
        error = static_cast<DWORD>(WsaErrorFromErrno(e));
      }
    } else {
      // A graceful close reads as 0 bytes: WSAEDISCON, as overlapped
      // receives report it.
      bytes = static_cast<DWORD>(n);
      // A receive with no buffer space also reads 0 bytes, so only one with room for data is taken
      // as the peer's close.
      if (n == 0 && total > 0) error = WSAEDISCON;
    }
    // op refers into the queue and is gone after the pop, so the pointer is saved first.
    OVERLAPPED* ov = op.overlapped;
    r.pendingRecv.pop_front();
    CompleteOverlapped(r, ov, bytes, error);
  }
}

// Runs when the peer takes bytes again, with the socket's lock held. A send completes with
// whatever was accepted: if 300 of 1000 bytes go out, it finishes with 300 and the rest is not
// queued again.
void ServePendingSends(SocketRecord& r) {
  while (!r.pendingSend.empty()) {
    PendingSend& op = r.pendingSend.front();
    ssize_t n = ::send(r.fd, op.buf, op.len, MSG_NOSIGNAL | MSG_DONTWAIT);
    DWORD error = 0;
    if (n < 0) {
      int e = errno;
      if (e == EINTR) continue;
      // Still full: the send keeps its place at the front, so the order of the stream is
      // preserved.
      if (e == EAGAIN) return;
      error = static_cast<DWORD>(WsaErrorFromErrno(e));
      n = 0;
    }
    OVERLAPPED* ov = op.overlapped;
    r.pendingSend.pop_front();
    CompleteOverlapped(r, ov, static_cast<DWORD>(n), error);
  }
}

// The caller holds the socket's lock, so no receive or send can be served in between. Receives end
// before sends, each group in posting order, and all with a count of 0.
void AbortPending(SocketRecord& r) {
  r.recvKeep = false;
  while (!r.pendingRecv.empty()) {
    OVERLAPPED* ov = r.pendingRecv.front().overlapped;
    r.pendingRecv.pop_front();
    CompleteOverlapped(r, ov, 0, ERROR_OPERATION_ABORTED);
  }
  while (!r.pendingSend.empty()) {
    OVERLAPPED* ov = r.pendingSend.front().overlapped;
    r.pendingSend.pop_front();
    CompleteOverlapped(r, ov, 0, ERROR_OPERATION_ABORTED);
  }
}

}  // namespace plat::net

using plat::net::CompletionPort;

namespace {

// Finds the port behind a handle; handles of other objects fail with ERROR_INVALID_HANDLE. The
// shared pointer keeps the port alive during a call even if its handle is closed meanwhile.
std::shared_ptr<CompletionPort> PortOf(HANDLE h) {
  auto obj = plat::LookupHandle(h, plat::KernelType::Other);
  auto port = std::dynamic_pointer_cast<CompletionPort>(obj);
  if (!port) ::SetLastError(ERROR_INVALID_HANDLE);
  return port;
}

// Also used for WSA_IO_PENDING, where SOCKET_ERROR does not mean failure: the operation was
// accepted and its completion will follow.
int WsaFail(int error) {
  ::SetLastError(static_cast<DWORD>(error));
  return SOCKET_ERROR;
}

}  // namespace

// Only creates an empty port here; a file or an existing port is refused. Sockets are bound by the
// function of the same name in namespace ws.
HANDLE CreateIoCompletionPort(HANDLE file, HANDLE existing, ULONG_PTR, DWORD) {
  if (file != INVALID_HANDLE_VALUE || existing) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return plat::InsertHandle(std::make_shared<CompletionPort>());
}

// FALSE has two meanings, told apart by the overlapped pointer. Null means no packet was taken,
// because of a time-out or bad arguments; otherwise a packet was taken and its operation failed,
// with bytes and key filled in.
BOOL GetQueuedCompletionStatus(HANDLE port, DWORD* bytes, ULONG_PTR* key, OVERLAPPED** overlapped, DWORD ms) {
  auto p = PortOf(port);
  if (!p || !bytes || !key || !overlapped) {
    if (overlapped) *overlapped = nullptr;
    if (p) ::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  CompletionPort::Packet packet{};
  if (!p->Pop(packet, plat::clock::DeadlineAfterMs(ms))) {
    *overlapped = nullptr;
    ::SetLastError(WAIT_TIMEOUT);
    return FALSE;
  }
  *bytes = packet.bytes;
  *key = packet.key;
  *overlapped = packet.overlapped;
  if (packet.error != 0) {
    ::SetLastError(packet.error);
    return FALSE;
  }
  return TRUE;
}

// Queues the three values untouched, so overlapped may be null or any marker the caller likes. The
// error is 0, which makes the receiving call return TRUE.
BOOL PostQueuedCompletionStatus(HANDLE port, DWORD bytes, ULONG_PTR key, OVERLAPPED* overlapped) {
  auto p = PortOf(port);
  if (!p) return FALSE;
  p->Push(CompletionPort::Packet{bytes, key, overlapped, 0});
  return TRUE;
}

namespace ws {
using namespace plat::net;

// Binds a socket to a port, new or existing, and stores the key that goes into each of its
// packets. A socket can be bound once; a second attempt fails.
HANDLE CreateIoCompletionPort(SOCKET s, HANDLE existing, ULONG_PTR key, DWORD) {
  SocketRef r = Lookup(s);
  if (!r) return nullptr;
  std::shared_ptr<CompletionPort> port;
  HANDLE result = existing;
  if (existing) {
    port = PortOf(existing);
    if (!port) return nullptr;
  } else {
    port = std::make_shared<CompletionPort>();
    // The handle exists before the socket is checked, so the failure paths below close it again,
    // but only if it was created here.
    result = plat::InsertHandle(port);
    if (!result) return nullptr;
  }
  std::lock_guard<std::mutex> g(r->mu);
  if (r->port || r->closing) {
    if (!existing) CloseHandle(result);
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Only datagram sockets join the port's own set. Streams are served by the reactor and reach the
  // port through CompleteOverlapped.
  if (r->type == SOCK_DGRAM && !port->Watch(port, r)) {
    if (!existing) CloseHandle(result);
    ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  r->port = port;
  r->key = key;
  return result;
}

BOOL SetFileCompletionNotificationModes(SOCKET s, UCHAR flags) {
  if (flags & ~(FILE_SKIP_COMPLETION_PORT_ON_SUCCESS | FILE_SKIP_SET_EVENT_ON_HANDLE)) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  SocketRef r = Lookup(s);
  if (!r) return FALSE;
  std::lock_guard<std::mutex> g(r->mu);
  if (r->closing) {
    ::SetLastError(WSAENOTSOCK);
    return FALSE;
  }
  // A socket has no handle event here, so the second flag changes nothing.
  r->skipOnSuccess = (flags & FILE_SKIP_COMPLETION_PORT_ON_SUCCESS) != 0;
  return TRUE;
}

// Without an overlapped structure this is a plain recvfrom into one buffer. With one, the receive
// is always queued, even when a datagram is already waiting, and the result arrives through the
// event or the port. Buffers, from and fromlen must stay valid until then.
int WSARecvFrom(SOCKET s, LPWSABUF buffers, DWORD count, DWORD* received, DWORD* flags, sockaddr* from,
                int* fromlen, LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE routine) {
  if (routine) return WsaFail(WSAEOPNOTSUPP);
  if (!buffers || count == 0 || count > 4) return WsaFail(WSAEINVAL);
  if (!overlapped) {
    if (count != 1) return WsaFail(WSAEINVAL);
    int n = recvfrom(s, buffers[0].buf, static_cast<int>(buffers[0].len), flags ? static_cast<int>(*flags) : 0,
                     from, fromlen);
    if (n < 0) return SOCKET_ERROR;
    if (received) *received = static_cast<DWORD>(n);
    return 0;
  }
  SocketRef r = Lookup(s);
  if (!r) return SOCKET_ERROR;
  if (r->type != SOCK_DGRAM) return WsaFail(WSAEOPNOTSUPP);
  bool armed;
  {
    std::lock_guard<std::mutex> g(r->mu);
    if (r->closing) return WsaFail(WSAENOTSOCK);
    // The caller's memory is written before the receive is handed over: it
    // may complete, and be posted again, before this call returns.
    if (flags) *flags = 0;
    PendingRecv op{};
    for (DWORD i = 0; i < count; ++i) op.buffers[i] = buffers[i];
    op.count = count;
    op.from = from;
    op.fromlen = fromlen;
    op.overlapped = overlapped;
    // Set before the receive enters the queue, since its completion overwrites both fields.
    overlapped->Internal = STATUS_PENDING;
    overlapped->InternalHigh = 0;
    r->pendingRecv.push_back(op);
    // A socket bound to a port is armed in the port's set, still under its lock; any other is left
    // to the reactor.
    if (r->portWatch) {
      r->port->ArmReceives(*r);
      armed = true;
    } else {
      armed = r->recvArmed;
    }
  }
  // Called after the socket's lock is released, as in WSARecv, WSASend and CancelIo.
  if (!armed) ReactorUpdate(r);
  return WsaFail(WSA_IO_PENDING);
}

// Sends on the caller's thread and never queues. If the socket cannot take the data now, the call
// returns the error and no completion follows. An accepted send reports its completion before this
// function returns.
int WSASendTo(SOCKET s, LPWSABUF buffers, DWORD count, DWORD* sent, DWORD flags, const sockaddr* to, int tolen,
              LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE routine) {
  if (routine) return WsaFail(WSAEOPNOTSUPP);
  if (!buffers || count == 0 || count > 4) return WsaFail(WSAEINVAL);
  SocketRef r = Lookup(s);
  if (!r) return SOCKET_ERROR;
  // Refused destinations end here, before anything is sent; a null address means the connected
  // peer and is not checked at this point.
  if (to && !GuardDestination(to, tolen, "sendto")) return SOCKET_ERROR;
  iovec iov[4];
  for (DWORD i = 0; i < count; ++i) iov[i] = iovec{buffers[i].buf, buffers[i].len};
  msghdr mh{};
  // The cast is needed because msghdr has no const field; sendmsg only reads the address.
  mh.msg_name = const_cast<sockaddr*>(to);
  // A 128-byte address buffer is sent with the length of its family.
  socklen_t len = static_cast<socklen_t>(tolen);
  // For example, a length of 128 becomes 16 for IPv4, while a shorter one is passed as it is.
  if (to && to->sa_family == AF_INET && len > sizeof(sockaddr_in)) len = sizeof(sockaddr_in);
  if (to && to->sa_family == AF_INET6 && len > sizeof(sockaddr_in6)) len = sizeof(sockaddr_in6);
  mh.msg_namelen = to ? len : 0;
  mh.msg_iov = iov;
  mh.msg_iovlen = count;
  std::lock_guard<std::mutex> g(r->mu);
  if (r->closing) return WsaFail(WSAENOTSOCK);
  ssize_t n;
  do {
    n = ::sendmsg(r->fd, &mh, static_cast<int>(flags) | MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    int e = errno;
    // The refusal belongs to an earlier datagram and is reported as the same reset that receives
    // use for it.
    if (r->type == SOCK_DGRAM && e == ECONNREFUSED) return WsaFail(WSAECONNRESET);
    return WsaFail(WsaErrorFromErrno(e));
  }
  if (sent) *sent = static_cast<DWORD>(n);
  if (r->skipOnSuccess && overlapped) {
    // Done on the caller's thread, which learns it from the result.
    overlapped->InternalHigh = static_cast<DWORD>(n);
    __atomic_store_n(&overlapped->Internal, ULONG_PTR{0}, __ATOMIC_RELEASE);
  } else {
    CompleteOverlapped(*r, overlapped, static_cast<DWORD>(n), 0);
  }
  return 0;
}

// Tries a stream receive at once and queues it only when no data is there. Other socket types go
// to WSARecvFrom without an address.
int WSARecv(SOCKET s, LPWSABUF buffers, DWORD count, DWORD* received, DWORD* flags, LPWSAOVERLAPPED overlapped,
            LPWSAOVERLAPPED_COMPLETION_ROUTINE routine) {
  if (routine) return WsaFail(WSAEOPNOTSUPP);
  if (!buffers || count == 0 || count > 4) return WsaFail(WSAEINVAL);
  if (!overlapped) {
    if (count != 1) return WsaFail(WSAEINVAL);
    int n = recv(s, buffers[0].buf, static_cast<int>(buffers[0].len), flags ? static_cast<int>(*flags) : 0);
    if (n < 0) return SOCKET_ERROR;
    if (received) *received = static_cast<DWORD>(n);
    return 0;
  }
  SocketRef r = Lookup(s);
  if (!r) return SOCKET_ERROR;
  if (r->type != SOCK_STREAM) return WSARecvFrom(s, buffers, count, received, flags, nullptr, nullptr, overlapped, routine);
  bool armed;
  {
    std::lock_guard<std::mutex> g(r->mu);
    if (r->closing) return WsaFail(WSAENOTSOCK);
    if (flags) *flags = 0;
    overlapped->Internal = STATUS_PENDING;
    overlapped->InternalHigh = 0;
    // Only with an empty queue: reading past receives that still wait would hand out the stream's
    // bytes in the wrong order.
    if (r->pendingRecv.empty()) {
      // Bytes already there (or the peer's close) complete at once, as a
      // receive that finds buffered data does; the event is still set.
      iovec iov[4];
      for (DWORD i = 0; i < count; ++i) iov[i] = iovec{buffers[i].buf, buffers[i].len};
      msghdr mh{};
      mh.msg_iov = iov;
      mh.msg_iovlen = count;
      ssize_t n;
      do {
        n = ::recvmsg(r->fd, &mh, MSG_DONTWAIT);
      } while (n < 0 && errno == EINTR);
      // A peer's close found here is a success with 0 bytes, whereas a receive that was already
      // pending ends with WSAEDISCON.
      if (n >= 0) {
        if (received) *received = static_cast<DWORD>(n);
        if (r->skipOnSuccess) {
          overlapped->InternalHigh = static_cast<DWORD>(n);
          __atomic_store_n(&overlapped->Internal, ULONG_PTR{0}, __ATOMIC_RELEASE);
          // Skipping completions spares the port's packet only; a caller waiting on the event
          // still needs the signal.
          if (overlapped->hEvent) SetEvent(overlapped->hEvent);
        } else {
          CompleteOverlapped(*r, overlapped, static_cast<DWORD>(n), 0);
        }
        return 0;
      }
      // An immediate error is returned by the call itself, so no packet is queued and no event is
      // set. Internal takes the error in place of the pending mark.
      if (errno != EAGAIN) {
        const int e = WsaErrorFromErrno(errno);
        overlapped->Internal = static_cast<ULONG_PTR>(e);
        return WsaFail(e);
      }
    }
    PendingRecv op{};
    for (DWORD i = 0; i < count; ++i) op.buffers[i] = buffers[i];
    op.count = count;
    op.overlapped = overlapped;
    overlapped->Internal = STATUS_PENDING;
    overlapped->InternalHigh = 0;
    r->pendingRecv.push_back(op);
    // Read under the lock; when the reactor already watches for data, the update below can be
    // skipped.
    armed = r->recvArmed;
  }
  if (!armed) ReactorUpdate(r);
  return WsaFail(WSA_IO_PENDING);
}

// Sends a stream buffer at once if possible and otherwise queues it for the reactor. The queue
// holds the caller's pointer and not a copy, so the buffer must stay unchanged until the
// completion. Other socket types go to WSASendTo for the connected peer.
int WSASend(SOCKET s, LPWSABUF buffers, DWORD count, DWORD* sent, DWORD flags, LPWSAOVERLAPPED overlapped,
            LPWSAOVERLAPPED_COMPLETION_ROUTINE routine) {
  if (routine) return WsaFail(WSAEOPNOTSUPP);
  if (!buffers || count == 0 || count > 4) return WsaFail(WSAEINVAL);
  SocketRef r = Lookup(s);
  if (!r) return SOCKET_ERROR;
  if (r->type != SOCK_STREAM) return WSASendTo(s, buffers, count, sent, flags, nullptr, 0, overlapped, routine);
  if (!overlapped) {
    if (count != 1) return WsaFail(WSAEINVAL);
    int n = send(s, buffers[0].buf, static_cast<int>(buffers[0].len), static_cast<int>(flags));
    if (n < 0) return SOCKET_ERROR;
    if (sent) *sent = static_cast<DWORD>(n);
    return 0;
  }
  // A queued send has room for a single buffer, so overlapped sends take exactly one.
  if (count != 1) return WsaFail(WSAEINVAL);
  bool queued = false;
  {
    std::lock_guard<std::mutex> g(r->mu);
    if (r->closing) return WsaFail(WSAENOTSOCK);
    overlapped->Internal = STATUS_PENDING;
    overlapped->InternalHigh = 0;
    // Starting at -1 means "not sent", so a send that finds others waiting goes straight to the
    // queue and keeps the byte order.
    ssize_t n = -1;
    if (r->pendingSend.empty()) {
      do {
        n = ::send(r->fd, buffers[0].buf, buffers[0].len, static_cast<int>(flags) | MSG_NOSIGNAL | MSG_DONTWAIT);
      } while (n < 0 && errno == EINTR);
      // Only real errors end the call here; EAGAIN falls through to the queue.
      if (n < 0 && errno != EAGAIN) {
        const int e = WsaErrorFromErrno(errno);
        overlapped->Internal = static_cast<ULONG_PTR>(e);
        return WsaFail(e);
      }
    }
    if (n >= 0) {
      // Part or all of the buffer went out: done at once.
      if (sent) *sent = static_cast<DWORD>(n);
      if (r->skipOnSuccess) {
        overlapped->InternalHigh = static_cast<DWORD>(n);
        __atomic_store_n(&overlapped->Internal, ULONG_PTR{0}, __ATOMIC_RELEASE);
        if (overlapped->hEvent) SetEvent(overlapped->hEvent);
      } else {
        CompleteOverlapped(*r, overlapped, static_cast<DWORD>(n), 0);
      }
      return 0;
    }
    // The buffer is full: the reactor sends once the peer takes bytes.
    r->pendingSend.push_back(PendingSend{buffers[0].buf, buffers[0].len, overlapped});
    queued = true;
  }
  if (queued) ReactorUpdate(r);
  return WsaFail(WSA_IO_PENDING);
}

// Reads the outcome from the overlapped structure, optionally waiting for it. The byte count is
// filled in for failed operations too, so a cut datagram gives both its bytes and WSAEMSGSIZE.
BOOL WSAGetOverlappedResult(SOCKET s, LPWSAOVERLAPPED overlapped, DWORD* transferred, BOOL wait, DWORD* flags) {
  if (!overlapped || !transferred) {
    ::SetLastError(WSAEFAULT);
    return FALSE;
  }
  // A finished operation can still be read after its socket is gone, which is needed for those
  // ended by closing it.
  if (!Lookup(s) && !HasOverlappedIoCompleted(overlapped)) return FALSE;
  if (!HasOverlappedIoCompleted(overlapped)) {
    // Without an event there is nothing to wait on, so such a call is answered as incomplete even
    // when waiting was asked for.
    if (!wait || !overlapped->hEvent) {
      ::SetLastError(WSA_IO_INCOMPLETE);
      return FALSE;
    }
    while (!HasOverlappedIoCompleted(overlapped)) WaitForSingleObject(overlapped->hEvent, INFINITE);
  }
  if (flags) *flags = 0;
  *transferred = static_cast<DWORD>(overlapped->InternalHigh);
  const ULONG_PTR status = __atomic_load_n(&overlapped->Internal, __ATOMIC_ACQUIRE);
  if (status != 0) {
    ::SetLastError(static_cast<DWORD>(status));
    return FALSE;
  }
  return TRUE;
}

// Manual reset and not signalled at first: the event stays set until WSAResetEvent.
HANDLE WSACreateEvent() { return CreateEventA(nullptr, TRUE, FALSE, nullptr); }
BOOL WSACloseEvent(HANDLE event) { return CloseHandle(event); }
BOOL WSASetEvent(HANDLE event) { return SetEvent(event); }
BOOL WSAResetEvent(HANDLE event) { return ResetEvent(event); }

DWORD WSAWaitForMultipleEvents(DWORD count, const HANDLE* events, BOOL waitAll, DWORD ms, BOOL) {
  if (count == 0 || count > 64 || !events) {
    ::SetLastError(WSAEINVAL);
    return WSA_WAIT_FAILED;
  }
  return WaitForMultipleObjects(count, events, waitAll, ms);
}

SOCKET WSAAccept(SOCKET s, sockaddr* addr, int* addrlen, void* condition, DWORD_PTR) {
  if (condition) {
    ::SetLastError(WSAEOPNOTSUPP);
    return INVALID_SOCKET;
  }
  return accept(s, addr, addrlen);
}

// Connection data and quality-of-service requests are refused, but an empty caller buffer is
// accepted. The callee buffer is set to length 0, since no such data is ever received.
int WSAConnect(SOCKET s, const sockaddr* name, int namelen, LPWSABUF callerData, LPWSABUF calleeData, void* sqos,
               void* gqos) {
  if ((callerData && callerData->len) || sqos || gqos) return WsaFail(WSAEOPNOTSUPP);
  if (calleeData) calleeData->len = 0;
  return connect(s, name, namelen);
}

// Ends all pending operations of the socket, whichever thread posted them. The reactor is updated
// afterwards because the queues are now empty.
BOOL CancelIo(SOCKET s) {
  SocketRef r = Lookup(s);
  if (!r) return FALSE;
  {
    std::lock_guard<std::mutex> g(r->mu);
    AbortPending(*r);
  }
  ReactorUpdate(r);
  return TRUE;
}

// A protocol entry, such as one from WSAEnumProtocolsA, replaces all three numbers. Group and
// flags have no effect.
SOCKET WSASocketA(int af, int type, int protocol, WSAPROTOCOL_INFOA* info, GROUP, DWORD) {
  if (info) {
    af = info->iAddressFamily;
    type = info->iSocketType;
    protocol = info->iProtocol;
  }
  return socket(af, type, protocol);
}

// Lists the supported protocols that match a zero-terminated filter; a null filter matches all.
// {IPPROTO_UDP, 0} yields two entries, one for each address family. If the buffer is missing or
// too small, the needed size is stored and WSAENOBUFS returned, so a first call can ask for the
// size.
int WSAEnumProtocolsA(int* protocols, WSAPROTOCOL_INFOA* buffer, DWORD* length) {
  if (!length) return WsaFail(WSAEFAULT);
  struct Entry {
    int af, type, protocol;
    const char* name;
  };
  static const Entry kEntries[] = {
      {AF_INET, SOCK_DGRAM, IPPROTO_UDP, "UDP/IP"},
      {AF_INET, SOCK_STREAM, IPPROTO_TCP, "TCP/IP"},
      {AF_INET6, SOCK_DGRAM, IPPROTO_UDP, "UDP/IPv6"},
      {AF_INET6, SOCK_STREAM, IPPROTO_TCP, "TCP/IPv6"},
  };
  WSAPROTOCOL_INFOA out[4];
  int n = 0;
  for (const Entry& e : kEntries) {
    bool wanted = !protocols;
    for (int* p = protocols; p && *p; ++p) wanted = wanted || *p == e.protocol;
    if (!wanted) continue;
    WSAPROTOCOL_INFOA& i = out[n++];
    memset(&i, 0, sizeof i);
    i.dwServiceFlags1 = e.type == SOCK_DGRAM ? 0x00000209u | XP1_QOS_SUPPORTED : 0x00000066u;
    // n has already moved on, so the first entry returned gets 1002.
    i.dwCatalogEntryId = 1001u + static_cast<DWORD>(n);
    i.iVersion = 2;
    i.iAddressFamily = e.af;
    i.iMaxSockAddr = e.af == AF_INET ? static_cast<int>(sizeof(sockaddr_in)) : static_cast<int>(sizeof(sockaddr_in6));
    i.iMinSockAddr = i.iMaxSockAddr;
    i.iSocketType = e.type;
    i.iProtocol = e.protocol;
    i.iNetworkByteOrder = 1;
    i.dwMessageSize = e.type == SOCK_DGRAM ? 65467u : 0xFFFFFFFFu;
    snprintf(i.szProtocol, sizeof i.szProtocol, "%s", e.name);
  }
  DWORD need = static_cast<DWORD>(n * sizeof(WSAPROTOCOL_INFOA));
  if (!buffer || *length < need) {
    *length = need;
    return WsaFail(WSAENOBUFS);
  }
  memcpy(buffer, out, need);
  return n;
}

// Handles the quality-of-service request alone and gives no output data, so the returned count is
// 0.
int WSAIoctl(SOCKET s, DWORD code, void* in, DWORD inLength, void*, DWORD, DWORD* returned, LPWSAOVERLAPPED,
             LPWSAOVERLAPPED_COMPLETION_ROUTINE) {
  SocketRef r = Lookup(s);
  if (!r) return SOCKET_ERROR;
  if (returned) *returned = 0;
  if (code != SIO_SET_QOS) return WsaFail(WSAEINVAL);
  const int err = ApplyQos(r, in, inLength);
  return err ? WsaFail(err) : 0;
}

int WSAAddressToStringA(const sockaddr* address, DWORD length, WSAPROTOCOL_INFOA*, char* text, DWORD* textLength) {
  if (!address || !textLength) return WsaFail(WSAEFAULT);
  char ip[INET6_ADDRSTRLEN] = {};
  // Brackets, colon and five digits add at most 8 characters to the longest address, which fits in
  // the 16 spare bytes.
  char out[INET6_ADDRSTRLEN + 16];
  if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(address);
    inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip);
    unsigned port = ntohs(a->sin_port);
    if (port)
      snprintf(out, sizeof out, "%s:%u", ip, port);
    else
      snprintf(out, sizeof out, "%s", ip);
  } else if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(address);
    inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof ip);
    unsigned port = ntohs(a->sin6_port);
    // With a port, brackets separate the address from it: [::1]:80, but plain ::1 without one.
    if (port)
      snprintf(out, sizeof out, "[%s]:%u", ip, port);
    else
      snprintf(out, sizeof out, "%s", ip);
  } else {
    return WsaFail(WSAEINVAL);
  }
  DWORD need = static_cast<DWORD>(strlen(out) + 1);
  if (!text || *textLength < need) {
    *textLength = need;
    return WsaFail(WSAEFAULT);
  }
  memcpy(text, out, need);
  *textLength = need;
  return 0;
}

namespace {

// Port digits after a colon: 1 to 5 decimal digits, at most 65535.
bool ParsePort(const char* p, uint16_t& port) {
  size_t n = strlen(p);
  // Five digits keep the sum at 99999 or less, so it cannot overflow; "70000" passes here and
  // fails the range check below.
  if (n == 0 || n > 5) return false;
  unsigned v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (p[i] < '0' || p[i] > '9') return false;
    v = v * 10 + static_cast<unsigned>(p[i] - '0');
  }
  if (v > 65535) return false;
  port = static_cast<uint16_t>(v);
  return true;
}

}  // namespace

// The reverse of WSAAddressToStringA: reads an address with an optional port, which is 0 when
// absent. The result is built in a local structure and copied at the end, so the caller's address
// is left alone on failure. A length that is too small is replaced by the needed one.
int WSAStringToAddressA(const char* text, int family, WSAPROTOCOL_INFOA*, sockaddr* address, int* length) {
  if (!text || !address || !length) return WsaFail(WSAEFAULT);
  char buf[INET6_ADDRSTRLEN + 16];
  // The text is split in place below, so it is copied first; anything too long for the copy cannot
  // be a valid address.
  if (strlen(text) >= sizeof buf) return WsaFail(WSAEINVAL);
  snprintf(buf, sizeof buf, "%s", text);
  uint16_t port = 0;
  if (family == AF_INET) {
    if (*length < static_cast<int>(sizeof(sockaddr_in))) {
      *length = sizeof(sockaddr_in);
      return WsaFail(WSAEFAULT);
    }
    char* colon = strchr(buf, ':');
    if (colon) {
      *colon = 0;
      if (!ParsePort(colon + 1, port)) return WsaFail(WSAEINVAL);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (inet_pton(AF_INET, buf, &a.sin_addr) != 1) return WsaFail(WSAEINVAL);
    a.sin_port = htons(port);
    memcpy(address, &a, sizeof a);
    *length = sizeof a;
    return 0;
  }
  if (family == AF_INET6) {
    if (*length < static_cast<int>(sizeof(sockaddr_in6))) {
      *length = sizeof(sockaddr_in6);
      return WsaFail(WSAEFAULT);
    }
    char* host = buf;
    // A port is only recognised after brackets, since the colons of a bare IPv6 address belong to
    // the address. In "[::1]:80" the digits start two characters after the closing bracket.
    if (buf[0] == '[') {
      char* close = strchr(buf, ']');
      if (!close) return WsaFail(WSAEINVAL);
      *close = 0;
      host = buf + 1;
      if (close[1] == ':') {
        if (!ParsePort(close + 2, port)) return WsaFail(WSAEINVAL);
      } else if (close[1] != 0) {
        return WsaFail(WSAEINVAL);
      }
    }
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    if (inet_pton(AF_INET6, host, &a.sin6_addr) != 1) return WsaFail(WSAEINVAL);
    a.sin6_port = htons(port);
    memcpy(address, &a, sizeof a);
    *length = sizeof a;
    return 0;
  }
  return WsaFail(WSAEINVAL);
}

}  // namespace ws
