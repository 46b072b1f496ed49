// Frame formats, bit reader/writer, pitch-delay coding and the shared helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "speech/g729_frame.h"

namespace qorhs::speech {
namespace {

// Only types 1 to 4 carry bytes. Each other value, negative or as large as 1000, must give 0,
// because callers add the result to a pointer to find the end of a frame.
TEST(G729Frame, FrameTypeBytes) {
  const struct { int32_t type, bytes; } cases[] = {{-2, 0}, {-1, 0}, {0, 0}, {1, 2}, {2, 8}, {3, 10},
                                                   {4, 15}, {5, 0},  {7, 0}, {1000, 0}, {INT32_MIN, 0}};
  for (const auto& c : cases) EXPECT_EQ(G729FrameTypeBytes(c.type), c.bytes) << c.type;
}

// The three rates give modes 0, 2 and 3, so mode 1 is not reachable from a rate. Anything else
// gives -1, even 7999, so there is no rounding to the nearest rate.
TEST(G729Frame, RateToMode) {
  const struct { int32_t rate, mode; } cases[] = {{8000, 0}, {6400, 2}, {11800, 3}, {0, -1}, {7999, -1}, {16000, -1}, {-8000, -1}};
  for (const auto& c : cases) EXPECT_EQ(G729RateToMode(c.rate), c.mode) << c.rate;
}

// The offset starts at 3 rather than 0 so that a reader that resets it for an empty read would be
// caught. A negative count behaves like zero.
TEST(G729Frame, ReadBitsCountZeroMovesNothing) {
  const uint8_t bytes[2] = {0xFF, 0xFF};
  const uint8_t* cursor = bytes;
  int32_t offset = 3;
  EXPECT_EQ(G729ReadBits(&cursor, &offset, 0), 0);
  EXPECT_EQ(G729ReadBits(&cursor, &offset, -4), 0);
  EXPECT_EQ(cursor, bytes);
  EXPECT_EQ(offset, 3);
}

// The cursor and offset together form the read position. The offset stays in 0..7, and using up
// the last bit of a byte moves the cursor on and sets the offset back to 0. The 14-bit read starts
// at offset 2 and ends exactly on the byte boundary after the fourth byte.
TEST(G729Frame, ReadBitsWholeByteAndAcrossBytes) {
  const uint8_t bytes[4] = {0xA5, 0x3C, 0xF0, 0x81};
  const uint8_t* cursor = bytes;
  int32_t offset = 0;
  EXPECT_EQ(G729ReadBits(&cursor, &offset, 8), 0xA5);
  EXPECT_EQ(cursor, bytes + 1);
  EXPECT_EQ(offset, 0);
  EXPECT_EQ(G729ReadBits(&cursor, &offset, 3), 0x1);  // 001
  EXPECT_EQ(offset, 3);
  EXPECT_EQ(G729ReadBits(&cursor, &offset, 7), 0x73);  // 1 1100 11 -> 1110011
  EXPECT_EQ(cursor, bytes + 2);
  EXPECT_EQ(offset, 2);
  EXPECT_EQ(G729ReadBits(&cursor, &offset, 14), 0x3081);  // 110000 10000001
  EXPECT_EQ(cursor, bytes + 4);
  EXPECT_EQ(offset, 0);
}

TEST(G729Frame, ReadBitsTouchesOnlyBytesHoldingTheBits) {
  // A heap block of exactly one byte: reading its 8 bits must not touch byte 1
  // (the sanitizer build checks this).
  auto one = std::make_unique<uint8_t[]>(1);
  one[0] = 0x5A;
  const uint8_t* cursor = one.get();
  int32_t offset = 4;
  // The four low bits of 0x5A are left at offset 4. The cursor may end one past the block, but
  // that address must not be read.
  EXPECT_EQ(G729ReadBits(&cursor, &offset, 4), 0xA);
  EXPECT_EQ(cursor, one.get() + 1);
  EXPECT_EQ(offset, 0);
}

TEST(G729Frame, WriteThenReadRoundTrip) {
  // The widths add up to 98 bits, so each round ends in byte 12 at offset 2 and fits the 16-byte
  // buffer. The 16-bit field must come back as 0..65535, without sign extension.
  const int8_t widths[] = {1, 7, 5, 5, 8, 1, 13, 4, 3, 4, 5, 13, 4, 3, 4, 16, 2};
  uint32_t seed = 12345;
  for (int round = 0; round < 50; ++round) {
    std::vector<int32_t> values;
    // The buffer must start at zero because the writer ORs its bits in; leftovers from the
    // previous round would corrupt the values read back.
    uint8_t buffer[16] = {};
    uint8_t* w = buffer;
    int32_t wo = 0;
    for (int8_t width : widths) {
      seed = seed * 1103515245u + 12345u;
      const int32_t v = static_cast<int32_t>((seed >> 8) & ((1u << width) - 1));
      values.push_back(v);
      G729WriteBits(&w, &wo, width, v);
    }
    const uint8_t* r = buffer;
    int32_t ro = 0;
    for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(G729ReadBits(&r, &ro, widths[i]), values[i]);
    EXPECT_EQ(r, w);
    EXPECT_EQ(ro, wo);
  }
}

// Only the low `width` bits of a value land, OR-ed into what the buffer holds,
// most significant first: the same bytes as writing bit by bit.
TEST(G729Frame, WriteBitsMatchesBitByBit) {
  uint32_t seed = 777;
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  for (int round = 0; round < 300; ++round) {
    uint8_t got[40], want[40];
    // Even rounds start from zeros and odd rounds from random bytes, the same in both buffers.
    // Only the odd rounds show whether bits already set survive a write.
    for (int i = 0; i < 40; ++i) got[i] = want[i] = round % 2 == 0 ? 0 : static_cast<uint8_t>(next() >> 24);
    uint8_t* w = got;
    int32_t wo = 0;
    int32_t pos = 0;
    // Sixteen fields of at most 16 bits take at most 32 of the 40 bytes, so the comparison of the
    // whole buffers also catches a write past the last field.
    for (int field = 0; field < 16; ++field) {
      const int32_t width = static_cast<int32_t>(1 + (next() >> 16) % 16);
      const int32_t value = static_cast<int32_t>(next());  // high bits beyond the width are junk
      G729WriteBits(&w, &wo, width, value);
      // The reference places one bit at a time, pos counting from the top bit of byte 0. At pos
      // 10, for example, the bit goes into byte 1 with a shift of 5.
      for (int32_t i = 0; i < width; ++i, ++pos)
        want[pos >> 3] = static_cast<uint8_t>(want[pos >> 3] | (((value >> (width - 1 - i)) & 1) << (7 - (pos & 7))));
      ASSERT_EQ(w, got + pos / 8);
      ASSERT_EQ(wo, pos % 8);
    }
    ASSERT_EQ(0, std::memcmp(got, want, sizeof got)) << round;
  }
}

// The parity is 1 when the number of ones in bits 2 to 7 is even, so an index of 0 has parity 1.
TEST(G729Frame, PitchParityCoversBitsTwoToSeven) {
  EXPECT_EQ(G729PitchParity(0), 1);
  EXPECT_EQ(G729PitchParity(0x03), 1);  // bits 0 and 1 do not count
  EXPECT_EQ(G729PitchParity(0x04), 0);
  EXPECT_EQ(G729PitchParity(0x80), 0);
  EXPECT_EQ(G729PitchParity(0xFC), 1);  // six ones
  EXPECT_EQ(G729PitchParity(0x7C), 0);  // five ones
}

// Up to index 197 the delay runs in steps of a third: 3 * lag + fraction equals index + 58. Index
// 0 gives 58, which is 19 and one third; index 196 gives 254, which is 85 less one third. From 198
// on, the lag is a whole number, index - 112, up to 143.
TEST(G729Frame, DecodePitchLagFirstSubframe) {
  const struct { int32_t index, lag, fraction; } cases[] = {
      {0, 19, 1}, {1, 20, -1}, {2, 20, 0}, {3, 20, 1}, {196, 85, -1}, {197, 85, 0}, {198, 86, 0}, {255, 143, 0}};
  for (const auto& c : cases) {
    G729LagPair t{0, 0};
    // The old lag of 60 must not influence a good first subframe. It is replaced by the decoded
    // lag, ready for concealing a later bad one.
    int16_t last = 60, lastFrac = 0;
    G729DecodePitchLag(0, c.index, 0, 0, &t, &last, &lastFrac);
    EXPECT_EQ(t.lag, c.lag) << c.index;
    EXPECT_EQ(t.fraction, c.fraction) << c.index;
    EXPECT_EQ(last, c.lag);
    EXPECT_EQ(lastFrac, c.fraction);
  }
}

TEST(G729Frame, LagIndicesRoundTripAtEveryDelay) {
  for (int32_t t0 = 19; t0 <= 143; ++t0) {
    for (int32_t frac = -1; frac <= 1; ++frac) {
      if ((t0 > 85 && frac != 0) || (t0 == 85 && frac == 1)) continue;  // not representable
      if (t0 == 19 && frac != 1) continue;
      const int32_t index = G729EncodeLagIndex1(t0, frac);
      ASSERT_GE(index, 0);
      ASSERT_LE(index, 255);
      G729LagPair t{0, 0};
      int16_t last = 0, lastFrac = 0;
      G729DecodePitchLag(0, index, 0, 0, &t, &last, &lastFrac);
      EXPECT_EQ(t.lag, t0);
      EXPECT_EQ(t.fraction, frac);
      // Second subframe: every delay inside the window around t0.
      int32_t tmin = t0 - 5 < 20 ? 20 : t0 - 5;
      // The window of ten lags normally runs from t0 - 5 to t0 + 4 but has to stay within 20..143.
      // For t0 = 143 the start would be 138 and the end 147, so the start moves down to 134.
      if (tmin + 9 > 143) tmin = 134;
      for (int32_t t2 = tmin; t2 <= tmin + 9; ++t2) {
        for (int32_t f2 = -1; f2 <= 1; ++f2) {
          // The loop leaves out the outermost third at each end, which leaves 28 delays per
          // window. Their indices have to fit five bits.
          if ((t2 == tmin && f2 == -1) || (t2 == tmin + 9 && f2 == 1)) continue;
          const int32_t i2 = G729EncodeLagIndex2(t2, f2, t0);
          ASSERT_GE(i2, 0);
          ASSERT_LE(i2, 31);
          // The second subframe reads the first one's lag from the pair and then overwrites it, so
          // each decode needs a fresh copy of t.
          G729LagPair u = t;
          G729DecodePitchLag(0, i2, 0, 40, &u, &last, &lastFrac);
          EXPECT_EQ(u.lag, t2) << t0 << " " << i2;
          EXPECT_EQ(u.fraction, f2) << t0 << " " << i2;
        }
      }
    }
  }
}

// A bad subframe takes the remembered lag with fraction 0 and then raises the remembered lag by
// one, so consecutive losses give 60, 61 and so on, with 143 as the ceiling. The index is ignored.
TEST(G729Frame, DecodePitchLagBadSubframes) {
  G729LagPair t{0, 0};
  int16_t last = 60, lastFrac = 1;
  G729DecodePitchLag(0, 0, 1, 0, &t, &last, &lastFrac);
  EXPECT_EQ(t.lag, 60);
  EXPECT_EQ(t.fraction, 0);
  EXPECT_EQ(last, 61);
  G729DecodePitchLag(0, 0, 1, 40, &t, &last, &lastFrac);
  EXPECT_EQ(t.lag, 61);
  EXPECT_EQ(last, 62);
  last = 143;
  G729DecodePitchLag(0, 0, 1, 0, &t, &last, &lastFrac);
  EXPECT_EQ(last, 143);  // capped
  // 11.8 kbit/s keeps lag and fraction unchanged.
  last = 70;
  lastFrac = -1;
  G729DecodePitchLag(3, 0, 1, 0, &t, &last, &lastFrac);
  EXPECT_EQ(t.lag, 70);
  EXPECT_EQ(t.fraction, -1);
  EXPECT_EQ(last, 70);
  // A parity error in subframe 1 followed by a good subframe 2: subframe 2
  // decodes around the concealed lag.
  last = 50;
  G729DecodePitchLag(0, 100, 1, 0, &t, &last, &lastFrac);
  EXPECT_EQ(t.lag, 50);
  // The remembered lag is already 51 here, while t.lag is 50. The window starts at 45, from t.lag;
  // taken from the remembered lag it would start at 46 and give 51.
  G729DecodePitchLag(0, 17, 0, 40, &t, &last, &lastFrac);  // k = 6: lag 5 + 45, fraction 0
  EXPECT_EQ(t.lag, 50);
  EXPECT_EQ(t.fraction, 0);
  EXPECT_EQ(last, 50);
}

// Around a first lag of 60, indices 0 to 3 are the whole lags 55 to 58, 4 to 11 go in thirds from
// 58 1/3 to 60 2/3, and 12 to 15 are the whole lags 61 to 64. Only the low four bits count, so 16
// + 2 decodes like 2.
TEST(G729Frame, DecodePitchLag6400SecondSubframe) {
  const struct { int32_t index, lag, fraction; } cases[] = {
      {0, 55, 0}, {3, 58, 0}, {4, 58, 1}, {5, 59, -1}, {6, 59, 0}, {11, 61, -1}, {12, 61, 0}, {15, 64, 0}, {16 + 2, 57, 0}};
  for (const auto& c : cases) {
    G729LagPair t{60, 0};
    int16_t last = 60, lastFrac = 0;
    G729DecodePitchLag(2, c.index, 0, 40, &t, &last, &lastFrac);
    EXPECT_EQ(t.lag, c.lag) << c.index;
    EXPECT_EQ(t.fraction, c.fraction) << c.index;
  }
}

TEST(G729Frame, Pack8000ThenReadGivesFieldsAndParityFlag) {
  // The pitch index 100 has bits 2, 5 and 6 set, an odd number, so its parity bit is 0.
  const int16_t fields[11] = {0xD5, 0x2AB, 100, static_cast<int16_t>(G729PitchParity(100)), 0x1ABC, 0xA, 0x5B, 17,
                              0x0123, 0x5, 0x7F};
  uint8_t frame[10];
  G729PackFrame8000(fields, frame);
  int16_t params[G729FrameParamCount] = {};
  ASSERT_EQ(G729ReadFrameParams(frame, 3, 1, params), 1);
  EXPECT_EQ(params[0], 0);
  EXPECT_EQ(params[1], 3);
  for (int i = 0; i < 11; ++i) {
    // The reader does not hand back the parity bit itself. It stores the result of the check in
    // that place, so params[5] is compared separately.
    if (i == 3) continue;
    EXPECT_EQ(params[2 + i], fields[i]) << i;
  }
  EXPECT_EQ(params[5], 0) << "parity good";
  // Flip the parity bit (bit 26 of the frame): the flag becomes 1.
  frame[3] ^= 0x20;
  ASSERT_EQ(G729ReadFrameParams(frame, 3, 1, params), 1);
  EXPECT_EQ(params[5], 1);
  EXPECT_EQ(params[4], 100);
}

TEST(G729Frame, SidPacksIntoTwoBytesWithLastBitZero) {
  // All four fields are at their maximum, 1 + 5 + 4 + 5 = 15 one bits, which leaves just the last
  // bit of the second byte at zero.
  const int16_t fields[4] = {1, 31, 15, 31};
  uint8_t sid[2];
  G729PackSid(fields, sid);
  EXPECT_EQ(sid[0], 0xFF);
  EXPECT_EQ(sid[1], 0xFE);
  int16_t params[G729FrameParamCount] = {};
  auto exact = std::make_unique<uint8_t[]>(2);  // read from a block of exactly two bytes
  exact[0] = sid[0];
  exact[1] = sid[1];
  ASSERT_EQ(G729ReadFrameParams(exact.get(), 1, 1, params), 1);
  EXPECT_EQ(params[1], 1);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(params[2 + i], fields[i]);
}

TEST(G729Frame, UnreadTypesKeepPreviousParams) {
  int16_t params[G729FrameParamCount];
  // Each slot gets a distinct value, so a single stray write shows up.
  for (int i = 0; i < G729FrameParamCount; ++i) params[i] = static_cast<int16_t>(i + 100);
  const uint8_t frame[15] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  for (int32_t type : {2, 4, 7, -5}) {
    EXPECT_EQ(G729ReadFrameParams(frame, type, 1, params), 0) << type;
    for (int i = 0; i < G729FrameParamCount; ++i) EXPECT_EQ(params[i], i + 100);
  }
  EXPECT_EQ(G729ReadFrameParams(frame, 5, 0, params), 0);  // type 5 is read by the Annex A decoder only
  // Type -1 has no bytes, so a null frame is allowed. It sets params[0], the mark of a frame
  // without data, and keeps the old fields for the decoder.
  ASSERT_EQ(G729ReadFrameParams(nullptr, -1, 1, params), 1);
  EXPECT_EQ(params[0], 1);
  EXPECT_EQ(params[1], 0);
  EXPECT_EQ(params[2], 102);  // fields untouched
  ASSERT_EQ(G729ReadFrameParams(frame, 5, 1, params), 1);
  EXPECT_EQ(params[1], 1);
}

TEST(G729Frame, Read11800ModesAndParity) {
  // Forward frame: mode 00, then LSP fields, delay 8 bits with parity over bits 1..7.
  uint8_t frame[15] = {};
  uint8_t* w = frame;
  int32_t wo = 0;
  const int32_t delay = 0x6B;  // bits 1..7: 1,1,0,1,0,1,1 -> 5 ones... computed below
  int32_t ones = 0;
  // The delay has bits 1, 3, 5 and 6 set within the range counted. Four ones make the parity bit
  // 1, the same even-count rule as at 8 kbit/s but with bit 1 included.
  for (int b = 1; b <= 7; ++b) ones += (delay >> b) & 1;
  const int32_t parity = (1 + ones) & 1;
  G729WriteBits(&w, &wo, 2, 0);
  G729WriteBits(&w, &wo, 8, 0x12);
  G729WriteBits(&w, &wo, 10, 0x345);
  G729WriteBits(&w, &wo, 8, delay);
  G729WriteBits(&w, &wo, 1, parity);
  int16_t params[G729FrameParamCount] = {};
  ASSERT_EQ(G729ReadFrameParams(frame, 4, 0, params), 1);
  EXPECT_EQ(params[2], 0);
  EXPECT_EQ(params[3], 0x12);
  EXPECT_EQ(params[4], 0x345);
  EXPECT_EQ(params[5], delay);
  EXPECT_EQ(params[6], 0);
  // Modes 01 and 10 read as backward mode; the 15th byte's last two bits stay unused.
  for (int mode : {1, 2, 3}) {
    uint8_t f2[15] = {};
    uint8_t* w2 = f2;
    int32_t o2 = 0;
    G729WriteBits(&w2, &o2, 2, mode);
    G729WriteBits(&w2, &o2, 8, delay);
    G729WriteBits(&w2, &o2, 1, parity ^ 1);
    ASSERT_EQ(G729ReadFrameParams(f2, 4, 0, params), 1);
    // Any nonzero mode is stored as 1. A backward frame has no LSP fields, so the delay moves up
    // to params[3] and the parity flag to params[4].
    EXPECT_EQ(params[2], 1);
    EXPECT_EQ(params[3], delay);
    EXPECT_EQ(params[4], 1) << "parity error";
  }
}

// The result is the left shift that brings the highest significant bit to bit 30: 1 needs 30
// shifts. Zero has no such bit and is defined as 0.
TEST(G729Frame, NormShiftAndSaturatingAdd) {
  EXPECT_EQ(NormShift32(0), 0);
  EXPECT_EQ(NormShift32(1), 30);
  EXPECT_EQ(NormShift32(0x40000000), 0);
  EXPECT_EQ(NormShift32(INT32_MAX), 0);
  EXPECT_EQ(NormShift32(~0x00010000), 14);  // callers pass the one's complement of negatives
  EXPECT_EQ(NormShift32(-1), 31);
  EXPECT_EQ(SaturatingAdd16(30000, 30000), 32767);
  EXPECT_EQ(SaturatingAdd16(-30000, -30000), -32768);
  EXPECT_EQ(SaturatingAdd16(-5, 3), -2);
}

TEST(G729Frame, LogTableMatchesLog2AndLog2OfPowers) {
  for (int i = 0; i <= 32; ++i) {
    // The entries are log2(1 + i/32) scaled by 32768. The tolerance of 1 lets the last one be
    // 32767, since 32768 does not fit 16 bits.
    const double expected = std::log2(1.0 + i / 32.0) * 32768.0;
    EXPECT_NEAR(G729LogTable[i], expected, 1.0) << i;
  }
  int16_t e = 0, f = 0;
  G729Log2(1 << 20, &e, &f);
  EXPECT_EQ(e, 20);
  EXPECT_EQ(f, 0);
  G729Log2(3 << 10, &e, &f);  // log2(3072) = 11.585
  EXPECT_EQ(e, 11);
  EXPECT_NEAR(f / 32768.0, 0.585, 0.001);
  // Zero and negative input have no logarithm; both outputs must be written as 0, not left at
  // their previous values.
  G729Log2(0, &e, &f);
  EXPECT_EQ(e, 0);
  EXPECT_EQ(f, 0);
  G729Log2(-7, &e, &f);
  EXPECT_EQ(e, 0);
  EXPECT_EQ(f, 0);
}

}  // namespace
}  // namespace qorhs::speech
