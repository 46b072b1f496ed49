// The call's voice channel and RTP port: the search over the port range.
#include <gtest/gtest.h>
#include <plat/winsock.h>
#include <unistd.h>

#include <ctime>
#include <random>

#include "fake_voice_host.h"
#include "sip/sip_rtp.h"
#include "sip_agent_fixture.h"

using namespace sipcall;

namespace {

// A UDP socket bound on any address, the way the engine binds.
struct Taken {
  SOCKET s = INVALID_SOCKET;
  // Tries to hold the port for the lifetime of the object; ok stays false when the bind fails, for
  // instance because another socket has the port.
  explicit Taken(int port) {
    s = ws::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ok = ws::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Taken() { ws::closesocket(s); }
  bool ok = false;
};

// An even port p with p..p+3 free, searched from a random place of
// 10000-19999: these tests run as parallel processes, and a fixed start
// would hand them all the same ports; the application tests take their
// port blocks above this range.
int FreeEvenRun() {
  // Seeded once per process; later calls in the same process go on from the same sequence.
  static std::mt19937 rng(static_cast<unsigned>(getpid()) * 7919u + static_cast<unsigned>(time(nullptr)));
  const int start = static_cast<int>(rng() % 2500u) * 4;
  for (int i = 0; i < 2500; ++i) {
    // Both start and 10000 are multiples of 4, so p is even, and the 2500 steps visit each block
    // of four once. With start 9996, i = 0 gives 19996 and i = 1 wraps to 10000.
    const int p = 10000 + (start + 4 * i) % 10000;
    // All four are bound at the same time and closed when the scope ends, so the caller finds the
    // ports free again.
    Taken a(p), b(p + 1), c(p + 2), d(p + 3);
    if (a.ok && b.ok && c.ok && d.ok) return p;
  }
  // Zero means that no block of four was free.
  return 0;
}

class RtpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WSADATA d;
    // Must run before a test opens sockets, which FreeEvenRun does.
    ws::WSAStartup(0x0202, &d);
    SIPSetVoiceHost(&host_);
    account_ = MakeAccount();
    SIPCopy(account_->transport.listenerAddress, "127.0.0.1");
    call_ = SIPNewTransactionBasedOn(account_, SIPHandle(), SIPHandle());
  }
  void TearDown() override {
    // The call goes first, while the voice host is still set, because releasing it deletes its
    // channel through that host. The host pointer is cleared last, before host_ itself is
    // destroyed.
    call_ = SIPHandle();
    account_ = SIPHandle();
    SIPSetVoiceHost(nullptr);
  }
  // Lists the ports offered to the engine, in order, taking the text after the last space of each
  // recorded SetLocalReceiver call.
  std::vector<std::string> Tried() {
    std::vector<std::string> out;
    for (const std::string& c : host_.Calls())
      if (c.rfind("SetLocalReceiver", 0) == 0) out.push_back(c.substr(c.rfind(' ') + 1));
    return out;
  }
  FakeVoiceHost host_;
  SIPHandle account_, call_;
};

TEST_F(RtpTest, TakenPortAndOddNeighbourExhaustTheRange) {
  const int p = FreeEvenRun();
  ASSERT_NE(0, p);
  // With p held and p + 1 odd, the range has a single candidate, so exactly one try is expected
  // before the search gives up.
  Taken busy(p);
  sipagent::LogCapture log;
  call_->call.rtpFirst = p;
  call_->call.rtpLast = p + 1;
  EXPECT_FALSE(SIPSetRTP(call_));
  EXPECT_EQ(std::vector<std::string>{std::to_string(p)}, Tried());
  EXPECT_EQ(1, log.Count("[SET PORTS FAILED]"));
  EXPECT_EQ(1, log.Count("RTPAllocatePortRange: [INVALID RANGE]"));
  EXPECT_EQ(1, log.Count("SIPSetRTP: [FAILED] RTPAllocatePortRange"));
}

TEST_F(RtpTest, OddFirstPortStartsAtTheNextEven) {
  const int p = FreeEvenRun();
  ASSERT_NE(0, p);
  // The range p + 1 to p + 3 leaves one even port with its odd neighbour: RTP on p + 2, RTCP on p
  // + 3.
  call_->call.rtpFirst = p + 1;
  call_->call.rtpLast = p + 3;
  ASSERT_TRUE(SIPSetRTP(call_));
  EXPECT_EQ(std::vector<std::string>{std::to_string(p + 2)}, Tried());
  EXPECT_EQ(p + 2, call_->call.localRtpPort);
  EXPECT_EQ(p + 3, call_->call.localRtcpPort);
  EXPECT_STREQ("127.0.0.1", call_->call.localAddress);
}

TEST_F(RtpTest, WithoutRangeTheSystemOffersThePort) {
  account_->settings.localPort = 5060;
  ASSERT_TRUE(SIPSetRTP(call_, "192.0.2.4"));
  ASSERT_FALSE(Tried().empty());
  EXPECT_EQ(0, call_->call.localRtpPort % 2);
  EXPECT_GE(call_->call.localRtpPort, 1024) << "not the listener's neighbourhood";
  EXPECT_STREQ("192.0.2.4", call_->call.localAddress);
}

TEST_F(RtpTest, SdpIpOverridesEveryAddress) {
  // Outranks both the listener address from SetUp and the address passed to SIPSetRTP.
  SIPCopy(account_->settings.SDPIP, "198.51.100.20");
  const int p = FreeEvenRun();
  call_->call.rtpFirst = p;
  call_->call.rtpLast = p + 3;
  ASSERT_TRUE(SIPSetRTP(call_, "192.0.2.4"));
  EXPECT_STREQ("198.51.100.20", call_->call.localAddress);
}

TEST_F(RtpTest, NoEngineOrNoChannelFails) {
  sipagent::LogCapture log;
  host_.hasBase = false;
  EXPECT_FALSE(SIPSetRTP(call_));
  EXPECT_EQ(1, log.Count("SIPSetRTP: [ERROR] Initialize"));
  // The failed SIPSetRTP left the call without a channel, hence the -1 in the log line.
  EXPECT_FALSE(RTPAllocatePortRange(1000, 2000, true, call_));
  EXPECT_EQ(1, log.Count("[INVALID CHANNEL] - Channel: -1, Start: 1000, End: 2000, Even: TRUE"));
}

TEST_F(RtpTest, ChannelIsMadeOnceAndDeletedWithTheCall) {
  const int p = FreeEvenRun();
  call_->call.rtpFirst = p;
  call_->call.rtpLast = p + 3;
  ASSERT_TRUE(SIPSetRTP(call_));
  ASSERT_TRUE(SIPSetRTP(call_));
  EXPECT_EQ(1, host_.Count("CreateChannel"));
  EXPECT_EQ(1, host_.OpenChannels());
  // Drops the fixture's handle; the channel must go with the call, without a separate closing
  // step.
  call_ = SIPHandle();
  EXPECT_EQ(0, host_.OpenChannels());
}

}  // namespace
