// The 8 kbit/s main-body decoder: dispatch and refusals, concealment of lost
// frames (first frame, voicing rule, parity errors), comfort noise, frame
// types it does not read, determinism at every processor level, and the
// synthesis it shares with the Annex A decoder.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

#include "speech/cpu.h"
#include "speech/g729_cng.h"
#include "speech/g729_decoder.h"
#include "speech/g729_encoder.h"
#include "speech/g729_frame.h"
#include "speech/primitive.h"
#include "tests/speech/g729_peer_fixture.h"

namespace qorhs::speech {
namespace {

// A decoder of the given codec mode: the peer fixture's aligned state with
// its scratch area, initialised again.
struct Dec {
  testing::Ours ours;
  G729DecoderState* s = ours.dec;
  explicit Dec(int32_t mode = 0) { EXPECT_EQ(G729DecoderInit(s, mode), 0); }
  // The state's contents without its own addresses: the fixed fields with
  // the pointers cleared, then the records they address.
  std::vector<uint8_t> Bytes() const {
    G729DecoderState copy;
    std::memcpy(static_cast<void*>(&copy), s, sizeof(copy));
    copy.scratchStart = copy.scratchCursor = copy.scratchEnd = nullptr;
    copy.highPass = nullptr;
    copy.synthesisMemory = copy.postSynthesisMemory = nullptr;
    copy.dispersion = nullptr;
    std::vector<uint8_t> out(sizeof(copy));
    std::memcpy(out.data(), &copy, sizeof(copy));
    auto append = [&out](const void* p, size_t n) {
      out.insert(out.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
    };
    append(s->highPass, sizeof(HighPassFilterState));
    append(s->synthesisMemory->buffer, 60);
    append(s->postSynthesisMemory->buffer, 60);
    return out;
  }
};

// Voiced speech-like frames: a gliding harmonic tone under an envelope with
// quiet gaps and a clipped loud stretch (whose synthesis saturates), encoded
// by our encoder.
std::vector<uint8_t> EncodedSpeech(size_t frames) {
  std::vector<int16_t> pcm(frames * 80);
  for (size_t i = 0; i < pcm.size(); ++i) {
    const double t = static_cast<double>(i);
    const double f0 = 2 * M_PI * (120.0 + 30.0 * std::sin(t / 2500.0)) / 8000.0;
    double v = 0;
    for (int h = 1; h <= 8; ++h) v += std::sin(f0 * h * t) / h;
    const double level = (i / 2400) % 4 == 3 ? 300.0 : ((i / 2400) % 4 == 1 ? 90000.0 : 5000.0);
    pcm[i] = static_cast<int16_t>(std::lround(std::max(-32768.0, std::min(32767.0, level * v))));
  }
  testing::Ours ours;
  G729EncoderState* const enc = ours.enc;
  std::vector<uint8_t> bytes(frames * 10);
  for (size_t f = 0; f < frames; ++f) {
    int32_t type = 0;
    EXPECT_EQ(G729EncodeFrame(enc, pcm.data() + 80 * f, bytes.data() + 10 * f, 1, &type), 0);
    EXPECT_EQ(type, G729Frame8000);
  }
  return bytes;
}

const std::vector<uint8_t>& Speech() {
  static const std::vector<uint8_t> bytes = EncodedSpeech(120);
  return bytes;
}

// A frame stream of every kind the main-body decoder reads: speech, lost
// speech, SID, untransmitted and lost frames after a SID, speech again.
struct Stream {
  std::vector<int32_t> types;
  std::vector<std::vector<uint8_t>> frames;
};
Stream MixedStream(bool withLost) {
  Stream st;
  const std::vector<uint8_t>& speech = Speech();
  uint8_t sid1[10] = {}, sid2[10] = {};
  const int16_t fieldsA[4] = {0, 3, 5, 20};
  const int16_t fieldsB[4] = {1, 40, 9, 12};
  G729PackSid(fieldsA, sid1);
  G729PackSid(fieldsB, sid2);
  for (int f = 0; f < 120; ++f) {
    int32_t type = G729Frame8000;
    const uint8_t* bits = speech.data() + 10 * f;
    if (f >= 40 && f < 60) {
      type = f == 40 || f == 52 ? G729FrameSid : G729FrameUntransmitted;
      if (f == 52) bits = sid2;
      if (f == 40) bits = sid1;
      if (withLost && f == 47) type = G729FrameLost;
    } else if (withLost && (f == 15 || f == 16 || f == 90)) {
      type = G729FrameLost;
    }
    st.types.push_back(type);
    st.frames.emplace_back(bits, bits + 10);
  }
  return st;
}

std::vector<int16_t> DecodeStream(const Stream& st, int32_t mode = 0) {
  Dec dec(mode);
  std::vector<int16_t> pcm;
  for (size_t f = 0; f < st.types.size(); ++f) {
    int16_t out[80];
    EXPECT_EQ(G729DecodeFrame(dec.s, st.frames[f].data(), st.types[f], out), 0) << "frame " << f;
    pcm.insert(pcm.end(), out, out + 80);
  }
  return pcm;
}

double Energy(const int16_t* x, size_t n) {
  double e = 0;
  for (size_t i = 0; i < n; ++i) e += double(x[i]) * x[i];
  return e;
}

TEST(G729Basic, DispatchSendsModeZeroFramesToTheMainBodyRoad) {
  const uint8_t* frame = Speech().data();
  Dec viaDispatch, direct;
  int16_t a[80], b[80];
  ASSERT_EQ(G729DecodeFrame(viaDispatch.s, frame, G729Frame8000, a), 0);
  ASSERT_EQ(G729DecodeFrameBasic(direct.s, frame, G729Frame8000, b), 0);
  EXPECT_EQ(std::memcmp(a, b, sizeof(a)), 0);
  EXPECT_EQ(viaDispatch.Bytes().size(), direct.Bytes().size());
  // An 11.8 kbit/s decoder takes an 8 kbit/s frame on the multi-rate road,
  // which decodes it as the main body does and moves to codec mode 0.
  Dec dec3(3);
  int16_t out3[80];
  EXPECT_EQ(G729DecodeFrame(dec3.s, frame, G729Frame8000, out3), 0);
  EXPECT_EQ(dec3.s->codecMode, 0);
  // Multi-rate decoders take 8 kbit/s frames on the main-body road.
  for (int32_t mode : {2, 4}) {
    Dec dec(mode);
    int16_t out[80];
    EXPECT_EQ(G729DecodeFrame(dec.s, frame, G729Frame8000, out), 0) << mode;
    EXPECT_EQ(dec.s->codecMode, 0);
  }
}

TEST(G729Basic, ChecksComeFirstAndChangeNothing) {
  Dec dec;
  const uint8_t* frame = Speech().data();
  int16_t out[80];
  std::memset(out, 0x55, sizeof(out));
  const std::vector<uint8_t> before = dec.Bytes();
  EXPECT_EQ(G729DecodeFrameBasic(dec.s, nullptr, 3, out), G729StatusNull);
  EXPECT_EQ(G729DecodeFrameBasic(dec.s, frame, 3, nullptr), G729StatusNull);
  dec.s->magic = 0x1234;
  EXPECT_EQ(G729DecodeFrameBasic(dec.s, frame, 3, out), G729StatusBadMode);
  EXPECT_EQ(G729DecodeFrame(dec.s, frame, 3, out), -1);
  dec.s->magic = G729DecoderMagic;
  dec.s->stateBytes = 0;
  EXPECT_EQ(G729DecodeFrameBasic(dec.s, frame, 3, out), G729StatusNotReady);
  dec.s->stateBytes = G729DecoderSize();
  EXPECT_EQ(dec.Bytes(), before);
  EXPECT_EQ(dec.s->scratchCursor, dec.s->scratchStart);
  EXPECT_EQ(out[79], 0x5555);
}

// The multi-rate frame decoder runs on main-body and multi-rate states only:
// an Annex A state (codec mode 1) or a mode out of range gives -5 and
// changes nothing, as for a wrong magic.
TEST(G729Basic, FullDecoderRefusesAnnexAStates) {
  const uint8_t* frame = Speech().data();
  const std::pair<int32_t, int32_t> cases[] = {{0, 0}, {1, G729StatusBadMode}, {2, 0}, {3, 0},
                                               {4, 0}, {5, G729StatusBadMode}, {-1, G729StatusBadMode}};
  for (const auto& [mode, status] : cases) {
    SCOPED_TRACE(mode);
    Dec dec(mode >= 0 && mode <= 4 ? mode : 0);
    dec.s->codecMode = mode;
    const std::vector<uint8_t> before = dec.Bytes();
    int16_t out[80];
    std::memset(out, 0x55, sizeof(out));
    EXPECT_EQ(G729DecodeFrameFull(dec.s, frame, G729Frame8000, out), status);
    if (status != 0) {
      EXPECT_EQ(dec.Bytes(), before);
      EXPECT_EQ(out[79], 0x5555);
    }
  }
}

TEST(G729Basic, LostFirstFrameIsSilence) {
  Dec dec;
  const uint8_t zeros[10] = {};
  int16_t out[80];
  std::memset(out, 0x55, sizeof(out));
  ASSERT_EQ(G729DecodeFrame(dec.s, zeros, G729FrameLost, out), 0);
  for (int16_t v : out) EXPECT_EQ(v, 0);
  // Concealed as speech: lag 60, grown by one per subframe; random pulses.
  EXPECT_EQ(dec.s->lastPitchLag, 62);
  EXPECT_EQ(dec.s->previousFrameType, 3);
  EXPECT_NE(dec.s->erasureSeed, 21845);
  EXPECT_EQ(dec.s->lostSubframes, 2);
  EXPECT_EQ(dec.s->voicing, 0) << "silence is not voiced";
}

TEST(G729Basic, LostFramesKeepOnlyThePitchOrOnlyTheCodePart) {
  // Two decoders in the same state after good speech; one is told the
  // signal was voiced, the other that it was not. A lost frame then keeps
  // the adaptive part (voiced) or the fixed-codebook part (unvoiced).
  const std::vector<uint8_t>& speech = Speech();
  Dec voiced, unvoiced;
  int16_t out[80];
  for (int f = 0; f < 12; ++f) {
    ASSERT_EQ(G729DecodeFrame(voiced.s, speech.data() + 10 * f, 3, out), 0);
    ASSERT_EQ(G729DecodeFrame(unvoiced.s, speech.data() + 10 * f, 3, out), 0);
  }
  EXPECT_EQ(voiced.Bytes(), unvoiced.Bytes());
  voiced.s->voicing = 60;
  unvoiced.s->voicing = 0;
  const int16_t seed = voiced.s->erasureSeed;
  int16_t a[80], b[80];
  ASSERT_EQ(G729DecodeFrame(voiced.s, speech.data(), G729FrameLost, a), 0);
  ASSERT_EQ(G729DecodeFrame(unvoiced.s, speech.data(), G729FrameLost, b), 0);
  EXPECT_EQ(voiced.s->lostSubframes, 2);
  EXPECT_EQ(voiced.s->erasureSeed, unvoiced.s->erasureSeed);
  EXPECT_NE(voiced.s->erasureSeed, seed);
  // The unvoiced excitation is the scaled random codeword: at most 4 pulses
  // per subframe (plus sharpening echoes when the lag is short), unrelated to
  // the past excitation; the voiced one continues the past periodically.
  const int16_t* vx = voiced.s->excitationHistory + 74;  // the lost frame, after the history shift
  const int16_t* ux = unvoiced.s->excitationHistory + 74;
  int nonZeroUnvoiced = 0, nonZeroVoiced = 0;
  for (int i = 0; i < 80; ++i) {
    nonZeroUnvoiced += ux[i] != 0;
    nonZeroVoiced += vx[i] != 0;
  }
  EXPECT_GT(nonZeroVoiced, 40);
  EXPECT_LE(nonZeroUnvoiced, 8 * (1 + 40 / 20));
  EXPECT_NE(std::memcmp(a, b, sizeof(a)), 0);
  // A good frame ends the concealment.
  ASSERT_EQ(G729DecodeFrame(voiced.s, speech.data() + 120, 3, a), 0);
  EXPECT_EQ(voiced.s->lostSubframes, 0);
  EXPECT_EQ(voiced.s->mutingFactor, 32767);
}

// Rewrites the first delay index of a 10-byte frame (parity kept right or not).
std::vector<uint8_t> WithFirstDelay(const uint8_t* frame, int32_t index, bool parityError) {
  int16_t params[G729FrameParamCount] = {};
  EXPECT_EQ(G729ReadFrameParams(frame, G729Frame8000, 0, params), 1);
  int16_t fields[11];
  std::memcpy(fields, params + 2, sizeof(fields));
  fields[2] = static_cast<int16_t>(index);
  fields[3] = static_cast<int16_t>((G729PitchParity(index) + (parityError ? 1 : 0)) & 1);
  std::vector<uint8_t> out(10);
  G729PackFrame8000(fields, out.data());
  return out;
}

TEST(G729Basic, ParityErrorTakesTheLastLagForTheFirstSubframeOnly) {
  const std::vector<uint8_t>& speech = Speech();
  Dec flipped, repaired, intact;
  int16_t out[80];
  const int k = 30;
  for (int f = 0; f < k; ++f) {
    ASSERT_EQ(G729DecodeFrame(flipped.s, speech.data() + 10 * f, 3, out), 0);
    ASSERT_EQ(G729DecodeFrame(repaired.s, speech.data() + 10 * f, 3, out), 0);
    ASSERT_EQ(G729DecodeFrame(intact.s, speech.data() + 10 * f, 3, out), 0);
  }
  int16_t params[G729FrameParamCount] = {};
  G729ReadFrameParams(speech.data() + 10 * k, G729Frame8000, 0, params);
  const int32_t lastLag = flipped.s->lastPitchLag;
  // The delay index of lastLag with fraction 0 decodes like the parity error.
  const int32_t lagIndex = lastLag <= 85 ? 3 * lastLag - 58 : lastLag + 112;
  ASSERT_NE(lagIndex, params[4]) << "pick a frame whose lag moved";
  const std::vector<uint8_t> bad = WithFirstDelay(speech.data() + 10 * k, params[4], true);
  const std::vector<uint8_t> fixed = WithFirstDelay(speech.data() + 10 * k, lagIndex, false);
  int16_t a[80], b[80], c[80];
  ASSERT_EQ(G729DecodeFrame(flipped.s, bad.data(), 3, a), 0);
  ASSERT_EQ(G729DecodeFrame(repaired.s, fixed.data(), 3, b), 0);
  ASSERT_EQ(G729DecodeFrame(intact.s, speech.data() + 10 * k, 3, c), 0);
  EXPECT_EQ(std::memcmp(a, b, sizeof(a)), 0);
  EXPECT_NE(std::memcmp(a, c, sizeof(a)), 0);
  EXPECT_EQ(flipped.s->lostSubframes, 0) << "LSPs, pulses and gains are used as received";
  // Apart from the fields as read, the two states agree.
  EXPECT_EQ(flipped.s->params[5], 1);
  EXPECT_EQ(repaired.s->params[5], 0);
  std::memcpy(repaired.s->params, flipped.s->params, sizeof(flipped.s->params));
  EXPECT_EQ(flipped.Bytes(), repaired.Bytes());
}

TEST(G729Basic, FrameTypesItDoesNotReadRepeatThePreviousFrame) {
  const std::vector<uint8_t>& speech = Speech();
  for (int32_t type : {5, 2, 4, 7}) {
    Dec unread, repeated;
    int16_t out[80];
    for (int f = 0; f < 20; ++f) {
      ASSERT_EQ(G729DecodeFrameBasic(unread.s, speech.data() + 10 * f, 3, out), 0);
      ASSERT_EQ(G729DecodeFrameBasic(repeated.s, speech.data() + 10 * f, 3, out), 0);
    }
    const uint8_t garbage[15] = {0xFF, 0x13, 0x77, 0x00, 0xA5, 0x5A, 0x31, 0x99, 0x42, 0x24, 1, 2, 3, 4, 5};
    int16_t a[80], b[80];
    ASSERT_EQ(G729DecodeFrameBasic(unread.s, garbage, type, a), 0);
    ASSERT_EQ(G729DecodeFrameBasic(repeated.s, speech.data() + 190, 3, b), 0);
    EXPECT_EQ(std::memcmp(a, b, sizeof(a)), 0) << type;
    EXPECT_EQ(unread.Bytes(), repeated.Bytes()) << type;
  }
}

TEST(G729Basic, ComfortNoiseFollowsSidFramesAndLostFramesContinueIt) {
  const Stream st = MixedStream(true);
  Dec dec;
  int16_t out[80];
  for (size_t f = 0; f < 40; ++f) ASSERT_EQ(G729DecodeFrame(dec.s, st.frames[f].data(), st.types[f], out), 0);
  ASSERT_EQ(G729DecodeFrame(dec.s, st.frames[40].data(), G729FrameSid, out), 0);
  EXPECT_EQ(dec.s->noiseGain, G729NoiseEnergyTable[20]) << "first SID after speech: its gain at once";
  EXPECT_EQ(dec.s->previousFrameType, 1);
  EXPECT_EQ(dec.s->sharpening, 3277);
  EXPECT_EQ(dec.s->voicing, 0) << "no harmonic post-filter on noise";
  double noise = 0;
  for (size_t f = 41; f < 52; ++f) {
    ASSERT_EQ(G729DecodeFrame(dec.s, st.frames[f].data(), st.types[f], out), 0);
    EXPECT_EQ(dec.s->previousFrameType, 0) << f;  // untransmitted; the lost one too
    noise += Energy(out, 80);
  }
  EXPECT_GT(noise / (11 * 80), 1000.0);
  EXPECT_EQ(dec.s->lostSubframes, 0) << "a lost frame among noise is not concealed speech";
  ASSERT_EQ(G729DecodeFrame(dec.s, st.frames[60].data(), 3, out), 0);
  EXPECT_EQ(dec.s->noiseSeed, 11111);
  EXPECT_EQ(dec.s->noiseTableIndex, 0);
}

TEST(G729Basic, SynthesisEqualsTheAnnexARoadBeforePostFiltering) {
  // Without lost frames both roads run the same steps up to the synthesis
  // (speech, SID and untransmitted frames alike); only the post-filters differ.
  const Stream st = MixedStream(false);
  Dec basic(0), annexA(1);
  bool outputsDiffer = false;
  // The main-body road fills the first 20 samples of its synthesis memory
  // only when it repeats a saturated subframe on the scaled-down excitation.
  bool repeated = false;
  for (size_t f = 0; f < st.types.size(); ++f) {
    int16_t a[80], b[80];
    ASSERT_EQ(G729DecodeFrame(basic.s, st.frames[f].data(), st.types[f], a), 0);
    ASSERT_EQ(G729DecodeFrame(annexA.s, st.frames[f].data(), st.types[f], b), 0);
    ASSERT_EQ(std::memcmp(basic.s->synthHistory + G729BasicFrameOffset, annexA.s->synthHistory + 10, 160), 0)
        << "frame " << f;
    ASSERT_EQ(std::memcmp(basic.s->excitationHistory, annexA.s->excitationHistory, 234 * 2), 0) << "frame " << f;
    outputsDiffer = outputsDiffer || std::memcmp(a, b, sizeof(a)) != 0;
    for (int i = 0; i < 20; ++i) repeated = repeated || basic.s->synthesisMemory->buffer[i] != 0;
  }
  EXPECT_TRUE(outputsDiffer);
  EXPECT_TRUE(repeated) << "the loud stretch reaches the synthesis-overflow rule";
}

TEST(G729Basic, PostFilterFactorsAndVoicing) {
  const std::vector<uint8_t>& speech = Speech();
  Dec dec;
  int16_t out[80];
  int voicedFrames = 0;
  double energy = 0;
  for (int f = 0; f < 120; ++f) {
    ASSERT_EQ(G729DecodeFrame(dec.s, speech.data() + 10 * f, 3, out), 0);
    EXPECT_EQ(dec.s->postDenominatorFactor, 22938);
    EXPECT_EQ(dec.s->postNumeratorFactor, 18022);
    EXPECT_EQ(dec.s->postHarmonicFactor, 16384);
    if (dec.s->voicing != 0) {
      ++voicedFrames;
      EXPECT_GE(dec.s->voicing, 18);
      EXPECT_LE(dec.s->voicing, 145);
    }
    energy += Energy(out, 80);
  }
  EXPECT_GT(voicedFrames, 60) << "a harmonic signal is mostly voiced";
  EXPECT_GT(energy / (120 * 80), 1e5);
}

// The reported record size holds the record with its 30-sample buffer on
// 32 bytes, wherever a 16-byte aligned layout places it.
TEST(G729Basic, FilterMemorySizeHoldsTheRecord) {
  int32_t bytes = 0;
  ASSERT_EQ(G729FilterMemorySize(&bytes), 0);
  ASSERT_GE(bytes, static_cast<int32_t>(sizeof(G729FilterMemory)));
  alignas(32) uint8_t room[512];
  for (size_t start = 0; start < 64; start += 16) {
    std::memset(room, 0x5A, sizeof(room));
    auto* record = reinterpret_cast<G729FilterMemory*>(room + start);
    G729FilterMemoryInit(record);
    const auto* first = reinterpret_cast<const uint8_t*>(record->buffer);
    EXPECT_EQ(record->length, 30);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % 32, 0u) << start;
    EXPECT_GE(first, room + start + offsetof(G729FilterMemory, storage)) << start;
    EXPECT_LE(first + 30 * sizeof(int16_t), room + start + bytes) << start;
    for (int i = 0; i < 30; ++i) EXPECT_EQ(record->buffer[i], 0);
  }
}

TEST(G729Basic, SynthesisUpdateStoresTheLastThirtyOutputs) {
  G729FilterMemory memory;
  G729FilterMemoryInit(&memory);
  for (int i = 0; i < 30; ++i) memory.buffer[i] = static_cast<int16_t>(100 * i - 1500);
  const int16_t a10[11] = {4096, -5000, 3000, -1200, 600, -300, 150, -80, 40, -20, 10};
  int16_t a30[31] = {4096, -3000, 1500};
  int16_t in[40], expected[40], out[40];
  for (int i = 0; i < 40; ++i) in[i] = static_cast<int16_t>((i * 733) % 3001 - 1500);
  // Offset 20: the order-10 filter from the buffer's last 10 samples.
  int16_t before[30];
  std::memcpy(before, memory.buffer, sizeof(before));
  ASSERT_EQ(SynthesisFilter(a10, in, expected, 40, 12, before + 20), StatusOk);
  EXPECT_EQ(G729SynthesisSubframeUpdate(a10, in, out, 40, &memory, 20), 0);
  EXPECT_EQ(std::memcmp(out, expected, sizeof(out)), 0);
  EXPECT_EQ(std::memcmp(memory.buffer, out + 10, 30 * 2), 0);
  // Offset 0: the order-30 filter from all 30.
  std::memcpy(before, memory.buffer, sizeof(before));
  SynthesisFilterAnyOrder(a30, 30, in, expected, 40, before);
  EXPECT_EQ(G729SynthesisSubframeUpdate(a30, in, out, 40, &memory, 0), 0);
  EXPECT_EQ(std::memcmp(out, expected, sizeof(out)), 0);
  EXPECT_EQ(std::memcmp(memory.buffer, out + 10, 30 * 2), 0);
}

TEST(G729Basic, OutputIdenticalAtEveryProcessorLevel) {
  const int32_t savedLevel = CpuDispatchLevel.load();
  const Stream st = MixedStream(true);
  CpuDispatchLevel.store(0);
  const std::vector<int16_t> reference = DecodeStream(st);
  EXPECT_GT(Energy(reference.data(), reference.size()) / reference.size(), 1e5);
  for (Level level : kAllLevels) {
    CpuDispatchLevel.store(static_cast<int32_t>(level));
    EXPECT_EQ(DecodeStream(st), reference) << LevelSuffix(level);
  }
  CpuDispatchLevel.store(savedLevel);
}

}  // namespace
}  // namespace qorhs::speech
