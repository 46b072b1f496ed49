// Voice-activity detection and discontinuous transmission of the Annex A
// encoder: the detector's initialisation phase and decision, the
// autocorrelation history, the SID decision, the frame types the encoder
// reports, our decoder on our stream, and determinism at every level.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "speech/g729_decoder.h"
#include "speech/g729_dtx.h"
#include "speech/g729_encoder.h"
#include "speech/g729_frame.h"
#include "speech/g729_vad.h"
#include "speech/primitive.h"
#include "tests/speech/g729_peer_fixture.h"
#include "tests/speech/shared_data.h"

namespace qorhs::speech::g729_vad_test {
namespace {

using testing::LevelGuard;

// The shared codec pair, its encoder opened with the given detection flag.
struct Encoder {
  testing::Ours codec;
  G729EncoderState* s;
  explicit Encoder(int32_t vad) : s(codec.enc) { EXPECT_EQ(G729EncoderInit(s, 1, vad), 0); }
  G729VadState* vad() const { return static_cast<G729VadState*>(s->vadState); }
};

struct Decoder {
  testing::Ours codec;
  G729DecoderState* s = codec.dec;
};

// A loud gliding voiced sound (harmonics of 110..170 Hz).
std::vector<int16_t> Voiced(size_t frames) {
  std::vector<int16_t> v(80 * frames);
  double phase = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    phase += 2 * M_PI * (140.0 + 30.0 * std::sin(double(i) / 1500.0)) / 8000.0;
    double s = 0;
    for (int h = 1; h <= 12; ++h) s += std::sin(h * phase) / h;
    v[i] = static_cast<int16_t>(6000.0 * s);
  }
  return v;
}

// Gaussian noise of deviation sigma, white or low-passed (pole 0.9).
void AppendNoise(std::vector<int16_t>& v, size_t frames, double sigma, bool lowPass, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> n(0.0, sigma);
  double y = 0;
  for (size_t i = 0; i < 80 * frames; ++i) {
    y = lowPass ? 0.9 * y + n(rng) : n(rng);
    v.push_back(static_cast<int16_t>(std::lround(y)));
  }
}

struct Coded {
  std::vector<int32_t> types;
  std::vector<uint8_t> bytes;  // the frames' bytes, back to back
};

Coded EncodeAll(const std::vector<int16_t>& pcm, int32_t vad = 1) {
  Encoder enc(vad);
  Coded c;
  for (size_t i = 0; i + 80 <= pcm.size(); i += 80) {
    uint8_t out[10];
    std::memset(out, 0xAA, sizeof(out));
    int32_t type = -7;
    EXPECT_EQ(G729EncodeFrame(enc.s, pcm.data() + i, out, 1, &type), 0);
    c.types.push_back(type);
    const int32_t n = G729FrameTypeBytes(type);
    // Nothing past the frame's own bytes is written.
    for (int32_t k = n; k < 10; ++k) EXPECT_EQ(out[k], 0xAA) << "frame " << i / 80 << " byte " << k;
    c.bytes.insert(c.bytes.end(), out, out + n);
  }
  return c;
}

// Speech, then steady white noise, then low-passed (spectrally different) noise.
std::vector<int16_t> SpeechThenNoises() {
  std::vector<int16_t> pcm = Voiced(60);
  AppendNoise(pcm, 120, 6.0, false, 5);
  AppendNoise(pcm, 60, 2.0, true, 6);
  return pcm;
}

// ---------------------------------------------------------------------------
// Detector pieces.

TEST(G729Vad, TablesMatchSharedData) {
  const std::vector<int> factor = testing::LoadSharedTable("VadFactorTable");
  const std::vector<int> shift = testing::LoadSharedTable("VadShiftTable");
  ASSERT_EQ(factor.size(), 33u);
  ASSERT_EQ(shift.size(), 33u);
  for (size_t i = 0; i < 33; ++i) {
    EXPECT_EQ(G729VadFactorTable[i], factor[i]) << i;
    EXPECT_EQ(G729VadShiftTable[i], shift[i]) << i;
  }
}

TEST(G729Vad, SizeAndReset) {
  int32_t bytes = 0;
  EXPECT_EQ(G729VadStateSize(&bytes), 0);
  EXPECT_EQ(bytes, 1024);
  EXPECT_EQ(G729VadStateSize(nullptr), G729StatusNull);
  EXPECT_EQ(G729VadReset(nullptr), G729StatusNull);
  G729VadState s;
  std::memset(&s, 0x5A, sizeof(s));
  EXPECT_EQ(G729VadReset(&s), 0);
  EXPECT_EQ(s.previousMarker, 1);
  EXPECT_EQ(s.previousPreviousMarker, 1);
  EXPECT_EQ(s.minEnergy, 32767);
  EXPECT_EQ(s.previousMin, 32767);
  EXPECT_EQ(s.nextMin, 32767);
  EXPECT_EQ(s.previousEnergy, 32767);
  EXPECT_EQ(s.extensionFlag, 1);
  EXPECT_EQ(s.meanPitchGain, 8192);
  EXPECT_EQ(s.frameCount, 0);
  EXPECT_EQ(s.meanSe, 0);
  EXPECT_EQ(s.minBuffer[15], 0);
}

TEST(G729Vad, CountSignChanges80) {
  struct Row {
    const char* name;
    std::vector<int16_t> x;
    int32_t expected;
  };
  std::vector<Row> rows;
  rows.push_back({"zeros", std::vector<int16_t>(81, 0), 0});
  std::vector<int16_t> alt(81);
  for (size_t i = 0; i < 81; ++i) alt[i] = i % 2 ? -1 : 1;
  rows.push_back({"alternating", alt, 80});
  std::vector<int16_t> withZeros(81);
  for (size_t i = 0; i < 81; ++i) withZeros[i] = i % 3 == 0 ? 0 : (i % 3 == 1 ? 5 : -5);
  rows.push_back({"zeros between signs do not count", withZeros, 27});
  std::vector<int16_t> last(81, 100);
  last[80] = -100;
  rows.push_back({"the pair (79, 80) counts", last, 1});
  std::vector<int16_t> extremes(81);
  for (size_t i = 0; i < 81; ++i) extremes[i] = i % 2 ? -32768 : 32767;
  rows.push_back({"full scale", extremes, 80});
  for (const Row& r : rows) EXPECT_EQ(CountSignChanges80(r.x.data()), r.expected) << r.name;
}

// The decision boundaries as straight lines in the Annex's own units (dB for
// the energies, plain ratios for SD and the zero-crossing rate).
struct Line {
  int y;  // 0 dSLE, 1 dSE, 2 SD
  int x;  // -1 none, 1 dSE, 2 SD, 3 dSZC
  double a, b;
  bool above;  // active when y > a x + b, else when y < a x + b
};
constexpr Line kLines[14] = {
    {2, 3, 0.00175, 0.00085, true},      {2, 3, -0.004545455, 0.001159091, true}, {1, 3, -25.0, -5.0, false},
    {1, 3, 20.0, -6.0, false},           {1, -1, 0.0, -4.7, false},               {1, 2, 8800.0, -12.2, false},
    {2, -1, 0.0, 0.0009, true},          {1, 3, 25.0, -7.0, false},               {1, 3, -29.09091, -4.8182, false},
    {1, -1, 0.0, -5.3, false},           {0, 2, 14000.0, -15.5, false},           {0, 1, 0.928571, 1.14285, true},
    {0, 1, -1.5, -9.0, false},           {0, 1, 0.714285, -2.1428571, false}};

// -1: too close to a boundary to say; else the decision.
int ReferenceDecision(int32_t dSZC, int32_t dSLE, int32_t dSE, int32_t SD) {
  const double v[4] = {dSLE * 10.0 / 2048, dSE * 10.0 / 2048, SD / 32768.0, dSZC / 32768.0};
  // Two quanta of each input in these units.
  const double quantum[4] = {0.01, 0.01, 2 / 32768.0, 2 / 32768.0};
  int decision = 0;
  for (const Line& l : kLines) {
    const double rhs = l.a * (l.x < 0 ? 0.0 : v[l.x]) + l.b;
    const double d = v[l.y] - rhs;
    if (std::fabs(d) < quantum[l.y] + (l.x < 0 ? 0.0 : std::fabs(l.a) * quantum[l.x])) return -1;
    if (l.above ? d > 0 : d < 0) decision = 1;
  }
  return decision;
}

TEST(G729Vad, DecideAgreesWithTheBoundaryLines) {
  struct Row {
    int32_t dSZC, dSLE, dSE, SD, expected;
  };
  const Row rows[] = {
      {0, 0, 0, 0, 0},          // a frame like the background
      {0, 0, -8000, 0, 1},      // far louder than the background
      {0, 0, 0, 200, 1},        // a different spectrum
      {0, 4000, 4000, 0, 1},    // low band much quieter than the full band says
      {-3000, -200, -200, 10, 0},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(G729VadDecide(r.dSZC, r.dSLE, r.dSE, r.SD), r.expected) << r.dSZC << " " << r.dSLE << " " << r.dSE << " " << r.SD;
    EXPECT_EQ(ReferenceDecision(r.dSZC, r.dSLE, r.dSE, r.SD), r.expected);
  }
  // Random points away from the lines; the extremes must not overflow.
  std::mt19937 rng(3);
  std::uniform_int_distribution<int32_t> zc(-6000, 6000), e(-1200, 2500), sd(0, 40);
  int checked = 0, active = 0;
  for (int i = 0; i < 20000; ++i) {
    const int32_t a = zc(rng), b = e(rng), c = e(rng), d = sd(rng);
    const int ref = ReferenceDecision(a, b, c, d);
    if (ref < 0) continue;
    ++checked;
    active += ref;
    ASSERT_EQ(G729VadDecide(a, b, c, d), ref) << a << " " << b << " " << c << " " << d;
  }
  EXPECT_GT(checked, 12000);
  EXPECT_GT(active, 1000);
  EXPECT_LT(active, checked - 1000);
  for (int32_t a : {-32768, 32767})
    for (int32_t b : {-32768, 32767})
      for (int32_t c : {-32768, 32767})
        for (int32_t d : {0, 32767}) {
          const int32_t v = G729VadDecide(a, b, c, d);
          EXPECT_TRUE(v == 0 || v == 1);
        }
}

// Autocorrelations whose lag 0 is 2^30 give a full-band energy of
// ((30 + exponent) * 9864 >> 4) - 6108: exponent -15 gives 3139 (above the
// 3072 floor), -16 gives 2523 (below), -10 gives 6222.
struct Frame {
  int32_t r[13];
  int16_t lsf[10];
  int16_t window[240];
  explicit Frame(int16_t lsfStep) {
    for (int32_t& v : r) v = 0;
    r[0] = 1 << 30;
    for (int i = 0; i < 10; ++i) lsf[i] = static_cast<int16_t>(lsfStep * (i + 1));
    std::memset(window, 0, sizeof(window));
  }
};

TEST(G729Vad, InitialisationPhaseUsesEnergyAloneThenScalesTheMeans) {
  G729VadState s;
  G729VadReset(&s);
  int16_t work[13];
  int16_t marker = -1;
  EXPECT_EQ(G729VoiceActivityDetect(nullptr, nullptr, nullptr, 0, 0, &marker, &s, work), G729StatusNull);
  EXPECT_EQ(s.frameCount, 0);
  // Frames 1..31: ten loud, twenty-one quiet, with spectra all over the place.
  for (int f = 1; f <= 31; ++f) {
    const bool loud = f % 3 == 0;
    Frame fr(static_cast<int16_t>(300 + 97 * f));
    ASSERT_EQ(G729VoiceActivityDetect(fr.window, fr.lsf, fr.r, loud ? -10 : (f % 2 ? -16 : -15 - 10), f * 999, &marker,
                                      &s, work),
              0);
    EXPECT_EQ(marker, loud ? 1 : 0) << "frame " << f;
    s.previousPreviousMarker = s.previousMarker;
    s.previousMarker = marker;
  }
  EXPECT_EQ(s.frameCount, 31);
  EXPECT_EQ(s.lessCount, 21);
  EXPECT_EQ(s.meanEnergy, 10 * (6222 >> 5));
  // Frame 32 (quiet, 22nd quiet frame) scales by factor[22] = 26214 with shift 2.
  Frame fr(1000);
  G729VoiceActivityDetect(fr.window, fr.lsf, fr.r, -16, 0, &marker, &s, work);
  EXPECT_EQ(s.lessCount, 22);
  const int32_t scaled = (2 * 1940 * 26214 * 4) >> 16;
  EXPECT_EQ(s.meanEnergy, scaled);
  EXPECT_EQ(s.meanSe, scaled - 2048);
  EXPECT_EQ(s.meanSle, scaled - 2458);
  EXPECT_EQ(marker, 0);  // below the energy floor
}

TEST(G729Vad, ZeroCrossingRateSaturatesAtEightyCrossings) {
  G729VadState s;
  G729VadReset(&s);
  int16_t work[13];
  int16_t marker = -1;
  Frame fr(1000);
  for (int i = 0; i < 240; ++i) fr.window[i] = i % 2 ? -3000 : 3000;
  G729VoiceActivityDetect(fr.window, fr.lsf, fr.r, -10, 0, &marker, &s, work);
  EXPECT_EQ(marker, 1);
  EXPECT_EQ(s.meanSzc, 32767 >> 5);  // not the wrapped 410 * 80
}

TEST(G729Vad, FrameCountContinuesAt256) {
  G729VadState s;
  G729VadReset(&s);
  s.frameCount = 32767;
  int16_t work[13];
  int16_t marker = -1;
  Frame fr(1000);
  G729VoiceActivityDetect(fr.window, fr.lsf, fr.r, -16, 0, &marker, &s, work);
  EXPECT_EQ(s.frameCount, 256);
  EXPECT_EQ(s.lessCount, 0);  // not the initialisation phase again
  EXPECT_EQ(marker, 0);
}

// ---------------------------------------------------------------------------
// Autocorrelation history.

TEST(G729Dtx, SumOfAutocorrelations) {
  int32_t work[11];
  int16_t sum[11];
  int16_t shift = 0;
  // Two equal sets: the sum doubles, so the exponent drops by one.
  int16_t acf[22];
  for (int i = 0; i < 11; ++i) acf[i] = acf[11 + i] = static_cast<int16_t>(16384 - 1000 * i);
  const int16_t shifts[2] = {10, 10};
  G729SumAutocorrelations(acf, shifts, sum, &shift, 2, work);
  EXPECT_EQ(shift, 9);
  for (int i = 0; i < 11; ++i) EXPECT_EQ(sum[i], acf[i]) << i;
  // A set with a larger exponent counts for less (shifted right by the difference).
  const int16_t uneven[2] = {10, 12};
  G729SumAutocorrelations(acf, uneven, sum, &shift, 2, work);
  // 2^28 + 2^26 normalised by two left shifts.
  EXPECT_EQ(sum[0], (((16384 << 14) + (16384 << 12)) << 2) >> 16);
  EXPECT_EQ(shift, 10 + 14 + 2 - 16);
  // All zero: zeros, exponent (smallest + 14) - 16.
  int16_t zeros[33] = {};
  const int16_t s3[3] = {40, 40, 40};
  G729SumAutocorrelations(zeros, s3, sum, &shift, 3, work);
  EXPECT_EQ(sum[0], 0);
  EXPECT_EQ(shift, 38);
}

TEST(G729Dtx, PushAddsPairSumsOnlyForActivePairs) {
  Encoder enc(1);
  G729EncoderState* s = enc.s;
  EXPECT_EQ(s->frameAcfShifts[0], 40);
  EXPECT_EQ(s->sumAcfShifts[2], 40);
  int16_t rh[11];
  for (int i = 0; i < 11; ++i) rh[i] = static_cast<int16_t>(20000 - 1500 * i);
  G729PushFrameAutocorrelation(rh, -3, 1, s);
  EXPECT_EQ(s->acfFrameCount, 1);
  EXPECT_EQ(s->frameAcfShifts[0], -13);
  EXPECT_EQ(s->frameAcf[0], 20000);
  EXPECT_EQ(s->sumAcf[0], 0);  // no pair yet
  G729PushFrameAutocorrelation(rh, -3, 1, s);
  EXPECT_EQ(s->acfFrameCount, 0);
  EXPECT_NE(s->sumAcf[0], 0);
  EXPECT_EQ(s->sumAcfShifts[1], 40);
  const int16_t first = s->sumAcf[0];
  // An inactive pair leaves the sums to the inactive-frame coder.
  G729PushFrameAutocorrelation(rh, -3, 0, s);
  G729PushFrameAutocorrelation(rh, -3, 0, s);
  EXPECT_EQ(s->sumAcf[0], first);
  EXPECT_EQ(s->sumAcf[11], 0);
}

// ---------------------------------------------------------------------------
// The encoder with detection on.

TEST(G729VadEncoder, FrameTypesAndSizes) {
  const Coded c = EncodeAll(SpeechThenNoises());
  size_t bytes = 0;
  std::vector<int> seen(5, 0);
  for (int32_t t : c.types) {
    ASSERT_TRUE(t == G729FrameUntransmitted || t == G729FrameSid || t == G729Frame8000) << t;
    ++seen[static_cast<size_t>(t)];
    bytes += static_cast<size_t>(G729FrameTypeBytes(t));
  }
  EXPECT_GT(seen[0], 0);
  EXPECT_GT(seen[1], 0);
  EXPECT_GT(seen[3], 0);
  EXPECT_EQ(c.bytes.size(), bytes);
  EXPECT_EQ(G729FrameTypeBytes(G729FrameSid), 2);
  // Every SID frame's last bit is 0; its energy index is in range.
  size_t at = 0;
  for (int32_t t : c.types) {
    if (t == G729FrameSid) {
      EXPECT_EQ(c.bytes[at + 1] & 1, 0);
    }
    at += static_cast<size_t>(G729FrameTypeBytes(t));
  }
}

TEST(G729VadEncoder, SpeechActiveThenSilenceInactiveAfterTheHangover) {
  std::vector<int16_t> pcm = Voiced(60);
  pcm.resize(pcm.size() + 80 * 60, 0);
  const Coded c = EncodeAll(pcm);
  // Speech: every frame coded as speech.
  for (size_t f = 0; f < 60; ++f) EXPECT_EQ(c.types[f], G729Frame8000) << f;
  // Silence: the analysis window still holds speech for a few frames, then
  // the first inactive frame is a SID frame and the rest mostly nothing.
  size_t first = 60;
  while (first < c.types.size() && c.types[first] == G729Frame8000) ++first;
  EXPECT_LE(first, 64u);
  ASSERT_LT(first, c.types.size());
  EXPECT_EQ(c.types[first], G729FrameSid);
  int nothing = 0;
  for (size_t f = first; f < c.types.size(); ++f) {
    EXPECT_NE(c.types[f], G729Frame8000) << f;
    nothing += c.types[f] == G729FrameUntransmitted;
  }
  EXPECT_GE(nothing, 50);
}

TEST(G729VadEncoder, DigitalSilenceFromTheStartSendsOneSidThenNothing) {
  const Coded c = EncodeAll(std::vector<int16_t>(80 * 80, 0));
  EXPECT_EQ(c.types[0], G729FrameSid);
  for (size_t f = 1; f < c.types.size(); ++f) EXPECT_EQ(c.types[f], G729FrameUntransmitted) << f;
}

TEST(G729VadEncoder, SidDecision) {
  const Coded c = EncodeAll(SpeechThenNoises());
  ASSERT_EQ(c.types.size(), 240u);
  // The first inactive frame after speech is a SID frame.
  size_t first = 60;
  while (c.types[first] == G729Frame8000) ++first;
  EXPECT_EQ(c.types[first], G729FrameSid);
  // Every SID frame is followed by at least two frames with nothing sent
  // (unless speech returns).
  for (size_t f = 0; f + 2 < c.types.size(); ++f) {
    if (c.types[f] != G729FrameSid) continue;
    EXPECT_NE(c.types[f + 1], G729FrameSid) << f;
    EXPECT_NE(c.types[f + 2], G729FrameSid) << f;
  }
  // A steady background sends nothing for long stretches...
  size_t run = 0, longest = 0;
  for (size_t f = first + 1; f < 180; ++f) {
    run = c.types[f] == G729FrameUntransmitted ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  EXPECT_GE(longest, 20u);
  // ...and a changed background sends a SID frame again soon.
  bool sidAfterChange = false;
  for (size_t f = 180; f < 186; ++f) sidAfterChange |= c.types[f] == G729FrameSid;
  EXPECT_TRUE(sidAfterChange);
  for (size_t f = 180; f < 240; ++f) EXPECT_NE(c.types[f], G729Frame8000) << f;
}

TEST(G729VadEncoder, DetectionOffCodesEverythingAsSpeechAndCanBeSwitched) {
  const std::vector<int16_t> pcm = SpeechThenNoises();
  for (int32_t t : EncodeAll(pcm, 0).types) ASSERT_EQ(t, G729Frame8000);
  // A flag other than 1 given to the initialisation does not detect.
  for (int32_t t : EncodeAll(pcm, 2).types) ASSERT_EQ(t, G729Frame8000);
  Encoder enc(0);
  EXPECT_EQ(G729EncoderSetVad(enc.s, 2), G729StatusNull);
  int32_t type = -1;
  uint8_t out[10];
  for (size_t f = 0; f < 100; ++f) {
    if (f == 70) {
      EXPECT_EQ(G729EncoderSetVad(enc.s, 1), 0);
    }
    ASSERT_EQ(G729EncodeFrame(enc.s, pcm.data() + 80 * f, out, 1, &type), 0);
    if (f < 70) {
      EXPECT_EQ(type, G729Frame8000);
    }
  }
  EXPECT_GT(enc.vad()->frameCount, 0);
  EXPECT_NE(type, G729Frame8000);  // the noise is inactive once detection runs
}

TEST(G729VadEncoder, OurDecoderDecodesTheDtxStream) {
  std::vector<int16_t> pcm = Voiced(60);
  AppendNoise(pcm, 120, 6.0, false, 9);
  const Coded c = EncodeAll(pcm);
  Decoder dec;
  std::vector<int16_t> out(pcm.size());
  size_t at = 0;
  for (size_t f = 0; f < c.types.size(); ++f) {
    // The decoder wants a buffer even for a frame of no bytes; it reads none.
    static const uint8_t kNone[1] = {0};
    const uint8_t* bits = c.types[f] == G729FrameUntransmitted ? kNone : c.bytes.data() + at;
    ASSERT_EQ(G729DecodeFrame(dec.s, bits, c.types[f], out.data() + 80 * f), 0) << f;
    at += static_cast<size_t>(G729FrameTypeBytes(c.types[f]));
  }
  // The comfort noise in the pause has about the input noise's level.
  size_t first = 60;
  while (first < c.types.size() && c.types[first] == G729Frame8000) ++first;
  EXPECT_LE(first, 100u);
  double ei = 0, eo = 0;
  size_t n = 0;
  for (size_t f = first + 5; f < c.types.size(); ++f) {
    if (c.types[f] == G729Frame8000) continue;
    for (size_t i = 80 * f; i < 80 * f + 80; ++i) {
      ei += double(pcm[i]) * pcm[i];
      eo += double(out[i]) * out[i];
    }
    n += 80;
  }
  EXPECT_GE(n, 80u * 60);
  const double db = 10 * std::log10((eo + 1) / (ei + 1));
  std::printf("comfort noise against the input over %zu frames: %.2f dB\n", n / 80, db);
  EXPECT_LE(std::fabs(db), 4.0) << "comfort noise " << db << " dB from the input";
}

TEST(G729VadEncoder, DeterministicAtEveryProcessorLevel) {
  LevelGuard guard;
  const std::vector<int16_t> pcm = SpeechThenNoises();
  CpuDispatchLevel.store(0);
  const Coded reference = EncodeAll(pcm);
  for (Level level : kAllLevels) {
    CpuDispatchLevel.store(static_cast<int32_t>(level));
    const Coded c = EncodeAll(pcm);
    EXPECT_EQ(c.types, reference.types) << static_cast<int>(level);
    EXPECT_EQ(c.bytes, reference.bytes) << static_cast<int>(level);
  }
}

}  // namespace
}  // namespace qorhs::speech::g729_vad_test
