// The jitter buffer's operations: instance assignment and initialisation,
// settings, decoder registration, packet input, output, statistics and error
// names.
#include <cstring>

#include "engine/coding/jbuf/jbuf.h"
#include "engine/coding/jbuf/jbuf_internal.h"
#include "engine/coding/signal/signal_processing.h"

// Public entry points of a jitter buffer working on one caller-owned block, which holds a control
// half and a signal half. Setup runs VoxJbuf_Assign, then VoxJbuf_AssignBuffer, then VoxJbuf_Init,
// which links both halves to the block; decoders and settings follow. Received packets enter the
// control half through VoxJbuf_RecInRTPStruct, and the output calls pull audio through the signal
// half. Internal steps hand back negated codes, which Fail turns into the stored error code and a
// -1 result. Getters read both halves, and some of them also restart what they report.
uint32_t JbufInternalToExternal(const JbufControl* c, uint32_t ts);

namespace {

// A null pointer stays null through the cast, so callers test the result rather than the argument.
JbufInst* Cast(void* inst) { return static_cast<JbufInst*>(inst); }

// Stores a failed step's code as the instance's error code and returns -1.
int Fail(JbufInst* j, int negativeCode) {
  // A bare -1 carries no specific code and is stored as 1000; others lose their sign, so -5006
  // becomes 5006.
  j->errorCode = static_cast<int16_t>(negativeCode == -1 ? 1000 : -negativeCode);
  return -1;
}

// VoxJbuf_Init points main at the block itself, so a block copied to another address no longer
// passes this test. An initialised instance must stay where it is.
bool ControlIntact(JbufInst* j) { return j->ctrl.main == j; }
bool SignalIntact(JbufInst* j) { return j->sig.main == j; }

// Q14 ratio of count to elapsed samples.
uint16_t RateQ14(uint32_t count, uint32_t elapsed) {
  if (count == 0) return 0;
  // Caps the ratio at 1.0 and also takes elapsed 0, so the division below sees a count smaller
  // than elapsed.
  if (count >= elapsed) return 16384;
  int s = VoxSpl_NormU32(count);
  if (s > 14) s = 14;
  uint32_t d = elapsed >> (14 - s);
  if (d == 0) return 0;
  // Each halving of the divisor takes one bit from the numerator's shift too, which keeps the
  // quotient's scale.
  while (d > 32767) {
    d >>= 1;
    s -= 1;
  }
  // The halvings can push s below zero for very long periods; the count is then shifted down
  // instead.
  const uint32_t num = s >= 0 ? count << s : count >> -s;
  return static_cast<uint16_t>(VoxSpl_DivU32U16(num, static_cast<uint16_t>(d)));
}

}  // namespace

int VoxJbuf_AssignSize(int* sizeBytes) {
  if (sizeBytes == nullptr) return -1;
  *sizeBytes = static_cast<int>(sizeof(JbufInst));
  return 0;
}

int VoxJbuf_Assign(void** inst, void* memory) {
  if (inst == nullptr) return -1;
  *inst = memory;
  // The caller's handle has already been overwritten by now, so a null memory leaves it null as
  // well.
  if (memory == nullptr) return -1;
  VoxSpl_Init();
  JbufInst* j = Cast(memory);
  std::memset(j, 0, sizeof(*j));
  JbufControl_Reset(&j->ctrl);
  return 0;
}

// Takes the largest byte need and the largest slot need over the listed decoders separately, adds
// the slot arrays' share, then scales both by network type. With 1000 bytes and 10 slots on type
// 1, the result is (1000 + 20 * 10) * 4 = 4800 bytes and 40 slots. On an unknown decoder or
// network type both outputs are set to 0.
int VoxJbuf_GetRecommendedBufferSize(void* inst, const int* decoders, int count, int networkType, int* maxBytes,
                                     int* maxSlots) {
  JbufInst* j = Cast(inst);
  if (j == nullptr) return -1;
  if (maxBytes == nullptr || maxSlots == nullptr || (decoders == nullptr && count > 0)) return Fail(j, -1);
  int bytes = 0, slots = 0;
  for (int i = 0; i < count; ++i) {
    int b = 0, s = 0;
    const int r = JbufDb_BufferNeeds(decoders[i], &b, &s);
    if (r != 0) {
      *maxBytes = *maxSlots = 0;
      return Fail(j, r);
    }
    if (b > bytes) bytes = b;
    if (s > slots) slots = s;
  }
  bytes += kJbufBytesPerSlot * slots;
  int factor;
  switch (networkType) {
    case 0: factor = 1; break;
    case 1: case 2: factor = 4; break;
    case 3: factor = 8; break;
    case 4: factor = 20; break;
    default:
      *maxBytes = *maxSlots = 0;
      return Fail(j, -kJbufFaultyNetworkType);
  }
  *maxBytes = bytes * factor;
  *maxSlots = slots * factor;
  return 0;
}

int VoxJbuf_AssignBuffer(void* inst, int maxSlots, void* memory, int bytes) {
  JbufInst* j = Cast(inst);
  if (j == nullptr) return -1;
  // The packet buffer counts its memory in 16-bit words, so an odd last byte is left unused.
  const int r = JbufPb_Init(&j->ctrl.pb, maxSlots, static_cast<int16_t*>(memory), bytes / 2);
  if (r != 0) return Fail(j, r);
  return 0;
}

// Brings both halves to their starting state for rate fs. It clears the VAD binding, the
// background noise mode and the extra delay, so those must be set after this call. The packet
// buffer has to be assigned before it, because the flush and the automatic mode reset work on that
// buffer.
int VoxJbuf_Init(void* inst, uint16_t fs) {
  JbufInst* j = Cast(inst);
  if (j == nullptr) return -1;
  JbufSignal& s = j->sig;
  JbufControl& c = j->ctrl;
  s.vad.state = nullptr;
  s.vad.init = nullptr;
  s.vad.setMode = nullptr;
  s.vad.vad = nullptr;
  s.main = j;
  c.main = j;
  s.msgRead = s.msgWrite = nullptr;
  c.msgRead = c.msgWrite = nullptr;
  s.msPerCall = 10;
  s.samplesPerCall = 80;
  c.msPerCall = 10;
  int r = JbufSignal_Init(&s, fs);
  if (r != 0) return Fail(j, r);
  s.bgn.mode = 0;
  s.expandSamples = s.preemptiveSamples = s.accelerateSamples = 0;
  JbufPb_Flush(&c.pb);
  // -1 matches no decoder id or payload type, so nothing counts as current until a decoder is
  // chosen.
  c.currentDecoder = -1;
  c.currentPayloadType = -1;
  c.firstPacket = 1;
  c.consecutiveExpands = 0;
  r = JbufControl_SetRate(&c, fs);
  if (r != 0) return Fail(j, r);
  // The statistics are wiped before JbufAuto_Reset, which then sets up the automatic mode for the
  // number of slots.
  std::memset(&c.bs, 0, sizeof(c.bs));
  JbufAuto_Reset(&c.bs.am, c.pb.slots);
  j->errorCode = 0;
  j->stereoRole = 0;
  return 0;
}

// Drops buffered packets and flushes the signal half, while registered decoders and the settings
// in the control half are left alone here. Marking the next packet as first lets the stream start
// afresh.
int VoxJbuf_FlushBuffers(void* inst) {
  JbufInst* j = Cast(inst);
  if (j == nullptr) return -1;
  JbufPb_Flush(&j->ctrl.pb);
  j->ctrl.firstPacket = 1;
  JbufSignal_Flush(&j->sig);
  return 0;
}

int VoxJbuf_SetAVTPlayout(void* inst, int on) {
  JbufInst* j = Cast(inst);
  if (j == nullptr) return -1;
  j->ctrl.avtPlayout = on;
  return 0;
}

int VoxJbuf_SetExtraDelay(void* inst, int ms) {
  JbufInst* j = Cast(inst);
  if (j == nullptr) return -1;
  // The unsigned cast lets one comparison reject both ends: -1 becomes 4294967295, well above
  // 1000. Accepted delays are 0 to 1000 ms.
  if (static_cast<unsigned>(ms) > 1000u) return Fail(j, -kJbufFaultyDelayValue);
  j->ctrl.bs.am.extraDelayMs = static_cast<int16_t>(ms);
  return 0;
}

int VoxJbuf_SetPlayoutMode(void* inst, int mode) {
  JbufInst* j = Cast(inst);
  if (j == nullptr) return -1;
  if (mode < 0 || mode > 3) return Fail(j, -kJbufFaultyPlayoutMode);
  j->ctrl.playoutMode = mode;
  return 0;
}

int VoxJbuf_SetBGNMode(void* inst, int mode) {
  JbufInst* j = Cast(inst);
  if (j == nullptr) return -1;
  if (!ControlIntact(j)) {
    j->errorCode = -kJbufCorruptInstance;
    return -1;
  }
  j->sig.bgn.mode = mode;
  return 0;
}

int VoxJbuf_GetBGNMode(void* inst, int* mode) {
  JbufInst* j = Cast(inst);
  if (j == nullptr || mode == nullptr) return -1;
  *mode = j->sig.bgn.mode;
  return 0;
}

int VoxJbuf_CodecDbAdd(void* inst, const JbufCodecDef* def) {
  JbufInst* j = Cast(inst);
  if (j == nullptr) return -1;
  if (def == nullptr) return Fail(j, -1);
  const int r = JbufDb_Add(&j->ctrl.db, def);
  return r != 0 ? Fail(j, r) : 0;
}

int VoxJbuf_CodecDbRemove(void* inst, int decoder) {
  JbufInst* j = Cast(inst);
  if (j == nullptr) return -1;
  // The signal half holds its own copy of the current decoder's functions, so removing the table
  // entry alone would leave it able to call a decoder the caller may be about to free.
  if (decoder == j->ctrl.currentDecoder) {
    JbufDecoderFns& f = j->sig.fns;
    f.decode = f.decodeRedundant = nullptr;
    f.conceal = nullptr;
    f.reset = nullptr;
    f.addLate = nullptr;
    f.moreFrames = nullptr;
    f.bandwidth = nullptr;
    f.errorQuery = nullptr;
  }
  const int r = JbufDb_Remove(&j->ctrl.db, decoder);
  return r != 0 ? Fail(j, r) : 0;
}

int VoxJbuf_RecInRTPStruct(void* inst, const JbufRtpInfo* rtp, const uint8_t* payload, int16_t lengthBytes,
                           uint32_t arrivalTimestamp) {
  JbufInst* j = Cast(inst);
  if (j == nullptr) return -1;
  if (!ControlIntact(j)) {
    j->errorCode = -kJbufCorruptInstance;
    return -1;
  }
  // A null payload counts as corrupt only with a positive length; with length 0 it falls through
  // to the too-short error.
  if (rtp == nullptr || (payload == nullptr && lengthBytes > 0)) return Fail(j, -kJbufRtpCorruptPacket);
  if (lengthBytes <= 0) return Fail(j, -kJbufRtpTooShortPacket);
  // Zero initialisation leaves redundancyCounter at 0, which marks the payload as primary.
  JbufPacket p{};
  p.sequenceNumber = rtp->sequenceNumber;
  p.timestamp = rtp->timestamp;
  p.ssrc = rtp->ssrc;
  p.payloadType = rtp->payloadType;
  p.payload = payload;
  p.lengthBytes = lengthBytes;
  const int r = JbufControl_Input(&j->ctrl, &p, arrivalTimestamp);
  return r != 0 ? Fail(j, r) : 0;
}

namespace {

// The signal half reaches the stereo info through msInfo for the length of this call only.
// Clearing it afterwards matters because VoxJbuf_RecOut passes a local variable that is gone once
// it returns.
int Output(JbufInst* j, int16_t* out, int16_t* len, JbufMasterSlaveInfo* info) {
  j->sig.msInfo = info;
  const int r = JbufSignal_Output(j, out, len);
  j->sig.msInfo = nullptr;
  return r;
}

}  // namespace

int VoxJbuf_RecOut(void* inst, int16_t* out, int16_t* len) {
  JbufInst* j = Cast(inst);
  if (j == nullptr) return -1;
  if (!SignalIntact(j)) {
    j->errorCode = -kJbufCorruptInstance;
    return -1;
  }
  if (out == nullptr || len == nullptr) return Fail(j, -1);
  // A zeroed record has role 0, which means mono.
  JbufMasterSlaveInfo mono{};
  const int r = Output(j, out, len, &mono);
  return r != 0 ? Fail(j, r) : 0;
}

int VoxJbuf_RecOutMasterSlave(void* inst, int16_t* out, int16_t* len, JbufMasterSlaveInfo* info, int16_t isMaster) {
  JbufInst* j = Cast(inst);
  if (j == nullptr) return -1;
  if (!SignalIntact(j)) {
    j->errorCode = -kJbufCorruptInstance;
    return -1;
  }
  if (info == nullptr) {
    j->errorCode = -1000;
    return -1;
  }
  // An instance keeps the stereo role it first took; switching it is refused until VoxJbuf_Init
  // sets the role back to undecided.
  if ((j->stereoRole == 1 && !isMaster) || (j->stereoRole == 2 && isMaster)) {
    j->errorCode = -kJbufIllegalMasterSlaveSwitch;
    return -1;
  }
  if (out == nullptr || len == nullptr) return Fail(j, -1);
  // The slave role is fixed before output runs, whereas the master role is recorded only after
  // output succeeds. A first master call that fails therefore leaves the role undecided.
  if (!isMaster) {
    j->stereoRole = 2;
    info->role = 2;
  } else {
    info->role = 1;
  }
  const int r = Output(j, out, len, info);
  if (r != 0) return Fail(j, r);
  if (isMaster) j->stereoRole = 1;
  return 0;
}

int VoxJbuf_GetMasterSlaveInfoSize() { return static_cast<int>(sizeof(JbufMasterSlaveInfo)); }

int VoxJbuf_GetSpeechTimeStamp(void* inst, uint32_t* timestamp) {
  JbufInst* j = Cast(inst);
  if (j == nullptr || timestamp == nullptr) return -1;
  *timestamp = j->sig.playedTimestamp;
  // The played position is kept in internal timestamp units and must be mapped back to the
  // sender's scale while scaling is active.
  if (j->ctrl.scalingActive) *timestamp = JbufInternalToExternal(&j->ctrl, *timestamp);
  return 0;
}

int VoxJbuf_GetSpeechOutputType(void* inst, int* type) {
  JbufInst* j = Cast(inst);
  if (j == nullptr || type == nullptr) return -1;
  const JbufSignal& s = j->sig;
  // The low byte holds the mode and the flag bits start at 0x0100, so 0x0201 is expand mode with
  // the noise-only flag. The order of the tests below sets priority: that flag wins over comfort
  // noise, which wins over a passive VAD, which wins over concealment.
  const int mode = s.mode & 0xFF;
  if (s.mode & kJbufFlagBgnOnly) {
    *type = kJbufOutputBackgroundNoise;
  } else if (mode == kJbufModeCng || mode == kJbufModeCodecCng) {
    *type = kJbufOutputComfortNoise;
  } else if (s.vad.enabled && s.vad.decision == 0) {
    *type = kJbufOutputVadPassive;
  } else if (mode == kJbufModeExpand && s.expand.muteFactor == 0) {
    *type = kJbufOutputBackgroundNoise;
  } else if (mode == kJbufModeExpand) {
    *type = kJbufOutputConceal;
  } else {
    *type = kJbufOutputNormal;
  }
  return 0;
}

// Fills the report, then restarts the counters, so each call covers the time since the previous
// one. Two readers of the same instance would take samples from each other's reports.
int VoxJbuf_GetNetworkStatistics(void* inst, JbufNetworkStatistics* stats) {
  JbufInst* j = Cast(inst);
  if (j == nullptr) return -1;
  if (stats == nullptr) return Fail(j, -1);
  JbufControl& c = j->ctrl;
  JbufSignal& s = j->sig;
  const uint16_t fs = c.fs;
  stats->currentBufferSize = 0;
  if (fs != 0) {
    const uint32_t buffered = static_cast<uint32_t>(JbufPb_SizeInSamples(&c.pb));
    // Adds the time held in packets to the decoded samples not yet played. At 16000 Hz, 960
    // buffered and 160 unplayed samples give 60 + 10 = 70 ms.
    stats->currentBufferSize = static_cast<uint16_t>(
        VoxSpl_DivU32U16(buffered * 1000u, fs) +
        VoxSpl_DivU32U16(static_cast<uint32_t>(s.end > s.current ? s.end - s.current : 0) * 1000u, fs));
  }
  stats->preferredBufferSize = 0;
  if (fs >= 1 && fs <= 32767) {
    const int16_t perMs = VoxSpl_DivW32W16ResW16(fs, 1000);
    const int32_t packetMs = perMs > 0 ? VoxSpl_DivW32W16ResW16(c.pb.packetLengthSamples, perMs) : 0;
    // The level is in Q8 packets and its fraction is dropped. A level of 896 (3.5 packets) with
    // 320-sample packets at 16000 Hz gives 3 * 20 = 60 ms, before any extra delay is added.
    int32_t preferred = (c.bs.am.optimalLevel >> 8) * packetMs;
    if (c.bs.am.extraDelayMs > 0) preferred += c.bs.am.extraDelayMs;
    stats->preferredBufferSize = static_cast<uint16_t>(preferred);
  }
  stats->jitterPeaksFound = c.bs.am.peakFound;
  const uint32_t elapsed = c.reportSamples;
  stats->packetLossRate = RateQ14(c.lostTimestamps, elapsed);
  // Discards are counted in packets, so they are multiplied by the packet length to match elapsed,
  // which is in samples.
  stats->discardRate = RateQ14(static_cast<uint32_t>(c.pb.discarded) * c.pb.packetLengthSamples, elapsed);
  stats->expandRate = RateQ14(s.expandSamples, elapsed);
  stats->preemptiveRate = RateQ14(s.preemptiveSamples, elapsed);
  stats->accelerateRate = RateQ14(s.accelerateSamples, elapsed);
  stats->clockDriftPpm = JbufAuto_ClockDrift(&c.bs.am);
  // Restarting has to come after the rates above, which still need the old counts.
  JbufControl_RestartCounters(&c);
  s.expandSamples = s.preemptiveSamples = s.accelerateSamples = 0;
  return 0;
}

int VoxJbuf_GetRawFrameWaitingTimes(void* inst, int max, int16_t* out) {
  JbufInst* j = Cast(inst);
  if (j == nullptr) return -1;
  if (out == nullptr && max > 0) return Fail(j, -1);
  JbufWaitStore& w = j->ctrl.waits;
  // Copies at most max entries; a negative max copies none.
  int n = w.count < max ? w.count : max;
  if (n < 0) n = 0;
  // Waiting times are stored as output calls, so 3 calls of 10 ms are reported as 30.
  for (int i = 0; i < n; ++i) out[i] = static_cast<int16_t>(w.times[i] * j->ctrl.msPerCall);
  // Clears the whole store, including entries that did not fit: with 50 stored and max 20, the
  // other 30 are lost.
  JbufWaits_Reset(&w);
  return n;
}

int VoxJbuf_SetVADInstance(void* inst, void* vadState, JbufVadInitFn init, JbufVadSetModeFn setMode, JbufVadFn vad) {
  JbufInst* j = Cast(inst);
  if (j == nullptr) return -1;
  JbufVadBinding& v = j->sig.vad;
  v.state = vadState;
  v.init = init;
  v.setMode = setMode;
  v.vad = vad;
  // The result goes straight to the caller, without passing through Fail, so a failure here does
  // not set the instance's error code.
  return JbufSignal_VadInit(&j->sig);
}

int VoxJbuf_SetVADMode(void* inst, int mode) {
  JbufInst* j = Cast(inst);
  if (j == nullptr) return -1;
  JbufVadBinding& v = j->sig.vad;
  // The mode is kept even when no VAD is bound yet; the binding's own function is called only if
  // there is one.
  v.mode = mode;
  if (v.state != nullptr && v.setMode != nullptr) return v.setMode(v.state, mode);
  return 0;
}

int VoxJbuf_GetErrorCode(void* inst) {
  JbufInst* j = Cast(inst);
  if (j == nullptr) return -1;
  return j->errorCode;
}

int VoxJbuf_GetErrorName(int code, char* out, int maxLen) {
  if (out == nullptr || maxLen <= 0) return -1;
  // The sign is ignored, so a stored code and its negated internal form yield the same name.
  const int a = code < 0 ? -code : code;
  const char* name = nullptr;
  struct Name { int code; const char* text; };
  static const Name kNames[] = {
      {1, "OTHER_ERROR"},
      {1001, "FAULTY_INSTRUCTION"},
      {1002, "FAULTY_NETWORK_TYPE"},
      {1003, "FAULTY_DELAYVALUE"},
      {1004, "FAULTY_PLAYOUTMODE"},
      {1005, "CORRUPT_INSTANCE"},
      {1006, "ILLEGAL_MASTER_SLAVE_SWITCH"},
      {1007, "MASTER_SLAVE_ERROR"},
      {2001, "UNKNOWN_BUFSTAT_DECISION"},
      {2002, "RECOUT_ERROR_DECODING"},
      {2003, "RECOUT_ERROR_SAMPLEUNDERRUN"},
      {2004, "RECOUT_ERROR_DECODED_TOO_MUCH"},
      {3001, "RECIN_CNG_ERROR"},
      {3002, "RECIN_UNKNOWNPAYLOAD"},
      {3003, "RECIN_BUFFERINSERT_ERROR"},
      {4001, "PBUFFER_INIT_ERROR"},
      {4007, "UNKNOWN_G723_HEADER"},
      {4008, "PBUFFER_NONEXISTING_PACKET"},
      {4009, "PBUFFER_NOT_INITIALIZED"},
      {4010, "AMBIGUOUS_ILBC_FRAME_SIZE"},
      {5001, "CODEC_DB_FULL"},
      {5006, "CODEC_DB_UNKNOWN_CODEC"},
      {5007, "CODEC_DB_PAYLOAD_TAKEN"},
      {5008, "CODEC_DB_UNSUPPORTED_CODEC"},
      {5009, "CODEC_DB_UNSUPPORTED_FS"},
      {6001, "DTMF_DEC_PARAMETER_ERROR"},
      {6002, "DTMF_INSERT_ERROR"},
      {6003, "DTMF_GEN_UNKNOWN_SAMP_FREQ"},
      {6004, "DTMF_NOT_SUPPORTED"},
      {7003, "RTP_TOO_SHORT_PACKET"},
      {7004, "RTP_CORRUPT_PACKET"},
  };
  for (const Name& n : kNames)
    if (n.code == a) name = n.text;
  // These ranges are tested after the table because several codes share one name.
  if (a >= 4002 && a <= 4006) name = "PBUFFER_INSERT_ERROR1";
  if (a >= 5002 && a <= 5005) name = "CODEC_DB_NOT_EXIST";
  if (a >= 6010 && a <= 6810) name = "iSAC ERROR";
  if (a == 7001 || a == 7002) name = "RED_SPLIT_ERROR";
  const int result = name != nullptr ? 0 : -1;
  // An unknown code still writes readable text, although the return value is -1.
  if (name == nullptr) name = "UNKNOWN_ERROR";
  size_t n = std::strlen(name);
  // One byte is reserved for the terminator: maxLen 5 cuts OTHER_ERROR to OTHE.
  if (n > static_cast<size_t>(maxLen - 1)) n = static_cast<size_t>(maxLen - 1);
  std::memcpy(out, name, n);
  out[n] = '\0';
  return result;
}
