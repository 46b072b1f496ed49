// UDP sockets of the voice engine: overlapped sockets on the socket
// manager's completion port, with packet marking through socket options,
// traffic control or generic QoS where the system offers them.
#pragma once
#include <plat/traffic.h>
#include <plat/winsock.h>

#include <atomic>
#include <cstdint>

namespace vox {

class RWLock;
class UdpSocketManager;
class UdpSocket2ManagerWindows;
class TrafficControlWindows;
struct PerIoContext;

// Receive entry point: owner object, data, length, 128-byte sender address.
typedef void (*CallbackObj)(void* object, const int8_t* data, int32_t length, const sockaddr_storage* from);

class UdpSocketWrapper {
 public:
  // A socket registered with the manager, or null. The socket ends only
  // through CloseBlocking.
  static UdpSocketWrapper* CreateSocket(int32_t id, UdpSocketManager* mgr, void* obj, CallbackObj cb, bool ipV6Enable,
                                        bool disableGQOS);

  virtual int32_t ChangeUniqueId(int32_t id) = 0;
  virtual bool SetCallback(void* obj, CallbackObj cb) = 0;
  virtual bool Bind(const sockaddr_storage& name) = 0;
  virtual bool StartReceiving(uint32_t receiveBuffers) = 0;
  virtual bool StartReceiving() { return StartReceiving(8); }
  virtual bool StopReceiving() = 0;
  virtual bool ValidHandle() = 0;
  virtual bool SetSockopt(int32_t level, int32_t optname, const int8_t* optval, int32_t optlen) = 0;
  virtual int32_t SetTOS(int32_t serviceType) = 0;
  virtual int32_t SetPCP(int32_t /*pcp*/) { return -1; }
  virtual int32_t SendTo(const int8_t* buf, int32_t len, const sockaddr_storage& to) = 0;
  virtual void SetEventToNull() {}
  // Closes the socket, waits for its last completion and deletes it.
  virtual void CloseBlocking() = 0;
  virtual bool SetQos(int32_t serviceType, int32_t tokenRate, int32_t bucketSize, int32_t peekBandwith,
                      int32_t minPolicedSize, int32_t maxSduSize, const sockaddr_storage& stRemName,
                      int32_t overrideDSCP) = 0;
  virtual uint32_t ReceiveBuffers() = 0;
  virtual ~UdpSocketWrapper() = default;
  virtual SOCKET GetFd() = 0;

 protected:
  std::atomic<bool> wantsToReceive_{false};
};

// The nine entry points of the system's traffic-control library (the
// platform's own, plat/traffic.h); one object per process, counted.
class TrafficControlWindows {
 public:
  static TrafficControlWindows* GetInstance(int32_t id);
  static void Release(TrafficControlWindows* gtc);
  void ChangeUniqueId(int32_t id) { id_ = id; }

  ULONG TcRegisterClient(ULONG version, HANDLE context, const TCI_CLIENT_FUNC_LIST* handlers, HANDLE* client);
  ULONG TcDeregisterClient(HANDLE client);
  ULONG TcEnumerateInterfaces(HANDLE client, ULONG* size, TC_IFC_DESCRIPTOR* buffer);
  ULONG TcOpenInterfaceW(const WCHAR* name, HANDLE client, HANDLE context, HANDLE* ifc);
  ULONG TcCloseInterface(HANDLE ifc);
  ULONG TcAddFlow(HANDLE ifc, HANDLE context, ULONG flags, TC_GEN_FLOW* flow, HANDLE* flowHandle);
  ULONG TcDeleteFlow(HANDLE flow);
  ULONG TcAddFilter(HANDLE flow, TC_GEN_FILTER* filter, HANDLE* filterHandle);
  ULONG TcDeleteFilter(HANDLE filter);

 private:
  explicit TrafficControlWindows(int32_t id) : id_(id) {}
  int32_t id_;
};

class UdpSocket2Windows : public UdpSocketWrapper {
 public:
  UdpSocket2Windows(int32_t id, UdpSocketManager* mgr, bool ipV6Enable = false, bool disableGQOS = false);
  ~UdpSocket2Windows() override;

  int32_t ChangeUniqueId(int32_t id) override;
  bool SetCallback(void* obj, CallbackObj cb) override;
  bool Bind(const sockaddr_storage& name) override;
  bool StartReceiving(uint32_t receiveBuffers) override;
  bool StartReceiving() override { return StartReceiving(8); }
  bool StopReceiving() override;
  bool ValidHandle() override;
  bool SetSockopt(int32_t level, int32_t optname, const int8_t* optval, int32_t optlen) override;
  int32_t SetTOS(int32_t serviceType) override;
  int32_t SetPCP(int32_t pcp) override;
  // Datagrams longer than a context's buffer are refused (-1), never cut.
  int32_t SendTo(const int8_t* buf, int32_t len, const sockaddr_storage& to) override;
  void CloseBlocking() override;
  bool SetQos(int32_t serviceType, int32_t tokenRate, int32_t bucketSize, int32_t peekBandwith,
              int32_t minPolicedSize, int32_t maxSduSize, const sockaddr_storage& stRemName,
              int32_t overrideDSCP) override;
  uint32_t ReceiveBuffers() override { return static_cast<uint32_t>(receiveBuffers_.load()); }
  SOCKET GetFd() override { return socket_; }

  // Called by the manager's worker thread for each completion.
  void IOCompleted(PerIoContext* context, uint32_t ioSize, uint32_t error);
  bool QosCapable() const { return qos_; }

 private:
  int32_t PostRecv(PerIoContext* context);
  void OutstandingCallCompleted();
  void WaitForSafeToDelete();
  // Marks the socket's packets through a traffic-control flow; -1 in dscp
  // or pcp leaves that marking as it is. 0, -1, or the library's error.
  int32_t SetTrafficControl(int32_t dscp, int32_t pcp, const sockaddr_in& local, const FLOWSPEC* send,
                            const FLOWSPEC* receive);
  // The socket's local IPv4 address and port; false when it has none.
  bool LocalAddress(sockaddr_in& local);
  void DeleteTrafficControl();
  void SkipCompletionOnSuccess();

  int32_t id_;
  RWLock* ptrCbRWLock_;
  void* obj_ = nullptr;
  CallbackObj incomingCb_ = nullptr;
  bool qos_ = true;
  SOCKET socket_ = INVALID_SOCKET;
  int32_t iProtocol_;
  UdpSocket2ManagerWindows* mgr_;
  // Posted operations whose completion has not been processed. The closing
  // and safe-to-delete flags are kept under one process-wide lock that the
  // worker leaves as its last touch of the socket, so the closer can never
  // free the socket while a completion is still finishing with it.
  std::atomic<int32_t> outstandingCalls_{0};
  bool closing_ = false;
  bool safeToDelete_ = false;
  bool addedToMgr_ = false;
  RWLock* ptrSocketRWLock_;  // socket lock
  TrafficControlWindows* gtc_ = nullptr;
  HANDLE clientHandle_ = nullptr;
  HANDLE flowHandle_ = nullptr;
  HANDLE filterHandle_ = nullptr;
  // The flow description: both flow specs, the DSCP object and, when a
  // PCP is in use, the traffic-class object.
  struct FlowDescription {
    FLOWSPEC sending;
    FLOWSPEC receiving;
    ULONG objectsLength;
    QOS_DS_CLASS ds;
    QOS_TRAFFIC_CLASS traffic;
  };
  FlowDescription* flow_ = nullptr;
  int32_t pcp_ = -2;
  std::atomic<int32_t> receiveBuffers_{0};
  // Sends that succeed at once queue no completion; SendTo finishes them.
  bool skipCompletionOnSuccess_ = false;
};

}  // namespace vox
