// The multi-rate roads across rate switches: 6.4, 8 and 11.8 kbit/s frames
// in both LPC modes and comfort noise on one encoder and one decoder. Every
// order-10 subframe leaves the last 30 outputs in the 30-sample memories
// (synthesis, weighting, error), so that an order-30 backward-mode frame
// after any other frame filters the real past; an order-30 synthesis
// recomputed here from the decoder's excitation, its filters and the past 30
// outputs equals the decoder's. Encoder and decoder synthesise the same
// samples (the 6.4 kbit/s frames, whose excitation only the decoder
// disperses, aside), and every processor level gives the same stream and
// samples.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "speech/cpu.h"
#include "speech/g729_decoder.h"
#include "speech/g729_encoder.h"
#include "speech/g729_frame.h"
#include "tests/speech/g729_peer_fixture.h"

namespace qorhs::speech {
namespace g729_multirate_memory_test {

using testing::LevelGuard;
using testing::Ours;

std::vector<int16_t> Last30(const int16_t* frameEnd) { return std::vector<int16_t>(frameEnd - 30, frameEnd); }
std::vector<int16_t> Buffer(const G729FilterMemory* m) { return std::vector<int16_t>(m->buffer, m->buffer + 30); }

// The order-30 synthesis of one subframe with a clamped output and the
// 32-bit wrapping sum: y[n] = sat16((a0 x[n] - sum a[j] y[n-j] + 2048) >> 12),
// y[-30..-1] the past outputs.
std::vector<int16_t> Order30(const int16_t* a, const int16_t* x, std::vector<int16_t> past) {
  for (int n = 0; n < 40; ++n) {
    uint32_t acc = static_cast<uint32_t>(a[0] * x[n]) + 2048u;
    for (int j = 1; j <= 30; ++j) acc -= static_cast<uint32_t>(a[j] * past[past.size() - static_cast<size_t>(j)]);
    const int32_t y = static_cast<int32_t>(acc) >> 12;
    past.push_back(static_cast<int16_t>(std::clamp(y, -32768, 32767)));
  }
  return std::vector<int16_t>(past.end() - 40, past.end());
}

// Checks the decoder after one frame: the synthesis memory holds the frame's
// last 30 outputs, and a backward-mode frame's two subframes equal the
// order-30 synthesis from the past outputs (before holds the decoder's past
// 30 outputs and filter before the frame).
struct DecoderWatch {
  std::vector<int16_t> pastOutputs = std::vector<int16_t>(30, 0);
  std::vector<int16_t> previousFilter = std::vector<int16_t>(31, 0);

  void Before(const G729DecoderState* dec) {
    pastOutputs = Last30(dec->synthHistory + 145);
    previousFilter.assign(dec->previousFilter, dec->previousFilter + 31);
  }
  void After(const G729DecoderState* dec, bool backward, const std::string& where) {
    const int16_t* const synth = dec->synthHistory + G729BasicFrameOffset;
    EXPECT_EQ(Buffer(dec->synthesisMemory), Last30(synth + 80)) << where;
    if (!backward) return;
    // Subframe 2 filters with the frame's filter (kept as the previous
    // filter), subframe 1 with its average with the last frame's.
    const int16_t* const a2 = dec->previousFilter;
    int16_t a1[31];
    for (int j = 0; j < 31; ++j) a1[j] = static_cast<int16_t>((a2[j] >> 1) + (previousFilter[static_cast<size_t>(j)] >> 1));
    const int16_t* const exc = dec->excitationHistory + 154 - 80;
    const std::vector<int16_t> first = Order30(a1, exc, pastOutputs);
    EXPECT_EQ(first, std::vector<int16_t>(synth, synth + 40)) << where << ": first backward subframe";
    const std::vector<int16_t> second = Order30(a2, exc + 40, std::vector<int16_t>(synth + 10, synth + 40));
    EXPECT_EQ(second, std::vector<int16_t>(synth + 40, synth + 80)) << where << ": second backward subframe";
  }
};

// Random fields of an 11.8 kbit/s backward-mode frame (mode bits 11) with
// moderate gain words.
void RandomBackwardFrame(std::mt19937& rng, uint8_t* bits) {
  static const int kWidths[15] = {8, 1, 13, 10, 7, 7, 7, 7, 5, 13, 10, 7, 7, 7, 7};
  std::memset(bits, 0, 15);
  uint8_t* cursor = bits;
  int32_t offset = 0;
  G729WriteBits(&cursor, &offset, 2, 3);
  for (int k = 0; k < 15; ++k) {
    int32_t v = static_cast<int32_t>(rng() & ((1u << kWidths[k]) - 1));
    if (k == 8 || k == 14) v &= 0x3F;
    G729WriteBits(&cursor, &offset, kWidths[k], v);
  }
}

TEST(G729MultiRateMemory, DecoderOrder30FramesFilterThePastThirtyOutputs) {
  LevelGuard guard;
  const std::vector<int16_t> voice = testing::VoicedSignal(60);
  // Frames made by the encoder at 6.4, 8 and 11.8 kbit/s, with backward
  // frames put in after each rate, after comfort noise and after a loss.
  struct Frame {
    int32_t type;
    std::vector<uint8_t> bits;
  };
  std::vector<Frame> stream;
  {
    Ours ours;
    ASSERT_EQ(G729EncoderInit(ours.enc, 4, 0), 0);
    std::mt19937 rng(5);
    for (size_t f = 0; f < 60; ++f) {
      const int32_t rate = f < 15 ? 2 : (f < 30 ? 0 : 3);
      uint8_t bits[G729MaxFrameBytes] = {};
      int32_t type = 0;
      ASSERT_EQ(G729EncodeFrame(ours.enc, voice.data() + 80 * f, bits, rate, &type), 0);
      stream.push_back({type, std::vector<uint8_t>(bits, bits + G729FrameTypeBytes(type))});
      if (f == 14 || f == 29 || f == 44) {
        uint8_t b[15];
        RandomBackwardFrame(rng, b);
        stream.push_back({G729Frame11800, std::vector<uint8_t>(b, b + 15)});
      }
    }
    // Comfort noise after 8 kbit/s speech, then backward frames; a loss.
    uint8_t sid[2] = {0x5A, 0x40};
    stream.push_back({G729Frame8000, stream[20].bits});
    stream.push_back({G729FrameSid, std::vector<uint8_t>(sid, sid + 2)});
    stream.push_back({G729FrameUntransmitted, {}});
    for (int k = 0; k < 3; ++k) {
      uint8_t b[15];
      RandomBackwardFrame(rng, b);
      stream.push_back({G729Frame11800, std::vector<uint8_t>(b, b + 15)});
    }
    stream.push_back({G729FrameLost, {}});
  }

  std::vector<int16_t> reference;
  int backwardAfterOther = 0;
  for (Level level : kAllLevels) {
    CpuDispatchLevel.store(static_cast<int32_t>(level));
    Ours ours;
    ASSERT_EQ(G729DecoderInit(ours.dec, 4), 0);
    DecoderWatch watch;
    std::vector<int16_t> pcm;
    int32_t lastType = -1;
    for (size_t f = 0; f < stream.size(); ++f) {
      const Frame& frame = stream[f];
      uint8_t bits[G729MaxFrameBytes] = {};
      std::copy(frame.bits.begin(), frame.bits.end(), bits);
      watch.Before(ours.dec);
      const int32_t modeBefore = ours.dec->codecMode;
      // A mark in the post-filter memory: the fixed post-filter replaces all
      // 30 samples, the order-10 any-order one its last 10.
      int16_t* const postMemory = ours.dec->postSynthesisMemory->buffer;
      std::fill(postMemory, postMemory + 20, int16_t{0x2BCD});
      int16_t out[80];
      ASSERT_EQ(G729DecodeFrame(ours.dec, bits, frame.type, out), 0);
      const bool marked = std::count(postMemory, postMemory + 20, int16_t{0x2BCD}) == 20;
      const bool backward = frame.type == G729Frame11800 && (bits[0] >> 6) != 0;
      if (backward && lastType != G729Frame11800 && level == Level::Generic) ++backwardAfterOther;
      if (frame.type == G729Frame8000) {
        // The first 8 kbit/s frame after another rate runs the multi-rate
        // road, whose fixed post-filter reports voicing as 0 or 1.
        EXPECT_EQ(ours.dec->codecMode, 0);
        if (modeBefore != 0) {
          EXPECT_LE(ours.dec->voicing, 1) << "frame " << f;
          EXPECT_FALSE(marked) << "frame " << f;
        }
      }
      if (frame.type == G729Frame6400 || (frame.type == G729Frame8000 && modeBefore == 0)) {
        EXPECT_TRUE(marked) << "frame " << f;
      }
      watch.After(ours.dec, backward, "frame " + std::to_string(f) + LevelSuffix(level));
      pcm.insert(pcm.end(), out, out + 80);
      lastType = frame.type;
    }
    if (level == Level::Generic) {
      reference = pcm;
    } else {
      EXPECT_EQ(pcm, reference) << LevelSuffix(level);
    }
  }
  // Backward frames after 6.4 and 8 kbit/s frames and after comfort noise.
  EXPECT_GE(backwardAfterOther, 3);
}

// The encoder's 30-sample memories after a frame: synthesis, weighted speech
// and the error of the synthesis against the speech.
void ExpectEncoderMemories(const G729EncoderState* enc, const std::string& where) {
  const int16_t* const synth = enc->synthFrame;
  EXPECT_EQ(Buffer(enc->synthesisMemory), Last30(synth + 80)) << where << ": synthesis memory";
  EXPECT_EQ(Buffer(enc->weightingMemory), Last30(enc->weightedSpeechHistory + 143)) << where << ": weighting memory";
  std::vector<int16_t> error(30);
  for (int n = 0; n < 30; ++n) {
    error[static_cast<size_t>(n)] = static_cast<int16_t>(std::clamp(enc->speechHistory[40 + 50 + n] - synth[50 + n], -32768, 32767));
  }
  EXPECT_EQ(std::vector<int16_t>(enc->errorMemory, enc->errorMemory + 30), error) << where << ": error memory";
}

// A steady vowel: a pulse train through two resonances, a little noise.
std::vector<int16_t> SteadyVowel(size_t frames) {
  std::vector<int16_t> x(80 * frames);
  uint32_t seed = 99;
  double a1 = 0, a2 = 0, b1 = 0, b2 = 0;
  for (size_t n = 0; n < x.size(); ++n) {
    seed = seed * 1103515245u + 12345u;
    const double e = (n % 23 == 0 ? 4000.0 : 0.0) + (static_cast<double>((seed >> 16) & 0x7FFF) / 32768.0 - 0.5) * 60;
    const double a = e + 1.6 * a1 - 0.85 * a2;
    a2 = a1;
    a1 = a;
    const double b = 0.3 * a + 0.9 * b1 - 0.5 * b2;
    b2 = b1;
    b1 = b;
    x[n] = static_cast<int16_t>(std::clamp(b, -30000.0, 30000.0));
  }
  return x;
}

// Frames 0-69 at 6.4 kbit/s (a quiet noise, then a gliding voiced sound)
// and 70-99 at 8 kbit/s; then 11.8 kbit/s: a steady vowel (backward mode
// once proved), the gliding sound (forward), near silence (comfort noise),
// the vowel again.
constexpr size_t kFrames = 380;
int32_t RateOf(size_t f) { return f < 70 ? 2 : (f < 100 ? 0 : 3); }
std::vector<int16_t> SwitchingInput() {
  std::vector<int16_t> x = testing::VoicedSignal(kFrames);
  const std::vector<int16_t> vowel = SteadyVowel(kFrames);
  uint32_t seed = 3;
  for (size_t n = 0; n < x.size(); ++n) {
    const size_t f = n / 80;
    if ((f >= 100 && f < 180) || f >= 300) x[n] = vowel[n];
    if (f < 40 || (f >= 200 && f < 300)) {
      seed = seed * 1664525u + 1013904223u;
      const int32_t level = f < 40 ? 40 : 2;
      x[n] = static_cast<int16_t>(static_cast<int32_t>(seed >> 16) % (2 * level + 1) - level);
    }
  }
  return x;
}

// With detection on (the stream holds comfort noise), and off (8 kbit/s
// frames then take the main-body road of the encoder).
class G729MultiRateSwitches : public ::testing::TestWithParam<int32_t> {};

TEST_P(G729MultiRateSwitches, EncoderAndDecoderAgreeAtEveryLevel) {
  LevelGuard guard;
  const int32_t detection = GetParam();
  const std::vector<int16_t> voice = SwitchingInput();
  std::vector<uint8_t> reference;
  std::vector<int16_t> referencePcm;
  for (Level level : kAllLevels) {
    CpuDispatchLevel.store(static_cast<int32_t>(level));
    Ours ours;
    ASSERT_EQ(G729EncoderInit(ours.enc, 4, detection), 0);
    ASSERT_EQ(G729DecoderInit(ours.dec, 4), 0);
    DecoderWatch watch;
    std::vector<uint8_t> bytes;
    std::vector<int16_t> pcm;
    // Frame kinds: 0 inactive, 2, 3, 4 forward, 5 backward.
    std::vector<int> kinds;
    for (size_t f = 0; f < kFrames; ++f) {
      const int32_t rate = RateOf(f);
      uint8_t bits[G729MaxFrameBytes] = {};
      int32_t type = -9;
      ASSERT_EQ(G729EncodeFrame(ours.enc, voice.data() + 80 * f, bits, rate, &type), 0);
      const std::string where = "frame " + std::to_string(f) + LevelSuffix(level);
      ExpectEncoderMemories(ours.enc, where);
      const bool backward = type == G729Frame11800 && (bits[0] >> 6) != 0;
      kinds.push_back(type <= 1 ? 0 : (backward ? 5 : type));
      watch.Before(ours.dec);
      int16_t out[80];
      ASSERT_EQ(G729DecodeFrame(ours.dec, bits, type, out), 0);
      watch.After(ours.dec, backward, where);
      // The decoder alone disperses the 6.4 kbit/s excitation, and the frame
      // after one starts from its dispersed synthesis; every other frame,
      // comfort noise included, synthesises as the encoder did.
      const bool after6400 = kinds.size() > 1 && kinds[kinds.size() - 2] == G729Frame6400;
      if (type != G729Frame6400 && !after6400) {
        EXPECT_EQ(std::vector<int16_t>(ours.enc->synthFrame, ours.enc->synthFrame + 80),
                  std::vector<int16_t>(ours.dec->synthHistory + 65, ours.dec->synthHistory + 145))
            << where << " (kind " << kinds.back() << "): decoder synthesis differs from the encoder's";
      }
      bytes.push_back(static_cast<uint8_t>(type));
      bytes.insert(bytes.end(), bits, bits + G729FrameTypeBytes(type));
      pcm.insert(pcm.end(), out, out + 80);
    }
    if (level == Level::Generic) {
      reference = bytes;
      referencePcm = pcm;
      std::string shown;
      for (int k : kinds) shown += std::to_string(k);
      // The stream holds every switch: 6.4 -> 8 -> 11.8 backward and
      // forward -> comfort noise -> 11.8 backward.
      auto follows = [&](int before, int after) {
        for (size_t f = 1; f < kinds.size(); ++f) {
          if (kinds[f - 1] == before && kinds[f] == after) return true;
        }
        return false;
      };
      EXPECT_TRUE(follows(2, 3)) << shown;
      EXPECT_TRUE(follows(5, 4));
      EXPECT_TRUE(follows(4, 5));
      EXPECT_TRUE(follows(3, 4) || follows(3, 5)) << shown;
      EXPECT_NE(std::find(kinds.begin() + 300, kinds.end(), 5), kinds.end()) << shown;
      if (detection == 1) {
        EXPECT_TRUE(follows(4, 0) || follows(5, 0)) << shown;
        EXPECT_TRUE(follows(0, 5) || follows(0, 4)) << shown;
      }
    } else {
      EXPECT_EQ(bytes, reference) << LevelSuffix(level);
      EXPECT_EQ(pcm, referencePcm) << LevelSuffix(level);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Detection, G729MultiRateSwitches, ::testing::Values(1, 0));

}  // namespace g729_multirate_memory_test
}  // namespace qorhs::speech
