// The extension registry, the header writer and the parser: what the writer
// makes the parser reads back, and malformed input is refused or cut short.
#include <gtest/gtest.h>
#include <plat/testing/clock.h>

#include <vector>

#include "engine/rtp/rtp_header.h"
#include "engine/rtp/rtp_sender.h"
#include "engine/rtp/rtp_utility.h"
#include "rtp_test_util.h"

namespace rtp_header_test {
namespace {

using namespace vox;
using rtp_test::Packet;

// Pins the RTP header layout from both ends: hand-made byte arrays go straight into
// RTPHeaderParser, and headers built by RTPSender are parsed again. The extension map ties the two
// together, because the offset element is only recognised when the parser's map holds the id the
// sender wrote. Malformed packets come from the Header helper, which keeps the twelve fixed bytes
// constant so that one set of expected fields serves every accepted row. The sender takes its SSRC
// and first sequence number from the random source, so the fixture installs a scripted one before
// a sender is built.
TEST(RTPExtensionMap, RegistersIdsOneToFourteenOncePerIdAndType) {
  RTPExtensionMap map;
  EXPECT_EQ(map.Register(kRtpExtensionAudioLevel, 0), -1);
  EXPECT_EQ(map.Register(kRtpExtensionAudioLevel, 15), -1);
  EXPECT_EQ(map.Register(kRtpExtensionAudioLevel, 3), 0);
  EXPECT_EQ(map.Register(kRtpExtensionTransmissionTimeOffset, 3), -1);  // id taken
  EXPECT_EQ(map.Register(kRtpExtensionAudioLevel, 4), -1);              // type taken
  // Only audio level mapped: no block is counted.
  EXPECT_EQ(map.GetTotalLengthInBytes(), 0);
  EXPECT_EQ(map.Register(kRtpExtensionTransmissionTimeOffset, 1), 0);
  // Four bytes of block header and one offset element of 1 + 3 bytes: 4 + 4 = 8.
  EXPECT_EQ(map.GetTotalLengthInBytes(), 8);
  // The offset was registered last, yet it comes first in the walk; it holds the lower id, 1
  // against 3.
  EXPECT_EQ(map.First(), kRtpExtensionTransmissionTimeOffset);
  EXPECT_EQ(map.Next(kRtpExtensionTransmissionTimeOffset), kRtpExtensionAudioLevel);
  EXPECT_EQ(map.Next(kRtpExtensionAudioLevel), kRtpExtensionNone);
  // Positions count from the start of the block, so the first element sits behind the 4-byte block
  // header and the next one 4 bytes further on.
  EXPECT_EQ(map.GetLengthUntilBlockStartInBytes(kRtpExtensionTransmissionTimeOffset), 4);
  EXPECT_EQ(map.GetLengthUntilBlockStartInBytes(kRtpExtensionAudioLevel), 8);
  RTPExtensionType type;
  uint8_t id;
  EXPECT_EQ(map.GetType(3, &type), 0);
  EXPECT_EQ(type, kRtpExtensionAudioLevel);
  EXPECT_EQ(map.GetType(2, &type), -1);
  RTPExtensionMap copy;
  map.GetCopy(&copy);
  EXPECT_EQ(copy.GetId(kRtpExtensionAudioLevel, &id), 0);
  EXPECT_EQ(id, 3);
  EXPECT_EQ(map.Deregister(kRtpExtensionTransmissionTimeOffset), 0);
  EXPECT_EQ(map.Deregister(kRtpExtensionTransmissionTimeOffset), 0);  // not mapped: still 0
  EXPECT_EQ(map.GetId(kRtpExtensionTransmissionTimeOffset, &id), -1);
  map.Erase();
  EXPECT_EQ(map.First(), kRtpExtensionNone);
}

// Gives a 12-byte header plus `tail`. The fields are fixed at sequence number 0x1234, timestamp
// 0x0320 = 800 and SSRC 0xCAFEBABE, and EdgeCases checks for exactly these, so the two must change
// together.
Packet Header(uint8_t b0, uint8_t b1, std::vector<uint8_t> tail = {}) {
  const uint8_t fixed[12] = {b0, b1, 0x12, 0x34, 0, 0, 0x03, 0x20, 0xCA, 0xFE, 0xBA, 0xBE};
  Packet p(12 + tail.size());
  for (size_t i = 0; i < p.size(); ++i) p[i] = i < 12 ? fixed[i] : tail[i - 12];
  return p;
}

// In refused rows headerLength and offset are placeholders, since they are compared only after a
// successful parse.
struct ParseCase {
  const char* name;
  Packet packet;
  bool valid;
  uint16_t headerLength;
  int32_t offset;
};

TEST(RTPHeaderParser, EdgeCases) {
  RTPExtensionMap map;
  ASSERT_EQ(map.Register(kRtpExtensionTransmissionTimeOffset, 1), 0);
  ASSERT_EQ(map.Register(kRtpExtensionAudioLevel, 2), 0);
  // Fifteen CSRCs of 4 bytes, the most the 4-bit count can announce. The complete header is then
  // 12 + 60 = 72 bytes; the row with 59 bytes misses it by one.
  std::vector<uint8_t> csrc15(60, 0);
  // Worked bytes for the extension rows: BE DE 00 02 announces two words, so the header ends at 12
  // + 4 + 8 = 24. An element byte holds the id in its high half and the data length less one in
  // its low half: 0x20 is id 2 with one byte, 0x12 is id 1 with three. Offset bytes 00 01 00 give
  // 256, and FF FF FF is sign-extended to -1. A walk that stops early still leaves the packet
  // valid, with the full block counted in headerLength and the offset at 0.
  const ParseCase cases[] = {
      {"11 bytes", Packet(11, 0x80), false, 0, 0},
      {"bare 12 bytes", Header(0x80, 0), true, 12, 0},
      {"version 1", Header(0x40, 0), false, 0, 0},
      {"CC 15 short", Header(0x8F, 0, std::vector<uint8_t>(59, 0)), false, 0, 0},
      {"CC 15 complete", Header(0x8F, 0, csrc15), true, 72, 0},
      {"X without block", Header(0x90, 0, {0xBE, 0xDE}), false, 0, 0},
      {"X, length 0", Header(0x90, 0, {0xBE, 0xDE, 0, 0}), true, 16, 0},
      {"X, length past the end", Header(0x90, 0, {0xBE, 0xDE, 0, 2, 0x12, 0, 0, 0}), false, 0, 0},
      {"offset FF FF FF", Header(0x90, 0, {0xBE, 0xDE, 0, 1, 0x12, 0xFF, 0xFF, 0xFF}), true, 20, -1},
      {"level then offset",
       Header(0x90, 0, {0xBE, 0xDE, 0, 2, 0x20, 0x9E, 0x12, 0x00, 0x01, 0x00, 0, 0}), true, 24, 256},
      {"id 15 ends the walk",
       Header(0x90, 0, {0xBE, 0xDE, 0, 2, 0xF0, 0, 0, 0, 0x12, 0, 0, 5}), true, 24, 0},
      {"unknown id ends the walk", Header(0x90, 0, {0xBE, 0xDE, 0, 1, 0x52, 0, 0, 5}), true, 20, 0},
      {"offset with wrong length", Header(0x90, 0, {0xBE, 0xDE, 0, 1, 0x11, 0, 5, 0}), true, 20, 0},
      {"other profile skipped", Header(0x90, 0, {0x10, 0x00, 0, 1, 0x12, 0, 0, 5}), true, 20, 0},
      {"element running past the block", Header(0x90, 0, {0xBE, 0xDE, 0, 1, 0x20, 0x9E, 0x00, 0x12}), true, 20, 0},
  };
  for (const ParseCase& c : cases) {
    RTPHeader h;
    const bool ok = RTPHeaderParser(c.packet.data(), static_cast<uint32_t>(c.packet.size())).Parse(h, &map);
    EXPECT_EQ(ok, c.valid) << c.name;
    // A packet that was wrongly accepted has already failed above; comparing its placeholder
    // fields would only add noise.
    if (ok && c.valid) {
      EXPECT_EQ(h.headerLength, c.headerLength) << c.name;
      EXPECT_EQ(h.transmissionTimeOffset, c.offset) << c.name;
      EXPECT_EQ(h.sequenceNumber, 0x1234) << c.name;
      EXPECT_EQ(h.timestamp, 800u) << c.name;
      EXPECT_EQ(h.ssrc, 0xCAFEBABEu) << c.name;
    }
  }
  RTPHeader h;
  // A null buffer is refused even though the stated length of 40 would be enough for a header.
  EXPECT_FALSE(RTPHeaderParser(nullptr, 40).Parse(h));
}

TEST(RTPHeaderParser, TellsRtcpByByteOne) {
  for (int b1 = 0; b1 < 256; ++b1) {
    const Packet p = Header(0x80, static_cast<uint8_t>(b1));
    // These values are also what a marker bit on certain payload types would produce: 128 + 64 =
    // 192 and 128 + 72 = 200. The receiver's registration test refuses types 64 and 72
    // accordingly.
    const bool expected = b1 == 192 || b1 == 195 || (b1 >= 200 && b1 <= 207);
    EXPECT_EQ(RTPHeaderParser(p.data(), 12).RTCP(), expected) << b1;
  }
}

TEST(RTPHeaderParser, ReadsPaddingFromTheLastByte) {
  // 0xA0 is version 2 with the padding bit. The count includes the count byte itself, so the 4
  // covers the bytes 3, 0, 0, 4. The parser only reports it; taking padding off the payload is
  // left to the receiver.
  Packet p = Header(0xA0, 0x80 | 96, {1, 2, 3, 0, 0, 4});
  RTPHeader h;
  ASSERT_TRUE(RTPHeaderParser(p.data(), static_cast<uint32_t>(p.size())).Parse(h));
  EXPECT_EQ(h.paddingLength, 4);
  EXPECT_EQ(h.markerBit, 1);
  EXPECT_EQ(h.payloadType, 96);
}

// Members are built in order of declaration and destroyed in reverse, so scope_ must stay below
// random_: it holds its address and has to be gone before it.
class HeaderWriter : public ::testing::Test {
 protected:
  plat::testing::VirtualClock vclock_{10000};
  DefaultClock clock_;
  // The first value becomes the sender's SSRC, the second its first sequence number.
  rtp_test::ScriptedRandom random_{{0x11111111u, 0x0000ABCDu}};
  rtp_test::RandomScope scope_{&random_};
};

TEST_F(HeaderWriter, ParserReadsBackCsrcsAndTheOffsetElement) {
  RTPSender sender(1, true, &clock_);
  EXPECT_EQ(sender.SSRC(), 0x11111111u);
  EXPECT_EQ(sender.SequenceNumber(), 0xABCD);
  const uint32_t csrcs[3] = {7, 8, 0xFFFFFFFFu};
  ASSERT_EQ(sender.SetCSRCs(csrcs, 3), 0);
  ASSERT_EQ(sender.RegisterRtpHeaderExtension(kRtpExtensionTransmissionTimeOffset, 5), 0);
  sender.SetTransmissionTimeOffset(-90);
  // The start timestamp is added to the one given for each packet: 1000 + 160 = 1160 on the wire.
  sender.SetStartTimestamp(1000, true);
  EXPECT_EQ(sender.RTPHeaderLength(), 12 + 12 + 8);

  uint8_t buf[kRtpPacketBufferSize];
  const int32_t len = sender.BuildRTPheader(buf, 100, true, 160);
  ASSERT_EQ(len, 32);
  RTPExtensionMap map;
  // Must be the id the sender registered, because an unknown id ends the parser's walk and would
  // leave the offset at 0.
  map.Register(kRtpExtensionTransmissionTimeOffset, 5);
  RTPHeader h;
  ASSERT_TRUE(RTPHeaderParser(buf, static_cast<uint32_t>(len)).Parse(h, &map));
  EXPECT_EQ(h.markerBit, 1);
  EXPECT_EQ(h.payloadType, 100);
  EXPECT_EQ(h.sequenceNumber, 0xABCD);
  EXPECT_EQ(h.timestamp, 1160u);
  EXPECT_EQ(h.ssrc, 0x11111111u);
  ASSERT_EQ(h.numCSRCs, 3);
  EXPECT_EQ(h.arrOfCSRCs[2], 0xFFFFFFFFu);
  EXPECT_EQ(h.headerLength, 32);
  EXPECT_EQ(h.transmissionTimeOffset, -90);
  // Building a header uses up one sequence number.
  EXPECT_EQ(sender.SequenceNumber(), 0xABCE);

  // The offset is rewritten when the packet leaves.
  sender.UpdateTransmissionTimeOffset(buf, static_cast<uint16_t>(len), h, 20);
  ASSERT_TRUE(RTPHeaderParser(buf, static_cast<uint32_t>(len)).Parse(h, &map));
  // The argument 20 became 20 * 90 = 1800 and replaced the -90 written earlier.
  EXPECT_EQ(h.transmissionTimeOffset, 1800);

  // Without the CSRC switch the list is left out.
  sender.SetCSRCStatus(false);
  // 12 fixed bytes and the 8-byte extension block.
  ASSERT_EQ(sender.BuildRTPheader(buf, 100, false, 320), 20);
  ASSERT_TRUE(RTPHeaderParser(buf, 20).Parse(h, &map));
  EXPECT_EQ(h.numCSRCs, 0);
  // The rewrite touched only the old packet's bytes, so a new header again carries the sender's
  // own setting.
  EXPECT_EQ(h.transmissionTimeOffset, -90);
}

TEST_F(HeaderWriter, OnlyAudioLevelMappedWritesNoBlock) {
  RTPSender sender(1, true, &clock_);
  ASSERT_EQ(sender.RegisterRtpHeaderExtension(kRtpExtensionAudioLevel, 3), 0);
  uint8_t buf[kRtpPacketBufferSize];
  EXPECT_EQ(sender.BuildRTPheader(buf, 0, false, 0), 12);
  // 0x10 is the extension bit. It has to stay clear when no block follows, or a parser would look
  // for one behind byte 12.
  EXPECT_EQ(buf[0] & 0x10, 0);
  EXPECT_EQ(sender.RTPHeaderLength(), 12);
}

TEST_F(HeaderWriter, MoreThanFifteenCsrcsAreRefused) {
  RTPSender sender(1, true, &clock_);
  uint32_t csrcs[16] = {};
  EXPECT_EQ(sender.SetCSRCs(csrcs, 16), -1);
  uint32_t out[15];
  // The refused list is not stored in part: the count is still 0.
  EXPECT_EQ(sender.CSRCs(out), 0);
  EXPECT_EQ(sender.CSRCs(nullptr), -1);
}

TEST_F(HeaderWriter, TransmissionOffsetRewriteLeavesForeignPacketsAlone) {
  RTPSender sender(1, true, &clock_);
  uint8_t buf[kRtpPacketBufferSize];
  const int32_t len = sender.BuildRTPheader(buf, 0, false, 0);
  RTPHeader h;
  ASSERT_TRUE(RTPHeaderParser(buf, static_cast<uint32_t>(len)).Parse(h));
  // Both calls below must leave these bytes as they are: the first because no offset extension is
  // registered, the second because this header was built before the registration and has no block
  // to rewrite.
  const Packet before(buf, buf + len);
  sender.UpdateTransmissionTimeOffset(buf, static_cast<uint16_t>(len), h, 5);  // not registered
  ASSERT_EQ(sender.RegisterRtpHeaderExtension(kRtpExtensionTransmissionTimeOffset, 2), 0);
  sender.UpdateTransmissionTimeOffset(buf, static_cast<uint16_t>(len), h, 5);  // too short
  EXPECT_EQ(Packet(buf, buf + len), before);
}

}  // namespace
}  // namespace rtp_header_test
