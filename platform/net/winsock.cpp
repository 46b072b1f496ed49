// The socket table and the Windows Sockets calls over non-blocking fds.
// Blocking behaviour is emulated: a blocking call polls in slices against a
// deadline on the platform clock, so tests' virtual time drives time-outs.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/errqueue.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <plat/clock.h>
#include <plat/errors.h>
#include <plat/env.h>
#include <plat/iphelp.h>
#include <plat/windns.h>
#include <plat/winsock.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <unordered_map>
#include <vector>

#include "net_internal.h"

namespace plat::net {
namespace {

// Gives Windows Sockets callers handle numbers that stand for Linux descriptors. A call turns its
// handle into a shared record through the table, runs the system call and translates errno into a
// Windows error; accept, connect and the send and receive calls also count themselves in the
// record with Busy. The kernel descriptors are non-blocking from creation, so whether a call waits
// depends on a flag in the record. closesocket marks the record, removes it from the table, waits
// for the busy count to reach zero and closes the descriptor last. The table lock and a record
// lock are not held together here.
std::mutex g_tableMu;
// The map is allocated once and not destroyed, so a socket call made during static destruction
// still finds it. The caller must hold g_tableMu.
std::unordered_map<uint32_t, SocketRef>& Table() {
  static auto* t = new std::unordered_map<uint32_t, SocketRef>();
  return *t;
}
// Guarded by g_tableMu, like the table it numbers.
uint32_t g_nextId = 0x100;
// Counts WSAStartup calls not yet matched by WSACleanup; at zero the calls fail with
// WSANOTINITIALISED.
std::atomic<int> g_startups{0};

// Returns SOCKET_ERROR so that a caller can set the error and leave in one statement. Calls that
// answer a SOCKET ignore this value and return INVALID_SOCKET themselves.
int Fail(int wsa) {
  ::SetLastError(static_cast<DWORD>(wsa));
  return SOCKET_ERROR;
}
int FailErrno(int err) { return Fail(WsaErrorFromErrno(err)); }

bool Started() {
  if (g_startups.load() > 0) return true;
  ::SetLastError(WSANOTINITIALISED);
  return false;
}

// A null result comes with the last error already set, either WSANOTINITIALISED or WSAENOTSOCK, so
// callers just return.
SocketRef Get(SOCKET s) {
  if (!Started()) return nullptr;
  return Lookup(s);
}

// Counts a blocking call inside the record so that closesocket waits for it.
struct Busy {
  // Keeps its own reference, so the record outlives the call even after closesocket has dropped it
  // from the table.
  explicit Busy(const SocketRef& r) : r_(r) {
    std::lock_guard<std::mutex> g(r_->mu);
    ++r_->busy;
  }
  ~Busy() {
    {
      std::lock_guard<std::mutex> g(r_->mu);
      --r_->busy;
    }
    // Notifies after the lock is released, because the woken closesocket needs that lock to read
    // the count. r_ is destroyed after this body, so the address used as the key is still valid.
    plat::clock::NotifyKeyed(r_.get(), true);
  }
  SocketRef r_;
};

// Reads what the caller asked for through FIONBIO, not the descriptor's own mode, which is
// non-blocking in both cases.
bool IsBlocking(const SocketRef& r) {
  std::lock_guard<std::mutex> g(r->mu);
  return !r->userNonBlocking;
}

// Waits for the events on a blocking socket until the deadline. 0 ready,
// else the Windows error (10060 on time-out, 10004 when the socket closes).
int WaitReady(const SocketRef& r, short events, uint64_t deadline) {
  for (;;) {
    {
      std::lock_guard<std::mutex> g(r->mu);
      // Tested before the deadline, so a socket closed during the wait reports 10004 even if its
      // time has run out too.
      if (r->closing) return WSAEINTR;
    }
    if (deadline != plat::clock::kNever && plat::clock::NowNs() >= deadline) return WSAETIMEDOUT;
    DWORD left = plat::clock::MsUntil(deadline);
    // With 45 ms left the polls last 20, 20 and 5 ms. The cap bounds how long a close or a jump of
    // the platform clock goes unnoticed.
    int slice = static_cast<int>(left < 20 ? left : 20);
    // Less than a millisecond may be left while the deadline is still ahead; a zero slice would
    // then spin without sleeping.
    if (slice < 1) slice = 1;
    pollfd p{r->fd, events, 0};
    int n = ::poll(&p, 1, slice);
    // Error and hang-up events count as ready too: the caller repeats its system call and gets the
    // real error from there.
    if (n > 0) return 0;
    if (n < 0 && errno != EINTR) return WsaErrorFromErrno(errno);
  }
}

// Zero means no time limit, as in the Windows time-out options.
uint64_t DeadlineOf(DWORD ms) { return ms == 0 ? plat::clock::kNever : plat::clock::DeadlineAfterMs(ms); }

SOCKET Insert(int fd, int type) {
  auto r = std::make_shared<SocketRecord>();
  r->fd = fd;
  r->type = type;
  std::lock_guard<std::mutex> g(g_tableMu);
  uint32_t id;
  // Skips numbers still in use, which matters once the counter has wrapped around and meets
  // long-lived sockets.
  do {
    id = g_nextId++;
    // Wraps before 0xFFFFFFFF is handed out; the highest number issued is 0xFFFFFFFE.
    if (g_nextId == 0xFFFFFFFFu) g_nextId = 0x100;
  } while (Table().count(id));
  r->id = id;
  Table()[id] = r;
  return static_cast<SOCKET>(id);
}

}  // namespace

// Null and families other than IPv4 and IPv6 count as local. An IPv4 or IPv6 address whose length
// is too short falls through to the last line and counts as remote.
static bool IsLoopback(const sockaddr* a, int len) {
  if (!a) return true;
  if (a->sa_family == AF_INET && len >= static_cast<int>(sizeof(sockaddr_in))) {
    uint32_t ip = ntohl(reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr);
    return (ip >> 24) == 127;
  }
  if (a->sa_family == AF_INET6 && len >= static_cast<int>(sizeof(sockaddr_in6))) {
    const in6_addr& ip = reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&ip)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&ip)) return ip.s6_addr[12] == 127;
    return false;
  }
  return a->sa_family != AF_INET && a->sa_family != AF_INET6;
}

// On false the last error is already set and nothing has been sent. connect and sendto call this
// before their system call.
bool GuardDestination(const sockaddr* a, int len, const char* op) {
  // The address first: every datagram comes here, the setting is a table read.
  if (IsLoopback(a, len) || !LoopbackOnly()) return true;
  char text[64] = "?";
  if (a->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, text, sizeof text);
  else if (a->sa_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr, text, sizeof text);
  fprintf(stderr, "qorhs-net: %s to %s refused (loopback only)\n", op, text);
  ::SetLastError(WSAENETUNREACH);
  return false;
}

// Takes a real failure code. Zero would fall to the default and come out as WSAEINVAL, so callers
// test for zero first.
int WsaErrorFromErrno(int err) {
  switch (err) {
    case EBADF: case ENOTSOCK: return WSAENOTSOCK;
    case EINVAL: return WSAEINVAL;
    case EACCES: case EPERM: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EMFILE: case ENFILE: return WSAEMFILE;
    case EAGAIN: return WSAEWOULDBLOCK;
    // A connection attempt under way is reported by Windows Sockets as would-block, so this shares
    // the code of EAGAIN.
    case EINPROGRESS: return WSAEWOULDBLOCK;
    case EALREADY: return WSAEALREADY;
    case EDESTADDRREQ: return WSAEDESTADDRREQ;
    case EMSGSIZE: return WSAEMSGSIZE;
    case EPROTOTYPE: return WSAEPROTOTYPE;
    case ENOPROTOOPT: return WSAENOPROTOOPT;
    case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
    case EOPNOTSUPP: return WSAEOPNOTSUPP;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ENETRESET: return WSAENETRESET;
    case ECONNABORTED: return WSAECONNABORTED;
    // EPIPE, a send on a connection already broken, has no Windows counterpart and is reported as
    // a reset.
    case ECONNRESET: case EPIPE: return WSAECONNRESET;
    case ENOBUFS: case ENOMEM: return WSAENOBUFS;
    case EISCONN: return WSAEISCONN;
    case ENOTCONN: return WSAENOTCONN;
    case ESHUTDOWN: return WSAESHUTDOWN;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case EHOSTUNREACH: case EHOSTDOWN: return WSAEHOSTUNREACH;
    default: return WSAEINVAL;
  }
}

// Read through the platform environment table, so that a test or fuzz target
// can switch the guard on with SetEnvironmentVariableA.
bool LoopbackOnly() {
  char v[4] = {};
  return GetEnvironmentVariableA("QORHS_NET_LOOPBACK_ONLY", v, sizeof v) > 0 && v[0] == '1';
}

// A socket leaves this count as soon as closesocket takes it out of the table, which is before its
// descriptor is closed.
unsigned LiveSockets() {
  std::lock_guard<std::mutex> g(g_tableMu);
  return static_cast<unsigned>(Table().size());
}

// Copies the datagram sockets under the table lock and visits them after releasing it, so fn may
// use the table. addr and port are in network byte order and must match exactly. A non-zero answer
// from fn ends the walk and is returned. fn must not close the socket it is given, since
// closesocket would wait for the count held here.
int ForUdpSocketsBoundTo(uint32_t addr, uint16_t port, const std::function<int(const SocketRef&, int fd)>& fn) {
  std::vector<SocketRef> all;
  {
    std::lock_guard<std::mutex> g(g_tableMu);
    for (const auto& entry : Table())
      if (entry.second->type == SOCK_DGRAM) all.push_back(entry.second);
  }
  for (const SocketRef& r : all) {
    {
      std::lock_guard<std::mutex> g(r->mu);
      if (r->closing) continue;
      ++r->busy;  // closesocket keeps the descriptor open until this is done
    }
    int rc = 0;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    // The family test also rejects IPv6 sockets, whose longer address is cut to fit this
    // structure.
    if (::getsockname(r->fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.sin_family == AF_INET &&
        a.sin_addr.s_addr == addr && a.sin_port == port)
      rc = fn(r, r->fd);
    {
      std::lock_guard<std::mutex> g(r->mu);
      --r->busy;
    }
    plat::clock::NotifyKeyed(r.get(), true);
    if (rc != 0) return rc;
  }
  return 0;
}

SocketRef Lookup(SOCKET s) {
  uintptr_t n = ws::SocketNumber(s);
  // Refused before the cast, which would otherwise turn 0x100000100 into the valid-looking 0x100.
  if (n > 0xFFFFFFFFu) {
    ::SetLastError(WSAENOTSOCK);
    return nullptr;
  }
  std::lock_guard<std::mutex> g(g_tableMu);
  auto it = Table().find(static_cast<uint32_t>(n));
  if (it == Table().end()) {
    ::SetLastError(WSAENOTSOCK);
    return nullptr;
  }
  return it->second;
}

}  // namespace plat::net

namespace ws {
using namespace plat::net;

// Accepts whatever version is asked for and echoes it. data may be null; the start is counted in
// both cases.
int WSAStartup(WORD version, WSADATA* data) {
  if (data) {
    memset(data, 0, sizeof *data);
    data->wVersion = version;
    data->wHighVersion = 0x0202;
    strcpy(data->szDescription, "QORHS Sockets");
    strcpy(data->szSystemStatus, "Running");
  }
  g_startups.fetch_add(1);
  plat::net::RegisterDnsExports();
  plat::net::RegisterIcmpExports();
  return 0;
}

int WSACleanup() {
  int n = g_startups.load();
  // Decrements only from a positive value. With a plain subtraction, two racing calls at a count
  // of one could leave it at minus one.
  while (n > 0 && !g_startups.compare_exchange_weak(n, n - 1)) {
  }
  if (n <= 0) return Fail(WSANOTINITIALISED);
  return 0;
}

int WSAGetLastError() { return static_cast<int>(::GetLastError()); }
void WSASetLastError(int error) { ::SetLastError(static_cast<DWORD>(error)); }

SOCKET socket(int af, int type, int protocol) {
  if (!Started()) return INVALID_SOCKET;
  // Non-blocking here is what lets WaitReady keep control of time and closing: no system call on
  // the descriptor can sleep past a slice.
  int fd = ::socket(af, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
  if (fd < 0) {
    FailErrno(errno);
    return INVALID_SOCKET;
  }
  if (type == SOCK_DGRAM) {
    // ICMP errors answer the next receive with 10054, as on Windows.
    int on = 1;
    // Without this option Linux does not report ICMP errors on an unconnected datagram socket.
    if (af == AF_INET) ::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
    if (af == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof on);
  }
  return Insert(fd, type);
}

int bind(SOCKET s, const sockaddr* name, int namelen) {
  SocketRef r = Get(s);
  if (!r) return SOCKET_ERROR;
  if (::bind(r->fd, name, static_cast<socklen_t>(namelen)) != 0) return FailErrno(errno);
  return 0;
}

int listen(SOCKET s, int backlog) {
  SocketRef r = Get(s);
  if (!r) return SOCKET_ERROR;
  if (backlog < 0 || backlog > SOMAXCONN) backlog = SOMAXCONN;
  if (::listen(r->fd, backlog) != 0) return FailErrno(errno);
  std::lock_guard<std::mutex> g(r->mu);
  r->listening = true;
  return 0;
}

SOCKET accept(SOCKET s, sockaddr* addr, int* addrlen) {
  SocketRef r = Get(s);
  if (!r) return INVALID_SOCKET;
  Busy busy(r);
  // Accepting has no time limit; the socket's receive time-out does not apply.
  uint64_t deadline = plat::clock::kNever;
  for (;;) {
    // Taken afresh for each attempt, because the kernel overwrites it.
    socklen_t len = addrlen ? static_cast<socklen_t>(*addrlen) : 0;
    int fd = ::accept4(r->fd, addr, addrlen ? &len : nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      if (addrlen) *addrlen = static_cast<int>(len);
      // In Windows Sockets a call to accept is what re-enables FD_ACCEPT, so Rearm follows a
      // success as well as the would-block case below.
      Rearm(r, FD_ACCEPT);
      return Insert(fd, SOCK_STREAM);
    }
    int e = errno;
    // The peer gave up before it was accepted, or a signal came; neither concerns the listener, so
    // the next connection is tried.
    if (e == EINTR || e == ECONNABORTED) continue;
    if (e != EAGAIN) {
      FailErrno(e);
      return INVALID_SOCKET;
    }
    Rearm(r, FD_ACCEPT);
    if (!IsBlocking(r)) {
      Fail(WSAEWOULDBLOCK);
      return INVALID_SOCKET;
    }
    // Readiness is only a hint: another thread may take the connection first, and the loop then
    // waits again.
    int w = WaitReady(r, POLLIN, deadline);
    if (w) {
      Fail(w);
      return INVALID_SOCKET;
    }
  }
}

int connect(SOCKET s, const sockaddr* name, int namelen) {
  SocketRef r = Get(s);
  if (!r) return SOCKET_ERROR;
  if (!GuardDestination(name, namelen, "connect")) return SOCKET_ERROR;
  Busy busy(r);
  if (::connect(r->fd, name, static_cast<socklen_t>(namelen)) == 0) return 0;
  int e = errno;
  // An interrupted connect goes on in the kernel, so it is treated like one in progress.
  if (e != EINPROGRESS && e != EINTR) return FailErrno(e);
  if (!IsBlocking(r) || r->type != SOCK_STREAM) {
    {
      std::lock_guard<std::mutex> g(r->mu);
      // Set before ReactorUpdate, which is called after the record lock has been released.
      r->connectPending = true;
    }
    ReactorUpdate(r);
    return Fail(WSAEWOULDBLOCK);
  }
  // The send time-out also limits a blocking connect.
  int w = WaitReady(r, POLLOUT, DeadlineOf(r->sendTimeoutMs));
  if (w) return Fail(w);
  // A failed attempt makes the socket writable as well; the pending socket error tells the two
  // apart.
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(r->fd, SOL_SOCKET, SO_ERROR, &err, &len);
  if (err) return FailErrno(err);
  return 0;
}

// Serves send, with a null address, and sendto. A send without an address relies on the check
// already made by connect.
static int SendCommon(SOCKET s, const char* buf, int len, int flags, const sockaddr* to, int tolen) {
  SocketRef r = Get(s);
  if (!r) return SOCKET_ERROR;
  // A negative length would become a huge size in the cast below.
  if (len < 0) return Fail(WSAEINVAL);
  if (to && !GuardDestination(to, tolen, "sendto")) return SOCKET_ERROR;
  Busy busy(r);
  // Fixed once before the loop, so repeated attempts share one time-out instead of each starting a
  // new one.
  uint64_t deadline = DeadlineOf(r->sendTimeoutMs);
  for (;;) {
    // MSG_NOSIGNAL turns a broken connection into an error code; otherwise SIGPIPE would end the
    // process.
    ssize_t n = to ? ::sendto(r->fd, buf, static_cast<size_t>(len), flags | MSG_NOSIGNAL, to,
                              static_cast<socklen_t>(tolen))
                   : ::send(r->fd, buf, static_cast<size_t>(len), flags | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    int e = errno;
    if (e == EINTR) continue;
    // The refusal belongs to an earlier datagram, answered by an ICMP message, and Windows shows
    // that as a reset.
    if (r->type == SOCK_DGRAM && e == ECONNREFUSED) return Fail(WSAECONNRESET);
    if (e != EAGAIN) return FailErrno(e);
    if (!IsBlocking(r)) {
      Rearm(r, FD_WRITE);
      return Fail(WSAEWOULDBLOCK);
    }
    int w = WaitReady(r, POLLOUT, deadline);
    if (w) return Fail(w);
  }
}

int send(SOCKET s, const char* buf, int len, int flags) { return SendCommon(s, buf, len, flags, nullptr, 0); }

int sendto(SOCKET s, const char* buf, int len, int flags, const sockaddr* to, int tolen) {
  return SendCommon(s, buf, len, flags, to, tolen);
}

static int RecvCommon(SOCKET s, char* buf, int len, int flags, sockaddr* from, int* fromlen) {
  SocketRef r = Get(s);
  if (!r) return SOCKET_ERROR;
  if (len < 0) return Fail(WSAEINVAL);
  Busy busy(r);
  uint64_t deadline = DeadlineOf(r->recvTimeoutMs);
  for (;;) {
    socklen_t fl = fromlen ? static_cast<socklen_t>(*fromlen) : 0;
    // For datagrams MSG_TRUNC makes the kernel return the full length even when the buffer is
    // smaller, which the check below needs.
    ssize_t n = ::recvfrom(r->fd, buf, static_cast<size_t>(len), flags | (r->type == SOCK_DGRAM ? MSG_TRUNC : 0), from,
                           fromlen ? &fl : nullptr);
    int e = errno;
    if (n >= 0) {
      Rearm(r, FD_READ);
      if (fromlen) *fromlen = static_cast<int>(fl);
      // A 1500-byte datagram read into 512 bytes fills the buffer, gives n as 1500 and fails with
      // WSAEMSGSIZE; the rest is lost.
      if (r->type == SOCK_DGRAM && n > len) return Fail(WSAEMSGSIZE);
      return static_cast<int>(n);
    }
    if (e == EINTR) continue;
    if (e != EAGAIN) {
      Rearm(r, FD_READ);
      // An ICMP unreachable on a datagram socket reads as a reset, as on Windows.
      if (r->type == SOCK_DGRAM && (e == ECONNREFUSED || e == EHOSTUNREACH || e == ENETUNREACH)) {
        // Drain the error queue entry so the next receive sees data again.
        char cbuf[512];
        char dummy;
        iovec iov{&dummy, 1};
        msghdr mh{};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = cbuf;
        mh.msg_controllen = sizeof cbuf;
        ::recvmsg(r->fd, &mh, MSG_ERRQUEUE | MSG_DONTWAIT);
        return Fail(WSAECONNRESET);
      }
      return FailErrno(e);
    }
    Rearm(r, FD_READ);
    if (!IsBlocking(r)) return Fail(WSAEWOULDBLOCK);
    int w = WaitReady(r, POLLIN, deadline);
    if (w) return Fail(w);
  }
}

int recv(SOCKET s, char* buf, int len, int flags) { return RecvCommon(s, buf, len, flags, nullptr, nullptr); }

int recvfrom(SOCKET s, char* buf, int len, int flags, sockaddr* from, int* fromlen) {
  return RecvCommon(s, buf, len, flags, from, fromlen);
}

int shutdown(SOCKET s, int how) {
  SocketRef r = Get(s);
  if (!r) return SOCKET_ERROR;
  int h = how == SD_RECEIVE ? SHUT_RD : how == SD_SEND ? SHUT_WR : SHUT_RDWR;
  if (::shutdown(r->fd, h) != 0) return FailErrno(errno);
  return 0;
}

int closesocket(SOCKET s) {
  SocketRef r = Get(s);
  if (!r) return SOCKET_ERROR;
  {
    std::lock_guard<std::mutex> g(r->mu);
    // Two threads may both have looked the record up before it left the table; the second one
    // stops here, so the descriptor is closed once.
    if (r->closing) return Fail(WSAENOTSOCK);
    r->closing = true;
    r->mask = 0;
    r->armed = 0;
  }
  {
    // From here new calls with this number fail, and the number may be given to another socket.
    std::lock_guard<std::mutex> g(g_tableMu);
    Table().erase(r->id);
  }
  ReactorForget(r);
  // The reactor let go of the record: every pending operation completes
  // with 995 on the port before closesocket returns.
  {
    std::lock_guard<std::mutex> g(r->mu);
    AbortPending(*r);
    if (r->portWatch) r->port->Unwatch(*r);
  }
  // Blocking calls on other threads leave within one polling slice.
  {
    std::unique_lock<std::mutex> lk(r->mu);
    while (r->busy > 0) plat::clock::WaitKeyed(r.get(), lk, plat::clock::DeadlineAfterNs(50'000'000));
  }
  ::close(r->fd);
  // The close had to wait for the count: the kernel can reuse a descriptor number at once, and a
  // thread still polling it would then watch a stranger.
  r->fd = -1;
  return 0;
}

int getsockname(SOCKET s, sockaddr* name, int* namelen) {
  SocketRef r = Get(s);
  if (!r) return SOCKET_ERROR;
  if (!namelen) return Fail(WSAEFAULT);
  socklen_t len = static_cast<socklen_t>(*namelen);
  if (::getsockname(r->fd, name, &len) != 0) return FailErrno(errno);
  *namelen = static_cast<int>(len);
  return 0;
}

int getpeername(SOCKET s, sockaddr* name, int* namelen) {
  SocketRef r = Get(s);
  if (!r) return SOCKET_ERROR;
  if (!namelen) return Fail(WSAEFAULT);
  socklen_t len = static_cast<socklen_t>(*namelen);
  if (::getpeername(r->fd, name, &len) != 0) return FailErrno(errno);
  *namelen = static_cast<int>(len);
  return 0;
}

int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen) {
  SocketRef r = Get(s);
  if (!r) return SOCKET_ERROR;
  // Time-outs live in the record. The kernel could not apply them to a non-blocking descriptor,
  // and Windows passes milliseconds where Linux expects a timeval.
  if (level == SOL_SOCKET && (optname == SO_RCVTIMEO || optname == SO_SNDTIMEO)) {
    if (!optval || optlen < static_cast<int>(sizeof(DWORD))) return Fail(WSAEFAULT);
    DWORD ms;
    memcpy(&ms, optval, sizeof ms);
    std::lock_guard<std::mutex> g(r->mu);
    (optname == SO_RCVTIMEO ? r->recvTimeoutMs : r->sendTimeoutMs) = ms;
    return 0;
  }
  if (level == SOL_SOCKET && (optname == SO_SNDBUF || optname == SO_RCVBUF) && optval &&
      optlen >= static_cast<int>(sizeof(int))) {
    int v;
    memcpy(&v, optval, sizeof v);
    // A size of zero is accepted and not passed on, so the kernel's buffer stays as it was.
    if (v == 0) return 0;
  }
  if (level == IPPROTO_TCP && optname == TCP_NODELAY && r->type != SOCK_STREAM) return Fail(WSAENOPROTOOPT);
  if (::setsockopt(r->fd, level, optname, optval, static_cast<socklen_t>(optlen)) != 0) return FailErrno(errno);
  return 0;
}

int getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen) {
  SocketRef r = Get(s);
  if (!r) return SOCKET_ERROR;
  if (!optlen) return Fail(WSAEFAULT);
  if (level == SOL_SOCKET && (optname == SO_RCVTIMEO || optname == SO_SNDTIMEO)) {
    if (!optval || *optlen < static_cast<int>(sizeof(DWORD))) return Fail(WSAEFAULT);
    std::lock_guard<std::mutex> g(r->mu);
    DWORD ms = optname == SO_RCVTIMEO ? r->recvTimeoutMs : r->sendTimeoutMs;
    memcpy(optval, &ms, sizeof ms);
    *optlen = sizeof ms;
    return 0;
  }
  socklen_t len = static_cast<socklen_t>(*optlen);
  if (::getsockopt(r->fd, level, optname, optval, &len) != 0) return FailErrno(errno);
  // Callers compare this with Windows codes, so ECONNREFUSED is handed out as 10061. Zero is left
  // alone and still means no error.
  if (level == SOL_SOCKET && optname == SO_ERROR && optval && len >= sizeof(int)) {
    int v;
    memcpy(&v, optval, sizeof v);
    if (v) v = WsaErrorFromErrno(v);
    memcpy(optval, &v, sizeof v);
  }
  *optlen = static_cast<int>(len);
  return 0;
}

int ioctlsocket(SOCKET s, long cmd, u_long* argp) {
  SocketRef r = Get(s);
  if (!r) return SOCKET_ERROR;
  if (!argp) return Fail(WSAEFAULT);
  if (cmd == static_cast<long>(FIONBIO)) {
    std::lock_guard<std::mutex> g(r->mu);
    // A socket under WSAAsyncSelect stays non-blocking.
    if (*argp == 0 && r->mask != 0) return Fail(WSAEINVAL);
    // Changes the record only. Calls already in their retry loop see the new value on the next
    // pass.
    r->userNonBlocking = *argp != 0;
    return 0;
  }
  if (cmd == static_cast<long>(FIONREAD)) {
    // The kernel writes an int here, while the caller's u_long may be wider, so the value goes
    // through a local.
    int n = 0;
    if (::ioctl(r->fd, FIONREAD, &n) != 0) return FailErrno(errno);
    *argp = static_cast<u_long>(n);
    return 0;
  }
  return Fail(WSAEINVAL);
}

// The first argument is ignored, as in Windows Sockets, since the sets carry their own counts.
int select(int, fd_set* readfds, fd_set* writefds, fd_set* exceptfds, const timeval_ws* timeout) {
  if (!Started()) return SOCKET_ERROR;
  struct Entry {
    SocketRef r;
    int set;  // 0 read, 1 write, 2 except
    SOCKET s;
  };
  std::vector<Entry> entries;
  fd_set* sets[3] = {readfds, writefds, exceptfds};
  for (int k = 0; k < 3; ++k) {
    if (!sets[k]) continue;
    for (unsigned i = 0; i < sets[k]->fd_count; ++i) {
      SocketRef r = Lookup(sets[k]->fd_array[i]);
      // One bad handle fails the whole call before the caller's sets have been changed.
      if (!r) return SOCKET_ERROR;
      entries.push_back({r, k, sets[k]->fd_array[i]});
    }
  }
  if (entries.empty()) return Fail(WSAEINVAL);
  // One second and 500000 microseconds become 1500000000 ns. A null time-out waits without limit.
  uint64_t deadline = timeout ? plat::clock::DeadlineAfterNs(static_cast<uint64_t>(timeout->tv_sec) * 1000000000ull +
                                                            static_cast<uint64_t>(timeout->tv_usec) * 1000ull)
                              : plat::clock::kNever;
  std::vector<pollfd> p(entries.size());
  for (;;) {
    for (size_t i = 0; i < entries.size(); ++i) {
      // The exception set also polls for writability, because that is how the end of a connection
      // attempt shows.
      short ev = entries[i].set == 0 ? POLLIN : entries[i].set == 1 ? POLLOUT : POLLOUT;
      p[i] = pollfd{entries[i].r->fd, ev, 0};
    }
    DWORD left = plat::clock::MsUntil(deadline);
    // Zero is allowed here, unlike in WaitReady: a zero time-out must look once without waiting.
    int slice = static_cast<int>(left < 20 ? left : 20);
    int n = ::poll(p.data(), p.size(), slice);
    if (n < 0 && errno != EINTR) return FailErrno(errno);
    int count = 0;
    // Results are collected apart and copied at the end, so an error leaves the caller's sets
    // intact. A result set cannot outgrow the input set it is drawn from.
    fd_set out[3] = {};
    for (size_t i = 0; n > 0 && i < entries.size(); ++i) {
      bool hit = false;
      int k = entries[i].set;
      int err = 0;
      if (k != 0 && (p[i].revents & (POLLOUT | POLLERR | POLLHUP))) {
        socklen_t len = sizeof err;
        ::getsockopt(entries[i].r->fd, SOL_SOCKET, SO_ERROR, &err, &len);
        // A socket with a pending error is not offered as writable, although the poll says so.
        hit = k == 1 ? (err == 0 && (p[i].revents & POLLOUT)) : err != 0;
      } else if (k == 0) {
        // Hang-up and error count as readable, because a receive would then return at once.
        hit = (p[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
      }
      if (hit) {
        out[k].fd_array[out[k].fd_count++] = entries[i].s;
        ++count;
      }
    }
    // At the time-out this runs with a count of zero, which empties the caller's sets.
    if (count > 0 || plat::clock::NowNs() >= deadline) {
      for (int k = 0; k < 3; ++k)
        if (sets[k]) *sets[k] = out[k];
      return count;
    }
  }
}

unsigned long inet_addr(const char* text) {
  in_addr a{};
  if (!text || ::inet_aton(text, &a) == 0) return INADDR_NONE;
  return a.s_addr;
}

// The buffer belongs to the thread and is overwritten by its next call; the caller must not free
// it.
char* inet_ntoa(in_addr address) {
  thread_local char buf[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &address, buf, sizeof buf);
  return buf;
}

}  // namespace ws
