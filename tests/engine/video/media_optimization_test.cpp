// Media optimisation on a virtual clock: input frame rate, sent bit rate,
// protection overhead, quality mode callbacks, and a seeded closed loop with
// a model encoder and the frame dropper.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/video/media_optimization.h"
#include "engine/video/protection_method.h"
#include "engine/video/qm_select.h"

namespace vox {
namespace media_optimization_test {

class FakeClock : public VideoCodingClock {
 public:
  int64_t NowMs() const override { return nowMs; }
  int64_t nowMs = 10000;
};

class FakeProtection : public ProtectionCallback {
 public:
  int32_t ProtectionRequest(const FecParameters& delta, const FecParameters& key, uint32_t* video, uint32_t* nack,
                            uint32_t* fec) override {
    ++calls;
    lastDelta = delta;
    lastKey = key;
    *video = videoBps;
    *nack = nackBps;
    *fec = fecBps;
    return 0;
  }
  int calls = 0;
  FecParameters lastDelta, lastKey;
  uint32_t videoBps = 0, nackBps = 0, fecBps = 0;
};

class FakeQm : public QMSettingsCallback {
 public:
  int32_t SetVideoQMSettings(uint32_t frameRate, uint32_t width, uint32_t height) override {
    settings.push_back({frameRate, width, height});
    return 0;
  }
  struct Setting {
    uint32_t frameRate, width, height;
  };
  std::vector<Setting> settings;
};

struct MediaOptTest : ::testing::Test {
  FakeClock clock;
  MediaOptimization mo{1, &clock};
  void SetUp() override {
    mo.SetEncodingData(kVideoCodecUnknown, 0, 0, 0, 0, 0, 0);
    mo.Reset();
  }
  void Frames(int count, int64_t intervalMs) {
    for (int i = 0; i < count; ++i) {
      if (i > 0) clock.nowMs += intervalMs;
      mo.UpdateIncomingFrameRate();
    }
  }
};

TEST_F(MediaOptTest, InputFrameRate) {
  Frames(2, 40);
  EXPECT_EQ(mo.InputFrameRate(), 25u);
  clock.nowMs += 40;
  Frames(29, 33);  // thirty frames 33 ms apart in all
  EXPECT_EQ(mo.InputFrameRate(), 30u);
}

TEST_F(MediaOptTest, InputFrameRateWindow) {
  Frames(1, 0);
  EXPECT_EQ(mo.InputFrameRate(), 0u);  // a single frame leaves the rate as it is
  clock.nowMs += 100;
  Frames(10, 100);  // ten intervals of 100 ms
  EXPECT_EQ(mo.InputFrameRate(), 10u);
  // 2.5 s later: the earlier frames are older than 2000 ms and stop the
  // walk; the two recent ones 200 ms apart give 5.
  clock.nowMs += 2500;
  mo.UpdateIncomingFrameRate();
  clock.nowMs += 200;
  mo.UpdateIncomingFrameRate();
  EXPECT_EQ(mo.InputFrameRate(), 5u);
}

TEST_F(MediaOptTest, SentBitRate) {
  EXPECT_EQ(mo.SentBitRate(), 0.0f);
  const int64_t t0 = clock.nowMs;
  mo.UpdateWithEncodedData(1000, kVideoFrameDelta);
  clock.nowMs += 100;
  mo.UpdateWithEncodedData(1000, kVideoFrameKey);
  EXPECT_FLOAT_EQ(mo.SentBitRate(), 160.0f);  // (1000 + 1000) x 8000 / 100 ms
  clock.nowMs = t0 + 1099;                    // the first frame is out of the window
  EXPECT_NEAR(mo.SentBitRate(), 1000.0f * 8.0f / 999.0f, 1e-4f);
  clock.nowMs = t0 + 1100;  // both out
  EXPECT_EQ(mo.SentBitRate(), 0.0f);
  FrameCount count;
  mo.SentFrameCount(count);
  EXPECT_EQ(count.numKeyFrames, 1u);
  EXPECT_EQ(count.numDeltaFrames, 1u);
}

TEST_F(MediaOptTest, SentBitRateKeepsTheLastSixtyFrames) {
  const int64_t t0 = clock.nowMs;
  for (int i = 0; i < 70; ++i) {
    clock.nowMs = t0 + 10 * i;
    mo.UpdateWithEncodedData(1000, kVideoFrameDelta);
  }
  // Frames t0 + 100 .. t0 + 690 remain: 60 000 bytes over 590 ms.
  EXPECT_NEAR(mo.SentBitRate(), 60000.0f * 8.0f / 590.0f, 1e-2f);
}

TEST_F(MediaOptTest, OverheadOfProtection) {
  FakeProtection protection;
  mo.RegisterProtectionCallback(&protection);
  mo.SetEncodingData(kVideoCodecVP8, 2000, 30, 1000, 640, 480, 1);
  uint8_t lost = 0;
  EXPECT_EQ(mo.SetTargetRates(1000, &lost, 100), 1000u);  // no method: unchanged
  EXPECT_EQ(protection.calls, 0);

  mo.EnableProtectionMethod(true, kProtectionNackFec);
  protection.videoBps = 900000;
  protection.nackBps = 50000;
  protection.fecBps = 50000;
  EXPECT_EQ(mo.SetTargetRates(1000, &lost, 100), 900u);
  EXPECT_EQ(protection.calls, 1);
  protection.nackBps = 2000000;
  protection.fecBps = 2000000;
  EXPECT_EQ(mo.SetTargetRates(1000, &lost, 100), 500u);  // at most half

  mo.EnableProtectionMethod(false, kProtectionNackFec);
  EXPECT_EQ(mo.SetTargetRates(1000, &lost, 100), 1000u);
}

TEST_F(MediaOptTest, ProtectionRequestCarriesTheMethodsFactors) {
  FakeProtection protection;
  mo.RegisterProtectionCallback(&protection);
  mo.SetEncodingData(kVideoCodecVP8, 2000, 30, 900, 704, 576, 1);
  mo.EnableProtectionMethod(true, kProtectionFec);
  // Thirty input frames at 30 frames/s so the sent frame rate is 30.
  Frames(30, 33);
  clock.nowMs += 34;
  mo.UpdateIncomingFrameRate();
  uint8_t lost = 26;  // 10 %
  mo.SetTargetRates(900, &lost, 100);
  ASSERT_EQ(protection.calls, 1);
  EXPECT_GT(protection.lastDelta.fecRate, 0);
  EXPECT_EQ(protection.lastKey.fecRate, 255);
  EXPECT_EQ(protection.lastDelta.maxFecFrames, 1);
  EXPECT_EQ(protection.lastDelta.fecMaskType, kFecMaskRandom);
}

TEST_F(MediaOptTest, SentFrameRateInsideSetTargetRatesIsAtLeastOne) {
  FakeProtection protection;
  mo.RegisterProtectionCallback(&protection);
  mo.SetEncodingData(kVideoCodecVP8, 2000, 30, 300, 352, 288, 1);
  mo.EnableProtectionMethod(true, kProtectionNackFec);
  EXPECT_EQ(mo.SentFrameRate(), 0.0f);  // no input frames
  uint8_t lost = 50;
  protection.videoBps = 300000;
  // With no frames the method still sees a frame rate of 1 (300 kbit per
  // frame), so it asks for FEC; the overhead stays within half the rate.
  const uint32_t target = mo.SetTargetRates(300, &lost, 50);
  ASSERT_EQ(protection.calls, 1);
  EXPECT_GT(protection.lastKey.fecRate, 0);
  EXPECT_GE(target, 150u);
  EXPECT_LE(target, 300u);
  EXPECT_EQ(mo.SetTargetRates(300, nullptr, 50), 300u);  // no loss report: no loss
}

TEST_F(MediaOptTest, QualityModeCallbacks) {
  FakeQm qm;
  mo.RegisterVideoQMCallback(&qm);
  ASSERT_EQ(mo.SetEncodingData(kVideoCodecVP8, 2000, 30, 200, 640, 480, 1), 0);
  ContentMetrics metrics;
  metrics.motionMagnitude = 0.1f;  // high motion, low texture
  metrics.spatialPredErr = metrics.spatialPredErrH = metrics.spatialPredErrV = 0.01f;
  uint8_t lost = 0;
  // Twelve seconds at 30 frames/s with content metrics, rate reports each
  // second: a selection runs after 10 s and lowers the picture size.
  for (int s = 0; s < 12; ++s) {
    for (int f = 0; f < 30; ++f) {
      clock.nowMs += f % 3 == 0 ? 34 : 33;
      mo.UpdateIncomingFrameRate();
      mo.UpdateContentData(&metrics);
      mo.UpdateWithEncodedData(800, kVideoFrameDelta);
    }
    mo.SetTargetRates(100, &lost, 50);
  }
  ASSERT_EQ(qm.settings.size(), 1u);
  EXPECT_LT(qm.settings[0].width, 640u);
  EXPECT_LT(qm.settings[0].height, 480u);

  // A frame without metrics switches selection off.
  mo.UpdateContentData(nullptr);
  for (int s = 0; s < 12; ++s) {
    clock.nowMs += 1000;
    mo.SetTargetRates(50, &lost, 50);
  }
  EXPECT_EQ(qm.settings.size(), 1u);

  // So does a null callback, even with metrics again.
  mo.RegisterVideoQMCallback(nullptr);
  for (int s = 0; s < 12; ++s) {
    clock.nowMs += 1000;
    mo.UpdateContentData(&metrics);
    mo.SetTargetRates(50, &lost, 50);
  }
  EXPECT_EQ(qm.settings.size(), 1u);
}

// ---- closed loop ----

// Deterministic generator (64-bit LCG) for the model encoder's noise.
struct Noise {
  uint64_t state;
  double Uniform() {  // [-1, 1)
    state = state * 6364136223846793005u + 1442695040888963407u;
    return static_cast<double>(state >> 11) / 4503599627370496.0 - 1.0;
  }
};

struct LoopResult {
  std::vector<double> bitsPerSecond;  // sent in each second
  std::vector<std::string> pattern;   // per second: K kept, D dropped
};

// 30 frames/s for `seconds`; the target is cut to `cutKbps` at `cutAtS`.
// The model encoder aims at target / 30 per frame with +-30 % noise, but
// cannot go below 6.5 kbit per frame, and makes a key frame (4 x) every
// 300 frames.
LoopResult RunLoop(FakeClock& clock, MediaOptimization& mo, int seconds, int cutAtS, uint32_t cutKbps) {
  Noise noise{12345};
  LoopResult r;
  uint32_t channel = 300;
  uint32_t target = 300;
  uint8_t lost = 0;
  int frame = 0;
  for (int s = 0; s < seconds; ++s) {
    if (s == cutAtS) channel = cutKbps;
    target = mo.SetTargetRates(channel, &lost, 50);
    double bits = 0;
    std::string pattern;
    for (int f = 0; f < 30; ++f, ++frame) {
      clock.nowMs += f % 3 == 0 ? 34 : 33;
      mo.UpdateIncomingFrameRate();
      if (mo.DropFrame()) {
        pattern += 'D';
        continue;
      }
      pattern += 'K';
      const bool key = frame % 300 == 0;
      double kbits = std::max(static_cast<double>(target) / 30.0, 6.5) * (1.0 + 0.3 * noise.Uniform());
      if (key) kbits *= 4.0;
      const int32_t bytes = static_cast<int32_t>(kbits * 1000.0 / 8.0);
      mo.UpdateWithEncodedData(bytes, key ? kVideoFrameKey : kVideoFrameDelta);
      bits += bytes * 8.0;
    }
    r.bitsPerSecond.push_back(bits);
    r.pattern.push_back(pattern);
  }
  return r;
}

TEST_F(MediaOptTest, ClosedLoopKeepsToTheTargetAndSettlesAfterACut) {
  mo.SetEncodingData(kVideoCodecVP8, 2000, 30, 300, 640, 480, 1);
  mo.EnableFrameDropper(true);
  const LoopResult r = RunLoop(clock, mo, 72, 60, 150);

  // Over the 60 s and over each 10 s of them the sent rate keeps within 10 %
  // of 300 kbit/s.
  double total = 0;
  for (int block = 0; block < 6; ++block) {
    double bits = 0;
    for (int s = 10 * block; s < 10 * block + 10; ++s) bits += r.bitsPerSecond[s];
    EXPECT_NEAR(bits / 10.0 / 1000.0, 300.0, 30.0) << "from second " << 10 * block;
    total += bits;
  }
  EXPECT_NEAR(total / 60.0 / 1000.0, 300.0, 30.0);

  // From two seconds after the cut every second keeps to the new target
  // within 10 % by dropping about one frame in four (the encoder's floor is
  // 195 kbit/s) in a regular pattern: never two drops in a row, 5 to 10
  // drops each second, no run of more than 8 kept frames.
  std::string after;
  for (int s = 62; s < 72; ++s) {
    EXPECT_NEAR(r.bitsPerSecond[s] / 1000.0, 150.0, 15.0) << "second " << s << " " << r.pattern[s];
    const auto drops = std::count(r.pattern[s].begin(), r.pattern[s].end(), 'D');
    EXPECT_GE(drops, 5) << r.pattern[s];
    EXPECT_LE(drops, 10) << r.pattern[s];
    after += r.pattern[s];
  }
  EXPECT_EQ(after.find("DD"), std::string::npos) << after;
  EXPECT_EQ(after.find("KKKKKKKKK"), std::string::npos) << after;
}

TEST_F(MediaOptTest, ClosedLoopWithoutDropperOvershootsAfterTheCut) {
  mo.SetEncodingData(kVideoCodecVP8, 2000, 30, 300, 640, 480, 1);
  mo.EnableFrameDropper(false);
  const LoopResult r = RunLoop(clock, mo, 72, 60, 150);
  double after = 0;
  for (int s = 62; s < 72; ++s) after += r.bitsPerSecond[s];
  EXPECT_GT(after / 10.0 / 1000.0, 180.0);  // the model encoder's floor: 195
}

}  // namespace media_optimization_test
}  // namespace vox
