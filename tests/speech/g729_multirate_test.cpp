// The multi-rate road at 6.4 kbit/s: encoder and decoder on an error-free
// channel, 6.4 and 8 kbit/s frames alternating on one state, concealment of
// lost frames after 6.4 kbit/s frames, refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "speech/cpu.h"
#include "speech/g729_decoder.h"
#include "speech/g729_encoder.h"
#include "speech/g729_encoder_full.h"
#include "speech/g729_frame.h"
#include "tests/speech/g729_peer_fixture.h"

namespace qorhs::speech {
namespace {

using testing::Ours;
using testing::VoicedSignal;

struct MultiRate {
  Ours ours;
  double signal = 0, codingNoise = 0, synthEnergy = 0, channelNoise = 0;
  double CodingSnr() const { return 10 * std::log10(signal / codingNoise); }
  double ChannelSnr() const { return channelNoise == 0 ? 999 : 10 * std::log10(synthEnergy / channelNoise); }
  MultiRate() {
    EXPECT_EQ(G729EncoderInit(ours.enc, 4, 0), 0);
    EXPECT_EQ(G729DecoderInit(ours.dec, 4), 0);
  }
  // Encodes one frame at rateMode, checks its type and size, decodes it and
  // demands that both sides hold the same excitation history.
  void Frame(const int16_t* in, int32_t rateMode, int16_t* out) {
    uint8_t bits[G729MaxFrameBytes] = {};
    int32_t type = -9;
    ASSERT_EQ(G729EncodeFrame(ours.enc, in, bits, rateMode, &type), 0);
    ASSERT_EQ(type, rateMode == 2 ? G729Frame6400 : G729Frame8000);
    ASSERT_EQ(G729FrameTypeBytes(type), rateMode == 2 ? 8 : 10);
    ASSERT_EQ(G729DecodeFrame(ours.dec, bits, type, out), 0);
    // The encoder's synthesis against the pre-processed input it coded, and
    // against the decoder's synthesis before post-filtering.
    const int16_t* const synth = ours.enc->synthFrame;
    const int16_t* const decoded = ours.dec->synthHistory + G729BasicFrameOffset;
    for (int n = 0; n < 80; ++n) {
      const double x = ours.enc->speechHistory[40 + n];
      signal += x * x;
      codingNoise += (x - synth[n]) * (x - synth[n]);
      synthEnergy += double(synth[n]) * synth[n];
      channelNoise += (double(synth[n]) - decoded[n]) * (double(synth[n]) - decoded[n]);
    }
    EXPECT_EQ(ours.dec->codecMode, rateMode);
    ASSERT_EQ(0, std::memcmp(ours.enc->excitationHistory, ours.dec->excitationHistory, sizeof(ours.enc->excitationHistory)))
        << "excitation differs after a frame at rate mode " << rateMode;
    EXPECT_EQ(0, std::memcmp(ours.enc->gainPredictorMemory, ours.dec->gainPredictorMemory, sizeof(ours.enc->gainPredictorMemory)));
    EXPECT_EQ(0, std::memcmp(ours.enc->lsfPredictorMemory, ours.dec->lsfPredictorMemory, sizeof(ours.enc->lsfPredictorMemory)));
  }
};

TEST(G729MultiRate, ErrorFreeChannelAt6400) {
  for (Level level : {Level::Generic, Level::Sse41}) {
    testing::LevelGuard guard;
    CpuDispatchLevel.store(static_cast<int32_t>(level));
    MultiRate m;
    const std::vector<int16_t> pcm = VoicedSignal(100);
    std::vector<int16_t> out(pcm.size());
    for (size_t f = 0; f < pcm.size() / 80; ++f) {
      m.Frame(pcm.data() + 80 * f, 2, out.data() + 80 * f);
      if (HasFailure()) return;
    }
    // Measured: coding 15.7 dB (8 kbit/s: 17.2 dB). The decoder synthesises
    // the phase-dispersed excitation, so its synthesis differs slightly
    // (measured 43 dB); the undispersed excitation is identical.
    EXPECT_GT(m.CodingSnr(), 13.0) << "6.4 kbit/s synthesis is far from its input";
    EXPECT_GT(m.ChannelSnr(), 35.0);
    EXPECT_LT(m.ChannelSnr(), 999.0) << "the decoder disperses the innovation at 6.4 kbit/s";
  }
}

TEST(G729MultiRate, RatesAlternateOnOneState) {
  MultiRate m;
  const std::vector<int16_t> pcm = VoicedSignal(60);
  std::vector<int16_t> out(pcm.size());
  for (size_t f = 0; f < pcm.size() / 80; ++f) {
    m.Frame(pcm.data() + 80 * f, f % 2 == 0 ? 2 : 0, out.data() + 80 * f);
    if (HasFailure()) return;
  }
  EXPECT_GT(m.CodingSnr(), 13.0);
  EXPECT_GT(m.ChannelSnr(), 35.0);
  // 8 kbit/s frames alone: the decoder's synthesis equals the encoder's.
  MultiRate eight;
  for (size_t f = 0; f < pcm.size() / 80; ++f) eight.Frame(pcm.data() + 80 * f, 0, out.data() + 80 * f);
  EXPECT_EQ(eight.channelNoise, 0.0);
  EXPECT_GT(eight.CodingSnr(), 14.0);
}

TEST(G729MultiRate, LostFramesAfter6400AreConcealed) {
  MultiRate m;
  const std::vector<int16_t> pcm = VoicedSignal(30);
  std::vector<int16_t> out(80);
  for (size_t f = 0; f < 20; ++f) m.Frame(pcm.data() + 80 * f, 2, out.data());
  double energy = 0;
  for (int k = 0; k < 3; ++k) {
    const uint8_t none[1] = {0};
    ASSERT_EQ(G729DecodeFrame(m.ours.dec, none, G729FrameLost, out.data()), 0);
    EXPECT_EQ(m.ours.dec->codecMode, 2);
    for (int16_t v : out) energy += double(v) * v;
  }
  EXPECT_GT(energy, 0.0) << "concealment continues the voiced excitation";
}

TEST(G729MultiRate, Refusals) {
  MultiRate m;
  const std::vector<int16_t> pcm = VoicedSignal(1);
  uint8_t bits[G729MaxFrameBytes] = {};
  int32_t type = 0;
  EXPECT_EQ(G729EncodeFrameFull(m.ours.enc, pcm.data(), bits, 3, &type), G729StatusBadMode);
  EXPECT_EQ(G729EncodeFrameFull(m.ours.enc, pcm.data(), bits, 1, &type), G729StatusBadMode);
  EXPECT_EQ(G729EncodeFrameFull(m.ours.enc, nullptr, bits, 2, &type), G729StatusNull);
  EXPECT_EQ(G729EncodeFrameFull(m.ours.enc, pcm.data(), bits, 2, nullptr), G729StatusNull);
  EXPECT_EQ(G729EncodeFrame(m.ours.enc, pcm.data(), bits, 3, &type), -1);
  std::vector<int16_t> out(80);
  EXPECT_EQ(G729DecodeFrameFull(m.ours.dec, bits, G729Frame11800, out.data()), G729StatusBadMode);
  EXPECT_EQ(G729DecodeFrame(m.ours.dec, bits, G729Frame11800, out.data()), -1);
  ASSERT_EQ(G729EncoderSetVad(m.ours.enc, 1), 0);
  EXPECT_EQ(G729EncodeFrameFull(m.ours.enc, pcm.data(), bits, 2, &type), G729StatusBadMode);
}

TEST(G729MultiRate, SecondDelayIndex) {
  // t0First 50: tmin 45.
  EXPECT_EQ(G729EncodeLagIndex2At6400(45, 0, 50), 0);
  EXPECT_EQ(G729EncodeLagIndex2At6400(47, 0, 50), 2);
  EXPECT_EQ(G729EncodeLagIndex2At6400(48, 1, 50), 4);
  EXPECT_EQ(G729EncodeLagIndex2At6400(49, -1, 50), 5);
  EXPECT_EQ(G729EncodeLagIndex2At6400(52, 0, 50), 13);
  EXPECT_EQ(G729EncodeLagIndex2At6400(54, 0, 50), 15);
  // Every index survives the decoder's lag rule and back, near both ends of
  // the lag range too.
  for (int32_t first : {21, 50, 140}) {
    for (int32_t index = 0; index < 16; ++index) {
      G729LagPair t{static_cast<int16_t>(first), 0};
      int16_t last = static_cast<int16_t>(first), lastFrac = 0;
      G729DecodePitchLag(2, index, 0, 40, &t, &last, &lastFrac);
      EXPECT_EQ(G729EncodeLagIndex2At6400(t.lag, t.fraction, first), index) << "first " << first;
    }
  }
}

}  // namespace
}  // namespace qorhs::speech
