// PCMU with the audio-level extension, a telephone event and a RED stream go
// out through a transport whose packets a python3 writer puts, as UDP
// datagrams to 127.0.0.1, into a capture file; tshark must decode the
// capture to the headers, extension, event and RED blocks that were sent,
// with nothing malformed. (A live capture on lo lost packets sent before
// its filter was in place on a loaded machine.)
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/rtp/rtp_sender.h"
#include "engine/rtp/rtp_utility.h"
#include "engine/voice/fragmentation_header.h"
#include "engine/voice/transport.h"
#include "tests/engine/rtp/peer_programs.h"

namespace {

using namespace vox;

// Type 0 is fixed for PCMU; 101 and 117 lie in the dynamic range 96 to 127, so tshark has to be
// told below what they carry.
constexpr int8_t kPcmu = 0;
constexpr int8_t kEvent = 101;
constexpr int8_t kRed = 117;
constexpr uint32_t kSsrc = 0x5EC0A11Du;
constexpr uint16_t kFirstSeq = 30000;
constexpr uint32_t kStart = 1000;

// A tag that keeps this run's files and port apart from concurrent runs.
unsigned RunTag() {
  // Drawn once per process, so the script name, the directory and the port all use the same value.
  // It stays below 20000, which keeps the port at 20000 to 39999, clear of the writer's source
  // port 40000.
  static const unsigned tag = std::random_device{}() % 20000;
  return tag;
}

using rtp_test::HaveProgram;

// Returns what the command prints, or an empty string if popen fails. The exit status is not
// looked at.
std::string Output(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(("timeout 60 " + cmd).c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// Keeps empty parts: n separators give n + 1 strings, so "a", tab, tab, "b" yields three. The
// field checks rely on this, since tshark prints nothing for a field the packet lacks and the
// columns must not shift.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

// Hands each packet to the python3 writer, which adds it to the capture
// file as one IPv4/UDP datagram to the port (classic pcap, raw IP).
class RelayTransport : public Transport {
 public:
  RelayTransport(int port, const std::string& capture) {
    // Each packet arrives on stdin as a two-byte big-endian length and then that many bytes; end
    // of input ends the loop and closes the capture. The UDP checksum stays 0, which means "none"
    // over IPv4. The IP checksum is the complement of the sum of the ten header words, with the
    // carries folded back in twice. Packet k is stamped k * 20000 microseconds into second 1, so
    // packets lie 20 ms apart.
    const std::string script =
        "import struct,sys\n"
        "out=open(sys.argv[1],'wb')\n"
        "out.write(struct.pack('<IHHiIII',0xa1b2c3d4,2,4,0,0,65535,101))\n"
        "src=sys.stdin.buffer\n"
        "k=0\n"
        "while True:\n"
        "  h=src.read(2)\n"
        "  if len(h)<2: break\n"
        "  n=struct.unpack('>H',h)[0]\n"
        "  udp=struct.pack('>HHHH',40000," + std::to_string(port) + ",8+n,0)+src.read(n)\n"
        "  ip=struct.pack('>BBHHHBBH4s4s',0x45,0,20+len(udp),k,0,64,17,0,bytes([127,0,0,1]),bytes([127,0,0,1]))\n"
        "  c=sum(struct.unpack('>10H',ip))\n"
        "  c=(c>>16)+(c&0xffff)\n"
        "  c+=c>>16\n"
        "  ip=ip[:10]+struct.pack('>H',~c&0xffff)+ip[12:]\n"
        "  out.write(struct.pack('<IIII',1,k*20000,len(ip)+len(udp),len(ip)+len(udp))+ip+udp)\n"
        "  k+=1\n"
        "out.close()\n";
    scriptPath_ = std::filesystem::temp_directory_path() / ("qorhs-rtp-relay-" + std::to_string(RunTag()) + ".py");
    // The temporary stream is destroyed at the end of this statement, so the script is flushed and
    // closed before python3 opens it.
    std::ofstream(scriptPath_) << script;
  relay_ = popen(("timeout 60 python3 " + scriptPath_.string() + " " + capture).c_str(), "w");
  }
  ~RelayTransport() override {
    Close();
    std::filesystem::remove(scriptPath_);
  }
  // Closing the pipe is the writer's end of input, and pclose waits for it to exit, so the capture
  // is finished when this returns. Clearing the pointer lets the destructor call this again after
  // the test has done so.
  void Close() {
    if (relay_) pclose(relay_);
    relay_ = nullptr;
  }
  int SendPacket(int, const void* data, int length) override {
    if (!relay_) return -1;
    // The prefix holds 16 bits, so a packet must be shorter than 65536 bytes; 172 goes out as 0x00
    // 0xAC.
    const unsigned char len[2] = {static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
    if (fwrite(len, 1, 2, relay_) != 2 || fwrite(data, 1, static_cast<size_t>(length), relay_) != static_cast<size_t>(length))
      return -1;
    fflush(relay_);
    // Counts only packets written in full, so the test can tell a failed write from a decoding
    // fault.
    ++sent;
    return length;
  }
  int SendRTCPPacket(int, const void*, int) override { return -1; }
  int sent = 0;

 private:
  std::filesystem::path scriptPath_;
  FILE* relay_ = nullptr;
};

TEST(RtpSendPeer, TsharkDecodesAudioLevelEventAndRed) {
  if (!HaveProgram("tshark")) {
    if (std::getenv("CI")) FAIL() << "tshark is required in CI (scripts/packages/rtp.txt)";
    GTEST_SKIP() << "tshark not installed";
  }
  ASSERT_TRUE(HaveProgram("python3"));
  const auto dir = std::filesystem::temp_directory_path() / ("qorhs-rtp-peer-" + std::to_string(RunTag()));
  std::filesystem::create_directories(dir);
  const std::string cap = (dir / "cap.pcap").string();
  const int port = 20000 + static_cast<int>(RunTag());
  constexpr int kPackets = 11;

  DefaultClock clock;
  RelayTransport transport(port, cap);
  {
    // The sender holds a pointer to the transport, so its scope ends before the transport is
    // closed.
    RTPSender sender(1, true, &clock);
    sender.RegisterSendTransport(&transport);
    ASSERT_EQ(sender.RegisterPayload("PCMU", kPcmu, 8000, 1, 64000), 0);
    ASSERT_EQ(sender.RegisterPayload("telephone-event", kEvent, 8000, 1, 0), 0);
    ASSERT_EQ(sender.SetRED(kRed), 0);
    ASSERT_EQ(sender.SetSSRC(kSsrc), 0);
    sender.SetSequenceNumber(kFirstSeq);
    sender.SetStartTimestamp(kStart, true);
    ASSERT_EQ(sender.SetAudioLevelIndicationStatus(true, 1), 0);
    // Level 30 with the voice bit set for speech frames gives 0x80 | 30 = 0x9e, the value expected
    // in the table.
    ASSERT_EQ(sender.SetAudioLevel(30), 0);

    std::vector<uint8_t> frame(320);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i < 160 ? 0xFF : 0x7F);
    uint32_t ts = 0;
    for (int k = 0; k < 3; ++k, ts += 160)
      ASSERT_EQ(sender.SendOutgoingData(kAudioFrameSpeech, kPcmu, ts, -1, frame.data(), 160, nullptr), 0);
    // The event's packets come out during the following SendOutgoingData calls, whose timestamps
    // move it along.
    ASSERT_EQ(sender.SendTelephoneEvent(7, 60, 10), 0);  // 480 samples
    // These frames run from 480 to 960 and none is expected as PCMU. In their place come five
    // event packets, all stamped 480, with durations 160, 320 and 480, the last sent three times
    // with the end bit. Afterwards ts is 1120, where RED starts.
    for (int k = 0; k < 4; ++k, ts += 160)
      ASSERT_EQ(sender.SendOutgoingData(kAudioFrameSpeech, kPcmu, ts, -1, frame.data(), 160, nullptr), 0);
    // Block 0 is the current frame and block 1 the redundant one, 160 samples older. Both point
    // into the 320-byte buffer, one half each.
    FragmentationHeader frag;
    frag.Resize(2);
    frag.offsets[0] = 0;
    frag.lengths[0] = 160;
    frag.payloadTypes[0] = kPcmu;
    frag.offsets[1] = 160;
    frag.lengths[1] = 160;
    frag.timeDiffs[1] = 160;
    frag.payloadTypes[1] = kPcmu;
    for (int k = 0; k < 3; ++k, ts += 160)
      ASSERT_EQ(sender.SendOutgoingData(kAudioFrameSpeech, kRed, ts, -1, frame.data(), 320, &frag), 0);
  }
  // Must come before tshark runs, as the writer may still hold packets it has not put in the file.
  transport.Close();
  ASSERT_EQ(transport.sent, kPackets);
  const std::string decode = "tshark -r " + cap + " -d udp.port==" + std::to_string(port) +
                             ",rtp -d rtp.pt==" + std::to_string(kRed) + ",rtp_rfc2198 -d rtp.pt==" +
                             std::to_string(kEvent) + ",rtpevent ";
  // Thirteen fields, tab separated, in the order in which f[0] to f[12] are compared below.
  const std::string fields = Output(decode +
                                 "-T fields -E separator=/t -e rtp.seq -e rtp.timestamp -e rtp.marker -e "
                                 "rtp.p_type -e rtp.ssrc -e rtp.ext.rfc5285.id -e rtp.ext.rfc5285.data -e "
                                 "rtp.follow -e rtp.timestamp-offset -e rtp.block-length -e rtpevent.event_id "
                                 "-e rtpevent.end_of_event -e rtpevent.duration 2>/dev/null");
  // The filter lets through only malformed frames, so a good capture prints nothing.
  const std::string malformed = Output(decode + "-Y _ws.malformed 2>/dev/null");
  std::filesystem::remove_all(dir);

  // The newline after the last row leaves an empty string at the end, which is dropped before the
  // rows are counted.
  std::vector<std::string> lines = Split(fields, '\n');
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kPackets)) << fields;
  EXPECT_EQ(malformed, "");

  // An empty string means tshark must print nothing for that field; ts is relative to kStart.
  struct Expected {
    uint32_t ts;
    const char* marker;
    const char* pt;
    const char* level;  // data of the audio-level element
    const char* follow, *offset, *blockLength;
    const char* event, *end, *duration;
  };
  // Three PCMU, five event and three RED packets. The first RED packet carries the marker and only
  // its primary block, so it has no offset or length; the next two list the redundant block first,
  // hence follow bits "1,0".
  const Expected expected[kPackets] = {
      {0, "1", "0", "9e", "", "", "", "", "", ""},
      {160, "0", "0", "9e", "", "", "", "", "", ""},
      {320, "0", "0", "9e", "", "", "", "", "", ""},
      {480, "1", "101", "", "", "", "", "7", "0", "160"},
      {480, "0", "101", "", "", "", "", "7", "0", "320"},
      {480, "0", "101", "", "", "", "", "7", "1", "480"},
      {480, "0", "101", "", "", "", "", "7", "1", "480"},
      {480, "0", "101", "", "", "", "", "7", "1", "480"},
      {1120, "1", "117,0", "9e", "0", "", "", "", "", ""},
      {1280, "0", "117,0,0", "9e", "1,0", "160", "160", "", "", ""},
      {1440, "0", "117,0,0", "9e", "1,0", "160", "160", "", "", ""},
  };
  for (int i = 0; i < kPackets; ++i) {
    const std::vector<std::string> f = Split(lines[i], '\t');
    ASSERT_EQ(f.size(), 13u) << lines[i];
    const Expected& e = expected[i];
    EXPECT_EQ(f[0], std::to_string(static_cast<uint16_t>(kFirstSeq + i))) << i;
    EXPECT_EQ(f[1], std::to_string(kStart + e.ts)) << i;
    EXPECT_EQ(f[2], e.marker) << i;
    EXPECT_EQ(f[3], e.pt) << i;
    EXPECT_EQ(f[4], "0x5ec0a11d") << i;
    // A row with a level must also show extension id 1, the id given to
    // SetAudioLevelIndicationStatus; the event rows must show neither.
    EXPECT_EQ(f[5], *e.level ? "1" : "") << i;
    EXPECT_EQ(f[6], e.level) << i;
    EXPECT_EQ(f[7], e.follow) << i;
    EXPECT_EQ(f[8], e.offset) << i;
    EXPECT_EQ(f[9], e.blockLength) << i;
    EXPECT_EQ(f[10], e.event) << i;
    EXPECT_EQ(f[11], e.end) << i;
    EXPECT_EQ(f[12], e.duration) << i;
  }
}

}  // namespace
