// iSAC pitch (long-term prediction) filter of the 0-4 kHz half-band: the
// encoder's pre-filter removes the periodic part of a 240-sample frame, the
// decoder's post-filter restores it. One pitch lag and gain per 60-sample
// subframe, moved from the previous subframe's values in five steps of 12
// samples; fractional lags through a 9-tap interpolation filter in eight
// phases, the prediction passing through a 5-tap damping filter.
#pragma once
#include <cstdint>

constexpr int kIsacPitchMemory = 190;
constexpr int kIsacPitchFrame = 240;
constexpr int kIsacPitchLookahead = 24;
constexpr int kIsacPitchFrameWithLookahead = kIsacPitchFrame + kIsacPitchLookahead;
constexpr int kIsacPitchSubframes = 4;
constexpr int kIsacPitchDamperTaps = 5;
constexpr int kIsacPitchInterpolTaps = 9;

// Filter memory kept per encoder path and per decoder.
struct IsacPitchFilterState {
  double buffer[kIsacPitchMemory];       // last 190 samples of (input + output)
  double damper[kIsacPitchDamperTaps];   // newest first
  double oldLag;                         // last subframe's lag of the previous frame
  double oldGain;                        // last subframe's gain of the previous frame
};

// Working record of one frame.
struct IsacPitchFilterParams {
  double buffer[kIsacPitchMemory + kIsacPitchFrameWithLookahead];
  double damper[kIsacPitchDamperTaps];
  const double* coefficients;  // the current interpolation phase, 9 taps
  double gain;
  double lag;
  int32_t lagOffset;
  int32_t subframe;
  int32_t mode;
  int32_t samples;
  int32_t index;
  double damperDg[kIsacPitchSubframes][kIsacPitchDamperTaps];
  double gainWeight[kIsacPitchSubframes];
};

enum IsacPitchFilterMode : int32_t {
  kIsacPitchPreFilter = 0,
  kIsacPitchPostFilter = 1,
  kIsacPitchPreFilterLookahead = 2,
  kIsacPitchPreFilterGains = 3,
};

// Interpolation filter phases (row r: a fractional delay of r/8 sample) and
// the damping filter taps (newest sample first).
extern const double kIsacPitchInterpolation[8][kIsacPitchInterpolTaps];
extern const double kIsacPitchDamperTapsTable[kIsacPitchDamperTaps];

// Zero memory, previous lag 50 and previous gain 0.
void VoxIsac_InitPitchFilter(IsacPitchFilterState* state);

// 240 samples in and out; updates the state.
void VoxIsac_PitchFilterPre(const double* input, double* output, IsacPitchFilterState* state, const double* lags,
                            const double* gains);
// 240 samples in and out; the caller's four gains are multiplied by -1.3 in
// place first, and the state's previous gain keeps the scaled value.
void VoxIsac_PitchFilterPost(const double* input, double* output, IsacPitchFilterState* state, const double* lags,
                             double* gains);
// 264 samples in and out (the frame plus 24 samples of look-ahead, filtered
// with the last lag and gain); the state is left as after the 240 samples of
// the frame.
void VoxIsac_PitchFilterPreLookahead(const double* input, double* output, IsacPitchFilterState* state,
                                     const double* lags, const double* gains);
// As the look-ahead form, plus the derivatives of the 264 outputs with
// respect to each of the four gains; the state is not changed.
void VoxIsac_PitchFilterPreGains(const double* input, double* output,
                                 double derivatives[kIsacPitchSubframes][kIsacPitchFrameWithLookahead],
                                 const IsacPitchFilterState* state, const double* lags, const double* gains);

// One frame in the given mode. `gains` is written only in the post-filter
// mode; `derivatives` is used only in the gain-derivative mode (null
// otherwise); the state is written in modes 0 to 2.
void VoxIsac_PitchFilterFrame(const double* input, IsacPitchFilterState* state, const double* lags, double* gains,
                              int32_t mode, double* output,
                              double (*derivatives)[kIsacPitchFrameWithLookahead]);

// Integer delay and interpolation phase for the working record's lag; in the
// gain-derivative mode also moves the gain weights one step on.
void VoxIsac_PitchFilterUpdateLag(IsacPitchFilterParams* p);

// Filters `p->samples` samples from `p->index` on.
void VoxIsac_PitchFilterSegment(const double* input, IsacPitchFilterParams* p, double* output,
                                double (*derivatives)[kIsacPitchFrameWithLookahead]);
