// Arbitrary bytes through the VP8 payload descriptor reader, then a frame
// through the packetizer and every written payload back through the reader.
// The first 8 bytes set the packetizer's header values and room; the rest is
// both the payload to read and the frame to cut.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/rtp/rtp_format_vp8.h"
#include "engine/voice/fragmentation_header.h"

namespace {

void ReadBack(const uint8_t* data, size_t size) {
  // An exact-size copy, so reads past the payload are caught.
  std::vector<uint8_t> copy(data, data + size);
  vox::RTPPayload parsed;
  vox::RTPPayloadParser parser(vox::kRtpVp8Video, copy.empty() ? nullptr : copy.data(),
                               static_cast<uint16_t>(copy.size()), 1);
  if (!parser.Parse(parsed)) return;
  const vox::RTPPayloadVP8& v = parsed.vp8;
  if (v.dataLength == 0 || v.data < copy.data() || v.data + v.dataLength != copy.data() + copy.size()) std::abort();
  if (v.partitionID > 8 || v.pictureID > 0x7FFF || v.frameWidth > 0x3FFF || v.frameHeight > 0x3FFF) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4000) return 0;
  ReadBack(data, size);
  if (size < 9) return 0;
  vox::RTPVideoHeaderVP8 h{};
  h.nonReference = data[0] & 1;
  h.pictureId = static_cast<int16_t>((data[0] & 2) ? ((data[1] << 8) | data[2]) & 0x7FFF : -1);
  h.tl0PicIdx = static_cast<int16_t>((data[0] & 4) ? data[3] : -1);
  h.temporalIdx = static_cast<int8_t>((data[0] & 8) ? data[4] & 3 : -1);
  h.layerSync = data[0] & 16;
  h.keyIdx = (data[0] & 32) ? data[5] & 31 : -1;
  const int maxPayload = 1 + ((data[6] << 8 | data[7]) % 1500);
  const bool partitions = data[8] & 1;
  const uint8_t* frame = data + 9;
  const uint32_t frameSize = static_cast<uint32_t>(size - 9);
  if (frameSize == 0) return 0;

  vox::FragmentationHeader frag;
  const uint16_t count = static_cast<uint16_t>(1 + (data[8] >> 1) % 9);
  frag.Resize(count);
  uint32_t offset = 0;
  for (uint16_t i = 0; i < count; ++i) {
    const uint32_t length = i + 1 == count ? frameSize - offset : std::min<uint32_t>(frameSize - offset, frame[i % frameSize] * 7u);
    frag.offsets[i] = offset;
    frag.lengths[i] = length;
    offset += length;
  }
  vox::VP8Packetizer single(frame, frameSize, h, maxPayload);
  vox::VP8Packetizer multi(frame, frameSize, frag, h, maxPayload, vox::kVp8AggregatePartitions, true, false);
  for (vox::VP8Packetizer* p : {&single, &multi}) {
    if (p == &multi && !partitions) continue;
    std::vector<uint8_t> joined;
    std::vector<uint8_t> buffer(static_cast<size_t>(maxPayload));
    bool last = false;
    int packets = 0;
    while (!last) {
      int bytes = 0;
      if (p->NextPayload(buffer.data(), &bytes, &last) < 0) break;
      if (bytes > maxPayload || bytes < 1) std::abort();
      if (++packets > 100000) std::abort();
      const int descriptor = 1 + p->ExtensionLength();
      joined.insert(joined.end(), buffer.begin() + descriptor, buffer.begin() + bytes);
      ReadBack(buffer.data(), static_cast<size_t>(bytes));
    }
    // A finished plan gives the whole frame back in order.
    if (last && (joined.size() != frameSize || std::memcmp(joined.data(), frame, frameSize) != 0)) std::abort();
  }
  return 0;
}
