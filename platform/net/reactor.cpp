// One epoll reactor thread ("qorhs-net") serving WSAAsyncSelect, overlapped
// receives of sockets without a port, and the sets of completion ports
// whose waiters stayed away past their grace.
//
// Callers change records under the record's lock and queue a command; only
// the reactor thread calls epoll_ctl for socket records, so interest and
// state cannot race. A completion port's own set is added, re-armed (one-shot)
// and removed by the port's threads directly: it carries no record state.
// Interest is level-triggered and recomputed after every change: posting an
// event disarms it, so a socket drops out of the set until the call that
// re-enables the event (Windows' rule) arms it again. The reactor runs no
// caller code: it only posts window messages and queues port completions.
#include <errno.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <plat/errors.h>
#include <plat/user.h>
#include <plat/winsock.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <thread>
#include <unordered_map>

#include "net_internal.h"

namespace plat::net {
namespace {

struct Command {
  SocketRef record;
  bool forget = false;
  bool* done = nullptr;  // set under the reactor lock for acknowledged commands
};

class Reactor {
 public:
  static Reactor& Get() {
    static Reactor* r = new Reactor();  // lives for the process
    return *r;
  }

  void Queue(Command c) {
    bool ack = c.done != nullptr;
    bool* done = c.done;
    std::unique_lock<std::mutex> lk(mu_);
    commands_.push_back(std::move(c));
    uint64_t one = 1;
    ssize_t w = ::write(wake_, &one, sizeof one);
    (void)w;
    if (ack && std::this_thread::get_id() != thread_.get_id()) cv_.wait(lk, [done] { return *done; });
  }

  uint64_t AddPort(const std::shared_ptr<CompletionPort>& port, int ep, int grace) {
    uint64_t tag;
    {
      std::lock_guard<std::mutex> g(portsMu_);
      tag = kPortTag | ++portSerial_;
      ports_[tag] = port;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.u64 = tag;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, ep, &ev);
    if (grace >= 0) {
      // Edge-triggered: each expiry is one event, read or not.
      ev.events = EPOLLIN | EPOLLET;
      ev.data.u64 = tag | kPortGraceTag;
      ::epoll_ctl(ep_, EPOLL_CTL_ADD, grace, &ev);
    }
    return tag;
  }

  void ArmPort(uint64_t tag, int ep, bool on) {
    epoll_event ev{};
    ev.events = on ? (EPOLLIN | EPOLLONESHOT) : EPOLLONESHOT;
    ev.data.u64 = tag;
    ::epoll_ctl(ep_, EPOLL_CTL_MOD, ep, &ev);
  }

  void RemovePort(uint64_t tag, int ep, int grace) {
    ::epoll_ctl(ep_, EPOLL_CTL_DEL, ep, nullptr);
    if (grace >= 0) ::epoll_ctl(ep_, EPOLL_CTL_DEL, grace, nullptr);
    std::lock_guard<std::mutex> g(portsMu_);
    ports_.erase(tag);
  }

  bool OnThread() const { return std::this_thread::get_id() == thread_.get_id(); }

  unsigned Registered() {
    std::lock_guard<std::mutex> g(mu_);
    return registeredCount_;
  }

  uint64_t Wakeups() const { return wakeups_.load(std::memory_order_relaxed); }

 private:
  Reactor() {
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, wake_, &ev);
    thread_ = std::thread([this] { Run(); });
    pthread_setname_np(thread_.native_handle(), "qorhs-net");
    thread_.detach();
  }

  void Run() {
    epoll_event events[64];
    for (;;) {
      int n = ::epoll_wait(ep_, events, 64, -1);
      if (n < 0) continue;
      wakeups_.fetch_add(1, std::memory_order_relaxed);
      for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == 0) {
          uint64_t v;
          while (::read(wake_, &v, sizeof v) > 0) {
          }
          continue;
        }
        if (events[i].data.u64 & kPortTag) {
          ServePort(events[i].data.u64 & ~kPortGraceTag, (events[i].data.u64 & kPortGraceTag) != 0);
          continue;
        }
        auto it = records_.find(static_cast<uint32_t>(events[i].data.u64));
        if (it != records_.end()) Serve(it->second, events[i].events);
      }
      RunCommands();
    }
  }

  // A port whose waiters are away has ready sockets, or its grace after a
  // waiter left ran out. The port is kept alive for the call; a port
  // already gone is skipped.
  void ServePort(uint64_t tag, bool graceEnded) {
    std::shared_ptr<CompletionPort> port;
    {
      std::lock_guard<std::mutex> g(portsMu_);
      auto it = ports_.find(tag);
      if (it != ports_.end()) port = it->second.lock();
    }
    if (port) port->ServeFromReactor(graceEnded);
  }

  void RunCommands() {
    std::deque<Command> cmds;
    {
      std::lock_guard<std::mutex> g(mu_);
      cmds.swap(commands_);
    }
    for (Command& c : cmds) {
      if (c.forget) {
        Drop(c.record);
      } else {
        records_[c.record->id] = c.record;
        Update(c.record);
      }
      if (c.done) {
        std::lock_guard<std::mutex> g(mu_);
        *c.done = true;
      }
    }
    if (!cmds.empty()) cv_.notify_all();
  }

  void Drop(const SocketRef& r) {
    {
      std::lock_guard<std::mutex> rg(r->mu);
      if (r->registeredEvents != 0 && r->fd >= 0) ::epoll_ctl(ep_, EPOLL_CTL_DEL, r->fd, nullptr);
      if (r->registeredEvents != 0) {
        std::lock_guard<std::mutex> g(mu_);
        --registeredCount_;
      }
      r->registeredEvents = 0;
      r->recvArmed = false;
    }
    records_.erase(r->id);
  }

  // Interest from the armed events (record lock held by the caller).
  static uint32_t Interest(const SocketRecord& r) {
    if (r.closing) return 0;
    // Receives of a socket on a port are watched by the port's set.
    uint32_t ev = r.portWatch || (r.pendingRecv.empty() && !r.recvKeep) ? 0u : static_cast<uint32_t>(EPOLLIN);
    if (!r.pendingSend.empty()) ev |= EPOLLOUT;
    if (r.mask == 0 || !r.hwnd) return ev;
    if (r.armed & (FD_READ | FD_ACCEPT)) ev |= EPOLLIN;
    if ((r.armed & FD_WRITE) || ((r.armed & FD_CONNECT) && r.connectPending)) ev |= EPOLLOUT;
    if ((r.armed & FD_CLOSE) && !r.closeReported && !r.dataWaits && r.type == SOCK_STREAM && !r.listening)
      ev |= EPOLLRDHUP;
    return ev;
  }

  void Apply(const SocketRef& r, uint32_t want) {
    if (want == r->registeredEvents) return;
    epoll_event ev{};
    ev.events = want;
    ev.data.u64 = r->id;
    if (r->registeredEvents == 0) {
      ::epoll_ctl(ep_, EPOLL_CTL_ADD, r->fd, &ev);
      std::lock_guard<std::mutex> g(mu_);
      ++registeredCount_;
    } else if (want == 0) {
      ::epoll_ctl(ep_, EPOLL_CTL_DEL, r->fd, nullptr);
      std::lock_guard<std::mutex> g(mu_);
      --registeredCount_;
    } else {
      ::epoll_ctl(ep_, EPOLL_CTL_MOD, r->fd, &ev);
    }
    r->registeredEvents = want;
  }

  // The set changes under the record lock, so a thread that reads recvArmed
  // under it knows whether the reactor will see its receive without a command.
  void Update(const SocketRef& r) {
    std::lock_guard<std::mutex> g(r->mu);
    Apply(r, Interest(*r));
    r->recvArmed = (r->registeredEvents & EPOLLIN) != 0;
  }

  // Posts one event (record lock held); a dead window stops the posting.
  static void Post(SocketRecord& r, long event, int error) {
    r.armed &= ~event;
    if (!(r.mask & event)) return;
    if (!IsWindow(r.hwnd)) {
      r.mask = 0;
      r.armed = 0;
      return;
    }
    LastErrorKeeper keep;
    PostMessageA(r.hwnd, r.msg, static_cast<WPARAM>(r.id), MAKELONG(event, error));
  }

  void Serve(const SocketRef& rec, uint32_t events) {
    {
      std::lock_guard<std::mutex> g(rec->mu);
      SocketRecord& r = *rec;
      if (!r.closing && !r.portWatch && (events & (EPOLLIN | EPOLLERR))) {
        if (!r.pendingRecv.empty()) {
          ServePendingReceives(r);
          r.recvKeep = r.pendingRecv.empty();
        } else {
          // Data and no receive to take it: level-triggered interest would
          // spin, so it waits for the next receive's command.
          r.recvKeep = false;
        }
      }
      if (!r.closing && !r.pendingSend.empty() && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)))
        ServePendingSends(r);
      if (r.closing || r.mask == 0) {
        // Nothing to serve; the interest is dropped below.
      } else if (r.listening) {
        if ((events & EPOLLIN) && (r.armed & FD_ACCEPT)) Post(r, FD_ACCEPT, 0);
      } else {
        if (r.connectPending && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
          int err = 0;
          socklen_t len = sizeof err;
          ::getsockopt(r.fd, SOL_SOCKET, SO_ERROR, &err, &len);
          r.connectPending = false;
          if (r.armed & FD_CONNECT) Post(r, FD_CONNECT, err ? WsaErrorFromErrno(err) : 0);
          if (err) {
            r.armed &= ~(FD_WRITE | FD_READ);
          }
        }
        if ((events & EPOLLOUT) && !r.connectPending && (r.armed & FD_WRITE)) Post(r, FD_WRITE, 0);
        if (r.type == SOCK_DGRAM) {
          if ((events & (EPOLLIN | EPOLLERR)) && (r.armed & FD_READ)) Post(r, FD_READ, 0);
        } else if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
          // Data first: FD_CLOSE only once everything before the close was read.
          char c;
          ssize_t n = ::recv(r.fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
          if (n > 0) {
            if (r.armed & FD_READ)
              Post(r, FD_READ, 0);
            else
              r.dataWaits = true;  // the close waits until the data is read
          } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            int err = n == 0 ? 0 : WsaErrorFromErrno(errno);
            if (n == 0 && (events & EPOLLERR)) err = WSAECONNRESET;
            if (!r.closeReported && (r.mask & FD_CLOSE)) {
              r.closeReported = true;
              Post(r, FD_CLOSE, err);
            }
            r.armed &= ~FD_READ;
            r.closeReported = true;
          }
        }
      }
    }
    Update(rec);
  }

  int ep_ = -1;
  int wake_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Command> commands_;
  unsigned registeredCount_ = 0;
  std::atomic<uint64_t> wakeups_{0};
  std::unordered_map<uint32_t, SocketRef> records_;  // reactor thread only
  std::mutex portsMu_;
  uint64_t portSerial_ = 0;
  std::unordered_map<uint64_t, std::weak_ptr<CompletionPort>> ports_;
};

}  // namespace

void ReactorUpdate(const SocketRef& r) {
  {
    std::lock_guard<std::mutex> g(r->mu);
    if (r->mask == 0 && r->pendingRecv.empty() && r->pendingSend.empty() && r->registeredEvents == 0) return;
  }
  Reactor::Get().Queue(Command{r, false, nullptr});
}

void ReactorForget(const SocketRef& r) {
  bool done = false;
  if (Reactor::Get().OnThread()) {
    Reactor::Get().Queue(Command{r, true, nullptr});
    return;
  }
  Reactor::Get().Queue(Command{r, true, &done});
}

void Rearm(const SocketRef& r, long bits) {
  {
    std::lock_guard<std::mutex> g(r->mu);
    long add = bits & r->mask & ~r->armed;
    if (bits & FD_READ) add &= r->closeReported ? ~FD_READ : ~0L;
    bool waited = (bits & FD_READ) && r->dataWaits;
    if (bits & FD_READ) r->dataWaits = false;
    if (!add && !waited) return;
    r->armed |= add;
  }
  ReactorUpdate(r);
}

unsigned ReactorSockets() { return Reactor::Get().Registered(); }

uint64_t ReactorWakeups() { return Reactor::Get().Wakeups(); }

uint64_t ReactorAddPort(const std::shared_ptr<CompletionPort>& port, int ep, int grace) {
  return Reactor::Get().AddPort(port, ep, grace);
}

void ReactorArmPort(uint64_t tag, int ep, bool on) { Reactor::Get().ArmPort(tag, ep, on); }

void ReactorRemovePort(uint64_t tag, int ep, int grace) { Reactor::Get().RemovePort(tag, ep, grace); }

}  // namespace plat::net

namespace ws {

int WSAAsyncSelect(SOCKET s, HWND hwnd, UINT msg, long events) {
  using namespace plat::net;
  SocketRef r = Lookup(s);
  if (!r) return SOCKET_ERROR;
  if (events != 0 && !IsWindow(hwnd)) {
    ::SetLastError(WSAEINVAL);
    return SOCKET_ERROR;
  }
  {
    std::lock_guard<std::mutex> g(r->mu);
    r->hwnd = events ? hwnd : nullptr;
    r->msg = msg;
    r->mask = events;
    r->armed = events;
    r->userNonBlocking = true;
    if (r->listening) r->armed &= ~(FD_WRITE | FD_CONNECT);
  }
  Reactor::Get().Queue(Command{r, false, nullptr});
  return 0;
}

}  // namespace ws
