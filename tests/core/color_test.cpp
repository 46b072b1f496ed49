// Colour texts and colour arithmetic.
#include "core/color.h"

#include <plat/clock.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

namespace {

TEST(TextParse, Color) {
  struct Case {
    const char* text;
    // Whether marks after the colour are read: "a0x80" sets the alpha to 0x80 when TRUE, while
    // "a128" is passed over when FALSE.
    BOOL options;
    DWORD argb;
  } cases[] = {
      {"#FF8000", FALSE, 0xFFFF8000u},
      {"0x80112233", FALSE, 0x80112233u},
      {"#80112233", FALSE, 0x80112233u},
      {"blue", FALSE, 0xFF0000BBu},
      {"BLUE", FALSE, 0xFF0000BBu},
      {"Transparent", FALSE, 0},
      {"blue a128", TRUE, 0},  // a name with options is no name
      {"purple", FALSE, 0},
      {"#ab", FALSE, 0},
      {"#abcd", FALSE, 0},
      {"#FF8000 a0x80", TRUE, 0x80FF8000u},
      {"#FF8000 a128", FALSE, 0xFFFF8000u},
      {"#102030 g", TRUE, 0xFF232323u},
      {"#808080 l100", TRUE, 0xFFFFFFFFu},
      {"#808080 l-100", TRUE, 0xFF000000u},
      {"", FALSE, 0},
  };
  // Text that is no colour gives 0, the same value as "Transparent", so the result alone doesn't
  // tell them apart.
  for (auto& c : cases) EXPECT_EQ(ParseColor(c.text, c.options), c.argb) << c.text;
  EXPECT_EQ(ParseColor(nullptr, TRUE), 0u);
}

TEST(TextParse, ColorLightnessKeepsAlphaAndHue) {
  DWORD red = 0x80FF0000u;
  EXPECT_EQ(ColorAdjustLightness(red, 0), red);
  DWORD lighter = ColorAdjustLightness(red, 25);
  // Pure red has a lightness of 50%. Raised by 25 to 75%, its full channel stays FF and the two
  // empty ones rise to half, 80; the alpha byte is untouched.
  EXPECT_EQ(lighter, 0x80FF8080u);
  EXPECT_EQ(ColorToGray(0x12102030u), 0x12232323u);
}

}  // namespace
