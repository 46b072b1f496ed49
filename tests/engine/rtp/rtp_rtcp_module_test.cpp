// Two RTP/RTCP modules back to back on the virtual clock, joined by
// in-memory links with a fixed one-way delay: RTP both ways, RTCP on its own
// schedule, round-trip time, BYE, SSRC collision, NACK resends, dead-or-alive
// and packet time-out; and the input checks of IncomingPacket.
#include <gtest/gtest.h>
#include <plat/testing/clock.h>

#include <cstring>
#include <deque>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "engine/rtp/rtp_rtcp_module.h"
#include "rtcp_test_util.h"
#include "rtp_receive_util.h"
#include "rtp_test_util.h"

namespace {

using namespace vox;
using rtcp_test::Bytes;

// Carries packets to the peer module after a fixed delay; remembers every
// RTCP packet sent and can drop chosen RTP sequence numbers.
class Link : public Transport {
 public:
  Link(Clock* clock, int64_t delayMs) : clock_(clock), delay_(delayMs) {}
  int SendPacket(int, const void* data, int length) override {
    const auto* p = static_cast<const uint8_t*>(data);
    Bytes b(p, p + length);
    const uint16_t seq = static_cast<uint16_t>((b[2] << 8) | b[3]);
    ++rtpSent;
    if (dropSeq && dropSeq(seq)) return length;
    queue_.push_back({clock_->NowMs() + delay_, std::move(b)});
    return length;
  }
  int SendRTCPPacket(int, const void* data, int length) override {
    const auto* p = static_cast<const uint8_t*>(data);
    rtcp.push_back({clock_->NowMs(), Bytes(p, p + length)});
    queue_.push_back({clock_->NowMs() + delay_, rtcp.back().second});
    return length;
  }
  void Deliver(ModuleRtpRtcpImpl* to) {
    while (!queue_.empty() && queue_.front().first <= clock_->NowMs()) {
      Bytes b = std::move(queue_.front().second);
      queue_.pop_front();
      to->IncomingPacket(b.data(), static_cast<uint16_t>(b.size()));
    }
  }
  std::function<bool(uint16_t)> dropSeq;
  std::vector<std::pair<int64_t, Bytes>> rtcp;
  int rtpSent = 0;

 private:
  Clock* clock_;
  int64_t delay_;
  std::deque<std::pair<int64_t, Bytes>> queue_;
};

class SeqSink : public RtpDataCallback {
 public:
  int32_t OnReceivedPayloadData(const uint8_t*, uint16_t, const RTPHeader* h) override {
    seqs.push_back(h->sequenceNumber);
    return 0;
  }
  std::vector<uint16_t> seqs;
};

bool HasType(const Bytes& b, uint8_t type) {
  size_t pos = 0;
  while (pos + 4 <= b.size()) {
    if (b[pos + 1] == type) return true;
    pos += 4 * (static_cast<size_t>((b[pos + 2] << 8) | b[pos + 3]) + 1);
  }
  return false;
}

class ModulePair : public ::testing::Test {
 protected:
  static constexpr int64_t kDelay = 40;

  ModulePair() : aToB_(&clock_, kDelay), bToA_(&clock_, kDelay) {
    a_.reset(Make(1, &aToB_, &dataA_, &feedbackA_));
    b_.reset(Make(2, &bToA_, &dataB_, &feedbackB_));
    a_->SetCNAME("a@example.org");
    b_->SetCNAME("b@example.org");
  }
  ModuleRtpRtcpImpl* Make(int id, Transport* out, SeqSink* data, rtp_test::FeedbackSink* feedback) {
    RtpRtcpModuleConfig c;
    c.id = id;
    c.clock = &clock_;
    c.outgoingTransport = out;
    c.incomingData = data;
    c.incomingMessages = feedback;
    ModuleRtpRtcpImpl* m = ModuleRtpRtcpImpl::Create(c);
    CodecInst pcmu{0, "PCMU", 8000, 160, 1, 64000};
    EXPECT_EQ(m->RegisterSendPayload(pcmu), 0);
    EXPECT_EQ(m->RegisterReceivePayload(pcmu), 0);
    return m;
  }
  // Runs both modules for `ms`: 20 ms frames while media flows, process
  // steps when due, delivery after the link delay.
  void Run(int64_t ms, bool mediaA = true, bool mediaB = true, uint32_t payload = 160) {
    for (int64_t i = 0; i < ms; ++i) {
      vclock_.Advance(1);
      const int64_t now = clock_.NowMs();
      if (now % 20 == 0) {
        std::vector<uint8_t> frame(payload, 0x55);
        if (mediaA && a_->Sending())
          a_->SendOutgoingData(kAudioFrameSpeech, 0, tsA_ += 160, -1, frame.data(), payload);
        if (mediaB && b_->Sending())
          b_->SendOutgoingData(kAudioFrameSpeech, 0, tsB_ += 160, -1, frame.data(), payload);
      }
      if (a_->TimeUntilNextProcess() <= 0) a_->Process();
      if (b_->TimeUntilNextProcess() <= 0) b_->Process();
      aToB_.Deliver(b_.get());
      bToA_.Deliver(a_.get());
    }
  }
  // Lets what is on the links arrive, nothing new being sent.
  void Drain() {
    for (int64_t i = 0; i < kDelay; ++i) {
      vclock_.Advance(1);
      aToB_.Deliver(b_.get());
      bToA_.Deliver(a_.get());
    }
  }
  void StartBoth() {
    a_->SetRTCPStatus(kRtcpCompound);
    b_->SetRTCPStatus(kRtcpCompound);
    ASSERT_EQ(a_->SetSendingStatus(true), 0);
    ASSERT_EQ(b_->SetSendingStatus(true), 0);
  }

  plat::testing::VirtualClock vclock_{100000};
  DefaultClock clock_;
  Link aToB_, bToA_;
  SeqSink dataA_, dataB_;
  rtp_test::FeedbackSink feedbackA_, feedbackB_;
  std::unique_ptr<ModuleRtpRtcpImpl> a_, b_;
  uint32_t tsA_ = 0, tsB_ = 0;
};

TEST_F(ModulePair, ReportsScheduleRttAndRemoteNtp) {
  const int64_t start = clock_.NowMs();
  StartBoth();
  Run(60000);
  ASSERT_GE(aToB_.rtcp.size(), 8u);
  // First report 2.5 s after RTCP was switched on (process steps are 5 ms apart).
  EXPECT_GT(aToB_.rtcp[0].first - start, 2500);
  EXPECT_LE(aToB_.rtcp[0].first - start, 2506);
  for (size_t i = 1; i < aToB_.rtcp.size(); ++i) {
    const int64_t gap = aToB_.rtcp[i].first - aToB_.rtcp[i - 1].first;
    EXPECT_GE(gap, 2500);
    EXPECT_LE(gap, 7495 + 6);
  }
  // SR while sending, CNAME in SDES.
  const auto e = rtcp_test::Walk(aToB_.rtcp.back().second);
  ASSERT_GE(e.size(), 3u);
  EXPECT_EQ(e[0].type, kRtcpSrCode);
  bool cname = false;
  for (const auto& el : e)
    if (el.type == kRtcpSdesChunkCode) cname = std::string(el.packet.CName.CName) == "a@example.org";
  EXPECT_TRUE(cname);
  char remote[256];
  ASSERT_EQ(b_->RemoteCNAME(a_->SSRC(), remote), 0);
  EXPECT_STREQ(remote, "a@example.org");

  // The figures are whole milliseconds: the arrival and send times and the
  // peer's delay are each cut to the millisecond below (the send and arrival
  // times in single precision), and the clock's NTP base (the real time at
  // its first read) carries a fraction of one, so a sample may land 1 ms
  // under or 2 ms over the true round trip.
  uint16_t rtt = 0, avg = 0, mn = 0, mx = 0;
  ASSERT_EQ(a_->RTT(b_->SSRC(), &rtt, &avg, &mn, &mx), 0);
  for (const uint16_t figure : {rtt, avg, mn, mx}) {
    EXPECT_GE(figure, 2 * kDelay - 1);
    EXPECT_LE(figure, 2 * kDelay + 2);
  }

  // B holds the NTP and RTP time of A's last SR once it has arrived.
  Drain();
  const auto& lastSr = e[0].packet.SR;
  uint32_t secs = 0, frac = 0, rtpTs = 0;
  ASSERT_EQ(b_->RemoteNTP(&secs, &frac, nullptr, nullptr, &rtpTs), 0);
  EXPECT_EQ(secs, lastSr.NTPMostSignificant);
  EXPECT_EQ(frac, lastSr.NTPLeastSignificant);
  EXPECT_EQ(rtpTs, lastSr.RTPTimestamp);
  EXPECT_FALSE(dataB_.seqs.empty());
}

TEST_F(ModulePair, ReceiverReportsWhileNotSending) {
  a_->SetRTCPStatus(kRtcpCompound);
  b_->SetRTCPStatus(kRtcpCompound);
  ASSERT_EQ(a_->SetSendingStatus(true), 0);
  Run(10000);
  ASSERT_FALSE(bToA_.rtcp.empty());
  EXPECT_EQ(bToA_.rtcp.back().second[1], 201);  // RR
  std::vector<RTCPReportBlock> blocks;
  a_->RemoteRTCPStat(&blocks);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].sourceSSRC, a_->SSRC());
}

TEST_F(ModulePair, StopSendingSaysByeOnce) {
  StartBoth();
  Run(3000);
  const size_t before = aToB_.rtcp.size();
  ASSERT_EQ(a_->SetSendingStatus(false), 0);
  ASSERT_EQ(aToB_.rtcp.size(), before + 1);
  EXPECT_TRUE(HasType(aToB_.rtcp.back().second, 203));
  ASSERT_EQ(a_->SetSendingStatus(false), 0);
  EXPECT_EQ(aToB_.rtcp.size(), before + 1);
}

TEST_F(ModulePair, SsrcCollisionDrawsNewSsrcOnce) {
  StartBoth();
  Run(100);
  const uint32_t old = a_->SSRC();
  const size_t before = aToB_.rtcp.size();
  a_->SetRemoteSSRC(old);
  ASSERT_EQ(aToB_.rtcp.size(), before + 1);
  const Bytes& bye = aToB_.rtcp.back().second;
  ASSERT_TRUE(HasType(bye, 203));
  EXPECT_EQ(BufferToUWord32(&bye[4]), old);
  const uint32_t fresh = a_->SSRC();
  EXPECT_NE(fresh, old);
  // A second collision before sending restarts is ignored.
  a_->SetRemoteSSRC(fresh);
  EXPECT_EQ(a_->SSRC(), fresh);
  EXPECT_EQ(aToB_.rtcp.size(), before + 1);
}

TEST_F(ModulePair, NackRoundTrip) {
  StartBoth();
  ASSERT_EQ(a_->SetStorePacketsStatus(true, 200), 0);
  b_->SetNACKStatus(ModuleRtpRtcpImpl::kNackMethodRtcp);
  std::vector<uint16_t> dropped;
  aToB_.dropSeq = [&](uint16_t seq) {
    if (dropped.size() < 3 && aToB_.rtpSent > 10 && aToB_.rtpSent % 4 == 0) {
      dropped.push_back(seq);
      return true;
    }
    return false;
  };
  Run(1000);
  ASSERT_EQ(dropped.size(), 3u);
  for (uint16_t s : dropped) EXPECT_EQ(std::count(dataB_.seqs.begin(), dataB_.seqs.end(), s), 0);
  ASSERT_EQ(b_->SendNACK(dropped.data(), static_cast<uint16_t>(dropped.size())), 0);
  Run(200);
  for (uint16_t s : dropped) EXPECT_EQ(std::count(dataB_.seqs.begin(), dataB_.seqs.end(), s), 1) << s;

  // Too long a list asks for a key frame instead; the same list again within
  // the wait time sends nothing.
  b_->SetKeyFrameRequestMethod(2);
  std::vector<uint16_t> many(257);
  for (size_t i = 0; i < many.size(); ++i) many[i] = static_cast<uint16_t>(i);
  size_t rtcpBefore = bToA_.rtcp.size();
  EXPECT_EQ(b_->SendNACK(many.data(), 257), -1);
  ASSERT_EQ(bToA_.rtcp.size(), rtcpBefore + 1);
  EXPECT_TRUE(HasType(bToA_.rtcp.back().second, 206));  // PLI
  rtcpBefore = bToA_.rtcp.size();
  EXPECT_EQ(b_->SendNACK(dropped.data(), static_cast<uint16_t>(dropped.size())), 0);
  EXPECT_EQ(bToA_.rtcp.size(), rtcpBefore + 1);
  EXPECT_EQ(b_->SendNACK(dropped.data(), static_cast<uint16_t>(dropped.size())), 0);
  EXPECT_EQ(bToA_.rtcp.size(), rtcpBefore + 1);
}

TEST_F(ModulePair, DeadOrAliveAndPacketTimeout) {
  StartBoth();
  ASSERT_EQ(b_->SetPeriodicDeadOrAliveStatus(true, 0), -1);
  ASSERT_EQ(b_->SetPeriodicDeadOrAliveStatus(true, 1), 0);
  ASSERT_EQ(b_->SetPacketTimeout(500, 0), 0);
  auto count = [&](const std::string& entry) {
    return std::count(feedbackB_.log.begin(), feedbackB_.log.end(), entry);
  };
  Run(3000, true, true, 8);  // small payloads, as comfort noise would be
  EXPECT_GE(count("alive 2"), 2);
  // A stops its media but keeps sending RTCP.
  a_->SetSendingMediaStatus(false);
  Run(10000, false, true);
  EXPECT_GE(count("alive 1"), 3);
  EXPECT_EQ(count("timeout"), 1);  // once for the whole silence
  // Now everything from A stops.
  a_->SetRTCPStatus(kRtcpOff);
  Run(15000, false, true);
  EXPECT_GE(count("alive 0"), 1);
  EXPECT_EQ(count("timeout"), 1);
}

TEST_F(ModulePair, IncomingPacketInputChecks) {
  const uint8_t seven[7] = {0x80, 0, 0, 1, 0, 0, 0};
  EXPECT_EQ(a_->IncomingPacket(seven, 7), -1);
  EXPECT_EQ(a_->IncomingPacket(nullptr, 12), -1);
  uint8_t v1[12] = {0x40, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 9};
  EXPECT_EQ(a_->IncomingPacket(v1, 12), -1);
  // Byte 1 = 200 (marker with type 72) is RTCP, even malformed: it never
  // reaches the RTP side.
  uint8_t rtcpLike[12] = {0x80, 200, 0x00, 0x09, 0, 0, 0, 1, 0, 0, 0, 2};
  a_->IncomingPacket(rtcpLike, 12);
  uint32_t packets = 1;
  a_->DataCountersRTP(nullptr, nullptr, nullptr, &packets);
  EXPECT_EQ(packets, 0u);
  EXPECT_TRUE(dataA_.seqs.empty());
}

}  // namespace

namespace {

// Packets queued between threads; the receive thread drains them.
class QueueLink : public vox::Transport {
 public:
  int SendPacket(int, const void* data, int length) override { return Push(data, length); }
  int SendRTCPPacket(int, const void* data, int length) override { return Push(data, length); }
  int Push(const void* data, int length) {
    const auto* p = static_cast<const uint8_t*>(data);
    std::lock_guard<std::mutex> guard(lock_);
    if (queue_.size() < 1000) queue_.emplace_back(p, p + length);
    return length;
  }
  void Drain(vox::ModuleRtpRtcpImpl* to) {
    std::deque<Bytes> batch;
    {
      std::lock_guard<std::mutex> guard(lock_);
      batch.swap(queue_);
    }
    for (Bytes& b : batch) to->IncomingPacket(b.data(), static_cast<uint16_t>(b.size()));
  }

 private:
  std::mutex lock_;
  std::deque<Bytes> queue_;
};

// Send, receive and process threads on two modules at once (run under
// ThreadSanitizer to check the module's shared fields).
TEST(ModuleThreads, SendReceiveAndProcessRunTogether) {
  QueueLink aToB, bToA;
  SeqSink dataA, dataB;
  auto make = [](int id, vox::Transport* out, SeqSink* data) {
    vox::RtpRtcpModuleConfig c;
    c.id = id;
    c.outgoingTransport = out;
    c.incomingData = data;
    std::unique_ptr<vox::ModuleRtpRtcpImpl> m(vox::ModuleRtpRtcpImpl::Create(c));
    vox::CodecInst pcmu{0, "PCMU", 8000, 160, 1, 64000};
    m->RegisterSendPayload(pcmu);
    m->RegisterReceivePayload(pcmu);
    m->SetRTCPStatus(vox::kRtcpCompound);
    m->SetStorePacketsStatus(true, 100);
    m->SetNACKStatus(vox::ModuleRtpRtcpImpl::kNackMethodRtcp);
    m->SetSendingStatus(true);
    return m;
  };
  auto a = make(1, &aToB, &dataA);
  auto b = make(2, &bToA, &dataB);
  std::atomic<bool> done{false};
  std::thread receive([&] {
    while (!done) {
      aToB.Drain(b.get());
      bToA.Drain(a.get());
      std::this_thread::yield();
    }
  });
  std::thread process([&] {
    for (int i = 0; !done; ++i) {
      a->Process();
      b->Process();
      if (i % 50 == 0) {
        a->SendRTCP(vox::kRtcpReport);
        b->SendRTCP(vox::kRtcpReport);
      }
      std::this_thread::yield();
    }
  });
  const uint8_t frame[160] = {};
  for (uint32_t i = 0; i < 3000; ++i) {
    a->SendOutgoingData(vox::kAudioFrameSpeech, 0, i * 160, -1, frame, 160);
    b->SendOutgoingData(vox::kAudioFrameSpeech, 0, i * 160, -1, frame, 160);
    if (i % 100 == 0) {
      const uint16_t nack[] = {static_cast<uint16_t>(i / 2)};
      b->SendNACK(nack, 1);
      a->SetRemoteSSRC(a->SSRC());
    }
    if (i % 1000 == 999) {
      a->SetSendingStatus(false);
      a->SetSendingStatus(true);
    }
  }
  done = true;
  receive.join();
  process.join();
  aToB.Drain(b.get());
  EXPECT_FALSE(dataB.seqs.empty());
}

}  // namespace
