// The gradient step of skin drawing.
#include "ui/skin/skin_record_ops.h"

#include <gtest/gtest.h>

#include "tests/testing/dib.h"

namespace {

// The skin steps' gradient draws what the shared gradient fill draws.
TEST(SkinGradient, ForwardsToTheSharedGradientFill) {
  const QORFill fill{0, 0xFFFF0000u, 1, 0xFF0000FFu, 1};
  for (int angle : {0, 90}) {
    SCOPED_TRACE(angle);
    qorhs::testing::DibCanvas a(41, 41, 0xFFFFFFFFu), b(41, 41, 0xFFFFFFFFu);
    SkinFillGradient(a.dc, 0, 0, 41, 41, fill, angle);
    FillGradientGdip(b.dc, 0, 0, 41, 41, fill, angle);
    // Along the gradient's direction: red, blue in the middle (dual at 0).
    const uint32_t start = a.At(angle == 0 ? 0 : 20, angle == 0 ? 20 : 0);
    const uint32_t middle = a.At(20, 20);
    EXPECT_GE((start >> 16) & 0xFF, 250u);
    EXPECT_NE(start, middle);
    for (int x : {0, 10, 20, 30, 40})
      for (int y : {0, 20, 40}) EXPECT_EQ(a.At(x, y), b.At(x, y)) << x << "," << y;
  }
}

}  // namespace
