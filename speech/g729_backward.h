// Backward-adaptive LPC of the 11.8 kbit/s G.729 mode: the order-30 analysis
// of the past synthesis shared by encoder and decoder, the log-energy scale of
// the prediction gains, the forward/backward decision of the encoder with its
// long-term statistics, the decoder's dominance counts and its pitch tracker.
#pragma once
#include <cstdint>

#include "speech/lpc.h"

namespace qorhs::speech {

struct G729EncoderState;
struct G729DecoderState;

// Energy of x[0..n-1] on a log scale of about 617 per doubling of the sum of
// squares (1 below a sum of 16).
int16_t G729EnergyDb(const int16_t* x, int32_t n);

// Order-30 lag window of 31 autocorrelations r (r[1..30] are windowed in
// place), then out[k] = (r[k] + 1) << n with n the shift that normalises
// r[0] + 1.
void G729LagWindow30(int32_t* r, int32_t* out);

// Backward analysis of a 145-sample synthesis history (oldest first): the
// order-30 filter out[0..30] (Q12, bandwidth-expanded by 0.98). An unstable
// recursion reuses lastStable and reflection; a coefficient of 32767 or more
// reuses lastUnsaturated; otherwise both records are refreshed.
void G729BackwardFilter(const int16_t* history, BackwardLpcMemory* memory, int16_t* lastStable, int16_t* reflection,
                        int16_t* lastUnsaturated, int16_t* out);

// Counts of backward (mode != 0) and forward decisions, halved together at
// 100; *dominant is 1 when at least 10 are counted and the backward count
// exceeds four times the forward count.
void G729UpdateLpcModeStatistics(int16_t* backwardCount, int16_t* forwardCount, int16_t* dominant, int32_t mode);

// Pitch tracker: a lag close to the tracked one raises the stability; a jump
// to a multiple or sub-multiple while stable is replaced by the last stable
// lag; any other change starts over.
void G729TrackPitchLag(int16_t* lag, int16_t* fraction, int16_t* trackedLag, int16_t* stability, int16_t* stableLag,
                       int16_t* stableFraction);

// Update of the global stationarity G (0..32000) from the frame's mode and
// the backward and forward prediction gains.
void G729UpdateLpcModeThreshold(int16_t* backwardRun, int16_t* backwardRunValue, int32_t mode,
                                int16_t* globalStationarity, int32_t gainBackward, int32_t gainForward,
                                int32_t previousMode);

// Initial values of the encoder's decision fields.
void G729LpcModeReset(G729EncoderState* state);

// Forward/backward decision of one 11.8 kbit/s frame. speech: the frame's 80
// samples with 30 readable before them; aq: two order-10 filters (2 x 11);
// b: two order-30 filters (2 x 31), b[31..61] holding the frame's backward
// filter on entry, both subframes' smoothed filters on return; lspNew, lspOld:
// ten LSPs each. Writes 0 (forward) or 1 (backward) to *mode. 0, or -3 for a
// null pointer.
int32_t G729SelectLpcMode(const int16_t* speech, const int16_t* aq, int16_t* b, int16_t* mode, const int16_t* lspNew,
                          const int16_t* lspOld, G729EncoderState* state);

// ---------------------------------------------------------------------------
// Decoder side (frames of 11.8 kbit/s, received or concealed).

// Backward filter a (31) of the decoder from its synthesis history, before
// the history moves; the state's stable and unsaturated filters stand in as
// in G729BackwardFilter.
void G729DecoderBackwardAnalysis(G729DecoderState* state, int16_t* a);

// After the history shift: a backward-mode frame blends a with the filter
// stored at the last loss (weight erasureFilterWeight); a lost frame whose
// predecessor was a received 11.8 kbit/s frame stores a as that filter.
void G729BlendErasureFilter(G729DecoderState* state, int16_t* a, int32_t lpcMode, int32_t storeErasureFilter);

// Filters of a backward-mode frame: a blended with previousFilter (weight
// switchFilterWeight, lowered by 410 first); aq receives subframe 1's
// filter (the average with previousFilter) and subframe 2's (a), 2 x 31;
// previousFilter := a.
void G729BackwardFrameFilters(G729DecoderState* state, const int16_t* a, int16_t* aq);

// Run of backward-mode subframes (at most 30); any other subframe resets it.
// Returns 1 when the subframe is stationary (the run reached 30).
int32_t G729CountBackwardSubframe(G729DecoderState* state, int32_t backwardMode);

// Gains of a lost 11.8 kbit/s subframe: both gains attenuated by
// mutingFactor with the predictor's erasure update; the first two lost
// subframes keep the pitch gain at 1.0 (stationary) or 0.95 and the code
// gain; later ones lower mutingFactor (stationary: only after ten lost
// subframes). pitchGain and codeGain receive the result, also in gains.
void G729ConcealGains11800(G729DecoderState* state, int32_t stationary, int16_t* gains);

// End-of-frame bookkeeping of the LPC mode: dominance counts of a loud
// frame (synth: its 80 samples), the previous-frame fields and the erasure
// weight. Returns the dominance flag of the frame.
int32_t G729EndFrameLpcMode(G729DecoderState* state, const int16_t* synth, int32_t lpcMode, int32_t badFrame,
                            int16_t voicing);

// End of a frame of the multi-rate decoder at another rate (6.4 kbit/s or
// no speech): forward-mode bookkeeping, the run of backward subframes ends
// and previousFilter := a2 (order 10) followed by zeros.
void G729EndFrameOtherRate(G729DecoderState* state, const int16_t* synth, int32_t badFrame, int16_t voicing,
                           const int16_t* a2);

// Post-filter factors of an 11.8 kbit/s frame: backward-dominated frames
// fade the post-filter out by steps, other frames fade it back in.
void G729AdaptPostFilterFactors(G729DecoderState* state, int32_t lpcModeField, int32_t dominant);

}  // namespace qorhs::speech
