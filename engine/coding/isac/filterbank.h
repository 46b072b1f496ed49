// iSAC two-channel all-pass filter banks: the encoder's split of a 30 ms
// lower-band frame (480 samples at 16 kHz) into two 240-sample half-bands,
// with 24 half-band samples of look-ahead and a causal pair, and the
// decoder's merge.
#pragma once

constexpr int kIsacBankLookahead = 24;

struct IsacSplitBandsState {
  float forwardUpper[2];
  float forwardLower[2];
  float causalUpper[2];
  float causalLower[2];
  float lookaheadUpper[kIsacBankLookahead];  // newest first
  float lookaheadLower[kIsacBankLookahead];
  float highpass[2];
};

struct IsacMergeBandsState {
  float lower[2];
  float upper[2];
  float highpass1[2];
  float highpass2[2];
};

// Filters `length` samples in place through `sections` first-order all-pass
// sections, one after another.
void VoxIsac_AllPassCascadeFloat(float* states, int sections, float* samples, const float* factors, int length);

// Reset: every look-ahead buffer, all-pass and high-pass state zeroed.
void VoxIsac_InitPreFilterbank(IsacSplitBandsState* state);
void VoxIsac_InitPostFilterbank(IsacMergeBandsState* state);

void VoxIsac_SplitBands(const float* input, float* low, float* high, double* low_causal, double* high_causal,
                        IsacSplitBandsState* state);
void VoxIsac_MergeBands(const float* low, const float* high, float* output, IsacMergeBandsState* state);

// Coefficients (c0, c1, c2, c3) of the analysis input high-pass section.
extern const float kIsacInputHighpass[4];
