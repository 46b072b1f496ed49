// Completion-port sockets: receive posting and re-posting, the completion
// accounting of the blocking close, refused sends, and the QoS answers.
#include <gtest/gtest.h>
#include <plat/winsock.h>

#include <arpa/inet.h>
#include <plat/errors.h>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/voice/trace_capture.h"
#include "engine/voice/udp_socket_manager.h"
#include "engine/voice/udp_socket_wrapper.h"
#include "testing/capabilities.h"

namespace vox {
namespace {

using testing::ScopedTraceCapture;

// Collects delivered packets for the test thread. Callback can run on the manager's worker, so mu
// guards packets, and tests hold it while they read the list.
struct Received {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> packets;
  static void Callback(void* obj, const int8_t* data, int32_t length, const sockaddr_storage*) {
    auto* self = static_cast<Received*>(obj);
    std::lock_guard<std::mutex> g(self->mu);
    self->packets.emplace_back(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
    self->cv.notify_all();
  }
  // n is the total since the start, because packets is never emptied, and packets that came before
  // the call count too. After 10 s without enough of them the result is false.
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(10), [&] { return packets.size() >= n; });
  }
};

sockaddr_storage Loopback(uint16_t port) {
  sockaddr_storage s{};
  auto* a = reinterpret_cast<sockaddr_in*>(&s);
  a->sin_family = AF_INET;
  a->sin_port = htons(port);
  a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return s;
}

// Gives each test one bound loopback socket under a manager with one worker, and a plain peer
// socket that can send to it. trace_ is declared first, so it captures from before the first
// socket and is destroyed last. A test that closes socket_ itself must set it to null, or TearDown
// would close a deleted object.
class UdpSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    uint8_t threads = 1;
    mgr_ = static_cast<UdpSocket2ManagerWindows*>(UdpSocketManager::Create(5, threads));
    socket_ = UdpSocketWrapper::CreateSocket(5, mgr_, &received_, Received::Callback, false, false);
    ASSERT_NE(socket_, nullptr);
    ASSERT_TRUE(socket_->Bind(Loopback(0)));
    sockaddr_in a{};
    int len = sizeof a;
    // The bind asked for port 0, which lets the system choose, so the real port is read back here.
    ws::getsockname(socket_->GetFd(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    peer_ = ws::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_storage any = Loopback(0);
    ws::bind(peer_, reinterpret_cast<sockaddr*>(&any), sizeof(sockaddr_in));
  }
  void TearDown() override {
    // The socket closes before the manager is returned, because it still uses the manager and the
    // last reference would wait for it.
    if (socket_) socket_->CloseBlocking();
    ws::closesocket(peer_);
    UdpSocketManager::Return();
  }
  void PeerSend(const std::string& data) {
    sockaddr_storage to = Loopback(port_);
    // For an empty string sendto returns 0, yet a datagram without payload is still sent.
    ASSERT_EQ(ws::sendto(peer_, data.data(), static_cast<int>(data.size()), 0, reinterpret_cast<sockaddr*>(&to),
                         sizeof(sockaddr_in)),
              static_cast<int>(data.size()));
  }
  ScopedTraceCapture trace_;
  UdpSocket2ManagerWindows* mgr_ = nullptr;
  UdpSocketWrapper* socket_ = nullptr;
  Received received_;
  uint16_t port_ = 0;
  SOCKET peer_ = INVALID_SOCKET;
};

TEST_F(UdpSocketTest, StartReceivingTopsUpToTheNumberAsked) {
  EXPECT_TRUE(socket_->StartReceiving(8));
  EXPECT_EQ(socket_->ReceiveBuffers(), 8u);
  // Each posted receive holds one context of the pool. The second call finds 8 of 8 posted and
  // adds none, but it logs its line again.
  EXPECT_EQ(mgr_->Pool().InUse(), 8);
  EXPECT_TRUE(socket_->StartReceiving(8));
  EXPECT_EQ(socket_->ReceiveBuffers(), 8u);
  EXPECT_EQ(mgr_->Pool().InUse(), 8);
  EXPECT_EQ(trace_.Count("Socket receiving using:8 number of buffers"), 2);
}

// With one receive posted, only a re-post from the completion lets the
// second datagram in.
TEST_F(UdpSocketTest, EmptyAndOverlongDatagramsAreNotDeliveredAndTheReceiveIsReposted) {
  ASSERT_TRUE(socket_->StartReceiving(1));
  // "after" can come in only if the single receive is posted again twice: once after the empty
  // datagram and once after the failed one.
  PeerSend("");
  PeerSend(std::string(1700, 'x'));  // longer than a context: a failed completion
  PeerSend("after");
  ASSERT_TRUE(received_.WaitFor(1));
  std::lock_guard<std::mutex> g(received_.mu);
  ASSERT_EQ(received_.packets.size(), 1u);
  EXPECT_EQ(received_.packets[0], "after");
  EXPECT_EQ(socket_->ReceiveBuffers(), 1u);
}

TEST_F(UdpSocketTest, CloseBlockingReturnsAfterEveryAbortedCompletion) {
  ASSERT_TRUE(socket_->StartReceiving(8));
  socket_->CloseBlocking();
  socket_ = nullptr;
  // The eight posted receives end as eight aborted completions before the close returns. The pool
  // can still be read because the fixture holds the manager.
  EXPECT_EQ(trace_.Count("IOCompleted() Operation aborted"), 8);
  EXPECT_EQ(trace_.Count("UdpSocket2Windows::~UdpSocket2Windows()"), 1);
  EXPECT_EQ(mgr_->Pool().InUse(), 0);
  EXPECT_EQ(mgr_->ActiveSockets(), 0);
}

TEST_F(UdpSocketTest, SendsUpToAContextAndRefusesLonger) {
  const std::string fits(1600, 'a');
  // The socket sends to its own port. With no receive posted yet, the system keeps the datagram
  // until StartReceiving below, and the refused sends add nothing to the queue.
  EXPECT_EQ(socket_->SendTo(reinterpret_cast<const int8_t*>(fits.data()), 1600, Loopback(port_)), 1600);
  const std::string tooLong(1700, 'b');
  EXPECT_EQ(socket_->SendTo(reinterpret_cast<const int8_t*>(tooLong.data()), 1700, Loopback(port_)), -1);
  EXPECT_EQ(trace_.Count("SendTo(), len= 1700 > buffer_size = 1600"), 1);
  EXPECT_EQ(socket_->SendTo(reinterpret_cast<const int8_t*>(fits.data()), -1, Loopback(port_)), -1);
  EXPECT_EQ(trace_.Count("SendTo(), len= -1 < 0"), 1);
  ASSERT_TRUE(socket_->StartReceiving(1));
  ASSERT_TRUE(received_.WaitFor(1));
  std::lock_guard<std::mutex> g(received_.mu);
  EXPECT_EQ(received_.packets[0].size(), 1600u);
}

// A send that goes out at once is finished in the call: its context is back
// in the pool before SendTo returns, and the close waits only for receives.
TEST_F(UdpSocketTest, SendsFinishInTheCallAndCloseWaitsForNone) {
  ASSERT_TRUE(socket_->StartReceiving(2));
  const std::string packet(172, 'p');
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(socket_->SendTo(reinterpret_cast<const int8_t*>(packet.data()), 172, Loopback(port_)), 172);
    // These 2 are the posted receives. The next send can reuse the context just given back, so 2 +
    // 1 = 3 allocations are enough for all 50.
    EXPECT_EQ(mgr_->Pool().InUse(), 2);
  }
  EXPECT_LE(mgr_->Pool().Allocations(), 3);
  ASSERT_TRUE(received_.WaitFor(50));
  // The receives end aborted, or refused when the last delivery re-posts
  // after the close; either way every context is back.
  socket_->CloseBlocking();
  socket_ = nullptr;
  EXPECT_EQ(mgr_->Pool().InUse(), 0);
  EXPECT_EQ(mgr_->ActiveSockets(), 0);
}

// The marking of a socket's packets, read back from the system.
int MarkingOption(UdpSocketWrapper* s, int level, int name) {
  // -1 matches none of the expected markings, so a failed read cannot look like an unmarked
  // socket. ASSERT cannot be used in a function that returns a value.
  int value = -1;
  int len = sizeof value;
  EXPECT_EQ(ws::getsockopt(s->GetFd(), level, name, reinterpret_cast<char*>(&value), &len), 0);
  return value;
}
// The DSCP fills the upper six bits of the TOS byte, so 46 reads back as 46 << 2 = 184.
int TosOf(UdpSocketWrapper* s) { return MarkingOption(s, IPPROTO_IP, IP_TOS); }
int PriorityOf(UdpSocketWrapper* s) { return MarkingOption(s, SOL_SOCKET, SO_PRIORITY); }

TEST_F(UdpSocketTest, TrafficControlMarksTheSocketsPackets) {
  auto* s = static_cast<UdpSocket2Windows*>(socket_);
  EXPECT_TRUE(s->QosCapable());
  const struct {
    const char* what;
    int32_t dscp, pcp;  // -1: the call is not made
    int tos, priority;  // what the socket carries afterwards
  } kSteps[] = {
      {"DSCP 46", 46, -1, 46 << 2, 0},
      {"PCP 3 keeps the DSCP", -1, 3, 46 << 2, 3},
      {"the same PCP again changes nothing", -1, 3, 46 << 2, 3},
      {"DSCP 10 keeps the PCP", 10, -1, 10 << 2, 3},
      {"PCP 0", -1, 0, 10 << 2, 0},
      {"DSCP 0 with a PCP once set keeps the flow", 0, -1, 0, 0},
  };
  // The steps build on one another on the same socket: a row that sets one marking expects the
  // other as the rows before left it, so their order matters.
  for (const auto& step : kSteps) {
    if (step.dscp >= 0) {
      EXPECT_EQ(s->SetTOS(step.dscp), 0) << step.what;
    }
    if (step.pcp >= 0) {
      EXPECT_EQ(s->SetPCP(step.pcp), 0) << step.what;
    }
    EXPECT_EQ(TosOf(s), step.tos) << step.what;
    EXPECT_EQ(PriorityOf(s), step.priority) << step.what;
  }
  EXPECT_EQ(s->SetTOS(-1), 0);  // nothing to change
  // Six bits hold 0 to 63, so 64 does not fit, and the marking stays at the 0 of the last step.
  EXPECT_EQ(s->SetTOS(64), -1);  // the flow is refused
  EXPECT_EQ(TosOf(s), 0);
}

TEST_F(UdpSocketTest, TrafficControlNeedsTheSocketsAddressOnAnInterface) {
  UdpSocketWrapper* any = UdpSocketWrapper::CreateSocket(6, mgr_, &received_, Received::Callback, false, false);
  ASSERT_NE(any, nullptr);
  sockaddr_storage wildcard{};
  reinterpret_cast<sockaddr_in&>(wildcard).sin_family = AF_INET;
  ASSERT_TRUE(any->Bind(wildcard));
  EXPECT_EQ(any->SetTOS(46), -1);
  EXPECT_EQ(trace_.Count("QOS faild since address is not found"), 1);
  EXPECT_EQ(TosOf(any), 0);
  any->CloseBlocking();
}

// Priority 7 needs the network-administration capability: without it the
// refusal comes back as the library's error and nothing changes.
TEST_F(UdpSocketTest, RefusedPriorityGivesTheLibrarysError) {
  auto* s = static_cast<UdpSocket2Windows*>(socket_);
  ASSERT_EQ(s->SetTOS(46), 0);
  int32_t result = 0;
  // On Linux capabilities belong to a thread, so dropping this one on a separate thread leaves the
  // test's own thread as it was. If the drop fails, result stays 0 and the check after the join
  // reports it.
  std::thread unprivileged([&] {
    if (!qorhs::testing::DropNetAdminOnThisThread()) return;
    result = s->SetPCP(7);
  });
  unprivileged.join();
  ASSERT_NE(result, 0) << "could not drop the capability";
  EXPECT_EQ(result, static_cast<int32_t>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(PriorityOf(s), 0);
}

TEST_F(UdpSocketTest, QosAppliesTheServiceTypeOfItsRecord) {
  auto* s = static_cast<UdpSocket2Windows*>(socket_);
  const struct {
    int32_t serviceType, overrideDscp;
    int tos, priority;
  } kCases[] = {
      {SERVICETYPE_CONTROLLEDLOAD, 0, 24 << 2, 4},
      {SERVICETYPE_GUARANTEED, 0, 40 << 2, 5},
      {SERVICETYPE_BESTEFFORT, 0, 0, 0},
      {SERVICETYPE_CONTROLLEDLOAD, 46, 46 << 2, 0},  // the override goes through traffic control
      {0, 46, 0, 0},                                 // service type 0 takes the marking off
  };
  // The cases share one socket, so each has to replace the marking before it. With the override,
  // 46 << 2 = 184 takes the place of 24 << 2 = 96; with service type 0 the same override has no
  // effect.
  for (const auto& c : kCases) {
    EXPECT_TRUE(s->SetQos(c.serviceType, 30000, 2000, 30000, 12, 1500, Loopback(port_), c.overrideDscp))
        << c.serviceType << "/" << c.overrideDscp;
    EXPECT_EQ(TosOf(s), c.tos) << c.serviceType << "/" << c.overrideDscp;
    EXPECT_EQ(PriorityOf(s), c.priority) << c.serviceType << "/" << c.overrideDscp;
  }
  // An unknown service type is refused with 10022, which is WSAEINVAL.
  EXPECT_FALSE(s->SetQos(77, 30000, 2000, 30000, 12, 1500, Loopback(port_), 0));
  EXPECT_EQ(trace_.Count("UdpSocket2Windows::SetQos() WSAerror : 10022"), 1);
}

TEST_F(UdpSocketTest, WithoutTrafficControlNoQos) {
  auto* plain = static_cast<UdpSocket2Windows*>(
      UdpSocketWrapper::CreateSocket(6, mgr_, &received_, Received::Callback, false, true));
  ASSERT_NE(plain, nullptr);
  // Only the last creation argument differs in kind from the fixture's socket, and it leaves this
  // one without QoS.
  EXPECT_FALSE(plain->QosCapable());
  EXPECT_EQ(trace_.Count("SOCKET_ERROR_NO_QOS, !bProtocolFound"), 1);
  EXPECT_FALSE(plain->SetQos(1, 30000, 2000, 30000, 12, 1500, Loopback(port_), 0));
  EXPECT_EQ(trace_.Count("UdpSocket2Windows::SetQos(), socket not capable of QOS"), 1);
  plain->CloseBlocking();
}

TEST_F(UdpSocketTest, SecondCallbackRegistrationIsRefused) {
  // SetUp already registered this callback through CreateSocket, and a second registration is
  // refused even with the same arguments.
  EXPECT_FALSE(socket_->SetCallback(&received_, Received::Callback));
  EXPECT_EQ(trace_.Count("SetCallback alreadey added"), 1);
}

}  // namespace
}  // namespace vox
