/*
 * Walks RTCP bytes as a state machine that yields one element per Next call. At top level
 * NextPacket reads a common header, fills packet_ and chooses the state whose reader takes the
 * items that follow; a reader that returns false sends the walk on to the next packet. cursor_
 * stays within packetEnd_, and packetEnd_ within end_. packet_ is a union, so an element has to be
 * read before the next call overwrites it. First starts the walk and can also repeat it.
 */
#include "engine/rtp/rtcp_parser.h"

#include <cstring>

#include "engine/rtp/rtp_utility.h"

namespace vox {

namespace {

constexpr uint8_t kPtIj = 195;
constexpr uint8_t kPtSr = 200;
constexpr uint8_t kPtRr = 201;
constexpr uint8_t kPtSdes = 202;
constexpr uint8_t kPtBye = 203;
constexpr uint8_t kPtApp = 204;
constexpr uint8_t kPtRtpfb = 205;
constexpr uint8_t kPtPsfb = 206;
constexpr uint8_t kPtXr = 207;

// Size in bytes of the packet whose common header starts at p, as 16 bits.
uint16_t PacketSize(const uint8_t* p) { return static_cast<uint16_t>((BufferToUWord16(p + 2) + 1) * 4); }

}  // namespace

RTCPParser::RTCPParser(const uint8_t* data, uint32_t length, bool reducedSizeAllowed)
    : begin_(data), end_(data + length), cursor_(data), packetEnd_(data), reducedSize_(reducedSizeAllowed) {
  if (!data || length < 4) return;
  if ((data[0] >> 6) != 2 || PacketSize(data) == 0) return;
  // A full compound packet has to open with a sender or receiver report; reduced-size RTCP may
  // open with another type.
  if (!reducedSize_ && data[1] != kPtSr && data[1] != kPtRr) return;
  valid_ = true;
}

RTCPElementType RTCPParser::First() {
  if (!valid_) return kRtcpNotValidCode;
  cursor_ = begin_;
  // packetEnd_ is rewound together with cursor_, because NextPacket starts at the later of the two
  // and would otherwise skip ahead.
  packetEnd_ = begin_;
  stopped_ = false;
  state_ = State::kTopLevel;
  itemCount_ = 0;
  return Next();
}

// Passes over whatever is still unread in the packet, such as the reason text of a BYE or data
// after the last report block.
void RTCPParser::EndCurrentPacket() {
  cursor_ = packetEnd_;
  state_ = State::kTopLevel;
}

// Ends the walk for good: Next keeps returning kRtcpNotValidCode until First clears stopped_.
void RTCPParser::Stop() {
  stopped_ = true;
  cursor_ = end_;
  packetEnd_ = end_;
  state_ = State::kTopLevel;
}

RTCPElementType RTCPParser::Next() {
  // Cleared first, so that ElementType also shows the end of the walk.
  type_ = kRtcpNotValidCode;
  if (!valid_) return type_;
  // An item reader that finds nothing more ends its packet; the walk then
  // goes on with the next packet's element.
  for (;;) {
    if (stopped_) return kRtcpNotValidCode;
    bool found = false;
    switch (state_) {
      case State::kTopLevel:
        if (!NextPacket()) return kRtcpNotValidCode;
        return type_;
      case State::kReportBlock: found = ReadReportBlock(); break;
      case State::kSdesChunk: found = ReadSdesChunk(); break;
      case State::kByeItem: found = ReadByeItem(); break;
      case State::kIjItem: found = ReadIjItem(); break;
      case State::kNackItem: found = ReadNackItem(); break;
      case State::kTmmbrItem: found = ReadTmmbItem(kRtcpRtpfbTmmbrItemCode); break;
      case State::kTmmbnItem: found = ReadTmmbItem(kRtcpRtpfbTmmbnItemCode); break;
      case State::kSliItem: found = ReadSliItem(); break;
      case State::kRpsiItem: found = ReadRpsiItem(); break;
      case State::kFirItem: found = ReadFirItem(); break;
      case State::kAppLayerFeedback: found = ReadAppLayerFeedback(); break;
      case State::kRembItem: found = ReadRembItem(); break;
      case State::kAppItem: found = ReadAppItem(); break;
    }
    if (found) return type_;
    EndCurrentPacket();
  }
}

// Walks packets until one yields an element; false at the end of the walk.
bool RTCPParser::NextPacket() {
  for (;;) {
    cursor_ = packetEnd_ > cursor_ ? packetEnd_ : cursor_;
    const uint32_t left = static_cast<uint32_t>(end_ - cursor_);
    // Without a readable version 2 header the next packet boundary is unknown, so the walk ends
    // here instead of skipping one packet.
    if (left < 4 || (cursor_[0] >> 6) != 2) {
      Stop();
      return false;
    }
    // The length field counts 32-bit words less one, header included: 6 stands for 7 words, or 28
    // bytes.
    const uint16_t size = PacketSize(cursor_);
    if (size == 0 || size > left) {
      Stop();
      return false;
    }
    const uint8_t* p = cursor_;
    packetEnd_ = p + size;
    // These five bits are a count in SR, RR, SDES, BYE and IJ packets, the format in feedback
    // packets and the subtype in APP packets.
    itemCount_ = p[0] & 0x1F;
    const uint8_t packetType = p[1];
    switch (packetType) {
      case kPtSr:
        // The fixed part is 8 bytes of header and SSRC plus 20 bytes of sender information. A
        // short SR or RR ends the walk, while short SDES, APP, feedback and XR packets are passed
        // over.
        if (size < 28) {
          Stop();
          return false;
        }
        packet_.SR.SenderSSRC = BufferToUWord32(p + 4);
        packet_.SR.NumberOfReportBlocks = itemCount_;
        packet_.SR.NTPMostSignificant = BufferToUWord32(p + 8);
        packet_.SR.NTPLeastSignificant = BufferToUWord32(p + 12);
        packet_.SR.RTPTimestamp = BufferToUWord32(p + 16);
        packet_.SR.SenderPacketCount = BufferToUWord32(p + 20);
        packet_.SR.SenderOctetCount = BufferToUWord32(p + 24);
        type_ = kRtcpSrCode;
        if (itemCount_ == 0) {
          EndCurrentPacket();
        } else {
          cursor_ = p + 28;
          state_ = State::kReportBlock;
        }
        return true;
      case kPtRr:
        if (size < 8) {
          Stop();
          return false;
        }
        packet_.RR.SenderSSRC = BufferToUWord32(p + 4);
        packet_.RR.NumberOfReportBlocks = itemCount_;
        type_ = kRtcpRrCode;
        cursor_ = p + 8;
        // With no report blocks, the reader fails on the next call and so ends this packet.
        state_ = State::kReportBlock;
        return true;
      case kPtSdes:
        if (size < 8) break;
        cursor_ = p + 4;
        type_ = kRtcpSdesCode;
        state_ = State::kSdesChunk;
        return true;
      case kPtBye:
        cursor_ = p + 4;
        state_ = State::kByeItem;
        // A BYE has no header element of its own: its SSRC is read at once, and a BYE with count 0
        // yields nothing.
        if (ReadByeItem()) return true;
        break;
      case kPtApp:
        if (size < 12) break;
        // Name and SubType remain valid during the data items, because ReadAppItem writes just
        // Data and Size.
        packet_.APP.Name = BufferToUWord32(p + 8);
        packet_.APP.SubType = itemCount_;
        packet_.APP.Size = 0;
        cursor_ = p + 12;
        type_ = kRtcpAppCode;
        state_ = State::kAppItem;
        return true;
      case kPtRtpfb:
      case kPtPsfb:
        if (size < 12) break;
        if (ParseFeedback(packetType, itemCount_)) return true;
        break;
      case kPtXr:
        if (size < 8) break;
        if (ParseXr()) return true;
        break;
      case kPtIj:
        cursor_ = p + 4;
        type_ = kRtcpExtendedIjCode;
        state_ = State::kIjItem;
        return true;
      default:
        break;
    }
    EndCurrentPacket();
  }
}

// Maps packet type and format to an element type and to the state that reads the items. Relies on
// NextPacket having checked for 12 bytes, the header and two SSRCs. An unknown format returns
// false, and the caller skips the packet.
bool RTCPParser::ParseFeedback(uint8_t packetType, uint8_t format) {
  const uint8_t* p = cursor_;
  const uint32_t sender = BufferToUWord32(p + 4);
  const uint32_t media = BufferToUWord32(p + 8);
  State next = State::kTopLevel;
  RTCPElementType type = kRtcpNotValidCode;
  bool keepSsrcs = true;
  if (packetType == kPtRtpfb) {
    switch (format) {
      case 1: type = kRtcpRtpfbNackCode; next = State::kNackItem; break;
      case 3: type = kRtcpRtpfbTmmbrCode; next = State::kTmmbrItem; break;
      case 4: type = kRtcpRtpfbTmmbnCode; next = State::kTmmbnItem; break;
      // Neither SSRC is stored for this element, and no items follow it.
      case 5: type = kRtcpRtpfbSrReqCode; keepSsrcs = false; break;
      default: return false;
    }
  } else {
    switch (format) {
      case 1: type = kRtcpPsfbPliCode; break;
      case 2: type = kRtcpPsfbSliCode; next = State::kSliItem; break;
      case 3: type = kRtcpPsfbRpsiCode; next = State::kRpsiItem; break;
      case 4: type = kRtcpPsfbFirCode; next = State::kFirItem; break;
      case 15: type = kRtcpPsfbAppCode; next = State::kAppLayerFeedback; break;
      default: return false;
    }
  }
  if (keepSsrcs) {
    // This must precede the SSRC writes. RPSI begins with the same two fields as Feedback in the
    // union, so the SSRCs stored next become those of RPSI too, while NumberOfValidBits stays 0.
    if (type == kRtcpPsfbRpsiCode) packet_.RPSI = RTCPPacketPSFBRPSI{};  // no bit string until its item
    packet_.Feedback.SenderSSRC = sender;
    packet_.Feedback.MediaSSRC = media;
  }
  type_ = type;
  if (next == State::kTopLevel) {
    EndCurrentPacket();  // no items follow
  } else {
    cursor_ = p + 12;
    state_ = next;
  }
  return true;
}

bool RTCPParser::ParseXr() {
  const uint8_t* p = cursor_;
  // Only a first block of VoIP metrics (RFC 3611 type 7, length 8) is read.
  if (Remaining() < 12) return false;
  // The block follows the 4-byte header and the 4-byte sender SSRC. With its own 4-byte header and
  // 32 bytes of metrics, the packet needs 44 bytes.
  const uint8_t* block = p + 8;
  if (block[0] != 7 || block[1] != 0 || block[3] != 8) return false;
  const uint8_t* m = block + 4;
  if (static_cast<uint32_t>(packetEnd_ - m) < 32) return false;
  RTCPPacketXRVOIPMetricItem& v = packet_.XRVOIPMetricItem;
  v.SSRC = BufferToUWord32(m);
  v.lossRate = m[4];
  v.discardRate = m[5];
  v.burstDensity = m[6];
  v.gapDensity = m[7];
  v.burstDuration = BufferToUWord16(m + 8);
  v.gapDuration = BufferToUWord16(m + 10);
  v.roundTripDelay = BufferToUWord16(m + 12);
  v.endSystemDelay = BufferToUWord16(m + 14);
  v.signalLevel = m[16];
  v.noiseLevel = m[17];
  v.RERL = m[18];
  v.Gmin = m[19];
  v.Rfactor = m[20];
  v.extRfactor = m[21];
  v.MOSLQ = m[22];
  v.MOSCQ = m[23];
  v.RXconfig = m[24];
  // Byte 25 is passed over; the three jitter buffer values start at byte 26.
  v.JBnominal = BufferToUWord16(m + 26);
  v.JBmax = BufferToUWord16(m + 28);
  v.JBabsMax = BufferToUWord16(m + 30);
  type_ = kRtcpXrVoipMetricCode;
  // Further report blocks of the packet are not read; the walk goes on with
  // the next packet rather than taking a block header for a packet header.
  EndCurrentPacket();
  return true;
}

// Bounded by both the announced count and the bytes present: a count of 3 with 48 bytes left
// yields two blocks.
bool RTCPParser::ReadReportBlock() {
  if (Remaining() < 24 || itemCount_ == 0) return false;
  --itemCount_;
  const uint8_t* p = cursor_;
  RTCPPacketReportBlockItem& b = packet_.ReportBlockItem;
  b.SSRC = BufferToUWord32(p);
  b.FractionLost = p[4];
  // A 24-bit big-endian value, placed in the low bits.
  b.CumulativeNumOfPacketsLost = (static_cast<uint32_t>(p[5]) << 16) | (p[6] << 8) | p[7];
  b.ExtendedHighestSequenceNumber = BufferToUWord32(p + 8);
  b.Jitter = BufferToUWord32(p + 12);
  b.LastSR = BufferToUWord32(p + 16);
  b.DelayLastSR = BufferToUWord32(p + 20);
  cursor_ += 24;
  type_ = kRtcpReportBlockItemCode;
  return true;
}

bool RTCPParser::ReadSdesChunk() {
  if (itemCount_ == 0) return false;
  --itemCount_;
  // Chunks without a CNAME are passed over.
  while (Remaining() >= 4) {
    const uint32_t ssrc = BufferToUWord32(cursor_);
    cursor_ += 4;
    bool foundCname = false;
    // After a malformed chunk the start of the next one is unknown, so the rest of the SDES packet
    // is given up.
    if (!ReadSdesItems(foundCname)) return false;
    if (foundCname) {
      packet_.CName.SenderSSRC = ssrc;
      type_ = kRtcpSdesChunkCode;
      return true;
    }
  }
  return false;
}

// Reads the items of one chunk up to its zero item and the padding after it.
// False when the chunk is malformed or runs out of packet.
bool RTCPParser::ReadSdesItems(bool& foundCname) {
  // Counts from after the SSRC; since that is 4 bytes long, the count still gives the alignment
  // within the packet.
  uint32_t itemBytes = 0;
  while (cursor_ < packetEnd_) {
    const uint8_t itemType = cursor_[0];
    if (itemType == 0) {
      ++itemBytes;
      ++cursor_;
      // Chunks end on a 32-bit boundary: a 6-character CNAME takes 8 bytes, the zero item makes 9,
      // and 3 bytes of padding follow.
      const uint32_t pad = (4 - itemBytes % 4) % 4;
      cursor_ = Remaining() < pad ? packetEnd_ : cursor_ + pad;
      return true;
    }
    if (Remaining() < 2) return false;
    const uint8_t len = cursor_[1];
    const uint8_t* text = cursor_ + 2;
    if (itemType == 1) {
      // The text must end inside the packet and hold printable characters;
      // anything else makes the whole packet suspect.
      if (static_cast<uint32_t>(packetEnd_ - text) <= len) return false;
      for (uint8_t i = 0; i < len; ++i) {
        const uint8_t c = text[i];
        if (c < 0x20 || c > 0x7B || c == '%' || c == '\\') return false;
      }
      std::memcpy(packet_.CName.CName, text, len);
      // len is at most 255, so the terminator still falls inside the 256-byte array.
      packet_.CName.CName[len] = '\0';
      foundCname = true;
    } else if (static_cast<uint32_t>(packetEnd_ - text) < len) {
      return false;
    }
    cursor_ = text + len;
    itemBytes += 2u + len;
  }
  return false;
}

// Reports the first SSRC alone, then clears itemCount_ so that the next call fails and ends the
// packet.
bool RTCPParser::ReadByeItem() {
  if (Remaining() < 4 || itemCount_ == 0) return false;
  packet_.BYE.SenderSSRC = BufferToUWord32(cursor_);
  // A count of 3 moves the cursor 12 bytes; if the list is cut short, it moves past the first
  // SSRC.
  if (Remaining() >= 4u * itemCount_)
    cursor_ += 4u * itemCount_;
  else
    cursor_ += 4;
  itemCount_ = 0;
  type_ = kRtcpByeCode;
  return true;
}

bool RTCPParser::ReadIjItem() {
  if (Remaining() < 4 || itemCount_ == 0) return false;
  --itemCount_;
  packet_.ExtendedJitterReportItem.Jitter = BufferToUWord32(cursor_);
  cursor_ += 4;
  type_ = kRtcpExtendedIjItemCode;
  return true;
}

// NACK packets carry no item count, so pairs are read until fewer than 4 bytes remain.
bool RTCPParser::ReadNackItem() {
  if (Remaining() < 4) return false;
  packet_.NACKItem.PacketID = BufferToUWord16(cursor_);
  packet_.NACKItem.BitMask = BufferToUWord16(cursor_ + 2);
  cursor_ += 4;
  type_ = kRtcpRtpfbNackItemCode;
  return true;
}

// TMMBR and TMMBN items share one layout; the argument decides which element is reported.
bool RTCPParser::ReadTmmbItem(RTCPElementType type) {
  if (Remaining() < 8) return false;
  RTCPPacketRTPFBTMMBRItem& t = packet_.TMMBRItem;
  t.SSRC = BufferToUWord32(cursor_);
  const uint32_t v = BufferToUWord32(cursor_ + 4);
  const uint32_t exponent = (v >> 26) & 0x3F;
  const uint32_t mantissa = (v >> 9) & 0x1FFFF;
  // Mantissa 64000 with exponent 3 is 512000 bit/s, stored as 512. The modulo keeps the shift
  // below the width of the type.
  t.MaxTotalMediaBitRate = (mantissa << (exponent % 32)) / 1000;
  t.MeasuredOverhead = v & 0x1FF;
  cursor_ += 8;
  type_ = type;
  return true;
}

bool RTCPParser::ReadSliItem() {
  if (Remaining() < 4) return false;
  // One word holds 13, 13 and 6 bits: 0x00500285 gives FirstMB 10, NumberOfMB 10 and PictureId 5.
  const uint32_t v = BufferToUWord32(cursor_);
  packet_.SLIItem.FirstMB = static_cast<uint16_t>((v >> 19) & 0x1FFF);
  packet_.SLIItem.NumberOfMB = static_cast<uint16_t>((v >> 6) & 0x1FFF);
  packet_.SLIItem.PictureId = static_cast<uint8_t>(v & 0x3F);
  cursor_ += 4;
  type_ = kRtcpPsfbSliItemCode;
  return true;
}

bool RTCPParser::ReadRpsiItem() {
  const uint32_t fci = Remaining();
  // The first two bytes are the padding count and payload type, so the upper limit of 32 leaves at
  // most the 30 bytes that NativeBitString holds.
  if (fci < 4 || fci > 32) return false;
  const uint32_t bytes = fci - 2;
  const uint8_t paddingBits = cursor_[0];
  // Padding cannot cover more bits than the string has.
  if (paddingBits > bytes * 8) return false;
  packet_.RPSI.PayloadType = cursor_[1];
  std::memcpy(packet_.RPSI.NativeBitString, cursor_ + 2, bytes);
  // With 8 bytes of feedback data and 4 padding bits, 6 * 8 - 4 = 44 bits are valid.
  packet_.RPSI.NumberOfValidBits = static_cast<uint16_t>(bytes * 8 - paddingBits);
  cursor_ = packetEnd_;
  state_ = State::kTopLevel;
  // The same type as the header element, so a caller tells the two apart by NumberOfValidBits,
  // which is 0 in the header element.
  type_ = kRtcpPsfbRpsiCode;
  return true;
}

bool RTCPParser::ReadFirItem() {
  if (Remaining() < 8) return false;
  packet_.FIRItem.SSRC = BufferToUWord32(cursor_);
  packet_.FIRItem.CommandSequenceNumber = cursor_[4];
  // Steps over the three bytes after the command sequence number as well.
  cursor_ += 8;
  type_ = kRtcpPsfbFirItemCode;
  return true;
}

// Runs after the kRtcpPsfbAppCode element and recognizes REMB by its four-letter mark; other
// application feedback ends the packet. packet_ is not written, so the SSRCs from the feedback
// header can still be read with this element.
bool RTCPParser::ReadAppLayerFeedback() {
  if (Remaining() < 4 || std::memcmp(cursor_, "REMB", 4) != 0) return false;
  cursor_ += 4;
  type_ = kRtcpPsfbRembCode;
  state_ = State::kRembItem;
  return true;
}

bool RTCPParser::ReadRembItem() {
  if (Remaining() < 4) return false;
  RTCPPacketPSFBREMBItem& r = packet_.REMBItem;
  const uint8_t count = cursor_[0];
  const uint32_t exponent = cursor_[1] >> 2;
  // The mantissa has 18 bits: bytes 0x0B 0xD0 0x90 give exponent 2 and mantissa 250000, a rate of
  // 1000000.
  const uint32_t mantissa = (static_cast<uint32_t>(cursor_[1] & 0x03) << 16) | BufferToUWord16(cursor_ + 2);
  // Checked before the loop, which reads 4 bytes per SSRC without further tests; two SSRCs need 8
  // bytes after the first word.
  if (Remaining() - 4 < 4u * count) return false;
  r.NumberOfSSRCs = count;
  r.BitRate = mantissa << (exponent % 32);
  cursor_ += 4;
  for (uint8_t i = 0; i < count; ++i, cursor_ += 4) r.SSRCs[i] = BufferToUWord32(cursor_);
  type_ = kRtcpPsfbRembItemCode;
  return true;
}

bool RTCPParser::ReadAppItem() {
  if (Remaining() < 4) return false;
  // Longer data comes out in pieces over several calls: 300 bytes give items of 128, 128 and 44.
  const uint32_t n = Remaining() < kRtcpAppDataSize ? Remaining() : kRtcpAppDataSize;
  std::memcpy(packet_.APP.Data, cursor_, n);
  packet_.APP.Size = static_cast<uint16_t>(n);
  cursor_ += n;
  type_ = kRtcpAppItemCode;
  return true;
}

}  // namespace vox
