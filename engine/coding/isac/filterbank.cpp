// iSAC filter banks.
#include "engine/coding/isac/filterbank.h"

#include <cstring>

namespace {

// Splits a 480-sample frame into two 240-sample half-bands and merges such a pair back. Splitting
// high-passes the input, runs odd and even samples through a time-reversed all-pass cascade and
// then forward through part of it, and takes half the sum and half the difference; a second path
// without look-ahead gives the causal pair. Merging undoes sum and difference, finishes each
// channel with the other channel's sections and high-passes twice. Filter memory lives in the
// caller's state, so frames must come in order.
constexpr float kComposite[4] = {0.0347f, 0.1544f, 0.3826f, 0.744f};
constexpr float kUpperChannel[2] = {0.0347f, 0.3826f};
constexpr float kLowerChannel[2] = {0.1544f, 0.744f};

constexpr float kUpperTransform[2][4] = {{-0.0015867851f, 0.0012715781f, -0.0010480568f, 0.00084837247f},
                                         {0.0013446799f, -0.0010775655f, 0.0008881479f, -0.00071893074f}};
constexpr float kLowerTransform[2][4] = {{-0.0017068604f, 0.0013678011f, -0.0011273653f, 0.00091257057f},
                                         {0.0010309428f, -0.00082615076f, 0.00068092754f, -0.0005511917f}};

constexpr float kOutputHighpass1[4] = {-1.9970105f, 0.997142f, 0.017010493f, -0.017042045f};
constexpr float kOutputHighpass2[4] = {-1.9864529f, 0.9867244f, 0.006452945f, -0.0066243554f};

// The numerator is 1, c0 + c2, c1 + c3: for both output sections 1, -1.98, 0.9801, a double zero
// at 0.99. x is read before out[n] is written, so in and out may be the same array.
void Highpass(const float* c, float* s, const float* in, float* out, int length) {
  for (int n = 0; n < length; ++n) {
    const float x = in[n];
    const float y = x + c[2] * s[0] + c[3] * s[1];
    const float t = x - c[0] * s[0] - c[1] * s[1];
    s[1] = s[0];
    s[0] = t;
    out[n] = y;
  }
}

// Backward pass of one polyphase channel: `first` is the newest sample's
// index in x (479 odd channel, 478 even channel). Fills ch[0..263] in forward
// order and renews the look-ahead; `copy` receives the composite state.
void BackwardChannel(const float* x, int first, float* lookahead, float* ch, float* copy) {
  float state[4] = {0, 0, 0, 0};
  float v[240];
  for (int k = 0; k < 240; ++k) v[k] = x[first - 2 * k];
  VoxIsac_AllPassCascadeFloat(state, 4, v, kComposite, 240);
  for (int k = 0; k < 240; ++k) ch[263 - k] = v[k];
  // Saved at the seam between this frame and the previous one, before the look-ahead samples
  // advance the state.
  std::memcpy(copy, state, sizeof(state));
  // The old look-ahead holds the 24 channel samples just before this frame, so the reversed filter
  // runs on into them.
  VoxIsac_AllPassCascadeFloat(state, 4, lookahead, kComposite, kIsacBankLookahead);
  for (int k = 0; k < kIsacBankLookahead; ++k) {
    ch[23 - k] = lookahead[k];
    lookahead[k] = x[first - 2 * k];
  }
}

}  // namespace

const float kIsacInputHighpass[4] = {-1.9489596f, 0.94984514f, -0.05101826f, 0.05015484f};

void VoxIsac_AllPassCascadeFloat(float* states, int sections, float* samples, const float* factors, int length) {
  for (int s = 0; s < sections; ++s) {
    const float a = factors[s];
    float z = states[s];
    for (int n = 0; n < length; ++n) {
      const float x = samples[n];
      const float t = z + a * x;
      z = x - a * t;
      samples[n] = t;
    }
    states[s] = z;
  }
}

void VoxIsac_InitPreFilterbank(IsacSplitBandsState* state) { std::memset(state, 0, sizeof(*state)); }

void VoxIsac_InitPostFilterbank(IsacMergeBandsState* state) { std::memset(state, 0, sizeof(*state)); }

void VoxIsac_SplitBands(const float* input, float* low, float* high, double* low_causal, double* high_causal,
                        IsacSplitBandsState* state) {
  float x[480];
  Highpass(kIsacInputHighpass, state->highpass, input, x, 480);
  float u[264];
  float l[264];
  float c_up[4];
  float c_low[4];
  BackwardChannel(x, 479, state->lookaheadUpper, u, c_up);
  BackwardChannel(x, 478, state->lookaheadLower, l, c_low);
  for (int r = 0; r < 2; ++r) {
    for (int n = 0; n < 4; ++n) {
      // The previous call reached this point without knowing the samples that follow; the backward
      // state from the seam corrects the forward states, so this must precede the forward
      // cascades.
      state->forwardUpper[r] += kUpperTransform[r][n] * c_up[n];
      state->forwardLower[r] += kLowerTransform[r][n] * c_low[n];
    }
  }
  VoxIsac_AllPassCascadeFloat(state->forwardUpper, 2, u, kUpperChannel, 240);
  VoxIsac_AllPassCascadeFloat(state->forwardLower, 2, l, kLowerChannel, 240);
  for (int k = 0; k < 240; ++k) {
    low[k] = 0.5f * (u[k] + l[k]);
    high[k] = 0.5f * (u[k] - l[k]);
  }
  for (int k = 0; k < 240; ++k) {
    u[k] = x[2 * k + 1];
    l[k] = x[2 * k];
  }
  VoxIsac_AllPassCascadeFloat(state->causalUpper, 2, u, kUpperChannel, 240);
  VoxIsac_AllPassCascadeFloat(state->causalLower, 2, l, kLowerChannel, 240);
  for (int k = 0; k < 240; ++k) {
    low_causal[k] = 0.5f * (u[k] + l[k]);
    high_causal[k] = 0.5f * (u[k] - l[k]);
  }
}

void VoxIsac_MergeBands(const float* low, const float* high, float* output, IsacMergeBandsState* state) {
  float p[240];
  float q[240];
  for (int k = 0; k < 240; ++k) {
    p[k] = low[k] + high[k];
    q[k] = low[k] - high[k];
  }
  // p equals the split's u, which has in effect passed the lower sections backwards in time;
  // running them forwards cancels that phase. The swapped factor tables are therefore deliberate.
  VoxIsac_AllPassCascadeFloat(state->upper, 2, p, kLowerChannel, 240);
  VoxIsac_AllPassCascadeFloat(state->lower, 2, q, kUpperChannel, 240);
  for (int k = 0; k < 240; ++k) {
    output[2 * k] = q[k];
    output[2 * k + 1] = p[k];
  }
  Highpass(kOutputHighpass1, state->highpass1, output, output, 480);
  Highpass(kOutputHighpass2, state->highpass2, output, output, 480);
}
