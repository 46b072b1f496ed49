// Jitter buffer: packet input per packet and one playout decision step.
#include <benchmark/benchmark.h>

#include <cstdint>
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

}  // namespace
