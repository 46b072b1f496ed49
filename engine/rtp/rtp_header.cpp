/*
 * Keeps the registry of RTP header extensions and parses received RTP headers against it. Parse
 * checks the fixed header, the CSRC list and the extension block in that order, each bound being
 * tested before the bytes are read, and then walks the one-byte elements, asking the map which
 * type an id stands for. The map is ordered by id, and its length, offset and First/Next queries
 * all rely on that order.
 */
#include "engine/rtp/rtp_header.h"

#include <cstring>

#include "engine/rtp/rtp_utility.h"
#include "engine/voice/trace.h"

namespace vox {

int32_t RTPExtensionMap::Register(RTPExtensionType type, uint8_t id) {
  // In the one-byte format id 0 marks padding and id 15 is reserved, so neither can name an
  // extension.
  if (id < 1 || id > 14) return -1;
  if (map_.count(id)) return -1;
  uint8_t existing = 0;
  if (GetId(type, &existing) == 0) return -1;  // one id per type: the walks look entries up by type
  // The length includes the element's own header byte. Audio level is entered with 0 and so adds
  // nothing to totals or offsets.
  const uint8_t length = type == kRtpExtensionTransmissionTimeOffset ? kRtpTransmissionTimeOffsetLength : 0;
  map_[id] = Entry{type, length};
  return 0;
}

int32_t RTPExtensionMap::Deregister(RTPExtensionType type) {
  uint8_t id = 0;
  // Removing a type that is not mapped counts as success.
  if (GetId(type, &id) != 0) return 0;
  map_.erase(id);
  return 0;
}

int32_t RTPExtensionMap::GetType(uint8_t id, RTPExtensionType* type) const {
  auto it = map_.find(id);
  if (it == map_.end()) return -1;
  *type = it->second.type;
  return 0;
}

int32_t RTPExtensionMap::GetId(RTPExtensionType type, uint8_t* id) const {
  for (const auto& [key, entry] : map_) {
    if (entry.type == type) {
      *id = key;
      return 0;
    }
  }
  return -1;
}

uint16_t RTPExtensionMap::GetTotalLengthInBytes() const {
  uint16_t sum = 0;
  for (const auto& [key, entry] : map_) sum = static_cast<uint16_t>(sum + entry.length);
  return sum == 0 ? 0 : static_cast<uint16_t>(sum + 4);
}

int32_t RTPExtensionMap::GetLengthUntilBlockStartInBytes(RTPExtensionType type) const {
  // Starts behind the 4-byte block header; elements with lower ids then push the offset further.
  int32_t offset = 4;
  for (const auto& [key, entry] : map_) {
    if (entry.type == type) return offset;
    offset += entry.length;
  }
  return -1;
}

RTPExtensionType RTPExtensionMap::First() const {
  return map_.empty() ? kRtpExtensionNone : map_.begin()->second.type;
}

RTPExtensionType RTPExtensionMap::Next(RTPExtensionType type) const {
  uint8_t id = 0;
  if (GetId(type, &id) != 0) return kRtpExtensionNone;
  // Finds the next higher id even when the ids have gaps.
  auto it = map_.upper_bound(id);
  return it == map_.end() ? kRtpExtensionNone : it->second.type;
}

void RTPExtensionMap::GetCopy(RTPExtensionMap* other) const {
  // Register refuses ids and types that `other` already holds, so its existing entries win and the
  // refusal is not reported.
  for (const auto& [key, entry] : map_) other->Register(entry.type, key);
}

// Null data leaves both pointers null, which makes RTCP and Parse return false.
RTPHeaderParser::RTPHeaderParser(const uint8_t* data, uint32_t length)
    : begin_(data), end_(data ? data + length : nullptr) {}

bool RTPHeaderParser::RTCP() const {
  if (!begin_ || end_ - begin_ < 2) return false;
  const uint8_t pt = begin_[1];
  return pt == 192 || pt == 195 || (pt >= 200 && pt <= 207);
}

bool RTPHeaderParser::Parse(RTPHeader& header, const RTPExtensionMap* map) const {
  // Works only while RTPHeader stays plain data; a member with a constructor would be overwritten.
  std::memset(&header, 0, sizeof header);
  if (!begin_) return false;
  const ptrdiff_t length = end_ - begin_;
  if (length < 12) return false;
  const uint8_t* p = begin_;
  if ((p[0] >> 6) != 2) return false;
  const bool padding = (p[0] & 0x20) != 0;
  const bool extension = (p[0] & 0x10) != 0;
  const uint8_t cc = p[0] & 0x0F;
  // The count has four bits, so at most 15 entries follow, exactly what arrOfCSRCs holds. Two
  // CSRCs end the list at byte 20.
  const ptrdiff_t csrcEnd = 12 + 4 * cc;
  if (csrcEnd > length) return false;

  header.markerBit = p[1] >> 7;
  header.payloadType = p[1] & 0x7F;
  header.sequenceNumber = BufferToUWord16(p + 2);
  header.timestamp = BufferToUWord32(p + 4);
  header.ssrc = BufferToUWord32(p + 8);
  header.numCSRCs = cc;
  for (int i = 0; i < cc; ++i) header.arrOfCSRCs[i] = BufferToUWord32(p + 12 + 4 * i);
  // With the padding bit set, the last byte of the packet gives the number of padding bytes,
  // itself included.
  header.paddingLength = padding ? end_[-1] : 0;
  header.type.audio.numEnergy = cc;
  header.headerLength = static_cast<uint16_t>(csrcEnd);
  header.transmissionTimeOffset = 0;
  if (!extension) return true;

  const uint8_t* block = p + csrcEnd;
  if (end_ - block < 4) return false;
  header.headerLength = static_cast<uint16_t>(header.headerLength + 4);
  const uint16_t profile = BufferToUWord16(block);
  // The wire value counts 32-bit words and leaves out the block's own 4-byte header.
  const uint16_t extLength = static_cast<uint16_t>(4 * BufferToUWord16(block + 2));
  if (end_ - block < extLength + 4) return false;
  if (profile == kRtpOneByteHeaderExtensionId && map)
    ParseOneByteExtensionHeader(header, map, block + 4, block + 4 + extLength);
  // Added whatever the element walk made of the block, so the payload start does not depend on
  // which extensions are known.
  header.headerLength = static_cast<uint16_t>(header.headerLength + extLength);
  return true;
}

// Stopping early is not an error: Parse still accepts the packet, and values set by earlier
// elements stay.
void RTPHeaderParser::ParseOneByteExtensionHeader(RTPHeader& header, const RTPExtensionMap* map,
                                                  const uint8_t* p, const uint8_t* end) const {
  if (!map) return;
  while (p < end) {
    const uint8_t id = *p >> 4;
    const uint8_t len = *p & 0x0F;
    if (id == 15) {
      Trace::Write(kTraceWarning, kTraceRtpRtcp, -1, "Ext id: 15 encountered, parsing terminated.");
      return;
    }
    RTPExtensionType type = kRtpExtensionNone;
    if (map->GetType(id, &type) != 0) {
      Trace::Write(kTraceStream, kTraceRtpRtcp, -1, "Failed to find extension id: %d", id);
      return;
    }
    // The length field holds the data size minus one, so an element spans len + 2 bytes: a time
    // offset has len 2, 3 data bytes and 4 in all.
    if (end - p < 2 + len) return;  // the element runs past the block
    switch (type) {
      case kRtpExtensionTransmissionTimeOffset: {
        if (len != 2) {
          Trace::Write(kTraceWarning, kTraceRtpRtcp, -1, "Incorrect transmission time offset len: %d", len);
          return;
        }
        int32_t v = (p[1] << 16) | (p[2] << 8) | p[3];
        // Extends the sign of the 24-bit value: bytes FF FF FE become -2.
        if (v & 0x800000) v |= static_cast<int32_t>(0xFF000000u);
        header.transmissionTimeOffset = v;
        break;
      }
      case kRtpExtensionAudioLevel:
        break;  // the level is not stored
      default:
        Trace::Write(kTraceStream, kTraceRtpRtcp, -1, "Extension type not implemented.");
        return;
    }
    p += 2 + len;
    while (p < end && *p == 0) ++p;  // padding between elements
  }
}

}  // namespace vox
