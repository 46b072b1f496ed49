// G.729 decoder: state set-up, frame dispatch and the Annex A and 8 kbit/s
// main-body frame decoders (speech, concealment of lost frames, comfort
// noise), each ending with its post-filter and the output high-pass filter.
#include "speech/g729_decoder.h"
#include "speech/g729_backward.h"
#include "speech/g729e_decoder.h"

#include <cstddef>
#include <cstring>

#include "speech/dispersion.h"
#include "speech/energy.h"
#include "speech/fixed_search_6400.h"
#include "speech/g729_cng.h"
#include "speech/g729_speech_deps.h"
#include "speech/gain.h"
#include "speech/lsf_convert.h"
#include "speech/lsf_decode.h"
#include "speech/pitch_gain.h"
#include "speech/scaled.h"
#include "speech/vector.h"

namespace qorhs::speech {

namespace {

constexpr int16_t kInitialLsp[10] = {30000, 26000, 21000, 15000, 8000, 0, -8000, -15000, -21000, -26000};
constexpr int16_t kInitialLsf[10] = {2339, 4679, 7018, 9358, 11698, 14037, 16377, 18717, 21056, 23396};
constexpr int16_t kInitialSidLsp[10] = {31441, 27566, 21458, 13612, 4663, -4663, -13612, -21458, -27566, -31441};
// Output high-pass filter (100 Hz), Q13: a0, a1, a2, b0, b1, b2.
constexpr int16_t kOutputHighPass[6] = {8192, 15836, -7667, 7699, -15398, 7699};


size_t Align16(size_t bytes) { return (bytes + 15) & ~size_t{15}; }

// Where the four sub-records sit after the fixed part of the state: each
// starts on 16 bytes and is as large as its own size query reports.
struct DecoderLayout {
  size_t highPass, synthesisMemory, postSynthesisMemory, dispersion, total;
};

DecoderLayout LayOutDecoder() {
  int32_t highPassBytes = 0, memoryBytes = 0, dispersionBytes = 0;
  HighPassFilterStateSize(&highPassBytes);
  G729FilterMemorySize(&memoryBytes);
  DispersionStateSize(&dispersionBytes);
  DecoderLayout l{};
  l.highPass = Align16(sizeof(G729DecoderState));
  l.synthesisMemory = Align16(l.highPass + static_cast<size_t>(highPassBytes));
  l.postSynthesisMemory = Align16(l.synthesisMemory + static_cast<size_t>(memoryBytes));
  l.dispersion = Align16(l.postSynthesisMemory + static_cast<size_t>(memoryBytes));
  // 128 bytes of room for the alignment of the four.
  l.total = l.dispersion + static_cast<size_t>(dispersionBytes) + 128;
  return l;
}

int16_t Clamp16(int32_t v, int32_t lo, int32_t hi) { return static_cast<int16_t>(v < lo ? lo : (v > hi ? hi : v)); }

}  // namespace

void* G729ScratchTake(uint8_t** cursor, uint8_t* end, int32_t bytes, int32_t align) {
  const uintptr_t p = (reinterpret_cast<uintptr_t>(*cursor) + static_cast<uintptr_t>(align) - 1) &
                      ~(static_cast<uintptr_t>(align) - 1);
  if (p + static_cast<uintptr_t>(bytes) > reinterpret_cast<uintptr_t>(end)) return nullptr;
  *cursor = reinterpret_cast<uint8_t*>(p + static_cast<uintptr_t>(bytes));
  return reinterpret_cast<void*>(p);
}

int32_t G729FilterMemorySize(int32_t* bytes) {
  *bytes = static_cast<int32_t>(sizeof(G729FilterMemory));
  return 0;
}

void G729FilterMemoryInit(G729FilterMemory* record) {
  record->length = 30;
  const uintptr_t base = reinterpret_cast<uintptr_t>(record->storage);
  record->buffer = reinterpret_cast<int16_t*>((base + 31) & ~uintptr_t{31});
  std::memset(record->buffer, 0, 30 * sizeof(int16_t));
}

int32_t G729DecoderSize() { return static_cast<int32_t>(LayOutDecoder().total); }

int32_t G729DecoderSizeForMode(int32_t codecMode, int32_t* bytes) {
  if (codecMode < 0 || codecMode > 4) return G729StatusBadMode;
  *bytes = G729DecoderSize();
  return 0;
}

int32_t G729ScratchSize(int32_t* bytes) {
  if (bytes == nullptr) return G729StatusNull;
  *bytes = G729ScratchBytes;
  return 0;
}

int32_t G729AttachDecoderScratch(G729DecoderState* state, uint8_t* scratch) {
  if (state == nullptr || scratch == nullptr) return G729StatusNull;
  state->scratchStart = scratch;
  state->scratchCursor = scratch;
  state->scratchEnd = scratch + G729ScratchBytes;
  return 0;
}

int32_t G729DecoderInit(G729DecoderState* state, int32_t codecMode) {
  if (state == nullptr) return G729StatusNull;
  if (codecMode < 0 || codecMode > 4) return G729StatusBadMode;
  uint8_t* const scratch = state->scratchStart;
  const DecoderLayout layout = LayOutDecoder();
  std::memset(static_cast<void*>(state), 0, sizeof(G729DecoderState));
  state->stateBytes = static_cast<int32_t>(layout.total);
  state->magic = G729DecoderMagic;
  state->codecMode = codecMode;
  uint8_t* const base = reinterpret_cast<uint8_t*>(state);
  state->highPass = reinterpret_cast<HighPassFilterState*>(base + layout.highPass);
  state->synthesisMemory = reinterpret_cast<G729FilterMemory*>(base + layout.synthesisMemory);
  state->postSynthesisMemory = reinterpret_cast<G729FilterMemory*>(base + layout.postSynthesisMemory);
  state->dispersion = base + layout.dispersion;
  DispersionInit(static_cast<DispersionState*>(state->dispersion));
  for (int16_t& g : state->gainPredictorMemory) g = -14336;
  HighPassFilterInit(kOutputHighPass, state->highPass);
  G729FilterMemoryInit(state->synthesisMemory);
  G729FilterMemoryInit(state->postSynthesisMemory);
  if (codecMode >= 2) BackwardLpcStateReset(&state->backwardAutocorrelationMemory);
  for (int32_t k = 0; k < 4; ++k) std::memcpy(state->lsfPredictorMemory + 10 * k, kInitialLsf, sizeof(kInitialLsf));
  std::memcpy(state->previousLsp, kInitialLsp, sizeof(kInitialLsp));
  std::memcpy(state->lastGoodLsf, kInitialLsf, sizeof(kInitialLsf));
  state->erasureBackwardFilter[0] = 4096;
  state->lastUnsaturatedBackwardFilter[0] = 4096;
  state->lastStableBackwardFilter[0] = 4096;
  state->previousFilter[0] = 4096;
  state->noiseSeed = 11111;
  state->voicing = 60;
  state->postGain = codecMode == 1 ? 4096 : 16384;
  state->sharpening = 3277;
  state->sidGain = codecMode >= 2 ? 2 : 0;
  state->erasureSeed = 21845;
  state->previousFrameType = 3;
  if (codecMode >= 1) {
    std::memcpy(state->sidLsp, kInitialSidLsp, sizeof(kInitialSidLsp));
    state->excitationEnergyShift = 1;
  }
  state->lastPitchLag = 60;
  if (codecMode >= 2) {
    state->switchFilterWeight = 4506;
    state->mutingFactor = 32767;
    state->trackedPitchLag = 30;
    state->postDenominatorFactor = 22938;
    state->postNumeratorFactor = 21300;
    state->postHarmonicFactor = 8192;
  }
  if (scratch != nullptr) G729AttachDecoderScratch(state, scratch);
  return 0;
}

int32_t G729DecodeFrame(G729DecoderState* state, const uint8_t* bitstream, int32_t frameType, int16_t* out) {
  if (state == nullptr) return -1;
  int32_t status;
  // The multi-rate decoder stays on its own road until an 8 kbit/s frame
  // sets codecMode 0; from then on 8 kbit/s frames and the frames without
  // speech that follow them take the main-body road.
  if (state->codecMode == 1) {
    status = G729ADecodeFrame(state, bitstream, frameType, out);
  } else if (state->codecMode != 0 || frameType == G729Frame6400 || frameType == G729Frame11800) {
    status = G729DecodeFrameFull(state, bitstream, frameType, out);
  } else {
    status = G729DecodeFrameBasic(state, bitstream, frameType, out);
  }
  return status != 0 ? -1 : 0;
}

int32_t G729SynthesisSubframeOptUpdate(const int16_t* a, const int16_t* in, int16_t* out, int32_t n,
                                       G729FilterMemory* memory, int32_t offset, int32_t update) {
  int16_t* const buffer = memory->buffer;
  if (offset != 0) {
    if (SynthesisFilter(a, in, out, n, 12, buffer + offset) == StatusOverflow) return StatusOverflow;
  } else {
    SynthesisFilterAnyOrder(a, 30, in, out, n, buffer);
  }
  if (update == 1) CopyVector16(out + n - 30, buffer, 30);
  return 0;
}

int32_t G729SynthesisSubframe(const int16_t* a, const int16_t* in, int16_t* out, int32_t n, G729FilterMemory* memory,
                              int32_t offset) {
  return G729SynthesisSubframeOptUpdate(a, in, out, n, memory, offset, 1);
}

int32_t G729SynthesisSubframeUpdate(const int16_t* a, const int16_t* in, int16_t* out, int32_t n,
                                    G729FilterMemory* memory, int32_t offset) {
  int16_t* const buffer = memory->buffer;
  if (offset != 0) {
    SynthesisFilter(a, in, out, n, 12, buffer + offset);
  } else {
    SynthesisFilterAnyOrder(a, 30, in, out, n, buffer);
  }
  CopyVector16(out + n - 30, buffer, 30);
  return 0;
}

namespace {

// The two frame decoders built here share every step but a few; the road
// names the one that runs.
enum class Road { AnnexA, Basic, Full };

// Synthesis of one subframe. On saturation the whole excitation history is
// divided by 4 and the subframe filtered again. The Annex A road keeps its
// 10-sample memory at the start of the buffer; the main-body and multi-rate
// roads keep the last 30 outputs, whose last 10 their order-10 filter reads
// and all of which an order-30 frame of the multi-rate codec reads.
void SynthesizeSubframe(G729DecoderState* s, Road road, const int16_t* a, int16_t* exc, int16_t* synth) {
  if (road != Road::AnnexA) {
    if (G729SynthesisSubframe(a, exc, synth, 40, s->synthesisMemory, 20) == StatusOverflow) {
      ShiftRightVectorInPlace16(2, s->excitationHistory, 234);
      G729SynthesisSubframeUpdate(a, exc, synth, 40, s->synthesisMemory, 20);
    }
    return;
  }
  int16_t* const mem = s->synthesisMemory->buffer;
  if (SynthesisFilter(a, exc, synth, 40, 12, mem) == StatusOverflow) {
    ShiftRightVectorInPlace16(2, s->excitationHistory, 234);
    SynthesisFilter(a, exc, synth, 40, 12, mem);
  }
  CopyVector16(synth + 30, mem, 10);
}

// Fixed-codebook vector of an 8 kbit/s subframe.
void BuildPulses8000(int32_t positions, int32_t signs, int16_t* code) {
  ZeroVector16(code, 40);
  for (int32_t k = 0; k < 4; ++k) {
    int32_t pos;
    if (k < 3) {
      pos = 5 * ((positions >> (3 * k)) & 7) + k;
    } else {
      pos = 5 * ((positions >> 10) & 7) + 3 + ((positions >> 9) & 1);
    }
    code[pos] = ((signs >> k) & 1) != 0 ? 8191 : -8192;
  }
}

// Comfort noise of a frame of effective type 0 or 1: the excitation, the two
// subframe filters into aq and the synthesis. typeFive: the frame was given
// as type 5 (its gain is taken at once).
void ComfortNoiseFrame(G729DecoderState* s, Road road, int32_t effective, bool typeFive, int16_t* aq, int16_t* exc,
                       int16_t* synth, uint8_t** cursor) {
  const int16_t* const params = s->params;
  int32_t sid;
  if (effective == 1) {
    sid = G729NoiseEnergyTable[params[5] & 31];
    const int16_t indices[3] = {params[2], params[3], params[4]};
    int16_t* const lsf = static_cast<int16_t*>(G729ScratchTake(cursor, s->scratchEnd, 10 * 2, 16));
    DecodeSidLsf(indices, s->lsfPredictorMemory, lsf);
    LsfToLsp(lsf, s->sidLsp);
  } else if (s->previousFrameType > 1) {
    int16_t qE = 0;
    int32_t index = 0;
    G729ComputeSidGain(&s->excitationEnergy, &s->excitationEnergyShift, 0, &qE, &index);
    sid = G729NoiseEnergyTable[index];
  } else {
    sid = s->sidGain;
  }
  int32_t gain;
  if (s->previousFrameType > 1 || typeFive) {
    gain = sid;
  } else {
    gain = G729SmoothNoiseGain(s->noiseGain, sid);
  }
  if (gain == 0) {
    ZeroVector16(exc, 80);
  } else {
    G729ComfortNoiseSubframe(exc, static_cast<int16_t>(gain), &s->noiseSeed, &s->noiseTableIndex);
    G729ComfortNoiseSubframe(exc + 40, static_cast<int16_t>(gain), &s->noiseSeed, &s->noiseTableIndex);
  }
  AverageVectors16(s->previousLsp, s->sidLsp, s->previousLsp, 10);
  LspToLpc(s->previousLsp, aq);
  LspToLpc(s->sidLsp, aq + 11);
  CopyVector16(s->sidLsp, s->previousLsp, 10);
  s->noiseGain = static_cast<int16_t>(gain);
  s->sidGain = static_cast<int16_t>(sid);
  SynthesizeSubframe(s, road, aq, exc, synth);
  SynthesizeSubframe(s, road, aq + 11, exc + 40, synth + 40);
  s->sharpening = 3277;
}

// The two subframe filters of a speech frame (interpolated LSPs), from the
// received LSP indices or, for a lost frame, from the last good LSFs.
void SpeechFilters(G729DecoderState* s, int32_t bad, int16_t* aq, int16_t* lsp, int16_t* lspMid) {
  if (bad == 0) {
    const int32_t w1 = s->params[2];
    const int32_t w2 = s->params[3];
    const int16_t indices[4] = {static_cast<int16_t>((w1 >> 7) & 1), static_cast<int16_t>(w1 & 127),
                                static_cast<int16_t>((w2 >> 5) & 31), static_cast<int16_t>(w2 & 31)};
    s->lastPredictorSwitch = indices[0];
    DecodeLsf(indices, s->lsfPredictorMemory, s->lastGoodLsf);
  } else {
    UpdateLsfPredictorHistory(s->lastPredictorSwitch, s->lsfPredictorMemory, s->lastGoodLsf);
  }
  LsfToLsp(s->lastGoodLsf, lsp);
  AverageVectors16(lsp, s->previousLsp, lspMid, 10);
  LspToLpc(lspMid, aq);
  LspToLpc(lsp, aq + 11);
  CopyVector16(lsp, s->previousLsp, 10);
}

// One 8 kbit/s speech subframe: lag, adaptive and fixed vectors, gains and
// the excitation. Returns the integer lag. voicing: the main-body road's
// voicing at the start of the frame (a lost subframe then keeps only the
// pitch part of a voiced signal, only the code part of an unvoiced one).
int32_t SpeechSubframe(G729DecoderState* s, Road road, int32_t sub, int32_t bad, int32_t voicing, G729LagPair* t,
                       int16_t* code, int16_t* exc) {
  const int16_t* const params = s->params;
  const int32_t i = 40 * sub;
  // 6.4 kbit/s fields: delay, positions, signs, gain per subframe, no parity.
  const bool low = s->codecMode == 2;
  const int32_t index = low ? params[sub == 0 ? 4 : 8] : (sub == 0 ? params[4] : params[9]);
  const int32_t badLag = sub == 0 && !low ? bad + params[5] : bad;
  G729DecodePitchLag(s->codecMode, index, badLag, i, t, &s->lastPitchLag, &s->lastPitchFraction);
  const int16_t lagPair[2] = {t->lag, t->fraction};
  InterpolatePitchExcitation(lagPair, s->excitationHistory + i);
  int32_t positions, signs;
  if (low) {
    if (bad != 0) {
      positions = G729RandomDraw(&s->erasureSeed);
      signs = G729RandomDraw(&s->erasureSeed);
    } else {
      positions = params[sub == 0 ? 5 : 9];
      signs = params[sub == 0 ? 6 : 10];
    }
    BuildCodeword6400(positions, signs, code);
  } else {
    if (bad != 0) {
      positions = G729RandomDraw(&s->erasureSeed) & 0x1FFF;
      signs = G729RandomDraw(&s->erasureSeed) & 0xF;
    } else {
      positions = params[sub == 0 ? 6 : 10];
      signs = params[sub == 0 ? 7 : 11];
    }
    BuildPulses8000(positions, signs, code);
  }
  s->sharpening = static_cast<int16_t>(s->sharpening << 1);
  if (t->lag < 40) PitchSharpening(s->sharpening, t->lag, code + t->lag, 40 - t->lag);
  int32_t energy = 0;
  DotProductScaled(code, code, 40, &energy, 0);
  int16_t gains[2] = {s->pitchGain, s->codeGain};
  if (bad != 0) {
    DecodeGains(energy, s->gainPredictorMemory, nullptr, gains);
  } else if (low) {
    const int32_t word = params[sub == 0 ? 7 : 11];
    const uint16_t indices[2] = {static_cast<uint16_t>((word >> 3) & 7), static_cast<uint16_t>(word & 7)};
    DecodeGains6400(energy, 1, s->gainPredictorMemory, indices, gains);
  } else {
    const int32_t word = params[sub == 0 ? 8 : 12];
    const uint16_t indices[2] = {static_cast<uint16_t>((word >> 4) & 7), static_cast<uint16_t>(word & 15)};
    DecodeGains(energy, s->gainPredictorMemory, indices, gains);
  }
  s->pitchGain = gains[0];
  s->codeGain = gains[1];
  s->sharpening = Clamp16(gains[0], 3277, 13017);
  if (road != Road::AnnexA && bad != 0) {
    s->lostSubframes = static_cast<int16_t>(s->lostSubframes + 1);
    gains[voicing == 0 ? 0 : 1] = 0;
  }
  WeightedSumRoundSat16(exc + i, gains[0], code, gains[1], exc + i, 40, 14);
  return t->lag;
}

// 6.4 kbit/s synthesis: the undispersed excitation is filtered only to
// detect saturation (the history is then divided by 4, the memory stays);
// the phase-dispersed excitation is synthesised, and the history keeps the
// undispersed one.
void DispersedSynthesis(G729DecoderState* s, const int16_t* a, int16_t* exc, int16_t* code, int16_t* synth,
                        uint8_t** cursor) {
  int16_t* const dispersed = static_cast<int16_t*>(G729ScratchTake(cursor, s->scratchEnd, 40 * 2, 32));
  if (G729SynthesisSubframeOptUpdate(a, exc, synth, 40, s->synthesisMemory, 20, 0) == StatusOverflow) {
    ShiftRightVectorInPlace16(2, s->excitationHistory, 234);
  }
  PhaseDispersion(exc, dispersed, s->codeGain, s->pitchGain, code, static_cast<DispersionState*>(s->dispersion));
  G729SynthesisSubframe(a, dispersed, synth, 40, s->synthesisMemory, 20);
}

// Excitation energy of a good frame, kept for the comfort noise.
void RecordExcitationEnergy(G729DecoderState* s, const int16_t* exc) {
  int32_t e = 0;
  DotProductScaled(exc, exc, 80, &e, -1);
  int32_t n;
  if (e == 0) {
    n = 0;
  } else if (e == -1) {
    n = 31;
  } else {
    n = NormShift32(e);
  }
  const int64_t shifted = static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(e) << n)) + 32768;
  s->excitationEnergy = static_cast<int16_t>(shifted > INT32_MAX ? 32767 : (shifted >> 16));
  s->excitationEnergyShift = static_cast<int16_t>(16 - n);
}

int32_t DecodeFrameOnRoad(G729DecoderState* s, Road road, const uint8_t* bitstream, int32_t frameType,
                          int16_t* out) {
  if (bitstream == nullptr || out == nullptr) return G729StatusNull;
  if (s->stateBytes <= 0) return G729StatusNotReady;
  if (s->magic != G729DecoderMagic) return G729StatusBadMode;
  // The multi-rate road runs on a main-body or multi-rate state only.
  if (road == Road::Full && (s->codecMode < 0 || s->codecMode == 1 || s->codecMode > 4)) return G729StatusBadMode;
  if (s->scratchStart == nullptr) return G729StatusNotReady;
  // The main-body and multi-rate roads share the main body's layout.
  const bool basic = road != Road::AnnexA;
  int16_t* const params = s->params;
  // The main-body road reads neither 6.4 nor 11.8 kbit/s frames (nor type 5).
  const bool readable =
      road == Road::AnnexA || road == Road::Full || (frameType != G729Frame11800 && frameType != G729Frame6400);
  if (readable && G729ReadFrameParams(bitstream, frameType, basic ? 0 : 1, params) != 0 && basic) {
    if (frameType == G729Frame8000) s->codecMode = 0;
    if (frameType == G729Frame6400) s->codecMode = 2;
    if (frameType == G729Frame11800) s->codecMode = 3;
  }
  const int32_t bad = params[0];
  int32_t effective = params[1];
  if (bad != 0) {
    effective = s->previousFrameType;
    if (effective == 1) effective = 0;
  } else if (basic) {
    s->mutingFactor = 32767;
    s->lostSubframes = 0;
  }
  if (road == Road::Full && effective == G729Frame11800) return G729DecodeSpeech11800(s, bad, out);

  uint8_t* cursor = s->scratchStart;
  uint8_t* const end = s->scratchEnd;
  int16_t* const aq = static_cast<int16_t*>(G729ScratchTake(&cursor, end, 22 * 2, 32));
  int16_t* const code = static_cast<int16_t*>(G729ScratchTake(&cursor, end, 40 * 2, 32));
  int16_t* const lsp = static_cast<int16_t*>(G729ScratchTake(&cursor, end, 10 * 2, 16));
  int16_t* const lspMid = static_cast<int16_t*>(G729ScratchTake(&cursor, end, 10 * 2, 16));

  // Synthesis history. Annex A: 10 past samples, then the frame. Main body
  // and multi-rate: 65 past samples, then the frame; the whole past moves,
  // since the backward analysis of a later 11.8 kbit/s frame reads all of it
  // (the post-filters read 10 or 30 past samples).
  int16_t* synth;
  if (basic) {
    MoveVector16(s->synthHistory + 80, s->synthHistory, 65);
    synth = s->synthHistory + G729BasicFrameOffset;
  } else {
    MoveVector16(s->synthHistory + 80, s->synthHistory, 10);
    synth = s->synthHistory + 10;
  }
  int16_t* const exc = s->excitationHistory + 154;
  int32_t lags[2] = {s->lastPitchLag, s->lastPitchLag};
  const int32_t voicing = s->voicing;

  if (effective <= 1) {
    ComfortNoiseFrame(s, road, effective, !basic && bad == 0 && frameType == 5, aq, exc, synth, &cursor);
    if (road == Road::Basic) lags[0] = lags[1] = 0;
  } else {
    s->noiseSeed = 11111;
    s->noiseTableIndex = 0;
    SpeechFilters(s, bad, aq, lsp, lspMid);
    if (basic) s->switchFilterWeight = 4506;
    G729LagPair t{static_cast<int16_t>(s->lastPitchLag), 0};
    for (int32_t sub = 0; sub < 2; ++sub) {
      lags[sub] = SpeechSubframe(s, road, sub, bad, voicing, &t, code, exc);
      if (road == Road::Full) {
        // The pitch tracker follows every rate; outside 11.8 kbit/s it works
        // on copies, so the lag memory stays as decoded.
        int16_t lag = s->lastPitchLag;
        int16_t fraction = s->lastPitchFraction;
        G729TrackPitchLag(&lag, &fraction, &s->trackedPitchLag, &s->pitchStability, &s->stablePitchLag,
                          &s->stablePitchFraction);
      }
      if (s->codecMode == 2) {
        DispersedSynthesis(s, aq + 11 * sub, exc + 40 * sub, code, synth + 40 * sub, &cursor);
      } else {
        SynthesizeSubframe(s, road, aq + 11 * sub, exc + 40 * sub, synth + 40 * sub);
        // The phase dispersion of a later 6.4 kbit/s frame looks at the
        // decoded gains of every rate.
        if (road == Road::Full) {
          DispersionUpdateHistory(s->pitchGain, s->codeGain, static_cast<DispersionState*>(s->dispersion));
        }
      }
    }
    // The main-body post-filter takes the first subframe's lag for both.
    if (basic) lags[1] = lags[0];
  }

  if (bad == 0) RecordExcitationEnergy(s, exc);
  if (road == Road::Full) G729EndFrameOtherRate(s, synth, bad, static_cast<int16_t>(voicing), aq + 11);
  s->previousFrameType = static_cast<int16_t>(effective);
  MoveVector16(s->excitationHistory + 80, s->excitationHistory, 154);

  s->scratchCursor = cursor;  // the post-filter takes its temporaries after ours
  if (road == Road::Full && s->codecMode == 0 && effective > 2) {
    // 8 kbit/s speech on the multi-rate road: fixed weighting, the factors
    // left as they are for the next 11.8 kbit/s frame.
    s->voicing = 0;
    for (int32_t sub = 0; sub < 2; ++sub) {
      int16_t v = 0;
      G729PostFilterSubframeFixed(lags[sub], 40 * sub, aq + 11 * sub, out + 40 * sub, &v, s);
      if (v != 0) s->voicing = v;
    }
  } else if (basic) {
    s->voicing = 0;
    s->postDenominatorFactor = 22938;
    s->postNumeratorFactor = 18022;
    s->postHarmonicFactor = 16384;
    for (int32_t sub = 0; sub < 2; ++sub) {
      int16_t v = 0;
      if (road == Road::Full) {
        G729PostFilterSubframeAnyOrder(lags[sub], 40 * sub, aq + 11 * sub, out + 40 * sub, &v, 20, 10, effective, s);
      } else {
        G729PostFilterSubframe(lags[sub], 40 * sub, aq + 11 * sub, out + 40 * sub, &v, effective, s);
      }
      if (v != 0) s->voicing = v;
    }
  } else {
    G729APostFilterSubframe(lags[0], 0, aq, out, effective, s);
    G729APostFilterSubframe(lags[1], 40, aq + 11, out + 40, effective, s);
  }
  HighPassFilterIir2(out, 80, 13, s->highPass);
  s->scratchCursor = s->scratchStart;
  return 0;
}

}  // namespace

int32_t G729ADecodeFrame(G729DecoderState* s, const uint8_t* bitstream, int32_t frameType, int16_t* out) {
  return DecodeFrameOnRoad(s, Road::AnnexA, bitstream, frameType, out);
}

int32_t G729DecodeFrameBasic(G729DecoderState* s, const uint8_t* bitstream, int32_t frameType, int16_t* out) {
  return DecodeFrameOnRoad(s, Road::Basic, bitstream, frameType, out);
}

int32_t G729DecodeFrameFull(G729DecoderState* s, const uint8_t* bitstream, int32_t frameType, int16_t* out) {
  return DecodeFrameOnRoad(s, Road::Full, bitstream, frameType, out);
}

}  // namespace qorhs::speech
