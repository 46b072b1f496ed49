// A jitter-buffer instance with its packet buffer for the tests, decoder
// registration helpers and a driver of the decision step through the
// message block.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/coding/codecs/g711.h"
#include "engine/coding/jbuf/jbuf.h"
#include "engine/coding/jbuf/jbuf_internal.h"

namespace jbuf_test {

// Decoder that writes one sample per byte (the byte value) and counts calls.
struct FakeDecoder {
  // Public counters let a test read how often each callback ran. They start at zero and nothing
  // here clears them, so one object accumulates over the whole test.
  int decodes = 0;
  int resets = 0;
  int bandwidthCalls = 0;
  std::vector<uint8_t> lastBandwidthPayload;
  // The state pointer must be a FakeDecoder, since it is cast without a check. One byte gives one
  // sample, so out needs room for len samples.
  static int16_t Decode(void* state, const uint8_t* in, int16_t len, int16_t* out, int16_t* type) {
    auto* d = static_cast<FakeDecoder*>(state);
    d->decodes++;
    for (int i = 0; i < len; ++i) out[i] = in[i];
    *type = 1;
    return len;
  }
  static int16_t Reset(void* state) {
    static_cast<FakeDecoder*>(state)->resets++;
    return 0;
  }
  static int16_t Bandwidth(void* state, const uint8_t* in, int32_t len, uint16_t, uint32_t, uint32_t) {
    auto* d = static_cast<FakeDecoder*>(state);
    d->bandwidthCalls++;
    // The bytes are copied, so a test can inspect them after the call. Each call replaces the
    // previous payload.
    d->lastBandwidthPayload.assign(in, in + len);
    return 0;
  }
};

// Value initialisation zeroes the fields that are not set here, so a definition carries no
// callbacks beyond the decode function passed in.
inline JbufCodecDef Def(int decoder, int payloadType, uint16_t rate, void* state = nullptr,
                        JbufDecodeFn decode = nullptr) {
  JbufCodecDef d{};
  d.decoder = decoder;
  d.payloadType = payloadType;
  d.decode = decode;
  d.state = state;
  d.sampleRate = rate;
  return d;
}

inline int16_t DecodeU(void* s, const uint8_t* in, int16_t len, int16_t* out, int16_t* type) {
  return VoxG711_DecodeU(s, in, len, out, type);
}

// The vectors own the storage handed to the instance and must outlive its use. A copied object
// would still hold the pointer obtained from the original's memory.
class Jbuf {
 public:
  explicit Jbuf(int slots = 240, int bufferBytes = 40000) {
    int size = 0;
    EXPECT_EQ(VoxJbuf_AssignSize(&size), 0);
    // Storage is counted in 64-bit words for alignment, and the extra word covers the remainder:
    // 100 bytes give 13 words, or 104 bytes.
    mem_.resize(static_cast<size_t>(size) / 8 + 1);
    buf_.resize(static_cast<size_t>(bufferBytes) / 8 + 1);
    // The order matters: the instance must exist before it gets its packet buffer, and it is
    // initialised last. EXPECT is used because ASSERT returns from the function, which a
    // constructor does not allow.
    EXPECT_EQ(VoxJbuf_Assign(&inst_, mem_.data()), 0);
    EXPECT_EQ(VoxJbuf_AssignBuffer(inst_, slots, buf_.data(), bufferBytes), 0);
    EXPECT_EQ(VoxJbuf_Init(inst_, 8000), 0);
  }
  void* inst() { return inst_; }
  JbufInst* j() { return static_cast<JbufInst*>(inst_); }
  JbufControl& c() { return j()->ctrl; }
  JbufPacketBuffer& pb() { return j()->ctrl.pb; }

  // The payload length is narrowed to 16 bits signed, so keep payloads at or below 32767 bytes.
  int RecIn(int pt, uint16_t seq, uint32_t ts, const std::vector<uint8_t>& payload, uint32_t ssrc = 0x1234) {
    JbufRtpInfo rtp{static_cast<uint8_t>(pt), seq, ts, ssrc, 0};
    return VoxJbuf_RecInRTPStruct(inst_, &rtp, payload.data(), static_cast<int16_t>(payload.size()), 0);
  }

  // Buffered entries ordered by timestamp: (timestamp, length, payload type, redundancy).
  struct Entry {
    uint32_t ts;
    int length;
    int type;
    int rcu;
    int slot;
  };
  std::vector<Entry> Entries() {
    std::vector<Entry> v;
    for (int s = 0; s < pb().slots; ++s)
      if (pb().lengths[s] > 0)
        v.push_back({pb().timestamps[s], pb().lengths[s], pb().payloadTypes[s], pb().redundancyCounters[s], s});
    std::sort(v.begin(), v.end(), [](const Entry& a, const Entry& b) {
      // The signed difference keeps the order across timestamp wrap: 0xFFFFFFF0 minus 0x10 is -32,
      // so the older entry comes first. This holds while timestamps span less than half the 32-bit
      // range. Equal timestamps sort by the lower redundancy counter.
      return a.ts != b.ts ? static_cast<int32_t>(a.ts - b.ts) < 0 : a.rcu < b.rcu;
    });
    return v;
  }
  std::vector<uint8_t> EntryBytes(const Entry& e) {
    // The offset is added before the cast, so it counts elements of the buffer memory, not
    // necessarily bytes.
    const uint8_t* p = reinterpret_cast<const uint8_t*>(pb().memory + pb().offsets[e.slot]);
    return std::vector<uint8_t>(p, p + e.length);
  }

  // One decision step driven through the message block: writes the report,
  // runs the control half and returns its result; the instruction is in msg.
  // The block beyond `words` is filled with 0x5A5A to show overruns.
  int Step(uint32_t playedOut, uint16_t samplesLeft, uint16_t mode, uint16_t frameLength = 0,
           int words = kJbufMessageWords) {
    msg.assign(kJbufMessageWords, 0x5A5A);
    for (int i = 0; i < words; ++i) msg[i] = 0;
    msg[kJbufReportPlayedOutHi] = static_cast<int16_t>(playedOut >> 16);
    msg[kJbufReportPlayedOutLo] = static_cast<int16_t>(playedOut & 0xFFFF);
    msg[kJbufReportSamplesLeft] = static_cast<int16_t>(samplesLeft);
    msg[kJbufReportMoreFrames] = 0;
    msg[kJbufReportMode] = static_cast<int16_t>(mode);
    msg[kJbufReportFrameLength] = static_cast<int16_t>(frameLength);
    // Report and instruction share one array, so the report words may be overwritten once the
    // control has run.
    c().msgRead = c().msgWrite = msg.data();
    c().msgWords = words;
    const int r = JbufControl_Signal(&c());
    c().msgRead = c().msgWrite = nullptr;
    return r;
  }
  // The cast to unsigned stops sign extension: a first word of 0x9100 gives instruction 9 and
  // operation 1.
  int Instruction() const { return static_cast<uint16_t>(msg[0]) >> 12; }
  int Operation() const { return (static_cast<uint16_t>(msg[0]) >> 8) & 0xF; }
  uint32_t Lost() const {
    return (static_cast<uint32_t>(static_cast<uint16_t>(msg[1])) << 16) | static_cast<uint16_t>(msg[2]);
  }
  // Payload blocks after the decoder blocks (new decoder) and the tone block.
  std::vector<std::vector<uint8_t>> Blocks() const {
    std::vector<std::vector<uint8_t>> v;
    // Blocks start after the instruction word and the two words read by Lost.
    int pos = 3;
    int skip = (msg[0] & kJbufToneBlockBit ? 1 : 0) + (Operation() == kJbufOpNewDecoder ? 2 : 0);
    while (msg[pos] != 0) {
      const int bytes = msg[pos] & 0x7FFF;
      const uint8_t* p = reinterpret_cast<const uint8_t*>(&msg[pos + 1]);
      if (skip > 0) {
        --skip;
      } else {
        v.emplace_back(p, p + bytes);
      }
      // Each block takes a length word plus its bytes rounded up to whole words: 5 bytes advance
      // by 4 words.
      pos += 1 + (bytes + 1) / 2;
    }
    return v;
  }

  std::vector<int16_t> msg;

 private:
  void* inst_ = nullptr;
  std::vector<uint64_t> mem_;
  std::vector<uint64_t> buf_;
};

// The step of 7 is odd, so the pattern repeats only after 256 bytes. Seed 0 starts 1, 8, 15.
inline std::vector<uint8_t> Bytes(int n, int seed = 0) {
  std::vector<uint8_t> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + 1);
  return v;
}

}  // namespace jbuf_test
