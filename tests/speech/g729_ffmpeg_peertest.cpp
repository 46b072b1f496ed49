// Our Annex A bitstream through ffmpeg's G.729 decoder: a further sanity check
// of the frame format and the parameters. ffmpeg's decoder is not bit-exact
// (its post-filter differs), so the two decodings are compared by waveform.
#include <gtest/gtest.h>

#include "testing/needs.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "speech/cpu.h"
#include "speech/g729_decoder.h"
#include "speech/g729_encoder.h"
#include "tests/speech/g729_peer_fixture.h"

namespace qorhs::speech {
namespace {

using testing::Ours;
using testing::Snr;
using testing::DecodeWithFfmpeg;
using testing::Speech;

TEST(G729Ffmpeg, OurBitstreamDecodesAlikeInFfmpeg) {
  InitCpuDispatch();
  QORHS_NEED_PROGRAMS("espeak-ng", "sox", "ffmpeg");
  const std::vector<int16_t>& pcm = Speech();
  ASSERT_GE(pcm.size(), 8000u) << "espeak-ng and sox made no speech";
  Ours ours;
  std::vector<uint8_t> frames;
  std::vector<int16_t> mine(pcm.size());
  for (size_t i = 0; i < pcm.size(); i += 80) {
    uint8_t bits[10];
    int32_t type = 0;
    ASSERT_EQ(G729EncodeFrame(ours.enc, pcm.data() + i, bits, 1, &type), 0);
    frames.insert(frames.end(), bits, bits + 10);
    ASSERT_EQ(G729DecodeFrame(ours.dec, bits, G729Frame8000, mine.data() + i), 0);
  }
  const std::vector<int16_t> theirs = DecodeWithFfmpeg(frames);
  ASSERT_FALSE(theirs.empty()) << "ffmpeg did not decode";
  ASSERT_EQ(theirs.size(), mine.size()) << "one 80-sample frame per 10-byte frame";
  // Sample-aligned and close: a misread field (a swapped gain, a wrong pulse
  // track) would drop this far below; the post-filters alone leave ~21 dB.
  const double aligned = Snr(mine, theirs);
  std::vector<int16_t> shifted(theirs.begin() + 1, theirs.end()), cut(mine.begin(), mine.end() - 1);
  std::printf("our decoding against ffmpeg's: %.2f dB (one sample off: %.2f dB)\n", aligned, Snr(cut, shifted));
  EXPECT_GT(aligned, 15.0);
  EXPECT_GT(aligned, Snr(cut, shifted) + 10.0);
}

}  // namespace
}  // namespace qorhs::speech
