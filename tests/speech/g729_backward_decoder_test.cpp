// The decoder's side of the backward-adaptive mode: filter blending after a
// switch and after a loss, the stationarity run, concealment gains of lost
// 11.8 kbit/s subframes, end-of-frame bookkeeping and the post-filter fade.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "speech/g729_backward.h"
#include "speech/g729_decoder.h"

namespace qorhs::speech {
namespace {

// Drives the decoder's backward-mode helpers directly, without a bitstream, and compares the state
// they leave with values worked out here in the same integer arithmetic. A Decoder owns a zeroed
// buffer with 32 spare bytes, so the state can be moved up to a 32-byte boundary inside it, and
// attaches its own scratch array before initialising for codec mode 4. Filter makes test filters
// and Blend works out the mix expected of the decoder. Many checks depend on order: a call reads
// the weights, counts or gains that earlier calls left in the state.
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

// Signs alternate and sizes shrink with the index, so a swapped or shifted coefficient shows up.
// Seed 900 gives f[1] = 900 * 30 / 7 + 1 = 3858 and f[2] = -3728 + 2 = -3726.
std::vector<int16_t> Filter(int16_t seed) {
  std::vector<int16_t> f(31, 0);
  f[0] = 4096;
  for (int32_t i = 1; i < 31; ++i) f[static_cast<size_t>(i)] = static_cast<int16_t>((seed * (31 - i) * (i % 2 ? 1 : -1)) / 7 + i);
  return f;
}

// Weights are in units of 1/4096. Each product is shifted down before the addition, so the two
// roundings stay separate: 1 and 1 at weights 2048 and 2048 give 0, where a single shift of the
// sum would give 1.
int16_t Blend(int16_t a, int32_t wa, int16_t b, int32_t wb) {
  const int32_t v = ((a * wa) >> 12) + ((b * wb) >> 12);
  return static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
}

TEST(G729BackwardDecoder, SwitchFromForwardStartsWithThePreviousFilter) {
  Decoder d;
  const std::vector<int16_t> forward = {4096, -3001, 1777, -501, 303, 99, -41, 17, 5, -3, 1};
  // The forward filter has only 11 coefficients; the other 20 must be zero for it to blend as an
  // order-30 filter.
  std::memset(d.s->previousFilter, 0, sizeof(d.s->previousFilter));
  std::memcpy(d.s->previousFilter, forward.data(), forward.size() * sizeof(int16_t));
  const std::vector<int16_t> a = Filter(900);
  // Two filters of 31 coefficients: the first subframe's at 0, the second's at 31.
  int16_t aq[62];
  // Frame 1: weight 4506 - 410 = 4096 on the previous filter.
  G729BackwardFrameFilters(d.s, a.data(), aq);
  std::vector<int16_t> previous(31, 0);
  std::memcpy(previous.data(), forward.data(), forward.size() * sizeof(int16_t));
  EXPECT_EQ(std::vector<int16_t>(aq + 31, aq + 62), previous);
  EXPECT_EQ(d.s->switchFilterWeight, 4096);
  // Frames 2..11: the weight falls by 410 a frame, 0 at the eleventh.
  for (int32_t frame = 2; frame <= 11; ++frame) {
    // Frame 2 gives 3686 and frame 10 gives 406; frame 11 would give -4 and is held at 0.
    const int32_t w = 4506 - 410 * frame > 0 ? 4506 - 410 * frame : 0;
    std::vector<int16_t> expected2(31);
    std::vector<int16_t> expected1(31);
    for (size_t i = 0; i < 31; ++i) {
      expected2[i] = Blend(a[i], 4096 - w, previous[i], w);
      // The first subframe takes the mean of the new filter and the previous frame's, each halved
      // before the sum. It therefore needs the old value of previous, which is replaced only at
      // the end of the loop.
      expected1[i] = static_cast<int16_t>((expected2[i] >> 1) + (previous[i] >> 1));
    }
    G729BackwardFrameFilters(d.s, a.data(), aq);
    EXPECT_EQ(d.s->switchFilterWeight, w) << frame;
    EXPECT_EQ(std::vector<int16_t>(aq + 31, aq + 62), expected2) << frame;
    EXPECT_EQ(std::vector<int16_t>(aq, aq + 31), expected1) << frame;
    EXPECT_EQ(std::vector<int16_t>(d.s->previousFilter, d.s->previousFilter + 31), expected2) << frame;
    // Blending is recursive: the next frame mixes with this blended result, not with the original
    // forward filter.
    previous = expected2;
  }
  EXPECT_EQ(previous, a);  // the eleventh frame stands alone
  // A forward frame sets the weight back.
  const std::vector<int16_t> quiet(80, 0);
  G729EndFrameLpcMode(d.s, quiet.data(), 0, 0, 0);
  EXPECT_EQ(d.s->switchFilterWeight, 4506);
}

TEST(G729BackwardDecoder, LossStoresTheFilterAndReceivedFramesBlendWithIt) {
  for (const bool dominant : {true, false}) {
    Decoder d;
    const std::vector<int16_t> lost = Filter(1200);
    const std::vector<int16_t> fresh = Filter(-700);
    std::vector<int16_t> a = lost;
    // The first lost frame after an 11.8 kbit/s frame keeps its filter.
    G729BlendErasureFilter(d.s, a.data(), 1, 1);
    EXPECT_EQ(std::vector<int16_t>(d.s->erasureBackwardFilter, d.s->erasureBackwardFilter + 31), lost);
    // Loud frames counted as backward make the mode dominant; quiet ones are
    // not counted.
    std::vector<int16_t> synth(80, dominant ? 3000 : 1);
    if (dominant) {
      // Presets enough decisions for dominance, which needs at least ten counted frames and
      // backward ones above four times the forward ones.
      d.s->backwardDecisions = 20;
      d.s->forwardDecisions = 0;
    }
    G729EndFrameLpcMode(d.s, synth.data(), 1, 1, 0);
    EXPECT_EQ(d.s->erasureFilterWeight, 4096);
    EXPECT_EQ(d.s->previousBadFrame, 1);
    // Received backward frames: blended with the stored filter.
    int32_t c = 4096;
    // The dominant case takes ten frames to reach 0, since 4096 - 10 * 410 is below it; the other
    // takes two, 4096 to 2048 to 0.
    for (int32_t frame = 0; frame < 12 && c > 0; ++frame) {
      a = fresh;
      G729BlendErasureFilter(d.s, a.data(), 1, 0);
      // The first received frame has c = 4096, so it uses the stored filter alone.
      for (size_t i = 0; i < 31; ++i) EXPECT_EQ(a[i], Blend(fresh[i], 4096 - c, lost[i], c)) << frame << " " << i;
      // Lowers the weight for the next frame, so it has to follow the blend that uses the current
      // one.
      const int32_t flag = G729EndFrameLpcMode(d.s, synth.data(), 1, 0, 0);
      EXPECT_EQ(flag, dominant ? 1 : 0);
      c = c - (dominant ? 410 : 2048) > 0 ? c - (dominant ? 410 : 2048) : 0;
      EXPECT_EQ(d.s->erasureFilterWeight, c) << frame;
    }
    EXPECT_EQ(d.s->erasureFilterWeight, 0);
    // With the weight at 0 the frame's own filter stands.
    a = fresh;
    G729BlendErasureFilter(d.s, a.data(), 1, 0);
    EXPECT_EQ(a, fresh);
  }
}

TEST(G729BackwardDecoder, ForwardFrameClearsErasureWeightAndIsNotBlended) {
  Decoder d;
  // A full weight would replace the filter entirely if the forward frame were blended.
  d.s->erasureFilterWeight = 4096;
  const std::vector<int16_t> fresh = Filter(333);
  std::vector<int16_t> a = fresh;
  G729BlendErasureFilter(d.s, a.data(), 0, 0);
  EXPECT_EQ(a, fresh);
  const std::vector<int16_t> synth(80, 0);
  EXPECT_EQ(G729EndFrameLpcMode(d.s, synth.data(), 0, 0, 7), 0);
  EXPECT_EQ(d.s->erasureFilterWeight, 0);
  EXPECT_EQ(d.s->savedVoicing, 7);
  EXPECT_EQ(d.s->previousLpcMode, 0);
  EXPECT_EQ(d.s->backwardDecisions + d.s->forwardDecisions, 0);  // a quiet frame is not counted
}

TEST(G729BackwardDecoder, StationaryAfterThirtyBackwardSubframes) {
  Decoder d;
  for (int32_t i = 1; i < 30; ++i) EXPECT_EQ(G729CountBackwardSubframe(d.s, 1), 0) << i;
  EXPECT_EQ(G729CountBackwardSubframe(d.s, 1), 1);
  EXPECT_EQ(G729CountBackwardSubframe(d.s, 1), 1);
  // The count stops at 30 although 31 backward subframes were passed in.
  EXPECT_EQ(d.s->backwardSubframes, 30);
  EXPECT_EQ(G729CountBackwardSubframe(d.s, 0), 0);
  EXPECT_EQ(d.s->backwardSubframes, 0);
  EXPECT_EQ(G729CountBackwardSubframe(d.s, 1), 0);
}

// Gains of `lost` consecutive lost subframes (the road counts each one after
// its gains, as here).
struct Concealed {
  std::vector<int16_t> pitch, code, muting;
};
// Runs one decoder through the losses and records the gains and the muting factor after each call.
// The gains are also kept in the state, so every subframe attenuates the previous result.
Concealed Conceal(bool stationary, int32_t lost) {
  Decoder d;
  d.s->pitchGain = 12000;
  d.s->codeGain = 5000;
  Concealed c;
  for (int32_t n = 0; n < lost; ++n) {
    int16_t gains[2];
    G729ConcealGains11800(d.s, stationary ? 1 : 0, gains);
    EXPECT_EQ(gains[0], d.s->pitchGain);
    EXPECT_EQ(gains[1], d.s->codeGain);
    c.pitch.push_back(gains[0]);
    c.code.push_back(gains[1]);
    c.muting.push_back(d.s->mutingFactor);
    // The concealment rules depend on this count, and the gain call is not expected to advance it.
    ++d.s->lostSubframes;
  }
  return c;
}

TEST(G729BackwardDecoder, ConcealmentAfterStationaryBackwardSpeech) {
  const Concealed c = Conceal(true, 14);
  EXPECT_EQ(c.pitch[0], 16384);
  EXPECT_EQ(c.pitch[1], 16384);
  EXPECT_EQ(c.code[0], 5000);
  EXPECT_EQ(c.code[1], 5000);
  // The third subframe attenuates by the (still full) muting factor.
  EXPECT_EQ(c.pitch[2], (16384 * 32767) >> 15);
  for (size_t n = 0; n <= 10; ++n) EXPECT_EQ(c.muting[n], 32767) << n;
  // The factor first falls at the twelfth lost subframe, to 32603, and then to 32439.
  EXPECT_EQ(c.muting[11], (32767 * 32604) >> 15);
  EXPECT_EQ(c.muting[12], (((32767 * 32604) >> 15) * 32604) >> 15);
  EXPECT_LT(c.pitch[13], c.pitch[12]);
}

TEST(G729BackwardDecoder, ConcealmentOtherwise) {
  const Concealed c = Conceal(false, 5);
  EXPECT_EQ(c.pitch[0], 15564);
  EXPECT_EQ(c.pitch[1], 15564);
  EXPECT_EQ(c.code[1], 5000);
  EXPECT_EQ(c.muting[1], 32767);
  // Without stationary backward speech the factor falls from the third lost subframe: 32111, then
  // 31468.
  EXPECT_EQ(c.muting[2], (32767 * 32112) >> 15);
  EXPECT_EQ(c.muting[3], (((32767 * 32112) >> 15) * 32112) >> 15);
  // The gain is scaled by the factor the previous call left, before this call lowers it again.
  EXPECT_EQ(c.pitch[3], (c.pitch[2] * c.muting[2]) >> 15);
}

TEST(G729BackwardDecoder, PostFilterFadesWithBackwardDominance) {
  Decoder d;
  EXPECT_EQ(d.s->postHarmonicFactor, 8192);
  EXPECT_EQ(d.s->postDenominatorFactor, 22938);
  EXPECT_EQ(d.s->postNumeratorFactor, 21300);
  // Nineteen steps of 410, 1147 and 1065 leave 8192 - 7790 = 402, 22938 - 21793 = 1145 and 21300 -
  // 20235 = 1065. The next step would take the first two below 0, where they are held.
  for (int i = 0; i < 19; ++i) G729AdaptPostFilterFactors(d.s, 1, 1);
  EXPECT_EQ(d.s->postHarmonicFactor, 402);
  EXPECT_EQ(d.s->postDenominatorFactor, 1145);
  EXPECT_EQ(d.s->postNumeratorFactor, 1065);
  G729AdaptPostFilterFactors(d.s, 1, 1);
  EXPECT_EQ(d.s->postHarmonicFactor, 0);
  EXPECT_EQ(d.s->postDenominatorFactor, 0);
  EXPECT_EQ(d.s->postNumeratorFactor, 0);
  // Backward frames that do not dominate, and forward frames, fade it back.
  G729AdaptPostFilterFactors(d.s, 1, 0);
  EXPECT_EQ(d.s->postHarmonicFactor, 410);
  EXPECT_EQ(d.s->postDenominatorFactor, 1147);
  EXPECT_EQ(d.s->postNumeratorFactor, 1065);
  // Thirty steps are more than the climb needs, so this also checks that the factors stop at their
  // starting values.
  for (int i = 0; i < 30; ++i) G729AdaptPostFilterFactors(d.s, 0, 1);
  EXPECT_EQ(d.s->postHarmonicFactor, 8192);
  EXPECT_EQ(d.s->postDenominatorFactor, 22938);
  EXPECT_EQ(d.s->postNumeratorFactor, 21300);
}

TEST(G729BackwardDecoder, AnalysisMatchesTheEncodersOnTheSameHistory) {
  // Encoder and decoder derive the same filter from the same synthesis.
  Decoder d;
  // Declared outside the frame loop because the analysis is recursive; both sides must start from
  // the same cleared memory and carry it from frame to frame.
  BackwardLpcMemory memory{};
  int16_t stable[31] = {4096}, reflection[2] = {}, unsaturated[31] = {4096};
  for (int32_t frame = 0; frame < 6; ++frame) {
    for (int32_t i = 0; i < 145; ++i) {
      // The frame number changes both phase and amplitude, so a result left over from the previous
      // frame would not match.
      d.s->synthHistory[i] = static_cast<int16_t>(((i * 37 + frame * 11) % 61 - 30) * (20 + frame) + (i % 7) * 13);
    }
    int16_t fromDecoder[31];
    int16_t fromEncoder[31];
    G729DecoderBackwardAnalysis(d.s, fromDecoder);
    G729BackwardFilter(d.s->synthHistory, &memory, stable, reflection, unsaturated, fromEncoder);
    EXPECT_EQ(std::vector<int16_t>(fromDecoder, fromDecoder + 31), std::vector<int16_t>(fromEncoder, fromEncoder + 31));
  }
  // Equal filters could hide a difference in the carried autocorrelations, which would only appear
  // in later frames.
  EXPECT_EQ(std::memcmp(&memory, &d.s->backwardAutocorrelationMemory, sizeof(memory)), 0);
}

}  // namespace
}  // namespace qorhs::speech
