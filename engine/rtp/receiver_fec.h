// Receive side of ULPFEC on the RTP path: strips the RED header (RFC 2198)
// of each received RED packet, feeds its media and FEC payloads to the
// decoder and delivers media packets, received or rebuilt, to the video
// receiver, each once.
#pragma once
#include <cstdint>

#include "engine/rtp/forward_error_correction.h"
#include "engine/rtp/rtp_header.h"

namespace vox {

// What the FEC receiver hands released media packets to.
class RecoveredPacketSink {
 public:
  virtual int32_t OnRecoveredPacket(RTPHeader* header, const uint8_t* payload, uint16_t length) = 0;

 protected:
  virtual ~RecoveredPacketSink() = default;
};

class ReceiverFEC {
 public:
  ReceiverFEC(int32_t id, RecoveredPacketSink* owner);
  virtual ~ReceiverFEC();
  ReceiverFEC(const ReceiverFEC&) = delete;
  ReceiverFEC& operator=(const ReceiverFEC&) = delete;

  void SetFecPayloadType(int8_t payloadType) { fecPayloadType_ = payloadType; }
  // `packet` is the whole RED packet; `payloadLength` counts the bytes after
  // the RTP header (padding excluded). 0 or -1.
  int32_t AddReceivedFECPacket(const RTPHeader* header, const uint8_t* packet, uint16_t payloadLength,
                               bool* isFec);
  int32_t ProcessReceived();

 private:
  int32_t DeliverPacket(const FecPacket& packet);

  const int32_t id_;
  RecoveredPacketSink* owner_;
  ForwardErrorCorrection fec_;
  FecReceivedList received_;
  FecRecoveredList recovered_;
  int8_t fecPayloadType_ = -1;
};

}  // namespace vox
