// iSAC LPC (masking) analysis: the state record that carries the analysis
// window buffers, the smoothed autocorrelations and the lattice filter states
// of both half-bands from frame to frame.
#pragma once

constexpr int kIsacMaskingBuffer = 256;
constexpr int kIsacLpcOrderLo = 12;
constexpr int kIsacLpcOrderHi = 6;

struct IsacMaskingState {
  double bufferLo[kIsacMaskingBuffer];  // 0-4 kHz half-band (upper band: its signal)
  double bufferHi[kIsacMaskingBuffer];  // 4-8 kHz half-band
  double corrLo[kIsacLpcOrderLo + 1];
  double corrHi[kIsacLpcOrderHi + 1];
  float analysisLoForward[kIsacLpcOrderLo + 1];
  float analysisLoBackward[kIsacLpcOrderLo + 1];
  float analysisHiForward[kIsacLpcOrderHi + 1];
  float analysisHiBackward[kIsacLpcOrderHi + 1];
  float synthesisLoForward[kIsacLpcOrderLo + 1];
  float synthesisLoBackward[kIsacLpcOrderLo + 1];
  float synthesisHiForward[kIsacLpcOrderHi + 1];
  float synthesisHiBackward[kIsacLpcOrderHi + 1];
  double oldEnergy;  // energy of the last quarter of the previous frame
};

// Everything zero except the previous energy, 10.0. Also makes sure the
// shared transform tables are in place.
void VoxIsac_InitMasking(IsacMaskingState* state);
