/*
 * Splits RED packets into media and FEC and passes them through the decoder to the sink.
 * AddReceivedFECPacket parses and queues into received_; ProcessReceived does the decoding and
 * delivery, so it has to follow. recovered_ lives on between calls, and its sequence numbers and
 * returned flags keep a packet from being delivered twice. SetFecPayloadType must come first,
 * since packets are refused while the type is -1.
 */
#include "engine/rtp/receiver_fec.h"

#include <cstring>

#include "engine/rtp/rtp_utility.h"
#include "engine/voice/trace.h"

namespace vox {

ReceiverFEC::ReceiverFEC(int32_t id, RecoveredPacketSink* owner) : id_(id), owner_(owner), fec_(id) {}

ReceiverFEC::~ReceiverFEC() {
  received_.clear();
  fec_.Reset(&recovered_);
}

int32_t ReceiverFEC::AddReceivedFECPacket(const RTPHeader* header, const uint8_t* packet, uint16_t payloadLength,
                                          bool* isFec) {
  if (fecPayloadType_ == -1 || !header || !packet || !isFec) return -1;
  const int headerLength = header->headerLength;
  // The copies below are no longer than header plus payload, so this check keeps them inside the
  // packet buffer.
  if (payloadLength < 1 || headerLength < kFecRtpHeaderSize || headerLength + payloadLength > kFecPacketBufferSize)
    return -1;
  const uint8_t* red = packet + headerLength;
  uint8_t payloadType = red[0] & 0x7F;
  int redHeaderLength = 1;
  int blockLength = 0;
  if (red[0] & 0x80) {
    // A redundant block header (4 bytes) and then the primary's (1 byte).
    if (payloadLength < 5) return -1;
    // The offset is 14 bits, eight from red[1] and six from red[2]; a block from another time than
    // the primary is refused.
    const int timestampOffset = (red[1] << 6) | (red[2] >> 2);
    if (timestampOffset != 0) {
      Trace::Write(kTraceWarning, kTraceRtpRtcp, id_, "Corrupt payload found in %s",
                   "vox::ReceiverFEC::AddReceivedFECPacket");
      return -1;
    }
    // The length is 10 bits: low bits 01 in red[2] and 0x2C in red[3] give 256 + 44 = 300.
    blockLength = ((red[2] & 0x03) << 8) | red[3];
    if (red[4] & 0x80) return -1;  // more than two blocks
    if (blockLength > payloadLength - 5) return -1;
    redHeaderLength = 5;
    if (blockLength == 0) payloadType = red[4] & 0x7F;  // the primary is the only data
  }
  *isFec = payloadType == static_cast<uint8_t>(fecPayloadType_);

  FecReceivedPacket first;
  first.seqNum = header->sequenceNumber;
  first.ssrc = header->ssrc;
  first.pkt = std::make_shared<FecPacket>();
  FecReceivedPacket second;
  bool haveSecond = false;
  if (blockLength > 0) {
    first.isFec = false;
    std::memcpy(first.pkt->data, packet, headerLength);
    // Restoring the payload type and keeping the marker, with the RED header left out, gives back
    // the media packet as it was before wrapping.
    first.pkt->data[1] = static_cast<uint8_t>((packet[1] & 0x80) + payloadType);
    std::memcpy(first.pkt->data + headerLength, red + redHeaderLength, blockLength);
    first.pkt->length = static_cast<uint16_t>(headerLength + blockLength);
    second.seqNum = header->sequenceNumber;
    second.ssrc = BufferToUWord32(packet + 8);
    second.isFec = true;
    second.pkt = std::make_shared<FecPacket>();
    // With payloadLength 100 and blockLength 60, 100 - 5 - 60 leaves 35 bytes, queued as FEC.
    const int rest = payloadLength - redHeaderLength - blockLength;
    std::memcpy(second.pkt->data, red + redHeaderLength + blockLength, rest);
    second.pkt->length = static_cast<uint16_t>(rest);
    haveSecond = rest > 0;
  } else if (*isFec) {
    first.isFec = true;
    const int length = payloadLength - redHeaderLength;
    // FEC data is stored without the RTP header; its sequence number and SSRC travel in the
    // record.
    std::memcpy(first.pkt->data, red + redHeaderLength, length);
    first.pkt->length = static_cast<uint16_t>(length);
  } else {
    first.isFec = false;
    std::memcpy(first.pkt->data, packet, headerLength);
    first.pkt->data[1] = static_cast<uint8_t>((packet[1] & 0x80) + payloadType);
    std::memcpy(first.pkt->data + headerLength, red + redHeaderLength, payloadLength - redHeaderLength);
    first.pkt->length = static_cast<uint16_t>(headerLength + payloadLength - redHeaderLength);
  }
  // Only an FEC payload can be empty here, because a media copy includes its RTP header.
  if (first.pkt->length == 0) return 0;
  received_.push_back(std::move(first));
  if (haveSecond) received_.push_back(std::move(second));
  return 0;
}

int32_t ReceiverFEC::ProcessReceived() {
  if (!received_.empty()) {
    const FecReceivedPacket& front = received_.front();
    if (!front.isFec) {
      // Delivered now; the decoder then keeps it as already returned.
      bool known = false;
      // A sequence number found in recovered_ has been received or rebuilt before, so a late
      // duplicate is not delivered again.
      for (const auto& p : recovered_) known = known || p->seqNum == front.seqNum;
      if (!known && DeliverPacket(*front.pkt) != 0) {
        // Emptying the queue keeps the next call from offering the same failing packet again.
        received_.clear();
        return -1;
      }
    }
    if (fec_.ProcessReceived(&received_, &recovered_) != 0) return -1;
  }
  for (auto& p : recovered_) {
    if (p->returned) continue;
    // Set before delivery, so a packet that the sink rejects is not retried on the next call.
    p->returned = true;
    if (DeliverPacket(*p->pkt) != 0) return -1;
  }
  return 0;
}

int32_t ReceiverFEC::DeliverPacket(const FecPacket& packet) {
  RTPHeader header;
  RTPHeaderParser parser(packet.data, packet.length);
  if (!parser.Parse(header)) return -1;
  // The padding count comes from the packet itself and may exceed what follows the header, which
  // makes the length negative.
  const int length = packet.length - header.headerLength - header.paddingLength;
  if (length < 0) return -1;
  if (!owner_) return -1;
  RTPHeader copy = header;
  return owner_->OnRecoveredPacket(&copy, packet.data + header.headerLength, static_cast<uint16_t>(length)) == 0 ? 0
                                                                                                             : -1;
}

}  // namespace vox
