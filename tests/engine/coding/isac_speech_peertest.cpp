// iSAC round trips on speech made by espeak-ng (several voices) and on sox
// noise: 16 kHz with 30 and 60 ms frames, 32 kHz at bandwidths 12 and 16.
// The floors were fixed once from measurement, a little below it.
#include <gtest/gtest.h>

#include "testing/needs.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/coding/coding_test_util.h"
#include "engine/coding/isac_test_util.h"

namespace isac_speech_peertest {
namespace {

using namespace coding_test;
using namespace isac_test;

// Sends synthetic speech and pink noise through the iSAC codec and holds the result to a
// signal-to-noise floor for each setting. Speech and Noise run external programs that leave raw
// PCM in the test's temporary directory and read it back. RoundTripSnr takes one row of kSettings,
// runs the samples through a fresh instance, checks length, level and bandwidth, and returns the
// SNR that the two table-driven tests compare with their floor. The last test goes another way,
// with separate encoder and decoder instances running at different rates.
std::vector<int16_t> Speech(const TempDir& dir, const std::string& voice, int rate) {
  const std::string wav = dir.File("speech.wav");
  const std::string raw = dir.File("speech.raw");
  EXPECT_TRUE(RunBounded("espeak-ng -v " + voice + " -w " + wav +
                         " \"Thank you for calling. Please leave a short message after the tone, and we will call "
                         "you back as soon as we can.\""));
  // espeak-ng picks its own sample rate, so sox resamples to the rate the codec is set to. -D
  // turns dither off, which keeps the samples the same from run to run.
  EXPECT_TRUE(RunBounded("sox -D " + wav + " -r " + std::to_string(rate) + " -c 1 -e signed -b 16 -L " + raw));
  return ReadPcm(raw);
}

std::vector<int16_t> Noise(const TempDir& dir, int rate) {
  const std::string raw = dir.File("noise.raw");
  // -R starts sox's random generator from a fixed seed; with fresh noise in each run, a floor
  // measured once would mean little. Two seconds give 32000 samples at 16 kHz.
  EXPECT_TRUE(RunBounded("sox -R -D -n -r " + std::to_string(rate) + " -c 1 -e signed -b 16 -L " + raw +
                         " synth 2 pinknoise vol 0.3"));
  return ReadPcm(raw);
}

struct Setting {
  int khz;
  int32_t rate;
  int16_t frame_ms;
  // Not passed to the codec: this is the bandwidth the instance must have chosen by itself once
  // rate and frame length are set.
  int32_t bandwidth;
  double speech_floor_db;  // measured lowest over the voices: 8.84, 9.21, 7.10, 7.39, 7.40
  double noise_floor_db;   // measured (sox repeatable noise): 1.85, 1.97, 0.27, 0.63, 0.69
};

const Setting kSettings[] = {
    {16, 32000, 30, 8, 8.3, 1.5},
    {16, 32000, 60, 8, 8.7, 1.5},
    {16, 20000, 60, 8, 6.6, 0.0},
    {32, 44000, 30, 12, 6.9, 0.3},
    {32, 56000, 30, 16, 6.9, 0.3},
};

// Decoded energy over input energy.
double EnergyRatio(const std::vector<int16_t>& x, const std::vector<int16_t>& y) {
  // Only the common length counts, because input that does not fill a last frame never comes out.
  // The sums are doubles: a full-scale sample squared is about 1.07e9, so three of them already
  // overflow 32 bits.
  double ex = 0.0, ey = 0.0;
  const size_t n = std::min(x.size(), y.size());
  for (size_t k = 0; k < n; ++k) {
    ex += static_cast<double>(x[k]) * x[k];
    ey += static_cast<double>(y[k]) * y[k];
  }
  // Silent input gives 0, which fails the lower limit in RoundTripSnr instead of dividing by zero.
  return ex > 0.0 ? ey / ex : 0.0;
}

double RoundTripSnr(const Setting& s, const std::vector<int16_t>& x, const char* what) {
  Instance inst = Make(s.khz, s.khz, 1);
  EXPECT_EQ(VoxIsac_Control(inst.get(), s.rate, s.frame_ms), 0);
  // 16 kHz rows expect 8; at 32 kHz, 44000 bit/s must lead to 12 and 56000 to 16.
  EXPECT_EQ(inst->bandwidthKHz, s.bandwidth);
  Coded c = RoundTrip(inst.get(), x);
  EXPECT_TRUE(c.ok);
  // Output length: one frame per payload.
  const size_t frame = static_cast<size_t>(s.khz * s.frame_ms);
  // 16 kHz with 30 ms makes 480 samples a payload; 16 kHz with 60 ms and 32 kHz with 30 ms both
  // make 960.
  EXPECT_EQ(c.decoded.size(), c.payloads.size() * frame);
  // Segments last 10 ms (160 or 320 samples), and delays up to the same length are tried. A codec
  // delay above 10 ms would therefore show up as a poor SNR.
  const int segment = s.khz * 10;
  const double snr = BestSegmentalSnr(x, c.decoded, s.khz * 10, segment);
  size_t bytes = 0;
  for (const auto& p : c.payloads) bytes += p.size();
  // For the printed bit rate: a 120-byte payload for 480 samples at 16 kHz is 960 bits in 0.03 s,
  // or 32 kbit/s.
  const double seconds = static_cast<double>(c.decoded.size()) / (s.khz * 1000.0);
  // The level comes through (a silent or exploding output fails here even
  // where the noise floor is low).
  const double ratio = EnergyRatio(x, c.decoded);
  EXPECT_GT(ratio, 0.5) << what;
  EXPECT_LT(ratio, 2.0) << what;
  std::printf("[ measure ] %s, %d kHz, %d bit/s, %d ms: segmental SNR %.2f dB, %.1f kbit/s\n", what, s.khz, s.rate,
              s.frame_ms, snr, static_cast<double>(bytes) * 8.0 / 1000.0 / seconds);
  return snr;
}

TEST(IsacSpeechPeer, SpeechInSeveralVoices) {
  QORHS_NEED_PROGRAMS("espeak-ng", "sox");
  TempDir dir;
  for (const std::string voice : {"en", "en+f3", "de", "fr+m2"}) {
    for (const Setting& s : kSettings) {
      const std::vector<int16_t> x = Speech(dir, voice, s.khz * 1000);
      // Failures inside Speech do not stop the test, so this does. It also leaves enough signal to
      // score, since SegmentalSnr passes over the first five segments.
      ASSERT_GT(x.size(), static_cast<size_t>(s.khz * 1000));
      EXPECT_GE(RoundTripSnr(s, x, voice.c_str()), s.speech_floor_db) << voice << " " << s.khz << " kHz " << s.rate;
    }
  }
}

TEST(IsacSpeechPeer, PinkNoise) {
  QORHS_NEED_PROGRAMS("sox");
  TempDir dir;
  for (const Setting& s : kSettings) {
    const std::vector<int16_t> x = Noise(dir, s.khz * 1000);
    ASSERT_GT(x.size(), static_cast<size_t>(s.khz * 1000));
    EXPECT_GE(RoundTripSnr(s, x, "noise"), s.noise_floor_db) << s.khz << " kHz " << s.rate;
  }
}

TEST(IsacSpeechPeer, WidebandDecoderTakesSuperWidebandPayloads) {
  QORHS_NEED_PROGRAMS("espeak-ng", "sox");
  TempDir dir;
  const std::vector<int16_t> x = Speech(dir, "en", 32000);
  Instance enc = Make(32, 32, 1);
  ASSERT_EQ(VoxIsac_Control(enc.get(), 56000, 30), 0);
  Instance dec = Make(16, 16, 1);
  uint8_t payload[kIsacMaxPayloadBytes];
  std::vector<int16_t> out(960);
  int payloads = 0;
  // One call takes 320 samples, 10 ms at 32 kHz. The encoder returns 0 while it is still
  // collecting a frame, so a payload comes at every third call.
  for (size_t pos = 0; pos + 320 <= x.size(); pos += 320) {
    const int16_t n = VoxIsac_Encode(enc.get(), x.data() + pos, payload);
    ASSERT_GE(n, 0);
    if (n == 0) continue;
    ++payloads;
    int16_t type;
    // The decoder runs at 16 kHz, so 30 ms must come out as 480 samples although the encoder took
    // in 960.
    EXPECT_EQ(VoxIsac_Decode(dec.get(), payload, n, out.data(), &type), 480);
  }
  // Without this the loop could pass by never producing a payload; 30 payloads stand for 0.9 s of
  // speech.
  EXPECT_GT(payloads, 30);
}

}  // namespace
}  // namespace isac_speech_peertest
