// iSAC bandwidth estimator and send-side rate model.
#include "engine/coding/isac/bandwidth_estimator.h"

#include <cmath>
#include <cstring>

#include "engine/coding/isac/entropy_coding.h"

// Estimates the rate a path can carry from packet arrivals, and models the queue at the bottleneck
// to set minimum packet sizes. VoxIsac_EstimateBandwidth reads the fields at the start of a
// packet, feeds the far end's index into the send-side averages and passes the timing to
// VoxIsac_UpdateBandwidthEstimator, which keeps the estimate as an inverse rate including packet
// overhead. VoxIsac_GetDownlinkBwJitIndex condenses the result into an index, using the same
// 0.9/0.1 averaging as the side that receives it, so it can predict that side's average. The rate
// model is separate state with its own initialisation.
const float kIsacWidebandRates[12] = {10000.0f, 11115.3f, 12355.1f, 13733.1f, 15264.8f, 16967.3f,
                                      18859.8f, 20963.3f, 23301.4f, 25900.3f, 28789.0f, 32000.0f};
// The first eight levels match the wideband table, each about 11 percent above the last; from
// 20963.3 on they rise in even steps of about 2189.8.
const float kIsacSuperWidebandRates[24] = {10000.0f, 11115.3f, 12355.1f, 13733.1f, 15264.8f, 16967.3f,
                                           18859.8f, 20963.3f, 23153.1f, 25342.9f, 27532.7f, 29722.5f,
                                           31912.3f, 34102.1f, 36291.9f, 38481.7f, 40671.4f, 42861.2f,
                                           45051.0f, 47240.8f, 49430.6f, 51620.4f, 53810.2f, 56000.0f};

namespace {

// 20000 plus an overhead of 35 bytes per 60 ms packet: 35 * 8 * 1000 / 60 = 4666.67.
constexpr float kInitialInverseWideband = 1.0f / (20000.0f + 4666.67f);

// Scales the estimate at once and makes all derived fields agree with it. It has to run after
// recBw is recomputed from recBwInv, which would otherwise undo the cut. With updateCount at 1 the
// next measurement weighs 1/2, so recovery can be quick.
void ImmediateSet(IsacBandwidthEstimator* e, float factor) {
  e->recBw = static_cast<int32_t>(factor * static_cast<float>(e->recBw));
  if (e->recBw < 10000) e->recBw = 10000;
  e->recBwAvg = static_cast<float>(e->recBw) + e->recHeaderRate;
  e->recBwAvgQ = static_cast<float>(e->recBw);
  e->recJitterShortTerm = 0.0f;
  e->recBwInv = 1.0f / (static_cast<float>(e->recBw) + e->recHeaderRate);
  e->updateCount = 1;
  e->lateSum = 0.0f;
  e->lateCount = 0;
}

}  // namespace

void VoxIsac_InitBandwidthEstimator(IsacBandwidthEstimator* e, int32_t encoder_khz, int32_t decoder_khz) {
  std::memset(e, 0, sizeof(*e));
  e->sendBandwidthAverage = encoder_khz == 32 ? 56000.0f : 20000.0f;
  if (decoder_khz == 32) {
    e->prevFrameLength = 30;
    e->recHeaderRate = 280000.0f / 30.0f;
    e->recBw = 56000;
  } else {
    e->prevFrameLength = 60;
    e->recHeaderRate = 280000.0f / 60.0f;
    e->recBw = 20000;
  }
  e->recBwAvgQ = static_cast<float>(e->recBw);
  e->recBwAvg = static_cast<float>(e->recBw) + e->recHeaderRate;
  e->recBwInv = 1.0f / e->recBwAvg;
  e->prevRtpRate = 1.0f;
  e->updateCount = -9;
  e->recJitter = 10.0f;
  e->recJitterShortTerm = 0.0f;
  e->recJitterShortTermAbs = 5.0f;
  e->recMaxDelay = 10.0f;
  e->recMaxDelayAvgQ = 10.0f;
  e->sendMaxDelayAverage = 10.0f;
}

int VoxIsac_EstimateBandwidth(IsacBandwidthEstimator* e, IsacBitstream* stream, int32_t packet_size,
                              uint16_t rtp_number, uint32_t send_ts, uint32_t arrival_ts, int32_t encoder_khz,
                              int32_t decoder_khz) {
  int16_t frame_samples = 0;
  // Both fields come from one arithmetic-coded stream, so the frame length must be decoded before
  // the index. An error returns before any estimator field has changed.
  int r = VoxIsac_DecodeFrameLen(stream, &frame_samples);
  if (r < 0) return r;
  int16_t index = 0;
  r = VoxIsac_DecodeSendBW(stream, &index);
  if (r < 0) return r;
  r = VoxIsac_UpdateUplinkBwImpl(e, index, encoder_khz);
  if (r < 0) return r;
  // Unsigned differences survive a wrap of the raw timestamps. The lastSendTs pair keeps raw
  // values, while prevSendTs and prevArrivalTs add up the steps at 16 kHz; halving the raw 32 kHz
  // timestamps instead would make a false jump at their wrap.
  uint32_t send_step = send_ts - e->lastSendTs;
  uint32_t arrival_step = arrival_ts - e->lastArrivalTs;
  e->lastSendTs = send_ts;
  e->lastArrivalTs = arrival_ts;
  if (decoder_khz == 32) {
    send_step >>= 1;
    arrival_step >>= 1;
  }
  return VoxIsac_UpdateBandwidthEstimator(e, rtp_number, frame_samples / 16, e->prevSendTs + send_step,
                                          e->prevArrivalTs + arrival_step, packet_size);
}

int VoxIsac_UpdateBandwidthEstimator(IsacBandwidthEstimator* e, int32_t rtp_number, int32_t frame_ms,
                                     uint32_t send_time, uint32_t arrival_time, int32_t packet_size) {
  const int32_t f = frame_ms;
  if (f <= 0) return 0;
  if (f != e->prevFrameLength) e->recHeaderRate = 280000.0f / static_cast<float>(f);
  // Rate on the wire in bits per second: 100 bytes every 30 ms give 26666.7 plus 9333.3 overhead,
  // 36000 in all.
  const float rate = static_cast<float>(packet_size) * 8000.0f / static_cast<float>(f) + e->recHeaderRate;

  // An arrival clock that runs backwards gives no usable gap, so this packet only becomes the new
  // reference. The added 48000 samples hold off decay for three seconds.
  if (arrival_time < e->prevArrivalTs) {
    e->prevArrivalTs = arrival_time;
    e->lastUpdateTs = arrival_time;
    e->lastReductionTs = arrival_time + 48000;
    e->numPacketsReceived = 0;
    e->prevFrameLength = f;
    e->prevRtpRate = rate;
    e->prevRtpNumber = rtp_number;
    return 0;
  }
  e->numPacketsReceived += 1;

  bool immediate = false;
  float factor = 1.0f;
  // Counting from -9, the first nine packets only prime the state.
  if (e->updateCount < 0) {
    e->lastUpdateTs = arrival_time;
    e->lastReductionTs = arrival_time + 48000;
    e->numPacketsReceived = 0;
    e->updateCount += 1;
  } else {
    if (e->inWaitPeriod > 0) e->inWaitPeriod -= 1;
    if (e->lateWait > 0) e->lateWait -= 1;
    const float send_step = static_cast<float>(send_time - e->prevSendTs);

    // 32 * f samples are two frame lengths. A longer sending gap means the sender paused, so the
    // watch for missing updates starts afresh.
    if (send_step <= static_cast<float>(32 * f)) {
      const float since_update = static_cast<float>(arrival_time - e->lastUpdateTs) * 1000.0f / 16000.0f;
      if (since_update > 3000.0f) {
        const int32_t expected = static_cast<int32_t>(since_update / static_cast<float>(f));
        // Decay needs over 3 seconds without a measurement while more than 90 percent of the
        // expected packets arrived; with more loss the window restarts.
        if (expected > 0 && static_cast<float>(e->numPacketsReceived) / static_cast<float>(expected) > 0.9f) {
          // The estimate decays only once the reduction time has passed; a
          // reduction time still ahead would otherwise wrap into a huge
          // elapsed time and throw the estimate back to its initial value.
          const int32_t elapsed = static_cast<int32_t>(arrival_time - e->lastReductionTs);
          if (elapsed >= 0) {
            // Dividing the inverse by q < 1 lowers the rate, by about 5 percent per second
            // (0.99995^1000 = 0.951). Moving lastReductionTs afterwards keeps the same time from
            // being charged twice.
            const float q = static_cast<float>(std::pow(0.99995, static_cast<double>(elapsed) * 1000.0 / 16000.0));
            if (q != 0.0f) {
              e->recBwInv /= q;
            } else {
              e->recBwInv = kInitialInverseWideband;
            }
            e->lastReductionTs = arrival_time;
          }
        } else {
          e->lastReductionTs = arrival_time + 48000;
          e->lastUpdateTs = arrival_time;
          e->numPacketsReceived = 0;
        }
      }
    } else {
      e->lastReductionTs = arrival_time + 48000;
      e->lastUpdateTs = arrival_time;
      e->numPacketsReceived = 0;
    }

    // recBwInv includes the overhead, which depends on the frame length, so it is rebuilt from
    // recBw. A count of 10 gives the next measurement a weight of 1/11.
    if (f != e->prevFrameLength) {
      e->updateCount = 10;
      e->recHeaderRate = 280000.0f / static_cast<float>(f);
      e->recBwInv = 1.0f / (static_cast<float>(e->recBw) + e->recHeaderRate);
    }

    float arrival_step = static_cast<float>(arrival_time - e->prevArrivalTs);
    const float late = send_step > 0.0f ? arrival_step - send_step : arrival_step - static_cast<float>(16 * f);
    // Only an unbroken run of late packets adds up; one packet on time, or a running lateWait,
    // clears the sum.
    if (late > 0.0f && e->lateWait == 0) {
      e->lateCount += 1;
      e->lateSum += late;
    } else {
      e->lateCount = 0;
      e->lateSum = 0.0f;
    }
    if (e->lateCount > 50) {
      // After 51 late packets in a row the rate is cut by the mean delay: 30 ms frames arriving 10
      // ms late on average give 30 / 40 = 0.75. Those 510 ms in total also set lateWait to 17
      // packets.
      const float mean_ms = e->lateSum / 16.0f / static_cast<float>(e->lateCount);
      factor = static_cast<float>(f) / (static_cast<float>(f) + mean_ms);
      immediate = true;
      e->lateWait = static_cast<int16_t>(e->lateSum / 16.0f / 30.0f);
    }

    // After a lost or reordered packet the gap spans more than one packet and says nothing about
    // the bottleneck.
    if (rtp_number == e->prevRtpNumber + 1) {
      if (arrival_step > static_cast<float>(16 * f)) {
        // 8000 samples are 500 ms and 5120 are 320 ms. Either cut replaces the factor found above,
        // and inWaitPeriod then blocks further cuts of this kind and new measurements for that
        // many packets.
        if (late > 8000.0f && e->inWaitPeriod == 0) {
          factor = 0.7f;
          e->inWaitPeriod = 55;
          immediate = true;
        } else if (late > 5120.0f && e->inWaitPeriod == 0) {
          factor = 0.8f;
          e->inWaitPeriod = 44;
          immediate = true;
        }
      }
      // Spacing reveals the bottleneck only when packets are sent faster than it drains, so this
      // packet and the one before must both exceed the average.
      if (e->prevRtpRate > e->recBwAvg && rate > e->recBwAvg && e->inWaitPeriod == 0) {
        const int32_t before = e->updateCount;
        e->updateCount += 1;
        // A running mean for the first hundred updates, then a fixed weight of 0.01 so that the
        // estimate keeps following changes.
        const float w = before <= 99 ? 1.0f / static_cast<float>(e->updateCount) : 0.01f;
        const float upper = static_cast<float>(16 * f + 400);
        const float lower = static_cast<float>(16 * f - 160);
        // Limits one gap's influence to 10 ms below and 25 ms above the frame length: 320..880
        // samples for 30 ms.
        if (arrival_step > upper) arrival_step = upper;
        if (arrival_step < lower) arrival_step = lower;
        // Seconds per bit, overhead included: 100 bytes over 480 samples give 480 / (135 * 8 *
        // 16000) = 1/36000.
        float inv = arrival_step / (static_cast<float>(packet_size + 35) * 8.0f * 16000.0f);
        const float floor_inv = 1.0f / (56000.0f + e->recHeaderRate);
        if (inv < floor_inv) inv = floor_inv;
        e->recBwInv = w * inv + (1.0f - w) * e->recBwInv;
        e->lastUpdateTs = arrival_time;
        e->lastReductionTs = arrival_time + 48000;
        e->numPacketsReceived = 0;
        const float spacing = static_cast<float>(packet_size + 35) * 8.0f * 1000.0f / e->recBwAvg;
        // Positive when the packet took longer than the average rate predicts. recJitterShortTerm
        // keeps the sign and recJitterShortTermAbs the size, so their ratio shows whether the
        // deviations lean one way.
        const float noise = arrival_step * 1000.0f / 16000.0f - spacing;
        e->recJitter = w * std::fabs(noise) + (1.0f - w) * e->recJitter;
        if (e->recJitter > 10.0f) e->recJitter = 10.0f;
        e->recJitterShortTermAbs = 0.05f * std::fabs(noise) + 0.95f * e->recJitterShortTermAbs;
        e->recJitterShortTerm = 0.05f * noise + 0.95f * e->recJitterShortTerm;
      }
    }
    const float lo_inv = 1.0f / (56000.0f + e->recHeaderRate);
    const float hi_inv = 1.0f / (10000.0f + e->recHeaderRate);
    // Bounds the payload rate to 10000..56000; the limits swap roles because the value is an
    // inverse.
    if (e->recBwInv < lo_inv) e->recBwInv = lo_inv;
    if (e->recBwInv > hi_inv) e->recBwInv = hi_inv;
  }

  e->prevFrameLength = f;
  e->prevRtpRate = rate;
  e->prevRtpNumber = rtp_number;
  e->recMaxDelay = 3.0f * e->recJitter;
  e->prevArrivalTs = arrival_time;
  e->prevSendTs = send_time;
  e->recBw = static_cast<int32_t>(1.0f / e->recBwInv - e->recHeaderRate);
  if (immediate) ImmediateSet(e, factor);
  return 0;
}

int VoxIsac_UpdateUplinkBwImpl(IsacBandwidthEstimator* e, int16_t index, int32_t encoder_khz) {
  // The unsigned cast turns negative indices into large ones, so one comparison covers both ends.
  if (static_cast<uint16_t>(index) > 23) return kIsacErrBandwidthIndex;
  if (encoder_khz == 16) {
    // A wideband index carries the jitter flag as an offset of 12: index 15 means rate level 3
    // with the flag set. Repeated flags pull the delay average towards 25, repeated clear ones
    // towards 5.
    if (index >= 12) {
      index = static_cast<int16_t>(index - 12);
      e->sendMaxDelayAverage = 0.9f * e->sendMaxDelayAverage + 2.5f;
    } else {
      e->sendMaxDelayAverage = 0.9f * e->sendMaxDelayAverage + 0.5f;
    }
    e->sendBandwidthAverage = 0.9f * e->sendBandwidthAverage + 0.1f * kIsacWidebandRates[index];
  } else {
    e->sendBandwidthAverage = 0.9f * e->sendBandwidthAverage + 0.1f * kIsacSuperWidebandRates[index];
  }
  return 0;
}

int VoxIsac_UpdateUplinkJitter(IsacBandwidthEstimator* e, int32_t flag) {
  if (static_cast<uint32_t>(flag) > 23) return kIsacErrBandwidthIndex;
  e->sendMaxDelayAverage = 0.9f * e->sendMaxDelayAverage + (flag > 0 ? 2.5f : 0.5f);
  return 0;
}

int32_t VoxIsac_GetDownlinkBandwidth(const IsacBandwidthEstimator* e) {
  const float j = e->recJitterShortTermAbs != 0.0f ? e->recJitterShortTerm / e->recJitterShortTermAbs : 0.0f;
  // Steadily late arrivals reduce the reported rate and early ones raise it: j = 1 gives a factor
  // of 0.7, j = -1 gives 1.3 and j = 0.5 gives 0.906.
  int32_t rate = static_cast<int32_t>(static_cast<float>(e->recBw) * (1.0f - 0.15f * j - 0.15f * j * j * j));
  if (rate < 10000) rate = 10000;
  if (rate > 56000) rate = 56000;
  return rate;
}

void VoxIsac_GetDownlinkBwJitIndex(IsacBandwidthEstimator* e, int16_t* index, int16_t* jitter, int32_t decoder_khz) {
  int32_t delay = static_cast<int32_t>(e->recMaxDelay);
  if (delay < 5) delay = 5;
  if (delay > 25) delay = 25;
  const float d = static_cast<float>(delay);
  // Picks the flag whose updated average lands closer to the delay. With an average of 10 and a
  // delay of 10 the candidates are 9.5 and 11.5, so the flag is 0. Each call moves the averages,
  // so call it once per index sent.
  if (0.9f * e->recMaxDelayAvgQ + 2.5f - d > d - 0.9f * e->recMaxDelayAvgQ - 0.5f) {
    *jitter = 0;
    e->recMaxDelayAvgQ = 0.9f * e->recMaxDelayAvgQ + 0.5f;
  } else {
    *jitter = 1;
    e->recMaxDelayAvgQ = 0.9f * e->recMaxDelayAvgQ + 2.5f;
  }
  const float rate = static_cast<float>(VoxIsac_GetDownlinkBandwidth(e));
  const bool wideband = decoder_khz == 16;
  const float* table = wideband ? kIsacWidebandRates : kIsacSuperWidebandRates;
  int lo = 0;
  int hi = wideband ? 11 : 23;
  // Narrows to two neighbouring levels around the rate; a wideband rate above 32000 ends at levels
  // 10 and 11.
  while (hi > lo + 1) {
    const int mid = (lo + hi) >> 1;
    if (rate > table[mid]) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  const float base = 0.9f * e->recBwAvgQ - rate;
  // Compares the averages each level would produce, not the levels themselves. With average and
  // rate both 20000, 18859.8 misses by 114 and 20963.3 by 96, so the higher one is chosen.
  const int chosen = std::fabs(base + 0.1f * table[lo]) < std::fabs(base + 0.1f * table[hi]) ? lo : hi;
  e->recBwAvgQ = 0.9f * e->recBwAvgQ + 0.1f * table[chosen];
  *index = static_cast<int16_t>(wideband ? chosen + 12 * *jitter : chosen);
  e->recBwAvg = 0.9f * e->recBwAvg + 0.1f * (rate + e->recHeaderRate);
}

int32_t VoxIsac_GetUplinkBandwidth(const IsacBandwidthEstimator* e, int32_t* rate) {
  int32_t r = static_cast<int32_t>(e->sendBandwidthAverage);
  if (r < 10000) r = 10000;
  if (r > 56000) r = 56000;
  *rate = r;
  return 0;
}

int32_t VoxIsac_GetUplinkMaxDelay(const IsacBandwidthEstimator* e) {
  int32_t d = static_cast<int32_t>(e->sendMaxDelayAverage);
  if (d < 5) d = 5;
  if (d > 25) d = 25;
  return d;
}

void VoxIsac_InitRateModel(IsacRateModel* model) {
  model->stillBuffered = 1.0;
  model->prevExceeded = 0;
  model->exceededAgo = 0;
  model->burstCounter = 0;
  model->initCounter = 15;
}

// Returns the smallest size the packet should have and updates the model as if it were at least
// that large, so the caller has to fill the packet up to it. Call it once per packet; a
// non-positive frame size or bottleneck returns 0 and changes nothing.
int VoxIsac_GetMinBytes(IsacRateModel* model, int stream_size, int frame_samples, double bottleneck,
                        double max_delay, int32_t bandwidth_khz) {
  if (frame_samples <= 0 || bottleneck <= 0.0) return 0;
  const double n = frame_samples;
  double min_rate = 0.0;
  if (model->initCounter > 0) {
    const int32_t before = model->initCounter;
    model->initCounter -= 1;
    // Of the 15 start-up packets the first ten have no minimum. The last five probe at a fixed
    // rate: 56000 with 480 samples asks for 210 bytes.
    if (before <= 5) min_rate = bandwidth_khz == 8 ? 20000.0 : 56000.0;
  } else if (model->burstCounter > 0) {
    if (model->stillBuffered < 2.0 / 3.0 * max_delay) {
      // Adds a third of max_delay to the queue with each packet. Once two thirds are filled, the
      // other branch asks for what remains, but at least 4 percent above the bottleneck.
      min_rate = (1.0 + 16.0 * max_delay / (3.0 * n)) * bottleneck;
    } else {
      min_rate = std::fmax((1.0 + 16.0 * (max_delay - model->stillBuffered) / n) * bottleneck, 1.04 * bottleneck);
    }
    model->burstCounter -= 1;
  }
  const int min_bytes = static_cast<int>(min_rate * n / 128000.0);
  if (stream_size < min_bytes) stream_size = min_bytes;
  const int32_t frame_ms = frame_samples * 1000 / 16000;
  if (stream_size * 8.0 * 16000.0 / n > 1.01 * bottleneck) {
    if (model->prevExceeded) {
      model->exceededAgo -= 250;
      if (model->exceededAgo < 0) model->exceededAgo = 0;
    } else {
      model->exceededAgo += frame_ms;
      model->prevExceeded = 1;
    }
  } else {
    model->prevExceeded = 0;
    model->exceededAgo += frame_ms;
  }
  // More than 500 ms on the exceededAgo clock starts a burst. It has three packets, or two when
  // this one already exceeded the bottleneck.
  if (model->exceededAgo > 500 && model->burstCounter == 0) model->burstCounter = model->prevExceeded ? 2 : 3;
  // Queue in milliseconds: sending time at the bottleneck minus the frame's duration. 210 bytes at
  // 32000 take 52.5 ms, so a 30 ms frame adds 22.5.
  model->stillBuffered += stream_size * 8.0 * 1000.0 / bottleneck - n * 1000.0 / 16000.0;
  if (model->stillBuffered < 0.0) model->stillBuffered = 0.0;
  return min_bytes;
}

void VoxIsac_UpdateRateModel(IsacRateModel* model, int stream_size, int frame_samples, double bottleneck) {
  // Ends the start-up phase even when the bottleneck is unusable, so a later VoxIsac_GetMinBytes
  // no longer probes.
  model->initCounter = 0;
  if (bottleneck <= 0.0) return;
  model->stillBuffered += stream_size * 8.0 * 1000.0 / bottleneck - frame_samples * 1000.0 / 16000.0;
  if (model->stillBuffered < 0.0) model->stillBuffered = 0.0;
}

// The thresholds differ by direction so that the length does not flip back and forth: at 20000
// both 480 and 960 samples stay as they are. Other lengths are returned unchanged.
int16_t VoxIsac_GetNewFrameLength(double bottleneck, int16_t frame_samples) {
  switch (frame_samples) {
    case 320:
      return bottleneck < 20000.0 ? 480 : 320;
    case 480:
      if (bottleneck < 18000.0) return 960;
      if (bottleneck > 1000000.0) return 320;
      return 480;
    case 960:
      return bottleneck >= 27000.0 ? 480 : 960;
    default:
      return frame_samples;
  }
}

// A straight line in the bottleneck for each frame length: 480 samples at 32000 give -23 + 15.36 =
// -7.64. Any other length gives 0.
double VoxIsac_GetSnr(double bottleneck, int16_t frame_samples) {
  switch (frame_samples) {
    case 320:
      return -30.0 + 0.8 * bottleneck / 1000.0;
    case 480:
      return -23.0 + 0.48 * bottleneck / 1000.0;
    case 960:
      return -23.0 + 0.53 * bottleneck / 1000.0;
    default:
      return 0.0;
  }
}
