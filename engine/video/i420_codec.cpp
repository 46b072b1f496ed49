/*
 * Encodes and decodes raw I420 by copying planes between a frame and one flat buffer. The encoder
 * packs Y, U and V with ExtractBuffer and calls its callback inside Encode; the decoder finds the
 * planes again from the size given at InitDecode and calls back inside Decode. Both need their
 * init call and a callback before the first picture.
 */
#include "engine/video/i420_codec.h"

#include <new>

namespace vox {

I420Encoder::~I420Encoder() {
  inited_ = false;
  delete[] encodedImage_.buffer;
}

int32_t I420Encoder::InitEncode(const VideoCodec* codec, int32_t, uint32_t) {
  if (codec == nullptr || codec->width == 0 || codec->height == 0) return kVideoCodecErrParameter;
  // The old buffer goes first, with pointer and sizes cleared, so a failed allocation leaves
  // nothing that Encode or the destructor could free twice. A 640x480 picture then needs 307200 +
  // 2 * 76800 = 460800 bytes.
  delete[] encodedImage_.buffer;
  encodedImage_.buffer = nullptr;
  encodedImage_.size = 0;
  encodedImage_.length = 0;
  const int32_t bytes = CalcBufferSize(kVideoI420, codec->width, codec->height);
  encodedImage_.buffer = new (std::nothrow) uint8_t[static_cast<size_t>(bytes)];
  if (encodedImage_.buffer == nullptr) return kVideoCodecMemory;
  encodedImage_.size = static_cast<uint32_t>(bytes);
  encodedImage_.completeFrame = true;
  inited_ = true;
  return kVideoCodecOk;
}

int32_t I420Encoder::Encode(const I420Frame& frame, const CodecSpecificInfo*, const std::vector<VideoFrameType>*) {
  if (!inited_ || encodedCompleteCallback_ == nullptr) return kVideoCodecUninitialized;
  encodedImage_.frameType = kKeyFrame;
  encodedImage_.timestamp = frame.timestamp();
  encodedImage_.encodedWidth = static_cast<uint32_t>(frame.width());
  encodedImage_.encodedHeight = static_cast<uint32_t>(frame.height());
  const int32_t required = CalcBufferSize(kVideoI420, frame.width(), frame.height());
  if (required < 0) return kVideoCodecMemory;
  // The frame may be larger than the size given at InitEncode, so the buffer grows on demand. It
  // is kept for smaller frames, and size drops to 0 before the allocation to match a null buffer
  // on failure.
  if (encodedImage_.size < static_cast<uint32_t>(required)) {
    delete[] encodedImage_.buffer;
    encodedImage_.size = 0;
    encodedImage_.buffer = new (std::nothrow) uint8_t[static_cast<size_t>(required)];
    if (encodedImage_.buffer == nullptr) return kVideoCodecMemory;
    encodedImage_.size = static_cast<uint32_t>(required);
  }
  const int32_t written = ExtractBuffer(frame, required, encodedImage_.buffer);
  if (written < 0) return kVideoCodecMemory;
  encodedImage_.length = static_cast<uint32_t>(written);
  // The callback runs before Encode returns and sees a buffer that the next Encode overwrites.
  // Null info makes EncodedFrameCallback send without a codec header.
  encodedCompleteCallback_->Encoded(encodedImage_, nullptr, nullptr);
  return kVideoCodecOk;
}

int32_t I420Encoder::RegisterEncodeCompleteCallback(EncodedImageCallback* callback) {
  encodedCompleteCallback_ = callback;
  return kVideoCodecOk;
}

int32_t I420Encoder::Release() {
  // The callback stays registered, but Encode refuses to run until InitEncode is called again.
  delete[] encodedImage_.buffer;
  encodedImage_.buffer = nullptr;
  encodedImage_.size = 0;
  encodedImage_.length = 0;
  inited_ = false;
  return kVideoCodecOk;
}

I420Decoder::~I420Decoder() { inited_ = false; }

int32_t I420Decoder::InitDecode(const VideoCodec* codec, int32_t) {
  if (codec == nullptr || codec->width == 0 || codec->height == 0) return kVideoCodecErrParameter;
  width_ = codec->width;
  height_ = codec->height;
  inited_ = true;
  return kVideoCodecOk;
}

int32_t I420Decoder::Decode(const EncodedImage& image, bool, const FragmentationHeader*, const CodecSpecificInfo*,
                            int64_t) {
  if (image.buffer == nullptr) return kVideoCodecErrParameter;
  if (decodeCompleteCallback_ == nullptr) return kVideoCodecUninitialized;
  if (image.length == 0) return kVideoCodecErrParameter;
  if (!inited_) return kVideoCodecUninitialized;
  const int32_t ySize = width_ * height_;
  // Odd sizes round up, as in CalcBufferSize: 5x3 gives 15 bytes of Y and 3 * 2 = 6 each for U and
  // V, so U starts at 15, V at 21 and the picture ends at 27.
  const int32_t cSize = ((width_ + 1) / 2) * ((height_ + 1) / 2);
  const int32_t half = (width_ + 1) / 2;
  // The image must hold the whole picture; a shorter one is refused.
  if (image.length < static_cast<uint32_t>(CalcBufferSize(kVideoI420, width_, height_)))
    return kVideoCodecErrParameter;
  // CreateFrame copies the planes, so the decoded frame does not point into the caller's image.
  if (decodedImage_.CreateFrame(ySize, image.buffer, cSize, image.buffer + ySize, cSize, image.buffer + ySize + cSize,
                                width_, height_, width_, half, half) < 0)
    return kVideoCodecMemory;
  decodedImage_.set_timestamp(image.timestamp);
  decodeCompleteCallback_->Decoded(decodedImage_);
  return kVideoCodecOk;
}

int32_t I420Decoder::RegisterDecodeCompleteCallback(DecodedImageCallback* callback) {
  decodeCompleteCallback_ = callback;
  return kVideoCodecOk;
}

int32_t I420Decoder::Release() {
  inited_ = false;
  return kVideoCodecOk;
}

}  // namespace vox
