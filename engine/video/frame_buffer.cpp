/*
 * Assembles one encoded frame from packets that may arrive out of order, repeated or not at all.
 * FrameBuffer::InsertPacket checks state, timestamp and size, grows the buffer where needed and
 * passes the packet to FramePacketList, which keeps packets in sequence order and their payloads
 * back to back in that buffer. The list points into memory the frame owns, so a new buffer
 * requires UpdateDataPointers. The list also marks NACK lists and cuts out undecodable units.
 * SetState(kStateDecoding) publishes the list's findings in the image fields, and
 * SetState(kStateFree) clears both.
 */
#include "engine/video/frame_buffer.h"

#include <cstring>
#include <new>

namespace vox {

uint32_t LatestTimestamp(uint32_t t1, uint32_t t2) {
  // A wrap is assumed only when one value lies in the lowest 0xFFFF and the other in the highest.
  // Then the smaller one is the later: 0x10 beats 0xFFFFFFF0.
  const bool wrap = (t2 < 0x0000FFFFu && t1 > 0xFFFF0000u) || (t2 > 0xFFFF0000u && t1 < 0x0000FFFFu);
  if (!wrap) return t1 > t2 ? t1 : t2;
  return t1 < t2 ? t1 : t2;
}

// A negative number means none, so the other one wins. Near the wrap the smaller is newer: 3 beats
// 65530, but 300 does not.
int32_t LatestSequenceNumber(int32_t s1, int32_t s2) {
  if (s1 < 0) return s2;
  if (s2 < 0) return s1;
  const bool wrap = (s1 < 255 && s2 > 65280) || (s1 > 65280 && s2 < 255);
  if (!wrap) return s1 > s2 ? s1 : s2;
  return s1 < s2 ? s1 : s2;
}

namespace {

bool IsNewerSeq(uint16_t a, uint16_t b) { return a != b && LatestSequenceNumber(a, b) == a; }

bool Consecutive(const VideoPacket& earlier, const VideoPacket& later) {
  // The cast lets 65535 be followed by 0.
  return &earlier == &later || static_cast<uint16_t>(earlier.seqNum + 1) == later.seqNum;
}

// Packets missing between `earlier` and `later`; -1 for equal numbers.
int32_t MissingBetween(const VideoPacket& earlier, const VideoPacket& later) {
  // Across the wrap the 16-bit cast gives the true gap: from 65534 to 1 the result is 2, for 65535
  // and 0.
  if (later.seqNum < earlier.seqNum) return static_cast<uint16_t>(later.seqNum - earlier.seqNum - 1);
  return static_cast<int32_t>(later.seqNum) - static_cast<int32_t>(earlier.seqNum) - 1;
}

bool StartsOrHoldsNalu(const VideoPacket& p) {
  return p.completeNalu == VideoPacket::kNaluStart || p.completeNalu == VideoPacket::kNaluComplete;
}

int32_t FindEntry(const int32_t* list, int32_t length, int32_t value) {
  for (int32_t i = 0; i < length; ++i)
    if (list[i] == value) return i;
  return -1;
}

VideoFrameType EncoderFrameType(FrameType type) { return ConvertFrameType(type); }

}  // namespace

// ---- packet list ----

uint32_t FramePacketList::BytesBefore(size_t index) const {
  // Payloads lie back to back in list order, so the sum of the preceding sizes is a packet's
  // offset in the buffer.
  uint32_t bytes = 0;
  for (size_t i = 0; i < index; ++i) bytes += packets_[i].sizeBytes;
  return bytes;
}

// Returns the number of payload bytes added, -1 when the packet or byte limit is reached, or -2
// for a duplicate. The caller adds the result to the frame's length.
int32_t FramePacketList::InsertPacket(const VideoPacket& packet, uint8_t* buffer, uint32_t bufferSize) {
  if (packet.isFirstPacket)
    frameType_ = packet.frameType;
  else if (frameType_ == kFrameEmpty && packet.frameType != kFrameEmpty)
    frameType_ = packet.frameType;

  // Packets without media are not stored; only the lowest and highest of their sequence numbers
  // are kept, for the NACK lists.
  if (packet.frameType == kFrameEmpty) {
    emptySeqNumHigh_ = LatestSequenceNumber(packet.seqNum, emptySeqNumHigh_);
    if (emptySeqNumLow_ == -1 || IsNewerSeq(static_cast<uint16_t>(emptySeqNumLow_), packet.seqNum))
      emptySeqNumLow_ = packet.seqNum;
    return 0;
  }
  if (packets_.size() >= kMaxPackets) return -1;

  // After the newest stored packet that is not newer than this one.
  size_t pos = packets_.size();
  while (pos > 0) {
    const VideoPacket& stored = packets_[pos - 1];
    if (!IsNewerSeq(stored.seqNum, packet.seqNum)) {
      // An entry without bytes, such as one emptied by DeletePackets, does not count as a
      // duplicate; the new packet goes in behind it.
      if (stored.seqNum == packet.seqNum && stored.sizeBytes > 0) return -2;
      break;
    }
    --pos;
  }
  const uint32_t offset = BytesBefore(pos);
  uint32_t after = 0;
  for (size_t i = pos; i < packets_.size(); ++i) after += packets_[i].sizeBytes;
  const uint32_t size = packet.sizeBytes;
  if (static_cast<uint64_t>(offset) + after + size > bufferSize) return -1;
  if (size > 0) {
    // Opens a gap for the payload. With 10 bytes before the position and 20 after it, a 5-byte
    // packet moves those 20 from offset 10 to 15. The ranges can overlap, hence memmove.
    if (after > 0) std::memmove(buffer + offset + size, buffer + offset, after);
    std::memcpy(buffer + offset, packet.dataPtr, size);
    // The pointers must follow their moved bytes; this runs before the insertion, while pos still
    // names the first moved packet.
    for (size_t i = pos; i < packets_.size(); ++i)
      if (packets_[i].dataPtr != nullptr) packets_[i].dataPtr += size;
  }
  VideoPacket stored = packet;
  stored.dataPtr = size > 0 ? buffer + offset : nullptr;
  packets_.insert(packets_.begin() + static_cast<std::ptrdiff_t>(pos), stored);

  // Complete means the first-packet flag at the front, the marker at the back and no gap in
  // between.
  if (packets_.front().isFirstPacket && packets_.back().markerBit) {
    bool all = true;
    for (size_t i = 1; i < packets_.size() && all; ++i) all = Consecutive(packets_[i - 1], packets_[i]);
    complete_ = all;
  }
  return static_cast<int32_t>(size);
}

// Finds the last stored packet of the unit that index belongs to: an end packet, the packet before
// the next unit, or the end of the list.
size_t FramePacketList::NalUnitEnd(size_t index) const {
  const VideoPacket& p = packets_[index];
  if (p.completeNalu == VideoPacket::kNaluEnd || p.completeNalu == VideoPacket::kNaluComplete) return index;
  for (size_t j = index + 1; j < packets_.size(); ++j) {
    const VideoPacket& q = packets_[j];
    if ((q.completeNalu == VideoPacket::kNaluComplete && q.sizeBytes > 0) || q.completeNalu == VideoPacket::kNaluStart)
      return j - 1;
    if (q.completeNalu == VideoPacket::kNaluEnd) return j;
  }
  return packets_.size() - 1;
}

uint32_t FramePacketList::DeletePackets(uint8_t* buffer, size_t first, size_t last) {
  const uint32_t offset = BytesBefore(first);
  uint32_t removed = 0;
  for (size_t i = first; i <= last; ++i) {
    removed += packets_[i].sizeBytes;
    // The entry stays in the list with size 0, so its sequence number still serves the gap checks.
    packets_[i].sizeBytes = 0;
    packets_[i].dataPtr = nullptr;
    ++notDecodablePackets_;
  }
  uint32_t after = 0;
  for (size_t i = last + 1; i < packets_.size(); ++i) after += packets_[i].sizeBytes;
  if (removed > 0 && after > 0) std::memmove(buffer + offset, buffer + offset + removed, after);
  for (size_t i = last + 1; i < packets_.size(); ++i)
    if (packets_[i].dataPtr != nullptr) packets_[i].dataPtr -= removed;
  return removed;
}

// Removes units whose beginning is lost or that continue after a gap, and returns the bytes
// removed. With 10 (start), 12 (incomplete), 13 (end) and 14 (start), the gap before 12 removes 12
// and 13, while 10 and 14 stay.
int32_t FramePacketList::MakeDecodable(uint8_t* buffer) {
  if (packets_.empty()) return 0;
  uint32_t removed = 0;
  size_t i = 0;
  const int32_t firstNalu = packets_[0].completeNalu;
  if (firstNalu == VideoPacket::kNaluIncomplete || firstNalu == VideoPacket::kNaluEnd) {
    const size_t end = NalUnitEnd(0);
    removed += DeletePackets(buffer, 0, end);
    i = end + 1;
  } else {
    i = 1;
  }
  for (; i < packets_.size(); ++i) {
    if (StartsOrHoldsNalu(packets_[i]) || Consecutive(packets_[i - 1], packets_[i])) continue;
    const size_t end = NalUnitEnd(i);
    removed += DeletePackets(buffer, i, end);
    // The loop's increment moves on to the packet after the deleted unit, which is then compared
    // with the last deleted entry's number.
    i = end;
  }
  return static_cast<int32_t>(removed);
}

// Overwrites the numbers of received packets with -1, so those left are missing. The list must
// hold consecutive numbers, as positions are counted from the front packet's entry: 10, 11, 12, 13
// with 10, 12 and 13 stored becomes -1, 11, -1, -1.
int32_t FramePacketList::BuildHardNackList(int32_t* list, int32_t length) const {
  if (list == nullptr || length < 1) return -1;
  if (packets_.empty()) return 0;
  const int32_t pos = FindEntry(list, length, packets_.front().seqNum);
  if (pos < 0) return 0;
  list[pos] = -1;
  int32_t index = pos + 1;
  for (size_t k = 1; k < packets_.size(); ++k) {
    if (!Consecutive(packets_[k - 1], packets_[k])) index += MissingBetween(packets_[k - 1], packets_[k]);
    if (index < 0 || index >= length) break;
    list[index] = -1;
    ++index;
  }
  return 0;
}

int32_t FramePacketList::BuildSoftNackList(int32_t* list, int32_t length, uint32_t /*rttMs*/) const {
  if (list == nullptr || length < 1) return -1;
  if (packets_.empty() && emptySeqNumLow_ == -1) return 0;
  const int32_t low = packets_.empty() ? emptySeqNumLow_ : packets_.front().seqNum;
  const int32_t pos = FindEntry(list, length, low);
  // If the first number is not in the list, index stays at the end and the marking loops below do
  // nothing.
  int32_t index = length;
  if (pos >= 0) {
    list[pos] = -1;
    index = pos;
  }
  // The last number that can carry media: the marker packet, else the one before the first empty
  // packet, else one past the newest stored packet.
  int32_t lastMedia;
  if (!packets_.empty() && packets_.back().markerBit)
    lastMedia = packets_.back().seqNum;
  else if (emptySeqNumLow_ != -1)
    lastMedia = static_cast<uint16_t>(emptySeqNumLow_ - 1);
  else
    lastMedia = packets_.empty() ? -1 : static_cast<uint16_t>(packets_.back().seqNum + 1);
  // A temporal index above 0 scores 0, which makes the loop below mark gaps with -1 too, so they
  // are not requested.
  const double score = TemporalId() > 0 ? 0.0 : 1.0;

  if (!packets_.empty() && pos >= 0) {
    ++index;
    for (size_t k = 1; k < packets_.size() && index < length; ++k) {
      const VideoPacket& p = packets_[k];
      if (lastMedia >= 0 && IsNewerSeq(p.seqNum, static_cast<uint16_t>(lastMedia))) break;
      if (!Consecutive(packets_[k - 1], p)) {
        const int32_t missing = MissingBetween(packets_[k - 1], p);
        // Equal neighbouring numbers give -1, which steps back to the entry they share.
        if (missing < 0) {
          index += missing;
        } else {
          for (int32_t m = 0; m < missing && index < length; ++m, ++index)
            if (score <= 0.25) list[index] = -1;
        }
      }
      if (index < 0 || index >= length) break;
      list[index] = -1;
      ++index;
    }
  }
  if (emptySeqNumLow_ != -1) {
    // Packets without media are never requested.
    if (index < 0) index = 0;
    const uint16_t emptyLow = static_cast<uint16_t>(emptySeqNumLow_);
    const uint16_t emptyHigh = static_cast<uint16_t>(emptySeqNumHigh_);
    while (index < length && (list[index] < 0 || IsNewerSeq(emptyLow, static_cast<uint16_t>(list[index])))) ++index;
    // Entries from the lowest to the highest empty number become -2, distinct from the -1 used
    // above. With empties 13 to 14, the entries 12, 13, 14 become 12, -2, -2.
    while (index < length && list[index] >= 0 && !IsNewerSeq(static_cast<uint16_t>(list[index]), emptyHigh)) {
      list[index] = -2;
      ++index;
    }
  }
  return 0;
}

void FramePacketList::UpdateDataPointers(const uint8_t* oldBuffer, const uint8_t* newBuffer) {
  // Each packet keeps its offset; only the base address changes.
  for (VideoPacket& p : packets_)
    if (p.dataPtr != nullptr) p.dataPtr = newBuffer + (p.dataPtr - oldBuffer);
}

void FramePacketList::Reset() {
  complete_ = false;
  frameType_ = kVideoFrameDelta;
  previousFrameLoss_ = false;
  packets_.clear();
  notDecodablePackets_ = 0;
  emptySeqNumLow_ = -1;
  emptySeqNumHigh_ = -1;
}

int32_t FramePacketList::LowSequenceNumber() const {
  return packets_.empty() ? emptySeqNumLow_ : packets_.front().seqNum;
}

int32_t FramePacketList::HighSequenceNumber() const {
  if (packets_.empty()) return emptySeqNumHigh_;
  // Empty packets may follow the last media packet, so the later of the two numbers counts.
  return LatestSequenceNumber(packets_.back().seqNum, emptySeqNumHigh_);
}

// Only the front packet is consulted, so the getters below describe the frame by its earliest
// stored packet. The pointer goes into packets_ and must not outlive a change to the list.
const RTPVideoHeaderVP8* FramePacketList::FirstVp8() const {
  if (packets_.empty() || packets_.front().codec != kVideoCodecVP8) return nullptr;
  return &packets_.front().codecSpecificHeader.vp8;
}

int32_t FramePacketList::PictureId() const {
  const RTPVideoHeaderVP8* vp8 = FirstVp8();
  return vp8 != nullptr ? vp8->pictureId : -1;
}

int32_t FramePacketList::TemporalId() const {
  const RTPVideoHeaderVP8* vp8 = FirstVp8();
  return vp8 != nullptr ? vp8->temporalIdx : -1;
}

int32_t FramePacketList::Tl0PicId() const {
  const RTPVideoHeaderVP8* vp8 = FirstVp8();
  return vp8 != nullptr ? vp8->tl0PicIdx : -1;
}

bool FramePacketList::LayerSync() const {
  const RTPVideoHeaderVP8* vp8 = FirstVp8();
  return vp8 != nullptr && vp8->layerSync;
}

// ---- frame buffer ----

FrameBuffer::FrameBuffer() { EncodedFrame::Reset(); }

FrameBuffer::FrameBuffer(const FrameBuffer& other)
    : EncodedFrame(other),
      state_(other.state_),
      counted_(other.counted_),
      packets_(other.packets_),
      nackCount_(other.nackCount_),
      latestPacketTimeMs_(other.latestPacketTimeMs_) {
  // The base copy holds only the used bytes; keep the whole allocation so
  // the copy grows like the original.
  delete[] buffer;
  buffer = nullptr;
  size = 0;
  length = other.length;
  if (other.buffer != nullptr && other.size > 0) {
    buffer = new uint8_t[other.size];
    std::memcpy(buffer, other.buffer, other.length);
    size = other.size;
    // The copied list still points into the other frame's buffer until this call.
    packets_.UpdateDataPointers(other.buffer, buffer);
  }
}

FrameBuffer::~FrameBuffer() = default;

void FrameBuffer::Reset() {
  EncodedFrame::Reset();
  packets_.Reset();
  nackCount_ = 0;
  counted_ = false;
  state_ = kStateFree;
  latestPacketTimeMs_ = -1;
}

// newSize must be at least length. On failure the old buffer stays in place.
bool FrameBuffer::Grow(uint32_t newSize) {
  auto* grown = new (std::nothrow) uint8_t[newSize];
  if (grown == nullptr) return false;
  if (buffer != nullptr && length > 0) std::memcpy(grown, buffer, length);
  // Must come before the delete, since the offsets are computed from the old buffer's address.
  packets_.UpdateDataPointers(buffer, grown);
  delete[] buffer;
  buffer = grown;
  size = newSize;
  return true;
}

FrameBufferResult FrameBuffer::InsertPacket(const VideoPacket& packet, int64_t nowMs, bool /*enableHybridNack*/,
                                            uint32_t /*rttMs*/) {
  if (state_ == kStateDecoding) return kNoError;
  if (state_ == kStateFree) return kStateError;
  // Timestamp 0 counts as not yet set.
  if (timestamp != 0 && timestamp != packet.timestamp) return kTimeStampError;
  if (static_cast<uint64_t>(size) + packet.sizeBytes > kMaxFrameBytes) return kSizeError;
  if (packet.dataPtr == nullptr && packet.sizeBytes > 0) return kSizeError;
  if (packet.dataPtr != nullptr) payloadType = packet.payloadType;
  if (state_ == kStateEmpty) {
    timestamp = packet.timestamp;
    codec = packet.codec;
    // An empty packet leaves the state at kStateEmpty, so the next packet sets timestamp and codec
    // again.
    if (packet.frameType != kFrameEmpty) state_ = kStateIncomplete;
  }
  const uint64_t needed = static_cast<uint64_t>(length) + packet.sizeBytes;
  if (needed >= size) {
    // Adds the needed bytes, rounded up to whole steps, to the present size. If the step were
    // 1000, a size of 1000 and a need of 1100 would give 3000.
    const uint64_t newSize = size + (needed + kGrowthStep - 1) / kGrowthStep * kGrowthStep;
    if (newSize > kMaxFrameBytes || !Grow(static_cast<uint32_t>(newSize))) return kSizeError;
  }
  CopyCodecSpecific(packet.codecSpecificHeader);
  const int32_t added = packets_.InsertPacket(packet, buffer, size);
  if (added == -1) return kSizeError;
  if (added == -2) return kDuplicatePacket;
  length += static_cast<uint32_t>(added);
  latestPacketTimeMs_ = nowMs;
  if (packets_.IsComplete()) return kCompleteSession;
  if (state_ == kStateComplete) state_ = kStateIncomplete;
  return kIncomplete;
}

void FrameBuffer::SetState(FrameBufferState state) {
  if (state == state_) return;
  if (state == kStateFree) Reset();
  // From here on InsertPacket ignores packets, so these values keep matching the payload.
  if (state == kStateDecoding) {
    frameType = EncoderFrameType(packets_.GetFrameType());
    completeFrame = packets_.IsComplete();
    missingFrame = packets_.PreviousFrameLoss();
  }
  state_ = state;
}

void FrameBuffer::MakeDecodable() {
  if (buffer == nullptr) return;
  const int32_t removed = packets_.MakeDecodable(buffer);
  // Keeps length equal to the sum of the packet sizes.
  length -= static_cast<uint32_t>(removed);
}

int32_t FrameBuffer::ExtractFromStorage(const EncodedVideoData& stored) {
  // Stored frames come from files: a payload larger than any frame may be
  // is refused before anything is copied.
  if (stored.payloadSize > kMaxFrameBytes) return -1;
  frameType = EncoderFrameType(stored.frameType);
  timestamp = stored.timeStamp;
  payloadType = stored.payloadType;
  encodedWidth = stored.encodedWidth;
  encodedHeight = stored.encodedHeight;
  missingFrame = stored.missingFrame;
  completeFrame = stored.completeFrame;
  renderTimeMs = stored.renderTimeMs;
  codec = stored.codec;
  // A failure here returns with the descriptive fields above already replaced.
  if (stored.payloadSize > size && !Grow(stored.payloadSize)) return -3;
  if (stored.payloadSize > 0 && stored.payloadData != nullptr)
    std::memcpy(buffer, stored.payloadData, stored.payloadSize);
  // Set only after Grow, which copies length bytes out of the old buffer.
  length = stored.payloadData != nullptr ? stored.payloadSize : 0;
  return 0;
}

}  // namespace vox
