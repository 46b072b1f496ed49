// G.722 against ffmpeg's independent implementation: a tone (sox) and speech
// (espeak-ng) encoded here decode in ffmpeg, and ffmpeg's encoding decodes
// here. Files live in a private temporary folder; each program call is
// bounded to 60 s.
#include <gtest/gtest.h>

#include "testing/needs.h"

#include <cstdint>
#include <string>
#include <vector>

#include "engine/coding/codecs/g722.h"
#include "engine/coding/coding_test_util.h"

namespace {

using namespace coding_test;

std::vector<uint8_t> EncodeHere(const std::vector<int16_t>& pcm) {
  G722State* s = nullptr;
  EXPECT_EQ(VoxG722_Create(&s), 0);
  EXPECT_EQ(VoxG722_Init(s), 0);
  std::vector<uint8_t> out;
  uint8_t buf[160];
  for (size_t i = 0; i + 320 <= pcm.size(); i += 320) {
    const int n = VoxG722_Encode(s, pcm.data() + i, 320, buf);
    EXPECT_EQ(n, 160);
    out.insert(out.end(), buf, buf + n);
  }
  VoxG722_Free(s);
  return out;
}

std::vector<int16_t> DecodeHere(const std::vector<uint8_t>& bytes) {
  G722State* s = nullptr;
  EXPECT_EQ(VoxG722_Create(&s), 0);
  EXPECT_EQ(VoxG722_Init(s), 0);
  std::vector<int16_t> out;
  int16_t buf[320];
  int16_t type = 0;
  for (size_t i = 0; i + 160 <= bytes.size(); i += 160) {
    const int n = VoxG722_Decode(s, bytes.data() + i, 160, buf, &type);
    EXPECT_EQ(n, 320);
    out.insert(out.end(), buf, buf + n);
  }
  VoxG722_Free(s);
  return out;
}

class G722Peer : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    QORHS_NEED_PROGRAMS("ffmpeg", "sox", "espeak-ng");
  }
  // 16 kHz mono 16-bit input made by the named generator, a whole number of packets.
  std::vector<int16_t> MakeInput(const std::string& kind) {
    const std::string raw = dir_.File("in.raw");
    if (kind == "tone") {
      EXPECT_TRUE(RunBounded("sox -n -r 16000 -c 1 -e signed -b 16 -L " + raw + " synth 2 sine 1000 vol 0.5"));
    } else {
      const std::string wav = dir_.File("speech.wav");
      EXPECT_TRUE(RunBounded("espeak-ng -w " + wav +
                      " \"The quick brown fox jumps over the lazy dog. Wideband speech reaches seven kilohertz.\""));
      EXPECT_TRUE(RunBounded("sox " + wav + " -r 16000 -c 1 -e signed -b 16 -L " + raw));
    }
    std::vector<int16_t> pcm = ReadPcm(raw);
    pcm.resize(pcm.size() / 320 * 320);
    return pcm;
  }
  TempDir dir_;
};

// SNR thresholds: 40 dB for the tone, 20 dB for speech (64 kbit/s G.722 gives
// about 47 and 27 dB on these signals).
double Threshold(const std::string& kind) { return kind == "tone" ? 40.0 : 20.0; }

TEST_P(G722Peer, OurBitstreamDecodesInFfmpeg) {
  const std::string kind = GetParam();
  const std::vector<int16_t> pcm = MakeInput(kind);
  ASSERT_GT(pcm.size(), 16000u);
  const std::vector<uint8_t> bytes = EncodeHere(pcm);
  WriteFile(dir_.File("ours.g722"), bytes.data(), bytes.size());
  ASSERT_TRUE(RunBounded("ffmpeg -nostdin -y -f g722 -i " + dir_.File("ours.g722") + " -f s16le -ar 16000 -ac 1 " +
                  dir_.File("ffdec.raw")));
  const std::vector<int16_t> decoded = ReadPcm(dir_.File("ffdec.raw"));
  ASSERT_GE(decoded.size(), pcm.size() - 320);
  const double snr = SnrWithDelay(pcm, decoded, 40, 320);
  printf("%s: ours -> ffmpeg SNR %.2f dB\n", kind.c_str(), snr);
  EXPECT_GT(snr, Threshold(kind));
  // Our own decoder gives the same samples as ffmpeg's.
  const std::vector<int16_t> here = DecodeHere(bytes);
  size_t same = 0;
  for (size_t i = 0; i < std::min(here.size(), decoded.size()); ++i) same += here[i] == decoded[i];
  EXPECT_EQ(same, std::min(here.size(), decoded.size()));
}

TEST_P(G722Peer, FfmpegBitstreamDecodesHere) {
  const std::string kind = GetParam();
  const std::vector<int16_t> pcm = MakeInput(kind);
  ASSERT_GT(pcm.size(), 16000u);
  WritePcm(dir_.File("in16.raw"), pcm);
  ASSERT_TRUE(RunBounded("ffmpeg -nostdin -y -f s16le -ar 16000 -ac 1 -i " + dir_.File("in16.raw") +
                  " -c:a g722 -f g722 " + dir_.File("ff.g722")));
  const std::vector<uint8_t> bytes = ReadFile(dir_.File("ff.g722"));
  ASSERT_GE(bytes.size(), pcm.size() / 2 - 160);
  const std::vector<int16_t> decoded = DecodeHere(bytes);
  const double snr = SnrWithDelay(pcm, decoded, 40, 320);
  printf("%s: ffmpeg -> ours SNR %.2f dB\n", kind.c_str(), snr);
  EXPECT_GT(snr, Threshold(kind));
  // Both encoders follow the standard bit for bit.
  const std::vector<uint8_t> ours = EncodeHere(pcm);
  const size_t n = std::min(ours.size(), bytes.size());
  size_t same = 0;
  for (size_t i = 0; i < n; ++i) same += ours[i] == bytes[i];
  EXPECT_EQ(same, n);
}

INSTANTIATE_TEST_SUITE_P(Signals, G722Peer, ::testing::Values("tone", "speech"));

}  // namespace
