// Annex A encoder and decoder: determinism at every processor level, frame
// checks, concealment of lost frames and parity errors, comfort noise.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <cstring>
#include <memory>
#include <vector>

#include "speech/cpu.h"
#include "speech/dispersion.h"
#include "speech/filters.h"
#include "speech/g729_cng.h"
#include "speech/g729_decoder.h"
#include "speech/g729_encoder.h"
#include "speech/g729_frame.h"
#include "speech/g729_vad.h"
#include "speech/primitive.h"
#include "speech/tables_g729.h"
#include "tests/speech/g729_peer_fixture.h"

namespace qorhs::speech::g729_codec_test {
namespace {

using testing::LevelGuard;

// Holds an encoder state and its working memory for one test. The state lives inside mem and is
// given the address of the scratch member, so an Encoder must stay where it was constructed: a
// moved copy would still work in the old scratch array.
struct Encoder {
  std::unique_ptr<uint8_t[]> mem = std::make_unique<uint8_t[]>(G729EncoderSize() + 32);
  alignas(32) uint8_t scratch[G729ScratchBytes];
  G729EncoderState* s;
  Encoder() {
    // Rounds the address up to a multiple of 32: 0x1010 + 31 = 0x102F, and clearing the low five
    // bits gives 0x1020. At most 31 bytes are skipped, which the 32 extra bytes in mem cover.
    s = reinterpret_cast<G729EncoderState*>((reinterpret_cast<uintptr_t>(mem.get()) + 31) & ~uintptr_t{31});
    s->scratchStart = nullptr;
    G729AttachScratch(s, scratch);
    EXPECT_EQ(G729EncoderInit(s, 1, 0), 0);
  }
};

// The decoding counterpart of Encoder, with the same 32-byte rounding and the same need to stay in
// place, because the state keeps pointers into scratch.
struct Decoder {
  std::unique_ptr<uint8_t[]> mem = std::make_unique<uint8_t[]>(G729DecoderSize() + 32);
  alignas(32) uint8_t scratch[G729ScratchBytes];
  G729DecoderState* s;
  Decoder() {
    s = reinterpret_cast<G729DecoderState*>((reinterpret_cast<uintptr_t>(mem.get()) + 31) & ~uintptr_t{31});
    s->scratchStart = nullptr;
    // The scratch area is attached before the init, which keeps it. A decoder initialised with no
    // area answers G729StatusNotReady to a frame, as DecoderChecksChangeNothing shows.
    G729AttachDecoderScratch(s, scratch);
    EXPECT_EQ(G729DecoderInit(s, 1), 0);
  }
};

// A voiced, speech-like test signal with pauses, bursts and a clipped stretch.
std::vector<int16_t> TestSignal(size_t frames) {
  std::vector<int16_t> x(frames * 80);
  // The fixed seed makes the signal identical on every run; the generator relies on unsigned
  // arithmetic wrapping modulo 2^32.
  uint32_t seed = 99;
  for (size_t i = 0; i < x.size(); ++i) {
    seed = seed * 1664525u + 1013904223u;
    // The top 16 bits, 0 to 65535, are shifted to -32768 to 32767 and scaled, so noise lies from
    // -1 up to just below 1.
    const double noise = (static_cast<int32_t>(seed >> 16) - 32768) / 32768.0;
    const double t = static_cast<double>(i);
    const double pitch = 2 * M_PI * (110.0 + 40.0 * std::sin(t / 3000.0)) / 8000.0;
    double v = 0;
    for (int h = 1; h <= 8; ++h) v += std::sin(pitch * h * t) / h;
    // Blocks of 1600 samples (20 frames) follow a loud, loud, quiet pattern: samples 3200 to 4799
    // are the first pause, at a fiftieth of the amplitude.
    const double envelope = (i / 1600) % 3 == 2 ? 0.02 : 1.0;
    double sample = envelope * (6000.0 * v + 400.0 * noise);
    // This first applies at sample 12000, which is frame 150, so the 200-frame signal reaches it
    // and the signals of 12 frames or fewer used below do not.
    if ((i / 4000) % 4 == 3) sample *= 8.0;  // saturating stretch
    // The clamp has to come before the cast, since converting a double outside the int16_t range
    // is undefined behaviour.
    x[i] = static_cast<int16_t>(std::max(-32768.0, std::min(32767.0, sample)));
  }
  return x;
}

// Encodes with a fresh encoder, so equal input must give equal bytes. 80 samples become 10 bytes,
// and a last partial frame is dropped. The type starts at -1 so that the expected 3 can come only
// from the encoder.
std::vector<uint8_t> EncodeAll(const std::vector<int16_t>& pcm) {
  Encoder enc;
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 80 <= pcm.size(); i += 80) {
    uint8_t frame[10];
    int32_t type = -1;
    EXPECT_EQ(G729EncodeFrame(enc.s, pcm.data() + i, frame, 1, &type), 0);
    EXPECT_EQ(type, 3);
    bytes.insert(bytes.end(), frame, frame + 10);
  }
  return bytes;
}

// Decodes with a frame-type pattern: -1 marks a lost frame.
std::vector<int16_t> DecodeAll(const std::vector<uint8_t>& bytes, const std::vector<int32_t>& types = {}) {
  Decoder dec;
  std::vector<int16_t> pcm;
  // Ten bytes are handed over per frame, lost ones included, so the length of bytes must be a
  // multiple of ten.
  for (size_t f = 0; f * 10 < bytes.size(); ++f) {
    int16_t out[80];
    // Frames beyond the end of types count as ordinary speech, type 3; an empty list therefore
    // decodes everything as received.
    const int32_t type = f < types.size() ? types[f] : 3;
    EXPECT_EQ(G729DecodeFrame(dec.s, bytes.data() + 10 * f, type, out), 0);
    pcm.insert(pcm.end(), out, out + 80);
  }
  return pcm;
}

// Each state's sub-records follow its fixed part on 16-byte starts, each as
// large as its size query reports, and the state's reported size is the last
// one's end plus 128 bytes of alignment room.
TEST(G729Codec, SubRecordsAreLaidOutByTheirSizeQueries) {
  int32_t highPass = 0, memory = 0, vad = 0, dispersion = 0;
  ASSERT_EQ(HighPassFilterStateSize(&highPass), StatusOk);
  ASSERT_EQ(G729FilterMemorySize(&memory), 0);
  ASSERT_EQ(G729VadStateSize(&vad), 0);
  ASSERT_EQ(DispersionStateSize(&dispersion), StatusOk);
  // Rounds up to a multiple of 16: 16 stays 16 and 17 becomes 32.
  auto align = [](ptrdiff_t v) { return (v + 15) & ~ptrdiff_t{15}; };
  auto at = [](const void* base, const void* p) {
    return static_cast<const uint8_t*>(p) - static_cast<const uint8_t*>(base);
  };
  struct Case {
    const char* name;
    // fixed is the size of the state structure itself; the other four are byte offsets of the
    // sub-records from the start of the state, in memory order. The sizes array must follow that
    // same order.
    ptrdiff_t fixed, first, second, third, fourth;
    ptrdiff_t sizes[4];
    int32_t stateBytes, reported;
  };
  Encoder enc;
  Decoder dec;
  const Case cases[] = {
      {"encoder", static_cast<ptrdiff_t>(sizeof(G729EncoderState)), at(enc.s, enc.s->highPass),
       at(enc.s, enc.s->weightingMemory), at(enc.s, enc.s->synthesisMemory), at(enc.s, enc.s->vadState),
       {highPass, memory, memory, vad}, enc.s->stateBytes, G729EncoderSize()},
      {"decoder", static_cast<ptrdiff_t>(sizeof(G729DecoderState)), at(dec.s, dec.s->highPass),
       at(dec.s, dec.s->synthesisMemory), at(dec.s, dec.s->postSynthesisMemory), at(dec.s, dec.s->dispersion),
       {highPass, memory, memory, dispersion}, dec.s->stateBytes, G729DecoderSize()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ptrdiff_t starts[4] = {c.first, c.second, c.third, c.fourth};
    ptrdiff_t expected = align(c.fixed);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(starts[i], expected) << "sub-record " << i;
      // The next start is the end of this record, rounded up. A record of 40 bytes at offset 512
      // ends at 552, so the next one belongs at 560.
      expected = align(expected + c.sizes[i]);
    }
    // The total is counted from the unrounded end of the fourth record, so the rounded value left
    // in expected is not used here.
    EXPECT_EQ(c.reported, c.fourth + c.sizes[3] + 128);
    EXPECT_EQ(c.stateBytes, c.reported);
  }
}

TEST(G729Codec, DeterministicAtEveryProcessorLevel) {
  LevelGuard guard;
  const std::vector<int16_t> pcm = TestSignal(200);
  std::vector<int32_t> types(200, 3);
  // Marks frames 30, 67, 104, 141 and 178 as lost, so concealment and the recovery after it are
  // compared between levels too.
  for (size_t f = 30; f < 200; f += 37) types[f] = -1;
  // Level 0 supplies the reference bytes and samples. The decoder is then always fed these
  // reference bytes, so a difference in the encoder cannot show up as one in the decoder.
  CpuDispatchLevel.store(0);
  const std::vector<uint8_t> reference = EncodeAll(pcm);
  const std::vector<int16_t> decoded = DecodeAll(reference, types);
  for (Level level : kAllLevels) {
    CpuDispatchLevel.store(static_cast<int32_t>(level));
    EXPECT_EQ(EncodeAll(pcm), reference) << LevelSuffix(level);
    EXPECT_EQ(DecodeAll(reference, types), decoded) << LevelSuffix(level);
  }
  // Two encoders initialised alike give identical bytes; the output is not trivial.
  EXPECT_EQ(EncodeAll(pcm), reference);
  double energy = 0;
  for (int16_t v : decoded) energy += double(v) * v;
  // A mean square above 1e5 is an RMS amplitude of about 316, which rules out levels that agree
  // merely because they all give silence.
  EXPECT_GT(energy / decoded.size(), 1e5);
}

TEST(G729Codec, EncoderChecksLeaveOutputUntouched) {
  Encoder enc;
  int16_t pcm[80] = {};
  uint8_t frame[10];
  // The 0xAA fill and the type value 9 are markers. They are checked once all the refused calls
  // are done, so a write by one of them shows up.
  std::memset(frame, 0xAA, sizeof(frame));
  int32_t type = 9;
  EXPECT_EQ(G729AEncodeFrame(enc.s, nullptr, frame, &type), G729StatusNull);
  EXPECT_EQ(G729AEncodeFrame(enc.s, pcm, nullptr, &type), G729StatusNull);
  EXPECT_EQ(G729AEncodeFrame(nullptr, pcm, frame, &type), G729StatusNull);
  EXPECT_EQ(G729AEncodeFrame(enc.s, pcm, frame, nullptr), G729StatusNull);
  Decoder dec;
  EXPECT_EQ(G729AEncodeFrame(reinterpret_cast<G729EncoderState*>(dec.s), pcm, frame, &type), G729StatusBadMode)
      << "a decoder state is refused";
  auto raw = std::make_unique<uint8_t[]>(G729EncoderSize());
  // An all-zero state is reported as not ready, whereas the decoder state above is refused as a
  // bad mode: the two failures have separate codes. G729EncodeFrame turns the failure into a plain
  // -1.
  std::memset(raw.get(), 0, G729EncoderSize());
  auto* blank = reinterpret_cast<G729EncoderState*>(raw.get());
  EXPECT_EQ(G729AEncodeFrame(blank, pcm, frame, &type), G729StatusNotReady);
  EXPECT_EQ(G729EncodeFrame(blank, pcm, frame, 1, &type), -1);
  EXPECT_EQ(type, 9);
  for (uint8_t b : frame) EXPECT_EQ(b, 0xAA);
  EXPECT_EQ(G729EncoderInit(enc.s, 5, 0), G729StatusBadMode);
  // The refused init must leave the existing state recognisable, so its magic value is still in
  // place.
  EXPECT_EQ(enc.s->magic, G729EncoderMagic);
  EXPECT_EQ(G729EncoderSetVad(enc.s, 2), G729StatusNull);
  int32_t bytes = 0;
  EXPECT_EQ(G729EncoderSizeForMode(7, &bytes), G729StatusBadMode);
  EXPECT_EQ(G729ScratchSize(nullptr), G729StatusNull);
}

TEST(G729Codec, SilenceAndFullScaleEncode) {
  // All-zero input and a full-scale square wave both encode; the full-scale
  // one forces the autocorrelation to be repeated on a scaled-down window.
  std::vector<int16_t> zero(800, 0), loud(800);
  // The sign changes every 20 samples, a 200 Hz square wave at 8000 samples per second, starting
  // at -32768.
  for (size_t i = 0; i < loud.size(); ++i) loud[i] = (i / 20) % 2 ? 32767 : -32768;
  for (const auto* signal : {&zero, &loud}) {
    const std::vector<uint8_t> bytes = EncodeAll(*signal);
    const std::vector<int16_t> out = DecodeAll(bytes);
    ASSERT_EQ(out.size(), signal->size());
    // Silence must come back within 8 steps of zero. The loud signal has no such bound; for it the
    // calls must succeed and the length must match.
    if (signal == &zero) {
      for (int16_t v : out) EXPECT_LE(std::abs(v), 8);
    }
  }
}

TEST(G729Codec, DecoderChecksChangeNothing) {
  Decoder dec;
  uint8_t frame[10] = {};
  int16_t out[80];
  // Snapshots the fixed part of the state, pointers included. The sub-records placed behind it are
  // outside sizeof and are not compared.
  std::vector<uint8_t> before(reinterpret_cast<uint8_t*>(dec.s), reinterpret_cast<uint8_t*>(dec.s) + sizeof(G729DecoderState));
  EXPECT_EQ(G729ADecodeFrame(dec.s, nullptr, 3, out), G729StatusNull);
  EXPECT_EQ(G729ADecodeFrame(dec.s, frame, 3, nullptr), G729StatusNull);
  EXPECT_EQ(G729DecodeFrame(dec.s, frame, 3, nullptr), -1);
  std::vector<uint8_t> after(reinterpret_cast<uint8_t*>(dec.s), reinterpret_cast<uint8_t*>(dec.s) + sizeof(G729DecoderState));
  EXPECT_EQ(before, after);
  Encoder enc;
  EXPECT_EQ(G729ADecodeFrame(reinterpret_cast<G729DecoderState*>(enc.s), frame, 3, out), G729StatusBadMode);
  EXPECT_EQ(G729DecoderInit(dec.s, 5), G729StatusBadMode);
  // Initialising a state without a scratch area leaves the scratch pointers null.
  auto raw = std::make_unique<uint8_t[]>(G729DecoderSize() + 32);
  auto* s = reinterpret_cast<G729DecoderState*>((reinterpret_cast<uintptr_t>(raw.get()) + 31) & ~uintptr_t{31});
  std::memset(static_cast<void*>(s), 0, sizeof(G729DecoderState));
  ASSERT_EQ(G729DecoderInit(s, 1), 0);
  EXPECT_EQ(s->scratchStart, nullptr);
  EXPECT_EQ(s->scratchEnd, nullptr);
  EXPECT_EQ(G729ADecodeFrame(s, frame, 3, out), G729StatusNotReady);
  // An attached area survives re-initialisation.
  EXPECT_EQ(G729DecoderInit(dec.s, 1), 0);
  EXPECT_EQ(dec.s->scratchStart, dec.scratch);
  EXPECT_EQ(dec.s->scratchEnd, dec.scratch + G729ScratchBytes);
}

// A loss on a fresh decoder is handled as speech, not as comfort noise: the previous type is
// recorded as 3. The output is all zero even though the seed shows that pulses were drawn.
TEST(G729Codec, FirstLostFrameIsSilentSpeechConcealment) {
  Decoder dec;
  const uint8_t zeros[10] = {};
  int16_t out[80];
  ASSERT_EQ(G729DecodeFrame(dec.s, zeros, -1, out), 0);
  for (int16_t v : out) EXPECT_EQ(v, 0);
  EXPECT_EQ(dec.s->lastPitchLag, 62);
  EXPECT_EQ(dec.s->previousFrameType, 3);
  EXPECT_NE(dec.s->erasureSeed, 21845) << "random pulses were drawn";
  EXPECT_EQ(dec.s->params[0], 1);
}

TEST(G729Codec, ParityErrorConcealsOnlyTheFirstLag) {
  const std::vector<int16_t> pcm = TestSignal(12);
  std::vector<uint8_t> bytes = EncodeAll(pcm);
  // Flip the parity bit of frame 10 (bit 26 of the frame).
  std::vector<uint8_t> flipped = bytes;
  // Frame 10 starts at byte 100. Bit 26, counted from the most significant bit of the frame, is in
  // byte 3 at position 2, so its mask is 0x80 >> 2 = 0x20. The delay index itself stays intact.
  flipped[10 * 10 + 3] ^= 0x20;
  Decoder good, bad;
  int16_t outGood[80], outBad[80];
  // Both decoders take the same ten frames first, so a later difference between them stems from
  // the flipped bit alone.
  for (size_t f = 0; f < 10; ++f) {
    ASSERT_EQ(G729DecodeFrame(good.s, bytes.data() + 10 * f, 3, outGood), 0);
    ASSERT_EQ(G729DecodeFrame(bad.s, bytes.data() + 10 * f, 3, outBad), 0);
  }
  // Must be read before the damaged frame is decoded, because that frame overwrites lastPitchLag.
  const int16_t lagBefore = bad.s->lastPitchLag;
  ASSERT_EQ(G729DecodeFrame(good.s, bytes.data() + 100, 3, outGood), 0);
  ASSERT_EQ(G729DecodeFrame(bad.s, flipped.data() + 100, 3, outBad), 0);
  EXPECT_EQ(bad.s->params[5], 1) << "parity error flagged";
  EXPECT_EQ(good.s->params[5], 0);
  // LSPs, pulses and gains are used as received: the LSF and gain predictor
  // memories agree with the undamaged decoder.
  EXPECT_EQ(0, std::memcmp(good.s->lsfPredictorMemory, bad.s->lsfPredictorMemory, sizeof(good.s->lsfPredictorMemory)));
  EXPECT_EQ(0, std::memcmp(good.s->gainPredictorMemory, bad.s->gainPredictorMemory, sizeof(good.s->gainPredictorMemory)));
  EXPECT_EQ(0, std::memcmp(good.s->previousLsp, bad.s->previousLsp, sizeof(good.s->previousLsp)));
  // Subframe 2 decodes its relative lag around the concealed lag.
  G729LagPair t{lagBefore, 0};
  int16_t last = lagBefore, lastFrac = 0;
  G729DecodePitchLag(1, 0, 1, 0, &t, &last, &lastFrac);
  G729DecodePitchLag(1, bad.s->params[9], 0, 40, &t, &last, &lastFrac);
  EXPECT_EQ(bad.s->lastPitchLag, t.lag);
}

TEST(G729Codec, GaussianTablesMatchTheGenerator) {
  const G729GaussianTables& t = G729GetGaussianTables();
  const int16_t row0[5] = {86, -609, 391, 173, -80};
  const int16_t row1[5] = {225, 547, -292, -470, 302};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(t.rows[0][i], row0[i]);
    EXPECT_EQ(t.rows[1][i], row1[i]);
  }
  EXPECT_EQ(t.seeds[0], -26766);
  EXPECT_EQ(t.seeds[1], 5273);
  EXPECT_EQ(t.seeds[2], -20980);
  EXPECT_EQ(t.inverseRoots[0], 320863);
  EXPECT_EQ(t.inverseRoots[1], 323781);
  EXPECT_EQ(t.inverseRoots[2], 388729);
}

TEST(G729Codec, RandomExcitationParameters) {
  int16_t seed = 11111, positions[4], signs[4], gain, lag[2];
  G729RandomExcitationParameters(&seed, positions, signs, &gain, lag);
  // Repeats the draws from the same start. Equal seeds afterwards show that the function advances
  // the generator by exactly three draws, and r1 to r3 then predict its results.
  int16_t check = 11111;
  const int16_t r1 = G729RandomDraw(&check), r2 = G729RandomDraw(&check), r3 = G729RandomDraw(&check);
  EXPECT_EQ(seed, check);
  // Six bits of the first draw give a lag from 40 to 103: a draw of 11 gives (11 >> 2) + 40 = 42.
  // The mask keeps the range for negative draws as well.
  EXPECT_EQ(lag[0], ((r1 >> 2) & 63) + 40);
  EXPECT_EQ(positions[0] % 5, 0);
  EXPECT_EQ(positions[1] % 5, 1);
  EXPECT_EQ(positions[2], 5 * (r2 & 7) + 2);
  EXPECT_EQ(gain, r3 & 0x1FFF);
  EXPECT_GE(lag[1], -1);
  EXPECT_LE(lag[1], 1);
  for (int i = 0; i < 4; ++i) EXPECT_LT(positions[i], 40);
}

TEST(G729Codec, SidQuantiser) {
  int16_t q = 0;
  // The two calls pin the ends of the scale: index 0 with value -12 for a tiny energy, index 31
  // with value 66 for the largest.
  EXPECT_EQ(G729QuantizeSidGain(1, &q, 10), 0);
  EXPECT_EQ(q, -12);
  EXPECT_EQ(G729QuantizeSidGain(INT32_MAX, &q, 0), 31);
  EXPECT_EQ(q, 66);
  int32_t previous = 0;
  for (int32_t e = 1; e < (1 << 30); e *= 2) {  // monotonic in the energy
    const int32_t index = G729QuantizeSidGain(e, &q, 0);
    EXPECT_GE(index, previous);
    previous = index;
  }
}

// Comfort noise through the Annex A decoder.
TEST(G729Codec, SidFramesSetAndSmoothTheNoiseGain) {
  Decoder dec;
  const std::vector<uint8_t> speech = EncodeAll(TestSignal(5));
  int16_t out[80];
  for (int f = 0; f < 5; ++f) ASSERT_EQ(G729DecodeFrame(dec.s, speech.data() + 10 * f, 3, out), 0);
  // The last field is the gain index into G729NoiseEnergyTable. The two frames differ in that
  // field alone, so the change in noiseGain comes from 20 against 10.
  const int16_t sidA[4] = {0, 3, 5, 20};
  const int16_t sidB[4] = {0, 3, 5, 10};
  uint8_t a[2], b[2];
  G729PackSid(sidA, a);
  G729PackSid(sidB, b);
  ASSERT_EQ(G729DecodeFrame(dec.s, a, 1, out), 0);
  EXPECT_EQ(dec.s->noiseGain, G729NoiseEnergyTable[20]) << "first SID after speech: the gain jumps";
  EXPECT_EQ(dec.s->noiseTableIndex, 2);
  ASSERT_EQ(G729DecodeFrame(dec.s, b, 1, out), 0);
  // 28672 / 32768 is 7/8 and 4096 / 32768 is 1/8; adding 16384 rounds each product separately.
  // With table values 1000 and 200 this gives 875 + 25 = 900.
  const int32_t expected = ((G729NoiseEnergyTable[20] * 28672 + 16384) >> 15) + ((G729NoiseEnergyTable[10] * 4096 + 16384) >> 15);
  EXPECT_EQ(dec.s->noiseGain, expected) << "an eighth of the way";
  // Type 5: a SID frame whose gain applies at once.
  ASSERT_EQ(G729DecodeFrame(dec.s, a, 5, out), 0);
  EXPECT_EQ(dec.s->noiseGain, G729NoiseEnergyTable[20]);
  // Untransmitted and lost frames continue the noise; the seed moves.
  const int16_t seed = dec.s->noiseSeed;
  ASSERT_EQ(G729DecodeFrame(dec.s, a, 0, out), 0);
  ASSERT_EQ(G729DecodeFrame(dec.s, a, -1, out), 0);
  // A loss during noise is recorded as an untransmitted frame, type 0, unlike a loss at the start
  // of decoding, which counts as speech.
  EXPECT_EQ(dec.s->previousFrameType, 0);
  EXPECT_NE(dec.s->noiseSeed, seed);
  double energy = 0;
  for (int16_t v : out) energy += double(v) * v;
  EXPECT_GT(energy, 0.0);
  // Subframe 33 onwards: the generator leaves the tables.
  for (int f = 0; f < 16; ++f) ASSERT_EQ(G729DecodeFrame(dec.s, a, 0, out), 0);
  // The index moves by two per frame, one per subframe. The five noise frames before the loop and
  // the 16 in it would make 42, but it stops at 32.
  EXPECT_EQ(dec.s->noiseTableIndex, 32);
  // A speech frame resets seed and table index.
  ASSERT_EQ(G729DecodeFrame(dec.s, speech.data(), 3, out), 0);
  EXPECT_EQ(dec.s->noiseSeed, 11111);
  EXPECT_EQ(dec.s->noiseTableIndex, 0);
}

TEST(G729Codec, UntransmittedBeforeAnySidIsSilentAndKeepsTheSeed) {
  Decoder dec;
  // Set by hand, because no SID frame has been decoded. With the noise gain still 0 the frame must
  // be silent and draw no random numbers, so the seed keeps its starting value.
  dec.s->previousFrameType = 0;  // as after a stretch of untransmitted frames
  const uint8_t zeros[10] = {};
  int16_t out[80];
  ASSERT_EQ(G729DecodeFrame(dec.s, zeros, 0, out), 0);
  EXPECT_EQ(dec.s->noiseGain, 0);
  EXPECT_EQ(dec.s->noiseSeed, 11111);
  for (int16_t v : out) EXPECT_EQ(v, 0);
}

TEST(G729Codec, UnreadFrameTypesRepeatThePreviousParameters) {
  const std::vector<uint8_t> speech = EncodeAll(TestSignal(3));
  Decoder a, b;
  int16_t outA[80], outB[80];
  for (int f = 0; f < 2; ++f) {
    ASSERT_EQ(G729DecodeFrame(a.s, speech.data() + 10 * f, 3, outA), 0);
    ASSERT_EQ(G729DecodeFrame(b.s, speech.data() + 10 * f, 3, outB), 0);
  }
  const uint8_t junk[15] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  for (int32_t type : {2, 4, 7}) {
    ASSERT_EQ(G729DecodeFrame(a.s, junk, type, outA), 0);
    // The second decoder gets frame 1 again, the last one both have read. Equal output shows that
    // the other decoder ignored the 0xFF bytes and reused its stored parameters. Both states move
    // on together, so each type is tried after the ones before it.
    ASSERT_EQ(G729DecodeFrame(b.s, speech.data() + 10, 3, outB), 0);
    EXPECT_EQ(0, std::memcmp(outA, outB, sizeof(outA))) << type;
  }
}

TEST(G729Codec, TamingAndFilteredCodeword) {
  int32_t errors[4] = {16384, 16384, 16384, 16384};
  EXPECT_EQ(G729TestExcitationError(60, errors), 0);
  // The value is 60000 * 16384 + 1. Lag 60 meets it in zone 1, while lag 20 reaches only to 28 and
  // stays in zone 0; lag 33 reaches 41 and is caught.
  errors[1] = 983040001;  // zone 1: lags 40..79
  EXPECT_EQ(G729TestExcitationError(60, errors), 1);
  EXPECT_EQ(G729TestExcitationError(20, errors), 0) << "zones 0 only";
  EXPECT_EQ(G729TestExcitationError(33, errors), 1) << "lag + 8 reaches zone 1";
  int32_t e2[4] = {100000, 200000, 300000, 400000};
  // The history moves along by one place: the old first entry is now second and the old third is
  // fourth. The new first entry grows from the larger of the zones touched, 300000.
  G729UpdateExcitationError(16384, 100, e2);  // zones 1 and 2
  EXPECT_EQ(e2[1], 100000);
  EXPECT_EQ(e2[3], 300000);
  EXPECT_GT(e2[0], 300000);
  int16_t code[40] = {}, h[40], y[40];
  for (int i = 0; i < 40; ++i) h[i] = static_cast<int16_t>(1000 - 20 * i);
  // Three bits per pulse select a step of five: 5*1 = 5, 5*2+1 = 11 and 5*3+2 = 17. The fourth has
  // an extra bit that picks its track: 5*4+1+3 = 24.
  const int32_t w = 1 | (2 << 3) | (3 << 6) | (1 << 9) | (4 << 10);  // positions 5, 11, 17, 24
  code[5] = 8191;
  code[11] = -8192;
  code[17] = 8191;
  code[24] = -8192;
  G729BuildFilteredCodeword(w, code, h, y);
  // A pulse of 8191 or -8192 counts as exactly plus or minus one, so the expected output is a
  // signed sum of copies of h, each delayed to its pulse position.
  for (int n = 0; n < 40; ++n) {
    int32_t expect = 0;
    if (n >= 5) expect += h[n - 5];
    if (n >= 11) expect -= h[n - 11];
    if (n >= 17) expect += h[n - 17];
    if (n >= 24) expect -= h[n - 24];
    EXPECT_EQ(y[n], expect) << n;
  }
  // Every level gives the clamped sums, also where they saturate: all
  // position words, responses at the 16-bit limits.
  LevelGuard guard;
  uint32_t seed = 5;
  for (int32_t round = 0; round < 200; ++round) {
    int16_t hs[40], cs[40] = {};
    for (auto& x : hs) {
      seed = seed * 1664525u + 1013904223u;
      // Every third round uses responses made of the two 16-bit limits alone, which drives the
      // sums into saturation; the other rounds use arbitrary values.
      x = round % 3 == 0 ? static_cast<int16_t>((seed >> 31) != 0 ? 32767 : -32768) : static_cast<int16_t>(seed >> 16);
    }
    seed = seed * 1664525u + 1013904223u;
    const int32_t word = static_cast<int32_t>((seed >> 8) & 0x1FFF);
    const int32_t ps[4] = {5 * (word & 7), 5 * ((word >> 3) & 7) + 1, 5 * ((word >> 6) & 7) + 2,
                           5 * ((word >> 10) & 7) + ((word >> 9) & 1) + 3};
    for (int32_t k = 0; k < 4; ++k) cs[ps[k]] = static_cast<int16_t>((seed >> (k + 20)) & 1 ? 8191 : -8192);
    int16_t want[40];
    for (int32_t n = 0; n < 40; ++n) want[n] = 0;
    for (int32_t k = 0; k < 4; ++k)
      for (int32_t n = ps[k]; n < 40; ++n) {
        // The sum is formed in 32 bits, since 0 - (-32768) = 32768 does not fit in 16 and must
        // become 32767.
        const int32_t v = cs[ps[k]] < 0 ? want[n] - hs[n - ps[k]] : want[n] + hs[n - ps[k]];
        // Clamping after each pulse makes their order matter: +32767, +32767, -32767 gives 0 this
        // way, but 32767 if clamped once at the end.
        want[n] = static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
      }
    for (int32_t level : {0, 1, 5}) {
      CpuDispatchLevel.store(level);
      int16_t got[40];
      G729BuildFilteredCodeword(word, cs, hs, got);
      ASSERT_EQ(0, std::memcmp(got, want, sizeof got)) << round << " level " << level;
    }
  }
}

}  // namespace
}  // namespace qorhs::speech::g729_codec_test

namespace qorhs::speech::g729_codec_test {
namespace {

// Reads one integer per line and skips blank lines and lines starting with '#'. A file that cannot
// be opened gives an empty vector, which the caller's size check reports. Lines must fit the
// 256-byte buffer, as the rest of a longer one would be read as another entry.
std::vector<int32_t> LoadData(const char* name) {
  std::vector<int32_t> v;
  FILE* f = std::fopen((std::string(QORHS_DATA_DIR) + "/g729/" + name).c_str(), "r");
  if (f == nullptr) return v;
  char line[256];
  while (std::fgets(line, sizeof(line), f) != nullptr) {
    if (line[0] == '#' || line[0] == '\n') continue;
    v.push_back(std::atoi(line));
  }
  std::fclose(f);
  return v;
}

TEST(G729Codec, EncoderTablesMatchSharedData) {
  const struct {
    const char* file;
    const int16_t* table;
    size_t size;
  } tables[] = {{"LpcAnalysisWindow.txt", kG729AnalysisWindow, 240},
                {"TamingZoneTable.txt", kG729TamingZone, 153},
                {"WeightingPowers075.txt", kG729WeightingPowers075, 11}};
  for (const auto& t : tables) {
    const std::vector<int32_t> data = LoadData(t.file);
    // This has to be an ASSERT: it leaves the test before the loop below could index past the end
    // of a short or empty data vector.
    ASSERT_EQ(data.size(), t.size) << t.file;
    for (size_t i = 0; i < t.size; ++i) EXPECT_EQ(t.table[i], data[i]) << t.file << " " << i;
  }
}

}  // namespace
}  // namespace qorhs::speech::g729_codec_test
