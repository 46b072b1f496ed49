// G.729 decoder: state, initialisation, frame dispatch, the Annex A and the
// 8 kbit/s main-body frame decoders, with the scratch discipline shared by
// encoder and decoder.
#pragma once
#include <cstdint>

#include "speech/filters.h"
#include "speech/g729_frame.h"
#include "speech/lpc.h"

namespace qorhs::speech {

// Codec statuses of the frame-level functions.
inline constexpr int32_t G729StatusNull = -3;
inline constexpr int32_t G729StatusNotReady = -4;
inline constexpr int32_t G729StatusBadMode = -5;

inline constexpr int32_t G729ScratchBytes = 10280;
inline constexpr int32_t G729DecoderMagic = 0xDEC729;

// Filter memory record: a length (30) and a pointer to a 30-sample buffer that
// lives inside the record, its start rounded up to 32 bytes. The record must
// start on a 16-byte boundary.
struct G729FilterMemory {
  int32_t length;
  int16_t* buffer;
  alignas(16) uint8_t storage[96];
};
int32_t G729FilterMemorySize(int32_t* bytes);
void G729FilterMemoryInit(G729FilterMemory* record);

struct G729DecoderState {
  int32_t stateBytes;
  int32_t magic;
  uint8_t* scratchStart;
  uint8_t* scratchCursor;
  uint8_t* scratchEnd;
  // 11 unused samples in front of postResidual let the post-filter address it
  // as a 194-sample residual buffer whose current subframe starts at 154.
  int16_t postResidualLead[11];
  int16_t postResidual[192];
  int16_t lsfPredictorMemory[40];
  int16_t synthHistory[145];
  int16_t excitationHistory[234];
  int16_t previousLsp[10];
  int16_t lastGoodLsf[10];
  int16_t zeroMemory[31];
  int16_t params[G729FrameParamCount];
  int16_t erasureBackwardFilter[31];
  int16_t lastUnsaturatedBackwardFilter[31];
  int16_t lastStableBackwardFilter[31];
  BackwardLpcMemory backwardAutocorrelationMemory;
  int16_t previousFilter[31];
  int32_t codecMode;
  int16_t tiltMemory;
  int16_t noiseSeed;
  int16_t voicing;
  int16_t postGain;
  int16_t sharpening;
  int16_t noiseGain;
  int16_t sidGain;
  int16_t erasureSeed;
  int16_t previousFrameType;
  int16_t excitationEnergy;
  int16_t sidLsp[10];
  int16_t excitationEnergyShift;
  int16_t noiseTableIndex;
  HighPassFilterState* highPass;
  G729FilterMemory* synthesisMemory;
  G729FilterMemory* postSynthesisMemory;
  int16_t pitchGain;
  int16_t codeGain;
  int16_t lastPitchLag;
  int16_t lastPredictorSwitch;
  int16_t gainPredictorMemory[4];
  int16_t savedVoicing;
  int16_t previousBadFrame;
  int16_t previousLpcMode;
  int16_t erasureFilterWeight;
  int16_t switchFilterWeight;
  int16_t mutingFactor;
  int16_t lostSubframes;
  void* dispersion;
  int16_t backwardReflection[2];
  int16_t backwardSubframes;
  int16_t pitchStability;
  int16_t lastPitchFraction;
  int16_t stablePitchLag;
  int16_t stablePitchFraction;
  int16_t trackedPitchLag;
  int16_t postDenominatorFactor;
  int16_t postNumeratorFactor;
  int16_t postHarmonicFactor;
  int16_t backwardDecisions;
  int16_t forwardDecisions;
};

int32_t G729DecoderSize();
int32_t G729DecoderSizeForMode(int32_t codecMode, int32_t* bytes);
int32_t G729ScratchSize(int32_t* bytes);
// Attaches a 10,280-byte scratch area (encoder or decoder state).
int32_t G729AttachDecoderScratch(G729DecoderState* state, uint8_t* scratch);
int32_t G729DecoderInit(G729DecoderState* state, int32_t codecMode);

int32_t G729DecodeFrame(G729DecoderState* state, const uint8_t* bitstream, int32_t frameType, int16_t* out);
int32_t G729ADecodeFrame(G729DecoderState* state, const uint8_t* bitstream, int32_t frameType, int16_t* out);
// The 8 kbit/s main-body decoder (codec mode 0): untransmitted, SID, 8 kbit/s
// and lost frames; ends with the main-body post-filter.
int32_t G729DecodeFrameBasic(G729DecoderState* state, const uint8_t* bitstream, int32_t frameType, int16_t* out);
// The multi-rate decoder: 6.4, 8 and 11.8 kbit/s frames and the
// untransmitted, SID and lost frames that follow them (codecMode 2, 0 or 3
// after a frame of that rate). 11.8 kbit/s frames, and frames lost after
// them, take the road of g729e_decoder.h. Its order-10 synthesis keeps the
// last 30 outputs as the memory that an order-30 frame reads. Ends with a
// post-filter: the fixed one for 8 kbit/s speech, the any-order one else.
int32_t G729DecodeFrameFull(G729DecoderState* state, const uint8_t* bitstream, int32_t frameType, int16_t* out);

// Where the main-body road writes its frame in synthHistory (65 past samples
// before it).
inline constexpr int32_t G729BasicFrameOffset = 65;

// Synthesis of a subframe through a 30-sample filter memory: offset 20 runs
// the order-10 filter on the buffer's last 10 samples, offset 0 the order-30
// filter on all 30; n is at least 30. The memory then holds the last 30
// outputs. An order-10 output that saturated returns 12 and leaves the
// memory as it was (order 30 keeps what it gives); else 0.
int32_t G729SynthesisSubframe(const int16_t* a, const int16_t* in, int16_t* out, int32_t n, G729FilterMemory* memory,
                              int32_t offset);
// The same; the memory is replaced only when update is 1.
int32_t G729SynthesisSubframeOptUpdate(const int16_t* a, const int16_t* in, int16_t* out, int32_t n,
                                       G729FilterMemory* memory, int32_t offset, int32_t update);
// The same filter call, the memory always refreshed with the last 30
// outputs. Returns 0.
int32_t G729SynthesisSubframeUpdate(const int16_t* a, const int16_t* in, int16_t* out, int32_t n,
                                    G729FilterMemory* memory, int32_t offset);

// Annex A post-filter of one subframe (writes 40 samples of out).
void G729APostFilterSubframe(int32_t t0, int32_t subframeStart, const int16_t* a, int16_t* out, int32_t frameType,
                             G729DecoderState* state);

// Main-body post-filter of one subframe (writes 40 samples of out): the
// state's weighting factors, the harmonic post-filter on speech frames
// (frame type above 1; *voicing receives its delay, else 0), tilt
// compensation and gain control by absolute sums.
void G729PostFilterSubframe(int32_t t0, int32_t subframeStart, const int16_t* a, int16_t* out, int16_t* voicing,
                            int32_t frameType, G729DecoderState* state);

// Main-body post-filter of the multi-rate decoder's 8 kbit/s frames (writes
// 40 samples of out): fixed weighting tables (0.55 and 0.7), the harmonic
// post-filter at factor 0.5 on every frame (*voicing := 1 when it chose a
// delay, else 0), the gain-normalised synthesis through 1/A(z/0.7) whose
// 30-sample memory keeps the last 30 outputs, tilt compensation and gain
// control by absolute sums.
void G729PostFilterSubframeFixed(int32_t t0, int32_t subframeStart, const int16_t* a, int16_t* out, int16_t* voicing,
                                 G729DecoderState* state);

// Scratch cursor arithmetic: a block of bytes aligned to align (a power of
// two); null when the area would overflow.
void* G729ScratchTake(uint8_t** cursor, uint8_t* end, int32_t bytes, int32_t align);

}  // namespace qorhs::speech
