// Frame buffer and packet list: ordering, duplicates, completeness across
// the sequence-number wrap, cutting undecodable pieces, NACK candidate
// removal, the size caps and the wrap-aware "latest" rules.
#include "engine/video/frame_buffer.h"

#include <gtest/gtest.h>

#include <vector>

#include "receive_test_util.h"

namespace vox {
namespace frame_buffer_test {

using receivetest::PacketMaker;

// Each test starts with the frame in the empty state, because a free frame answers packets with
// kStateError. Packets from make_ are 10 bytes long unless a size is given, and each byte is the
// low 8 bits of the sequence number, so the buffer shows which packet lies where.
class FrameBufferTest : public ::testing::Test {
 protected:
  void SetUp() override { frame_.SetState(kStateEmpty); }
  // Copies only the first length bytes; the buffer itself is larger than its data.
  std::vector<uint8_t> Bytes() const { return std::vector<uint8_t>(frame_.buffer, frame_.buffer + frame_.length); }
  PacketMaker make_;
  FrameBuffer frame_;
};

// Packet 11 arrives last and closes the hole. Its 4 bytes go in at offset 3, behind the 3 bytes of
// packet 10, and push the 2 bytes of packet 12 from offset 3 to 7. The frame is complete only now
// that start, marker and everything between are there.
TEST_F(FrameBufferTest, PacketsGoIntoSequenceOrder) {
  EXPECT_EQ(frame_.InsertPacket(make_.Make(10, 3000, true, false, kVideoFrameKey, 3), 5), kIncomplete);
  EXPECT_EQ(frame_.GetState(), kStateIncomplete);
  EXPECT_EQ(frame_.InsertPacket(make_.Make(12, 3000, false, true, kVideoFrameKey, 2), 6), kIncomplete);
  EXPECT_EQ(frame_.InsertPacket(make_.Make(11, 3000, false, false, kVideoFrameKey, 4), 7), kCompleteSession);
  EXPECT_TRUE(frame_.IsComplete());
  EXPECT_EQ(Bytes(), (std::vector<uint8_t>{10, 10, 10, 11, 11, 11, 11, 12, 12}));
  EXPECT_EQ(frame_.GetLowSeqNum(), 10);
  EXPECT_EQ(frame_.GetHighSeqNum(), 12);
  EXPECT_EQ(frame_.LatestPacketTimeMs(), 7);
  EXPECT_EQ(frame_.timestamp, 3000u);
  EXPECT_EQ(frame_.payloadType, 100);
  // The stored pointers follow the data.
  const auto& packets = frame_.PacketList().Packets();
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(packets[1].dataPtr, frame_.buffer + 3);
  EXPECT_EQ(packets[2].dataPtr, frame_.buffer + 7);
  frame_.SetState(kStateDecoding);
  EXPECT_EQ(frame_.frameType, kKeyFrame);
  EXPECT_TRUE(frame_.completeFrame);
}

TEST_F(FrameBufferTest, DuplicatesAndEmptyNumbers) {
  EXPECT_EQ(frame_.InsertPacket(make_.Make(5, 90, true, false), 0), kIncomplete);
  // The same number with data already stored is refused, and the length stays at 10.
  EXPECT_EQ(frame_.InsertPacket(make_.Make(5, 90, true, false), 0), kDuplicatePacket);
  EXPECT_EQ(frame_.length, 10u);
  // A stored packet of size 0 does not make a later one of its number a
  // duplicate.
  EXPECT_EQ(frame_.InsertPacket(make_.Make(6, 90, false, false, kVideoFrameDelta, 0), 0), kIncomplete);
  EXPECT_EQ(frame_.InsertPacket(make_.Make(6, 90, false, false), 0), kIncomplete);
  // The list holds 5, the empty 6 and the 6 with data, while the length counts just the two
  // payloads of 10.
  EXPECT_EQ(frame_.PacketList().Packets().size(), 3u);
  EXPECT_EQ(frame_.length, 20u);
}

// Compared as plain numbers, 0 would sort before 65535 and put the end in front of the start. The
// first byte 0xFF, the low byte of 65535, shows the wrapped order.
TEST_F(FrameBufferTest, CompletesAcrossTheSequenceWrap) {
  EXPECT_EQ(frame_.InsertPacket(make_.Make(0, 90, false, true), 0), kIncomplete);
  EXPECT_EQ(frame_.InsertPacket(make_.Make(65535, 90, true, false), 0), kCompleteSession);
  EXPECT_EQ(frame_.GetLowSeqNum(), 65535);
  EXPECT_EQ(frame_.GetHighSeqNum(), 0);
  EXPECT_EQ(Bytes()[0], 0xFF);
}

TEST_F(FrameBufferTest, RefusalsLeaveTheFrameAsItWas) {
  EXPECT_EQ(frame_.InsertPacket(make_.Make(1, 90, true, false), 0), kIncomplete);
  // One frame holds one timestamp; a packet stamped 91 does not belong to the frame begun at 90.
  EXPECT_EQ(frame_.InsertPacket(make_.Make(2, 91, false, true), 0), kTimeStampError);
  VideoPacket noData = make_.Make(2, 90, false, true);
  noData.dataPtr = nullptr;
  EXPECT_EQ(frame_.InsertPacket(noData, 0), kSizeError);
  VideoPacket huge = make_.Make(2, 90, false, true);
  // Together with the 10 bytes already stored this passes the limit. The refusal has to come
  // before any copying, as dataPtr still leads to a small payload.
  huge.sizeBytes = FrameBuffer::kMaxFrameBytes;
  EXPECT_EQ(frame_.InsertPacket(huge, 0), kSizeError);
  EXPECT_EQ(frame_.length, 10u);
  // A frame being decoded takes nothing.
  frame_.SetState(kStateDecoding);
  // kNoError here means ignored, not stored, so the length and packet count below carry the proof.
  EXPECT_EQ(frame_.InsertPacket(make_.Make(2, 90, false, true), 0), kNoError);
  EXPECT_EQ(frame_.length, 10u);
  EXPECT_EQ(frame_.PacketList().Packets().size(), 1u);
  frame_.SetState(kStateFree);
  EXPECT_EQ(frame_.InsertPacket(make_.Make(2, 90, false, true), 0), kStateError);
}

TEST_F(FrameBufferTest, BufferGrowsInStepsUpToItsCaps) {
  // 1,400-byte packets: the buffer grows in 30,000-byte steps and never
  // beyond 4,000,000 bytes or 800 packets.
  uint16_t seq = 0;
  FrameBufferResult last = kNoError;
  // 800 packets of 1,400 bytes are 1,120,000 bytes, so the packet cap ends this loop well before
  // the byte cap. Both caps answer with kSizeError.
  for (; seq < 900; ++seq) {
    last = frame_.InsertPacket(make_.Make(seq, 90, seq == 0, false, kVideoFrameDelta, 1400), 0);
    if (last < 0) break;
    ASSERT_EQ(frame_.size % FrameBuffer::kGrowthStep, 0u);
    // Strictly greater: at least one byte stays free behind the data.
    ASSERT_GT(frame_.size, frame_.length);
  }
  EXPECT_EQ(last, kSizeError);
  EXPECT_LE(frame_.size, FrameBuffer::kMaxFrameBytes);
  EXPECT_LE(frame_.PacketList().Packets().size(), FramePacketList::kMaxPackets);
  // Every stored packet still reads its own bytes.
  for (const VideoPacket& p : frame_.PacketList().Packets()) ASSERT_EQ(p.dataPtr[p.sizeBytes - 1], uint8_t(p.seqNum));

  // One-byte packets single out the packet cap: numbers 0 to 799 fit and the 801st packet is
  // refused. Without a start or marker the frame stays incomplete throughout.
  FrameBuffer small;
  small.SetState(kStateEmpty);
  for (uint16_t s = 0; s < 801; ++s) {
    const FrameBufferResult r = small.InsertPacket(make_.Make(s, 90, false, false, kVideoFrameDelta, 1), 0);
    EXPECT_EQ(r, s < 800 ? kIncomplete : kSizeError) << s;
  }
}

TEST_F(FrameBufferTest, CopyHasItsOwnBufferAndPointers) {
  frame_.InsertPacket(make_.Make(10, 90, true, false), 0);
  frame_.InsertPacket(make_.Make(12, 90, false, true), 0);
  FrameBuffer copy(frame_);
  EXPECT_NE(copy.buffer, frame_.buffer);
  // The copied packet pointers are rebased onto the new buffer. If they still led into the source,
  // inserting 11 below would shift the wrong bytes.
  EXPECT_EQ(copy.PacketList().Packets()[1].dataPtr, copy.buffer + 10);
  // In the copy, packet 12 moves from offset 10 to 20 to make room; the source keeps its hole.
  EXPECT_EQ(copy.InsertPacket(make_.Make(11, 90, false, false), 0), kCompleteSession);
  EXPECT_EQ(copy.buffer[10], 11);
  EXPECT_EQ(copy.buffer[20], 12);
  EXPECT_FALSE(frame_.IsComplete());
}

TEST_F(FrameBufferTest, IncompleteFrameLosesPiecesItCannotDecode) {
  // First packet 12 carries the marker (an "end" piece); 13 starts a new
  // unit and 14 ends it; 16 continues a unit whose start (15) is missing.
  frame_.InsertPacket(make_.Make(12, 90, false, true), 0);
  frame_.InsertPacket(make_.Make(13, 90, true, false), 0);
  frame_.InsertPacket(make_.Make(14, 90, false, false), 0);
  frame_.InsertPacket(make_.Make(16, 90, false, false), 0);
  // Order by number puts 12, 13, 14, 16.
  EXPECT_EQ(frame_.length, 40u);
  frame_.MakeDecodable();
  // Packets 12 and 16 are cut. The 20 bytes of 13 and 14 remain and slide to the front of the
  // buffer.
  EXPECT_EQ(frame_.NotDecodablePackets(), 2);
  std::vector<uint8_t> expected(10, 13);
  expected.insert(expected.end(), 10, 14);
  EXPECT_EQ(Bytes(), expected);
  const auto& packets = frame_.PacketList().Packets();
  // A cut packet stays in the list with size 0 and no data pointer, so its number is still known
  // to the frame.
  EXPECT_EQ(packets[0].sizeBytes, 0u);
  EXPECT_EQ(packets[0].dataPtr, nullptr);
  EXPECT_EQ(packets[1].dataPtr, frame_.buffer);
  EXPECT_EQ(packets[3].sizeBytes, 0u);
}

// An entry set to -1 needs no request. Between 100 and 104 the received numbers are struck out and
// the holes 102 and 103 remain; 99 and 105 lie outside the frame and are left alone.
TEST_F(FrameBufferTest, HardNackRuleKeepsOnlyTheHoles) {
  frame_.InsertPacket(make_.Make(100, 90, true, false), 0);
  frame_.InsertPacket(make_.Make(101, 90, false, false), 0);
  frame_.InsertPacket(make_.Make(104, 90, false, true), 0);
  std::vector<int32_t> list = {99, 100, 101, 102, 103, 104, 105};
  EXPECT_EQ(frame_.BuildHardNackList(list.data(), static_cast<int32_t>(list.size())), 0);
  EXPECT_EQ(list, (std::vector<int32_t>{99, -1, -1, 102, 103, -1, 105}));
  EXPECT_EQ(frame_.BuildHardNackList(nullptr, 3), -1);
  EXPECT_EQ(frame_.BuildHardNackList(list.data(), 0), -1);
  // A list that ends inside the frame is never written past.
  std::vector<int32_t> shortList = {100, 101, 102, 103, 0x7777};
  // The length passed is 4 although the vector holds 5; the last entry is a guard that must
  // survive, even though the frame reaches on to 104.
  EXPECT_EQ(frame_.BuildHardNackList(shortList.data(), 4), 0);
  EXPECT_EQ(shortList, (std::vector<int32_t>{-1, -1, 102, 103, 0x7777}));
}

// In layer 0 the holes 201 and 202 stay in the list. In layer 1 they are struck out like the
// received packets, so their loss is accepted. The number behind the frame, 204, stays in both
// cases.
TEST_F(FrameBufferTest, SoftNackRuleDependsOnTheTemporalLayer) {
  for (int8_t temporal : {0, 1}) {
    FrameBuffer frame;
    frame.SetState(kStateEmpty);
    VideoPacket a = make_.Make(200, 90, true, false);
    receivetest::SetVp8(a, 5, temporal, 3);
    frame.InsertPacket(a, 0);
    frame.InsertPacket(make_.Make(203, 90, false, true), 0);
    std::vector<int32_t> list = {200, 201, 202, 203, 204};
    EXPECT_EQ(frame.BuildSoftNackList(list.data(), 5, 0), 0);
    if (temporal == 0)
      EXPECT_EQ(list, (std::vector<int32_t>{-1, 201, 202, -1, 204}));
    else
      EXPECT_EQ(list, (std::vector<int32_t>{-1, -1, -1, -1, 204}));
  }
}

// Empty packets carry no media but still extend the frame, here to 22. They are marked -2, apart
// from the -1 of received media, while the real holes 18 and 19 remain to be requested.
TEST_F(FrameBufferTest, SoftNackRuleNeverRequestsEmptyPackets) {
  for (uint16_t s = 15; s <= 17; ++s) frame_.InsertPacket(make_.Make(s, 90, s == 15, false), 0);
  for (uint16_t s = 20; s <= 22; ++s) EXPECT_EQ(frame_.InsertPacket(make_.Empty(s, 90), 0), kIncomplete);
  EXPECT_EQ(frame_.GetHighSeqNum(), 22);
  std::vector<int32_t> list;
  for (int32_t s = 15; s <= 23; ++s) list.push_back(s);
  EXPECT_EQ(frame_.BuildSoftNackList(list.data(), static_cast<int32_t>(list.size()), 0), 0);
  EXPECT_EQ(list, (std::vector<int32_t>{-1, -1, -1, 18, 19, -2, -2, -2, 23}));
}

// Timestamps are compared by wrapped distance: 0x100 lies 0x200 after 0xFFFFFF00 and so is later,
// whichever argument comes first.
TEST(LatestRulesTest, WrapAwareLatest) {
  const struct {
    uint32_t a, b, latest;
  } ts[] = {{100, 200, 200},
            {0xFFFFFF00u, 0x100u, 0x100u},
            {0x100u, 0xFFFFFF00u, 0x100u},
            {0x7FFFFFFFu, 0x80000000u, 0x80000000u}};
  for (const auto& c : ts) EXPECT_EQ(LatestTimestamp(c.a, c.b), c.latest) << c.a << " " << c.b;
  // Here -1 means no number yet and loses to a real one. A wrap is recognised only close to the
  // ends of the range: 3 counts as later than 65300, being 239 steps on, but 300, which is 536
  // steps on, does not.
  const struct {
    int32_t a, b, latest;
  } seq[] = {{-1, -1, -1}, {-1, 7, 7}, {7, -1, 7}, {10, 12, 12}, {65535, 0, 0}, {3, 65300, 3}, {300, 65300, 65300}};
  for (const auto& c : seq) EXPECT_EQ(LatestSequenceNumber(c.a, c.b), c.latest) << c.a << " " << c.b;
}

TEST_F(FrameBufferTest, StoredFrameIsTakenWhole) {
  EncodedVideoData stored;
  // Larger than one growth step of 30,000 bytes, so a single step would not hold it.
  stored.payloadData = new uint8_t[50000];
  for (uint32_t i = 0; i < 50000; ++i) stored.payloadData[i] = static_cast<uint8_t>(i);
  stored.payloadSize = 50000;
  stored.timeStamp = 4242;
  stored.frameType = kVideoFrameKey;
  stored.renderTimeMs = 99;
  stored.completeFrame = true;
  stored.codec = kVideoCodecVP8;
  EXPECT_EQ(frame_.ExtractFromStorage(stored), 0);
  EXPECT_EQ(frame_.length, 50000u);
  EXPECT_EQ(frame_.buffer[49999], static_cast<uint8_t>(49999));
  EXPECT_EQ(frame_.frameType, kKeyFrame);
  EXPECT_EQ(frame_.timestamp, 4242u);
  EXPECT_EQ(frame_.renderTimeMs, 99);

  // A stored frame above the largest frame is refused and changes nothing.
  EncodedVideoData huge;
  huge.payloadSize = FrameBuffer::kMaxFrameBytes + 1;
  huge.payloadData = new uint8_t[huge.payloadSize]();
  huge.timeStamp = 1;
  EXPECT_EQ(frame_.ExtractFromStorage(huge), -1);
  EXPECT_EQ(frame_.length, 50000u);
  EXPECT_EQ(frame_.timestamp, 4242u);
  // The limit itself is allowed. The new content replaces the old 50,000 bytes; added to them it
  // would not fit.
  huge.payloadSize = FrameBuffer::kMaxFrameBytes;
  EXPECT_EQ(frame_.ExtractFromStorage(huge), 0);
  EXPECT_EQ(frame_.length, FrameBuffer::kMaxFrameBytes);
}

}  // namespace frame_buffer_test
}  // namespace vox
