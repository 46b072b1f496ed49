// Inter-arrival statistics, optimal buffer level with jitter-peak detection,
// the filtered buffer level, the buffer-statistics decision and the step that
// turns a decision into an instruction for the signal half.
#include <cstring>

#include "engine/coding/jbuf/jbuf_internal.h"
#include "engine/coding/signal/signal_processing.h"

namespace {

// One in Q30. JbufAuto_UpdateIat rescales the histogram to this total, and OptimalLevel relies on
// it when it takes one minus bin 0 as the share of the longer gaps.
constexpr int32_t kOneQ30 = 1 << 30;
// Forgetting factor of the inter-arrival histogram in Q15: it starts at 0
// after a reset and closes a quarter of its distance to 32748 with every
// update (8187 after the first), so the histogram follows the first packets
// closely and then reflects about the last 1 / (1 - f), some 1400, of them.
constexpr int32_t kIatForgetQ15 = 32748;

// The shift truncates, so the factor stops climbing once the distance is below 4 and settles at
// 32745.
int32_t IatForgetFactor(int32_t f) { return f + ((kIatForgetQ15 - f) >> 2); }

// Finds the smallest level B, at least 1 packet, for which the gaps longer than B weigh no more
// than beta, then lets recent delay peaks raise it. Returns packets in Q8, or -1 for a rate that
// is not positive. The caller has already clipped `iat` to a histogram bin.
int32_t OptimalLevel(JbufAutoMode* am, int fs, int md, int iat, int streaming) {
  if (fs <= 0) return -1;
  // In Q30 these are 0.0005 and 0.05, so the level covers 99.95 % of the gaps when streaming and
  // 95 % otherwise.
  const int32_t beta = streaming ? 536871 : 53687091;
  int32_t sum = kOneQ30 - am->iatProb[0];
  int B = 0;
  do {
    B += 1;
    sum -= am->iatProb[B];
  } while (sum > beta && B < 64);
  // The higher the level, the slower JbufAuto_LevelFilter follows the buffer: the weight of the
  // old value goes from 251/256 up to 254/256.
  am->levelFilterFactor = B <= 1 ? 251 : (B <= 3 ? 252 : (B <= 7 ? 253 : 254));
  if (md) {
    // The B > 0 test ends the walk at bin 0, and the increment after the loop brings the level
    // back to 1 or more.
    while (B > 0 && sum <= beta + am->iatProb[B]) {
      sum += am->iatProb[B];
      B -= 1;
    }
    B += 1;
  }
  // Either test makes the gap a peak. With B = 4, a threshold of 3 and md = 0, a gap of 8 passes
  // the first (8 > 7) though not the second (8 > 8).
  if (iat > B + am->peakThreshold + md || iat > 2 * B) {
    // The first peak has no predecessor to measure a period from, so it just starts the count.
    // Each recorded peak then halves the 2, to 1 and 0, so peak mode needs two recorded periods,
    // that is three peaks.
    if (am->peakIndex == -1) {
      am->peakIndex = 0;
      am->peakModeDisabled = 2;
    } else if (am->peakIatCount <= static_cast<uint32_t>(fs) * 10u) {
      // peakIatCount is in samples, so peaks at most 10 s apart are recorded, in a ring of eight.
      // The maxima are taken afresh so that an overwritten entry loses its influence.
      am->peakPeriods[am->peakIndex] = am->peakIatCount;
      am->peakHeights[am->peakIndex] = static_cast<int16_t>(iat < 32767 ? iat : 32767);
      am->peakIndex = static_cast<int16_t>((am->peakIndex + 1) & 7);
      am->currentPeakHeight = 0;
      am->currentPeakPeriod = 0;
      for (int i = 0; i < 8; ++i) {
        if (am->peakHeights[i] > am->currentPeakHeight) am->currentPeakHeight = am->peakHeights[i];
        if (am->peakPeriods[i] > am->currentPeakPeriod) am->currentPeakPeriod = am->peakPeriods[i];
      }
      am->peakModeDisabled = static_cast<int16_t>(am->peakModeDisabled >> 1);
    } else if (am->peakIatCount > static_cast<uint32_t>(fs) * 20u) {
      // After more than 20 s the history no longer describes the network and is dropped. A
      // distance between 10 and 20 s takes neither branch: the history stays and the count
      // restarts.
      std::memset(am->peakHeights, 0, sizeof(am->peakHeights));
      std::memset(am->peakPeriods, 0, sizeof(am->peakPeriods));
      am->currentPeakHeight = 0;
      am->currentPeakPeriod = 0;
      am->peakIndex = -1;
    }
    am->peakIatCount = 0;
  }
  am->peakFound = 0;
  // Peak mode holds until twice the longest recorded period has passed since the last peak.
  // Meanwhile the level is at least the highest recorded peak.
  if (am->peakModeDisabled == 0 && am->peakIatCount <= 2 * am->currentPeakPeriod) {
    am->peakFound = 1;
    if (am->currentPeakHeight > B) B = am->currentPeakHeight;
  }
  const int32_t q8 = B << 8;
  // The caller stores the level in 16 bits and treats 0 as a failure, so a value whose low 16 bits
  // are zero is replaced by one packet (256).
  return (q8 & 0xFFFF) == 0 ? 256 : q8;
}

}  // namespace

// extraDelayMs and the last sequence number and timestamp keep their values. packetLength becomes
// 0, and until it is set again JbufAuto_LevelFilter counts the buffer as empty.
void JbufAuto_Reset(JbufAutoMode* am, int slots) {
  if (slots <= 1) slots = 10;
  am->filteredLevel = 0;
  am->packetLength = 0;
  am->specialMark = 1;
  am->peakModeDisabled = 1;
  am->peakIatCount = 0;
  am->peakIndex = -1;
  am->currentPeakHeight = 0;
  am->currentPeakPeriod = 0;
  std::memset(am->peakHeights, 0, sizeof(am->peakHeights));
  std::memset(am->peakPeriods, 0, sizeof(am->peakPeriods));
  // Fourteen bins halve from one to the next: 8193, 4096, 2048 and so on down to 1, in units of 1
  // << 16. Starting from 16386 makes the first bin one unit larger, which brings the sum to 16384
  // units, exactly one in Q30.
  for (int i = 0; i < 65; ++i) am->iatProb[i] = i + 1 < 15 ? (16386 >> (i + 1)) << 16 : 0;
  const int even = slots & ~1;
  am->optimalLevel = static_cast<uint16_t>(even < 4 ? even : 4);
  am->levelFilterFactor = 253;
  // With a factor of 0 the first update wipes the starting histogram and gives the whole weight to
  // the first measured gap.
  am->iatProbFactor = 0;
  am->iatUpdates = 0;
  am->packetIatCount = 0;
  am->timeScaled = 0;
  // Halved once per call; ordinary time scaling waits until it is 0, which takes six calls from
  // 32.
  am->holdOff = 32;
  am->cumulativeIat = 0;
  am->cumulativeIatMax = 0;
}

int JbufAuto_SetPacketLength(JbufAutoMode* am, int length, int fs) {
  if (length <= 0 || fs <= 0) return -1;
  am->packetLength = static_cast<int16_t>(length);
  am->specialMark = 1;
  am->packetIatCount = 0;
  // The dividend is about 78 ms in samples, so the threshold is that time in packets. At 8000 Hz
  // it is 125 * 5 = 625, and packets of 160 samples give 3.
  am->peakThreshold = static_cast<uint16_t>(VoxSpl_DivW32W16ResW16((fs >> 6) * 5, static_cast<int16_t>(length)));
  return 0;
}

// Takes one arrived packet into the statistics: measures the gap since the previous one in
// packets, ages the histogram, adds the gap and derives a new optimalLevel. With fewer than two
// slots or a bad rate it returns -1 and leaves the state untouched.
int JbufAuto_UpdateIat(JbufAutoMode* am, int slots, uint16_t seq, uint32_t ts, int fs, int md, int streaming) {
  if (slots < 2 || fs <= 0) return -1;
  int result = 0;
  uint32_t P = static_cast<uint32_t>(am->packetLength > 0 ? am->packetLength : 0);
  // When both timestamp and sequence number advance, they give the samples per packet: 320
  // timestamps over 2 numbers make 160. Otherwise the stored length serves. If that is 0 too, the
  // statistics are skipped and just the last-packet fields are updated.
  if (ts > am->lastTimestamp && seq > am->lastSequenceNumber)
    P = VoxSpl_DivU32U16(ts - am->lastTimestamp, static_cast<uint16_t>(seq - am->lastSequenceNumber));
  if (P > 0 && P < 0xFFFFFFFFu) {
    // packetIatCount is the playout time, in samples, that JbufAuto_LevelFilter or the CNG branch
    // of the decision has added since the last packet.
    uint32_t iat = am->packetIatCount / P;
    if (streaming) {
      const int64_t iatQ8 = (static_cast<int64_t>(am->packetIatCount) << 8) / P;
      // Running sum of lateness in Q8 packets: the measured gap minus the sequence advance, minus
      // a small constant that lets the sum drain. A packet that comes after 3 packet times with an
      // advance of 1 adds 768 - 256 - 2 = 510.
      int64_t sum = am->cumulativeIat + iatQ8 -
                    (static_cast<int64_t>(static_cast<uint16_t>(seq - am->lastSequenceNumber)) << 8) - 2;
      if (sum < 0) sum = 0;
      if (sum > 32767) sum = 32767;
      am->cumulativeIat = static_cast<int16_t>(sum);
      if (am->cumulativeIat > am->cumulativeIatMax) {
        am->cumulativeIatMax = am->cumulativeIat;
        am->cumulativeMaxAge = 0;
      }
      // The maximum is held for 600 s of samples, then sinks by 4/256 of a packet with each update
      // until a higher sum replaces it.
      if (am->cumulativeMaxAge > static_cast<uint32_t>(fs) * 600u) am->cumulativeIatMax -= 4;
    }
    if (seq > static_cast<uint32_t>(am->lastSequenceNumber) + 1u) {
      // Packets missing in between explain part of the gap. From number 10 to 13 with a gap of 3,
      // two are missing and 1 remains; the smaller of the two is taken off so the unsigned value
      // cannot wrap.
      const uint32_t gap = static_cast<uint32_t>(seq - am->lastSequenceNumber - 1);
      iat -= iat < gap ? iat : gap;
    } else if (seq < am->lastSequenceNumber) {
      // A packet that comes after a later-numbered one was late by at least that distance: number
      // 8 after 10 adds 3.
      iat += static_cast<uint32_t>(am->lastSequenceNumber + 1 - seq);
    }
    // The last bin collects the gaps of 64 packets and more, which also keeps the index inside the
    // table.
    if (iat > 64) iat = 64;
    const int32_t f = am->iatProbFactor;
    for (int i = 0; i < 65; ++i) {
      const int32_t p = am->iatProb[i];
      // Q15 times Q30 does not fit in 32 bits, so the low and high halves of the probability are
      // multiplied apart. The high half carries 16 bits and loses 15, hence the shift left by 1.
      am->iatProb[i] = ((f * (p & 0xFFFF)) >> 15) + static_cast<int32_t>(static_cast<uint32_t>(f * (p >> 16)) << 1);
    }
    am->iatProb[iat] += (32768 - f) << 15;
    if (am->iatUpdates < 0xFFFFFFFFu) am->iatUpdates += 1;
    am->iatProbFactor = static_cast<int16_t>(IatForgetFactor(f));
    // Truncation and the changing factor make the total drift from one. The difference is spread
    // from bin 0 upwards, at most a sixteenth of a bin at a time, so bins cannot turn negative.
    // `moved` ends the loop when the bins are too small to give or take anything.
    int64_t total = 0;
    for (int32_t p : am->iatProb) total += p;
    int64_t s = total - kOneQ30;
    while (s > 0) {
      bool moved = false;
      for (int i = 0; i < 65 && s > 0; ++i) {
        const int64_t t = s < (am->iatProb[i] >> 4) ? s : (am->iatProb[i] >> 4);
        am->iatProb[i] -= static_cast<int32_t>(t);
        s -= t;
        moved |= t > 0;
      }
      if (!moved) break;
    }
    while (s < 0) {
      bool moved = false;
      for (int i = 0; i < 65 && s < 0; ++i) {
        const int64_t t = -s < (am->iatProb[i] >> 4) ? -s : (am->iatProb[i] >> 4);
        am->iatProb[i] += static_cast<int32_t>(t);
        s += t;
        moved |= t > 0;
      }
      if (!moved) break;
    }
    const int32_t B = OptimalLevel(am, fs, md, static_cast<int>(iat), streaming);
    if (B > 0) {
      int32_t optimal = B;
      // When streaming, the largest recent lateness also sets a floor, since the histogram looks
      // at single gaps and misses delay that builds up over many.
      if (streaming && am->cumulativeIatMax > optimal) optimal = am->cumulativeIatMax;
      int n = slots;
      if (am->extraDelayMs > 0 && am->packetLength > 0) {
        n -= (am->extraDelayMs / am->packetLength) * fs / 1000;
        if (n < 1) n = 1;
      }
      // 192 is three quarters in Q8, so a quarter of the slots stays free for bursts: 50 slots cap
      // the level at 9600, or 37.5 packets.
      if (optimal > n * 192) optimal = n * 192;
      am->optimalLevel = static_cast<uint16_t>(optimal);
    } else {
      result = B;
    }
  }
  // Done for late packets too, so the next gap is measured from the packet that arrived last,
  // whatever its number.
  am->lastSequenceNumber = seq;
  am->lastTimestamp = ts;
  am->packetIatCount = 0;
  return result;
}

// Smooths the buffer level into filteredLevel (packets in Q8) and advances the sample clocks that
// the arrival statistics use. `currentSize` is in samples divided by fsMult, as JbufControl_Signal
// passes it.
int JbufAuto_LevelFilter(JbufAutoMode* am, int32_t currentSize, int16_t samplesPerCall, int16_t fsMult) {
  if (samplesPerCall <= 0 || fsMult <= 0) return -1;
  const int32_t c = am->packetLength > 0 ? currentSize * fsMult / am->packetLength : 0;
  const int32_t f = am->levelFilterFactor;
  // Exponential average with f / 256 for the old value. A filtered level of 512, f = 253 and 4
  // packets in the buffer give 506 + 4 * 3 = 518.
  if (f != 0)
    am->filteredLevel = static_cast<uint16_t>(((static_cast<int32_t>(am->filteredLevel) * f) >> 8) - c * (f - 256));
  if (am->timeScaled) {
    if (am->packetLength > 0) {
      // Time scaling changes the level at once, so its effect is taken out without waiting for the
      // filter. sampleMemory is positive for removed samples and negative for inserted ones: 80
      // removed with packets of 160 lowers the level by 128, half a packet.
      int32_t level = am->filteredLevel - static_cast<int32_t>(static_cast<uint32_t>(am->sampleMemory) << 8) / am->packetLength;
      am->filteredLevel = static_cast<uint16_t>(level < 0 ? 0 : level);
    }
    am->timeScaled = 0;
    // Restarts the pause between two time scalings; the shift below already halves it within this
    // call.
    am->holdOff = 32;
  }
  am->packetIatCount += static_cast<uint32_t>(samplesPerCall);
  am->peakIatCount += static_cast<uint32_t>(samplesPerCall);
  am->cumulativeMaxAge += static_cast<uint32_t>(samplesPerCall);
  am->holdOff >>= 1;
  return 0;
}

// Mean gap from the histogram minus the expected one packet, in parts per million. The sum is in
// Q24; a mean of 2 packets leaves 1 << 24, which becomes 131072 after the first shift and 1000000
// after the second.
int32_t JbufAuto_ClockDrift(const JbufAutoMode* am) {
  int32_t sum = 0;
  for (int i = 0; i < 65; ++i) sum += i * (am->iatProb[i] >> 6);
  sum -= 1 << 24;
  return static_cast<int32_t>((static_cast<int64_t>(sum >> 7) * 15625) >> 11);
}

// ---------------------------------------------------------------------------
// Buffer-statistics decision.
// ---------------------------------------------------------------------------

int JbufBufStats_Decide(JbufControl* c, const JbufDecisionInput& in) {
  JbufBufferStats& bs = c->bs;
  JbufAutoMode& am = bs.am;
  const int m = in.prevMode;
  // Unless the last call really scaled the audio, the pending correction is cancelled, or the
  // level filter would account for samples that were neither removed nor added.
  if (!(m == kJbufModeAccelerateOk || m == kJbufModeAccelerateLow || m == kJbufModePreemptiveOk ||
        m == kJbufModePreemptiveLow))
    am.timeScaled = 0;
  // The filtered level is left alone during CNG, while time still counts for the arrival
  // statistics and the hold-off.
  if (m == kJbufModeCng || m == kJbufModeCodecCng) {
    am.packetIatCount += static_cast<uint32_t>(in.samplesPerCall);
    am.peakIatCount += static_cast<uint32_t>(in.samplesPerCall);
    am.holdOff >>= 1;
  } else {
    JbufAuto_LevelFilter(&am, in.currentSize, in.samplesPerCall, in.fsMult);
  }
  // How far the noise played has passed the start of the next packet; 0 or more means the packet
  // is due. With target 1000, 240 samples of noise and a packet at 1160 it is 80. The signed
  // result keeps this right across a timestamp wrap.
  const int32_t noiseAhead = static_cast<int32_t>(bs.noisePlayed + in.target - in.available);
  // These two modes keep strict timing: no accelerate, pre-emptive expand or merge. A gap is
  // bridged by CNG if that was running, otherwise by the concealment belonging to the mode.
  if (c->playoutMode == kJbufPlayoutOff || c->playoutMode == kJbufPlayoutFax) {
    const bool off = c->playoutMode == kJbufPlayoutOff;
    if (in.cnPacket) return noiseAhead >= 0 ? kJbufDecCngWithPacket : kJbufDecCngNoPacket;
    if (in.noPacket) {
      if (bs.cnState == 1) return kJbufDecCngNoPacket;
      if (bs.cnState == 2) return kJbufDecCodecCngNoPacket;
      return off ? kJbufDecAltPlc : kJbufDecRepeat;
    }
    if (in.target == in.available || noiseAhead >= 0) return kJbufDecNormal;
    if (bs.cnState == 1) return kJbufDecCngNoPacket;
    if (bs.cnState == 2) return kJbufDecCodecCngNoPacket;
    return off ? kJbufDecAltPlcInc : kJbufDecRepeatInc;
  }
  if (m == kJbufModeError) return in.noPacket ? kJbufDecExpand : kJbufDecReinit;
  bs.noExpand = static_cast<int16_t>(m != kJbufModeExpand && m != kJbufModeFadeToBgn);
  if (in.cnPacket) {
    const int32_t opt = (static_cast<int32_t>(am.optimalLevel) * am.packetLength) >> 8;
    int32_t d = noiseAhead;
    // `opt` is the optimal level in samples. If the packet lies more than one and a half times
    // that ahead of the noise, noisePlayed is advanced so that just `opt` samples remain. With opt
    // = 320, a distance of 800 is cut to 320.
    if (-d - opt > opt / 2) {
      bs.noisePlayed = in.available - static_cast<uint32_t>(opt) - in.target;
      d = -opt;
    }
    return (d >= 0 || m != kJbufModeCng) ? kJbufDecCngWithPacket : kJbufDecCngNoPacket;
  }
  if (in.noPacket) {
    if (bs.cnState == 1) return kJbufDecCngNoPacket;
    if (bs.cnState == 2) return kJbufDecCodecCngNoPacket;
    return in.tone ? kJbufDecToneOnly : kJbufDecExpand;
  }
  // A packet has turned up after more than 100 concealed calls in a row; the decoder state is too
  // old to continue from.
  if (c->consecutiveExpands > 100) return kJbufDecReinitDecoder;
  int32_t x = 0;
  // The extra delay in packets in Q8: ms * fsMult * 8 is samples, and 8 more bits give the shift
  // of 11. 20 ms at 8 kHz with 160-sample packets is 256.
  if (am.extraDelayMs > 0 && am.packetLength > 0)
    x = VoxSpl_DivW32W16ResW16((am.extraDelayMs * in.fsMult) << 11, am.packetLength);
  const int32_t optimal = am.optimalLevel;
  const int32_t filtered = am.filteredLevel;
  if (in.target == in.available) {
    if (bs.noExpand && !in.tone) {
      // Without a packet length the window is unbounded (the division
      // saturates), so the level never asks for time scaling.
      int64_t lo = optimal / 2 + optimal / 4;
      // The window starts at three quarters of the optimal level and is 20 ms wide (160 samples in
      // Q8 per fsMult), but reaches at least the optimal level. With optimal 1024 and 160-sample
      // packets it is 768 to 1024.
      int64_t hi = lo + VoxSpl_DivW32W16(in.fsMult * 40960, am.packetLength);
      if (hi < optimal) hi = optimal;
      if (x > 0) {
        hi += x;
        lo += x;
      }
      // Four times the upper limit overrides the hold-off, so a sudden burst is worked off at
      // once.
      if ((filtered >= hi && am.holdOff == 0) || filtered >= 4 * hi) return kJbufDecAccelerate;
      if (filtered < lo && am.holdOff == 0) return kJbufDecPreemptive;
      return kJbufDecNormal;
    }
    return kJbufDecNormal;
  }
  // The next packet starts before the playout position, so playout has to be moved to its
  // timestamp.
  if (in.target > in.available) return kJbufDecReinit;
  const uint32_t ahead = in.available - in.target;
  // Concealment goes on while the gap is under 100 calls, fewer than 10 calls were concealed, the
  // concealed time has not reached the packet and the level is not above target. Otherwise the
  // later packet is joined early.
  if (m == kJbufModeExpand && ahead < static_cast<uint32_t>(in.samplesPerCall) * 100u &&
      c->consecutiveExpands < 10 &&
      in.target + static_cast<uint32_t>(in.samplesPerCall * c->consecutiveExpands) < in.available &&
      filtered <= optimal + x)
    return in.tone ? kJbufDecToneOnly : kJbufDecExpand;
  if (m != kJbufModeCng && m != kJbufModeCodecCng && !in.bgnOnly) {
    const int32_t level = in.currentSize * 16 < 32767 ? in.currentSize * 16 : 32767;
    // A merge joins onto a concealment, so one call of expand comes first if none has just run. It
    // is skipped when frames are shorter than a call and more than 160 samples (at 8 kHz) are
    // buffered.
    if (bs.noExpand && (in.frameSize >= in.samplesPerCall || level <= 2560))
      return in.tone ? kJbufDecToneOnly : kJbufDecExpand;
    return kJbufDecMerge;
  }
  // After CNG the packet waits until it is due, unless the buffer holds more than four times the
  // target: at 8 kHz, a level of 512 with 160-sample packets gives 1280 samples.
  if (noiseAhead >= 0 || (((optimal + x) * am.packetLength) >> 6) < in.currentSize) return kJbufDecNormal;
  if (m == kJbufModeCng) return kJbufDecCngNoPacket;
  if (m == kJbufModeCodecCng) return kJbufDecCodecCngNoPacket;
  return in.tone ? kJbufDecToneOnly : kJbufDecExpand;
}

// ---------------------------------------------------------------------------
// Control half state and the decision step.
// ---------------------------------------------------------------------------

void JbufControl_RestartCounters(JbufControl* c) {
  c->lostTimestamps = 0;
  c->reportSamples = 0;
  c->pb.discarded = 0;
}

int JbufControl_SetRate(JbufControl* c, uint16_t fs) {
  int16_t hold;
  int perMs;
  switch (fs) {
    // The hold is 70 ms at each rate. An unsupported rate returns before the state changes.
    case 8000: hold = 560; perMs = 8; break;
    case 16000: hold = 1120; perMs = 16; break;
    case 32000: hold = 2240; perMs = 32; break;
    default: return -kJbufCodecDbUnsupportedFs;
  }
  JbufEvents_Init(&c->events, fs, hold);
  c->fs = fs;
  c->samplesPerCall = static_cast<int16_t>(c->msPerCall * perMs);
  return 0;
}

void JbufControl_Reset(JbufControl* c) {
  c->main = nullptr;
  c->msgRead = nullptr;
  c->msgWrite = nullptr;
  c->bs.am.extraDelayMs = 0;
  c->playoutMode = 0;
  JbufDb_Init(&c->db);
  c->split = {0, 0};
  std::memset(&c->pb, 0, sizeof(c->pb));
  // Must come before JbufAuto_Reset at the end, which fills the starting histogram inside this
  // structure.
  std::memset(&c->bs, 0, sizeof(c->bs));
  JbufEvents_Init(&c->events, 8000, 560);
  c->currentDecoder = -1;
  c->currentPayloadType = -1;
  c->fs = 8000;
  c->msPerCall = 10;
  c->samplesPerCall = 80;
  c->consecutiveExpands = 0;
  c->firstPacket = 1;
  c->lostTimestamps = 0;
  c->reportSamples = 0;
  JbufWaits_Reset(&c->waits);
  // The packet buffer was zeroed above, so the slot count is 0 here and JbufAuto_Reset falls back
  // to 10.
  JbufAuto_Reset(&c->bs.am, c->pb.slots);
}

namespace {

// Writer of the block list of an instruction, bounded by the message block.
struct BlockWriter {
  // `pos` and `words` count 16-bit words. Put does not check the space, so callers with data of
  // variable size must ask Room first.
  int16_t* msg;
  int words;
  int pos;
  // One word for the length, the data rounded up to whole words and one word for the end mark: 5
  // bytes need 1 + 3 + 1.
  bool Room(int bytes) const { return pos + 1 + (bytes + 1) / 2 + 1 <= words; }
  void Put(uint16_t lengthWord, const void* data, int bytes) {
    msg[pos++] = static_cast<int16_t>(lengthWord);
    if (bytes > 0) std::memcpy(msg + pos, data, static_cast<size_t>(bytes));
    pos += (bytes + 1) / 2;
  }
  void End() { msg[pos] = 0; }
};

void WriteU32(int16_t* words, uint32_t v) {
  words[0] = static_cast<int16_t>(v >> 16);
  words[1] = static_cast<int16_t>(v & 0xFFFF);
}

}  // namespace

// One step of the control half: reads the report of the last call, picks a packet, decides and
// writes the instruction. Word 0 holds the instruction in its top four bits and flags below, words
// 1 and 2 a 32-bit timestamp advance, and the blocks start at word 3.
int JbufControl_Signal(JbufControl* c) {
  // The block must hold the report, the decoder blocks and the list end.
  if (c->msgRead == nullptr || c->msgWrite == nullptr || c->msgWords < kJbufMinMessageWords)
    return -kJbufCorruptInstance;
  int16_t* msg = c->msgWrite;
  int16_t fsMult = static_cast<int16_t>(c->fs / 8000);
  int16_t S = c->samplesPerCall;
  c->reportSamples += static_cast<uint32_t>(S);
  JbufPb_IncrementWaitingTimes(&c->pb);

  const int16_t* rep = c->msgRead;
  uint32_t playedOut = (static_cast<uint32_t>(static_cast<uint16_t>(rep[kJbufReportPlayedOutHi])) << 16) |
                       static_cast<uint16_t>(rep[kJbufReportPlayedOutLo]);
  const int32_t samplesLeft = static_cast<uint16_t>(rep[kJbufReportSamplesLeft]);
  const bool moreFrames = rep[kJbufReportMoreFrames] != 0;
  uint16_t mode = static_cast<uint16_t>(rep[kJbufReportMode]);
  const uint16_t frameLength = static_cast<uint16_t>(rep[kJbufReportFrameLength]);
  msg[0] = msg[1] = msg[2] = 0;
  BlockWriter out{msg, c->msgWords, 3};

  bool tone = false;
  bool bgnOnly = false;
  if (mode & kJbufFlagNoDecoder) {
    if (!c->newDecoder) c->currentDecoder = -1;
  }
  if (mode & kJbufFlagMasterTone) tone = true;
  if (mode & kJbufFlagStereo) {
    // Statistics restart just on the change to stereo; resetting them on each stereo call would
    // keep them from ever settling.
    if (!c->stereo) JbufAuto_Reset(&c->bs.am, c->pb.slots);
    c->stereo = 1;
  } else {
    c->stereo = 0;
  }
  if (mode & kJbufFlagBgnOnly) bgnOnly = true;
  const int m = mode & 0xFF;

  if (m == kJbufModeExpand || m == kJbufModeCng || m == kJbufModeCodecCng) {
    c->bs.noisePlayed += static_cast<uint32_t>(S);
    if (m == kJbufModeCng) c->bs.cnState = 1;
    if (m == kJbufModeCodecCng) c->bs.cnState = 2;
  }
  if (frameLength > 0) c->pb.packetLengthSamples = frameLength;

  uint32_t available = 0;
  int slot = -1;
  int16_t payloadType = -1;
  int r = JbufPb_FindLowest(&c->pb, playedOut, &available, &slot, c->newDecoder ? 0 : 1, &payloadType);
  if (r != 0) return r;
  // While CNG runs, CN packets at or before the playout position are stale. They are dropped until
  // a newer packet or none is left.
  while (c->bs.cnState == 1 && slot >= 0 && JbufDb_IsCnPayload(&c->db, payloadType) &&
         static_cast<int32_t>(available - playedOut) <= 0) {
    JbufPb_Drop(&c->pb, slot, false);
    r = JbufPb_FindLowest(&c->pb, playedOut, &available, &slot, c->newDecoder ? 0 : 1, &payloadType);
    if (r != 0) return r;
  }

  const int32_t size = JbufPb_SizeInSamples(&c->pb);
  if (m == kJbufModeAccelerateOk || m == kJbufModeAccelerateLow || m == kJbufModePreemptiveOk ||
      m == kJbufModePreemptiveLow)
    c->bs.am.sampleMemory -= samplesLeft + S;
  const int32_t current = fsMult > 0 ? (size + samplesLeft) / fsMult : 0;

  int16_t event = 0, volume = 0;
  if (JbufEvents_Decode(&c->events, playedOut + c->bs.noisePlayed, &event, &volume) > 0) {
    const int16_t block[2] = {event, volume};
    out.Put(4, block, 4);
    msg[0] = static_cast<int16_t>(msg[0] | kJbufToneBlockBit);
    tone = true;
  }

  JbufDecisionInput in{};
  in.frameSize = c->pb.packetLengthSamples;
  in.currentSize = current;
  in.target = playedOut;
  in.available = available;
  in.noPacket = slot < 0;
  in.cnPacket = slot >= 0 && JbufDb_IsCnPayload(&c->db, payloadType);
  in.prevMode = m;
  in.samplesPerCall = S;
  in.fsMult = fsMult;
  in.bgnOnly = bgnOnly;
  in.tone = tone;
  int decision = JbufBufStats_Decide(c, in);

  if (c->reportSamples > static_cast<uint32_t>(c->fs) * 60u) JbufControl_RestartCounters(c);

  // Enough decoded audio is left for this call, so the packet stays in the buffer. Time scaling
  // and merge go on because they must act now.
  if (samplesLeft >= S && decision != kJbufDecAccelerate && decision != kJbufDecMerge &&
      decision != kJbufDecPreemptive) {
    out.End();
    msg[0] = static_cast<int16_t>(msg[0] | (kJbufInstrNormal << 12));
    return 0;
  }
  c->consecutiveExpands = decision == kJbufDecExpand ? c->consecutiveExpands + 1 : 0;

  if (c->newDecoder || decision == kJbufDecReinit) {
    // A restart discards a tone block already written. Moving playedOut to the packet makes the
    // timestamp advance 0 further down.
    out.pos = 3;
    msg[0] = 0;
    c->timestamp = available;
    playedOut = available;
    JbufDecoderFns fns;
    if (JbufDb_GetPointers(&c->db, c->currentDecoder, &fns) != 0) {
      std::memset(&fns, 0, sizeof(fns));
      // CN packets can arrive with no speech decoder selected; their rate then sets the playout
      // rate, capped at 32000, the highest JbufControl_SetRate accepts.
      if (in.cnPacket) {
        int rate = JbufDb_GetSampleRate(&c->db, payloadType);
        if (rate > 32000) rate = 32000;
        if (rate > 0) c->fs = static_cast<uint16_t>(rate);
      }
      fns.sampleRate = c->fs;
    }
    fns.timestamp = c->timestamp;
    out.Put(static_cast<uint16_t>(sizeof(fns)), &fns, static_cast<int>(sizeof(fns)));
    c->newDecoder = 0;
    r = JbufControl_SetRate(c, fns.sampleRate);
    if (r != 0) return r;
    fsMult = static_cast<int16_t>(c->fs / 8000);
    S = c->samplesPerCall;
    // A provisional frame length of three calls, until a report brings the real one.
    c->pb.packetLengthSamples = static_cast<uint16_t>(3 * S);
    JbufAuto_Reset(&c->bs.am, c->pb.slots);
    JbufDecoderFns cn;
    JbufDb_GetPointers(&c->db, kJbufDecoderCng, &cn);
    out.Put(static_cast<uint16_t>(sizeof(cn.state)), &cn.state, static_cast<int>(sizeof(cn.state)));
    msg[0] = static_cast<int16_t>(msg[0] | (kJbufOpNewDecoder << 8));
    // After a restart there is no earlier audio or noise to continue, so just normal decoding or
    // CNG with a new packet makes sense.
    if (decision == kJbufDecCngNoPacket) decision = kJbufDecCngWithPacket;
    if (decision != kJbufDecCngWithPacket) decision = kJbufDecNormal;
    JbufControl_RestartCounters(c);
  }

  const int32_t L = samplesLeft;
  const int32_t F = c->pb.packetLengthSamples;
  JbufAutoMode& am = c->bs.am;
  int32_t want = S;
  auto finish = [&](int instruction) {
    out.End();
    msg[0] = static_cast<int16_t>(msg[0] | (instruction << 12));
    return 0;
  };
  switch (decision) {
    case kJbufDecAccelerate:
      // In this switch 80 * fsMult is 10 ms. With 30 ms left, scaling can work on those samples
      // and no packet is taken.
      if (L >= 240 * fsMult) {
        am.sampleMemory = L;
        am.timeScaled = 1;
        return finish(kJbufInstrAccelerate);
      }
      // With long frames and 10 ms left, the samples are played as they are. With short frames and
      // under 20 ms left, two calls' worth is fetched and played normally.
      if (L >= 80 * fsMult && F >= 240 * fsMult) return finish(kJbufInstrNormal);
      if (L < 80 * fsMult && F >= 240 * fsMult) {
        want = S;
      } else if (L < 160 * fsMult) {
        want = 2 * S;
        decision = kJbufDecNormal;
      }
      break;
    case kJbufDecMerge:
      if (moreFrames) return finish(kJbufInstrNormalFurther);
      break;
    case kJbufDecExpand:
      c->timestamp = playedOut;
      return finish(kJbufInstrExpand);
    case kJbufDecCngNoPacket:
      return finish(kJbufInstrCng);
    case kJbufDecCodecCngNoPacket:
      return finish(kJbufInstrCodecCng);
    case kJbufDecPreemptive:
      // Unlike accelerate, 10 ms left together with long frames is enough to start here.
      if (L >= 240 * fsMult || (L >= 80 * fsMult && F >= 240 * fsMult)) {
        am.sampleMemory = L;
        am.timeScaled = 1;
        return finish(kJbufInstrPreemptive);
      }
      if (L < 80 * fsMult && F >= 240 * fsMult) {
        want = S;
      } else if (L < 160 * fsMult) {
        want = 2 * S;
      }
      break;
    case kJbufDecReinitDecoder:
      msg[0] = static_cast<int16_t>(msg[0] | (kJbufOpReset << 8));
      decision = kJbufDecNormal;
      break;
    case kJbufDecToneOnly: {
      uint32_t n = c->bs.noisePlayed;
      // The noise played so far is reported as a timestamp advance once, on entering tone-only
      // playout, and then cleared.
      if (static_cast<int32_t>(n) > 0 && m != kJbufModeTone) {
        WriteU32(msg + 1, n);
      } else {
        n = 0;
      }
      c->timestamp = n + playedOut;
      c->bs.noisePlayed = 0;
      c->consecutiveExpands = 0;
      return finish(kJbufInstrToneOnly);
    }
    default:
      break;
  }

  int32_t total = 0;
  // The four fixed-timing concealments leave the packet in the buffer. The range test relies on
  // their enum values being consecutive.
  if (slot >= 0 && !(decision >= kJbufDecAltPlc && decision <= kJbufDecRepeatInc)) {
    const uint32_t lost = available - playedOut;
    WriteU32(msg + 1, lost);
    // Counted before cnState is cleared, so a pause covered by CNG does not add to the lost
    // timestamps.
    if (c->bs.cnState == 0) c->lostTimestamps += lost;
    if (decision != kJbufDecCngWithPacket) c->bs.cnState = 0;
    c->bs.noisePlayed = 0;
    const uint16_t firstSeq = c->pb.sequenceNumbers[slot];
    const uint32_t firstTs = available;
    const int16_t firstType = payloadType;
    uint16_t prevSeq = firstSeq;
    while (slot >= 0) {
      const int bytes = c->pb.lengths[slot];
      if (!out.Room(bytes)) break;  // the rest waits for the next call
      c->timestamp = available;
      JbufPacket p{};
      // The payload is extracted straight into the message, one word further on, because its
      // length word is written after extraction. The top bit of that word marks redundant data.
      p.dest = reinterpret_cast<uint8_t*>(msg + out.pos + 1);
      int waiting = 0;
      r = JbufPb_Extract(&c->pb, &p, slot, &waiting);
      if (r != 0) return r;
      msg[out.pos] = static_cast<int16_t>(static_cast<uint16_t>(p.lengthBytes) |
                                          (p.redundancyCounter > 0 ? 0x8000u : 0u));
      out.pos += 1 + (p.lengthBytes + 1) / 2;
      JbufWaits_Store(&c->waits, waiting);
      // Samples gathered so far: the distance from the first packet plus one frame. With frames of
      // 160 and a second packet 160 later this is 320.
      total = F + static_cast<int32_t>(available - firstTs);
      if (total >= want) break;
      r = JbufPb_FindLowest(&c->pb, playedOut, &available, &slot, 0, &payloadType);
      if (r != 0) return r;
      if (slot < 0 || payloadType != firstType) break;
      const uint16_t seq = c->pb.sequenceNumbers[slot];
      // The next packet must follow without a hole, with the cast covering the wrap at 65535. An
      // equal number is accepted for a second piece of a split payload exactly one frame after the
      // first.
      if (!(seq == static_cast<uint16_t>(prevSeq + 1) ||
            (seq == prevSeq && available == firstTs + static_cast<uint32_t>(F))))
        break;
      prevSeq = seq;
    }
  }
  if (decision == kJbufDecAccelerate || decision == kJbufDecPreemptive) {
    // Accelerate needs three calls' worth of samples to work on; with less, playout stays normal
    // and no correction is left pending.
    if (decision == kJbufDecAccelerate && L + total < 3 * S) {
      decision = kJbufDecNormal;
    } else {
      am.sampleMemory = L + total;
      am.timeScaled = 1;
    }
  }
  out.End();
  int instruction;
  switch (decision) {
    case kJbufDecNormal: instruction = kJbufInstrNormal; break;
    case kJbufDecAccelerate: instruction = kJbufInstrAccelerate; break;
    case kJbufDecMerge: instruction = kJbufInstrMerge; break;
    case kJbufDecCngWithPacket: instruction = kJbufInstrCng; break;
    case kJbufDecPreemptive: instruction = kJbufInstrPreemptive; break;
    case kJbufDecAltPlc: instruction = kJbufInstrAltPlc; break;
    case kJbufDecAltPlcInc: instruction = kJbufInstrAltPlcInc; break;
    case kJbufDecRepeat: instruction = kJbufInstrRepeat; break;
    case kJbufDecRepeatInc: instruction = kJbufInstrRepeatInc; break;
    // Decisions that play without a new packet returned earlier, so reaching this is an error.
    default: return -kJbufUnknownBufstatDecision;
  }
  msg[0] = static_cast<int16_t>(msg[0] | (instruction << 12));
  c->timestamp = playedOut;
  return 0;
}
