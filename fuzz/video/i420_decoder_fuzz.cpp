// Arbitrary payloads through the I420 decoder wrapper: bytes 0 and 1 give
// the picture size set at InitDecode (1..64 each), the rest is the image.
#include <cstdint>
#include <vector>

#include "engine/video/i420_codec.h"

namespace {

class Sink : public vox::DecodedImageCallback {
 public:
  int32_t Decoded(vox::I420Frame& image) override {
    std::vector<uint8_t> packed(static_cast<size_t>(vox::CalcBufferSize(vox::kVideoI420, image.width(), image.height())));
    if (vox::ExtractBuffer(image, static_cast<int32_t>(packed.size()), packed.data()) < 0) __builtin_trap();
    return 0;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 20000) return 0;
  vox::VideoCodec settings;
  settings.codecType = vox::kVideoCodecI420;
  settings.width = static_cast<uint16_t>(data[0] % 64 + 1);
  settings.height = static_cast<uint16_t>(data[1] % 64 + 1);
  vox::I420Decoder decoder;
  Sink sink;
  decoder.RegisterDecodeCompleteCallback(&sink);
  if (decoder.InitDecode(&settings, 1) != 0) __builtin_trap();
  // An exact-size copy, so that reads past the image are caught.
  std::vector<uint8_t> payload(data + 2, data + size);
  vox::EncodedImage image;
  image.buffer = payload.empty() ? nullptr : payload.data();
  image.length = static_cast<uint32_t>(payload.size());
  const int32_t result = decoder.Decode(image, false, nullptr, nullptr, 0);
  const int32_t needed = vox::CalcBufferSize(vox::kVideoI420, settings.width, settings.height);
  if ((result == 0) != (static_cast<int32_t>(payload.size()) >= needed)) __builtin_trap();
  return 0;
}
