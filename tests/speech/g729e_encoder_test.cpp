// The 11.8 kbit/s encoder road: frame layout of both LPC modes, the choice
// of backward mode on stationary voiced input, and rate switching on one
// state.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "speech/g729_decoder.h"
#include "speech/g729_encoder.h"
#include "speech/g729_encoder_full.h"
#include "speech/g729_frame.h"
#include "speech/g729e_encoder.h"

namespace qorhs::speech {
namespace {

struct Encoder {
  std::unique_ptr<uint8_t[]> mem = std::make_unique<uint8_t[]>(G729EncoderSize() + 32);
  alignas(32) uint8_t scratch[G729ScratchBytes];
  G729EncoderState* s;
  explicit Encoder(int32_t vad = 0) {
    s = reinterpret_cast<G729EncoderState*>((reinterpret_cast<uintptr_t>(mem.get()) + 31) & ~uintptr_t{31});
    s->scratchStart = nullptr;
    G729AttachScratch(s, scratch);
    EXPECT_EQ(G729EncoderInit(s, 4, vad), 0);
  }
};

// A steady vowel-like signal: a pulse train through two resonances, with a
// little noise.
std::vector<int16_t> Vowel(int32_t frames, int32_t period = 23) {
  std::vector<int16_t> x(static_cast<size_t>(80 * frames));
  uint32_t seed = 99;
  double a1 = 0, a2 = 0, b1 = 0, b2 = 0;
  for (size_t n = 0; n < x.size(); ++n) {
    seed = seed * 1103515245u + 12345u;
    const double e = (n % static_cast<size_t>(period) == 0 ? 4000.0 : 0.0) +
                     (static_cast<double>((seed >> 16) & 0x7FFF) / 32768.0 - 0.5) * 60;
    const double a = e + 1.6 * a1 - 0.85 * a2;
    a2 = a1;
    a1 = a;
    const double b = 0.3 * a + 0.9 * b1 - 0.5 * b2;
    b2 = b1;
    b1 = b;
    x[n] = static_cast<int16_t>(std::lround(std::max(-30000.0, std::min(30000.0, b))));
  }
  return x;
}

int32_t Bits(const uint8_t* frame, int32_t first, int32_t count) {
  int32_t v = 0;
  for (int32_t k = first; k < first + count; ++k) v = (v << 1) | ((frame[k / 8] >> (7 - k % 8)) & 1);
  return v;
}

TEST(G729eEncoder, FramesOfBothModesAreWellFormed) {
  Encoder enc;
  const std::vector<int16_t> x = Vowel(200);
  int32_t backward = 0;
  int32_t forward = 0;
  for (int32_t f = 0; f < 200; ++f) {
    uint8_t out[16] = {};
    out[15] = 0xA5;  // beyond the frame: never written
    int32_t type = -1;
    ASSERT_EQ(G729EncodeFrame(enc.s, x.data() + 80 * f, out, 3, &type), 0) << f;
    ASSERT_EQ(type, G729Frame11800);
    EXPECT_EQ(out[15], 0xA5);
    EXPECT_EQ(out[14] & 3, 0) << f;
    const int32_t modeBits = Bits(out, 0, 2);
    ASSERT_TRUE(modeBits == 0 || modeBits == 3) << f;
    EXPECT_EQ(enc.s->previousLpcMode, modeBits == 3 ? 1 : 0);
    EXPECT_EQ(enc.s->params[1], modeBits == 3 ? 1 : 0);
    // The delay of subframe 1 and its parity bit.
    const int32_t delayAt = modeBits == 3 ? 2 : 20;
    const int32_t delay = Bits(out, delayAt, 8);
    EXPECT_EQ(Bits(out, delayAt + 8, 1), G729PitchParity11800(delay)) << f;
    EXPECT_EQ(delay, enc.s->params[modeBits == 3 ? 2 : 4]);
    (modeBits == 3 ? backward : forward) += 1;
  }
  // Stationary voiced input is coded mostly in backward mode once the
  // statistics have proved it.
  EXPECT_GT(backward, 100);
  EXPECT_GT(forward, 0);
  EXPECT_EQ(enc.s->backwardDominant, 1);
}

TEST(G729eEncoder, SilenceStaysForward) {
  Encoder enc;
  const std::vector<int16_t> silence(80, 0);
  for (int32_t f = 0; f < 30; ++f) {
    uint8_t out[15];
    int32_t type = -1;
    ASSERT_EQ(G729EncodeFrame(enc.s, silence.data(), out, 3, &type), 0);
    EXPECT_EQ(Bits(out, 0, 2), 0) << f;
  }
  EXPECT_LE(enc.s->globalStationarity, 13000);
}

TEST(G729eEncoder, PackingPlacesEveryField) {
  // Forward: mode 00, then fields of 8, 10, 8, 1, 5 x 7, 7, 5, 5 x 7, 7 bits.
  int16_t forward[18] = {0, 0xAB, 0x2CD, 0x77, 1, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x1F, 0x7F, 0, 0x7F, 0, 0x7F, 0x5A};
  uint8_t out[15];
  G729PackFrame11800(forward, out);
  const int8_t fw[17] = {8, 10, 8, 1, 7, 7, 7, 7, 7, 7, 5, 7, 7, 7, 7, 7, 7};
  EXPECT_EQ(Bits(out, 0, 2), 0);
  int32_t at = 2;
  for (int32_t i = 0; i < 17; ++i) {
    EXPECT_EQ(Bits(out, at, fw[i]), forward[i + 1]) << i;
    at += fw[i];
  }
  EXPECT_EQ(at, 118);
  EXPECT_EQ(Bits(out, 118, 2), 0);
  // Backward: mode 11, then 8, 1, 13, 10, 7, 7, 7, 7, 5, 13, 10, 7, 7, 7, 7.
  int16_t backward[16] = {1, 0xC3, 0, 0x1ABC, 0x3FF, 1, 2, 3, 0x7E, 0x15, 0x1001, 0x200, 0x40, 0x20, 0x10, 0x08};
  G729PackFrame11800(backward, out);
  const int8_t bw[15] = {8, 1, 13, 10, 7, 7, 7, 7, 5, 13, 10, 7, 7, 7, 7};
  EXPECT_EQ(Bits(out, 0, 2), 3);
  at = 2;
  for (int32_t i = 0; i < 15; ++i) {
    EXPECT_EQ(Bits(out, at, bw[i]), backward[i + 1]) << i;
    at += bw[i];
  }
  EXPECT_EQ(at, 118);
  EXPECT_EQ(Bits(out, 118, 2), 0);
}

TEST(G729eEncoder, ParityCoversSevenBits) {
  EXPECT_EQ(G729PitchParity11800(0), 1);
  EXPECT_EQ(G729PitchParity11800(1), 1);    // bit 0 is not covered
  EXPECT_EQ(G729PitchParity11800(2), 0);    // bit 1 is
  EXPECT_EQ(G729PitchParity11800(0xFE), 0);  // seven ones
  EXPECT_EQ(G729PitchParity(2), 1);          // the 8 kbit/s parity skips bit 1
}

TEST(G729eEncoder, RatesSwitchOnOneState) {
  Encoder enc;
  const std::vector<int16_t> x = Vowel(120);
  const int32_t rates[3] = {3, 0, 2};
  const int32_t types[3] = {G729Frame11800, G729Frame8000, G729Frame6400};
  for (int32_t f = 0; f < 120; ++f) {
    const int32_t k = (f / 7) % 3;
    uint8_t out[15];
    int32_t type = -1;
    ASSERT_EQ(G729EncodeFrame(enc.s, x.data() + 80 * f, out, rates[k], &type), 0) << f;
    EXPECT_EQ(type, types[k]) << f;
    // 6.4 kbit/s frames (full road) end in forward mode; 8 kbit/s frames
    // without detection take the main-body road, which leaves the mode alone.
    if (k == 2) {
      EXPECT_EQ(enc.s->previousLpcMode, 0) << f;
    }
  }
}

TEST(G729eEncoder, InactiveFramesPullStationarityDown) {
  Encoder enc(1);
  const std::vector<int16_t> x = Vowel(150);
  for (int32_t f = 0; f < 150; ++f) {
    uint8_t out[15];
    int32_t type = -1;
    ASSERT_EQ(G729EncodeFrame(enc.s, x.data() + 80 * f, out, 3, &type), 0);
  }
  const int32_t before = enc.s->globalStationarity;
  ASSERT_GT(before, 10000);
  const std::vector<int16_t> silence(80, 0);
  int32_t inactive = 0;
  for (int32_t f = 0; f < 40; ++f) {
    uint8_t out[15];
    int32_t type = -1;
    ASSERT_EQ(G729EncodeFrame(enc.s, silence.data(), out, 3, &type), 0);
    if (type <= G729FrameSid) ++inactive;
  }
  ASSERT_GT(inactive, 0);
  EXPECT_EQ(enc.s->globalStationarity, 10000);
  EXPECT_EQ(enc.s->backwardDominant, 0);
  EXPECT_EQ(enc.s->previousLpcMode, 0);
}

TEST(G729eEncoder, FrameReaderRecoversEveryField) {
  // The frame reader of the decoder side takes back what the encoder sent,
  // in both modes, with no parity error.
  Encoder enc;
  const std::vector<int16_t> x = Vowel(80);
  int32_t seen[2] = {0, 0};
  for (int32_t f = 0; f < 80; ++f) {
    uint8_t out[15];
    int32_t type = -1;
    ASSERT_EQ(G729EncodeFrame(enc.s, x.data() + 80 * f, out, 3, &type), 0);
    int16_t read[G729FrameParamCount] = {};
    ASSERT_EQ(G729ReadFrameParams(out, G729Frame11800, 0, read), 1);
    EXPECT_EQ(read[0], 0);
    EXPECT_EQ(read[1], 4);
    const int32_t mode = enc.s->params[1];
    ASSERT_EQ(read[2], mode);
    ++seen[mode];
    const int32_t count = mode == 0 ? 17 : 15;
    const int32_t parityAt = mode == 0 ? 3 : 1;  // among the fields after the mode
    for (int32_t i = 0; i < count; ++i) {
      if (i == parityAt) {
        EXPECT_EQ(read[3 + i], 0) << f << " parity error";
      } else {
        EXPECT_EQ(read[3 + i], enc.s->params[2 + i]) << f << " field " << i;
      }
    }
  }
  EXPECT_GT(seen[0], 0);
  EXPECT_GT(seen[1], 0);
}

}  // namespace
}  // namespace qorhs::speech
