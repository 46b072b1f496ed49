// The checks of the network and RTP/RTCP interfaces on an engine with the
// real channel modules: argument ranges, external transport conflicts and
// the refusals of a channel's state.
#include <gtest/gtest.h>

#include <thread>

#include <cstdio>
#include <cstring>

#include "engine/voice/voe_errors.h"
#include "tests/engine/voice/trace_capture.h"
#include "tests/engine/voice/voice_call_fixture.h"
#include "testing/capabilities.h"
#include "testing/free_port.h"

namespace vox::testing {
namespace {

// Checks what the network and RTP/RTCP interfaces accept and refuse, using one endpoint on its own
// sockets and one on an external transport. A refusal shows as a return of -1, with the reason in
// LastError, which is read straight after the call because a later refusal could replace it. Many
// tests first bring a channel into a state, such as sending, RTCP switched off or engine
// terminated, and then try a call that the state forbids. Others combine two wrong inputs to pin
// down which check comes first. The last test feeds built RTP packets to a playing channel and
// follows its delay estimate.
class VoENetworkTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so both endpoints are opened afresh and a
  // setting changed in one test cannot reach the next.
  void SetUp() override { own.Open(false); ext.Open(true); }
  void TearDown() override {
    own.Close();
    ext.Close();
  }
  // Binds the endpoint's receive sockets on loopback at a free even port.
  static int ListenOnLoopback(Endpoint& e) {
    // The lambda reports whether a candidate port could be bound, and the result is the port in
    // use. Callers treat 0 as failure. RTP conventionally takes an even port and leaves the next
    // odd one to RTCP.
    return qorhs::testing::BindFreeEvenPort(
        [&](int port) { return e.base->SetLocalReceiver(e.channel, port, -1, "127.0.0.1") == 0; });
  }
  Endpoint own;  // the engine's own sockets
  Endpoint ext;  // an external transport
};

// A minimal valid RTP packet of the given length (PCMU, payload zeros).
std::vector<uint8_t> RtpPacket(size_t length, uint16_t sequence = 1, uint32_t timestamp = 160) {
  std::vector<uint8_t> p(length, 0);
  // Version 2 in the top two bits, with no padding, no header extension and no contributing
  // sources.
  p[0] = 0x80;
  // Payload type 0 is PCMU, with the marker bit clear.
  p[1] = 0;
  // RTP fields are in network byte order, high byte first: sequence 0x0102 is stored as 01 then
  // 02.
  p[2] = static_cast<uint8_t>(sequence >> 8);
  p[3] = static_cast<uint8_t>(sequence);
  p[4] = static_cast<uint8_t>(timestamp >> 24);
  p[5] = static_cast<uint8_t>(timestamp >> 16);
  p[6] = static_cast<uint8_t>(timestamp >> 8);
  p[7] = static_cast<uint8_t>(timestamp);
  p[11] = 0x42;
  return p;
}

TEST_F(VoENetworkTest, ReceivedRtpPacketLengthsAndTransport) {
  struct Case {
    size_t length;
    int32_t result;
    int32_t error;
  } cases[] = {{11, -1, VE_INVALID_PACKET}, {12, 0, 0}, {807, 0, 0}, {808, -1, VE_INVALID_PACKET}};
  // 12 bytes is a bare RTP header without payload and is accepted, as is 807, while 808 is one too
  // many. The accepted packets share sequence number 1 and timestamp 160, so a repeated packet is
  // no reason for a refusal.
  for (const Case& c : cases) {
    const std::vector<uint8_t> packet = RtpPacket(c.length);
    EXPECT_EQ(ext.network->ReceivedRTPPacket(ext.channel, packet.data(), static_cast<int32_t>(c.length)), c.result)
        << c.length;
    // LastError is compared only for refusals; the accepted lengths make no claim about it.
    if (c.error) {
      EXPECT_EQ(ext.base->LastError(), c.error) << c.length;
    }
  }
  // The length of 20 is within bounds, so the null pointer alone causes the refusal, and it is
  // reported as a bad argument and not as a bad packet.
  EXPECT_EQ(ext.network->ReceivedRTPPacket(ext.channel, nullptr, 20), -1);
  EXPECT_EQ(ext.base->LastError(), VE_INVALID_ARGUMENT);
  const std::vector<uint8_t> packet = RtpPacket(20);
  // A channel on its own sockets takes no packets from the application, even well-formed ones.
  EXPECT_EQ(own.network->ReceivedRTPPacket(own.channel, packet.data(), 20), -1);
  EXPECT_EQ(own.base->LastError(), VE_INVALID_OPERATION);
  EXPECT_EQ(ext.network->ReceivedRTPPacket(ext.channel + 7, packet.data(), 20), -1);
  EXPECT_EQ(ext.base->LastError(), VE_CHANNEL_NOT_VALID);
}

TEST_F(VoENetworkTest, ReceivedRtcpPacketLengthsAreBoundedBothWays) {
  // One byte longer than the limit, so that the 1501-byte call below still points at memory that
  // exists.
  std::vector<uint8_t> rtcp(1501, 0);
  rtcp[0] = 0x80;
  // Packet type 201 is an RTCP receiver report.
  rtcp[1] = 201;
  EXPECT_EQ(ext.network->ReceivedRTCPPacket(ext.channel, rtcp.data(), 3), -1);
  EXPECT_EQ(ext.base->LastError(), VE_INVALID_PACKET);
  // Four bytes is the size of the common RTCP header, the smallest length accepted; 1500 is the
  // largest.
  EXPECT_EQ(ext.network->ReceivedRTCPPacket(ext.channel, rtcp.data(), 4), 0);
  EXPECT_EQ(ext.network->ReceivedRTCPPacket(ext.channel, rtcp.data(), 1500), 0);
  EXPECT_EQ(ext.network->ReceivedRTCPPacket(ext.channel, rtcp.data(), 1501), -1);
  EXPECT_EQ(ext.base->LastError(), VE_INVALID_PACKET);
  EXPECT_EQ(ext.network->ReceivedRTCPPacket(ext.channel, nullptr, 8), -1);
  EXPECT_EQ(ext.base->LastError(), VE_INVALID_ARGUMENT);
  EXPECT_EQ(own.network->ReceivedRTCPPacket(own.channel, rtcp.data(), 8), -1);
  EXPECT_EQ(own.base->LastError(), VE_INVALID_OPERATION);
}

TEST_F(VoENetworkTest, OwnSocketOperationsRefuseAnExternalTransport) {
  char ip[64];
  int32_t a = 0, b = 0;
  bool flag = false;
  EXPECT_EQ(ext.network->GetSourceInfo(ext.channel, a, b, ip), -1);
  EXPECT_EQ(ext.base->LastError(), VE_EXTERNAL_TRANSPORT_ENABLED);
  EXPECT_EQ(ext.network->EnableIPv6(ext.channel), -1);
  EXPECT_EQ(ext.base->LastError(), VE_EXTERNAL_TRANSPORT_ENABLED);
  // This query returns a plain bool, so an external transport shows as false and not as -1.
  EXPECT_FALSE(ext.network->IPv6IsEnabled(ext.channel));
  EXPECT_EQ(ext.network->SetSendTOS(ext.channel, 10), -1);
  EXPECT_EQ(ext.base->LastError(), VE_EXTERNAL_TRANSPORT_ENABLED);
  EXPECT_EQ(ext.network->GetSendTOS(ext.channel, a, b, flag), -1);
  EXPECT_EQ(ext.network->SetSourceFilter(ext.channel, 5000), -1);
  EXPECT_EQ(ext.base->LastError(), VE_EXTERNAL_TRANSPORT_ENABLED);
  EXPECT_EQ(ext.base->SetSendDestination(ext.channel, 5000, "127.0.0.1"), -1);
  EXPECT_EQ(ext.base->LastError(), VE_EXTERNAL_TRANSPORT_ENABLED);
  EXPECT_EQ(ext.base->SetLocalReceiver(ext.channel, 5000), -1);
  EXPECT_EQ(ext.base->LastError(), VE_EXTERNAL_TRANSPORT_ENABLED);
  int32_t sent = 0;
  // Four bytes from a valid buffer would be a proper request, which leaves the transport as the
  // reason for the refusal.
  EXPECT_EQ(ext.network->SendUDPPacket(ext.channel, "abcd", 4, sent), -1);
  EXPECT_EQ(ext.base->LastError(), VE_EXTERNAL_TRANSPORT_ENABLED);
  // Null buffers are refused before the channel is looked at.
  EXPECT_EQ(ext.network->GetSourceInfo(ext.channel + 9, a, b, nullptr), -1);
  EXPECT_EQ(ext.base->LastError(), VE_INVALID_ARGUMENT);
}

TEST_F(VoENetworkTest, ExternalTransportConflictsWithOwnSockets) {
  QueueTransport other;
  ASSERT_NE(ListenOnLoopback(own), 0);
  // The receive sockets bound just above are the conflict; this channel has no send destination
  // yet.
  EXPECT_EQ(own.network->RegisterExternalTransport(own.channel, other), -1);
  EXPECT_EQ(own.base->LastError(), VE_RECEIVE_SOCKETS_CONFLICT);
  // A channel that already has an external transport does not swap it for another; it has to be
  // de-registered first.
  EXPECT_EQ(ext.network->RegisterExternalTransport(ext.channel, other), -1);
  EXPECT_EQ(ext.base->LastError(), VE_INVALID_OPERATION);
  // After de-registration the channel's own sockets are back.
  ASSERT_EQ(ext.network->DeRegisterExternalTransport(ext.channel), 0);
  // This call is refused while an external transport is registered, so its success shows that the
  // sockets are back. The destination it sets then blocks the next registration, this time as a
  // send conflict.
  EXPECT_EQ(ext.base->SetSendDestination(ext.channel, 47120, "127.0.0.1"), 0);
  EXPECT_EQ(ext.network->RegisterExternalTransport(ext.channel, other), -1);
  EXPECT_EQ(ext.base->LastError(), VE_SEND_SOCKETS_CONFLICT);
}

TEST_F(VoENetworkTest, SendTosRanges) {
  ASSERT_NE(ListenOnLoopback(own), 0);
  // Marking through setsockopt works on these sockets.
  ASSERT_EQ(own.network->SetSendTOS(own.channel, 63, -1, true), 0);
  // Starting values that differ from what was set, so the checks below cannot pass unless the
  // getter writes its results.
  int32_t dscp = -1, priority = -9;
  bool setsockopt = false;
  ASSERT_EQ(own.network->GetSendTOS(own.channel, dscp, priority, setsockopt), 0);
  EXPECT_EQ(dscp, 63);
  EXPECT_TRUE(setsockopt);
  struct Case {
    int32_t dscp, priority;
    bool setsockopt;
    bool refusedByInterface;  // else passed on to the sockets
  } cases[] = {
      {64, -1, false, true}, {-1, -1, false, true}, {10, 8, false, true}, {10, -2, false, true},
      {10, 0, true, true},   {10, -1, true, false}, {63, 7, false, false}, {0, -1, false, false},
  };
  // DSCP must lie in 0 to 63 and priority in -1 to 7, where -1 means none is given. A priority
  // also cannot be combined with setsockopt: {10, 0, true} is refused although both numbers are in
  // range, while {10, -1, true} gets through to the sockets.
  for (const Case& c : cases) {
    const int32_t result = own.network->SetSendTOS(own.channel, c.dscp, c.priority, c.setsockopt);
    if (c.refusedByInterface) {
      EXPECT_EQ(result, -1) << c.dscp << "/" << c.priority;
      EXPECT_EQ(own.base->LastError(), VE_INVALID_ARGUMENT) << c.dscp << "/" << c.priority;
    } else if (result != 0) {
      // The sockets had their say: a marking error, never an argument one.
      const int32_t error = own.base->LastError();
      EXPECT_TRUE(error == VE_TOS_ERROR || error == VE_TOS_INVALID || error == VE_QOS_ERROR)
          << c.dscp << "/" << c.priority << " " << error;
    }
  }
}

TEST_F(VoENetworkTest, SendTosRefusedPriorityFailsLoudly) {
  // Priority 7 needs network-administration rights: a process without them
  // gets 9032 and an error trace, never a silent success.
  ASSERT_NE(ListenOnLoopback(own), 0);
  ScopedTraceCapture trace(kTraceError);
  // Starts at 0 so that the check for -1 fails if the rights could not be dropped and the call was
  // never made.
  int32_t result = 0;
  // Linux keeps capabilities per thread, so dropping them on a short-lived thread leaves the
  // test's main thread as it was.
  std::thread unprivileged([&] {
    if (qorhs::testing::DropNetAdminOnThisThread()) result = own.network->SetSendTOS(own.channel, 0, 7, false);
  });
  // The join also makes the plain int result readable here without a race.
  unprivileged.join();
  EXPECT_EQ(result, -1);
  EXPECT_EQ(own.base->LastError(), VE_TOS_ERROR);
  EXPECT_EQ(trace.Count("UdpTransport =>  lastError = "), 1);
}

TEST_F(VoENetworkTest, RangeChecksComeBeforeTheChannel) {
  // A channel that does not exist. An argument error for it means that the range check ran first;
  // VE_CHANNEL_NOT_VALID means that the arguments had passed.
  const int32_t missing = 55;
  EXPECT_EQ(own.network->SetPacketTimeoutNotification(missing, true, 151), -1);
  EXPECT_EQ(own.base->LastError(), VE_INVALID_ARGUMENT);
  EXPECT_EQ(own.network->SetPacketTimeoutNotification(missing, true, 0), -1);
  EXPECT_EQ(own.base->LastError(), VE_INVALID_ARGUMENT);
  // The same 0 seconds that was refused above passes when the notification is being disabled, so
  // the missing channel is what gets reported.
  EXPECT_EQ(own.network->SetPacketTimeoutNotification(missing, false, 0), -1);
  EXPECT_EQ(own.base->LastError(), VE_CHANNEL_NOT_VALID);
  EXPECT_EQ(own.network->SetPeriodicDeadOrAliveStatus(missing, true, 151), -1);
  EXPECT_EQ(own.base->LastError(), VE_INVALID_ARGUMENT);
  // 65536 is one more than a 16-bit port can hold.
  EXPECT_EQ(own.network->SetSourceFilter(missing, 65536), -1);
  EXPECT_EQ(own.base->LastError(), VE_INVALID_PORT_NMBR);
  EXPECT_EQ(own.network->SetSourceFilter(missing, 5000, -1), -1);
  EXPECT_EQ(own.base->LastError(), VE_INVALID_PORT_NMBR);
  // The values on either side of the usable range: one-byte RTP header extensions carry ids 1 to
  // 14.
  for (uint8_t id : {0, 15}) {
    EXPECT_EQ(own.rtp->SetRTPAudioLevelIndicationStatus(missing, true, id), -1);
    EXPECT_EQ(own.base->LastError(), VE_INVALID_ARGUMENT);
  }
  int32_t sent = 0;
  EXPECT_EQ(own.network->SendUDPPacket(missing, nullptr, 4, sent), -1);
  EXPECT_EQ(own.base->LastError(), VE_INVALID_ARGUMENT);
  // The buffer is valid and only the length is wrong, which makes it a packet error, unlike the
  // null buffer before it.
  EXPECT_EQ(own.network->SendUDPPacket(missing, "x", 0, sent), -1);
  EXPECT_EQ(own.base->LastError(), VE_INVALID_PACKET);
}

TEST_F(VoENetworkTest, PacketTimeoutSettingReadsBack) {
  // 150 is the largest period accepted; 151 is refused as an argument error.
  ASSERT_EQ(own.network->SetPacketTimeoutNotification(own.channel, true, 150), 0);
  bool enabled = false;
  int32_t seconds = 0;
  ASSERT_EQ(own.network->GetPacketTimeoutNotification(own.channel, enabled, seconds), 0);
  EXPECT_TRUE(enabled);
  EXPECT_EQ(seconds, 150);
  ASSERT_EQ(own.network->SetPacketTimeoutNotification(own.channel, false, 0), 0);
  seconds = -5;
  ASSERT_EQ(own.network->GetPacketTimeoutNotification(own.channel, enabled, seconds), 0);
  EXPECT_FALSE(enabled);
  EXPECT_EQ(seconds, -5);  // only given while enabled
}

TEST_F(VoENetworkTest, LocalReceiverIsRefusedWhileSending) {
  ASSERT_EQ(own.base->SetSendDestination(own.channel, 47150, "127.0.0.1"), 0);
  ASSERT_EQ(own.base->StartSend(own.channel), 0);
  // The port itself is in range; it is the running send that blocks the change.
  EXPECT_EQ(own.base->SetLocalReceiver(own.channel, 47160), -1);
  EXPECT_EQ(own.base->LastError(), VE_ALREADY_SENDING);
  EXPECT_EQ(own.base->StopSend(own.channel), 0);
}

TEST_F(VoENetworkTest, SendDestinationSourcePortEqualToTheReceivePortMakesNoSocket) {
  const int receive = ListenOnLoopback(own);
  ASSERT_NE(receive, 0);
  // Capturing starts after the receive sockets are bound, so only the traces of SetSendDestination
  // and later calls are counted.
  ScopedTraceCapture trace;
  ASSERT_EQ(own.base->SetSendDestination(own.channel, 47180, "127.0.0.1", receive), 0);
  // Neither search text contains the other, so the two counts cannot be satisfied by the same
  // message.
  EXPECT_EQ(trace.Count("no extra socket is created"), 1);
  EXPECT_EQ(trace.Count("extra local socket is created"), 0);
  int32_t port = 0, source = -1, rtcp = 0;
  char ip[64];
  ASSERT_EQ(own.base->GetSendDestination(own.channel, port, ip, source, rtcp), 0);
  EXPECT_EQ(port, 47180);
  EXPECT_STREQ(ip, "127.0.0.1");
  EXPECT_EQ(source, receive);  // packets leave from the receive socket
}

TEST_F(VoENetworkTest, RawUdpPacketsLeaveThroughTheOwnSockets) {
  ASSERT_NE(ListenOnLoopback(own), 0);
  ASSERT_EQ(own.base->SetSendDestination(own.channel, 47200, "127.0.0.1"), 0);
  int32_t sent = -1;
  // A destination alone is not enough: until StartSend the packet is refused.
  EXPECT_EQ(own.network->SendUDPPacket(own.channel, "ping", 4, sent), -1);
  EXPECT_EQ(own.base->LastError(), VE_NOT_SENDING);
  ASSERT_EQ(own.base->StartSend(own.channel), 0);
  EXPECT_EQ(own.network->SendUDPPacket(own.channel, "ping", 4, sent), 0);
  EXPECT_EQ(sent, 4);
  // The last argument selects the RTCP path, which is why the same call fails with an RTCP error
  // once RTCP is switched off below.
  EXPECT_EQ(own.network->SendUDPPacket(own.channel, "pong", 4, sent, true), 0);
  EXPECT_EQ(sent, 4);
  ASSERT_EQ(own.rtp->SetRTCPStatus(own.channel, false), 0);
  EXPECT_EQ(own.network->SendUDPPacket(own.channel, "pong", 4, sent, true), -1);
  EXPECT_EQ(own.base->LastError(), VE_RTCP_ERROR);
  EXPECT_EQ(own.base->StopSend(own.channel), 0);
}

TEST_F(VoENetworkTest, ApplicationRtcpChecks) {
  const char data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // The arguments are the same as in the call that succeeds later, so only the missing StartSend
  // can cause this refusal.
  EXPECT_EQ(ext.rtp->SendApplicationDefinedRTCPPacket(ext.channel, 1, 0x41424344, data, 8), -1);
  EXPECT_EQ(ext.base->LastError(), VE_NOT_SENDING);
  ASSERT_EQ(ext.base->StartSend(ext.channel), 0);
  EXPECT_EQ(ext.rtp->SendApplicationDefinedRTCPPacket(ext.channel, 1, 0x41424344, nullptr, 8), -1);
  EXPECT_EQ(ext.base->LastError(), VE_INVALID_ARGUMENT);
  // Application data in RTCP is counted in 32-bit words, so 6 bytes are refused where 8 make two
  // whole words.
  EXPECT_EQ(ext.rtp->SendApplicationDefinedRTCPPacket(ext.channel, 1, 0x41424344, data, 6), -1);
  EXPECT_EQ(ext.base->LastError(), VE_INVALID_ARGUMENT);
  EXPECT_EQ(ext.rtp->SendApplicationDefinedRTCPPacket(ext.channel, 1, 0x41424344, data, 8), 0);
  ASSERT_EQ(ext.rtp->SetRTCPStatus(ext.channel, false), 0);
  EXPECT_EQ(ext.rtp->SendApplicationDefinedRTCPPacket(ext.channel, 1, 0x41424344, data, 8), -1);
  EXPECT_EQ(ext.base->LastError(), VE_RTCP_ERROR);
  EXPECT_EQ(ext.base->StopSend(ext.channel), 0);
}

TEST_F(VoENetworkTest, RoundTripSummaryWithRtcpOff) {
  ASSERT_EQ(ext.rtp->SetRTCPStatus(ext.channel, false), 0);
  bool enabled = true;
  ASSERT_EQ(ext.rtp->GetRTCPStatus(ext.channel, enabled), 0);
  EXPECT_FALSE(enabled);
  StatVal rtt;
  // With RTCP off the call still succeeds, and -1 in each field marks the absence of a
  // measurement, which 0 would not.
  ASSERT_EQ(ext.Chan()->GetRoundTripTimeSummary(rtt), 0);
  EXPECT_EQ(rtt.min, -1);
  EXPECT_EQ(rtt.max, -1);
  EXPECT_EQ(rtt.average, -1);
}

TEST_F(VoENetworkTest, LocalIpTexts) {
  char ip[64] = {};
  ASSERT_EQ(own.network->GetLocalIP(ip, false), 0);
  unsigned parts[4];
  char tail = 0;
  // The final %c catches trailing text: a clean address converts four fields, while one followed
  // by another character would give five.
  EXPECT_EQ(std::sscanf(ip, "%u.%u.%u.%u%c", &parts[0], &parts[1], &parts[2], &parts[3], &tail), 4) << ip;
  for (unsigned part : parts) EXPECT_LE(part, 255u);
  EXPECT_EQ(own.network->GetLocalIP(nullptr, false), -1);
  EXPECT_EQ(own.base->LastError(), VE_INVALID_ARGUMENT);
  char ip6[64] = {};
  if (own.network->GetLocalIP(ip6, true) == 0) {
    // The address is written in full: eight groups of four hex digits plus seven colons make 39
    // characters.
    EXPECT_EQ(std::strlen(ip6), 39u) << ip6;
    // The colons stand at 4, 9, 14 and so on up to 34; the next step, 39, ends the loop.
    for (int i = 4; i < 39; i += 5) EXPECT_EQ(ip6[i], ':') << ip6;
  } else {
    // A machine without a usable IPv6 address is allowed, as long as the error says so.
    EXPECT_EQ(own.base->LastError(), VE_INVALID_IP_ADDRESS);
  }
}

TEST_F(VoENetworkTest, LocalSsrcIsRefusedWhileSending) {
  ASSERT_EQ(ext.rtp->SetLocalSSRC(ext.channel, 0x12345678), 0);
  uint32_t ssrc = 0;
  ASSERT_EQ(ext.rtp->GetLocalSSRC(ext.channel, ssrc), 0);
  EXPECT_EQ(ssrc, 0x12345678u);
  ASSERT_EQ(ext.base->StartSend(ext.channel), 0);
  // The SSRC could be set before StartSend, so the refusal comes from sending and not from the
  // value.
  EXPECT_EQ(ext.rtp->SetLocalSSRC(ext.channel, 7), -1);
  EXPECT_EQ(ext.base->LastError(), VE_ALREADY_SENDING);
  EXPECT_EQ(ext.base->StopSend(ext.channel), 0);
}

TEST_F(VoENetworkTest, NotInitialisedComesFirst) {
  ASSERT_EQ(ext.base->Terminate(), 0);
  const std::vector<uint8_t> packet = RtpPacket(20);
  // Five bytes would be too short for an RTP packet, yet the missing initialisation is reported,
  // so that check runs before the length check.
  EXPECT_EQ(ext.network->ReceivedRTPPacket(0, packet.data(), 5), -1);
  EXPECT_EQ(ext.base->LastError(), VE_NOT_INITED);
  EXPECT_EQ(ext.rtp->SetRTCPStatus(0, true), -1);
  EXPECT_EQ(ext.base->LastError(), VE_NOT_INITED);
}

}  // namespace
}  // namespace vox::testing

namespace vox::testing {
namespace {

// Packets from the application into a playing channel, 8 kHz PCMU: the
// spacing of consecutive packets sets the received packet delay when it is
// 10 to 60 ms.
TEST_F(VoENetworkTest, PacketSpacingSetsTheReceivedPacketDelay) {
  ASSERT_EQ(ext.base->StartReceive(ext.channel), 0);
  ASSERT_EQ(ext.base->StartPlayout(ext.channel), 0);
  // Timestamps far from the playout timestamp count 0 in the average, so
  // the estimate is the packet delay alone.
  uint32_t timestamp = 0x40000000;
  uint16_t sequence = 100;
  // Moves the timestamp on before sending. PCMU runs at 8 samples per millisecond, so an advance
  // of 320 is 40 ms. The sequence number rises by one for each packet.
  auto deliver = [&](uint32_t advance) {
    timestamp += advance;
    // The payload stays at 160 bytes, or 20 ms, whatever the advance, so a changed estimate comes
    // from the timestamps and not from the packet size.
    const std::vector<uint8_t> packet = RtpPacket(12 + 160, sequence++, timestamp);
    ASSERT_EQ(ext.network->ReceivedRTPPacket(ext.channel, packet.data(), static_cast<int32_t>(packet.size())), 0);
  };
  // Uses EXPECT because this lambda returns a value; GoogleTest's ASSERT macros return without one
  // and so fit only void functions such as deliver.
  auto estimate = [&] {
    int32_t ms = -1;
    EXPECT_EQ(ext.Chan()->GetDelayEstimate(ms), 0);
    return ms;
  };
  deliver(0);
  EXPECT_EQ(estimate(), 20);  // the initial value
  deliver(320);               // 40 ms
  EXPECT_EQ(estimate(), 40);
  deliver(640);  // 80 ms: too long
  EXPECT_EQ(estimate(), 40);
  deliver(40);  // 5 ms: too short
  EXPECT_EQ(estimate(), 40);
  // Spacing is measured from the packet just before, even if that one's spacing was rejected.
  // Counted from the last accepted packet it would be 640 + 40 + 160 = 840 samples, or 105 ms, and
  // the estimate would have stayed at 40.
  deliver(160);  // 20 ms
  EXPECT_EQ(estimate(), 20);
  sequence += 3;  // a gap in the sequence numbers is not a spacing
  // An advance of 320 gave 40 ms earlier; after the skipped sequence numbers it leaves the
  // estimate at 20.
  deliver(320);
  EXPECT_EQ(estimate(), 20);
}

}  // namespace
}  // namespace vox::testing
