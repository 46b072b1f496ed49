// The desktop bus (see plat/bus.h): the serving thread, the client requests
// and the proxy handles of windows of other processes.
#include <plat/bus.h>
#include <plat/display.h>
#include <plat/thread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "platform/sys/objns_internal.h"
#include "platform/user/user_internal.h"

namespace plat::bus {
namespace {

using plat::user::detail::AtomName;
using plat::user::detail::Find;
using plat::user::detail::FindAtom;
using plat::user::detail::IsIntAtom;
using plat::user::detail::Log;
using plat::user::detail::Lower;
using plat::user::detail::TopLevel;
using plat::user::detail::TreeLock;
using plat::user::detail::W;
using plat::user::detail::WindowPtr;

// Lets processes of one user find, message and probe each other's top-level windows over datagram
// sockets named by process id. Start binds this process's socket and runs ServeLoop; each datagram
// goes through ServeRequest to Serve, which builds the reply. On the client side the Bus functions
// fill a Request, and Exchange sends it and waits for the matching reply. Windows found elsewhere
// are remembered in g_proxies, and BusFindWindow returns a tagged index into it that the other Bus
// calls resolve through ProxyOf. Messages cross by name because their ids are local to a process,
// and only names given to AcceptMessage are delivered.
constexpr uint32_t kBroadcastHandle = 0xFFFF;
// The top bit marks a proxy handle: the first proxy is 0x80000001, and ProxyOf refuses values
// without the bit.
constexpr uint32_t kForeignTag = 0x80000000u;
// Keeps the index within 15 bits, so the highest proxy handle is 0x80007FFF.
constexpr size_t kMaxProxies = 0x7FFF;
// Real time a peer has to answer before it is skipped. A gone peer is seen at
// once (its socket refuses); this bounds only live ones, which on a busy
// machine may take a while to be scheduled.
constexpr int kReplyWaitMs = 1000;

// ---- wire helpers ----

void Put16(std::string* s, uint16_t v) {
  // Low byte first whatever the machine's byte order: 0x1234 goes out as 34 12. Reader::Get undoes
  // this.
  s->push_back(static_cast<char>(v & 0xFF));
  s->push_back(static_cast<char>(v >> 8));
}
void Put32(std::string* s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void Put64(std::string* s, uint64_t v) {
  for (int i = 0; i < 8; ++i) s->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A bounds-checked cursor over bytes it does not own. Failure sticks: once ok is false, Get
// returns 0 and consumes nothing, so a caller may read several fields and test ok once afterwards.
struct Reader {
  const uint8_t* p;
  size_t n;
  bool ok = true;
  // At most 8 bytes fit the result.
  uint64_t Get(int bytes) {
    if (!ok || n < static_cast<size_t>(bytes)) {
      ok = false;
      return 0;
    }
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    p += bytes;
    n -= static_cast<size_t>(bytes);
    return v;
  }
  // A 16-bit length and that many bytes; 0xFFFF means "none" when allowed.
  bool Text(std::string* out, bool* none, bool noneAllowed) {
    const uint16_t len = static_cast<uint16_t>(Get(2));
    if (!ok) return false;
    // Tested before the length limits, because no text bytes follow the marker.
    if (len == 0xFFFF && noneAllowed) {
      *none = true;
      out->clear();
      return true;
    }
    // The assignment both marks the reader as failed and returns false. Without the n test the
    // loop below would read past the datagram.
    if (len > kMaxName || n < len) return ok = false;
    for (size_t i = 0; i < len; ++i) {
      // Refuses control characters; bytes from 0x80 up pass, as p is unsigned.
      if (p[i] < 0x20 || p[i] == 0x7F) return ok = false;
    }
    if (none != nullptr) *none = false;
    out->assign(reinterpret_cast<const char*>(p), len);
    p += len;
    n -= len;
    return true;
  }
};

// An empty text and "none" differ on the wire: length 0 against 0xFFFF. The length field has 16
// bits, so a text must stay shorter than 0xFFFF bytes.
void PutText(std::string* s, const std::string& t, bool none) {
  if (none) {
    Put16(s, 0xFFFF);
    return;
  }
  Put16(s, static_cast<uint16_t>(t.size()));
  s->append(t);
}

// ---- serving ----

// Registered messages other processes may post here.
std::mutex g_acceptMu;
// Hold g_acceptMu for as long as the returned reference is used.
std::vector<ATOM>& AcceptedNames() {
  static auto* names = new std::vector<ATOM>();  // lives as long as the process
  return *names;
}
// Called on the serving thread while AcceptMessage may be appending on another, hence the lock.
bool Accepted(ATOM atom) {
  std::lock_guard lk(g_acceptMu);
  const auto& names = AcceptedNames();
  return std::find(names.begin(), names.end(), atom) != names.end();
}


// A top-level window of this process that the bus may reach.
WindowPtr ServedWindow(uint32_t handle) {
  WindowPtr w = Find(handle);
  if (!w || w->messageOnly || w->foreignPid.load() != 0) return nullptr;
  std::shared_lock lk(TreeLock());
  // Either kind of parent rules the window out, so a child window's handle is answered like one
  // that does not exist.
  if (w->parentRec || w->parent != 0) return nullptr;
  return w;
}

// Returns shared pointers rather than references into the list, so Serve can post to the windows
// after the tree lock is released.
std::vector<WindowPtr> ServedWindows() {
  std::vector<WindowPtr> out;
  std::shared_lock lk(TreeLock());
  for (const auto& [seq, w] : TopLevel()) {
    if (!w->messageOnly && w->alive.load() && w->foreignPid.load() == 0) out.push_back(w);
  }
  return out;
}

std::string Serve(const Request& r) {
  std::string reply;
  // The reply repeats the op with its high bit set, then the serial. ParseReply checks both to
  // pair it with the request.
  reply.push_back(static_cast<char>(r.op | 0x80));
  Put32(&reply, r.serial);
  switch (r.op) {
    case kFind: {
      const std::string cls = Lower(r.className.c_str());
      const std::string title = Lower(r.title.c_str());
      std::vector<Found> found;
      for (const WindowPtr& w : ServedWindows()) {
        // ParseReply rejects a longer list outright, so the search stops at the limit.
        if (found.size() >= kMaxFound) break;
        // Both sides are lowered, so class names and titles match without regard to case.
        if (!r.anyClass && Lower(w->cls->name.c_str()) != cls) continue;
        if (!r.anyTitle) {
          // The title is guarded by the window's own lock, held only for this one comparison.
          std::lock_guard wl(w->mu);
          if (Lower(w->text.c_str()) != title) continue;
        }
        found.push_back(Found{w->handle, w->tid});
      }
      Put32(&reply, static_cast<uint32_t>(found.size()));
      for (const Found& f : found) {
        Put32(&reply, f.handle);
        Put32(&reply, f.tid);
      }
      break;
    }
    case kPost:
    case kNotify: {
      // Only registered messages this process accepts from others cross, by
      // name: the ids are this process's own. A name it never registered is
      // not added (other processes cannot fill the atom table).
      const UINT msg = FindAtom(r.messageName.c_str()) >= 0xC000 ? FindAtom(r.messageName.c_str()) : 0;
      if (msg != 0 && !Accepted(static_cast<ATOM>(msg))) {
        Put32(&reply, ERROR_ACCESS_DENIED);
        break;
      }
      uint32_t error = 0;
      std::vector<WindowPtr> targets;
      // A broadcast that finds no windows leaves error at 0 and so reports success.
      if (r.handle == kBroadcastHandle) {
        targets = ServedWindows();
      } else if (WindowPtr w = ServedWindow(r.handle)) {
        targets.push_back(w);
      } else {
        error = ERROR_INVALID_WINDOW_HANDLE;
      }
      // Comes after the handle check, so an unknown message name wins over a bad handle in the
      // reply.
      if (msg == 0) error = ERROR_INVALID_PARAMETER;
      for (const WindowPtr& w : msg != 0 ? targets : std::vector<WindowPtr>()) {
        const BOOL ok = r.op == kPost ? PostMessageA(W(w->handle), msg, static_cast<WPARAM>(r.wParam),
                                                     static_cast<LPARAM>(r.lParam))
                                      : SendNotifyMessageA(W(w->handle), msg, static_cast<WPARAM>(r.wParam),
                                                           static_cast<LPARAM>(r.lParam));
        // A failure is reported only when there was a single target; among several windows it is
        // dropped and the rest still get the message.
        if (!ok && targets.size() == 1) error = GetLastError();
      }
      Put32(&reply, error);
      break;
    }
    case kAlive:
      // Uses the same test as posting, so "alive" means reachable over the bus, not merely
      // existing.
      Put32(&reply, ServedWindow(r.handle) ? 1u : 0u);
      break;
  }
  return reply;
}

std::string SocketPath(const std::string& dir, unsigned long pid) { return dir + "/" + std::to_string(pid); }

// Receives one datagram with the sender's credentials; false when nothing
// usable came. *sameUser tells whether the sender runs as this user.
ssize_t ReceiveChecked(int fd, uint8_t* buf, size_t size, sockaddr_un* from, socklen_t* fromLen, bool* sameUser,
                       pid_t* senderPid) {
  iovec iov {buf, size};
  // Aligned for cmsghdr because the CMSG macros read the headers in place.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  msghdr m {};
  m.msg_name = from;
  m.msg_namelen = from != nullptr ? *fromLen : 0;
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  // Does not block even if the datagram that woke poll is no longer there; the callers treat the
  // negative result as "poll again".
  ssize_t n = ::recvmsg(fd, &m, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  if (n < 0) return n;
  if (fromLen != nullptr) *fromLen = m.msg_namelen;
  *sameUser = false;
  // The kernel attaches the credentials because NewSocket turned SO_PASSCRED on. A datagram that
  // carries none leaves sameUser false and is dropped by the callers.
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
      ucred cred {};
      std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
      *sameUser = cred.uid == ::geteuid();
      if (senderPid != nullptr) *senderPid = cred.pid;
    }
  }
  if ((m.msg_flags & MSG_TRUNC) != 0) *sameUser = false;  // longer than any request: not ours
  return n;
}

// The option is set before the socket is handed out, so it is already on when the caller binds it
// and datagrams can arrive.
int NewSocket() {
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Created by Start and destroyed by Stop. ServeLoop works on copies of fd and wake, so both must
// stay open until the thread is joined; otherwise it could poll a number already reused for
// another file.
struct Server {
  int fd = -1;
  int wake = -1;
  std::string path;
  std::thread thread;
};
std::mutex g_serverMu;
Server* g_server = nullptr;  // under g_serverMu

void ServeLoop(int fd, int wake) {
  // One byte above the limit: a datagram just over it arrives whole and fails ParseRequest's size
  // test, and a longer one sets MSG_TRUNC.
  std::vector<uint8_t> buf(kMaxDatagram + 1);
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Checked before the request socket, so a stop takes effect even while requests keep coming;
    // those still queued get no answer.
    if (fds[1].revents != 0) break;
    if ((fds[0].revents & POLLIN) == 0) continue;
    sockaddr_un from {};
    socklen_t fromLen = sizeof from;
    bool sameUser = false;
    ssize_t n = ReceiveChecked(fd, buf.data(), buf.size(), &from, &fromLen, &sameUser, nullptr);
    if (n < 0) continue;
    if (!sameUser) {
      Log("desktop bus: request from another user dropped");
      continue;
    }
    std::string reply = ServeRequest(buf.data(), static_cast<size_t>(n));
    if (reply.empty()) Log("desktop bus: malformed request of %zd bytes dropped", n);
    // An address no longer than its family field means the sender bound no name, so there is
    // nowhere to reply. Exchange binds its socket for this reason.
    if (reply.empty() || fromLen <= sizeof(sa_family_t)) continue;
    ::sendto(fd, reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&from),
             fromLen);
  }
}

// ---- client side ----

std::atomic<uint32_t> g_serial{1};

// Real time: the reply wait does not follow a test's virtual clock.
uint64_t RealNs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

std::string DeskDir(bool create) {
  // Only Start asks for the directory to be created; clients just compose its path, and an empty
  // result means there is no root.
  if (create) return plat::objns::SubDir("desk");
  const std::string root = plat::objns::Root();
  return root.empty() ? std::string() : root + "/desk";
}

std::vector<unsigned long> Peers() {
  std::vector<unsigned long> out;
  const DWORD saved = GetLastError();  // looking finds nothing, it fails nothing
  const std::string dir = DeskDir(false);
  SetLastError(saved);
  if (dir.empty()) return out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  const unsigned long self = static_cast<unsigned long>(::getpid());
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    errno = 0;
    unsigned long pid = std::strtoul(e->d_name, &end, 10);
    // Takes only plain decimal ids other than our own: "12" passes, while ".", "012", "+5" and
    // "7x" do not. errno catches numbers too large for the type.
    if (e->d_name[0] < '1' || e->d_name[0] > '9' || *end != '\0' || errno != 0 || pid == self) continue;
    out.push_back(pid);
  }
  ::closedir(d);
  // readdir gives no useful order. Sorting makes BusFindWindow prefer the lowest process id when
  // several processes have a match.
  std::sort(out.begin(), out.end());
  return out;
}

// One request to one peer and its reply; false when the peer is gone or did
// not answer in time. A socket nobody serves any more is removed.
bool Exchange(unsigned long pid, const Request& r, std::vector<Found>* found, uint32_t* value) {
  const std::string dir = DeskDir(false);
  if (dir.empty()) return false;
  sockaddr_un to {};
  to.sun_family = AF_UNIX;
  const std::string path = SocketPath(dir, pid);
  // The terminating zero must fit too, as the copy below includes it.
  if (path.size() >= sizeof to.sun_path) return false;
  std::memcpy(to.sun_path, path.c_str(), path.size() + 1);
  int fd = NewSocket();
  if (fd < 0) return false;
  sockaddr_un self {};
  self.sun_family = AF_UNIX;  // an automatic address, for the reply
  // Passing only the length of the family field is what asks Linux to choose an address. Unbound,
  // the socket would have no name for ServeLoop to answer.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof(sa_family_t)) != 0) {
    ::close(fd);
    return false;
  }
  const std::string req = EncodeRequest(r);
  if (::sendto(fd, req.data(), req.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
    // Saved because the calls below may overwrite errno.
    const int e = errno;
    ::close(fd);
    // A refused send alone is not enough to remove the file. Signal 0 sends nothing and only
    // probes the process, and ESRCH says that none has this id; with EPERM it exists, so the file
    // stays.
    if ((e == ECONNREFUSED || e == ENOENT) && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
      ::unlink(path.c_str());  // its process is gone
    }
    return false;
  }
  // One fixed end time for the whole wait, so stray datagrams cannot prolong it.
  const uint64_t deadline = RealNs() + static_cast<uint64_t>(kReplyWaitMs) * 1000000ull;
  std::vector<uint8_t> buf(kMaxDatagram * 2);
  bool ok = false;
  for (;;) {
    const uint64_t now = RealNs();
    if (now >= deadline) break;
    pollfd p {fd, POLLIN, 0};
    // Rounded up by one: with 0.4 ms left the division gives 0, and poll would return at once
    // instead of waiting.
    int left = static_cast<int>((deadline - now) / 1000000ull) + 1;
    if (::poll(&p, 1, left) <= 0) {
      if (errno == EINTR) continue;
      break;
    }
    bool sameUser = false;
    pid_t sender = 0;
    ssize_t n = ReceiveChecked(fd, buf.data(), buf.size(), nullptr, nullptr, &sameUser, &sender);
    if (n < 0) continue;
    // Another process could send to this address as well, so the reply must come from the very
    // process that was asked. Anything else is skipped and the wait goes on.
    if (!sameUser || static_cast<unsigned long>(sender) != pid) continue;
    if (ParseReply(buf.data(), static_cast<size_t>(n), r.op, r.serial, found, value)) {
      ok = true;
      break;
    }
  }
  ::close(fd);
  return ok;
}

// Proxy handles of windows of other processes.
struct Proxy {
  unsigned long pid;
  uint32_t remote;  // the window's handle in its process, or its id on the display
  // 0 for a display window, whose thread is not known here.
  uint32_t tid;
  bool display = false;  // a window of another program on the desktop
};
std::mutex g_proxyMu;
// Entries are added or refreshed but not removed, so an index, and the handle made from it, keeps
// its meaning while the process runs.
std::vector<Proxy> g_proxies;  // index + 1 | kForeignTag is the handle

// Finding the same window again returns the same handle, so callers can compare handles. A bus
// window is matched by process and remote handle, a display window by id alone, and the ids are
// refreshed. Returns null when the table is full.
HWND ProxyFor(unsigned long pid, const Found& f, bool display = false) {
  std::lock_guard lk(g_proxyMu);
  for (size_t i = 0; i < g_proxies.size(); ++i) {
    Proxy& p = g_proxies[i];
    if (p.display == display && p.remote == f.handle && (display || p.pid == pid)) {
      p.pid = pid;
      p.tid = f.tid;
      return W(kForeignTag | static_cast<uint32_t>(i + 1));
    }
  }
  if (g_proxies.size() >= kMaxProxies) return nullptr;
  g_proxies.push_back(Proxy{pid, f.handle, f.tid, display});
  return W(kForeignTag | static_cast<uint32_t>(g_proxies.size()));
}

// Copies the entry out so callers can talk to a peer without holding g_proxyMu. For example
// 0x80000003 gives index 3, which is g_proxies[2]; index 0 is not used.
bool ProxyOf(HWND h, Proxy* out) {
  const uintptr_t v = reinterpret_cast<uintptr_t>(h);
  if (v > 0xFFFFFFFFu || (v & kForeignTag) == 0) return false;
  const size_t i = static_cast<size_t>(v & ~kForeignTag);
  std::lock_guard lk(g_proxyMu);
  if (i == 0 || i > g_proxies.size()) return false;
  *out = g_proxies[i - 1];
  return true;
}

bool RegisteredName(UINT msg, std::string* name) {
  // Registered messages occupy 0xC000 to 0xFFFF; system and WM_USER messages lie below and have no
  // name to send.
  if (msg < 0xC000 || msg > 0xFFFF) return false;
  return AtomName(static_cast<ATOM>(msg), name);
}

}  // namespace

// Writes *out only when the whole datagram is valid, so a failed parse leaves the caller's request
// as it was.
bool ParseRequest(const uint8_t* data, size_t size, Request* out) {
  if (data == nullptr || size > kMaxDatagram) return false;
  Reader rd {data, size};
  Request r;
  const uint8_t op = static_cast<uint8_t>(rd.Get(1));
  r.serial = static_cast<uint32_t>(rd.Get(4));
  if (!rd.ok) return false;
  switch (op) {
    case kFind:
      r.op = kFind;
      if (!rd.Text(&r.className, &r.anyClass, true) || !rd.Text(&r.title, &r.anyTitle, true)) return false;
      break;
    case kPost:
    case kNotify: {
      r.op = static_cast<Op>(op);
      r.handle = static_cast<uint32_t>(rd.Get(4));
      r.wParam = rd.Get(8);
      r.lParam = rd.Get(8);
      bool none = false;
      // Unlike a class or title, the message name may be neither absent nor empty.
      if (!rd.Text(&r.messageName, &none, false) || r.messageName.empty()) return false;
      break;
    }
    case kAlive:
      r.op = kAlive;
      r.handle = static_cast<uint32_t>(rd.Get(4));
      break;
    default:
      return false;
  }
  // The fields must use up the datagram exactly; a short one clears ok and an overlong one leaves
  // n above 0.
  if (!rd.ok || rd.n != 0) return false;
  *out = std::move(r);
  return true;
}

// The field order must stay in step with ParseRequest. A post with a five-letter message name
// takes 1 + 4 + 4 + 8 + 8 + 2 + 5 = 32 bytes.
std::string EncodeRequest(const Request& r) {
  std::string s;
  s.push_back(static_cast<char>(r.op));
  Put32(&s, r.serial);
  switch (r.op) {
    case kFind:
      PutText(&s, r.className, r.anyClass);
      PutText(&s, r.title, r.anyTitle);
      break;
    case kPost:
    case kNotify:
      Put32(&s, r.handle);
      Put64(&s, r.wParam);
      Put64(&s, r.lParam);
      PutText(&s, r.messageName, false);
      break;
    case kAlive:
      Put32(&s, r.handle);
      break;
  }
  return s;
}

// An empty result means a malformed request. It cannot be confused with an answer, since Serve
// writes at least the op and the serial.
std::string ServeRequest(const uint8_t* data, size_t size) {
  Request r;
  if (!ParseRequest(data, size, &r)) return {};
  return Serve(r);
}

bool ParseReply(const uint8_t* data, size_t size, Op op, uint32_t serial, std::vector<Found>* found,
                uint32_t* value) {
  if (data == nullptr) return false;
  Reader rd {data, size};
  if (rd.Get(1) != static_cast<uint64_t>(op | 0x80) || rd.Get(4) != serial || !rd.ok) return false;
  if (op == kFind) {
    const uint32_t count = static_cast<uint32_t>(rd.Get(4));
    // The count must agree with the bytes left, 8 for each window, so a count of 3 needs exactly
    // 24. This is checked before the list is built.
    if (!rd.ok || count > kMaxFound || rd.n != static_cast<size_t>(count) * 8) return false;
    std::vector<Found> list;
    for (uint32_t i = 0; i < count; ++i) {
      Found f;
      f.handle = static_cast<uint32_t>(rd.Get(4));
      f.tid = static_cast<uint32_t>(rd.Get(4));
      list.push_back(f);
    }
    if (found != nullptr) *found = std::move(list);
    return rd.ok;
  }
  // For the other ops the value is an error code, or for kAlive 1 or 0.
  const uint32_t v = static_cast<uint32_t>(rd.Get(4));
  if (!rd.ok || rd.n != 0) return false;
  if (value != nullptr) *value = v;
  return true;
}

// Returns the message's id in this process, or 0 if registering fails. Repeated calls add the name
// once. Until this has run, Serve refuses posts of that message from other processes.
UINT AcceptMessage(const char* name) {
  const UINT msg = RegisterWindowMessageA(name);
  if (msg == 0) return 0;
  std::lock_guard lk(g_acceptMu);
  auto& names = AcceptedNames();
  if (std::find(names.begin(), names.end(), static_cast<ATOM>(msg)) == names.end()) {
    names.push_back(static_cast<ATOM>(msg));
  }
  return msg;
}

// Calling it again while serving does nothing and succeeds. After a failure g_server is still
// null, so a later call can try again.
bool Start() {
  std::lock_guard lk(g_serverMu);
  if (g_server != nullptr) return true;
  const std::string dir = DeskDir(true);
  if (dir.empty()) return false;
  auto* s = new Server();
  s->path = SocketPath(dir, static_cast<unsigned long>(::getpid()));
  sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  if (s->path.size() >= sizeof addr.sun_path) {
    Log("desktop bus: cannot serve at %s (path longer than a socket address holds)", s->path.c_str());
    delete s;
    return false;
  }
  std::memcpy(addr.sun_path, s->path.c_str(), s->path.size() + 1);
  s->fd = NewSocket();
  s->wake = ::eventfd(0, EFD_CLOEXEC);
  ::unlink(s->path.c_str());  // a socket left by an earlier process with this id
  // bind fails on a path that already exists, so the unlink has to come first.
  if (s->fd < 0 || s->wake < 0 || ::bind(s->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    Log("desktop bus: cannot serve at %s (errno %d)", s->path.c_str(), errno);
    if (s->fd >= 0) ::close(s->fd);
    if (s->wake >= 0) ::close(s->wake);
    delete s;
    return false;
  }
  s->thread = std::thread(ServeLoop, s->fd, s->wake);
  g_server = s;
  return true;
}

// Takes the server out under the lock but joins outside it, so Serving and Start are not held up
// meanwhile. The path goes first, so new clients fail at once rather than wait for a reply.
void Stop() {
  Server* s = nullptr;
  {
    std::lock_guard lk(g_serverMu);
    s = g_server;
    g_server = nullptr;
  }
  if (s == nullptr) return;
  ::unlink(s->path.c_str());
  uint64_t one = 1;
  (void)!::write(s->wake, &one, sizeof one);
  if (s->thread.joinable()) s->thread.join();
  ::close(s->fd);
  ::close(s->wake);
  delete s;
}

bool Serving() {
  std::lock_guard lk(g_serverMu);
  return g_server != nullptr;
}

}  // namespace plat::bus

namespace plat::user::detail {

// Only looks in the proxy table; the window itself may be gone, which BusIsWindow finds out.
bool BusIsForeign(HWND h) {
  plat::bus::Proxy p;
  return plat::bus::ProxyOf(h, &p);
}

HWND BusFindWindow(const char* className, const char* title) {
  using namespace plat::bus;
  if (className != nullptr && IsIntAtom(className)) return nullptr;  // atoms are local
  // The peer's Reader::Text would refuse a longer name as malformed, so it is not sent.
  if ((className != nullptr && std::strlen(className) > kMaxName) || (title != nullptr && std::strlen(title) > kMaxName)) {
    return nullptr;
  }
  Request r;
  r.op = kFind;
  // Null means "any", while an empty string is a real text that must match.
  r.anyClass = className == nullptr;
  r.anyTitle = title == nullptr;
  if (className != nullptr) r.className = className;
  if (title != nullptr) r.title = title;
  for (unsigned long pid : Peers()) {
    r.serial = g_serial.fetch_add(1);
    std::vector<Found> found;
    // The first window of the first peer that has one wins. A peer that is alive but silent holds
    // the search up for kReplyWaitMs.
    if (Exchange(pid, r, &found, nullptr) && !found.empty()) return ProxyFor(pid, found.front());
  }
  // Then the top-level windows of other programs on the desktop.
  const plat::display::OtherWindow other = plat::display::Current().FindOtherWindow(className, title);
  // An id of 0 means nothing was found, and a proxy has only 32 bits for the id.
  if (other.id == 0 || other.id > 0xFFFFFFFFu) return nullptr;
  Found f;
  f.handle = static_cast<uint32_t>(other.id);
  f.tid = 0;
  return ProxyFor(other.pid, f, true);
}

BOOL BusPost(HWND h, UINT msg, WPARAM wParam, LPARAM lParam, bool notify) {
  using namespace plat::bus;
  Proxy p;
  if (!ProxyOf(h, &p)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  if (p.display) {
    // Other programs' windows take no messages from here.
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  Request r;
  // The id is turned into its name here and back into the peer's own id in Serve.
  if (!RegisteredName(msg, &r.messageName)) {
    Log("desktop bus: message %04X to a window of process %lu refused (not registered)", msg, p.pid);
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  r.op = notify ? kNotify : kPost;
  r.serial = g_serial.fetch_add(1);
  r.handle = p.remote;
  r.wParam = static_cast<uint64_t>(wParam);
  r.lParam = static_cast<uint64_t>(lParam);
  uint32_t error = 0;
  // A peer that is gone and one that did not answer look the same here; both are reported as a bad
  // handle.
  if (!Exchange(p.pid, r, nullptr, &error)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  // The peer's error becomes this thread's last error, as if the post had been local.
  if (error != 0) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

// Peers are asked one after another and their errors ignored, so one refusal does not stop the
// rest. A message without a registered name is skipped silently.
void BusBroadcast(UINT msg, WPARAM wParam, LPARAM lParam) {
  using namespace plat::bus;
  Request r;
  if (!RegisteredName(msg, &r.messageName)) return;
  r.op = kPost;
  r.handle = kBroadcastHandle;
  r.wParam = static_cast<uint64_t>(wParam);
  r.lParam = static_cast<uint64_t>(lParam);
  for (unsigned long pid : Peers()) {
    r.serial = g_serial.fetch_add(1);
    uint32_t error = 0;
    Exchange(pid, r, nullptr, &error);
  }
}

bool BusIsWindow(HWND h) {
  using namespace plat::bus;
  Proxy p;
  if (!ProxyOf(h, &p)) return false;
  // Such a window belongs to a program found through the display, not the bus, so the display is
  // asked instead.
  if (p.display) return plat::display::Current().OtherWindowExists(p.remote);
  Request r;
  r.op = kAlive;
  r.serial = g_serial.fetch_add(1);
  r.handle = p.remote;
  uint32_t alive = 0;
  // No answer counts as no window.
  return Exchange(p.pid, r, nullptr, &alive) && alive == 1;
}

// Answers from what ProxyFor recorded, without asking the peer; tid is 0 for display windows.
bool BusWindowIds(HWND h, DWORD* tid, DWORD* pid) {
  plat::bus::Proxy p;
  if (!plat::bus::ProxyOf(h, &p)) return false;
  *tid = p.tid;
  *pid = static_cast<DWORD>(p.pid);
  return true;
}

}  // namespace plat::user::detail
