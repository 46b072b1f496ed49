// The video file player: frames of AVI recordings handed out when they are
// due (virtual clock), decoded, scaled on request, and short or foreign
// chunks refused.
#include "engine/voice/video_file_player.h"

#include <gtest/gtest.h>
#include <plat/testing/clock.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "engine/rtp/rtp_utility.h"
#include "engine/voice/avi_test_frames.h"
#include "engine/voice/file_test_util.h"
#include "engine/voice/frame_scaler.h"
#include "engine/voice/trace_capture.h"
#include "engine/video/video_test_util.h"

namespace vox {
namespace video_file_player_test {

using namespace avi_testing;
using plat::testing::VirtualClock;

// Records `count` frames video-only on the virtual clock.
void Record(VirtualClock& clock, const std::string& path, const VideoCodec& codec, int count) {
  // Produces the input for the playback tests: frame i is drawn from its index, so a test can
  // build the same picture again and compare.
  Recorder recorder = NewRecorder();
  ASSERT_EQ(recorder->StartRecordingVideoFile(path.c_str(), CodecInst{}, codec, 2, true), 0);
  // Integer division: 30 frames a second give 33 ms, 25 give 40 ms.
  const uint32_t period = 1000 / codec.maxFramerate;
  for (int i = 0; i < count; ++i) {
    I420Frame f;
    MakeFrame(f, codec.width, codec.height, i);
    f.set_render_time_ms(GetTickTimeMs64());
    ASSERT_EQ(recorder->RecordVideoToFile(f), 0);
    // The clock moves only once a waiter is blocked on it, and the next frame follows only after
    // that waiter has come back, which keeps recording in step with virtual time.
    ASSERT_TRUE(clock.WaitForBlocked(1));
    clock.Advance(period);
    ASSERT_TRUE(clock.WaitForBlocked(1));
  }
  ASSERT_EQ(recorder->StopRecording(), 0);
}

TEST(VideoFilePlayer, AudioPlayersHaveNoVideo) {
  // A player for a sound format answers -1 to the video calls, whatever the file.
  Player wav = NewPlayer(kFileFormatWavFile);
  I420Frame f;
  VideoCodec codec;
  EXPECT_EQ(wav->TimeUntilNextVideoFrame(), -1);
  EXPECT_EQ(wav->StartPlayingVideoFile(Path("x.avi").c_str(), false, true), -1);
  EXPECT_EQ(wav->GetVideoFromFile(f), -1);
  EXPECT_EQ(wav->GetVideoCodec(codec), -1);

  Player avi = NewPlayer();
  EXPECT_EQ(avi->TimeUntilNextVideoFrame(), -1);  // not playing
  EXPECT_EQ(avi->GetVideoCodec(codec), -1);
  EXPECT_EQ(avi->GetVideoFromFile(f), -1);
  EXPECT_EQ(avi->StartPlayingVideoFile(Path("missing.avi").c_str(), false, true), -1);
}

TEST(VideoFilePlayer, RawRecordingPlaysEveryFrameOnTime) {
  VirtualClock clock(50000);
  const std::string path = Path("raw.avi");
  constexpr int kFrames = 35;
  Record(clock, path, Video("I420", 40, 30, 30), kFrames);

  Player player = NewPlayer();
  ASSERT_EQ(player->StartPlayingVideoFile(path.c_str(), false, true), 0);
  VideoCodec codec;
  ASSERT_EQ(player->GetVideoCodec(codec), 0);
  EXPECT_STREQ(codec.plName, "I420");
  EXPECT_EQ(codec.maxFramerate, 30);
  // The recorder left out the 99th tick only, so all 35 are there. At 30
  // frames a second the frames are 33 ms apart, and the 30th of each second
  // 43 ms.
  const int64_t start = GetTickTimeMs64();
  for (int i = 0; i < kFrames; ++i) {
    const int32_t wait = player->TimeUntilNextVideoFrame();
    ASSERT_GE(wait, 0) << i;
    if (i == 0) {
      EXPECT_EQ(wait, 1);
    } else {
      EXPECT_EQ(wait, i == 30 ? 43 : 33) << i;
    }
    // Asked again before it is due: the same frame, less time.
    clock.Advance(static_cast<uint64_t>(wait) - 1);
    EXPECT_EQ(player->TimeUntilNextVideoFrame(), 1);
    clock.Advance(1);
    // A due frame stays at 0 until it is fetched; asking again does not skip it.
    EXPECT_EQ(player->TimeUntilNextVideoFrame(), 0);
    I420Frame f;
    ASSERT_EQ(player->GetVideoFromFile(f), 0) << i;
    EXPECT_EQ(f.render_time_ms(), GetTickTimeMs64());
    EXPECT_EQ(Packed(f), PackedFrame(40, 30, i)) << i;
    // Consumed: no second copy.
    EXPECT_EQ(player->GetVideoFromFile(f), -1);
    EXPECT_TRUE(f.IsZeroSize());
  }
  // The 34 gaps after the first frame are 33 ms, one of them 10 ms longer: 1 + 1122 + 10 = 1133.
  // The first 30 gaps make 29 * 33 + 43 = 1000 ms, exactly one second.
  EXPECT_EQ(GetTickTimeMs64() - start, 1 + 33 * (kFrames - 1) + 10);
  // The end of the file ends the play.
  EXPECT_EQ(player->TimeUntilNextVideoFrame(), -1);
  EXPECT_FALSE(player->IsPlayingFile());
}

TEST(VideoFilePlayer, Vp8RecordingDecodesAndScalesOnRequest) {
  VirtualClock clock(50000);
  const std::string path = Path("vp8.avi");
  constexpr int kFrames = 20;
  Record(clock, path, Video("VP8", 176, 144, 25, 800), kFrames);
  // One chunk for each frame is needed, since the loop below compares the i-th decoded picture
  // with the i-th drawn one.
  ASSERT_EQ(VideoChunks(path).size(), static_cast<size_t>(kFrames));

  Player player = NewPlayer();
  ASSERT_EQ(player->StartPlayingVideoFile(path.c_str(), false, true), 0);
  double minPsnr = 99;
  for (int i = 0; i < kFrames; ++i) {
    const int32_t wait = player->TimeUntilNextVideoFrame();
    ASSERT_GE(wait, 0) << i;
    clock.Advance(static_cast<uint64_t>(wait));
    I420Frame f;
    // Frames 4, 9, 14 and 19 are fetched at half size and checked for size only. The full-size
    // frames between them show that scaling does not disturb the decoding.
    if (i % 5 == 4) {
      ASSERT_EQ(player->GetVideoFromFile(f, 88, 72), 0) << i;
      EXPECT_EQ(f.width(), 88);
      EXPECT_EQ(f.height(), 72);
      continue;
    }
    ASSERT_EQ(player->GetVideoFromFile(f), 0) << i;
    ASSERT_EQ(f.width(), 176);
    const Bytes got = Packed(f), want = PackedFrame(176, 144, i);
    // VP8 loses detail, so the pictures are compared by PSNR and the worst full-size one decides.
    minPsnr = std::min(minPsnr, videotest::Psnr(got.data(), want.data(), want.size()));
  }
  EXPECT_GE(minPsnr, 30.0);
}

TEST(VideoFilePlayer, ShortRawChunkIsRefusedNotReadBeyond) {
  VirtualClock clock(50000);
  testing::ScopedTraceCapture traces;
  const std::string path = Path("short.avi");
  const Bytes whole = PackedFrame(40, 30, 1);
  // Odd sizes need more than width x height x 3 / 2.
  const Bytes odd = PackedFrame(41, 31, 2);
  // A 40 x 30 picture takes 1200 + 2 * 300 = 1800 bytes; the middle chunk has 1799.
  WriteVideoFile(path, "I420", 40, 30, 25, {whole, Bytes(whole.begin(), whole.end() - 1), whole});
  Player player = NewPlayer();
  ASSERT_EQ(player->StartPlayingVideoFile(path.c_str(), false, true), 0);
  I420Frame f;
  // This call must come before each fetch, as it makes the next frame available. The clock is not
  // moved here, so a frame can be fetched before it is due.
  ASSERT_GE(player->TimeUntilNextVideoFrame(), 0);
  ASSERT_EQ(player->GetVideoFromFile(f), 0);
  EXPECT_EQ(Packed(f), whole);
  ASSERT_GE(player->TimeUntilNextVideoFrame(), 0);
  EXPECT_EQ(player->GetVideoFromFile(f), -1);
  EXPECT_TRUE(f.IsZeroSize());
  EXPECT_EQ(traces.Count("is shorter than the picture"), 1);
  ASSERT_GE(player->TimeUntilNextVideoFrame(), 0);
  // A refused chunk costs only its own frame; the play goes on with the next one.
  ASSERT_EQ(player->GetVideoFromFile(f), 0);
  EXPECT_EQ(Packed(f), whole);

  const std::string oddPath = Path("odd.avi");
  // Chroma sizes round up: 41 * 31 + 2 * (21 * 16) = 1943 bytes, while 41 * 31 * 3 / 2 gives only
  // 1906.
  WriteVideoFile(oddPath, "I420", 41, 31, 25, {odd});
  ASSERT_EQ(player->StopPlayingFile(), 0);
  ASSERT_EQ(player->StartPlayingVideoFile(oddPath.c_str(), false, true), 0);
  ASSERT_GE(player->TimeUntilNextVideoFrame(), 0);
  ASSERT_EQ(player->GetVideoFromFile(f), 0);
  EXPECT_EQ(Packed(f), odd);
}

TEST(VideoFilePlayer, BrokenVp8ChunkAndZeroFrameRateGiveMinusOne) {
  VirtualClock clock(50000);
  const std::string path = Path("junk.avi");
  WriteVideoFile(path, "VP80", 64, 48, 25, {Bytes(50, 0x11), Bytes(7, 0)});
  Player player = NewPlayer();
  ASSERT_EQ(player->StartPlayingVideoFile(path.c_str(), false, true), 0);
  I420Frame f;
  for (int i = 0; i < 2; ++i) {
    // The broken chunks are still read and timed as frames; they fail in the fetch. The oversized
    // chunk further down fails here already.
    ASSERT_GE(player->TimeUntilNextVideoFrame(), 0);
    EXPECT_EQ(player->GetVideoFromFile(f), -1) << i;
  }
  // A chunk larger than any picture of the file's size is not read.
  const std::string big = Path("big.avi");
  // The chunk has 768 bytes, twice the 384 of a raw 16 x 16 I420 picture.
  WriteVideoFile(big, "VP80", 16, 16, 25, {Bytes(16 * 16 * 3, 0x10)});
  ASSERT_EQ(player->StopPlayingFile(), 0);
  ASSERT_EQ(player->StartPlayingVideoFile(big.c_str(), false, true), 0);
  EXPECT_EQ(player->TimeUntilNextVideoFrame(), -1);

  // A stream of 0 frames a second (the rate patched into the header).
  const std::string still = Path("still.avi");
  WriteVideoFile(still, "I420", 16, 16, 25, {PackedFrame(16, 16, 0)});
  Bytes bytes = ReadAll(still);
  const std::string text(bytes.begin(), bytes.end());
  const size_t strh = text.find("strh");
  ASSERT_NE(strh, std::string::npos);
  // The chunk data starts 8 bytes after "strh", past the tag and the size, and the rate lies 24
  // bytes into it. Checking for 25 first makes sure the right field is patched.
  ASSERT_EQ(bytes[strh + 8 + 24], 25);
  // The field is little-endian and 25 fits its lowest byte, so clearing this one byte makes the
  // whole rate 0.
  bytes[strh + 8 + 24] = 0;
  {
    // The inner scope closes the stream, so the patched bytes are on file before the player opens
    // it.
    std::ofstream out(still, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // The zero rate is refused at the start and not at the first frame, and the player is left idle.
  EXPECT_EQ(player->StartPlayingVideoFile(still.c_str(), false, true), -1);
  EXPECT_FALSE(player->IsPlayingFile());
}

}  // namespace video_file_player_test
}  // namespace vox
