// The music detector of the multi-rate encoder as a function: its statistics
// and the decisions it overrides at 11.8 kbit/s.
#include <gtest/gtest.h>

#include <vector>

#include "speech/g729_decoder.h"
#include "speech/g729_music.h"
#include "speech/g729_vad.h"

namespace qorhs::speech {
namespace {

struct Music {
  G729VadState st{};
  std::vector<int16_t> rc = std::vector<int16_t>(10, 0);
  std::vector<int16_t> lags = std::vector<int16_t>(5, 60);
  std::vector<int16_t> gains = std::vector<int16_t>(5, 16000);
  Music() { G729VadReset(&st); }
  int16_t Run(int32_t rate, int16_t marker, int32_t lpcMode = 0) {
    EXPECT_EQ(G729MusicDetect(rate, 1 << 24, 0, rc.data(), lags.data(), gains.data(), lpcMode, &marker, &st), 0);
    return marker;
  }
};

TEST(G729Music, SteadyPitchPauseStaysActiveAt11800) {
  Music m;
  // 64 voiced frames with a steady lag and a high pitch gain: every one sets
  // the pitch flag, and frame 64 takes their count as the mean.
  m.st.previousMarker = 1;
  for (int f = 1; f <= 64; ++f) {
    m.st.frameCount = static_cast<int16_t>(f);
    EXPECT_EQ(m.Run(3, 1), 1);
  }
  EXPECT_EQ(m.st.pitchFlagCountMean, 64 * 256);
  EXPECT_EQ(m.st.pitchFlagCount, 0);
  // The pause: inactive decisions at moderate energy become active ...
  m.st.previousMarker = 0;
  m.st.frameCount = 65;
  m.st.previousEnergy = 1434;
  EXPECT_EQ(m.Run(3, 0), 1);
  // ... but not at an energy of 1433 or less, nor at other rates.
  m.st.previousEnergy = 1433;
  EXPECT_EQ(m.Run(3, 0), 0);
  m.st.previousEnergy = 5000;
  EXPECT_EQ(m.Run(2, 0), 0);
  EXPECT_EQ(m.Run(0, 0), 0);
}

TEST(G729Music, PitchFlagMeanBoundAndEarlyFrames) {
  Music m;
  m.st.frameCount = 100;
  m.st.previousEnergy = 5000;
  m.gains.assign(5, 0);
  m.lags = {20, 90, 40, 130, 70};  // no steady pitch
  m.st.pitchFlagCountMean = 2560;
  EXPECT_EQ(m.Run(3, 0), 0);
  m.st.pitchFlagCountMean = 2561;
  EXPECT_EQ(m.Run(3, 0), 1);
  // Among the first 63 frames any frame above 1433 is kept active.
  Music early;
  early.gains.assign(5, 0);
  early.st.frameCount = 63;
  early.st.previousEnergy = 1434;
  EXPECT_EQ(early.Run(3, 0), 1);
  early.st.frameCount = 65;
  EXPECT_EQ(early.Run(3, 0), 0);
}

TEST(G729Music, SpectralChangeOfALoudFrame) {
  Music m;
  m.gains.assign(5, 0);
  m.st.frameCount = 300;
  m.st.previousEnergy = 10241;
  m.st.musicMeanEnergy = 32000;  // the residual energy is not above the mean
  m.rc = {-30000, 30000, -30000, 30000, -30000, 30000, -30000, 30000, -30000, 30000};
  EXPECT_EQ(m.Run(3, 0), 1);  // SD above 12452
  m.st.previousEnergy = 10240;
  EXPECT_EQ(m.Run(3, 0), 0);
}

TEST(G729Music, InactiveFramesMoveTheMeansAndRunsReset) {
  Music m;
  m.gains.assign(5, 0);
  m.rc.assign(10, 10000);
  m.st.frameCount = 10;
  m.Run(2, 0);
  EXPECT_EQ(m.st.musicMeanRc[0], (10000 * 3277) >> 15);
  // An active frame leaves them.
  const int16_t before = m.st.musicMeanRc[0];
  m.Run(2, 1);
  EXPECT_EQ(m.st.musicMeanRc[0], before);
  // rc[1] in 0..14746 with a low mean pitch gain counts the reflection run;
  // past 150 the means are cleared.
  m.st.reflectionRun = 150;
  m.st.pitchFlagCountMean = 9000;
  m.st.musicCountMean = 9000;
  m.Run(2, 1);
  EXPECT_EQ(m.st.reflectionRun, 151);
  EXPECT_EQ(m.st.pitchFlagCountMean, 0);
  EXPECT_EQ(m.st.musicCountMean, 0);
  m.rc[1] = -1;
  m.Run(2, 1);
  EXPECT_EQ(m.st.reflectionRun, 0);
  // Backward-adaptive frames that stay active count as music.
  m.Run(3, 1, 1);
  EXPECT_EQ(m.st.musicCount, 256);
}

TEST(G729Music, NullPointers) {
  Music m;
  int16_t marker = 0;
  EXPECT_EQ(G729MusicDetect(3, 1, 0, nullptr, m.lags.data(), m.gains.data(), 0, &marker, &m.st), G729StatusNull);
  EXPECT_EQ(G729MusicDetect(3, 1, 0, m.rc.data(), m.lags.data(), m.gains.data(), 0, nullptr, &m.st), G729StatusNull);
  EXPECT_EQ(G729MusicDetect(3, 1, 0, m.rc.data(), m.lags.data(), m.gains.data(), 0, &marker, nullptr), G729StatusNull);
}

}  // namespace
}  // namespace qorhs::speech
