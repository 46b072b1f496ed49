/*
 * Builds RED packets for media and FEC around one protection group at a time. AddPacketToGroup
 * copies media packets and, at the end of a frame, may run the encoder, whose output waits in
 * fecPackets_. The group's media stays until TakeFecPacket has handed out the last FEC packet,
 * because the newest media packet supplies the RTP header. The FEC packets therefore have to be
 * drained before a new group can start.
 */
#include "engine/rtp/producer_fec.h"

#include <cstring>

#include "engine/rtp/rtp_utility.h"

namespace vox {

namespace {
constexpr int kMaxExcessOverhead = 50;  // Q8
constexpr int kHighProtectionFactor = 80;
}  // namespace

FecProducer::FecProducer(ForwardErrorCorrection* fec) : fec_(fec) {}

FecProducer::~FecProducer() { FreeGroup(); }

void FecProducer::FreeGroup() {
  for (FecPacket* p : mediaPackets_) delete p;
  mediaPackets_.clear();
}

void FecProducer::SetFecParameters(const FecParameters* params, int numFirstPartition) {
  if (!params) return;
  numFirstPartition_ = numFirstPartition > kFecMaxMediaPackets ? kFecMaxMediaPackets : numFirstPartition;
  newParams_ = *params;
  // A high rate waits for at least four media packets before FEC may be generated early.
  minimumMediaPackets_ = params->fecRate > kHighProtectionFactor ? 4 : 1;
}

std::unique_ptr<RedWrappedPacket> FecProducer::WrapMediaInRed(const uint8_t* packet, uint16_t payloadLength,
                                                              uint16_t headerLength, uint8_t redPayloadType) {
  auto red = std::make_unique<RedWrappedPacket>();
  // One byte is added for the RED header: a 12-byte RTP header and 100 bytes of payload give
  // length 113 and headerLength 13.
  red->length = payloadLength + 1 + headerLength;
  red->headerLength = headerLength + 1;
  red->data.reset(new uint8_t[red->length]);
  std::memcpy(red->data.get(), packet, headerLength);
  red->data[1] = static_cast<uint8_t>((packet[1] & 0x80) + (redPayloadType & 0x7F));
  red->data[headerLength] = packet[1] & 0x7F;  // F bit 0: the only block
  std::memcpy(red->data.get() + headerLength + 1, packet + headerLength, payloadLength);
  return red;
}

bool FecProducer::ExcessOverheadBelowMax() const {
  const int count = static_cast<int>(mediaPackets_.size());
  const int numFec = ForwardErrorCorrection::FecPacketCount(count, params_.fecRate);
  // Compares the real overhead with the requested one: one FEC packet for four media packets is
  // 64, so at fecRate 20 the excess is 44 and passes. The caller has ruled out an empty group,
  // which would divide by zero.
  return numFec * 256 / count - params_.fecRate < kMaxExcessOverhead;
}

bool FecProducer::MinimumMediaCountReached() const {
  // numFrames_ is at least 1 here, as the caller has just counted a frame end. Six packets in
  // three frames average 2.0 and so need one packet more than the minimum.
  const float average = static_cast<float>(mediaPackets_.size()) / static_cast<float>(numFrames_);
  const int count = static_cast<int>(mediaPackets_.size());
  if (average < 2.0f) return count >= minimumMediaPackets_;
  return count >= minimumMediaPackets_ + 1;
}

int32_t FecProducer::AddPacketToGroup(const uint8_t* packet, uint16_t payloadLength, uint16_t headerLength) {
  // Adopted while the group is empty, so that one rate and one mask type cover the whole group.
  if (mediaPackets_.empty()) params_ = newParams_;
  incompleteFrame_ = true;
  const bool marker = (packet[1] & 0x80) != 0;
  const int length = payloadLength + headerLength;
  if (mediaPackets_.size() < static_cast<size_t>(kFecMaxMediaPackets) && length <= kFecPacketBufferSize) {
    auto* copy = new FecPacket;
    copy->length = static_cast<uint16_t>(length);
    std::memcpy(copy->data, packet, length);
    mediaPackets_.push_back(copy);
  }
  if (marker) {
    ++numFrames_;
    incompleteFrame_ = false;
  }
  if (incompleteFrame_ || mediaPackets_.empty()) return 0;
  // Reaching maxFecFrames forces generation; before that, both the overhead and the packet count
  // must be good enough.
  if (numFrames_ != params_.maxFecFrames && !(ExcessOverheadBelowMax() && MinimumMediaCountReached())) return 0;
  const int32_t result = fec_->GenerateFEC(mediaPackets_, static_cast<uint8_t>(params_.fecRate), numFirstPartition_,
                                           params_.useUepProtection, params_.fecMaskType, &fecPackets_);
  // With no FEC packet waiting, TakeFecPacket would never release the group, so it ends here.
  if (fecPackets_.empty()) {
    numFrames_ = 0;
    FreeGroup();
  }
  return result;
}

std::unique_ptr<RedWrappedPacket> FecProducer::TakeFecPacket(uint8_t redPayloadType, uint8_t fecPayloadType,
                                                             uint16_t seqNum, uint16_t headerLength) {
  if (fecPackets_.empty() || mediaPackets_.empty()) return nullptr;
  const FecPacket* fec = fecPackets_.front();
  const FecPacket* lastMedia = mediaPackets_.back();
  if (headerLength > lastMedia->length) return nullptr;
  auto red = std::make_unique<RedWrappedPacket>();
  red->length = headerLength + 1 + fec->length;
  red->headerLength = headerLength + 1;
  red->data.reset(new uint8_t[red->length]);
  // The copied header gives the FEC packet the timestamp and SSRC of the last media packet; the
  // type byte and sequence number are then replaced.
  std::memcpy(red->data.get(), lastMedia->data, headerLength);
  red->data[1] = static_cast<uint8_t>(redPayloadType & 0x7F);  // marker cleared
  AssignUWord16ToBuffer(red->data.get() + 2, seqNum);
  red->data[headerLength] = fecPayloadType & 0x7F;
  std::memcpy(red->data.get() + headerLength + 1, fec->data, fec->length);
  fecPackets_.pop_front();
  if (fecPackets_.empty()) {
    FreeGroup();
    numFrames_ = 0;
  }
  return red;
}

}  // namespace vox
