#include "engine/voice/udp_socket_wrapper.h"

#include <plat/errors.h>
#include <plat/module.h>
#include <plat/thread.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "engine/voice/rw_lock.h"
#include "engine/voice/trace.h"
#include "engine/voice/udp_socket_manager.h"

namespace vox {
namespace {

std::mutex g_accountingLock;
std::condition_variable g_accountingDone;

std::once_flag g_wsaOnce;
int g_wsaResult = 0;

TrafficControlWindows* g_gtc = nullptr;
int32_t g_gtcRefs = 0;

const char* const kTcEntryNames[9] = {"TcRegisterClient", "TcDeregisterClient", "TcEnumerateInterfaces",
                                      "TcOpenInterfaceW", "TcCloseInterface",   "TcAddFlow",
                                      "TcAddFilter",      "TcDeleteFlow",       "TcDeleteFilter"};

}  // namespace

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
    s->CloseBlocking();
    return nullptr;
  }
  return s;
}

// Counted without a lock of its own: obtained and released only under the
// transport's main lock.
TrafficControlWindows* TrafficControlWindows::GetInstance(int32_t id) {
  if (g_gtc) {
    Trace::Write(kTraceDebug, kTraceTransport, id, "TrafficControlWindows - Returning already created object");
    ++g_gtcRefs;
    return g_gtc;
  }
  Trace::Write(kTraceMemory, kTraceTransport, id, "TrafficControlWindows - Creating new object");
  HMODULE lib = LoadLibraryA("traffic.dll");
  if (!lib) {
    Trace::Write(kTraceWarning, kTraceTransport, id,
                 "TrafficControlWindows - No QOS support, LoadLibrary returned NULL, last error: %u\n",
                 GetLastError());
    return nullptr;
  }
  auto* tc = new TrafficControlWindows(id);
  bool all = true;
  for (int i = 0; i < 9; ++i) {
    tc->entries_[i] = reinterpret_cast<void*>(GetProcAddress(lib, kTcEntryNames[i]));
    all = all && tc->entries_[i];
  }
  if (!all) {
    Trace::Write(kTraceError, kTraceTransport, id,
                 "TrafficControlWindows - Could not find function pointer for traffic control functions");
    Trace::Write(kTraceError, kTraceTransport, id,
                 "Tcregister    : %p, tcDeregister: %p, tcEnumerate: %p, tcOpenInterface: %p, tcCloseInterface: %p, "
                 "tcAddFlow: %p, tcAddFilter: %p, tcDeleteFlow: %p, tcDeleteFilter: %p",
                 tc->entries_[0], tc->entries_[1], tc->entries_[2], tc->entries_[3], tc->entries_[4],
                 tc->entries_[5], tc->entries_[6], tc->entries_[7], tc->entries_[8]);
    delete tc;
    return nullptr;
  }
  g_gtc = tc;
  g_gtcRefs = 1;
  return tc;
}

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

UdpSocket2Windows::UdpSocket2Windows(int32_t id, UdpSocketManager* mgr, bool ipV6Enable, bool disableGQOS)
    : id_(id),
      ptrCbRWLock_(RWLock::Create()),
      iProtocol_(ipV6Enable ? AF_INET6 : AF_INET),
      mgr_(static_cast<UdpSocket2ManagerWindows*>(mgr)),
      ptrSocketRWLock_(RWLock::Create()) {
  Trace::Write(kTraceMemory, kTraceTransport, id_, "UdpSocket2Windows::UdpSocket2Windows()");
  bool found = false;
  if (!disableGQOS) {
    DWORD len = 0;
    ws::WSAEnumProtocolsA(nullptr, nullptr, &len);
    WSAPROTOCOL_INFOA infos[16];
    if (len > sizeof infos) len = sizeof infos;
    int n = ws::WSAEnumProtocolsA(nullptr, infos, &len);
    for (int i = 0; i < n && !found; ++i) {
      const WSAPROTOCOL_INFOA& p = infos[i];
      if (p.iAddressFamily == iProtocol_ && p.iProtocol == IPPROTO_UDP && (p.dwServiceFlags1 & XP1_QOS_SUPPORTED)) {
        found = true;
        socket_ = ws::WSASocketA(iProtocol_, SOCK_DGRAM, IPPROTO_UDP, &infos[i], 0, WSA_FLAG_OVERLAPPED);
      }
    }
  }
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

void UdpSocket2Windows::SkipCompletionOnSuccess() {
  // Sends that go out at once need no trip through the worker thread.
  skipCompletionOnSuccess_ =
      socket_ != INVALID_SOCKET &&
      ws::SetFileCompletionNotificationModes(socket_, FILE_SKIP_COMPLETION_PORT_ON_SUCCESS) != FALSE;
}

UdpSocket2Windows::~UdpSocket2Windows() {
  Trace::Write(kTraceMemory, kTraceTransport, id_, "UdpSocket2Windows::~UdpSocket2Windows()");
  WaitForSafeToDelete();
  delete ptrCbRWLock_;
  delete ptrSocketRWLock_;
  if (gtc_) TrafficControlWindows::Release(gtc_);
}

int32_t UdpSocket2Windows::ChangeUniqueId(int32_t id) {
  id_ = id;
  if (gtc_) gtc_->ChangeUniqueId(id);
  return 0;
}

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
    receiveBuffers_.fetch_add(1);
    if (PostRecv(ctx) != 0) {
      receiveBuffers_.fetch_sub(1);
      Trace::Write(kTraceError, kTraceTransport, id_, "UdpSocket2Windows::StartReceiving() i=%d", i);
      return false;
    }
  }
  Trace::Write(kTraceDebug, kTraceTransport, id_, "Socket receiving using:%d number of buffers", receiveBuffers_.load());
  return true;
}

bool UdpSocket2Windows::StopReceiving() {
  Trace::Write(kTraceDebug, kTraceTransport, id_, "UdpSocket2Windows::StopReceiving()");
  wantsToReceive_ = false;
  return true;
}

int32_t UdpSocket2Windows::PostRecv(PerIoContext* ctx) {
  if (!ctx) {
    Trace::Write(kTraceError, kTraceTransport, id_, "UdpSocket2Windows(%d)::PostRecv(?), pIoContext==0",
                 static_cast<int32_t>(reinterpret_cast<uintptr_t>(this)));
    return -1;
  }
  ctx->wsabuf.buf = ctx->buffer;
  ctx->wsabuf.len = kIoBufferSize;
  ctx->fromLen = sizeof(sockaddr_storage);
  ctx->ioOperation = OP_READ;
  ptrSocketRWLock_->AcquireLockShared();
  if (socket_ == INVALID_SOCKET) {
    ptrSocketRWLock_->ReleaseLockShared();
    mgr_->PushIoContext(ctx);
    return -1;
  }
  outstandingCalls_.fetch_add(1);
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
  if (mgr_->PushIoContext(ctx) != 0)
    Trace::Write(kTraceError, kTraceTransport, id_, "UdpSocket2Windows(%d)::PostRecv(?), error:%d when PushIoContext",
                 static_cast<int32_t>(reinterpret_cast<uintptr_t>(this)), -1);
  OutstandingCallCompleted();
  return -1;
}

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
  outstandingCalls_.fetch_add(1);
  DWORD sent = 0;
  int rc = ws::WSASendTo(socket_, &ctx->wsabuf, 1, &sent, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to,
                         &ctx->overlapped, nullptr);
  int error = rc == 0 ? 0 : ws::WSAGetLastError();
  ptrSocketRWLock_->ReleaseLockShared();
  if (rc == 0 && skipCompletionOnSuccess_) {
    // Sent at once and no completion queued: finished here, as the worker
    // would have finished it.
    mgr_->PushIoContext(ctx);
    OutstandingCallCompleted();
    return len;
  }
  if (rc == 0 || error == WSA_IO_PENDING) return len;
  Trace::Write(kTraceError, kTraceTransport, id_, "UdpSocket2Windows::SendTo() WSAerror: %d", error);
  if (mgr_->PushIoContext(ctx) != 0)
    Trace::Write(kTraceError, kTraceTransport, id_, "UdpSocket2Windows(%d)::SendTo(), error:%d pushing ioContext",
                 static_cast<int32_t>(reinterpret_cast<uintptr_t>(this)), -1);
  OutstandingCallCompleted();
  return -1;
}

void UdpSocket2Windows::IOCompleted(PerIoContext* ctx, uint32_t ioSize, uint32_t error) {
  if (!ctx) {
    Trace::Write(kTraceError, kTraceTransport, id_, "UdpSocket2Windows::IOCompleted(%d,%u,%u), %d", 0, ioSize, error,
                 -1);
    OutstandingCallCompleted();
    return;
  }
  if (error == ERROR_OPERATION_ABORTED) {
    Trace::Write(kTraceDebug, kTraceTransport, id_, "UdpSocket2Windows::IOCompleted() Operation aborted");
    if (ctx->ioOperation == OP_READ) receiveBuffers_.fetch_sub(1);
    if (mgr_->PushIoContext(ctx) != 0)
      Trace::Write(kTraceError, kTraceTransport, id_,
                   "UdpSocket2Windows::IOCompleted(), err = %d, when pushing ioContext after error", -1);
    OutstandingCallCompleted();
    return;
  }
  if (ctx->ioOperation == OP_WRITE) {
    mgr_->PushIoContext(ctx);
  } else {
    // A failed receive (an over-long datagram, an ICMP report) delivers
    // nothing; the context is posted again either way.
    if (error == 0 && ioSize != 0) {
      ptrCbRWLock_->AcquireLockShared();
      if (wantsToReceive_ && incomingCb_)
        incomingCb_(obj_, reinterpret_cast<const int8_t*>(ctx->buffer), static_cast<int32_t>(ioSize), &ctx->from);
      ptrCbRWLock_->ReleaseLockShared();
    }
    ctx->fromReposted = true;
    if (PostRecv(ctx) != 0) receiveBuffers_.fetch_sub(1);
  }
  OutstandingCallCompleted();
}

void UdpSocket2Windows::OutstandingCallCompleted() {
  std::lock_guard<std::mutex> g(g_accountingLock);
  if (outstandingCalls_.fetch_sub(1) == 1 && closing_) {
    safeToDelete_ = true;
    g_accountingDone.notify_all();
  }
  // Nothing of the socket is touched after the lock is left.
}

void UdpSocket2Windows::WaitForSafeToDelete() {
  std::unique_lock<std::mutex> lk(g_accountingLock);
  g_accountingDone.wait(lk, [this] { return safeToDelete_; });
}

void UdpSocket2Windows::CloseBlocking() {
  ptrSocketRWLock_->AcquireLockShared();
  if (socket_ != INVALID_SOCKET) {
    linger lingerStruct{1, 0};
    ws::setsockopt(socket_, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&lingerStruct), sizeof lingerStruct);
  }
  ptrSocketRWLock_->ReleaseLockShared();
  wantsToReceive_ = false;
  // Every pending operation is completed with 995 on the port before
  // closesocket returns, so the count below covers all that is to come.
  ptrSocketRWLock_->AcquireLockExclusive();
  if (socket_ != INVALID_SOCKET) {
    if (ws::closesocket(socket_) == SOCKET_ERROR)
      Trace::Write(kTraceError, kTraceTransport, id_, "UdpSocket2Windows(%d)::InvalidateSocket() WSAerror: %d",
                   static_cast<int32_t>(reinterpret_cast<uintptr_t>(this)), ws::WSAGetLastError());
    socket_ = INVALID_SOCKET;
  }
  ptrSocketRWLock_->ReleaseLockExclusive();
  // No operation is posted any more: wait for the completions counted.
  {
    std::unique_lock<std::mutex> lk(g_accountingLock);
    if (closing_) return;
    closing_ = true;
    if (outstandingCalls_.load() == 0) safeToDelete_ = true;
    g_accountingDone.wait(lk, [this] { return safeToDelete_; });
  }
  // Removed only once the worker is done with the socket, so a manager
  // waiting for its last socket never stops its workers under a completion.
  if (addedToMgr_) {
    Trace::Write(kTraceDebug, kTraceTransport, id_, "calling UdpSocketManager::RemoveSocket()");
    if (mgr_->RemoveSocket(this)) addedToMgr_ = false;
  }
  delete this;
}

int32_t UdpSocket2Windows::SetTrafficControl(int32_t dscp, int32_t pcp) {
  if (pcp == pcp_) pcp = -1;
  if (dscp == -1 && pcp == -1) return 0;
  if (!gtc_) gtc_ = TrafficControlWindows::GetInstance(id_);
  if (!gtc_) return -1;
  // Flows and filters need the system's traffic-control service, which this
  // platform does not provide: marking goes through socket options instead.
  Trace::Write(kTraceError, kTraceTransport, id_, "QOS faild since QOS is not installed on the interface");
  return -1;
}

int32_t UdpSocket2Windows::SetTOS(int32_t serviceType) { return SetTrafficControl(serviceType, -1); }

int32_t UdpSocket2Windows::SetPCP(int32_t pcp) { return SetTrafficControl(-1, pcp); }

bool UdpSocket2Windows::SetQos(int32_t serviceType, int32_t tokenRate, int32_t, int32_t, int32_t, int32_t,
                               const sockaddr_storage&, int32_t overrideDSCP) {
  if (!qos_) {
    Trace::Write(kTraceError, kTraceTransport, id_, "UdpSocket2Windows::SetQos(), socket not capable of QOS");
    return false;
  }
  if (overrideDSCP != 0) return SetTrafficControl(serviceType != 0 ? overrideDSCP : 0, -1) == 0;
  (void)tokenRate;
  char qos[128] = {};
  ptrSocketRWLock_->AcquireLockShared();
  DWORD returned = 0;
  int rc = ws::WSAIoctl(socket_, SIO_SET_QOS, qos, sizeof qos, nullptr, 0, &returned, nullptr, nullptr);
  ptrSocketRWLock_->ReleaseLockShared();
  if (rc == SOCKET_ERROR) {
    Trace::Write(kTraceError, kTraceTransport, id_, "UdpSocket2Windows::SetQos() WSAerror : %d", ws::WSAGetLastError());
    return false;
  }
  return true;
}

}  // namespace vox
