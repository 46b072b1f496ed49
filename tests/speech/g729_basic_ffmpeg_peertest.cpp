// Our bitstream through the 8 kbit/s main-body decoder and through ffmpeg's
// G.729 decoder. ffmpeg is not bit-exact, so the two are compared by
// waveform, sample-aligned; the main-body post-filter should bring ours at
// least as close to ffmpeg's as the Annex A decoder comes.
#include <gtest/gtest.h>

#include "testing/needs.h"

#include <cstdio>
#include <vector>

#include "speech/cpu.h"
#include "speech/g729_decoder.h"
#include "speech/g729_encoder.h"
#include "tests/speech/g729_peer_fixture.h"

namespace qorhs::speech {
namespace {

using testing::DecodeWithFfmpeg;
using testing::Ours;
using testing::Snr;
using testing::Speech;

// SNR of x against ref, x taken `lag` samples later (negative: earlier).
double SnrAtLag(const std::vector<int16_t>& ref, const std::vector<int16_t>& x, int lag) {
  const size_t k = static_cast<size_t>(lag < 0 ? -lag : lag);
  const size_t n = ref.size() - k;
  std::vector<int16_t> r(n), y(n);
  for (size_t i = 0; i < n; ++i) {
    r[i] = ref[lag < 0 ? i + k : i];
    y[i] = x[lag < 0 ? i : i + k];
  }
  return Snr(r, y);
}

TEST(G729BasicFfmpeg, MainBodyDecodingMatchesFfmpeg) {
  InitCpuDispatch();
  QORHS_NEED_PROGRAMS("espeak-ng", "sox", "ffmpeg");
  const std::vector<int16_t>& pcm = Speech();
  ASSERT_GE(pcm.size(), 8000u) << "espeak-ng and sox made no speech";
  Ours ours;
  ASSERT_EQ(G729DecoderInit(ours.dec, 0), 0);
  Ours annexA;
  std::vector<uint8_t> frames;
  std::vector<int16_t> basic(pcm.size()), reduced(pcm.size());
  for (size_t i = 0; i < pcm.size(); i += 80) {
    uint8_t bits[10];
    int32_t type = 0;
    ASSERT_EQ(G729EncodeFrame(ours.enc, pcm.data() + i, bits, 1, &type), 0);
    ASSERT_EQ(type, G729Frame8000);
    frames.insert(frames.end(), bits, bits + 10);
    ASSERT_EQ(G729DecodeFrame(ours.dec, bits, G729Frame8000, basic.data() + i), 0);
    ASSERT_EQ(G729DecodeFrame(annexA.dec, bits, G729Frame8000, reduced.data() + i), 0);
  }
  const std::vector<int16_t> theirs = DecodeWithFfmpeg(frames);
  ASSERT_FALSE(theirs.empty()) << "ffmpeg did not decode";
  ASSERT_EQ(theirs.size(), basic.size()) << "one 80-sample frame per 10-byte frame";
  const double aligned = Snr(basic, theirs);
  const double early = SnrAtLag(basic, theirs, 1);
  const double late = SnrAtLag(basic, theirs, -1);
  const double viaAnnexA = Snr(reduced, theirs);
  std::printf("main-body decoding against ffmpeg's: %.2f dB (one sample off: %.2f / %.2f dB); "
              "Annex A decoding against ffmpeg's: %.2f dB; main body against Annex A: %.2f dB\n",
              aligned, early, late, viaAnnexA, Snr(basic, reduced));
  // Measured: about 36 dB here against 21 dB for the Annex A decoder, whose
  // road differs only in the post-filter. A misread parameter or a broken
  // main-body post-filter falls to the Annex A figure or far below it.
  EXPECT_GT(aligned, 30.0);
  EXPECT_GT(aligned, viaAnnexA + 5.0);
  EXPECT_GT(aligned, early + 10.0);
  EXPECT_GT(aligned, late + 10.0);
}

}  // namespace
}  // namespace qorhs::speech
