// The 11.8 kbit/s encoder road: frame layout of both LPC modes, the choice
// of backward mode on stationary voiced input, and rate switching on one
// state.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "speech/g729_decoder.h"
#include "speech/g729_encoder.h"
#include "speech/g729_encoder_full.h"
#include "speech/g729_frame.h"
#include "speech/g729e_encoder.h"
#include "tests/speech/g729_peer_fixture.h"
#include "speech/filters.h"
#include "speech/g729_backward.h"
#include "speech/gain.h"
#include "speech/lsf_convert.h"
#include "speech/lsf_decode.h"
#include "speech/lsp_roots.h"
#include "speech/pitch_gain.h"
#include "speech/pitch_interp.h"
#include "speech/scaled.h"
#include "speech/vector.h"

namespace qorhs::speech::g729e_encoder_test {
namespace {

// Drives the encoder frame by frame, 80 samples at a time, and checks the packed bits and the
// state fields each frame leaves behind. The decoder tests feed those bits to a decoder and
// compare its synthesis with the encoder's sample by sample. Each wrapper struct owns the memory
// of one codec state, attaches scratch to it and then initialises it. A state carries history from
// frame to frame, so frames must go through in order, and a decoder must see each frame right
// after the encoder made it. The steady vowel signal brings out backward mode, while silence and
// signal changes bring back forward mode.
struct Encoder {
  // The 32 spare bytes leave room to round the state's address up to a 32-byte boundary, which
  // costs at most 31. An address ending in 0x10, for example, moves up to 0x20. The state lives
  // inside this block, so s is valid only as long as mem is.
  std::unique_ptr<uint8_t[]> mem = std::make_unique<uint8_t[]>(G729EncoderSize() + 32);
  alignas(32) uint8_t scratch[G729ScratchBytes];
  G729EncoderState* s;
  explicit Encoder(int32_t vad = 0) {
    s = reinterpret_cast<G729EncoderState*>((reinterpret_cast<uintptr_t>(mem.get()) + 31) & ~uintptr_t{31});
    s->scratchStart = nullptr;
    G729AttachScratch(s, scratch);
    // EXPECT and not ASSERT, because ASSERT returns from the enclosing function in a form that a
    // constructor cannot use.
    EXPECT_EQ(G729EncoderInit(s, 4, vad), 0);
  }
};

// A steady vowel-like signal: a pulse train through two resonances, with a
// little noise.
std::vector<int16_t> Vowel(int32_t frames, int32_t period = 23) {
  std::vector<int16_t> x(static_cast<size_t>(80 * frames));
  // The fixed seed gives the same signal on every run, which the mode counts and thresholds below
  // depend on. The unsigned multiplication wraps modulo 2^32.
  uint32_t seed = 99;
  double a1 = 0, a2 = 0, b1 = 0, b2 = 0;
  for (size_t n = 0; n < x.size(); ++n) {
    seed = seed * 1103515245u + 12345u;
    // One pulse of 4000 opens each period, and the noise term lies between -30 and 30. At 8 kHz
    // the default period of 23 samples is a pitch of about 348 Hz.
    const double e = (n % static_cast<size_t>(period) == 0 ? 4000.0 : 0.0) +
                     (static_cast<double>((seed >> 16) & 0x7FFF) / 32768.0 - 0.5) * 60;
    // Both recursions are stable: their pole radii are about 0.92 and 0.71, so the output cannot
    // grow without limit. At 8 kHz they resonate near 660 and 1120 Hz.
    const double a = e + 1.6 * a1 - 0.85 * a2;
    a2 = a1;
    a1 = a;
    const double b = 0.3 * a + 0.9 * b1 - 0.5 * b2;
    b2 = b1;
    b1 = b;
    // The clamp comes before the cast, so the rounded value fits 16 bits.
    x[n] = static_cast<int16_t>(std::lround(std::max(-30000.0, std::min(30000.0, b))));
  }
  return x;
}

// Reads bits in transmission order, with bit 0 the top bit of byte 0. A read of 8 bits from bit 20
// takes the low half of byte 2 and then the high half of byte 3. The caller keeps the range inside
// the frame.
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
    // The fields fill 118 of the 120 bits, so the last two stay zero.
    EXPECT_EQ(out[14] & 3, 0) << f;
    const int32_t modeBits = Bits(out, 0, 2);
    ASSERT_TRUE(modeBits == 0 || modeBits == 3) << f;
    EXPECT_EQ(enc.s->previousLpcMode, modeBits == 3 ? 1 : 0);
    EXPECT_EQ(enc.s->params[1], modeBits == 3 ? 1 : 0);
    // The delay of subframe 1 and its parity bit.
    const int32_t delayAt = modeBits == 3 ? 2 : 20;
    // A forward frame puts 8 + 10 bits of LSF indices between the mode and the delay, hence bit
    // 20. A backward frame sends no LSFs, so its delay follows the mode at bit 2.
    const int32_t delay = Bits(out, delayAt, 8);
    EXPECT_EQ(Bits(out, delayAt + 8, 1), G729PitchParity11800(delay)) << f;
    // The same two LSF words shift the delay from params[2] to params[4] in forward mode.
    EXPECT_EQ(delay, enc.s->params[modeBits == 3 ? 2 : 4]);
    (modeBits == 3 ? backward : forward) += 1;
  }
  // Stationary voiced input is coded mostly in backward mode once the
  // statistics have proved it.
  EXPECT_GT(backward, 100);
  // A fresh state has no statistics yet, so some frames at the start must still come out forward.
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
  // The test values fit their field widths, and several all-ones fields stand next to zeros. A
  // field written one bit off, or spilling over, would therefore change its neighbour.
  G729PackFrame11800(forward, out);
  const int8_t fw[17] = {8, 10, 8, 1, 7, 7, 7, 7, 7, 7, 5, 7, 7, 7, 7, 7, 7};
  EXPECT_EQ(Bits(out, 0, 2), 0);
  int32_t at = 2;
  // Entry 0 of the parameter array is the mode, so width i belongs to entry i + 1. The widths add
  // up to 116, which with the two mode bits gives the 118 checked below.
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
  // The expected values follow odd parity over bits 1 to 7: the result is 1 when the number of
  // ones there is even. Zero has none and gives 1, while 0xFE has seven and gives 0.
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
    // Each rate holds for seven frames before the next takes over, so the state is tested both
    // across a switch and while it settles. Frames 0 to 6 use rate 3, 7 to 13 rate 0 and 14 to 20
    // rate 2.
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
  // Without this precondition the final value of 10000 would not prove that anything was pulled
  // down.
  ASSERT_GT(before, 10000);
  const std::vector<int16_t> silence(80, 0);
  int32_t inactive = 0;
  for (int32_t f = 0; f < 40; ++f) {
    uint8_t out[15];
    int32_t type = -1;
    ASSERT_EQ(G729EncodeFrame(enc.s, silence.data(), out, 3, &type), 0);
    // Types up to G729FrameSid are the inactive ones: a SID frame or nothing to send.
    if (type <= G729FrameSid) ++inactive;
  }
  // The detector may need a while to call the silence inactive. The checks below mean something
  // only if it did so within the 40 frames.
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
    // The reader's fields start at read[3], after its mode in read[2]. The encoder's start at
    // params[2], after its mode in params[1]. The parity slot is the exception: the reader returns
    // an error flag there and not the bit that was sent.
    for (int32_t i = 0; i < count; ++i) {
      if (i == parityAt) {
        EXPECT_EQ(read[3 + i], 0) << f << " parity error";
      } else {
        EXPECT_EQ(read[3 + i], enc.s->params[2 + i]) << f << " field " << i;
      }
    }
  }
  // Both layouts must have occurred, or one of them would have gone unchecked.
  EXPECT_GT(seen[0], 0);
  EXPECT_GT(seen[1], 0);
}

// Synthesis of received 11.8 kbit/s frames from their fields alone, as a
// decoder forms it before post-filtering: LSPs or the backward filter of its
// own past synthesis, lags, pulses and gains.
struct ReferenceSynthesis {
  std::unique_ptr<uint8_t[]> mem = std::make_unique<uint8_t[]>(G729DecoderSize() + 32);
  alignas(32) uint8_t scratch[G729ScratchBytes];
  // The decoder's state type serves as storage here, but Frame takes the place of G729DecodeFrame.
  // The numeric helpers are the library's own, while the field layout, the pulse placement and the
  // order of steps are spelled out in this struct.
  G729DecoderState* s;
  ReferenceSynthesis() {
    s = reinterpret_cast<G729DecoderState*>((reinterpret_cast<uintptr_t>(mem.get()) + 31) & ~uintptr_t{31});
    s->scratchStart = nullptr;
    G729AttachDecoderScratch(s, scratch);
    EXPECT_EQ(G729DecoderInit(s, 4), 0);
  }

  // Adds where a plain store would overwrite, because pulses of one track may share a position:
  // two of 4096 with equal sign make 8192.
  static void AddPulse(int16_t* code, int32_t pos, int32_t sign) { code[pos] = static_cast<int16_t>(code[pos] + sign); }
  // Two pulses of a 7-bit word on track t.
  static void TwoPulses(int32_t w, int32_t t, int16_t* code) {
    // Bits 0 to 2 give the first position, bit 3 its sign and bits 4 to 6 the second position.
    // Positions on a track are five apart, so with t up to 4 the largest is 39. For w = 0x2B and t
    // = 1 the pulses fall on 16 and 11.
    const int32_t p1 = 5 * (w & 7) + t;
    const int32_t s1 = (w & 8) != 0 ? -4096 : 4096;
    code[p1] = static_cast<int16_t>(s1);
    const int32_t p2 = 5 * ((w >> 4) & 7) + t;
    // The second sign is not sent but follows from the order: a later position means the opposite
    // sign, an equal or earlier one the same. With 16 negative and 11 before it, both are
    // negative.
    AddPulse(code, p2, p2 > p1 ? -s1 : s1);
  }
  static void ThreePulses(int32_t w, int32_t t, int16_t* code) {
    int32_t p = 5 * (w & 7) + t;
    int32_t sign = (w & 8) != 0 ? -4096 : 4096;
    AddPulse(code, p, sign);
    // Each sign is derived from the pulse just before it, so p and sign move along together. For w
    // = 0x131 on track 0 the positions are 5, 15 and 10 with signs plus, minus, minus. The masks
    // ignore bits 10 to 12, which hold the starting track in the 13-bit word.
    for (int32_t k = 1; k <= 2; ++k) {
      const int32_t q = 5 * ((w >> (k == 1 ? 4 : 7)) & 7) + t;
      sign = q > p ? -sign : sign;
      AddPulse(code, q, sign);
      p = q;
    }
  }

  // Decodes the fields read from one frame into 80 samples of synthesis.
  void Frame(const int16_t* params, int16_t* synthOut) {
    const int32_t mode = params[2];
    // Room for two filters of 31 coefficients, with subframe 2 starting at 31. A forward frame
    // uses only the first 11 of each.
    int16_t aq[62] = {};
    int32_t order = 10;
    // Every 11.8 kbit/s frame runs the backward analysis, whatever its mode.
    int16_t a[31];
    G729DecoderBackwardAnalysis(s, a);
    // The analysis above sees the history as the last frame left it. Only then do the newest 65
    // samples move to the front, to make room for this frame's 80 behind them.
    MoveVector16(s->synthHistory + 80, s->synthHistory, 65);
    if (mode == 1) {
      G729BackwardFrameFilters(s, a, aq);
      order = 30;
    } else {
      const int32_t w1 = params[3], w2 = params[4];
      // The two LSF words split into 1 + 7 and 5 + 5 bits. 0xAB gives 1 and 43, and 0x2CD gives 22
      // and 13.
      const int16_t indices[4] = {static_cast<int16_t>((w1 >> 7) & 1), static_cast<int16_t>(w1 & 127),
                                  static_cast<int16_t>((w2 >> 5) & 31), static_cast<int16_t>(w2 & 31)};
      DecodeLsf(indices, s->lsfPredictorMemory, s->lastGoodLsf);
      int16_t lsp[10], mid[10];
      LsfToLsp(s->lastGoodLsf, lsp);
      // Subframe 1 uses the average of old and new LSPs only after a forward frame. After a
      // backward frame the stored LSPs are not those of the frame just before, so the new ones
      // serve both subframes.
      if (s->previousLpcMode == 0) {
        AverageVectors16(lsp, s->previousLsp, mid, 10);
        LspToLpc(mid, aq);
      } else {
        LspToLpc(lsp, aq);
      }
      LspToLpc(lsp, aq + 31);
      CopyVector16(lsp, s->previousLsp, 10);
      // Leaves the filter state ready for a later backward frame. All 31 coefficients are cleared
      // first, so that this frame's order-10 filter reads as an order-30 one with zeros at the
      // end.
      s->switchFilterWeight = 4506;
      ZeroVector16(s->previousFilter, 31);
      CopyVector16(aq + 31, s->previousFilter, 11);
    }
    // From delay 1 onwards both modes have the same layout: delay, parity flag, five codebook
    // words and gains, then delay 2, five words and gains. That is why one loop serves both.
    const int16_t* const f = params + (mode == 0 ? 5 : 3);  // delay 1 onwards
    int16_t* const exc = s->excitationHistory + 154;
    int16_t* const synth = s->synthHistory + 65;
    // Declared outside the loop because the second subframe's delay is decoded with the lag of the
    // first at hand.
    G729LagPair t{s->lastPitchLag, 0};
    for (int32_t sub = 0; sub < 2; ++sub) {
      const int16_t* const g = sub == 0 ? f + 2 : f + 9;  // the five codebook words, then the gains
      const int32_t index = sub == 0 ? f[0] : f[8];
      // Only the first delay carries a parity bit, so the second passes 0 for no error.
      G729DecodePitchLag(3, index, sub == 0 ? f[1] : 0, 40 * sub, &t, &s->lastPitchLag, &s->lastPitchFraction);
      const int16_t pair[2] = {t.lag, t.fraction};
      // Writes the pitch contribution into this subframe's place in exc, 154 samples beyond the
      // pointer passed. The weighted sum below then mixes the pulses into it.
      InterpolatePitchExcitation(pair, s->excitationHistory + 40 * sub);
      int16_t code[40] = {};
      if (mode == 0) {
        for (int32_t k = 0; k < 5; ++k) TwoPulses(g[k], k, code);
      } else {
        // Three bits can hold 0 to 7 but there are five tracks, so 5, 6 and 7 all mean track 4.
        // 0x1ABC holds 6 and starts on track 4. The five calls below then visit every track once.
        const int32_t t0 = std::min((g[0] >> 10) & 7, 4);
        ThreePulses(g[0], t0, code);
        ThreePulses(g[1], (t0 + 1) % 5, code);
        for (int32_t k = 2; k < 5; ++k) TwoPulses(g[k], (t0 + k) % 5, code);
      }
      const int32_t sharp = 2 * s->sharpening;
      // With a lag shorter than the subframe the pulses repeat within it. This must precede the
      // energy measurement, since the gains are decoded from the energy of the sharpened code, and
      // it uses the sharpening left by the previous subframe.
      if (t.lag < 40) PitchSharpening(sharp, t.lag, code + t.lag, 40 - t.lag);
      int32_t energy = 0;
      DotProductScaled(code, code, 40, &energy, 0);
      const int32_t word = g[5];
      // The upper three bits and the lower four index separate gain tables: 0x5A gives 5 and 10.
      const uint16_t gi[2] = {static_cast<uint16_t>((word >> 4) & 7), static_cast<uint16_t>(word & 15)};
      int16_t gains[2] = {s->pitchGain, s->codeGain};
      DecodeGains(energy, s->gainPredictorMemory, gi, gains);
      s->pitchGain = gains[0];
      s->codeGain = gains[1];
      // With 16384 as 1.0, the sharpening for the next subframe stays between about 0.2 and 0.79.
      s->sharpening = static_cast<int16_t>(std::max<int32_t>(3277, std::min<int32_t>(13017, gains[0])));
      WeightedSumRoundSat16(exc + 40 * sub, gains[0], code, gains[1], exc + 40 * sub, 40, 14);
      int16_t* const buffer = s->synthesisMemory->buffer;
      const int16_t* const a = aq + 31 * sub;
      if (order == 30) {
        SynthesisFilterAnyOrder(a, 30, exc + 40 * sub, synth + 40 * sub, 40, buffer);
      } else {
        // The order-10 filter needs only the last ten of the 30 past outputs, hence buffer + 20. A
        // failed ASSERT leaves Frame but not the test that called it.
        ASSERT_NE(SynthesisFilter(a, exc + 40 * sub, synth + 40 * sub, 40, 12, buffer + 20), StatusOverflow);
      }
      // Keeps the last 30 outputs even after an order-10 subframe, so that a following backward
      // frame finds its full filter memory.
      CopyVector16(synth + 40 * sub + 10, buffer, 30);
    }
    // Set at the end, because the LSP averaging above needs the mode of the frame before.
    s->previousLpcMode = static_cast<int16_t>(mode);
    // Source and destination overlap here, so this has to be a move and not a plain copy.
    MoveVector16(s->excitationHistory + 80, s->excitationHistory, 154);
    CopyVector16(synth, synthOut, 80);
  }
};

TEST(G729eEncoder, SynthesisFromTheFieldsMatchesTheEncoders) {
  Encoder enc;
  ReferenceSynthesis ref;
  const std::vector<int16_t> x = Vowel(300);
  const std::vector<int16_t> voice = testing::VoicedSignal(300);
  int32_t modes[2] = {0, 0};
  for (int32_t f = 0; f < 300; ++f) {
    // The signal changes every 50 frames, so both modes come and go.
    const std::vector<int16_t>& src = (f / 50) % 2 == 0 ? x : voice;
    uint8_t out[15];
    int32_t type = -1;
    ASSERT_EQ(G729EncodeFrame(enc.s, src.data() + 80 * f, out, 3, &type), 0);
    int16_t params[G729FrameParamCount] = {};
    ASSERT_EQ(G729ReadFrameParams(out, G729Frame11800, 0, params), 1);
    ++modes[params[2]];
    int16_t synth[80];
    ref.Frame(params, synth);
    int32_t firstDiff = -1;
    for (int32_t n = 0; n < 80 && firstDiff < 0; ++n) {
      if (synth[n] != enc.s->synthFrame[n]) firstDiff = n;
    }
    // Stops at the first difference: the synthesis feeds the filters of later frames, so one wrong
    // sample would spoil all that follow and hide where it began.
    ASSERT_EQ(firstDiff, -1) << "frame " << f << " mode " << params[2] << ": " << synth[std::max(firstDiff, 0)]
                             << " against " << enc.s->synthFrame[std::max(firstDiff, 0)];
  }
  EXPECT_GT(modes[0], 10);
  EXPECT_GT(modes[1], 10);
}

TEST(G729eEncoder, ExtremeInputsGiveWellFormedFrames) {
  // Full-scale noise, a full-scale square wave and isolated clicks: the
  // backward filters may turn unstable or saturate, the frames stay whole.
  std::vector<std::vector<int16_t>> inputs(3, std::vector<int16_t>(80 * 150));
  uint32_t seed = 7;
  for (size_t n = 0; n < inputs[0].size(); ++n) {
    seed = seed * 1103515245u + 12345u;
    inputs[0][n] = static_cast<int16_t>(seed >> 16);
    inputs[1][n] = static_cast<int16_t>((n / 20) % 2 == 0 ? 32767 : -32768);
    // The click spacing is no multiple of the 80-sample frame, so each click falls three samples
    // earlier in its frame than the last.
    inputs[2][n] = static_cast<int16_t>(n % 397 == 0 ? 32767 : 0);
  }
  for (size_t k = 0; k < inputs.size(); ++k) {
    // A new state for each signal keeps one input's history out of the next.
    Encoder enc;
    for (int32_t f = 0; f < 150; ++f) {
      uint8_t out[15];
      int32_t type = -1;
      ASSERT_EQ(G729EncodeFrame(enc.s, inputs[k].data() + 80 * f, out, 3, &type), 0) << k << " " << f;
      ASSERT_EQ(type, G729Frame11800);
      const int32_t modeBits = Bits(out, 0, 2);
      EXPECT_TRUE(modeBits == 0 || modeBits == 3) << k << " " << f;
      EXPECT_EQ(out[14] & 3, 0) << k << " " << f;
    }
    EXPECT_GE(enc.s->globalStationarity, 0);
    EXPECT_LE(enc.s->globalStationarity, 32000);
  }
}

// Holds one decoder state on the same terms as Encoder: aligned inside its own block, with scratch
// attached before initialisation.
struct Decoder {
  std::unique_ptr<uint8_t[]> mem = std::make_unique<uint8_t[]>(G729DecoderSize() + 32);
  alignas(32) uint8_t scratch[G729ScratchBytes];
  G729DecoderState* s;
  Decoder() {
    s = reinterpret_cast<G729DecoderState*>((reinterpret_cast<uintptr_t>(mem.get()) + 31) & ~uintptr_t{31});
    s->scratchStart = nullptr;
    G729AttachDecoderScratch(s, scratch);
    EXPECT_EQ(G729DecoderInit(s, 4), 0);
  }
};

TEST(G729eDecoder, SynthesisEqualsTheEncodersInBothModes) {
  Encoder enc;
  Decoder dec;
  const std::vector<int16_t> vowel = Vowel(400);
  const std::vector<int16_t> voice = testing::VoicedSignal(400);
  int32_t modes[2] = {0, 0};
  double energy = 0;
  for (int32_t f = 0; f < 400; ++f) {
    const std::vector<int16_t>& src = (f / 60) % 2 == 0 ? vowel : voice;
    uint8_t bits[15];
    int32_t type = -1;
    ASSERT_EQ(G729EncodeFrame(enc.s, src.data() + 80 * f, bits, 3, &type), 0);
    int16_t pcm[80];
    ASSERT_EQ(G729DecodeFrame(dec.s, bits, type, pcm), 0);
    EXPECT_EQ(dec.s->codecMode, 3);
    ++modes[enc.s->previousLpcMode];
    int32_t firstDiff = -1;
    for (int32_t n = 0; n < 80 && firstDiff < 0; ++n) {
      // Compares the synthesis before post-filtering, which the decoder keeps at offset 65. The
      // pcm output has been post-filtered and need not match the encoder.
      if (dec.s->synthHistory[65 + n] != enc.s->synthFrame[n]) firstDiff = n;
    }
    ASSERT_EQ(firstDiff, -1) << "frame " << f << " mode " << enc.s->previousLpcMode;
    for (const int16_t v : pcm) energy += static_cast<double>(v) * v;
  }
  EXPECT_GT(modes[0], 10);
  EXPECT_GT(modes[1], 10);
  EXPECT_GT(energy, 0.0);
}

TEST(G729eDecoder, LossesAndOddModeBitsStayBounded) {
  Encoder enc;
  Decoder dec;
  const std::vector<int16_t> vowel = Vowel(200);
  uint32_t seed = 5;
  for (int32_t f = 0; f < 200; ++f) {
    uint8_t bits[15];
    int32_t type = -1;
    ASSERT_EQ(G729EncodeFrame(enc.s, vowel.data() + 80 * f, bits, 3, &type), 0);
    seed = seed * 1103515245u + 12345u;
    const uint32_t r = (seed >> 16) % 10;
    // About three frames in ten are disturbed: lost, given a mode the encoder does not send, or
    // filled with one repeated byte. The decoder then drifts from the encoder, so only the return
    // code and the ranges of its counters are checked.
    if (r == 0) type = G729FrameLost;
    if (r == 1) bits[0] = static_cast<uint8_t>((bits[0] & 0x3F) | 0x40);  // mode bits 01
    if (r == 2) {
      for (uint8_t& b : bits) b = static_cast<uint8_t>(seed >> 8);
    }
    int16_t pcm[80];
    ASSERT_EQ(G729DecodeFrame(dec.s, bits, type, pcm), 0) << f;
    EXPECT_LE(dec.s->backwardSubframes, 30);
    EXPECT_GE(dec.s->erasureFilterWeight, 0);
    EXPECT_LE(dec.s->erasureFilterWeight, 4096);
  }
}

TEST(G729eDecoder, RatesInTurnSetTheCodecMode) {
  Encoder enc;
  Decoder dec;
  const std::vector<int16_t> voice = testing::VoicedSignal(60);
  const int32_t rates[3] = {3, 0, 2};
  const int32_t expected[3] = {3, 0, 2};
  for (int32_t f = 0; f < 60; ++f) {
    // The rate changes on every frame, so no mode can settle before the next one arrives.
    const int32_t k = f % 3;
    uint8_t bits[15];
    int32_t type = -1;
    ASSERT_EQ(G729EncodeFrame(enc.s, voice.data() + 80 * f, bits, rates[k], &type), 0);
    int16_t pcm[80];
    ASSERT_EQ(G729DecodeFrame(dec.s, bits, type, pcm), 0);
    EXPECT_EQ(dec.s->codecMode, expected[k]) << f;
  }
}

TEST(G729eDecoder, PostFilterFadesOutOnBackwardSpeechAndBackOnForwardFrames) {
  Encoder enc;
  Decoder dec;
  const std::vector<int16_t> vowel = Vowel(150);
  const std::vector<int16_t> silence(80, 0);
  // A failed ASSERT in here leaves only the lambda, and the test itself runs on.
  auto run = [&](const int16_t* pcm) {
    uint8_t bits[15];
    int32_t type = -1;
    ASSERT_EQ(G729EncodeFrame(enc.s, pcm, bits, 3, &type), 0);
    int16_t out[80];
    ASSERT_EQ(G729DecodeFrame(dec.s, bits, type, out), 0);
  };
  for (int32_t f = 0; f < 150; ++f) run(vowel.data() + 80 * f);
  EXPECT_EQ(dec.s->postHarmonicFactor, 0);
  EXPECT_EQ(dec.s->postDenominatorFactor, 0);
  EXPECT_EQ(dec.s->postNumeratorFactor, 0);
  // Quiet frames are coded forward (the first may still hold the vowel's
  // tail): the post-filter comes back step by step.
  for (int32_t guard = 0; guard < 3 && (enc.s->previousLpcMode != 0 || guard == 0); ++guard) run(silence.data());
  ASSERT_EQ(enc.s->previousLpcMode, 0);
  // Taken once a forward frame has raised the factors above zero, so the next quiet frame shows
  // the size of exactly one step.
  const int32_t harmonic = dec.s->postHarmonicFactor;
  const int32_t denominator = dec.s->postDenominatorFactor;
  EXPECT_GT(harmonic, 0);
  run(silence.data());
  EXPECT_EQ(dec.s->postHarmonicFactor, harmonic + 410);
  EXPECT_EQ(dec.s->postDenominatorFactor, denominator + 1147);
  // From zero, 20 steps reach both limits, so 25 more frames are enough. 20 x 410 = 8200 and 20 x
  // 1147 = 22940 would overshoot slightly, so the last step is cut to 8192 and 22938.
  for (int32_t f = 0; f < 25; ++f) run(silence.data());
  EXPECT_EQ(dec.s->postHarmonicFactor, 8192);
  EXPECT_EQ(dec.s->postDenominatorFactor, 22938);
  EXPECT_EQ(dec.s->postNumeratorFactor, 21300);
}

TEST(G729eDecoder, LossesAfterStationaryBackwardSpeechMuteLate) {
  Encoder enc;
  Decoder dec;
  const std::vector<int16_t> vowel = Vowel(120);
  uint8_t bits[15];
  int16_t out[80];
  for (int32_t f = 0; f < 100; ++f) {
    int32_t type = -1;
    ASSERT_EQ(G729EncodeFrame(enc.s, vowel.data() + 80 * f, bits, 3, &type), 0);
    ASSERT_EQ(G729DecodeFrame(dec.s, bits, type, out), 0);
  }
  ASSERT_EQ(dec.s->previousLpcMode, 1);
  // The count stops at 30 however long the backward run lasts, although 100 frames hold 200
  // subframes.
  ASSERT_EQ(dec.s->backwardSubframes, 30);
  // The first lost frame keeps the pitch gain at 1.0 and stores the filter.
  ASSERT_EQ(G729DecodeFrame(dec.s, bits, G729FrameLost, out), 0);
  EXPECT_EQ(dec.s->pitchGain, 16384);
  EXPECT_EQ(dec.s->lostSubframes, 2);
  EXPECT_EQ(dec.s->erasureFilterWeight, 4096);
  // Muting starts only once more than ten subframes are lost.
  for (int32_t f = 0; f < 4; ++f) ASSERT_EQ(G729DecodeFrame(dec.s, bits, G729FrameLost, out), 0);
  // Each lost frame counts two subframes, so five of them reach exactly ten and muting has not
  // begun.
  EXPECT_EQ(dec.s->lostSubframes, 10);
  EXPECT_EQ(dec.s->mutingFactor, 32767);
  ASSERT_EQ(G729DecodeFrame(dec.s, bits, G729FrameLost, out), 0);
  EXPECT_EQ(dec.s->lostSubframes, 12);
  // One step of roughly 0.995, from 32767 to 32603, by the end of the sixth lost frame.
  EXPECT_EQ(dec.s->mutingFactor, (32767 * 32604) >> 15);
  // A received frame ends the muting; the stored filter's weight falls.
  int32_t type = -1;
  // The encoder never noticed the losses and goes on with the frame after the last one it coded.
  ASSERT_EQ(G729EncodeFrame(enc.s, vowel.data() + 80 * 100, bits, 3, &type), 0);
  ASSERT_EQ(G729DecodeFrame(dec.s, bits, type, out), 0);
  EXPECT_EQ(dec.s->mutingFactor, 32767);
  EXPECT_EQ(dec.s->lostSubframes, 0);
  EXPECT_LT(dec.s->erasureFilterWeight, 4096);
}

TEST(G729eDecoder, AnotherRateEndsBackwardMode) {
  // A 6.4 kbit/s frame between backward 11.8 kbit/s frames: both sides leave
  // backward mode, the decoder's run of backward subframes ends and its
  // previous filter is the 6.4 kbit/s frame's.
  Encoder enc;
  Decoder dec;
  const std::vector<int16_t> vowel = Vowel(80);
  uint8_t bits[15];
  int16_t pcm[80];
  int32_t type = -1;
  for (int32_t f = 0; f < 79; ++f) {
    ASSERT_EQ(G729EncodeFrame(enc.s, vowel.data() + 80 * f, bits, 3, &type), 0);
    ASSERT_EQ(G729DecodeFrame(dec.s, bits, type, pcm), 0);
  }
  // Both preconditions make sure there is a backward run to end, or the zeros below would prove
  // nothing.
  ASSERT_EQ(dec.s->previousLpcMode, 1);
  ASSERT_GT(dec.s->backwardSubframes, 0);
  ASSERT_EQ(G729EncodeFrame(enc.s, vowel.data() + 80 * 79, bits, 2, &type), 0);
  ASSERT_EQ(G729DecodeFrame(dec.s, bits, type, pcm), 0);
  EXPECT_EQ(enc.s->previousLpcMode, 0);
  EXPECT_EQ(dec.s->previousLpcMode, 0);
  EXPECT_EQ(dec.s->backwardSubframes, 0);
  EXPECT_EQ(dec.s->erasureFilterWeight, 0);
  EXPECT_EQ(dec.s->switchFilterWeight, 4506);
  EXPECT_EQ(dec.s->previousFilter[0], 4096);
  // An order-10 filter occupies entries 0 to 10, so the rest of the order-30 array must have been
  // cleared and not left from the backward frames.
  for (int32_t i = 11; i < 31; ++i) EXPECT_EQ(dec.s->previousFilter[i], 0) << i;
  EXPECT_EQ(std::vector<int16_t>(dec.s->previousFilter, dec.s->previousFilter + 11),
            std::vector<int16_t>(enc.s->previousFilter, enc.s->previousFilter + 11));
}

// Rate 2 is used throughout, so the tracked lag checked at the end comes from 6.4 kbit/s frames
// alone.
TEST(G729eDecoder, PitchTrackerFollows6400FramesOnCopies) {
  Encoder enc;
  Decoder dec;
  const std::vector<int16_t> vowel = Vowel(40);
  for (int32_t f = 0; f < 40; ++f) {
    uint8_t bits[15];
    int32_t type = -1;
    ASSERT_EQ(G729EncodeFrame(enc.s, vowel.data() + 80 * f, bits, 2, &type), 0);
    int16_t pcm[80];
    ASSERT_EQ(G729DecodeFrame(dec.s, bits, type, pcm), 0);
  }
  // A steady pitch near 23 samples: the tracker has left its start (30) and
  // grown stable.
  EXPECT_NE(dec.s->trackedPitchLag, 30);
  EXPECT_GT(dec.s->pitchStability, 0);
}

}  // namespace
}  // namespace qorhs::speech::g729e_encoder_test
