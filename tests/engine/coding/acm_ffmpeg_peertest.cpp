// The audio coding module against ffmpeg over RTP on 127.0.0.1, bounded in
// time: ffmpeg receives our PCMU, PCMA, G.722, G.729 and Opus streams through
// an SDP file and decodes them to the tone; ffmpeg's PCMU, PCMA, G.722 and
// Opus RTP streams play out through our module with the tone's frequency and
// level.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "engine/coding/acm_codec_db.h"
#include "tests/engine/coding/acm_call_util.h"
#include "tests/engine/coding/coding_test_util.h"

namespace {

using vox::ACMCodecDB;
using vox::AudioCodingModule;
using vox::AudioFrame;
using vox::CodecInst;

bool HaveFfmpeg() {
  if (std::system("command -v ffmpeg >/dev/null 2>&1") == 0) return true;
  return false;
}

double Rms(const std::vector<int16_t>& x, size_t from, size_t n) {
  double s = 0;
  for (size_t i = from; i < from + n && i < x.size(); ++i) s += double(x[i]) * x[i];
  return std::sqrt(s / static_cast<double>(n));
}

struct Stream {
  int row;
  const char* rtpmap;    // SDP encoding name/clock[/channels]; null: ffmpeg reads a raw file
  const char* encoder;   // ffmpeg encoder for the other direction, or null
  int ffmpegRate;        // sampling rate ffmpeg encodes at / decodes to
};

const Stream kStreams[] = {
    {ACMCodecDB::kPCMU, "PCMU/8000", "pcm_mulaw", 8000},
    {ACMCodecDB::kPCMA, "PCMA/8000", "pcm_alaw", 8000},
    {ACMCodecDB::kG722, "G722/8000", "g722", 16000},
    // ffmpeg's RTP demuxer has no G.729 depacketiser: it reads our payloads
    // from a raw G.729 file instead.
    {ACMCodecDB::kG729, nullptr, nullptr, 8000},
    {ACMCodecDB::kOpus, "opus/48000/2", "libopus", 48000},
};

// Our module and RTP module send a 1 kHz tone to ffmpeg, paced in real time
// until ffmpeg has written one and a half seconds of decoded audio.
class ToFfmpeg : public vox::AudioPacketizationCallback, public vox::Transport {
 public:
  explicit ToFfmpeg(int row) : codec_(acm_test::RowCodec(row)) {
    acm_ = AudioCodingModule::Create(1);
    vox::RtpRtcpModuleConfig c;
    c.id = 1;
    c.audio = true;
    c.outgoingTransport = this;
    rtp_ = vox::ModuleRtpRtcpImpl::Create(c);
    ok_ = acm_ && rtp_ && link_.ok() && acm_->RegisterSendCodec(codec_) == 0 &&
          rtp_->RegisterSendPayload(codec_) == 0 && rtp_->SetSendingStatus(true) == 0 &&
          rtp_->SetSendingMediaStatus(true) == 0 && acm_->RegisterTransportCallback(this) == 0;
  }
  ~ToFfmpeg() override {
    AudioCodingModule::Destroy(acm_);
    delete rtp_;
  }
  bool ok() const { return ok_; }
  const CodecInst& codec() const { return codec_; }
  // Sends 10 ms frames every 10 ms until done is set or maxMs passes.
  void Send(int port, const std::atomic<bool>& done, int maxMs) {
    link_.SendTo(port);
    const int rate = codec_.plfreq, per10 = rate / 100;
    const std::vector<int16_t> tone = coding_test::Tone(1000.0, rate, rate, 8000.0);  // one second, loops
    AudioFrame f;
    auto next = std::chrono::steady_clock::now();
    for (int k = 0; k < maxMs / 10 && !done.load(); ++k) {
      f.UpdateFrame(1, static_cast<uint32_t>(k * per10), &tone[static_cast<size_t>((k % 100) * per10)], per10, rate,
                    AudioFrame::kNormalSpeech, AudioFrame::kVadUnknown, 1);
      acm_->Add10MsData(f);
      acm_->Process();
      next += std::chrono::milliseconds(10);
      if (pace_) std::this_thread::sleep_until(next);
    }
  }
  // Encodes `ms` of the tone at once; the payloads are kept (Payloads()).
  void EncodeOnly(int ms) {
    std::atomic<bool> never{false};
    pace_ = false;
    Send(link_.port(), never, ms);
  }
  const std::vector<uint8_t>& Payloads() const { return payloads_; }
  int32_t SendData(int32_t frameType, uint8_t payloadType, uint32_t timestamp, const uint8_t* data, uint16_t size,
                   const vox::FragmentationHeader* f) override {
    payloads_.insert(payloads_.end(), data, data + size);
    return rtp_->SendOutgoingData(static_cast<vox::FrameType>(frameType), static_cast<int8_t>(payloadType), timestamp,
                                  -1, data, size, f);
  }
  int SendPacket(int, const void* data, int length) override {
    link_.Send(static_cast<const uint8_t*>(data), length);
    return length;
  }
  int SendRTCPPacket(int, const void*, int length) override { return length; }

 private:
  CodecInst codec_;
  acm_call::UdpLink link_;
  AudioCodingModule* acm_ = nullptr;
  vox::ModuleRtpRtcpImpl* rtp_ = nullptr;
  bool ok_ = false;
  bool pace_ = true;
  std::vector<uint8_t> payloads_;
};

TEST(AcmFfmpeg, FfmpegDecodesOurStreams) {
  if (!HaveFfmpeg()) {
    if (std::getenv("CI")) FAIL() << "ffmpeg is required in CI";
    GTEST_SKIP() << "ffmpeg not installed";
  }
  for (const Stream& s : kStreams) {
    ToFfmpeg sender(s.row);
    ASSERT_TRUE(sender.ok());
    SCOPED_TRACE(sender.codec().plname);
    coding_test::TempDir dir;
    const std::string out = dir.File("out.raw");
    const std::string decode = " -f s16le -ac 1 -ar " + std::to_string(s.ffmpegRate) + " " + out + " >/dev/null 2>&1";
    if (s.rtpmap == nullptr) {
      sender.EncodeOnly(2000);
      const std::string file = dir.File("s.g729");
      coding_test::WriteFile(file, sender.Payloads().data(), sender.Payloads().size());
      EXPECT_TRUE(std::system(("timeout 20 ffmpeg -nostdin -hide_banner -loglevel error -f g729 -i " + file +
                               decode).c_str()) == 0);
    } else {
      // A free port for ffmpeg: the port of a socket just closed. ffmpeg
      // also takes the next one for RTCP, and either may be taken meanwhile
      // on a busy machine: ffmpeg then fails at once and a new port is tried.
      int status = -1;
      for (int attempt = 0; attempt < 3 && status != 0; ++attempt) {
        int port = 0;
        {
          acm_call::UdpLink probe;
          port = probe.port();
        }
        const std::string sdp = dir.File("s.sdp");
        const std::string pt = std::to_string(sender.codec().pltype);
        const std::string text = "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=acm\nc=IN IP4 127.0.0.1\nt=0 0\nm=audio " +
                                 std::to_string(port) + " RTP/AVP " + pt + "\na=rtpmap:" + pt + " " + s.rtpmap + "\n";
        coding_test::WriteFile(sdp, text.data(), text.size());
        const std::string cmd = "timeout 20 ffmpeg -nostdin -hide_banner -loglevel error -y -protocol_whitelist "
                                "file,udp,rtp -i " + sdp + " -t 1.5" + decode;
        std::atomic<bool> done{false};
        std::thread ffmpeg([&] {
          status = std::system(cmd.c_str());
          done = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // ffmpeg opens its port
        sender.Send(port, done, 15000);
        ffmpeg.join();
      }
      EXPECT_EQ(status, 0);
    }
    const std::vector<int16_t> pcm = coding_test::ReadPcm(out);
    const size_t rate = static_cast<size_t>(s.ffmpegRate);
    ASSERT_GE(pcm.size(), rate);
    // The last second (the start may hold ffmpeg's probing gap).
    const size_t from = pcm.size() - rate;
    const double f = coding_test::PeakFrequency(&pcm[from], static_cast<int>(rate), s.ffmpegRate, 900, 1100);
    const double level = Rms(pcm, from, rate);
    std::printf("[ measure ] ffmpeg decodes our %s: %.2f Hz, RMS %.0f (sent 5657)\n", sender.codec().plname, f, level);
    EXPECT_NEAR(f, 1000.0, 2.0);
    EXPECT_NEAR(level, 8000.0 / std::sqrt(2.0), 8000.0 / std::sqrt(2.0) * 0.15);
  }
}

TEST(AcmFfmpeg, OurModulePlaysFfmpegStreams) {
  if (!HaveFfmpeg()) {
    if (std::getenv("CI")) FAIL() << "ffmpeg is required in CI";
    GTEST_SKIP() << "ffmpeg not installed";
  }
  for (const Stream& s : kStreams) {
    if (s.encoder == nullptr) continue;
    acm_call::CallOptions o;
    o.sendRow = s.row;
    acm_call::Call call(o);  // module B and its RTP module take ffmpeg's packets
    ASSERT_TRUE(call.ok());
    SCOPED_TRACE(call.codec().plname);
    acm_call::UdpLink rx;
    ASSERT_TRUE(rx.ok());
    // ffmpeg's sine source: 1 kHz at one eighth of full scale, three seconds
    // in 20 ms packets.
    const std::string cmd = "timeout 20 ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i sine=f=1000:r=" +
                            std::to_string(s.ffmpegRate) + ":samples_per_frame=" + std::to_string(s.ffmpegRate / 50) +
                            " -t 3 -ac 1 -c:a " + s.encoder +
                            " -payload_type " + std::to_string(call.codec().pltype) +
                            " -f rtp rtp://127.0.0.1:" + std::to_string(rx.port()) + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::vector<std::vector<uint8_t>> packets;
    rx.Drain([&](const uint8_t* d, int n) { packets.emplace_back(d, d + n); });
    ASSERT_GE(packets.size(), 140u);
    const CodecInst codec = call.codec();
    const std::vector<int16_t> out = call.Replay(packets, s.row == ACMCodecDB::kOpus ? 48000 : 8000);
    ASSERT_FALSE(out.empty());
    const int outRate = call.LastOutRate();
    const size_t rate = static_cast<size_t>(outRate);
    ASSERT_GE(out.size(), 2 * rate);
    const size_t from = rate / 2;  // past the buffer's start-up
    const double f = coding_test::PeakFrequency(&out[from], outRate, outRate, 900, 1100);
    const double level = Rms(out, from, rate);
    std::printf("[ measure ] we play ffmpeg's %s: %.2f Hz, RMS %.0f (sent 2896)\n", codec.plname, f, level);
    EXPECT_NEAR(f, 1000.0, 2.0);
    EXPECT_NEAR(level, 4096.0 / std::sqrt(2.0), 4096.0 / std::sqrt(2.0) * 0.15);
  }
}

}  // namespace
