// Arbitrary 16-bit PCM through the 8 kbit/s main-body encoder at the generic
// processor level and at a second level, demanding identical frames, and
// each frame through the main-body decoder.
// Input: one byte choosing the second level (its value modulo the highest
// level the processor offers, plus one), then native 16-bit samples, 80 per
// frame.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "speech/cpu.h"
#include "speech/g729_decoder.h"
#include "speech/g729_encoder.h"
#include "speech/g729_encoder_basic.h"
#include "speech/g729_frame.h"
#include "speech/primitive.h"

using namespace qorhs::speech;

namespace {
template <typename T>
T* Aligned(std::unique_ptr<uint8_t[]>& block, size_t bytes) {
  block.reset(new uint8_t[bytes + 32]);
  return reinterpret_cast<T*>((reinterpret_cast<uintptr_t>(block.get()) + 31) & ~uintptr_t{31});
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const int32_t highest = [] {
    InitCpuDispatch();
    return CpuDispatchLevel.load();
  }();
  const int32_t second = highest == 0 ? 0 : 1 + data[0] % highest;
  std::unique_ptr<uint8_t[]> blockA, blockB, decBlock, scratchBlock;
  auto* encA = Aligned<G729EncoderState>(blockA, static_cast<size_t>(G729EncoderSize()));
  auto* encB = Aligned<G729EncoderState>(blockB, static_cast<size_t>(G729EncoderSize()));
  auto* dec = Aligned<G729DecoderState>(decBlock, static_cast<size_t>(G729DecoderSize()));
  uint8_t* scratch = Aligned<uint8_t>(scratchBlock, 3 * static_cast<size_t>(G729ScratchBytes));
  encA->scratchStart = nullptr;
  encB->scratchStart = nullptr;
  dec->scratchStart = nullptr;
  G729AttachScratch(encA, scratch);
  G729AttachScratch(encB, scratch + G729ScratchBytes);
  G729AttachDecoderScratch(dec, scratch + 2 * G729ScratchBytes);
  if (G729EncoderInit(encA, 4, 0) != 0 || G729EncoderInit(encB, 4, 0) != 0 || G729DecoderInit(dec, 0) != 0)
    __builtin_trap();
  const size_t frames = (size - 1) / 160;
  for (size_t f = 0; f < frames && f < 300; ++f) {
    int16_t pcm[80];
    std::memcpy(pcm, data + 1 + 160 * f, sizeof pcm);
    uint8_t a[G729MaxFrameBytes] = {};
    uint8_t b[G729MaxFrameBytes] = {};
    int32_t typeA = -2, typeB = -2;
    CpuDispatchLevel.store(0);
    if (G729EncodeFrame(encA, pcm, a, 0, &typeA) != 0) __builtin_trap();
    CpuDispatchLevel.store(second);
    if (G729EncodeFrameBasic(encB, pcm, b, &typeB) != 0) __builtin_trap();
    CpuDispatchLevel.store(highest);
    if (typeA != G729Frame8000 || typeB != G729Frame8000 || std::memcmp(a, b, sizeof a) != 0) __builtin_trap();
    if (std::memcmp(encA->synthFrame, encB->synthFrame, 80 * sizeof(int16_t)) != 0) __builtin_trap();
    int16_t out[80];
    if (G729DecodeFrame(dec, a, typeA, out) != 0) __builtin_trap();
  }
  return 0;
}
