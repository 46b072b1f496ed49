// The RTCP sender: what each builder writes, read back byte by byte and by
// our RTCP parser; room limits; report scheduling on a manual clock.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/rtp/rtcp_sender.h"
#include "rtcp_test_util.h"

namespace {

using namespace vox;
using namespace rtcp_test;

// Sends through a real sender into a transport that keeps the bytes, then checks them at fixed
// offsets, through the parser, or both. What goes out depends on the flags passed to SendRTCP, on
// settings made earlier on the sender and on the statistics scripted in FakeOwner. The status
// comes first: until it is set to compound or non-compound, sending is refused. In compound mode a
// report and an SDES lead the packet; non-compound mode lets a test find its feedback message at
// offset 0.
constexpr uint32_t kSsrc = 0x11223344;
constexpr uint32_t kRemote = 0x55667788;

// The fixture is an audio sender with both SSRCs and a name set but its RTCP status still off, so
// each test picks its own mode.
class RtcpSenderTest : public ::testing::Test {
 protected:
  RtcpSenderTest() : sender_(7, true, &clock_, &owner_) {
    sender_.SetTransport(&transport_);
    sender_.SetSSRC(kSsrc);
    sender_.SetRemoteSSRC(kRemote);
    sender_.SetCNAME("alice@example.org");
  }
  // Requires that the call succeeds and yields exactly one packet. Draining the transport keeps a
  // packet from showing up in a later check.
  Bytes SendOne(uint32_t flags, std::vector<uint16_t> nack = {}, bool repeat = false, uint64_t picture = 0) {
    EXPECT_EQ(sender_.SendRTCP(flags, static_cast<int32_t>(nack.size()), nack.data(), repeat, picture), 0);
    auto packets = transport_.Take();
    EXPECT_EQ(packets.size(), 1u);
    return packets.empty() ? Bytes{} : packets[0];
  }
  // The first packet after the compound's SR/RR and SDES.
  static size_t AfterReport(const Bytes& b) {
    size_t pos = 0;
    // A length field counts words without the header, so a packet takes 4 * (length + 1) bytes.
    // The two leading packets must be present, as nothing here checks the buffer's end.
    for (int i = 0; i < 2; ++i) pos += 4 * (static_cast<size_t>((b[pos + 2] << 8) | b[pos + 3]) + 1);
    return pos;
  }

  ManualClock clock_;
  FakeOwner owner_;
  RtcpTransport transport_;
  RTCPSender sender_;
};

// Without a status nothing is sent or scheduled, even with transport and SSRCs in place.
TEST_F(RtcpSenderTest, OffRefusesToSend) {
  EXPECT_EQ(sender_.SendRTCP(kRtcpReport), -1);
  EXPECT_TRUE(transport_.Take().empty());
  EXPECT_FALSE(sender_.ReportDue());
}

TEST_F(RtcpSenderTest, ReceiverReportCarriesBlockAndCname) {
  sender_.SetRTCPStatus(kRtcpCompound);
  owner_.hasStats = true;
  owner_.fraction = 25;
  // Three different bytes, so a swapped or dropped byte in the 24-bit field would show.
  owner_.cumulative = 0x123456;
  owner_.extended = 0x10005;
  owner_.jitter = 33;
  // The peer's SR arrived 1.5 s ago.
  owner_.srArrivalSecs = ManualClock::kEpoch + 98;
  // Half a second as an NTP fraction. The arrival is then epoch + 98.5 s, while the clock starts
  // at epoch + 100 s.
  owner_.srArrivalFrac = 0x80000000u;
  owner_.srCompact = 0xABCD1234;
  const Bytes b = SendOne(kRtcpReport);
  ASSERT_TRUE(LengthsConsistent(b));
  const auto e = Walk(b);
  ASSERT_EQ(Types(e), (std::vector<int>{kRtcpRrCode, kRtcpReportBlockItemCode, kRtcpSdesCode, kRtcpSdesChunkCode}));
  EXPECT_EQ(e[0].packet.RR.SenderSSRC, kSsrc);
  EXPECT_EQ(e[0].packet.RR.NumberOfReportBlocks, 1);
  const auto& rb = e[1].packet.ReportBlockItem;
  EXPECT_EQ(rb.SSRC, kRemote);
  EXPECT_EQ(rb.FractionLost, 25);
  EXPECT_EQ(rb.CumulativeNumOfPacketsLost, 0x123456u);
  EXPECT_EQ(rb.ExtendedHighestSequenceNumber, 0x10005u);
  EXPECT_EQ(rb.Jitter, 33u);
  EXPECT_EQ(rb.LastSR, 0xABCD1234u);
  EXPECT_EQ(rb.DelayLastSR, 0x18000u);  // 1.5 s in 1/65536 s
  EXPECT_EQ(e[3].packet.CName.SenderSSRC, kSsrc);
  EXPECT_STREQ(e[3].packet.CName.CName, "alice@example.org");
}

TEST_F(RtcpSenderTest, SenderReportFieldsAndHistory) {
  sender_.SetRTCPStatus(kRtcpCompound);
  owner_.packets = 50;
  owner_.octets = 8000;
  sender_.SetStartTimestamp(1000);
  sender_.SetLastRtpTime(160, clock_.NowMs() - 20);  // 20 ms at 8 kHz = 160
  // Sending status turns the receiver report into a sender report.
  sender_.SetSendingStatus(true);
  const Bytes b = SendOne(kRtcpReport);
  const auto e = Walk(b);
  ASSERT_EQ(Types(e), (std::vector<int>{kRtcpSrCode, kRtcpSdesCode, kRtcpSdesChunkCode}));
  uint32_t secs, frac;
  clock_.NowNtp(secs, frac);
  EXPECT_EQ(e[0].packet.SR.SenderSSRC, kSsrc);
  EXPECT_EQ(e[0].packet.SR.NTPMostSignificant, secs);
  EXPECT_EQ(e[0].packet.SR.NTPLeastSignificant, frac);
  // Start offset 1000, last RTP time 160, plus the 20 ms that have passed since, which are 160
  // ticks at the owner's 8000 Hz: 1320.
  EXPECT_EQ(e[0].packet.SR.RTPTimestamp, 1000u + 160u + 160u);
  EXPECT_EQ(e[0].packet.SR.SenderPacketCount, 50u);
  EXPECT_EQ(e[0].packet.SR.SenderOctetCount, 8000u);
  // The middle 32 bits of the NTP time, which a peer returns as last SR. The sender must find its
  // send time by this value and answer 0 for a value it never sent.
  const uint32_t compact = (secs << 16) + (frac >> 16);
  EXPECT_EQ(sender_.SendTimeOfSenderReport(compact), NtpToMs(secs, frac));
  EXPECT_EQ(sender_.SendTimeOfSenderReport(compact + 1), 0u);
}

TEST_F(RtcpSenderTest, ScheduleAfterStatusAndReports) {
  sender_.SetRTCPStatus(kRtcpCompound);
  EXPECT_EQ(sender_.NextReportTimeMs(), clock_.NowMs() + 2500);
  clock_.Advance(2500);
  // Due means strictly later than the planned time: at exactly 2500 ms it is not yet due.
  EXPECT_FALSE(sender_.ReportDue());
  clock_.Advance(1);
  EXPECT_TRUE(sender_.ReportDue());
  // The interval varies from report to report, so many are taken to test the bounds. The clock
  // stands still, so each one is measured from the same moment.
  for (int i = 0; i < 200; ++i) {
    SendOne(kRtcpReport);
    const int64_t interval = sender_.NextReportTimeMs() - clock_.NowMs();
    EXPECT_GE(interval, 2500);
    EXPECT_LE(interval, 7495);
  }
  // A changed SSRC brings the next report forward.
  sender_.SetSSRC(kSsrc + 1);
  EXPECT_EQ(sender_.NextReportTimeMs(), clock_.NowMs() + 100);
}

// Builds its own sender because the fixture's is set up for audio; the false argument selects the
// shorter video intervals.
TEST(RtcpSenderVideo, IntervalFollowsSendBitrate) {
  ManualClock clock;
  FakeOwner owner;
  RtcpTransport transport;
  RTCPSender sender(1, false, &clock, &owner);
  sender.SetTransport(&transport);
  sender.SetRTCPStatus(kRtcpCompound);
  EXPECT_EQ(sender.NextReportTimeMs(), clock.NowMs() + 500);
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(sender.SendRTCP(kRtcpReport), 0);
    const int64_t t = sender.NextReportTimeMs() - clock.NowMs();
    EXPECT_GE(t, 500);
    EXPECT_LE(t, 1499);
  }
  sender.SetSendingStatus(true);
  // At 720 kbit/s, while sending, both bounds are half of the earlier ones: 500 to 1499 becomes
  // 250 to 749.
  owner.bitrate = 720000;
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(sender.SendRTCP(kRtcpReport), 0);
    const int64_t t = sender.NextReportTimeMs() - clock.NowMs();
    EXPECT_GE(t, 250);
    EXPECT_LE(t, 749);
  }
}

// A list of lost numbers and the items it must turn into, each a packet id and a mask in which bit
// n stands for id + n + 1.
struct NackCase {
  std::vector<uint16_t> list;
  std::vector<std::pair<uint16_t, uint16_t>> items;
};

TEST_F(RtcpSenderTest, NackItemTable) {
  sender_.SetRTCPStatus(kRtcpNonCompound);
  // Distances are taken modulo 65536: from 0xFFF5 to 0x0002 is 13, hence bit 12, 0x1000. In the
  // list from 10, distances 1, 2 and 15 set bits 0, 1 and 14, giving 0x4003. A distance of 16, as
  // from 100 to 116, starts a new item.
  const NackCase cases[] = {
      {{100, 101, 116, 117}, {{100, 0x0001}, {116, 0x0001}}},
      {{0xFFF5, 0x0002}, {{0xFFF5, 0x1000}}},
      {{0xFFF5, 0xFFF6}, {{0xFFF5, 0}, {0xFFF6, 0}}},
      {{0xFFE0, 0x0002}, {{0xFFE0, 0}, {0x0002, 0}}},
      {{10, 11, 12, 25}, {{10, 0x4003}}},
      // Out of order: the earlier number is never shifted into the mask.
      {{100, 50}, {{100, 0}, {50, 0}}},
  };
  for (const auto& c : cases) {
    const Bytes b = SendOne(kRtcpNack, c.list);
    ASSERT_TRUE(LengthsConsistent(b));
    ASSERT_EQ(b[0], 0x81);
    ASSERT_EQ(b[1], 205);
    // Two SSRC words plus one word for each item; the header word isn't counted.
    EXPECT_EQ(b[3], 2 + c.items.size());
    EXPECT_EQ(BufferToUWord32(&b[4]), kSsrc);
    EXPECT_EQ(BufferToUWord32(&b[8]), kRemote);
    std::vector<std::pair<uint16_t, uint16_t>> items;
    for (const auto& el : Walk(b))
      if (el.type == kRtcpRtpfbNackItemCode) items.emplace_back(el.packet.NACKItem.PacketID, el.packet.NACKItem.BitMask);
    EXPECT_EQ(items, c.items) << "list starting " << c.list[0];
  }
}

TEST_F(RtcpSenderTest, RpsiPictureIdGroups) {
  sender_.SetRTCPStatus(kRtcpNonCompound);
  owner_.payloadType = 100;
  // 300 is 2 * 128 + 44, so it takes two groups of seven bits. The first carries the continuation
  // bit, 0x82, and the last does not, 0x2C. With the padding count and payload type they fill one
  // word, so no padding is needed.
  Bytes b = SendOne(kRtcpRpsi, {}, false, 300);
  ASSERT_EQ(b.size(), 16u);
  EXPECT_EQ(b[0], 0x83);
  EXPECT_EQ(b[1], 206);
  EXPECT_EQ(BufferToUWord16(&b[2]), 3);
  EXPECT_EQ(b[12], 0);  // padding bits
  EXPECT_EQ(b[13], 100);
  EXPECT_EQ(b[14], 0x82);
  EXPECT_EQ(b[15], 0x2C);
  // A one-group id pads one byte; a 2^35 id takes six groups and length 4.
  b = SendOne(kRtcpRpsi, {}, false, 5);
  ASSERT_EQ(b.size(), 16u);
  EXPECT_EQ(b[12], 8);
  EXPECT_EQ(b[14], 5);
  b = SendOne(kRtcpRpsi, {}, false, uint64_t{1} << 35);
  EXPECT_EQ(BufferToUWord16(&b[2]), 4);
  EXPECT_EQ(b.size(), 20u);
  EXPECT_TRUE(LengthsConsistent(b));
  // Without a send payload type nothing goes out.
  owner_.payloadType = -1;
  EXPECT_EQ(sender_.SendRTCP(kRtcpRpsi, 0, nullptr, false, 1), -1);
  EXPECT_TRUE(transport_.Take().empty());
}

TEST_F(RtcpSenderTest, RembExponentAndMantissa) {
  sender_.SetRTCPStatus(kRtcpNonCompound);
  const uint32_t ssrcs[] = {kRemote, 9};
  sender_.SetREMBStatus(true);
  sender_.SetREMBData(500000, 2, ssrcs);
  // No flag is needed: the REMB status and data alone bring the message out.
  const Bytes b = SendOne(0);
  ASSERT_EQ(b.size(), 28u);
  EXPECT_EQ(b[0], 0x8F);
  EXPECT_EQ(BufferToUWord16(&b[2]), 6);
  EXPECT_EQ(0, memcmp(&b[12], "REMB", 4));
  EXPECT_EQ(b[16], 2);
  // The mantissa has 18 bits, at most 262143, so 500000 is halved once to 250000 with exponent 1.
  // The exponent takes the upper six bits of this byte and the mantissa's top two bits share the
  // rest.
  EXPECT_EQ(b[17] >> 2, 1);  // exponent
  EXPECT_EQ(((b[17] & 3u) << 16) | (b[18] << 8) | b[19], 250000u);
  const auto e = Walk(b);
  ASSERT_EQ(e.back().type, kRtcpPsfbRembItemCode);
  EXPECT_EQ(e.back().packet.REMBItem.BitRate, 500000u);
  EXPECT_EQ(e.back().packet.REMBItem.NumberOfSSRCs, 2);
}

TEST_F(RtcpSenderTest, AppDataMustBeWholeWords) {
  sender_.SetRTCPStatus(kRtcpCompound);
  const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Six bytes would end inside a word, which the length field can't express.
  EXPECT_EQ(sender_.SetApplicationSpecificData(3, 0x41424344, data, 6), -1);
  ASSERT_EQ(sender_.SetApplicationSpecificData(3, 0x41424344, data, 8), 0);
  const Bytes b = SendOne(0);
  const auto e = Walk(b);
  bool seen = false;
  for (const auto& el : e) {
    if (el.type == kRtcpAppItemCode) {
      seen = true;
      ASSERT_EQ(el.packet.APP.Size, 8);
      EXPECT_EQ(0, memcmp(el.packet.APP.Data, data, 8));
    }
  }
  EXPECT_TRUE(seen);
  // One shot: the next compound has no APP.
  for (const auto& el : Walk(SendOne(0))) EXPECT_NE(el.type, kRtcpAppCode);
}

// A receiver takes an unchanged sequence number for the same request, so a repeat must keep the
// number and a new request must raise it.
TEST_F(RtcpSenderTest, FirCountsUpUnlessRepeated) {
  sender_.SetRTCPStatus(kRtcpNonCompound);
  auto seq = [&](bool repeat) {
    const Bytes b = SendOne(kRtcpFir, {}, repeat);
    EXPECT_EQ(b.size(), 20u);
    EXPECT_EQ(BufferToUWord32(&b[12]), kRemote);
    // The sequence number follows the 12 bytes of header and SSRCs and the 4-byte target SSRC.
    return b[16];
  };
  EXPECT_EQ(seq(false), 1);
  EXPECT_EQ(seq(true), 1);
  EXPECT_EQ(seq(false), 2);
}

TEST_F(RtcpSenderTest, FeedbackKindsReadBack) {
  sender_.SetRTCPStatus(kRtcpNonCompound);
  RTCPVoIPMetric m;
  m.lossRate = 3;
  m.roundTripDelay = 0x1234;
  m.MOSLQ = 41;
  m.JBabsMax = 0xBEEF;
  sender_.SetRTCPVoIPMetrics(&m);
  sender_.SetTargetSendBitrate(256000);
  sender_.SetTMMBRStatus(true);
  // Only PLI and SLI are asked for by flag. TMMBR follows from its status and the target bitrate,
  // and the metric block from the figures set above.
  const Bytes b = SendOne(kRtcpPli | kRtcpSli, {}, false, 0x47);
  ASSERT_TRUE(LengthsConsistent(b));
  const auto e = Walk(b);
  std::vector<int> want{kRtcpPsfbPliCode,      kRtcpPsfbSliCode,        kRtcpPsfbSliItemCode,
                        kRtcpRtpfbTmmbrCode,   kRtcpRtpfbTmmbrItemCode, kRtcpXrVoipMetricCode};
  ASSERT_EQ(Types(e), want);
  EXPECT_EQ(e[0].packet.Feedback.MediaSSRC, kRemote);
  // The SLI field holds six bits, so 0x47 is cut to 0x07.
  EXPECT_EQ(e[2].packet.SLIItem.PictureId, 0x07);
  EXPECT_EQ(e[2].packet.SLIItem.NumberOfMB, 0x1FFF);
  EXPECT_EQ(e[4].packet.TMMBRItem.SSRC, kRemote);
  // Set in bit/s, read back in kbit/s.
  EXPECT_EQ(e[4].packet.TMMBRItem.MaxTotalMediaBitRate, 256u);
  EXPECT_EQ(e[5].packet.XRVOIPMetricItem.SSRC, kRemote);
  EXPECT_EQ(e[5].packet.XRVOIPMetricItem.lossRate, 3);
  EXPECT_EQ(e[5].packet.XRVOIPMetricItem.roundTripDelay, 0x1234);
  EXPECT_EQ(e[5].packet.XRVOIPMetricItem.MOSLQ, 41);
  EXPECT_EQ(e[5].packet.XRVOIPMetricItem.JBabsMax, 0xBEEF);
}

// No target bitrate was set, so there is no limit to ask for; the rest of the compound must go out
// all the same.
TEST_F(RtcpSenderTest, TmmbrOfZeroStillSendsTheCompound) {
  sender_.SetRTCPStatus(kRtcpCompound);
  sender_.SetTMMBRStatus(true);
  const auto e = Walk(SendOne(0));
  ASSERT_FALSE(e.empty());
  for (const auto& el : e) EXPECT_NE(el.type, kRtcpRtpfbTmmbrCode);
}

TEST_F(RtcpSenderTest, TmmbnListsTheBoundingSet) {
  sender_.SetRTCPStatus(kRtcpNonCompound);
  TMMBRTupleList set;
  set.Reserve(2);
  set.AddEntry(300, 40, 0xA);
  set.AddEntry(500, 40, 0xB);
  ASSERT_EQ(sender_.SetTMMBN(&set, 0), 0);
  const auto e = Walk(SendOne(0));
  std::vector<uint32_t> rates;
  for (const auto& el : e)
    if (el.type == kRtcpRtpfbTmmbnItemCode) rates.push_back(el.packet.TMMBRItem.MaxTotalMediaBitRate);
  EXPECT_FALSE(rates.empty());
  // Either rate is accepted, because reducing the candidates to a bounding set may drop one of
  // them.
  for (uint32_t r : rates) EXPECT_TRUE(r == 300 || r == 500);
}

TEST_F(RtcpSenderTest, ByeOnStopWithCsrcs) {
  sender_.SetRTCPStatus(kRtcpCompound);
  const uint32_t csrcs[] = {0xC1, 0xC2};
  ASSERT_EQ(sender_.SetCSRCs(csrcs, 2), 0);
  uint32_t many[16] = {};
  // An RTP header counts its CSRCs in four bits, so 15 is the most it can name.
  EXPECT_EQ(sender_.SetCSRCs(many, 16), -1);
  sender_.SetSendingStatus(true);
  EXPECT_TRUE(transport_.Take().empty());
  ASSERT_EQ(sender_.SetSendingStatus(false), 0);
  auto packets = transport_.Take();
  ASSERT_EQ(packets.size(), 1u);
  const Bytes& b = packets[0];
  ASSERT_TRUE(LengthsConsistent(b));
  // The BYE follows the report and SDES. Its count of 3 covers our own SSRC and both CSRCs, one
  // word each, so the second CSRC lies 12 bytes in.
  const size_t bye = AfterReport(b);
  EXPECT_EQ(b[bye], 0x83);
  EXPECT_EQ(b[bye + 1], 203);
  EXPECT_EQ(BufferToUWord16(&b[bye + 2]), 3);
  EXPECT_EQ(BufferToUWord32(&b[bye + 4]), kSsrc);
  EXPECT_EQ(BufferToUWord32(&b[bye + 12]), 0xC2u);
  // Not sending again: no second BYE.
  EXPECT_EQ(sender_.SetSendingStatus(false), 0);
  EXPECT_TRUE(transport_.Take().empty());
}

TEST_F(RtcpSenderTest, ReportHoldsAtMost31Blocks) {
  sender_.SetRTCPStatus(kRtcpCompound);
  // The owner offers statistics of its own as well, yet the total must stay at 31, the most a
  // five-bit count can hold.
  owner_.hasStats = true;
  RTCPReportBlock rb;
  for (uint32_t s = 1; s <= 31; ++s) ASSERT_EQ(sender_.AddReportBlock(s, &rb), 0);
  EXPECT_EQ(sender_.AddReportBlock(99, &rb), -1);
  // A null block is refused even for an SSRC that is already listed.
  EXPECT_EQ(sender_.AddReportBlock(5, nullptr), -1);
  const Bytes b = SendOne(0);
  EXPECT_EQ(b[0], 0x80 + 31);  // the padding bit stays clear
  ASSERT_TRUE(LengthsConsistent(b));
  int blocks = 0;
  for (const auto& el : Walk(b)) blocks += el.type == kRtcpReportBlockItemCode;
  EXPECT_EQ(blocks, 31);
}

// Fills the packet with blocks and long names first, so that the NACK list runs out of room
// partway.
TEST_F(RtcpSenderTest, NackThatDoesNotFitEndsWithMatchingLength) {
  sender_.SetRTCPStatus(kRtcpCompound);
  const std::string longName(255, 'x');
  sender_.SetCNAME(longName.c_str());
  RTCPReportBlock rb;
  for (uint32_t s = 1; s <= 31; ++s) sender_.AddReportBlock(s, &rb);
  sender_.AddMixedCNAME(100, longName.c_str());
  std::vector<uint16_t> nack;
  // Numbers 20 apart can't share a 16-bit mask, so each needs an item of its own: 300 items, or
  // 1200 bytes.
  for (uint16_t s = 0; s < 300; ++s) nack.push_back(static_cast<uint16_t>(s * 20));
  const Bytes b = SendOne(kRtcpNack, nack);
  ASSERT_LE(b.size(), RTCPSender::kMaxPacketSize);
  ASSERT_TRUE(LengthsConsistent(b));
  size_t pos = 0, nackPos = 0;
  while (pos < b.size()) {
    if (b[pos + 1] == 205) nackPos = pos;
    pos += 4 * (static_cast<size_t>(BufferToUWord16(&b[pos + 2])) + 1);
  }
  // Offset 0 belongs to the report, so it can stand for "not found".
  ASSERT_NE(nackPos, 0u);
  const size_t items = b[nackPos + 3] - 2u;
  // Twelve bytes of header and SSRCs plus the items the length field claims must end exactly at
  // the packet's end.
  EXPECT_EQ(nackPos + 12 + 4 * items, b.size());
  EXPECT_LT(items, 253u);
  int chunks = 0, nackItems = 0;
  for (const auto& el : Walk(b)) {
    chunks += el.type == kRtcpSdesChunkCode;
    nackItems += el.type == kRtcpRtpfbNackItemCode;
  }
  EXPECT_EQ(static_cast<size_t>(nackItems), items);
  EXPECT_GE(chunks, 1);
}

TEST_F(RtcpSenderTest, MixedCnamesStopInsideTheBuffer) {
  sender_.SetRTCPStatus(kRtcpCompound);
  const std::string longName(255, 'x');
  sender_.SetCNAME(longName.c_str());
  for (uint32_t s = 100; s < 115; ++s) ASSERT_EQ(sender_.AddMixedCNAME(s, longName.c_str()), 0);
  // The list is full at 15 names. A known SSRC can still get a new name, since that takes no
  // further entry.
  EXPECT_EQ(sender_.AddMixedCNAME(200, "y"), -1);
  EXPECT_EQ(sender_.AddMixedCNAME(100, "replaced"), 0);
  const Bytes b = SendOne(kRtcpBye);
  ASSERT_LE(b.size(), RTCPSender::kMaxPacketSize);
  ASSERT_TRUE(LengthsConsistent(b));
  const auto e = Walk(b);
  int chunks = 0;
  for (const auto& el : e) chunks += el.type == kRtcpSdesChunkCode;
  EXPECT_GT(chunks, 1);
  // The sender's own name and 15 others would make 16 chunks; fewer means that writing stopped
  // when room ran out.
  EXPECT_LT(chunks, 16);
  // The receiver report has no blocks and takes 8 bytes, so the SDES header starts at offset 8.
  EXPECT_EQ(b[8] & 0x1F, chunks);  // SDES count matches the chunks written
  // The BYE still fits after the names.
  EXPECT_EQ(e.back().type, kRtcpByeCode);
}

TEST_F(RtcpSenderTest, IjWithExternalBlocksWritesNothing) {
  sender_.SetRTCPStatus(kRtcpCompound);
  sender_.SetIJStatus(true);
  owner_.hasStats = true;
  // Differs from the plain jitter, which stays 0, so a mix-up of the two would show.
  owner_.ijJitter = 77;
  auto e = Walk(SendOne(0));
  bool ij = false;
  for (const auto& el : e)
    if (el.type == kRtcpExtendedIjItemCode) ij = el.packet.ExtendedJitterReportItem.Jitter == 77;
  EXPECT_TRUE(ij);
  RTCPReportBlock rb;
  // One added report block is enough to leave the jitter message out.
  sender_.AddReportBlock(3, &rb);
  for (const auto& el : Walk(SendOne(0))) EXPECT_NE(el.type, kRtcpExtendedIjCode);
}

TEST_F(RtcpSenderTest, ConfigurationLimits) {
  EXPECT_EQ(sender_.SetCNAME(nullptr), -1);
  const std::string tooLong(300, 'a');
  sender_.SetCNAME(tooLong.c_str());
  char out[256];
  sender_.CNAME(out);
  // The SDES length is a single byte, so a longer name is cut to 255 characters.
  EXPECT_EQ(strlen(out), 255u);
  // The limit works in both directions: 1001 is refused, while -1000 is accepted.
  EXPECT_EQ(sender_.SetCameraDelay(1001), -1);
  EXPECT_EQ(sender_.SetCameraDelay(-1000), 0);
  EXPECT_EQ(sender_.RemoveReportBlock(4), -1);
  EXPECT_EQ(sender_.RemoveMixedCNAME(4), -1);
}

}  // namespace
