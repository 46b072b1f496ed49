// The multi-rate road at 6.4 kbit/s: encoder and decoder on an error-free
// channel, 6.4 and 8 kbit/s frames alternating on one state, concealment of
// lost frames after 6.4 kbit/s frames, refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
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
  EXPECT_EQ(G729EncodeFrameFull(m.ours.enc, pcm.data(), bits, 1, &type), G729StatusBadMode);
  EXPECT_EQ(G729EncodeFrameFull(m.ours.enc, nullptr, bits, 2, &type), G729StatusNull);
  EXPECT_EQ(G729EncodeFrameFull(m.ours.enc, pcm.data(), bits, 2, nullptr), G729StatusNull);
  std::vector<int16_t> out(80);
  ASSERT_EQ(G729EncoderSetVad(m.ours.enc, 1), 0);
  EXPECT_EQ(G729EncodeFrameFull(m.ours.enc, pcm.data(), bits, 4, &type), G729StatusBadMode);
}

// Quiet noise, speech, a long stretch of the same noise whose level steps up
// towards its end, then speech again.
std::vector<int16_t> SpeechPauseSpeech() {
  std::vector<int16_t> v = VoicedSignal(320);
  uint32_t seed = 3;
  for (size_t i = 0; i < 80 * 240; ++i) {
    if (i >= 80 * 40 && i < 80 * 100) continue;  // speech in frames 40..99
    seed = seed * 1664525u + 1013904223u;
    const int32_t level = i < 80 * 190 ? 40 : 100;
    v[i] = static_cast<int16_t>(static_cast<int32_t>(seed >> 16) % (2 * level + 1) - level);
  }
  return v;
}

class G729MultiRateDetection : public ::testing::TestWithParam<int32_t> {};

TEST_P(G729MultiRateDetection, DiscontinuousTransmission) {
  const int32_t rate = GetParam();
  const int32_t speechType = rate == 2 ? G729Frame6400 : G729Frame8000;
  Ours ours;
  ASSERT_EQ(G729EncoderInit(ours.enc, 4, 1), 0);
  ASSERT_EQ(G729DecoderInit(ours.dec, 4), 0);
  const std::vector<int16_t> pcm = SpeechPauseSpeech();
  std::vector<int32_t> types;
  double cngSynth = 0, cngDiff = 0, lostEnergy = 0;
  int16_t out[80];
  for (size_t f = 0; f < pcm.size() / 80; ++f) {
    uint8_t bits[G729MaxFrameBytes] = {};
    int32_t type = -9;
    ASSERT_EQ(G729EncodeFrame(ours.enc, pcm.data() + 80 * f, bits, rate, &type), 0);
    types.push_back(type);
    // Every tenth frame of the pause that sends nothing is lost on the way
    // (the decoder then continues the comfort noise as for a frame not sent).
    const bool lost = type == G729FrameUntransmitted && f % 10 == 0;
    ASSERT_EQ(G729DecodeFrame(ours.dec, bits, lost ? G729FrameLost : type, out), 0);
    if (lost) {
      for (int16_t v : out) lostEnergy += double(v) * v;
      continue;
    }
    EXPECT_EQ(0, std::memcmp(ours.enc->excitationHistory, ours.dec->excitationHistory, sizeof(ours.enc->excitationHistory)))
        << "frame " << f;
    // At 6.4 kbit/s the first inactive frame after speech starts from
    // synthesis memories that differ by the phase dispersion of the speech
    // frames before it.
    if (type <= 1 && f > 0 && (types[f - 1] <= 1 || rate == 0)) {
      const int16_t* const a = ours.enc->synthFrame;
      const int16_t* const b = ours.dec->synthHistory + G729BasicFrameOffset;
      for (int n = 0; n < 80; ++n) {
        cngSynth += double(a[n]) * a[n];
        cngDiff += (double(a[n]) - b[n]) * (double(a[n]) - b[n]);
      }
    }
  }
  // Speech at the start and the end; the pause inactive.
  EXPECT_EQ(types[5], speechType);
  EXPECT_EQ(types[300], speechType);
  // The detector learns the background in its first 128 frames (the same
  // decisions as the Annex A road on this signal).
  size_t first = 100;
  while (first < types.size() && types[first] > 1) ++first;
  ASSERT_LT(first, 140u) << "the pause was never found inactive";
  EXPECT_EQ(types[first], G729FrameSid);
  EXPECT_EQ(types[first + 1], G729FrameUntransmitted);
  EXPECT_EQ(types[first + 2], G729FrameUntransmitted);
  // The steady stretch right after the first SID sends nothing; every later
  // SID is followed by at least two frames that send nothing, and a louder
  // noise brings SIDs back.
  for (size_t f = first + 1; f < first + 40; ++f) EXPECT_EQ(types[f], G729FrameUntransmitted) << "frame " << f;
  int sids = 0;
  size_t last = 0;
  for (size_t f = first; f < types.size() && types[f] <= 1; ++f) {
    if (types[f] != G729FrameSid) continue;
    if (f != first) {
      EXPECT_GE(f - last, 3u) << "frame " << f;
    }
    last = f;
    ++sids;
  }
  EXPECT_GE(sids, 2);
  EXPECT_GT(cngSynth, 0.0);
  EXPECT_EQ(cngDiff, 0.0) << "comfort noise decodes to the encoder's own synthesis";
  EXPECT_GT(lostEnergy, 0.0) << "comfort noise continues across lost frames";
}

INSTANTIATE_TEST_SUITE_P(Rates, G729MultiRateDetection, ::testing::Values(2, 0));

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
