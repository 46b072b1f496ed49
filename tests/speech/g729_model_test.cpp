// Our Annex A decoder against an independent model of the standard's
// fixed-point decoder (tests/speech/g729_decoder_model.py): frames from our
// encoder on a voiced signal, random frames (parity errors, odd lags), loud
// frames that saturate the synthesis, and lost frames, all sample-exact.
#include <gtest/gtest.h>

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
#include "tests/speech/g729_peer_fixture.h"

namespace qorhs::speech {
namespace {

// A gliding voiced sound with noise and quiet stretches, 8 kHz.
std::vector<int16_t> VoicedSignal(size_t frames) {
  std::vector<int16_t> v(80 * frames);
  std::mt19937 noise(11);
  double phase = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    const double f0 = 110.0 + 60.0 * std::sin(static_cast<double>(i) / 1900.0);
    phase += 2 * M_PI * f0 / 8000.0;
    double s = 0;
    for (int h = 1; h <= 12; ++h) s += std::sin(h * phase) / h;
    const double level = (i / 3000) % 5 == 4 ? 0.02 : 1.0;
    v[i] = static_cast<int16_t>(level * 6000.0 * s + static_cast<int32_t>(noise() % 401) - 200);
  }
  return v;
}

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
  if (std::system("python3 -c pass >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not available";
  testing::Ours ours;
  const std::vector<int16_t> voiced = VoicedSignal(400);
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
  char dir[] = "/tmp/g729modelXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string d = dir;
  FILE* f = std::fopen((d + "/frames.bin").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(frames.data(), 1, frames.size(), f);
  std::fclose(f);
  f = std::fopen((d + "/pcm.bin").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(pcm.data(), 2, pcm.size(), f);
  std::fclose(f);
  const std::string cmd = "timeout 300 python3 " + std::string(QORHS_SOURCE_DIR) + "/tests/speech/g729_decoder_model.py " +
                          QORHS_DATA_DIR + " " + d + "/frames.bin " + d + "/pcm.bin > " + d + "/report.txt 2>&1";
  const int status = std::system(cmd.c_str());
  std::string report;
  if (FILE* r = std::fopen((d + "/report.txt").c_str(), "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, r) != nullptr) report += line;
    std::fclose(r);
  }
  std::system(("rm -rf " + d).c_str());
  EXPECT_EQ(status, 0) << report;
  EXPECT_NE(report.find(std::to_string(total) + " frames, 0 differ"), std::string::npos) << report;
}

}  // namespace
}  // namespace qorhs::speech
