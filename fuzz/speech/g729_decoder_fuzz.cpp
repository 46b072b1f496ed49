// A stream of received G.729 frames through the Annex A codec table's
// decoder. Each record's byte picks the frame type (-1..7) and the byte count
// handed over (0..31).
#include "fuzz/speech/g729_decoder_stream.h"

using namespace qorhs::speech;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzzing::DecodeFrameStream(G729ACodecTable, 8000, data, size, [](uint8_t head) {
    return fuzzing::PickedFrame{static_cast<int32_t>(head & 7) - 1, head >> 3, 8000};
  });
}
