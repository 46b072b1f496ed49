// G.729 encoder: state, initialisation, frame dispatch and the Annex A frame
// encoder with the per-subframe rules shared by the encoder roads.
#pragma once
#include <cstdint>

#include "speech/filters.h"
#include "speech/g729_decoder.h"
#include "speech/lpc.h"

namespace qorhs::speech {

inline constexpr int32_t G729EncoderMagic = 0xECD729;

struct G729EncoderState {
  int32_t stateBytes;
  int32_t magic;
  int32_t vadEnabled;
  int32_t codecMode;
  // Placed early so that a state of another kind fails the magic test.
  HighPassFilterState* highPass;
  uint8_t* scratchStart;
  uint8_t* scratchCursor;
  uint8_t* scratchEnd;
  int16_t speechHistory[240];
  int16_t lsfPredictorMemory[40];
  int16_t gainPredictorMemory[4];
  int16_t weightedErrorMemory[30];
  int16_t previousLsp[10];
  int16_t previousQuantizedLsp[10];
  int16_t sharpening;
  int16_t weightedSpeechHistory[143 + 80];
  int16_t excitationHistory[154 + 80];
  int16_t params[19];
  int16_t lastStableLpc[11];
  int32_t activeRateMode;
  int16_t noiseSeed;
  int16_t noiseTableIndex;
  int16_t lastStableReflection[2];
  int32_t excitationErrors[4];
  G729FilterMemory* weightingMemory;
  G729FilterMemory* synthesisMemory;
  void* vadState;
  // Comfort-noise side of discontinuous transmission (see g729_dtx.h).
  int16_t frameAcf[2 * 11];
  int16_t frameAcfShifts[2];
  int16_t sumAcf[3 * 11];
  int16_t sumAcfShifts[3];
  int16_t acfFrameCount;
  int16_t residualEnergies[2];
  int16_t noiseEnergyShifts[2];
  int16_t energyCount;
  int16_t framesSinceSid;
  int16_t filterChanged;
  int16_t previousSidEnergy;
  int16_t pastAverageFilter[11];
  int16_t referenceFilterAcf[11];
  int16_t referenceFilterAcfShift;
  int16_t sidLsp[10];
  int16_t noiseGain;
  int16_t sidGain;
  // Main-body road (see g729_encoder_basic.h).
  int16_t synthHistory[145];
  int16_t* synthFrame;  // synthHistory + 65: the current frame's synthesis
  int16_t errorMemory[30 + 40];
  int16_t impulseInput[31 + 40];
  int16_t previousLar[2];
  int16_t smoothWeighting;
  int16_t codebookThreshold;
  // Multi-rate road (see g729_encoder_full.h): open-loop lags and pitch gains
  // for the music detector, the last frame's LPC mode.
  int16_t openLoopLagHistory[5];
  int16_t pitchGainHistory[5];
  int16_t previousLpcMode;
  // 11.8 kbit/s backward-adaptive analysis and the LPC-mode decision (see
  // g729_backward.h).
  BackwardLpcMemory backwardAutocorrelationMemory;
  int16_t lastStableBackwardFilter[31];
  int16_t backwardReflection[2];
  int16_t lastUnsaturatedBackwardFilter[31];
  int16_t previousFilter[31];
  int16_t filterInterpolationWeight;
  int16_t globalStationarity;
  int16_t backwardRun;
  int16_t backwardRunValue;
  int16_t backwardDecisions;
  int16_t forwardDecisions;
  int16_t backwardDominant;
};

int32_t G729EncoderSize();
int32_t G729EncoderSizeForMode(int32_t codecMode, int32_t* bytes);
int32_t G729AttachScratch(G729EncoderState* state, uint8_t* scratch);
int32_t G729EncoderInit(G729EncoderState* state, int32_t codecMode, int32_t vadFlag);
int32_t G729EncoderSetVad(G729EncoderState* state, int32_t vadFlag);
// Encodes 80 samples into out; *frameType receives 0..4. 0 or -1.
int32_t G729EncodeFrame(G729EncoderState* state, const int16_t* in, uint8_t* out, int32_t rateMode, int32_t* frameType);
int32_t G729AEncodeFrame(G729EncoderState* state, const int16_t* in, uint8_t* out, int32_t* frameType);

// Taming of the pitch gain (excitation-error history over 40-sample zones).
int32_t G729TestExcitationError(int32_t lag, const int32_t* errors);
void G729UpdateExcitationError(int32_t pitchGain, int32_t lag, int32_t* errors);
// Filtered codeword y (h convolved with the four signed pulses of the 13-bit
// position word w, signs taken from code).
void G729BuildFilteredCodeword(int32_t w, const int16_t* code, const int16_t* h, int16_t* y);

}  // namespace qorhs::speech
