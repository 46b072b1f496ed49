// The multi-rate codec table: rates, frame sizes, alternating 6.4 and
// 8 kbit/s frames on one instance, output sizes and refusals.
#include <gtest/gtest.h>

#include <vector>

#include "speech/alloc.h"
#include "speech/g729_decoder.h"
#include "speech/g729_frame.h"
#include "speech/g729_interface.h"
#include "tests/speech/g729_peer_fixture.h"

namespace qorhs::speech {
namespace {

// Direction 0 is the encoder and 1 the decoder. The frame size is in bytes: 80 samples of 16 bits
// make 160.
G729CodecOptions Options(int32_t direction, int32_t rate, int32_t vad = 0) {
  G729CodecOptions o{};
  o.direction = direction;
  o.frameSize = 160;
  o.pcmType = {8000, 16, 1};
  o.modeCount = 6;
  o.modes.bitRate = rate;
  o.modes.vad = vad;
  return o;
}

// Opens a codec the way a caller must: ask for the bank sizes, allocate them, then open on that
// memory. The instance owns the blocks and frees them at the end, so the handle must not outlive
// it, and a copy would free them twice.
struct Instance {
  std::vector<void*> blocks;
  G729MemoryBank banks[2]{};
  G729Handle handle = nullptr;
  Instance(int32_t direction, int32_t rate, int32_t vad = 0) {
    const G729CodecOptions o = Options(direction, rate, vad);
    EXPECT_EQ(G729ICodecTable.banks(&o, banks), 0);
    for (auto& b : banks) {
      b.pointer = MallocAligned32(b.size);
      blocks.push_back(b.pointer);
    }
    EXPECT_EQ(G729ICodecTable.open(&o, banks, &handle), 0);
  }
  ~Instance() {
    for (void* b : blocks) FreeAligned32(b);
  }
  // The decoder state is reached 16 bytes past the handle, so this has to follow any change to the
  // layout at the start of the codec's memory.
  G729DecoderState* Decoder() const { return reinterpret_cast<G729DecoderState*>(static_cast<uint8_t*>(handle) + 16); }
};

TEST(G729InterfaceMultiRate, InfoNamesTheThreeRates) {
  G729CodecInfo info{};
  ASSERT_EQ(G729ICodecTable.info(nullptr, &info), 0);
  EXPECT_STREQ(info.name, "IPP_G729I");
  ASSERT_EQ(info.rateCount, 3);
  EXPECT_EQ(std::vector<int32_t>(info.rates, info.rates + 3), (std::vector<int32_t>{11800, 8000, 6400}));
  EXPECT_EQ(info.maxFrameBytes, 15);
}

// The rate is chosen per frame through the PCM buffer, not by the rate given at opening. The
// encoder fills in size, type and rate of the frame, and the same structure goes straight to the
// decoder, whose mode must follow each change.
TEST(G729InterfaceMultiRate, AlternatingRatesOnOneInstance) {
  Instance enc(0, 6400), dec(1, 6400);
  const std::vector<int16_t> pcm = testing::VoicedSignal(40);
  for (size_t f = 0; f < 40; ++f) {
    const int32_t rate = f % 2 == 0 ? 6400 : 8000;
    uint8_t bits[G729MaxFrameBytes] = {};
    G729PcmBuffer in{const_cast<int16_t*>(pcm.data() + 80 * f), 160, {8000, 16, 1}, rate};
    G729FrameBuffer frame{bits, 0, 0, 0};
    ASSERT_EQ(G729ICodecTable.encode(enc.handle, &in, &frame), 0);
    EXPECT_EQ(frame.bytes, rate == 6400 ? 8 : 10);
    EXPECT_EQ(frame.frameType, rate == 6400 ? G729Frame6400 : G729Frame8000);
    EXPECT_EQ(frame.bitRate, rate);
    int16_t out[80];
    G729PcmBuffer pcmOut{out, 0, {0, 0, 0}, 0};
    ASSERT_EQ(G729ICodecTable.decode(dec.handle, &frame, &pcmOut), 0);
    EXPECT_EQ(pcmOut.bytes, 160);
    EXPECT_EQ(pcmOut.bitRate, rate);
    EXPECT_EQ(dec.Decoder()->codecMode, rate == 6400 ? 2 : 0);
  }
  // A lost frame is concealed and reports the last bit rate.
  int16_t out[80];
  G729PcmBuffer pcmOut{out, 0, {0, 0, 0}, 0};
  // Frame 39, the last one, was odd and therefore 8 kbit/s, so that is the rate reported for the
  // loss.
  EXPECT_EQ(G729ICodecTable.decode(dec.handle, nullptr, &pcmOut), 0);
  EXPECT_EQ(pcmOut.bitRate, 8000);
}

TEST(G729InterfaceMultiRate, ShortFramesDecodeAsLostAnd11800RoundTrips) {
  Instance enc(0, 6400), dec(1, 6400);
  const std::vector<int16_t> pcm = testing::VoicedSignal(2);
  uint8_t bits[G729MaxFrameBytes] = {};
  G729PcmBuffer in{const_cast<int16_t*>(pcm.data()), 160, {8000, 16, 1}, 11800};
  G729FrameBuffer frame{bits, 0, 0, 0};
  ASSERT_EQ(G729ICodecTable.encode(enc.handle, &in, &frame), 0);
  EXPECT_EQ(frame.frameType, G729Frame11800);
  EXPECT_EQ(frame.bytes, 15);
  in.bitRate = 7000;
  EXPECT_EQ(G729ICodecTable.encode(enc.handle, &in, &frame), G729ErrBadRate);
  int16_t out[80];
  G729PcmBuffer pcmOut{out, 0, {0, 0, 0}, 0};
  // Seven bytes of a 6.4 kbit/s frame: concealed, nothing read.
  std::vector<uint8_t> seven(7, 0xFF);
  G729FrameBuffer shortFrame{seven.data(), 7, G729Frame6400, 6400};
  EXPECT_EQ(G729ICodecTable.decode(dec.handle, &shortFrame, &pcmOut), 0);
  // The decoder writes the size the frame type calls for back into the caller's structure, so 7
  // becomes 8.
  EXPECT_EQ(shortFrame.bytes, 8);
  // The 15 bytes come from the encoding above. The decoder was opened for 6.4 kbit/s and still
  // takes them.
  G729FrameBuffer big{bits, 15, G729Frame11800, 11800};
  EXPECT_EQ(G729ICodecTable.decode(dec.handle, &big, &pcmOut), 0);
  EXPECT_EQ(pcmOut.bitRate, 11800);
}

// An encoder's input is rounded up to whole frames once it holds at least one: 200 bytes count as
// two frames, 2 * 8 = 16, while 100 bytes are refused. Without detection a decoder gives 160 bytes
// per frame, so 16 bytes at 6.4 kbit/s give 320.
TEST(G729InterfaceMultiRate, OutputSizesAndRefusals) {
  const struct {
    int32_t direction, vad, rate, input, status, output;
  } cases[] = {
      {0, 0, 6400, 160, 0, 8},    {0, 0, 6400, 200, 0, 16},   {0, 0, 8000, 160, 0, 10}, {0, 0, 11800, 320, 0, 30},
      {0, 0, 6400, 100, -6, 0},   {0, 0, 6400, 0, -6, 0},     {1, 0, 6400, 16, 0, 320}, {1, 0, 11800, 30, 0, 320},
      {1, 1, 11800, 10, 0, 2400}, {1, 0, 6400, 7, -6, 0},     {0, 0, 7000, 160, -4, 0}, {2, 0, 6400, 160, 0, 160},
      {3, 0, 6400, 160, -6, 0},   {1, 2, 6400, 16, -2, 0},
  };
  for (const auto& c : cases) {
    const G729CodecOptions o = Options(c.direction, c.rate, c.vad);
    int32_t out = -99;
    EXPECT_EQ(G729ICodecTable.outputSize(&o, c.rate, c.input, &out), c.status) << c.rate << " " << c.input;
    // The output is compared only on success; the zeros in the refused rows are placeholders.
    if (c.status == 0) {
      EXPECT_EQ(out, c.output) << c.rate << " " << c.input;
    }
  }
  G729CodecOptions o = Options(0, 5000);
  G729MemoryBank banks[2]{};
  EXPECT_EQ(G729ICodecTable.banks(&o, banks), G729ErrBadRate);
  o = Options(5, 6400);
  EXPECT_EQ(G729ICodecTable.banks(&o, banks), G729ErrNotDone);
  // A direction other than encoder or decoder: the handle is cleared again.
  Instance ok(0, 8000);
  G729CodecOptions bad = Options(7, 8000);
  // The handle starts out non-null so that the clearing is visible. The banks belong to the open
  // instance, which is used again below.
  G729Handle h = reinterpret_cast<G729Handle>(0x1);
  EXPECT_EQ(G729ICodecTable.open(&bad, ok.banks, &h), G729ErrNotDone);
  EXPECT_EQ(h, nullptr);
  G729CodecModes modes{6400, 0, 2, 0, 0, 0};
  EXPECT_EQ(G729ICodecTable.setModes(&modes, ok.handle), G729ErrBadVad);
  // With the detection setting now valid, the rate is the only reason left for a refusal.
  modes.vad = 1;
  modes.bitRate = 9600;
  EXPECT_EQ(G729ICodecTable.restart(&modes, ok.handle), G729ErrBadRate);
}

}  // namespace
}  // namespace qorhs::speech
