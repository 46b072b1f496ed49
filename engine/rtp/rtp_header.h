// RTP wire format (RFC 3550 fixed header, CSRCs, padding; RFC 5285 one-byte
// header extensions): the parsed header record, the extension registry and
// the parser.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>

namespace vox {

enum RTPExtensionType : int32_t {
  kRtpExtensionNone = 0,
  kRtpExtensionTransmissionTimeOffset = 1,
  kRtpExtensionAudioLevel = 2,
};

constexpr uint16_t kRtpOneByteHeaderExtensionId = 0xBEDE;
constexpr uint8_t kRtpTransmissionTimeOffsetLength = 4;
constexpr int kRtpCsrcSize = 15;

// Payload types that neither end registers: 64 and 72-79 with the marker bit
// set make byte 1 read as the RTCP packet types 192 and 200-207 (RFC 3550,
// RFC 5761), so a peer sharing one port for both would take them for RTCP.
constexpr bool PayloadTypeClashesWithRtcp(int payloadType) {
  return payloadType == 64 || (payloadType >= 72 && payloadType <= 79);
}

enum FrameType : int32_t {
  kFrameEmpty = 0,
  kAudioFrameSpeech = 1,
  kAudioFrameCN = 2,
  kVideoFrameKey = 3,
  kVideoFrameDelta = 4,
  kVideoFrameGolden = 5,
  kVideoFrameAltRef = 6,
};

struct RTPAudioHeader {
  uint8_t numEnergy;
  uint8_t arrOfEnergy[kRtpCsrcSize];
  bool isCNG;
  uint8_t channel;
};

struct RTPVideoHeaderVP8 {
  bool nonReference;
  int16_t pictureId;
  int16_t tl0PicIdx;
  int8_t temporalIdx;
  bool layerSync;
  int32_t keyIdx;
  int32_t partitionId;
  bool beginningOfPartition;
  int32_t frameWidth;
  int32_t frameHeight;
};

// "Not present" values of the VP8 descriptor fields.
constexpr int16_t kNoPictureId = -1;
constexpr int16_t kNoTl0PicIdx = -1;
constexpr int8_t kNoTemporalIdx = -1;  // 255 as an unsigned byte
constexpr int32_t kNoKeyIdx = -1;

// Sets every field to "not present": no picture id, TL0 index, temporal
// index or key index; a reference frame; partition 0, not its beginning.
inline void InitRTPVideoHeaderVP8(RTPVideoHeaderVP8& h) {
  h.nonReference = false;
  h.pictureId = kNoPictureId;
  h.tl0PicIdx = kNoTl0PicIdx;
  h.temporalIdx = kNoTemporalIdx;
  h.layerSync = false;
  h.keyIdx = kNoKeyIdx;
  h.partitionId = 0;
  h.beginningOfPartition = false;
  h.frameWidth = 0;
  h.frameHeight = 0;
}

struct RTPVideoHeader {
  uint16_t width;
  uint16_t height;
  bool isFirstPacket;
  uint8_t simulcastIdx;
  int32_t codec;
  RTPVideoHeaderVP8 vp8;
};

union RTPTypeHeader {
  RTPAudioHeader audio;
  RTPVideoHeader video;
};

struct RTPHeader {
  uint8_t markerBit;
  uint8_t payloadType;
  uint16_t sequenceNumber;
  uint32_t timestamp;
  uint32_t ssrc;
  uint8_t numCSRCs;
  uint32_t arrOfCSRCs[kRtpCsrcSize];
  uint8_t paddingLength;
  uint16_t headerLength;
  int32_t frameType;
  RTPTypeHeader type;
  int32_t transmissionTimeOffset;
};

// Extension types by id (1..14), ordered by id: elements are written and
// summed in ascending id order.
class RTPExtensionMap {
 public:
  int32_t Register(RTPExtensionType type, uint8_t id);
  int32_t Deregister(RTPExtensionType type);
  int32_t GetType(uint8_t id, RTPExtensionType* type) const;
  int32_t GetId(RTPExtensionType type, uint8_t* id) const;
  // Sum of the element lengths plus 4 for the block header; 0 when the sum is 0.
  uint16_t GetTotalLengthInBytes() const;
  // Offset of the type's element from the block start; -1 when not mapped.
  int32_t GetLengthUntilBlockStartInBytes(RTPExtensionType type) const;
  // Type of the lowest id, kRtpExtensionNone when empty.
  RTPExtensionType First() const;
  // Type after the given one; kRtpExtensionNone at the end or when unmapped.
  RTPExtensionType Next(RTPExtensionType type) const;
  void Erase() { map_.clear(); }
  // Registers every entry of this map in `other`.
  void GetCopy(RTPExtensionMap* other) const;
  size_t Size() const { return map_.size(); }

 private:
  struct Entry {
    RTPExtensionType type;
    uint8_t length;
  };
  std::map<uint8_t, Entry> map_;
};

// Reads a packet that the caller owns; never reads outside [data, data + length).
class RTPHeaderParser {
 public:
  RTPHeaderParser(const uint8_t* data, uint32_t length);
  // True when byte 1 names an RTCP packet (192, 195, 200..207).
  bool RTCP() const;
  // Fills `header` (zeroed first); true when the fixed header, CSRCs and the
  // extension block fit and the version is 2.
  bool Parse(RTPHeader& header, const RTPExtensionMap* map = nullptr) const;

 private:
  void ParseOneByteExtensionHeader(RTPHeader& header, const RTPExtensionMap* map, const uint8_t* begin,
                                   const uint8_t* end) const;
  const uint8_t* begin_;
  const uint8_t* end_;
};

}  // namespace vox
