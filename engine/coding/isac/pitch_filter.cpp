// iSAC pitch filter.
#include "engine/coding/isac/pitch_filter.h"

#include <cmath>
#include <cstring>

// Predicts each sample from the signal one pitch lag earlier and subtracts that prediction, scaled
// by the gain. The public wrappers choose a mode and meet in RunFrame, which works on a copy of
// the state, slides lag and gain through 20 steps of 12 samples, and calls
// VoxIsac_PitchFilterUpdateLag before VoxIsac_PitchFilterSegment in each step. The segment code
// feeds input plus output back into the buffer that later predictions read, so samples must be
// produced in order.
const double kIsacPitchInterpolation[8][kIsacPitchInterpolTaps] = {
    {-0.02239172458614, 0.06653315052934, -0.16515880017569, 0.60701333734125, 0.64671399919202,
     -0.20249000396417, 0.09926548334755, -0.04765933793109, 0.01754159521746},
    {-0.01985640750434, 0.05816126837866, -0.13991265473714, 0.44560418147643, 0.79117042386876,
     -0.20266133815188, 0.09585268418555, -0.04533310458084, 0.01654127246314},
    {-0.01463300534216, 0.0422988847506, -0.09897034715253, 0.28284326017787, 0.90385267956632,
     -0.16976950138649, 0.07704272393639, -0.03584218578311, 0.01295781500709},
    {-0.00764851320885, 0.02184035544377, -0.04985561057281, 0.13083306574393, 0.97545011664662,
     -0.10177807997561, 0.04400901776474, -0.02010737175166, 0.00719783432422},
    {-0.0, 0.0, -1e-14, 1e-14, 0.99999999999999, 1e-14, -1e-14, 0.0, -0.0},
    {0.00719783432422, -0.02010737175166, 0.04400901776474, -0.10177807997562, 0.97545011664663,
     0.13083306574393, -0.0498556105728, 0.02184035544377, -0.00764851320885},
    {0.0129578150071, -0.03584218578312, 0.0770427239364, -0.1697695013865, 0.90385267956634,
     0.28284326017785, -0.09897034715252, 0.04229888475059, -0.01463300534216},
    {0.01654127246315, -0.04533310458085, 0.09585268418557, -0.2026613381519, 0.79117042386878,
     0.4456041814764, -0.13991265473712, 0.05816126837865, -0.01985640750433},
};

// The taps sum to 1 and are symmetric about the third, so this filter adds a delay of two samples,
// which the choice of lagOffset makes up for.
const double kIsacPitchDamperTapsTable[kIsacPitchDamperTaps] = {-0.07, 0.25, 0.64, 0.25, -0.07};

namespace {

// The nine taps read buffer[pos - lagOffset .. pos - lagOffset + 8]: the
// delay must keep them within the memory (at most 190 back from the first
// sample of the frame) and behind the sample being produced.
constexpr double kMinLag = kIsacPitchInterpolTaps - 2.0;
// With the limits 7 and 188 the offset runs from 9, where the last tap reads pos - 1, to 190,
// where the first sample of a frame reads buffer[0].
constexpr double kMaxLag = kIsacPitchMemory - 2.0;

void RunFrame(const double* input, const IsacPitchFilterState& in, IsacPitchFilterState* out, const double* lags,
              double* gains, int32_t mode, double* output, double (*derivatives)[kIsacPitchFrameWithLookahead]) {
  // The zero start matters: gain weights and damper derivatives build up from it.
  IsacPitchFilterParams p{};
  p.mode = mode;
  p.index = 0;
  p.lagOffset = 0;
  std::memcpy(p.buffer, in.buffer, sizeof(in.buffer));
  std::memcpy(p.damper, in.damper, sizeof(in.damper));

  if (mode == kIsacPitchPreFilterGains) {
    for (int j = 0; j < kIsacPitchSubframes; ++j) {
      for (int n = 0; n < kIsacPitchFrameWithLookahead; ++n) derivatives[j][n] = 0.0;
    }
  } else if (mode == kIsacPitchPostFilter) {
    // The segment code subtracts the prediction, so a negative gain adds it back. A gain of 0.4
    // becomes -0.52.
    for (int m = 0; m < kIsacPitchSubframes; ++m) gains[m] *= -1.3;
  }

  double start_lag = in.oldLag;
  double start_gain = in.oldGain;
  // A lag jump (more than half as long again, or below two thirds) starts
  // the frame on the new values instead of sliding into them.
  if (lags[0] > 1.5 * in.oldLag || lags[0] < 0.67 * in.oldLag) {
    // With an old lag of 50, a first lag above 75 or below 33.5 counts as a jump.
    start_lag = lags[0];
    start_gain = gains[0];
    // The first subframe then runs on gains[0] throughout, so its weight is 1 from the start
    // instead of climbing in steps of 0.2.
    if (mode == kIsacPitchPreFilterGains) p.gainWeight[0] = 1.0;
  }

  p.samples = 12;
  for (int m = 0; m < kIsacPitchSubframes; ++m) {
    p.subframe = m;
    const double from_lag = m == 0 ? start_lag : lags[m - 1];
    const double from_gain = m == 0 ? start_gain : gains[m - 1];
    const double lag_step = (lags[m] - from_lag) / 5.0;
    const double gain_step = (gains[m] - from_gain) / 5.0;
    p.lag = from_lag;
    p.gain = from_gain;
    for (int step = 0; step < 5; ++step) {
      p.gain += gain_step;
      p.lag += lag_step;
      VoxIsac_PitchFilterUpdateLag(&p);
      VoxIsac_PitchFilterSegment(input, &p, output, derivatives);
    }
  }

  if (out != nullptr) {
    // Saved before the look-ahead runs, because those 24 samples come round again at the start of
    // the next frame. After 240 samples the newest 190 begin at buffer[240].
    std::memcpy(out->buffer, p.buffer + kIsacPitchFrame, sizeof(out->buffer));
    std::memcpy(out->damper, p.damper, sizeof(out->damper));
    out->oldLag = lags[3];
    out->oldGain = gains[3];
  }

  if (mode == kIsacPitchPreFilterLookahead || mode == kIsacPitchPreFilterGains) {
    // The look-ahead keeps the lag, gain and weights of the last step, so no lag update is made.
    p.subframe = 3;
    p.samples = kIsacPitchLookahead;
    VoxIsac_PitchFilterSegment(input, &p, output, derivatives);
  }
}

}  // namespace

void VoxIsac_InitPitchFilter(IsacPitchFilterState* state) {
  std::memset(state, 0, sizeof(*state));
  // An old lag of 0 would make every positive first lag look like a jump.
  state->oldLag = 50.0;
  state->oldGain = 0.0;
}

void VoxIsac_PitchFilterUpdateLag(IsacPitchFilterParams* p) {
  // Lags outside the span the memory holds (a corrupt stream can decode
  // them) are limited to it; a lag that is not a number takes the shortest.
  double lag = p->lag;
  if (!(lag >= kMinLag)) lag = kMinLag;
  if (lag > kMaxLag) lag = kMaxLag;
  // The rounded lag + 2 puts the middle tap, number 4, at lag - 2 samples back, and the damping
  // filter supplies the other two. A lag of 50 gives offset 52, fraction 0.5 and phase 4, the row
  // that is practically a single tap.
  const double offset = std::nearbyint(lag + 1.5 + 0.5);
  p->lagOffset = static_cast<int32_t>(offset);
  const double fraction = offset - (lag + 1.5);
  // A lag + 2 halfway between two integers that rounds up gives phase 8;
  // the table has rows 0 to 7.
  int phase = static_cast<int>(std::nearbyint(8.0 * fraction - 0.5));
  if (phase < 0) phase = 0;
  if (phase > 7) phase = 7;
  p->coefficients = kIsacPitchInterpolation[phase];

  if (p->mode == kIsacPitchPreFilterGains) {
    // Mirrors the gain ramp in RunFrame: after step 2 of a subframe the gain is 0.4 of the new
    // value and 0.6 of the one before, and the weights match. The two must change together.
    p->gainWeight[p->subframe] += 0.2;
    if (p->gainWeight[p->subframe] > 1.0) p->gainWeight[p->subframe] = 1.0;
    if (p->subframe > 0) p->gainWeight[p->subframe - 1] -= 0.2;
  }
}

void VoxIsac_PitchFilterSegment(const double* input, IsacPitchFilterParams* p, double* output,
                                double (*derivatives)[kIsacPitchFrameWithLookahead]) {
  const double* taps = kIsacPitchDamperTapsTable;
  const double* coef = p->coefficients;
  for (int n = 0; n < p->samples; ++n) {
    const int index = p->index;
    const int pos = index + kIsacPitchMemory;
    // Shifts the old predictions down to make room for the new one in damper[0].
    for (int i = kIsacPitchDamperTaps - 1; i > 0; --i) p->damper[i] = p->damper[i - 1];
    const double* past = p->buffer + (pos - p->lagOffset);
    double s = 0.0;
    for (int c = 0; c < kIsacPitchInterpolTaps; ++c) s += past[c] * coef[c];
    p->damper[0] = p->gain * s;

    if (p->mode == kIsacPitchPreFilterGains) {
      // Derivatives of the output with respect to each subframe's gain; the
      // memory does not depend on this frame's gains, so positions before
      // the frame read as zero.
      const int k = index - p->lagOffset;
      // Skips taps that fall before the frame. With offset 52 and index 47, k is -5 and taps 5 to
      // 8 remain; at index 10 none do.
      const int c_min = k < 0 ? -k : 0;
      for (int j = 0; j < kIsacPitchSubframes; ++j) {
        for (int i = kIsacPitchDamperTaps - 1; i > 0; --i) p->damperDg[j][i] = p->damperDg[j][i - 1];
      }
      // Gains of later subframes cannot affect this sample, so their derivatives keep the zeros
      // set in RunFrame.
      for (int j = 0; j <= p->subframe; ++j) {
        double t = 0.0;
        for (int c = kIsacPitchInterpolTaps - 1; c >= c_min; --c) t += derivatives[j][k + c] * coef[c];
        // Product rule on gain times s: the first term is the direct effect of the gain, the
        // second its effect through earlier outputs. The input is constant here, so the buffer's
        // derivative equals the output's.
        p->damperDg[j][0] = p->gainWeight[j] * s + p->gain * t;
      }
      for (int j = 0; j <= p->subframe; ++j) {
        double d = 0.0;
        for (int i = 0; i < kIsacPitchDamperTaps; ++i) d += p->damperDg[j][i] * taps[i];
        derivatives[j][index] = -d;
      }
    }

    double d = 0.0;
    for (int i = 0; i < kIsacPitchDamperTaps; ++i) d += p->damper[i] * taps[i];
    output[index] = input[index] - d;
    // Written after the prediction is done; the shortest offset is 9, so the nine taps do not
    // reach this cell before it is filled.
    p->buffer[pos] = input[index] + output[index];
    ++p->index;
  }
}

void VoxIsac_PitchFilterFrame(const double* input, IsacPitchFilterState* state, const double* lags, double* gains,
                              int32_t mode, double* output, double (*derivatives)[kIsacPitchFrameWithLookahead]) {
  // The null pointer keeps the gain-derivative mode from saving its memory. In the other modes
  // state is both source and target, which works because RunFrame writes it after its last read.
  RunFrame(input, *state, mode == kIsacPitchPreFilterGains ? nullptr : state, lags, gains, mode, output,
           derivatives);
}

void VoxIsac_PitchFilterPre(const double* input, double* output, IsacPitchFilterState* state, const double* lags,
                            const double* gains) {
  double g[kIsacPitchSubframes];
  // The frame call takes writable gains, so a copy goes in; the post-filter passes the caller's
  // array on purpose, as its scaling is meant to be seen there.
  std::memcpy(g, gains, sizeof(g));
  VoxIsac_PitchFilterFrame(input, state, lags, g, kIsacPitchPreFilter, output, nullptr);
}

void VoxIsac_PitchFilterPost(const double* input, double* output, IsacPitchFilterState* state, const double* lags,
                             double* gains) {
  VoxIsac_PitchFilterFrame(input, state, lags, gains, kIsacPitchPostFilter, output, nullptr);
}

void VoxIsac_PitchFilterPreLookahead(const double* input, double* output, IsacPitchFilterState* state,
                                     const double* lags, const double* gains) {
  double g[kIsacPitchSubframes];
  std::memcpy(g, gains, sizeof(g));
  VoxIsac_PitchFilterFrame(input, state, lags, g, kIsacPitchPreFilterLookahead, output, nullptr);
}

void VoxIsac_PitchFilterPreGains(const double* input, double* output,
                                 double derivatives[kIsacPitchSubframes][kIsacPitchFrameWithLookahead],
                                 const IsacPitchFilterState* state, const double* lags, const double* gains) {
  double g[kIsacPitchSubframes];
  std::memcpy(g, gains, sizeof(g));
  // The gain-derivative mode only reads the state; the frame filter writes
  // it back in the other modes alone.
  VoxIsac_PitchFilterFrame(input, const_cast<IsacPitchFilterState*>(state), lags, g, kIsacPitchPreFilterGains, output,
                           derivatives);
}
