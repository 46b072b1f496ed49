// Arbitrary bytes as a received RTCP compound packet. The first byte picks
// whether reduced-size packets are allowed; the rest is the packet. Every
// element must stay inside the buffer and the walk must end.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/rtp/rtcp_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  const uint32_t length = static_cast<uint32_t>(size - 1);
  vox::RTCPParser parser(data + 1, length, (data[0] & 1) != 0);
  size_t steps = 0;
  for (int t = parser.First(); t != vox::kRtcpNotValidCode; t = parser.Next()) {
    // Every element moves the walk on by at least one byte or ends a packet.
    if (++steps > 2 * static_cast<size_t>(length) + 8) std::abort();
    if (parser.BytesLeft() > length) std::abort();
    const vox::RTCPPacket& e = parser.Element();
    switch (t) {
      case vox::kRtcpSdesChunkCode:
        if (strnlen(e.CName.CName, sizeof e.CName.CName) >= sizeof e.CName.CName) std::abort();
        break;
      case vox::kRtcpAppItemCode:
        if (e.APP.Size > sizeof e.APP.Data || e.APP.Size < 4) std::abort();
        break;
      case vox::kRtcpPsfbRpsiCode:
        if (e.RPSI.NumberOfValidBits > 8 * vox::kRtcpRpsiDataSize) std::abort();
        break;
      case vox::kRtcpReportBlockItemCode:
        if (e.ReportBlockItem.CumulativeNumOfPacketsLost > 0xFFFFFF) std::abort();
        break;
      default:
        break;
    }
  }
  return 0;
}
