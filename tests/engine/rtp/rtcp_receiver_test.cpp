// The RTCP receiver over hand-built compound packets on a manual clock:
// round-trip time, sender information, feedback requests, TMMBR expiry, BYE,
// time-out, and what the observers are told.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/rtp/rtcp_receiver.h"
#include "rtcp_test_util.h"

namespace rtcp_receiver_test {
namespace {

using namespace vox;
using namespace rtcp_test;

// Drives the receiver through its whole public path: packet builders write RTCP bytes, Feed parses
// them, has the receiver process the result and then dispatches the feedback. Results come back
// three ways: through the receiver's getters, through the calls recorded by Observer, and through
// those recorded by Owner. The clock moves only when a test advances it, so limits are checked at
// the exact millisecond and at the one after. Processing must come before dispatch, because
// dispatch works from the summary that processing fills in.
constexpr uint32_t kLocal = 0x1000;
constexpr uint32_t kRemote = 0x2000;

// Network byte order, high byte first: 0x1000 becomes 00 00 10 00.
void Put32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}
// Writes the common RTCP header, then the body padded with zeros to whole words. The top bits 10
// are version 2, and count fills the low five bits, so a count above 31 would spill into the
// padding bit. The length field leaves out the header word: the 15-byte SDES body for "bob@host"
// pads to 16 and gives length 4.
Bytes Packet(uint8_t count, uint8_t type, Bytes body) {
  while (body.size() % 4) body.push_back(0);
  const uint32_t words = static_cast<uint32_t>(body.size() / 4);
  Bytes p;
  Put32(p, (0x80u | count) << 24 | static_cast<uint32_t>(type) << 16 | words);
  p.insert(p.end(), body.begin(), body.end());
  return p;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// With about left at 0 the report has no block and count 0, which is enough to open a compound.
// Otherwise it carries one block with fixed loss, sequence and jitter figures.
Bytes Rr(uint32_t from, uint32_t about = 0, uint32_t lsr = 0, uint32_t dlsr = 0, uint8_t fraction = 0) {
  Bytes b;
  Put32(b, from);
  if (about == 0) return Packet(0, 201, b);
  Put32(b, about);
  // The fraction lost shares a word with the 24-bit cumulative loss, here 500.
  Put32(b, static_cast<uint32_t>(fraction) << 24 | 500);
  Put32(b, 0x10009);
  Put32(b, 9);
  Put32(b, lsr);
  Put32(b, dlsr);
  return Packet(1, 201, b);
}
Bytes Sr(uint32_t from, uint32_t secs, uint32_t frac, uint32_t rtp) {
  Bytes b;
  for (uint32_t v : {from, secs, frac, rtp, 10u, 1600u}) Put32(b, v);
  return Packet(0, 200, b);
}
// The feedback format travels in the header's count field. Each fci element is one 32-bit word, so
// the caller packs smaller fields itself.
Bytes Feedback(uint8_t fmt, uint8_t pt, uint32_t from, uint32_t media, std::vector<uint32_t> fci) {
  Bytes b;
  Put32(b, from);
  Put32(b, media);
  for (uint32_t w : fci) Put32(b, w);
  return Packet(fmt, pt, b);
}
Bytes Bye(uint32_t ssrc) {
  Bytes b;
  Put32(b, ssrc);
  return Packet(1, 203, b);
}
// One chunk with a single CNAME item (type 1). The length is one byte, so cname may hold at most
// 255 characters; the zero byte ends the item list before Packet pads it.
Bytes Sdes(uint32_t ssrc, const std::string& cname) {
  Bytes b;
  Put32(b, ssrc);
  b.push_back(1);
  b.push_back(static_cast<uint8_t>(cname.size()));
  b.insert(b.end(), cname.begin(), cname.end());
  b.push_back(0);
  return Packet(1, 202, b);
}

// One object stands in for all three observer interfaces and records the calls, so a test can
// check both what was reported and how often.
class Observer : public RtcpFeedbackCallback, public IntraFrameRequestObserver, public BandwidthFeedbackObserver {
 public:
  void OnApplicationDataReceived(int32_t, uint8_t, uint32_t, uint16_t length, const uint8_t*) override {
    appLength = length;
  }
  void OnVoIPMetricReceived(int32_t, const RTCPVoIPMetric*) override {}
  void OnRTCPTimeout(int32_t) override { ++timeouts; }
  void OnSenderReportReceived(int32_t, uint32_t ssrc, uint32_t, uint32_t, uint32_t) override { srFrom.push_back(ssrc); }
  void OnReceiverReportReceived(int32_t, uint32_t ssrc) override { rrFrom.push_back(ssrc); }
  void OnIntraFrameRequested(uint32_t) override { ++intra; }
  void OnSliceLossIndicated(uint32_t, uint8_t) override {}
  void OnReferencePictureIndicated(uint32_t, uint64_t) override {}
  void OnLocalSSRCChanged(uint32_t, uint32_t) override {}
  void OnEstimatedBitrate(uint32_t bitrate) override { estimates.push_back(bitrate); }
  void OnReceiverReportBlock(uint32_t, uint8_t fraction, uint16_t, uint32_t, int64_t) override {
    fractions.push_back(fraction);
  }
  int timeouts = 0, intra = 0, appLength = -1;
  std::vector<uint32_t> srFrom, rrFrom, estimates;
  std::vector<uint8_t> fractions;
};

// Answers the receiver's questions about our own sender and keeps what it hands over.
class Owner : public FakeOwner {
 public:
  // Only one compact NTP value counts as a report we sent; 0 for the rest means no match, so such
  // a block gives no round trip.
  uint32_t SendTimeOfSenderReport(uint32_t compact) override { return compact == kKnownLsr ? sendTime : 0; }
  void HandleNackRequest(uint16_t count, const uint16_t* list) override { nacks.assign(list, list + count); }
  int32_t SetTMMBN(const TMMBRTupleList* set) override {
    tmmbnLength = set != nullptr ? static_cast<int>(set->Length()) : 0;  // null: empty set
    return 0;
  }
  static constexpr uint32_t kKnownLsr = 0x12345678;
  uint32_t sendTime = 0;
  std::vector<uint16_t> nacks;
  // Starts at a value no set length can have, so a missing SetTMMBN call can't pass for an empty
  // set.
  int tmmbnLength = -2;
};

class RtcpReceiverTest : public ::testing::Test {
 protected:
  RtcpReceiverTest() : receiver_(3, &clock_, &owner_) {
    receiver_.SetSSRC(kLocal);
    receiver_.SetRemoteSSRC(kRemote);
    receiver_.SetObservers(&observer_, &observer_, &observer_);
  }
  // The parser reads straight from b, which must stay alive until processing ends. The summary is
  // returned so tests can look at its packet type flags.
  RTCPPacketSummary Feed(const Bytes& b) {
    RTCPPacketSummary s;
    RTCPParser parser(b.data(), static_cast<uint32_t>(b.size()), true);
    EXPECT_EQ(receiver_.ProcessCompoundPacket(s, parser), 0);
    receiver_.DispatchFeedback(s);
    return s;
  }
  // Same millisecond scale as Owner::sendTime, so the two can be subtracted.
  uint32_t NowNtpMs() {
    uint32_t s, f;
    clock_.NowNtp(s, f);
    return NtpToMs(s, f);
  }
  // A report block whose last SR was sent `rtt + delay` ms ago and held
  // `delay` ms by the peer.
  void ReportWithRtt(uint32_t rtt, uint32_t delayMs = 250) {
    owner_.sendTime = NowNtpMs() - rtt - delayMs;
    // The delay goes out in units of 1/65536 s: 250 ms becomes 16384. For a round trip of 100 the
    // send time lies 350 ms back, and taking off the 250 leaves 100. The product fits 32 bits only
    // for delays below 65536 ms.
    Feed(Rr(kRemote, kLocal, Owner::kKnownLsr, delayMs * 65536 / 1000));
  }

  // Declared before the receiver, which holds pointers to the clock, owner and observer: members
  // are destroyed in reverse order, so these outlive it.
  ManualClock clock_;
  Owner owner_;
  Observer observer_;
  RTCPReceiver receiver_;
};

TEST_F(RtcpReceiverTest, RoundTripFigures) {
  uint16_t rtt, avg, min, max;
  // No report block from this source yet, so there is nothing to return.
  EXPECT_EQ(receiver_.RTT(kRemote, &rtt, &avg, &min, &max), -1);
  ReportWithRtt(100);
  ReportWithRtt(200);
  ASSERT_EQ(receiver_.RTT(kRemote, &rtt, &avg, &min, &max), 0);
  EXPECT_EQ(rtt, 200);
  EXPECT_EQ(avg, 150);
  EXPECT_EQ(min, 100);
  EXPECT_EQ(max, 200);
  ReportWithRtt(60);
  ASSERT_EQ(receiver_.RTT(kRemote, &rtt, &avg, &min, &max), 0);
  // The average covers all samples so far: (100 + 200 + 60) / 3 = 120.
  EXPECT_EQ(avg, 120);
  EXPECT_EQ(min, 60);
  // A last SR that matches none of ours changes nothing.
  Feed(Rr(kRemote, kLocal, 0x999, 100));
  // Outputs the caller doesn't want may be null.
  ASSERT_EQ(receiver_.RTT(kRemote, &rtt, &avg, nullptr, nullptr), 0);
  EXPECT_EQ(rtt, 60);
  EXPECT_EQ(avg, 120);
  // The peer's delay exceeds the elapsed time: 1 ms is recorded.
  owner_.sendTime = NowNtpMs();
  // 65536 units are one full second of delay against an elapsed time of zero, so the plain
  // difference would be negative.
  Feed(Rr(kRemote, kLocal, Owner::kKnownLsr, 65536));
  receiver_.RTT(kRemote, &rtt, nullptr, &min, nullptr);
  EXPECT_EQ(rtt, 1);
  EXPECT_EQ(min, 1);
  EXPECT_EQ(receiver_.ResetRTT(kRemote), 0);
  receiver_.RTT(kRemote, &rtt, &avg, &min, &max);
  // The four values are unsigned, so a zero sum means each one was cleared.
  EXPECT_EQ(rtt + avg + min + max, 0);
  EXPECT_EQ(receiver_.ResetRTT(0x77), -1);
}

TEST_F(RtcpReceiverTest, BlocksAboutOthersAreIgnored) {
  // With a known last SR from 50 ms ago, this block would yield a round trip if it were about us;
  // the source SSRC alone rules it out.
  owner_.sendTime = NowNtpMs() - 50;
  Feed(Rr(kRemote, 0x4444, Owner::kKnownLsr, 0));
  EXPECT_EQ(receiver_.RTT(kRemote, nullptr, nullptr, nullptr, nullptr), -1);
  std::vector<RTCPReportBlock> blocks;
  receiver_.RemoteRTCPStat(&blocks);
  EXPECT_TRUE(blocks.empty());
  Feed(Rr(kRemote, kLocal, 0, 0, 25));
  receiver_.RemoteRTCPStat(&blocks);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].remoteSSRC, kRemote);
  EXPECT_EQ(blocks[0].sourceSSRC, kLocal);
  EXPECT_EQ(blocks[0].fractionLost, 25);
  EXPECT_EQ(blocks[0].cumulativeLost, 500u);
  // Exactly one entry: the block about 0x4444 never reached the observer either.
  EXPECT_EQ(observer_.fractions, (std::vector<uint8_t>{25}));
}

TEST_F(RtcpReceiverTest, SenderInfoOnlyFromTheRemoteSsrc) {
  RTCPSenderInfo info;
  EXPECT_EQ(receiver_.SenderInfoReceived(&info), -1);
  EXPECT_EQ(receiver_.SenderInfoReceived(nullptr), -1);
  // A sender report from another SSRC leaves the sender information alone and is announced as a
  // receiver report.
  Feed(Sr(0x9999, 1, 2, 3));
  EXPECT_EQ(receiver_.SenderInfoReceived(&info), -1);
  EXPECT_EQ(observer_.rrFrom, (std::vector<uint32_t>{0x9999}));
  Feed(Sr(kRemote, 3900000123u, 0x40000000, 4242));
  ASSERT_EQ(receiver_.SenderInfoReceived(&info), 0);
  EXPECT_EQ(info.NTPseconds, 3900000123u);
  EXPECT_EQ(info.RTPtimeStamp, 4242u);
  EXPECT_EQ(info.sendOctetCount, 1600u);
  uint32_t rs, rf, as, af, rtp;
  receiver_.RemoteNTP(&rs, &rf, &as, &af, &rtp);
  EXPECT_EQ(rs, 3900000123u);
  EXPECT_EQ(rf, 0x40000000u);
  EXPECT_EQ(rtp, 4242u);
  uint32_t ns, nf;
  clock_.NowNtp(ns, nf);
  // The arrival time is taken from the local clock, not from the packet.
  EXPECT_EQ(as, ns);
  EXPECT_EQ(observer_.srFrom, (std::vector<uint32_t>{kRemote}));
}

TEST_F(RtcpReceiverTest, NackListsAndTheirBound) {
  // The item holds packet id 0xFFFF and mask 0x0001. Bit 0 means the id plus one, which wraps to
  // 0.
  Feed(Cat({Rr(kRemote), Feedback(1, 205, kRemote, kLocal, {0xFFFF0001})}));
  EXPECT_EQ(owner_.nacks, (std::vector<uint16_t>{65535, 0}));
  owner_.nacks.clear();
  // The media SSRC isn't ours, so neither the flag nor the owner call may follow.
  const auto s = Feed(Cat({Rr(kRemote), Feedback(1, 205, kRemote, 0x5555, {0x00100001})}));
  EXPECT_FALSE(s.packetTypeFlags & kRtcpNack);
  EXPECT_TRUE(owner_.nacks.empty());
  std::vector<uint32_t> items;
  // Each item names 17 numbers, its id and all 16 mask bits, and ids 17 apart don't overlap. That
  // asks for 680 numbers, well over the 256 that may come through.
  for (uint32_t i = 0; i < 40; ++i) items.push_back(((i * 17) << 16) | 0xFFFF);
  Feed(Cat({Rr(kRemote), Feedback(1, 205, kRemote, kLocal, items)}));
  EXPECT_EQ(owner_.nacks.size(), 256u);
}

TEST_F(RtcpReceiverTest, FirRepeatsAndSpacing) {
  // The target SSRC sits in the item, followed by the sequence number in the top byte of the next
  // word; the header's media SSRC is 0.
  auto fir = [&](uint8_t seq) {
    return Feed(Cat({Rr(kRemote), Feedback(4, 206, kRemote, 0, {kLocal, static_cast<uint32_t>(seq) << 24})}));
  };
  EXPECT_TRUE(fir(1).packetTypeFlags & kRtcpFir);
  clock_.Advance(100);
  // A repeated sequence number is the same request again, however much time has passed.
  EXPECT_FALSE(fir(1).packetTypeFlags & kRtcpFir);
  clock_.Advance(100);
  EXPECT_TRUE(fir(2).packetTypeFlags & kRtcpFir);
  clock_.Advance(10);
  // A new number only 10 ms after the accepted request comes too soon.
  EXPECT_FALSE(fir(3).packetTypeFlags & kRtcpFir);
  clock_.Advance(10);
  // 20 ms after request 2 was accepted, number 3 goes through. The refused try neither used up the
  // number nor restarted the spacing.
  EXPECT_TRUE(fir(3).packetTypeFlags & kRtcpFir);
  EXPECT_EQ(observer_.intra, 3);
}

TEST_F(RtcpReceiverTest, TmmbrCandidateExpiresAfter25Seconds) {
  // TMMBR item: SSRC, then exponent 0, mantissa 100000 (100 kbit/s), overhead 0.
  const uint32_t item = (100000u >> 15) << 24 | ((100000u >> 7) & 0xFF) << 16 | ((100000u << 1) & 0xFF) << 8;
  // The item's own SSRC names us as the target, since the header's media SSRC is 0. The item word
  // comes to 0x030D4000.
  const auto s = Feed(Cat({Rr(kRemote), Feedback(3, 205, kRemote, 0, {kLocal, item})}));
  EXPECT_TRUE(s.packetTypeFlags & kRtcpTmmbr);
  EXPECT_EQ(owner_.tmmbnLength, 1);
  ASSERT_FALSE(observer_.estimates.empty());
  EXPECT_EQ(observer_.estimates.back(), 100000u);
  // At exactly 25000 ms the candidate still counts; one millisecond more drops it, and the owner
  // gets an empty set.
  clock_.Advance(25000);
  EXPECT_EQ(receiver_.RecomputeTMMBR(), 0);
  EXPECT_EQ(owner_.tmmbnLength, 1);
  clock_.Advance(1);
  EXPECT_EQ(receiver_.RecomputeTMMBR(), 0);
  EXPECT_EQ(owner_.tmmbnLength, 0);
}

TEST_F(RtcpReceiverTest, ByeAndSilenceRemoveTheSource) {
  // Both a report block and a name are stored first, so the BYE has something to remove in each
  // store.
  Feed(Cat({Rr(kRemote, kLocal), Sdes(kRemote, "bob@host")}));
  // Room for the longest SDES text, 255 bytes, plus the ending zero.
  char cname[256];
  ASSERT_EQ(receiver_.RemoteCNAME(kRemote, cname), 0);
  EXPECT_STREQ(cname, "bob@host");
  Feed(Cat({Rr(kRemote), Bye(kRemote)}));
  EXPECT_EQ(receiver_.RemoteCNAME(kRemote, cname), -1);
  EXPECT_EQ(receiver_.RTT(kRemote, nullptr, nullptr, nullptr, nullptr), -1);
  EXPECT_FALSE(receiver_.ExpireReceiveInformation());
  // Used as a probe: with no output array it returns 0 while a receive record exists and -1 when
  // there is none. The record outlasts the BYE and goes only after the silence.
  EXPECT_EQ(receiver_.TMMBRReceived(0, 0, nullptr), 0);
  clock_.Advance(25001);
  EXPECT_TRUE(receiver_.ExpireReceiveInformation());
  receiver_.ExpireReceiveInformation();
  EXPECT_EQ(receiver_.TMMBRReceived(0, 0, nullptr), -1);  // nothing left of it
}

// The process thread's pass skips the walk until a record can time out; a
// later report moves the time out on, so the first due time finds nothing.
TEST_F(RtcpReceiverTest, ReceiveRecordExpiresOnlyWhenItsReportsStop) {
  Feed(Rr(kRemote));
  clock_.Advance(10000);
  Feed(Rr(kRemote));
  clock_.Advance(15001);  // 25001 ms after the first report
  EXPECT_FALSE(receiver_.ExpireReceiveInformation());
  // 35000 ms after the first report is exactly 25000 after the second, which is still in time.
  clock_.Advance(9999);
  EXPECT_FALSE(receiver_.ExpireReceiveInformation());
  clock_.Advance(1);  // 25001 ms after the second
  EXPECT_TRUE(receiver_.ExpireReceiveInformation());
  // An expiry is reported once; later passes stay quiet until a new report arrives.
  EXPECT_FALSE(receiver_.ExpireReceiveInformation());
  // A new report starts the record's time again.
  Feed(Rr(kRemote));
  clock_.Advance(25000);
  EXPECT_FALSE(receiver_.ExpireReceiveInformation());
  clock_.Advance(1);
  EXPECT_TRUE(receiver_.ExpireReceiveInformation());
}

TEST_F(RtcpReceiverTest, TimeoutOncePerSilence) {
  receiver_.SetPacketTimeout(1000);
  // The clock already stands far beyond 1000 ms, so this shows that nothing times out before a
  // first packet has arrived.
  receiver_.CheckPacketTimeout();
  EXPECT_EQ(observer_.timeouts, 0);
  Feed(Rr(kRemote));
  clock_.Advance(1000);
  receiver_.CheckPacketTimeout();
  EXPECT_EQ(observer_.timeouts, 0);
  clock_.Advance(1);
  receiver_.CheckPacketTimeout();
  clock_.Advance(5000);
  receiver_.CheckPacketTimeout();
  EXPECT_EQ(observer_.timeouts, 1);
  // The time-out clears the last receive time. That keeps later checks silent, and the next packet
  // arms it again.
  EXPECT_EQ(receiver_.LastReceiveTime(), 0);
  Feed(Rr(kRemote));
  clock_.Advance(1001);
  receiver_.CheckPacketTimeout();
  EXPECT_EQ(observer_.timeouts, 2);
}

TEST_F(RtcpReceiverTest, PeerDrivenStoresAreBounded) {
  Bytes many;
  // All hundred sources arrive in one compound, each with a block about us and a name.
  for (uint32_t s = 1; s <= 100; ++s) many = Cat({many, Rr(s, kLocal), Sdes(s, "x")});
  Feed(many);
  std::vector<RTCPReportBlock> blocks;
  receiver_.RemoteRTCPStat(&blocks);
  EXPECT_EQ(blocks.size(), RTCPReceiver::kMaxTrackedSsrcs);
  char cname[256];
  EXPECT_EQ(receiver_.RemoteCNAME(1, cname), 0);
  // When the store is full, new sources are refused and the early ones stay.
  EXPECT_EQ(receiver_.RemoteCNAME(100, cname), -1);
  // Known sources still update.
  Feed(Cat({Rr(1, kLocal, 0, 0, 77), Sdes(1, "renamed")}));
  ASSERT_EQ(receiver_.RemoteCNAME(1, cname), 0);
  EXPECT_STREQ(cname, "renamed");
}

}  // namespace
}  // namespace rtcp_receiver_test
