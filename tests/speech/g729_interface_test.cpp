// The Annex A codec operation table: refusals, sizes, the glue sequence.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "speech/alloc.h"
#include "speech/cpu.h"
#include "speech/g729_interface.h"

namespace qorhs::speech::g729_interface_test {
namespace {

// Drives the G.729 Annex A operation table from the caller's side, both directly and through an
// opened instance. Options builds an acceptable 8 kbit/s request that the tests then spoil, while
// Instance walks the full opening order: info size, info, bank count, banks, allocation, open.
// Direction 0 makes an encoder and 1 a decoder, and one frame is 160 bytes of PCM (80 samples)
// against 10 coded bytes. Refusal tests preset outputs with marker values to show what a failed
// call leaves alone, and the last test sends a signal through an encoder and a decoder.
G729CodecOptions Options(int32_t direction, int32_t rate = 8000, int32_t vad = 0) {
  // Value initialization zeroes the fields not set below, such as law and the reserved mode words.
  G729CodecOptions o{};
  o.direction = direction;
  o.frameSize = 160;
  o.pcmType = {8000, 16, 1};
  o.modeCount = 6;
  o.modes.bitRate = rate;
  o.modes.vad = vad;
  return o;
}

// An instance opened the way the audio coding module's glue does it.
struct Instance {
  // Owns the info record and both banks. The handle points into bank memory, so it is valid only
  // as long as this object lives.
  std::vector<void*> blocks;
  G729MemoryBank banks[2]{};
  G729Handle handle = nullptr;
  // Uses EXPECT throughout because the ASSERT macros return from the function, which a constructor
  // does not allow; after a failed step the later ones still run.
  explicit Instance(int32_t direction) {
    const G729CodecTable& t = G729ACodecTable;
    int32_t infoSize = 0;
    EXPECT_EQ(t.infoSize(&infoSize), 0);
    auto* info = static_cast<G729CodecInfo*>(MallocAligned32(infoSize));
    blocks.push_back(info);
    EXPECT_EQ(t.info(nullptr, info), 0);
    // Starts from the defaults reported for a null handle. Those name a decoder with vad 1, so
    // direction and vad must both be overridden before the banks are requested.
    G729CodecOptions o = info->options;
    o.direction = direction;
    o.modes.vad = 0;
    o.modes.reserved1 = 0;
    o.modes.reserved2 = 0;
    o.law = 0;
    o.modes.bitRate = 8000;
    int32_t count = 0;
    EXPECT_EQ(t.bankCount(&o, &count), 0);
    // The count has to match the two-element banks array, which the next call fills without being
    // told its length.
    EXPECT_EQ(count, 2);
    EXPECT_EQ(t.banks(&o, banks), 0);
    // Iterates by reference so that each pointer lands in the record given to open; a copy would
    // leave the banks without memory. The 32-byte allocation matches the alignment that the banks
    // call reports.
    for (auto& b : banks) {
      b.pointer = MallocAligned32(b.size);
      blocks.push_back(b.pointer);
    }
    EXPECT_EQ(t.open(&o, banks, &handle), 0);
    // With a live handle the same record now reports the instance's own settings, so an encoder
    // shows direction 0 here instead of the default 1.
    EXPECT_EQ(t.info(handle, info), 0);
    EXPECT_EQ(info->options.direction, direction);
    EXPECT_EQ(info->options.modes.vad, 0);
  }
  ~Instance() {
    for (void* b : blocks) FreeAligned32(b);
  }
};

TEST(G729Interface, InfoWithoutHandle) {
  int32_t size = 0;
  EXPECT_EQ(G729CodecInfoSize(nullptr), G729ErrNullArgument);
  ASSERT_EQ(G729CodecInfoSize(&size), 0);
  EXPECT_EQ(size, static_cast<int32_t>(sizeof(G729CodecInfo)));
  EXPECT_EQ(G729ACodecInfo(nullptr, nullptr), G729ErrNullArgument);
  G729CodecInfo info;
  // Fills the record with a nonzero pattern so that the zeros expected below, such as law and
  // truncation, must have been written by the call.
  std::memset(&info, 0x5A, sizeof(info));
  ASSERT_EQ(G729ACodecInfo(nullptr, &info), 0);
  EXPECT_STREQ(info.name, "IPP_G729A");
  EXPECT_EQ(info.maxFrameBytes, 15);
  EXPECT_EQ(info.pcmTypeCount, 1);
  EXPECT_EQ(info.pcmTypes->sampleRate, 8000);
  EXPECT_EQ(info.pcmTypes->bitsPerSample, 16);
  EXPECT_EQ(info.pcmTypes->channels, 1);
  EXPECT_EQ(info.rateCount, 1);
  EXPECT_EQ(info.rates[0], 8000);
  EXPECT_EQ(info.options.direction, 1);
  EXPECT_EQ(info.options.modes.bitRate, 8000);
  EXPECT_EQ(info.options.modes.vad, 1);
  EXPECT_EQ(info.options.frameSize, 160);
  EXPECT_EQ(info.options.modeCount, 6);
  EXPECT_EQ(info.options.law, 0);
  EXPECT_EQ(info.options.modes.truncation, 0);
  EXPECT_EQ(info.options.modes.reserved3, 0);
  EXPECT_EQ(G729ACodecTable.kind, 0);
}

TEST(G729Interface, BanksRefusalsAndSizes) {
  G729CodecOptions o = Options(0);
  G729MemoryBank banks[2];
  int32_t count = 0;
  EXPECT_EQ(G729CodecBankCount(nullptr, &count), G729ErrNullArgument);
  EXPECT_EQ(G729CodecBankCount(&o, nullptr), G729ErrNullArgument);
  EXPECT_EQ(G729ACodecBanks(nullptr, banks), G729ErrNullArgument);
  EXPECT_EQ(G729ACodecBanks(&o, nullptr), G729ErrNullArgument);
  // A refused rate still has bank 0's fixed fields written.
  std::memset(banks, 0x77, sizeof(banks));
  G729CodecOptions bad = Options(0, 6400);
  EXPECT_EQ(G729ACodecBanks(&bad, banks), G729ErrBadRate);
  // Under the 0x77 fill, a null pointer, 32 and 0 can only come from the refused call itself.
  EXPECT_EQ(banks[0].pointer, nullptr);
  EXPECT_EQ(banks[0].alignment, 32);
  EXPECT_EQ(banks[0].kind, 0);
  G729CodecOptions badDirection = Options(2);
  EXPECT_EQ(G729ACodecBanks(&badDirection, banks), G729ErrNotDone);
  for (int32_t direction : {0, 1}) {
    G729CodecOptions ok = Options(direction);
    ASSERT_EQ(G729ACodecBanks(&ok, banks), 0);
    // Bank 0 gets only a lower bound, while bank 1 must have the same exact size for an encoder
    // and a decoder.
    EXPECT_GT(banks[0].size, 16);
    EXPECT_EQ(banks[1].size, 10280);
    EXPECT_EQ(banks[1].alignment, 32);
    EXPECT_EQ(banks[1].kind, 1);
  }
}

TEST(G729Interface, OpenRefusalsInOrder) {
  G729CodecOptions o = Options(1);
  G729MemoryBank banks[2];
  ASSERT_EQ(G729ACodecBanks(&o, banks), 0);
  // A vector's storage need not start on a 32-byte boundary, so each gets 32 spare bytes; aligning
  // moves the start by at most 31.
  std::vector<uint8_t> b0(banks[0].size + 32), b1(banks[1].size + 32);
  // Rounds the address up to a multiple of 32: 0x1010 plus 31 is 0x102F, and clearing the low five
  // bits gives 0x1020. An aligned address stays put.
  auto align = [](std::vector<uint8_t>& v) { return reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(v.data()) + 31) & ~uintptr_t{31}); };
  banks[0].pointer = align(b0);
  banks[1].pointer = align(b1);
  G729Handle h = nullptr;
  EXPECT_EQ(G729ACodecOpen(nullptr, banks, &h), G729ErrNullArgument);
  EXPECT_EQ(G729ACodecOpen(&o, nullptr, &h), G729ErrNullArgument);
  EXPECT_EQ(G729ACodecOpen(&o, banks, nullptr), G729ErrNullHandle);
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas in the table capture nothing; each
    // edits only the copies passed to it.
    void (*change)(G729CodecOptions&, G729MemoryBank*);
    int32_t status;
  } cases[] = {
      {"bank 0 null", [](G729CodecOptions&, G729MemoryBank* b) { b[0].pointer = nullptr; }, G729ErrNullArgument},
      {"bank 0 size 0", [](G729CodecOptions&, G729MemoryBank* b) { b[0].size = 0; }, G729ErrBadBankSize},
      {"bank 0 too small", [](G729CodecOptions&, G729MemoryBank* b) { b[0].size -= 1; }, G729ErrBadBankSize},
      {"bank 1 null", [](G729CodecOptions&, G729MemoryBank* b) { b[1].pointer = nullptr; }, G729ErrNullArgument},
      {"bank 1 negative", [](G729CodecOptions&, G729MemoryBank* b) { b[1].size = -1; }, G729ErrBadBankSize},
      {"bank 1 too small", [](G729CodecOptions&, G729MemoryBank* b) { b[1].size = 10279; }, G729ErrBadBankSize},
      {"vad 2", [](G729CodecOptions& o, G729MemoryBank*) { o.modes.vad = 2; }, G729ErrBadVad},
      {"16 kHz", [](G729CodecOptions& o, G729MemoryBank*) { o.pcmType.sampleRate = 16000; }, G729ErrBadPcmType},
      {"8 bits", [](G729CodecOptions& o, G729MemoryBank*) { o.pcmType.bitsPerSample = 8; }, G729ErrBadPcmType},
      {"stereo", [](G729CodecOptions& o, G729MemoryBank*) { o.pcmType.channels = 2; }, G729ErrBadPcmType},
      {"11800", [](G729CodecOptions& o, G729MemoryBank*) { o.modes.bitRate = 11800; }, G729ErrBadRate},
      {"null bank before vad", [](G729CodecOptions& o, G729MemoryBank* b) { o.modes.vad = 5; b[1].pointer = nullptr; }, G729ErrNullArgument},
  };
  // Each case starts from fresh copies of a request that open accepts, so the status comes from
  // that case's change alone. The last case breaks two things at once and shows that the bank
  // pointers are checked before vad.
  for (const Case& c : cases) {
    G729CodecOptions oc = o;
    G729MemoryBank bc[2] = {banks[0], banks[1]};
    c.change(oc, bc);
    // The value 1 is a marker that is never dereferenced; finding it afterwards proves that these
    // refusals do not touch the caller's handle.
    G729Handle handle = reinterpret_cast<G729Handle>(0x1);
    EXPECT_EQ(G729ACodecOpen(&oc, bc, &handle), c.status) << c.what;
    EXPECT_EQ(handle, reinterpret_cast<G729Handle>(0x1)) << c.what;
  }
  // A direction other than 0 or 1: the handle stays at bank 0, -6.
  G729CodecOptions od = o;
  // Unlike the table's refusals, this one comes after the handle and the header have been written,
  // so a non-null handle does not prove that open succeeded.
  od.direction = 3;
  EXPECT_EQ(G729ACodecOpen(&od, banks, &h), G729ErrNotDone);
  EXPECT_EQ(h, banks[0].pointer);
  EXPECT_EQ(static_cast<G729InstanceHeader*>(h)->direction, 3);
  // The same banks can be opened again after the failed attempt, without new memory.
  ASSERT_EQ(G729ACodecOpen(&o, banks, &h), 0);
  EXPECT_EQ(h, banks[0].pointer);
}

TEST(G729Interface, EveryOtherRateIsRefused) {
  Instance enc(0), dec(1);
  // 6400 and 11800 are rates the multi-rate codec handles, and 7999 is a near miss; this table
  // takes 8000 alone.
  for (int32_t rate : {6400, 11800, 0, 7999}) {
    G729CodecOptions o = Options(0, rate);
    G729MemoryBank banks[2];
    EXPECT_EQ(G729ACodecBanks(&o, banks), G729ErrBadRate);
    G729CodecModes modes{rate, 0, 0, 0, 0, 0};
    EXPECT_EQ(G729ACodecRestart(&modes, enc.handle), G729ErrBadRate);
    EXPECT_EQ(G729ACodecSetModes(&modes, enc.handle), G729ErrBadRate);
    int32_t out = -99;
    EXPECT_EQ(G729ACodecOutputSize(&o, rate, 160, &out), G729ErrBadRate);
    // A refused rate leaves the caller's size as it was.
    EXPECT_EQ(out, -99);
    int16_t pcm[80] = {};
    uint8_t frame[15] = {};
    G729PcmBuffer in{pcm, 160, {8000, 16, 1}, rate};
    G729FrameBuffer fb{frame, 0, 0, 0};
    EXPECT_EQ(G729ACodecEncode(enc.handle, &in, &fb), G729ErrBadRate);
    G729FrameBuffer din{frame, 10, 3, rate};
    G729PcmBuffer dout{pcm, 0, {0, 0, 0}, 0};
    EXPECT_EQ(G729ACodecDecode(dec.handle, &din, &dout), G729ErrBadRate);
  }
}

TEST(G729Interface, OutputSizeTable) {
  // Encoding rounds up to whole frames: 200 bytes of PCM count as two, giving 20 bytes, but 100 is
  // under one frame and gives -6. Decoding with vad 0 turns 30 bytes into three frames, 480 bytes;
  // with vad 1, 10 bytes ask for room for 2400. At that ratio 2000000000 bytes would need a size
  // beyond int32_t, and the expected answer is -6.
  const struct {
    int32_t direction, vad, input, status, output;
  } cases[] = {
      {0, 0, 160, 0, 10},   {0, 0, 200, 0, 20},    {0, 0, 100, -6, 0},  {0, 0, 0, -6, 0},   {0, 0, -5, -6, 0},
      {0, 2, 160, -2, 0},   {1, 0, 30, 0, 480},    {1, 0, 9, -6, 0},    {1, 1, 10, 0, 2400}, {1, 1, 1, -6, 0},
      {1, 2, 10, -2, 0},    {2, 0, 200, 0, 320},   {3, 0, 160, -6, 0},  {1, 1, 2000000000, -6, 0},
  };
  for (const auto& c : cases) {
    G729CodecOptions o = Options(c.direction, 8000, c.vad);
    int32_t out = -99;
    EXPECT_EQ(G729ACodecOutputSize(&o, 8000, c.input, &out), c.status) << c.direction << " " << c.vad << " " << c.input;
    // The output column means something only for status 0; the zeros in refused rows are not
    // compared.
    if (c.status == 0) {
      EXPECT_EQ(out, c.output);
    }
  }
  G729CodecOptions o = Options(0);
  int32_t out = 0;
  EXPECT_EQ(G729ACodecOutputSize(nullptr, 8000, 160, &out), G729ErrNullArgument);
  EXPECT_EQ(G729ACodecOutputSize(&o, 8000, 160, nullptr), G729ErrNullArgument);
}

TEST(G729Interface, SetFrameSizeNeverChangesAnything) {
  G729CodecOptions o = Options(0);
  // The statuses below need only a non-null handle, so the address of an int will do.
  int dummy = 0;
  EXPECT_EQ(G729CodecSetFrameSize(nullptr, &dummy, 160), G729ErrNullArgument);
  EXPECT_EQ(G729CodecSetFrameSize(&o, nullptr, 160), G729ErrNullHandle);
  // Even 160, the size the options already hold, is answered with not done; only zero and negative
  // sizes get the frame size error.
  EXPECT_EQ(G729CodecSetFrameSize(&o, &dummy, 160), G729ErrNotDone);
  EXPECT_EQ(G729CodecSetFrameSize(&o, &dummy, 0), G729ErrBadFrameSize);
  EXPECT_EQ(G729CodecSetFrameSize(&o, &dummy, -3), G729ErrBadFrameSize);
}

TEST(G729Interface, EncodeRefusalsAndConsumption) {
  Instance enc(0), dec(1);
  int16_t pcm[160];
  // Gives a repeatable signal within -2000 to 2000: for i = 5, 4885 % 4001 is 884, which becomes
  // -1116.
  for (int i = 0; i < 160; ++i) pcm[i] = static_cast<int16_t>((i * 977) % 4001 - 2000);
  uint8_t frame[15];
  std::memset(frame, 0xEE, sizeof(frame));
  G729FrameBuffer out{frame, -1, -1, -1};
  // One byte short of a frame: nothing may be encoded, and both the record and the frame buffer
  // must keep their markers.
  G729PcmBuffer in{pcm, 159, {8000, 16, 1}, 8000};
  EXPECT_EQ(G729ACodecEncode(enc.handle, &in, &out), G729ErrNotDone);
  EXPECT_EQ(out.bytes, -1);
  EXPECT_EQ(frame[0], 0xEE);
  in.bytes = -1;  // compared unsigned: a huge count
  EXPECT_EQ(G729ACodecEncode(enc.handle, &in, nullptr), G729ErrNullArgument);
  EXPECT_EQ(G729ACodecEncode(nullptr, &in, &out), G729ErrNullHandle);
  in.pcmType.channels = 2;
  in.bytes = 320;
  EXPECT_EQ(G729ACodecEncode(enc.handle, &in, &out), G729ErrBadPcmType);
  in.pcmType.channels = 1;
  // The two wrong-direction calls answer differently: encoding on a decoder reports a null
  // argument, decoding on an encoder reports not done.
  EXPECT_EQ(G729ACodecEncode(dec.handle, &in, &out), G729ErrNullArgument) << "encode on a decoder";
  G729PcmBuffer nullSamples = in;
  nullSamples.samples = nullptr;
  EXPECT_EQ(G729ACodecEncode(enc.handle, &nullSamples, &out), G729ErrNotDone);
  ASSERT_EQ(G729ACodecEncode(enc.handle, &in, &out), 0);
  // The call encodes one frame even when offered two, and replaces the 320 offered with the 160
  // bytes consumed. A caller must advance its sample pointer and set the count again before the
  // next call.
  EXPECT_EQ(in.bytes, 160);
  EXPECT_EQ(out.bytes, 10);
  EXPECT_EQ(out.frameType, 3);
  EXPECT_EQ(out.bitRate, 8000);
  EXPECT_EQ(frame[10], 0xEE) << "only 10 bytes written";
}

TEST(G729Interface, DecodeRefusalsLostFrameAndShortFrame) {
  Instance enc(0), dec(1);
  int16_t pcm[80];
  uint8_t frame[10] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0x11, 0x22};
  G729FrameBuffer in{frame, 10, 3, 8000};
  G729PcmBuffer out{pcm, 0, {0, 0, 0}, 0};
  EXPECT_EQ(G729ACodecDecode(dec.handle, &in, nullptr), G729ErrNullArgument);
  EXPECT_EQ(G729ACodecDecode(nullptr, &in, &out), G729ErrNullHandle);
  EXPECT_EQ(G729ACodecDecode(enc.handle, &in, &out), G729ErrNotDone) << "decode on an encoder";
  // A null input record stands for a lost frame, and the decoder still delivers a full 160 bytes.
  ASSERT_EQ(G729ACodecDecode(dec.handle, nullptr, &out), 0);
  EXPECT_EQ(out.bytes, 160);
  // The format was passed in as zeros, so these values come from the decoder.
  EXPECT_EQ(out.pcmType.sampleRate, 8000);
  EXPECT_EQ(out.pcmType.bitsPerSample, 16);
  EXPECT_EQ(out.pcmType.channels, 1);
  EXPECT_EQ(out.bitRate, 8000);
  ASSERT_EQ(G729ACodecDecode(dec.handle, &in, &out), 0);
  EXPECT_EQ(in.bytes, 10);
  G729PcmBuffer nullPcm{nullptr, 0, {0, 0, 0}, 0};
  EXPECT_EQ(G729ACodecDecode(dec.handle, &in, &nullPcm), G729ErrNotDone);
  // A 2-byte payload handed over as an 8 kbit/s frame is not read (it is
  // concealed as lost); the record reports the type's size afterwards.
  uint8_t* two = new uint8_t[2]{0xAB, 0xCD};
  // The payload sits in a heap block of exactly two bytes, so a memory checker can catch any read
  // beyond it.
  G729FrameBuffer shortIn{two, 2, 3, 8000};
  EXPECT_EQ(G729ACodecDecode(dec.handle, &shortIn, &out), 0);
  EXPECT_EQ(shortIn.bytes, 10);
  delete[] two;
}

TEST(G729Interface, RestartAndSetModes) {
  Instance enc(0), dec(1);
  G729CodecModes modes{8000, 0, 1, 0, 0, 0};
  EXPECT_EQ(G729ACodecRestart(nullptr, enc.handle), G729ErrNullArgument);
  EXPECT_EQ(G729ACodecRestart(&modes, nullptr), G729ErrNullHandle);
  modes.vad = 3;
  EXPECT_EQ(G729ACodecRestart(&modes, enc.handle), G729ErrBadVad);
  EXPECT_EQ(G729ACodecSetModes(&modes, enc.handle), G729ErrBadVad);
  modes.vad = 1;
  ASSERT_EQ(G729ACodecSetModes(&modes, dec.handle), 0);
  // Reads the setting back through the header, which lies at the very start of the memory the
  // handle points to.
  EXPECT_EQ(static_cast<G729InstanceHeader*>(dec.handle)->vad, 1);
  // Sets vad to 0 before the first pass because the restart below applies the same modes; with
  // different settings the two passes could not be expected to match.
  modes.vad = 0;
  ASSERT_EQ(G729ACodecSetModes(&modes, enc.handle), 0);

  // Restart returns an encoder to its freshly opened state: same bytes again.
  int16_t pcm[160];
  // Keeps the samples within -3000 to 2999: i = 1 gives 1919 - 3000 = -1081.
  for (int i = 0; i < 160; ++i) pcm[i] = static_cast<int16_t>(((i * 7919) % 6000) - 3000);
  auto encodeTwo = [&](std::vector<uint8_t>& bytes) {
    // Two frames are needed because the second also depends on the state left by the first, which
    // the restart has to clear.
    for (int f = 0; f < 2; ++f) {
      uint8_t frame[10];
      G729PcmBuffer in{pcm + 80 * f, 160, {8000, 16, 1}, 8000};
      G729FrameBuffer out{frame, 0, 0, 0};
      // A failed ASSERT leaves only this lambda, so the test body goes on and compares whatever
      // bytes were collected.
      ASSERT_EQ(G729ACodecEncode(enc.handle, &in, &out), 0);
      bytes.insert(bytes.end(), frame, frame + 10);
    }
  };
  std::vector<uint8_t> first, second;
  encodeTwo(first);
  ASSERT_EQ(G729ACodecRestart(&modes, enc.handle), 0);
  encodeTwo(second);
  EXPECT_EQ(first, second);
  // A header direction other than 0 or 1 gives -6 after the header was written.
  static_cast<G729InstanceHeader*>(dec.handle)->direction = 7;
  modes.vad = 1;
  EXPECT_EQ(G729ACodecRestart(&modes, dec.handle), G729ErrNotDone);
  EXPECT_EQ(static_cast<G729InstanceHeader*>(dec.handle)->vad, 1);
}

TEST(G729Interface, GlueSequenceRoundTrip) {
  InitCpuDispatch();
  Instance enc(0), dec(1);
  std::vector<int16_t> pcm(800);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(3000.0 * std::sin(i * 0.07) + 1000.0 * std::sin(i * 0.31));
  std::vector<uint8_t> payload;
  // Offsets count samples while the buffer record counts bytes, hence steps of 80 beside a size of
  // 160. The 800 samples make ten frames and 100 payload bytes.
  for (size_t off = 0; off < pcm.size(); off += 80) {
    uint8_t frame[10];
    G729PcmBuffer in{pcm.data() + off, 160, {8000, 16, 1}, 8000};
    G729FrameBuffer out{frame, 0, 0, 0};
    ASSERT_EQ(G729ACodecEncode(enc.handle, &in, &out), 0);
    ASSERT_EQ(out.bytes, 10);
    payload.insert(payload.end(), frame, frame + 10);
  }
  std::vector<int16_t> decoded(pcm.size());
  for (size_t f = 0; f * 10 < payload.size(); ++f) {
    G729FrameBuffer in{payload.data() + 10 * f, 10, 3, 8000};
    G729PcmBuffer out{decoded.data() + 80 * f, 0, {0, 0, 0}, 0};
    ASSERT_EQ(G729ACodecDecode(dec.handle, &in, &out), 0);
    ASSERT_EQ(out.bytes, 160);
  }
  // The decoded tone carries energy comparable to the input.
  double ein = 0, eout = 0;
  // Skips the first two frames, where both codec states are still starting from nothing.
  for (size_t i = 160; i < pcm.size(); ++i) {
    ein += double(pcm[i]) * pcm[i];
    eout += double(decoded[i]) * decoded[i];
  }
  // Energy limits of a quarter and four times allow the amplitude to halve or double. Sums of
  // squares also need no sample alignment between input and output.
  EXPECT_GT(eout, ein * 0.25);
  EXPECT_LT(eout, ein * 4.0);
}

}  // namespace
}  // namespace qorhs::speech::g729_interface_test
