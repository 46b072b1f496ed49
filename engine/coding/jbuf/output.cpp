// Signal half of the jitter buffer: once per output call it reports its
// state to the control half, decodes the payloads it is handed and runs the
// chosen operation (normal, merge, expand, accelerate, pre-emptive expand,
// comfort noise, tones, decoder concealment, repetition, fade to background
// noise), then plays exactly one block from the speech buffer.
#include <cstring>

#include "engine/coding/codecs/cng.h"
#include "engine/coding/jbuf/jbuf_internal.h"
#include "engine/coding/signal/signal_processing.h"
#include "engine/coding/signal/spl_fixed.h"

using vox::spl::Sat16;
using vox::spl::ShiftRightSigned;

namespace {

// Room kept in front of the decoded samples. Accelerate and pre-emptive expand copy the tail of
// the speech buffer there, so that history and new samples lie in one run. At 32 kHz, 240 * 4 is
// the 960 samples that accelerate wants as its input.
constexpr int kMaxBorrow = 240 * 4;
// One decode call may produce up to two samples per payload byte (sub-band
// codec) or a 120 ms frame at 32 kHz, whichever is more.
constexpr int kMaxOneDecode = 2 * kJbufMaxPayloadBytes > kJbufMaxDecoded ? 2 * kJbufMaxPayloadBytes : kJbufMaxDecoded;
// Borrowed history, what is decoded before the last call (under 240M), and
// the most one call can write.
constexpr int kDecodedSize = kMaxBorrow + kMaxBorrow + kMaxOneDecode;

// High word first. Each word goes through uint16_t before it is widened; otherwise a low word of
// 0xFFFF would sign-extend and overwrite the high half.
uint32_t ReadU32(const int16_t* w) {
  return (static_cast<uint32_t>(static_cast<uint16_t>(w[0])) << 16) | static_cast<uint16_t>(w[1]);
}

// Uses memmove because callers shift data within one buffer. A zero or negative n copies nothing,
// so callers may pass a computed length without testing it.
void Copy(int16_t* out, const int16_t* in, int n) {
  if (n > 0) std::memmove(out, in, static_cast<size_t>(n) * sizeof(int16_t));
}
void Zero(int16_t* out, int n) {
  if (n > 0) std::memset(out, 0, static_cast<size_t>(n) * sizeof(int16_t));
}

// Shifts the speech buffer left by n and appends the n samples.
void Append(JbufSignal* s, const int16_t* samples, int n) {
  if (n <= 0) return;
  // More samples than the buffer holds: the oldest are skipped. With end = 565 and n = 600, the
  // first 35 are dropped and the buffer is replaced as a whole.
  if (n > s->end) {
    samples += n - s->end;
    n = s->end;
  }
  // The shift has to come before the copy, which writes over the tail. s->current is not adjusted
  // here, so a caller that appends must also move it back by the number of samples added.
  Copy(s->speech, s->speech + n, s->end - n);
  Copy(s->speech + s->end - n, samples, n);
}

// Tone coefficients: round(16384 * 2cos(2 pi f / fs)) and round(16384 * sin(2 pi f / fs))
// for 697, 770, 852, 941, 1209, 1336, 1477, 1633 Hz at 8, 16 and 32 kHz.
constexpr int16_t kToneCos[3][8] = {{27980, 26956, 25701, 24219, 19073, 16325, 13085, 9315},
                                    {31548, 31281, 30951, 30556, 29144, 28361, 27409, 26258},
                                    {32462, 32394, 32311, 32210, 31849, 31647, 31400, 31098}};
// Start value of the resonators; it sets both the amplitude and the phase of a new tone.
constexpr int16_t kToneSin[3][8] = {{8528, 9315, 10163, 11036, 13323, 14206, 15021, 15708},
                                    {4429, 4879, 5380, 5918, 7490, 8207, 8979, 9801},
                                    {2235, 2468, 2728, 3010, 3853, 4249, 4685, 5164}};
// round(16141 * 10^(-v/20)), v = 0..36 dB below full level.
constexpr int16_t kToneAmplitude[37] = {16141, 14386, 12821, 11427, 10184, 9077, 8090, 7210, 6426, 5727,
                                        5104,  4549,  4054,  3614,  3221,  2870, 2558, 2280, 2032, 1811,
                                        1614,  1439,  1282,  1143,  1018,  908,  809,  721,  643,  573,
                                        510,   455,   405,   361,   322,   287,  256};
// Each event picks one of the first four frequencies here and one of the last four below. Event 5
// gives indices 1 and 1, that is 770 Hz and 1336 Hz.
constexpr int8_t kLowTone[16] = {3, 0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 0, 1, 2, 3};
constexpr int8_t kHighTone[16] = {1, 0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 2, 3, 3, 3, 3};

// Two-pole oscillator: y[n] = 2cos(w) * y[n-1] - y[n-2], with c in Q14, y[0] the newest value and
// y[1] the one before. From the start state {0, 8528} the first output is -8528.
int16_t Resonate(int16_t* y, int16_t c) {
  const int32_t v = ((c * y[0] + 8192) >> 14) - y[1];
  y[1] = y[0];
  y[0] = Sat16(v);
  return y[0];
}

}  // namespace

int JbufToneGenerate(JbufToneGenerator* t, int event, int volume, int16_t* out, int fs, int length) {
  // These limits keep the lookups inside the 16-entry event tables and the 37-entry amplitude
  // table. A length of -1 is allowed and stands for 10 ms, for example 80 samples at 8 kHz.
  if (volume < 0 || volume > 36 || event < 0 || event >= 16 || length < -1) return -kJbufDtmfDecParameterError;
  int row;
  switch (fs) {
    case 8000: row = 0; break;
    case 16000: row = 1; break;
    case 32000: row = 2; break;
    default: return -kJbufDtmfGenUnknownSampFreq;
  }
  const int n = length == -1 ? fs / 100 : length;
  const int lo = kLowTone[event], hi = 4 + kHighTone[event];
  // The oscillators are seeded only at the start of a tone. Between calls t keeps their last two
  // values, so a tone that spans several blocks continues without a phase jump.
  if (t->reinit) {
    t->low[0] = 0;
    t->low[1] = kToneSin[row][lo];
    t->high[0] = 0;
    t->high[1] = kToneSin[row][hi];
    t->reinit = 0;
  }
  for (int i = 0; i < n; ++i) {
    const int32_t l = Resonate(t->low, kToneCos[row][lo]);
    const int32_t h = Resonate(t->high, kToneCos[row][hi]);
    // The low tone is scaled by 23171 / 32768 = 0.707, which puts it 3 dB below the high one. The
    // sum is then scaled by a Q14 amplitude, and both steps saturate.
    const int16_t sum = Sat16(h + ((l * 23171 + 16384) >> 15));
    out[i] = Sat16((sum * kToneAmplitude[volume] + 8192) >> 14);
  }
  return n;
}

// Returns nonzero when a bound detector fails to start. An incomplete binding, or a rate above 16
// kHz, just leaves detection off. In all cases the decision falls back to 1, meaning active.
int JbufSignal_VadInit(JbufSignal* s) {
  JbufVadBinding& v = s->vad;
  int result = 0;
  v.enabled = 0;
  if (v.state != nullptr && v.init != nullptr && v.setMode != nullptr && v.vad != nullptr) {
    result = v.init(v.state) | v.setMode(v.state, v.mode);
    if (result != 0) {
      // Dropping the state makes later retries fail the pointer test above, so a detector that did
      // not start is not tried again.
      v.state = nullptr;
    } else if (s->fs <= 16000) {
      v.enabled = 1;
    }
  }
  v.sidCounter = 0;
  v.decision = 1;
  return result;
}

int JbufSignal_Init(JbufSignal* s, uint16_t fs) {
  if (fs != 8000 && fs != 16000 && fs != 32000) return -kJbufCodecDbUnsupportedFs;
  // The whole state is cleared, then the bindings and settings that outlive a rate change are put
  // back. The decoder functions are not among them, so a caller must assign s->fns after this
  // call.
  JbufSignal keep = *s;
  std::memset(s, 0, sizeof(*s));
  s->cngState = keep.cngState;
  s->msgRead = keep.msgRead;
  s->msgWrite = keep.msgWrite;
  s->main = keep.main;
  s->vad = keep.vad;
  s->bgn.mode = keep.bgn.mode;
  s->expandSamples = keep.expandSamples;
  s->preemptiveSamples = keep.preemptiveSamples;
  s->accelerateSamples = keep.accelerateSamples;
  s->msInfo = keep.msInfo;
  s->msPerCall = keep.msPerCall;
  // Rate as a multiple of 8 kHz: 1, 2 or 4. Lengths in this code are given for 8 kHz and
  // multiplied by M.
  const int M = fs / 8000;
  s->fs = fs;
  s->samplesPerCall = static_cast<int16_t>(s->msPerCall * 8 * M);
  s->frameLength = static_cast<int16_t>(24 * s->msPerCall * M);
  s->end = 565 * M;
  s->expand.overlap = static_cast<int16_t>(5 * M);
  // Nothing is left to play except the overlap, which is held back so that the next operation can
  // still blend into it. The overlap must therefore be set before this line.
  s->current = s->end - s->expand.overlap;
  s->seedIncrement = 1;
  s->seed = 777;
  // Gains are Q14, so 16384 is unity.
  s->muteFactor = 16384;
  s->expand.muteFactor = 16384;
  s->tone.reinit = 1;
  JbufBackgroundNoise& b = s->bgn;
  b.energy = 2500;
  b.updateThreshold = 500000;
  b.updateThresholdLow = 0;
  b.filter[0] = 4096;
  b.scale = 20000;
  b.scaleShift = 24;
  b.initialised = 0;
  int result = 0;
  if (s->cngState != nullptr) result = VoxCng_InitDec(static_cast<CngDecInst*>(s->cngState));
  return result | JbufSignal_VadInit(s);
}

// Empties the speech buffer and resets the play position only. Decoder, comfort noise, timestamps
// and background noise estimate keep their state.
void JbufSignal_Flush(JbufSignal* s) {
  std::memset(s->speech, 0, sizeof(s->speech));
  const int M = s->fs / 8000 > 0 ? s->fs / 8000 : 1;
  s->end = 565 * M;
  s->current = s->end - s->expand.overlap;
}

namespace {

// Normal output of decoded speech, with the join to a preceding concealment
// or comfort noise.
int Normal(JbufSignal* s, int16_t* d, int n, int16_t* out, int* outLen) {
  // A negative length leaves outLen untouched. A zero length also leaves the mode as it was, which
  // the caller relies on to stay in codec comfort noise when nothing was decoded.
  if (n < 0) return -1;
  if (n == 0) {
    *outLen = 0;
    return 0;
  }
  const int M = s->fs / 8000;
  // Base-2 logarithm of M: 0, 1 or 2 for 8, 16 or 32 kHz. It scales the per-sample steps below so
  // that ramps last equally long at each rate.
  const int shift = 30 - VoxSpl_NormW32(M);
  const int prev = s->mode & 0xFF;
  JbufExpandState& e = s->expand;
  const int fade = 8 * M;
  if (prev == kJbufModeExpand || prev == kJbufModeFadeToBgn) {
    int16_t E[600];
    int16_t elen = 0;
    // One more expansion is produced to cross-fade from. stopMuting is set just for this call and
    // is cleared before the error check, so it cannot leak into a later expansion.
    e.lagIndex = 0;
    e.lagDirection = 0;
    e.stopMuting = 1;
    const int r = JbufExpand(s, E, &elen, prev == kJbufModeFadeToBgn);
    e.stopMuting = 0;
    e.consecutiveExpands = 0;
    if (r != 0) return r;
    // A short expansion is padded with zeros, since the cross-fade below reads up to 8 * M samples
    // of E.
    for (int i = elen; i < fade; ++i) E[i] = 0;
    // The two Q14 gains multiply: 8192 and 8192 give 4096, a quarter. After a fade to background
    // noise the speech starts from zero gain unless the level comparison below raises it.
    s->muteFactor = prev == kJbufModeFadeToBgn ? 0 : static_cast<int16_t>((s->muteFactor * e.muteFactor) >> 14);
    const int m = 64 * M < n ? 64 * M : n;
    const int mx = VoxSpl_MaxAbsValueW16(d, m);
    // Right shift that keeps the sum of up to 64 * M squares within 32 bits. At 8 kHz with a peak
    // of 32767, the square has one spare bit, so scale = 6 - 1 = 5. The divisor is shifted alike,
    // which makes the quotient a mean energy per sample.
    int scale = shift + 6 - VoxSpl_NormW32(mx * mx);
    if (scale < 0) scale = 0;
    const int div = (m >> scale) > 0 ? (m >> scale) : 1;
    const int32_t energy = VoxSpl_DivW32W16(VoxSpl_DotProductWithScale(d, d, m, scale), static_cast<int16_t>(div));
    int32_t g = 16384;
    // g = sqrt(background energy / speech energy) in Q14, the gain that brings the new speech down
    // to the noise level. With 2500 and 250000: k = -3, den = 31250, r16 = 163 and g = 1634, about
    // 0.1. Speech no louder than the noise gets full gain.
    if (energy != 0 && energy > s->bgn.energy) {
      const int k = VoxSpl_NormW32(energy) - 16;
      const int16_t den = static_cast<int16_t>(ShiftRightSigned(energy, -k));
      if (den > 0) {
        const int32_t r16 = VoxSpl_DivW32W16ResW16(ShiftRightSigned(s->bgn.energy, -(k + 14)), den);
        g = VoxSpl_SqrtFloor(vox::spl::Shl(r16, 14));
      }
    }
    if (g > 16384) g = 16384;
    // The noise-level gain can only raise the starting gain, so speech does not start below the
    // background noise it follows.
    if (g > s->muteFactor) s->muteFactor = static_cast<int16_t>(g);
    int32_t mute = s->muteFactor;
    // Gain step per sample. From zero, full gain is reached after 256 samples at 8 kHz and 512 at
    // 16 kHz, which is 32 ms in both cases.
    const int up = 64 >> shift;
    for (int i = 0; i < n; ++i) {
      d[i] = Sat16((d[i] * mute + 8192) >> 14);
      mute += up;
      if (mute > 16384) mute = 16384;
    }
    s->muteFactor = static_cast<int16_t>(mute);
    // Over 1 ms the weight of the new speech climbs to 32/32. At 8 kHz the step is 4, so the first
    // sample is 4/32 speech and 28/32 concealment, and the eighth is all speech.
    const int step = 4 >> (shift < 3 ? shift : 3);
    int f = step;
    for (int i = 0; i < fade && i < n; ++i) {
      d[i] = Sat16((f * d[i] + (32 - f) * E[i] + 8) >> 5);
      f += step;
    }
  } else if (prev == kJbufModeCng) {
    s->muteFactor = 16384;
    int16_t cn[32];
    CngDecInst* cng = static_cast<CngDecInst*>(s->cngState);
    // Without a generator the speech is blended with itself, which leaves it unchanged. If
    // generation fails, the speech fades in from silence instead.
    if (cng == nullptr) {
      Copy(cn, d, fade < n ? fade : n);
    } else if (VoxCng_Generate(cng, cn, 32, 0) < 0) {
      Zero(cn, 32);
    }
    const int step = 4 >> (shift < 3 ? shift : 3);
    int f = step;
    for (int i = 0; i < fade && i < n; ++i) {
      d[i] = Sat16((f * d[i] + (32 - f) * cn[i] + 8) >> 5);
      f += step;
    }
  } else if (s->muteFactor < 16384) {
    // An earlier operation left the gain below unity: the ramp carries on from there and its end
    // value is stored for the next call.
    int32_t mute = s->muteFactor;
    const int up = 64 >> shift;
    for (int i = 0; i < n; ++i) {
      d[i] = Sat16((d[i] * mute + 8192) >> 14);
      mute += up;
      if (mute > 16384) mute = 16384;
    }
    s->muteFactor = static_cast<int16_t>(mute);
  }
  Copy(out, d, n);
  s->mode = kJbufModeNormal;
  *outLen = n;
  return n;
}

// RFC 3389 comfort noise; the first block of a noise period is faded in
// over the speech buffer's last overlap samples.
int ComfortNoise(JbufSignal* s, int16_t* out, int n) {
  CngDecInst* cng = static_cast<CngDecInst*>(s->cngState);
  if (cng == nullptr) return -1;
  // Already in a noise period, so the generator just continues and no join is needed.
  if ((s->mode & 0xFF) == kJbufModeCng) {
    if (VoxCng_Generate(cng, out, static_cast<int16_t>(n), 0) < 0) return -VoxCng_GetErrorCodeDec(cng);
    return 0;
  }
  if (s->fs != 8000 && s->fs != 16000 && s->fs != 32000) return -1000;
  const int N = s->expand.overlap;
  int16_t noise[kVoxCngMaxFrame];
  if (n + N > kVoxCngMaxFrame) return -1;
  // N extra samples are generated: the first N are blended into the held-back overlap and the
  // other n become the output.
  if (VoxCng_Generate(cng, noise, static_cast<int16_t>(n + N), 1) < 0) return -VoxCng_GetErrorCodeDec(cng);
  // 32768 / (N + 1) in Q15 for N = 5, 10 and 20. At 8 kHz the noise weight goes 5461, 10922, up to
  // 27305, while the weight of the old samples falls by the same steps.
  const int32_t step = s->fs == 8000 ? 5461 : (s->fs == 16000 ? 2979 : 1560);
  int32_t a = 32768 - step, b = step;
  int16_t* ov = s->speech + s->end - N;
  for (int i = 0; i < N; ++i) {
    ov[i] = Sat16((noise[i] * b + ov[i] * a + 16384) >> 15);
    a -= step;
    b += step;
  }
  Copy(out, noise + N, n);
  return 0;
}

// The decoder's result as a length: -1 when negative or larger than the room.
int CheckedLength(int16_t n, int room) { return n < 0 || n > room ? -1 : n; }

}  // namespace

int JbufSignal_Output(JbufInst* inst, int16_t* out, int16_t* len) {
  JbufSignal* s = &inst->sig;
  JbufControl* c = &inst->ctrl;
  int16_t msg[kJbufMessageWords];
  int16_t algo[kJbufAlgorithmSize];
  int16_t decodedBuf[kDecodedSize];
  int16_t* decoded = decodedBuf + kMaxBorrow;
  int result = 0;
  const bool bgnOnlyLast = (s->mode & kJbufFlagBgnOnly) != 0;
  bool bgnOnly = false;
  // The message buffer lives on this stack frame, so both halves must drop their pointers to it
  // before every return.
  auto detach = [&]() { s->msgRead = s->msgWrite = c->msgRead = c->msgWrite = nullptr; };
  s->msgRead = s->msgWrite = msg;
  c->msgRead = c->msgWrite = msg;
  c->msgWords = kJbufMessageWords;
  std::memset(msg, 0, 8 * sizeof(int16_t));

  const bool more = s->fns.moreFrames != nullptr && s->fns.moreFrames(s->fns.state) > 0;
  JbufMasterSlaveInfo* ms = s->msInfo;
  const bool master = ms != nullptr && ms->role == 1;
  const bool slave = ms != nullptr && ms->role == 2;
  const int overlapNow = s->expand.overlap;

  // A slave lines its playout up with its master's.
  if (slave && s->fns.decode != nullptr) {
    // Both times are the timestamp of the next sample to play. If the master is at 1000 - 100 =
    // 900 and this side at 1000 - 80 = 920, current moves back by 20. The unsigned difference read
    // as signed survives timestamp wrap. The master's values must already be filled in for this
    // block.
    const uint32_t masterTime = ms->endTimestamp - ms->unplayedSamples;
    const uint32_t ownTime = s->endTimestamp - static_cast<uint32_t>(s->end - s->current);
    s->current += static_cast<int32_t>(masterTime - ownTime);
    if (s->current > s->end - overlapNow) s->current = s->end - overlapNow;
    if (s->current < 0) s->current = 0;
  }

  uint16_t mode = static_cast<uint16_t>(s->mode & 0xFF);
  if (s->fns.decode == nullptr) mode |= kJbufFlagNoDecoder;
  if (slave && (ms->masterEvent == 3 || ms->masterEvent == 4)) mode |= kJbufFlagMasterTone;
  if (ms != nullptr && ms->role != 0) mode |= kJbufFlagStereo;
  if (bgnOnlyLast) mode |= kJbufFlagBgnOnly;
  // The overlap is not reported as playable, because a following operation may still change it.
  int left = s->end - s->current - overlapNow;
  if (left < 0) left = 0;
  // The same words carry the report out and the instruction back. Whatever is needed from the
  // report must be taken from s, not from msg, once the control half has run.
  msg[kJbufReportPlayedOutHi] = static_cast<int16_t>(s->endTimestamp >> 16);
  msg[kJbufReportPlayedOutLo] = static_cast<int16_t>(s->endTimestamp & 0xFFFF);
  msg[kJbufReportSamplesLeft] = static_cast<int16_t>(left);
  msg[kJbufReportMoreFrames] = static_cast<int16_t>(more ? 1 : 0);
  msg[kJbufReportMode] = static_cast<int16_t>(mode);
  msg[kJbufReportFrameLength] = s->frameLength;
  if (master) {
    // Clears what the previous block left for the slave, so the role, which lies in the same
    // struct, has to be written back.
    std::memset(ms, 0, sizeof(*ms));
    ms->role = 1;
    ms->endTimestamp = s->endTimestamp;
    ms->unplayedSamples = static_cast<uint16_t>(s->end - s->current);
  }

  const int r = JbufControl_Signal(c);
  // The top four bits of word 0 are the instruction and the next four the decoder operation:
  // 0x3100 would be instruction 3 with operation 1.
  int instruction = static_cast<uint16_t>(msg[0]) >> 12;
  if (master) ms->masterInstruction = static_cast<uint16_t>(msg[0]);
  if (r < 0) {
    s->mode = kJbufModeError;
    detach();
    return r;
  }

  // Words 1 and 2 hold a timestamp increment that is applied after decoding. Blocks follow from
  // word 3, each a byte count and then its data rounded up to whole words, so 5 bytes take 1 + 3
  // words.
  int pos = 3;
  bool playTone = false;
  int toneEvent = 0, toneVolume = 0;
  if (msg[0] & kJbufToneBlockBit) {
    toneEvent = msg[pos + 1];
    toneVolume = msg[pos + 2];
    pos += 1 + (msg[pos] + 1) / 2;
    playTone = true;
    if (master) ms->masterEvent = 3;
  }
  const int op = (static_cast<uint16_t>(msg[0]) >> 8) & 0xF;
  if (op == kJbufOpNewDecoder) {
    JbufDecoderFns fns;
    // Copied bytewise because a position in the 16-bit message need not be aligned for a struct of
    // pointers.
    std::memcpy(&fns, msg + pos + 1, sizeof(fns));
    pos += 1 + (msg[pos] + 1) / 2;
    // A rate of zero keeps the current rate, buffer and history. If the new rate is refused, the
    // error is kept for the return value and the block is filled with background noise.
    if (fns.sampleRate != 0) {
      const int ir = JbufSignal_Init(s, fns.sampleRate);
      if (ir != 0) {
        result = ir;
        instruction = kJbufInstrFadeToBgn;
      }
    }
    // Must follow the init, which clears s->fns.
    s->fns = fns;
    s->endTimestamp = s->playedTimestamp = fns.timestamp;
    if (s->fns.reset != nullptr) s->fns.reset(s->fns.state);
    void* cn = nullptr;
    std::memcpy(&cn, msg + pos + 1, sizeof(cn));
    pos += 1 + (msg[pos] + 1) / 2;
    s->cngState = cn;
    if (cn != nullptr) VoxCng_InitDec(static_cast<CngDecInst*>(cn));
  } else if (op == kJbufOpReset) {
    if (s->fns.reset != nullptr) s->fns.reset(s->fns.state);
    if (s->cngState != nullptr) VoxCng_InitDec(static_cast<CngDecInst*>(s->cngState));
  }
  // A new decoder may have changed the rate.
  const int S = s->samplesPerCall;
  const int M = s->fs / 8000;
  const int N = s->expand.overlap;

  auto fail = [&](int code) {
    Zero(out, S);
    *len = static_cast<int16_t>(S);
    s->mode = kJbufModeError;
    detach();
    return code;
  };

  // Decoding.
  int decodedLen = 0;
  int16_t speechType = 1;
  const int room = kDecodedSize - kMaxBorrow;
  if (instruction == kJbufInstrNormal || instruction == kJbufInstrMerge || instruction == kJbufInstrAccelerate ||
      instruction == kJbufInstrPreemptive) {
    bool failed = false;
    if (instruction == kJbufInstrMerge && s->fns.conceal != nullptr && !bgnOnly) {
      // The concealment samples are not kept: decodedLen is still 0, so the first payload decodes
      // over them. Only the effect on the decoder's own state remains.
      s->fns.conceal(s->fns.state, decoded, 1);
      // The instance holds a pointer back to itself. It is compared after each decode or conceal
      // callback, and a mismatch means that memory was overwritten, so the call stops without
      // using s any further.
      if (s->main != inst) {
        detach();
        return -kJbufCorruptInstance;
      }
    }
    // A zero word ends the payload list. The 30 ms limit is tested before a decode, so the last
    // payload may run past it; the decode buffer has room for one full result beyond that.
    while (msg[pos] != 0 && decodedLen < 240 * M) {
      const uint16_t word = static_cast<uint16_t>(msg[pos]);
      // The top bit marks a redundant payload and the low 15 bits give its size. 0x8014 is 20
      // redundant bytes and moves pos on by 11 words.
      const int bytes = word & 0x7FFF;
      const uint8_t* payload = reinterpret_cast<const uint8_t*>(msg + pos + 1);
      pos += 1 + (bytes + 1) / 2;
      if (pos >= kJbufMessageWords) break;
      // Without a decoder the payloads are still stepped over, so pos ends at the terminator.
      if (s->fns.decode == nullptr) continue;
      int n;
      if (bgnOnly) {
        n = s->frameLength;
        if (decodedLen + n > kJbufMaxDecoded) return fail(-kJbufRecoutErrorDecodedTooMuch);
      } else {
        const JbufDecodeFn fn =
            (word & 0x8000) && s->fns.decodeRedundant != nullptr ? s->fns.decodeRedundant : s->fns.decode;
        const int16_t got = fn(s->fns.state, payload, static_cast<int16_t>(bytes), decoded + decodedLen, &speechType);
        if (s->main != inst) {
          detach();
          return -kJbufCorruptInstance;
        }
        if (got < 0) {
          failed = true;
          break;
        }
        n = CheckedLength(got, room - decodedLen);
        if (n < 0 || decodedLen + n > kJbufMaxDecoded) return fail(-kJbufRecoutErrorDecodedTooMuch);
      }
      if (n > 0) {
        decodedLen += n;
        s->frameLength = static_cast<int16_t>(n);
      }
    }
    if (failed) {
      // One failed payload discards everything decoded in this call. Time still advances by the
      // last known frame length, and the error is returned alongside a block of background noise.
      decodedLen = 0;
      s->endTimestamp += static_cast<uint32_t>(s->frameLength);
      result = s->fns.errorQuery != nullptr ? -s->fns.errorQuery(s->fns.state) : -kJbufRecoutErrorDecoding;
      instruction = kJbufInstrFadeToBgn;
    }
    // Type 2 is comfort noise made by the codec itself, and it does not advance the timestamp.
    if (speechType != 2) s->endTimestamp += static_cast<uint32_t>(decodedLen);
  } else if (instruction == kJbufInstrNormalFurther && s->fns.decode != nullptr) {
    const int16_t got = s->fns.decode(s->fns.state, nullptr, 0, decoded, &speechType);
    if (s->main != inst) {
      detach();
      return -kJbufCorruptInstance;
    }
    const int n = got > kJbufMaxDecoded ? -1 : CheckedLength(got, room);
    if (speechType != 2 && n > 0) s->endTimestamp += static_cast<uint32_t>(n);
    // A null payload asks the decoder for a frame it still holds. Here an empty result counts as a
    // failure too, and the decoder is reset.
    if (n <= 0) {
      decodedLen = 0;
      result = s->fns.errorQuery != nullptr ? -s->fns.errorQuery(s->fns.state) : -kJbufRecoutErrorDecoding;
      if (s->fns.reset != nullptr && s->fns.state != nullptr) s->fns.reset(s->fns.state);
      s->endTimestamp += static_cast<uint32_t>(s->frameLength);
      instruction = kJbufInstrFadeToBgn;
    } else {
      decodedLen = n;
    }
  }

  // Background-only output, once begun, goes on until a call decodes something.
  if (decodedLen == 0 && bgnOnlyLast) bgnOnly = true;

  // Post-decode voice activity.
  {
    JbufVadBinding& v = s->vad;
    // Codec noise, a comfort noise update or a rate above 16 kHz switches detection off. Otherwise
    // each call with detection off is counted, and at 3000 the detector is started again.
    if (speechType == 2 || (instruction == kJbufInstrCng && msg[pos] != 0) || s->fs > 16000) {
      v.enabled = 0;
      v.decision = 1;
      v.sidCounter = 0;
    } else if (!v.enabled) {
      v.sidCounter = static_cast<int16_t>(v.sidCounter + 1);
    }
    if (v.sidCounter >= 3000) JbufSignal_VadInit(s);
    if (decodedLen > 0 && v.enabled && s->fs <= 16000) {
      v.decision = 0;
      if (v.vad != nullptr) {
        int at = 0;
        // Tries 30 ms frames first, then 20 and 10, and stops at the first active one. 50 ms of
        // speech is checked as 30 + 20, and a rest shorter than 10 ms is not looked at.
        for (int ms10 = 3; ms10 >= 1; --ms10) {
          const int frame = 8 * M * 10 * ms10;
          while (v.decision == 0 && decodedLen - at >= frame) {
            v.decision |= v.vad(v.state, s->fs, decoded + at, frame);
            at += frame;
          }
        }
      } else {
        v.decision = 1;
        v.enabled = 0;
      }
    }
  }

  s->endTimestamp += ReadU32(msg + 1);
  if (bgnOnly && decodedLen > 0) decodedLen = JbufGenerateBackgroundNoise(s, decoded, decodedLen);

  // Saved now because the operations below overwrite s->mode.
  const int prevMode = s->mode & 0xFF;
  // Number of new samples that an operation leaves in algo. They are not yet in the speech buffer;
  // the code after the switch plays and appends them.
  int L = 0;
  bool afterExpand = false;
  auto toneReinit = [&]() {
    // With no tone in this block, the next one has to start with fresh oscillators.
    if (!playTone) s->tone.reinit = 1;
  };
  switch (instruction) {
    case kJbufInstrNormal: {
      Normal(s, decoded, decodedLen, algo, &L);
      if (speechType == 2 || (prevMode == kJbufModeCodecCng && decodedLen == 0)) s->mode = kJbufModeCodecCng;
      toneReinit();
      break;
    }
    case kJbufInstrMerge: {
      const int mr = JbufMerge(s, decoded, decodedLen, algo, &L);
      if (mr < 0) {
        detach();
        return mr;
      }
      if (speechType == 2) s->mode = kJbufModeCodecCng;
      toneReinit();
      break;
    }
    case kJbufInstrExpand: {
      // Each expansion goes straight into the speech buffer.
      while (s->end - s->current - N < S) {
        int16_t n16 = static_cast<int16_t>(S);
        const int er = JbufExpand(s, algo, &n16, bgnOnly);
        if (er < 0) {
          detach();
          return er;
        }
        // An expansion that yields nothing would loop forever; leaving here lets the underrun
        // check below deal with the block.
        if (n16 <= 0) break;
        Append(s, algo, n16);
        s->current -= n16;
        s->concealedSamples += n16;
      }
      if (bgnOnly) s->mode = kJbufModeExpand;
      afterExpand = true;
      toneReinit();
      break;
    }
    case kJbufInstrAccelerate: {
      const int need = 240 * M;
      if (decodedLen >= need) {
        JbufAccelerate(s, decoded, decodedLen, algo, &L, bgnOnly);
      } else {
        int B = need - decodedLen;
        if (B > s->end) B = s->end;
        // Too little was decoded, so the buffer's tail is placed directly in front of it and both
        // are shortened as one signal.
        Copy(decoded - B, s->speech + s->end - B, B);
        int outLen = 0;
        JbufAccelerate(s, decoded - B, B + decodedLen, algo, &outLen, bgnOnly);
        // The result is shorter than what was borrowed, so the older history moves right to close
        // the gap. With B = 160 and outLen = 150, current moves up by 10 and there are no new
        // samples.
        if (outLen < B) {
          Copy(s->speech + (B - outLen), s->speech, s->end - B);
          Copy(s->speech + s->end - outLen, algo, outLen);
          s->current += B - outLen;
          L = 0;
        } else {
          // The first B samples go back to where they came from and the rest are new: B = 160 and
          // outLen = 200 give L = 40.
          Copy(s->speech + s->end - B, algo, B);
          L = outLen - B;
          Copy(algo, algo + B, L);
        }
      }
      if (speechType == 2) s->mode = kJbufModeCodecCng;
      toneReinit();
      break;
    }
    case kJbufInstrCng: {
      CngDecInst* cng = static_cast<CngDecInst*>(s->cngState);
      L = S;
      if (msg[pos] != 0 && cng != nullptr) {
        const int bytes = msg[pos] & 0x7FFF;
        // If the update is rejected, the block is silent and the mode stays what it was.
        if (VoxCng_UpdateSid(cng, reinterpret_cast<uint8_t*>(msg + pos + 1), static_cast<int16_t>(bytes)) < 0) {
          result = -VoxCng_GetErrorCodeDec(cng);
          Zero(algo, S);
          break;
        }
      }
      if (bgnOnly) {
        if (JbufGenerateBackgroundNoise(s, algo, S) < S) {
          result = -1;
          Zero(algo, S);
        }
      } else {
        const int cr = ComfortNoise(s, algo, S);
        if (cr < 0) {
          result = cr;
          Zero(algo, S);
        }
      }
      s->expand.consecutiveExpands = 0;
      s->mode = kJbufModeCng;
      toneReinit();
      break;
    }
    case kJbufInstrToneOnly: {
      // Oscillators still running outside tone mode mean that the last block had a tone laid over
      // speech. The unplayed speech is then replaced by tone as well, so the tone continues
      // without a gap.
      const bool fromOverdub = prevMode != kJbufModeTone && !s->tone.reinit;
      int unplayed = fromOverdub ? s->end - s->current : 0;
      if (unplayed < 0) unplayed = 0;
      const int tr = JbufToneGenerate(&s->tone, toneEvent, toneVolume, algo, s->fs, S + unplayed);
      if (tr < 0) {
        Zero(algo, S + unplayed);
        result = tr;
      }
      if (unplayed > 0) {
        Copy(s->speech + s->current, algo, unplayed);
        Copy(algo, algo + unplayed, S);
      }
      L = S;
      s->endTimestamp += static_cast<uint32_t>(S);
      s->mode = kJbufModeTone;
      if (master) ms->masterEvent = 4;
      s->tone.reinit = 0;
      // The tone is already the signal, so it must not be laid over the block again below.
      playTone = false;
      s->expand.consecutiveExpands = 0;
      bgnOnly = false;
      break;
    }
    case kJbufInstrNormalFurther: {
      Normal(s, decoded, decodedLen, algo, &L);
      s->mode = kJbufModeNormalFurther;
      toneReinit();
      break;
    }
    case kJbufInstrCodecCng: {
      int n = 0;
      if (s->fns.decode == nullptr || bgnOnly) {
        n = JbufGenerateBackgroundNoise(s, decoded, S);
      } else {
        const int16_t got = s->fns.decode(s->fns.state, nullptr, 0, decoded, &speechType);
        if (s->main != inst) {
          detach();
          return -kJbufCorruptInstance;
        }
        n = got > kJbufMaxDecoded ? -1 : CheckedLength(got, room);
        // A failed decode is treated as no samples, and the block then depends on what the buffer
        // still holds.
        if (n < 0) n = 0;
      }
      Normal(s, decoded, n, algo, &L);
      s->mode = kJbufModeCodecCng;
      s->expand.consecutiveExpands = 0;
      break;
    }
    case kJbufInstrPreemptive: {
      int K = 0, oldData = 0;
      if (decodedLen < 3 * S) {
        K = 3 * S - decodedLen;
        if (K > s->end) K = s->end;
        // How many of the borrowed samples have already been played. With S = 80 and 80 decoded, K
        // = 160; at end = 565 and current = 500, 65 are unplayed and oldData = 95.
        oldData = s->current + K - s->end;
        if (oldData < 0) oldData = 0;
        Copy(decoded - K, s->speech + s->end - K, K);
      }
      int outLen = 0;
      JbufPreemptiveExpand(s, decoded - K, K + decodedLen, oldData, algo, &outLen, bgnOnly);
      if (K > 0) {
        Copy(s->speech + s->end - K, algo, K);
        Copy(algo, algo + K, outLen - K);
      }
      L = outLen - K;
      if (speechType == 2) s->mode = kJbufModeCodecCng;
      toneReinit();
      break;
    }
    case kJbufInstrAltPlc:
    case kJbufInstrAltPlcInc: {
      // Stays negative if the decoder has no concealment or returns an unusable length, and a
      // silent block is used instead.
      L = -1;
      if (s->fns.conceal != nullptr) {
        const int16_t got = s->fns.conceal(s->fns.state, algo, 1);
        if (s->main != inst) {
          detach();
          return -kJbufCorruptInstance;
        }
        L = got > kJbufAlgorithmSize ? -1 : got;
      }
      if (L < 0) {
        L = S;
        Zero(algo, S);
      }
      if (instruction == kJbufInstrAltPlcInc) s->endTimestamp += static_cast<uint32_t>(L);
      s->expand.consecutiveExpands = 0;
      break;
    }
    case kJbufInstrRepeat:
    case kJbufInstrRepeatInc: {
      L = S;
      Copy(algo, s->speech + s->end - S, S);
      if (instruction == kJbufInstrRepeatInc) s->endTimestamp += static_cast<uint32_t>(S);
      s->expand.consecutiveExpands = 0;
      break;
    }
    case kJbufInstrFadeToBgn: {
      // Unplayed samples to fade out, limited to one block and to the room that the frame leaves
      // in algo.
      int J = s->end - s->current;
      if (J > S) J = S;
      if (J < 0) J = 0;
      int frame = s->frameLength > 0 ? s->frameLength : S;
      if (frame > kJbufAlgorithmSize) frame = kJbufAlgorithmSize;
      if (J + frame > kJbufAlgorithmSize) J = kJbufAlgorithmSize - frame;
      const int piece = S + N;
      const int made = JbufGenerateBackgroundNoise(s, algo, piece);
      if (made <= 0) {
        Zero(algo, frame + J);
      } else {
        // The generated noise is repeated to fill the frame and the fade region.
        for (int i = made; i < frame + J; ++i) algo[i] = algo[i - made];
      }
      int step = 16384;
      // Divides unity by the largest power of two not above J, which avoids a division. J = 80
      // gives 16384 >> 6 = 256, so the fade takes 64 samples and the last 16 are pure noise.
      if (J > 1) step = 16384 >> (31 - VoxSpl_NormW32(J) - 1);
      int i = 0;
      for (; i < J && 16384 - i * step > 0; ++i) {
        const int32_t w = 16384 - i * step;
        s->speech[s->current + i] =
            Sat16((s->speech[s->end - J + i] * w + algo[i] * (i * step)) >> 14);
      }
      for (; i < J; ++i) s->speech[s->current + i] = algo[i];
      Copy(algo, algo + J, frame);
      L = frame;
      s->concealedSamples += L;
      s->mode = kJbufModeFadeToBgn;
      break;
    }
    default:
      s->mode = kJbufModeError;
      detach();
      Zero(out, S);
      *len = static_cast<int16_t>(S);
      return -kJbufFaultyInstruction;
  }
  if (L < 0) L = 0;

  // The block: unplayed speech first, then the new samples.
  bool underrun = false;
  // The overlap does not count as playable. If less than one block remains, the whole block is
  // zeros rather than partly speech, but the bookkeeping below still runs.
  if (L + s->end - N - s->current < S) {
    underrun = true;
    Zero(out, S);
  } else {
    int K = s->end - s->current;
    if (K < 0) K = 0;
    if (K > S) K = S;
    Copy(out, s->speech + s->current, K);
    Copy(out + K, algo, S - K);
  }

  // Telephone-event tone over the block.
  if (playTone && !underrun) {
    int from = 0;
    int length = -1;
    // Samples up to lastToneSample in the buffer are already tone. With lastToneSample = 540,
    // current = 500 and S = 80, only the last 40 output samples are written. The tone replaces out
    // and leaves the speech buffer alone.
    if (s->tone.lastToneSample > s->current) {
      from = s->tone.lastToneSample - s->current;
      if (from > S) from = S;
      length = S - from;
    }
    const int tr = JbufToneGenerate(&s->tone, toneEvent, toneVolume, out + from, s->fs, length);
    if (tr < 0) {
      detach();
      return tr;
    }
    s->tone.reinit = 0;
  }

  if (!afterExpand) {
    // If more was produced than the buffer holds, only the newest part is stored. Expansions were
    // appended when they were made.
    const int n = L < s->end ? L : s->end;
    Append(s, algo + L - n, n);
    if (s->mode == kJbufModeTone) {
      s->tone.lastToneSample = s->end;
    } else if (s->tone.lastToneSample > 0) {
      // The mark is an index into the buffer, so it moves left with the samples and stops at zero
      // once the tone has been shifted out.
      s->tone.lastToneSample = s->tone.lastToneSample > n ? s->tone.lastToneSample - n : 0;
    }
    const int m = s->mode & 0xFF;
    // Has to follow the append, so that the noise estimate sees the new samples. The listed modes
    // and background-only output leave the estimate unchanged.
    if (!(m == 1 || m == 2 || m == 3 || m == 6 || m == 7 || m == 10 || m == 12 || m == 13) && !bgnOnly)
      JbufUpdateBackgroundNoise(s);
  }

  s->current -= L;
  // current may go negative when more was produced than the buffer keeps. The limit of -S makes it
  // at least zero once the block is added below.
  if (s->current < -S) s->current = -S;
  const int m = s->mode & 0xFF;
  // Concealment has ended; a total of one block or less is kept rather than cleared.
  if (m != kJbufModeMerge && m != kJbufModeExpand && m != kJbufModeFadeToBgn && s->concealedSamples > S)
    s->concealedSamples = 0;

  if (m == kJbufModeExpand || m == kJbufModeCng) {
    // Expansion and comfort noise samples are not covered by endTimestamp, so the played time
    // advances by the block itself.
    s->playedTimestamp += static_cast<uint32_t>(S);
  } else {
    const uint32_t at = s->endTimestamp - static_cast<uint32_t>(s->end - s->current);
    // The signed difference copes with timestamp wrap, and the played time never steps back here
    // even if the buffer position did.
    if (static_cast<int32_t>(at - s->playedTimestamp) > 0) s->playedTimestamp = at;
  }
  s->current += S;
  // An underrun plays zeros; the position stays within the buffer.
  if (s->current > s->end) s->current = s->end;
  *len = static_cast<int16_t>(S);
  // Replaces any earlier error code, and must come before the flag below is added to the mode.
  if (underrun) {
    s->mode = kJbufModeError;
    result = -kJbufRecoutErrorSampleUnderrun;
  }
  // Carried in the mode so that the next call knows to stay with background noise if it decodes
  // nothing.
  if (bgnOnly) s->mode |= kJbufFlagBgnOnly;
  detach();
  return result;
}
