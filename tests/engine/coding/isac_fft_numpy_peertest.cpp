// The iSAC FFT beside numpy's FFT on the same 240-point data.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/coding/isac/fft.h"
#include "testing/needs.h"
#include "tests/engine/coding/coding_test_util.h"

namespace {

// Sends 240 random complex points through both numpy and VoxIsac_Fft and compares the results bin
// by bin. The input reaches numpy as a raw file of doubles in a temporary directory, and numpy's
// forward and inverse results come back in a second file. The comparison runs only where
// /usr/bin/python3 can import numpy, which is probed before anything else.
TEST(IsacFftNumpy, ForwardAndInverseMatchNumpy) {
  QORHS_NEED(coding_test::RunBounded("/usr/bin/python3 -c 'import numpy'"), "/usr/bin/python3 with numpy");
  coding_test::TempDir dir;
  auto state = std::make_unique<IsacFftState>();
  std::mt19937 g(240);
  std::uniform_real_distribution<double> d(-30000.0, 30000.0);
  std::vector<double> x(480);
  for (auto& v : x) v = d(g);
  coding_test::WriteFile(dir.File("x.f64"), x.data(), x.size() * sizeof(double));
  // Real and imaginary parts alternate in x, so 480 doubles make 240 points. The reply is four
  // blocks of 240: forward real, forward imaginary, inverse real, inverse imaginary.
  const std::string script =
      "import numpy as np; x=np.fromfile('" + dir.File("x.f64") + "',dtype='<f8');"
      "c=x[0::2]+1j*x[1::2];"
      "F=np.fft.fft(c); I=np.fft.ifft(c);"
      "o=np.concatenate([F.real,F.imag,I.real,I.imag]); o.astype('<f8').tofile('" + dir.File("X.f64") + "')";
  ASSERT_TRUE(coding_test::RunBounded("/usr/bin/python3 -c \"" + script + "\"")) << "numpy run failed";
  const std::vector<uint8_t> raw = coding_test::ReadFile(dir.File("X.f64"));
  // The size must be exact before the copy below, which writes raw.size() bytes into room for 960
  // doubles.
  ASSERT_EQ(raw.size(), 4u * 240 * 8);
  std::vector<double> ref(4 * 240);
  std::memcpy(ref.data(), raw.data(), raw.size());
  const int dims[1] = {240};
  for (int pass = 0; pass < 2; ++pass) {
    // The transform works in place, so each pass refills its input from x.
    std::vector<double> re(240), im(240);
    for (size_t i = 0; i < 240; ++i) {
      re[i] = x[2 * i];
      im[i] = x[2 * i + 1];
    }
    // Forward unscaled; inverse divided by 240 (numpy's ifft).
    ASSERT_EQ(VoxIsac_Fft(1, dims, re.data(), im.data(), pass == 0 ? -1 : 1, pass == 0 ? 1 : 240, state.get()), 0);
    // Pass 1 starts at 480, the inverse real block, with its imaginary block 240 further on.
    const double* want_re = ref.data() + pass * 480;
    const double* want_im = want_re + 240;
    double peak = 0;
    for (size_t i = 0; i < 240; ++i) peak = std::max(peak, std::hypot(want_re[i], want_im[i]));
    for (size_t i = 0; i < 240; ++i) {
      EXPECT_NEAR(re[i], want_re[i], 1e-9 * peak) << "pass " << pass << " bin " << i;
      EXPECT_NEAR(im[i], want_im[i], 1e-9 * peak) << "pass " << pass << " bin " << i;
    }
  }
}

}  // namespace
