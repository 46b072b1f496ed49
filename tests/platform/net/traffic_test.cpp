// Traffic control and SIO_SET_QOS: the marking lands on the sockets as
// IP_TOS and SO_PRIORITY, read back from the system.
#include <gtest/gtest.h>
#include <plat/errors.h>
#include <plat/traffic.h>
#include <plat/winsock.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "testing/capabilities.h"

namespace traffic_test {
namespace {

// Gives each test a UDP socket bound to loopback. Marks are applied through flows, filters or an
// ioctl, and then read back from that same socket with getsockopt.
class Marking : public ::testing::Test {
 protected:
  void SetUp() override {
    WSADATA d;
    ws::WSAStartup(0x0202, &d);
    udp_ = ws::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    ASSERT_NE(udp_, INVALID_SOCKET);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(ws::bind(udp_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The bind used port 0; the filter needs the real port, so the full local address is read back
    // and kept.
    int len = sizeof local_;
    ASSERT_EQ(ws::getsockname(udp_, reinterpret_cast<sockaddr*>(&local_), &len), 0);
  }
  void TearDown() override {
    ws::closesocket(udp_);
    ws::WSACleanup();
  }
  int Option(int level, int name) const {
    // Starts at -1 so that a failed read is not taken for the cleared value 0.
    int v = -1;
    int len = sizeof v;
    EXPECT_EQ(ws::getsockopt(udp_, level, name, reinterpret_cast<char*>(&v), &len), 0);
    return v;
  }
  int Tos() const { return Option(IPPROTO_IP, IP_TOS); }
  int Priority() const { return Option(SOL_SOCKET, SO_PRIORITY); }

  // Client, "lo" interface, a flow of the DSCP (and class, 0 or more) and a
  // filter on the socket; the filter's result.
  ULONG MarkThroughFlow(ULONG dscp, int trafficClass) {
    TCI_CLIENT_FUNC_LIST handlers{};
    EXPECT_EQ(TcRegisterClient(CURRENT_TCI_VERSION, nullptr, &handlers, &client_), NO_ERROR);
    HANDLE ifc = nullptr;
    EXPECT_EQ(TcOpenInterfaceW(u"lo", client_, nullptr, &ifc), NO_ERROR);
    // Lays the two QoS objects directly behind the fixed head of a TC_GEN_FLOW, the shape
    // TcAddFlow gets through the cast.
    struct {
      FLOWSPEC send, receive;
      ULONG length;
      QOS_DS_CLASS ds;
      QOS_TRAFFIC_CLASS traffic;
    } flow{};
    flow.ds = {{QOS_OBJECT_DS_CLASS, sizeof(QOS_DS_CLASS)}, dscp};
    flow.traffic = {{QOS_OBJECT_TRAFFIC_CLASS, sizeof(QOS_TRAFFIC_CLASS)}, static_cast<ULONG>(trafficClass)};
    // The length counts only the objects that are meant. With a class of -1 it covers the DS
    // object alone, so the traffic object behind it, with its cast -1, is not part of the flow.
    flow.length = trafficClass >= 0 ? sizeof flow.ds + sizeof flow.traffic : sizeof flow.ds;
    EXPECT_EQ(TcAddFlow(ifc, nullptr, 0, reinterpret_cast<TC_GEN_FLOW*>(&flow), &flow_), NO_ERROR);
    IP_PATTERN pattern{}, mask{};
    // Address and port stay in network order, just as getsockname returned them.
    pattern.SrcAddr = local_.sin_addr.s_addr;
    pattern.tcSrcPort = local_.sin_port;
    pattern.ProtocolId = IPPROTO_UDP;
    // Bits set in the mask must match the pattern; fields left at zero, such as the destination,
    // match anything.
    mask.SrcAddr = 0xFFFFFFFFu;
    mask.tcSrcPort = 0xFFFF;
    mask.ProtocolId = 0xFF;
    TC_GEN_FILTER filter{NDIS_PROTOCOL_ID_TCP_IP, sizeof(IP_PATTERN), &pattern, &mask};
    // Only this result goes back to the caller, because a refused filter is an expected outcome in
    // one test. The earlier steps are expected to succeed and are checked here.
    const ULONG r = TcAddFilter(flow_, &filter, &filter_);
    // The interface handle can be closed while the flow and filter live on; the tests read the
    // marks after this.
    EXPECT_EQ(TcCloseInterface(ifc), NO_ERROR);
    return r;
  }
  // Takes things down in the order filter, flow, client, because each is refused while the one
  // before it still exists. The handles are cleared at the end, so that MarkThroughFlow can run
  // again in the same test.
  void Unmark() {
    if (filter_) {
      EXPECT_EQ(TcDeleteFilter(filter_), NO_ERROR);
    }
    if (flow_) {
      EXPECT_EQ(TcDeleteFlow(flow_), NO_ERROR);
    }
    if (client_) {
      EXPECT_EQ(TcDeregisterClient(client_), NO_ERROR);
    }
    filter_ = flow_ = client_ = nullptr;
  }

  SOCKET udp_ = INVALID_SOCKET;
  sockaddr_in local_{};
  HANDLE client_ = nullptr, flow_ = nullptr, filter_ = nullptr;
};

TEST_F(Marking, LoopbackIsAnInterfaceWithItsAddress) {
  HANDLE client = nullptr;
  TCI_CLIENT_FUNC_LIST handlers{};
  ASSERT_EQ(TcRegisterClient(CURRENT_TCI_VERSION, nullptr, &handlers, &client), NO_ERROR);
  ULONG size = 0;
  // A null buffer with size 0 asks for the space needed, which comes back in size.
  ASSERT_EQ(TcEnumerateInterfaces(client, &size, nullptr), ERROR_INSUFFICIENT_BUFFER);
  ASSERT_GT(size, 0u);
  // Whole 64-bit words keep the descriptors aligned, and the extra word covers the remainder: size
  // 20 gives 20 / 8 + 1 = 3 words, 24 bytes.
  std::vector<uint64_t> storage(size / 8 + 1);
  auto* at = reinterpret_cast<unsigned char*>(storage.data());
  // Even one byte too few must be refused, and a copy is passed so that size keeps the right
  // value.
  ULONG shortSize = size - 1;
  EXPECT_EQ(TcEnumerateInterfaces(client, &shortSize, reinterpret_cast<TC_IFC_DESCRIPTOR*>(at)),
            ERROR_INSUFFICIENT_BUFFER);
  ASSERT_EQ(TcEnumerateInterfaces(client, &size, reinterpret_cast<TC_IFC_DESCRIPTOR*>(at)), NO_ERROR);
  bool found = false;
  for (ULONG offset = 0; offset < size;) {
    const auto* d = reinterpret_cast<const TC_IFC_DESCRIPTOR*>(at + offset);
    // The descriptors vary in length and each gives the distance to the next; a zero would keep
    // the loop on the same one for ever.
    ASSERT_GT(d->Length, 0u);
    if (std::u16string(d->pInterfaceName) == u"lo") {
      const NETWORK_ADDRESS_LIST& list = d->AddressListDesc.AddressList;
      const auto* a = reinterpret_cast<const unsigned char*>(&list.Address[0]);
      for (LONG i = 0; i < list.AddressCount; ++i) {
        const auto* na = reinterpret_cast<const NETWORK_ADDRESS*>(a);
        EXPECT_EQ(na->AddressType, NDIS_PROTOCOL_ID_TCP_IP);
        NETWORK_ADDRESS_IP ip;
        // Copied out, because the address bytes need not be aligned for the structure.
        memcpy(&ip, na->Address, sizeof ip);
        found = found || ip.in_addr == htonl(INADDR_LOOPBACK);
        // Steps over the entry's head and address, rounded up to a multiple of four: 13 bytes
        // become (13 + 3) & ~3 = 16, while 12 stay 12.
        a += (offsetof(NETWORK_ADDRESS, Address) + na->AddressLength + 3) & ~size_t{3};
      }
    }
    offset += d->Length;
  }
  EXPECT_TRUE(found);
  HANDLE ifc = nullptr;
  EXPECT_EQ(TcOpenInterfaceW(u"no-such-interface", client, nullptr, &ifc), ERROR_NOT_FOUND);
  EXPECT_EQ(TcDeregisterClient(client), NO_ERROR);
  // A handle that has been given back is no longer valid.
  EXPECT_EQ(TcDeregisterClient(client), ERROR_INVALID_HANDLE);
}

TEST_F(Marking, FlowAndFilterMarkTheSocketUntilTheFilterGoes) {
  ASSERT_EQ(MarkThroughFlow(46, 5), NO_ERROR);
  // The DSCP sits above the two lowest bits of the TOS byte, so 46 reads back as 184.
  EXPECT_EQ(Tos(), 46 << 2);
  EXPECT_EQ(Priority(), 5);
  // Objects still in use are not taken away under the filter.
  EXPECT_EQ(TcDeleteFlow(flow_), ERROR_TC_SUPPORTED_OBJECTS_EXIST);
  EXPECT_EQ(TcDeregisterClient(client_), ERROR_TC_SUPPORTED_OBJECTS_EXIST);
  Unmark();
  // Deleting the filter puts both options back to 0.
  EXPECT_EQ(Tos(), 0);
  EXPECT_EQ(Priority(), 0);
  // Without a traffic-class object the priority is left alone.
  ASSERT_EQ(MarkThroughFlow(10, -1), NO_ERROR);
  EXPECT_EQ(Tos(), 10 << 2);
  EXPECT_EQ(Priority(), 0);
  Unmark();
}

TEST_F(Marking, RefusalsAreWindowsErrors) {
  TCI_CLIENT_FUNC_LIST handlers{};
  HANDLE client = nullptr;
  EXPECT_EQ(TcRegisterClient(1, nullptr, &handlers, &client), ERROR_INCOMPATIBLE_TCI_VERSION);
  EXPECT_EQ(TcRegisterClient(CURRENT_TCI_VERSION, nullptr, nullptr, &client), ERROR_INVALID_PARAMETER);
  ASSERT_EQ(TcRegisterClient(CURRENT_TCI_VERSION, nullptr, &handlers, &client), NO_ERROR);
  HANDLE ifc = nullptr;
  ASSERT_EQ(TcOpenInterfaceW(u"lo", client, nullptr, &ifc), NO_ERROR);
  struct {
    FLOWSPEC send, receive;
    ULONG length;
    QOS_DS_CLASS ds;
    QOS_TRAFFIC_CLASS traffic;
  } flow{};
  flow.length = sizeof flow.ds + sizeof flow.traffic;
  // A DSCP has six bits, so 63 is the highest and 64 is the first value refused.
  flow.ds = {{QOS_OBJECT_DS_CLASS, sizeof(QOS_DS_CLASS)}, 64};
  flow.traffic = {{QOS_OBJECT_TRAFFIC_CLASS, sizeof(QOS_TRAFFIC_CLASS)}, 3};
  HANDLE f = nullptr;
  EXPECT_EQ(TcAddFlow(ifc, nullptr, 0, reinterpret_cast<TC_GEN_FLOW*>(&flow), &f), ERROR_INVALID_DIFFSERV_CODE_POINT);
  flow.ds.DSField = 46;
  // The DSCP is valid now, so the error must come from the class: 8 is one past the highest, 7.
  flow.traffic.TrafficClass = 8;
  EXPECT_EQ(TcAddFlow(ifc, nullptr, 0, reinterpret_cast<TC_GEN_FLOW*>(&flow), &f), ERROR_INVALID_TRAFFIC_CLASS);
  EXPECT_EQ(TcCloseInterface(ifc), NO_ERROR);
  EXPECT_EQ(TcCloseInterface(ifc), ERROR_INVALID_HANDLE);
  EXPECT_EQ(TcDeregisterClient(client), NO_ERROR);
  // Priority 7 without network-administration rights: refused, nothing marked.
  ULONG refused = NO_ERROR;
  // The rights are dropped on a thread of their own, so the test's main thread keeps them. If they
  // cannot be dropped, refused stays NO_ERROR and the check after the join fails. Linux asks for a
  // privilege for socket priorities above 6, hence the class 7.
  std::thread unprivileged([&] {
    if (qorhs::testing::DropNetAdminOnThisThread()) refused = MarkThroughFlow(46, 7);
  });
  unprivileged.join();
  EXPECT_EQ(refused, ERROR_ACCESS_DENIED);
  EXPECT_EQ(Tos(), 0);
  EXPECT_EQ(Priority(), 0);
  // The filter was refused, so nothing holds the flow and it can go at once, followed by its
  // client.
  EXPECT_EQ(TcDeleteFlow(flow_), NO_ERROR);
  EXPECT_EQ(TcDeregisterClient(client_), NO_ERROR);
}

TEST_F(Marking, SetQosAppliesTheSendingServiceType) {
  // The cases run in order on one socket and build on each other. NOCHANGE expects the 24 << 2 and
  // 4 left by the case before it, and the unknown service 77 expects the zeros left by best
  // effort.
  const struct {
    ULONG service;
    int error;  // 0: applied
    int tos, priority;
  } kCases[] = {
      {SERVICETYPE_CONTROLLEDLOAD, 0, 24 << 2, 4},
      {SERVICETYPE_NOCHANGE, 0, 24 << 2, 4},
      {SERVICETYPE_GUARANTEED | SERVICE_NO_QOS_SIGNALING, 0, 40 << 2, 5},
      {SERVICETYPE_BESTEFFORT, 0, 0, 0},
      {77, WSAEINVAL, 0, 0},
  };
  for (const auto& c : kCases) {
    QOS qos{};
    qos.SendingFlowspec.ServiceType = c.service;
    DWORD returned = 9;
    const int rc = ws::WSAIoctl(udp_, SIO_SET_QOS, &qos, sizeof qos, nullptr, 0, &returned, nullptr, nullptr);
    if (c.error) {
      EXPECT_EQ(rc, SOCKET_ERROR) << c.service;
      EXPECT_EQ(ws::WSAGetLastError(), c.error) << c.service;
    } else {
      EXPECT_EQ(rc, 0) << c.service;
    }
    // Checked after failures too, since a refused request must leave the marks as they were.
    EXPECT_EQ(Tos(), c.tos) << c.service;
    EXPECT_EQ(Priority(), c.priority) << c.service;
  }
  QOS qos{};
  // One byte less than a QOS structure is refused as a bad buffer.
  EXPECT_EQ(ws::WSAIoctl(udp_, SIO_SET_QOS, &qos, sizeof qos - 1, nullptr, 0, nullptr, nullptr, nullptr),
            SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), WSAEFAULT);
  SOCKET tcp = ws::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  // The request is valid apart from the socket type, so the error is about the stream socket.
  EXPECT_EQ(ws::WSAIoctl(tcp, SIO_SET_QOS, &qos, sizeof qos, nullptr, 0, nullptr, nullptr, nullptr), SOCKET_ERROR);
  EXPECT_EQ(ws::WSAGetLastError(), WSAEOPNOTSUPP);
  ws::closesocket(tcp);
}

}  // namespace
}  // namespace traffic_test
