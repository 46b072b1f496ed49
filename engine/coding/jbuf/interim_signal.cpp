// Interim signal half of the jitter buffer: it reports its state to the
// control half once per output call, decodes the payloads the instruction
// hands it with the registered decoder and plays them; every other
// instruction (concealment, time stretching, tones, noise) plays silence of
// the right length, so the control half sees a consistent stream of modes.
#include <cstring>

#include "engine/coding/codecs/cng.h"
#include "engine/coding/jbuf/jbuf_internal.h"

namespace {

// Ceiling on samples accepted in one output call. It is tested after each decode has written its
// samples, which is why the scratch array is larger than this.
constexpr int kMaxDecoded = 3840;
// Room for the decoded samples plus the largest single decode
// (two samples per byte for the sub-band codec).
constexpr int kDecodedRoom = kMaxDecoded + 2 * kJbufMaxPayloadBytes;

// Joins two message words, high word first. Going through uint16_t prevents sign extension: {1,
// -1} gives 0x0001FFFF, whereas a plain widening of -1 would set all the upper bits.
uint32_t ReadU32(const int16_t* w) {
  return (static_cast<uint32_t>(static_cast<uint16_t>(w[0])) << 16) | static_cast<uint16_t>(w[1]);
}

// Adds samples at the tail and drops the oldest ones when room runs out, so unplayedCount never
// passes the capacity. With 100 places free and n = 160, overflow is 60: the first 60 samples go
// and the buffer ends up full.
void Append(JbufSignal* s, const int16_t* samples, int n) {
  if (n <= 0) return;
  if (n > kJbufSpeechCapacity) {
    samples += n - kJbufSpeechCapacity;
    n = kJbufSpeechCapacity;
  }
  const int overflow = s->unplayedCount + n - kJbufSpeechCapacity;
  if (overflow > 0) {
    std::memmove(s->unplayed, s->unplayed + overflow, static_cast<size_t>(s->unplayedCount - overflow) * 2);
    s->unplayedCount -= overflow;
  }
  std::memcpy(s->unplayed + s->unplayedCount, samples, static_cast<size_t>(n) * 2);
  s->unplayedCount += n;
}

void AppendSilence(JbufSignal* s, int n) {
  static const int16_t kZeros[320] = {};
  while (n > 0) {
    const int k = n < 320 ? n : 320;
    Append(s, kZeros, k);
    n -= k;
  }
}

}  // namespace

// Enables the VAD only when all its hooks are bound, both setup calls return 0 and the rate is at
// most 16000. It reads s->fs, so the rate must be set first.
int JbufSignal_VadInit(JbufSignal* s) {
  JbufVadBinding& v = s->vad;
  int result = 0;
  v.enabled = 0;
  if (v.state != nullptr && v.init != nullptr && v.setMode != nullptr && v.vad != nullptr) {
    result = v.init(v.state) | v.setMode(v.state, v.mode);
    if (result != 0) {
      // Dropping the state makes later inits skip the VAD until a state is bound again.
      v.state = nullptr;
    } else if (s->fs <= 16000) {
      v.enabled = 1;
    }
  }
  v.sidCounter = 0;
  v.decision = 1;
  return result;
}

// Wipes the signal state for a new rate, keeping just the bindings and counters restored below.
// The decoder functions, timestamps and unplayed samples are lost, so a caller must set the
// decoder afterwards. An unsupported rate returns before anything changes.
int JbufSignal_Init(JbufSignal* s, uint16_t fs) {
  if (fs != 8000 && fs != 16000 && fs != 32000) return -kJbufCodecDbUnsupportedFs;
  JbufSignal keep = *s;
  std::memset(s, 0, sizeof(*s));
  s->cngState = keep.cngState;
  s->msgRead = keep.msgRead;
  s->msgWrite = keep.msgWrite;
  s->main = keep.main;
  s->vad = keep.vad;
  s->bgnMode = keep.bgnMode;
  s->expandSamples = keep.expandSamples;
  s->preemptiveSamples = keep.preemptiveSamples;
  s->accelerateSamples = keep.accelerateSamples;
  s->msInfo = keep.msInfo;
  s->msPerCall = keep.msPerCall;
  const int M = fs / 8000;
  s->fs = fs;
  // At 10 ms per call and 16000 Hz, M is 2, giving 160 samples per call and a starting frame
  // length of 480, three calls' worth.
  s->samplesPerCall = static_cast<int16_t>(s->msPerCall * 8 * M);
  s->frameLength = static_cast<int16_t>(24 * s->msPerCall * M);
  s->muteFactor = 16384;
  int result = 0;
  if (s->cngState != nullptr) result = VoxCng_InitDec(static_cast<CngDecInst*>(s->cngState));
  return result | JbufSignal_VadInit(s);
}

// Resetting the count is enough to discard the audio; the timestamps stay as they were.
void JbufSignal_Flush(JbufSignal* s) { s->unplayedCount = 0; }

// Plays one period. The caller's buffer must hold samplesPerCall at the rate in force when the
// call ends, because a new decoder can change it midway.
int JbufSignal_Output(JbufInst* inst, int16_t* out, int16_t* len) {
  JbufSignal* s = &inst->sig;
  JbufControl* c = &inst->ctrl;
  int16_t msg[kJbufMessageWords];
  int result = 0;
  int S = s->samplesPerCall;
  const bool bgnOnlyLast = (s->mode & kJbufFlagBgnOnly) != 0;
  // One stack array carries the report out and the instruction back. Every return below clears
  // these pointers, which would otherwise dangle.
  s->msgRead = s->msgWrite = msg;
  c->msgRead = c->msgWrite = msg;
  c->msgWords = kJbufMessageWords;

  const bool more = s->fns.moreFrames != nullptr && s->fns.moreFrames(s->fns.state) > 0;
  JbufMasterSlaveInfo* ms = s->msInfo;
  // The low byte is the mode the previous call ended in; the flags are added above it.
  uint16_t mode = static_cast<uint16_t>(s->mode & 0xFF);
  if (s->fns.decode == nullptr) mode |= kJbufFlagNoDecoder;
  if (ms != nullptr && ms->role == 2 && (ms->masterEvent == 3 || ms->masterEvent == 4)) mode |= kJbufFlagMasterTone;
  if (ms != nullptr && ms->role != 0) mode |= kJbufFlagStereo;
  if (bgnOnlyLast) mode |= kJbufFlagBgnOnly;
  msg[kJbufReportPlayedOutHi] = static_cast<int16_t>(s->endTimestamp >> 16);
  msg[kJbufReportPlayedOutLo] = static_cast<int16_t>(s->endTimestamp & 0xFFFF);
  msg[kJbufReportSamplesLeft] = static_cast<int16_t>(s->unplayedCount);
  msg[kJbufReportMoreFrames] = static_cast<int16_t>(more ? 1 : 0);
  msg[kJbufReportMode] = static_cast<int16_t>(mode);
  msg[kJbufReportFrameLength] = s->frameLength;
  // The master clears the shared record before publishing, so an event from its previous call
  // cannot linger. A slave call reads what the latest master call left there.
  if (ms != nullptr && ms->role == 1) {
    std::memset(ms, 0, sizeof(*ms));
    ms->role = 1;
    ms->endTimestamp = s->endTimestamp;
    ms->unplayedSamples = static_cast<uint16_t>(s->unplayedCount);
  }

  const int r = JbufControl_Signal(c);
  // The top four bits hold the instruction and the next four the decoder operation: 0x3100 is
  // instruction 3, operation 1. Without the unsigned cast, 0xA100 would shift to -6 instead of 10.
  int instruction = static_cast<uint16_t>(msg[0]) >> 12;
  if (ms != nullptr && ms->role == 1) ms->masterInstruction = static_cast<uint16_t>(msg[0]);
  if (r < 0) {
    s->mode = kJbufModeError;
    std::memset(out, 0, static_cast<size_t>(S) * 2);
    *len = static_cast<int16_t>(S);
    s->msgRead = s->msgWrite = c->msgRead = c->msgWrite = nullptr;
    return r;
  }

  // Words 1 and 2 hold a timestamp jump, so blocks start at word 3. Each block is a byte count
  // followed by data padded to whole words: 5 bytes take 1 + 3 = 4 words.
  int pos = 3;
  if (msg[0] & kJbufToneBlockBit) {
    pos += 1 + (msg[pos] + 1) / 2;
    if (ms != nullptr && ms->role == 1) ms->masterEvent = 3;
  }
  const int op = (static_cast<uint16_t>(msg[0]) >> 8) & 0xF;
  if (op == kJbufOpNewDecoder) {
    JbufDecoderFns fns;
    // Copied bytewise because 16-bit message words need not be aligned for a struct holding
    // pointers.
    std::memcpy(&fns, msg + pos + 1, sizeof(fns));
    pos += 1 + (msg[pos] + 1) / 2;
    if (fns.sampleRate != 0) {
      const int ir = JbufSignal_Init(s, fns.sampleRate);
      if (ir != 0) {
        result = ir;
        instruction = kJbufInstrFadeToBgn;
      }
    }
    // Must follow JbufSignal_Init, which zeroes both the functions and the timestamps.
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
  S = s->samplesPerCall;
  const int M = s->fs / 8000;

  int16_t decoded[kDecodedRoom];
  int total = 0;
  int16_t speechType = 1;
  bool failed = false;
  if (instruction == kJbufInstrNormal || instruction == kJbufInstrMerge || instruction == kJbufInstrAccelerate ||
      instruction == kJbufInstrPreemptive) {
    // Stops at a zero length word or once 30 ms is decoded, 480 samples at 16 kHz. The test
    // precedes each decode, so the last block may run past that.
    while (msg[pos] != 0 && total < 240 * M) {
      const uint16_t word = static_cast<uint16_t>(msg[pos]);
      const int bytes = word & 0x7FFF;
      const uint8_t* payload = reinterpret_cast<const uint8_t*>(msg + pos + 1);
      pos += 1 + (bytes + 1) / 2;
      if (s->fns.decode == nullptr) continue;
      // The top bit of the length word marks a redundant payload; a codec without a redundant
      // decoder gets it through the ordinary one.
      const JbufDecodeFn fn =
          (word & 0x8000) && s->fns.decodeRedundant != nullptr ? s->fns.decodeRedundant : s->fns.decode;
      const int n = fn(s->fns.state, payload, static_cast<int16_t>(bytes), decoded + total, &speechType);
      // A changed back pointer after the decoder ran means the instance memory can no longer be
      // relied on, so nothing more is done with it.
      if (inst->sig.main != inst) {
        s->msgRead = s->msgWrite = c->msgRead = c->msgWrite = nullptr;
        return -kJbufCorruptInstance;
      }
      if (n < 0) {
        failed = true;
        break;
      }
      total += n;
      // Remembered as the step for endTimestamp when a later decode fails.
      if (n > 0) s->frameLength = static_cast<int16_t>(n);
      if (total > kMaxDecoded) {
        total = 0;
        result = -kJbufRecoutErrorDecodedTooMuch;
        // No 4-bit instruction can equal -1, so the switch takes its default branch, which keeps
        // the result set here.
        instruction = -1;
        break;
      }
    }
  } else if (instruction == kJbufInstrNormalFurther && s->fns.decode != nullptr) {
    // An empty payload asks the decoder for samples it still holds. Zero samples count as failure
    // here, unlike in the loop above.
    const int n = s->fns.decode(s->fns.state, nullptr, 0, decoded, &speechType);
    if (n <= 0 || n > kMaxDecoded) {
      failed = true;
    } else {
      total = n;
    }
  }
  if (failed) {
    total = 0;
    // Samples from earlier blocks of this call are dropped too, but time still moves on by one
    // frame.
    s->endTimestamp += static_cast<uint32_t>(s->frameLength);
    result = s->fns.errorQuery != nullptr ? -s->fns.errorQuery(s->fns.state) : -kJbufRecoutErrorDecoding;
    instruction = kJbufInstrFadeToBgn;
  } else if (speechType != 2) {
    s->endTimestamp += static_cast<uint32_t>(total);
  }
  s->endTimestamp += ReadU32(msg + 1);

  switch (instruction) {
    case kJbufInstrNormal:
    case kJbufInstrMerge:
    case kJbufInstrAccelerate:
    case kJbufInstrPreemptive:
    case kJbufInstrNormalFurther:
      // Merge, accelerate and preemptive append the decoded samples unaltered and report the same
      // mode as normal.
      Append(s, decoded, total);
      s->mode = speechType == 2 ? kJbufModeCodecCng
                                : (instruction == kJbufInstrNormalFurther ? kJbufModeNormalFurther : kJbufModeNormal);
      break;
    case kJbufInstrExpand:
      // Fills only the shortfall: with S = 160 and 100 samples left, 60 zeros are added and
      // counted.
      if (s->unplayedCount < S) {
        s->expandSamples += static_cast<uint32_t>(S - s->unplayedCount);
        AppendSilence(s, S - s->unplayedCount);
      }
      s->mode = kJbufModeExpand;
      break;
    case kJbufInstrCng: {
      int16_t noise[320] = {};
      CngDecInst* cn = static_cast<CngDecInst*>(s->cngState);
      // The noise update is optional; with a zero length word, generation simply continues from
      // the present state.
      if (cn != nullptr && msg[pos] != 0) {
        const int bytes = msg[pos] & 0x7FFF;
        if (VoxCng_UpdateSid(cn, reinterpret_cast<uint8_t*>(msg + pos + 1), static_cast<int16_t>(bytes)) < 0)
          result = -VoxCng_GetErrorCodeDec(cn);
      }
      // A failed generator may have written part of the block, so it is cleared to silence.
      if (cn != nullptr && VoxCng_Generate(cn, noise, static_cast<int16_t>(S), 0) < 0) std::memset(noise, 0, sizeof(noise));
      Append(s, noise, S);
      c->consecutiveExpands = 0;
      s->mode = kJbufModeCng;
      break;
    }
    case kJbufInstrToneOnly:
      AppendSilence(s, S);
      s->endTimestamp += static_cast<uint32_t>(S);
      if (ms != nullptr && ms->role == 1) ms->masterEvent = 4;
      c->consecutiveExpands = 0;
      s->mode = kJbufModeTone;
      break;
    case kJbufInstrCodecCng:
      AppendSilence(s, S);
      c->consecutiveExpands = 0;
      s->mode = kJbufModeCodecCng;
      break;
    case kJbufInstrAltPlc:
    case kJbufInstrAltPlcInc:
    case kJbufInstrRepeat:
    case kJbufInstrRepeatInc:
      AppendSilence(s, S);
      // Only the Inc variants move the stream time across the inserted silence.
      if (instruction == kJbufInstrAltPlcInc || instruction == kJbufInstrRepeatInc)
        s->endTimestamp += static_cast<uint32_t>(S);
      c->consecutiveExpands = 0;
      s->mode = kJbufModeExpand;
      break;
    case kJbufInstrFadeToBgn:
      AppendSilence(s, S);
      s->mode = kJbufModeFadeToBgn;
      break;
    default:
      s->mode = kJbufModeError;
      if (result == 0) result = -kJbufFaultyInstruction;
      break;
  }

  // The played timestamp is that of the block's first sample.
  if (s->mode == kJbufModeExpand || s->mode == kJbufModeCng) {
    // endTimestamp does not count these inserted samples, so the played position advances by the
    // block length instead.
    s->playedTimestamp += static_cast<uint32_t>(S);
  } else {
    // With endTimestamp 1000 and 240 unplayed, the first sample is at 760. The signed difference
    // never lets the position step back and survives wraparound: 10 against 0xFFFFFFF0 is 26
    // ahead.
    const uint32_t at = s->endTimestamp - static_cast<uint32_t>(s->unplayedCount);
    if (static_cast<int32_t>(at - s->playedTimestamp) > 0) s->playedTimestamp = at;
  }
  const int play = s->unplayedCount < S ? s->unplayedCount : S;
  std::memcpy(out, s->unplayed, static_cast<size_t>(play) * 2);
  // A short buffer is padded with zeros so that a full block goes out.
  if (play < S) std::memset(out + play, 0, static_cast<size_t>(S - play) * 2);
  s->unplayedCount -= play;
  std::memmove(s->unplayed, s->unplayed + play, static_cast<size_t>(s->unplayedCount) * 2);
  *len = static_cast<int16_t>(S);
  s->msgRead = s->msgWrite = c->msgRead = c->msgWrite = nullptr;
  return result;
}
