// The RTCP parser over hand-built compound packets: the element sequence it
// yields and the fields it reads.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/rtp/rtcp_parser.h"
#include "engine/rtp/rtp_utility.h"

namespace {

using namespace vox;
using Bytes = std::vector<uint8_t>;
using Types = std::vector<int>;

// Appends in network byte order, high byte first. The shift must be signed: it runs 24, 16, 8, 0
// and the loop ends when it reaches -8.
void Put32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}
void Put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// One RTCP packet: header with count/format and type, the body padded to 32
// bits, the length field from the padded size unless given.
Bytes Packet(uint8_t count, uint8_t type, Bytes body, int lengthField = -1) {
  while (body.size() % 4) body.push_back(0);
  // 0x80 is RTP version 2 with the padding bit clear. The count shares this byte and has only the
  // low five bits, so a value above 31 would spill into the padding and version bits.
  Bytes p{static_cast<uint8_t>(0x80 | count), type};
  // RTCP counts the length in 32-bit words minus one, which is the body alone without its 4-byte
  // header: a 24-byte body gives 6. The default -1 means "derive it", so a test can still force
  // any length, 0 included.
  Put16(p, static_cast<uint16_t>(lengthField >= 0 ? lengthField : static_cast<int>(body.size() / 4)));
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

// Puts the parts back to back and adds no padding. It serves both for whole packets in a compound
// and for pieces of one body, which Packet then pads as a whole.
Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The fixed 24 bytes of a sender report: SSRC, NTP high and low words, RTP timestamp, packet
// count, octet count. With the header that makes 28 bytes, the least a complete SR can have.
Bytes SrBody(uint32_t ssrc) {
  Bytes b;
  Put32(b, ssrc);
  Put32(b, 0xE0000001);
  Put32(b, 0x80000000);
  Put32(b, 12345);
  Put32(b, 50);
  Put32(b, 8000);
  return b;
}

Bytes ReportBlock(uint32_t ssrc) {
  Bytes b;
  Put32(b, ssrc);
  b.push_back(25);
  // The cumulative loss is a 24-bit field, so it takes three bytes after the one-byte fraction
  // lost and reads back as 0x000102. The whole block is 24 bytes.
  b.insert(b.end(), {0x00, 0x01, 0x02});
  Put32(b, 0x10009);
  Put32(b, 77);
  Put32(b, 0xAABBCCDD);
  Put32(b, 65536);
  return b;
}

// One chunk with a single CNAME item (type 1). The item length is one byte, so cname may have at
// most 255 characters. The zero ends the item list, and Packet pads the rest: "peer" makes 4 + 2 +
// 4 + 1 = 11 bytes, padded to 12.
Bytes Sdes(uint32_t ssrc, const std::string& cname) {
  Bytes b;
  Put32(b, ssrc);
  b.push_back(1);
  b.push_back(static_cast<uint8_t>(cname.size()));
  b.insert(b.end(), cname.begin(), cname.end());
  b.push_back(0);
  return Packet(1, 202, b);
}

Bytes Bye(std::vector<uint32_t> ssrcs) {
  Bytes b;
  for (uint32_t s : ssrcs) Put32(b, s);
  return Packet(static_cast<uint8_t>(ssrcs.size()), 203, b);
}

// Feedback packets carry their format in the count bits. The fixed sender and media SSRCs come
// before the format's own data, so a packet with an empty fci is still 12 bytes long.
Bytes Feedback(uint8_t format, uint8_t type, Bytes fci) {
  Bytes b;
  Put32(b, 0x1111);
  Put32(b, 0x2222);
  b.insert(b.end(), fci.begin(), fci.end());
  return Packet(format, type, b);
}

// Runs the parser to its end code, which is not part of the result. Reduced size is allowed by
// default because many cases start with a packet other than SR or RR.
Types Walk(const Bytes& data, bool reduced = true) {
  RTCPParser parser(data.data(), static_cast<uint32_t>(data.size()), reduced);
  Types out;
  for (int t = parser.First(); t != kRtcpNotValidCode; t = parser.Next()) {
    out.push_back(t);
    // A parser that stops advancing then fails the comparison with 101 elements instead of hanging
    // the test.
    if (out.size() > 100) break;
  }
  return out;
}

// An empty types list means that First already returned the end code.
struct WalkCase {
  const char* name;
  Bytes data;
  Types types;
};

TEST(RtcpParser, ElementSequences) {
  Bytes rpsi8{0, 96, 1, 2, 3, 4, 5, 6};
  // With the two SSRCs the body is 42 bytes and gets padded to 44, so the parser sees 36 bytes of
  // RPSI data. It must report the packet but not the second RPSI element that the 8-byte form
  // yields.
  Bytes rpsi34(34, 0);
  Bytes remb3;
  // Declares three SSRCs but carries two, so the REMB element appears without its item element.
  remb3.insert(remb3.end(), {'R', 'E', 'M', 'B', 3, 0x04, 0x00, 0x10});
  Put32(remb3, 1);
  Put32(remb3, 2);
  // A complete block of type 4: its length of 2 words matches the 8 bytes that follow, so it is
  // passed over for its type, not its size.
  Bytes xrOther{0x11, 0x22, 0x33, 0x44, 4, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0};
  // A VoIP block (type 7) that claims 8 words, 32 bytes, while the packet holds only 4 more. The
  // parser must go on from the end of the packet, not from the end the block claims.
  Bytes xrShortVoip{0x11, 0x22, 0x33, 0x44, 7, 0, 0, 8, 1, 2, 3, 4};
  // The packet after the odd one, mostly a BYE, shows how the parser recovers. If its code is
  // expected, the walk resumes at the next packet boundary; if it is absent, the walk ends at the
  // bad packet.
  const WalkCase cases[] = {
      {"SR with count 0, then SDES", Join({Packet(0, 200, SrBody(9)), Sdes(9, "peer")}),
       {kRtcpSrCode, kRtcpSdesCode, kRtcpSdesChunkCode}},
      {"24-byte SR ends the walk", Join({Packet(0, 200, Bytes(20, 0)), Bye({1})}), {}},
      {"short RR ends the walk", Join({Packet(0, 201, {}), Bye({1})}), {}},
      {"RR declaring 2 blocks with 1", Join({Packet(2, 201, Join({{0, 0, 0, 9}, ReportBlock(5)})), Bye({1})}),
       {kRtcpRrCode, kRtcpReportBlockItemCode, kRtcpByeCode}},
      {"'|' in the CNAME skips the SDES", Join({Sdes(9, "a|b"), Bye({1})}), {kRtcpSdesCode, kRtcpByeCode}},
      {"'%' in the CNAME skips the SDES", Join({Sdes(9, "a%s"), Bye({1})}), {kRtcpSdesCode, kRtcpByeCode}},
      {"BYE with three SSRCs is one element", Join({Bye({1, 2, 3}), Packet(0, 201, {0, 0, 0, 1})}),
       {kRtcpByeCode, kRtcpRrCode}},
      {"transport feedback 2 and payload-specific 5 are skipped",
       Join({Feedback(2, 205, {1, 2, 3, 4}), Feedback(5, 206, {}), Bye({1})}), {kRtcpByeCode}},
      {"REMB short of its SSRCs", Join({Feedback(15, 206, remb3), Bye({1})}),
       {kRtcpPsfbAppCode, kRtcpPsfbRembCode, kRtcpByeCode}},
      {"RPSI of 34 bytes", Join({Feedback(3, 206, rpsi34), Bye({1})}), {kRtcpPsfbRpsiCode, kRtcpByeCode}},
      {"RPSI of 8 bytes", Join({Feedback(3, 206, rpsi8), Bye({1})}),
       {kRtcpPsfbRpsiCode, kRtcpPsfbRpsiCode, kRtcpByeCode}},
      {"XR without VoIP metrics", Join({Packet(0, 207, xrOther), Bye({1})}), {kRtcpByeCode}},
      {"XR with a short VoIP block", Join({Packet(0, 207, xrShortVoip), Bye({1})}), {kRtcpByeCode}},
      {"PLI, SR request, NACK", Join({Feedback(1, 206, {}), Feedback(5, 205, {}), Feedback(1, 205, {0, 7, 0, 3})}),
       {kRtcpPsfbPliCode, kRtcpRtpfbSrReqCode, kRtcpRtpfbNackCode, kRtcpRtpfbNackItemCode}},
      {"unknown packet types are passed over", Join({Packet(0, 199, {1, 2, 3, 4}), Bye({1})}), {kRtcpByeCode}},
      {"a length past the buffer ends the walk", Join({Bye({1}), Packet(0, 201, {0, 0, 0, 1}, 9)}),
       {kRtcpByeCode}},
      {"IJ items", Packet(2, 195, {0, 0, 0, 5, 0, 0, 0, 6}),
       {kRtcpExtendedIjCode, kRtcpExtendedIjItemCode, kRtcpExtendedIjItemCode}},
  };
  for (const WalkCase& c : cases) EXPECT_EQ(Walk(c.data), c.types) << c.name;
}

// Element describes what the last First or Next returned, so each group of fields is checked
// before the walk moves on. Reduced size is off here, which the leading SR satisfies.
TEST(RtcpParser, SenderReportBlocksAndCname) {
  const Bytes data = Join({Packet(1, 200, Join({SrBody(0xCAFE), ReportBlock(0xBEEF)})), Sdes(0xCAFE, "user@host")});
  RTCPParser parser(data.data(), static_cast<uint32_t>(data.size()), false);
  ASSERT_TRUE(parser.IsValid());
  ASSERT_EQ(parser.First(), kRtcpSrCode);
  const RTCPPacketSR& sr = parser.Element().SR;
  EXPECT_EQ(sr.SenderSSRC, 0xCAFEu);
  EXPECT_EQ(sr.NumberOfReportBlocks, 1);
  EXPECT_EQ(sr.NTPMostSignificant, 0xE0000001u);
  EXPECT_EQ(sr.NTPLeastSignificant, 0x80000000u);
  EXPECT_EQ(sr.RTPTimestamp, 12345u);
  EXPECT_EQ(sr.SenderPacketCount, 50u);
  EXPECT_EQ(sr.SenderOctetCount, 8000u);
  ASSERT_EQ(parser.Next(), kRtcpReportBlockItemCode);
  const RTCPPacketReportBlockItem& rb = parser.Element().ReportBlockItem;
  EXPECT_EQ(rb.SSRC, 0xBEEFu);
  EXPECT_EQ(rb.FractionLost, 25);
  EXPECT_EQ(rb.CumulativeNumOfPacketsLost, 0x000102u);
  EXPECT_EQ(rb.ExtendedHighestSequenceNumber, 0x10009u);
  EXPECT_EQ(rb.Jitter, 77u);
  EXPECT_EQ(rb.LastSR, 0xAABBCCDDu);
  EXPECT_EQ(rb.DelayLastSR, 65536u);
  ASSERT_EQ(parser.Next(), kRtcpSdesCode);
  ASSERT_EQ(parser.Next(), kRtcpSdesChunkCode);
  EXPECT_EQ(parser.Element().CName.SenderSSRC, 0xCAFEu);
  EXPECT_STREQ(parser.Element().CName.CName, "user@host");
  // The end is stable: a further Next gives the same code, and no bytes are left over.
  EXPECT_EQ(parser.Next(), kRtcpNotValidCode);
  EXPECT_EQ(parser.Next(), kRtcpNotValidCode);
  EXPECT_EQ(parser.BytesLeft(), 0u);
}

// 255 is the most the one-byte item length can express. The parser's buffer needs room for a
// terminator as well, since the name is compared as a C string.
TEST(RtcpParser, LongestCnameIsReadWhole) {
  const std::string cname(255, 'x');
  const Bytes data = Sdes(3, cname);
  RTCPParser parser(data.data(), static_cast<uint32_t>(data.size()), true);
  ASSERT_EQ(parser.First(), kRtcpSdesCode);
  ASSERT_EQ(parser.Next(), kRtcpSdesChunkCode);
  EXPECT_EQ(std::string(parser.Element().CName.CName), cname);
}

TEST(RtcpParser, ChunkWithoutCnameIsPassedOver) {
  Bytes b;
  Put32(b, 4);
  // The zeros end the item list and fill the chunk to 32 bits. They are written by hand because
  // Packet pads only the end of the body, and the second chunk must start aligned.
  b.insert(b.end(), {2, 3, 'b', 'o', 'b', 0, 0, 0});  // NAME item only
  Put32(b, 5);
  b.insert(b.end(), {1, 2, 'h', 'i', 0, 0, 0, 0});
  const Bytes data = Packet(2, 202, b);
  RTCPParser parser(data.data(), static_cast<uint32_t>(data.size()), true);
  ASSERT_EQ(parser.First(), kRtcpSdesCode);
  ASSERT_EQ(parser.Next(), kRtcpSdesChunkCode);
  EXPECT_EQ(parser.Element().CName.SenderSSRC, 5u);
  EXPECT_STREQ(parser.Element().CName.CName, "hi");
}

TEST(RtcpParser, FeedbackItems) {
  Bytes tmmbr;
  Put32(tmmbr, 0x3333);
  // The word holds a 6-bit exponent, a 17-bit mantissa and a 9-bit overhead. The parser reports
  // kbit/s: 1000 << 10 is 1024000 bit/s, read as 1024.
  Put32(tmmbr, (10u << 26) | (1000u << 9) | 40u);  // 1000 << 10 bit/s, 40 bytes overhead
  Bytes fir;
  Put32(fir, 0x4444);
  fir.insert(fir.end(), {9, 0, 0, 0});
  Bytes sli;
  // 13 bits of first macroblock, 13 bits of macroblock count and 6 bits of picture id.
  Put32(sli, (100u << 19) | (20u << 6) | 5u);
  // After the SSRC count come a 6-bit exponent and an 18-bit mantissa. The byte (3 << 2) | 1 holds
  // exponent 3 and the mantissa's top two bits, so the mantissa is 0x10010 and the rate 65552 << 3
  // = 524416 bit/s.
  Bytes remb{'R', 'E', 'M', 'B', 2, (3 << 2) | 1, 0x00, 0x10};
  Put32(remb, 0xA);
  Put32(remb, 0xB);
  const Bytes data = Join({Feedback(3, 205, tmmbr), Feedback(4, 205, tmmbr), Feedback(4, 206, fir),
                           Feedback(2, 206, sli), Feedback(15, 206, remb),
                           Feedback(3, 206, {12, 96, 0xFF, 0xF0, 0, 0, 0, 0})});
  RTCPParser parser(data.data(), static_cast<uint32_t>(data.size()), true);
  ASSERT_EQ(parser.First(), kRtcpRtpfbTmmbrCode);
  EXPECT_EQ(parser.Element().Feedback.SenderSSRC, 0x1111u);
  EXPECT_EQ(parser.Element().Feedback.MediaSSRC, 0x2222u);
  // The same item bytes were sent as format 3 and format 4, so both must read alike. The TMMBN
  // packet element lies between the two items and is consumed in the first pass only.
  for (int type : {kRtcpRtpfbTmmbrItemCode, kRtcpRtpfbTmmbnItemCode}) {
    ASSERT_EQ(parser.Next(), type);
    EXPECT_EQ(parser.Element().TMMBRItem.SSRC, 0x3333u);
    EXPECT_EQ(parser.Element().TMMBRItem.MaxTotalMediaBitRate, 1024u);
    EXPECT_EQ(parser.Element().TMMBRItem.MeasuredOverhead, 40u);
    if (type == kRtcpRtpfbTmmbrItemCode) {
      ASSERT_EQ(parser.Next(), kRtcpRtpfbTmmbnCode);
    }
  }
  ASSERT_EQ(parser.Next(), kRtcpPsfbFirCode);
  ASSERT_EQ(parser.Next(), kRtcpPsfbFirItemCode);
  EXPECT_EQ(parser.Element().FIRItem.SSRC, 0x4444u);
  EXPECT_EQ(parser.Element().FIRItem.CommandSequenceNumber, 9);
  ASSERT_EQ(parser.Next(), kRtcpPsfbSliCode);
  ASSERT_EQ(parser.Next(), kRtcpPsfbSliItemCode);
  EXPECT_EQ(parser.Element().SLIItem.FirstMB, 100);
  EXPECT_EQ(parser.Element().SLIItem.NumberOfMB, 20);
  EXPECT_EQ(parser.Element().SLIItem.PictureId, 5);
  ASSERT_EQ(parser.Next(), kRtcpPsfbAppCode);
  ASSERT_EQ(parser.Next(), kRtcpPsfbRembCode);
  ASSERT_EQ(parser.Next(), kRtcpPsfbRembItemCode);
  EXPECT_EQ(parser.Element().REMBItem.NumberOfSSRCs, 2);
  EXPECT_EQ(parser.Element().REMBItem.BitRate, ((1u << 16) | 0x10u) << 3);
  EXPECT_EQ(parser.Element().REMBItem.SSRCs[1], 0xBu);
  // RPSI uses one code twice, first for the packet and then for its item; the fields are read
  // after the second.
  ASSERT_EQ(parser.Next(), kRtcpPsfbRpsiCode);
  ASSERT_EQ(parser.Next(), kRtcpPsfbRpsiCode);
  EXPECT_EQ(parser.Element().RPSI.PayloadType, 96);
  // The 8 data bytes lose two to the padding count and payload type. The other 6 hold 48 bits, of
  // which the last 12 are padding, leaving 36.
  EXPECT_EQ(parser.Element().RPSI.NumberOfValidBits, 6 * 8 - 12);
  EXPECT_EQ(parser.Element().RPSI.NativeBitString[0], 0xFF);
  EXPECT_EQ(parser.Next(), kRtcpNotValidCode);
}

TEST(RtcpParser, VoipMetricsAndAppData) {
  Bytes xr;
  Put32(xr, 0x77);
  xr.insert(xr.end(), {7, 0, 0, 8});
  Put32(xr, 0x88);
  // Each metric byte holds its own position, counted from 1, so a misplaced read shows at once:
  // the two-byte burst duration at bytes 5 and 6 must be 0x0506. The block is 4 bytes of SSRC plus
  // these 28, the 8 words declared.
  for (int i = 1; i <= 32 - 4; ++i) xr.push_back(static_cast<uint8_t>(i));
  Bytes app;
  Put32(app, 0x99);
  app.insert(app.end(), {'t', 'e', 's', 't'});
  // More data than one APP item element holds. It arrives as 128 and then 72 bytes, and since each
  // byte equals its offset, the second piece must start with 128.
  for (int i = 0; i < 200; ++i) app.push_back(static_cast<uint8_t>(i));
  const Bytes data = Join({Packet(0, 207, xr), Packet(3, 204, app)});
  RTCPParser parser(data.data(), static_cast<uint32_t>(data.size()), true);
  ASSERT_EQ(parser.First(), kRtcpXrVoipMetricCode);
  const RTCPPacketXRVOIPMetricItem& m = parser.Element().XRVOIPMetricItem;
  EXPECT_EQ(m.SSRC, 0x88u);
  EXPECT_EQ(m.lossRate, 1);
  EXPECT_EQ(m.gapDensity, 4);
  EXPECT_EQ(m.burstDuration, 0x0506);
  EXPECT_EQ(m.endSystemDelay, 0x0B0C);
  EXPECT_EQ(m.signalLevel, 13);
  EXPECT_EQ(m.RXconfig, 21);
  EXPECT_EQ(m.JBnominal, (23 << 8) | 24);
  EXPECT_EQ(m.JBabsMax, (27 << 8) | 28);
  ASSERT_EQ(parser.Next(), kRtcpAppCode);
  EXPECT_EQ(parser.Element().APP.SubType, 3);
  // The four ASCII letters of "test" read as one big-endian number.
  EXPECT_EQ(parser.Element().APP.Name, 0x74657374u);
  ASSERT_EQ(parser.Next(), kRtcpAppItemCode);
  EXPECT_EQ(parser.Element().APP.Size, 128);
  EXPECT_EQ(parser.Element().APP.Data[127], 127);
  ASSERT_EQ(parser.Next(), kRtcpAppItemCode);
  EXPECT_EQ(parser.Element().APP.Size, 72);
  EXPECT_EQ(parser.Element().APP.Data[0], 128);
  EXPECT_EQ(parser.Next(), kRtcpNotValidCode);
}

TEST(RtcpParser, Validity) {
  const Bytes sdes = Sdes(1, "x");
  Bytes version1 = Bye({1});
  // Version 1 in the top two bits, with the BYE's count of 1 kept, so only the version is wrong.
  version1[0] = 0x41;
  Bytes zeroLength = Bye({1});
  // A packet of size 0 would never move the walk forward, so the parser has to reject it at the
  // start.
  zeroLength[2] = 0x3F;
  zeroLength[3] = 0xFF;  // (0x3FFF + 1) * 4 is 0 in 16 bits
  const struct {
    const char* name;
    Bytes data;
    bool reduced;
    bool valid;
  } cases[] = {
      {"SDES first, reduced size allowed", sdes, true, true},
      {"SDES first, compound required", sdes, false, false},
      {"three bytes", Bytes{0x80, 200, 0}, true, false},
      {"version 1", version1, true, false},
      {"size 0", zeroLength, true, false},
  };
  // An invalid buffer must also yield no element, so First is checked as well as IsValid.
  for (const auto& c : cases) {
    RTCPParser parser(c.data.data(), static_cast<uint32_t>(c.data.size()), c.reduced);
    EXPECT_EQ(parser.IsValid(), c.valid) << c.name;
    if (!c.valid) {
      EXPECT_EQ(parser.First(), kRtcpNotValidCode) << c.name;
    }
  }
}

}  // namespace
