// ffmpeg sends 12 s of PCMU with RTCP over loopback to our module (through
// the python3 forwarder of the receive test). Every 10th RTP packet is
// dropped before the module sees it. Checked against tshark's decode:
// the module holds the peer's last SR (sender SSRC, NTP and RTP time), and
// every RTCP packet the module sends is well formed, with fraction lost 25
// and the running loss count in its receiver reports.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/rtp/rtp_rtcp_module.h"
#include "rtcp_test_util.h"
#include "tests/engine/rtp/peer_programs.h"
#include "testing/test_dir.h"

namespace {

using namespace vox;
using rtcp_test::Bytes;

using rtp_test::HaveProgram;
using rtp_test::ReadExact;

// A capture file of raw IPv4/UDP datagrams to 127.0.0.1:port, for tshark.
class PcapWriter {
 public:
  PcapWriter(const std::string& path, uint16_t port) : out_(path, std::ios::binary), port_(port) {
    const uint32_t header[] = {0xA1B2C3D4, 0x00040002, 0, 0, 65535, 228 /* raw IPv4 */};
    out_.write(reinterpret_cast<const char*>(header), sizeof header);
  }
  void Write(const Bytes& payload) {
    Bytes p;
    const uint16_t total = static_cast<uint16_t>(28 + payload.size());
    const uint8_t ip[20] = {0x45, 0, static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total), 0, 0, 0x40, 0,
                            64,   17, 0, 0, 127, 0, 0, 1, 127, 0, 0, 1};
    p.insert(p.end(), ip, ip + 20);
    const uint16_t udpLen = static_cast<uint16_t>(8 + payload.size());
    const uint8_t udp[8] = {0x9C, 0x40, static_cast<uint8_t>(port_ >> 8), static_cast<uint8_t>(port_),
                            static_cast<uint8_t>(udpLen >> 8), static_cast<uint8_t>(udpLen), 0, 0};
    p.insert(p.end(), udp, udp + 8);
    p.insert(p.end(), payload.begin(), payload.end());
    const uint32_t rec[] = {++seconds_, 0, static_cast<uint32_t>(p.size()), static_cast<uint32_t>(p.size())};
    out_.write(reinterpret_cast<const char*>(rec), sizeof rec);
    out_.write(reinterpret_cast<const char*>(p.data()), static_cast<std::streamsize>(p.size()));
  }
  void Close() { out_.close(); }

 private:
  std::ofstream out_;
  uint16_t port_;
  uint32_t seconds_ = 0;
};

std::string Capture(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

class CountPayloads : public RtpDataCallback {
 public:
  int32_t OnReceivedPayloadData(const uint8_t*, uint16_t, const RTPHeader*) override {
    ++count;
    return 0;
  }
  int count = 0;
};

class KeepRtcp : public Transport {
 public:
  int SendPacket(int, const void*, int length) override { return length; }
  int SendRTCPPacket(int, const void* data, int length) override {
    const auto* p = static_cast<const uint8_t*>(data);
    sent.emplace_back(p, p + length);
    return length;
  }
  std::vector<Bytes> sent;
};

TEST(RtpRtcpModulePeer, FfmpegStreamReportsAndTsharkDecode) {
  for (const char* program : {"ffmpeg", "python3", "tshark"}) {
    if (!HaveProgram(program)) {
      if (std::getenv("CI")) FAIL() << program << " is required in CI (scripts/packages/rtp.txt)";
      GTEST_SKIP() << program << " not installed";
    }
  }
  const int port = rtp_test::FreeEvenPortPair(static_cast<int>(std::random_device{}() % 6380));
  ASSERT_NE(0, port) << "no free port pair";
  const std::filesystem::path dir = qorhs::testing::TestDir();
  std::filesystem::create_directories(dir);
  // The forwarder ends when ffmpeg has ended and every datagram it sent has
  // been passed on, however long a loaded machine makes that take.
  const std::string done = (dir / "ffmpeg.done").string();
  const std::string forwarder = "timeout 150 python3 " + std::string(QORHS_SOURCE_DIR) +
                                "/tests/engine/rtp/udp_forwarder.py " + std::to_string(port) + " 3 140 " + done;
  FILE* pipe = popen(forwarder.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  uint8_t ready = 0;
  ASSERT_TRUE(ReadExact(pipe, &ready, 1) && ready == 'R') << "forwarder did not start (port " << port << ")";
  const std::string ffmpeg =
      "(timeout 120 ffmpeg -nostdin -hide_banner -loglevel error -re -f lavfi -i "
      "sine=f=440:r=8000:samples_per_frame=160 -t 12 -c:a pcm_mulaw -cname peer -f rtp rtp://127.0.0.1:" +
      std::to_string(port) + "; touch " + done + ") >/dev/null 2>&1 &";
  ASSERT_EQ(std::system(ffmpeg.c_str()), 0);

  KeepRtcp transport;
  RtpRtcpModuleConfig config;
  config.id = 5;
  config.outgoingTransport = &transport;
  CountPayloads payloads;
  config.incomingData = &payloads;
  std::unique_ptr<ModuleRtpRtcpImpl> module(ModuleRtpRtcpImpl::Create(config));
  CodecInst pcmu{0, "PCMU", 8000, 160, 1, 64000};
  ASSERT_EQ(module->RegisterReceivePayload(pcmu), 0);
  module->SetCNAME("qorhs@127.0.0.1");
  module->SetRTCPStatus(kRtcpCompound);

  PcapWriter theirs((dir / "theirs.pcap").string(), static_cast<uint16_t>(port + 1));
  PcapWriter ours((dir / "ours.pcap").string(), static_cast<uint16_t>(port + 1));

  int rtpCount = 0, dropped = 0;
  // What the module knew when each of our RTCP packets left: the peer's
  // packets up to the last one it received, and the drops among them (a drop
  // after that packet is unknown to it until a later one arrives).
  int delivered = 0, droppedBeforeDelivered = 0;
  std::vector<int> droppedSoFar, packetsSoFar;
  uint8_t head[3];
  Bytes buf;
  while (ReadExact(pipe, head, 3)) {
    const size_t n = (head[1] << 8) | head[2];
    buf.resize(n);
    if (!ReadExact(pipe, buf.data(), n)) break;
    if (head[0] == 0) {
      if (++rtpCount % 10 == 0) {
        ++dropped;
        continue;
      }
      delivered = rtpCount;
      droppedBeforeDelivered = dropped;
    } else {
      theirs.Write(buf);
    }
    module->IncomingPacket(buf.data(), static_cast<uint16_t>(n));
    const size_t before = transport.sent.size();
    module->Process();
    for (size_t i = before; i < transport.sent.size(); ++i) {
      droppedSoFar.push_back(droppedBeforeDelivered);
      packetsSoFar.push_back(delivered);
    }
  }
  pclose(pipe);
  for (const Bytes& b : transport.sent) ours.Write(b);
  theirs.Close();
  ours.Close();

  ASSERT_GE(rtpCount, 590);
  EXPECT_EQ(payloads.count, rtpCount - dropped);
  const std::string decodeAs = " -d udp.port==" + std::to_string(port + 1) + ",rtcp ";
  // The peer's last SR as tshark reads it.
  const auto srLines = Lines(Capture("timeout 60 tshark -r " + (dir / "theirs.pcap").string() + decodeAs +
                                 "-Y rtcp.pt==200 -T fields -E separator=, -e rtcp.senderssrc "
                                 "-e rtcp.timestamp.ntp.msw -e rtcp.timestamp.ntp.lsw -e rtcp.timestamp.rtp "
                                 "2>/dev/null"));
  ASSERT_FALSE(srLines.empty());
  unsigned long long ssrc = 0, msw = 0, lsw = 0, rtp = 0;
  ASSERT_EQ(std::sscanf(srLines.back().c_str(), "%lli,%llu,%llu,%llu", &ssrc, &msw, &lsw, &rtp), 4)
      << srLines.back();
  RTCPSenderInfo info;
  ASSERT_EQ(module->RemoteRTCPStat(&info), 0);
  EXPECT_EQ(module->RemoteSSRC(), ssrc);
  EXPECT_EQ(info.NTPseconds, msw);
  EXPECT_EQ(info.NTPfraction, lsw);
  EXPECT_EQ(info.RTPtimeStamp, rtp);

  // Our RTCP: every packet decodes without a malformed mark.
  ASSERT_GE(transport.sent.size(), 2u);
  const auto all = Lines(Capture("timeout 60 tshark -r " + (dir / "ours.pcap").string() + decodeAs +
                             "-T fields -e frame.number -e _ws.malformed -e rtcp.pt 2>/dev/null"));
  ASSERT_EQ(all.size(), transport.sent.size());
  for (const std::string& line : all) {
    EXPECT_EQ(line.find("_ws.malformed"), std::string::npos) << line;
    EXPECT_NE(line.find("201"), std::string::npos) << line;  // RR first: we only receive
  }
  const auto malformed = Capture("timeout 60 tshark -r " + (dir / "ours.pcap").string() + decodeAs +
                             "-Y _ws.malformed 2>/dev/null");
  EXPECT_TRUE(malformed.empty()) << malformed;
  // Report blocks as tshark reads them: fraction lost and cumulative loss.
  const auto blocks = Lines(Capture("timeout 60 tshark -r " + (dir / "ours.pcap").string() + decodeAs +
                                "-Y rtcp.pt==201 -T fields -E separator=, -e rtcp.ssrc.fraction "
                                "-e rtcp.ssrc.cum_nr 2>/dev/null"));
  ASSERT_EQ(blocks.size(), transport.sent.size());
  for (size_t i = 0; i < blocks.size(); ++i) {
    int fraction = -1, cumulative = -1;
    ASSERT_EQ(std::sscanf(blocks[i].c_str(), "%d,%d", &fraction, &cumulative), 2) << blocks[i];
    // The interval's own loss as the module saw it (every 10th packet, so
    // about 25), within 1 for rounding.
    const int lost = droppedSoFar[i] - (i > 0 ? droppedSoFar[i - 1] : 0);
    const int expected = packetsSoFar[i] - (i > 0 ? packetsSoFar[i - 1] : 0);
    if (expected == 0) {
      // The peer streams in real time; on a busy machine it can stall for a
      // whole report interval, which then reports no loss.
      EXPECT_EQ(fraction, 0) << i;
    } else {
      EXPECT_NEAR(fraction, lost * 255 / expected, 1) << i;
      // Every 10th packet dropped: a tenth of the interval's packets, give
      // or take the one where the interval boundaries fall, however many
      // packets a loaded machine let into the interval.
      EXPECT_LE(std::abs(lost * 10 - expected), 10) << i << ": " << lost << " of " << expected;
    }
    EXPECT_EQ(cumulative, droppedSoFar[i]) << i;
  }
  std::printf("peer: %d RTP packets, %d dropped, %zu RTCP sent\n", rtpCount, dropped, transport.sent.size());
  std::filesystem::remove_all(dir);
}

}  // namespace
