// Discontinuous transmission on the encoder side: the autocorrelation history
// of detected frames, the decision between a SID frame and no transmission
// for inactive frames, the SID parameters (LSF and energy) and the
// comfort-noise excitation that keeps the encoder's memories in step with the
// decoder's.
#pragma once
#include <cstdint>

#include "speech/g729_encoder.h"

namespace qorhs::speech {

// Resets the comfort-noise fields that start each session afresh.
void G729CngEncoderReset(G729EncoderState* state);

// Records a detected frame's autocorrelations rh[0..10] (high halves) with
// their exponent; every second frame an active one adds the pair's sum to the
// history of sums.
void G729PushFrameAutocorrelation(const int16_t* rh, int32_t exponent, int32_t vad, G729EncoderState* state);

// Sum of count 11-lag autocorrelation sets (each with its exponent), aligned
// on the smallest exponent with two bits of margin and normalised on lag 0.
// work: 11 int32 values.
void G729SumAutocorrelations(const int16_t* acf, const int16_t* shifts, int16_t* sum, int16_t* sumShift, int32_t count,
                             int32_t* work);

// Codes one inactive frame: params[0] := 2 (SID, params[1..4] its fields) or
// 0 (nothing sent); the 80 comfort-noise excitation samples after the 154
// history samples of excitationHistory; aq the two interpolated subframe
// filters (2 x 11). previousQuantizedLsp becomes the SID LSP vector.
void G729EncodeInactiveFrame(int16_t* excitationHistory, int16_t* previousQuantizedLsp, int16_t* aq, int16_t* params,
                             G729EncoderState* state);

// Weighted speech and the two filter memories of an inactive frame: speech
// the frame's 80 samples (with 10 samples of history before them), aq the
// two comfort-noise filters, wsp the 80 weighted-speech outputs, exc the
// frame's excitation; work holds 40 samples, ap 22, ap1 11.
void G729AWeightSubframes(const int16_t* speech, const int16_t* aq, int16_t* wsp, int16_t* work, int16_t* ap,
                          int16_t* ap1, const int16_t* exc, int16_t* weightedErrorMemory, int16_t* weightingMemory);

}  // namespace qorhs::speech
