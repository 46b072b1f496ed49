// A stream of received frames through the multi-rate codec table's decoder
// (6.4, 8 and 11.8 kbit/s frames of both LPC modes, SID, untransmitted and
// lost frames, unknown types). Each record is one byte that picks the
// frame type (-1..6) and whether the byte count handed over is the type's
// own or shorter, then that many payload bytes, copied into an exact-size
// block so that any read past what the frame type needs is caught.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "speech/g729_frame.h"
#include "speech/g729_interface.h"

using namespace qorhs::speech;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const G729CodecTable& t = G729ICodecTable;
  G729CodecOptions o{};
  o.direction = 1;
  o.frameSize = 160;
  o.pcmType = {8000, 16, 1};
  o.modeCount = 6;
  o.modes.bitRate = 6400;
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
    const int32_t full = G729FrameTypeBytes(type);
    int32_t count = (head & 8) != 0 ? full : (head >> 4) % (full + 1);
    if (count > static_cast<int32_t>(size - pos)) count = static_cast<int32_t>(size - pos);
    std::unique_ptr<uint8_t[]> frame(new uint8_t[count > 0 ? static_cast<size_t>(count) : 1]);
    if (count > 0) std::memcpy(frame.get(), data + pos, static_cast<size_t>(count));
    pos += static_cast<size_t>(count);
    int16_t pcm[80];
    const int32_t rate = type == G729Frame11800 ? 11800 : (type == G729Frame8000 ? 8000 : 6400);
    G729FrameBuffer in{count > 0 ? frame.get() : nullptr, count, type, rate};
    G729PcmBuffer out{pcm, 0, {0, 0, 0}, 0};
    const int32_t status = t.decode(h, &in, &out);
    if (status != 0) __builtin_trap();
    ++frames;
  }
  return 0;
}
