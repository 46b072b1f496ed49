// Writes every RTP and RTCP packet of a channel into a file in the rtpdump
// format: a text line, a 16-byte file header, then one record per packet
// (record length, packet length, milliseconds since the start, the bytes).
// Thread-safe: the send and the receive path write at the same time.
#pragma once
#include <cstdint>

namespace vox {

class RtpDump {
 public:
  // A new dump, or null.
  static RtpDump* CreateRtpDump();
  static void DestroyRtpDump(RtpDump* object);
  virtual ~RtpDump() = default;

  // Opens (or re-opens) the file; -1 when it cannot be written.
  virtual int32_t Start(const char* fileNameUTF8) = 0;
  virtual int32_t Stop() = 0;
  virtual bool IsActive() const = 0;
  // 0 and nothing written while no file is open. -1 for no packet, an empty
  // one, one too long for a record, or a write that fails.
  virtual int32_t DumpPacket(const uint8_t* packet, uint16_t packetLength) = 0;
};

}  // namespace vox
