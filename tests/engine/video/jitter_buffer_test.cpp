// Jitter buffer: old packets, the frame pool, timestamp order, the NACK
// list and its limits, the hybrid round-trip rule, rate statistics, and
// stop, flush and copy with frames being decoded.
#include "engine/video/jitter_buffer.h"

#include <gtest/gtest.h>
#include <plat/testing/clock.h>

#include <thread>
#include <vector>

#include "engine/voice/trace_capture.h"
#include "receive_test_util.h"

namespace vox {
namespace jitter_buffer_test {

using plat::testing::VirtualClock;
using receivetest::PacketMaker;

// Holds a started jitter buffer on a virtual clock, so time moves only when a test advances it.
// Packets go in through the helpers, which follow the required two steps of GetFrame() and then
// InsertPacket(). Frames taken out have to be given back with ReleaseFrame().
class JitterBufferTest : public ::testing::Test {
 protected:
  void SetUp() override { jb_.Start(); }

  // Inserts packets [first, first + count) of a frame, leaving out those in
  // `skip`; the last result.
  int32_t InsertFrame(uint16_t first, int count, uint32_t ts, FrameType type = kVideoFrameDelta,
                      std::vector<uint16_t> skip = {}, uint32_t size = 100) {
    int32_t result = 0;
    for (int i = 0; i < count; ++i) {
      // The cast lets a frame run across the sequence wrap: 65535 is followed by 0.
      const uint16_t seq = static_cast<uint16_t>(first + i);
      if (std::find(skip.begin(), skip.end(), seq) != skip.end()) continue;
      // First and last marks come from the position in the whole frame, so skipping a packet
      // leaves a real gap instead of moving a mark to its neighbour.
      result = InsertPacket(make_.Make(seq, ts, i == 0, i == count - 1, type, size));
    }
    return result;
  }
  int32_t InsertPacket(const VideoPacket& p) {
    FrameBuffer* frame = nullptr;
    const int32_t got = jb_.GetFrame(p, frame);
    // Old packets, a flush and a stopped buffer are reported by GetFrame(). There is no frame to
    // insert into then, so its code is returned as it is.
    if (got != 0) return got;
    return jb_.InsertPacket(frame, p);
  }
  // Takes the oldest complete frame and gives it back at once.
  uint32_t DecodeNext() {
    EncodedFrame* f = jb_.WaitForCompleteFrame(0);
    EXPECT_NE(f, nullptr);
    if (f == nullptr) return 0;
    // The timestamp is read before the release, because the frame goes back to the pool and may be
    // reused.
    const uint32_t ts = f->timestamp;
    jb_.ReleaseFrame(f);
    return ts;
  }
  std::vector<uint16_t> Nack(bool* extended = nullptr, uint16_t* sizeOut = nullptr) {
    uint16_t size = 0;
    bool ext = false;
    uint16_t* list = jb_.GetNackList(size, ext);
    if (extended) *extended = ext;
    if (sizeOut) *sizeOut = size;
    // This check must come first: when a key frame is needed the list can be null while size is
    // 0xFFFF, and building a vector from that would read from null. Callers use sizeOut to tell
    // this case from an empty list.
    if (list == nullptr) return {};
    return std::vector<uint16_t>(list, list + size);
  }

  VirtualClock vclock_{100000};
  // Declared before jb_, which is constructed with its address; members are built in this order
  // and destroyed in reverse.
  VideoCodingClock clock_;
  JitterBuffer jb_{&clock_, 1, 1, true};
  PacketMaker make_;
};

TEST_F(JitterBufferTest, OldPacketsAreDiscardedAndTooManyFlush) {
  ASSERT_EQ(InsertFrame(100, 1, 9000, kVideoFrameKey), kFirstPacket);
  EXPECT_EQ(DecodeNext(), 9000u);
  // Left undecoded on purpose, so that the flush below has a waiting frame to remove.
  ASSERT_EQ(InsertFrame(101, 1, 12000), kFirstPacket);
  // Timestamps 8999 down to 8700 are all older than the last decoded 9000. Three hundred in a row
  // are merely discarded; the next one flushes.
  for (int i = 1; i <= 300; ++i) ASSERT_EQ(InsertPacket(make_.Make(50, 9000 - i, true, true)), kJitterOldPacket) << i;
  EXPECT_EQ(jb_.DiscardedPackets(), 300u);
  EXPECT_EQ(InsertPacket(make_.Make(50, 1, true, true)), kJitterFlushed);
  // The packet that triggers the flush is counted too, and the flush does not reset the counter.
  EXPECT_EQ(jb_.DiscardedPackets(), 301u);
  // The flush forgot the last decoded frame and the waiting one.
  EXPECT_EQ(jb_.LastDecodedTimestamp(), 0);
  FrameType type;
  int64_t render;
  EXPECT_EQ(jb_.NextTimestamp(0, type, render), -1);
  // Packets without media do not count as discarded; a new one resets the
  // run.
  ASSERT_EQ(InsertFrame(200, 1, 30000, kVideoFrameKey), kFirstPacket);
  EXPECT_EQ(DecodeNext(), 30000u);
  // Older than the last decoded 30000, so it is refused as old, yet the count stays at 301 because
  // it has no media.
  EXPECT_EQ(InsertPacket(make_.Empty(150, 20000)), kJitterOldPacket);
  EXPECT_EQ(jb_.DiscardedPackets(), 301u);
}

TEST_F(JitterBufferTest, SixtyOneOldCompleteFramesInARowFlush) {
  // Frames taken for packets that complete only after a newer frame was
  // decoded: each is dropped as old, the 61st in a row flushes.
  std::vector<std::pair<FrameBuffer*, VideoPacket>> late;
  for (uint32_t i = 0; i < 61; ++i) {
    VideoPacket p = make_.Make(static_cast<uint16_t>(i), 3000u * (i + 1), true, true);
    FrameBuffer* frame = nullptr;
    // Nothing has been decoded yet, so each timestamp is still acceptable and gets its own frame.
    // The packets are held back until a newer frame has been decoded.
    ASSERT_EQ(jb_.GetFrame(p, frame), 0);
    late.emplace_back(frame, p);
  }
  ASSERT_EQ(InsertFrame(500, 1, 900000, kVideoFrameKey), kFirstPacket);
  EXPECT_EQ(DecodeNext(), 900000u);
  for (size_t i = 0; i < late.size(); ++i) {
    const FrameBufferResult r = jb_.InsertPacket(late[i].first, late[i].second);
    // The result of a dropped frame is still kFirstPacket; index 60 is the 61st and reports the
    // flush.
    EXPECT_EQ(r, i < 60 ? kFirstPacket : kFlushIndicator) << i;
  }
  EXPECT_EQ(jb_.DropCount(), 61u);
  EXPECT_EQ(jb_.LastDecodedTimestamp(), 0);  // the flush forgot it
}

TEST_F(JitterBufferTest, PoolGrowsToOneHundredThenDropsToAKeyFrame) {
  testing::ScopedTraceCapture traces;
  // Each frame lacks its second packet, so none completes and each keeps a buffer occupied. The
  // seventh is the first that needs the pool to grow.
  for (int i = 0; i < 7; ++i)
    ASSERT_EQ(InsertFrame(static_cast<uint16_t>(i * 10), 2, 3000u * (i + 1), kVideoFrameDelta,
                          {static_cast<uint16_t>(i * 10 + 1)}),
              kFirstPacket);
  EXPECT_EQ(jb_.FrameCount(), 7);
  EXPECT_EQ(traces.Count("Jitter buffer  increased to:7 frames"), 1);
  for (int i = 7; i < 100; ++i) {
    // The only key frame, at timestamp 3000 x 51, marks how far back the pool can be cleared
    // later.
    const FrameType type = i == 50 ? kVideoFrameKey : kVideoFrameDelta;
    ASSERT_EQ(InsertFrame(static_cast<uint16_t>(i * 10), 2, 3000u * (i + 1), type, {static_cast<uint16_t>(i * 10 + 1)}),
              kFirstPacket);
  }
  EXPECT_EQ(jb_.FrameCount(), 100);
  // The 101st frame finds no buffer: frames before the key frame go.
  EXPECT_EQ(InsertFrame(1000, 2, 3000u * 101, kVideoFrameDelta, {1001}), kFirstPacket);
  EXPECT_EQ(jb_.FrameCount(), 100);
  // Frames 0 to 49 were dropped, which makes the key frame at index 50 the oldest. Their buffers
  // serve the new frame, so the pool stays at 100.
  EXPECT_EQ(jb_.DropCount(), 50u);
  FrameType type;
  int64_t render;
  EXPECT_EQ(jb_.NextTimestamp(0, type, render), 3000 * 51);
  EXPECT_EQ(type, kVideoFrameKey);
}

TEST_F(JitterBufferTest, FramesSortByWrapAwareTimestamp) {
  // Empties the buffer without waiting and notes the order in which frames come out, releasing
  // each one.
  auto drain = [&] {
    std::vector<uint32_t> order;
    while (EncodedFrame* f = jb_.TakeFrameForDecoding()) {
      order.push_back(f->timestamp);
      jb_.ReleaseFrame(f);
    }
    return order;
  };
  InsertFrame(20, 1, 6000);
  InsertFrame(10, 1, 3000);
  EXPECT_EQ(drain(), (std::vector<uint32_t>{3000, 6000}));
  // Without the flush the last decoded timestamp would be 6000, and both frames below would be
  // refused as old.
  jb_.Flush();
  InsertFrame(40, 1, 0x100);
  // 0xFFFFFF00 lies 512 ticks before 0x100 across the 32-bit wrap, so it has to come out first
  // although its number is larger.
  InsertFrame(30, 1, 0xFFFFFF00u);
  EXPECT_EQ(drain(), (std::vector<uint32_t>{0xFFFFFF00u, 0x100}));
}

TEST_F(JitterBufferTest, NackListSizes) {
  jb_.SetNackMode(kNackInfinite, -1, -1);
  EXPECT_TRUE(Nack().empty());
  uint16_t size = 1;
  Nack(nullptr, &size);
  EXPECT_EQ(size, 0);  // nothing received
  InsertFrame(65528, 2, 3000, kVideoFrameKey);
  Nack(nullptr, &size);
  EXPECT_EQ(size, 0xFFFF);         // nothing decoded yet: a key frame is needed
  EXPECT_EQ(DecodeNext(), 3000u);  // last decoded 65529
  // Frame 65531..5 with 65530 missing before it and 1 and 2 missing inside.
  InsertPacket(make_.Make(65531, 6000, true, false));
  for (uint16_t s : {65532, 65533, 65534, 65535, 0, 3, 4}) InsertPacket(make_.Make(s, 6000, false, false));
  InsertPacket(make_.Make(5, 6000, false, true));
  bool extended = false;
  // The search runs from 65530, just after the last decoded packet, to 5, the highest received. Of
  // these only 65530, 1 and 2 never arrived.
  EXPECT_EQ(Nack(&extended), (std::vector<uint16_t>{65530, 1, 2}));
  EXPECT_TRUE(extended);
  // An unchanged list is returned again, but no longer flagged as extended.
  EXPECT_EQ(Nack(&extended), (std::vector<uint16_t>{65530, 1, 2}));
  EXPECT_FALSE(extended);
}

TEST_F(JitterBufferTest, NackListCountsAcrossTheWrapAndNotForReordering) {
  jb_.SetNackMode(kNackInfinite, -1, -1);
  InsertFrame(65530, 1, 3000, kVideoFrameKey);
  EXPECT_EQ(DecodeNext(), 3000u);                 // low 65530
  InsertPacket(make_.Make(5, 6000, true, true));  // high 5
  EXPECT_EQ(Nack().size(), 10u);                  // 11 candidates, 5 itself received

  JitterBuffer other(&clock_, 1, 1);
  other.Start();
  other.SetNackMode(kNackInfinite, -1, -1);
  FrameBuffer* f = nullptr;
  VideoPacket key = make_.Make(10, 3000, true, true, kVideoFrameKey);
  ASSERT_EQ(other.GetFrame(key, f), 0);
  other.InsertPacket(f, key);
  other.ReleaseFrame(other.WaitForCompleteFrame(0));  // low 10
  // Its sequence number is below the last decoded 10 while its timestamp 6000 is newer than 3000,
  // so GetFrame() does not refuse it as old.
  VideoPacket late = make_.Make(5, 6000, true, false);
  ASSERT_EQ(other.GetFrame(late, f), 0);
  other.InsertPacket(f, late);  // high 5: reordering, not a wrap
  // Both start with values other than the expected result, so a size of 0 must have been written
  // by the call.
  uint16_t size = 9;
  bool extended = true;
  // A list pointer with size 0 means nothing is missing, unlike the null list with size 0xFFFF
  // that calls for a key frame.
  EXPECT_NE(other.GetNackList(size, extended), nullptr);
  EXPECT_EQ(size, 0);
}

TEST_F(JitterBufferTest, TooLongNackListLooksForAKeyFrame) {
  jb_.SetNackMode(kNackInfinite, -1, -1);
  InsertFrame(1000, 1, 3000, kVideoFrameKey);
  EXPECT_EQ(DecodeNext(), 3000u);
  // Candidates run from 1001 to 1451, one more than the 450 still allowed, and no later key frame
  // is available to restart from.
  InsertPacket(make_.Make(1451, 6000, true, false));  // 451 candidates
  testing::ScopedTraceCapture traces;
  bool extended = false;
  uint16_t size = 0;
  EXPECT_TRUE(Nack(&extended, &size).empty());
  EXPECT_EQ(size, 0xFFFF);
  EXPECT_TRUE(extended);
  EXPECT_EQ(traces.Count("Nack list too large"), 1);

  // With a key frame behind the gap, the list restarts there.
  InsertFrame(2000, 1, 9000, kVideoFrameKey);
  EXPECT_EQ(DecodeNext(), 9000u);
  InsertPacket(make_.Make(2500, 12000, true, false));
  // From 2001 to 2600 there are 600 candidates, again too many, but this complete key frame can be
  // decoded without the missing ones. So the size is 0 and not 0xFFFF.
  InsertFrame(2600, 1, 15000, kVideoFrameKey);
  EXPECT_TRUE(Nack(&extended, &size).empty());
  EXPECT_EQ(size, 0);
  EXPECT_EQ(DecodeNext(), 15000u);
  // 450 candidates are still a list.
  InsertPacket(make_.Make(3050, 18000, true, false));
  // Candidates 2601 to 3050 make exactly 450; 3050 itself has arrived, which leaves 449.
  EXPECT_EQ(Nack(&extended, &size).size(), 449u);
}

TEST_F(JitterBufferTest, HybridModeLeavesTheRoundTripOutAboveTheLowThreshold) {
  // The low threshold is 20 ms. The updates below test the boundary: 20 still counts the round
  // trip, 21 leaves it out.
  jb_.SetNackMode(kNackHybrid, 20, -1);
  uint16_t seq = 0;
  uint32_t ts = 3000;
  InsertFrame(seq, 1, ts, kVideoFrameKey);
  DecodeNext();
  // Three frames complete only through a resent packet.
  for (int i = 0; i < 3; ++i) {
    seq = static_cast<uint16_t>(seq + 3);
    ts += 3000;
    vclock_.Advance(33);
    // In the first round seq is 3: packets 1 and 3 go in, 2 is missing, appears in the NACK list
    // and then completes the frame.
    InsertFrame(static_cast<uint16_t>(seq - 2), 3, ts, kVideoFrameDelta, {static_cast<uint16_t>(seq - 1)});
    ASSERT_EQ(Nack(), (std::vector<uint16_t>{static_cast<uint16_t>(seq - 1)}));
    InsertPacket(make_.Make(static_cast<uint16_t>(seq - 1), ts, false, false));
    EXPECT_EQ(DecodeNext(), ts);
  }
  jb_.UpdateRtt(20);
  const uint32_t at20 = jb_.EstimatedJitterMs();
  jb_.UpdateRtt(21);
  const uint32_t at21 = jb_.EstimatedJitterMs();
  // The estimate should fall by about the 20 ms round trip once that is left out; the bound allows
  // 1 ms of difference.
  EXPECT_GE(at20, at21 + 19);
  jb_.SetNackMode(kNackInfinite, -1, -1);
  // Unlike hybrid mode, this mode includes the round trip even at 21 ms, so the estimate rises
  // again.
  EXPECT_GE(jb_.EstimatedJitterMs(), at21 + 19);
}

TEST_F(JitterBufferTest, RateStatistics) {
  uint32_t frameRate = 0;
  uint32_t bitRate = 0;
  for (int i = 0; i < 30; ++i) {
    InsertFrame(static_cast<uint16_t>(i * 2), 2, 3000u * (i + 1), i == 0 ? kVideoFrameKey : kVideoFrameDelta, {}, 500);
    vclock_.Advance(33);
  }
  // Thirty steps of 33 ms make 990, and these 10 complete the 1000 ms.
  vclock_.Advance(10);  // one second
  jb_.IncomingRateStatistics(frameRate, bitRate);
  // The frame rate is averaged with the previous value, here 0, while the bit rate is 30 x 1000 x
  // 8 = 240000 without averaging.
  EXPECT_EQ(frameRate, 15u);    // (0 + 30) / 2
  EXPECT_EQ(bitRate, 240000u);  // 30 frames x 1000 bytes in 1000 ms
  vclock_.Advance(500);
  uint32_t frameRate2 = 0;
  uint32_t bitRate2 = 0;
  jb_.IncomingRateStatistics(frameRate2, bitRate2);
  EXPECT_EQ(frameRate2, 30u);  // the stored rates within the second
  EXPECT_EQ(bitRate2, 240000u);
  // Now 1500 ms have passed since the last calculation and no frame arrived, so both rates fall to
  // 0.
  vclock_.Advance(1000);
  jb_.IncomingRateStatistics(frameRate, bitRate);
  EXPECT_EQ(frameRate, 0u);
  EXPECT_EQ(bitRate, 0u);
  uint32_t delta = 0;
  uint32_t key = 0;
  jb_.FrameStatistics(delta, key);
  // These totals cover all thirty frames and are not cleared by the rate queries above.
  EXPECT_EQ(key, 1u);
  EXPECT_EQ(delta, 29u);
}

TEST_F(JitterBufferTest, StopWakesAWaitingDecoder) {
  jb_.SetNackMode(kNackInfinite, -1, -1);
  // A non-null marker, never dereferenced, so that the null checked below can only come from the
  // wait itself.
  EncodedFrame* got = reinterpret_cast<EncodedFrame*>(1);
  std::thread decoder([&] { got = jb_.WaitForCompleteFrame(10000); });
  // Stop() must find the decoder already blocked; otherwise the test could pass without waking
  // anyone.
  ASSERT_TRUE(vclock_.WaitForBlocked(1));
  jb_.Stop();
  // Joining first makes the read of `got` free of a race with the thread.
  decoder.join();
  EXPECT_EQ(got, nullptr);
  EXPECT_FALSE(jb_.IsRunning());
  FrameBuffer* f = nullptr;
  EXPECT_EQ(jb_.GetFrame(make_.Make(1, 3000, true, true), f), kJitterNotRunning);
}

TEST_F(JitterBufferTest, WaitEndsWithTheFrameThatCompletes) {
  jb_.SetNackMode(kNackInfinite, -1, -1);
  InsertFrame(10, 3, 3000, kVideoFrameKey, {11});
  EncodedFrame* got = nullptr;
  std::thread decoder([&] { got = jb_.WaitForCompleteFrame(5000); });
  ASSERT_TRUE(vclock_.WaitForBlocked(1));
  // Fills the gap between 10 and 12 while the decoder waits, giving one frame of 3 x 100 = 300
  // bytes.
  InsertPacket(make_.Make(11, 3000, false, false, kVideoFrameKey, 100));
  decoder.join();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->timestamp, 3000u);
  EXPECT_EQ(got->length, 300u);
  jb_.ReleaseFrame(got);
}

TEST_F(JitterBufferTest, FlushKeepsTheFrameBeingDecoded) {
  InsertFrame(10, 2, 3000, kVideoFrameKey);
  // A second complete frame is waiting, so the flush has something to remove beside the one being
  // decoded.
  InsertFrame(12, 2, 6000);
  EncodedFrame* decoding = jb_.WaitForCompleteFrame(0);
  ASSERT_NE(decoding, nullptr);
  jb_.Flush();
  auto* frame = static_cast<FrameBuffer*>(decoding);
  EXPECT_EQ(frame->GetState(), kStateDecoding);
  EXPECT_EQ(frame->length, 200u);
  // Byte 199 is the last of the second packet, sequence number 11; the data must survive the flush
  // because the decoder may still read it.
  EXPECT_EQ(frame->buffer[199], 11);
  FrameType type;
  int64_t render;
  EXPECT_EQ(jb_.NextTimestamp(0, type, render), -1);
  jb_.ReleaseFrame(decoding);
  // The pool still owns the frame after the release, so its state can be read here. Only
  // ReleaseFrame() frees it, not the earlier flush.
  EXPECT_EQ(frame->GetState(), kStateFree);
}

TEST_F(JitterBufferTest, CopyLeavesTheDecodingFrameToTheOriginal) {
  jb_.SetNackMode(kNackInfinite, -1, -1);
  InsertFrame(10, 2, 3000, kVideoFrameKey);
  InsertFrame(12, 3, 6000, kVideoFrameDelta, {13});
  EncodedFrame* decoding = jb_.WaitForCompleteFrame(0);
  ASSERT_NE(decoding, nullptr);
  // Never started by itself: CopyFrom() also takes over the running state, as checked below.
  JitterBuffer dual(&clock_, 1, 2, false);
  dual.SetNackMode(kNackInfinite, -1, -1);
  dual.CopyFrom(jb_);
  EXPECT_TRUE(dual.IsRunning());
  // Handing out the frame for decoding already made 3000 the last decoded timestamp, and the copy
  // inherits it without receiving the frame.
  EXPECT_EQ(dual.LastDecodedTimestamp(), 3000);
  // The copy holds the incomplete frame and completes it by itself.
  FrameBuffer* f = nullptr;
  VideoPacket resent = make_.Make(13, 6000, false, false, kVideoFrameDelta, 100);
  ASSERT_EQ(dual.GetFrame(resent, f), 0);
  EXPECT_EQ(dual.InsertPacket(f, resent), kCompleteSession);
  EncodedFrame* next = dual.WaitForCompleteFrame(0);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->timestamp, 6000u);
  EXPECT_EQ(next->length, 300u);
  dual.ReleaseFrame(next);
  // The original still has its frame and its own incomplete one.
  EXPECT_EQ(decoding->length, 200u);
  jb_.ReleaseFrame(decoding);
  // Packet 13 went only into the copy, so the original's frame at 6000 is still incomplete.
  EXPECT_EQ(jb_.WaitForCompleteFrame(0), nullptr);
}

TEST_F(JitterBufferTest, RefusedFirstPacketReturnsItsFrameToThePool) {
  VideoPacket bad = make_.Make(1, 3000, true, true);
  bad.dataPtr = nullptr;
  for (int i = 0; i < 200; ++i) {
    // A new timestamp each time makes each packet ask for a frame of its own. If refused ones kept
    // their frames, 200 attempts would exceed the pool's limit of 100.
    bad.timestamp = 3000u * (i + 1);
    EXPECT_EQ(InsertPacket(bad), kSizeError);
  }
  // The pool is still at its starting size, so each refused frame was reused.
  EXPECT_EQ(jb_.FrameCount(), 6);
  EXPECT_EQ(InsertFrame(2, 1, 900000, kVideoFrameKey), kFirstPacket);
}

}  // namespace jitter_buffer_test
}  // namespace vox
