/*
 * Wraps one concrete encoder and turns each picture it returns into a send call and a report to
 * the rate control. GenericEncoder passes calls on to the encoder, remembers the rates, and pushes
 * its codec type and source kind into the registered callback. The encoder then answers through
 * EncodedFrameCallback::Encoded, which cannot send until a transport is set but works without a
 * media optimisation.
 */
#include "engine/video/generic_encoder.h"

namespace vox {

int32_t CountingMediaOptimization::UpdateWithEncodedData(int32_t encodedLength, FrameType frameType) {
  // A negative length would become a huge value in the unsigned cast, so it adds no bytes; the
  // frame itself is still counted below.
  if (encodedLength > 0) bytes_ += static_cast<uint64_t>(encodedLength);
  if (frameType == kVideoFrameKey)
    ++keyFrames_;
  else
    ++deltaFrames_;
  return 0;
}

int32_t EncodedFrameCallback::Encoded(EncodedImage& image, const CodecSpecificInfo* info,
                                      const FragmentationHeader* fragmentation) {
  const FrameType frameType = ConvertEncodedFrameType(image.frameType);
  if (transport_ == nullptr) return kVideoCodecUninitialized;
  RTPVideoHeader header{};
  // Stays null unless the picture carries VP8 details, so the transport can tell "no codec header"
  // from a zeroed one.
  const RTPVideoHeader* headerPtr = nullptr;
  if (info != nullptr && info->codecType == kVideoCodecVP8) {
    InitRTPVideoHeaderVP8(header.vp8);
    header.vp8.pictureId = info->vp8.pictureId;
    header.vp8.nonReference = info->vp8.nonReference;
    header.vp8.temporalIdx = static_cast<int8_t>(info->vp8.temporalIdx);
    header.vp8.layerSync = info->vp8.layerSync;
    header.vp8.tl0PicIdx = static_cast<int16_t>(info->vp8.tl0PicIdx);
    header.vp8.keyIdx = info->vp8.keyIdx;
    header.simulcastIdx = info->vp8.simulcastIdx;
    headerPtr = &header;
  }
  const int32_t sent = transport_->SendData(frameType, payloadType_, image.timestamp, image.captureTimeMs,
                                            image.buffer, image.length, fragmentation, headerPtr);
  if (sent < 0) return sent;
  // Set only after a successful send, so EncodedBytes keeps the size of the last picture that the
  // transport accepted.
  encodedBytes_ = image.length;
  if (mediaOpt_ != nullptr) {
    mediaOpt_->UpdateWithEncodedData(static_cast<int32_t>(image.length), frameType);
    if (internalSource_) return mediaOpt_->DropFrame() ? 1 : 0;
  }
  return 0;
}

GenericEncoder::GenericEncoder(VideoEncoder& encoder, bool internalSource)
    : encoder_(encoder), internalSource_(internalSource) {}

int32_t GenericEncoder::InitEncode(const VideoCodec* settings, int32_t numberOfCores, uint32_t maxPayloadSize) {
  if (settings != nullptr) {
    // Recorded before the encoder answers, so these values change even when its InitEncode fails.
    // Null settings leave them alone.
    bitRate_ = settings->startBitrate;
    frameRate_ = settings->maxFramerate;
    codecType_ = settings->codecType;
    if (callback_ != nullptr) callback_->SetCodecType(codecType_);
  }
  return encoder_.InitEncode(settings, numberOfCores, maxPayloadSize);
}

int32_t GenericEncoder::Release() {
  bitRate_ = 0;
  frameRate_ = 0;
  callback_ = nullptr;
  return encoder_.Release();
}

int32_t GenericEncoder::Encode(const I420Frame& frame, const CodecSpecificInfo* info,
                               const std::vector<FrameType>& frameTypes) {
  std::vector<VideoFrameType> types;
  ConvertFrameTypes(frameTypes, &types);
  return encoder_.Encode(frame, info, &types);
}

int32_t GenericEncoder::RequestFrame(const std::vector<FrameType>& frameTypes) {
  // A frame without planes carries no picture; only the requested types matter. I420Encoder cannot
  // serve such a request, because ExtractBuffer refuses an empty frame.
  I420Frame empty;
  return Encode(empty, nullptr, frameTypes);
}

int32_t GenericEncoder::SetRates(uint32_t newBitRate, uint32_t frameRate) {
  // The encoder is asked first, so a refusal leaves BitRate and FrameRate at the last accepted
  // values.
  const int32_t result = encoder_.SetRates(newBitRate, frameRate);
  if (result < 0) return result;
  bitRate_ = newBitRate;
  frameRate_ = frameRate;
  return 0;
}

int32_t GenericEncoder::SetChannelParameters(uint32_t packetLoss, int32_t rttMs) {
  return encoder_.SetChannelParameters(packetLoss, rttMs);
}

int32_t GenericEncoder::SetPeriodicKeyFrames(bool enable) { return encoder_.SetPeriodicKeyFrames(enable); }

int32_t GenericEncoder::CodecConfigParameters(uint8_t* buffer, int32_t size) {
  return encoder_.CodecConfigParameters(buffer, size);
}

int32_t GenericEncoder::RegisterEncodeCallback(EncodedFrameCallback* callback) {
  callback_ = callback;
  if (callback_ != nullptr) {
    // The callback may be registered before or after InitEncode: here it gets the type known so
    // far, and InitEncode passes on a later one.
    callback_->SetCodecType(codecType_);
    callback_->SetInternalSource(internalSource_);
  }
  return encoder_.RegisterEncodeCompleteCallback(callback);
}

}  // namespace vox
