// Pitch-synchronous changes of the amount of audio: merge (joins new speech
// to a concealment), accelerate (removes one pitch period) and pre-emptive
// expand (inserts one). The lag is searched on a 4 kHz signal and refined by
// peak detection; the joins are cross-fades.
#include <cstring>

#include "engine/coding/jbuf/jbuf_internal.h"
#include "engine/coding/signal/signal_processing.h"
#include "engine/coding/signal/spl_fixed.h"

using vox::spl::Sat16;
using vox::spl::Shl;
using vox::spl::Shr;
using vox::spl::ShiftRightSigned;

namespace {

// Returned when the input cannot be stretched; the output then still holds an unchanged copy of
// it.
constexpr int kStretchTooShort = -1000;

int Norm(int32_t v) { return VoxSpl_NormW32(v); }
int MaxAbs(const int16_t* x, int n) { return n > 0 ? VoxSpl_MaxAbsValueW16(x, n) : 0; }
int Taps(int fs) { return fs == 8000 ? 3 : (fs == 16000 ? 5 : 7); }

// memmove, since the ranges may overlap, as in the last step of JbufMerge. A count of zero or less
// does nothing.
void Copy(int16_t* out, const int16_t* in, int n) {
  if (n > 0) std::memmove(out, in, static_cast<size_t>(n) * sizeof(int16_t));
}

// Old samples a fade out while new samples b fade in over n samples.
void CrossFade(int16_t* out, const int16_t* a, const int16_t* b, int n) {
  // Weights in Q14 that leave out both end points, so neither end is a pure copy. For n = 3 the
  // step is 4096 and the old samples get 12288, 8192 and 4096.
  const int32_t step = n > 0 ? 16384 / (n + 1) : 0;
  int32_t f = 16384 - step;
  for (int i = 0; i < n; ++i) {
    out[i] = Sat16((a[i] * f + b[i] * (16384 - f) + 8192) >> 14);
    f -= step;
  }
}

// Best lag (samples at fs) of decoded speech with itself, from 20M on;
// `values` of the 50 correlation values are searched. -1 on decimation failure.
int StretchLag(const JbufSignal* s, const int16_t* d, int n, int maxAbs, int values) {
  const int M = s->fs / 8000;
  int16_t d4[110];
  if (JbufDecimate4k(d + Taps(s->fs) - 1, n - (Taps(s->fs) - 1), d4, 110, s->fs, true) != 0) return -1;
  // Fifty products are summed, which needs up to 6 bits of headroom; louder input is scaled down
  // further.
  int shift = 6 - Norm(maxAbs * maxAbs);
  if (shift < 0) shift = 0;
  int32_t corr[50];
  // Fifty samples are compared with the signal 10 to 59 samples earlier at 4 kHz, which is 2.5 to
  // 14.75 ms. The 10 returns as 20 * M in the result.
  VoxSpl_CrossCorrelation(corr, d4 + 60, d4 + 50, 50, 50, static_cast<int16_t>(shift), -1);
  int16_t c16[51];
  // Brings the largest value below 1 << 14 so the correlation fits in 16 bits.
  int sh = 17 - Norm(VoxSpl_MaxAbsValueW32(corr, 50));
  if (sh < 0) sh = 0;
  VoxSpl_VectorBitShiftW32ToW16(c16, 50, corr, static_cast<int16_t>(sh));
  c16[50] = 0;
  int index = 0;
  int16_t value = 0;
  JbufPeakDetection(c16, values, 1, M, &index, &value);
  return index + 20 * M;
}

// Whether the two periods before and after `at` are alike enough to join
// (or quiet enough that it does not matter). *active tells which.
bool StretchVerdict(const JbufSignal* s, const int16_t* d, int at, int best, int maxAbs, bool* active) {
  const int16_t* A = d + at - best;
  const int16_t* B = d + at;
  // Chosen so that a sum of `best` squares of the loudest sample fits in 32 bits.
  int sc = 31 - Norm(maxAbs * maxAbs) - Norm(best);
  if (sc < 0) sc = 0;
  const int32_t e1 = VoxSpl_DotProductWithScale(A, A, best, sc);
  const int32_t e2 = VoxSpl_DotProductWithScale(B, B, best, sc);
  const int32_t c = VoxSpl_DotProductWithScale(A, B, best, sc);
  const int32_t noise = s->bgn.initialised ? s->bgn.energy : 75000;
  int w = 16 - Norm(noise);
  if (w < 0) w = 0;
  // When sc is 0, the signal is active if e1 + e2 exceeds 16 * best * noise, so if its mean energy
  // is above 8 times the noise. Without a noise estimate 75000 stands in.
  const int64_t sum = static_cast<int64_t>(e1) + e2;
  const int32_t left = static_cast<int32_t>((sum >> 4) >> w);
  const int32_t right = best * (noise >> w);
  const int v = Norm(left);
  // The left side is shifted up only as far as it has room and the right side down by the rest, so
  // neither overflows.
  if (v < 2 * sc) {
    *active = Shl(left, v) > Shr(right, 2 * sc - v);
  } else {
    *active = Shl(left, 2 * sc) > right;
  }
  if (left == 0) *active = false;
  // A quiet signal can be cut at this lag without regard to its waveform.
  if (!*active) return true;
  int s1 = 16 - Norm(e1), s2 = 16 - Norm(e2);
  if (s1 < 0) s1 = 0;
  if (s2 < 0) s2 = 0;
  // The square root halves the total shift, so that total must be even.
  if ((s1 + s2) & 1) s1 += 1;
  const int32_t den = VoxSpl_SqrtFloor((e1 >> s1) * (e2 >> s2));
  if (den <= 0) return false;
  int32_t num = ShiftRightSigned(c, (s1 + s2) / 2 - 14);
  if (num < 0) num = 0;
  // Normalised correlation in Q14: the join needs more than 14746 / 16384, about 0.9. A negative
  // correlation was set to 0 above and fails.
  return VoxSpl_DivW32W16ResW16(num, static_cast<int16_t>(den)) > 14746;
}

bool IsSlave(const JbufSignal* s) { return s->msInfo != nullptr && s->msInfo->role == 2; }
bool IsMaster(const JbufSignal* s) { return s->msInfo != nullptr && s->msInfo->role == 1; }

}  // namespace

// Removes one pitch period around the 15 ms point S0. In stereo the master finds the lag and
// leaves it in msInfo for the slave, so the master must run first; both channels then lose the
// same number of samples.
int JbufAccelerate(JbufSignal* s, const int16_t* d, int n, int16_t* out, int* outLen, bool bgnOnly) {
  const int M = s->fs / 8000;
  const int S0 = 120 * M;
  s->expand.consecutiveExpands = 0;
  if (s->msInfo == nullptr) return -kJbufMasterSlaveError;
  // A refusal still delivers usable output, the unchanged input. Code 0 is passed when the signal
  // is merely unsuitable, which is not an error.
  auto fail = [&](int code) {
    Copy(out, d, n);
    *outLen = n;
    s->mode = kJbufModeAccelerateFail;
    return code;
  };
  if (n < 239 * M) return fail(kStretchTooShort);
  if (bgnOnly) {
    if (n < 64 * M) return fail(kStretchTooShort);
    // Plain background noise has no pitch to match, so 8 ms are cut from the end without a search.
    Copy(out, d, n - 64 * M);
    *outLen = n - 64 * M;
    s->accelerateSamples += static_cast<uint32_t>(64 * M);
    s->mode = kJbufModeAccelerateLow;
    return 0;
  }
  const int maxAbs = MaxAbs(d, n);
  int best;
  bool success;
  bool active = true;
  if (!IsSlave(s)) {
    best = StretchLag(s, d, n, maxAbs, 50);
    if (best < 0) return fail(kStretchTooShort);
    if (IsMaster(s)) s->msInfo->stretchLag = static_cast<int16_t>(best);
    success = StretchVerdict(s, d, S0, best, maxAbs, &active);
  } else {
    // An event of 1 says the master did not accelerate, and the slave must then leave its audio
    // unchanged too.
    success = s->msInfo->masterEvent != 1;
    best = success ? s->msInfo->stretchLag : 0;
    // A lag outside 0 to S0 would make the copy lengths below negative; 0 leaves the audio as it
    // is.
    if (best < 0 || best > S0) best = 0;
  }
  if (!success) {
    if (IsMaster(s)) s->msInfo->masterEvent = 1;
    fail(0);
    return 0;
  }
  // With M = 1 and a lag of 80, samples 0 to 39 are copied, 40 to 119 fade into 120 to 199, and
  // playback goes on at 200. The output is 80 samples shorter.
  Copy(out, d, S0 - best);
  CrossFade(out + S0 - best, d + S0 - best, d + S0, best);
  Copy(out + S0, d + S0 + best, n - S0 - best);
  *outLen = n - best;
  s->accelerateSamples += static_cast<uint32_t>(best);
  s->mode = active ? kJbufModeAccelerateOk : kJbufModeAccelerateLow;
  return 0;
}

// Inserts one pitch period, with the same master and slave order as JbufAccelerate. The first
// oldDataLen samples of `d` come out unchanged, since the join lies at or after them.
int JbufPreemptiveExpand(JbufSignal* s, const int16_t* d, int n, int oldDataLen, int16_t* out, int* outLen,
                         bool bgnOnly) {
  const int M = s->fs / 8000;
  const int S0 = 120 * M;
  s->expand.consecutiveExpands = 0;
  if (s->msInfo == nullptr) return -kJbufMasterSlaveError;
  auto fail = [&](int code) {
    Copy(out, d, n);
    *outLen = n;
    s->mode = kJbufModePreemptiveFail;
    return code;
  };
  if (n < 239 * M || oldDataLen >= n - s->expand.overlap) return fail(kStretchTooShort);
  if (bgnOnly) {
    if (n < 64 * M) return fail(kStretchTooShort);
    Copy(out, d, n);
    Copy(out + n, d, 64 * M);
    *outLen = n + 64 * M;
    s->preemptiveSamples += static_cast<uint32_t>(64 * M);
    s->mode = kJbufModePreemptiveLow;
    return 0;
  }
  const int maxAbs = MaxAbs(d, n);
  int best;
  bool success;
  bool active = true;
  if (!IsSlave(s)) {
    // The output must fit the algorithm buffer.
    int values = (kJbufMessageWords - n) / (2 * M) - 10;
    if (values > 50) values = 50;
    if (values < 1) {
      if (IsMaster(s)) s->msInfo->masterEvent = 2;
      fail(0);
      return 0;
    }
    best = StretchLag(s, d, n, maxAbs, values);
    if (best < 0) return fail(kStretchTooShort);
    if (IsMaster(s)) s->msInfo->stretchLag = static_cast<int16_t>(best);
    success = StretchVerdict(s, d, S0, best, maxAbs, &active);
    if (active) {
      // Active speech was judged at S0, so the old samples must end by there. A quiet signal may
      // be joined later, with the lag cut to the number of new samples.
      success = success && oldDataLen <= S0;
    } else if (best > n - oldDataLen) {
      best = n - oldDataLen;
    }
  } else {
    success = s->msInfo->masterEvent != 2;
    best = success ? s->msInfo->stretchLag : 0;
    if (best < 0 || best > S0) best = 0;
  }
  const int K = S0 > oldDataLen ? S0 : oldDataLen;
  // Keeps the three copies inside input and output; the lag a slave takes over was not checked
  // against its own lengths.
  if (!success || K - best < 0 || K + best > n || n + best > kJbufMessageWords) {
    if (IsMaster(s)) s->msInfo->masterEvent = 2;
    fail(0);
    return 0;
  }
  // With M = 1, K = 120 and a lag of 80, samples 120 to 199 fade into 40 to 119, then playback
  // resumes at 120. The fade ends on sample 119, so the waveform continues without a jump.
  Copy(out, d, K);
  CrossFade(out + K, d + K, d + K - best, best);
  Copy(out + K + best, d + K, n - K);
  *outLen = n + best;
  s->preemptiveSamples += static_cast<uint32_t>(best);
  s->mode = active ? kJbufModePreemptiveOk : kJbufModePreemptiveLow;
  return 0;
}

// Joins the decoded samples `d` to the concealment that was playing. `d` may be changed in place
// by the fade-in. The unplayed P samples are rewritten in the speech buffer and the rest goes to
// `out`.
int JbufMerge(JbufSignal* s, int16_t* d, int n, int16_t* out, int* outLen) {
  const int M = s->fs / 8000;
  // The base-2 logarithm of M: 0, 1 or 2. It adds scaling room for the longer sums at higher
  // rates.
  const int sigma = 30 - Norm(M);
  JbufExpandState& e = s->expand;
  const int N = e.overlap;
  const int S = s->samplesPerCall;
  if (s->msInfo == nullptr) return -kJbufMasterSlaveError;

  e.stopMuting = 1;
  e.lagDirection = 1;
  e.lagIndex = -1;

  int P = s->end - s->current;
  if (P < 0) P = 0;
  if (P > 840) {
    // Keeps the 840 samples due next and drops the later ones, moved so that they again end at
    // s->end.
    std::memmove(s->speech + s->end - 840, s->speech + s->current, 840 * sizeof(int16_t));
    s->current += P - 840;
    P = 840;
  }

  // X: the unplayed samples followed by the expansion, repeated as needed.
  constexpr int kXSize = 1400;
  int16_t X[kXSize];
  int16_t expanded[600];
  int16_t expLen = 0;
  const int r = JbufExpand(s, expanded, &expLen, false);
  // Cleared before the result is tested, so that an error does not leave muting stopped.
  e.stopMuting = 0;
  if (r != 0) return r;
  int take = 840 - P < expLen ? 840 - P : expLen;
  if (take < 0) take = 0;
  Copy(X, s->speech + s->current, P);
  Copy(X + P, expanded, take);
  int xLen = P + take;
  auto extendTo = [&](int want) {
    if (want > kXSize) want = kXSize;
    // Repeats the expansion found right after the P unplayed samples. Without an expansion nothing
    // can be added, and the take > 0 test prevents an endless loop.
    while (take > 0 && xLen < want) {
      const int k = want - xLen < take ? want - xLen : take;
      Copy(X + xLen, X + P, k);
      xLen += k;
    }
  };
  // The 4 kHz version of X needs 100 samples, which is 200 * M plus the filter's run-in.
  extendTo(202 * M);

  s->muteFactor = static_cast<int16_t>((s->muteFactor * e.muteFactor) >> 14);

  // Energy check: new speech much louder than the concealment starts quieter.
  {
    int m = 64 * M < n ? 64 * M : n;
    if (m > xLen) m = xLen;
    const int mx = MaxAbs(X, m), md = MaxAbs(d, m);
    int a = sigma + 6 - Norm(mx * mx), b = sigma + 6 - Norm(md * md);
    if (a < 0) a = 0;
    if (b < 0) b = 0;
    int32_t ex = VoxSpl_DotProductWithScale(X, X, m, a);
    int32_t ed = VoxSpl_DotProductWithScale(d, d, m, b);
    // Shifts the two energies to a common scale before they are compared.
    if (a > b) ed >>= (a - b);
    else ex >>= (b - a);
    int32_t g = 16384;
    if (ex < ed) {
      const int k = Norm(ed) - 17;
      const int16_t den = static_cast<int16_t>(ShiftRightSigned(ed, -k));
      if (den > 0) {
        // The energy ratio in Q14; its square root is the gain. If the new speech has four times
        // the energy, q is 4096 and g is 8192, half amplitude.
        const int32_t q = VoxSpl_DivW32W16ResW16(ShiftRightSigned(ex, -(k + 14)), den);
        g = VoxSpl_SqrtFloor(Shl(q, 14));
      }
    }
    if (g > 16384) g = 16384;
    // The factor is only raised here. New speech that is no louder than the concealment gets 16384
    // and needs no fade-in.
    if (g > s->muteFactor) s->muteFactor = static_cast<int16_t>(g);
  }

  // Lag at which the new speech best continues the concealment.
  int best;
  if (s->msInfo->role != 2) {
    const int t = Taps(s->fs);
    int16_t x4[100], d4[40];
    // A short input fills just part of d4, and the rest has to count as silence in the
    // correlation.
    std::memset(d4, 0, sizeof(d4));
    JbufDecimate4k(X + t - 1, xLen - (t - 1), x4, 100, s->fs, false);
    int dCount = 40;
    if (n <= 40 * 2 * M) dCount = (n - (t - 1)) / (2 * M);
    if (dCount > 0) JbufDecimate4k(d + t - 1, n - (t - 1), d4, dCount, s->fs, false);
    int L = e.maxLag / (2 * M) + 1;
    if (L > 60) L = 60;
    const int32_t prod = MaxAbs(x4, 100) * MaxAbs(d4, 40);
    int32_t corr[60];
    VoxSpl_CrossCorrelation(corr, d4, x4, 40, static_cast<int16_t>(L), prod >= 26843547 ? 3 : 0, 1);
    int16_t v[68];
    std::memset(v, 0, sizeof(v));
    int sh = 17 - Norm(VoxSpl_MaxAbsValueW32(corr, L));
    if (sh < 0) sh = 0;
    VoxSpl_VectorBitShiftW32ToW16(v + 4, L, corr, static_cast<int16_t>(sh));
    // The smallest lag at which the result still covers the P unplayed samples and the N + S
    // samples wanted. Positions past the computed correlations read as 0.
    int start = (N + S > P ? N + S : P) - n;
    if (start < 0) start = 0;
    const int from = start / (2 * M);
    int16_t window[61];
    for (int i = 0; i <= L; ++i) window[i] = 4 + from + i < 68 ? v[4 + from + i] : 0;
    int index = 0;
    int16_t value = 0;
    JbufPeakDetection(window, L, 1, M, &index, &value);
    best = index + start;
    if (s->msInfo->role == 1) s->msInfo->stretchLag = static_cast<int16_t>(best);
  } else {
    best = s->msInfo->stretchLag;
  }
  // If the lag is still too short it is moved by whole expansions, which keeps it in phase with
  // the repeated signal in X.
  if (best < 0) best = 0;
  while (expLen > 0 && (best + n < N + S || best + n < P)) best += expLen;
  // Leaves room in X for the cross-fade of up to 60 * M samples, 7.5 ms.
  if (best > kXSize - 60 * M) best = kXSize - 60 * M;
  extendTo(best + 60 * M);
  if (best > xLen) best = xLen;

  int I = 60 * M;
  if (xLen - best < I) I = xLen - best;
  if (n < I) I = n;
  if (I < 0) I = 0;

  if (s->muteFactor < 16384) {
    const int16_t step = static_cast<int16_t>(4194 / M);
    // The ramp covers the cross-fade part in place and then goes on with the same factor into the
    // output. The step shrinks with the rate, so the fade-in takes about the same time.
    JbufUnmute(d, &s->muteFactor, d, step, I);
    JbufUnmute(d + I, &s->muteFactor, out + best + I, step, n - I);
  } else {
    Copy(out + best + I, d + I, n - I);
  }
  Copy(out, X, best);
  CrossFade(out + best, X + best, d, I);

  s->mode = kJbufModeMerge;
  e.consecutiveExpands = 0;
  // With P = 100, a lag of 150 and n = 160, the result has 310 samples: 100 return to the speech
  // buffer and 210 are delivered, 50 of them counted as expansion.
  const int length = best + n - P;
  s->concealedSamples += best - P;
  if (s->concealedSamples < 0) s->concealedSamples = 0;
  if (length > n) s->expandSamples += static_cast<uint32_t>(length - n);

  // The first P samples replace the unplayed ones in the speech buffer.
  Copy(s->speech + s->current, out, P);
  Copy(out, out + P, length);
  *outLen = length;
  return 0;
}
