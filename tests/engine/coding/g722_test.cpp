// G.722 packaging, modes and behaviour (bit-exactness against an independent
// implementation is checked by the peer test).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/coding/codecs/g722.h"
#include "engine/coding/coding_test_util.h"

namespace {

using coding_test::Tone;

// Exercises the G.722 codec through its C interface: packet sizes, round trips, bit packing, the 8
// kHz mode, argument checks and one predictor step. Codec owns a state set up by create and init,
// while tests of other rates or options get theirs from VoxG722_InitState and free it themselves.
// Encoder and decoder need separate states, because each adapts to the signal and carries that
// adaptation from call to call. Round trips are judged by SNR over a range of delays, since the
// decoded signal lags the input.
struct Codec {
  G722State* s = nullptr;
  Codec() {
    EXPECT_EQ(VoxG722_Create(&s), 0);
    EXPECT_EQ(VoxG722_Init(s), 0);
  }
  ~Codec() { VoxG722_Free(s); }
};

TEST(G722, PacketSizesAtSixtyFourKilobits) {
  Codec enc, dec;
  const std::vector<int16_t> x = Tone(1000, 16000, 320, 8000);
  std::vector<uint8_t> bytes(160);
  // Two samples share one 8-bit code, so 20 ms at 16 kHz gives 160 bytes, which is 64 kbit/s.
  EXPECT_EQ(VoxG722_Encode(enc.s, x.data(), 320, bytes.data()), 160);
  EXPECT_EQ(enc.s->packed, 0);  // the packing option has no effect at 8 bits per code
  std::vector<int16_t> y(320);
  int16_t type = 0;
  EXPECT_EQ(VoxG722_Decode(dec.s, bytes.data(), 160, y.data(), &type), 320);
  EXPECT_EQ(type, 1);
}

TEST(G722, RoundTripKeepsATone) {
  Codec enc, dec;
  const std::vector<int16_t> x = Tone(1000, 16000, 16000, 10000);
  std::vector<int16_t> y;
  // Fifty packets of 320 samples use up the 16000-sample tone. The same two states serve
  // throughout, so a break at a packet edge would lower the SNR.
  for (int f = 0; f < 50; ++f) {
    uint8_t bytes[160];
    int16_t pcm[320];
    int16_t type;
    ASSERT_EQ(VoxG722_Encode(enc.s, x.data() + 320 * f, 320, bytes), 160);
    ASSERT_EQ(VoxG722_Decode(dec.s, bytes, 160, pcm, &type), 320);
    y.insert(y.end(), pcm, pcm + 320);
  }
  // The first 320 samples are skipped while the codec adapts; delays of up to 40 samples are
  // tried.
  const double snr = coding_test::SnrWithDelay(x, y, 40, 320);
  EXPECT_GT(snr, 35.0);
}

TEST(G722, OddLengthCodesOnlyWholePairs) {
  Codec a, b;
  const std::vector<int16_t> x = Tone(700, 16000, 321, 8000);
  // Both buffers have a spare byte with the same fill, so comparing them whole also shows whether
  // the unpaired sample wrote a 161st byte.
  std::vector<uint8_t> ba(161, 0xEE), bb(161, 0xEE);
  EXPECT_EQ(VoxG722_Encode(a.s, x.data(), 321, ba.data()), 160);
  EXPECT_EQ(VoxG722_Encode(b.s, x.data(), 320, bb.data()), 160);
  EXPECT_EQ(ba, bb);
  EXPECT_EQ(VoxG722_Encode(a.s, x.data(), -2, ba.data()), -1);
}

TEST(G722, DecodingSaturates) {
  // A full-scale square wave: the band-limited reconstruction overshoots and
  // must clip at the 16-bit limits instead of wrapping to the other sign.
  Codec enc, dec;
  std::vector<int16_t> x(3200);
  // The sign flips every 16 samples, which makes a 500 Hz square wave at 16 kHz.
  for (size_t i = 0; i < x.size(); ++i) x[i] = (i / 16) % 2 ? -32768 : 32767;
  std::vector<uint8_t> bytes(1600);
  ASSERT_EQ(VoxG722_Encode(enc.s, x.data(), 3200, bytes.data()), 1600);
  std::vector<int16_t> y(3200);
  int16_t type;
  ASSERT_EQ(VoxG722_Decode(dec.s, bytes.data(), 1600, y.data(), &type), 3200);
  int16_t lo = 0, hi = 0;
  int wrapped = 0;
  for (size_t i = 320; i < y.size(); ++i) {
    lo = std::min(lo, y[i]);
    hi = std::max(hi, y[i]);
    // The subtraction is done in int, so a full swing of 65535 does not overflow. A real edge is
    // spread over several samples by the band limit and stays under 50000.
    if (std::abs(y[i] - y[i - 1]) > 50000) ++wrapped;  // a wrap jumps across the range
  }
  EXPECT_EQ(hi, 32767);
  EXPECT_EQ(lo, -32768);
  EXPECT_EQ(wrapped, 0);
}

TEST(G722, FortyEightKilobitsPacksFourCodesInThreeBytes) {
  // A null state asks for a new one, which the test must free.
  G722State* enc = VoxG722_InitState(nullptr, 48000, kVoxG722OptionPacked);
  ASSERT_NE(enc, nullptr);
  EXPECT_EQ(enc->bitsPerSample, 6);
  EXPECT_EQ(enc->packed, 1);
  const std::vector<int16_t> x = Tone(500, 16000, 640, 8000);
  std::vector<uint8_t> bytes(240);
  EXPECT_EQ(VoxG722_Encode(enc, x.data(), 640, bytes.data()), 240);  // 320 codes * 6 bits

  G722State* dec = VoxG722_InitState(nullptr, 48000, kVoxG722OptionPacked);
  std::vector<int16_t> y(640);
  int16_t type;
  // Three bytes give four codes, that is eight samples.
  EXPECT_EQ(VoxG722_Decode(dec, bytes.data(), 3, y.data(), &type), 8);
  // The split falls on a whole group of four codes. The remaining 237 bytes hold 316 codes, or 632
  // samples, written after the first eight so that y lines up with x.
  EXPECT_EQ(VoxG722_Decode(dec, bytes.data() + 3, 237, y.data() + 8, &type), 632);
  EXPECT_GT(coding_test::SnrWithDelay(x, y, 40, 160), 15.0);

  // A 64 kbit/s code fills its byte, so the packing request is dropped; at 56 kbit/s a code has 7
  // bits and stays unpacked because the option was not given.
  G722State* plain = VoxG722_InitState(nullptr, 64000, kVoxG722OptionPacked);
  EXPECT_EQ(plain->packed, 0);
  G722State* s56 = VoxG722_InitState(nullptr, 56000, 0);
  EXPECT_EQ(s56->bitsPerSample, 7);
  EXPECT_EQ(s56->packed, 0);
  VoxG722_Free(enc);
  VoxG722_Free(dec);
  VoxG722_Free(plain);
  VoxG722_Free(s56);
}

TEST(G722, EightKilohertzModeCodesTheLowerBandOnly) {
  G722State* enc = VoxG722_InitState(nullptr, 64000, kVoxG722OptionEightK);
  G722State* dec = VoxG722_InitState(nullptr, 64000, kVoxG722OptionEightK);
  const std::vector<int16_t> x = Tone(500, 8000, 800, 8000);
  std::vector<uint8_t> bytes(800);
  ASSERT_EQ(VoxG722_Encode(enc, x.data(), 800, bytes.data()), 800);
  // Each sample gets its own byte here. The two top bits, which carry the upper band in the normal
  // mode, stay set, and the lower six hold the code.
  for (uint8_t b : bytes) EXPECT_EQ(b & 0xC0, 0xC0);
  std::vector<int16_t> y(800);
  int16_t type;
  ASSERT_EQ(VoxG722_Decode(dec, bytes.data(), 800, y.data(), &type), 800);
  EXPECT_GT(coding_test::SnrWithDelay(x, y, 10, 80), 20.0);
  VoxG722_Free(enc);
  VoxG722_Free(dec);
}

TEST(G722, FreshDecodersAgreeAndReinitRestarts) {
  Codec enc, d1, d2;
  const std::vector<int16_t> x = Tone(1500, 16000, 640, 9000);
  std::vector<uint8_t> bytes(320);
  ASSERT_EQ(VoxG722_Encode(enc.s, x.data(), 640, bytes.data()), 320);
  std::vector<int16_t> y1(640), y2(640), y3(640);
  int16_t type;
  VoxG722_Decode(d1.s, bytes.data(), 320, y1.data(), &type);
  VoxG722_Decode(d2.s, bytes.data(), 320, y2.data(), &type);
  EXPECT_EQ(y1, y2);
  // d1 has adapted to the whole signal by now. State left over from that pass would make y3 differ
  // from y1.
  ASSERT_EQ(VoxG722_Init(d1.s), 0);
  VoxG722_Decode(d1.s, bytes.data(), 320, y3.data(), &type);
  EXPECT_EQ(y3, y1);
}

TEST(G722, RefusesBadArguments) {
  Codec c;
  int16_t type = 0;
  int16_t out[4];
  uint8_t in[2] = {0, 0};
  EXPECT_EQ(VoxG722_Decode(c.s, in, -1, out, &type), -1);
  EXPECT_EQ(VoxG722_Decode(nullptr, in, 2, out, &type), -1);
  EXPECT_EQ(VoxG722_Decode(c.s, nullptr, 2, out, &type), -1);
  // 20000 bytes would give 40000 samples, more than an int16_t count can hold. Both buffers are
  // large enough, so the count is the sole reason for the refusal.
  std::vector<uint8_t> big(20000);
  std::vector<int16_t> huge(40000);
  EXPECT_EQ(VoxG722_Decode(c.s, big.data(), 20000, huge.data(), &type), -1);  // count would not fit
  EXPECT_EQ(VoxG722_Init(nullptr), -1);
  EXPECT_EQ(VoxG722_Create(nullptr), -1);
}

// The shared predictor update on a fresh band: the difference enters the
// delay lines, the pole and zero coefficients take their first sign steps and
// the estimates follow (values worked by hand from G.722 block 4). The other
// band is left alone.
TEST(G722, PredictorUpdateOfOneBand) {
  struct Case {
    int band;
    int32_t d;
    int32_t a1, a2, b, sp, sz, s;
  };
  // For d = 1000: with an empty history the steps take the sign of d, giving 192 and 128. Then sp
  // = 192 * 2000 >> 15 = 11, sz = 128 * 2000 >> 15 = 7, and s is their sum, 18. A negative d flips
  // the coefficients, but the products with the negative delay values stay positive: 5 + 3 = 8.
  const Case cases[] = {
      {0, 1000, 192, 128, 128, 11, 7, 18},
      {1, -500, -192, -128, -128, 5, 3, 8},
  };
  for (const Case& k : cases) {
    Codec c;
    G722State before;
    // A byte copy taken before the update, so the memcmp below can compare the other band whole,
    // padding included.
    std::memcpy(&before, c.s, sizeof(before));
    VoxG722_Block4(c.s, k.band, k.d);
    const G722Band& b = c.s->band[k.band];
    EXPECT_EQ(b.a[1], k.a1) << k.band;
    EXPECT_EQ(b.a[2], k.a2) << k.band;
    for (int i = 1; i <= 6; ++i) EXPECT_EQ(b.b[i], k.b) << k.band << "/" << i;
    EXPECT_EQ(b.d[0], k.d);
    // The new difference has moved one place down the delay line; the older places still hold the
    // zeros of a fresh band.
    EXPECT_EQ(b.d[1], k.d);
    EXPECT_EQ(b.d[2], 0);
    EXPECT_EQ(b.r[1], k.d);
    EXPECT_EQ(b.p[1], k.d);
    EXPECT_EQ(b.sp, k.sp) << k.band;
    EXPECT_EQ(b.sz, k.sz) << k.band;
    EXPECT_EQ(b.s, k.s) << k.band;
    const int other = 1 - k.band;
    EXPECT_EQ(std::memcmp(&c.s->band[other], &before.band[other], sizeof(G722Band)), 0);
  }
}

}  // namespace
