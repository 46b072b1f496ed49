// Arbitrary payloads through the VP8 decoder wrapper. Byte 0 chooses the
// settings (feedback mode, error concealment); then records follow, each a
// flag byte (key frame, complete, missing frames before it, temporal index,
// copy the decoder afterwards), a 16-bit length and that many payload bytes.
// Key frames that declare pictures larger than 1920 x 1088 are skipped, to
// keep libvpx's buffers within the fuzzer's memory limit.
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/video/vp8_codec.h"

namespace {

class Sink : public vox::DecodedImageCallback {
 public:
  int32_t Decoded(vox::I420Frame& image) override {
    // Touch the picture as a consumer would.
    std::vector<uint8_t> packed(static_cast<size_t>(vox::CalcBufferSize(vox::kVideoI420, image.width(), image.height())));
    if (vox::ExtractBuffer(image, static_cast<int32_t>(packed.size()), packed.data()) < 0) __builtin_trap();
    return 0;
  }
  int32_t ReceivedDecodedReferenceFrame(uint64_t) override { return 0; }
  int32_t ReceivedDecodedFrame(uint64_t) override { return 0; }
};

bool TooLarge(const std::vector<uint8_t>& frame) {
  // Key frame header: start code at bytes 3..5, 14-bit width and height.
  if (frame.size() < 10 || (frame[0] & 1) != 0) return false;
  const int w = (frame[6] | (frame[7] << 8)) & 0x3FFF;
  const int h = (frame[8] | (frame[9] << 8)) & 0x3FFF;
  return w * h > 1920 * 1088;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 200000) return 0;
  vox::VideoCodec settings;
  settings.codecType = vox::kVideoCodecVP8;
  settings.width = 176;
  settings.height = 144;
  settings.maxFramerate = 30;
  settings.codecSpecific.VP8.feedbackModeOn = data[0] & 1;
  settings.codecSpecific.VP8.errorConcealmentOn = data[0] & 2;
  vox::VP8Decoder decoder;
  Sink sink;
  decoder.RegisterDecodeCompleteCallback(&sink);
  if (decoder.InitDecode(&settings, 1) != 0) return 0;
  size_t pos = 1;
  while (pos + 3 <= size) {
    const uint8_t flags = data[pos];
    const size_t length = static_cast<size_t>(data[pos + 1]) | (static_cast<size_t>(data[pos + 2]) << 8);
    pos += 3;
    if (length > size - pos) break;
    // An exact-size copy, so that reads past the payload are caught.
    std::vector<uint8_t> frame(data + pos, data + pos + length);
    pos += length;
    if (TooLarge(frame)) continue;
    vox::EncodedImage image;
    image.buffer = frame.empty() ? nullptr : frame.data();
    image.length = static_cast<uint32_t>(frame.size());
    image.size = image.length;
    image.frameType = (flags & 1) ? vox::kKeyFrame : vox::kDeltaFrame;
    image.completeFrame = flags & 2;
    vox::CodecSpecificInfo info;
    info.codecType = vox::kVideoCodecVP8;
    info.vp8.temporalIdx = static_cast<uint8_t>((flags >> 3) & 3);
    info.vp8.pictureId = static_cast<int16_t>(flags & 0x40 ? pos & 0x7FFF : -1);
    decoder.Decode(image, flags & 4, nullptr, &info, 0);
    if (flags & 0x80) {
      std::unique_ptr<vox::VideoDecoder> copy(decoder.Copy());
      if (copy) {
        copy->RegisterDecodeCompleteCallback(&sink);
        copy->Decode(image, false, nullptr, &info, 0);
      }
    }
  }
  decoder.Reset();
  return 0;
}
