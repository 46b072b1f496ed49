// ffmpeg sends 5 s of PCMU over loopback UDP to our receiver: every payload
// must arrive once and in order, the statistics show no loss and a small
// jitter, and ffmpeg's sender report parses with its SSRC and CNAME.
//
// The sockets are a python3 forwarder's (udp_forwarder.py), which passes each
// datagram to the test over a pipe, so the test needs no socket code.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "engine/rtp/rtcp_parser.h"
#include "engine/rtp/rtp_header.h"
#include "engine/rtp/rtp_receiver.h"
#include "engine/rtp/rtp_utility.h"
#include "rtp_receive_util.h"
#include "tests/engine/rtp/peer_programs.h"

namespace {

using namespace vox;
using namespace rtp_test;

using rtp_test::HaveProgram;
using rtp_test::ReadExact;

// Runs a real sender against the receiver and checks the whole path from packet parsing to
// delivery, statistics and RTCP. The forwarder must be listening before ffmpeg starts, so the test
// waits for its ready byte and only then launches the sender in the background. Each record read
// from the pipe goes either to RTPReceiver or to RTCPParser. When the pipe ends, the recorded
// deliveries are compared with each other, since the sender picks its own SSRC and starting
// numbers.
TEST(RtpReceivePeer, FfmpegPcmuStreamArrivesWhole) {
  for (const char* program : {"ffmpeg", "python3"}) {
    if (!HaveProgram(program)) {
      // A missing tool skips the test on a developer's machine but fails it in CI, where a skip
      // could go unnoticed.
      if (std::getenv("CI")) FAIL() << program << " is required in CI (scripts/packages/rtp.txt)";
      GTEST_SKIP() << program << " not installed";
    }
  }
  // The random start makes it unlikely that test runs side by side try the same ports. A pair is
  // needed because RTCP travels on the port after RTP.
  const int port = FreeEvenPortPair(static_cast<int>(std::random_device{}() % 6380));
  ASSERT_NE(0, port) << "no free port pair";
  const std::string forwarder = "timeout 40 python3 " + std::string(QORHS_SOURCE_DIR) +
                                "/tests/engine/rtp/udp_forwarder.py " + std::to_string(port) + " 3 35";
  FILE* pipe = popen(forwarder.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  uint8_t ready = 0;
  // UDP sent before the sockets are open would be lost and show up as missing packets.
  ASSERT_TRUE(ReadExact(pipe, &ready, 1) && ready == 'R') << "forwarder did not start (port " << port << ")";
  // -re paces the tone in real time, without which the jitter figure would mean nothing. The
  // trailing & makes system() return at once, so its result does not tell whether ffmpeg itself
  // succeeded.
  const std::string ffmpeg =
      "timeout 30 ffmpeg -nostdin -hide_banner -loglevel error -re -f lavfi -i "
      "sine=f=440:r=8000:samples_per_frame=160 -t 5 -c:a pcm_mulaw -cname peer -f rtp rtp://127.0.0.1:" +
      std::to_string(port) + " >/dev/null 2>&1 &";
  ASSERT_EQ(std::system(ffmpeg.c_str()), 0);

  DefaultClock clock;
  RTPReceiver receiver(1, true, &clock, nullptr);
  DataSink data;
  FeedbackSink feedback;
  receiver.SetDataCallback(&data);
  receiver.SetFeedbackCallback(&feedback);
  ASSERT_EQ(receiver.RegisterReceivePayload("PCMU", 0, 8000, 1, 64000), 0);

  uint32_t srSsrc = 0;
  std::string cname;
  int rtcpPackets = 0;
  uint8_t head[3];
  std::vector<uint8_t> buf;
  while (ReadExact(pipe, head, 3)) {
    // Byte 0 is the kind, 0 for RTP; bytes 1 and 2 are the length, high byte first. 0x00 0xAC is
    // 172, a 12-byte header with 160 bytes of PCMU.
    const size_t n = (head[1] << 8) | head[2];
    buf.resize(n);
    if (!ReadExact(pipe, buf.data(), n)) break;
    if (head[0] == 0) {
      RTPHeader header;
      ASSERT_TRUE(RTPHeaderParser(buf.data(), static_cast<uint32_t>(n)).Parse(header));
      ASSERT_GE(receiver.IncomingRTPPacket(&header, buf.data(), static_cast<uint16_t>(n)), 0);
      continue;
    }
    ++rtcpPackets;
    RTCPParser parser(buf.data(), static_cast<uint32_t>(n), true);
    ASSERT_TRUE(parser.IsValid());
    for (int t = parser.First(); t != kRtcpNotValidCode; t = parser.Next()) {
      if (t == kRtcpSrCode) srSsrc = parser.Element().SR.SenderSSRC;
      if (t == kRtcpSdesChunkCode) cname = parser.Element().CName.CName;
    }
  }
  pclose(pipe);

  // 5 s of 20 ms frames.
  ASSERT_GE(data.deliveries.size(), 245u);
  ASSERT_LE(data.deliveries.size(), 251u);
  const uint32_t ssrc = data.deliveries[0].header.ssrc;
  for (size_t i = 0; i < data.deliveries.size(); ++i) {
    const RTPHeader& h = data.deliveries[i].header;
    EXPECT_EQ(h.payloadType, 0) << i;
    EXPECT_EQ(data.deliveries[i].payload.size(), 160u) << i;
    EXPECT_EQ(h.ssrc, ssrc) << i;
    if (i > 0) {
      const RTPHeader& prev = data.deliveries[i - 1].header;
      // The cast lets 65535 be followed by 0, as the sender may start anywhere in the range.
      EXPECT_EQ(h.sequenceNumber, static_cast<uint16_t>(prev.sequenceNumber + 1)) << i;
      EXPECT_EQ(h.timestamp, prev.timestamp + 160u) << i;
    }
  }
  // Entries 0 and 1 are the first-packet and SSRC notices.
  EXPECT_EQ(feedback.log.at(2), "init 0 PCMU 8000 1 64000");

  RtpReceiveStatistics stats;
  uint32_t missing = 99;
  ASSERT_EQ(receiver.ReceiveStatistics(&stats, &missing, true), 0);
  EXPECT_EQ(missing, 0u);
  EXPECT_EQ(stats.fractionLost, 0);
  EXPECT_EQ(stats.cumulativeLost, 0u);
  // The upper half counts wraps, so only the lower 16 bits can equal a header's sequence number.
  EXPECT_EQ(stats.extendedHighestSequenceNumber & 0xFFFF, data.deliveries.back().header.sequenceNumber);
  EXPECT_LT(stats.jitter, 160u);  // under 20 ms on loopback
  std::printf("peer stream: %zu packets, jitter %u RTP units, %d RTCP packets\n", data.deliveries.size(),
              stats.jitter, rtcpPackets);

  ASSERT_GE(rtcpPackets, 1);
  EXPECT_EQ(srSsrc, ssrc);
  EXPECT_EQ(cname, "peer");
}

}  // namespace
