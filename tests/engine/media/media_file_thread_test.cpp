// The media file module used from two threads at once: a player thread
// reading pieces and a control thread starting, querying and stopping.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "engine/media/media_file.h"
#include "engine/media/media_test_util.h"

namespace {

// Both threads may deliver callbacks, so the counters are atomic. Only the playout side is
// counted, since no test here records.
class EndCounter : public vox::FileCallback {
 public:
  void PlayNotification(int32_t, uint32_t) override { notifications.fetch_add(1); }
  void RecordNotification(int32_t, uint32_t) override {}
  void PlayFileEnded(int32_t) override { ends.fetch_add(1); }
  void RecordFileEnded(int32_t) override {}
  std::atomic<int> notifications{0};
  std::atomic<int> ends{0};
};

TEST(MediaFileThreads, PlayerAndControlThreads) {
  media_testing::TestFolder folder;
  const std::string wav = folder.File("short.wav");
  media_testing::WriteBytes(wav, media_testing::WavImage(1, 1, 16000, 16,
                                                          media_testing::SampleBytes(media_testing::Ramp(160 * 5))));
  std::unique_ptr<vox::MediaFile> module(vox::MediaFile::CreateMediaFile(3));
  EndCounter callback;
  module->SetModuleFileCallback(&callback);
  std::atomic<bool> done{false};
  std::atomic<int> starts{0};
  // Counted here and checked after the join, which keeps the assertions on the test thread.
  std::atomic<int> badLengths{0};

  std::thread player([&] {
    int8_t block[320];
    while (!done.load()) {
      // The call overwrites length with the bytes it delivered, so each pass must set it back to
      // 320, the size of one 10 ms block at 16 kHz.
      uint32_t length = sizeof(block);
      module->PlayoutAudioData(block, length);
      if (length != 0 && length != sizeof(block)) badLengths.fetch_add(1);
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < 400; ++i) {
    // Only this thread starts the module, so no other start can slip in between the query and the
    // call.
    if (!module->IsPlaying() &&
        module->StartPlayingAudioFile(wav.c_str(), 20, false, vox::kFileFormatWavFile, nullptr) == 0)
      starts.fetch_add(1);
    uint32_t position = 0;
    module->PlayoutPositionMs(position);
    // The file holds 800 samples, which is 50 ms at 16 kHz, so no position may pass 50.
    EXPECT_LE(position, 50u);
    vox::CodecInst codec{};
    module->codec_info(codec);
    // Stops 58 of the 400 passes, leaving other plays free to reach the end of the file.
    if (i % 7 == 0) module->StopPlaying();
    std::this_thread::yield();
  }
  // Must come before the join, or the player loop would never finish.
  done.store(true);
  player.join();
  module->StopPlaying();
  EXPECT_GT(starts.load(), 0);
  EXPECT_EQ(0, badLengths.load());
  // Each start ends at most once and notifies at most once.
  EXPECT_LE(callback.ends.load(), starts.load());
  EXPECT_LE(callback.notifications.load(), starts.load());
  EXPECT_FALSE(module->IsPlaying());
}

}  // namespace
