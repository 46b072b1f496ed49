// Arbitrary bytes through the RTP header parser, with and without an
// extension map. The first byte picks the map's ids; the rest is the packet.
#include <cstdint>
#include <cstdlib>

#include "engine/rtp/rtp_header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  vox::RTPExtensionMap map;
  map.Register(vox::kRtpExtensionTransmissionTimeOffset, static_cast<uint8_t>(data[0] & 0x0F));
  map.Register(vox::kRtpExtensionAudioLevel, static_cast<uint8_t>(data[0] >> 4));
  const uint8_t* packet = data + 1;
  const uint32_t length = static_cast<uint32_t>(size - 1);
  vox::RTPHeaderParser parser(packet, length);
  (void)parser.RTCP();
  for (const vox::RTPExtensionMap* m : {static_cast<const vox::RTPExtensionMap*>(nullptr), static_cast<const vox::RTPExtensionMap*>(&map)}) {
    vox::RTPHeader header;
    if (parser.Parse(header, m)) {
      // A valid header never claims more bytes than the packet has.
      if (header.headerLength > length || header.numCSRCs > 15) std::abort();
      if (header.transmissionTimeOffset < -(1 << 23) || header.transmissionTimeOffset >= (1 << 23)) std::abort();
    }
  }
  return 0;
}
