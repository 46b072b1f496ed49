// Helpers for the audio coding module tests: a packetisation callback that
// keeps every packet, frame builders and codec lookups by database row.
#pragma once
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "engine/coding/acm_codec_db.h"
#include "engine/coding/audio_coding_module.h"
#include "engine/rtp/rtp_header.h"
#include "engine/voice/audio_frame.h"
#include "engine/voice/fragmentation_header.h"

namespace acm_test {

// One SendData call, stored by value so that tests can inspect it after the encoder has reused its
// buffers.
struct SentPacket {
  int32_t frameType;
  uint8_t payloadType;
  uint32_t timestamp;
  std::vector<uint8_t> payload;  // the bytes handed over (for RED: up to the kept block's end)
  // The size the module reported, which can be smaller than payload.size(): a RED packet with two
  // 160-byte blocks reports 320 while payload runs to byte 7840.
  uint16_t length;
  bool hasFragmentation;
  std::vector<uint32_t> offsets, lengths;
  std::vector<uint16_t> timeDiffs;
  std::vector<uint8_t> payloadTypes;
};

// Both callbacks take the same mutex, as they may arrive on different threads. The public vectors
// are read without it, so read them only when no thread can still call back.
class PacketSink : public vox::AudioPacketizationCallback, public vox::VadCallback {
 public:
  int32_t SendData(int32_t frameType, uint8_t payloadType, uint32_t timestamp, const uint8_t* data, uint16_t size,
                   const vox::FragmentationHeader* f) override {
    std::lock_guard<std::mutex> lock(mutex_);
    SentPacket p{frameType, payloadType, timestamp, {}, size, f != nullptr, {}, {}, {}, {}};
    size_t copy = size;
    if (f != nullptr) {
      for (uint16_t i = 0; i < f->count; ++i) {
        p.offsets.push_back(f->offsets[i]);
        p.lengths.push_back(f->lengths[i]);
        p.timeDiffs.push_back(f->timeDiffs[i]);
        p.payloadTypes.push_back(f->payloadTypes[i]);
        // A fragment may lie past size, so the copy grows to the furthest fragment end: offset
        // 7680 plus length 160 gives 7840 bytes although size is 320. Copying only size bytes
        // would lose the kept block.
        copy = std::max<size_t>(copy, f->offsets[i] + f->lengths[i]);
      }
    }
    p.payload.assign(data, data + copy);
    packets.push_back(std::move(p));
    return 0;
  }
  int32_t InFrameType(int16_t type) override {
    std::lock_guard<std::mutex> lock(mutex_);
    frameTypes.push_back(type);
    return 0;
  }
  std::vector<SentPacket> packets;
  std::vector<int16_t> frameTypes;

 private:
  std::mutex mutex_;
};

inline vox::CodecInst RowCodec(int row) {
  vox::CodecInst c{};
  vox::ACMCodecDB::Codec(row, &c);
  return c;
}

// One 10 ms frame: a tone of `freq` at `amplitude`, sample n0 onwards.
inline vox::AudioFrame ToneFrame(int rate, int channels, uint32_t timestamp, int64_t n0, double freq,
                                 double amplitude) {
  vox::AudioFrame f;
  f.samplesPerChannel = rate / 100;
  f.sampleRateHz = rate;
  f.numChannels = channels;
  f.timestamp = timestamp;
  for (int i = 0; i < f.samplesPerChannel; ++i) {
    // The phase comes from the absolute sample index n0 + i, so a frame started rate / 100 samples
    // later continues the tone without a jump. The cast needs an amplitude of at most 32767.
    const auto v = static_cast<int16_t>(std::lround(amplitude * std::sin(2.0 * M_PI * freq * double(n0 + i) / rate)));
    for (int c = 0; c < channels; ++c) f.data[i * channels + c] = v;
  }
  return f;
}

inline vox::RTPHeader Header(uint8_t pt, uint16_t seq, uint32_t ts, uint8_t channels = 1, bool cng = false) {
  vox::RTPHeader h{};
  h.payloadType = pt;
  h.sequenceNumber = seq;
  h.timestamp = ts;
  // One fixed SSRC puts every packet built here in the same stream.
  h.ssrc = 0x0A0B0C0D;
  h.type.audio.channel = channels;
  h.type.audio.isCNG = cng;
  return h;
}

}  // namespace acm_test
