// The image cache used from several threads at once: loads of one file,
// loads of different files and sweeps interleave; every image is whole.
#include "ui/skin/skin.h"

#include "tests/testing/test_dir.h"
#include "tests/ui/skin/skin_pictures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace skin_cache_threads_test {

using namespace skin_pictures;

// Four threads load three PNG files through SKINLoadImage while a fifth sweeps the cache. File i
// is filled with colour i + 1, so a missing, wrong or unfinished image raises the shared counter
// bad. The loaders are joined before loading is cleared, which keeps the sweeper running for as
// long as they work.
TEST(SkinImageCacheThreads, LoadsAndSweepsFromSeveralThreads) {
  SkinImageCacheClear();
  std::vector<std::string> files;
  for (int i = 0; i < 3; ++i) {
    files.push_back(qorhs::testing::TestFile("t" + std::to_string(i) + ".png"));
    WriteFile(files.back(), MakePng(8, 8, [i](int, int) { return 0xFF000000u | static_cast<uint32_t>(i + 1); }));
  }
  std::atomic<int> bad{0};
  std::atomic<bool> loading{true};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int n = 0; n < 40; ++n) {
        // Thread 2 takes files 2, 0, 1 and so on. Threads 0 and 3 follow the same sequence, so
        // loads of one file can also meet.
        int which = (t + n) % 3;
        SharedHandle<SkinImage> image;
        SKINLoadImage(files[which].c_str(), &image, 0, nullptr, nullptr);
        if (!image.HasObject() || PixelAt(image->handle, 7, 7) != (0xFF000000u | static_cast<uint32_t>(which + 1)))
          ++bad;
      }
    });
  std::thread sweeper([&] {
    while (loading) {
      SkinImageCacheSweep();
      std::this_thread::yield();
    }
  });
  for (auto& t : threads) t.join();
  loading = false;
  sweeper.join();
  EXPECT_EQ(bad.load(), 0);
  // Sweeps may have dropped entries, but more than three would mean a file was cached twice.
  EXPECT_LE(SkinImageCacheCount(), 3);
  SkinImageCacheClear();
  EXPECT_EQ(SkinImageCacheCount(), 0);
}

}  // namespace skin_cache_threads_test
