/*
 * Checks the level meter and the saturating mixer against hand-worked numbers. Frames with one
 * known loud sample go through ComputeLevel, and the two levels are read back once enough calls
 * have been made, because the meter holds its old values in between. The mixer tests add one
 * buffer into another in place and look at the sums, above all those that pass the 16-bit limits.
 */
#include "engine/voice/audio_level.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/voice/audio_frame.h"

namespace vox {
namespace {

AudioFrame Frame(int16_t peak, int channels = 1) {
  AudioFrame frame;
  frame.UpdateFrame(1, 0, nullptr, 80, 8000, AudioFrame::kNormalSpeech, AudioFrame::kVadActive, channels);
  // The loud sample is negative, so a meter that looked at signed maxima and not at magnitudes
  // would miss it.
  frame.data[17] = static_cast<int16_t>(-peak);
  return frame;
}

TEST(AudioLevelTest, PublishesOnEveryEleventhCall) {
  AudioLevel level;
  const AudioFrame frame = Frame(600);
  for (int i = 0; i < 10; ++i) {
    level.ComputeLevel(frame);
    EXPECT_EQ(level.Level(), 0) << i;
  }
  level.ComputeLevel(frame);
  EXPECT_EQ(level.Level(), 1);
  EXPECT_EQ(level.LevelFullRange(), 600);
}

TEST(AudioLevelTest, LevelTable) {
  // Peak -> level at the 11th call.
  const struct {
    int16_t peak;
    int8_t level;
  } cases[] = {{0, 0}, {250, 0}, {251, 1}, {999, 1}, {1000, 1}, {2000, 2}, {3999, 3}, {4000, 4},
               {9999, 5}, {14999, 6}, {15000, 7}, {21999, 8}, {22000, 9}, {32767, 9}};
  // Each case needs a fresh meter, as a peak left from the case before would carry over. Peaks of
  // 251 to 999 are lifted to level 1, though 999 / 1000 is 0.
  for (const auto& c : cases) {
    AudioLevel level;
    const AudioFrame frame = Frame(c.peak);
    for (int i = 0; i < 11; ++i) level.ComputeLevel(frame);
    EXPECT_EQ(level.Level(), c.level) << c.peak;
    EXPECT_EQ(level.LevelFullRange(), c.peak);
  }
}

TEST(AudioLevelTest, RemembersThePeakAndLetsItFallByAFactorOfFour) {
  AudioLevel level;
  level.ComputeLevel(Frame(32767));
  const AudioFrame quiet = Frame(0);
  for (int i = 0; i < 10; ++i) level.ComputeLevel(quiet);
  EXPECT_EQ(level.Level(), 9);
  EXPECT_EQ(level.LevelFullRange(), 32767);
  // The second window holds only silence, so what it publishes is the remembered peak.
  for (int i = 0; i < 11; ++i) level.ComputeLevel(quiet);
  EXPECT_EQ(level.LevelFullRange(), 8191);  // 32767 >> 2
  EXPECT_EQ(level.Level(), 5);
  level.Clear();
  EXPECT_EQ(level.Level(), 0);
  EXPECT_EQ(level.LevelFullRange(), 0);
}

TEST(AudioLevelTest, StereoFramesAreMeasuredOverBothSides) {
  AudioLevel level;
  AudioFrame frame;
  frame.UpdateFrame(1, 0, nullptr, 80, 8000, AudioFrame::kNormalSpeech, AudioFrame::kVadActive, 2);
  frame.data[159] = 5000;  // the last right sample
  for (int i = 0; i < 11; ++i) level.ComputeLevel(frame);
  EXPECT_EQ(level.LevelFullRange(), 5000);
}

TEST(MixWithSatTest, MonoIntoStereoAddsToBothSides) {
  std::vector<int16_t> target(320), source(160);
  for (int i = 0; i < 160; ++i) {
    source[i] = static_cast<int16_t>(i * 10 - 700);
    target[2 * i] = static_cast<int16_t>(i);
    target[2 * i + 1] = static_cast<int16_t>(-i);
  }
  // Sample 5 of the mono source lands in target[10] and target[11], the two sides of frame 5.
  source[5] = 10000;
  target[10] = 30000;
  target[11] = -30000;
  MixWithSat(target.data(), 2, source.data(), 1, 160);
  EXPECT_EQ(target[10], 32767);  // 30000 + 10000 saturates
  EXPECT_EQ(target[11], -20000);
  for (int i = 0; i < 160; ++i) {
    if (i == 5) continue;
    EXPECT_EQ(target[2 * i], i + source[i]) << i;
    EXPECT_EQ(target[2 * i + 1], -i + source[i]) << i;
  }
}

TEST(MixWithSatTest, StereoIntoMonoAddsTheAverageAndEqualLayoutsAddSampleBySample) {
  int16_t mono[2] = {100, -32000};
  const int16_t stereo[4] = {1001, 2000, -3000, -4001};
  // The length counts source samples: four stereo samples make two mono ones. (1001 + 2000) / 2
  // gives 1500.
  MixWithSat(mono, 1, stereo, 2, 4);
  EXPECT_EQ(mono[0], 100 + 1500);
  EXPECT_EQ(mono[1], -32768);  // -32000 + (-3501) saturates
  int16_t a[3] = {1, 32000, -5};
  const int16_t b[3] = {2, 1000, -32768};
  MixWithSat(a, 1, b, 1, 3);
  EXPECT_EQ(a[0], 3);
  EXPECT_EQ(a[1], 32767);
  EXPECT_EQ(a[2], -32768);
}

}  // namespace
}  // namespace vox
