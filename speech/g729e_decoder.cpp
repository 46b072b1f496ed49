/*
 * Rebuilds 80 samples of speech from the words in params, or from what earlier frames left in the
 * state when the frame is lost. The LPC filters come first, order 10 from LSPs or order 30 in
 * backward mode, stored 31 coefficients apart in both cases. One loop then forms the excitation of
 * two 40-sample subframes from lag, pulses and gains and synthesises it; a second loop
 * post-filters the result. Excitation and synthesis are written into history buffers in the state,
 * so the moves of those buffers must keep their places around the loops.
 */
#include "speech/g729e_decoder.h"

#include <algorithm>

#include "speech/bandwidth_expansion.h"
#include "speech/dispersion.h"
#include "speech/filters.h"
#include "speech/fixed.h"
#include "speech/g729_backward.h"
#include "speech/g729_cng.h"
#include "speech/g729_decoder.h"
#include "speech/g729_frame.h"
#include "speech/gain.h"
#include "speech/lsf_convert.h"
#include "speech/lsf_decode.h"
#include "speech/lsp_roots.h"
#include "speech/pitch_gain.h"
#include "speech/pitch_interp.h"
#include "speech/postfilter_longterm.h"
#include "speech/postfilter_shortterm.h"
#include "speech/scaled.h"
#include "speech/vector.h"

namespace qorhs::speech {

namespace {

int16_t* TakeSamples(G729DecoderState* s, uint8_t** cursor, int32_t count) {
  return static_cast<int16_t*>(G729ScratchTake(cursor, s->scratchEnd, count * 2, 32));
}

void AddPulse(int16_t* code, int32_t pos, int32_t sign) {
  code[pos] = static_cast<int16_t>(std::clamp(code[pos] + sign, -32768, 32767));
}

// Two pulses of a 7-bit word on track t: the first written with the sign of
// bit 3, the second added with the same sign, negated when it lies later.
void TwoPulses(int32_t w, int32_t t, int16_t* code) {
  // With t = 1 the word 75 (binary 1001011) gives p1 = 5 * 3 + 1 = 16 with -4096 and p2 = 5 * 4 +
  // 1 = 21 with +4096, the sign flipping because 21 lies later.
  const int32_t p1 = 5 * (w & 7) + t;
  const int32_t s1 = (w & 8) != 0 ? -4096 : 4096;
  // Stored, not added: this relies on the track still being empty, which holds because
  // BuildPulses11800 clears code and gives each track to one word.
  code[p1] = static_cast<int16_t>(s1);
  const int32_t p2 = 5 * ((w >> 4) & 7) + t;
  AddPulse(code, p2, p2 > p1 ? -s1 : s1);
}

// Three pulses of a word on track t, each later pulse taking the sign of the
// one before it, negated when it lies later.
void ThreePulses(int32_t w, int32_t t, int16_t* code) {
  // For t = 0 the word 305 has positions 1, 3, 2 and a clear sign bit: +4096 at 5, then -4096 at
  // 15 because it lies later, then -4096 at 10, which keeps the sign before it.
  int32_t p = 5 * (w & 7) + t;
  int32_t sign = (w & 8) != 0 ? -4096 : 4096;
  AddPulse(code, p, sign);
  for (const int32_t shift : {4, 7}) {
    const int32_t q = 5 * ((w >> shift) & 7) + t;
    if (q > p) sign = -sign;
    AddPulse(code, q, sign);
    p = q;
  }
}

void BuildPulses11800(int32_t mode, const int16_t* words, int16_t* code) {
  ZeroVector16(code, 40);
  if (mode == 0) {
    for (int32_t k = 0; k < 5; ++k) TwoPulses(words[k], k, code);
    return;
  }
  // Three bits can hold 5 to 7, which are no tracks. With the cap the last position is 5 * 7 + 4 =
  // 39, while a track of 7 would reach 42, past the 40 samples.
  const int32_t t0 = std::min((words[0] >> 10) & 7, 4);
  ThreePulses(words[0], t0, code);
  ThreePulses(words[1], (t0 + 1) % 5, code);
  for (int32_t k = 2; k < 5; ++k) TwoPulses(words[k], (t0 + k) % 5, code);
}

// The two order-10 filters of a forward-mode frame from its LSP indices, or
// from the last good LSFs for a lost frame.
void ForwardFilters(G729DecoderState* s, int32_t bad, int16_t* aq, uint8_t** cursor) {
  int16_t* const lsp = TakeSamples(s, cursor, 10);
  int16_t* const mid = TakeSamples(s, cursor, 10);
  if (bad == 0) {
    const int32_t w1 = s->params[3];
    const int32_t w2 = s->params[4];
    const int16_t indices[4] = {static_cast<int16_t>((w1 >> 7) & 1), static_cast<int16_t>(w1 & 127),
                                static_cast<int16_t>((w2 >> 5) & 31), static_cast<int16_t>(w2 & 31)};
    // A lost frame carries no predictor switch, so the last received one is kept for the history
    // update in the other branch.
    s->lastPredictorSwitch = indices[0];
    DecodeLsf(indices, s->lsfPredictorMemory, s->lastGoodLsf);
  } else {
    UpdateLsfPredictorHistory(s->lastPredictorSwitch, s->lsfPredictorMemory, s->lastGoodLsf);
  }
  LsfToLsp(s->lastGoodLsf, lsp);
  // After a mode-0 frame the first subframe uses the midpoint of old and new LSPs; otherwise both
  // take the new filter. The encoder follows the same rule for its quantised LSPs, and the two
  // must agree.
  if (s->previousLpcMode == 0) {
    AverageVectors16(lsp, s->previousLsp, mid, 10);
    LspToLpc(mid, aq);
  } else {
    LspToLpc(lsp, aq);
  }
  LspToLpc(lsp, aq + 31);
  CopyVector16(lsp, s->previousLsp, 10);
  s->switchFilterWeight = 4506;
  ZeroVector16(s->previousFilter, 31);
  CopyVector16(aq + 31, s->previousFilter, 11);
}

// Synthesis of one subframe; order 10 repeats a saturated subframe after
// scaling the excitation history down by 4, order 30 keeps what it gives.
void Synthesize(G729DecoderState* s, const int16_t* a, int32_t order, int16_t* exc, int16_t* synth) {
  if (G729SynthesisSubframe(a, exc, synth, 40, s->synthesisMemory, 30 - order) == StatusOverflow) {
    // exc points into this history of 154 + 80 samples, so the shift also scales the excitation
    // that the second pass reads.
    ShiftRightVectorInPlace16(2, s->excitationHistory, 234);
    G729SynthesisSubframeUpdate(a, exc, synth, 40, s->synthesisMemory, 30 - order);
  }
}

// Excitation energy of a good frame, kept for the comfort noise.
void RecordExcitationEnergy(G729DecoderState* s, const int16_t* exc) {
  int32_t e = 0;
  DotProductScaled(exc, exc, 80, &e, -1);
  // Zero and -1 get their counts here instead of from NormShift32. With e = 65536 and n = 14 the
  // mantissa is 16384 and the shift 2, and 16384 * 2^2 is e again.
  const int32_t n = e == 0 ? 0 : (e == -1 ? 31 : NormShift32(e));
  const int64_t shifted = static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(e) << n)) + 32768;
  s->excitationEnergy = static_cast<int16_t>(shifted > INT32_MAX ? 32767 : (shifted >> 16));
  s->excitationEnergyShift = static_cast<int16_t>(16 - n);
}

}  // namespace

void G729PostFilterSubframeAnyOrder(int32_t t0, int32_t subframeStart, const int16_t* a, int16_t* out, int16_t* voicing,
                                    int32_t lh, int32_t m, int32_t frameType, G729DecoderState* s) {
  uint8_t* cursor = s->scratchCursor;
  // One block holds an at 0, ad at 32, pst at 80 and h at 128. The gap before pst leaves a place
  // for pst[-1], and h has 32 samples, which bounds lh.
  int16_t* const block = static_cast<int16_t*>(G729ScratchTake(&cursor, s->scratchEnd, 160 * 2, 32));
  int16_t* const an = block;
  int16_t* const ad = block + 32;
  int16_t* const pst = block + 80;
  int16_t* const h = block + 128;
  const int16_t* const syn = s->synthHistory + G729BasicFrameOffset + subframeStart;
  int16_t* const res2 = s->postResidual + kLongTermHistory;

  // an is also the input of the impulse response below, which runs over lh samples, so the places
  // above its m + 1 coefficients have to be zero.
  ZeroVector16(an, 32);
  BandwidthExpansion(a, s->postNumeratorFactor, an, m + 1, 15);
  BandwidthExpansion(a, s->postDenominatorFactor, ad, m + 1, 15);
  ResidualFilter(an, m, syn, res2, 40);
  *voicing = 0;
  if (frameType <= 1 || LongTermPostFilter(s->postHarmonicFactor, t0, res2, pst, voicing) != StatusOk) {
    CopyVector16(res2, pst, 40);
  }
  pst[-1] = s->tiltMemory;
  SynthesisFilterAnyOrder(ad, m, an, h, lh, s->zeroMemory);
  const int32_t k = FirstReflection(h, lh);
  ScaleByResponseSum(h, lh, pst, pst, 40);
  int16_t* const buffer = s->postSynthesisMemory->buffer;
  SynthesisFilterAnyOrderInPlace(ad, m, pst, 40, buffer + 30 - m);
  s->tiltMemory = pst[39];
  // The newest m output samples are stored right-aligned in 30 places, matching the read at buffer
  // + 30 - m.
  if (m == 30) {
    CopyVector16(pst + 10, buffer, 30);
  } else {
    CopyVector16(pst + 30, buffer + 20, 10);
  }
  TiltCompensation(k, pst - 1, out);
  AdaptiveGainControl(syn, out, &s->postGain);
  MoveVector16(s->postResidual + 40, s->postResidual, kLongTermHistory);
}

int32_t G729DecodeSpeech11800(G729DecoderState* s, int32_t bad, int16_t* out) {
  uint8_t* cursor = s->scratchStart;
  int16_t* const params = s->params;
  // The voicing decision of a lost frame's post-filter is not trusted.
  const int16_t voicing = s->previousBadFrame != 0 ? s->savedVoicing : s->voicing;

  int16_t* const a = TakeSamples(s, &cursor, 32);
  G729DecoderBackwardAnalysis(s, a);
  MoveVector16(s->synthHistory + 80, s->synthHistory, 65);
  const int32_t mode = bad != 0 ? s->previousLpcMode : (params[2] != 0 ? 1 : 0);
  // Set on the first lost frame after a good one, if the previous frame type was above 3; later
  // losses in the same run give 0.
  const int32_t store = bad != 0 && s->previousBadFrame == 0 && s->previousFrameType > 3 ? 1 : 0;
  G729BlendErasureFilter(s, a, mode, store);

  s->noiseSeed = 11111;
  s->noiseTableIndex = 0;
  int16_t* const aq = TakeSamples(s, &cursor, 62);
  ZeroVector16(aq, 62);
  int32_t order = 10;
  if (mode == 1) {
    G729BackwardFrameFilters(s, a, aq);
    order = 30;
  } else {
    ForwardFilters(s, bad, aq, &cursor);
  }

  // Delay 1, parity check, five codebook words, gain word, delay 2, five
  // words, gain word.
  const int16_t* const f = params + (mode == 0 ? 5 : 3);
  int16_t* const code = TakeSamples(s, &cursor, 40);
  int16_t* const exc = s->excitationHistory + 154;
  int16_t* const synth = s->synthHistory + G729BasicFrameOffset;
  G729LagPair t{s->lastPitchLag, 0};
  int32_t firstLag = s->lastPitchLag;
  for (int32_t sub = 0; sub < 2; ++sub) {
    const int32_t i = 40 * sub;
    const int16_t* const g = sub == 0 ? f + 2 : f + 9;
    const int32_t index = sub == 0 ? f[0] : f[8];
    // A nonzero parity word flags the first lag as bad even in a good frame; the second lag
    // depends on the frame flag alone.
    G729DecodePitchLag(3, index, sub == 0 ? bad + f[1] : bad, i, &t, &s->lastPitchLag, &s->lastPitchFraction);
    if (sub == 0) firstLag = t.lag;
    const int16_t pair[2] = {t.lag, t.fraction};
    InterpolatePitchExcitation(pair, s->excitationHistory + i);
    G729TrackPitchLag(&s->lastPitchLag, &s->lastPitchFraction, &s->trackedPitchLag, &s->pitchStability,
                      &s->stablePitchLag, &s->stablePitchFraction);

    int16_t words[5];
    // Random words can be used as they are, since BuildPulses11800 masks or caps the fields it
    // reads.
    for (int32_t k = 0; k < 5; ++k) words[k] = bad != 0 ? G729RandomDraw(&s->erasureSeed) : g[k];
    BuildPulses11800(mode, words, code);
    // Doubles Q14 to Q15; the upper clamp of 13017 used below gives 26034, which still fits 16
    // bits. The field is set afresh after the gains, so the doubling does not pile up.
    s->sharpening = static_cast<int16_t>(s->sharpening << 1);
    if (t.lag < 40) PitchSharpening(s->sharpening, t.lag, code + t.lag, 40 - t.lag);

    const int32_t stationary = G729CountBackwardSubframe(s, mode);
    int16_t gains[2] = {s->pitchGain, s->codeGain};
    if (bad != 0) {
      G729ConcealGains11800(s, stationary, gains);
    } else {
      int32_t energy = 0;
      DotProductScaled(code, code, 40, &energy, 0);
      const int32_t word = g[5];
      const uint16_t indices[2] = {static_cast<uint16_t>((word >> 4) & 7), static_cast<uint16_t>(word & 15)};
      DecodeGains(energy, s->gainPredictorMemory, indices, gains);
      s->pitchGain = gains[0];
      s->codeGain = gains[1];
    }
    s->sharpening = static_cast<int16_t>(std::clamp<int32_t>(gains[0], 3277, 13017));
    DispersionUpdateHistory(gains[0], gains[1], static_cast<DispersionState*>(s->dispersion));
    if (bad != 0) {
      s->lostSubframes = static_cast<int16_t>(s->lostSubframes + 1);
      // Sharpening and the dispersion history have already taken the concealed gains. Now one part
      // of the excitation is dropped: the pitch part when voicing is zero, otherwise the codebook
      // part.
      gains[voicing == 0 ? 0 : 1] = 0;
    }
    WeightedSumRoundSat16(exc + i, gains[0], code, gains[1], exc + i, 40, 14);
    Synthesize(s, aq + 31 * sub, order, exc + i, synth + i);
  }

  if (bad == 0) RecordExcitationEnergy(s, exc);
  s->previousFrameType = G729Frame11800;
  MoveVector16(s->excitationHistory + 80, s->excitationHistory, 154);
  const int32_t dominant = G729EndFrameLpcMode(s, synth, mode, bad, voicing);
  G729AdaptPostFilterFactors(s, params[2] != 0 ? 1 : 0, dominant);

  s->scratchCursor = cursor;  // the post-filter takes its temporaries after ours
  // Both post-filter passes below use the lag of the first subframe. A nonzero delay from either
  // becomes the voicing that a later frame reads at its start, the second pass winning.
  s->voicing = 0;
  for (int32_t sub = 0; sub < 2; ++sub) {
    int16_t v = 0;
    G729PostFilterSubframeAnyOrder(firstLag, 40 * sub, aq + 31 * sub, out + 40 * sub, &v, 32, order,
                                   G729Frame11800, s);
    if (v != 0) s->voicing = v;
  }
  HighPassFilterIir2(out, 80, 13, s->highPass);
  s->scratchCursor = s->scratchStart;
  return 0;
}

}  // namespace qorhs::speech
