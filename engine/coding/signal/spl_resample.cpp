// Sample-rate converters and two-band splitting filters of the
// signal-processing library: first-order all-pass sections and short
// polyphase filters on caller-owned memories.
#include <cstdint>
#include <cstring>

#include "engine/coding/signal/signal_processing.h"
#include "engine/coding/signal/spl_fixed.h"

using namespace vox::spl;

namespace {

// Half-band all-pass sets (fractions of 65536) of the Q10 converters.
constexpr uint16_t kHalfBandA[3] = {3284, 24441, 49528};
// Entries above 32767, such as 37471, need the unsigned type; ScaleDiff reads it as 37471 / 65536,
// about 0.572.
constexpr uint16_t kHalfBandB[3] = {12199, 37471, 60255};
// By-2 all-pass sets (Q14) of the Q15 converters.
constexpr int32_t kBy2Upper[3] = {821, 6110, 12382};
constexpr int32_t kBy2Lower[3] = {3050, 9368, 15063};
// Band-splitting all-pass sets.
constexpr uint16_t kQmf1[3] = {6418, 36982, 57261};
constexpr uint16_t kQmf2[3] = {21333, 49062, 63010};

// Polyphase tables (Q15).
constexpr int16_t k3To2[2][8] = {{778, -2050, 1087, 23285, 12903, -3783, 441, 222},
                                 {222, 441, -3783, 12903, 23285, 1087, -2050, 778}};
// Rows 0 and 2 mirror each other and row 1 is symmetric. The rows sum to 32838, 32842 and 32838,
// close to 32768, so a constant input keeps its level to within about 0.3 %.
constexpr int16_t k4To3[3][8] = {{767, -2362, 2434, 24406, 10620, -3838, 721, 90},
                                 {386, -381, -2646, 19062, 19062, -2646, -381, 386},
                                 {90, 721, -3838, 10620, 24406, 2434, -2362, 767}};
constexpr int16_t k11To8[3][9] = {{117, -669, 2245, -6183, 26267, 13529, -3245, 845, -138},
                                  {-101, 612, -2283, 8532, 29790, -5138, 1789, -524, 91},
                                  {50, -292, 1016, -3064, 32010, 3933, -1147, 315, -53}};
constexpr int16_t k11To8Centre[9] = {-156, 974, -3863, 18603, 21691, -6246, 2353, -712, 126};
constexpr int16_t k16To11[5][9] = {{127, -712, 2359, -6333, 23456, 16775, -3695, 945, -154},
                                   {-39, 230, -830, 2785, 32366, -2324, 760, -218, 38},
                                   {117, -663, 2222, -6133, 26634, 13070, -3174, 831, -137},
                                   {-77, 457, -1677, 5958, 31175, -4136, 1405, -408, 71},
                                   {98, -560, 1900, -5406, 29240, 9423, -2480, 663, -110}};

// One Q10 half-band branch over four state words.
inline int32_t HalfBandBranch(int32_t x, const uint16_t* c, int32_t* s) {
  // Three all-pass sections run in cascade, each giving previous input + c * (input - previous
  // output). s[0] to s[2] hold the sections' previous inputs and s[1] to s[3] their previous
  // outputs, so s[1] and s[2] each serve two sections.
  const int32_t t1 = WrapAdd32(s[0], ScaleDiff(c[0], WrapSub32(x, s[1])));
  s[0] = x;
  const int32_t t2 = WrapAdd32(s[1], ScaleDiff(c[1], WrapSub32(t1, s[2])));
  // s[1] can be replaced only now: it was read above as the first section's old output and again
  // as the second section's old input.
  s[1] = t1;
  s[3] = WrapAdd32(s[2], ScaleDiff(c[2], WrapSub32(t2, s[3])));
  s[2] = t2;
  return s[3];
}

// Rounds to nearest with halves going up: 8191 gives 0 and 8192 gives 1.
inline int32_t R14(int32_t d) { return WrapAdd32(d, 8192) >> 14; }
// Negative values move up by one after the floor shift, so -1 gives 0 and -16385 gives -1; an
// exact multiple moves too, -16384 giving 0.
inline int32_t T14(int32_t d) { return d < 0 ? (d >> 14) + 1 : d >> 14; }

// One Q15 by-2 branch over four state words.
inline int32_t By2Branch(int32_t x, const int32_t* c, int32_t* s) {
  // Same cascade and state layout as HalfBandBranch, but the difference loses its 14 low bits
  // before the multiplication by a Q14 coefficient, which keeps the product within 32 bits for Q15
  // samples. The first section rounds with R14, the other two use T14.
  const int32_t t1 = WrapAdd32(s[0], WrapMul32(R14(WrapSub32(x, s[1])), c[0]));
  s[0] = x;
  const int32_t t2 = WrapAdd32(s[1], WrapMul32(T14(WrapSub32(t1, s[2])), c[1]));
  s[1] = t1;
  s[3] = WrapAdd32(s[2], WrapMul32(T14(WrapSub32(t2, s[3])), c[2]));
  s[2] = t2;
  return s[3];
}

// The added 16384 is half of 1 << 15. The all-pass branches have unity gain for a constant, so the
// offset survives them and turns a later plain >> 15 into rounding.
inline int32_t ShortToQ15(int16_t x) { return Shl(x, 15) + 16384; }

}  // namespace

// Even samples use state words 0-3 and odd samples words 4-7, so the eight words must be kept
// between blocks. With an odd len the last sample is ignored.
void VoxSpl_DownsampleBy2(const int16_t* in, int16_t len, int16_t* out, int32_t* state) {
  if (in == nullptr || out == nullptr || state == nullptr || len <= 0) return;
  int32_t* sb = state;
  int32_t* sa = state + 4;
  for (int i = 0; i < len / 2; ++i) {
    const int32_t b = HalfBandBranch(Shl(in[2 * i], 10), kHalfBandB, sb);
    const int32_t a = HalfBandBranch(Shl(in[2 * i + 1], 10), kHalfBandA, sa);
    // The shift by 11 removes the 10 scaling bits and averages the two branches. A settled input
    // of 100 gives 102400 in each, and (204800 + 1024) >> 11 = 100.
    out[i] = Sat16(WrapAdd32(WrapAdd32(b, a), 1024) >> 11);
  }
}

// Each input sample feeds both branches and gives two outputs, so out needs 2 * len elements. The
// state halves are assigned the other way round than in VoxSpl_DownsampleBy2: set A owns words 0-3
// here.
void VoxSpl_UpsampleBy2(const int16_t* in, int16_t len, int16_t* out, int32_t* state) {
  if (in == nullptr || out == nullptr || state == nullptr || len <= 0) return;
  int32_t* sa = state;
  int32_t* sb = state + 4;
  for (int i = 0; i < len; ++i) {
    const int32_t x = Shl(in[i], 10);
    // One branch alone carries the full amplitude, so only the 10 scaling bits are removed and
    // nothing is averaged.
    out[2 * i] = Sat16(WrapAdd32(HalfBandBranch(x, kHalfBandA, sa), 512) >> 10);
    out[2 * i + 1] = Sat16(WrapAdd32(HalfBandBranch(x, kHalfBandB, sb), 512) >> 10);
  }
}

// Uses the input buffer as working space: on return in holds the halved branch outputs, not the
// samples. The input must be Q15 with the rounding offset of 16384 already included, as the
// polyphase stages deliver it.
void VoxSpl_DownBy2IntToShort(int32_t* in, int len, int16_t* out, int32_t* state) {
  if (in == nullptr || out == nullptr || state == nullptr || len <= 0) return;
  const int half = len / 2;
  // Halving each branch before the addition makes the sum an average and leaves it headroom in 32
  // bits.
  for (int i = 0; i < half; ++i) in[2 * i] = By2Branch(in[2 * i], kBy2Lower, state) >> 1;
  for (int i = 0; i < half; ++i) in[2 * i + 1] = By2Branch(in[2 * i + 1], kBy2Upper, state + 4) >> 1;
  for (int i = 0; i < half; ++i) out[i] = Sat16(WrapAdd32(in[2 * i], in[2 * i + 1]) >> 15);
}

// The result stays in Q15 with the offset of ShortToQ15 still inside, so the next stage can shift
// by 15 without adding a rounding term.
void VoxSpl_DownBy2ShortToInt(const int16_t* in, int len, int32_t* out, int32_t* state) {
  if (in == nullptr || out == nullptr || state == nullptr || len <= 0) return;
  const int half = len / 2;
  for (int i = 0; i < half; ++i) out[i] = By2Branch(ShortToQ15(in[2 * i]), kBy2Lower, state) >> 1;
  for (int i = 0; i < half; ++i)
    out[i] = WrapAdd32(out[i], By2Branch(ShortToQ15(in[2 * i + 1]), kBy2Upper, state + 4) >> 1);
}

// Returns sample-scale values in 32 bits, not Q15 and not saturated, so filter overshoot beyond
// the int16 range reaches the polyphase stage. The Q15 coefficients there need inputs of this
// scale.
void VoxSpl_UpBy2ShortToInt(const int16_t* in, int len, int32_t* out, int32_t* state) {
  if (in == nullptr || out == nullptr || state == nullptr || len <= 0) return;
  for (int i = 0; i < len; ++i) out[2 * i + 1] = By2Branch(ShortToQ15(in[i]), kBy2Lower, state) >> 15;
  for (int i = 0; i < len; ++i) out[2 * i] = By2Branch(ShortToQ15(in[i]), kBy2Upper, state + 4) >> 15;
}

// Expects Q15 input with the rounding offset included. Both passes read the same input, the first
// for the odd outputs and the second for the even ones, so out must not overlap in.
void VoxSpl_UpBy2IntToShort(const int32_t* in, int len, int16_t* out, int32_t* state) {
  if (in == nullptr || out == nullptr || state == nullptr || len <= 0) return;
  for (int i = 0; i < len; ++i) out[2 * i + 1] = Sat16(By2Branch(in[i], kBy2Lower, state) >> 15);
  for (int i = 0; i < len; ++i) out[2 * i] = Sat16(By2Branch(in[i], kBy2Upper, state + 4) >> 15);
}

namespace {
// The low-pass-by-2 core over already-scaled Q15 inputs given by a reader.
template <typename Reader>
void LPBy2Core(Reader x, int len, int32_t* out, int32_t* state) {
  // Keeps the sample rate: each output, even or odd, averages a lower-set and an upper-set branch.
  // That takes four branches and 16 state words, against two branches and 8 words in the by-2
  // converters.
  const int half = len / 2;
  // (a) odd inputs delayed by one pair, lower set, words 0-3.
  int32_t delayed = state[12];
  // state[12] still holds the last odd input of the previous block, because step (d) stores its
  // input there. It must be read before step (d) runs, or the one-pair delay would break at the
  // block boundary.
  for (int i = 0; i < half; ++i) {
    out[2 * i] = By2Branch(delayed, kBy2Lower, state) >> 1;
    delayed = x(2 * i + 1);
  }
  // (b) even inputs, upper set, words 4-7.
  for (int i = 0; i < half; ++i)
    out[2 * i] = WrapAdd32(out[2 * i], By2Branch(x(2 * i), kBy2Upper, state + 4) >> 1) >> 15;
  // (c) even inputs, lower set, words 8-11.
  for (int i = 0; i < half; ++i) out[2 * i + 1] = By2Branch(x(2 * i), kBy2Lower, state + 8) >> 1;
  // (d) odd inputs, upper set, words 12-15 (word 12 keeps the last odd input).
  for (int i = 0; i < half; ++i)
    out[2 * i + 1] = WrapAdd32(out[2 * i + 1], By2Branch(x(2 * i + 1), kBy2Upper, state + 12) >> 1) >> 15;
}
}  // namespace

void VoxSpl_LPBy2ShortToInt(const int16_t* in, int len, int32_t* out, int32_t* state) {
  if (in == nullptr || out == nullptr || state == nullptr || len <= 0) return;
  LPBy2Core([in](int i) { return ShortToQ15(in[i]); }, len, out, state);
}

// Step (a) writes the even output slots before step (b) reads the even inputs, so in and out must
// be separate buffers.
void VoxSpl_LPBy2IntToInt(const int32_t* in, int len, int32_t* out, int32_t* state) {
  if (in == nullptr || out == nullptr || state == nullptr || len <= 0) return;
  LPBy2Core([in](int i) { return in[i]; }, len, out, state);
}

// ---------------------------------------------------------------------------
// Polyphase stages.
// ---------------------------------------------------------------------------
namespace {
inline int32_t Dot8(const int16_t* c, const int32_t* in) {
  // Starting at 16384 puts the rounding term into the Q15 sum, which is returned unshifted; the
  // following by-2 stage does the >> 15.
  int32_t sum = 16384;
  for (int k = 0; k < 8; ++k) sum = WrapAdd32(sum, WrapMul32(c[k], in[k]));
  return sum;
}
}  // namespace

// Each round turns 3 inputs into 2 outputs but reads in[0] to in[8], so K rounds need 3 * K + 6
// readable words. The converters supply 8 history words ahead of the 3 * K new ones.
void VoxSpl_Resample48khzTo32khz(const int32_t* in, int32_t* out, int K) {
  if (in == nullptr || out == nullptr) return;
  for (int m = 0; m < K; ++m) {
    const int32_t o0 = Dot8(k3To2[0], in);
    out[0] = o0;
    const int32_t o1 = Dot8(k3To2[1], in + 1);
    out[1] = o1;
    in += 3;
    out += 2;
  }
}

// Each round turns 4 inputs into 3 outputs and reads in[0] to in[9], so K rounds need 4 * K + 6
// readable words.
void VoxSpl_Resample32khzTo24khz(const int32_t* in, int32_t* out, int K) {
  if (in == nullptr || out == nullptr) return;
  for (int m = 0; m < K; ++m) {
    for (int j = 0; j < 3; ++j) out[j] = Dot8(k4To3[j], in + j);
    in += 4;
    out += 3;
  }
}

void VoxSpl_DotProdIntToInt(const int32_t* in1, const int32_t* in2, const int16_t* coef, int32_t* out1,
                            int32_t* out2) {
  // Both sums stay in locals until the loop ends, because an output may lie on an input word: in
  // VoxSpl_Resample8khzTo22khz the first round's out[10] is the same word as in[0].
  int32_t s1 = 16384, s2 = 16384;
  for (int k = 0; k < 9; ++k) {
    s1 = WrapAdd32(s1, WrapMul32(coef[k], in1[k]));
    // in2 points at the highest word of its window and is read downwards, so one coefficient row
    // yields two outputs at mirrored positions.
    s2 = WrapAdd32(s2, WrapMul32(coef[k], *(in2 - k)));
  }
  *out1 = s1;
  *out2 = s2;
}

void VoxSpl_DotProdIntToShort(const int32_t* in1, const int32_t* in2, const int16_t* coef, int16_t* out1,
                              int16_t* out2) {
  int32_t s1, s2;
  VoxSpl_DotProdIntToInt(in1, in2, coef, &s1, &s2);
  *out1 = Sat16(s1 >> 15);
  *out2 = Sat16(s2 >> 15);
}

void VoxSpl_Resample44khzTo32khz(const int32_t* in, int32_t* out, int K) {
  if (in == nullptr || out == nullptr) return;
  for (int m = 0; m < K; ++m) {
    // Output j lies at input position 3 + j * 11 / 8. Output 0 falls exactly on in[3] and needs no
    // filter, only the Q15 scale and rounding offset of its neighbours.
    out[0] = WrapAdd32(Shl(in[3], 15), 16384);
    int32_t centre = 16384;
    for (int k = 0; k < 9; ++k) centre = WrapAdd32(centre, WrapMul32(k11To8Centre[k], in[5 + k]));
    out[4] = centre;
    // Outputs j and 8 - j are mirror images around position 8.5, so the two indices of each pair
    // add up to 17. A round reads in[0] to in[17], and K rounds need 11 * K + 7 words.
    VoxSpl_DotProdIntToInt(&in[0], &in[17], k11To8[0], &out[1], &out[7]);
    VoxSpl_DotProdIntToInt(&in[2], &in[15], k11To8[1], &out[2], &out[6]);
    VoxSpl_DotProdIntToInt(&in[3], &in[14], k11To8[2], &out[3], &out[5]);
    in += 11;
    out += 8;
  }
}

void VoxSpl_32khzTo22khzIntToInt(const int32_t* in, int32_t* out, int K) {
  if (in == nullptr || out == nullptr) return;
  for (int m = 0; m < K; ++m) {
    out[0] = WrapAdd32(Shl(in[3], 15), 16384);
    // Output j lies at 3 + j * 16 / 11, so j and 11 - j mirror around position 11 and the indices
    // add up to 22. This pair has to come first: out[10] may overwrite in[0], which the later
    // pairs no longer read.
    VoxSpl_DotProdIntToInt(&in[0], &in[22], k16To11[0], &out[1], &out[10]);
    VoxSpl_DotProdIntToInt(&in[2], &in[20], k16To11[1], &out[2], &out[9]);
    VoxSpl_DotProdIntToInt(&in[3], &in[19], k16To11[2], &out[3], &out[8]);
    VoxSpl_DotProdIntToInt(&in[5], &in[17], k16To11[3], &out[4], &out[7]);
    VoxSpl_DotProdIntToInt(&in[6], &in[16], k16To11[4], &out[5], &out[6]);
    in += 16;
    out += 11;
  }
}

void VoxSpl_32khzTo22khzIntToShort(const int32_t* in, int16_t* out, int K) {
  if (in == nullptr || out == nullptr) return;
  for (int m = 0; m < K; ++m) {
    // The inputs are already at sample scale, so this one is only saturated, while the filtered
    // outputs also lose their 15 coefficient bits.
    out[0] = Sat16(in[3]);
    VoxSpl_DotProdIntToShort(&in[0], &in[22], k16To11[0], &out[1], &out[10]);
    VoxSpl_DotProdIntToShort(&in[2], &in[20], k16To11[1], &out[2], &out[9]);
    VoxSpl_DotProdIntToShort(&in[3], &in[19], k16To11[2], &out[3], &out[8]);
    VoxSpl_DotProdIntToShort(&in[5], &in[17], k16To11[3], &out[4], &out[7]);
    VoxSpl_DotProdIntToShort(&in[6], &in[16], k16To11[4], &out[5], &out[6]);
    in += 16;
    out += 11;
  }
}

// ---------------------------------------------------------------------------
// 10 ms converters.
// ---------------------------------------------------------------------------
namespace {
// Puts the 8-word polyphase history ahead of the new samples and keeps the
// last 8 new samples as the next history.
inline void SwapHistory(int32_t* history, int32_t* slot, const int32_t* last8) {
  // The old history must be copied out before it is overwritten. The slot lies directly below the
  // new samples, so the polyphase stage sees one unbroken run across the block boundary.
  std::memcpy(slot, history, 8 * sizeof(int32_t));
  std::memcpy(history, last8, 8 * sizeof(int32_t));
}
}  // namespace

void VoxSpl_Resample48khzTo16khz(const int16_t* in, int16_t* out, VoxSpl_State48khzTo16khz* state,
                                 int32_t* tmpmem) {
  if (in == nullptr || out == nullptr || state == nullptr || tmpmem == nullptr) return;
  // The 480 filtered samples fill words 16 to 495, so tmpmem needs 496 words. History goes to
  // words 8-15, and the 320 polyphase outputs start at word 0, trailing the words still to be
  // read.
  VoxSpl_LPBy2ShortToInt(in, 480, tmpmem + 16, state->S_48_48);
  SwapHistory(state->S_48_32, tmpmem + 8, tmpmem + 488);
  VoxSpl_Resample48khzTo32khz(tmpmem + 8, tmpmem, 160);
  VoxSpl_DownBy2IntToShort(tmpmem, 320, out, state->S_32_16);
}

void VoxSpl_Resample16khzTo48khz(const int16_t* in, int16_t* out, VoxSpl_State16khzTo48khz* state,
                                 int32_t* tmpmem) {
  if (in == nullptr || out == nullptr || state == nullptr || tmpmem == nullptr) return;
  // 160 samples become 320 in words 16 to 335, then 80 rounds give 240, and the last stage doubles
  // them to 480 outputs.
  VoxSpl_UpBy2ShortToInt(in, 160, tmpmem + 16, state->S_16_32);
  SwapHistory(state->S_32_24, tmpmem + 8, tmpmem + 328);
  VoxSpl_Resample32khzTo24khz(tmpmem + 8, tmpmem, 80);
  VoxSpl_UpBy2IntToShort(tmpmem, 240, out, state->S_24_48);
}

void VoxSpl_Resample48khzTo8khz(const int16_t* in, int16_t* out, VoxSpl_State48khzTo8khz* state,
                                int32_t* tmpmem) {
  if (in == nullptr || out == nullptr || state == nullptr || tmpmem == nullptr) return;
  VoxSpl_DownBy2ShortToInt(in, 480, tmpmem + 256, state->S_48_24);
  // The 240 results end at word 255, just below the input at word 256, so the two do not overlap.
  // Then 80 rounds give 160 words and the final halving 80 samples.
  VoxSpl_LPBy2IntToInt(tmpmem + 256, 240, tmpmem + 16, state->S_24_24);
  SwapHistory(state->S_24_16, tmpmem + 8, tmpmem + 248);
  VoxSpl_Resample48khzTo32khz(tmpmem + 8, tmpmem, 80);
  VoxSpl_DownBy2IntToShort(tmpmem, 160, out, state->S_16_8);
}

void VoxSpl_Resample22khzTo16khz(const int16_t* in, int16_t* out, VoxSpl_State22khzTo16khz* state,
                                 int32_t* tmpmem) {
  if (in == nullptr || out == nullptr || state == nullptr || tmpmem == nullptr) return;
  // Five sub-blocks of 44 samples make the 220 of a block. Each becomes 88, then 64, then 32, for
  // 160 outputs in total; the state carries over between sub-blocks, so tmpmem needs only 104
  // words.
  for (int k = 0; k < 5; ++k) {
    VoxSpl_UpBy2ShortToInt(in, 44, tmpmem + 16, state->S_22_44);
    SwapHistory(state->S_44_32, tmpmem + 8, tmpmem + 96);
    VoxSpl_Resample44khzTo32khz(tmpmem + 8, tmpmem, 8);
    VoxSpl_DownBy2IntToShort(tmpmem, 64, out, state->S_32_16);
    in += 44;
    out += 32;
  }
}

void VoxSpl_Resample16khzTo22khz(const int16_t* in, int16_t* out, VoxSpl_State16khzTo22khz* state,
                                 int32_t* tmpmem) {
  if (in == nullptr || out == nullptr || state == nullptr || tmpmem == nullptr) return;
  // Four sub-blocks of 40 samples become 80, then 55 each, for 220 outputs. The polyphase stage is
  // the last one here and writes int16 directly to out.
  for (int k = 0; k < 4; ++k) {
    VoxSpl_UpBy2ShortToInt(in, 40, tmpmem + 8, state->S_16_32);
    SwapHistory(state->S_32_22, tmpmem, tmpmem + 80);
    VoxSpl_32khzTo22khzIntToShort(tmpmem, out, 5);
    in += 40;
    out += 55;
  }
}

void VoxSpl_Resample22khzTo8khz(const int16_t* in, int16_t* out, VoxSpl_State22khzTo8khz* state,
                                int32_t* tmpmem) {
  if (in == nullptr || out == nullptr || state == nullptr || tmpmem == nullptr) return;
  // Two sub-blocks of 110 samples pass 10 rounds of 11 to 8, giving 80 words and then 40 outputs
  // each.
  for (int k = 0; k < 2; ++k) {
    VoxSpl_LPBy2ShortToInt(in, 110, tmpmem + 16, state->S_22_22);
    SwapHistory(state->S_22_16, tmpmem + 8, tmpmem + 118);
    VoxSpl_Resample44khzTo32khz(tmpmem + 8, tmpmem, 10);
    VoxSpl_DownBy2IntToShort(tmpmem, 80, out, state->S_16_8);
    in += 110;
    out += 40;
  }
}

void VoxSpl_Resample8khzTo22khz(const int16_t* in, int16_t* out, VoxSpl_State8khzTo22khz* state,
                                int32_t* tmpmem) {
  if (in == nullptr || out == nullptr || state == nullptr || tmpmem == nullptr) return;
  for (int k = 0; k < 2; ++k) {
    // The samples start at word 18 and the history at word 10, so the first round's 11 outputs in
    // words 0-10 touch only the oldest history word.
    VoxSpl_UpBy2ShortToInt(in, 40, tmpmem + 18, state->S_8_16);
    SwapHistory(state->S_16_11, tmpmem + 10, tmpmem + 90);
    VoxSpl_32khzTo22khzIntToInt(tmpmem + 10, tmpmem, 5);
    VoxSpl_UpBy2IntToShort(tmpmem, 55, out, state->S_11_22);
    in += 40;
    out += 110;
  }
}

// Clears the filter memories and the polyphase history together, so the next block is converted as
// if zeros had come before it. A null state is ignored.
void VoxSpl_ResetResample48khzTo16khz(VoxSpl_State48khzTo16khz* state) {
  if (state) std::memset(state, 0, sizeof(*state));
}
void VoxSpl_ResetResample16khzTo48khz(VoxSpl_State16khzTo48khz* state) {
  if (state) std::memset(state, 0, sizeof(*state));
}
void VoxSpl_ResetResample48khzTo8khz(VoxSpl_State48khzTo8khz* state) {
  if (state) std::memset(state, 0, sizeof(*state));
}
void VoxSpl_ResetResample22khzTo16khz(VoxSpl_State22khzTo16khz* state) {
  if (state) std::memset(state, 0, sizeof(*state));
}
void VoxSpl_ResetResample16khzTo22khz(VoxSpl_State16khzTo22khz* state) {
  if (state) std::memset(state, 0, sizeof(*state));
}
void VoxSpl_ResetResample22khzTo8khz(VoxSpl_State22khzTo8khz* state) {
  if (state) std::memset(state, 0, sizeof(*state));
}
void VoxSpl_ResetResample8khzTo22khz(VoxSpl_State8khzTo22khz* state) {
  if (state) std::memset(state, 0, sizeof(*state));
}

// ---------------------------------------------------------------------------
// Band splitting.
// ---------------------------------------------------------------------------
namespace {
inline int32_t SubSat(int32_t a, int32_t b) { return plat::fx::SatSub32(a, b); }

// Needs len >= 1 and separate x and y, since y[n] uses x[n - 1] after y[n - 1] was stored. st
// keeps the last input and last output, which stand in for index -1 in the next block.
void AllPassSection(const int32_t* x, int len, int32_t* y, uint16_t a, int32_t* st) {
  y[0] = WrapAdd32(st[0], ScaleDiff(a, SubSat(x[0], st[1])));
  for (int n = 1; n < len; ++n) y[n] = WrapAdd32(x[n - 1], ScaleDiff(a, SubSat(x[n], y[n - 1])));
  st[0] = x[len - 1];
  st[1] = y[len - 1];
}
}  // namespace

// The sections run from in to out, back to in, and to out again, so the result lands in out and
// the input is overwritten. state holds six words, two per section.
void VoxSpl_AllPassQMF(int32_t* in, int16_t len, int32_t* out, const uint16_t* coef, int32_t* state) {
  if (in == nullptr || out == nullptr || coef == nullptr || state == nullptr || len <= 0) return;
  AllPassSection(in, len, out, coef[0], state);
  AllPassSection(out, len, in, coef[1], state + 2);
  AllPassSection(in, len, out, coef[2], state + 4);
}

void VoxSpl_AnalysisQMF(const int16_t* in, int16_t* low, int16_t* high, int32_t* state1, int32_t* state2) {
  if (in == nullptr || low == nullptr || high == nullptr || state1 == nullptr || state2 == nullptr) return;
  constexpr int n = kVoxSplQmfBandLength;
  int32_t even[n], odd[n], f1[n], f2[n];
  for (int i = 0; i < n; ++i) {
    even[i] = Shl(in[2 * i], 10);
    odd[i] = Shl(in[2 * i + 1], 10);
  }
  VoxSpl_AllPassQMF(odd, n, f1, kQmf1, state1);
  VoxSpl_AllPassQMF(even, n, f2, kQmf2, state2);
  for (int i = 0; i < n; ++i) {
    // The half sum is the low band and the half difference the high band. A settled input of 100
    // gives f1 = f2 = 102400, hence low = 100 and high = 1024 >> 11 = 0.
    low[i] = Sat16(WrapAdd32(WrapAdd32(f1[i], f2[i]), 1024) >> 11);
    high[i] = Sat16(WrapAdd32(WrapSub32(f1[i], f2[i]), 1024) >> 11);
  }
}

void VoxSpl_SynthesisQMF(const int16_t* low, const int16_t* high, int16_t* out, int32_t* state1,
                         int32_t* state2) {
  if (low == nullptr || high == nullptr || out == nullptr || state1 == nullptr || state2 == nullptr) return;
  constexpr int n = kVoxSplQmfBandLength;
  int32_t sum[n], diff[n], f1[n], f2[n];
  for (int i = 0; i < n; ++i) {
    // Sum and difference undo the half sum and half difference of VoxSpl_AnalysisQMF, giving back
    // its odd and even branches. That is why no extra halving follows.
    sum[i] = Shl(low[i] + high[i], 10);
    diff[i] = Shl(low[i] - high[i], 10);
  }
  // The coefficient sets are swapped against the analysis: the odd path met kQmf1 there and meets
  // kQmf2 here, the even path the reverse. Both paths thus pass the same cascade and stay aligned
  // in phase.
  VoxSpl_AllPassQMF(sum, n, f1, kQmf2, state1);
  VoxSpl_AllPassQMF(diff, n, f2, kQmf1, state2);
  for (int i = 0; i < n; ++i) {
    out[2 * i] = Sat16(WrapAdd32(f2[i], 512) >> 10);
    out[2 * i + 1] = Sat16(WrapAdd32(f1[i], 512) >> 10);
  }
}
