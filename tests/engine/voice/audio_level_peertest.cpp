// The speech level meter over WAV files that sox makes, against the peaks
// that sox itself reports: the full-range level is the file's peak and the
// 0..9 level is the table entry at peak / 1000.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/voice/audio_frame.h"
#include "engine/voice/audio_level.h"
#include "testing/needs.h"
#include "testing/sox.h"
#include "testing/voice/fake_audio_device.h"

namespace vox {
namespace {

using qorhs::testing::RunSox;
using qorhs::testing::SoxValue;
using qorhs::testing::TestFile;

constexpr int kLevelTable[33] = {0, 1, 2, 3, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 6, 7, 7,
                                 7, 7, 8, 8, 8, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};

TEST(AudioLevelSox, LevelsFollowTheSoxPeaks) {
  QORHS_NEED_PROGRAMS("sox");
  const char* signals[] = {
      "sine 440 vol 0.02",  "sine 1000 vol 0.05", "sine 300 vol 0.2",   "sine 2500 vol 0.45",
      "whitenoise vol 0.3", "pinknoise vol 0.6",  "sine 700 vol 0.999", "brownnoise vol 0.1",
  };
  for (const char* signal : signals) {
    const std::string path = TestFile("level.wav");
    std::string out;
    ASSERT_TRUE(RunSox("sox -n -r 8000 -b 16 -c 1 " + path + " synth 1 " + signal, &out)) << out;
    ASSERT_TRUE(RunSox("sox " + path + " -n stats", &out)) << out;
    const double maxLevel = std::max(SoxValue(out, "Max level"), -SoxValue(out, "Min level"));
    const int peak = std::min(32767, static_cast<int>(std::lround(maxLevel * 32768)));

    std::vector<int16_t> samples;
    uint32_t rate = 0;
    ASSERT_TRUE(testing::ReadWavMono16(path, samples, rate)) << signal;
    ASSERT_EQ(rate, 8000u);
    AudioLevel meter;
    AudioFrame frame;
    int highestFullRange = 0;
    int levelAtHighest = 0;
    // The meter reports once per window of blocks: silent blocks after the
    // file let the window holding its last samples report too.
    samples.resize(samples.size() / 80 * 80 + 80 * 16, 0);
    for (size_t at = 0; at + 80 <= samples.size(); at += 80) {
      frame.UpdateFrame(1, 0, samples.data() + at, 80, 8000, AudioFrame::kNormalSpeech, AudioFrame::kVadActive, 1);
      meter.ComputeLevel(frame);
      if (meter.LevelFullRange() > highestFullRange) {
        highestFullRange = meter.LevelFullRange();
        levelAtHighest = meter.Level();
      }
    }
    EXPECT_NEAR(highestFullRange, peak, 1) << signal;
    int position = peak / 1000;
    if (position == 0 && peak > 250) position = 1;
    EXPECT_EQ(levelAtHighest, kLevelTable[position]) << signal << " peak " << peak;
  }
}

}  // namespace
}  // namespace vox
