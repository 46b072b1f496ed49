// The rtpdump writer: file start, record layout, RTP and RTCP lengths,
// refused packets and writers on two threads.
#include "engine/voice/rtp_dump.h"

#include <gtest/gtest.h>
#include <plat/testing/clock.h>

#include <memory>
#include <string>
#include <thread>

#include "engine/voice/file_test_util.h"

namespace vox {
namespace {

using namespace file_testing;

// Gives the object back through DestroyRtpDump, also when a failed ASSERT leaves the test early.
struct DumpDeleter {
  void operator()(RtpDump* d) const { RtpDump::DestroyRtpDump(d); }
};
using DumpPtr = std::unique_ptr<RtpDump, DumpDeleter>;

// The length must be at least 2, since the first two bytes are overwritten after the fill. The
// pattern changes from byte to byte, so shifted content does not compare equal. 0x80 is RTP
// version 2 without padding, extension or contributing sources.
std::vector<uint8_t> Packet(uint8_t secondByte, size_t length) {
  std::vector<uint8_t> p(length);
  for (size_t i = 0; i < length; ++i) p[i] = static_cast<uint8_t>(i * 7 + 1);
  p[0] = 0x80;
  p[1] = secondByte;
  return p;
}

TEST(RtpDumpTest, FileStartsWithTextLineAndEmptyHeader) {
  const std::string file = Path("start.rtp");
  DumpPtr dump(RtpDump::CreateRtpDump());
  ASSERT_TRUE(dump);
  EXPECT_FALSE(dump->IsActive());
  ASSERT_EQ(dump->Start(file.c_str()), 0);
  EXPECT_TRUE(dump->IsActive());
  ASSERT_EQ(dump->Stop(), 0);
  EXPECT_FALSE(dump->IsActive());
  const std::vector<uint8_t> bytes = ReadAll(file);
  // 14 bytes of text and 16 zero bytes of header.
  ASSERT_EQ(bytes.size(), 30u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 14), "#!rtpplay1.0 \n");
  for (size_t i = 14; i < 30; ++i) EXPECT_EQ(bytes[i], 0) << i;
}

TEST(RtpDumpTest, RecordsCarryLengthsAndOffsets) {
  // Time moves only through Advance, so the offsets are exact: record 0 is at 0 ms and record 3 at
  // 60 ms.
  plat::testing::VirtualClock clock;
  const std::string file = Path("records.rtp");
  DumpPtr dump(RtpDump::CreateRtpDump());
  ASSERT_EQ(dump->Start(file.c_str()), 0);
  // The second byte decides between RTP and RTCP. 199 and 208 count as RTP while 200 and 207 count
  // as RTCP, which pins both edges of that range; 192 is RTCP as well. 0xE0 is 0x60 with the
  // marker bit set.
  const struct {
    uint8_t secondByte;
    size_t length;
    bool rtcp;
  } cases[] = {{0x60, 172, false}, {200, 52, true}, {0xE0, 32, false}, {192, 8, true},
               {201, 32, true},   {207, 12, true}, {208, 20, false}, {199, 20, false}};
  for (const auto& c : cases) {
    const std::vector<uint8_t> p = Packet(c.secondByte, c.length);
    ASSERT_EQ(dump->DumpPacket(p.data(), static_cast<uint16_t>(p.size())), 0);
    clock.Advance(20);
  }
  ASSERT_EQ(dump->Stop(), 0);
  const std::vector<DumpRecord> records = DumpRecords(ReadAll(file));
  ASSERT_EQ(records.size(), std::size(cases));
  for (size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    // The record length includes 8 bytes of record header, so a packet of 172 gives 180.
    EXPECT_EQ(records[i].recordLength, cases[i].length + 8);
    // A packet length of zero is what marks a record as RTCP.
    EXPECT_EQ(records[i].packetLength, cases[i].rtcp ? 0u : cases[i].length);
    EXPECT_EQ(records[i].offsetMs, 20u * i);
    EXPECT_EQ(records[i].packet, Packet(cases[i].secondByte, cases[i].length));
  }
}

TEST(RtpDumpTest, RefusedPackets) {
  DumpPtr dump(RtpDump::CreateRtpDump());
  const std::vector<uint8_t> p = Packet(0x60, 40);
  // Nothing open: quietly nothing.
  EXPECT_EQ(dump->DumpPacket(p.data(), 40), 0);
  // A failed start leaves the dump inactive, and a later Start on the same object still works.
  EXPECT_EQ(dump->Start(nullptr), -1);
  EXPECT_EQ(dump->Start(Path("no/such/folder.rtp").c_str()), -1);
  EXPECT_FALSE(dump->IsActive());

  const std::string file = Path("refused.rtp");
  ASSERT_EQ(dump->Start(file.c_str()), 0);
  EXPECT_EQ(dump->DumpPacket(nullptr, 40), -1);
  EXPECT_EQ(dump->DumpPacket(p.data(), 0), -1);
  // A record length of packet + 8 must fit 16 bits.
  const std::vector<uint8_t> big = Packet(0x60, 0xFFFF);
  EXPECT_EQ(dump->DumpPacket(big.data(), 0xFFFF), -1);
  // 65528 + 8 = 65536 is one too many for 16 bits; 65527 + 8 = 65535 on the next line just fits.
  EXPECT_EQ(dump->DumpPacket(big.data(), 0xFFF8), -1);
  EXPECT_EQ(dump->DumpPacket(big.data(), 0xFFF7), 0);
  ASSERT_EQ(dump->Stop(), 0);
  const std::vector<DumpRecord> records = DumpRecords(ReadAll(file));
  // Only the accepted packet is in the file, so the refused ones left no partial record behind.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].recordLength, 0xFFFF);
}

// A new start closes the old file and begins a new one.
TEST(RtpDumpTest, RestartBeginsANewFile) {
  DumpPtr dump(RtpDump::CreateRtpDump());
  const std::string first = Path("first.rtp"), second = Path("second.rtp");
  ASSERT_EQ(dump->Start(first.c_str()), 0);
  const std::vector<uint8_t> p = Packet(0x60, 20);
  ASSERT_EQ(dump->DumpPacket(p.data(), 20), 0);
  ASSERT_EQ(dump->Start(second.c_str()), 0);
  ASSERT_EQ(dump->DumpPacket(p.data(), 20), 0);
  ASSERT_EQ(dump->DumpPacket(p.data(), 20), 0);
  // Destroyed without a Stop: the second file must still be complete when it is read below.
  dump.reset();
  EXPECT_EQ(DumpRecords(ReadAll(first)).size(), 1u);
  EXPECT_EQ(DumpRecords(ReadAll(second)).size(), 2u);
}

// The send and the receive path write at once: every record stays whole.
TEST(RtpDumpTest, TwoWritersKeepRecordsWhole) {
  const std::string file = Path("threads.rtp");
  DumpPtr dump(RtpDump::CreateRtpDump());
  ASSERT_EQ(dump->Start(file.c_str()), 0);
  constexpr int kPackets = 500;
  auto writer = [&](uint8_t secondByte, size_t length) {
    const std::vector<uint8_t> p = Packet(secondByte, length);
    // The result is not checked here; a lost packet shows in the totals at the end.
    for (int i = 0; i < kPackets; ++i) dump->DumpPacket(p.data(), static_cast<uint16_t>(p.size()));
  };
  // The two writers differ in kind and length, so bytes mixed between records would spoil a length
  // or the content.
  std::thread a(writer, 0x60, 172);
  std::thread b(writer, 200, 28);
  a.join();
  b.join();
  // Stop comes after both joins, so no writer finds the file closed and drops packets quietly.
  ASSERT_EQ(dump->Stop(), 0);
  int rtp = 0, rtcp = 0;
  for (const DumpRecord& r : DumpRecords(ReadAll(file))) {
    if (r.packetLength == 0) {
      ++rtcp;
      EXPECT_EQ(r.packet, Packet(200, 28));
    } else {
      ++rtp;
      EXPECT_EQ(r.packet, Packet(0x60, 172));
    }
  }
  EXPECT_EQ(rtp, kPackets);
  EXPECT_EQ(rtcp, kPackets);
}

}  // namespace
}  // namespace vox
