// Opus records over libopus: sizes, refusals, the 3:2 stage's history, and a
// tone through encode, decode and the 48 to 32 kHz conversion.
#include <gtest/gtest.h>

#include <opus/opus.h>

#include <cmath>
#include <vector>

#include "engine/coding/codecs/opus_interface.h"
#include "engine/coding/signal/signal_processing.h"
#include "tests/engine/coding/coding_test_util.h"

namespace {

// Pairs one encoder with one decoder and frees both at the end of the test, so each test starts
// with fresh codec state. Tones at 48 kHz are cut into packets of 960 samples, decoded, and
// checked at 32 kHz, where each packet yields 640 samples. Several tests compare two codecs, or
// two runs of one codec, because encoder and decoder both carry state from packet to packet. The
// decoder's history array belongs to that state and is read directly.
struct Codec {
  OpusEncInst* enc = nullptr;
  OpusDecInst* dec = nullptr;
  Codec() {
    EXPECT_EQ(VoxOpus_EncoderCreate(&enc, 1), 0);
    EXPECT_EQ(VoxOpus_DecoderCreate(&dec, 1), 0);
    EXPECT_EQ(VoxOpus_DecoderInit(dec), 0);
  }
  ~Codec() {
    VoxOpus_EncoderFree(enc);
    VoxOpus_DecoderFree(dec);
  }
};

// The tone is generated in one piece and cut into consecutive 20 ms frames, so its phase runs on
// across packets. The encoder's state advances with each call, which makes the result depend on
// what it encoded before.
std::vector<std::vector<uint8_t>> EncodeTone(OpusEncInst* enc, double freq, double amplitude, int packets) {
  const std::vector<int16_t> pcm = coding_test::Tone(freq, 48000, 960 * packets, amplitude);
  std::vector<std::vector<uint8_t>> out;
  for (int p = 0; p < packets; ++p) {
    std::vector<uint8_t> b(1500);
    const int16_t n = VoxOpus_Encode(enc, pcm.data() + 960 * p, 960, 1500, b.data());
    EXPECT_GT(n, 0);
    // A failed encode becomes an empty packet, since a negative count converted to size_t would
    // ask for an enormous resize.
    b.resize(n > 0 ? static_cast<size_t>(n) : 0);
    out.push_back(b);
  }
  return out;
}

TEST(OpusInterface, TwentyMsPacketGives640SamplesAt32kHz) {
  Codec c;
  const auto packets = EncodeTone(c.enc, 1000, 10000, 1);
  // 3840 samples are 120 ms at 32 kHz, the longest duration an Opus packet can hold.
  std::vector<int16_t> out(3840);
  // Starting from 9 shows that the decoder really writes the type.
  int16_t type = 9;
  EXPECT_EQ(VoxOpus_Decode(c.dec, packets[0].data(), static_cast<int16_t>(packets[0].size()), out.data(), &type), 640);
  EXPECT_EQ(type, 0);
}

TEST(OpusInterface, TooManySamplesRefused) {
  Codec c;
  std::vector<int16_t> pcm(961, 100);
  // The fill value reveals any write to the output by the refused call.
  std::vector<uint8_t> out(1500, 0xEE);
  EXPECT_EQ(VoxOpus_Encode(c.enc, pcm.data(), 961, 1500, out.data()), -1);
  for (uint8_t b : out) ASSERT_EQ(b, 0xEE);
  // The encoder is unaffected: the next packets equal a fresh encoder's.
  Codec fresh;
  const auto a = EncodeTone(c.enc, 700, 8000, 3);
  const auto b = EncodeTone(fresh.enc, 700, 8000, 3);
  EXPECT_EQ(a, b);
}

TEST(OpusInterface, RejectedPacketLeavesHistoryUntouched) {
  Codec enc;
  const auto packets = EncodeTone(enc.enc, 1500, 9000, 2);
  // Decoder a is the reference and sees only the good packets, while b also gets the rejected one
  // between them.
  Codec a, b;
  std::vector<int16_t> outA(3840), outB(3840);
  int16_t t = 0;
  ASSERT_EQ(VoxOpus_Decode(a.dec, packets[0].data(), static_cast<int16_t>(packets[0].size()), outA.data(), &t), 640);
  ASSERT_EQ(VoxOpus_Decode(b.dec, packets[0].data(), static_cast<int16_t>(packets[0].size()), outB.data(), &t), 640);
  // A code-3 packet announcing zero frames: the library rejects it.
  const uint8_t bad[2] = {0x03, 0x00};
  // The values are copied out because the decoder's own array is what the rejected call could
  // change.
  const int16_t saved[8] = {b.dec->history[0], b.dec->history[1], b.dec->history[2], b.dec->history[3],
                            b.dec->history[4], b.dec->history[5], b.dec->history[6], b.dec->history[7]};
  EXPECT_EQ(VoxOpus_Decode(b.dec, bad, 2, outB.data(), &t), -1);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(b.dec->history[i], saved[i]);
  ASSERT_EQ(VoxOpus_Decode(a.dec, packets[1].data(), static_cast<int16_t>(packets[1].size()), outA.data(), &t), 640);
  ASSERT_EQ(VoxOpus_Decode(b.dec, packets[1].data(), static_cast<int16_t>(packets[1].size()), outB.data(), &t), 640);
  // Whole buffers are compared, so a stray write by the rejected call past the 640 decoded samples
  // would show as well.
  EXPECT_EQ(outA, outB);
}

TEST(OpusInterface, InitClearsTheHistory) {
  Codec enc;
  const auto packets = EncodeTone(enc.enc, 400, 9000, 2);
  Codec c;
  std::vector<int16_t> first(3840), again(3840), tmp(3840);
  int16_t t = 0;
  VoxOpus_Decode(c.dec, packets[0].data(), static_cast<int16_t>(packets[0].size()), first.data(), &t);
  // The second packet moves the decoder on, so the replay after the reset starts from used state.
  VoxOpus_Decode(c.dec, packets[1].data(), static_cast<int16_t>(packets[1].size()), tmp.data(), &t);
  bool nonzero = false;
  for (int16_t h : c.dec->history) nonzero |= h != 0;
  // Without this check the test for zeros below could pass on a history that was never filled.
  EXPECT_TRUE(nonzero);
  ASSERT_EQ(VoxOpus_DecoderInit(c.dec), 0);
  for (int16_t h : c.dec->history) EXPECT_EQ(h, 0);
  // Matching output needs more than a zero history: libopus's own decoder state must also be back
  // at its start.
  VoxOpus_Decode(c.dec, packets[0].data(), static_cast<int16_t>(packets[0].size()), again.data(), &t);
  EXPECT_EQ(first, again);
}

TEST(OpusInterface, ToneKeepsFrequencyAndLevel) {
  VoxSpl_Init();
  for (double freq : {440.0, 1000.0, 3000.0}) {
    Codec c;
    VoxOpus_SetBitRate(c.enc, 64000);
    const auto packets = EncodeTone(c.enc, freq, 10000, 25);
    std::vector<int16_t> out;
    for (const auto& p : packets) {
      std::vector<int16_t> block(3840);
      int16_t t = 0;
      const int16_t n = VoxOpus_Decode(c.dec, p.data(), static_cast<int16_t>(p.size()), block.data(), &t);
      ASSERT_EQ(n, 640);
      out.insert(out.end(), block.begin(), block.begin() + n);
    }
    // Skip the first 200 ms (encoder start-up).
    const int16_t* x = out.data() + 6400;
    // 25 packets give 16000 samples, so 9600 remain for measuring, or 300 ms.
    const int n = static_cast<int>(out.size()) - 6400;
    const double peak = coding_test::PeakFrequency(x, n, 32000, 100, 8000);
    const double level = coding_test::GoertzelAmplitude(x, n, freq, 32000);
    EXPECT_NEAR(peak, freq, 2.0) << freq;
    // One decibel either way accepts levels from about 8913 to 11220 for an amplitude of 10000.
    EXPECT_NEAR(20 * std::log10(level / 10000.0), 0.0, 1.0) << freq << " Hz level " << level;
  }
}

TEST(OpusInterface, BitRateAndBadArguments) {
  Codec c;
  EXPECT_EQ(VoxOpus_SetBitRate(c.enc, 20000), 0);
  opus_int32 rate = 0;
  // Reading the rate back from libopus shows that the setting reached the encoder itself.
  opus_encoder_ctl(c.enc->encoder, OPUS_GET_BITRATE(&rate));
  EXPECT_EQ(rate, 20000);
  EXPECT_NE(VoxOpus_SetBitRate(c.enc, -5), 0);
  OpusEncInst* e = nullptr;
  EXPECT_EQ(VoxOpus_EncoderCreate(&e, 3), -1);
  // A refused create must leave the caller's pointer null.
  EXPECT_EQ(e, nullptr);
  OpusDecInst* d = nullptr;
  EXPECT_EQ(VoxOpus_DecoderCreate(&d, 0), -1);
  std::vector<int16_t> out(3840);
  // The length decides the outcome here: with the same null payload, -1 is refused while 0 is
  // accepted below.
  EXPECT_EQ(VoxOpus_Decode(c.dec, nullptr, -1, out.data(), nullptr), -1);
  // An empty payload asks the library to conceal a frame.
  EXPECT_GT(VoxOpus_Decode(c.dec, nullptr, 0, out.data(), nullptr), 0);
}

}  // namespace
