// Voice activity detection on files made by outside programs: silence and
// low-level noise from sox, speech from espeak-ng, at 8 and 16 kHz, in all
// modes.
#include <gtest/gtest.h>

#include "testing/needs.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/coding/signal/vad.h"
#include "engine/coding/coding_test_util.h"

namespace {

using namespace coding_test;

struct Result {
  int frames = 0, active = 0;
  int loud_frames = 0, loud_active = 0;  // frames whose level is speech-like
};

Result RunVad(const std::vector<int16_t>& pcm, int rate, int mode, int skip_frames) {
  VadInstT* vad = nullptr;
  EXPECT_EQ(VoxVad_Create(&vad), 0);
  EXPECT_EQ(VoxVad_Init(vad), 0);
  EXPECT_EQ(VoxVad_SetMode(vad, mode), 0);
  const int len = rate / 100;
  Result r;
  for (int f = 0; (f + 1) * len <= static_cast<int>(pcm.size()); ++f) {
    const int d = VoxVad_Process(vad, rate, pcm.data() + f * len, len);
    EXPECT_GE(d, 0);
    if (f < skip_frames) continue;
    double e = 0;
    for (int i = 0; i < len; ++i) e += static_cast<double>(pcm[f * len + i]) * pcm[f * len + i];
    const double db = 10 * std::log10(e / len + 1e-9) - 90.3;  // dBFS
    ++r.frames;
    r.active += d;
    if (db > -35) {
      ++r.loud_frames;
      r.loud_active += d;
    }
  }
  VoxVad_Free(vad);
  return r;
}

class VadFiles : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    QORHS_NEED_PROGRAMS("sox", "espeak-ng");
  }
  std::vector<int16_t> Make(const std::string& sox_effects_or_text, bool speech) {
    const int rate = GetParam();
    const std::string raw = dir_.File("x.raw");
    const std::string fmt = " -r " + std::to_string(rate) + " -c 1 -e signed -b 16 -L " + raw;
    if (speech) {
      const std::string wav = dir_.File("s.wav");
      EXPECT_TRUE(RunBounded("espeak-ng -w " + wav + " \"" + sox_effects_or_text + "\""));
      EXPECT_TRUE(RunBounded("sox " + wav + fmt));
    } else {
      // sox dithers by default; -D keeps digital silence silent.
      const std::string dither = sox_effects_or_text.rfind("dither", 0) == 0 ? "" : " -D";
      const std::string effects =
          dither.empty() ? sox_effects_or_text.substr(sizeof("dither ") - 1) : sox_effects_or_text;
      EXPECT_TRUE(RunBounded("sox" + dither + " -n" + fmt + " " + effects));
    }
    return ReadPcm(raw);
  }
  TempDir dir_;
};

TEST_P(VadFiles, SilenceNoiseAndSpeech) {
  const int rate = GetParam();
  const std::vector<int16_t> silence = Make("trim 0 3", false);
  const std::vector<int16_t> white = Make("synth 4 whitenoise vol 0.003", false);
  const std::vector<int16_t> pink = Make("synth 4 pinknoise vol 0.003", false);
  // Silence as sox writes it by default: +-1 LSB of dither noise.
  const std::vector<int16_t> dithered = Make("dither trim 0 4", false);
  const std::vector<int16_t> speech =
      Make("Please hold the line. Your call is important to us, and an agent will answer shortly.", true);
  ASSERT_GT(silence.size(), 0u);
  ASSERT_GT(speech.size(), static_cast<size_t>(rate));
  for (int mode = 0; mode <= 3; ++mode) {
    SCOPED_TRACE(testing::Message() << rate << " Hz, mode " << mode);
    const Result s = RunVad(silence, rate, mode, 0);
    EXPECT_EQ(s.active, 0);
    // Steady noise: after one second of learning, at most 5% of frames active.
    for (const auto* noise : {&white, &pink, &dithered}) {
      const Result n = RunVad(*noise, rate, mode, 100);
      EXPECT_LE(n.active, n.frames / 20) << (noise == &white ? "white" : (noise == &pink ? "pink" : "dither"));
    }
    // Speech: nearly every frame at speech level is active.
    const Result sp = RunVad(speech, rate, mode, 0);
    ASSERT_GT(sp.loud_frames, 50);
    EXPECT_GE(sp.loud_active, sp.loud_frames * 9 / 10);
    printf("%d Hz mode %d: speech-level frames active %d/%d, all frames active %d/%d\n", rate, mode,
           sp.loud_active, sp.loud_frames, sp.active, sp.frames);
  }
}

INSTANTIATE_TEST_SUITE_P(Rates, VadFiles, ::testing::Values(8000, 16000));

}  // namespace
