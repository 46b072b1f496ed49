// Encoded video records: the encoded image that codecs produce and consume,
// the codec-specific information beside it, the frame assembled from
// packets, the packet made from one received RTP packet, the flat record of
// a stored frame, and the mapping between the codec's and the transport's
// frame types.
#pragma once
#include <cstdint>
#include <vector>

#include "engine/rtp/rtp_header.h"
#include "engine/rtp/video_codec.h"
#include "engine/voice/fragmentation_header.h"

namespace vox {

// Frame types as the codecs see them.
enum VideoFrameType : int32_t {
  kKeyFrame = 0,
  kDeltaFrame = 1,
  kGoldenFrame = 2,
  kAltRefFrame = 3,
  kSkipFrame = 4,
};

// Codec value of the RTP video header for raw I420 payloads.
constexpr int32_t kRtpVideoHeaderCodecI420 = 12;

FrameType ConvertEncodedFrameType(VideoFrameType type);  // codec -> transport
VideoFrameType ConvertFrameType(FrameType type);          // transport -> codec
// Resizes `out` to the input's length and maps each entry transport -> codec.
void ConvertFrameTypes(const std::vector<FrameType>& in, std::vector<VideoFrameType>* out);

struct CodecSpecificInfoVP8 {
  bool hasReceivedSli = false;
  uint8_t pictureIdSli = 0;
  bool hasReceivedRpsi = false;
  uint64_t pictureIdRpsi = 0;
  int16_t pictureId = -1;  // -1: none
  bool nonReference = false;
  uint8_t simulcastIdx = 0;
  uint8_t temporalIdx = 255;  // 255: none
  bool layerSync = false;
  int32_t tl0PicIdx = -1;
  int8_t keyIdx = -1;  // -1: none
};

struct CodecSpecificInfo {
  int32_t codecType = kVideoCodecUnknown;
  CodecSpecificInfoVP8 vp8;  // read only when codecType is VP8
};

// An encoded picture as codecs hand it over; the buffer belongs to whoever
// fills the record.
struct EncodedImage {
  uint32_t encodedWidth = 0;
  uint32_t encodedHeight = 0;
  uint32_t timestamp = 0;
  int64_t captureTimeMs = 0;
  VideoFrameType frameType = kDeltaFrame;
  uint8_t* buffer = nullptr;
  uint32_t length = 0;
  uint32_t size = 0;
  bool completeFrame = false;
};

// A stored frame handed to a client and back.
struct EncodedVideoData {
  EncodedVideoData() = default;
  ~EncodedVideoData() { delete[] payloadData; }
  EncodedVideoData(const EncodedVideoData&) = delete;
  EncodedVideoData& operator=(const EncodedVideoData&) = delete;

  uint8_t payloadType = 0;
  uint32_t timeStamp = 0;
  int64_t renderTimeMs = 0;
  uint32_t encodedWidth = 0;
  uint32_t encodedHeight = 0;
  bool completeFrame = false;
  bool missingFrame = false;
  uint8_t* payloadData = nullptr;  // owned
  uint32_t payloadSize = 0;
  uint32_t bufferSize = 0;
  FragmentationHeader fragmentationHeader;
  FrameType frameType = kVideoFrameDelta;
  int32_t codec = kVideoCodecUnknown;
};

class FrameStorageCallback {
 public:
  virtual ~FrameStorageCallback() = default;
  virtual int32_t StoreReceivedFrame(const EncodedVideoData& frame) = 0;
};

// One encoded picture with its payload (owned), render time, payload type,
// codec-specific information and partitions.
class EncodedFrame : public EncodedImage {
 public:
  EncodedFrame();
  // Copies every field; the payload and the partitions are deep copies.
  EncodedFrame(const EncodedFrame& other);
  EncodedFrame& operator=(const EncodedFrame&) = delete;
  ~EncodedFrame();

  // Back to the constructor's values; the buffer is kept, length 0.
  void Reset();
  // Reset, then the buffer and the partitions are released.
  void Free();
  // Grows the buffer to minimumSize bytes (keeping length bytes); -1 when
  // memory runs out.
  int32_t VerifyAndAllocate(uint32_t minimumSize);
  void CopyCodecSpecific(const RTPVideoHeader& header);
  // Hands a copy to `storage`; always 0.
  int32_t Store(FrameStorageCallback& storage) const;

  int64_t renderTimeMs = -1;
  uint8_t payloadType = 0;
  bool missingFrame = false;
  CodecSpecificInfo codecSpecificInfo;
  int32_t codec = kVideoCodecUnknown;
  FragmentationHeader fragmentation;
};

// One received RTP packet of a video stream; the payload is not owned.
struct VideoPacket {
  enum NaluCompleteness : int32_t { kNaluComplete = 1, kNaluStart = 2, kNaluIncomplete = 3, kNaluEnd = 4 };

  VideoPacket() = default;
  VideoPacket(const uint8_t* payload, uint32_t length, const RTPHeader& header);
  void CopyCodecSpecifics(const RTPVideoHeader& videoHeader);

  uint8_t payloadType = 0;
  uint32_t timestamp = 0;
  uint16_t seqNum = 0;
  const uint8_t* dataPtr = nullptr;
  uint32_t sizeBytes = 0;
  bool markerBit = false;
  FrameType frameType = kFrameEmpty;
  int32_t codec = kVideoCodecUnknown;
  bool isFirstPacket = false;
  int32_t completeNalu = kNaluComplete;
  bool insertStartCode = false;
  RTPVideoHeader codecSpecificHeader{};
};

}  // namespace vox
