// A one-way call between two audio coding modules: module A encodes, its RTP
// module packetises and sends over UDP on 127.0.0.1 (with optional loss and
// jitter injected before the socket), module B's RTP module parses and hands
// payloads to module B, which plays out 10 ms at a time. Time runs on the
// platform's virtual clock, one 10 ms step per frame.
#pragma once
#include <gtest/gtest.h>
#include <plat/testing/clock.h>
#include <plat/winsock.h>

#include <arpa/inet.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "engine/coding/audio_coding_module.h"
#include "engine/rtp/rtp_rtcp_module.h"
#include "engine/voice/audio_frame.h"
#include "engine/voice/rtp_receive_callbacks.h"
#include "engine/voice/transport.h"
#include "tests/engine/coding/acm_test_util.h"

namespace acm_call {

using vox::AudioCodingModule;
using vox::AudioFrame;
using vox::CodecInst;

// Two UDP sockets on loopback; the receiving one is non-blocking.
class UdpLink {
 public:
  UdpLink() {
    ws::WSADATA d{};
    ws::WSAStartup(0x0202, &d);
    rx_ = ws::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    tx_ = ws::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    ok_ = ws::bind(rx_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    int len = sizeof a;
    ws::getsockname(rx_, reinterpret_cast<sockaddr*>(&a), &len);
    to_ = a;
    rxPort_ = ntohs(a.sin_port);
    u_long on = 1;
    ok_ = ok_ && ws::ioctlsocket(rx_, FIONBIO, &on) == 0;
  }
  ~UdpLink() {
    ws::closesocket(rx_);
    ws::closesocket(tx_);
    ws::WSACleanup();
  }
  bool ok() const { return ok_; }
  void Send(const uint8_t* data, int length) {
    if (ws::sendto(tx_, reinterpret_cast<const char*>(data), length, 0, reinterpret_cast<const sockaddr*>(&to_),
                   sizeof to_) == length)
      ++sent_;
  }
  // Receives every datagram sent so far (waits briefly in real time for the
  // loopback to deliver) and hands each to fn.
  template <class Fn>
  void ReceiveAll(Fn fn) {
    uint8_t buf[1500];
    for (int spins = 0; received_ < sent_ && spins < 200000;) {
      const int n = ws::recvfrom(rx_, reinterpret_cast<char*>(buf), sizeof buf, 0, nullptr, nullptr);
      if (n > 0) {
        ++received_;
        fn(buf, n);
      } else {
        ++spins;
        std::this_thread::yield();
      }
    }
  }
  // Datagrams waiting now, without waiting for more.
  template <class Fn>
  int Drain(Fn fn) {
    uint8_t buf[1500];
    int got = 0;
    for (int n; (n = ws::recvfrom(rx_, reinterpret_cast<char*>(buf), sizeof buf, 0, nullptr, nullptr)) > 0; ++got) {
      ++received_;
      fn(buf, n);
    }
    return got;
  }
  // Port of the receiving socket; Send goes there unless redirected.
  int port() const { return rxPort_; }
  void SendTo(int port) { to_.sin_port = htons(static_cast<uint16_t>(port)); }
  int sent() const { return sent_; }
  int received() const { return received_; }

 private:
  ws::SOCKET rx_, tx_;
  sockaddr_in to_{};
  int rxPort_ = 0;
  bool ok_ = false;
  int sent_ = 0, received_ = 0;
};

struct CallOptions {
  int sendRow = 0;             // database row of the send codec
  int playoutHz = -1;          // rate asked of PlayoutData10Ms
  double lossRate = 0.0;       // RTP packets dropped before the socket
  int maxJitterMs = 0;         // extra delay per packet, uniform 0..max
  int dtmfAtFrame = -1;        // send DTMF key 5 out of band from this frame
  uint32_t seed = 1;
};

struct CallResult {
  std::vector<int16_t> out;  // played-out samples (first channel)
  int outRate = 0;
  int playoutFailures = 0;
  int emptyFrames = 0;       // 10 ms frames without samples
  int packetsSent = 0, packetsDropped = 0, packetsReceived = 0;
  std::vector<std::pair<uint8_t, bool>> events;  // telephone events at the far RTP module
};

class Call : public vox::AudioPacketizationCallback,
             public vox::Transport,
             public vox::RtpDataCallback,
             public vox::RtpAudioFeedbackCallback {
 public:
  explicit Call(const CallOptions& o) : o_(o), rng_(o.seed) {
    a_ = AudioCodingModule::Create(1);
    b_ = AudioCodingModule::Create(2);
    vox::RtpRtcpModuleConfig ca;
    ca.id = 1;
    ca.audio = true;
    ca.outgoingTransport = this;
    ca.incomingData = this;
    ca.audioMessages = this;
    rtpA_ = vox::ModuleRtpRtcpImpl::Create(ca);
    vox::RtpRtcpModuleConfig cb = ca;
    cb.id = 2;
    rtpB_ = vox::ModuleRtpRtcpImpl::Create(cb);
    codec_ = acm_test::RowCodec(o.sendRow);
    const CodecInst avt = acm_test::RowCodec(vox::ACMCodecDB::kAVT);
    ok_ = a_ && b_ && rtpA_ && rtpB_ && link_.ok() && a_->RegisterSendCodec(codec_) == 0 &&
          b_->RegisterReceiveCodec(codec_) == 0 && b_->RegisterReceiveCodec(avt) == 0 &&
          rtpA_->RegisterSendPayload(codec_) == 0 && rtpA_->RegisterSendPayload(avt) == 0 &&
          rtpB_->RegisterReceivePayload(codec_) == 0 && rtpB_->RegisterReceivePayload(avt) == 0 &&
          rtpA_->SetSSRC(0x5EED0001) == 0 && rtpA_->SetSendingStatus(true) == 0 &&
          rtpA_->SetSendingMediaStatus(true) == 0 && rtpB_->SetTelephoneEventStatus(true, false, true) == 0 &&
          a_->RegisterTransportCallback(this) == 0;
  }
  ~Call() override {
    AudioCodingModule::Destroy(a_);
    AudioCodingModule::Destroy(b_);
    delete rtpA_;
    delete rtpB_;
  }
  bool ok() const { return ok_; }
  const CodecInst& codec() const { return codec_; }
  AudioCodingModule* sender() { return a_; }
  AudioCodingModule* receiver() { return b_; }

  // Sends `in` (mono, at inRate) through the call and plays out as many
  // 10 ms frames as were sent plus `tailFrames`.
  CallResult Run(const std::vector<int16_t>& in, int inRate, int tailFrames = 20) {
    CallResult r;
    const int per10 = inRate / 100;
    const int frames = static_cast<int>(in.size()) / per10;
    AudioFrame f, out;
    for (int k = 0; k < frames + tailFrames; ++k) {
      clock_.Advance(10);
      if (k < frames) {
        f.UpdateFrame(1, static_cast<uint32_t>(k * per10), &in[static_cast<size_t>(k * per10)], per10, inRate,
                      AudioFrame::kNormalSpeech, AudioFrame::kVadUnknown, 1);
        a_->Add10MsData(f);
        a_->Process();
      }
      if (k == o_.dtmfAtFrame) rtpA_->SendTelephoneEventOutband(5, 160, 10);
      Flush(k * 10);
      link_.ReceiveAll([&](const uint8_t* d, int n) { rtpB_->IncomingPacket(d, static_cast<uint16_t>(n)); });
      if (b_->PlayoutData10Ms(o_.playoutHz, out) < 0) {
        ++r.playoutFailures;
        continue;
      }
      if (out.samplesPerChannel == 0) ++r.emptyFrames;
      r.outRate = out.sampleRateHz;
      for (int i = 0; i < out.samplesPerChannel; ++i) r.out.push_back(out.data[i * out.numChannels]);
    }
    r.packetsSent = sent_;
    r.packetsDropped = dropped_;
    r.packetsReceived = link_.received();
    r.events = events_;
    return r;
  }

  // Plays received RTP packets through RTP module B and module B: each packet
  // arrives when the virtual clock reaches its RTP time, 10 ms playout per step.
  std::vector<int16_t> Replay(const std::vector<std::vector<uint8_t>>& packets, int rtpClockHz) {
    std::vector<int16_t> out;
    if (packets.empty()) return out;
    const auto tsOf = [](const std::vector<uint8_t>& p) {
      return p.size() < 12 ? 0u : (uint32_t(p[4]) << 24) | (uint32_t(p[5]) << 16) | (uint32_t(p[6]) << 8) | p[7];
    };
    const uint32_t ts0 = tsOf(packets[0]);
    size_t next = 0;
    AudioFrame f;
    for (int64_t nowMs = 0; next < packets.size() || nowMs < 200 + 10 * 100; nowMs += 10) {
      clock_.Advance(10);
      while (next < packets.size() &&
             int64_t(tsOf(packets[next]) - ts0) * 1000 / rtpClockHz <= nowMs) {
        rtpB_->IncomingPacket(packets[next].data(), static_cast<uint16_t>(packets[next].size()));
        ++next;
      }
      if (next >= packets.size() && nowMs > int64_t(tsOf(packets.back()) - ts0) * 1000 / rtpClockHz + 100) break;
      if (b_->PlayoutData10Ms(o_.playoutHz, f) < 0) continue;
      lastOutRate_ = f.sampleRateHz;
      for (int i = 0; i < f.samplesPerChannel; ++i) out.push_back(f.data[i * f.numChannels]);
    }
    return out;
  }
  int LastOutRate() const { return lastOutRate_; }

  // AudioPacketizationCallback: module A's packets go to RTP module A.
  int32_t SendData(int32_t frameType, uint8_t payloadType, uint32_t timestamp, const uint8_t* data, uint16_t size,
                   const vox::FragmentationHeader* f) override {
    return rtpA_->SendOutgoingData(static_cast<vox::FrameType>(frameType), static_cast<int8_t>(payloadType),
                                   timestamp, -1, data, size, f);
  }
  // Transport of RTP module A: loss and jitter, then the socket.
  int SendPacket(int, const void* data, int length) override {
    ++sent_;
    if (o_.lossRate > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < o_.lossRate) {
      ++dropped_;
      return length;
    }
    const int delay = o_.maxJitterMs > 0 ? std::uniform_int_distribution<int>(0, o_.maxJitterMs)(rng_) : 0;
    const auto* p = static_cast<const uint8_t*>(data);
    queue_.push_back({nowMs_ + delay, std::vector<uint8_t>(p, p + length)});
    return length;
  }
  int SendRTCPPacket(int, const void*, int length) override { return length; }
  // RtpDataCallback of RTP module B.
  int32_t OnReceivedPayloadData(const uint8_t* payload, uint16_t size, const vox::RTPHeader* header) override {
    return b_->IncomingPacket(payload, size, *header);
  }
  void OnReceivedTelephoneEvent(int32_t, uint8_t event, bool end) override { events_.push_back({event, end}); }
  void OnPlayTelephoneEvent(int32_t, uint8_t, uint16_t, uint8_t) override {}

 private:
  struct Pending {
    int64_t dueMs;
    std::vector<uint8_t> bytes;
  };
  void Flush(int64_t nowMs) {
    nowMs_ = nowMs;
    // Packets leave in the order their delays end (jitter may reorder them).
    std::stable_sort(queue_.begin(), queue_.end(), [](const Pending& x, const Pending& y) { return x.dueMs < y.dueMs; });
    while (!queue_.empty() && queue_.front().dueMs <= nowMs) {
      link_.Send(queue_.front().bytes.data(), static_cast<int>(queue_.front().bytes.size()));
      queue_.pop_front();
    }
  }

  plat::testing::VirtualClock clock_{100000};
  CallOptions o_;
  std::mt19937 rng_;
  UdpLink link_;
  AudioCodingModule* a_ = nullptr;
  AudioCodingModule* b_ = nullptr;
  vox::ModuleRtpRtcpImpl* rtpA_ = nullptr;
  vox::ModuleRtpRtcpImpl* rtpB_ = nullptr;
  CodecInst codec_{};
  bool ok_ = false;
  std::deque<Pending> queue_;
  int64_t nowMs_ = 0;
  int sent_ = 0, dropped_ = 0;
  int lastOutRate_ = 0;
  std::vector<std::pair<uint8_t, bool>> events_;
};

}  // namespace acm_call
