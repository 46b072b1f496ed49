// Our Annex A decoder against an independent model of the standard's
// fixed-point decoder (tests/speech/g729_decoder_model.py): frames from our
// encoder on a voiced signal, random frames (parity errors, odd lags), loud
// frames that saturate the synthesis, and lost frames, all sample-exact.
#include <gtest/gtest.h>

#include "testing/needs.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "speech/cpu.h"
#include "speech/g729_decoder.h"
#include "speech/g729_encoder.h"
#include "speech/g729_frame.h"
#include "tests/speech/g729_model_run.h"
#include "tests/speech/g729_peer_fixture.h"

namespace qorhs::speech {
namespace {

// The eleven 8 kbit/s fields drawn at random; loud frames take the gain code
// of the largest pitch and code gains in both subframes.
void RandomFrame(std::mt19937& rng, bool loud, uint8_t* bits) {
  static const int kWidths[11] = {8, 10, 8, 1, 13, 4, 7, 5, 13, 4, 7};
  int16_t fields[11];
  for (int k = 0; k < 11; ++k) fields[k] = static_cast<int16_t>(rng() & ((1u << kWidths[k]) - 1));
  if (loud) fields[6] = fields[10] = 45;
  G729PackFrame8000(fields, bits);
}

TEST(G729Model, DecoderMatchesTheIndependentModel) {
  InitCpuDispatch();
  QORHS_NEED_PROGRAMS("python3");
  testing::Ours ours;
  const std::vector<int16_t> voiced = testing::VoicedSignal(400);
  std::mt19937 rng(29);
  std::vector<uint8_t> frames;
  std::vector<int16_t> pcm;
  const size_t total = 400 + 300 + 300;
  for (size_t k = 0; k < total; ++k) {
    uint8_t bits[10];
    if (k < 400) {
      int32_t type = 0;
      ASSERT_EQ(G729EncodeFrame(ours.enc, voiced.data() + 80 * k, bits, 1, &type), 0);
    } else {
      RandomFrame(rng, k >= 700 && k % 5 != 4, bits);
    }
    const bool lost = k % 7 == 6;
    int16_t out[80];
    ASSERT_EQ(G729DecodeFrame(ours.dec, bits, lost ? G729FrameLost : G729Frame8000, out), 0);
    frames.insert(frames.end(), bits, bits + 10);
    frames.push_back(lost ? 1 : 0);
    pcm.insert(pcm.end(), out, out + 80);
  }
  const testing::ModelRun run = testing::RunModel(
      "g729_decoder_model.py", {{"frames.bin", frames.data(), frames.size()}, {"pcm.bin", pcm.data(), 2 * pcm.size()}});
  EXPECT_EQ(run.status, 0) << run.report;
  EXPECT_NE(run.report.find(std::to_string(total) + " frames, 0 differ"), std::string::npos) << run.report;
}

}  // namespace
}  // namespace qorhs::speech
