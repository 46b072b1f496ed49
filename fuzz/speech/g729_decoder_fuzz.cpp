// A stream of received G.729 frames through the Annex A codec table's
// decoder. The input is a sequence of records: one byte that picks the frame
// type (-1..7) and the byte count handed over, then that many payload bytes,
// copied into an exact-size block so that any read past a frame is caught.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "speech/g729_interface.h"

using namespace qorhs::speech;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const G729CodecTable& t = G729ACodecTable;
  G729CodecOptions o{};
  o.direction = 1;
  o.frameSize = 160;
  o.pcmType = {8000, 16, 1};
  o.modeCount = 6;
  o.modes.bitRate = 8000;
  G729MemoryBank banks[2];
  if (t.banks(&o, banks) != 0) return 0;
  std::vector<std::unique_ptr<uint8_t[]>> blocks;
  for (auto& b : banks) {
    blocks.emplace_back(new uint8_t[static_cast<size_t>(b.size) + 32]);
    b.pointer = reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(blocks.back().get()) + 31) & ~uintptr_t{31});
  }
  G729Handle h = nullptr;
  if (t.open(&o, banks, &h) != 0) return 0;
  size_t pos = 0;
  int frames = 0;
  while (pos < size && frames < 200) {
    const uint8_t head = data[pos++];
    const int32_t type = static_cast<int32_t>(head & 7) - 1;
    int32_t count = head >> 3;  // 0..31
    if (count > static_cast<int32_t>(size - pos)) count = static_cast<int32_t>(size - pos);
    std::unique_ptr<uint8_t[]> frame(new uint8_t[count > 0 ? count : 1]);
    if (count > 0) std::memcpy(frame.get(), data + pos, static_cast<size_t>(count));
    pos += static_cast<size_t>(count);
    int16_t pcm[80];
    G729FrameBuffer in{count > 0 ? frame.get() : nullptr, count, type, 8000};
    G729PcmBuffer out{pcm, 0, {0, 0, 0}, 0};
    if (t.decode(h, &in, &out) != 0) __builtin_trap();
    ++frames;
  }
  return 0;
}
