// Drives a codec table's decoder with a stream of received frames taken from
// fuzz input. Each record is one byte, from which the caller's `pick` takes
// the frame type, the byte count handed over and the frame's bit rate, then
// that many payload bytes, copied into an exact-size block so that any read
// past a frame is caught. A decode that reports failure traps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "speech/g729_interface.h"

namespace qorhs::speech::fuzzing {

struct PickedFrame {
  int32_t type;
  int32_t count;
  int32_t rate;
};

template <typename Pick>
int DecodeFrameStream(const G729CodecTable& t, int32_t openRate, const uint8_t* data, size_t size, Pick pick) {
  G729CodecOptions o{};
  o.direction = 1;
  o.frameSize = 160;
  o.pcmType = {8000, 16, 1};
  o.modeCount = 6;
  o.modes.bitRate = openRate;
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
    PickedFrame f = pick(data[pos++]);
    if (f.count > static_cast<int32_t>(size - pos)) f.count = static_cast<int32_t>(size - pos);
    std::unique_ptr<uint8_t[]> frame(new uint8_t[f.count > 0 ? static_cast<size_t>(f.count) : 1]);
    if (f.count > 0) std::memcpy(frame.get(), data + pos, static_cast<size_t>(f.count));
    pos += static_cast<size_t>(f.count);
    int16_t pcm[80];
    G729FrameBuffer in{f.count > 0 ? frame.get() : nullptr, f.count, f.type, f.rate};
    G729PcmBuffer out{pcm, 0, {0, 0, 0}, 0};
    if (t.decode(h, &in, &out) != 0) __builtin_trap();
    ++frames;
  }
  return 0;
}

}  // namespace qorhs::speech::fuzzing
