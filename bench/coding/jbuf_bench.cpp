// Jitter buffer: packet input per packet, one playout decision step, and
// whole output calls (10 ms each) with loss and jitter.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "engine/coding/codecs/g711.h"
#include "engine/coding/jbuf/jbuf.h"
#include "engine/coding/jbuf/jbuf_internal.h"

namespace {

int16_t DecodeU(void* s, const uint8_t* in, int16_t len, int16_t* out, int16_t* type) {
  return VoxG711_DecodeU(s, in, len, out, type);
}

struct Instance {
  std::vector<uint64_t> mem, buf;
  void* inst = nullptr;
  Instance() {
    int size = 0;
    VoxJbuf_AssignSize(&size);
    mem.resize(static_cast<size_t>(size) / 8 + 1);
    VoxJbuf_Assign(&inst, mem.data());
    const int decoders[] = {kJbufDecoderPcmu, kJbufDecoderRed, kJbufDecoderCng};
    int bytes = 0, slots = 0;
    VoxJbuf_GetRecommendedBufferSize(inst, decoders, 3, 3, &bytes, &slots);
    buf.resize(static_cast<size_t>(bytes) / 8 + 1);
    VoxJbuf_AssignBuffer(inst, slots, buf.data(), bytes);
    VoxJbuf_Init(inst, 8000);
    JbufCodecDef d{};
    d.decoder = kJbufDecoderPcmu;
    d.payloadType = 0;
    d.decode = DecodeU;
    d.sampleRate = 8000;
    VoxJbuf_CodecDbAdd(inst, &d);
    d.decoder = kJbufDecoderRed;
    d.payloadType = 127;
    d.decode = nullptr;
    VoxJbuf_CodecDbAdd(inst, &d);
  }
  JbufControl& c() { return static_cast<JbufInst*>(inst)->ctrl; }
};

// One 20 ms PCMU packet (or a RED packet with one redundant block) into the
// buffer, statistics update included; the buffer is emptied every 50 packets.
void BM_PacketInput(benchmark::State& state) {
  const bool red = state.range(0) != 0;
  Instance j;
  std::vector<uint8_t> payload(160, 0x55);
  if (red) {
    const uint8_t hdr[5] = {0x80, 0x02, 0x80, 0xA0, 0x00};
    payload.insert(payload.begin(), payload.begin(), payload.begin() + 160);
    payload.insert(payload.begin(), hdr, hdr + 5);
  }
  uint16_t seq = 0;
  uint32_t ts = 0;
  for (auto _ : state) {
    JbufRtpInfo rtp{static_cast<uint8_t>(red ? 127 : 0), seq++, ts, 1, 0};
    ts += 160;
    benchmark::DoNotOptimize(
        VoxJbuf_RecInRTPStruct(j.inst, &rtp, payload.data(), static_cast<int16_t>(payload.size()), ts));
    if (seq % 50 == 0) JbufPb_Flush(&j.c().pb);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PacketInput)->Arg(0)->Arg(1);

// One decision step through the message block: with a packet due (normal
// decode of one 20 ms packet, the packet put back afterwards) or with none
// (expand).
void BM_DecisionStep(benchmark::State& state) {
  const bool withPacket = state.range(0) != 0;
  Instance j;
  std::vector<uint8_t> payload(160, 0x55);
  JbufRtpInfo rtp{0, 0, 0, 1, 0};
  VoxJbuf_RecInRTPStruct(j.inst, &rtp, payload.data(), 160, 0);
  std::vector<int16_t> msg(kJbufMessageWords);
  JbufControl& c = j.c();
  // First step hands over the decoder.
  msg[kJbufReportMode] = static_cast<int16_t>(kJbufFlagNoDecoder);
  c.msgRead = c.msgWrite = msg.data();
  c.msgWords = kJbufMessageWords;
  JbufControl_Signal(&c);
  for (int k = 1; k <= 4; ++k) {
    rtp.sequenceNumber = static_cast<uint16_t>(k);
    rtp.timestamp = static_cast<uint32_t>(k) * 160;
    VoxJbuf_RecInRTPStruct(j.inst, &rtp, payload.data(), 160, 0);
  }
  JbufPacket p{};
  p.payloadType = 0;
  p.payload = payload.data();
  p.lengthBytes = 160;
  for (auto _ : state) {
    msg[kJbufReportPlayedOutHi] = 0;
    msg[kJbufReportPlayedOutLo] = 160;
    msg[kJbufReportSamplesLeft] = 0;
    msg[kJbufReportMoreFrames] = 0;
    msg[kJbufReportMode] = withPacket ? kJbufModeNormal : kJbufModeExpand;
    msg[kJbufReportFrameLength] = 160;
    c.msgRead = c.msgWrite = msg.data();
    if (!withPacket) JbufPb_Flush(&c.pb);
    benchmark::DoNotOptimize(JbufControl_Signal(&c));
    c.consecutiveExpands = 0;
    if (withPacket) {
      // Put the packet back so the next step finds it again.
      p.timestamp = 160;
      p.sequenceNumber = 1;
      int16_t flushed = 0;
      JbufPb_Insert(&c.pb, &p, &flushed);
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecisionStep)->Arg(1)->Arg(0);

// One 10 ms output call of a 20 ms PCMU stream of voiced speech-like sound:
// arg 0 no loss, 1 10 % random loss, 2 heavy jitter (each packet 0..200 ms
// late, so packets arrive in bursts and out of order). The slowest single
// call is reported as worst_us (wall time, so on a loaded machine it holds
// preemption too) and the 99.9th percentile as p999_us.
void BM_RecOut(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  Instance j;
  constexpr int kPackets = 1000;
  std::mt19937 gen(42);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<std::vector<uint8_t>> payloads(kPackets, std::vector<uint8_t>(160));
  std::vector<int16_t> pcm(160);
  for (int k = 0; k < kPackets; ++k) {
    const double f0 = 110 + 40 * std::sin(k * 0.05);
    for (int i = 0; i < 160; ++i) {
      const double t = (k * 160 + i) / 8000.0;
      double x = 0;
      for (int h = 1; h <= 6; ++h) x += std::sin(2 * M_PI * f0 * h * t) / h;
      pcm[static_cast<size_t>(i)] = static_cast<int16_t>(4000 * x * (0.6 + 0.4 * std::sin(k * 0.3)) + 200 * (u(gen) - 0.5));
    }
    VoxG711_EncodeU(nullptr, pcm.data(), 160, payloads[static_cast<size_t>(k)].data());
  }
  // Packets due at each pair of output calls.
  std::vector<std::vector<int>> due(kPackets + 30);
  for (int k = 0; k < kPackets; ++k) {
    if (kind == 1 && u(gen) < 0.10) continue;
    const int late = kind == 2 ? static_cast<int>(u(gen) * 10) : 0;
    due[static_cast<size_t>(k + late)].push_back(k);
  }
  uint32_t base = 0;
  uint16_t seqBase = 0;
  int slot = 0;
  int half = 0;
  double worst = 0;
  std::vector<float> times;
  times.reserve(1 << 20);
  int16_t out[320];
  int16_t len = 0;
  for (auto _ : state) {
    if (half == 0) {
      for (int k : due[static_cast<size_t>(slot)]) {
        JbufRtpInfo rtp{0, static_cast<uint16_t>(seqBase + k), base + static_cast<uint32_t>(k) * 160, 1, 0};
        VoxJbuf_RecInRTPStruct(j.inst, &rtp, payloads[static_cast<size_t>(k)].data(), 160, 0);
      }
    }
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(VoxJbuf_RecOut(j.inst, out, &len));
    const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    if (us > worst) worst = us;
    if (times.size() < times.capacity()) times.push_back(static_cast<float>(us));
    half ^= 1;
    if (half == 0 && ++slot == static_cast<int>(due.size())) {
      slot = 0;
      base += static_cast<uint32_t>(due.size()) * 160;
      seqBase = static_cast<uint16_t>(seqBase + due.size());
    }
  }
  state.counters["worst_us"] = worst;
  if (!times.empty()) {
    const size_t k = times.size() * 999 / 1000;
    std::nth_element(times.begin(), times.begin() + static_cast<long>(k), times.end());
    state.counters["p999_us"] = times[k];
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecOut)->Arg(0)->Arg(1)->Arg(2);

}  // namespace
