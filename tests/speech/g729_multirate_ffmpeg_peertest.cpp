// Our 6.4 kbit/s frames through ffmpeg's G.729 decoder: a check of the frame
// layout from outside. ffmpeg is not bit-exact, so the outputs are compared
// by waveform, sample-aligned, against our decoder and against the input.
#include <gtest/gtest.h>

#include "testing/needs.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "speech/cpu.h"
#include "speech/g729_decoder.h"
#include "speech/g729_encoder.h"
#include "tests/speech/g729_peer_fixture.h"
#include "tests/speech/segmental_snr.h"

namespace qorhs::speech {
namespace {

using testing::Ours;
using testing::ReadRawPcm;
using testing::Speech;

std::vector<int16_t> DecodeWithFfmpeg6400(const std::vector<uint8_t>& frames) {
  std::vector<int16_t> out;
  char dir[] = "/tmp/g729d64XXXXXX";
  if (mkdtemp(dir) == nullptr) return out;
  const std::string d = dir;
  if (FILE* f = std::fopen((d + "/in.g729").c_str(), "wb")) {
    std::fwrite(frames.data(), 1, frames.size(), f);
    std::fclose(f);
    const std::string cmd = "timeout 30 ffmpeg -hide_banner -loglevel error -y -f g729 -bit_rate 6400 -i " + d +
                            "/in.g729 -f s16le -ar 8000 -ac 1 " + d + "/out.raw >/dev/null 2>&1";
    if (std::system(cmd.c_str()) == 0) out = ReadRawPcm(d + "/out.raw");
  }
  std::system(("rm -rf " + d).c_str());
  return out;
}

using speechtest::SegmentalSnr;

TEST(G729MultiRateFfmpeg, FfmpegDecodesOur6400Frames) {
  InitCpuDispatch();
  QORHS_NEED_PROGRAMS("espeak-ng", "sox", "ffmpeg");
  const std::vector<int16_t>& pcm = Speech();
  ASSERT_GE(pcm.size(), 8000u) << "espeak-ng and sox made no speech";
  Ours ours;
  ASSERT_EQ(G729EncoderInit(ours.enc, 4, 0), 0);
  ASSERT_EQ(G729DecoderInit(ours.dec, 4), 0);
  std::vector<uint8_t> frames;
  std::vector<int16_t> mine(pcm.size());
  for (size_t i = 0; i < pcm.size(); i += 80) {
    uint8_t bits[10];
    int32_t type = 0;
    ASSERT_EQ(G729EncodeFrame(ours.enc, pcm.data() + i, bits, 2, &type), 0);
    ASSERT_EQ(type, G729Frame6400);
    frames.insert(frames.end(), bits, bits + 8);
    ASSERT_EQ(G729DecodeFrame(ours.dec, bits, G729Frame6400, mine.data() + i), 0);
  }
  const std::vector<int16_t> theirs = DecodeWithFfmpeg6400(frames);
  ASSERT_FALSE(theirs.empty()) << "ffmpeg did not decode";
  ASSERT_EQ(theirs.size(), mine.size()) << "one 80-sample frame per 8-byte frame";
  const double toMine = SegmentalSnr(mine, theirs);
  const double toInput = SegmentalSnr(pcm, theirs);
  const double mineToInput = SegmentalSnr(pcm, mine);
  std::printf("segmental SNR: ffmpeg vs ours %.2f dB, ffmpeg vs input %.2f dB, ours vs input %.2f dB\n", toMine, toInput,
              mineToInput);
  // Measured: 35.0 dB against ours; against the input (post-filtered, phase
  // not kept) both decoders give -1.7 dB.
  EXPECT_GT(toMine, 25.0);
  EXPECT_NEAR(toInput, mineToInput, 1.0);
}

}  // namespace
}  // namespace qorhs::speech
