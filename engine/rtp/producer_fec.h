// Send side of ULPFEC on the RTP path: wraps each media packet in RED
// (RFC 2198), collects the media packets of one or more frames into a
// protection group, decides when to generate FEC over it and hands out the
// FEC packets wrapped in RED.
#pragma once
#include <cstdint>
#include <list>
#include <memory>

#include "engine/rtp/forward_error_correction.h"
#include "engine/rtp/rtp_callbacks.h"

namespace vox {

struct RedWrappedPacket {
  std::unique_ptr<uint8_t[]> data;
  int32_t length = 0;        // RTP header + RED header + payload
  int32_t headerLength = 0;  // RTP header + the one-byte RED header
};

class FecProducer {
 public:
  explicit FecProducer(ForwardErrorCorrection* fec);
  ~FecProducer();
  FecProducer(const FecProducer&) = delete;
  FecProducer& operator=(const FecProducer&) = delete;

  // Takes effect at the start of the next group.
  void SetFecParameters(const FecParameters* params, int numFirstPartition);
  static std::unique_ptr<RedWrappedPacket> WrapMediaInRed(const uint8_t* packet, uint16_t payloadLength,
                                                          uint16_t headerLength, uint8_t redPayloadType);
  // Adds a media packet to the group; generates FEC when the group is done.
  // 0, or the encoder's failure.
  int32_t AddPacketToGroup(const uint8_t* packet, uint16_t payloadLength, uint16_t headerLength);
  bool HasFecPackets() const { return !fecPackets_.empty(); }
  // The next FEC packet in RED with the given sequence number; null when none waits.
  std::unique_ptr<RedWrappedPacket> TakeFecPacket(uint8_t redPayloadType, uint8_t fecPayloadType, uint16_t seqNum,
                                                  uint16_t headerLength);

  size_t MediaPacketCount() const { return mediaPackets_.size(); }
  int FrameCount() const { return numFrames_; }

 private:
  bool ExcessOverheadBelowMax() const;
  bool MinimumMediaCountReached() const;
  void FreeGroup();

  ForwardErrorCorrection* fec_;
  std::list<FecPacket*> mediaPackets_;
  std::list<FecPacket*> fecPackets_;
  int numFrames_ = 0;
  bool incompleteFrame_ = false;
  int numFirstPartition_ = 0;
  int minimumMediaPackets_ = 1;
  FecParameters params_{0, false, 0, kFecMaskRandom};
  FecParameters newParams_{0, false, 0, kFecMaskRandom};
};

}  // namespace vox
