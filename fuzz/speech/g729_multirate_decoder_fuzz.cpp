// A stream of received frames through the multi-rate codec table's decoder
// (6.4, 8 and 11.8 kbit/s frames of both LPC modes, SID, untransmitted and
// lost frames, unknown types). Each record's byte picks the frame type
// (-1..6) and whether the byte count handed over is the type's own or shorter.
#include "fuzz/speech/g729_decoder_stream.h"
#include "speech/g729_frame.h"

using namespace qorhs::speech;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzzing::DecodeFrameStream(G729ICodecTable, 6400, data, size, [](uint8_t head) {
    const int32_t type = static_cast<int32_t>(head & 7) - 1;
    const int32_t full = G729FrameTypeBytes(type);
    const int32_t count = (head & 8) != 0 ? full : (head >> 4) % (full + 1);
    const int32_t rate = type == G729Frame11800 ? 11800 : (type == G729Frame8000 ? 8000 : 6400);
    return fuzzing::PickedFrame{type, count, rate};
  });
}
