// Receiver: drift guards that flush and reset the timing, waiting for the
// render time, NACK list hand-over, and the dual receiver's states.
#include "engine/video/video_receiver.h"

#include <gtest/gtest.h>
#include <plat/testing/clock.h>

#include <atomic>
#include <thread>
#include <vector>

#include "engine/voice/trace_capture.h"
#include "receive_test_util.h"
#include "testing/eventually.h"

namespace vox {
namespace video_receiver_test {

using plat::testing::VirtualClock;
using receivetest::PacketMaker;

class VideoReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(receiver_.Initialize(), 0); }
  bool HasFrames() {
    FrameType type;
    int64_t render;
    return receiver_.Jitter().NextTimestamp(0, type, render) >= 0;
  }

  VirtualClock vclock_{100000};
  VideoCodingClock clock_;
  VideoTiming timing_{&clock_, 1, 1};
  VideoReceiver receiver_{&timing_, &clock_, 1, 1, true};
  PacketMaker make_;
};

TEST_F(VideoReceiverTest, DriftingStreamsFlushAndResetTheTiming) {
  const struct {
    const char* what;
    int64_t aheadMs;           // packet timestamp against the mapped one
    uint32_t requiredDelayMs;  // target = required + 10 ms render delay
    const char* warning;       // nullptr: no warning trace
  } cases[] = {
      {"more than 2 s ahead", 2100, 0, nullptr},
      {"rendered more than 2 s ago", -2100, 0, "should have been rendered more than 2000 ms ago"},
      {"target 2001 ms", 33, 1991, "More than 2000 ms target delay"},
      {"target 2000 ms", 33, 1990, "-"},
  };
  for (const auto& c : cases) {
    timing_.Reset(clock_.NowMs());
    ASSERT_EQ(receiver_.Initialize(), 0);
    // A stream of 30 frames per second maps timestamps to the clock.
    uint32_t last = 0;
    for (uint32_t i = 0; i < 40; ++i) {
      last = 900000 + i * 3000;
      timing_.IncomingTimestamp(last, clock_.NowMs());
      vclock_.Advance(i % 3 == 2 ? 34 : 33);
    }
    ASSERT_EQ(receiver_.InsertPacket(make_.Make(1, last, true, false), 0, 0), 0) << c.what;
    timing_.SetRequiredDelay(c.requiredDelayMs);
    testing::ScopedTraceCapture traces;
    const uint32_t ts = static_cast<uint32_t>(last + c.aheadMs * 90);
    const int32_t result = receiver_.InsertPacket(make_.Make(2, ts, true, true), 0, 0);
    if (std::string(c.warning ? c.warning : "") == "-") {
      EXPECT_EQ(result, 0) << c.what;
      EXPECT_TRUE(HasFrames()) << c.what;
      continue;
    }
    EXPECT_EQ(result, kJitterFlushed) << c.what;
    EXPECT_FALSE(HasFrames()) << c.what;
    int warnings = 0;
    for (const auto& line : traces.Lines()) warnings += line.level == kTraceWarning;
    if (c.warning == nullptr) {
      EXPECT_EQ(warnings, 0) << c.what;
    } else {
      EXPECT_EQ(warnings, 1) << c.what;
      EXPECT_EQ(traces.Count(c.warning), 1) << c.what;
    }
    // The timing was reset: a render time again follows the clock.
    EXPECT_EQ(timing_.RenderTimeMs(123, clock_.NowMs()), clock_.NowMs());
  }
}

TEST_F(VideoReceiverTest, IncompleteFrameWaitsForItsRenderTime) {
  // A current delay of 60 ms: the frame renders 60 ms after its arrival
  // and may wait 50 ms (render delay 10 ms).
  timing_.SetRequiredDelay(50);
  timing_.UpdateCurrentDelay(0u);
  ASSERT_EQ(receiver_.InsertPacket(make_.Make(1, 3000, true, false, kVideoFrameKey), 176, 144), 0);
  ASSERT_EQ(receiver_.InsertPacket(make_.Make(3, 3000, false, true, kVideoFrameKey), 176, 144), 0);
  ASSERT_EQ(receiver_.InsertPacket(make_.Make(4, 6000, true, true), 176, 144), 0);
  int64_t renderMs = 0;
  EXPECT_EQ(receiver_.FrameForDecoding(0, &renderMs), nullptr);
  EXPECT_EQ(renderMs, clock_.NowMs() + 60);
  vclock_.Advance(49);
  EXPECT_EQ(receiver_.FrameForDecoding(0, &renderMs), nullptr);
  vclock_.Advance(1);
  EncodedFrame* frame = receiver_.FrameForDecoding(0, &renderMs);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->timestamp, 3000u);
  EXPECT_FALSE(frame->completeFrame);
  EXPECT_EQ(frame->encodedWidth, 176u);
  EXPECT_EQ(frame->renderTimeMs, renderMs);
  receiver_.ReleaseFrame(frame);
  // The complete frame behind it comes at once.
  frame = receiver_.FrameForDecoding(0, &renderMs);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->timestamp, 6000u);
  EXPECT_TRUE(frame->completeFrame);
  receiver_.ReleaseFrame(frame);
}

TEST_F(VideoReceiverTest, RenderWaitWaitsOnTheClock) {
  timing_.SetRequiredDelay(50);
  timing_.UpdateCurrentDelay(0u);
  ASSERT_EQ(receiver_.InsertPacket(make_.Make(1, 3000, true, true, kVideoFrameKey), 0, 0), 0);
  int64_t renderMs = 0;
  // Not allowed to wait that long.
  EXPECT_EQ(receiver_.FrameForDecoding(10, &renderMs, false), nullptr);
  EncodedFrame* frame = nullptr;
  std::thread decoder([&] { frame = receiver_.FrameForDecoding(100, &renderMs, false); });
  ASSERT_TRUE(vclock_.WaitForBlocked(1));
  const int64_t start = clock_.NowMs();
  vclock_.Advance(50);
  decoder.join();
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(clock_.NowMs() - start, 50);
  receiver_.ReleaseFrame(frame);
}

TEST_F(VideoReceiverTest, NackListFitsOrReportsItsLength) {
  receiver_.SetNackMode(kNackInfinite);
  uint16_t list[20] = {};
  uint16_t size = 20;
  ASSERT_EQ(receiver_.InsertPacket(make_.Make(100, 3000, true, true, kVideoFrameKey), 0, 0), 0);
  EXPECT_EQ(receiver_.NackList(list, &size), 2);  // nothing decoded: ask for a key frame
  EXPECT_EQ(size, 0);
  int64_t renderMs = 0;
  EncodedFrame* key = receiver_.FrameForDecoding(0, &renderMs);
  ASSERT_NE(key, nullptr);
  receiver_.ReleaseFrame(key);
  ASSERT_EQ(receiver_.InsertPacket(make_.Make(112, 6000, true, true), 0, 0), 0);  // 101..111 missing
  size = 10;
  EXPECT_EQ(receiver_.NackList(list, &size), 1);
  EXPECT_EQ(size, 11);
  EXPECT_EQ(list[0], 0);  // nothing copied
  size = 11;
  EXPECT_EQ(receiver_.NackList(list, &size), 0);
  EXPECT_EQ(size, 11);
  for (uint16_t i = 0; i < 11; ++i) EXPECT_EQ(list[i], 101 + i);
  EXPECT_EQ(list[11], 0);

  // The longest list the jitter buffer builds, with room for one less.
  // 450 candidates (101..550), of which 112 and 550 arrived.
  ASSERT_EQ(receiver_.InsertPacket(make_.Make(550, 9000, true, true), 0, 0), 0);
  std::vector<uint16_t> big(450);
  size = 447;
  EXPECT_EQ(receiver_.NackList(big.data(), &size), 1);
  EXPECT_EQ(size, 448);
  EXPECT_EQ(big[0], 0);
  size = 448;
  EXPECT_EQ(receiver_.NackList(big.data(), &size), 0);
  EXPECT_EQ(big[447], 549);
  EXPECT_EQ(big[448], 0);
}

TEST_F(VideoReceiverTest, DualReceiverStates) {
  VideoTiming dualTiming{&clock_, 1, 2, &timing_};
  VideoReceiver dual{&dualTiming, &clock_, 1, 2, false};
  EXPECT_EQ(dual.State(), kPassive);
  ASSERT_EQ(dual.Initialize(), 0);
  EXPECT_EQ(dual.GetNackMode(), kNackNone);

  EncodedFrame incomplete;
  incomplete.completeFrame = false;
  EncodedFrame afterLoss;
  afterLoss.completeFrame = true;
  afterLoss.missingFrame = true;
  EncodedFrame key;
  key.frameType = kKeyFrame;
  key.completeFrame = true;
  EncodedFrame whole;
  whole.completeFrame = true;

  // In NACK mode 2 nothing changes the state.
  dual.UpdateState(incomplete);
  dual.UpdateState(afterLoss);
  EXPECT_EQ(dual.State(), kPassive);
  dual.SetState(kReceiving);
  dual.UpdateState(key);
  EXPECT_EQ(dual.State(), kReceiving);

  dual.SetNackMode(kNackInfinite);
  EXPECT_EQ(dual.State(), kPassive);
  dual.UpdateState(incomplete);
  EXPECT_EQ(dual.State(), kReceiving);
  dual.UpdateState(key);
  EXPECT_EQ(dual.State(), kPassive);
  dual.UpdateState(afterLoss);
  EXPECT_EQ(dual.State(), kReceiving);

  // The main receiver decoded 3000; the dual decoder reaching it waits for
  // the primary decoder, which a whole frame ends.
  ASSERT_EQ(receiver_.InsertPacket(make_.Make(1, 3000, true, true, kVideoFrameKey), 0, 0), 0);
  int64_t renderMs = 0;
  EncodedFrame* main = receiver_.FrameForDecoding(0, &renderMs);
  ASSERT_NE(main, nullptr);
  receiver_.ReleaseFrame(main);
  EncodedFrame dualFrame;
  dualFrame.timestamp = 2999;
  EXPECT_FALSE(receiver_.DualDecoderCaughtUp(&dualFrame, dual));
  EXPECT_FALSE(receiver_.DualDecoderCaughtUp(nullptr, dual));
  dualFrame.timestamp = 3000;
  EXPECT_TRUE(receiver_.DualDecoderCaughtUp(&dualFrame, dual));
  EXPECT_EQ(dual.State(), kWaitForPrimaryDecode);
  dual.UpdateState(afterLoss);
  EXPECT_EQ(dual.State(), kReceiving);
  dual.SetState(kWaitForPrimaryDecode);
  dual.UpdateState(whole);
  EXPECT_EQ(dual.State(), kPassive);
}

TEST_F(VideoReceiverTest, DualReceiverTakesOverAGapTheMainOneCannotDecode) {
  receiver_.SetNackMode(kNackInfinite);
  VideoTiming dualTiming{&clock_, 1, 2, &timing_};
  VideoReceiver dual{&dualTiming, &clock_, 1, 2, false};
  ASSERT_EQ(dual.Initialize(), 0);
  dual.SetNackMode(kNackInfinite);
  ASSERT_EQ(dual.State(), kPassive);

  ASSERT_EQ(receiver_.InsertPacket(make_.Make(1, 3000, true, true, kVideoFrameKey), 0, 0), 0);
  int64_t renderMs = 0;
  EncodedFrame* key = receiver_.FrameForDecoding(0, &renderMs, true, &dual);
  ASSERT_NE(key, nullptr);
  receiver_.ReleaseFrame(key);
  EXPECT_EQ(dual.State(), kPassive);

  // Packet 3 is missing: the main path cannot go on without it.
  ASSERT_EQ(receiver_.InsertPacket(make_.Make(2, 6000, true, false), 0, 0), 0);
  ASSERT_EQ(receiver_.InsertPacket(make_.Make(4, 6000, false, true), 0, 0), 0);
  ASSERT_EQ(receiver_.InsertPacket(make_.Make(5, 9000, true, true), 0, 0), 0);
  EXPECT_EQ(receiver_.FrameForDecoding(0, &renderMs, true, &dual), nullptr);  // not yet due
  FrameType type;
  int64_t render;
  EXPECT_EQ(dual.Jitter().NextTimestamp(0, type, render), -1);
  vclock_.Advance(500);  // due: the next frame would be decoded with a gap
  EXPECT_EQ(receiver_.FrameForDecoding(0, &renderMs, true, &dual), nullptr);

  // The dual receiver now holds the same frames and completes the gap.
  EXPECT_EQ(dual.Jitter().NextTimestamp(0, type, render), 6000);
  ASSERT_EQ(dual.InsertPacket(make_.Make(3, 6000, false, false), 0, 0), 0);
  EncodedFrame* repaired = dual.FrameForDecoding(0, &renderMs);
  ASSERT_NE(repaired, nullptr);
  EXPECT_EQ(repaired->timestamp, 6000u);
  EXPECT_TRUE(repaired->completeFrame);
  EXPECT_EQ(repaired->length, 30u);
  dual.ReleaseFrame(repaired);
}

TEST_F(VideoReceiverTest, StatisticsInKilobits) {
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(receiver_.InsertPacket(make_.Make(static_cast<uint16_t>(i), 3000u * (i + 1), true, true,
                                                i == 0 ? kVideoFrameKey : kVideoFrameDelta, 1000),
                                     0, 0),
              0);
    vclock_.Advance(33);
  }
  vclock_.Advance(10);
  uint32_t kbit = 0;
  uint32_t fps = 0;
  EXPECT_EQ(receiver_.ReceiveStatistics(&kbit, &fps), 0);
  EXPECT_EQ(kbit, 240u);
  EXPECT_EQ(fps, 15u);
}

}  // namespace video_receiver_test
}  // namespace vox

namespace vox {
namespace video_receiver_test {

// Packets arrive on one thread while another takes frames for decoding; the
// clock only moves when the network thread says so, and every frame must
// come out once and in order. The network thread keeps at most a few frames
// ahead of the decoder (a decoder far behind would, across the timestamp
// wrap, see newer frames as old).
TEST(VideoReceiverThreadsTest, PacketsAndDecodingOnTwoThreads) {
  constexpr int kFrames = 200;
  VirtualClock vclock(100000);
  VideoCodingClock clock;
  VideoTiming timing(&clock, 1, 1);
  VideoReceiver receiver(&timing, &clock, 1, 1, true);
  ASSERT_EQ(receiver.Initialize(), 0);
  receiver.SetNackMode(kNackInfinite);
  PacketMaker make;
  std::vector<VideoPacket> packets;
  for (int f = 0; f < kFrames; ++f)
    for (int k = 0; k < 3; ++k)
      packets.push_back(make.Make(static_cast<uint16_t>(65000 + f * 3 + k), 0xFFFF0000u + 3000u * f, k == 0, k == 2,
                                  f == 0 ? kVideoFrameKey : kVideoFrameDelta, 200));

  std::atomic<bool> done{false};
  std::atomic<int> taken{0};
  std::vector<uint32_t> got;
  std::thread decoder([&] {
    while (got.size() < kFrames) {
      int64_t renderMs = 0;
      if (EncodedFrame* frame = receiver.FrameForDecoding(50, &renderMs)) {
        got.push_back(frame->timestamp);
        receiver.ReleaseFrame(frame);
        ++taken;
      }
    }
    done = true;
  });
  for (size_t i = 0; i < packets.size(); ++i) {
    ASSERT_EQ(receiver.InsertPacket(packets[i], 176, 144), 0);
    if (i % 3 != 2) continue;
    vclock.Advance(33);
    const int frame = static_cast<int>(i / 3);
    while (taken < frame - 3) std::this_thread::yield();
  }
  // Time moves on until the decoder has taken everything.
  EXPECT_TRUE(qorhs::testing::StepUntil([&] { return done.load(); }, [&] { vclock.Advance(10); }));
  decoder.join();
  ASSERT_EQ(got.size(), static_cast<size_t>(kFrames));
  for (int f = 0; f < kFrames; ++f) EXPECT_EQ(got[static_cast<size_t>(f)], 0xFFFF0000u + 3000u * f) << f;
}

}  // namespace video_receiver_test
}  // namespace vox
