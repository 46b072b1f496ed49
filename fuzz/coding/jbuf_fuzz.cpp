// Received RTP packets into the jitter buffer, with output calls between
// them. Every decoder id that can be registered is, with its own payload
// type (so every split rule is reached), plus RED, telephone events and
// comfort noise at three rates. The input is a series of operations:
//   byte op: bit 0 set -> packet, else output call (op >> 1 selects extras:
//            playout mode, statistics, flush, extra delay, waiting times,
//            background-noise mode)
// Every output call must give one whole block and leave the speech buffer's
// positions in range. Payloads starting with 0xEE make the stand-in decoder
// fail, 0xEF makes it claim more samples than it wrote.
//   packet: type index, sequence (2), timestamp step (2), SSRC switch,
//           length (2, capped by what is left), payload bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/coding/codecs/cng.h"
#include "engine/coding/codecs/g711.h"
#include "engine/coding/codecs/pcm16b.h"
#include "engine/coding/jbuf/jbuf.h"
#include "engine/coding/jbuf/jbuf_internal.h"

namespace {

// Stand-in decoder for ids without a codec here: one sample per byte.
int16_t ByteDecode(void*, const uint8_t* in, int16_t len, int16_t* out, int16_t* type) {
  *type = 1;
  if (len > 0 && in[0] == 0xEE) return -1;
  if (len > 0 && in[0] == 0xEF) return 8000;
  for (int i = 0; i < len; ++i) out[i] = static_cast<int16_t>(in[i] << 4);
  if (len > 1 && in[1] == 0xEE) *type = 2;
  return len;
}

// One block per output call; positions of the speech buffer in range.
void CheckOutput(void* inst, int16_t len) {
  const JbufSignal& s = static_cast<JbufInst*>(inst)->sig;
  if (len != s.samplesPerCall || (len != 80 && len != 160 && len != 320)) std::abort();
  if (s.end != 565 * (s.fs / 8000) || s.current > s.end || s.current < 0) std::abort();
  if (s.tone.lastToneSample > s.end || s.tone.lastToneSample < 0) std::abort();
}

int16_t DecodeU(void* s, const uint8_t* in, int16_t len, int16_t* out, int16_t* type) {
  return VoxG711_DecodeU(s, in, len, out, type);
}

int16_t DecodeL16(void* s, const uint8_t* in, int16_t len, int16_t* out, int16_t* type) {
  return VoxPcm16b_Decode(s, in, len, out, type);
}

uint16_t RateOf(int id) {
  switch (id) {
    case 6: case 9: case 13: case 15: case 16: return 16000;
    case 7: case 10: case 14: return 32000;
    case 33: return 48000;
    default: return 8000;
  }
}

// Stored payloads must lie inside the payload memory and never overlap.
void CheckBuffer(void* inst) {
  const JbufPacketBuffer& pb = static_cast<JbufInst*>(inst)->ctrl.pb;
  std::vector<std::pair<int, int>> live;
  int packets = 0;
  for (int s = 0; s < pb.slots; ++s) {
    if (pb.lengths[s] <= 0) continue;
    ++packets;
    const int words = (pb.lengths[s] + 1) / 2;
    if (pb.offsets[s] < 0 || pb.offsets[s] + words > pb.memoryWords) std::abort();
    live.emplace_back(pb.offsets[s], words);
  }
  if (packets != pb.packets) std::abort();
  std::sort(live.begin(), live.end());
  for (size_t i = 1; i < live.size(); ++i)
    if (live[i - 1].first + live[i - 1].second > live[i].first) std::abort();
}

struct Harness {
  std::vector<uint64_t> mem;
  std::vector<uint64_t> buffer;
  void* inst = nullptr;
  CngDecInst* cng = nullptr;
  std::vector<int> types;

  Harness() {
    int size = 0;
    VoxJbuf_AssignSize(&size);
    mem.resize(static_cast<size_t>(size) / 8 + 1);
    VoxJbuf_Assign(&inst, mem.data());
    std::vector<int> ids;
    for (int id = 1; id <= 40; ++id)
      if (id != 11 && (id < 23 || id > 26) && id != 17 && id != 18 && id != 19) ids.push_back(id);
    ids.push_back(17);
    ids.push_back(18);
    ids.push_back(19);
    int bytes = 0, slots = 0;
    VoxJbuf_GetRecommendedBufferSize(inst, ids.data(), static_cast<int>(ids.size()), 0, &bytes, &slots);
    buffer.resize(static_cast<size_t>(bytes) / 8 + 1);
    VoxJbuf_AssignBuffer(inst, slots, buffer.data(), bytes);
    VoxCng_CreateDec(&cng);
  }
  ~Harness() { VoxCng_FreeDec(cng); }

  void Reset() {
    VoxJbuf_Init(inst, 8000);
    types.clear();
    VoxJbuf_SetAVTPlayout(inst, 1);
    int pt = 0;
    for (int id = 1; id <= 40; ++id) {
      if (id == 11 || (id >= 23 && id <= 26) || (id >= 17 && id <= 19)) continue;
      JbufCodecDef d{};
      d.decoder = id;
      d.payloadType = pt;
      d.sampleRate = RateOf(id);
      d.decode = id <= 4 ? DecodeU : ((id >= 8 && id <= 14) ? DecodeL16 : ByteDecode);
      VoxJbuf_CodecDbAdd(inst, &d);
      types.push_back(pt++);
    }
    const struct { int id, pt; uint16_t rate; } extras[] = {
        {17, 127, 8000}, {18, 101, 8000}, {19, 13, 8000}, {19, 98, 16000}, {19, 99, 32000}};
    for (const auto& e : extras) {
      JbufCodecDef d{};
      d.decoder = e.id;
      d.payloadType = e.pt;
      d.sampleRate = e.rate;
      if (e.id == 19) d.state = cng;
      VoxJbuf_CodecDbAdd(inst, &d);
      types.push_back(e.pt);
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness h;
  h.Reset();
  size_t pos = 0;
  uint16_t seq = 0;
  uint32_t ts = 0;
  uint32_t ssrc = 1;
  int16_t out[320];
  int16_t len = 0;
  auto take = [&](size_t n) -> const uint8_t* {
    if (pos + n > size) return nullptr;
    const uint8_t* p = data + pos;
    pos += n;
    return p;
  };
  for (int ops = 0; ops < 400 && pos < size; ++ops) {
    const uint8_t op = data[pos++];
    if (op & 1) {
      const uint8_t* hdr = take(8);
      if (hdr == nullptr) break;
      const int type = hdr[0] < 200 ? h.types[hdr[0] % h.types.size()] : hdr[0] & 0x7F;
      seq = static_cast<uint16_t>(seq + static_cast<int8_t>(hdr[1]) + (hdr[2] << 8));
      ts += static_cast<uint32_t>(static_cast<int16_t>((hdr[3] << 8) | hdr[4]));
      if (hdr[5] & 0x80) ssrc += 1;
      size_t n = static_cast<size_t>((hdr[6] << 8) | hdr[7]) % 1600;
      if (n > size - pos) n = size - pos;
      // Exact-size copy so that reads past the payload are caught.
      std::unique_ptr<uint8_t[]> payload(new uint8_t[n ? n : 1]);
      if (n) std::memcpy(payload.get(), data + pos, n);
      pos += n;
      JbufRtpInfo rtp{static_cast<uint8_t>(type), seq, ts, ssrc, 0};
      VoxJbuf_RecInRTPStruct(h.inst, &rtp, payload.get(), static_cast<int16_t>(n), ts);
      CheckBuffer(h.inst);
    } else {
      len = 0;
      const int r = VoxJbuf_RecOut(h.inst, out, &len);
      if (r == 0 || len != 0) CheckOutput(h.inst, len);
      CheckBuffer(h.inst);
      switch ((op >> 1) & 15) {
        case 1: VoxJbuf_SetPlayoutMode(h.inst, (op >> 5) & 3); break;
        case 2: {
          JbufNetworkStatistics st;
          VoxJbuf_GetNetworkStatistics(h.inst, &st);
          break;
        }
        case 3: VoxJbuf_FlushBuffers(h.inst); break;
        case 4: VoxJbuf_SetExtraDelay(h.inst, (op >> 5) * 100); break;
        case 5: {
          int16_t waits[100];
          VoxJbuf_GetRawFrameWaitingTimes(h.inst, 100, waits);
          break;
        }
        case 6: VoxJbuf_SetBGNMode(h.inst, (op >> 5) % 3); break;
        default: break;
      }
    }
  }
  return 0;
}
