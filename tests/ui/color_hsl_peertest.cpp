// Hue, saturation and lightness of colours against python3's colorsys, both
// rounded half away from zero at six decimals.
#include "ui/color_text.h"

#include "tests/testing/needs.h"
#include "tests/testing/test_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace color_hsl_peertest {

// Checks ColorToHSL against Python's colorsys for 400 colours. The test writes the colours to a
// file as decimal numbers, runs a small script on them through popen, and reads back three
// integers per colour in the order of the input. RoundAway brings the C++ results to the same
// scale of millionths, so both sides are compared as whole numbers.
long long RoundAway(double v) { return static_cast<long long>(std::round(v * 1e6)); }  // std::round: half away from zero

TEST(ColorHslPeer, MatchesColorsys) {
  QORHS_NEED_PROGRAMS("python3");
  std::vector<DWORD> colours = {0xFFFFFFFFu, 0xFF000000u, 0xFF0000FFu, 0xFFFF0000u, 0xFF00FF00u,
                                0xFF808080u, 0x80FF0080u, 0xFF123456u, 0xFFFEFDFCu, 0x00010203u};
  // Unsigned arithmetic wraps at 32 bits, so the 390 values added to the ten fixed ones are the
  // same in each run.
  for (DWORD v = 0x1234567u; colours.size() < 400; v = v * 1103515245u + 12345u) colours.push_back(v);
  const std::string input = qorhs::testing::TestFile("colours.txt");
  {
    std::ofstream f(input);
    for (DWORD c : colours) f << c << "\n";
  }
  // rgb_to_hls returns h, l, s, but the script prints h, s, l, the order in which the loop below
  // reads them.
  const std::string script =
      "import colorsys, sys\n"
      "from decimal import Decimal, ROUND_HALF_UP\n"
      "def r(x):\n"
      "    return int(Decimal(repr(x * 1e6)).quantize(Decimal('1'), rounding=ROUND_HALF_UP))\n"
      "for line in open(sys.argv[1]):\n"
      "    c = int(line)\n"
      "    h, l, s = colorsys.rgb_to_hls(((c >> 16) & 255) / 255, ((c >> 8) & 255) / 255, (c & 255) / 255)\n"
      "    print(r(h), r(s), r(l))\n";
  const std::string scriptFile = qorhs::testing::TestFile("hsl.py");
  std::ofstream(scriptFile) << script;
  FILE* p = popen(("timeout 60 python3 '" + scriptFile + "' '" + input + "'").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buffer[256];
  while (fgets(buffer, sizeof buffer, p)) out += buffer;
  // A script that fails or runs into the timeout gives a nonzero status and stops the test here.
  ASSERT_EQ(pclose(p), 0);
  std::istringstream lines(out);
  size_t checked = 0;
  for (DWORD c : colours) {
    long long h = 0, s = 0, l = 0;
    ASSERT_TRUE(lines >> h >> s >> l) << checked;
    double oh, os, ol;
    ColorToHSL(c, &oh, &os, &ol);
    EXPECT_EQ(RoundAway(oh), h) << std::hex << c;
    EXPECT_EQ(RoundAway(os), s) << std::hex << c;
    EXPECT_EQ(RoundAway(ol), l) << std::hex << c;
    ++checked;
  }
  EXPECT_EQ(checked, colours.size());
}

}  // namespace color_hsl_peertest
