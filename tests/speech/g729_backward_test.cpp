// Backward-adaptive LPC of the 11.8 kbit/s mode: the log-energy scale, the
// order-30 lag window, the backward filter with its fallbacks, the decoder's
// dominance counts and pitch tracker, and the encoder's forward/backward
// decision with its stationarity measure.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "speech/bandwidth_expansion.h"
#include "speech/g729_backward.h"
#include "speech/g729_decoder.h"
#include "speech/g729_encoder.h"
#include "tests/speech/shared_data.h"

namespace qorhs::speech {
namespace {

struct Encoder {
  std::unique_ptr<uint8_t[]> mem = std::make_unique<uint8_t[]>(G729EncoderSize() + 32);
  alignas(32) uint8_t scratch[G729ScratchBytes];
  G729EncoderState* s;
  explicit Encoder(int32_t codecMode = 4) {
    s = reinterpret_cast<G729EncoderState*>((reinterpret_cast<uintptr_t>(mem.get()) + 31) & ~uintptr_t{31});
    s->scratchStart = nullptr;
    G729AttachScratch(s, scratch);
    EXPECT_EQ(G729EncoderInit(s, codecMode, 0), 0);
  }
};

// Noise through a resonance near 300 Hz: a voiced-like signal that order-30
// prediction models well.
std::vector<int16_t> Resonant(int32_t n) {
  std::vector<int16_t> x(static_cast<size_t>(n));
  uint32_t seed = 12345;
  double y1 = 0, y2 = 0;
  for (int32_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    const double e = (static_cast<double>((seed >> 16) & 0x7FFF) / 32768.0 - 0.5) * 200;
    const double y = 1.8 * y1 - 0.9 * y2 + e;
    y2 = y1;
    y1 = y;
    x[static_cast<size_t>(i)] = static_cast<int16_t>(std::lround(y));
  }
  return x;
}

// A recursive memory whose lags 0 and 2 are equal: the second reflection
// coefficient is about -1 and the recursion is unstable.
BackwardLpcMemory UnstableMemory() {
  BackwardLpcMemory memory{};
  memory.lag[0] = 1 << 28;
  memory.lag[2] = 1 << 28;
  return memory;
}

TEST(G729Backward, EnergyDbWorkedValues) {
  struct Case {
    std::vector<int16_t> x;
    int16_t expected;
  };
  const std::vector<int16_t> loud(80, 32767);
  const Case cases[] = {
      {std::vector<int16_t>(80, 0), 1},
      {{3, 2, 1, 1}, 1},        // 15: below the table
      {{4}, 3083},              // 16
      {{4, 4}, 3700},           // 32
      {{4, 4, 1}, 3083},        // 33: one halving
      {{8}, 3700},              // 64
      {loud, 617 * 25 + 3054},  // capped at 2^30 - 1, 25 halvings down to 31
  };
  for (const Case& c : cases) {
    EXPECT_EQ(G729EnergyDb(c.x.data(), static_cast<int32_t>(c.x.size())), c.expected) << c.x.size();
  }
}

// The windowed value by the split product of the table's high and low parts.
int32_t Windowed(int32_t r, int32_t hi, int32_t lo) {
  const int64_t rh = r >> 16, rl = (r >> 1) & 0x7FFF;
  return static_cast<int32_t>(2 * (rh * hi + ((rh * lo) >> 15) + ((rl * hi) >> 15)));
}

TEST(G729Backward, LagWindow30MatchesTableAndNormalises) {
  const std::vector<int> table = testing::LoadSharedTable("LagWindowOrder30");
  ASSERT_EQ(table.size(), 90u);
  // r[0] = -1: the sum with 1 is 0, so nothing is shifted; each lag is
  // windowed and increased by 1.
  int32_t r[31];
  int32_t out[31];
  r[0] = -1;
  for (int32_t k = 1; k <= 30; ++k) r[k] = (k % 2 ? 1 : -1) * (1 << 24) * k;
  int32_t raw[31];
  std::memcpy(raw, r, sizeof(r));
  G729LagWindow30(r, out);
  EXPECT_EQ(out[0], 0);
  for (int32_t k = 1; k <= 30; ++k) {
    const size_t row = static_cast<size_t>(3 * (k - 1));
    const int32_t w = Windowed(raw[k], table[row + 1], table[row + 2]);
    EXPECT_EQ(r[k], w) << k;
    EXPECT_EQ(out[k], w + 1) << k;
  }
  EXPECT_LT(std::abs(r[30]), std::abs(raw[30]));

  // r[0] + 1 = 2^20 needs ten shifts to reach 2^30; lags of 0 become 1 << 10.
  r[0] = (1 << 20) - 1;
  for (int32_t k = 1; k <= 30; ++k) r[k] = 0;
  G729LagWindow30(r, out);
  EXPECT_EQ(out[0], 1 << 30);
  for (int32_t k = 1; k <= 30; ++k) EXPECT_EQ(out[k], 1 << 10) << k;

  // A negative sum normalises down to -2^30.
  r[0] = -(1 << 16) - 2;
  G729LagWindow30(r, out);
  EXPECT_EQ(out[0], -65537 * (1 << 14));
}

TEST(G729Backward, UnstableRecursionReusesLastStableFilter) {
  BackwardLpcMemory memory = UnstableMemory();
  const std::vector<int16_t> silence(145, 0);
  int16_t lastStable[31] = {4096, -3000, 1200};
  int16_t reflection[2] = {111, 222};
  int16_t lastUnsaturated[31] = {4096};
  int16_t out[31];
  G729BackwardFilter(silence.data(), &memory, lastStable, reflection, lastUnsaturated, out);
  int16_t expected[31];
  BandwidthExpansion(lastStable, 32113, expected, 31, 15);
  EXPECT_EQ(std::vector<int16_t>(out, out + 31), std::vector<int16_t>(expected, expected + 31));
  EXPECT_EQ(std::vector<int16_t>(lastUnsaturated, lastUnsaturated + 31), std::vector<int16_t>(lastStable, lastStable + 31));
  EXPECT_EQ(reflection[0], 111);
  EXPECT_EQ(reflection[1], 222);
  EXPECT_NE(out[1], lastStable[1]);  // expansion by 0.98 took place
}

TEST(G729Backward, SaturatedFilterReusesLastUnsaturated) {
  BackwardLpcMemory memory = UnstableMemory();
  const std::vector<int16_t> silence(145, 0);
  int16_t lastStable[31] = {4096, 32767, -100};
  int16_t reflection[2] = {};
  int16_t lastUnsaturated[31] = {4096, -2500, 900};
  int16_t out[31];
  G729BackwardFilter(silence.data(), &memory, lastStable, reflection, lastUnsaturated, out);
  int16_t expected[31];
  BandwidthExpansion(lastUnsaturated, 32113, expected, 31, 15);
  EXPECT_EQ(std::vector<int16_t>(out, out + 31), std::vector<int16_t>(expected, expected + 31));
  EXPECT_EQ(lastUnsaturated[1], -2500);
}

TEST(G729Backward, VoicedHistoryGivesStableFilterAndRecordsIt) {
  BackwardLpcMemory memory{};
  int16_t lastStable[31] = {4096};
  int16_t reflection[2] = {};
  int16_t lastUnsaturated[31] = {4096};
  int16_t out[31];
  const std::vector<int16_t> signal = Resonant(145 + 3 * 80);
  for (int32_t frame = 0; frame < 4; ++frame) {
    G729BackwardFilter(signal.data() + 80 * frame, &memory, lastStable, reflection, lastUnsaturated, out);
  }
  EXPECT_EQ(lastStable[0], 4096);
  EXPECT_NE(lastStable[1], 0);
  EXPECT_NE(reflection[0], 0);
  EXPECT_EQ(std::vector<int16_t>(lastStable, lastStable + 31),
            std::vector<int16_t>(lastUnsaturated, lastUnsaturated + 31));
  int16_t expected[31];
  BandwidthExpansion(lastStable, 32113, expected, 31, 15);
  EXPECT_EQ(std::vector<int16_t>(out, out + 31), std::vector<int16_t>(expected, expected + 31));
}

TEST(G729Backward, DominanceCounts) {
  int16_t bwd = 0, fwd = 0, dominant = 0;
  for (int i = 0; i < 9; ++i) {
    G729UpdateLpcModeStatistics(&bwd, &fwd, &dominant, 1);
    EXPECT_EQ(dominant, 0) << i;  // fewer than 10 counted
  }
  G729UpdateLpcModeStatistics(&bwd, &fwd, &dominant, 0);
  EXPECT_EQ(bwd, 9);
  EXPECT_EQ(fwd, 1);
  EXPECT_EQ(dominant, 1);  // sum 10, 9 > 4
  G729UpdateLpcModeStatistics(&bwd, &fwd, &dominant, 0);
  EXPECT_EQ(dominant, 1);  // 9 > 8
  G729UpdateLpcModeStatistics(&bwd, &fwd, &dominant, 0);
  EXPECT_EQ(dominant, 0);  // 9 > 12 fails
  EXPECT_EQ(fwd, 3);
  // Halving at 100.
  bwd = 90;
  fwd = 9;
  G729UpdateLpcModeStatistics(&bwd, &fwd, &dominant, 1);
  EXPECT_EQ(bwd, 45);
  EXPECT_EQ(fwd, 4);
  EXPECT_EQ(dominant, 1);
  bwd = 60;
  fwd = 39;
  G729UpdateLpcModeStatistics(&bwd, &fwd, &dominant, 0);
  EXPECT_EQ(bwd, 30);
  EXPECT_EQ(fwd, 20);
  EXPECT_EQ(dominant, 0);
}

TEST(G729Backward, PitchTrackerReplacesMultiplesWhileStable) {
  int16_t tracked = 30, stability = 0, stableLag = 0, stableFraction = 0;
  auto track = [&](int16_t lag, int16_t fraction) {
    G729TrackPitchLag(&lag, &fraction, &tracked, &stability, &stableLag, &stableFraction);
    return std::pair<int16_t, int16_t>(lag, fraction);
  };
  // A jump from 30 with no stability yet is a real change.
  EXPECT_EQ(track(50, 1), std::make_pair(int16_t{50}, int16_t{1}));
  EXPECT_EQ(stability, 0);
  EXPECT_EQ(stableLag, 50);
  for (int i = 0; i < 9; ++i) track(static_cast<int16_t>(50 + (i % 3)), 0);
  EXPECT_EQ(stability, 7);  // capped
  EXPECT_EQ(stableLag, 52);
  // About twice the tracked lag (52): replaced by the last stable lag.
  EXPECT_EQ(track(105, -1), std::make_pair(int16_t{52}, int16_t{0}));
  EXPECT_EQ(stability, 6);
  EXPECT_EQ(tracked, 52);
  // About half of it: replaced too.
  EXPECT_EQ(track(27, 1), std::make_pair(int16_t{52}, int16_t{0}));
  EXPECT_EQ(stability, 5);
  // A real change of pitch starts over.
  EXPECT_EQ(track(80, 2), std::make_pair(int16_t{80}, int16_t{2}));
  EXPECT_EQ(stability, 0);
  EXPECT_EQ(stableLag, 80);
  EXPECT_EQ(tracked, 80);
  // A multiple with no stability left stands, and the count stays at 0.
  EXPECT_EQ(track(40, 0), std::make_pair(int16_t{40}, int16_t{0}));
  EXPECT_EQ(stability, 0);
}

TEST(G729Backward, StationarityGainRules) {
  struct Case {
    int16_t g;
    int32_t gb;
    int32_t gf;
    int16_t expected;
  };
  const Case cases[] = {
      {10000, 2000, 1100, 13200},  // +900 beats 819: +3200
      {10000, 3000, 1000, 13200},  // above 955 still adds 3200 (t[0] only subtracts)
      {10000, 1500, 1000, 11600},  // +500 beats 410: +1600
      {10000, 1001, 1000, 10400},  // beats 0: +400
      {10000, 1000, 1000, 10000},
      {20000, 2000, 1100, 20000},  // G of 13000 or more: nothing added
      {20000, 0, 1000, 13600},     // 1000 below: -6400
      {20000, 100, 1000, 16800},   // 900 below: -3200
      {20000, 700, 1000, 19600},   // 300 below: -400
      {20000, 999, 1000, 20000},   // 1 below: within 205
      {1000, 0, 5000, 0},          // floor
      {31900, 3000, 3000, 31900},
  };
  for (const Case& c : cases) {
    int16_t run = 0, value = 0, g = c.g;
    G729UpdateLpcModeThreshold(&run, &value, 0, &g, c.gb, c.gf, 0);
    EXPECT_EQ(g, c.expected) << c.g << " " << c.gb << " " << c.gf;
  }
}

TEST(G729Backward, StationarityRunRules) {
  int16_t run = 0, value = 0, g = 20000;
  for (int i = 1; i <= 19; ++i) G729UpdateLpcModeThreshold(&run, &value, 1, &g, 500, 500, 1);
  EXPECT_EQ(g, 20000);
  G729UpdateLpcModeThreshold(&run, &value, 1, &g, 500, 500, 1);
  EXPECT_EQ(g, 22500);  // the twentieth frame
  G729UpdateLpcModeThreshold(&run, &value, 1, &g, 500, 500, 1);
  EXPECT_EQ(g, 23000);  // each further one
  for (int i = 0; i < 30; ++i) G729UpdateLpcModeThreshold(&run, &value, 1, &g, 500, 500, 1);
  EXPECT_EQ(g, 32000);  // limited
  // Leaving a long run costs nothing.
  G729UpdateLpcModeThreshold(&run, &value, 0, &g, 500, 500, 1);
  EXPECT_EQ(g, 32000);
  EXPECT_EQ(run, 0);
  EXPECT_EQ(value, 0);
  // Leaving a run of 5 costs 5000 - 5 x 250.
  g = 20000;
  for (int i = 0; i < 5; ++i) G729UpdateLpcModeThreshold(&run, &value, 1, &g, 500, 500, i == 0 ? 0 : 1);
  EXPECT_EQ(value, 1250);
  G729UpdateLpcModeThreshold(&run, &value, 0, &g, 500, 500, 1);
  EXPECT_EQ(g, 16250);
  // A forward frame after a forward frame costs nothing.
  G729UpdateLpcModeThreshold(&run, &value, 0, &g, 500, 500, 0);
  EXPECT_EQ(g, 16250);
}

TEST(G729Backward, EncoderStartsWithDecisionDefaults) {
  Encoder enc(4);
  EXPECT_EQ(enc.s->globalStationarity, 10000);
  EXPECT_EQ(enc.s->filterInterpolationWeight, 4506);
  EXPECT_EQ(enc.s->previousFilter[0], 4096);
  EXPECT_EQ(enc.s->lastStableBackwardFilter[0], 4096);
  EXPECT_EQ(enc.s->lastUnsaturatedBackwardFilter[0], 4096);
  EXPECT_EQ(enc.s->previousFilter[1], 0);
}

// A frame of a steady voiced tone with its own backward filter, and a forward
// filter that predicts nothing.
struct DecisionFrame {
  std::vector<int16_t> signal = Resonant(145 + 3 * 80 + 80);
  int16_t aq[22] = {4096};
  int16_t b[62] = {};
  int16_t lsp[10] = {30000, 26000, 21000, 15000, 8000, 0, -8000, -15000, -21000, -26000};
  DecisionFrame() {
    aq[11] = 4096;
    BackwardLpcMemory memory{};
    int16_t stable[31] = {4096}, reflection[2] = {}, unsaturated[31] = {4096};
    for (int32_t frame = 0; frame < 4; ++frame) {
      G729BackwardFilter(signal.data() + 80 * frame, &memory, stable, reflection, unsaturated, b + 31);
    }
  }
  const int16_t* speech() const { return signal.data() + 3 * 80 + 145; }
};

TEST(G729Backward, QuietFrameIsForwardAndCapsStationarity) {
  Encoder enc;
  DecisionFrame f;
  std::vector<int16_t> quiet(110, 0);
  quiet[50] = 20;
  enc.s->globalStationarity = 25000;
  enc.s->filterInterpolationWeight = 0;
  int16_t mode = 7;
  ASSERT_EQ(G729SelectLpcMode(quiet.data() + 30, f.aq, f.b, &mode, f.lsp, f.lsp, enc.s), 0);
  EXPECT_EQ(mode, 0);
  EXPECT_EQ(enc.s->globalStationarity, 13000);
  EXPECT_EQ(enc.s->backwardDecisions + enc.s->forwardDecisions, 0);  // not counted
  EXPECT_EQ(enc.s->filterInterpolationWeight, 4506);
}

TEST(G729Backward, LowStationarityForcesForwardAndRaisesIt) {
  Encoder enc;
  DecisionFrame f;
  enc.s->filterInterpolationWeight = 0;
  int16_t mode = 7;
  ASSERT_EQ(G729SelectLpcMode(f.speech(), f.aq, f.b, &mode, f.lsp, f.lsp, enc.s), 0);
  EXPECT_EQ(mode, 0);
  // The backward gain beats a forward gain of 0 by far more than 955.
  EXPECT_EQ(enc.s->globalStationarity, 13200);
  EXPECT_EQ(enc.s->forwardDecisions, 1);
}

TEST(G729Backward, VoicedStationaryFrameGoesBackward) {
  Encoder enc;
  DecisionFrame f;
  enc.s->globalStationarity = 20000;
  enc.s->filterInterpolationWeight = 410;  // the frame's own filter alone
  int16_t frameFilter[31];
  std::memcpy(frameFilter, f.b + 31, sizeof(frameFilter));
  int16_t mode = 7;
  ASSERT_EQ(G729SelectLpcMode(f.speech(), f.aq, f.b, &mode, f.lsp, f.lsp, enc.s), 0);
  EXPECT_EQ(mode, 1);
  EXPECT_EQ(enc.s->backwardDecisions, 1);
  EXPECT_EQ(enc.s->backwardRun, 1);
  EXPECT_EQ(enc.s->filterInterpolationWeight, 0);
  EXPECT_EQ(std::vector<int16_t>(f.b + 31, f.b + 62), std::vector<int16_t>(frameFilter, frameFilter + 31));
  // Subframe 1 averages the frame's filter with the previous one.
  EXPECT_EQ(f.b[0], 4096);
  EXPECT_EQ(f.b[1], static_cast<int16_t>((frameFilter[1] >> 1) + 0));
}

TEST(G729Backward, FirstBackwardFrameUsesThePreviousFilter) {
  Encoder enc;
  DecisionFrame f;
  enc.s->globalStationarity = 20000;
  int16_t mode = 7;
  // Weight 4506 - 410 = 4096: both subframes' filters are the previous one,
  // which predicts nothing, so the frame stays forward.
  ASSERT_EQ(G729SelectLpcMode(f.speech(), f.aq, f.b, &mode, f.lsp, f.lsp, enc.s), 0);
  EXPECT_EQ(mode, 0);
  for (int32_t i = 0; i < 62; ++i) EXPECT_EQ(f.b[i], i % 31 == 0 ? 4096 : 0) << i;
  EXPECT_EQ(enc.s->filterInterpolationWeight, 4506);
}

TEST(G729Backward, StationarySignalKeepsBackwardMode) {
  // The forward filter is the signal's own resonance and the backward one a
  // weak first-order predictor: the gains alone choose forward. At full
  // stationarity, with steady LSPs after a backward frame, the mode stays
  // backward; moving LSPs lose that privilege.
  for (const bool moved : {false, true}) {
    Encoder enc;
    DecisionFrame f;
    const int16_t tone[3] = {4096, -7373, 3686};  // the resonance itself: 1 - 1.8 z^-1 + 0.9 z^-2
    std::memset(f.aq, 0, sizeof(f.aq));
    std::memcpy(f.aq, tone, sizeof(tone));
    std::memcpy(f.aq + 11, tone, sizeof(tone));
    std::memset(f.b, 0, sizeof(f.b));
    f.b[31] = 4096;
    f.b[32] = -2048;
    enc.s->globalStationarity = 32000;
    enc.s->filterInterpolationWeight = 0;
    enc.s->previousLpcMode = 1;
    enc.s->backwardRun = 25;
    int16_t lspNew[10];
    for (int i = 0; i < 10; ++i) lspNew[i] = static_cast<int16_t>(f.lsp[i] - (moved ? 2000 : 100));
    int16_t mode = 7;
    ASSERT_EQ(G729SelectLpcMode(f.speech(), f.aq, f.b, &mode, lspNew, f.lsp, enc.s), 0);
    EXPECT_EQ(mode, moved ? 0 : 1) << moved;
  }
}

TEST(G729Backward, NullArgumentsAreRefused) {
  Encoder enc;
  DecisionFrame f;
  int16_t mode = 7;
  EXPECT_EQ(G729SelectLpcMode(nullptr, f.aq, f.b, &mode, f.lsp, f.lsp, enc.s), G729StatusNull);
  EXPECT_EQ(G729SelectLpcMode(f.speech(), f.aq, f.b, &mode, f.lsp, f.lsp, nullptr), G729StatusNull);
  EXPECT_EQ(mode, 7);
}

}  // namespace
}  // namespace qorhs::speech
