// Voice activity detector: argument checks, rate paths, hang-over, and the
// decisions on silence, steady noise and a speech-like signal in each mode.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/coding/signal/vad.h"

namespace {

struct Vad {
  VadInstT* v = nullptr;
  Vad() {
    EXPECT_EQ(VoxVad_Create(&v), 0);
    EXPECT_EQ(VoxVad_Init(v), 0);
  }
  ~Vad() { VoxVad_Free(v); }
};

std::vector<int16_t> WhiteNoise(int n, double rms, uint32_t seed) {
  std::vector<int16_t> x(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    x[i] = static_cast<int16_t>(std::lround((static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * 3.4641 * rms));
  }
  return x;
}

// Voiced "syllables": a 140 Hz pulse-like harmonic series with two formant
// peaks, 250 ms on and 150 ms off, over a quiet noise floor.
std::vector<int16_t> SpeechLike(int rate, int n, std::vector<bool>* active) {
  std::vector<int16_t> x = WhiteNoise(n, 30, 99);
  active->assign(static_cast<size_t>(n), false);
  for (int i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    const double cycle = std::fmod(t, 0.4);
    if (cycle >= 0.25) continue;
    (*active)[i] = true;
    const double envelope = std::sin(M_PI * cycle / 0.25);
    const double f0 = 140 * (1 + 0.1 * std::sin(2 * M_PI * 3 * t));
    double v = 0;
    for (int h = 1; h * f0 < 3800; ++h) {
      const double f = h * f0;
      const double formants = 1.0 / (1 + std::pow((f - 600) / 200, 2)) + 0.5 / (1 + std::pow((f - 1700) / 300, 2));
      v += (0.15 + formants) * std::sin(2 * M_PI * f * t) / h;
    }
    x[i] = static_cast<int16_t>(std::lround(x[i] + 6000 * envelope * v));
  }
  return x;
}

TEST(Vad, ArgumentChecks) {
  VadInstT* v = nullptr;
  EXPECT_EQ(VoxVad_Create(nullptr), -1);
  ASSERT_EQ(VoxVad_Create(&v), 0);
  int16_t frame[480] = {0};
  EXPECT_EQ(VoxVad_Process(v, 8000, frame, 80), -1);  // created, not initialised
  EXPECT_EQ(VoxVad_SetMode(v, 1), -1);
  ASSERT_EQ(VoxVad_Init(v), 0);
  EXPECT_EQ(VoxVad_SetMode(v, 4), -1);
  EXPECT_EQ(v->localThresholds[0], 24);  // mode 0 kept
  EXPECT_EQ(VoxVad_SetMode(v, 3), 0);
  EXPECT_EQ(v->globalThresholds[0], 1100);
  EXPECT_EQ(VoxVad_Process(v, 16000, frame, 240), -1);  // 15 ms
  EXPECT_EQ(VoxVad_Process(v, 8000, nullptr, 80), -1);
  EXPECT_EQ(VoxVad_Process(v, 44100, frame, 441), -1);
  for (int len : {80, 160, 240}) EXPECT_EQ(VoxVad_Process(v, 8000, frame, len), 0);
  EXPECT_EQ(VoxVad_ValidRateAndFrameLength(48000, 1440), 0);
  EXPECT_EQ(VoxVad_ValidRateAndFrameLength(32000, 320), 0);
  EXPECT_EQ(VoxVad_ValidRateAndFrameLength(32000, 321), -1);
  EXPECT_EQ(VoxVad_Free(nullptr), -1);
  EXPECT_EQ(VoxVad_Init(nullptr), -1);
  VoxVad_Free(v);
}

TEST(Vad, SilenceLeavesTheModelsAlone) {
  Vad vad;
  VadInstT before;
  std::memcpy(&before, vad.v, sizeof(VadInstT));
  std::vector<int16_t> zeros(160, 0);
  EXPECT_EQ(VoxVad_Process(vad.v, 8000, zeros.data(), 160), 0);
  EXPECT_EQ(vad.v->frameCount, 0);
  EXPECT_EQ(std::memcmp(vad.v->noiseMeans, before.noiseMeans, sizeof(before.noiseMeans)), 0);
  EXPECT_EQ(std::memcmp(vad.v->speechMeans, before.speechMeans, sizeof(before.speechMeans)), 0);
  EXPECT_EQ(std::memcmp(vad.v->minimumValues, before.minimumValues, sizeof(before.minimumValues)), 0);
}

TEST(Vad, HangOverAfterSpeech) {
  Vad vad;
  std::vector<bool> active;
  const std::vector<int16_t> speech = SpeechLike(8000, 8000, &active);
  std::vector<int16_t> zeros(80, 0);
  // One loud voiced frame, then silence: eight frames of hang-over (mode 0, 10 ms).
  int first = -1;
  for (int f = 0; f < 100 && first < 0; ++f) {
    if (VoxVad_Process(vad.v, 8000, speech.data() + 80 * f, 80) == 1 && vad.v->decision == 1) first = f;
  }
  ASSERT_GE(first, 0);
  EXPECT_EQ(vad.v->hangoverLeft, 8);
  // Clear the band filters' memories so that the zeros reach the decision as
  // zero energy (otherwise their ringing is measured for a frame or two).
  std::memset(vad.v->splitUpperStates, 0, sizeof(vad.v->splitUpperStates));
  std::memset(vad.v->splitLowerStates, 0, sizeof(vad.v->splitLowerStates));
  std::memset(vad.v->highPassState, 0, sizeof(vad.v->highPassState));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(VoxVad_Process(vad.v, 8000, zeros.data(), 80), 1) << i;
  EXPECT_EQ(VoxVad_Process(vad.v, 8000, zeros.data(), 80), 0);

  // Seven or more consecutive speech frames give the long hang-over (14).
  Vad vad2;
  int run = 0;
  for (int f = 0; f < 100 && run < 7; ++f) {
    VoxVad_Process(vad2.v, 8000, speech.data() + 80 * f, 80);
    run = vad2.v->decision == 1 ? run + 1 : 0;
  }
  ASSERT_EQ(run, 7);
  EXPECT_EQ(vad2.v->hangoverLeft, 14);
}

TEST(Vad, FortyEightKilohertzConvertsEveryBlock) {
  // 30 ms at 48 kHz runs three 10 ms conversions and one 240-sample decision;
  // it must leave the same state as three separate 10 ms conversions.
  Vad a;
  std::vector<bool> active;
  const std::vector<int16_t> x = SpeechLike(48000, 1440, &active);
  EXPECT_GE(VoxVad_Process(a.v, 48000, x.data(), 1440), 0);
  VoxSpl_State48khzTo8khz st{};
  int32_t tmp[kVoxSplTmp48To8];
  int16_t out[80];
  for (int b = 0; b < 3; ++b) VoxSpl_Resample48khzTo8khz(x.data() + 480 * b, out, &st, tmp);
  EXPECT_EQ(std::memcmp(&st, &a.v->resampleState48To8, sizeof(st)), 0);
  EXPECT_GT(a.v->frameCount, 0);
}

struct Rates {
  int rate;
  int frame_ms;
};

// Fraction of frames judged active.
double ActiveShare(int mode, const Rates& r, const std::vector<int16_t>& x, int from_frame,
                   const std::vector<bool>* truth, bool want_active) {
  Vad vad;
  EXPECT_EQ(VoxVad_SetMode(vad.v, mode), 0);
  const int len = r.rate / 1000 * r.frame_ms;
  int count = 0, hits = 0;
  for (int f = 0; (f + 1) * len <= static_cast<int>(x.size()); ++f) {
    const int d = VoxVad_Process(vad.v, r.rate, x.data() + f * len, len);
    EXPECT_GE(d, 0);
    if (f < from_frame) continue;
    if (truth != nullptr) {
      // Judge only frames wholly inside or wholly outside a syllable.
      const bool first = (*truth)[static_cast<size_t>(f * len)];
      const bool last = (*truth)[static_cast<size_t>((f + 1) * len - 1)];
      if (first != last || first != want_active) continue;
    }
    ++count;
    hits += d;
  }
  return count > 0 ? static_cast<double>(hits) / count : -1;
}

TEST(Vad, DecisionsOnSilenceNoiseAndSpeechInEveryMode) {
  const Rates rates[] = {{8000, 10}, {16000, 20}, {32000, 30}, {48000, 10}};
  for (const Rates& r : rates) {
    const int n = r.rate * 4;  // 4 s
    const std::vector<int16_t> silence(static_cast<size_t>(n), 0);
    // Background noise at 50 dB below full scale (louder steady noise lies
    // above the ceiling of the detector's noise model and counts as speech).
    const std::vector<int16_t> noise = WhiteNoise(n, 100, 7);
    std::vector<bool> truth;
    const std::vector<int16_t> speech = SpeechLike(r.rate, n, &truth);
    const int settle = 1000 / r.frame_ms;  // one second to learn the noise
    double pause_by_mode[4] = {0, 0, 0, 0};
    for (int mode = 0; mode <= 3; ++mode) {
      SCOPED_TRACE(testing::Message() << r.rate << " Hz, " << r.frame_ms << " ms, mode " << mode);
      EXPECT_EQ(ActiveShare(mode, r, silence, 0, nullptr, false), 0.0);
      const double noise_share = ActiveShare(mode, r, noise, settle, nullptr, false);
      const double speech_share = ActiveShare(mode, r, speech, 0, &truth, true);
      const double pause_share = ActiveShare(mode, r, speech, 0, &truth, false);
      EXPECT_GE(speech_share, 0.9);
      EXPECT_LE(noise_share, 0.05);
      pause_by_mode[mode] = pause_share;
    }
    // The aggressive modes end speech sooner (shorter hang-over, higher thresholds).
    EXPECT_LT(pause_by_mode[2], pause_by_mode[0]);
    EXPECT_LT(pause_by_mode[3], pause_by_mode[0]);
  }
}

}  // namespace
