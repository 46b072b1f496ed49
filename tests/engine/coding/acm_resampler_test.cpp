// The module resampler: equal rates copy, supported pairs convert one 10 ms
// block, unsupported pairs fail with the reset trace.
#include <gtest/gtest.h>

#include <vector>

#include "engine/coding/acm_resampler.h"
#include "tests/engine/coding/coding_test_util.h"
#include "tests/engine/voice/trace_capture.h"

namespace vox {
namespace {

TEST(AcmResampler, EqualRatesCopy) {
  ACMResampler r;
  std::vector<int16_t> in(320);
  for (int i = 0; i < 320; ++i) in[i] = static_cast<int16_t>(i * 7);
  std::vector<int16_t> out(960, -1);
  EXPECT_EQ(r.Resample10Msec(in.data(), 16000, out.data(), 16000, 2), 160);
  EXPECT_TRUE(std::equal(in.begin(), in.end(), out.begin()));
  EXPECT_EQ(out[320], -1);
}

TEST(AcmResampler, ConvertsOneBlock) {
  struct Case { int in; int out; int channels; int expected; };
  const Case cases[] = {{48000, 16000, 1, 160}, {16000, 48000, 1, 480}, {8000, 32000, 2, 320},
                        {32000, 8000, 1, 80}};
  for (const Case& c : cases) {
    ACMResampler r;
    const std::vector<int16_t> tone = coding_test::Tone(500, c.in, c.in / 100 * c.channels, 5000);
    std::vector<int16_t> out(480 * 2);
    for (int k = 0; k < 3; ++k)
      EXPECT_EQ(r.Resample10Msec(tone.data(), c.in, out.data(), c.out, static_cast<uint8_t>(c.channels)),
                c.expected)
          << c.in << "->" << c.out;
  }
}

TEST(AcmResampler, UnsupportedPairFails) {
  testing::ScopedTraceCapture trace;
  ACMResampler r;
  std::vector<int16_t> in(441), out(960);
  EXPECT_EQ(r.Resample10Msec(in.data(), 44100, out.data(), 16000, 1), -1);
  EXPECT_EQ(trace.Count("Error in reset of resampler"), 1);
  // A block of the wrong length for the converter fails in Push.
  std::vector<int16_t> odd(480);
  EXPECT_EQ(r.Resample10Msec(odd.data(), 48000, out.data(), 16000, 1), 160);
  EXPECT_EQ(r.Resample10Msec(odd.data(), 48100, out.data(), 16000, 1), -1);
}

}  // namespace
}  // namespace vox
