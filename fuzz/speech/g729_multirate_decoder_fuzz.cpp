// A stream of received frames through the multi-rate decoder (6.4 and
// 8 kbit/s frames, SID, untransmitted and lost frames, refused 11.8 kbit/s
// frames). Each record is one byte that picks the frame type (-1..4), then
// exactly the frame's byte count, copied into an exact-size block so that any
// read past what the frame type needs is caught.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "speech/g729_decoder.h"
#include "speech/g729_frame.h"

using namespace qorhs::speech;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::unique_ptr<uint8_t[]> memory(new uint8_t[static_cast<size_t>(G729DecoderSize()) + 32]);
  alignas(32) static uint8_t scratch[G729ScratchBytes];
  auto* s = reinterpret_cast<G729DecoderState*>((reinterpret_cast<uintptr_t>(memory.get()) + 31) & ~uintptr_t{31});
  s->scratchStart = nullptr;
  G729AttachDecoderScratch(s, scratch);
  if (G729DecoderInit(s, 4) != 0) __builtin_trap();
  size_t pos = 0;
  int frames = 0;
  while (pos < size && frames < 200) {
    const int32_t type = static_cast<int32_t>(data[pos++] % 6) - 1;
    const int32_t count = G729FrameTypeBytes(type);
    if (static_cast<size_t>(count) > size - pos) break;
    std::unique_ptr<uint8_t[]> frame(new uint8_t[count > 0 ? static_cast<size_t>(count) : 1]);
    if (count > 0) std::memcpy(frame.get(), data + pos, static_cast<size_t>(count));
    pos += static_cast<size_t>(count);
    int16_t pcm[80];
    const int32_t status = G729DecodeFrame(s, frame.get(), type, pcm);
    if (status != 0 && type != G729Frame11800) __builtin_trap();
    ++frames;
  }
  return 0;
}
