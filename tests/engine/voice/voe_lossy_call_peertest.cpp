// A call between two engines over their own UDP sockets on 127.0.0.1, A's
// RTP passing a python3 relay that drops a seeded tenth of it. The test
// runs in lock-step with the relay: after each of A's packets it reads the
// relay's verdict and, for a forwarded packet, waits until B has it before
// B plays the next block. The jitter-buffer statistics then show the loss.
#include <gtest/gtest.h>
#include <plat/testing/clock.h>
#include <plat/winsock.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/voice/voe_video_sync.h"
#include "testing/needs.h"
#include "testing/tone_measure.h"
#include "tests/engine/voice/voice_call_fixture.h"

namespace vox::testing {
namespace lossy_call_peertest {

// Two consecutive free UDP ports on 127.0.0.1.
uint16_t FreeLoopbackPortPair() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = static_cast<int>(sizeof address);
    SOCKET first = ws::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    ws::bind(first, reinterpret_cast<sockaddr*>(&address), length);
    ws::getsockname(first, reinterpret_cast<sockaddr*>(&address), &length);
    const uint16_t port = ntohs(address.sin_port);
    SOCKET second = ws::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    address.sin_port = htons(static_cast<uint16_t>(port + 1));
    const bool ok = port < 65000 && ws::bind(second, reinterpret_cast<sockaddr*>(&address), length) == 0;
    ws::closesocket(first);
    ws::closesocket(second);
    if (ok) return port;
  }
  return 0;
}

int32_t PacketsSent(Endpoint& e) {
  CallStatistics stats;
  return e.rtp->GetRTCPStatistics(e.channel, stats) == 0 ? stats.packetsSent : -1;
}

int32_t PacketsReceived(Endpoint& e) {
  CallStatistics stats;
  return e.rtp->GetRTCPStatistics(e.channel, stats) == 0 ? stats.packetsReceived : -1;
}

// Waits (bounded, in real time) until the condition holds.
template <class F>
bool WithinSeconds(int seconds, F condition) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

TEST(LossyCallPeer, SeededRelayLossShowsInTheNetworkStatistics) {
  QORHS_NEED_PROGRAMS("python3");
  WSADATA wsa;
  ws::WSAStartup(0x0202, &wsa);
  constexpr int kBlocks = 1000;          // 10 s of audio
  constexpr int kPackets = kBlocks / 2;  // PCMU in 20 ms packets
  const uint16_t portA = FreeLoopbackPortPair();
  const uint16_t portB = FreeLoopbackPortPair();
  ASSERT_NE(portA, 0);
  ASSERT_NE(portB, 0);
  const std::string command = "timeout 120 python3 " + std::string(QORHS_SOURCE_DIR) +
                              "/tests/engine/voice/loss_relay.py 1234 10 " + std::to_string(portB) + " " +
                              std::to_string(kPackets);
  FILE* relay = popen(command.c_str(), "r");
  ASSERT_NE(relay, nullptr);
  int relayPort = 0;
  ASSERT_EQ(std::fscanf(relay, "%d", &relayPort), 1);

  auto clock = std::make_unique<plat::testing::VirtualClock>();
  Endpoint a, b;
  a.Open(false);
  b.Open(false);
  VoEJbufStats* stats = VoEJbufStats::GetInterface(b.engine);
  ASSERT_EQ(a.base->SetLocalReceiver(a.channel, portA, -1, "127.0.0.1"), 0);
  ASSERT_EQ(b.base->SetLocalReceiver(b.channel, portB, -1, "127.0.0.1"), 0);
  ASSERT_EQ(a.base->SetSendDestination(a.channel, relayPort, "127.0.0.1"), 0);
  ASSERT_EQ(b.base->SetSendDestination(b.channel, portA, "127.0.0.1"), 0);
  a.UseCodec("PCMU");
  a.device->SetCaptureSine(1000, 8000);
  a.StartAll();
  b.StartAll();

  int handled = 0, forwarded = 0, droppedBeforeLast = 0, droppedSinceForward = 0;
  for (int block = 0; block < kBlocks; ++block) {
    a.device->Step(1);
    const int32_t sent = PacketsSent(a);
    ASSERT_LE(sent, kPackets);
    for (; handled < sent; ++handled) {
      char verdict[8] = {};
      ASSERT_EQ(std::fscanf(relay, "%7s", verdict), 1) << "the relay ended after " << handled << " packets";
      if (verdict[0] == '1') {
        ++forwarded;
        droppedBeforeLast += droppedSinceForward;
        droppedSinceForward = 0;
      } else {
        ++droppedSinceForward;
      }
    }
    ASSERT_TRUE(WithinSeconds(20, [&] { return PacketsReceived(b) >= forwarded; }))
        << forwarded << " forwarded, " << PacketsReceived(b) << " received";
    b.device->Step(1);
    clock->Advance(10);
  }
  ASSERT_EQ(handled, kPackets);
  const int dropped = droppedBeforeLast + droppedSinceForward;

  ACMNetworkStatistics network{};
  ASSERT_EQ(stats->GetNetworkStatistics(b.channel, network), 0);
  CallStatistics call;
  ASSERT_EQ(b.rtp->GetRTCPStatistics(b.channel, call), 0);
  bool stereo = false;
  b.device->StereoPlayout(stereo);
  std::vector<int16_t> rendered;  // the left channel
  const std::vector<int16_t> all = b.device->Rendered();
  for (size_t i = 0; i < all.size(); i += stereo ? 2 : 1) rendered.push_back(all[i]);
  stats->Release();
  a.Close();
  b.Close();
  clock.reset();
  EXPECT_EQ(pclose(relay), 0);

  // The seeded relay drops close to a tenth.
  EXPECT_GT(dropped, kPackets / 20);
  EXPECT_LT(dropped, kPackets * 3 / 20);
  EXPECT_EQ(call.packetsReceived, forwarded);
  // The RTCP count is the one of the last report made, at most the drops.
  EXPECT_GT(call.cumulativeLost, 0u);
  EXPECT_LE(call.cumulativeLost, static_cast<uint32_t>(droppedBeforeLast));
  RecordProperty("dropped", dropped);
  RecordProperty("packetLossRateQ14", network.packetLossRate);
  RecordProperty("expandRateQ14", network.expandRate);
  // Rates in Q14: 1638 is 10 %.
  EXPECT_NEAR(network.packetLossRate, 1638, 820);
  // In lock-step nothing arrives late: the rate is the relay's own, within
  // one percent.
  EXPECT_NEAR(network.packetLossRate, dropped * 16384 / kPackets, 164);
  EXPECT_GT(network.expandRate, 0);
  // The tone still comes through the concealment.
  ASSERT_GE(rendered.size(), 8000u);
  const std::vector<int16_t> last(rendered.end() - 8000, rendered.end());
  EXPECT_NEAR(qorhs::testing::StrongestFrequency(last, 8000, 900, 1100), 1000, 2.0);
}

}  // namespace lossy_call_peertest
}  // namespace vox::testing
