// Speech frames of the 11.8 kbit/s decoder road (received, or lost after an
// 11.8 kbit/s frame) and the post-filter of any LPC order they use.
#pragma once
#include <cstdint>

namespace qorhs::speech {

struct G729DecoderState;

// Decodes the frame whose fields are in params (bad: the frame was lost)
// into 80 samples of out, post-filtered and high-passed. Returns 0.
int32_t G729DecodeSpeech11800(G729DecoderState* state, int32_t bad, int16_t* out);

// Post-filter of one subframe with an LPC filter a of order m (10 or 30) and
// an impulse response of lh samples (at most 32): the state's factors, the
// harmonic post-filter on speech frames (frame type above 1; *voicing
// receives its delay, else 0), tilt compensation and gain control.
void G729PostFilterSubframeAnyOrder(int32_t t0, int32_t subframeStart, const int16_t* a, int16_t* out, int16_t* voicing,
                                    int32_t lh, int32_t m, int32_t frameType, G729DecoderState* state);

}  // namespace qorhs::speech
