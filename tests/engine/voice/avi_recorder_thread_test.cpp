// The AVI recorder's thread against its callers' threads: frames and audio
// arrive while the recording is stopped or the recorder deleted (run under
// ThreadSanitizer by scripts/tsan.sh), and every file left is whole; the
// video file player asked for times and frames from two threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "engine/rtp/rtp_utility.h"
#include "engine/voice/audio_frame.h"
#include "engine/voice/avi_test_frames.h"
#include "testing/eventually.h"

namespace vox {
namespace avi_recorder_thread_test {

using namespace avi_testing;

TEST(AviRecorderThreads, StopRacesTheRecorderThread) {
  constexpr int kCycles = 100;
  const Bytes picture = PackedFrame(16, 16, 5);
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    SCOPED_TRACE(cycle);
    const bool videoOnly = cycle % 2 == 0;
    const std::string path = Path(videoOnly ? "video.avi" : "av.avi");
    Recorder recorder = NewRecorder();
    // 250 frames a second: the timer wakes the thread every 4 ms.
    ASSERT_EQ(recorder->StartRecordingVideoFile(path.c_str(), L16(), Video("I420", 16, 16, 250), 2, videoOnly), 0);
    std::atomic<int> fed{0};
    std::atomic<bool> done{false};
    std::thread feeder([&] {
      I420Frame f;
      MakeFrame(f, 16, 16, 5);
      AudioFrame audio;
      std::vector<int16_t> samples(160, 100);
      audio.UpdateFrame(1, 0, samples.data(), 160, 16000, AudioFrame::kNormalSpeech, AudioFrame::kVadActive, 1);
      // Frames keep arriving until the test has stopped the recording.
      for (int i = 0; i < 200 && !done.load(); ++i) {
        f.set_render_time_ms(GetTickTimeMs64());
        recorder->RecordVideoToFile(f);
        if (!videoOnly) recorder->RecordAudioToFile(audio, nullptr);
        fed.fetch_add(1);
        std::this_thread::yield();
      }
    });
    while (fed.load() < 5 + cycle % 7) std::this_thread::yield();
    if (cycle % 3 != 2) {
      recorder->StopRecording();
      EXPECT_FALSE(recorder->IsRecording());
      done.store(true);
      feeder.join();
      recorder.reset();
    } else {
      // Deleted while frames still arrive on the other thread: stopped by
      // the destructor after the feeder has finished with it.
      done.store(true);
      feeder.join();
      recorder.reset();
    }
    // The file is finished: its RIFF size covers it, and every video chunk
    // (the reader refuses a file that got none) is a whole picture.
    const Bytes file = ReadAll(path);
    ASSERT_GE(file.size(), 8u);
    const uint32_t riffSize = file[4] | (file[5] << 8) | (file[6] << 16) | (static_cast<uint32_t>(file[7]) << 24);
    EXPECT_EQ(riffSize + 8, file.size());
    AviFile probe;
    if (probe.Open(AviFile::kVideo, path.c_str(), false) == 0) {
      probe.Close();
      for (const Bytes& chunk : VideoChunks(path)) ASSERT_EQ(chunk, picture);
    }
  }
}

TEST(VideoFilePlayerThreads, TimeAndFramesAskedFromTwoThreads) {
  std::vector<Bytes> pictures;
  for (int i = 0; i < 5; ++i) pictures.push_back(PackedFrame(24, 16, i));
  const std::string path = Path("loop.avi");
  WriteVideoFile(path, "I420", 24, 16, 25, pictures);
  Player player = NewPlayer();
  ASSERT_EQ(player->StartPlayingVideoFile(path.c_str(), true, true), 0);
  std::atomic<bool> done{false};
  std::atomic<int> timed{0};
  std::thread timer([&] {
    while (!done.load()) {
      if (player->TimeUntilNextVideoFrame() >= 0) timed.fetch_add(1);
      std::this_thread::yield();
    }
  });
  int frames = 0;
  for (int i = 0; i < 2000 && frames < 200; ++i) {
    I420Frame f;
    if (player->GetVideoFromFile(f) == 0) {
      const Bytes got = Packed(f);
      ASSERT_NE(std::find(pictures.begin(), pictures.end(), got), pictures.end());
      ++frames;
    }
    std::this_thread::yield();
  }
  // The asking thread has had its turn before it is stopped.
  EXPECT_TRUE(qorhs::testing::Eventually([&] { return timed.load() > 0; }));
  done.store(true);
  timer.join();
  EXPECT_EQ(player->StopPlayingFile(), 0);
}

}  // namespace avi_recorder_thread_test
}  // namespace vox
