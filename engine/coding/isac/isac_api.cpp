// iSAC instance: creation, initialisation, the 10 ms encoder call with the
// payload assembly, the decoder call with the layer walk, and the rate and
// payload-size settings.
#include <plat/rand.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "engine/coding/isac/isac.h"
#include "engine/coding/signal/signal_processing.h"

namespace {

// Runs one codec instance in both directions. Each encoder call takes 10 ms, splits it into two
// bands at 32 kHz and, when the lower band finishes a frame, assembles lower-band bytes, an
// upper-band layer, padding and a CRC. Decoding goes the other way: lower band first, then a walk
// over length-prefixed layers, then band synthesis. The setters share rate, bandwidth and size
// limits with the encoder through the instance. Create it, choose the sample rates, then run the
// init for each direction used; encoding and decoding fail before that.
constexpr int kMaxLayers = 10;

// Corner points for VoxIsac_RateAllocation: the 12 kHz tables start at 38000 in steps of about
// 1167 bit/s, the 16 kHz ones at 50000 in steps of 1200. The two bands' values are separate coder
// settings and do not add up to the total rate.
const double kL12[7] = {29000, 30000, 30000, 31000, 31000, 32000, 32000};
const double kU12[7] = {25000, 25000, 27000, 27000, 29000, 29000, 32000};
const double kL16[6] = {31000, 31000, 32000, 32000, 32000, 32000};
const double kU16[6] = {28000, 29000, 29000, 30000, 31000, 32000};

// Yields the -1 that callers return directly. A later success does not clear the stored code.
int16_t Fail(IsacInstance* inst, int16_t code) {
  inst->errorCode = code;
  return -1;
}

bool EncoderReady(const IsacInstance* inst) { return (inst->initFlags & kIsacEncoderInitialised) != 0; }
bool DecoderReady(const IsacInstance* inst) { return (inst->initFlags & kIsacDecoderInitialised) != 0; }

// Turns the payload and rate bounds into band limits. With 400 and 200 bytes at 8 kHz bandwidth, a
// 30 ms frame gets 200 and a 60 ms frame 400. In wider bands the upper encoder receives the bound
// for the whole payload, as bytesUsed tells it what is already spent.
void UpdatePayloadLimits(IsacInstance* inst) {
  const int lim30 = std::min<int>(inst->maxPayloadSizeBytes, inst->maxRateBytesPer30Ms);
  const int lim60 = std::min<int>(inst->maxPayloadSizeBytes, 2 * inst->maxRateBytesPer30Ms);
  IsacLowerBandEncoder* lb = &inst->lowerBandEncoder;
  if (inst->bandwidthKHz == 8) {
    lb->payloadLimitBytes60 = static_cast<int16_t>(lim60);
    lb->payloadLimitBytes30 = static_cast<int16_t>(lim30);
    return;
  }
  inst->upperBandEncoder.maxPayloadSizeBytes = static_cast<int16_t>(lim30);
  int lower;
  // The lower band's share has no jumps: 600 gives 480, 250 gives 200 by either neighbouring
  // formula, and 200 gives 180 by either.
  if (lim30 > 250) {
    lower = 4 * lim30 / 5;
  } else if (lim30 > 200) {
    lower = 2 * lim30 / 5 + 100;
  } else {
    lower = lim30 - 20;
  }
  lb->payloadLimitBytes30 = static_cast<int16_t>(lower);
}

// Clamping comes first because the cast to int16_t would not saturate; lrintf then rounds to
// nearest in the default rounding mode.
int16_t ToPcm(float v) {
  if (v > 32767.0f) return 32767;
  if (v < -32768.0f) return -32768;
  return static_cast<int16_t>(std::lrintf(v));
}

// Adds offsets of about 0.002 of a PCM step or less, so that digital silence does not decay into
// slow denormal numbers in recursive filters. Needs at least ten samples.
void DenormalGuard(float* x) {
  x[0] += 0.0012345533f;
  x[1] -= 0.0020432423f;
  x[2] += 0.0019085496f;
  x[9] += 0.0018485488f;
}

void WriteCrc(uint8_t* layer_stream, int bytes, uint8_t* out) {
  uint32_t crc = 0;
  VoxIsac_GetCrc(layer_stream, static_cast<int16_t>(bytes), &crc);
  for (int k = 0; k < 4; ++k) out[k] = static_cast<uint8_t>(crc >> (24 - 8 * k));
}

bool CrcMatches(const uint8_t* bytes, int length, const uint8_t* expected) {
  uint32_t crc = 0;
  if (VoxIsac_GetCrc(bytes, static_cast<int16_t>(length), &crc) != 0) return false;
  for (int k = 0; k < 4; ++k)
    if (expected[k] != static_cast<uint8_t>(crc >> (24 - 8 * k))) return false;
  return true;
}

// Applies a lower-band rate (with its checks) and a frame length.
int16_t SetLowerBandRate(IsacInstance* inst, double rate, int16_t frame_ms) {
  if (rate < 10000.0 || rate > 32000.0) return Fail(inst, kIsacErrRate);
  inst->lowerBandEncoder.bottleneck = rate;
  if (frame_ms != 30 && frame_ms != 60) return Fail(inst, kIsacErrFrameLengthSetting);
  inst->lowerBandEncoder.newFrameLength = static_cast<int16_t>(16 * frame_ms);
  return 0;
}

// Restarts the upper band after 8 kHz operation. Its fill position follows the lower band's, so
// the two buffers stay in step even when the switch comes in mid-frame, and the missed part is
// silence. At 16 kHz the position lies 48 samples further on and LAR prediction restarts from the
// mean vector.
void AlignUpperBand(IsacInstance* inst, int32_t bandwidth) {
  IsacUpperBandEncoder* ub = &inst->upperBandEncoder;
  std::memset(ub->dataBuffer, 0, sizeof(ub->dataBuffer));
  if (bandwidth == 12) {
    ub->bufferIndex = inst->lowerBandEncoder.bufferIndex;
  } else {
    ub->bufferIndex = 48 + inst->lowerBandEncoder.bufferIndex;
    std::memcpy(ub->lastLpcVector, kIsacMeanLarUb16, sizeof(ub->lastLpcVector));
  }
}

// Returns the number of samples written, or -1. pcm is written last, so a failing payload leaves
// it untouched, though the band decoders may already have advanced.
int16_t VoxIsac_DecodeInternal(IsacInstance* inst, const uint8_t* payload, int16_t length, int16_t* pcm,
                               int16_t* speech_type, int16_t redundant) {
  if (!DecoderReady(inst)) return Fail(inst, kIsacErrDecoderNotInit);
  if (length <= 0 || payload == nullptr) return Fail(inst, kIsacErrEmptyPacket);
  const int n = length;
  if (speech_type != nullptr) *speech_type = 0;

  // A payload longer than the limit is not refused: the lower band reads its
  // first kIsacMaxPayloadBytes (its stream holds no more), the layer walk and
  // the upper band the whole of it.
  const int lower = n < kIsacMaxPayloadBytes ? n : kIsacMaxPayloadBytes;
  IsacLowerBandDecoder* lb = &inst->lowerBandDecoder;
  VoxIsac_LoadPayload(&lb->stream, payload, lower);
  float low[960];
  int16_t frame_samples = 0;
  const int c = VoxIsac_DecodeLb(low, lb, &frame_samples, redundant);
  if (c < 0 || c > lower || frame_samples > 960 || frame_samples <= 0) return Fail(inst, kIsacErrLengthMismatch);

  // c is the number of bytes the lower band used. The rest must be a chain of layers, each
  // starting with its own length, that byte included, and ending exactly at n. A zero length would
  // not advance and is refused.
  int p = c;
  for (int layers = 0; p != n; ++layers) {
    if (layers >= kMaxLayers || p > n || payload[p] == 0) return Fail(inst, kIsacErrLengthMismatch);
    p += payload[p];
    if (p > n) return Fail(inst, kIsacErrLengthMismatch);
  }

  if (inst->decoderSampRateKHz == 16) {
    for (int k = 0; k < frame_samples; ++k) pcm[k] = ToPcm(low[k]);
    return frame_samples;
  }

  int16_t low_pcm[960];
  for (int k = 0; k < frame_samples; ++k) low_pcm[k] = ToPcm(low[k]);
  // The zeros make a missing layer, or one that fails its CRC, play as a silent upper band instead
  // of failing the call.
  int16_t high_pcm[960] = {};
  if (c == n) {
    // A frame without a layer leaves a gap in the upper band, so the next two 12 kHz upper-band
    // frames are decoded but muted.
    inst->resetFlag8kHz = 2;
  } else {
    const int k = payload[c];
    // A layer of k bytes is one length byte, k - 5 data bytes and four CRC bytes; k = 85 leaves 80
    // data bytes. The CRC also tells an upper-band layer from bare padding, which starts with a
    // length in the same way.
    if (k > 5 && c + k <= n && CrcMatches(payload + c + 1, k - 5, payload + c + k - 4)) {
      if (frame_samples > 480) return Fail(inst, kIsacErrLengthMismatch);
      IsacUpperBandDecoder* ub = &inst->upperBandDecoder;
      VoxIsac_LoadPayload(&ub->stream, payload + c + 1, k - 5);
      int32_t jitter = 0;
      int r = VoxIsac_DecodeJitterInfo(&ub->stream, &jitter);
      if (r < 0) return Fail(inst, static_cast<int16_t>(-r));
      if (inst->encoderSampRateKHz == 32) {
        r = VoxIsac_UpdateUplinkJitter(&inst->bandwidthEstimator, jitter);
        if (r < 0) return Fail(inst, static_cast<int16_t>(-r));
      }
      int16_t bandwidth = 0;
      r = VoxIsac_DecodeBandwidth(&ub->stream, &bandwidth);
      if (r < 0) return Fail(inst, static_cast<int16_t>(-r));
      float high[480];
      int u;
      if (bandwidth == 12) {
        u = VoxIsac_DecodeUb12(high, ub, redundant);
        if (inst->resetFlag8kHz > 0) {
          std::memset(high, 0, sizeof(high));
          inst->resetFlag8kHz -= 1;
        }
      } else {
        u = VoxIsac_DecodeUb16(high, ub, redundant);
      }
      const bool exact = u == k - 5;
      // Padding inside the layer starts with its own count. With 80 data bytes of which 60 were
      // decoded, byte 60 must hold 20, as 80 - 20 = 60.
      const bool padded = u >= 0 && u < k - 5 && u == k - 5 - payload[c + 1 + u];
      if (!exact && !padded) return Fail(inst, kIsacErrLengthMismatch);
      for (int s = 0; s < 480; ++s) high_pcm[s] = ToPcm(high[s]);
    }
  }
  for (int b = 0; b < frame_samples / kVoxSplQmfBandLength; ++b) {
    VoxSpl_SynthesisQMF(low_pcm + kVoxSplQmfBandLength * b, high_pcm + kVoxSplQmfBandLength * b,
                        pcm + 2 * kVoxSplQmfBandLength * b, inst->synthesisState1, inst->synthesisState2);
  }
  return static_cast<int16_t>(2 * frame_samples);
}

}  // namespace

// Picks the audio bandwidth from the total rate and interpolates between table points. Above 56000
// the outputs stay unwritten. There is no lower bound here, so VoxIsac_Control checks the band
// rates afterwards.
int VoxIsac_RateAllocation(int32_t rate, double* lower, double* upper, int32_t* bandwidth_khz) {
  if (rate > 56000) return -1;
  if (rate <= 37999) {
    *bandwidth_khz = 8;
    *lower = std::min(rate, 32000);
    *upper = 0.0;
  } else if (rate <= 49999) {
    *bandwidth_khz = 12;
    // A rate of 40000 gives x = 1.714 and i = 1, hence 30000 for the lower band and 25000 + 1428 =
    // 26428 for the upper. From 45000 on, i is 6 and both bands stay at 32000.
    const double x = (rate - 38000) * 0.00085714286;
    const int i = std::min(6, static_cast<int>(x));
    *lower = kL12[i];
    *upper = kU12[i];
    if (i < 6) {
      *lower += static_cast<int>((x - i) * (kL12[i + 1] - kL12[i]));
      *upper += static_cast<int>((x - i) * (kU12[i + 1] - kU12[i]));
    }
  } else {
    *bandwidth_khz = 16;
    // The rounded factor keeps x just under 5 at 56000, so i is 4 and the upper band gets 31000 +
    // 999 = 31999.
    const double x = (rate - 50000) * 0.00083333333;
    const int i = std::min(5, static_cast<int>(x));
    *lower = kL16[i];
    *upper = kU16[i];
    if (i < 5) {
      *lower += static_cast<int>((x - i) * (kL16[i + 1] - kL16[i]));
      *upper += static_cast<int>((x - i) * (kU16[i + 1] - kU16[i]));
    }
  }
  *lower = std::min(*lower, 32000.0);
  *upper = std::min(*upper, 32000.0);
  return 0;
}

// Just the fields set here are defined after creation; the rest is raw malloc memory until the
// init calls. The cleared initFlags keeps encoding and decoding away from it.
int16_t VoxIsac_Create(IsacInstance** instance) {
  if (instance == nullptr) return -1;
  auto* inst = static_cast<IsacInstance*>(std::malloc(sizeof(IsacInstance)));
  *instance = inst;
  if (inst == nullptr) return -1;
  inst->errorCode = 0;
  inst->initFlags = 0;
  inst->encoderSampRateKHz = 16;
  inst->decoderSampRateKHz = 16;
  inst->bandwidthKHz = 8;
  inst->codingMode = 0;
  inst->resetFlag8kHz = 0;
  inst->maxPayloadSizeBytes = 400;
  inst->maxRateBytesPer30Ms = 200;
  return 0;
}

// Running this again discards limits set through VoxIsac_SetMaxPayloadSize and VoxIsac_SetMaxRate
// and restarts the bandwidth estimator, which the decoder shares. The encoder sample rate in force
// selects the bandwidth, the limits and whether the upper band is reset.
int16_t VoxIsac_EncoderInit(IsacInstance* inst, int16_t coding_mode) {
  if (coding_mode != 0 && coding_mode != 1) return Fail(inst, kIsacErrCodingMode);
  inst->bottleneck = 56000;
  if (inst->encoderSampRateKHz == 16) {
    inst->bandwidthKHz = 8;
    inst->maxPayloadSizeBytes = 400;
    inst->maxRateBytesPer30Ms = 200;
  } else {
    inst->bandwidthKHz = 16;
    inst->maxPayloadSizeBytes = 600;
    inst->maxRateBytesPer30Ms = 600;
  }
  inst->codingMode = coding_mode;
  VoxIsac_InitBandwidthEstimator(&inst->bandwidthEstimator, inst->encoderSampRateKHz, inst->decoderSampRateKHz);
  VoxIsac_InitRateModel(&inst->rateModel);
  inst->maxDelay = 10.0;
  VoxIsac_ResetLowerBandEncoder(&inst->lowerBandEncoder, inst->encoderSampRateKHz, coding_mode);
  if (inst->encoderSampRateKHz == 32) {
    std::memset(inst->analysisState1, 0, sizeof(inst->analysisState1));
    std::memset(inst->analysisState2, 0, sizeof(inst->analysisState2));
    VoxIsac_ResetUpperBandEncoder(&inst->upperBandEncoder, inst->bandwidthKHz);
  }
  inst->initFlags = static_cast<int16_t>(inst->initFlags | kIsacEncoderInitialised);
  return 0;
}

int16_t VoxIsac_DecoderInit(IsacInstance* inst) {
  VoxIsac_ResetLowerBandDecoder(&inst->lowerBandDecoder);
  if (inst->decoderSampRateKHz == 32) {
    std::memset(inst->synthesisState1, 0, sizeof(inst->synthesisState1));
    std::memset(inst->synthesisState2, 0, sizeof(inst->synthesisState2));
    VoxIsac_ResetUpperBandDecoder(&inst->upperBandDecoder);
  }
  // The estimator serves both directions, so a running encoder's estimate must survive a decoder
  // init.
  if (!EncoderReady(inst)) {
    VoxIsac_InitBandwidthEstimator(&inst->bandwidthEstimator, inst->encoderSampRateKHz, inst->decoderSampRateKHz);
  }
  inst->initFlags = static_cast<int16_t>(inst->initFlags | kIsacDecoderInitialised);
  inst->resetFlag8kHz = 0;
  return 0;
}

// Returns 0 while a frame is still filling, the payload length on the call that completes it, and
// -1 on failure.
int16_t VoxIsac_Encode(IsacInstance* inst, const int16_t* pcm, uint8_t* payload) {
  if (!EncoderReady(inst)) return Fail(inst, kIsacErrEncoderNotInit);
  IsacLowerBandEncoder* lb = &inst->lowerBandEncoder;
  IsacUpperBandEncoder* ub = &inst->upperBandEncoder;
  const bool swb = inst->encoderSampRateKHz == 32;
  float low[160];
  float high[160];
  if (swb) {
    int16_t lo16[160], hi16[160];
    VoxSpl_AnalysisQMF(pcm, lo16, hi16, inst->analysisState1, inst->analysisState2);
    for (int k = 0; k < 160; ++k) {
      low[k] = lo16[k];
      high[k] = hi16[k];
    }
  } else {
    for (int k = 0; k < 160; ++k) low[k] = pcm[k];
  }
  DenormalGuard(low);

  // In adaptive mode the estimated rate is taken up at the start of a frame, not in the middle of
  // one.
  if (inst->codingMode == 0 && lb->bufferIndex == 0 && lb->frameNumber == 0) {
    int32_t b = 0;
    VoxIsac_GetUplinkBandwidth(&inst->bandwidthEstimator, &b);
    // Hysteresis around the switch at 38000: an estimate of 39000 leaves an 8 kHz encoder at 8 kHz
    // and a 12 kHz encoder at 12 kHz; leaving 8 kHz takes 41000. The cap of 46000 stays below the
    // 50000 needed for 16 kHz, so this path can lower the bandwidth from 16 kHz but not raise it
    // back.
    if (inst->bandwidthKHz == 8 && b > 37000 && b < 41000) b = 37000;
    if (inst->bandwidthKHz != 16 && b > 46000) b = 46000;
    if (!swb) {
      lb->bottleneck = std::min(b, 32000);
      inst->bandwidthKHz = 8;
    } else {
      double lower = 0.0, upper = 0.0;
      int32_t bandwidth = 8;
      if (VoxIsac_RateAllocation(b, &lower, &upper, &bandwidth) == 0) {
        lb->bottleneck = lower;
        ub->bottleneck = upper;
        if (bandwidth != 8) lb->newFrameLength = 480;
        if (bandwidth != inst->bandwidthKHz) {
          // Depends on the old bandwidth, so it comes before the assignment. A change between 12
          // and 16 kHz leaves the upper-band buffer as it is.
          if (inst->bandwidthKHz == 8) AlignUpperBand(inst, bandwidth);
          inst->bandwidthKHz = bandwidth;
          UpdatePayloadLimits(inst);
        }
      }
    }
  }

  int16_t index = 0;
  int16_t jitter = 0;
  if (lb->bufferIndex == 320 && lb->frameNumber == 0) {
    VoxIsac_GetDownlinkBwJitIndex(&inst->bandwidthEstimator, &index, &jitter, inst->decoderSampRateKHz);
  }
  int length = VoxIsac_EncodeLb(low, lb, inst->codingMode, index);
  if (length < 0) return -1;

  int u = 0;
  if (swb) {
    DenormalGuard(high);
    // The 5 bytes are the layer's length byte and its four CRC bytes.
    ub->bytesUsed = static_cast<int16_t>(length + 5);
    if (inst->bandwidthKHz == 12) {
      u = VoxIsac_EncodeUb12(high, ub, jitter);
    } else if (inst->bandwidthKHz == 16) {
      u = VoxIsac_EncodeUb16(high, ub, jitter);
    }
    // An upper band over its size limit is dropped and the lower band goes out alone; other errors
    // fail the call.
    if (u == -kIsacErrPayloadLimit) u = 0;
    if (u < 0) return -1;
  }
  // This test waits until here because the upper band must receive its 10 ms on each call, not
  // just on the one that completes a frame.
  if (length == 0) return 0;

  std::memcpy(payload, lb->stream.buffer, static_cast<size_t>(length));
  if (u > 250) u = 0;
  if (u > 0) {
    payload[length] = static_cast<uint8_t>(u + 5);
    std::memcpy(payload + length + 1, ub->stream.buffer, static_cast<size_t>(u));
  } else if (swb) {
    payload[length] = 0;
  }
  int total = u > 0 ? length + 1 + u : length;

  const int frame_samples = lb->currentFrameSamples;
  int32_t uplink = 0;
  VoxIsac_GetUplinkBandwidth(&inst->bandwidthEstimator, &uplink);
  if (inst->codingMode == 0) {
    inst->maxDelay = VoxIsac_GetUplinkMaxDelay(&inst->bandwidthEstimator);
    int min_bytes = VoxIsac_GetMinBytes(&inst->rateModel, total + (u > 0 ? 4 : 0), frame_samples, uplink,
                                        inst->maxDelay, inst->bandwidthKHz);
    int cap;
    if (inst->bandwidthKHz == 8) {
      cap = frame_samples == 960 ? lb->payloadLimitBytes60 : lb->payloadLimitBytes30;
    } else {
      cap = ub->maxPayloadSizeBytes;
    }
    const int current = total + (u > 0 ? 4 : 0);
    min_bytes = std::min(min_bytes, cap);
    // The padding count and the layer length are single bytes. A layer length of 65 leaves room
    // for 190 bytes of padding; without a layer the limit is 255.
    min_bytes = std::min(min_bytes, u > 0 ? current + 255 - payload[length] : current + 255);
    const int g = min_bytes - current;
    if (g > 0) {
      const int at = u > 0 ? length + 1 + u : length;
      // The first padding byte holds the count, itself included, which the decoder checks. With
      // 100 lower-band and 60 upper-band bytes, current is 165; a minimum of 185 gives g = 20, and
      // the layer length grows from 65 to 85. Without an upper band the padding forms a layer of
      // its own.
      payload[at] = static_cast<uint8_t>(g);
      for (int k = 1; k < g; ++k) payload[at + k] = static_cast<uint8_t>(plat::rand() & 0xFF);
      if (u > 0) payload[length] = static_cast<uint8_t>(payload[length] + g);
      total += g;
    }
  } else {
    VoxIsac_UpdateRateModel(&inst->rateModel, total + (u > 0 ? 4 : 0), frame_samples, uplink);
  }
  if (u > 0) {
    const int covered = total - (length + 1);
    // Comes last because the CRC covers the padding too, 60 + 20 = 80 bytes in that example.
    WriteCrc(payload + length + 1, covered, payload + total);
    total += 4;
  }
  return static_cast<int16_t>(total);
}

int16_t VoxIsac_UpdateBwEstimate(IsacInstance* inst, const uint8_t* payload, int32_t payload_size,
                                 uint16_t rtp_number, uint32_t send_ts, uint32_t arrival_ts) {
  if (!DecoderReady(inst)) return Fail(inst, kIsacErrDecoderNotInit);
  if (payload_size <= 0 || payload == nullptr) return Fail(inst, kIsacErrEmptyPacket);
  // The first ten bytes as five little-endian words, whatever the host.
  uint8_t head[10] = {};
  std::memcpy(head, payload, static_cast<size_t>(std::min(payload_size, 10)));
  IsacBitstream stream;
  VoxIsac_LoadPayload(&stream, head, 10);
  const int r = VoxIsac_EstimateBandwidth(&inst->bandwidthEstimator, &stream, payload_size, rtp_number, send_ts,
                                          arrival_ts, inst->encoderSampRateKHz, inst->decoderSampRateKHz);
  if (r < 0) return Fail(inst, static_cast<int16_t>(-r));
  return 0;
}

int16_t VoxIsac_Decode(IsacInstance* inst, const uint8_t* payload, int16_t length, int16_t* pcm,
                       int16_t* speech_type) {
  return VoxIsac_DecodeInternal(inst, payload, length, pcm, speech_type, 0);
}

int16_t VoxIsac_DecodeRcu(IsacInstance* inst, const uint8_t* payload, int16_t length, int16_t* pcm,
                          int16_t* speech_type) {
  return VoxIsac_DecodeInternal(inst, payload, length, pcm, speech_type, 1);
}

// Serves the fixed-rate mode. At 16 kHz the rate is capped at 32000 and goes to the lower band. At
// 32 kHz it is allocated to both bands, and any bandwidth above 8 kHz demands 30 ms frames, the
// length of an upper-band payload.
int16_t VoxIsac_Control(IsacInstance* inst, int32_t rate, int16_t frame_ms) {
  if (inst->codingMode == 0) return Fail(inst, kIsacErrWrongMode);
  if (!EncoderReady(inst)) return Fail(inst, kIsacErrEncoderNotInit);
  int32_t bandwidth = 8;
  double lower = std::min(rate, 32000);
  double upper = 0.0;
  if (inst->encoderSampRateKHz == 32) {
    if (VoxIsac_RateAllocation(rate, &lower, &upper, &bandwidth) != 0) return -1;
    if (bandwidth != 8 && frame_ms != 30) return Fail(inst, kIsacErrFrameLengthSetting);
  }
  if (SetLowerBandRate(inst, lower, frame_ms) != 0) return -1;
  if (bandwidth != 8) {
    if (upper < 10000.0 || upper > 32000.0) return Fail(inst, kIsacErrRate);
    inst->upperBandEncoder.bottleneck = upper;
    // Must still see the bandwidth from before this call, so it precedes the update below.
    if (inst->bandwidthKHz == 8) AlignUpperBand(inst, bandwidth);
  }
  if (bandwidth != inst->bandwidthKHz) {
    inst->bandwidthKHz = bandwidth;
    UpdatePayloadLimits(inst);
  }
  inst->bottleneck = rate;
  return 0;
}

// Serves the adaptive mode: the given rate replaces the current uplink average. Zero for the rate
// or the frame length leaves that setting alone.
int16_t VoxIsac_ControlBwe(IsacInstance* inst, int32_t rate, int16_t frame_ms, int16_t enforce_frame_size) {
  if (!EncoderReady(inst)) return Fail(inst, kIsacErrEncoderNotInit);
  if (inst->codingMode == 1) return Fail(inst, kIsacErrWrongMode);
  if (inst->encoderSampRateKHz == 32 && frame_ms != 30 && frame_ms != 0) return -1;
  inst->lowerBandEncoder.enforceFrameSize = enforce_frame_size != 0 ? 1 : 0;
  if (rate != 0) {
    double lower = 0.0, upper = 0.0;
    int32_t bandwidth = 8;
    if (VoxIsac_RateAllocation(rate, &lower, &upper, &bandwidth) != 0) return -1;
    inst->bandwidthEstimator.sendBandwidthAverage = static_cast<float>(rate);
    inst->bandwidthKHz = bandwidth;
  }
  if (frame_ms != 0) {
    if (frame_ms != 30 && frame_ms != 60) return Fail(inst, kIsacErrFrameLengthSetting);
    inst->lowerBandEncoder.newFrameLength = static_cast<int16_t>(16 * frame_ms);
  }
  return 0;
}

int16_t VoxIsac_GetDownLinkBwIndex(IsacInstance* inst, int16_t* index, int16_t* jitter) {
  if (!DecoderReady(inst)) return Fail(inst, kIsacErrEncoderNotInit);
  VoxIsac_GetDownlinkBwJitIndex(&inst->bandwidthEstimator, index, jitter, inst->decoderSampRateKHz);
  return 0;
}

int16_t VoxIsac_UpdateUplinkBw(IsacInstance* inst, int16_t index) {
  if (!EncoderReady(inst)) return Fail(inst, kIsacErrEncoderNotInit);
  const int r = VoxIsac_UpdateUplinkBwImpl(&inst->bandwidthEstimator, index, inst->encoderSampRateKHz);
  if (r < 0) return Fail(inst, static_cast<int16_t>(-r));
  return 0;
}

int16_t VoxIsac_GetUplinkBw(IsacInstance* inst, int32_t* rate) {
  int32_t r = inst->codingMode == 0 ? static_cast<int32_t>(inst->bandwidthEstimator.sendBandwidthAverage)
                                    : inst->bottleneck;
  // Reports the rate at which the allocation stops gaining: between 32000 and 38000 the lower band
  // stays at 32000, and between 45000 and 50000 both bands stay at 32000.
  if (r > 32000 && r < 38000) r = 32000;
  if (r > 45000 && r < 50000) r = 45000;
  if (r > 56000) r = 56000;
  *rate = r;
  return 0;
}

int16_t VoxIsac_GetNewFrameLen(IsacInstance* inst) {
  const int16_t n = inst->lowerBandEncoder.newFrameLength;
  return inst->encoderSampRateKHz == 32 ? static_cast<int16_t>(2 * n) : n;
}

int16_t VoxIsac_GetErrorCode(IsacInstance* inst) { return inst->errorCode; }

bool VoxIsac_EncoderInitialized(const IsacInstance* inst) { return inst != nullptr && EncoderReady(inst); }

// An out-of-range size is clamped and still applied; the -1 reports the change, and no error code
// is set. At 16 kHz, 500 becomes 400.
int16_t VoxIsac_SetMaxPayloadSize(IsacInstance* inst, int16_t bytes) {
  if (!EncoderReady(inst)) return Fail(inst, kIsacErrEncoderNotInit);
  const int16_t bound = inst->encoderSampRateKHz == 32 ? 600 : 400;
  int16_t result = 0;
  if (bytes < 120) {
    bytes = 120;
    result = -1;
  } else if (bytes > bound) {
    bytes = bound;
    result = -1;
  }
  inst->maxPayloadSizeBytes = bytes;
  UpdatePayloadLimits(inst);
  return result;
}

// Converts bit/s to bytes per 30 ms, which is rate times 3 / 800: 32000 gives 120 and 53400 gives
// 200. Values out of range are clamped, applied and answered with -1.
int16_t VoxIsac_SetMaxRate(IsacInstance* inst, int32_t rate) {
  if (!EncoderReady(inst)) return Fail(inst, kIsacErrEncoderNotInit);
  int16_t result = 0;
  int32_t bytes;
  if (inst->encoderSampRateKHz == 16) {
    if (rate < 32000) {
      bytes = 120;
      result = -1;
    } else if (rate > 53400) {
      bytes = 200;
      result = -1;
    } else {
      bytes = rate * 3 / 800;
    }
  } else {
    bytes = rate * 3 / 800;
    if (bytes < 120) {
      bytes = 120;
      result = -1;
    } else if (bytes > 600) {
      bytes = 600;
      result = -1;
    }
  }
  inst->maxRateBytesPer30Ms = static_cast<int16_t>(bytes);
  UpdatePayloadLimits(inst);
  return result;
}

// Codes the saved frame again with a scale of 0.4. One local stream serves both bands in turn, so
// the lower-band bytes are copied out before the upper band is coded. A layer that would overflow
// its length byte or the payload limit is left out.
int16_t VoxIsac_GetRedPayload(IsacInstance* inst, uint8_t* payload) {
  if (!EncoderReady(inst)) return Fail(inst, kIsacErrEncoderNotInit);
  IsacBitstream stream;
  const int length = VoxIsac_EncodeStoredDataLb(&inst->lowerBandEncoder.saved, &stream,
                                                inst->lowerBandEncoder.lastBandwidthIndex, 0.4f);
  if (length < 0) return -1;
  std::memcpy(payload, stream.buffer, static_cast<size_t>(length));
  if (inst->bandwidthKHz == 8 || inst->encoderSampRateKHz != 32) return static_cast<int16_t>(length);
  const int u = VoxIsac_GetRedPayloadUb(&inst->upperBandEncoder.saved, &stream,
                                        static_cast<int16_t>(inst->bandwidthKHz));
  if (u < 0) return -1;
  if (u == 0 || u + 5 >= 256 || length + u + 5 > kIsacMaxPayloadBytes) return static_cast<int16_t>(length);
  payload[length] = static_cast<uint8_t>(u + 5);
  std::memcpy(payload + length + 1, stream.buffer, static_cast<size_t>(u));
  WriteCrc(payload + length + 1, u, payload + length + 1 + u);
  return static_cast<int16_t>(length + u + 5);
}

int16_t VoxIsac_GetNewBitStream(IsacInstance* inst, int16_t index, int16_t jitter, int32_t rate, uint8_t* payload,
                                int16_t redundant) {
  if (!EncoderReady(inst)) return -1;
  int32_t uplink = 0;
  VoxIsac_GetUplinkBw(inst, &uplink);
  rate = std::min(rate, uplink);
  double lower = 0.0, upper = 0.0;
  int32_t bandwidth = 8;
  if (VoxIsac_RateAllocation(rate, &lower, &upper, &bandwidth) != 0) return -1;
  // The saved upper-band data belong to the current bandwidth, so a 16 kHz frame is not recoded as
  // 12 kHz; for 8 kHz the layer is simply left out.
  if (bandwidth == 12 && inst->bandwidthKHz == 16) return -1;
  IsacLowerBandEncoder* lb = &inst->lowerBandEncoder;
  const int16_t n = lb->currentFrameSamples;
  // Turns an SNR difference in dB into an amplitude factor: a target 6 dB lower gives about 0.5.
  float scale = static_cast<float>(std::pow(10.0, (VoxIsac_GetSnr(lower, n) - VoxIsac_GetSnr(lb->bottleneck, n)) / 20.0));
  if (redundant) scale *= 0.4f;
  IsacBitstream stream;
  const int length = VoxIsac_EncodeStoredDataLb(&lb->saved, &stream, index, scale);
  if (length < 0) return -1;
  std::memcpy(payload, stream.buffer, static_cast<size_t>(length));
  if (bandwidth == 8 || inst->encoderSampRateKHz != 32 || inst->bandwidthKHz == 8) {
    return static_cast<int16_t>(length);
  }
  float ub_scale = static_cast<float>(
      std::pow(10.0, (VoxIsac_GetSnr(upper, 480) - VoxIsac_GetSnr(inst->upperBandEncoder.bottleneck, 480)) / 20.0));
  if (redundant) ub_scale *= 0.5f;
  const int u = VoxIsac_EncodeStoredDataUb(&inst->upperBandEncoder.saved, &stream, jitter, ub_scale,
                                           static_cast<int16_t>(inst->bandwidthKHz));
  if (u < 0) return -1;
  if (u > 250 || length + u + 5 > kIsacMaxPayloadBytes) return static_cast<int16_t>(length);
  payload[length] = static_cast<uint8_t>(u + 5);
  std::memcpy(payload + length + 1, stream.buffer, static_cast<size_t>(u));
  WriteCrc(payload + length + 1, u, payload + length + 1 + u);
  return static_cast<int16_t>(length + u + 5);
}

// Before the encoder init this just records the rate and bandwidth. Afterwards, going down to 16
// kHz keeps the lower-band encoder's history, going up to 32 kHz resets both band encoders, and an
// unchanged rate resets nothing.
int16_t VoxIsac_SetEncSampRate(IsacInstance* inst, int32_t khz) {
  if (khz != 16 && khz != 32) return Fail(inst, kIsacErrSampleRate);
  if (!EncoderReady(inst)) {
    inst->encoderSampRateKHz = khz;
    inst->bandwidthKHz = khz == 16 ? 8 : 16;
    return 0;
  }
  if (inst->encoderSampRateKHz == 32 && khz == 16) {
    inst->bandwidthKHz = 8;
    if (inst->codingMode == 1) {
      const double rate = std::min(inst->bottleneck, 32000);
      if (rate >= 10000.0 && rate <= 32000.0) {
        inst->lowerBandEncoder.bottleneck = rate;
        inst->lowerBandEncoder.newFrameLength = 480;
      }
    }
    inst->maxPayloadSizeBytes = 400;
    inst->maxRateBytesPer30Ms = 200;
    UpdatePayloadLimits(inst);
  } else if (inst->encoderSampRateKHz == 16 && khz == 32) {
    double lower = 0.0, upper = 0.0;
    int32_t allocated = 8;
    const bool allocated_ok =
        inst->codingMode == 1 && VoxIsac_RateAllocation(inst->bottleneck, &lower, &upper, &allocated) == 0;
    inst->bandwidthKHz = 16;
    inst->maxPayloadSizeBytes = 600;
    inst->maxRateBytesPer30Ms = 600;
    VoxIsac_ResetLowerBandEncoder(&inst->lowerBandEncoder, 32, inst->codingMode);
    VoxIsac_ResetUpperBandEncoder(&inst->upperBandEncoder, 16);
    std::memset(inst->analysisState1, 0, sizeof(inst->analysisState1));
    std::memset(inst->analysisState2, 0, sizeof(inst->analysisState2));
    UpdatePayloadLimits(inst);
    // Applied after the resets so that they cannot overwrite it; frames become 30 ms long, as the
    // upper band needs.
    if (allocated_ok) {
      SetLowerBandRate(inst, lower, 30);
      if (upper >= 10000.0 && upper <= 32000.0) inst->upperBandEncoder.bottleneck = upper;
    } else if (inst->codingMode == 0) {
      inst->lowerBandEncoder.enforceFrameSize = 0;
      inst->lowerBandEncoder.newFrameLength = 480;
    }
  }
  inst->encoderSampRateKHz = khz;
  return 0;
}

// Going up to 32 kHz clears the synthesis filters and the upper-band decoder, which do not run at
// 16 kHz and may hold old or unset data. The lower-band decoder keeps its history.
int16_t VoxIsac_SetDecSampRate(IsacInstance* inst, int32_t khz) {
  if (khz != 16 && khz != 32) return Fail(inst, kIsacErrSampleRate);
  if (inst->decoderSampRateKHz == 16 && khz == 32) {
    std::memset(inst->synthesisState1, 0, sizeof(inst->synthesisState1));
    std::memset(inst->synthesisState2, 0, sizeof(inst->synthesisState2));
    VoxIsac_ResetUpperBandDecoder(&inst->upperBandDecoder);
  }
  inst->decoderSampRateKHz = khz;
  return 0;
}

int32_t VoxIsac_EncSampRate(const IsacInstance* inst) { return inst->encoderSampRateKHz; }
int32_t VoxIsac_DecSampRate(const IsacInstance* inst) { return inst->decoderSampRateKHz; }
