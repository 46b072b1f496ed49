// The process-wide socket manager: one completion port, its worker threads
// and a pool of I/O contexts shared by every UDP socket of every channel.
#pragma once
#include <plat/sync.h>
#include <plat/winsock.h>

#include <atomic>
#include <cstdint>
#include <vector>

namespace vox {

class CriticalSection;
class Event;
class Thread;
class UdpSocket2Windows;
class UdpSocketWrapper;

constexpr int32_t kIoBufferSize = 1600;

enum IoOperation : int32_t { OP_READ = 0, OP_WRITE = 1 };

// One posted send or receive.
struct PerIoContext {
  OVERLAPPED overlapped;  // Internal is STATUS_PENDING while the operation runs
  char buffer[kIoBufferSize];
  WSABUF wsabuf;
  int32_t nTotalBytes;
  int32_t nSentBytes;
  int32_t ioOperation;
  sockaddr_storage from;
  int32_t fromLen;
  bool fromReposted;  // a receive posted again from its own completion
};

// Lock-free pool of contexts. Contexts are recycled while fewer than half
// of those allocated are free, so the pool settles at about twice the
// operations outstanding without allocating per packet.
class IoContextPool {
 public:
  IoContextPool() = default;
  ~IoContextPool();
  int32_t Init();
  // Null before Init; a new zeroed context when the list is empty.
  PerIoContext* PopIoContext();
  // Returns 0, or -1 when more were returned than taken (the context is freed).
  int32_t PushIoContext(PerIoContext* context);
  int32_t GetSize() const { return size_.load(); }
  int32_t InUse() const { return inUse_.load(); }
  // Contexts handed out, and how many of them had to be allocated.
  int64_t Pops() const { return pops_.load(); }
  int64_t Allocations() const { return allocations_.load(); }
  // Frees every pooled context; returns how many.
  int32_t Free();

 private:
  IoContextPool(const IoContextPool&) = delete;
  IoContextPool& operator=(const IoContextPool&) = delete;
  SLIST_HEADER* head_ = nullptr;
  std::atomic<bool> init_{false};
  std::atomic<int32_t> size_{0};
  std::atomic<int32_t> inUse_{0};
  std::atomic<int64_t> pops_{0};
  std::atomic<int64_t> allocations_{0};
};

class UdpSocketManager {
 public:
  // The process-wide manager with one more reference. The first caller's id
  // and thread count take effect; the manager is started by that call.
  static UdpSocketManager* Create(int32_t id, uint8_t& numOfWorkThreads);
  // Drops one reference; the last one ends the manager (see the destructor).
  static void Return();

  virtual bool Init(int32_t id, uint8_t& numOfWorkThreads) = 0;
  virtual int32_t ChangeUniqueId(int32_t id) = 0;
  virtual bool Start() = 0;
  virtual bool Stop() = 0;
  virtual uint8_t WorkThreads() const { return numOfWorkThreads_; }
  virtual bool AddSocket(UdpSocketWrapper* s) = 0;
  virtual bool RemoveSocket(UdpSocketWrapper* s) = 0;
  virtual ~UdpSocketManager() = default;

 protected:
  UdpSocketManager() = default;
  uint8_t numOfWorkThreads_ = 0;
};

class UdpSocket2WorkerWindows {
 public:
  explicit UdpSocket2WorkerWindows(HANDLE ioCompletionHandle);
  virtual ~UdpSocket2WorkerWindows();
  virtual bool Start();
  virtual bool Stop();
  virtual int32_t Init();
  virtual void SetNotAlive();

 private:
  static bool Run(void* obj);
  bool Process();
  HANDLE ioCompletionHandle_;
  Thread* thread_ = nullptr;
  bool init_ = false;
  int32_t workerNumber_;
};

class UdpSocket2ManagerWindows : public UdpSocketManager {
 public:
  UdpSocket2ManagerWindows();
  ~UdpSocket2ManagerWindows() override;

  bool Init(int32_t id, uint8_t& numOfWorkThreads) override;
  int32_t ChangeUniqueId(int32_t id) override;
  bool Start() override;
  bool Stop() override;
  bool AddSocket(UdpSocketWrapper* s) override;
  bool RemoveSocket(UdpSocketWrapper* s) override;

  PerIoContext* PopIoContext();
  int32_t PushIoContext(PerIoContext* context);

  // Waits up to the limit on the platform clock for the last socket to be
  // removed. False (the sockets left are traced) when some are still there:
  // the manager must then stay alive, since those sockets still use it.
  bool WaitForLastSocket(uint32_t maxTimeMs);
  int32_t ActiveSockets();
  const IoContextPool& Pool() const { return ioContextPool_; }
  int32_t Id() const { return id_; }

  // How long the last reference waits for sockets still registered.
  static constexpr uint32_t kLastSocketWaitMs = 5000;

 private:
  bool StartWorkerThreads();
  bool StopWorkerThreads();

  int32_t id_ = -1;
  CriticalSection* pCrit_;
  int32_t managerNumber_;
  bool stopped_ = false;
  std::atomic<bool> init_{false};
  int32_t numActiveSockets_ = 0;
  std::vector<UdpSocket2WorkerWindows*> workerThreadsList_;
  Event* event_;
  HANDLE ioCompletionHandle_ = nullptr;
  IoContextPool ioContextPool_;
  bool wsaStarted_ = false;
};

}  // namespace vox
