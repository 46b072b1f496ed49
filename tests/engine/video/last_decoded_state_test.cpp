// Last decoded state: old frames and packets, continuity by temporal layer,
// picture id and sequence number, and the layer sync.
#include "engine/video/last_decoded_state.h"

#include <gtest/gtest.h>

#include "receive_test_util.h"

namespace vox {
namespace last_decoded_state_test {

using receivetest::PacketMaker;
using receivetest::SetVp8;

class LastDecodedStateTest : public ::testing::Test {
 protected:
  // A one-packet frame.
  FrameBuffer& Frame(uint16_t seq, uint32_t ts, int16_t pictureId = kNoPictureId, int8_t temporal = kNoTemporalIdx,
                     int16_t tl0 = kNoTl0PicIdx, bool sync = false, FrameType type = kVideoFrameDelta) {
    frames_.emplace_back();
    FrameBuffer& f = frames_.back();
    f.SetState(kStateEmpty);
    VideoPacket p = make_.Make(seq, ts, true, true, type);
    SetVp8(p, pictureId, temporal, tl0, sync);
    f.InsertPacket(p, 0);
    return f;
  }
  PacketMaker make_;
  std::deque<FrameBuffer> frames_;
  LastDecodedState state_;
};

TEST_F(LastDecodedStateTest, InitialStateTakesEverything) {
  FrameBuffer& f = Frame(500, 0);
  EXPECT_TRUE(state_.ContinuousFrame(f));
  EXPECT_FALSE(state_.IsOldFrame(f));
  state_.SetState(Frame(10, 9000));
  state_.Reset();
  EXPECT_TRUE(state_.InitialState());
  EXPECT_TRUE(state_.ContinuousFrame(Frame(500, 100)));
  EXPECT_FALSE(state_.IsOldFrame(Frame(500, 100)));
}

TEST_F(LastDecodedStateTest, PictureIdsWrapAtTheirWidth) {
  const struct {
    int16_t last, next;
    bool continuous;
  } cases[] = {{127, 0, true}, {32767, 0, true}, {127, 128, true}, {5, 6, true}, {5, 7, false}, {200, 0, false}};
  for (const auto& c : cases) {
    LastDecodedState s;
    s.SetState(Frame(10, 3000, c.last));
    // Sequence numbers that are not continuous: the picture id decides.
    EXPECT_EQ(s.ContinuousFrame(Frame(50, 6000, c.next)), c.continuous) << c.last << " -> " << c.next;
  }
  // Without picture ids the sequence numbers decide, across their wrap.
  LastDecodedState s;
  s.SetState(Frame(65535, 3000));
  EXPECT_TRUE(s.ContinuousFrame(Frame(0, 6000)));
  EXPECT_FALSE(s.ContinuousFrame(Frame(1, 6000)));
}

TEST_F(LastDecodedStateTest, BaseLayerFramesFollowTheTl0Index) {
  LastDecodedState noHistory;
  noHistory.SetState(Frame(10, 3000, 7));
  // No layer history: temporal id 0 with an index is continuous whatever
  // its numbers; id 1 falls back to the picture id.
  EXPECT_TRUE(noHistory.ContinuousFrame(Frame(900, 6000, 100, 0, 42)));
  EXPECT_FALSE(noHistory.ContinuousFrame(Frame(900, 6000, 100, 1, 42)));
  EXPECT_TRUE(noHistory.ContinuousFrame(Frame(900, 6000, 8, 1, 42)));

  LastDecodedState layered;
  layered.SetState(Frame(10, 3000, 7, 0, 255));
  EXPECT_TRUE(layered.ContinuousFrame(Frame(900, 6000, 100, 0, 0)));
  EXPECT_FALSE(layered.ContinuousFrame(Frame(900, 6000, 100, 0, 1)));
}

TEST_F(LastDecodedStateTest, LostSyncNeedsALayerSyncFrame) {
  LastDecodedState s;
  s.SetState(Frame(10, 3000, 1, 0, 1));
  s.SetState(Frame(20, 6000, 5, 2, 1));  // picture ids 2..4 missing
  EXPECT_FALSE(s.FullSync());
  EXPECT_FALSE(s.ContinuousFrame(Frame(21, 9000, 6, 2, 1)));
  EXPECT_TRUE(s.ContinuousFrame(Frame(21, 9000, 6, 2, 1, true)));
  s.SetState(Frame(21, 9000, 6, 1, 1, true));
  EXPECT_TRUE(s.FullSync());
}

TEST_F(LastDecodedStateTest, OldFramesAndPackets) {
  state_.SetState(Frame(10, 3000));
  EXPECT_TRUE(state_.IsOldFrame(Frame(30, 3000)));
  EXPECT_TRUE(state_.IsOldFrame(Frame(30, 2999)));
  EXPECT_FALSE(state_.IsOldFrame(Frame(30, 3001)));
  LastDecodedState wrap;
  wrap.SetState(Frame(10, 0xFFFFFF00u));
  EXPECT_FALSE(wrap.IsOldPacket(make_.Make(11, 0x100u, true, true)));
  EXPECT_TRUE(wrap.IsOldPacket(make_.Make(11, 0xFFFFFE00u, true, true)));

  // A late packet of the last frame raises its number; other frames' do not.
  state_.UpdateOldPacket(make_.Make(12, 3000, false, false));
  EXPECT_EQ(state_.SequenceNum(), 12);
  state_.UpdateOldPacket(make_.Make(11, 3000, false, false));
  EXPECT_EQ(state_.SequenceNum(), 12);
  state_.UpdateOldPacket(make_.Make(40, 2000, false, false));
  EXPECT_EQ(state_.SequenceNum(), 12);
}

TEST_F(LastDecodedStateTest, OneBackPretendsThePreviousFrame) {
  state_.SetStateOneBack(Frame(0, 3000, 0, 0, 0));
  EXPECT_EQ(state_.SequenceNum(), 65535);
  EXPECT_EQ(state_.Timestamp(), 2999u);
  EXPECT_FALSE(state_.InitialState());
  EXPECT_TRUE(state_.ContinuousFrame(Frame(0, 3000, 0, 0, 0)));
}

}  // namespace last_decoded_state_test
}  // namespace vox
