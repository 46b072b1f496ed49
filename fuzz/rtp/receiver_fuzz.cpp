// Arbitrary packets through the RTP receiver as the module hands them over:
// header parse, then IncomingRTPPacket with delivery and statistics. The
// first byte sets the receiver's options; then each packet is a length byte
// followed by that many bytes.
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
    // The payload lies inside the packet being handled.
    if (size > 0 && (data < begin || data + size > end)) std::abort();
    if (header->payloadType > 127) std::abort();
    return 0;
  }
  const uint8_t* begin = nullptr;
  const uint8_t* end = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static vox::DefaultClock* clock = vox::DefaultClock::Create();
  const uint8_t options = data[0];
  vox::RTPReceiver receiver(1, true, clock, nullptr);
  Sink sink;
  receiver.SetDataCallback(&sink);
  receiver.RegisterReceivePayload("PCMU", 0, 8000, 1, 64000);
  receiver.RegisterReceivePayload("CN", 13, 8000, 1, 0);
  receiver.RegisterReceivePayload("telephone-event", 101, 8000, 1, 0);
  receiver.RegisterReceivePayload("red", 117, 8000, 1, 0);
  receiver.SetTelephoneEventStatus(options & 1, options & 2, options & 4);
  receiver.SetNACKMethod(options & 8 ? 1 : 0);
  if (options & 16) receiver.SetRetransmissionStream(true, 0x01020304);
  vox::RTPExtensionMap map;
  map.Register(vox::kRtpExtensionAudioLevel, 1);
  map.Register(vox::kRtpExtensionTransmissionTimeOffset, 2);

  size_t pos = 1;
  while (pos < size) {
    const size_t n = data[pos++];
    if (n > size - pos) break;
    // An exact-size copy, so reads past the packet are caught.
    std::vector<uint8_t> packet(data + pos, data + pos + n);
    pos += n;
    vox::RTPHeader header;
    vox::RTPHeaderParser parser(packet.data(), static_cast<uint32_t>(packet.size()));
    if (!parser.Parse(header, &map)) continue;
    sink.begin = packet.data();
    sink.end = packet.data() + packet.size();
    receiver.IncomingRTPPacket(&header, packet.data(), static_cast<uint16_t>(packet.size()));
  }
  vox::RtpReceiveStatistics stats;
  uint32_t missing = 0;
  receiver.ReceiveStatistics(&stats, &missing, true);
  return 0;
}
