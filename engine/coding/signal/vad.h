// Voice activity detector: classifies 10, 20 or 30 ms frames of 16-bit audio
// at 8, 16, 32 or 48 kHz as speech (1) or non-speech (0).
//
// Works at 8 kHz: other rates are first brought down. The 0-4 kHz band is
// split into six sub-bands whose log energies are tested against adaptive
// two-component Gaussian mixture models of noise and speech; a hang-over keeps
// the decision at speech for a few frames after speech ends.
//
//   VadInstT* vad = nullptr;
//   VoxVad_Create(&vad); VoxVad_Init(vad); VoxVad_SetMode(vad, 2);
//   int active = VoxVad_Process(vad, 16000, frame, 160);   // 1, 0 or -1
//   VoxVad_Free(vad);
#pragma once
#include <cstdint>

#include "engine/coding/signal/signal_processing.h"

struct VadInstT {
  int32_t decision;
  int32_t halvingStates[4];
  VoxSpl_State48khzTo8khz resampleState48To8;
  int16_t noiseMeans[12];
  int16_t speechMeans[12];
  int16_t noiseStds[12];
  int16_t speechStds[12];
  int32_t frameCount;
  int16_t hangoverLeft;
  int16_t speechRun;
  int16_t minimumAges[96];
  int16_t minimumValues[96];
  int16_t smoothedMinimum[6];
  int16_t splitUpperStates[5];
  int16_t splitLowerStates[5];
  int16_t highPassState[4];
  int16_t hangoverShort[3];
  int16_t hangoverLong[3];
  int16_t localThresholds[3];
  int16_t globalThresholds[3];
  int32_t initialised;
};

int VoxVad_Create(VadInstT** handle);
int VoxVad_Free(VadInstT* inst);
int VoxVad_Init(VadInstT* inst);
// Modes 0 (quality), 1 (low bit rate), 2 (aggressive), 3 (very aggressive).
int VoxVad_SetMode(VadInstT* inst, int mode);
int VoxVad_ValidRateAndFrameLength(int rate, int frame_length);
// 1 speech (hang-over included), 0 non-speech, -1 invalid call.
int VoxVad_Process(VadInstT* inst, int fs, const int16_t* frame, int frame_length);

// Stages of the detector, exposed for tests.
int VoxVad_SetModeCore(VadInstT* inst, int mode);
void VoxVad_Downsampling(const int16_t* in, int16_t* out, int32_t* state, int in_length);
int16_t VoxVad_CalculateFeatures(VadInstT* inst, const int16_t* frame, int length, int16_t* features);
int16_t VoxVad_GmmProbability(VadInstT* inst, const int16_t* features, int16_t total, int length);
int32_t VoxVad_GaussianProbability(int16_t x, int16_t mean, int16_t std, int16_t* delta);
int16_t VoxVad_FindMinimum(VadInstT* inst, int16_t value, int channel);
void VoxVad_LogOfEnergy(const int16_t* band, int n, int16_t offset, int16_t* total, int16_t* feature);
