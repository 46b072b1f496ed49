// iSAC analysis and parameter coding per 30 ms frame: the pitch analysis of
// the 0-4 kHz half-band, the masking (LPC) analysis of both half-bands, and
// the coding then decoding of the pitch, LPC and spectrum parameters. One
// iteration is one frame.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "engine/coding/isac/entropy_coding.h"
#include "engine/coding/isac/lpc_coding.h"
#include "engine/coding/isac/lpc_masking.h"
#include "engine/coding/isac/pitch_estimator.h"

namespace {

constexpr int kFrames = 16;

// A voiced half-band signal: harmonics of a slowly moving fundamental plus noise.
std::vector<double> Voiced() {
  std::mt19937 g(4);
  std::normal_distribution<double> noise(0.0, 200.0);
  // The 24 extra samples are room for lookahead: the last frame starts at 3600 and still has 264
  // samples ahead of it in the 3864.
  std::vector<double> v(static_cast<size_t>(kFrames) * 240 + 24);
  double phase = 0.0;
  for (size_t k = 0; k < v.size(); ++k) {
    // Adding up the phase lets the pitch glide without jumps. The period stays between 50 and 70
    // samples, which is 160 down to about 114 Hz at 8 kHz.
    phase += 2.0 * M_PI / (60.0 + 10.0 * std::sin(static_cast<double>(k) / 900.0));
    double x = 0.0;
    for (int h = 1; h <= 8; ++h) x += 3000.0 / h * std::sin(h * phase);
    v[k] = x + noise(g);
  }
  return v;
}

void BM_IsacPitchAnalysis(benchmark::State& st) {
  const std::vector<double> signal = Voiced();
  auto state = std::make_unique<IsacPitchAnalysisState>();
  // Set up once, outside the loop, so the state runs on from frame to frame as it would in a call.
  VoxIsac_InitPitchAnalysis(state.get());
  double out[kIsacPitchFrameWithLookahead], lags[4], gains[4];
  int f = 0;
  for (auto _ : st) {
    VoxIsac_EstimatePitch(signal.data() + 240 * f, out, state.get(), lags, gains);
    benchmark::DoNotOptimize(out);
    // After frame 15 the signal starts again at frame 0, which puts a jump in the input once every
    // 16 iterations.
    f = (f + 1) % kFrames;
  }
}
BENCHMARK(BM_IsacPitchAnalysis);

void BM_IsacMaskingAnalysis(benchmark::State& st) {
  const std::vector<double> signal = Voiced();
  auto state = std::make_unique<IsacMaskingState>();
  VoxIsac_InitMasking(state.get());
  const int16_t pitch[4] = {1200, 1300, 1250, 1100};
  double lo[78], hi[42];
  int f = 0;
  for (auto _ : st) {
    // The same signal serves as both half-bands; the aim is the cost of the analysis, not a
    // realistic upper band.
    VoxIsac_LpcAnalysisLb(signal.data() + 240 * f, signal.data() + 240 * f, state.get(), 20.0, pitch, lo, hi);
    benchmark::DoNotOptimize(lo);
    f = (f + 1) % kFrames;
  }
}
BENCHMARK(BM_IsacMaskingAnalysis);

void BM_IsacParameterCoding(benchmark::State& st) {
  std::mt19937 g(6);
  std::normal_distribution<double> n(0.0, 300.0);
  int16_t re[240], im[240];
  // Noise whose spread falls with frequency: 300 at k = 0, 150 at k = 40 and about 43 at k = 239.
  for (int k = 0; k < 240; ++k) {
    re[k] = static_cast<int16_t>(n(g) / (1.0 + k / 40.0));
    im[k] = static_cast<int16_t>(n(g) / (1.0 + k / 40.0));
  }
  IsacSavedFrameData saved;
  std::memset(&saved, 0, sizeof(saved));
  const std::vector<double> signal = Voiced();
  auto masking = std::make_unique<IsacMaskingState>();
  VoxIsac_InitMasking(masking.get());
  const int16_t pitch[4] = {1500, 1400, 1300, 1200};
  double lo_analysed[78], hi_analysed[42];
  // The arrays keep the result of the third call, when the state has already seen two frames.
  for (int f = 0; f < 3; ++f)
    VoxIsac_LpcAnalysisLb(signal.data() + 240 * f, signal.data() + 240 * f, masking.get(), 20.0, pitch, lo_analysed,
                          hi_analysed);
  for (auto _ : st) {
    double lo[78], hi[42];
    // The decoder below writes into lo and hi, so every iteration needs fresh copies to encode the
    // same input.
    std::memcpy(lo, lo_analysed, sizeof(lo));
    std::memcpy(hi, hi_analysed, sizeof(hi));
    IsacBitstream e;
    VoxIsac_ResetBitstream(&e);
    int16_t gains[4] = {1500, 1400, 1300, 1200};
    double lags[4] = {57.3, 58.1, 59.0, 60.2};
    // The stream carries no markers, so the decoder has to read the parameters in the order they
    // are written here: frame length, bandwidth, pitch gains, pitch lags, LPC, spectrum.
    VoxIsac_EncodeFrameLen(480, &e);
    VoxIsac_EncodeReceiveBw(12, &e);
    VoxIsac_EncodePitchGain(gains, &e, &saved);
    VoxIsac_EncodePitchLag(lags, gains, &e, &saved);
    VoxIsac_EncodeLpcLb(lo, hi, &e, &saved);
    VoxIsac_EncodeLpcGainLb(lo, hi, &e, &saved);
    VoxIsac_EncodeSpec(re, im, 1350, kIsacSpectrumLowerBand, &e);
    // Finishes the stream; the byte count it returns is what the decoder is given to load.
    const int bytes = VoxIsac_TerminateBitstream(&e);
    IsacBitstream d;
    VoxIsac_LoadPayload(&d, e.buffer, bytes);
    int16_t frame, bw, dg[4];
    double dl[4], real[240], imag[240];
    VoxIsac_DecodeFrameLen(&d, &frame);
    VoxIsac_DecodeSendBW(&d, &bw);
    VoxIsac_DecodePitchGain(&d, dg);
    // Takes the gains just decoded as input, so it can't move ahead of the line above.
    VoxIsac_DecodePitchLag(&d, dg, dl);
    // One call reads back what the two LPC encoding calls wrote.
    VoxIsac_DecodeLpc(&d, lo, hi);
    benchmark::DoNotOptimize(VoxIsac_DecodeSpec(&d, 1350, kIsacSpectrumLowerBand, real, imag));
  }
}
BENCHMARK(BM_IsacParameterCoding);

}  // namespace
