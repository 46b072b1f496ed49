/*
 * Runs overlapped UDP I/O for the process: sockets are tied to one completion port, worker threads
 * take finished operations from it, and I/O contexts come from a shared recycling pool. A socket
 * enters through AddSocket, which makes its pointer the completion key; a worker turns that key
 * back into the socket and calls IOCompleted. Create hands out a counted shared manager and starts
 * it on the first call, and Return ends it with the last reference. The port and pool must be set
 * up before sockets or contexts are accepted, and sockets should be removed before the workers are
 * stopped.
 */
#include "engine/voice/udp_socket_manager.h"

#include <plat/clock.h>
#include <plat/errors.h>
#include <plat/handles.h>

#include <mutex>
#include <new>

#include "engine/voice/critical_section.h"
#include "engine/voice/event.h"
#include "engine/voice/thread.h"
#include "engine/voice/trace.h"
#include "engine/voice/udp_socket_wrapper.h"

namespace vox {
namespace {

// A pooled context with the list link in front of it.
struct IoContextPoolItem {
  // Must stay the first member: an entry popped from the list is cast straight to the item.
  SLIST_ENTRY link;
  PerIoContext context;
};

// Steps back from a context to the item around it, so the context must have come from
// IoContextPool::PopIoContext.
IoContextPoolItem* ItemOf(PerIoContext* c) {
  return reinterpret_cast<IoContextPoolItem*>(reinterpret_cast<char*>(c) - offsetof(IoContextPoolItem, context));
}

// Guards g_manager and g_managerRefs; the state inside a manager has its own lock.
std::mutex g_managerLock;
UdpSocket2ManagerWindows* g_manager = nullptr;
int32_t g_managerRefs = 0;
std::atomic<int32_t> g_managerCount{0};   // managers alive, for numbering and Winsock
std::atomic<int32_t> g_workerCount{0};

}  // namespace

// Free pops from head_, so it must run before the delete. Without Init, head_ is null and both
// steps do nothing.
IoContextPool::~IoContextPool() {
  Free();
  delete head_;
}

int32_t IoContextPool::Init() {
  if (init_.load()) return 0;
  head_ = new (std::nothrow) SLIST_HEADER;
  if (!head_) return -1;
  InitializeSListHead(head_);
  // Set last, so a caller who sees the flag also finds an initialized list head.
  init_.store(true);
  return 0;
}

// Allocates when the list is empty, so the pool has no upper limit. A recycled context keeps its
// old contents, so users must set the fields they rely on.
PerIoContext* IoContextPool::PopIoContext() {
  if (!init_.load()) return nullptr;
  PSLIST_ENTRY e = InterlockedPopEntrySList(head_);
  IoContextPoolItem* item;
  if (e) {
    item = reinterpret_cast<IoContextPoolItem*>(e);
  } else {
    item = new (std::nothrow) IoContextPoolItem();  // zeroed
    if (!item) return nullptr;
    size_.fetch_add(1);
    allocations_.fetch_add(1, std::memory_order_relaxed);
  }
  pops_.fetch_add(1, std::memory_order_relaxed);
  inUse_.fetch_add(1);
  return &item->context;
}

// Decides from the counts whether to keep the context; free includes the one being returned. With
// size_ 10 and all 10 in use, the first return gives free 1, and 2 < 10 keeps it. A return that
// leaves 5 in use gives free 5, 10 < 10 fails, and the context is deleted, leaving size_ 9.
int32_t IoContextPool::PushIoContext(PerIoContext* context) {
  const int32_t inUse = inUse_.fetch_sub(1) - 1;
  const int32_t size = size_.load();
  const int32_t free = size - inUse;
  IoContextPoolItem* item = ItemOf(context);
  if (free < 0) {
    delete item;
    return -1;
  }
  // A context whose header still reads pending is listed whatever the counts say, since the system
  // may still write to that memory.
  if (2 * free < size || context->overlapped.Internal == STATUS_PENDING) {
    InterlockedPushEntrySList(head_, &item->link);
  } else {
    delete item;
    size_.fetch_sub(1);
  }
  return 0;
}

// Frees listed contexts; those handed out stay with their holders and remain counted in size_.
int32_t IoContextPool::Free() {
  if (!init_.load()) return 0;
  int32_t n = 0;
  while (PSLIST_ENTRY e = InterlockedPopEntrySList(head_)) {
    delete reinterpret_cast<IoContextPoolItem*>(e);
    size_.fetch_sub(1);
    ++n;
  }
  return n;
}

// Init succeeds once per manager, so Start runs for the first caller and later callers just share
// the object. The manager is returned even if the port or workers could not be set up; AddSocket
// then returns false.
UdpSocketManager* UdpSocketManager::Create(int32_t id, uint8_t& numOfWorkThreads) {
  UdpSocket2ManagerWindows* m;
  {
    std::lock_guard<std::mutex> g(g_managerLock);
    if (!g_manager) g_manager = new UdpSocket2ManagerWindows();
    ++g_managerRefs;
    m = g_manager;
  }
  if (m->Init(id, numOfWorkThreads)) m->Start();
  return m;
}

// The last reference clears g_manager under the lock but waits outside it, so a concurrent Create
// is not held up and makes a fresh manager. Surplus calls do nothing.
void UdpSocketManager::Return() {
  UdpSocket2ManagerWindows* m;
  {
    std::lock_guard<std::mutex> g(g_managerLock);
    if (g_managerRefs == 0 || !g_manager) return;
    if (--g_managerRefs > 0) return;
    m = g_manager;
    g_manager = nullptr;
  }
  // A socket still registered keeps using the manager: it is then kept
  // rather than freed under it, and shutdown does not hang on it.
  if (m->WaitForLastSocket(UdpSocket2ManagerWindows::kLastSocketWaitMs)) delete m;
}

UdpSocket2ManagerWindows::UdpSocket2ManagerWindows()
    : pCrit_(CriticalSection::Create()), managerNumber_(g_managerCount.fetch_add(1)), event_(Event::Create()) {
  if (managerNumber_ == 0) {
    WSADATA d;
    wsaStarted_ = ws::WSAStartup(0x0202, &d) == 0;
  }
}

// Workers are stopped before their objects are deleted, and the port is closed after them because
// they wait on it.
UdpSocket2ManagerWindows::~UdpSocket2ManagerWindows() {
  Trace::Write(kTraceMemory, kTraceTransport, id_, "UdpSocket2ManagerWindows(%d)::~UdpSocket2ManagerWindows()",
               managerNumber_);
  if (init_.load()) {
    StopWorkerThreads();
    for (UdpSocket2WorkerWindows* w : workerThreadsList_) delete w;
    workerThreadsList_.clear();
    ioContextPool_.Free();
    CloseHandle(ioCompletionHandle_);
  }
  if (g_managerCount.fetch_sub(1) == 1 && wsaStarted_) ws::WSACleanup();
  delete pCrit_;
  delete event_;
}

// Reads the count again after each wake-up, since the event alone does not prove it is zero. The
// wait shrinks to the time left: with a limit of 5000 ms and 1200 ms gone, the next wait is at
// most 3800 ms. An uninitialized manager has accepted no sockets, so it returns true at once.
bool UdpSocket2ManagerWindows::WaitForLastSocket(uint32_t maxTimeMs) {
  if (!init_.load()) return true;
  const ULONGLONG start = GetTickCount64();
  for (;;) {
    int32_t active = ActiveSockets();
    if (active == 0) return true;
    const ULONGLONG elapsed = GetTickCount64() - start;
    if (elapsed >= maxTimeMs) {
      Trace::Write(kTraceError, kTraceTransport, id_,
                   "UdpSocket2ManagerWindows(%d)::~UdpSocket2ManagerWindows() %d sockets still active after %u ms, "
                   "manager kept",
                   managerNumber_, active, maxTimeMs);
      return false;
    }
    event_->Wait(static_cast<uint32_t>(maxTimeMs - elapsed));
  }
}

int32_t UdpSocket2ManagerWindows::ActiveSockets() {
  ScopedLock g(pCrit_);
  return numActiveSockets_;
}

// Id -1 with zero threads marks a fresh manager. After Init with id 5 and 2 threads, a later call
// with 7 and 4 returns false and changes nothing.
bool UdpSocket2ManagerWindows::Init(int32_t id, uint8_t& numOfWorkThreads) {
  ScopedLock g(pCrit_);
  if (id_ != -1 || numOfWorkThreads_ != 0) return false;
  id_ = id;
  numOfWorkThreads_ = numOfWorkThreads;
  return true;
}

int32_t UdpSocket2ManagerWindows::ChangeUniqueId(int32_t id) {
  id_ = id;
  return 0;
}

// Clearing stopped_ lets PopIoContext hand out contexts again. A worker that fails to start makes
// the result false but does not keep the others from starting.
bool UdpSocket2ManagerWindows::Start() {
  Trace::Write(kTraceDebug, kTraceTransport, id_, "UdpSocket2ManagerWindows(%d)::Start()", managerNumber_);
  if (!init_.load()) StartWorkerThreads();
  if (!init_.load()) return false;
  ScopedLock g(pCrit_);
  stopped_ = false;
  bool ok = true;
  for (UdpSocket2WorkerWindows* w : workerThreadsList_) {
    if (!w->Start()) {
      Trace::Write(kTraceError, kTraceTransport, id_,
                   "UdpSocket2ManagerWindows(%d)::Start() error starting worker threads", managerNumber_);
      ok = false;
    }
  }
  return ok;
}

// Creates the workers without starting them; Start does that afterwards. init_ is tested again
// because Start read it without the lock.
bool UdpSocket2ManagerWindows::StartWorkerThreads() {
  ScopedLock g(pCrit_);
  if (init_.load()) return true;
  // INVALID_HANDLE_VALUE with no existing port asks for a new one; the final 0 allows as many
  // running threads as there are processors.
  ioCompletionHandle_ = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
  if (!ioCompletionHandle_) {
    Trace::Write(kTraceError, kTraceTransport, id_,
                 "UdpSocket2ManagerWindows(%d)::StartWorkerThreads()_ioCompletioHandle == NULL: error:%u",
                 managerNumber_, GetLastError());
    return false;
  }
  for (int i = 0; i < numOfWorkThreads_; ++i) {
    auto* w = new UdpSocket2WorkerWindows(ioCompletionHandle_);
    if (w->Init() != 0) {
      delete w;
      Trace::Write(kTraceError, kTraceTransport, id_,
                   "UdpSocket2ManagerWindows(%d)::StartWorkerThreads() error creating work threads", managerNumber_);
      // Undoes the workers made so far and closes the port, so a later Start can begin afresh.
      for (UdpSocket2WorkerWindows* x : workerThreadsList_) delete x;
      workerThreadsList_.clear();
      CloseHandle(ioCompletionHandle_);
      ioCompletionHandle_ = nullptr;
      return false;
    }
    workerThreadsList_.insert(workerThreadsList_.begin(), w);
  }
  if (ioContextPool_.Init() != 0) {
    Trace::Write(kTraceError, kTraceTransport, id_,
                 "UdpSocket2ManagerWindows(%d)::StartWorkerThreads() error initiating _ioContextPool",
                 managerNumber_);
    return false;
  }
  // Set once the port, list and pool are ready, because other methods test it without the lock
  // before using them.
  init_.store(true);
  Trace::Write(kTraceDebug, kTraceTransport, id_,
               "UdpSocket2ManagerWindows::StartWorkerThreads %d number of work threads created and initialized",
               numOfWorkThreads_);
  return true;
}

// stopped_ is set before the sockets are counted, so a false result for active sockets still
// leaves PopIoContext refusing contexts until the next Start.
bool UdpSocket2ManagerWindows::Stop() {
  Trace::Write(kTraceDebug, kTraceTransport, id_, "UdpSocket2ManagerWindows(%d)::Stop()", managerNumber_);
  if (!init_.load()) return false;
  {
    ScopedLock g(pCrit_);
    stopped_ = true;
    if (numActiveSockets_) {
      Trace::Write(kTraceError, kTraceTransport, id_,
                   "UdpSocket2ManagerWindows(%d)::Stop() there is still active sockets", managerNumber_);
      return false;
    }
  }
  return StopWorkerThreads();
}

// Marks all workers before waking them, so a woken worker already finds itself marked. One packet
// with a null key per worker cuts short its wait on the port.
bool UdpSocket2ManagerWindows::StopWorkerThreads() {
  int32_t active;
  {
    ScopedLock g(pCrit_);
    active = numActiveSockets_;
  }
  Trace::Write(kTraceDebug, kTraceTransport, id_,
               "UdpSocket2ManagerWindows(%d)::StopWorkerThreads() Worker threadsStoped, numActicve Sockets=%d",
               managerNumber_, active);
  for (UdpSocket2WorkerWindows* w : workerThreadsList_) w->SetNotAlive();
  for (size_t i = 0; i < workerThreadsList_.size(); ++i)
    PostQueuedCompletionStatus(ioCompletionHandle_, 0, 0, nullptr);
  bool ok = true;
  for (UdpSocket2WorkerWindows* w : workerThreadsList_) {
    if (!w->Stop()) {
      Trace::Write(kTraceWarning, kTraceTransport, id_, "failed to stop worker thread");
      ok = false;
    }
  }
  if (!ok)
    Trace::Write(kTraceError, kTraceTransport, id_,
                 "UdpSocket2ManagerWindows(%d)::StopWorkerThreads() error stopping worker threads", managerNumber_);
  return ok;
}

// Process casts the key back without a check, so the socket must outlive its last completion. The
// count rises only once the port has accepted the handle.
bool UdpSocket2ManagerWindows::AddSocket(UdpSocketWrapper* s) {
  if (!s) return false;
  Trace::Write(kTraceDebug, kTraceTransport, id_, "UdpSocket2ManagerWindows(%d)::AddSocketPrv()", managerNumber_);
  if (!init_.load()) {
    Trace::Write(kTraceError, kTraceTransport, id_,
                 "UdpSocket2ManagerWindows(%d)::AddSocketPrv() manager not initialized", managerNumber_);
    return false;
  }
  ScopedLock g(pCrit_);
  auto* socket = static_cast<UdpSocket2Windows*>(s);
  SOCKET fd = socket->GetFd();
  if (ws::SocketNumber(fd) == 0 || fd == INVALID_SOCKET) {
    Trace::Write(kTraceError, kTraceTransport, id_, "UdpSocket2ManagerWindows(%d)::AddSocketPrv() socket->GetFd() == %d",
                 managerNumber_, static_cast<int>(ws::SocketNumber(fd)));
    return false;
  }
  if (!ws::CreateIoCompletionPort(fd, ioCompletionHandle_, reinterpret_cast<ULONG_PTR>(socket), 0)) {
    Trace::Write(kTraceError, kTraceTransport, id_,
                 "UdpSocket2ManagerWindows(%d)::AddSocketPrv() Error adding to IO completion: %u", managerNumber_,
                 GetLastError());
    return false;
  }
  ++numActiveSockets_;
  return true;
}

// The count drops without checking that s was added, so call this once per successful AddSocket.
// Reaching zero wakes WaitForLastSocket.
bool UdpSocket2ManagerWindows::RemoveSocket(UdpSocketWrapper* s) {
  if (!s || !init_.load()) return false;
  ScopedLock g(pCrit_);
  --numActiveSockets_;
  if (numActiveSockets_ == 0) event_->Set();
  return true;
}

PerIoContext* UdpSocket2ManagerWindows::PopIoContext() {
  if (!init_.load()) return nullptr;
  bool stopped;
  {
    ScopedLock g(pCrit_);
    stopped = stopped_;
  }
  if (stopped) {
    Trace::Write(kTraceError, kTraceTransport, id_, "UdpSocket2ManagerWindows(%d)::PopIoContext() Manager Not started",
                 managerNumber_);
    return nullptr;
  }
  return ioContextPool_.PopIoContext();
}

// Has no stopped_ test, so operations that finish after Stop can still return their contexts.
int32_t UdpSocket2ManagerWindows::PushIoContext(PerIoContext* context) {
  return ioContextPool_.PushIoContext(context);
}

// The port is borrowed; the manager closes it. Init must succeed before Start, Stop or
// SetNotAlive, which use thread_ unchecked.
UdpSocket2WorkerWindows::UdpSocket2WorkerWindows(HANDLE ioCompletionHandle)
    : ioCompletionHandle_(ioCompletionHandle), workerNumber_(g_workerCount.fetch_add(1)) {
  Trace::Write(kTraceMemory, kTraceTransport, -1, "UdpSocket2WorkerWindows created");
}

UdpSocket2WorkerWindows::~UdpSocket2WorkerWindows() {
  delete thread_;
  Trace::Write(kTraceMemory, kTraceTransport, -1, "UdpSocket2WorkerWindows deleted");
}

bool UdpSocket2WorkerWindows::Start() {
  Trace::Write(kTraceDebug, kTraceTransport, -1, "Start UdpSocket2WorkerWindows");
  unsigned int id = 0;
  return thread_->Start(id);
}

bool UdpSocket2WorkerWindows::Stop() {
  Trace::Write(kTraceDebug, kTraceTransport, -1, "Stop UdpSocket2WorkerWindows");
  return thread_->Stop();
}

void UdpSocket2WorkerWindows::SetNotAlive() {
  Trace::Write(kTraceDebug, kTraceTransport, -1, "SetNotAlive UdpSocket2WorkerWindows");
  thread_->SetNotAlive();
}

int32_t UdpSocket2WorkerWindows::Init() {
  if (!init_) {
    thread_ = Thread::Create(Run, this, kRealtimePriority, "UdpSocket2ManagerWindows_thread");
    if (!thread_) {
      Trace::Write(kTraceError, kTraceTransport, -1, "UdpSocket2WorkerWindows(%d)::Init(), error creating thread!",
                   workerNumber_);
      return -1;
    }
    init_ = true;
  }
  return 0;
}

bool UdpSocket2WorkerWindows::Run(void* obj) { return static_cast<UdpSocket2WorkerWindows*>(obj)->Process(); }

// Handles at most one completion per call and waits no longer than 200 ms. A failed operation
// still arrives with its key and context, so its error goes to the socket.
bool UdpSocket2WorkerWindows::Process() {
  DWORD bytes = 0;
  // Must start at zero: when no packet is dequeued the system leaves it unset, and the null test
  // below depends on it.
  ULONG_PTR key = 0;
  OVERLAPPED* ov = nullptr;
  BOOL ok = GetQueuedCompletionStatus(ioCompletionHandle_, &bytes, &key, &ov, 200);
  DWORD error = ok ? 0 : GetLastError();
  if (!ok && error == WAIT_TIMEOUT) return true;
  auto* socket = reinterpret_cast<UdpSocket2Windows*>(key);
  if (socket) {
    // The overlapped header is the context's first member.
    socket->IOCompleted(reinterpret_cast<PerIoContext*>(ov), bytes, error);
  } else {
    Trace::Write(kTraceDebug, kTraceTransport, -1, "UdpSocket2WorkerWindows(%d)::Process(), pSocket == 0, end thread",
                 workerNumber_);
  }
  return true;
}

}  // namespace vox
