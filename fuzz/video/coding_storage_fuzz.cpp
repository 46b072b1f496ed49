// Stored frames, as read back from video files, through the video coding
// module's DecodeFromStorage. The input is a run of records: a payload-type
// byte (even: VP8 at 120, odd below 128: I420 at 124 with 16 x 16 pictures,
// else an unregistered type), a frame-type byte, a 16-bit length and that
// many payload bytes. Every rendered picture must be whole.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/video/video_coding_module.h"

namespace {

class Renderer : public vox::VideoReceiveCallback {
 public:
  int32_t FrameToRender(vox::I420Frame& frame) override {
    if (frame.width() <= 0 || frame.height() <= 0) __builtin_trap();
    std::vector<uint8_t> packed(
        static_cast<size_t>(vox::CalcBufferSize(vox::kVideoI420, frame.width(), frame.height())));
    if (vox::ExtractBuffer(frame, static_cast<int32_t>(packed.size()), packed.data()) < 0) __builtin_trap();
    return 0;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 200000) return 0;
  std::unique_ptr<vox::VideoCodingModule> module(vox::VideoCodingModule::Create(1));
  if (!module) return 0;
  Renderer renderer;
  module->InitializeReceiver();
  module->RegisterReceiveCallback(&renderer);
  vox::VideoCodec vp8;
  vox::VideoCodec i420;
  vox::VideoCodingModule::Codec(0, &vp8);
  vox::VideoCodingModule::Codec(1, &i420);
  i420.width = 16;
  i420.height = 16;
  if (module->RegisterReceiveCodec(&vp8, 1) != 0 || module->RegisterReceiveCodec(&i420, 1) != 0) __builtin_trap();

  size_t pos = 0;
  while (pos + 4 <= size) {
    const uint8_t selector = data[pos];
    const uint8_t type = data[pos + 1];
    size_t length = static_cast<size_t>(data[pos + 2]) | static_cast<size_t>(data[pos + 3]) << 8;
    pos += 4;
    if (length > size - pos) length = size - pos;
    vox::EncodedVideoData stored;
    stored.payloadType = selector >= 128 ? 77 : (selector & 1) ? i420.plType : vp8.plType;
    stored.frameType = static_cast<vox::FrameType>(type % 8);
    stored.completeFrame = (type & 8) != 0;
    stored.missingFrame = (type & 16) != 0;
    stored.timeStamp = static_cast<uint32_t>(pos) * 3000u;
    // An exact-size copy, so that reads past the payload are caught.
    stored.payloadData = new uint8_t[length > 0 ? length : 1];
    if (length > 0) std::memcpy(stored.payloadData, data + pos, length);
    stored.payloadSize = static_cast<uint32_t>(length);
    stored.bufferSize = stored.payloadSize;
    const int32_t result = module->DecodeFromStorage(stored);
    if (stored.payloadType == 77 && result != -8) __builtin_trap();
    pos += length;
  }
  return 0;
}
