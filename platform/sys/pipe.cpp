// Named pipes over SOCK_SEQPACKET Unix sockets. Each message travels as one
// packet with a one-byte frame mark in front, so an empty message is told
// apart from a closed peer. A server that takes a client answers a one-byte
// accept mark; a client that gets no mark in time counts the pipe busy.
#include <plat/pipe.h>
#include <plat/thread.h>

#include "platform/base/kernel_internal.h"
#include "platform/sys/objns_internal.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// A server name has one Listener per process, shared by its pipe instances and found through a
// table of weak references. CreateNamedPipeA makes or joins the listener, and ConnectNamedPipe
// accepts a client and sends the accept mark. OpenClient connects, then waits for that mark before
// it returns a handle. From then on both ends use the same Write and Read, one packet per message.
// A Listener lives as long as the last server end that refers to it, and its lock file shows other
// processes that the name is served.
constexpr char kAcceptMark = 'A';
constexpr char kFrameMark = 'M';
constexpr int kHandshakeMs = 250;  // how long a client waits for an accepting instance

// One served name in this process: the listening socket, the lock file its
// shared flock lives on and the instance count.
struct Listener {
  std::string name;
  std::string socketPath;
  std::string lockPath;
  int listenFd = -1;
  int lockFd = -1;
  // Identifies the socket file this listener bound; it stays 0 when stat failed, and the file is
  // then left in place.
  ino_t inode = 0;
  DWORD maxInstances = 1;
  // Changed only under g_listenersLock, like the table itself.
  DWORD instances = 0;
  ~Listener() {
    if (listenFd >= 0) {
      struct stat st {};
      // The path may by now belong to another socket, so it is removed only while it still has the
      // recorded inode. The lock is closed last, which keeps the name held until the file is gone.
      if (::stat(socketPath.c_str(), &st) == 0 && st.st_ino == inode) ::unlink(socketPath.c_str());
      ::close(listenFd);
    }
    if (lockFd >= 0) ::close(lockFd);
  }
};

std::mutex g_listenersLock;
// Weak references let a listener end with its last pipe. An expired entry stays until the name is
// created again and replaces it.
std::map<std::string, std::weak_ptr<Listener>>& Listeners() {
  static auto* map = new std::map<std::string, std::weak_ptr<Listener>>();
  return *map;
}

class PipeObject : public plat::KernelObject {
 public:
  PipeObject() : plat::KernelObject(plat::KernelType::Pipe) {}
  ~PipeObject() override {
    if (fd >= 0) ::close(fd);
    if (listener) {
      // Only the count is changed under the lock. The listener reference itself is dropped after
      // this body, so a Listener destructor does not run inside the lock.
      std::lock_guard<std::mutex> g(g_listenersLock);
      listener->instances--;
    }
  }
  std::shared_ptr<Listener> listener;  // server ends only
  int fd = -1;                         // the connection
  // Guards fd and rest. It is not held across accept, send or recv, which can block for long.
  std::mutex lock;
  std::vector<char> rest;  // unread part of a message longer than the last read buffer
};

// On null the callers return FALSE without setting an error of their own.
std::shared_ptr<PipeObject> Lookup(HANDLE h) {
  return plat::LookupHandleAs<PipeObject>(h, plat::KernelType::Pipe);
}

// "\\.\pipe\name" -> "name"; null when the path is not a pipe path.
const char* PipeNamePart(const char* path) {
  if (path == nullptr) return nullptr;
  auto slash = [](char c) { return c == '\\' || c == '/'; };
  // The tests run left to right and stop at the first mismatch, so a short string is not read past
  // its end. Only the local form with "." is accepted.
  if (!(slash(path[0]) && slash(path[1]) && path[2] == '.' && slash(path[3]))) return nullptr;
  if (::strncasecmp(path + 4, "pipe", 4) != 0 || !slash(path[8])) return nullptr;
  // May point at an empty string, as for "\\.\pipe\", so callers that need a name test for it.
  return path + 9;
}

bool SocketPaths(const char* name, std::string* sock, std::string* lock) {
  std::string dir = plat::objns::SubDir("pipe");
  if (dir.empty()) return false;
  // Socket addresses are short: "/run/user/1000/qorhs/pipe/" has 26 bytes, so with at most 48 for
  // the name it stays within the 108 of Linux.
  std::string enc = plat::objns::EncodeName(name, 48);
  *sock = dir + "/" + enc;
  *lock = dir + "/" + enc + ".lock";
  // Equal length is refused as well, because Address copies the closing zero too.
  if (sock->size() >= sizeof(sockaddr_un{}.sun_path)) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  return true;
}

sockaddr_un Address(const std::string& path) {
  sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  // Relies on SocketPaths having checked the length.
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// The kernel supplies these credentials, so the peer cannot choose them. Both ends use the check,
// and a failed query counts as a different user.
bool PeerIsSameUser(int fd) {
  ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

void RaiseBuffers(int fd, DWORD size) {
  // A packet must fit the send buffer whole, mark included: 4096 gives 32832 and 100000 gives
  // 100064.
  int bytes = static_cast<int>(size < 32768 ? 32768 : size) + 64;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

// Opens (and binds) the listener of a name not yet served in this process.
std::shared_ptr<Listener> MakeListener(const char* name, DWORD maxInstances, DWORD bufferSize) {
  auto l = std::make_shared<Listener>();
  l->name = name;
  if (!SocketPaths(name, &l->socketPath, &l->lockPath)) return nullptr;
  std::string dir = l->socketPath.substr(0, l->socketPath.rfind('/'));
  // Covers everything from opening the lock file to the downgrade, so two processes starting the
  // same name cannot remove each other's socket.
  plat::objns::Guard guard(dir);
  l->lockFd = ::open(l->lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (l->lockFd < 0) {
    SetLastError(plat::WinErrorFromErrno(errno));
    return nullptr;
  }
  // A live server holds a shared lock, which makes this fail at once. Success means any socket
  // file left at the path has no owner, and bind would fail if it stayed.
  if (::flock(l->lockFd, LOCK_EX | LOCK_NB) != 0) {
    SetLastError(ERROR_PIPE_BUSY);  // served by another live process
    return nullptr;
  }
  ::unlink(l->socketPath.c_str());  // leftover of a dead server
  l->listenFd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (l->listenFd < 0) {
    SetLastError(plat::WinErrorFromErrno(errno));
    return nullptr;
  }
  RaiseBuffers(l->listenFd, bufferSize);
  sockaddr_un addr = Address(l->socketPath);
  if (::bind(l->listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(l->listenFd, 16) != 0) {
    SetLastError(plat::WinErrorFromErrno(errno));
    ::close(l->listenFd);
    // Keeps the destructor from closing the descriptor a second time.
    l->listenFd = -1;
    return nullptr;
  }
  ::chmod(l->socketPath.c_str(), 0600);
  struct stat st {};
  if (::stat(l->socketPath.c_str(), &st) == 0) l->inode = st.st_ino;
  ::flock(l->lockFd, LOCK_SH);  // downgrade: others see the name held
  // Both 0 and values from PIPE_UNLIMITED_INSTANCES up mean no practical limit.
  l->maxInstances = maxInstances == 0 || maxInstances >= PIPE_UNLIMITED_INSTANCES ? 0xFFFFFFFFu : maxInstances;
  return l;
}

bool WaitReadable(int fd, int ms) {
  pollfd p {fd, POLLIN, 0};
  for (;;) {
    int r = ::poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    // A closed peer also counts as readable; the recv that follows then gets nothing. After a
    // signal the wait starts again with the full time.
    return r > 0;
  }
}

// One connect attempt: 0 and *fd on success, else the error number.
DWORD TryConnect(const char* name, int* out) {
  // Gives the error as its result, and OpenClient turns that into the last error.
  std::string sock, lock;
  if (name == nullptr || name[0] == '\0') return ERROR_FILE_NOT_FOUND;
  if (!SocketPaths(name, &sock, &lock)) return GetLastError();
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return plat::WinErrorFromErrno(errno);
  sockaddr_un addr = Address(sock);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first, because close may change errno.
    int e = errno;
    ::close(fd);
    if (e == ENOENT) return ERROR_FILE_NOT_FOUND;
    if (e == ECONNREFUSED) {
      // A socket file without a listener: busy only while its server lives.
      return plat::objns::IsHeld(lock) ? ERROR_PIPE_BUSY : ERROR_FILE_NOT_FOUND;
    }
    if (e == EAGAIN) return ERROR_PIPE_BUSY;
    return plat::WinErrorFromErrno(e);
  }
  if (!PeerIsSameUser(fd)) {
    ::close(fd);
    return ERROR_ACCESS_DENIED;
  }
  char mark = 0;
  // connect succeeds as soon as the request is queued, even with no instance waiting, so only the
  // mark proves that a server took it. On a time-out the socket is closed, and a server accepting
  // it later fails to send and moves on.
  if (!WaitReadable(fd, kHandshakeMs) || ::recv(fd, &mark, 1, 0) != 1 || mark != kAcceptMark) {
    ::close(fd);
    return ERROR_PIPE_BUSY;
  }
  *out = fd;
  return 0;
}

}  // namespace

HANDLE CreateNamedPipeA(LPCSTR name, DWORD openMode, DWORD pipeMode, DWORD maxInstances, DWORD outBufferSize,
                        DWORD inBufferSize, DWORD defaultTimeOut, SECURITY_ATTRIBUTES* sa) {
  (void)openMode;
  (void)pipeMode;
  (void)defaultTimeOut;
  (void)sa;
  const char* part = PipeNamePart(name);
  if (part == nullptr || part[0] == '\0') {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  std::shared_ptr<Listener> listener;
  {
    // Held over both lookup and creation, so two threads cannot each make a listener for one name.
    std::lock_guard<std::mutex> g(g_listenersLock);
    auto it = Listeners().find(part);
    if (it != Listeners().end()) listener = it->second.lock();
    if (listener) {
      // The limit is the one given when the listener was made; the maxInstances of later calls is
      // not looked at.
      if (listener->instances >= listener->maxInstances) {
        SetLastError(ERROR_PIPE_BUSY);
        return INVALID_HANDLE_VALUE;
      }
    } else {
      listener = MakeListener(part, maxInstances, outBufferSize > inBufferSize ? outBufferSize : inBufferSize);
      if (!listener) return INVALID_HANDLE_VALUE;
      Listeners()[part] = listener;
    }
    // Balanced by the PipeObject destructor, so closing the handle frees the place.
    listener->instances++;
  }
  // Starts without a connection; ConnectNamedPipe fills in fd.
  auto obj = std::make_shared<PipeObject>();
  obj->listener = listener;
  return plat::InsertHandle(obj);
}

BOOL ConnectNamedPipe(HANDLE pipe, OVERLAPPED* overlapped) {
  auto obj = Lookup(pipe);
  if (!obj) return FALSE;
  // Only blocking calls on a server end are supported.
  if (overlapped != nullptr || !obj->listener) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  {
    std::lock_guard<std::mutex> g(obj->lock);
    // One client at a time: DisconnectNamedPipe has to come before the next connect.
    if (obj->fd >= 0) {
      SetLastError(ERROR_PIPE_CONNECTED);
      return FALSE;
    }
  }
  // All instances accept from the same socket, so a waiting client goes to whichever gets it
  // first. Clients that fail a check are dropped and the wait goes on.
  for (;;) {
    int fd = ::accept4(obj->listener->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      SetLastError(plat::WinErrorFromErrno(errno));
      return FALSE;
    }
    if (!PeerIsSameUser(fd)) {  // another user's process: refused
      ::close(fd);
      continue;
    }
    // MSG_NOSIGNAL turns a vanished client into an error return instead of a SIGPIPE that would
    // end the process.
    if (::send(fd, &kAcceptMark, 1, MSG_NOSIGNAL) != 1) {  // the client gave up already
      ::close(fd);
      continue;
    }
    std::lock_guard<std::mutex> g(obj->lock);
    obj->fd = fd;
    // The unread remainder belongs to the previous client.
    obj->rest.clear();
    return TRUE;
  }
}

BOOL DisconnectNamedPipe(HANDLE pipe) {
  auto obj = Lookup(pipe);
  if (!obj) return FALSE;
  if (!obj->listener) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> g(obj->lock);
  // shutdown also wakes a thread blocked in recv on this connection, which close alone would not
  // do. With no client this still succeeds.
  if (obj->fd >= 0) {
    ::shutdown(obj->fd, SHUT_RDWR);
    ::close(obj->fd);
    obj->fd = -1;
  }
  obj->rest.clear();
  return TRUE;
}

BOOL WaitNamedPipeA(LPCSTR name, DWORD timeOut) {
  const char* part = PipeNamePart(name);
  std::string sock, lock;
  if (part == nullptr || part[0] == '\0' || !SocketPaths(part, &sock, &lock)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  struct stat st {};
  // Both are needed: the socket file can outlast a dead server, but its lock cannot.
  if (::stat(sock.c_str(), &st) != 0 || !plat::objns::IsHeld(lock)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  // The server lives; whether an instance is free shows only on connect, so
  // give it a short moment (at most the time-out) and let the caller try.
  DWORD step = timeOut == NMPWAIT_USE_DEFAULT_WAIT || timeOut > 10 ? 10 : timeOut;
  // A time-out of 5000 sleeps 10 ms, one of 3 sleeps 3 ms.
  if (step > 0) Sleep(step);
  return TRUE;
}

// Changes nothing. It accepts message read mode, the only mode Read offers, and refuses requests
// for anything else.
BOOL SetNamedPipeHandleState(HANDLE pipe, LPDWORD mode, LPDWORD maxCollectionCount, LPDWORD collectDataTimeout) {
  auto obj = Lookup(pipe);
  if (!obj) return FALSE;
  if (maxCollectionCount != nullptr || collectDataTimeout != nullptr ||
      (mode != nullptr && (*mode & PIPE_READMODE_MESSAGE) == 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}

namespace plat::pipe {

bool IsPipePath(const char* path) { return PipeNamePart(path) != nullptr; }

HANDLE OpenClient(const char* path, DWORD access) {
  (void)access;
  const char* part = PipeNamePart(path);
  if (part == nullptr) {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  int fd = -1;
  DWORD err = TryConnect(part, &fd);
  if (err != 0) {
    SetLastError(err);
    return INVALID_HANDLE_VALUE;
  }
  RaiseBuffers(fd, 32768);
  auto obj = std::make_shared<PipeObject>();
  // Leaving listener empty is what marks this as a client end.
  obj->fd = fd;
  return InsertHandle(obj);
}

BOOL Write(HANDLE pipe, const void* buffer, DWORD size, DWORD* written) {
  if (written != nullptr) *written = 0;
  auto obj = Lookup(pipe);
  if (!obj) return FALSE;
  // Mark and data go out in one send, since two sends would make two packets. The size is widened
  // before adding 1, so the largest DWORD does not wrap to 0.
  std::vector<char> packet(static_cast<size_t>(size) + 1);
  packet[0] = kFrameMark;
  if (size > 0) std::memcpy(packet.data() + 1, buffer, size);
  int fd;
  {
    std::lock_guard<std::mutex> g(obj->lock);
    // Copied so that the lock is free while send waits for room.
    fd = obj->fd;
  }
  if (fd < 0) {
    SetLastError(ERROR_PIPE_NOT_CONNECTED);
    return FALSE;
  }
  ssize_t n;
  do {
    n = ::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    // EMSGSIZE means the packet does not fit the send buffer; other failures are reported as a
    // pipe that is closing.
    SetLastError(errno == EMSGSIZE ? ERROR_NOT_ENOUGH_MEMORY : ERROR_NO_DATA);
    return FALSE;
  }
  // Counts the data without the mark: 5 bytes go out as 6 and are reported as 5.
  if (written != nullptr) *written = size;
  return TRUE;
}

BOOL Read(HANDLE pipe, void* buffer, DWORD size, DWORD* read) {
  if (read != nullptr) *read = 0;
  auto obj = Lookup(pipe);
  if (!obj) return FALSE;
  std::vector<char> message;
  {
    std::lock_guard<std::mutex> g(obj->lock);
    // What is left of an earlier message comes before any new packet. The swap also empties rest.
    if (!obj->rest.empty()) message.swap(obj->rest);
  }
  if (message.empty()) {
    int fd;
    {
      std::lock_guard<std::mutex> g(obj->lock);
      fd = obj->fd;
    }
    if (fd < 0) {
      // A server end without a client can still get one, while a client end cannot be connected
      // again.
      SetLastError(obj->listener ? ERROR_PIPE_NOT_CONNECTED : ERROR_BROKEN_PIPE);
      return FALSE;
    }
    ssize_t len;
    do {
      // Peeking with MSG_TRUNC gives the packet's full length and leaves it queued, so the buffer
      // below can be sized to fit.
      len = ::recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC);
    } while (len < 0 && errno == EINTR);
    // Write sends at least the mark, so a length of 0 means the peer has closed.
    if (len <= 0) {
      SetLastError(ERROR_BROKEN_PIPE);
      return FALSE;
    }
    std::vector<char> packet(static_cast<size_t>(len));
    ssize_t got;
    do {
      got = ::recv(fd, packet.data(), packet.size(), 0);
    } while (got < 0 && errno == EINTR);
    if (got <= 0 || packet[0] != kFrameMark) {
      SetLastError(ERROR_BROKEN_PIPE);
      return FALSE;
    }
    message.assign(packet.begin() + 1, packet.begin() + got);
    // Success with a read count of 0, unlike the broken-pipe error for a closed peer.
    if (message.empty()) return TRUE;  // an empty message
  }
  DWORD n = message.size() < size ? static_cast<DWORD>(message.size()) : size;
  if (n > 0) std::memcpy(buffer, message.data(), n);
  if (read != nullptr) *read = n;
  if (n < message.size()) {
    std::lock_guard<std::mutex> g(obj->lock);
    // A 10-byte message read with a 4-byte buffer gives 4 and ERROR_MORE_DATA, then 4 again the
    // same way, then the last 2 with TRUE.
    obj->rest.assign(message.begin() + n, message.end());
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  return TRUE;
}

bool IsPipeHandle(HANDLE h) {
  // The lookup may change the last error, and a mere question about the handle type should not
  // disturb it.
  DWORD saved = GetLastError();
  bool is = static_cast<bool>(plat::LookupHandleAs<PipeObject>(h, plat::KernelType::Pipe));
  SetLastError(saved);
  return is;
}

}  // namespace plat::pipe
