// MeasureString widths with DejaVu Sans against Pillow's measurement of the
// same face (HarfBuzz advances, kerning off) within one pixel.
#include <gtest/gtest.h>
#include <plat/gdiplus.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/needs.h"

namespace gdiplus_text_peertest {

using namespace Gdiplus;

// The script goes to the shell inside single quotes, so it must not hold a single quote itself;
// its Python strings use double quotes. Standard error is merged into the result, so a Python
// message turns up where a width is expected.
std::string PythonOutput(const std::string& script) {
  return qorhs::testing::RunCommand("timeout 60 python3 -c '" + script + "' 2>&1");
}

TEST(GdiplusTextPeer, MeasureStringMatchesPillowWithinAPixel) {
  QORHS_NEED_PYTHON_MODULES("PIL");
  const std::vector<std::string> samples = {"Hello, world", "The quick brown fox jumps over the lazy dog",
                                            "iiiiiiiiii", "WWWW", "Settings (advanced)", "0123456789"};
  // The script repeats these sizes as literals, and both sides loop over sizes first and samples
  // second. Output lines are matched by position alone, so the two lists and loop orders must
  // change together.
  const int sizes[] = {11, 16, 24, 40};
  std::string script = "from PIL import ImageFont\nfor s in (11, 16, 24, 40):\n"
                       "  f = ImageFont.truetype(\"DejaVuSans.ttf\", s, layout_engine=ImageFont.Layout.RAQM)\n"
                       "  for t in (";
  for (const std::string& s : samples) script += "\"" + s + "\", ";
  script += "):\n    print(f.getlength(t, features=[\"-kern\"]))\n";
  std::istringstream lines(PythonOutput(script));
  FontFamily family(u"DejaVu Sans");
  Graphics g(nullptr);
  StringFormat format(StringFormatFlagsMeasureTrailingSpaces | StringFormatFlagsNoWrap);
  format.SetTrimming(StringTrimmingNone);
  for (int size : sizes) {
    Font font(&family, static_cast<REAL>(size), FontStyleRegular, UnitPixel);
    for (const std::string& s : samples) {
      std::string line;
      ASSERT_TRUE(std::getline(lines, line)) << "Pillow gave no width for " << s;
      const double expected = std::strtod(line.c_str(), nullptr);
      // Widening each byte to one UTF-16 unit is right only while the samples are plain ASCII.
      const std::u16string text(s.begin(), s.end());
      RectF box{};
      ASSERT_EQ(g.MeasureString(text.c_str(), static_cast<INT>(text.size()), &font, PointF{0, 0}, &format, &box), Ok);
      EXPECT_NEAR(box.Width, expected, 1.0) << size << " px: " << s;
      // strtod gives 0 for a line that does not start with a number, so this check shows the text
      // of a Python error.
      EXPECT_GT(expected, 0) << line;
    }
  }
}

}  // namespace gdiplus_text_peertest
