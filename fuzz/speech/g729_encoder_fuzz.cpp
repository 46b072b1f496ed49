// Arbitrary 16-bit PCM through the Annex A encoder, detection on or off, and
// every frame it produces through both decoder roads (Annex A and main body).
// Input: one flag byte (bit 0 detection, bit 1 which frames are reported lost),
// then native 16-bit samples, 80 per frame.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "speech/cpu.h"
#include "speech/g729_decoder.h"
#include "speech/g729_encoder.h"
#include "speech/g729_frame.h"

using namespace qorhs::speech;

namespace {
// Runs one encoder whose frames feed two decoders, trapping on a failed call or an unexpected
// frame type. All three states are built anew for each input and carry over from frame to frame;
// only the processor dispatch is set up once per process. Each state needs its scratch attached
// before its init call, and the three scratch areas are equal slices of one block.
template <typename T>
T* Aligned(std::unique_ptr<uint8_t[]>& block, size_t bytes) {
  block.reset(new uint8_t[bytes + 32]);
  // Rounds up to a multiple of 32: an address ending in 0x10 moves on 16 bytes. The block keeps
  // the raw pointer for freeing.
  return reinterpret_cast<T*>((reinterpret_cast<uintptr_t>(block.get()) + 31) & ~uintptr_t{31});
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const bool init = [] {
    InitCpuDispatch();
    return true;
  }();
  (void)init;
  const uint8_t flags = data[0];
  std::unique_ptr<uint8_t[]> encBlock, decBlockA, decBlockB, scratchBlock;
  auto* enc = Aligned<G729EncoderState>(encBlock, static_cast<size_t>(G729EncoderSize()));
  auto* decA = Aligned<G729DecoderState>(decBlockA, static_cast<size_t>(G729DecoderSize()));
  auto* decB = Aligned<G729DecoderState>(decBlockB, static_cast<size_t>(G729DecoderSize()));
  uint8_t* scratch = Aligned<uint8_t>(scratchBlock, 3 * static_cast<size_t>(G729ScratchBytes));
  // The blocks come uninitialised from new[], so these pointers are cleared before the attach
  // calls.
  enc->scratchStart = nullptr;
  decA->scratchStart = nullptr;
  decB->scratchStart = nullptr;
  G729AttachScratch(enc, scratch);
  G729AttachDecoderScratch(decA, scratch + G729ScratchBytes);
  G729AttachDecoderScratch(decB, scratch + 2 * G729ScratchBytes);
  if (G729EncoderInit(enc, 1, flags & 1) != 0 || G729DecoderInit(decA, 1) != 0 || G729DecoderInit(decB, 0) != 0)
    __builtin_trap();
  // A 326-byte input gives 325 / 160 = 2 frames; the last 5 bytes are ignored.
  const size_t frames = (size - 1) / 160;
  for (size_t f = 0; f < frames && f < 300; ++f) {
    int16_t pcm[80];
    std::memcpy(pcm, data + 1 + 160 * f, sizeof pcm);
    uint8_t bits[G729MaxFrameBytes] = {};
    int32_t type = -2;
    if (G729EncodeFrame(enc, pcm, bits, 1, &type) != 0) __builtin_trap();
    if (type != G729Frame8000 && type != G729FrameSid && type != G729FrameUntransmitted) __builtin_trap();
    if ((flags & 1) == 0 && type != G729Frame8000) __builtin_trap();
    // With bit 1 set, frames 4, 9, 14 and so on are reported lost to both decoders.
    const bool lost = (flags & 2) != 0 && f % 5 == 4;
    int16_t out[80];
    if (G729DecodeFrame(decA, bits, lost ? G729FrameLost : type, out) != 0) __builtin_trap();
    if (G729DecodeFrame(decB, bits, lost ? G729FrameLost : type, out) != 0) __builtin_trap();
  }
  return 0;
}
