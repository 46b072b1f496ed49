// G.729 encoder: state set-up, frame dispatch and the Annex A frame encoder
// (pre-processing, LPC analysis and quantisation, perceptual weighting,
// open- and closed-loop pitch, algebraic codebook, gain quantisation).
#include "speech/g729_encoder.h"

#include <cstring>

#include "speech/codebook_corr.h"
#include "speech/g729_backward.h"
#include "speech/g729_dtx.h"
#include "speech/g729_encoder_basic.h"
#include "speech/g729_encoder_full.h"
#include "speech/g729_vad.h"
#include "speech/fast_search.h"
#include "speech/g729_speech_deps.h"
#include "speech/simd.h"
#include "speech/gain.h"
#include "speech/lsf_convert.h"
#include "speech/lsp_quant.h"
#include "speech/lsp_roots.h"
#include "speech/pitch_gain.h"
#include "speech/scaled.h"
#include "speech/tables_g729.h"
#include "speech/vector.h"

namespace qorhs::speech {

namespace {

// Sets up the encoder state, picks an encoder for each frame and implements the Annex A one. The
// state is a single block: a fixed record followed by four sub-records whose offsets come from
// LayOutEncoder, used alike for the size query and for initialisation. G729AEncodeFrame analyses
// the new samples, optionally runs voice detection, then either hands the frame to the
// comfort-noise code or codes two 40-sample subframes. Both routes share the speech,
// weighted-speech and excitation histories, the filter memories and the excitation error history,
// and both end by shifting the histories. Initialisation and an attached scratch area are required
// before the first frame.
constexpr int16_t kInitialLsp[10] = {30000, 26000, 21000, 15000, 8000, 0, -8000, -15000, -21000, -26000};
// Evenly spaced, about 2340 apart; initialisation copies this row into all four rows of the LSF
// predictor memory.
constexpr int16_t kInitialLsf[10] = {2339, 4679, 7018, 9358, 11698, 14037, 16377, 18717, 21056, 23396};
// Input high-pass filter (140 Hz), Q12: a0, a1, a2, b0, b1, b2.
constexpr int16_t kInputHighPass[6] = {4096, 7807, -3733, 1899, -3798, 1899};
// Codebook row to transmitted codeword, first and second gain stage.
constexpr int16_t kGainCodewordStage1[8] = {5, 1, 4, 7, 3, 0, 6, 2};
// Both tables are permutations, of 0..7 and 0..15, so each codeword maps back to exactly one row.
constexpr int16_t kGainCodewordStage2[16] = {4, 6, 0, 2, 12, 14, 8, 10, 15, 11, 9, 13, 7, 3, 1, 5};
// Equal to 60000 times 16384, the value each error entry starts from.
constexpr int32_t kTamingThreshold = 983040000;

// Rounds up to a multiple of 16: 17 becomes 32, while 16 stays 16.
size_t Align16(size_t bytes) { return (bytes + 15) & ~size_t{15}; }

// Where the four sub-records sit after the fixed part of the state: each
// starts on 16 bytes and is as large as its own size query reports.
struct EncoderLayout {
  // The first four are byte offsets from the start of the state; vadBytes and total are sizes.
  size_t highPass, weightingMemory, synthesisMemory, vadState, vadBytes, total;
};

// The offsets are multiples of 16 relative to the state, so the addresses are aligned to 16 only
// if the state itself is. The filter memory size is used twice, for the weighting and the
// synthesis memory.
EncoderLayout LayOutEncoder() {
  int32_t highPassBytes = 0, memoryBytes = 0, vadBytes = 0;
  HighPassFilterStateSize(&highPassBytes);
  G729FilterMemorySize(&memoryBytes);
  G729VadStateSize(&vadBytes);
  EncoderLayout l{};
  l.highPass = Align16(sizeof(G729EncoderState));
  l.weightingMemory = Align16(l.highPass + static_cast<size_t>(highPassBytes));
  l.synthesisMemory = Align16(l.weightingMemory + static_cast<size_t>(memoryBytes));
  l.vadState = Align16(l.synthesisMemory + static_cast<size_t>(memoryBytes));
  l.vadBytes = static_cast<size_t>(vadBytes);
  // 128 bytes of room for the alignment of the four.
  l.total = l.vadState + l.vadBytes + 128;
  return l;
}

int16_t Clamp16(int32_t v, int32_t lo, int32_t hi) { return static_cast<int16_t>(v < lo ? lo : (v > hi ? hi : v)); }
// Keeps the low 16 bits and wraps instead of saturating: 32768 becomes -32768.
int16_t Low16(int32_t v) { return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(v))); }

template <typename T>
T* Take(uint8_t** cursor, uint8_t* end, int32_t count, int32_t align = 32) {
  return static_cast<T*>(G729ScratchTake(cursor, end, count * static_cast<int32_t>(sizeof(T)), align));
}

// End of a frame: the speech, weighted-speech and excitation histories move
// on by one frame.
void ShiftFrameHistories(G729EncoderState* s) {
  // Each move goes towards the start of its own buffer and may overlap, as with 160 samples moved
  // by 80. It must come after the last use of the frame, because the offsets of the current frame
  // then point at stale samples.
  MoveVector16(s->speechHistory + 80, s->speechHistory, 160);
  MoveVector16(s->weightedSpeechHistory + 80, s->weightedSpeechHistory, 143);
  MoveVector16(s->excitationHistory + 80, s->excitationHistory, 154);
}

// The detector's record of the last two decisions.
void RecordDecision(G729VadState* vad, int16_t decision) {
  // The older marker is saved first; swapping the two lines would leave both equal to the new
  // decision.
  vad->previousPreviousMarker = vad->previousMarker;
  vad->previousMarker = decision;
}

}  // namespace

int32_t G729EncoderSize() { return static_cast<int32_t>(LayOutEncoder().total); }

// The mode is only validated; the size is the same for all five. On a bad mode, bytes is left
// untouched.
int32_t G729EncoderSizeForMode(int32_t codecMode, int32_t* bytes) {
  if (codecMode < 0 || codecMode > 4) return G729StatusBadMode;
  *bytes = G729EncoderSize();
  return 0;
}

// The state just borrows the buffer, which must provide G729ScratchBytes bytes and outlive the
// state's use of it.
int32_t G729AttachScratch(G729EncoderState* state, uint8_t* scratch) {
  if (state == nullptr || scratch == nullptr) return G729StatusNull;
  state->scratchStart = scratch;
  state->scratchCursor = scratch;
  state->scratchEnd = scratch + G729ScratchBytes;
  return 0;
}

int32_t G729EncoderInit(G729EncoderState* state, int32_t codecMode, int32_t vadFlag) {
  if (state == nullptr) return G729StatusNull;
  if (codecMode < 0 || codecMode > 4) return G729StatusBadMode;
  // Saved before the clear so that initialising again keeps the attached buffer. The field is
  // therefore read on the first call too, and must already be null or valid.
  uint8_t* const scratch = state->scratchStart;
  const EncoderLayout layout = LayOutEncoder();
  std::memset(static_cast<void*>(state), 0, sizeof(G729EncoderState));
  state->stateBytes = static_cast<int32_t>(layout.total);
  state->vadEnabled = vadFlag;
  state->magic = G729EncoderMagic;
  state->codecMode = codecMode;
  uint8_t* const base = reinterpret_cast<uint8_t*>(state);
  // These pointers lead into the state's own block, so a byte copy of the state at another address
  // would still refer to the old one until it is initialised again.
  state->highPass = reinterpret_cast<HighPassFilterState*>(base + layout.highPass);
  state->weightingMemory = reinterpret_cast<G729FilterMemory*>(base + layout.weightingMemory);
  state->synthesisMemory = reinterpret_cast<G729FilterMemory*>(base + layout.synthesisMemory);
  state->vadState = base + layout.vadState;
  // The first memset covers only the fixed record, so the detector's area is cleared separately
  // before its reset.
  std::memset(state->vadState, 0, layout.vadBytes);
  G729VadReset(static_cast<G729VadState*>(state->vadState));
  for (int16_t& g : state->gainPredictorMemory) g = -14336;
  HighPassFilterInit(kInputHighPass, state->highPass);
  G729FilterMemoryInit(state->weightingMemory);
  G729FilterMemoryInit(state->synthesisMemory);
  state->sharpening = 3277;
  // The other ten coefficients are zero from the clear, so a failure of the very first recursion
  // falls back to a filter that passes the signal unchanged.
  state->lastStableLpc[0] = 4096;
  std::memcpy(state->previousLsp, kInitialLsp, sizeof(kInitialLsp));
  std::memcpy(state->previousQuantizedLsp, kInitialLsp, sizeof(kInitialLsp));
  for (int32_t k = 0; k < 4; ++k) std::memcpy(state->lsfPredictorMemory + 10 * k, kInitialLsf, sizeof(kInitialLsf));
  for (int32_t& e : state->excitationErrors) e = 16384;
  state->noiseSeed = 11111;
  state->noiseTableIndex = 0;
  // Has to follow the memset, which also clears the fields this reset does not touch.
  G729CngEncoderReset(state);
  state->synthFrame = state->synthHistory + 65;
  if (codecMode != 1) {
    state->smoothWeighting = 1;
    for (int32_t i = 0; i < 5; ++i) {
      state->openLoopLagHistory[i] = 20;
      state->pitchGainHistory[i] = 11469;
    }
    G729LpcModeReset(state);
  }
  if (scratch != nullptr) G729AttachScratch(state, scratch);
  return 0;
}

// Any flag other than 0 or 1 is refused with G729StatusNull and leaves the setting as it was. The
// change applies from the next frame.
int32_t G729EncoderSetVad(G729EncoderState* state, int32_t vadFlag) {
  if (state == nullptr || (vadFlag != 0 && vadFlag != 1)) return G729StatusNull;
  state->vadEnabled = vadFlag;
  return 0;
}

int32_t G729EncodeFrame(G729EncoderState* state, const int16_t* in, uint8_t* out, int32_t rateMode, int32_t* frameType) {
  if (state == nullptr || frameType == nullptr) return -1;
  // With codecMode 4 the active rate follows the caller's argument frame by frame; otherwise it is
  // the mode chosen at initialisation.
  state->activeRateMode = state->codecMode == 4 ? rateMode : state->codecMode;
  if (rateMode == 1) return G729AEncodeFrame(state, in, out, frameType) != 0 ? -1 : 0;
  // The basic encoder is chosen for mode 0 without detection; mode 0 with detection goes to the
  // full encoder below.
  if (state->activeRateMode == 0 && state->vadEnabled != 1) {
    return G729EncodeFrameBasic(state, in, out, frameType) != 0 ? -1 : 0;
  }
  if (state->activeRateMode == 2 || state->activeRateMode == 0 || state->activeRateMode == 3) {
    return G729EncodeFrameFull(state, in, out, state->activeRateMode, frameType) != 0 ? -1 : 0;
  }
  return -1;
}

// Checks the zones covering lag - 50 to lag + 8, clamped to 0..152: lag 40 looks at 0..48 and lag
// 143 at 93..151. A result of 1 makes the caller limit the pitch gain.
int32_t G729TestExcitationError(int32_t lag, const int32_t* errors) {
  int32_t low = lag - 50;
  if (low < 0) low = 0;
  int32_t high = lag + 8;
  if (high > 152) high = 152;
  for (int32_t z = kG729TamingZone[high]; z >= kG729TamingZone[low]; --z) {
    if (errors[z] > kTamingThreshold) return 1;
  }
  return 0;
}

namespace {
// Computes x * gp / 16384 + 16384 in two halves, so a gain of 16384 counts as 1.0. With x and gp
// both 16384, lo is 8192, the product term is 16384 and the result 32768. The clamp stops a
// growing error from wrapping negative and slipping under the threshold.
int32_t TamingStep(int32_t x, int32_t gp) {
  const int64_t hi = x >> 16;
  const int64_t lo = (x >> 1) & 0x7FFF;
  int64_t v = 4 * (hi * gp + ((lo * gp) >> 15)) + 16384;
  if (v > INT32_MAX) v = INT32_MAX;
  if (v < INT32_MIN) v = INT32_MIN;
  return static_cast<int32_t>(v);
}
}  // namespace

void G729UpdateExcitationError(int32_t pitchGain, int32_t lag, int32_t* errors) {
  int32_t worst = -1;
  const int32_t n = lag - 40;
  if (n < 0) {
    // A lag under 40 reaches into the subframe being built, so the gain acts twice. From 16384 at
    // unit gain, e1 is 32768 and e2 is 49152.
    const int32_t e1 = TamingStep(errors[0], pitchGain);
    if (e1 > worst) worst = e1;
    const int32_t e2 = TamingStep(e1, pitchGain);
    if (e2 > worst) worst = e2;
  } else {
    // Otherwise the subframe repeats samples that lie between lag - 40 and lag - 1 back, and the
    // worst zone among them counts.
    const int32_t z1 = kG729TamingZone[n];
    const int32_t z2 = kG729TamingZone[lag - 1 > 152 ? 152 : lag - 1];
    for (int32_t z = z1; z <= z2; ++z) {
      const int32_t e = TamingStep(errors[z], pitchGain);
      if (e > worst) worst = e;
    }
  }
  // The history is newest first with one entry per subframe; it moves only after the old values
  // have been read.
  errors[3] = errors[2];
  errors[2] = errors[1];
  errors[1] = errors[0];
  errors[0] = worst;
}

void G729BuildFilteredCodeword(int32_t w, const int16_t* code, const int16_t* h, int16_t* y) {
  // Three bits place each of the first three pulses in steps of five; bit 9 chooses between the
  // last two tracks and bits 10 to 12 place the fourth. For w = 4817 the positions are 5, 11, 17
  // and 24. The tracks differ modulo 5, so pulses never coincide.
  const int32_t pos[4] = {5 * (w & 7), 5 * ((w >> 3) & 7) + 1, 5 * ((w >> 6) & 7) + 2,
                          5 * ((w >> 10) & 7) + ((w >> 9) & 1) + 3};
  for (int32_t n = 0; n < 40; ++n) y[n] = 0;
#ifdef QORHS_SPEECH_SSE2
  if (CurrentLevel() != Level::Generic) {
    // Saturating 16-bit adds and subtracts are the clamped sums, eight at a
    // time. The response is read from a copy with eight zeros in front, so
    // every pulse runs whole blocks from the one holding its position (the
    // zeros leave the samples before the pulse as they are).
    alignas(16) int16_t hz[48];
    simd::Store(hz, _mm_setzero_si128());
    for (int32_t n = 0; n < 40; n += 8) simd::Store(hz + 8 + n, simd::Load(h + n));
    for (int32_t k = 0; k < 4; ++k) {
      const int32_t p = pos[k];
      const bool negative = code[p] < 0;
      for (int32_t n = p & ~7; n < 40; n += 8) {
        // n - p is no less than -7, so reading starts at hz[1] or later, usually unaligned. For p
        // = 11 and n = 8 it starts at hz[5]: three zeros, then h[0] lands on y[11].
        const __m128i yv = simd::Load(y + n), hv = simd::Load(hz + 8 + n - p);
        simd::Store(y + n, negative ? _mm_subs_epi16(yv, hv) : _mm_adds_epi16(yv, hv));
      }
    }
    return;
  }
#endif
  // Clamping after every pulse makes the result depend on pulse order, so both paths go through
  // the pulses in the same order.
  for (int32_t k = 0; k < 4; ++k) {
    const int32_t p = pos[k];
    const bool negative = code[p] < 0;
    for (int32_t n = p; n < 40; ++n) {
      const int32_t v = negative ? y[n] - h[n - p] : y[n] + h[n - p];
      y[n] = Clamp16(v, -32768, 32767);
    }
  }
}

// Status errors return before anything is encoded. The coded frame is samples 120..199 of the
// speech history, so the newest 40 samples serve as look-ahead and are coded with the next frame.
int32_t G729AEncodeFrame(G729EncoderState* s, const int16_t* in, uint8_t* out, int32_t* frameType) {
  if (s == nullptr || in == nullptr || out == nullptr || frameType == nullptr) return G729StatusNull;
  if (s->highPass == nullptr || s->stateBytes <= 0) return G729StatusNotReady;
  if (s->magic != G729EncoderMagic) return G729StatusBadMode;
  if (s->scratchStart == nullptr) return G729StatusNotReady;
  s->activeRateMode = s->codecMode;
  uint8_t* cursor = s->scratchStart;
  uint8_t* const end = s->scratchEnd;

  // Front end: pre-processing, windowing, autocorrelation, Levinson-Durbin.
  int16_t* const speech = s->speechHistory;
  CopyVector16(in, speech + 160, 80);
  // Filters the new samples in place once; the filter state and the filtered samples both carry
  // over to later frames.
  HighPassFilterIir2(speech + 160, 80, 12, s->highPass);
  int16_t* const windowed = Take<int16_t>(&cursor, end, 240);
  MultiplyVectorsScaled16(speech, kG729AnalysisWindow, windowed, 240, 15);
  int32_t* const r = Take<int32_t>(&cursor, end, 13);
  // Detection needs lags up to 12 and the autocorrelation's exponent.
  const bool detect = s->vadEnabled == 1;
  int32_t norm = 0;
  int32_t exponent = 1;
  // Each retry shifts the samples right by two bits, which lowers their products by four, hence
  // the step of 4. One retry with a norm of 3 leaves 1 + 4 - 3 = 2.
  while (Autocorrelation(windowed, 240, r, detect ? 13 : 11, &norm) == StatusOverflow) {
    ShiftRightVectorInPlace16(2, windowed, 240);
    exponent += 4;
  }
  exponent -= norm;
  int32_t* const rRaw = Take<int32_t>(&cursor, end, 13, 16);
  if (detect) {
    // Copied before the lag window is applied, because the detector and the comfort-noise history
    // use the unwindowed values.
    for (int32_t i = 0; i < 13; ++i) rRaw[i] = r[i];
  }
  ApplyLagWindow(r + 1, detect ? 12 : 10);
  int16_t* const a = Take<int16_t>(&cursor, end, 11, 16);
  int16_t rc[2] = {0, 0};
  int16_t err = 0;
  if (LevinsonDurbin10(r, a, rc, &err) == StatusOverflow) {
    CopyVector16(s->lastStableLpc, a, 11);
    // The reflection coefficients are restored along with the filter, since rc[1] is passed to the
    // detector.
    rc[0] = s->lastStableReflection[0];
    rc[1] = s->lastStableReflection[1];
  } else {
    CopyVector16(a, s->lastStableLpc, 11);
    s->lastStableReflection[0] = rc[0];
    s->lastStableReflection[1] = rc[1];
  }
  int16_t* const lspNew = Take<int16_t>(&cursor, end, 10, 16);
  LpcToLspCoarse(a, s->previousLsp, lspNew);

  int16_t* const params = s->params;
  auto* const vadState = static_cast<G729VadState*>(s->vadState);
  // Stays 1 when detection is off, so every frame is then coded as speech.
  int16_t vad = 1;
  if (detect) {
    int16_t* const lsf = Take<int16_t>(&cursor, end, 10, 16);
    int16_t* const vadWork = Take<int16_t>(&cursor, end, 13, 16);
    LspToNormalizedFrequency(lspNew, lsf);
    G729VoiceActivityDetect(speech, lsf, rRaw, exponent, rc[1], &vad, vadState, vadWork);
    int16_t* const rh = Take<int16_t>(&cursor, end, 11, 16);
    for (int32_t i = 0; i < 11; ++i) rh[i] = static_cast<int16_t>(rRaw[i] >> 16);
    // Speech frames are pushed too, so the history is already filled when an inactive frame
    // follows.
    G729PushFrameAutocorrelation(rh, exponent, vad, s);
  }

  if (vad == 0) {
    // Inactive frame: comfort noise, a SID frame or nothing.
    int16_t* const aqNoise = Take<int16_t>(&cursor, end, 22);
    G729EncodeInactiveFrame(s->excitationHistory, s->previousQuantizedLsp, aqNoise, params, s);
    int16_t* const work = Take<int16_t>(&cursor, end, 40);
    int16_t* const apNoise = Take<int16_t>(&cursor, end, 22);
    int16_t* const ap1Noise = Take<int16_t>(&cursor, end, 11);
    G729AWeightSubframes(speech + 120, aqNoise, s->weightedSpeechHistory + 143, work, apNoise, ap1Noise,
                         s->excitationHistory + 154, s->weightedErrorMemory, s->weightingMemory->buffer);
    // Recorded only now because G729EncodeInactiveFrame reads the previous marker to spot the end
    // of speech.
    RecordDecision(vadState, 0);
    s->sharpening = 3277;
    ShiftFrameHistories(s);
    // A frame without a SID leaves out unwritten, and frameType is what tells the caller so.
    if (params[0] == 2) {
      G729PackSid(params + 1, out);
      *frameType = G729FrameSid;
    } else {
      *frameType = G729FrameUntransmitted;
    }
    s->scratchCursor = s->scratchStart;
    return 0;
  }

  // Speech frame.
  RecordDecision(vadState, 1);
  params[0] = 1;
  // Every speech frame restarts the noise generator, so each inactive stretch begins from the same
  // seed.
  s->noiseTableIndex = 0;
  s->noiseSeed = 11111;
  int16_t* const lspNewQ = Take<int16_t>(&cursor, end, 10, 16);
  QuantizeLsp(lspNew, s->lsfPredictorMemory, lspNewQ, params + 1);
  int16_t* const aq = Take<int16_t>(&cursor, end, 22);
  int16_t* const lspMid = Take<int16_t>(&cursor, end, 10, 16);
  // Interpolates with the preceding frame's quantised LSPs, so it must run before they are
  // replaced below.
  AverageVectors16(lspNewQ, s->previousQuantizedLsp, lspMid, 10);
  LspToLpc(lspMid, aq);
  LspToLpc(lspNewQ, aq + 11);
  int16_t* const ap = Take<int16_t>(&cursor, end, 22);
  MultiplyVectorsScaled16(kG729WeightingPowers075, aq, ap, 11, 15);
  MultiplyVectorsScaled16(kG729WeightingPowers075, aq + 11, ap + 11, 11, 15);
  CopyVector16(lspNew, s->previousLsp, 10);
  CopyVector16(lspNewQ, s->previousQuantizedLsp, 10);

  int16_t* const exc = s->excitationHistory + 154;
  // The excitation buffer temporarily holds the residual of both subframes. The weighting loop has
  // to finish with it before the subframe loop writes the quantised excitation there.
  ResidualFilter40(speech + 120, aq, exc);
  ResidualFilter40(speech + 160, aq + 11, exc + 40);

  int16_t* const wsp = s->weightedSpeechHistory + 143;
  int16_t* const ap1 = Take<int16_t>(&cursor, end, 11);
  int16_t* const wmem = s->weightingMemory->buffer;
  for (int32_t sub = 0; sub < 2; ++sub) {
    int16_t zero = 0;
    PreemphasisFilter(22938, ap + 11 * sub, ap1, 11, &zero);
    SynthesisFilter(ap1, exc + 40 * sub, wsp + 40 * sub, 40, 12, wmem);
    CopyVector16(wsp + 40 * sub + 30, wmem, 10);
  }
  int16_t top = 0;
  OpenLoopPitchSearchFast(wsp, &top);

  int16_t* const h = Take<int16_t>(&cursor, end, 40);
  int16_t* const xn = Take<int16_t>(&cursor, end, 40);
  int16_t* const xn2 = Take<int16_t>(&cursor, end, 40);
  int16_t* const y1 = Take<int16_t>(&cursor, end, 40);
  int16_t* const y2 = Take<int16_t>(&cursor, end, 40);
  int16_t* const code = Take<int16_t>(&cursor, end, 40);
  int16_t* const d = Take<int16_t>(&cursor, end, 40);
  int16_t* const v = Take<int16_t>(&cursor, end, 40);
  int16_t* const work = Take<int16_t>(&cursor, end, 16);
  int32_t* const rr = Take<int32_t>(&cursor, end, kTrackCorrelationEntries);
  int16_t t0First = 0;
  int16_t* const field = params + 3;  // delay, parity, positions, signs, gain, delay, ...
  for (int32_t sub = 0; sub < 2; ++sub) {
    const int32_t i = 40 * sub;
    const int16_t* const aps = ap + 11 * sub;
    SynthesisImpulseResponse(aps, h, 40, 12);
    SynthesisFilter(aps, exc + i, xn, 40, 12, s->weightedErrorMemory);
    int16_t result[2] = {0, 0};
    // The first subframe searches around the open-loop lag, the second around the lag the first
    // one settled on.
    ClosedLoopPitchSearchFast(sub == 0 ? top : t0First, xn, h, s->excitationHistory + i, result, v, sub);
    const int32_t t0 = result[0];
    const int32_t frac = result[1];
    if (sub == 0) {
      t0First = static_cast<int16_t>(t0);
      const int32_t index = G729EncodeLagIndex1(t0, frac);
      field[0] = static_cast<int16_t>(index);
      field[1] = static_cast<int16_t>(G729PitchParity(index));
    } else {
      field[5] = static_cast<int16_t>(G729EncodeLagIndex2(t0, frac, t0First));
    }
    int16_t gp = 0;
    AdaptiveCodebookGainSynth(xn, aps, exc + i, y1, &gp);
    // A positive fraction means the true lag lies above t0, so the next integer is tested.
    const int32_t taming = G729TestExcitationError(frac > 0 ? t0 + 1 : t0, s->excitationErrors);
    // Gains have 14 fractional bits, so the cap is about 0.95; the flag also goes to
    // QuantizeGains.
    if (taming == 1 && gp > 15564) gp = 15564;
    UpdateTarget(gp, y1, xn, xn2);
    // sharpening still comes from the preceding subframe. It is at most 13017, so doubling gives
    // 26034, which fits in 16 bits.
    const int32_t s2 = 2 * s->sharpening;
    // Lags shorter than a subframe are built into h before the search, so the correlations and y2
    // already include the repetition.
    if (t0 < 40) PitchSharpening(s2, t0, h + t0, 40 - t0);
    CorrelateTargetWithImpulse(h, xn2, 40, d);
    ImpulseCorrelationMatrix(h, rr);
    int16_t words[2] = {0, 0};
    SearchFixedCodebookFast(d, rr, code, words);
    // Must precede the sharpening of code below, because pulse signs are read from code at the
    // pulse positions.
    G729BuildFilteredCodeword(words[1], code, h, y2);
    const int32_t base = sub == 0 ? 2 : 6;
    field[base] = words[1];
    field[base + 1] = words[0];
    if (t0 < 40) PitchSharpening(s2, t0, code + t0, 40 - t0);
    int16_t gains[2] = {0, 0};
    int16_t rows[2] = {0, 0};
    QuantizeGains(xn, y1, code, y2, s->gainPredictorMemory, gains, rows, taming);
    // Rows 2 and 3 map to 4 and 2, giving (4 << 4) | 2 = 66.
    field[base + 2] = static_cast<int16_t>((kGainCodewordStage1[rows[0] & 7] << 4) | kGainCodewordStage2[rows[1] & 15]);
    G729UpdateExcitationError(gains[0], t0, s->excitationErrors);
    s->sharpening = Clamp16(gains[0], 3277, 13017);
    // Completes the excitation that the next subframe's pitch search reads as history.
    WeightedSumRoundSat16(exc + i, gains[0], code, gains[1], exc + i, 40, 14);
    // Memory of the weighted error filter for the next subframe.
    const int32_t gc = gains[1];
    // Doubling gc stands in for a shift of 13 instead of 14, and this range is where 2 * gc still
    // fits in 16 bits. Larger gains take the loop, which shifts each product separately.
    if (gc >= -16384 && gc <= 16383) {
      WeightedSumSat16(y1 + 30, gains[0], y2 + 30, 2 * gc, work, 10, 14);
    } else {
      for (int32_t j = 0; j < 10; ++j) {
        work[j] = Low16(((y1[30 + j] * gains[0]) >> 14) + ((y2[30 + j] * gc) >> 13));
      }
    }
    SubtractVectorSat16(work, xn + 30, s->weightedErrorMemory, 10);  // xn - work
  }

  ShiftFrameHistories(s);
  G729PackFrame8000(params + 1, out);
  *frameType = G729Frame8000;
  s->scratchCursor = s->scratchStart;
  return 0;
}

}  // namespace qorhs::speech
