// Resampling and band-splitting functions of the signal-processing library.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/coding/signal/signal_processing.h"
#include "engine/coding/coding_test_util.h"

namespace {

using coding_test::GoertzelAmplitude;
using coding_test::Tone;

// Exercises the fixed-point sample-rate converters and the two-band split and merge on synthetic
// tones, constant levels and a square wave. Filter memory lives in caller-owned state arrays or
// structs that start at zero and must be passed on from call to call; much of the checking
// compares runs that cut or repeat the same signal differently and expects equal samples and equal
// state. Where exact output is not the point, the tests let the filters settle first and then
// compare a level, measured with GoertzelAmplitude, against a tolerance.
TEST(SplResample, DownsampleBy2OddLengthIgnoresTheLastSample) {
  const std::vector<int16_t> x = Tone(500, 16000, 41, 10000);
  int32_t s1[8] = {0}, s2[8] = {0};
  std::vector<int16_t> a(20), b(20, 0);
  // 41 samples make 20 complete pairs, so 20 outputs are expected and the 41st sample must reach
  // neither the output nor the state.
  VoxSpl_DownsampleBy2(x.data(), 41, a.data(), s1);
  VoxSpl_DownsampleBy2(x.data(), 40, b.data(), s2);
  EXPECT_EQ(a, b);
  EXPECT_EQ(std::memcmp(s1, s2, sizeof(s1)), 0);
  // The next call continues from the last complete pair.
  const std::vector<int16_t> y = Tone(700, 16000, 40, 9000);
  std::vector<int16_t> c(20), d(20);
  // Both states have seen the same 40 samples, so equal output here shows that the odd sample left
  // no hidden trace for the following call.
  VoxSpl_DownsampleBy2(y.data(), 40, c.data(), s1);
  VoxSpl_DownsampleBy2(y.data(), 40, d.data(), s2);
  EXPECT_EQ(c, d);
}

TEST(SplResample, FullScaleInputSaturates) {
  for (int16_t level : {static_cast<int16_t>(32767), static_cast<int16_t>(-32768)}) {
    std::vector<int16_t> x(480, level);
    // Down- and up-sampling each need their own filter memory; sharing one array would mix two
    // unrelated histories.
    int32_t sd[8] = {0}, su[8] = {0};
    std::vector<int16_t> down(240), up(960);
    VoxSpl_DownsampleBy2(x.data(), 480, down.data(), sd);
    VoxSpl_UpsampleBy2(x.data(), 480, up.data(), su);
    // After the filters settle the output is the level itself, never wrapped.
    for (int i = 100; i < 240; ++i) EXPECT_NEAR(down[i], level, 2) << i;
    // Output 200 of the up-sampler corresponds to input 100, so the settling time is skipped
    // before the level is compared.
    for (int i = 200; i < 960; ++i) EXPECT_NEAR(up[i], level, 2) << i;

    VoxSpl_State48khzTo16khz st{};
    std::vector<int32_t> tmp(kVoxSplTmp48To16);
    std::vector<int16_t> o(160);
    // The constant block is fed three times through one state and o is overwritten each time, so
    // the check below sees only the third block, after 960 samples of settling.
    for (int k = 0; k < 3; ++k) VoxSpl_Resample48khzTo16khz(x.data(), o.data(), &st, tmp.data());
    for (int16_t v : o) EXPECT_NEAR(v, level, 40);
  }
  // An alternating full-scale square wave at 4 kHz (period 4) through the up-sampler.
  std::vector<int16_t> sq(400);
  // Two samples high, then two low: i = 0 and 1 give 32767, i = 2 and 3 give -32768, and i = 4
  // starts the next period.
  for (int i = 0; i < 400; ++i) sq[i] = (i / 2) % 2 ? -32768 : 32767;
  int32_t s[8] = {0};
  std::vector<int16_t> up(800);
  VoxSpl_UpsampleBy2(sq.data(), 400, up.data(), s);
  int16_t lo = 0, hi = 0;
  for (int16_t v : up) {
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  EXPECT_EQ(hi, 32767);  // the overshoot is clipped, not wrapped
  EXPECT_EQ(lo, -32768);
}

// Every by-2 building block gives the same output for a signal split over two
// calls as for one call over all of it (the low-pass's delayed odd sample is
// carried in word 12).
TEST(SplResample, By2FamilyContinuesAcrossCalls) {
  const std::vector<int16_t> x = Tone(900, 16000, 160, 12000);
  std::vector<int32_t> x32(160);
  // Scales samples up by 32768 and adds half of one such unit: 1 becomes 32768 + 16384 = 49152.
  // The peak of 12000 gives 393232384, which still fits in 32 bits.
  for (int i = 0; i < 160; ++i) x32[i] = (x[i] << 15) + 16384;

  // Runs fn once over 160 samples and again as 64 + 96 with a carried state, then compares output
  // and final state. The ratio gives the output size and the split point: 1/2 yields 80 outputs
  // with the second call writing from 32, 2/1 yields 320 and 128.
  auto check32 = [](auto fn, const auto& in, int out_per_in_num, int out_per_in_den, int state_words) {
    std::vector<int32_t> s1(static_cast<size_t>(state_words), 0), s2(static_cast<size_t>(state_words), 0);
    const int total = 160 * out_per_in_num / out_per_in_den;
    std::vector<int32_t> whole(static_cast<size_t>(total)), split(static_cast<size_t>(total));
    // Each run gets its own copy, otherwise the second would filter what the first left behind.
    auto a = in, b = in;  // some members overwrite their input
    fn(a.data(), 160, whole.data(), s1.data());
    fn(b.data(), 64, split.data(), s2.data());
    fn(b.data() + 64, 96, split.data() + 64 * out_per_in_num / out_per_in_den, s2.data());
    EXPECT_EQ(whole, split);
    EXPECT_EQ(s1, s2);
  };
  // The low-pass gives one output per input, hence the 1/1 ratio, and takes 16 state words where
  // the by-2 converters below take 8.
  check32([](const int16_t* i, int n, int32_t* o, int32_t* s) { VoxSpl_LPBy2ShortToInt(i, n, o, s); }, x, 1, 1, 16);
  check32([](const int32_t* i, int n, int32_t* o, int32_t* s) { VoxSpl_LPBy2IntToInt(i, n, o, s); }, x32, 1, 1, 16);
  check32([](const int16_t* i, int n, int32_t* o, int32_t* s) { VoxSpl_DownBy2ShortToInt(i, n, o, s); }, x, 1, 2, 8);
  check32([](const int16_t* i, int n, int32_t* o, int32_t* s) { VoxSpl_UpBy2ShortToInt(i, n, o, s); }, x, 2, 1, 8);

  // The 16-bit output counterpart of check32, with the state fixed at 8 words. The copies a and b
  // are not const, which the first function below needs because it takes a mutable input pointer.
  auto check16 = [](auto fn, auto in, int num, int den) {
    std::vector<int32_t> s1(8, 0), s2(8, 0);
    const int total = 160 * num / den;
    std::vector<int16_t> whole(static_cast<size_t>(total)), split(static_cast<size_t>(total));
    auto a = in, b = in;
    fn(a.data(), 160, whole.data(), s1.data());
    fn(b.data(), 64, split.data(), s2.data());
    fn(b.data() + 64, 96, split.data() + 64 * num / den, s2.data());
    EXPECT_EQ(whole, split);
    EXPECT_EQ(s1, s2);
  };
  check16([](int32_t* i, int n, int16_t* o, int32_t* s) { VoxSpl_DownBy2IntToShort(i, n, o, s); }, x32, 1, 2);
  check16([](const int32_t* i, int n, int16_t* o, int32_t* s) { VoxSpl_UpBy2IntToShort(i, n, o, s); }, x32, 2, 1);
  check16([](const int16_t* i, int n, int16_t* o, int32_t* s) {
    VoxSpl_DownsampleBy2(i, static_cast<int16_t>(n), o, s);
  }, x, 1, 2);
  check16([](const int16_t* i, int n, int16_t* o, int32_t* s) {
    VoxSpl_UpsampleBy2(i, static_cast<int16_t>(n), o, s);
  }, x, 2, 1);
}

TEST(SplResample, PolyphaseStageWorksInPlace) {
  // Twenty groups of three input words, plus six more words after the last group; each group
  // produces two outputs, 40 in all.
  std::vector<int32_t> in(3 * 20 + 6);
  // Spreads values over -1000 to 1000: i = 0 gives -1000, i = 1 gives 1916 - 1000 = 916. The cast
  // comes before the subtraction because i is unsigned and the result may be negative.
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<int32_t>((i * 7919) % 2001) - 1000;
  std::vector<int32_t> out(40);
  VoxSpl_Resample48khzTo32khz(in.data(), out.data(), 20);
  std::vector<int32_t> inplace = in;
  // Output and input share a buffer here, so this matches only if the stage has finished with each
  // input word before overwriting it.
  VoxSpl_Resample48khzTo32khz(inplace.data(), inplace.data(), 20);
  // Only the first 40 words are output; the rest of inplace is leftover input, so the vectors
  // cannot be compared whole.
  for (int i = 0; i < 40; ++i) EXPECT_EQ(inplace[i], out[i]) << i;
}

// Each 10 ms converter in two halves of a 20 ms signal equals one run over
// fresh state on the whole signal, block by block, and a reset restarts it.
template <typename State, int kIn, int kOut, int kTmp>
void CheckConverter(void (*convert)(const int16_t*, int16_t*, State*, int32_t*), void (*reset)(State*),
                    int rate, double freq) {
  const std::vector<int16_t> x = Tone(freq, rate, 3 * kIn, 12000);
  std::vector<int32_t> tmp(kTmp);
  State a{}, b{};
  std::vector<int16_t> whole(3 * kOut), part(3 * kOut);
  // State a carries the filter history from block to block, while tmp is reused and holds the
  // previous block's leftovers from the second call on.
  for (int k = 0; k < 3; ++k) convert(x.data() + k * kIn, whole.data() + k * kOut, &a, tmp.data());
  // A fresh scratch buffer (filled with garbage) must not change the result.
  std::vector<int32_t> tmp2(kTmp, 0x5A5A5A5A);
  for (int k = 0; k < 3; ++k) convert(x.data() + k * kIn, part.data() + k * kOut, &b, tmp2.data());
  EXPECT_EQ(whole, part);

  // After a reset, the first block equals a fresh state's first block.
  reset(&b);
  std::vector<int16_t> again(kOut);
  // State b has three blocks of history before the reset, so any of it that survived would show up
  // in this first block.
  convert(x.data(), again.data(), &b, tmp.data());
  EXPECT_TRUE(std::equal(again.begin(), again.end(), whole.begin()));
  State zero{};
  // Guards against a converter that ignores its state, which would make the reset check above pass
  // without proving anything.
  EXPECT_NE(std::memcmp(&b, &zero, sizeof(State)), 0);  // the state did advance
}

TEST(SplResample, TenMillisecondConvertersContinueAcrossCalls) {
  CheckConverter<VoxSpl_State48khzTo16khz, 480, 160, kVoxSplTmp48To16>(
      VoxSpl_Resample48khzTo16khz, VoxSpl_ResetResample48khzTo16khz, 48000, 1000);
  CheckConverter<VoxSpl_State16khzTo48khz, 160, 480, kVoxSplTmp16To48>(
      VoxSpl_Resample16khzTo48khz, VoxSpl_ResetResample16khzTo48khz, 16000, 1000);
  CheckConverter<VoxSpl_State48khzTo8khz, 480, 80, kVoxSplTmp48To8>(
      VoxSpl_Resample48khzTo8khz, VoxSpl_ResetResample48khzTo8khz, 48000, 1000);
  // The rate is exactly 22000 Hz, which makes 10 ms a whole 220 samples; 22050 Hz would give
  // 220.5.
  CheckConverter<VoxSpl_State22khzTo16khz, 220, 160, kVoxSplTmp22To16>(
      VoxSpl_Resample22khzTo16khz, VoxSpl_ResetResample22khzTo16khz, 22000, 1000);
  CheckConverter<VoxSpl_State16khzTo22khz, 160, 220, kVoxSplTmp16To22>(
      VoxSpl_Resample16khzTo22khz, VoxSpl_ResetResample16khzTo22khz, 16000, 1000);
  CheckConverter<VoxSpl_State22khzTo8khz, 220, 80, kVoxSplTmp22To8>(
      VoxSpl_Resample22khzTo8khz, VoxSpl_ResetResample22khzTo8khz, 22000, 1000);
  CheckConverter<VoxSpl_State8khzTo22khz, 80, 220, kVoxSplTmp8To22>(
      VoxSpl_Resample8khzTo22khz, VoxSpl_ResetResample8khzTo22khz, 8000, 1000);
}

// Tone level through each converter (passband gain close to 1).
TEST(SplResample, ConvertersKeepAToneInThePassband) {
  struct Case {
    int in_rate, out_rate, in_block, out_block;
    // A plain function pointer, so the lambdas below must stay without captures to convert to it.
    void (*run)(const int16_t*, int16_t*, int, int);
  };
  auto run48to16 = [](const int16_t* in, int16_t* out, int blocks, int) {
    // The state is created once per run, outside the loop, so the blocks form one continuous
    // signal; a fresh state per block would put a start-up transient into each one.
    VoxSpl_State48khzTo16khz st{};
    std::vector<int32_t> tmp(kVoxSplTmp48To16);
    for (int k = 0; k < blocks; ++k) VoxSpl_Resample48khzTo16khz(in + 480 * k, out + 160 * k, &st, tmp.data());
  };
  auto run16to48 = [](const int16_t* in, int16_t* out, int blocks, int) {
    VoxSpl_State16khzTo48khz st{};
    std::vector<int32_t> tmp(kVoxSplTmp16To48);
    for (int k = 0; k < blocks; ++k) VoxSpl_Resample16khzTo48khz(in + 160 * k, out + 480 * k, &st, tmp.data());
  };
  auto run48to8 = [](const int16_t* in, int16_t* out, int blocks, int) {
    VoxSpl_State48khzTo8khz st{};
    std::vector<int32_t> tmp(kVoxSplTmp48To8);
    for (int k = 0; k < blocks; ++k) VoxSpl_Resample48khzTo8khz(in + 480 * k, out + 80 * k, &st, tmp.data());
  };
  auto run22to16 = [](const int16_t* in, int16_t* out, int blocks, int) {
    VoxSpl_State22khzTo16khz st{};
    std::vector<int32_t> tmp(kVoxSplTmp22To16);
    for (int k = 0; k < blocks; ++k) VoxSpl_Resample22khzTo16khz(in + 220 * k, out + 160 * k, &st, tmp.data());
  };
  auto run16to22 = [](const int16_t* in, int16_t* out, int blocks, int) {
    VoxSpl_State16khzTo22khz st{};
    std::vector<int32_t> tmp(kVoxSplTmp16To22);
    for (int k = 0; k < blocks; ++k) VoxSpl_Resample16khzTo22khz(in + 160 * k, out + 220 * k, &st, tmp.data());
  };
  auto run22to8 = [](const int16_t* in, int16_t* out, int blocks, int) {
    VoxSpl_State22khzTo8khz st{};
    std::vector<int32_t> tmp(kVoxSplTmp22To8);
    for (int k = 0; k < blocks; ++k) VoxSpl_Resample22khzTo8khz(in + 220 * k, out + 80 * k, &st, tmp.data());
  };
  auto run8to22 = [](const int16_t* in, int16_t* out, int blocks, int) {
    VoxSpl_State8khzTo22khz st{};
    std::vector<int32_t> tmp(kVoxSplTmp8To22);
    for (int k = 0; k < blocks; ++k) VoxSpl_Resample8khzTo22khz(in + 80 * k, out + 220 * k, &st, tmp.data());
  };
  const Case cases[] = {{48000, 16000, 480, 160, run48to16}, {16000, 48000, 160, 480, run16to48},
                        {48000, 8000, 480, 80, run48to8},    {22000, 16000, 220, 160, run22to16},
                        {16000, 22000, 160, 220, run16to22}, {22000, 8000, 220, 80, run22to8},
                        {8000, 22000, 80, 220, run8to22}};
  for (const Case& c : cases) {
    const int blocks = 20;
    // 1000 Hz lies below half of the lowest rate used, 8000 Hz, so every conversion in the table
    // should pass it.
    const std::vector<int16_t> x = Tone(1000, c.in_rate, blocks * c.in_block, 10000);
    std::vector<int16_t> y(static_cast<size_t>(blocks * c.out_block));
    c.run(x.data(), y.data(), blocks, 0);
    // Drops four blocks (40 ms) of settling. The 16 left are 160 ms, a whole 160 periods of the
    // tone; at 16 kHz output that is 2560 samples.
    const int skip = c.out_block * 4;
    const double amp = GoertzelAmplitude(y.data() + skip, static_cast<int>(y.size()) - skip, 1000, c.out_rate);
    // 600 on 10000 allows a level error of 6%, about half a decibel.
    EXPECT_NEAR(amp, 10000, 600) << c.in_rate << " -> " << c.out_rate;
  }
}

TEST(SplResample, BandSplitSeparatesAndMergeRestoresLevels) {
  // The split and merge are all-pass based: magnitude is kept, phase is not,
  // so each tone is checked by its level.
  struct Case {
    double freq;
    bool low_band;
  } cases[] = {{1000, true}, {3000, true}, {12000, false}, {14000, false}};
  for (const Case& c : cases) {
    // The split and the merge keep separate memories, one pair each. They persist over the eight
    // frames of a tone and start from zero for the next tone.
    int32_t a1[6] = {0}, a2[6] = {0}, s1[6] = {0}, s2[6] = {0};
    const std::vector<int16_t> x = Tone(c.freq, 32000, 320 * 8, 8000);
    std::vector<int16_t> y(x.size());
    int16_t low[160], high[160];
    double low_level = 0, high_level = 0;
    for (int f = 0; f < 8; ++f) {
      VoxSpl_AnalysisQMF(x.data() + 320 * f, low, high, a1, a2);
      // The first two frames are filter settling and are not measured, but they still pass through
      // the split and the merge so that the states advance.
      if (f >= 2) {
        // The high band is folded: f maps to 16000 - f.
        const double band_freq = c.low_band ? c.freq : 16000 - c.freq;
        // Both bands are measured at the same frequency, so the reading in the wrong band is
        // leakage of the tone. A 12000 Hz tone is looked for at 4000 Hz, which is 40 whole periods
        // in 160 samples at 16 kHz.
        low_level = std::max(low_level, GoertzelAmplitude(low, 160, band_freq, 16000));
        high_level = std::max(high_level, GoertzelAmplitude(high, 160, band_freq, 16000));
      }
      VoxSpl_SynthesisQMF(low, high, y.data() + 320 * f, s1, s2);
    }
    if (c.low_band) {
      // A factor of ten in amplitude means at least 20 dB of separation between the bands.
      EXPECT_GT(low_level, 10 * high_level) << c.freq;
    } else {
      EXPECT_GT(high_level, 10 * low_level) << c.freq;
    }
    // Skips the same two settling frames (640 samples) and measures at the original frequency, so
    // a high-band tone must also have been unfolded to its place by the merge.
    const double out_level = GoertzelAmplitude(y.data() + 640, static_cast<int>(y.size()) - 640, c.freq, 32000);
    EXPECT_NEAR(out_level, 8000, 400) << c.freq;
  }
}

}  // namespace
