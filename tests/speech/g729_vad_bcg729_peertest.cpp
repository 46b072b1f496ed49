// Voice-activity detection and discontinuous transmission beside bcg729 (an
// independent implementation of ITU-T G.729 Annex B), used as a black box:
// both encoders code the same speech with pauses; the frame-type sequences
// are compared, and our SID frames are decoded by bcg729's decoder.
#include <gtest/gtest.h>

#include "testing/needs.h"

extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
}

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "speech/g729_encoder.h"
#include "speech/g729_frame.h"
#include "tests/speech/g729_peer_fixture.h"

namespace qorhs::speech {
namespace {

using testing::ReadRawPcm;

// Two spoken phrases with silent gaps: 1 s before, 1.5 s between, 2 s after.
// Empty when espeak-ng or sox fails.
const std::vector<int16_t>& PhrasesWithPauses() {
  static const std::vector<int16_t> pcm = [] {
    std::vector<int16_t> out;
    char dir[] = "/tmp/g729vadXXXXXX";
    if (mkdtemp(dir) == nullptr) return out;
    const std::string d = dir;
    const std::string cmd =
        "timeout 30 espeak-ng -w " + d + "/a.wav 'Hello there, this is a short test of silence detection.' >/dev/null 2>&1 && "
        "timeout 30 espeak-ng -w " + d + "/b.wav 'After the pause the speaker talks again, a little longer than before.' "
        ">/dev/null 2>&1 && "
        "timeout 30 sox -D " + d + "/a.wav -r 8000 -c 1 -b 16 -e signed " + d + "/a8.wav pad 1.0 1.5 >/dev/null 2>&1 && "
        "timeout 30 sox -D " + d + "/b.wav -r 8000 -c 1 -b 16 -e signed " + d + "/b8.wav pad 0 2.0 >/dev/null 2>&1 && "
        "timeout 30 sox " + d + "/a8.wav " + d + "/b8.wav -t raw " + d + "/s.raw >/dev/null 2>&1";
    if (std::system(cmd.c_str()) == 0) out = ReadRawPcm(d + "/s.raw");
    std::system(("rm -rf " + d).c_str());
    out.resize(out.size() / 80 * 80);
    return out;
  }();
  return pcm;
}

// The same with a steady low background noise added (about -50 dBFS).
std::vector<int16_t> WithBackground(const std::vector<int16_t>& clean) {
  std::vector<int16_t> v(clean.size());
  std::mt19937 rng(7);
  std::normal_distribution<double> n(0.0, 90.0);
  double lp = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    lp = 0.6 * lp + n(rng);
    const double x = clean[i] + lp;
    v[i] = static_cast<int16_t>(x > 32767 ? 32767 : (x < -32768 ? -32768 : x));
  }
  return v;
}

struct Stream {
  std::vector<int32_t> lengths;  // 10, 2 or 0 per frame
  std::vector<uint8_t> bits;     // 10 bytes per frame slot
};

Stream EncodeOurs(const std::vector<int16_t>& pcm) {
  testing::Ours o;
  G729EncoderInit(o.enc, 1, 1);
  Stream s;
  for (size_t i = 0; i + 80 <= pcm.size(); i += 80) {
    uint8_t b[10] = {};
    int32_t type = -1;
    EXPECT_EQ(G729EncodeFrame(o.enc, pcm.data() + i, b, 1, &type), 0);
    s.lengths.push_back(G729FrameTypeBytes(type));
    s.bits.insert(s.bits.end(), b, b + 10);
  }
  return s;
}

Stream EncodePeer(const std::vector<int16_t>& pcm) {
  bcg729EncoderChannelContextStruct* enc = initBcg729EncoderChannel(1);
  Stream s;
  for (size_t i = 0; i + 80 <= pcm.size(); i += 80) {
    uint8_t b[10] = {};
    uint8_t len = 0;
    bcg729Encoder(enc, pcm.data() + i, b, &len);
    s.lengths.push_back(len);
    s.bits.insert(s.bits.end(), b, b + 10);
  }
  closeBcg729EncoderChannel(enc);
  return s;
}

// Decodes a DTX stream in bcg729's decoder: speech frames as such, SID
// frames with the SID flag, untransmitted frames as SID-flagged frames with
// no bytes and no buffer (bcg729's form of "nothing received").
std::vector<int16_t> DecodeWithPeer(const Stream& s) {
  bcg729DecoderChannelContextStruct* dec = initBcg729DecoderChannel();
  std::vector<int16_t> out(80 * s.lengths.size());
  for (size_t f = 0; f < s.lengths.size(); ++f) {
    const uint8_t* b = s.bits.data() + 10 * f;
    const int32_t len = s.lengths[f];
    bcg729Decoder(dec, len == 0 ? nullptr : b, static_cast<uint8_t>(len), 0, len == 10 ? 0 : 1, 0, out.data() + 80 * f);
  }
  closeBcg729DecoderChannel(dec);
  return out;
}

double Rms(const int16_t* x, size_t n) {
  double e = 0;
  for (size_t i = 0; i < n; ++i) e += double(x[i]) * x[i];
  return std::sqrt(e / double(n ? n : 1));
}

struct Comparison {
  size_t frames = 0, agree = 0;
  size_t speechFrames = 0, oursActiveInSpeech = 0, peerActiveInSpeech = 0;
  size_t pauseFrames = 0, oursInactiveInPause = 0, peerInactiveInPause = 0;
  size_t oursSid = 0, peerSid = 0, oursNothing = 0, peerNothing = 0;
};

// Speech frames: the clean signal's RMS above 300. Pause frames: the clean
// signal is silent there and for the 20 frames before (past any hangover),
// after the detector's 32-frame initialisation and a few frames to settle.
Comparison Compare(const std::vector<int16_t>& clean, const Stream& ours, const Stream& peer) {
  Comparison c;
  c.frames = ours.lengths.size();
  size_t quietRun = 0;
  for (size_t f = 0; f < c.frames; ++f) {
    const bool oursActive = ours.lengths[f] == 10;
    const bool peerActive = peer.lengths[f] == 10;
    c.agree += ours.lengths[f] == peer.lengths[f];
    c.oursSid += ours.lengths[f] == 2;
    c.peerSid += peer.lengths[f] == 2;
    c.oursNothing += ours.lengths[f] == 0;
    c.peerNothing += peer.lengths[f] == 0;
    const double rms = Rms(clean.data() + 80 * f, 80);
    quietRun = rms == 0 ? quietRun + 1 : 0;
    if (rms > 300) {
      ++c.speechFrames;
      c.oursActiveInSpeech += oursActive;
      c.peerActiveInSpeech += peerActive;
    }
    if (quietRun > 20 && f >= 40) {
      ++c.pauseFrames;
      c.oursInactiveInPause += !oursActive;
      c.peerInactiveInPause += !peerActive;
    }
  }
  return c;
}

double Pct(size_t a, size_t b) { return b == 0 ? 0.0 : 100.0 * double(a) / double(b); }

void Report(const char* label, const Comparison& c) {
  std::printf("\n[%s] frames %zu, same frame type %.1f%%\n", label, c.frames, Pct(c.agree, c.frames));
  std::printf("  speech frames %zu: active ours %.1f%%, bcg729 %.1f%%\n", c.speechFrames,
              Pct(c.oursActiveInSpeech, c.speechFrames), Pct(c.peerActiveInSpeech, c.speechFrames));
  std::printf("  pause frames %zu: inactive ours %.1f%%, bcg729 %.1f%%\n", c.pauseFrames,
              Pct(c.oursInactiveInPause, c.pauseFrames), Pct(c.peerInactiveInPause, c.pauseFrames));
  std::printf("  SID frames ours %zu, bcg729 %zu; untransmitted ours %zu, bcg729 %zu\n", c.oursSid, c.peerSid,
              c.oursNothing, c.peerNothing);
}

void ExpectSoundDecisions(const Comparison& c) {
  ASSERT_GT(c.speechFrames, 50u);
  ASSERT_GT(c.pauseFrames, 100u);
  // Both keep the speech and drop the pauses.
  EXPECT_GE(Pct(c.oursActiveInSpeech, c.speechFrames), 95.0);
  EXPECT_GE(Pct(c.peerActiveInSpeech, c.speechFrames), 95.0);
  EXPECT_GE(Pct(c.oursInactiveInPause, c.pauseFrames), 75.0);
  EXPECT_GE(Pct(c.peerInactiveInPause, c.pauseFrames), 70.0);
  EXPECT_LE(std::fabs(Pct(c.oursInactiveInPause, c.pauseFrames) - Pct(c.peerInactiveInPause, c.pauseFrames)), 15.0);
  // Discontinuous transmission: inactive frames are mostly not sent at all.
  EXPECT_GT(c.oursNothing, c.oursSid);
  EXPECT_GT(c.oursSid, 0u);
  EXPECT_GE(Pct(c.agree, c.frames), 75.0);
}

class G729VadPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    QORHS_NEED_PROGRAMS("espeak-ng", "sox");
    ASSERT_GE(PhrasesWithPauses().size(), 8000u * 4) << "espeak-ng and sox made no speech";
  }
};

TEST_F(G729VadPeer, FrameTypesOnSpeechWithSilentPauses) {
  const std::vector<int16_t>& pcm = PhrasesWithPauses();
  const Stream ours = EncodeOurs(pcm);
  const Stream peer = EncodePeer(pcm);
  const Comparison c = Compare(pcm, ours, peer);
  Report("digital silence", c);
  ExpectSoundDecisions(c);
}

TEST_F(G729VadPeer, FrameTypesAndComfortNoiseOnSpeechWithBackgroundNoise) {
  const std::vector<int16_t>& clean = PhrasesWithPauses();
  const std::vector<int16_t> pcm = WithBackground(clean);
  const Stream ours = EncodeOurs(pcm);
  const Stream peer = EncodePeer(pcm);
  const Comparison c = Compare(clean, ours, peer);
  Report("background noise", c);
  ExpectSoundDecisions(c);

  // Our stream decodes in bcg729's decoder; its comfort noise in the pauses
  // has a level close to that of bcg729's own stream and of the input noise.
  const std::vector<int16_t> viaOurs = DecodeWithPeer(ours);
  const std::vector<int16_t> viaPeer = DecodeWithPeer(peer);
  double eo = 0, ep = 0, ei = 0;
  size_t n = 0;
  for (size_t f = 0; f < ours.lengths.size(); ++f) {
    if (ours.lengths[f] == 10 || peer.lengths[f] == 10) continue;
    for (size_t i = 80 * f; i < 80 * f + 80; ++i) {
      eo += double(viaOurs[i]) * viaOurs[i];
      ep += double(viaPeer[i]) * viaPeer[i];
      ei += double(pcm[i]) * pcm[i];
    }
    n += 80;
  }
  ASSERT_GT(n, 80u * 100);
  const double dbOurs = 10 * std::log10(eo / n + 1e-9);
  const double dbPeer = 10 * std::log10(ep / n + 1e-9);
  const double dbIn = 10 * std::log10(ei / n + 1e-9);
  std::printf("  comfort noise through bcg729's decoder: our stream %.2f dB, bcg729's %.2f dB, input %.2f dB "
              "(frames both left inactive: %zu)\n",
              dbOurs, dbPeer, dbIn, n / 80);
  EXPECT_LE(std::fabs(dbOurs - dbPeer), 3.0);
  EXPECT_LE(std::fabs(dbOurs - dbIn), 6.0);
}

}  // namespace
}  // namespace qorhs::speech
