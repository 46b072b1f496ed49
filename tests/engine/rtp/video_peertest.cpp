// The video half against outside peers on 127.0.0.1:
//  - an RFC 5109 recovery model in python3 rebuilds lost packets from our
//    FEC packets;
//  - ffmpeg (libvpx) makes VP8 frames in an IVF file; our video sender sends
//    them and ffmpeg, reading an SDP, decodes the same frames as it does from
//    the file;
//  - ffmpeg sends the IVF as VP8 RTP and our receiver gives back every frame.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/rtp/forward_error_correction.h"
#include "engine/rtp/rtp_header.h"
#include "engine/rtp/rtp_receiver.h"
#include "engine/rtp/rtp_sender.h"
#include "engine/rtp/rtp_utility.h"
#include "engine/voice/transport.h"
#include "tests/engine/rtp/peer_programs.h"
#include "rtp_receive_util.h"
#include "testing/needs.h"

namespace video_peertest {
namespace {

using namespace vox;
namespace fs = std::filesystem;

// Exchanges real media with python3 and ffmpeg as child processes and compares what comes out bit
// by bit. Files in a scratch directory carry input, scripts and results, while pipes and loopback
// UDP carry the packets. The UDP tests wait until the receiving side is listening before they
// send, because datagrams sent earlier would be lost. The tag drawn here, 0 to 8999, stays the
// same for the whole process; it names the scratch directory and picks where the search for a port
// starts.
unsigned RunTag() {
  static const unsigned tag = std::random_device{}() % 9000;
  return tag;
}

// A file that can't be opened gives an empty string, which lets callers poll for output that may
// not exist yet.
std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Collects standard output only. The exit status is dropped, and a command that can't be started
// gives an empty string, so callers have to check the content.
std::string Output(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// Writes lowercase digits without separators; the model's answer is compared as text and has to
// use the same form.
std::string Hex(const uint8_t* data, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[data[i] >> 4];
    s += digits[data[i] & 15];
  }
  return s;
}

// A scratch directory of this run, removed at the end.
class ScratchDir {
 public:
  // The tag is fixed per process, so tests of one run use the same path one after the other, each
  // removing it when its ScratchDir goes out of scope.
  ScratchDir() : path_(fs::temp_directory_path() / ("qorhs-video-peer-" + std::to_string(RunTag()))) {
    fs::create_directories(path_);
  }
  ~ScratchDir() { fs::remove_all(path_); }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// Loses one media packet per group, writes the others and the FEC packets as hex lines, and
// expects the model to return each lost packet unchanged.
TEST(UlpfecModel, PythonRebuildsFromOurFecPackets) {
  QORHS_NEED_PROGRAMS("python3");
  ScratchDir dir;
  const std::string input = dir / "groups.txt";
  // The fixed seed makes groups, sizes and losses the same in every run.
  std::mt19937 rng(11);
  struct Expect {
    uint16_t seq;
    std::string hex;
  };
  std::vector<Expect> expected;
  std::ofstream out(input);
  // Each group uses its own sequence range, so the model sees them apart.
  uint16_t seq = 60000;
  // Groups hold 1 to 24 packets and start 100 numbers apart, so they can't overlap. The highest
  // number is 60000 + 29 * 100 + 23 = 62923, short of the 16-bit wrap.
  for (int group = 0; group < 30; ++group) {
    const int count = 1 + static_cast<int>(rng() % 24);
    // Sized once and never resized, because the list keeps pointers into it.
    std::vector<FecPacket> media(static_cast<size_t>(count));
    std::list<FecPacket*> list;
    for (int i = 0; i < count; ++i) {
      FecPacket& p = media[static_cast<size_t>(i)];
      const int payload = 1 + static_cast<int>(rng() % 1200);
      p.length = static_cast<uint16_t>(12 + payload);
      // The version is always 2; padding bit, marker and payload type (96 to 103) vary so that
      // recovery of those header bits is tested as well.
      p.data[0] = static_cast<uint8_t>(0x80 | (rng() % 2 ? 0x20 : 0));
      p.data[1] = static_cast<uint8_t>((rng() % 2 ? 0x80 : 0) | (96 + rng() % 8));
      AssignUWord16ToBuffer(p.data + 2, static_cast<uint16_t>(seq + i));
      AssignUWord32ToBuffer(p.data + 4, static_cast<uint32_t>(rng()));
      // Has to match the SSRC on the S line written at the end.
      AssignUWord32ToBuffer(p.data + 8, 0xCAFEF00Du);
      for (int b = 0; b < payload; ++b) p.data[12 + b] = static_cast<uint8_t>(rng());
      list.push_back(&p);
    }
    ForwardErrorCorrection fec(1);
    std::list<FecPacket*> fecPackets;
    // The protection factor is drawn from 1 to 255, so protection is never switched off.
    ASSERT_EQ(fec.GenerateFEC(list, static_cast<uint8_t>(1 + rng() % 255), 0, false, kFecMaskRandom, &fecPackets), 0);
    const int lost = static_cast<int>(rng() % count);
    for (int i = 0; i < count; ++i)
      if (i != lost) out << "M " << Hex(media[i].data, media[i].length) << "\n";
    for (const FecPacket* f : fecPackets) out << "F " << Hex(f->data, f->length) << "\n";
    expected.push_back({static_cast<uint16_t>(seq + lost), Hex(media[lost].data, media[lost].length)});
    seq = static_cast<uint16_t>(seq + 100);
  }
  out << "S cafef00d\n";
  // Closing flushes the buffered lines; the model reads the file from another process right after.
  out.close();
  const std::string result = Output("timeout 60 python3 " + std::string(QORHS_SOURCE_DIR) +
                                    "/tests/engine/rtp/ulpfec_model.py < " + input);
  // Keyed by sequence number, so the order in which the model prints its packets doesn't matter.
  std::map<int, std::string> rebuilt;
  std::istringstream lines(result);
  std::string kind, hex;
  int s;
  while (lines >> kind >> s >> hex) rebuilt[s] = hex;
  for (const Expect& e : expected) {
    ASSERT_TRUE(rebuilt.count(e.seq)) << "model did not rebuild " << e.seq;
    EXPECT_EQ(rebuilt[e.seq], e.hex) << e.seq;
  }
}

struct IvfFrame {
  std::vector<uint8_t> bytes;
  bool key;
};

// Parses the IVF container: a file header whose little-endian length is at bytes 6 and 7, then
// frames that each have a 12-byte header starting with their size. A wrong signature gives no
// frames.
std::vector<IvfFrame> ReadIvf(const std::string& path) {
  const std::string data = ReadAll(path);
  std::vector<IvfFrame> frames;
  if (data.size() < 32 || data.compare(0, 4, "DKIF") != 0) return frames;
  const size_t headerSize = static_cast<uint8_t>(data[6]) | (static_cast<uint8_t>(data[7]) << 8);
  size_t pos = headerSize;
  while (pos + 12 <= data.size()) {
    const auto* p = reinterpret_cast<const uint8_t*>(data.data() + pos);
    const size_t n = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<size_t>(p[3]) << 24);
    pos += 12;
    // An empty or cut-off frame ends the reading and keeps the frames before it. This also
    // guarantees that the first byte read below exists.
    if (n == 0 || pos + n > data.size()) break;
    IvfFrame f;
    f.bytes.assign(data.begin() + static_cast<long>(pos), data.begin() + static_cast<long>(pos + n));
    // In VP8 the lowest bit of the first byte is 0 for a key frame.
    f.key = (f.bytes[0] & 1) == 0;
    frames.push_back(std::move(f));
    pos += n;
  }
  return frames;
}

// Makes 2 seconds at 15 frames per second, about 30 frames, with a key frame at least every 8.
// Alternate reference frames are off because they are never shown, and the tests need one decoded
// picture per stored frame.
bool MakeIvf(const std::string& path) {
  const std::string cmd =
      "timeout 60 ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=176x144:rate=15 -t 2 "
      "-c:v libvpx -b:v 300k -g 8 -auto-alt-ref 0 " +
      path + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Takes the text after the last comma of each framemd5 line and skips the '#' header lines. From
// "0, 0, 0, 1, 38016, ab12" it keeps "ab12".
std::vector<std::string> FrameMd5s(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t comma = line.rfind(',');
    if (comma == std::string::npos) continue;
    std::string md5 = line.substr(comma + 1);
    while (!md5.empty() && md5.front() == ' ') md5.erase(md5.begin());
    out.push_back(md5);
  }
  return out;
}

// Tries to bind the UDP port in a short-lived python3 process, whose exit releases it again. Any
// failure counts as not free.
bool PortFree(int port) {
  const std::string probe = "timeout 10 python3 -c \"import socket;s=socket.socket(socket.AF_INET,"
                            "socket.SOCK_DGRAM);s.bind(('127.0.0.1'," +
                            std::to_string(port) + "))\" 2>/dev/null";
  return std::system(probe.c_str()) == 0;
}

// Hands each packet to a python3 relay that sends it as one UDP datagram.
class RelayTransport : public Transport {
 public:
  RelayTransport(const std::string& script, int port) {
    // The script reads a two-byte big-endian length and that many bytes, and sends them as one
    // datagram until its input ends. The temporary stream closes at the end of this statement, so
    // the file is complete before python3 opens it.
    std::ofstream(script) << "import socket,struct,sys\n"
                             "tx=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                             "src=sys.stdin.buffer\n"
                             "while True:\n"
                             "  h=src.read(2)\n"
                             "  if len(h)<2: break\n"
                             "  n=struct.unpack('>H',h)[0]\n"
                             "  tx.sendto(src.read(n),('127.0.0.1',"
                          << port << "))\n";
    relay_ = popen(("timeout 60 python3 " + script).c_str(), "w");
  }
  ~RelayTransport() override { Close(); }
  // pclose ends the relay's input and waits for it to exit, so packets already written have been
  // passed on by then. Clearing the pointer makes a second call, such as the destructor's,
  // harmless.
  void Close() {
    if (relay_) pclose(relay_);
    relay_ = nullptr;
  }
  int SendPacket(int, const void* data, int length) override {
    if (!relay_) return -1;
    // The prefix keeps packet borders, which a pipe would lose: a length of 1213 is sent as 0x04
    // 0xBD.
    const unsigned char len[2] = {static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
    if (fwrite(len, 1, 2, relay_) != 2 ||
        fwrite(data, 1, static_cast<size_t>(length), relay_) != static_cast<size_t>(length))
      return -1;
    // Without the flush, packets would sit in the stdio buffer and reach ffmpeg late and in
    // bursts.
    fflush(relay_);
    return length;
  }
  int SendRTCPPacket(int, const void*, int) override { return -1; }

 private:
  FILE* relay_ = nullptr;
};

TEST(VideoPeer, FfmpegDecodesWhatOurSenderSends) {
  QORHS_NEED_PROGRAMS("ffmpeg", "python3");
  ScratchDir dir;
  const std::string ivf = dir / "src.ivf";
  ASSERT_TRUE(MakeIvf(ivf));
  const std::vector<IvfFrame> frames = ReadIvf(ivf);
  ASSERT_GE(frames.size(), 20u);
  // Decoding the file directly gives the hashes that the RTP path has to reproduce.
  const std::vector<std::string> reference =
      FrameMd5s(Output("timeout 60 ffmpeg -nostdin -hide_banner -loglevel error -threads 1 -i " + ivf +
                       " -f framemd5 - 2>/dev/null"));
  // One picture per stored frame is what makes the later count a valid sign of completion.
  ASSERT_EQ(reference.size(), frames.size());

  const int port = rtp_test::FreeEvenPortPair(static_cast<int>(RunTag()));
  ASSERT_NE(0, port) << "no free port pair";
  const std::string sdp = dir / "in.sdp";
  // Payload type 120 and the 90000 Hz clock must agree with what the sender registers below.
  std::ofstream(sdp) << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=qorhs\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                     << "m=video " << port << " RTP/AVP 120\r\na=rtpmap:120 VP8/90000\r\n";
  const std::string md5 = dir / "rx.md5";
  const std::string pidFile = dir / "rx.pid";
  // ffmpeg runs in the background, flushes each hash line at once so the test can poll the file,
  // and leaves its process id in a file for stopping it later.
  const std::string receive = "timeout -s INT 60 ffmpeg -nostdin -hide_banner -loglevel error "
                              "-protocol_whitelist file,udp,rtp -threads 1 -i " +
                              sdp + " -flush_packets 1 -f framemd5 - >" + md5 + " 2>" + (dir / "rx.log") +
                              " & echo $! >" + pidFile;
  ASSERT_EQ(std::system(receive.c_str()), 0);
  const std::string pid = Output("head -n1 " + pidFile + " | tr -d '\\n'");
  // The port stops being free once ffmpeg has bound it. Sending before that could lose the first
  // key frame, on which the following frames depend.
  bool listening = false;
  for (int i = 0; i < 100 && !listening; ++i) {
    listening = !PortFree(port);
    if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(listening) << ReadAll(dir / "rx.log");

  {
    DefaultClock clock;
    RelayTransport transport(dir / "relay.py", port);
    RTPSender sender(1, false, &clock);
    sender.RegisterSendTransport(&transport);
    ASSERT_EQ(sender.RegisterPayload("VP8", 120, 90000, 0, 0), 0);
    ASSERT_EQ(sender.SetSSRC(0x51DE0001u), 0);
    sender.SetSequenceNumber(4000);
    sender.SetStartTimestamp(0, true);
    ASSERT_EQ(sender.SetMaxPayloadLength(1200, 28), 0);
    RTPVideoHeader header{};
    header.codec = kRtpVp8Video;
    // Only the picture id is set; -1 marks the other optional VP8 fields as unused.
    header.vp8.tl0PicIdx = -1;
    header.vp8.temporalIdx = -1;
    header.vp8.keyIdx = -1;
    for (size_t i = 0; i < frames.size(); ++i) {
      // Picture ids have at most 15 bits, hence the mask.
      header.vp8.pictureId = static_cast<int16_t>(i & 0x7FFF);
      // At 90000 Hz and 15 frames per second the timestamp moves by 90000 / 15 = 6000 per frame.
      ASSERT_EQ(sender.SendOutgoingData(frames[i].key ? kVideoFrameKey : kVideoFrameDelta, 120,
                                        static_cast<uint32_t>(i * 6000), -1, frames[i].bytes.data(),
                                        static_cast<uint32_t>(frames[i].bytes.size()), nullptr, &header),
                0);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Waits for the relay to finish, so everything is on its way before polling starts.
    transport.Close();
  }
  // Decoded frames are written as they come; wait for all of them (bounded).
  std::vector<std::string> decoded;
  for (int i = 0; i < 300 && decoded.size() < frames.size(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    decoded = FrameMd5s(ReadAll(md5));
  }
  // An interrupt lets ffmpeg end in order and finish its output.
  std::system(("kill -INT " + pid + " 2>/dev/null").c_str());
  // Signal 0 only asks whether the process still exists; the wait is limited to 50 rounds.
  for (int i = 0; i < 50 && std::system(("kill -0 " + pid + " 2>/dev/null").c_str()) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Read again after the stop, since the last poll may have caught a line that was only half
  // written.
  decoded = FrameMd5s(ReadAll(md5));
  EXPECT_EQ(decoded, reference) << ReadAll(dir / "rx.log");
}

// Takes the opposite direction: ffmpeg sends the stored frames, a python3 forwarder passes the
// datagrams through a pipe, and the receiver's payloads are joined and compared with the file.
TEST(VideoPeer, OurReceiverGivesBackFfmpegsFrames) {
  QORHS_NEED_PROGRAMS("ffmpeg", "python3");
  ScratchDir dir;
  const std::string ivf = dir / "src.ivf";
  ASSERT_TRUE(MakeIvf(ivf));
  const std::vector<IvfFrame> frames = ReadIvf(ivf);
  ASSERT_GE(frames.size(), 20u);

  // The offset starts the port search away from where the sending test starts.
  const int port = rtp_test::FreeEvenPortPair(static_cast<int>(RunTag()) + 3191);
  ASSERT_NE(0, port) << "no free port pair";
  const std::string forwarder = "timeout 60 python3 " + std::string(QORHS_SOURCE_DIR) +
                                "/tests/engine/rtp/udp_forwarder.py " + std::to_string(port) + " 3 50";
  FILE* pipe = popen(forwarder.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  uint8_t ready = 0;
  // The forwarder writes 'R' first. Waiting for it keeps ffmpeg from sending to a port nobody
  // reads.
  ASSERT_TRUE(fread(&ready, 1, 1, pipe) == 1 && ready == 'R') << "forwarder did not start (port " << port << ")";
  // The frames are copied without encoding again, so they can be compared byte for byte, and are
  // sent at their normal rate.
  const std::string send = "timeout 40 ffmpeg -nostdin -hide_banner -loglevel error -re -i " + ivf +
                           " -c copy -f rtp rtp://127.0.0.1:" + std::to_string(port) + " >/dev/null 2>&1 &";
  ASSERT_EQ(std::system(send.c_str()), 0);

  DefaultClock clock;
  RTPReceiver receiver(1, false, &clock, nullptr);
  rtp_test::DataSink sink;
  receiver.SetDataCallback(&sink);
  ASSERT_EQ(receiver.RegisterReceivePayload("VP8", 96, 90000, 1, 0), 0);
  uint8_t head[3];
  std::vector<uint8_t> buf;
  int rtp = 0;
  // Each record is a kind byte, a big-endian 16-bit length and the data. The loop ends when the
  // forwarder closes the pipe.
  while (fread(head, 1, 3, pipe) == 3) {
    const size_t n = (head[1] << 8) | head[2];
    buf.resize(n);
    if (fread(buf.data(), 1, n, pipe) != n) break;
    // Only kind 0 goes to the receiver. The skip comes after the data was read, otherwise the next
    // header would be read from the middle of a record.
    if (head[0] != 0) continue;
    RTPHeader header;
    ASSERT_TRUE(RTPHeaderParser(buf.data(), static_cast<uint32_t>(n)).Parse(header));
    EXPECT_EQ(receiver.IncomingRTPPacket(&header, buf.data(), static_cast<uint16_t>(n)), 0);
    ++rtp;
  }
  pclose(pipe);
  ASSERT_GT(rtp, 0);

  // Join the payloads per timestamp in sequence order (loopback keeps order).
  struct Joined {
    std::vector<uint8_t> bytes;
    bool sawFirst = false;
    bool key = false;
  };
  // Keeps the timestamps in order of arrival; the map sorts by value, which would be wrong if the
  // timestamp wraps during the stream.
  std::vector<uint32_t> order;
  std::map<uint32_t, Joined> joined;
  for (const rtp_test::Delivery& d : sink.deliveries) {
    const uint32_t ts = d.header.timestamp;
    if (!joined.count(ts)) order.push_back(ts);
    Joined& j = joined[ts];
    // The frame type is taken from the first packet of a frame only.
    if (d.header.type.video.isFirstPacket) {
      j.sawFirst = true;
      j.key = d.header.frameType == kVideoFrameKey;
    }
    j.bytes.insert(j.bytes.end(), d.payload.begin(), d.payload.end());
  }
  // Has to stop the test on a mismatch, because the loop below indexes both lists with the same
  // number.
  ASSERT_EQ(order.size(), frames.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    const Joined& j = joined[order[i]];
    EXPECT_TRUE(j.sawFirst) << "frame " << i;
    EXPECT_EQ(j.key, frames[i].key) << "frame " << i;
    EXPECT_EQ(j.bytes, frames[i].bytes) << "frame " << i;
  }
}

}  // namespace
}  // namespace video_peertest
