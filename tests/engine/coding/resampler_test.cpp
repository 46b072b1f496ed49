// Block resampler: mode selection, block and room checks, stereo, and the
// frequency and level of a tone through every supported rate pair.
#include "engine/coding/signal/resampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/coding/coding_test_util.h"
#include "engine/coding/signal/signal_processing.h"

namespace {

using coding_test::GoertzelAmplitude;
using coding_test::PeakFrequency;
using coding_test::Tone;
using vox::Resampler;

// Checks vox::Resampler through its public calls: Reset or the constructor picks a mode from the
// two rates, and Push converts one block, stores the output count in its last argument and returns
// -1 when it refuses. Some tests read the mode number or provoke refusals, others feed one signal
// to two instances and want equal samples. The tone tests collect many blocks, drop the filter
// start-up and measure the rest with PeakFrequency and GoertzelAmplitude. An instance carries
// filter memory from one Push to the next, so the tests that split or repeat a signal depend on
// the order of their calls.
TEST(Resampler, EqualRatesCopy) {
  Resampler r;
  ASSERT_EQ(r.Reset(16000, 16000, Resampler::kMono), 0);
  const std::vector<int16_t> x = Tone(440, 16000, 160, 5000);
  std::vector<int16_t> y(160);
  int n = -1;
  ASSERT_EQ(r.Push(x.data(), 160, y.data(), 160, n), 0);
  EXPECT_EQ(n, 160);
  EXPECT_EQ(y, x);
}

TEST(Resampler, BlockAndRoomChecks) {
  Resampler r(48000, 16000, Resampler::kMono);
  std::vector<int16_t> x(480, 100), y(480, 7);
  int n = -1;
  ASSERT_EQ(r.Push(x.data(), 480, y.data(), 160, n), 0);
  EXPECT_EQ(n, 160);
  n = -1;
  std::fill(y.begin(), y.end(), 7);
  // 441 is divisible by 3 and there is ample room, so this refusal shows that the 3:1 mode asks
  // for more than a whole number of output samples.
  EXPECT_EQ(r.Push(x.data(), 441, y.data(), 480, n), -1);
  EXPECT_EQ(r.Push(x.data(), 480, y.data(), 159, n), -1);
  // After both refusals the count still holds its preset -1 and the first output sample its 7: a
  // failed call must write neither.
  EXPECT_EQ(n, -1);
  EXPECT_EQ(y[0], 7);
  EXPECT_EQ(r.Push(x.data(), -1, y.data(), 480, n), -1);
  // A block mode given nothing returns nothing.
  ASSERT_EQ(r.Push(x.data(), 0, y.data(), 480, n), 0);
  EXPECT_EQ(n, 0);
}

TEST(Resampler, FortyFourKilohertzUsesTwoBlocks) {
  // 44 to 32 kHz reduces to 11:8, so 440 samples give 440 * 8 / 11 = 320, exactly the room offered
  // below.
  Resampler r(44000, 32000, Resampler::kMono);
  EXPECT_EQ(r.mode(), 20);
  std::vector<int16_t> x(440, 0), y(320);
  int n = 0;
  ASSERT_EQ(r.Push(x.data(), 440, y.data(), 320, n), 0);
  EXPECT_EQ(n, 320);
}

TEST(Resampler, ModesFollowTheReducedRatio) {
  // The rows cover modes 0 to 20. Pairs with the same reduced ratio share a mode: 8000 to 16000
  // and 16000 to 32000 are both 1:2 and give 1, while the opposite direction, 2:1, has its own
  // number, 12.
  struct Case {
    int in, out, mode;
  } cases[] = {{8000, 8000, 0},    {8000, 16000, 1},   {16000, 32000, 1},  {16000, 48000, 2},
               {8000, 32000, 3},   {8000, 48000, 4},   {4000, 48000, 5},   {32000, 48000, 6},
               {8000, 44000, 7},   {16000, 44000, 8},  {32000, 44000, 9},  {22000, 32000, 10},
               {11000, 32000, 11}, {16000, 8000, 12},  {48000, 16000, 13}, {32000, 8000, 14},
               {48000, 8000, 15},  {48000, 4000, 16},  {48000, 32000, 17}, {44000, 8000, 18},
               {44000, 16000, 19}, {44000, 32000, 20}};
  for (const Case& c : cases) {
    Resampler r;
    ASSERT_EQ(r.Reset(c.in, c.out, Resampler::kMono), 0) << c.in << "->" << c.out;
    EXPECT_EQ(r.mode(), c.mode) << c.in << "->" << c.out;
  }
}

TEST(Resampler, UnsupportedRatiosLeaveItEmpty) {
  Resampler r;
  std::vector<int16_t> x(480, 0), y(2000);
  int n = 0;
  EXPECT_EQ(r.Push(x.data(), 480, y.data(), 2000, n), -1);  // never reset
  EXPECT_EQ(r.Reset(44100, 16000, Resampler::kMono), -1);   // 441:160
  EXPECT_EQ(r.Reset(44100, 48000, Resampler::kMono), -1);
  EXPECT_EQ(r.Reset(16000, 0, Resampler::kMono), -1);
  EXPECT_EQ(r.Reset(-8000, 16000, Resampler::kMono), -1);
  EXPECT_EQ(r.type(), Resampler::kNotSet);
  EXPECT_EQ(r.Push(x.data(), 480, y.data(), 2000, n), -1);
  ASSERT_EQ(r.Reset(48000, 16000, Resampler::kMono), 0);
  EXPECT_EQ(r.Push(x.data(), 480, y.data(), 2000, n), 0);
  // Asynchronous types are accepted by the reset but refused by Push.
  ASSERT_EQ(r.Reset(48000, 16000, 0x11), 0);
  // Rates, block and room are those of the Push that just succeeded, so the type 0x11 alone causes
  // this refusal.
  EXPECT_EQ(r.Push(x.data(), 480, y.data(), 2000, n), -1);
}

TEST(Resampler, ResetIfNeededComparesWholeKilohertz) {
  Resampler r;
  ASSERT_EQ(r.Reset(44000, 16000, Resampler::kMono), 0);
  std::vector<int16_t> x = Tone(1000, 44000, 440, 8000), y1(160), y2(160);
  int n = 0;
  // At 4 outputs per 11 inputs, 220 samples give 80, and the filters now hold the memory that the
  // second half depends on.
  ASSERT_EQ(r.Push(x.data(), 220, y1.data(), 160, n), 0);
  // 44100 is 44 kHz too: nothing changes and the filters continue.
  EXPECT_EQ(r.ResetIfNeeded(44100, 16000, Resampler::kMono), 0);
  EXPECT_EQ(r.mode(), 19);
  ASSERT_EQ(r.Push(x.data() + 220, 220, y2.data(), 160, n), 0);
  Resampler whole(44000, 16000, Resampler::kMono);
  std::vector<int16_t> w(320);
  ASSERT_EQ(whole.Push(x.data(), 440, w.data(), 320, n), 0);
  // The unbroken run gives 160 outputs, and its last 80 belong to the second half. Had
  // ResetIfNeeded cleared the filters, y2 would have started from empty memory and differed at the
  // join.
  EXPECT_TRUE(std::equal(y2.begin(), y2.begin() + 80, w.begin() + 80));
  // A real change resets.
  EXPECT_EQ(r.ResetIfNeeded(48000, 16000, Resampler::kMono), 0);
  EXPECT_EQ(r.mode(), 13);
}

TEST(Resampler, StereoMatchesTwoMonoResamplers) {
  const std::vector<int16_t> left = Tone(700, 32000, 320, 9000);
  const std::vector<int16_t> right = Tone(1900, 32000, 320, 4000);
  std::vector<int16_t> inter(640);
  for (int i = 0; i < 320; ++i) {
    inter[2 * i] = left[i];
    inter[2 * i + 1] = right[i];
  }
  Resampler st(32000, 16000, Resampler::kStereo);
  std::vector<int16_t> out(320);
  int n = 0;
  // Length, room and returned count are in samples over both channels: 640 in are 320 pairs, and
  // 320 out are 160 pairs.
  ASSERT_EQ(st.Push(inter.data(), 640, out.data(), 320, n), 0);
  EXPECT_EQ(n, 320);
  Resampler ml(32000, 16000, Resampler::kMono), mr(32000, 16000, Resampler::kMono);
  std::vector<int16_t> l(160), r(160);
  int nl = 0, nr = 0;
  ASSERT_EQ(ml.Push(left.data(), 320, l.data(), 160, nl), 0);
  ASSERT_EQ(mr.Push(right.data(), 320, r.data(), 160, nr), 0);
  for (int i = 0; i < 160; ++i) {
    EXPECT_EQ(out[2 * i], l[i]);
    EXPECT_EQ(out[2 * i + 1], r[i]);
  }
  EXPECT_EQ(st.Push(inter.data(), 639, out.data(), 320, n), -1);  // odd stereo length
  EXPECT_EQ(st.Push(inter.data(), 640, out.data(), 319, n), -1);  // too little room
}

TEST(Resampler, RefusedCallLeavesTheFiltersAlone) {
  // 48 to 32 kHz needs 2L a multiple of 480; a refused call must not disturb
  // the stream.
  const std::vector<int16_t> x = Tone(1000, 48000, 960, 8000);
  Resampler a(48000, 32000, Resampler::kMono), b(48000, 32000, Resampler::kMono);
  std::vector<int16_t> ya(640), yb(640);
  int n = 0;
  // Only b receives the refused block of 100 samples; if that call changed its filter memory, yb
  // would part from ya.
  EXPECT_EQ(b.Push(x.data(), 100, yb.data(), 640, n), -1);
  ASSERT_EQ(a.Push(x.data(), 960, ya.data(), 640, n), 0);
  ASSERT_EQ(b.Push(x.data(), 960, yb.data(), 640, n), 0);
  EXPECT_EQ(ya, yb);
}

// A 1 kHz tone at 0.3 of full scale through every pair of 8, 16, 32, 44 and
// 48 kHz that the resampler supports, pushed in 10 ms frames: the output
// peak stays within 0.5 Hz of 1 kHz and the level within 0.1 dB. (44.1 kHz is
// not a supported ratio; the 44 kHz modes run at 44000 Hz.)
TEST(Resampler, ToneKeepsFrequencyAndLevel) {
  const int rates[] = {8000, 16000, 32000, 44000, 48000};
  int checked = 0;
  for (int in : rates) {
    for (int out : rates) {
      Resampler r;
      // Unsupported pairs are skipped here, and the count checked after the loops keeps this skip
      // from hiding a pair that should work.
      if (r.Reset(in, out, Resampler::kMono) != 0) continue;
      const int frame_in = in / 100;
      const int frames = 50;
      const double amplitude = 0.3 * 32767;
      const std::vector<int16_t> x = Tone(1000, in, frame_in * frames, amplitude);
      std::vector<int16_t> y;
      std::vector<int16_t> buf(3840);
      for (int f = 0; f < frames; ++f) {
        int n = 0;
        ASSERT_EQ(r.Push(x.data() + f * frame_in, frame_in, buf.data(), 3840, n), 0) << in << "->" << out;
        ASSERT_EQ(n, out / 100) << in << "->" << out;
        y.insert(y.end(), buf.begin(), buf.begin() + n);
      }
      const int skip = out / 10;  // 100 ms of filter start-up
      const int len = static_cast<int>(y.size()) - skip;
      const double f = PeakFrequency(y.data() + skip, len, out, 500, 1500);
      const double level = GoertzelAmplitude(y.data() + skip, len, 1000, out);
      EXPECT_NEAR(f, 1000.0, 0.5) << in << "->" << out;
      EXPECT_NEAR(20 * std::log10(level / amplitude), 0.0, 0.1) << in << "->" << out;
      ++checked;
    }
  }
  EXPECT_EQ(checked, 5 * 5 - 2);  // all but 44 <-> 48 kHz
}

// The remaining chains (4, 11 and 22 kHz): 4:48, 22:32, 11:32 and 48:4.
TEST(Resampler, OtherChainsKeepATone) {
  // The tones sit below half the lower rate of their chain; the two chains that touch 4 kHz can
  // carry less than 2000 Hz and use 700 Hz.
  struct Case {
    int in, out, mode;
    double freq;
  } cases[] = {{4000, 48000, 5, 700}, {22000, 32000, 10, 1000}, {11000, 32000, 11, 1000}, {48000, 4000, 16, 700}};
  for (const Case& c : cases) {
    Resampler r(c.in, c.out, Resampler::kMono);
    ASSERT_EQ(r.mode(), c.mode);
    const int frame_in = c.in / 100;
    const double amplitude = 0.3 * 32767;
    const std::vector<int16_t> x = Tone(c.freq, c.in, frame_in * 50, amplitude);
    std::vector<int16_t> y, buf(3840);
    for (int f = 0; f < 50; ++f) {
      int n = 0;
      ASSERT_EQ(r.Push(x.data() + f * frame_in, frame_in, buf.data(), 3840, n), 0) << c.in << "->" << c.out;
      ASSERT_EQ(n, c.out / 100);
      y.insert(y.end(), buf.begin(), buf.begin() + n);
    }
    const int skip = c.out / 10;
    const int len = static_cast<int>(y.size()) - skip;
    EXPECT_NEAR(PeakFrequency(y.data() + skip, len, c.out, 300, 1800), c.freq, 0.5) << c.in << "->" << c.out;
    const double level = GoertzelAmplitude(y.data() + skip, len, c.freq, c.out);
    EXPECT_NEAR(20 * std::log10(level / amplitude), 0.0, 0.1) << c.in << "->" << c.out;
  }
}

// Down-sampling removes what the lower rate cannot carry.
TEST(Resampler, DownSamplingRejectsTonesAboveTheNewBand) {
  // Each tone lies above half the output rate, so without filtering it would fold back into the
  // output: 6000 Hz sampled at 8000 Hz would appear at 2000 Hz.
  struct Case {
    int in, out;
    double freq;
  } cases[] = {{16000, 8000, 6000}, {48000, 16000, 12000}, {48000, 8000, 10000}, {32000, 16000, 12000}};
  for (const Case& c : cases) {
    Resampler r(c.in, c.out, Resampler::kMono);
    const std::vector<int16_t> x = Tone(c.freq, c.in, c.in / 2, 10000);
    std::vector<int16_t> y(static_cast<size_t>(c.out / 2));
    int n = 0;
    ASSERT_EQ(r.Push(x.data(), c.in / 2, y.data(), static_cast<int>(y.size()), n), 0);
    double energy = 0;
    // The first quarter is left out to let the filters settle; for 48 to 16 kHz that is 2000 of
    // 8000 samples.
    for (int i = n / 4; i < n; ++i) energy += static_cast<double>(y[i]) * y[i];
    const double rms = std::sqrt(energy / (n - n / 4));
    // A sine of amplitude 10000 has an rms of about 7071, so the limit is about 236.
    EXPECT_LT(rms, 10000 / std::sqrt(2.0) / 30) << c.in << "->" << c.out;  // at least 30 dB down
  }
}

// The half-band chains are the library's converters, with their memory
// carried across calls and across signals longer than one 16-bit count.
TEST(Resampler, HalfBandChainsAreTheLibraryConverters) {
  // Lengths 40000 and 70001 exceed 32767, the largest count an int16_t can pass to the converters,
  // so the signal has to be split. 70001 is also odd and yields 35000 samples when halved.
  struct Case {
    int in, out, length;
  } cases[] = {{8000, 16000, 160}, {16000, 8000, 320},   {8000, 32000, 80},
               {32000, 8000, 640}, {8000, 16000, 40000}, {16000, 8000, 70001}};
  for (const Case& c : cases) {
    std::vector<int16_t> x(static_cast<size_t>(c.length));
    uint32_t seed = 12345;
    for (int16_t& v : x) {
      seed = seed * 1103515245u + 12345u;
      // The subtraction is unsigned and wraps for small remainders; the cast to 16 bits brings
      // back the signed value, so samples run from -20000 to 19999.
      v = static_cast<int16_t>((seed >> 16) % 40000 - 20000);
    }
    Resampler r(c.in, c.out, Resampler::kMono);
    // A factor of 4 is two half-band stages in a row, each with its own 8 words of memory.
    const int stages = (c.in * 4 == c.out || c.out * 4 == c.in) ? 2 : 1;
    const bool up = c.out > c.in;
    // Expected: each stage over the whole signal in pieces of at most 30000
    // samples, twice (two calls) so the memory carries between calls.
    std::vector<int32_t> mem(8 * static_cast<size_t>(stages), 0);
    auto stage = [&](const std::vector<int16_t>& in, int32_t* state) {
      std::vector<int16_t> out(up ? 2 * in.size() : in.size() / 2);
      for (size_t done = 0; done < in.size(); done += 30000) {
        const size_t n = std::min<size_t>(30000, in.size() - done);
        if (up)
          VoxSpl_UpsampleBy2(in.data() + done, static_cast<int16_t>(n), out.data() + 2 * done, state);
        else
          VoxSpl_DownsampleBy2(in.data() + done, static_cast<int16_t>(n), out.data() + done / 2, state);
      }
      return out;
    };
    // The expected memory lives outside this loop, as the memory inside r does, so the second call
    // has to continue from the state the first one left.
    for (int call = 0; call < 2; ++call) {
      std::vector<int16_t> want = x;
      for (int s = 0; s < stages; ++s) want = stage(want, mem.data() + 8 * s);
      // Four spare samples make the room larger than the result, so n cannot simply echo the room;
      // they are cut off before the comparison.
      std::vector<int16_t> got(want.size() + 4, 0);
      int n = -1;
      ASSERT_EQ(r.Push(x.data(), c.length, got.data(), static_cast<int>(got.size()), n), 0);
      ASSERT_EQ(n, static_cast<int>(want.size())) << c.in << "->" << c.out;
      got.resize(want.size());
      EXPECT_EQ(got, want) << c.in << "->" << c.out << " length " << c.length << " call " << call;
    }
  }
}

}  // namespace
