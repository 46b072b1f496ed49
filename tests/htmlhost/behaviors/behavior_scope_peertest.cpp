// The scope's spectrum beside numpy's real FFT of the same samples.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "htmlhost/behaviors/behavior_scope.h"
#include "testing/needs.h"
#include "testing/test_dir.h"

namespace {

// Two tones and a little deterministic noise per channel.
std::vector<double> ScopePeerSignal(int frames, double first, double second, double amplitude, unsigned seed) {
  std::vector<double> x(static_cast<size_t>(frames));
  unsigned state = seed;
  for (int k = 0; k < frames; ++k) {
    // Unsigned overflow wraps by definition, so a seed gives the same noise on every run. Bits 16
    // to 30 scale to -0.5 to 0.5.
    state = state * 1103515245u + 12345u;
    const double noise = static_cast<double>((state >> 16) & 0x7FFF) / 32767.0 - 0.5;
    const double t = static_cast<double>(k) / 8000.0;
    // Rounding to whole numbers lets the PCM conversion lose nothing, so numpy and the analyzer
    // see equal samples. The sum stays within 1.26 times the amplitude: 126 for 100, which fits a
    // signed byte, and 15120 for 12000, which fits 16 bits.
    x[static_cast<size_t>(k)] = std::round(amplitude * (std::sin(2 * M_PI * first * t) +
                                                       0.25 * std::sin(2 * M_PI * second * t) + 0.02 * noise));
  }
  return x;
}

// |rfft(x)| from numpy.
std::vector<double> NumpyMagnitudes(const std::vector<double>& x) {
  const std::string in = qorhs::testing::TestFile("x.f64"), out = qorhs::testing::TestFile("X.f64");
  {
    // The inner block closes the stream, so the samples are on disk before Python reads them.
    std::ofstream f(in, std::ios::binary);
    f.write(reinterpret_cast<const char*>(x.data()), static_cast<std::streamsize>(x.size() * sizeof(double)));
  }
  const std::string script = "import numpy as np; x=np.fromfile('" + in +
                             "',dtype='<f8'); np.abs(np.fft.rfft(x)).astype('<f8').tofile('" + out + "')";
  // A failed or timed-out run returns an empty vector, which the caller's size check reports.
  if (std::system(("timeout 60 python3 -c \"" + script + "\"").c_str()) != 0) return {};
  std::ifstream f(out, std::ios::binary);
  // A real FFT of n samples has n / 2 + 1 bins, 129 for 256. A short read fails the stream and
  // also returns empty.
  std::vector<double> m(x.size() / 2 + 1);
  f.read(reinterpret_cast<char*>(m.data()), static_cast<std::streamsize>(m.size() * sizeof(double)));
  return f ? m : std::vector<double>{};
}

// Interleaves the channels as little-endian PCM of 1 or 2 bytes.
std::vector<uint8_t> ScopePeerPcm(const std::vector<std::vector<double>>& channels, int bytes) {
  std::vector<uint8_t> pcm;
  // Frames run outside and channels inside, giving left, right, left, right. Every channel needs
  // at least as many samples as the first.
  for (size_t k = 0; k < channels[0].size(); ++k) {
    for (const auto& c : channels) {
      const int v = static_cast<int>(c[k]);
      // Negative values keep their two's complement bytes: -2 becomes FE, or FE FF with two bytes.
      // One-byte samples are therefore signed, not offset by 128.
      pcm.push_back(static_cast<uint8_t>(v & 0xFF));
      if (bytes == 2) pcm.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
    }
  }
  return pcm;
}

struct SpectrumCase {
  const char* name;
  int frames;
  int bytes;
  int channels;
  double amplitude;
  // The first tone's bin in channel 0: 1000 * 256 / 8000 = 32, or 128 with 1024 frames.
  int peakBin;
  double floor;  // smallest reference counted relatively, as a share of the largest
};

class ScopeSpectrumNumpy : public ::testing::TestWithParam<SpectrumCase> {};

TEST_P(ScopeSpectrumNumpy, MatchesRfftMagnitudes) {
  QORHS_NEED_PYTHON_MODULES("numpy");
  const SpectrumCase c = GetParam();
  std::vector<std::vector<double>> channels;
  channels.push_back(ScopePeerSignal(c.frames, 1000, 2500, c.amplitude, 7));
  // Other tones and a lower level make swapped or mixed channels show up as a mismatch.
  if (c.channels == 2) channels.push_back(ScopePeerSignal(c.frames, 1500, 3000, c.amplitude * 0.7, 11));
  const std::vector<uint8_t> pcm = ScopePeerPcm(channels, c.bytes);
  // One analyzer serves both channels, so state left over from the first would spoil the second.
  SpectrumAnalyzer analyzer(8000, c.frames);
  for (int ch = 0; ch < c.channels; ++ch) {
    const std::vector<double> ref = NumpyMagnitudes(channels[static_cast<size_t>(ch)]);
    ASSERT_EQ(ref.size(), static_cast<size_t>(c.frames / 2 + 1)) << "numpy run failed";
    ScopeSampleSource source;
    ASSERT_TRUE(source.Init(c.channels == 2, pcm.data(), c.bytes, pcm.size()));
    // Stereo input selects the channel by index, 0 or 1; mono input uses mode 2.
    source.channelMode = c.channels == 2 ? ch : 2;
    ComputeSpectrum(&source, &analyzer);
    const float* mag = analyzer.Magnitudes();
    const int half = c.frames / 2;
    // The search skips bin 0 because it does not hold a single frequency.
    int peak = 1;
    for (int j = 1; j < half; ++j) {
      if (mag[j] > mag[peak]) peak = j;
    }
    if (ch == 0) {
      EXPECT_EQ(peak, c.peakBin);
    }
    // Taking the gain from the peak lets the loop judge the spectrum's shape alone; the gain
    // itself is checked against 1 at the end.
    const double scale = mag[peak] / ref[static_cast<size_t>(peak)];
    double top = 0;
    for (double v : ref) top = std::max(top, v);
    double worst = 0;
    for (int j = 0; j < half; ++j) {
      // Bin 0 carries the zero-frequency and the half-rate terms together.
      const double want = scale * (j == 0 ? std::hypot(ref[0], ref[static_cast<size_t>(half)])
                                          : ref[static_cast<size_t>(j)]);
      // Bins below the floor share are measured against that share of the largest, since a
      // relative error near zero means little. With a floor of 0.01, a tiny bin may be off by 2e-3
      // * 0.01 = 2e-5 of the peak; with 0.1, by 2e-4.
      const double error = std::fabs(mag[j] - want) / std::max(want, c.floor * scale * top);
      worst = std::max(worst, error);
      EXPECT_LE(error, 2e-3) << c.name << " channel " << ch << " bin " << j << ": " << mag[j] << " vs " << want;
    }
    std::printf("%s channel %d: scale %.6f, worst relative deviation %.2e\n", c.name, ch, scale, worst);
    EXPECT_NEAR(scale, 1.0, 2e-3);
  }
}

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Inputs, ScopeSpectrumNumpy,
    ::testing::Values(SpectrumCase{"mono16", 256, 2, 1, 12000, 32, 0.01}, SpectrumCase{"stereo16", 256, 2, 2, 12000, 32, 0.01},
                      SpectrumCase{"mono8", 256, 1, 1, 100, 32, 0.01}, SpectrumCase{"stereo8", 256, 1, 2, 100, 32, 0.01},
                      // Blocks of 256 points and more fall between the steps of the
                      // start-value table; the float recurrence over 512 points
                      // leaves a noise floor near 1e-4 of the peak.
                      SpectrumCase{"mono16_1024", 1024, 2, 1, 12000, 128, 0.1}),
    [](const ::testing::TestParamInfo<SpectrumCase>& info) { return std::string(info.param.name); });

}  // namespace
