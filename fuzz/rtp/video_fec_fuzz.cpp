// Arbitrary packets through a video RTP receiver with VP8, I420, RED and
// ULPFEC registered: RED unwrapping, the FEC decoder's store and recovery,
// and the VP8 and generic parsers. Each packet is a 2-byte length followed by
// that many bytes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/rtp/rtp_header.h"
#include "engine/rtp/rtp_receiver.h"
#include "engine/rtp/rtp_utility.h"
#include "engine/voice/rtp_receive_callbacks.h"

namespace {

class Sink : public vox::RtpDataCallback {
 public:
  int32_t OnReceivedPayloadData(const uint8_t* data, uint16_t size, const vox::RTPHeader* header) override {
    if (size > 1500 || header->payloadType > 127) std::abort();
    if (size > 0 && data == nullptr) std::abort();
    uint32_t sum = 0;
    for (uint16_t i = 0; i < size; ++i) sum += data[i];  // every byte must be readable
    total += sum;
    return 0;
  }
  uint32_t total = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static vox::DefaultClock* clock = vox::DefaultClock::Create();
  vox::RTPReceiver receiver(1, false, clock, nullptr);
  Sink sink;
  receiver.SetDataCallback(&sink);
  receiver.RegisterReceivePayload("VP8", 100, 90000, 1, 0);
  receiver.RegisterReceivePayload("I420", 101, 90000, 1, 0);
  receiver.RegisterReceivePayload("red", 117, 90000, 1, 0);
  receiver.RegisterReceivePayload("ULPFEC", 118, 90000, 1, 0);
  size_t pos = 0;
  while (pos + 2 <= size) {
    const size_t n = (data[pos] << 8) | data[pos + 1];
    pos += 2;
    if (n > size - pos) break;
    std::vector<uint8_t> packet(data + pos, data + pos + n);
    pos += n;
    vox::RTPHeader header;
    vox::RTPHeaderParser parser(packet.data(), static_cast<uint32_t>(packet.size()));
    if (!parser.Parse(header)) continue;
    receiver.IncomingRTPPacket(&header, packet.data(), static_cast<uint16_t>(packet.size()));
  }
  return 0;
}
