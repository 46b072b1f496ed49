// AVI recordings beside ffprobe and ffmpeg, and ffmpeg-made AVI files in
// the video file player. Input pictures are ffmpeg's testsrc as raw I420,
// audio a sox-made 16 kHz sine; the recorder is paced on the virtual clock.
#include <gtest/gtest.h>
#include <plat/testing/clock.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/rtp/rtp_utility.h"
#include "engine/video/video_test_util.h"
#include "engine/voice/audio_frame.h"
#include "engine/voice/avi_test_frames.h"
#include "testing/needs.h"

namespace vox {
namespace avi_recorder_peertest {

using namespace avi_testing;
using plat::testing::VirtualClock;

// Shares the virtual clock and the helpers that call the outside programs. A failed command is
// recorded as a test failure in Run itself, so callers may ignore the result when a later check
// would stop them anyway.
class AviPeer : public ::testing::Test {
 protected:
  AviPeer() : clock_(200000) {}
  void SetUp() override { QORHS_NEED_PROGRAMS("ffmpeg", "ffprobe", "sox"); }

  // Runs a command, bounded in time; its standard output in *out, its
  // standard error in *err.
  bool Run(const std::string& command, std::string* out = nullptr, std::string* err = nullptr) {
    const std::string outPath = Path("command.out"), errPath = Path("command.err");
    // The redirections are added at the end of the command line, so the command has to be a single
    // one: in a pipeline or a list they would cover only its last part.
    const int rc = std::system(("timeout 120 " + command + " >" + outPath + " 2>" + errPath).c_str());
    std::stringstream outText, errText;
    // Inserting an empty file sets the stream's fail bit, but str() still returns an empty string,
    // so a command without output needs no special case.
    outText << std::ifstream(outPath).rdbuf();
    errText << std::ifstream(errPath).rdbuf();
    if (out) *out = outText.str();
    if (err) *err = errText.str();
    EXPECT_EQ(rc, 0) << command << "\n" << errText.str();
    return rc == 0;
  }

  // testsrc as raw I420 pictures, one Bytes per frame.
  std::vector<Bytes> TestPictures(int w, int h, int rate, int count) {
    // The file stays in place after the call, and the tests read it again as ffmpeg's reference
    // input.
    const std::string yuv = Path("input.yuv");
    Run("ffmpeg -v error -y -f lavfi -i testsrc=size=" + std::to_string(w) + "x" + std::to_string(h) +
        ":rate=" + std::to_string(rate) + " -frames:v " + std::to_string(count) + " -pix_fmt yuv420p -f rawvideo " +
        yuv);
    const Bytes all = ReadAll(yuv);
    // One luma byte per pixel and a quarter as many for each chroma plane: 176 x 144 gives 38016
    // bytes.
    const size_t size = static_cast<size_t>(w * h * 3 / 2);
    std::vector<Bytes> frames;
    for (size_t at = 0; at + size <= all.size(); at += size) frames.emplace_back(all.begin() + at, all.begin() + at + size);
    EXPECT_EQ(frames.size(), static_cast<size_t>(count));
    return frames;
  }

  static void ToFrame(const Bytes& picture, int w, int h, I420Frame& f) {
    // The planes lie one behind the other as Y, U, V. Width and height must be even, since the
    // chroma sizes are halved without rounding up. A failed ASSERT leaves only this helper, not
    // the test that called it.
    const int sizeY = w * h, sizeC = (w / 2) * (h / 2);
    ASSERT_EQ(f.CreateFrame(sizeY, picture.data(), sizeC, picture.data() + sizeY, sizeC,
                            picture.data() + sizeY + sizeC, w, h, w, w / 2, w / 2),
              0);
  }

  std::string Probe(const std::string& path, const std::string& entries) {
    std::string out;
    // With -count_frames ffprobe reads the whole stream and counts, so nb_read_frames is
    // independent of the number in the header.
    Run("ffprobe -v error -count_frames -show_entries " + entries + " -of csv=p=0 " + path, &out);
    return out;
  }

  std::vector<std::string> FrameMd5s(const std::string& input) {
    std::string out;
    // With -c copy the stored packets are hashed without being decoded, so equal hashes mean equal
    // bytes in the file.
    Run("ffmpeg -v error " + input + " -map 0:v -c copy -f framemd5 -", &out);
    std::vector<std::string> hashes;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
      // Lines starting with # are the header. In the others the hash is the last field, after the
      // last comma and some spaces; the timing fields before it are left out of the comparison.
      if (line.empty() || line[0] == '#') continue;
      const size_t comma = line.rfind(',');
      if (comma != std::string::npos) hashes.push_back(line.substr(line.find_first_not_of(' ', comma + 1)));
    }
    return hashes;
  }

  // The tests' recorders and players are locals of the test body, so they are gone before the
  // clock they are paced on is destroyed.
  VirtualClock clock_;
};

TEST_F(AviPeer, RawVideoAtTwentyFiveFramesReadsFrameForFrame) {
  const std::vector<Bytes> pictures = TestPictures(176, 144, 25, 50);
  ASSERT_EQ(pictures.size(), 50u);
  const std::string path = Path("i420.avi");
  Recorder recorder = NewRecorder();
  ASSERT_EQ(recorder->StartRecordingVideoFile(path.c_str(), CodecInst{}, Video("I420", 176, 144, 25), 2, true), 0);
  for (const Bytes& picture : pictures) {
    I420Frame f;
    ToFrame(picture, 176, 144, f);
    f.set_render_time_ms(GetTickTimeMs64());
    ASSERT_EQ(recorder->RecordVideoToFile(f), 0);
    // The recorder thread must be waiting on the clock before time moves, or it could miss the
    // period. The second wait lets it finish with this frame before the next one is added.
    ASSERT_TRUE(clock_.WaitForBlocked(1));
    clock_.Advance(40);
    ASSERT_TRUE(clock_.WaitForBlocked(1));
  }
  ASSERT_EQ(recorder->StopRecording(), 0);

  EXPECT_EQ(Probe(path, "stream=codec_name,nb_frames,nb_read_frames"), "rawvideo,50,50\n");
  const std::vector<std::string> got = FrameMd5s("-i " + path);
  const std::vector<std::string> want =
      FrameMd5s("-f rawvideo -pix_fmt yuv420p -s 176x144 -r 25 -i " + Path("input.yuv"));
  ASSERT_EQ(want.size(), 50u);
  EXPECT_EQ(got, want);
}

TEST_F(AviPeer, Vp8WithAudioReadsInFfmpeg) {
  constexpr int kW = 352, kH = 288;
  const std::vector<Bytes> pictures = TestPictures(kW, kH, 25, 50);
  ASSERT_EQ(pictures.size(), 50u);
  const std::string sine = Path("sine.raw");
  ASSERT_TRUE(Run("sox -n -r 16000 -b 16 -c 1 -e signed-integer -L " + sine + " synth 2 sine 440 vol 0.5"));
  const Bytes sineBytes = ReadAll(sine);
  // 2 s of 16000 samples at 2 bytes each.
  ASSERT_EQ(sineBytes.size(), 64000u);

  const std::string path = Path("vp8.avi");
  Recorder recorder = NewRecorder();
  ASSERT_EQ(recorder->StartRecordingVideoFile(path.c_str(), L16(), Video("VP8", kW, kH, 25, 1500), 2, false), 0);
  // 200 steps of 10 ms make 2 s. Every step brings an audio block and every fourth a picture,
  // which gives 50 pictures 40 ms apart.
  for (int i = 0; i < 200; ++i) {
    if (i % 4 == 0) {
      I420Frame f;
      ToFrame(pictures[static_cast<size_t>(i / 4)], kW, kH, f);
      f.set_render_time_ms(GetTickTimeMs64());
      ASSERT_EQ(recorder->RecordVideoToFile(f), 0);
    }
    AudioFrame audio;
    // Block i starts 160 * i samples into the sine; the last one ends exactly at sample 32000.
    audio.UpdateFrame(1, 0, reinterpret_cast<const int16_t*>(sineBytes.data()) + 160 * i, 160, 16000,
                      AudioFrame::kNormalSpeech, AudioFrame::kVadActive, 1);
    const int64_t now = GetTickTimeMs64();
    ASSERT_EQ(recorder->RecordAudioToFile(audio, &now), 0);
    ASSERT_TRUE(clock_.WaitForBlocked(1));
    clock_.Advance(10);
  }
  ASSERT_EQ(recorder->StopRecording(), 0);

  // ffprobe gives the video stream's duration; an AVI audio stream has
  // none, so its duration is that of the samples ffmpeg decodes from it.
  const std::string streams = Probe(path, "stream=codec_name,duration");
  std::istringstream lines(streams);
  std::string video, audio;
  std::getline(lines, video);
  std::getline(lines, audio);
  ASSERT_EQ(video.rfind("vp8,", 0), 0u) << streams;
  ASSERT_EQ(audio.rfind("pcm_s16le,", 0), 0u) << streams;
  const std::string decoded = Path("audio.raw");
  ASSERT_TRUE(Run("ffmpeg -v error -y -i " + path + " -map 0:a -f s16le " + decoded));
  const Bytes decodedAudio = ReadAll(decoded);
  // PCM audio is stored as it came, so not a byte may be lost, added or moved.
  EXPECT_TRUE(decodedAudio == sineBytes);
  // Skips the four characters of "vp8,".
  const double videoSeconds = std::atof(video.c_str() + 4);
  const double audioSeconds = static_cast<double>(decodedAudio.size()) / 32000.0;
  // The streams may differ by one frame time, 40 ms.
  EXPECT_NEAR(videoSeconds, audioSeconds, 0.04) << streams;
  EXPECT_NEAR(audioSeconds, 2.0, 0.001);

  std::string err;
  // The raw reference has no header, so its format and size are given before its -i. ffmpeg prints
  // the PSNR summary to standard error at the info level, which is why this run is not at -v
  // error.
  ASSERT_TRUE(Run("ffmpeg -v info -nostats -i " + path + " -f rawvideo -pix_fmt yuv420p -s 352x288 -i " +
                      Path("input.yuv") + " -lavfi [0:v][1:v]psnr -f null -",
                  nullptr, &err));
  const size_t at = err.find("average:");
  ASSERT_NE(at, std::string::npos) << err;
  // Skips the eight characters of "average:".
  const double psnr = std::atof(err.c_str() + at + 8);
  RecordProperty("vp8_psnr_db", std::to_string(psnr));
  EXPECT_GE(psnr, 30.0) << err;

  // Played back with its audio: each frame comes due as the audio reaches
  // it. The media file ends the whole play at the end of either stream, so
  // the audio behind the last frame's time may be cut.
  Player player = NewPlayer();
  ASSERT_EQ(player->StartPlayingVideoFile(path.c_str(), false, false), 0);
  int frames = 0;
  Bytes played;
  // The audio lasts 200 rounds; the bound of 300 keeps a player that never reports the end from
  // looping forever. The clock is not advanced here: the audio blocks read move the play forward.
  for (int i = 0; i < 300; ++i) {
    if (player->TimeUntilNextVideoFrame() == 0) {
      I420Frame f;
      ASSERT_EQ(player->GetVideoFromFile(f), 0);
      const Bytes want = pictures[static_cast<size_t>(frames)];
      const Bytes got = Packed(f);
      EXPECT_GE(videotest::Psnr(got.data(), want.data(), want.size()), 30.0) << frames;
      ++frames;
    }
    int16_t samples[FilePlayer::kMaxOutSamples];
    uint32_t length = 0;
    if (player->Get10msAudioFromFile(samples, length, 16000) != 0 || length == 0) break;
    played.insert(played.end(), reinterpret_cast<uint8_t*>(samples), reinterpret_cast<uint8_t*>(samples + length));
  }
  EXPECT_EQ(frames, 50);
  // 32 bytes per ms up to 1960 ms, the time at which the 50th frame comes due.
  ASSERT_GE(played.size(), 32u * 40 * 49);
  ASSERT_LE(played.size(), sineBytes.size());
  // The ASSERT_LE above also keeps this comparison from reading past the end of the sine.
  EXPECT_TRUE(std::equal(played.begin(), played.end(), sineBytes.begin()));
}

TEST_F(AviPeer, FfmpegFilesPlay) {
  struct Case {
    const char* name;
    const char* codec;
    double minPsnr;  // 99: byte for byte
  };
  // 99 is a marker and not a limit: raw video must come back unchanged, while VP8 is lossy and is
  // held to a PSNR.
  for (const Case& c : {Case{"ffmpeg-i420.avi", "-c:v rawvideo -pix_fmt yuv420p -vtag I420", 99},
                        Case{"ffmpeg-vp8.avi", "-c:v libvpx -b:v 800k -vtag VP80", 30}}) {
    SCOPED_TRACE(c.name);
    const std::string path = Path(c.name);
    ASSERT_TRUE(Run("ffmpeg -v error -y -f lavfi -i testsrc=size=176x144:rate=25:duration=1 -f lavfi "
                    "-i sine=frequency=440:sample_rate=16000:duration=1 " +
                    std::string(c.codec) + " -c:a pcm_s16le -fflags +bitexact -map_metadata -1 " + path));
    const std::string yuv = Path("ffmpeg.yuv");
    // ffmpeg's own decoding of the same file is the reference, so the loss from encoding is not
    // charged to the player.
    ASSERT_TRUE(Run("ffmpeg -v error -y -i " + path + " -map 0:v -f rawvideo -pix_fmt yuv420p " + yuv));
    const Bytes all = ReadAll(yuv);
    const size_t size = 176 * 144 * 3 / 2;
    ASSERT_EQ(all.size(), 25 * size);

    Player player = NewPlayer();
    ASSERT_EQ(player->StartPlayingVideoFile(path.c_str(), false, true), 0);
    for (int i = 0; i < 25; ++i) {
      const int32_t wait = player->TimeUntilNextVideoFrame();
      // The first frame is due after 1 ms and each later one 40 ms after the one before. This
      // holds because the clock moves by exactly the time the player asked for.
      ASSERT_EQ(wait, i == 0 ? 1 : 40) << i;
      clock_.Advance(static_cast<uint64_t>(wait));
      I420Frame f;
      ASSERT_EQ(player->GetVideoFromFile(f), 0) << i;
      const Bytes got = Packed(f);
      const Bytes want(all.begin() + static_cast<long>(i * size), all.begin() + static_cast<long>((i + 1) * size));
      if (c.minPsnr == 99) {
        EXPECT_TRUE(got == want) << i;
      } else {
        EXPECT_GE(videotest::Psnr(got.data(), want.data(), want.size()), c.minPsnr) << i;
      }
    }
    // After the 25th frame, -1 tells the caller that no more video follows.
    EXPECT_EQ(player->TimeUntilNextVideoFrame(), -1);
  }
}

}  // namespace avi_recorder_peertest
}  // namespace vox
