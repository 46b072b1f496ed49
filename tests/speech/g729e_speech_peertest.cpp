// The 11.8 kbit/s roads on real speech, music and noise made by espeak-ng
// and sox: the decoder's synthesis equals the encoder's frame by frame in
// both LPC modes, and the decoded speech (before post-filtering, against the
// pre-processed input) ranks the rates 11.8 >= 8 >= 6.4 kbit/s by
// segmental SNR.
#include <gtest/gtest.h>

#include "testing/needs.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "speech/g729_decoder.h"
#include "speech/g729_encoder.h"
#include "speech/g729_frame.h"
#include "tests/speech/g729_peer_fixture.h"
#include "tests/speech/segmental_snr.h"

namespace qorhs::speech {
namespace {

using testing::Ours;
using testing::ReadRawPcm;

// Runs a shell pipeline that writes <dir>/s.raw (8 kHz, 16-bit mono).
std::vector<int16_t> Make(const std::string& pipeline) {
  std::vector<int16_t> out;
  char dir[] = "/tmp/g729eXXXXXX";
  if (mkdtemp(dir) == nullptr) return out;
  const std::string d = dir;
  std::string cmd = pipeline;
  for (size_t at; (at = cmd.find("@")) != std::string::npos;) cmd.replace(at, 1, d);
  if (std::system(cmd.c_str()) == 0) out = ReadRawPcm(d + "/s.raw");
  std::system(("rm -rf " + d).c_str());
  out.resize(out.size() / 80 * 80);
  return out;
}

std::vector<int16_t> Voice(const std::string& voice) {
  return Make("timeout 30 espeak-ng -v " + voice + " -w @/s.wav "
              "'Seven silver swans swim south while the choir sings slowly. Is it really true? "
              "Yes, every morning, at nine!' >/dev/null 2>&1 && "
              "timeout 30 sox -D @/s.wav -r 8000 -c 1 -b 16 -e signed -t raw @/s.raw >/dev/null 2>&1");
}

std::vector<int16_t> Synth(const std::string& what) {
  return Make("timeout 30 sox -D -n -r 8000 -c 1 -b 16 -e signed -t raw @/s.raw synth 4 " + what +
              " >/dev/null 2>&1");
}

struct Multi : Ours {
  Multi() {
    G729EncoderInit(enc, 4, 0);
    G729DecoderInit(dec, 4);
  }
};

using speechtest::SegmentalSnr;

// Encodes and decodes at one rate; with check set, the decoder's synthesis
// must equal the encoder's in every frame. counts: forward and backward
// frames. pre and syn, when given, receive the encoder's pre-processed input
// and the decoder's synthesis before post-filtering.
std::vector<int16_t> RoundTrip(const std::vector<int16_t>& pcm, int32_t rate, bool check, int32_t* counts = nullptr,
                               std::vector<int16_t>* pre = nullptr, std::vector<int16_t>* syn = nullptr) {
  Multi c;
  std::vector<int16_t> out(pcm.size());
  for (size_t f = 0; f * 80 < pcm.size(); ++f) {
    uint8_t bits[G729MaxFrameBytes];
    int32_t type = -1;
    EXPECT_EQ(G729EncodeFrame(c.enc, pcm.data() + 80 * f, bits, rate, &type), 0);
    EXPECT_EQ(G729DecodeFrame(c.dec, bits, type, out.data() + 80 * f), 0);
    if (pre != nullptr) pre->insert(pre->end(), c.enc->speechHistory + 40, c.enc->speechHistory + 120);
    if (syn != nullptr) syn->insert(syn->end(), c.dec->synthHistory + 65, c.dec->synthHistory + 145);
    if (check) {
      if (counts != nullptr) ++counts[c.enc->previousLpcMode];
      for (int32_t n = 0; n < 80; ++n) {
        if (c.dec->synthHistory[65 + n] != c.enc->synthFrame[n]) {
          ADD_FAILURE() << "frame " << f << " sample " << n;
          return out;
        }
      }
    }
  }
  return out;
}

TEST(G729eSpeech, DecoderSynthesisEqualsTheEncodersOnSpeechMusicAndNoise) {
  QORHS_NEED_PROGRAMS("espeak-ng", "sox");
  const std::vector<std::vector<int16_t>> inputs = {
      Voice("en"), Voice("en+f3"),
      Synth("pluck C4 pluck E4 pluck G4 vol 0.5"),   // plucked chord
      Synth("sine 220 sine 330 vol 0.4"),            // steady tones
      Synth("pinknoise vol 0.3"),
  };
  int32_t counts[2] = {0, 0};
  for (size_t k = 0; k < inputs.size(); ++k) {
    ASSERT_GE(inputs[k].size(), 8000u) << k;
    RoundTrip(inputs[k], 3, true, counts);
  }
  EXPECT_GT(counts[0], 50);
  EXPECT_GT(counts[1], 50);
}

TEST(G729eSpeech, HigherRatesDecodeCloserToTheInput) {
  QORHS_NEED_PROGRAMS("espeak-ng", "sox");
  double snr[3] = {0, 0, 0};
  const int32_t rates[3] = {3, 0, 2};
  const char* voices[3] = {"en", "en+f3", "en+m3"};
  for (const char* v : voices) {
    const std::vector<int16_t> pcm = Voice(v);
    ASSERT_GE(pcm.size(), 8000u) << v;
    for (int32_t k = 0; k < 3; ++k) {
      std::vector<int16_t> pre, syn;
      RoundTrip(pcm, rates[k], false, nullptr, &pre, &syn);
      snr[k] += SegmentalSnr(pre, syn) / 3;
    }
  }
  std::printf("segmental SNR: 11.8 %.2f dB, 8 %.2f dB, 6.4 %.2f dB\n", snr[0], snr[1], snr[2]);
  EXPECT_GE(snr[0], snr[1]);
  EXPECT_GE(snr[1], snr[2]);
}

// Frames coded inactive (SID or untransmitted) with detection on.
int32_t InactiveFrames(const std::vector<int16_t>& pcm, int32_t rate) {
  Multi c;
  G729EncoderInit(c.enc, 4, 1);
  int32_t inactive = 0;
  for (size_t f = 0; f * 80 < pcm.size(); ++f) {
    uint8_t bits[G729MaxFrameBytes];
    int32_t type = -1;
    EXPECT_EQ(G729EncodeFrame(c.enc, pcm.data() + 80 * f, bits, rate, &type), 0);
    if (type <= G729FrameSid) ++inactive;
  }
  return inactive;
}

TEST(G729eSpeech, MusicStaysActiveAt11800WhereAPauseGoesInactive) {
  QORHS_NEED_PROGRAMS("espeak-ng", "sox");
  const std::vector<int16_t> music = Synth("square 196 sine 294 vol 0.03 tremolo 4 60");
  std::vector<int16_t> pause = Voice("en");
  ASSERT_GE(music.size(), 8000u);
  ASSERT_GE(pause.size(), 8000u);
  pause.insert(pause.end(), 80 * 150, 0);
  // Soft, steady music: the detector alone (6.4 kbit/s) calls much of it
  // inactive; at 11.8 kbit/s the music detector keeps every frame active.
  EXPECT_EQ(InactiveFrames(music, 3), 0);
  EXPECT_GT(InactiveFrames(music, 2), 100);
  EXPECT_GT(InactiveFrames(pause, 3), 100);
}

}  // namespace
}  // namespace qorhs::speech
