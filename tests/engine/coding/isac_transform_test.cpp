// iSAC transform pair round trip and the CRC-32 of the upper-band layer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/coding/isac/transform.h"

namespace {

// Bit-by-bit CRC-32 from the catalogue parameters (CRC-32/BZIP2: poly
// 0x04C11DB7, init and xorout all ones, no reflection).
uint32_t BitwiseCrc(const uint8_t* p, size_t n) {
  // Slow reference for VoxIsac_GetCrc. It uses no lookup table, so a wrong table entry cannot
  // cancel out in the comparison.
  uint32_t r = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    // Without reflection the byte enters at the top of the register and bits leave from bit 31.
    r ^= static_cast<uint32_t>(p[i]) << 24;
    // Starting from a zero register, byte 1 sits at bit 24, reaches bit 31 after seven shifts, and
    // the eighth leaves 0x04C11DB7. That is the value expected of crc[1] in the tables.
    for (int b = 0; b < 8; ++b) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
  }
  return ~r;
}

TEST(IsacCrc, KnownValues) {
  // Starts at 1 so that the empty input has to write its result: the all-ones register, inverted,
  // is 0.
  uint32_t crc = 1;
  ASSERT_EQ(VoxIsac_GetCrc(reinterpret_cast<const uint8_t*>(""), 0, &crc), 0);
  EXPECT_EQ(crc, 0u);
  ASSERT_EQ(VoxIsac_GetCrc(reinterpret_cast<const uint8_t*>("123456789"), 9, &crc), 0);
  EXPECT_EQ(crc, 0xFC891918u);
  ASSERT_EQ(VoxIsac_GetCrc(reinterpret_cast<const uint8_t*>("abc"), 3, &crc), 0);
  EXPECT_EQ(crc, 0x648CBB73u);
  // A null pointer with a nonzero length is refused, not read.
  EXPECT_EQ(VoxIsac_GetCrc(nullptr, 3, &crc), -1);
}

TEST(IsacCrc, MatchesBitwiseRoutineOnRandomData) {
  std::mt19937 g(17);
  for (int trial = 0; trial < 50; ++trial) {
    // At most 599 bytes, so the length fits the int16_t parameter.
    std::vector<uint8_t> d(g() % 600);
    for (auto& b : d) b = static_cast<uint8_t>(g());
    uint32_t crc = 0;
    ASSERT_EQ(VoxIsac_GetCrc(d.data(), static_cast<int16_t>(d.size()), &crc), 0);
    EXPECT_EQ(crc, BitwiseCrc(d.data(), d.size())) << d.size();
  }
}

TEST(IsacTransform, TablesHoldTheirValues) {
  const IsacTransformTables& t = VoxIsac_TransformTables();
  EXPECT_EQ(t.cos1[0], 1.0);
  // Entry 120 is the sine of 120 pi/240, a quarter turn.
  EXPECT_NEAR(t.sin1[120], 1.0, 1e-12);
  EXPECT_NEAR(t.cos2[0], std::cos(0.5 * 239.0 * M_PI / 240.0), 1e-12);
  // The angle is near 374 radians, where rounding is coarser in absolute terms, so the tolerance
  // is wider than for the entries above.
  EXPECT_NEAR(t.sin2[119], std::sin(119.5 * 239.0 * M_PI / 240.0), 1e-11);
  EXPECT_EQ(t.crc[1], 0x04C11DB7u);
  // Repeated calls must return the same object, not a rebuilt copy.
  EXPECT_EQ(&t, &VoxIsac_TransformTables());
}

TEST(IsacTransform, RoundTripWithinQ7Rounding) {
  auto state = std::make_unique<IsacTransformState>();
  std::mt19937 g(5);
  std::uniform_real_distribution<double> d(-40.0, 40.0);
  for (int trial = 0; trial < 20; ++trial) {
    std::vector<double> x1(240), x2(240);
    for (int k = 0; k < 240; ++k) {
      // Tones plus noise; every fourth trial one band is silent.
      x1[static_cast<size_t>(k)] = (trial % 4 == 1) ? 0.0 : 20.0 * std::sin(0.07 * k * (trial + 1)) + d(g) * 0.1;
      x2[static_cast<size_t>(k)] = (trial % 4 == 2) ? 0.0 : d(g);
    }
    std::vector<int16_t> re(240), im(240);
    VoxIsac_Time2Spec(x1.data(), x2.data(), re.data(), im.data(), state.get());
    // The error bound below counts rounding only; a clipped coefficient would add far more.
    for (size_t k = 0; k < 240; ++k) ASSERT_LT(std::abs(re[k]) + std::abs(im[k]), 60000) << "saturated";
    std::vector<double> fr(240), fi(240), y1(240), y2(240);
    for (int k = 0; k < 240; ++k) {
      // Time2Spec returns Q7 integers while Spec2Time takes plain doubles, so the scale is removed
      // here. A coefficient of 0.3 becomes 38.4, is stored as 38 and returns as 0.296875, an error
      // of 0.0031 against the limit of 1/256.
      fr[static_cast<size_t>(k)] = re[static_cast<size_t>(k)] / 128.0;
      fi[static_cast<size_t>(k)] = im[static_cast<size_t>(k)] / 128.0;
    }
    VoxIsac_Spec2Time(fr.data(), fi.data(), y1.data(), y2.data(), state.get());
    // The pair is orthogonal: the total error energy is at most that of the
    // 480 coefficient roundings (1/256 each).
    double err = 0;
    for (size_t k = 0; k < 240; ++k) {
      err += (y1[k] - x1[k]) * (y1[k] - x1[k]) + (y2[k] - x2[k]) * (y2[k] - x2[k]);
    }
    // The bound is about 0.0073 for the sum over both bands, so one wrong sample off by 0.1
    // already breaks it.
    EXPECT_LE(err, 480.0 / (256.0 * 256.0)) << trial;
    EXPECT_GT(err, 0.0);  // the coefficients really were rounded
  }
}

TEST(IsacTransform, SaturatesLargeCoefficients) {
  auto state = std::make_unique<IsacTransformState>();
  // Q7 in 16 bits ends just below 256, so a constant of 1e6 cannot be represented.
  std::vector<double> x1(240, 1e6), x2(240, 0.0);
  std::vector<int16_t> re(240), im(240);
  VoxIsac_Time2Spec(x1.data(), x2.data(), re.data(), im.data(), state.get());
  bool saturated = false;
  // Looks for the exact end values, because a coefficient that wrapped around instead of clipping
  // would land somewhere else in the range.
  for (size_t k = 0; k < 240; ++k) saturated |= re[k] == 32767 || re[k] == -32768 || im[k] == 32767 || im[k] == -32768;
  EXPECT_TRUE(saturated);
}

}  // namespace
