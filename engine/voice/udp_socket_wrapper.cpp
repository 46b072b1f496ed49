/*
 * Sends and receives UDP datagrams with overlapped I/O on a socket registered with the shared
 * manager, and marks outgoing traffic through Windows Traffic Control or socket QoS. Posted
 * operations carry a pooled context; completions taken from the port come back through
 * IOCompleted, which hands received data to the callback and posts the receive again.
 * outstandingCalls_ counts operations under way, and CloseBlocking uses it to delay deletion until
 * they are finished. After construction, calls on socket_ hold the shared side of
 * ptrSocketRWLock_, while closing takes the exclusive side. A socket begins with CreateSocket and
 * ends with CloseBlocking, which deletes it.
 */
#include "engine/voice/udp_socket_wrapper.h"

#include <plat/errors.h>
#include <plat/thread.h>

#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "engine/voice/rw_lock.h"
#include "engine/voice/trace.h"
#include "engine/voice/udp_socket_manager.h"

namespace vox {
namespace {

// Shared by all sockets and kept outside them: the completion that makes a socket deletable still
// has to release this lock, by which time the closing thread may be about to delete the socket.
std::mutex g_accountingLock;
std::condition_variable g_accountingDone;

// A failed Winsock start stays in g_wsaResult, so later CreateSocket calls fail as well without
// trying again.
std::once_flag g_wsaOnce;
int g_wsaResult = 0;

TrafficControlWindows* g_gtc = nullptr;
int32_t g_gtcRefs = 0;

void NoNotify() {}

constexpr ULONG kUnspecified = QOS_NOT_SPECIFIED;

// Starting point for a new flow description, whose fields are then replaced as far as the request
// says.
FLOWSPEC UnspecifiedFlowspec() {
  FLOWSPEC f;
  f.TokenRate = f.TokenBucketSize = f.PeakBandwidth = f.Latency = f.DelayVariation = kUnspecified;
  f.ServiceType = SERVICETYPE_BESTEFFORT;
  f.MaxSduSize = f.MinimumPolicedSize = kUnspecified;
  return f;
}

}  // namespace

// Returns a socket already registered with the manager, or null. Registration happens inside
// SetCallback, so an invalid socket handle also shows up there as a failure. The caller ends the
// socket with CloseBlocking rather than delete, because the destructor waits for a flag that
// closing sets.
UdpSocketWrapper* UdpSocketWrapper::CreateSocket(int32_t id, UdpSocketManager* mgr, void* obj, CallbackObj cb,
                                                 bool ipV6Enable, bool disableGQOS) {
  Trace::Write(kTraceMemory, kTraceTransport, id, "UdpSocketWrapper::CreateSocket");
  std::call_once(g_wsaOnce, [] {
    WSADATA d;
    g_wsaResult = ws::WSAStartup(0x0202, &d);
  });
  if (g_wsaResult != 0) {
    Trace::Write(kTraceError, kTraceTransport, id,
                 "UdpSocketWrapper::CreateSocket failed to initialize sockets WSAStartup error:%d", g_wsaResult);
    return nullptr;
  }
  auto* s = new UdpSocket2Windows(id, mgr, ipV6Enable, disableGQOS);
  if (!s->SetCallback(obj, cb)) {
    Trace::Write(kTraceError, kTraceTransport, id, "UdpSocketWrapper::CreateSocket failed to ser callback");
    // Nothing has been posted yet, so this does not wait; it closes the handle and deletes the
    // object.
    s->CloseBlocking();
    return nullptr;
  }
  return s;
}

// Counted without a lock of its own: obtained and released only under the
// transport's main lock.
TrafficControlWindows* TrafficControlWindows::GetInstance(int32_t id) {
  // Hands out one shared object and adds a reference, so each successful call needs its own
  // Release. The id of a later caller is used for the trace alone.
  if (g_gtc) {
    Trace::Write(kTraceDebug, kTraceTransport, id, "TrafficControlWindows - Returning already created object");
    ++g_gtcRefs;
    return g_gtc;
  }
  Trace::Write(kTraceMemory, kTraceTransport, id, "TrafficControlWindows - Creating new object");
  auto* tc = new (std::nothrow) TrafficControlWindows(id);
  if (!tc) {
    Trace::Write(kTraceError, kTraceTransport, id, "TrafficControlWindows - Error allocating memory");
    return nullptr;
  }
  g_gtc = tc;
  g_gtcRefs = 1;
  return tc;
}

// The leading :: selects the system function. Without it, this wrapper and the ones below would
// call themselves.
ULONG TrafficControlWindows::TcRegisterClient(ULONG version, HANDLE context, const TCI_CLIENT_FUNC_LIST* handlers,
                                              HANDLE* client) {
  return ::TcRegisterClient(version, context, handlers, client);
}
ULONG TrafficControlWindows::TcDeregisterClient(HANDLE client) { return ::TcDeregisterClient(client); }
ULONG TrafficControlWindows::TcEnumerateInterfaces(HANDLE client, ULONG* size, TC_IFC_DESCRIPTOR* buffer) {
  return ::TcEnumerateInterfaces(client, size, buffer);
}
ULONG TrafficControlWindows::TcOpenInterfaceW(const WCHAR* name, HANDLE client, HANDLE context, HANDLE* ifc) {
  return ::TcOpenInterfaceW(name, client, context, ifc);
}
ULONG TrafficControlWindows::TcCloseInterface(HANDLE ifc) { return ::TcCloseInterface(ifc); }
ULONG TrafficControlWindows::TcAddFlow(HANDLE ifc, HANDLE context, ULONG flags, TC_GEN_FLOW* flow,
                                       HANDLE* flowHandle) {
  return ::TcAddFlow(ifc, context, flags, flow, flowHandle);
}
ULONG TrafficControlWindows::TcDeleteFlow(HANDLE flow) { return ::TcDeleteFlow(flow); }
ULONG TrafficControlWindows::TcAddFilter(HANDLE flow, TC_GEN_FILTER* filter, HANDLE* filterHandle) {
  return ::TcAddFilter(flow, filter, filterHandle);
}
ULONG TrafficControlWindows::TcDeleteFilter(HANDLE filter) { return ::TcDeleteFilter(filter); }

// Expects the pointer that GetInstance returned. The last release deletes the object and clears
// g_gtc, so the next GetInstance builds a new one.
void TrafficControlWindows::Release(TrafficControlWindows* gtc) {
  if (g_gtcRefs == 0) {
    Trace::Write(kTraceDebug, kTraceTransport, -1, "TrafficControlWindows - Cannot release, refCounter is 0");
    return;
  }
  if (!gtc) {
    Trace::Write(kTraceDebug, kTraceTransport, -1, "TrafficControlWindows - Not releasing, gtc is NULL");
    return;
  }
  Trace::Write(kTraceDebug, kTraceTransport, gtc->id_, "TrafficControlWindows - Releasing object");
  if (--g_gtcRefs == 0) {
    Trace::Write(kTraceMemory, kTraceTransport, gtc->id_, "TrafficControlWindows - Deleting object");
    delete gtc;
    g_gtc = nullptr;
  }
}

// Tries first for a UDP provider that supports QoS in the chosen address family, then falls back
// to a plain socket with qos_ false, which makes SetQos refuse. If both attempts fail, socket_
// stays invalid and registration with the manager is refused.
UdpSocket2Windows::UdpSocket2Windows(int32_t id, UdpSocketManager* mgr, bool ipV6Enable, bool disableGQOS)
    : id_(id),
      ptrCbRWLock_(RWLock::Create()),
      iProtocol_(ipV6Enable ? AF_INET6 : AF_INET),
      mgr_(static_cast<UdpSocket2ManagerWindows*>(mgr)),
      ptrSocketRWLock_(RWLock::Create()) {
  Trace::Write(kTraceMemory, kTraceTransport, id_, "UdpSocket2Windows::UdpSocket2Windows()");
  bool found = false;
  if (!disableGQOS) {
    // The first call has no buffer and just asks for the size needed; the length is then capped to
    // the array of 16 entries.
    DWORD len = 0;
    ws::WSAEnumProtocolsA(nullptr, nullptr, &len);
    WSAPROTOCOL_INFOA infos[16];
    if (len > sizeof infos) len = sizeof infos;
    int n = ws::WSAEnumProtocolsA(nullptr, infos, &len);
    // A result of -1 from the enumeration skips the loop, which leads to the plain socket below.
    for (int i = 0; i < n && !found; ++i) {
      const WSAPROTOCOL_INFOA& p = infos[i];
      if (p.iAddressFamily == iProtocol_ && p.iProtocol == IPPROTO_UDP && (p.dwServiceFlags1 & XP1_QOS_SUPPORTED)) {
        found = true;
        socket_ = ws::WSASocketA(iProtocol_, SOCK_DGRAM, IPPROTO_UDP, &infos[i], 0, WSA_FLAG_OVERLAPPED);
      }
    }
  }
  // Reached without a socket in three cases: QoS was disabled, no provider matched, or creating
  // the QoS socket failed. found tells the last case apart in the trace.
  if (socket_ == INVALID_SOCKET) {
    qos_ = false;
    Trace::Write(kTraceError, kTraceTransport, id_,
                 found ? "UdpSocket2Windows::UdpSocket2Windows(), SOCKET_ERROR_NO_QOS"
                       : "UdpSocket2Windows::UdpSocket2Windows(), SOCKET_ERROR_NO_QOS, !bProtocolFound");
    socket_ = ws::WSASocketA(iProtocol_, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (socket_ == INVALID_SOCKET) {
      Trace::Write(kTraceError, kTraceTransport, id_,
                   "UdpSocket2Windows::UdpSocket2Windows(), INVALID_SOCKET, WSAerror: %d", ws::WSAGetLastError());
      return;
    }
    // Sends complete from the posted buffer.
    int zero = 0;
    if (ws::setsockopt(socket_, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&zero), sizeof zero) ==
        SOCKET_ERROR)
      Trace::Write(kTraceError, kTraceTransport, id_, "UdpSocket2Windows::UdpSocket2Windows(), SOCKET_ERROR, WSAerror: %d",
                   ws::WSAGetLastError());
  }
  SkipCompletionOnSuccess();
}

// The result is remembered because SendTo must know who finishes a send that succeeds at once:
// itself when the mode is on, the worker when it is off.
void UdpSocket2Windows::SkipCompletionOnSuccess() {
  // Sends that go out at once need no trip through the worker thread.
  skipCompletionOnSuccess_ =
      socket_ != INVALID_SOCKET &&
      ws::SetFileCompletionNotificationModes(socket_, FILE_SKIP_COMPLETION_PORT_ON_SUCCESS) != FALSE;
}

// Waits before freeing the locks, since a completion may still be using them. The traffic control
// handles are removed through gtc_, so that must happen before the reference is released.
UdpSocket2Windows::~UdpSocket2Windows() {
  Trace::Write(kTraceMemory, kTraceTransport, id_, "UdpSocket2Windows::~UdpSocket2Windows()");
  WaitForSafeToDelete();
  delete ptrCbRWLock_;
  delete ptrSocketRWLock_;
  DeleteTrafficControl();
  delete flow_;
  if (gtc_) TrafficControlWindows::Release(gtc_);
}

// The traffic control object is shared, so its trace id changes for the other sockets that use it
// too.
int32_t UdpSocket2Windows::ChangeUniqueId(int32_t id) {
  id_ = id;
  if (gtc_) gtc_->ChangeUniqueId(id);
  return 0;
}

// The exclusive lock waits for a callback in progress, which runs under the shared side, so the
// old pair is out of use afterwards. The first successful call also registers the socket with the
// manager. A later call still replaces the callback but returns false, because the socket is
// already registered.
bool UdpSocket2Windows::SetCallback(void* obj, CallbackObj cb) {
  ptrCbRWLock_->AcquireLockExclusive();
  obj_ = obj;
  incomingCb_ = cb;
  ptrCbRWLock_->ReleaseLockExclusive();
  Trace::Write(kTraceDebug, kTraceTransport, id_, "UdpSocket2Windows(%d)::SetCallback ",
               static_cast<int32_t>(reinterpret_cast<uintptr_t>(this)));
  if (addedToMgr_) {
    Trace::Write(kTraceDebug, kTraceTransport, id_, "UdpSocket2Windows(%d)::SetCallback alreadey added",
                 static_cast<int32_t>(reinterpret_cast<uintptr_t>(this)));
    return false;
  }
  if (mgr_ && mgr_->AddSocket(this)) {
    Trace::Write(kTraceDebug, kTraceTransport, id_, "UdpSocket2Windows(%d)::SetCallback socket added to manager",
                 static_cast<int32_t>(reinterpret_cast<uintptr_t>(this)));
    addedToMgr_ = true;
    return true;
  }
  Trace::Write(kTraceError, kTraceTransport, id_, "UdpSocket2Windows(%d)::SetCallback error adding me to mgr",
               static_cast<int32_t>(reinterpret_cast<uintptr_t>(this)));
  return false;
}

// The shared lock keeps CloseBlocking from closing the handle during the call; a socket already
// closed gives false.
bool UdpSocket2Windows::Bind(const sockaddr_storage& name) {
  ptrSocketRWLock_->AcquireLockShared();
  bool ok = false;
  if (socket_ != INVALID_SOCKET) {
    ok = ws::bind(socket_, reinterpret_cast<const sockaddr*>(&name), sizeof name) == 0;
    if (!ok) Trace::Write(kTraceError, kTraceTransport, id_, "UdpSocket2Windows::Bind() WSAerror: %d", ws::WSAGetLastError());
  }
  ptrSocketRWLock_->ReleaseLockShared();
  return ok;
}

bool UdpSocket2Windows::SetSockopt(int32_t level, int32_t optname, const int8_t* optval, int32_t optlen) {
  ptrSocketRWLock_->AcquireLockShared();
  bool ok = false;
  if (socket_ != INVALID_SOCKET) {
    ok = ws::setsockopt(socket_, level, optname, reinterpret_cast<const char*>(optval), optlen) == 0;
    if (!ok)
      Trace::Write(kTraceError, kTraceTransport, id_, "UdpSocket2Windows::SetSockopt(), WSAerror:%d",
                   ws::WSAGetLastError());
  }
  ptrSocketRWLock_->ReleaseLockShared();
  return ok;
}

bool UdpSocket2Windows::ValidHandle() { return GetFd() != INVALID_SOCKET; }

// Tops up the posted receives to the requested number: with 3 posted and 8 asked for, it posts 5
// more. Asking for fewer posts none and withdraws none. On failure, the receives already posted
// stay in place.
bool UdpSocket2Windows::StartReceiving(uint32_t receiveBuffers) {
  Trace::Write(kTraceDebug, kTraceTransport, id_, "UdpSocket2Windows(%d)::StartReceiving(%u)",
               static_cast<int32_t>(reinterpret_cast<uintptr_t>(this)), receiveBuffers);
  wantsToReceive_ = true;
  const int32_t toPost = static_cast<int32_t>(receiveBuffers) - receiveBuffers_.load();
  for (int32_t i = 0; i < toPost; ++i) {
    PerIoContext* ctx = mgr_->PopIoContext();
    if (!ctx) {
      Trace::Write(kTraceError, kTraceTransport, id_, "UdpSocket2Windows(%d)::PostRecv(), pIoContext == 0",
                   static_cast<int32_t>(reinterpret_cast<uintptr_t>(this)));
      Trace::Write(kTraceError, kTraceTransport, id_, "UdpSocket2Windows::StartReceiving() i=%d", i);
      return false;
    }
    ctx->fromReposted = false;
    // Counted before posting, because a worker may process the completion, and lower the count,
    // before PostRecv returns.
    receiveBuffers_.fetch_add(1);
    if (PostRecv(ctx) != 0) {
      // PostRecv has already given the context back to the pool, so just the count needs undoing.
      receiveBuffers_.fetch_sub(1);
      Trace::Write(kTraceError, kTraceTransport, id_, "UdpSocket2Windows::StartReceiving() i=%d", i);
      return false;
    }
  }
  Trace::Write(kTraceDebug, kTraceTransport, id_, "Socket receiving using:%d number of buffers", receiveBuffers_.load());
  return true;
}

// Receives stay posted. IOCompleted drops what arrives and posts them again, so a later
// StartReceiving still finds them counted.
bool UdpSocket2Windows::StopReceiving() {
  Trace::Write(kTraceDebug, kTraceTransport, id_, "UdpSocket2Windows::StopReceiving()");
  wantsToReceive_ = false;
  return true;
}

// Takes over the context: on failure it has gone back to the pool, and the caller must not touch
// it again. Buffer, address and length all live in the context because the system writes to them
// after this method returns.
int32_t UdpSocket2Windows::PostRecv(PerIoContext* ctx) {
  if (!ctx) {
    Trace::Write(kTraceError, kTraceTransport, id_, "UdpSocket2Windows(%d)::PostRecv(?), pIoContext==0",
                 static_cast<int32_t>(reinterpret_cast<uintptr_t>(this)));
    return -1;
  }
  ctx->wsabuf.buf = ctx->buffer;
  ctx->wsabuf.len = kIoBufferSize;
  // Set anew for each post, since the system overwrites it with the length of the sender's
  // address.
  ctx->fromLen = sizeof(sockaddr_storage);
  ctx->ioOperation = OP_READ;
  ptrSocketRWLock_->AcquireLockShared();
  if (socket_ == INVALID_SOCKET) {
    ptrSocketRWLock_->ReleaseLockShared();
    mgr_->PushIoContext(ctx);
    return -1;
  }
  // Raised before the call, because a worker can complete the operation before WSARecvFrom
  // returns. Raising it under the shared lock also lets CloseBlocking, after its exclusive lock,
  // see each operation posted earlier.
  outstandingCalls_.fetch_add(1);
  // An immediate error is tried up to ten times, giving up the time slice between tries.
  for (int tries = 0; tries < 10; ++tries) {
    DWORD flags = 0;
    int rc = ws::WSARecvFrom(socket_, &ctx->wsabuf, 1, nullptr, &flags, reinterpret_cast<sockaddr*>(&ctx->from),
                             &ctx->fromLen, &ctx->overlapped, nullptr);
    int error = rc == 0 ? 0 : ws::WSAGetLastError();
    if (rc == 0 || error == WSA_IO_PENDING) {
      ptrSocketRWLock_->ReleaseLockShared();
      return 0;
    }
    Trace::Write(kTraceError, kTraceTransport, id_,
                 "UdpSocket2Windows(%d)::PostRecv(?), WSAerror:%d when posting new recieve,trie:%d",
                 static_cast<int32_t>(reinterpret_cast<uintptr_t>(this)), error, tries);
    Sleep(0);
  }
  ptrSocketRWLock_->ReleaseLockShared();
  // The context goes back before the call is counted off, since the last count may let
  // CloseBlocking delete this socket and with it mgr_.
  if (mgr_->PushIoContext(ctx) != 0)
    Trace::Write(kTraceError, kTraceTransport, id_, "UdpSocket2Windows(%d)::PostRecv(?), error:%d when PushIoContext",
                 static_cast<int32_t>(reinterpret_cast<uintptr_t>(this)), -1);
  OutstandingCallCompleted();
  return -1;
}

// Copies the datagram into a pooled context, so the caller may reuse buf on return. A result of
// len means the send was accepted, not that it has left the machine; an error found later in the
// worker is not reported to the caller. Length 0 is allowed and sends an empty datagram.
int32_t UdpSocket2Windows::SendTo(const int8_t* buf, int32_t len, const sockaddr_storage& to) {
  if (len < 0) {
    Trace::Write(kTraceError, kTraceTransport, id_, "UdpSocket2Windows(%d)::SendTo(), len= %d < 0",
                 static_cast<int32_t>(reinterpret_cast<uintptr_t>(this)), len);
    return -1;
  }
  // Refused rather than cut: a truncated RTP packet is a corrupt one.
  if (len > kIoBufferSize) {
    Trace::Write(kTraceError, kTraceTransport, id_, "UdpSocket2Windows(%d)::SendTo(), len= %d > buffer_size = %d",
                 static_cast<int32_t>(reinterpret_cast<uintptr_t>(this)), len, kIoBufferSize);
    return -1;
  }
  PerIoContext* ctx = mgr_->PopIoContext();
  if (!ctx) {
    Trace::Write(kTraceError, kTraceTransport, id_, "UdpSocket2Windows(%d)::SendTo(), pIoContext==0",
                 static_cast<int32_t>(reinterpret_cast<uintptr_t>(this)));
    return -1;
  }
  if (len > 0) memcpy(ctx->buffer, buf, static_cast<size_t>(len));
  ctx->wsabuf.buf = ctx->buffer;
  ctx->wsabuf.len = static_cast<ULONG>(len);
  ctx->nTotalBytes = len;
  ctx->nSentBytes = 0;
  ctx->fromLen = sizeof(sockaddr_storage);
  ctx->ioOperation = OP_WRITE;
  ptrSocketRWLock_->AcquireLockShared();
  if (socket_ == INVALID_SOCKET) {
    ptrSocketRWLock_->ReleaseLockShared();
    mgr_->PushIoContext(ctx);
    return -1;
  }
  // Raised before the send for the same reason as in PostRecv: the completion may overtake the
  // return.
  outstandingCalls_.fetch_add(1);
  DWORD sent = 0;
  int rc = ws::WSASendTo(socket_, &ctx->wsabuf, 1, &sent, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to,
                         &ctx->overlapped, nullptr);
  // Read at once, before releasing the lock can change the thread's last error.
  int error = rc == 0 ? 0 : ws::WSAGetLastError();
  ptrSocketRWLock_->ReleaseLockShared();
  if (rc == 0 && skipCompletionOnSuccess_) {
    // Sent at once and no completion queued: finished here, as the worker
    // would have finished it.
    mgr_->PushIoContext(ctx);
    OutstandingCallCompleted();
    return len;
  }
  // From here the worker owns the context: IOCompleted returns it to the pool and counts the call
  // off.
  if (rc == 0 || error == WSA_IO_PENDING) return len;
  Trace::Write(kTraceError, kTraceTransport, id_, "UdpSocket2Windows::SendTo() WSAerror: %d", error);
  if (mgr_->PushIoContext(ctx) != 0)
    Trace::Write(kTraceError, kTraceTransport, id_, "UdpSocket2Windows(%d)::SendTo(), error:%d pushing ioContext",
                 static_cast<int32_t>(reinterpret_cast<uintptr_t>(this)), -1);
  OutstandingCallCompleted();
  return -1;
}

// Runs on a worker thread for a completion taken from the port. Whatever path it takes, it counts
// off exactly one outstanding call, and does so last, because the socket may be deleted as soon as
// that is done.
void UdpSocket2Windows::IOCompleted(PerIoContext* ctx, uint32_t ioSize, uint32_t error) {
  if (!ctx) {
    Trace::Write(kTraceError, kTraceTransport, id_, "UdpSocket2Windows::IOCompleted(%d,%u,%u), %d", 0, ioSize, error,
                 -1);
    OutstandingCallCompleted();
    return;
  }
  // Closing the socket cancels its pending operations with this error. The receive is not posted
  // again, so its buffer leaves the count.
  if (error == ERROR_OPERATION_ABORTED) {
    Trace::Write(kTraceDebug, kTraceTransport, id_, "UdpSocket2Windows::IOCompleted() Operation aborted");
    if (ctx->ioOperation == OP_READ) receiveBuffers_.fetch_sub(1);
    if (mgr_->PushIoContext(ctx) != 0)
      Trace::Write(kTraceError, kTraceTransport, id_,
                   "UdpSocket2Windows::IOCompleted(), err = %d, when pushing ioContext after error", -1);
    OutstandingCallCompleted();
    return;
  }
  // Finished and failed sends are treated alike: the context is all that is left to give back.
  if (ctx->ioOperation == OP_WRITE) {
    mgr_->PushIoContext(ctx);
  } else {
    // A failed receive (an over-long datagram, an ICMP report) delivers
    // nothing; the context is posted again either way.
    if (error == 0 && ioSize != 0) {
      // Held during the callback, so SetCallback cannot swap the pair halfway. The data and the
      // address lie in the context, which is about to be posted again, so the callback must copy
      // what it wants to keep.
      ptrCbRWLock_->AcquireLockShared();
      if (wantsToReceive_ && incomingCb_)
        incomingCb_(obj_, reinterpret_cast<const int8_t*>(ctx->buffer), static_cast<int32_t>(ioSize), &ctx->from);
      ptrCbRWLock_->ReleaseLockShared();
    }
    ctx->fromReposted = true;
    // A repost raises outstandingCalls_ before this completion lowers it below, so the count does
    // not touch zero in between. It fails once CloseBlocking has invalidated the socket.
    if (PostRecv(ctx) != 0) receiveBuffers_.fetch_sub(1);
  }
  OutstandingCallCompleted();
}

// fetch_sub returns the old value, so 1 means this was the last call. With two calls left at
// closing, the first takes the count from 2 to 1 and the second wakes the closer. Reaching zero on
// an open socket means nothing. notify_all is needed because closers of different sockets share
// the condition variable.
void UdpSocket2Windows::OutstandingCallCompleted() {
  std::lock_guard<std::mutex> g(g_accountingLock);
  if (outstandingCalls_.fetch_sub(1) == 1 && closing_) {
    safeToDelete_ = true;
    g_accountingDone.notify_all();
  }
  // Nothing of the socket is touched after the lock is left.
}

// Passes at once when CloseBlocking does the deleting, as the flag is set by then. Deleting a
// socket that was not closed blocks here.
void UdpSocket2Windows::WaitForSafeToDelete() {
  std::unique_lock<std::mutex> lk(g_accountingLock);
  g_accountingDone.wait(lk, [this] { return safeToDelete_; });
}

// Closes the handle, waits for the outstanding calls, leaves the manager and deletes the object,
// so the caller's pointer is dead afterwards. It must not be called from the receive callback: the
// completion running that callback is counted off only after the callback returns, and this wait
// would not end.
void UdpSocket2Windows::CloseBlocking() {
  ptrSocketRWLock_->AcquireLockShared();
  if (socket_ != INVALID_SOCKET) {
    linger lingerStruct{1, 0};
    ws::setsockopt(socket_, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&lingerStruct), sizeof lingerStruct);
  }
  ptrSocketRWLock_->ReleaseLockShared();
  // Cleared before closing, so receives completed from now on skip the callback.
  wantsToReceive_ = false;
  // Every pending operation is completed with 995 on the port before
  // closesocket returns, so the count below covers all that is to come.
  ptrSocketRWLock_->AcquireLockExclusive();
  if (socket_ != INVALID_SOCKET) {
    if (ws::closesocket(socket_) == SOCKET_ERROR)
      Trace::Write(kTraceError, kTraceTransport, id_, "UdpSocket2Windows(%d)::InvalidateSocket() WSAerror: %d",
                   static_cast<int32_t>(reinterpret_cast<uintptr_t>(this)), ws::WSAGetLastError());
    // Invalidated even if closesocket reported an error, so later sends and receives are refused
    // under the lock.
    socket_ = INVALID_SOCKET;
  }
  ptrSocketRWLock_->ReleaseLockExclusive();
  // No operation is posted any more: wait for the completions counted.
  {
    std::unique_lock<std::mutex> lk(g_accountingLock);
    // The first caller alone waits and deletes; another one leaves here.
    if (closing_) return;
    closing_ = true;
    // With nothing outstanding, no completion will come to set the flag, so it is set here.
    if (outstandingCalls_.load() == 0) safeToDelete_ = true;
    g_accountingDone.wait(lk, [this] { return safeToDelete_; });
  }
  // Removed only once the worker is done with the socket, so a manager
  // waiting for its last socket never stops its workers under a completion.
  if (addedToMgr_) {
    Trace::Write(kTraceDebug, kTraceTransport, id_, "calling UdpSocketManager::RemoveSocket()");
    if (mgr_->RemoveSocket(this)) addedToMgr_ = false;
  }
  // Must be the last statement, as no member exists after it.
  delete this;
}

// Answers for IPv4 alone. When it returns false, local is left as the caller set it.
bool UdpSocket2Windows::LocalAddress(sockaddr_in& local) {
  bool ok = false;
  ptrSocketRWLock_->AcquireLockShared();
  if (socket_ != INVALID_SOCKET) {
    sockaddr_storage name{};
    int len = sizeof name;
    if (ws::getsockname(socket_, reinterpret_cast<sockaddr*>(&name), &len) == 0 && name.ss_family == AF_INET) {
      memcpy(&local, &name, sizeof local);
      ok = true;
    }
  }
  ptrSocketRWLock_->ReleaseLockShared();
  return ok;
}

// Removes the filter before the flow it belongs to, and the client registration after both. The
// handles are cleared, so a second call, such as the one from the destructor, deletes nothing
// twice. pcp_ and flow_ are kept for the next flow.
void UdpSocket2Windows::DeleteTrafficControl() {
  if (!gtc_) return;
  if (filterHandle_) gtc_->TcDeleteFilter(filterHandle_);
  if (flowHandle_) gtc_->TcDeleteFlow(flowHandle_);
  if (clientHandle_) gtc_->TcDeregisterClient(clientHandle_);
  filterHandle_ = flowHandle_ = clientHandle_ = nullptr;
}

// Builds a new flow carrying the DSCP and PCP marks and a filter that steers this socket's packets
// into it. An argument of -1 leaves that mark as it is. Returns 0 on success and when there is
// nothing to change, otherwise -1 or the system's error code. The local address must be known,
// because both the choice of interface and the filter depend on it.
int32_t UdpSocket2Windows::SetTrafficControl(int32_t dscp, int32_t pcp, const sockaddr_in& local,
                                             const FLOWSPEC* send, const FLOWSPEC* receive) {
  // A PCP equal to the stored one counts as unchanged. If DSCP is -1 too, the existing flow is
  // left alone.
  if (pcp == pcp_) pcp = -1;
  if (dscp == -1 && pcp == -1) return 0;
  if (!gtc_) gtc_ = TrafficControlWindows::GetInstance(id_);
  if (!gtc_) return -1;
  // The old flow goes before the new one is made, so a failure further down leaves the socket
  // without marking.
  DeleteTrafficControl();
  // DSCP 0 with no PCP ever set: the marking is gone.
  if (dscp == 0 && pcp_ == -2 && pcp == -1) return 0;

  TCI_CLIENT_FUNC_LIST handlers{};
  handlers.ClNotifyHandler = reinterpret_cast<void*>(&NoNotify);
  HANDLE client = nullptr;
  ULONG result = gtc_->TcRegisterClient(CURRENT_TCI_VERSION, nullptr, &handlers, &client);
  if (result != NO_ERROR) {
    Trace::Write(kTraceError, kTraceTransport, id_, "TcRegisterClient returned %d", static_cast<int32_t>(result));
    return static_cast<int32_t>(result);
  }
  ULONG size = 0;
  // With size 0 the expected answer is ERROR_INSUFFICIENT_BUFFER plus the size needed. Success
  // here means there is no interface to list.
  result = gtc_->TcEnumerateInterfaces(client, &size, nullptr);
  if (result == NO_ERROR) {
    Trace::Write(kTraceError, kTraceTransport, id_, "QOS faild since QOS is not installed on the interface");
    gtc_->TcDeregisterClient(client);
    return -1;
  }
  if (result != ERROR_INSUFFICIENT_BUFFER) {
    gtc_->TcDeregisterClient(client);
    return static_cast<int32_t>(result);
  }
  // ULONG-aligned storage for the descriptors and their pointers.
  std::unique_ptr<uint64_t[]> storage(new (std::nothrow) uint64_t[size / sizeof(uint64_t) + 1]);
  if (!storage) {
    Trace::Write(kTraceError, kTraceTransport, id_, "Out ot memory failure");
    gtc_->TcDeregisterClient(client);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  // size counts bytes, and the storage is rounded up to whole 64-bit words: 100 bytes give 100 / 8
  // + 1 = 13 words, or 104 bytes.
  auto* interfaces = reinterpret_cast<TC_IFC_DESCRIPTOR*>(storage.get());
  result = gtc_->TcEnumerateInterfaces(client, &size, interfaces);
  if (result != NO_ERROR) {
    Trace::Write(kTraceError, kTraceTransport, id_,
                 "Critical: error enumerating interfaces when passing in correct buffer size: %d",
                 static_cast<int32_t>(result));
    gtc_->TcDeregisterClient(client);
    return static_cast<int32_t>(result);
  }
  // The first interface that has the socket's address.
  const WCHAR* interfaceName = nullptr;
  const auto* at = reinterpret_cast<const unsigned char*>(interfaces);
  for (ULONG offset = 0; offset < size && !interfaceName;) {
    const auto* d = reinterpret_cast<const TC_IFC_DESCRIPTOR*>(at + offset);
    // Descriptors vary in length, and Length leads to the next one. Zero would keep the loop in
    // place, and a length beyond the remaining bytes would lead outside the buffer.
    if (d->Length == 0 || d->Length > size - offset) break;
    const NETWORK_ADDRESS_LIST& list = d->AddressListDesc.AddressList;
    const auto* a = reinterpret_cast<const unsigned char*>(&list.Address[0]);
    const unsigned char* end = at + offset + d->Length;
    for (LONG i = 0; i < list.AddressCount && !interfaceName; ++i) {
      NETWORK_ADDRESS head;
      // Checks that the entry's header fits in the descriptor before reading it; the next check
      // does the same for the address. The copies avoid relying on the alignment of the entry.
      if (a + offsetof(NETWORK_ADDRESS, Address) > end) break;
      memcpy(&head, a, offsetof(NETWORK_ADDRESS, Address));
      const unsigned char* value = a + offsetof(NETWORK_ADDRESS, Address);
      if (value + head.AddressLength > end) break;
      if (head.AddressType == NDIS_PROTOCOL_ID_TCP_IP && head.AddressLength >= sizeof(NETWORK_ADDRESS_IP)) {
        NETWORK_ADDRESS_IP ip;
        memcpy(&ip, value, sizeof ip);
        // Both values are in network byte order, so they compare directly.
        if (ip.in_addr == local.sin_addr.s_addr) interfaceName = d->pInterfaceName;
      }
      // Address entries are padded to four bytes: a length of 14 gives 17 rounded down to 16,
      // while 16 stays 16.
      a = value + ((head.AddressLength + 3u) & ~3u);
    }
    offset += d->Length;
  }
  if (!interfaceName) {
    Trace::Write(kTraceError, kTraceTransport, id_, "QOS faild since address is not found");
    gtc_->TcDeregisterClient(client);
    return -1;
  }
  HANDLE ifc = nullptr;
  // The name points into storage, which must therefore live until this call has returned.
  result = gtc_->TcOpenInterfaceW(interfaceName, client, nullptr, &ifc);
  if (result != NO_ERROR) {
    Trace::Write(kTraceError, kTraceTransport, id_, "Error opening interface: %d", static_cast<int32_t>(result));
    gtc_->TcDeregisterClient(client);
    return static_cast<int32_t>(result);
  }

  // True if a PCP is being set now or was set earlier, since pcp_ stays -2 until the first one
  // succeeds.
  const bool withClass = pcp >= 0 || pcp_ != -2;
  // The description is kept between calls, so a change of DSCP alone keeps the earlier traffic
  // class and a change of PCP alone keeps the earlier DSCP and rates. objectsLength tells the
  // system how many of the trailing objects to read; the shorter value hides the traffic class.
  if (!flow_) {
    flow_ = new FlowDescription{};
    flow_->sending = UnspecifiedFlowspec();
    flow_->receiving = UnspecifiedFlowspec();
    flow_->ds = QOS_DS_CLASS{{QOS_OBJECT_DS_CLASS, sizeof(QOS_DS_CLASS)}, 0};
    flow_->traffic = QOS_TRAFFIC_CLASS{{QOS_OBJECT_TRAFFIC_CLASS, sizeof(QOS_TRAFFIC_CLASS)}, 0};
    flow_->objectsLength = withClass ? sizeof(QOS_DS_CLASS) + sizeof(QOS_TRAFFIC_CLASS) : sizeof(QOS_DS_CLASS);
  } else if (pcp != -1) {
    flow_->objectsLength = sizeof(QOS_DS_CLASS) + sizeof(QOS_TRAFFIC_CLASS);
  }
  if (dscp >= 0) {
    FLOWSPEC& out = flow_->sending;
    // A caller's specification is used just for a real mark. DSCP 0 returns the flow to best
    // effort with everything else unspecified.
    if (send && dscp != 0) {
      out = *send;
      out.PeakBandwidth = POSITIVE_INFINITY_RATE;
    } else {
      out.Latency = out.DelayVariation = out.MaxSduSize = out.MinimumPolicedSize = kUnspecified;
      out.ServiceType = SERVICETYPE_BESTEFFORT;
      out.TokenBucketSize = kUnspecified;
      out.TokenRate = dscp != 0 ? 1280000 : kUnspecified;
      out.PeakBandwidth = dscp != 0 ? POSITIVE_INFINITY_RATE : kUnspecified;
    }
    FLOWSPEC& in = flow_->receiving;
    if (receive && dscp != 0) {
      in = *receive;
      in.TokenRate = kUnspecified;
    } else {
      // Without a receiving specification, the sending values are mirrored except for peak rate
      // and service type. For SetTOS(46) the result is controlled load on the receiving side,
      // while DSCP 0 gives best effort.
      in.TokenRate = out.TokenRate;
      in.TokenBucketSize = out.TokenBucketSize;
      in.Latency = out.Latency;
      in.DelayVariation = out.DelayVariation;
      in.MaxSduSize = out.MaxSduSize;
      in.MinimumPolicedSize = out.MinimumPolicedSize;
      in.PeakBandwidth = kUnspecified;
      in.ServiceType = dscp != 0 ? SERVICETYPE_CONTROLLEDLOAD : SERVICETYPE_BESTEFFORT;
    }
    flow_->ds.DSField = static_cast<ULONG>(dscp);
  }
  if (pcp >= 0) flow_->traffic.TrafficClass = static_cast<ULONG>(pcp);

  HANDLE flow = nullptr;
  // The cast requires FlowDescription to keep the layout of TC_GEN_FLOW, with the DSCP and traffic
  // class objects directly behind it.
  result = gtc_->TcAddFlow(ifc, nullptr, 0, reinterpret_cast<TC_GEN_FLOW*>(flow_), &flow);
  if (result != NO_ERROR) {
    gtc_->TcCloseInterface(ifc);
    gtc_->TcDeregisterClient(client);
    return -1;
  }
  // The filter matches UDP packets sent from exactly this address and port. Fields left zero in
  // the mask, such as the destination, are not compared, so one flow covers all receivers.
  IP_PATTERN pattern{}, mask{};
  pattern.SrcAddr = local.sin_addr.s_addr;
  pattern.tcSrcPort = local.sin_port;
  pattern.ProtocolId = IPPROTO_UDP;
  mask.SrcAddr = 0xFFFFFFFFu;
  mask.tcSrcPort = 0xFFFF;
  mask.ProtocolId = 0xFF;
  TC_GEN_FILTER filter{NDIS_PROTOCOL_ID_TCP_IP, sizeof(IP_PATTERN), &pattern, &mask};
  HANDLE filterHandle = nullptr;
  result = gtc_->TcAddFilter(flow, &filter, &filterHandle);
  // Undoes the steps in reverse order; the members still hold null, so nothing refers to the
  // deleted flow.
  if (result != NO_ERROR) {
    gtc_->TcDeleteFlow(flow);
    gtc_->TcCloseInterface(ifc);
    gtc_->TcDeregisterClient(client);
    return static_cast<int32_t>(result);
  }
  // Stored only after the whole chain has succeeded, so DeleteTrafficControl does not meet a
  // half-built set.
  clientHandle_ = client;
  flowHandle_ = flow;
  filterHandle_ = filterHandle;
  // Remembered on success alone; after a failure, the same PCP is not mistaken for unchanged and
  // can be tried again.
  if (pcp != -1) pcp_ = pcp;
  gtc_->TcCloseInterface(ifc);
  return 0;
}

// Passes serviceType on as the DSCP and leaves the PCP alone. If LocalAddress fails, local stays
// zeroed and the interface search looks for address 0.
int32_t UdpSocket2Windows::SetTOS(int32_t serviceType) {
  sockaddr_in local{};
  LocalAddress(local);
  return SetTrafficControl(serviceType, -1, local, nullptr, nullptr);
}

// The counterpart of SetTOS: -1 keeps the DSCP stored in the flow description.
int32_t UdpSocket2Windows::SetPCP(int32_t pcp) {
  sockaddr_in local{};
  LocalAddress(local);
  return SetTrafficControl(-1, pcp, local, nullptr, nullptr);
}

// Offers two routes: a nonzero overrideDSCP goes through Traffic Control, and zero sets QoS on the
// socket itself. Both need a socket from a QoS provider. The unnamed parameters have no effect.
bool UdpSocket2Windows::SetQos(int32_t serviceType, int32_t tokenRate, int32_t, int32_t, int32_t, int32_t,
                               const sockaddr_storage&, int32_t overrideDSCP) {
  if (!qos_) {
    Trace::Write(kTraceError, kTraceTransport, id_, "UdpSocket2Windows::SetQos(), socket not capable of QOS");
    return false;
  }
  if (overrideDSCP != 0) {
    FLOWSPEC f;
    f.TokenRate = static_cast<ULONG>(tokenRate);
    f.TokenBucketSize = f.PeakBandwidth = f.Latency = f.DelayVariation = kUnspecified;
    f.ServiceType = static_cast<ULONG>(serviceType);
    f.MaxSduSize = f.MinimumPolicedSize = kUnspecified;
    sockaddr_in local{};
    LocalAddress(local);
    // With overrideDSCP 46, a nonzero service type marks packets with 46, while service type 0
    // passes DSCP 0 and so takes the mark away.
    return SetTrafficControl(serviceType != 0 ? overrideDSCP : 0, -1, local, &f, &f) == 0;
  }
  // Generic QoS: the service type of both directions and the sending token
  // rate; everything else unspecified.
  QOS qos;
  qos.SendingFlowspec.TokenRate = static_cast<ULONG>(tokenRate);
  qos.SendingFlowspec.TokenBucketSize = qos.SendingFlowspec.PeakBandwidth = kUnspecified;
  qos.SendingFlowspec.Latency = qos.SendingFlowspec.DelayVariation = kUnspecified;
  qos.SendingFlowspec.ServiceType = static_cast<ULONG>(serviceType);
  qos.SendingFlowspec.MaxSduSize = qos.SendingFlowspec.MinimumPolicedSize = kUnspecified;
  // Copied whole and then adjusted, so the service type applies to both directions but the token
  // rate to sending alone.
  qos.ReceivingFlowspec = qos.SendingFlowspec;
  qos.ReceivingFlowspec.TokenRate = kUnspecified;
  qos.ProviderSpecific.len = 0;
  qos.ProviderSpecific.buf = nullptr;
  ptrSocketRWLock_->AcquireLockShared();
  DWORD returned = 0;
  int rc = ws::WSAIoctl(socket_, SIO_SET_QOS, &qos, sizeof qos, nullptr, 0, &returned, nullptr, nullptr);
  ptrSocketRWLock_->ReleaseLockShared();
  if (rc == SOCKET_ERROR) {
    Trace::Write(kTraceError, kTraceTransport, id_, "UdpSocket2Windows::SetQos() WSAerror : %d", ws::WSAGetLastError());
    return false;
  }
  return true;
}

}  // namespace vox
