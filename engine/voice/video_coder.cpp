/*
 * Turns a callback-driven coding module into plain calls that leave their result in an object of
 * the caller. Encode and Decode store a pointer to that object, run the module and clear the
 * pointer again; meanwhile the module's callbacks, SendData and FrameToRender, write through it. A
 * callback that comes outside such a call finds null and is refused with -1. The pointers are not
 * locked, so calls on one coder must not overlap.
 */
#include "engine/voice/video_coder.h"

#include <cstring>
#include <new>

#include "engine/video/video_coding_module.h"

namespace vox {

int32_t GrowEncodedBuffer(EncodedVideoData& data, uint32_t newSize) {
  if (newSize <= data.bufferSize) return 0;
  // The old buffer is kept until the new one is filled, so a failed allocation leaves the record
  // as it was. The copy takes payloadSize bytes, which must therefore not exceed the old buffer's
  // size.
  uint8_t* grown = new (std::nothrow) uint8_t[newSize];
  if (grown == nullptr) return -1;
  if (data.payloadData != nullptr && data.payloadSize > 0) std::memcpy(grown, data.payloadData, data.payloadSize);
  delete[] data.payloadData;
  data.payloadData = grown;
  data.bufferSize = newSize;
  return 0;
}

VideoCoder::VideoCoder(uint32_t instanceId) : vcm_(VideoCodingModule::Create(static_cast<int32_t>(instanceId))) {
  // A failed creation leaves vcm_ null. Valid reports it, and the methods that need the module
  // test for it and return -1.
  if (vcm_ == nullptr) return;
  vcm_->InitializeSender();
  vcm_->InitializeReceiver();
  vcm_->RegisterTransportCallback(this);
  vcm_->RegisterReceiveCallback(this);
}

VideoCoder::~VideoCoder() { delete vcm_; }

int32_t VideoCoder::Reset() {
  if (vcm_ == nullptr) return -1;
  vcm_->ResetDecoder();
  vcm_->InitializeSender();
  vcm_->InitializeReceiver();
  vcm_->RegisterTransportCallback(this);
  vcm_->RegisterReceiveCallback(this);
  return 0;
}

int32_t VideoCoder::SetEncodeCodec(const VideoCodec& codec) {
  if (vcm_ == nullptr) return -1;
  return vcm_->RegisterSendCodec(&codec, 1, 16000) == 0 ? 0 : -1;
}

int32_t VideoCoder::SetDecodeCodec(VideoCodec& codec) {
  if (vcm_ == nullptr) return -1;
  if (codec.plType == 0) {
    bool found = false;
    const int32_t count = VideoCodingModule::NumberOfCodecs();
    // The first codec of the same name wins, and an entry that cannot be read is skipped. The
    // comparison is case-sensitive and covers the whole name field.
    for (int32_t i = 0; i < count && !found; ++i) {
      VideoCodec known;
      if (VideoCodingModule::Codec(static_cast<uint8_t>(i), &known) != 0) continue;
      if (std::strncmp(known.plName, codec.plName, sizeof(codec.plName)) == 0) {
        codec.plType = known.plType;
        found = true;
      }
    }
    if (!found) return -1;
  }
  return vcm_->RegisterReceiveCodec(&codec, 1) == 0 ? 0 : -1;
}

int32_t VideoCoder::Encode(const I420Frame& frame, EncodedVideoData& videoEncodedData) {
  if (vcm_ == nullptr) return -1;
  videoEncodedData_ = &videoEncodedData;
  // Cleared first so that a dropped frame shows as size 0 instead of the size of the frame before
  // it.
  videoEncodedData.payloadSize = 0;
  const int32_t ret = vcm_->AddVideoFrame(frame);
  // The record belongs to the caller and may be gone after the return, so no pointer to it is
  // kept.
  videoEncodedData_ = nullptr;
  return ret == 0 ? 0 : -1;
}

int32_t VideoCoder::Decode(I420Frame& decodedVideo, const EncodedVideoData& encodedData) {
  if (vcm_ == nullptr || encodedData.payloadSize == 0 || encodedData.payloadData == nullptr) return -1;
  decodedVideo_ = &decodedVideo;
  // The module gives a positive code when it would ask a sender for a key
  // frame: a failure here.
  const int32_t ret = vcm_->DecodeFromStorage(encodedData);
  decodedVideo_ = nullptr;
  return ret == 0 ? 0 : -1;
}

int32_t VideoCoder::SendData(FrameType frameType, uint8_t payloadType, uint32_t timestamp, int64_t,
                             const uint8_t* payload, uint32_t length, const FragmentationHeader* fragmentation,
                             const RTPVideoHeader*) {
  if (videoEncodedData_ == nullptr) return -1;
  EncodedVideoData& out = *videoEncodedData_;
  // Growing may replace the buffer, so out.payloadData is read only after this. Each call writes
  // from the start of the buffer, and a later payload replaces an earlier one.
  if (GrowEncodedBuffer(out, length) != 0) return -1;
  out.frameType = frameType;
  out.payloadType = payloadType;
  out.timeStamp = timestamp;
  if (fragmentation != nullptr) out.fragmentationHeader.CopyFrom(*fragmentation);
  if (length > 0 && payload != nullptr) std::memcpy(out.payloadData, payload, length);
  out.payloadSize = payload != nullptr ? length : 0;
  return 0;
}

int32_t VideoCoder::FrameToRender(I420Frame& frame) {
  if (decodedVideo_ == nullptr) return -1;
  return decodedVideo_->CopyFrame(frame);
}

}  // namespace vox
