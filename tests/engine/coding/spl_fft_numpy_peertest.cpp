// The fixed-point FFT beside numpy's floating-point FFT on the same data.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/coding/signal/signal_processing.h"
#include "testing/needs.h"
#include "tests/engine/coding/coding_test_util.h"

namespace {

// Runs the same random complex samples through VoxSpl_ComplexFFT and numpy and bounds the largest
// difference. The samples reach numpy as a raw file in a temporary directory, and its spectrum,
// divided by the length to match the fixed-point scaling, comes back as doubles. The opening check
// asks for python3 with numpy, on which everything after it depends.
TEST(SplFftNumpy, ForwardMatchesNumpyWithinFixedPointBounds) {
  QORHS_NEED(coding_test::RunBounded("/usr/bin/python3 -c 'import numpy'"), "/usr/bin/python3 with numpy");
  coding_test::TempDir dir;
  for (int stages : {4, 7, 8, 10}) {
    const int n = 1 << stages;
    std::mt19937 g(40 + stages);
    std::uniform_int_distribution<int> d(-16000, 16000);
    std::vector<int16_t> x(2 * n);
    for (auto& v : x) v = static_cast<int16_t>(d(g));
    coding_test::WritePcm(dir.File("x.raw"), x);
    const std::string script =
        "import numpy as np; x=np.fromfile('" + dir.File("x.raw") + "',dtype='<i2').astype(np.float64);"
        "c=x[0::2]+1j*x[1::2]; X=np.fft.fft(c)/len(c); o=np.empty(2*len(c)); o[0::2]=X.real; o[1::2]=X.imag;"
        "o.astype('<f8').tofile('" + dir.File("X.f64") + "')";
    ASSERT_TRUE(coding_test::RunBounded("/usr/bin/python3 -c \"" + script + "\"")) << "numpy run failed";
    const std::vector<uint8_t> raw = coding_test::ReadFile(dir.File("X.f64"));
    // There are 2 * n values, real and imaginary, of 8 bytes each; checking this first keeps the
    // memcpy within both buffers.
    ASSERT_EQ(raw.size(), 2u * n * 8);
    std::vector<double> ref(2 * n);
    std::memcpy(ref.data(), raw.data(), raw.size());
    for (int mode : {0, 1}) {
      // Each mode needs a fresh copy because the transform works in place, and the bit reversal
      // must come before the FFT.
      std::vector<int16_t> v = x;
      VoxSpl_ComplexBitReverse(v.data(), stages);
      ASSERT_EQ(VoxSpl_ComplexFFT(v.data(), stages, mode), 0);
      double worst = 0;
      for (int i = 0; i < 2 * n; ++i) worst = std::max(worst, std::fabs(v[i] - ref[i]));
      // Each stage adds at most one LSB of rounding (two when truncating).
      const double bound = mode == 0 ? 2.0 * stages : 1.0 * stages;
      std::printf("stages %d mode %d: worst deviation from numpy %.2f LSB (bound %.0f)\n", stages, mode, worst,
                  bound);
      EXPECT_LE(worst, bound) << "stages " << stages << " mode " << mode;
    }
  }
}

}  // namespace
