// G.729 voice-activity detector (the Annex B detector): per frame it measures
// the full-band and low-band energies, the spectral distortion against the
// background's mean LSFs and the zero-crossing rate, tracks the background
// with running means and a windowed minimum, and classifies the frame as
// active (1) or inactive (0) with the boundary decision and its smoothing.
//
// The music detector of the multi-rate encoder (g729_music.h) keeps its
// statistics in the same record.
#pragma once
#include <cstdint>

namespace qorhs::speech {

struct G729VadState {
  int16_t meanLsf[10];
  int16_t minBuffer[16];
  int16_t musicMeanRc[10];
  int16_t previousMarker;
  int16_t previousPreviousMarker;
  int16_t previousMin;
  int16_t nextMin;
  int16_t minEnergy;
  int16_t meanEnergy;
  int16_t meanSe;
  int16_t meanSle;
  int16_t meanSzc;
  int16_t previousEnergy;
  int16_t silenceCount;
  int16_t updateCount;
  int16_t extensionCount;
  int16_t extensionFlag;
  int16_t voicingFlag;
  int16_t lessCount;
  int16_t frameCount;
  int16_t musicCount;
  int16_t musicMeanEnergy;
  int16_t musicCountMean;
  int16_t musicQuietRun;
  int16_t pitchFlagQuietRun;
  int16_t meanPitchGain;
  int16_t pitchFlagCount;
  int16_t reflectionRun;
  int16_t pitchFlagCountMean;
};

inline constexpr int32_t G729VadStateBytes = 1024;
static_assert(sizeof(G729VadState) <= G729VadStateBytes, "the detector state fits its room");

// Annex B scaling tables of the initialisation phase (indexed by the count of
// quiet frames among the first 32).
extern const int16_t G729VadFactorTable[33];
extern const int16_t G729VadShiftTable[33];

// *bytes := 1024; 0. Null gives -3.
int32_t G729VadStateSize(int32_t* bytes);
// Every field to its initial value; 0. Null gives -3.
int32_t G729VadReset(G729VadState* state);

// window: the 240-sample analysis window; lsf: the frame's ten normalised
// frequencies (Q15); r: autocorrelations of lags 0..12 with their exponent;
// rc1: the second reflection coefficient (Q15); work: room for 13 samples.
// Writes 1 (active) or 0 (inactive) to *marker. 0, or -3 for a null pointer
// (nothing changed).
int32_t G729VoiceActivityDetect(const int16_t* window, const int16_t* lsf, const int32_t* r, int32_t exponent,
                                int32_t rc1, int16_t* marker, G729VadState* state, int16_t* work);

// The boundary decision from the differences of the zero-crossing rate, the
// low-band and full-band energies and the spectral distortion: 1 active, 0.
int32_t G729VadDecide(int32_t dSZC, int32_t dSLE, int32_t dSE, int32_t SD);

// Number of n in 0..79 with x[n] * x[n + 1] < 0 (reads x[0..80]).
int32_t CountSignChanges80(const int16_t* x);

}  // namespace qorhs::speech
