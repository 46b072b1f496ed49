// G.711 and PCM16B.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

#include "engine/coding/codecs/g711.h"
#include "engine/coding/codecs/pcm16b.h"

namespace {

// Reconstruction levels of ITU-T G.711 built from the standard's segment
// layout (segment start, step), scaled to 16 bits.
int16_t StandardAlaw(uint8_t code) {
  const int even = code ^ 0x55;  // A-law inverts the even bits
  const int seg = (even >> 4) & 7;
  const int q = even & 15;
  // 12-bit magnitude: segment 0 and 1 have step 2 from 0 and 32; segment s >= 2
  // starts at 32 << (s - 1) with step 2 << (s - 1).
  const int start = seg == 0 ? 0 : 32 << (seg - 1);
  const int step = seg <= 1 ? 2 : 2 << (seg - 1);
  const int mag = (start + q * step + step / 2) * 8;
  return static_cast<int16_t>((code & 0x80) ? mag : -mag);
}

int16_t StandardUlaw(uint8_t code) {
  const int inv = static_cast<uint8_t>(~code);
  const int seg = (inv >> 4) & 7;
  const int q = inv & 15;
  // 14-bit magnitude: segment s spans from (33 << s) - 33 in steps of 2 << s,
  // reconstructed at the interval's middle (segment 0's first interval at 0).
  const int mag = ((33 << seg) - 33 + q * (2 << seg)) * 4;
  return static_cast<int16_t>((code & 0x80) ? mag : -mag);
}

TEST(G711, AllCodesDecodeAsTheStandardTables) {
  for (int c = 0; c < 256; ++c) {
    EXPECT_EQ(VoxG711_AlawToLinear(static_cast<uint8_t>(c)), StandardAlaw(static_cast<uint8_t>(c))) << c;
    EXPECT_EQ(VoxG711_UlawToLinear(static_cast<uint8_t>(c)), StandardUlaw(static_cast<uint8_t>(c))) << c;
  }
  EXPECT_EQ(VoxG711_AlawToLinear(0xD5), 8);
  EXPECT_EQ(VoxG711_AlawToLinear(0x55), -8);
  EXPECT_EQ(VoxG711_AlawToLinear(0xAA), 32256);
  EXPECT_EQ(VoxG711_UlawToLinear(0xFF), 0);
  EXPECT_EQ(VoxG711_UlawToLinear(0x80), 32124);
  EXPECT_EQ(VoxG711_UlawToLinear(0x00), -32124);
}

TEST(G711, EncoderEdgeValues) {
  struct Case {
    int16_t x;
    uint8_t a, u;
  } cases[] = {{0, 0xD5, 0xFF}, {-1, 0x55, 0x7F}, {32767, 0xAA, 0x80}, {-32768, 0x2A, 0x00}};
  for (const Case& c : cases) {
    EXPECT_EQ(VoxG711_LinearToAlaw(c.x), c.a) << c.x;
    EXPECT_EQ(VoxG711_LinearToUlaw(c.x), c.u) << c.x;
  }
}

// Every input maps to a code whose level is the one its decision interval
// names: re-encoding a decoded level gives the same code, and the encoder is
// monotonic over the whole 16-bit range.
TEST(G711, EncoderIsMonotonicAndReproducesLevels) {
  int prev_a = -40000, prev_u = -40000;
  for (int x = -32768; x <= 32767; ++x) {
    const int la = VoxG711_AlawToLinear(VoxG711_LinearToAlaw(static_cast<int16_t>(x)));
    const int lu = VoxG711_UlawToLinear(VoxG711_LinearToUlaw(static_cast<int16_t>(x)));
    ASSERT_GE(la, prev_a) << x;
    ASSERT_GE(lu, prev_u) << x;
    prev_a = la;
    prev_u = lu;
  }
  for (int c = 0; c < 256; ++c) {
    const int16_t la = VoxG711_AlawToLinear(static_cast<uint8_t>(c));
    EXPECT_EQ(VoxG711_LinearToAlaw(la), c) << c;
    const int16_t lu = VoxG711_UlawToLinear(static_cast<uint8_t>(c));
    // 0x7F and 0xFF both decode to 0, which encodes as 0xFF.
    if (c != 0x7F) {
      EXPECT_EQ(VoxG711_LinearToUlaw(lu), c) << c;
    }
  }
}

TEST(G711, FrameFunctions) {
  const int16_t speech[4] = {0, -1, 32767, -32768};
  uint8_t enc[4] = {0};
  EXPECT_EQ(VoxG711_EncodeA(nullptr, speech, 4, enc), 4);
  EXPECT_EQ(enc[2], 0xAA);
  EXPECT_EQ(VoxG711_EncodeU(nullptr, speech, 4, enc), 4);
  EXPECT_EQ(enc[3], 0x00);
  uint8_t untouched[2] = {0x11, 0x11};
  EXPECT_EQ(VoxG711_EncodeA(nullptr, speech, -1, untouched), -1);
  EXPECT_EQ(VoxG711_EncodeU(nullptr, speech, -1, untouched), -1);
  EXPECT_EQ(untouched[0], 0x11);
  EXPECT_EQ(VoxG711_EncodeA(nullptr, speech, 0, untouched), 0);

  int16_t out[4];
  int16_t type = 0;
  EXPECT_EQ(VoxG711_DecodeU(nullptr, enc, 4, out, &type), 4);
  EXPECT_EQ(type, 1);
  EXPECT_EQ(out[2], 32124);
  EXPECT_EQ(VoxG711_DecodeA(nullptr, enc, -2, out, &type), -1);
  EXPECT_EQ(VoxG711_DecodeU(nullptr, enc, -2, out, &type), -1);
}

TEST(Pcm16b, NetworkByteOrder) {
  const int16_t speech[2] = {0x1234, -2};
  uint8_t enc[4];
  EXPECT_EQ(VoxPcm16b_Encode(speech, 2, enc), 4);
  EXPECT_EQ(enc[0], 0x12);
  EXPECT_EQ(enc[1], 0x34);
  EXPECT_EQ(enc[2], 0xFF);
  EXPECT_EQ(enc[3], 0xFE);

  const uint8_t five[5] = {0x12, 0x34, 0xFF, 0xFE, 0x99};
  int16_t out[3] = {0, 0, 77};
  int16_t type = 0;
  EXPECT_EQ(VoxPcm16b_Decode(nullptr, five, 5, out, &type), 2);
  EXPECT_EQ(type, 1);
  EXPECT_EQ(out[0], 0x1234);
  EXPECT_EQ(out[1], -2);
  EXPECT_EQ(out[2], 77);  // the odd last byte is ignored
  EXPECT_EQ(VoxPcm16b_Decode(nullptr, five, -1, out, &type), -1);

  uint8_t none[2] = {0xAB, 0xAB};
  EXPECT_EQ(VoxPcm16b_Encode(speech, -3, none), -6);
  EXPECT_EQ(VoxPcm16b_Encode(speech, 0, none), 0);
  EXPECT_EQ(none[0], 0xAB);
}

}  // namespace
