// G.711 against two independent implementations (sox and ffmpeg), all 256
// codes of both laws and all 65,536 16-bit inputs, by files in a private
// temporary folder.
//
// The decoders agree exactly. The encoders differ only at decision
// boundaries, in two explained ways that are asserted for every input:
// - sox rounds the 16-bit sample to the 13-bit (A-law) or 14-bit (mu-law)
//   linear range before quantising, so its decisions sit half a step lower;
//   for mu-law it also takes the magnitude of a negative sample as -x (not
//   -x - 1), which moves its negative decisions the other way.
// - ffmpeg truncates to 14 bits and picks the code whose level is nearest,
//   ignoring the standard's decision levels at segment edges (where the step
//   size changes and the decision is not the midpoint of the two levels).
#include <gtest/gtest.h>

#include "testing/needs.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/coding/codecs/g711.h"
#include "engine/coding/coding_test_util.h"

namespace {

using namespace coding_test;

int16_t Sat(int v) { return static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v)); }

struct Law {
  const char* name;
  const char* sox_encoding;
  const char* ffmpeg_format;
  uint8_t (*encode)(int16_t);
  int16_t (*decode)(uint8_t);
};

const Law kLaws[] = {{"A-law", "a-law", "alaw", VoxG711_LinearToAlaw, VoxG711_AlawToLinear},
                     {"mu-law", "u-law", "mulaw", VoxG711_LinearToUlaw, VoxG711_UlawToLinear}};

class G711Peer : public ::testing::Test {
 protected:
  void SetUp() override {
    QORHS_NEED_PROGRAMS("sox", "ffmpeg");
    std::vector<int16_t> all(65536);
    for (int i = 0; i < 65536; ++i) all[i] = static_cast<int16_t>(i - 32768);
    WritePcm(dir_.File("all.raw"), all);
    std::vector<uint8_t> codes(256);
    for (int i = 0; i < 256; ++i) codes[i] = static_cast<uint8_t>(i);
    WriteFile(dir_.File("codes.raw"), codes.data(), codes.size());
  }
  TempDir dir_;
};

TEST_F(G711Peer, AllCodesDecodeAsBothPeers) {
  for (const Law& law : kLaws) {
    const std::string sox_out = dir_.File(std::string("sox-dec-") + law.ffmpeg_format);
    const std::string ff_out = dir_.File(std::string("ff-dec-") + law.ffmpeg_format);
    ASSERT_TRUE(RunBounded("sox -t raw -r 8000 -c 1 -e " + std::string(law.sox_encoding) + " -b 8 " + dir_.File("codes.raw") +
                    " -t raw -e signed -b 16 -L " + sox_out));
    ASSERT_TRUE(RunBounded("ffmpeg -nostdin -y -f " + std::string(law.ffmpeg_format) + " -ar 8000 -ac 1 -i " +
                    dir_.File("codes.raw") + " -f s16le " + ff_out));
    const std::vector<int16_t> s = ReadPcm(sox_out), f = ReadPcm(ff_out);
    ASSERT_EQ(s.size(), 256u);
    ASSERT_EQ(f.size(), 256u);
    for (int c = 0; c < 256; ++c) {
      EXPECT_EQ(law.decode(static_cast<uint8_t>(c)), s[c]) << law.name << " code " << c;
      EXPECT_EQ(law.decode(static_cast<uint8_t>(c)), f[c]) << law.name << " code " << c;
    }
  }
}

TEST_F(G711Peer, EveryInputEncodesAsTheStandardAndEveryPeerDifferenceIsExplained) {
  for (const Law& law : kLaws) {
    const std::string sox_out = dir_.File(std::string("sox-enc-") + law.ffmpeg_format);
    const std::string ff_out = dir_.File(std::string("ff-enc-") + law.ffmpeg_format);
    // -D: no dither, so sox quantises the samples as given.
    ASSERT_TRUE(RunBounded("sox -D -t raw -r 8000 -c 1 -e signed -b 16 -L " + dir_.File("all.raw") + " -t raw -e " +
                    law.sox_encoding + " -b 8 " + sox_out));
    ASSERT_TRUE(RunBounded("ffmpeg -nostdin -y -f s16le -ar 8000 -ac 1 -i " + dir_.File("all.raw") + " -f " +
                    law.ffmpeg_format + " " + ff_out));
    const std::vector<uint8_t> s = ReadFile(sox_out), f = ReadFile(ff_out);
    ASSERT_EQ(s.size(), 65536u);
    ASSERT_EQ(f.size(), 65536u);

    std::vector<int> levels;
    for (int c = 0; c < 256; ++c) levels.push_back(law.decode(static_cast<uint8_t>(c)));
    int sox_diffs = 0, ff_diffs = 0;
    const bool alaw = law.encode == VoxG711_LinearToAlaw;
    for (int i = 0; i < 65536; ++i) {
      const int x = i - 32768;
      const uint8_t ours = law.encode(static_cast<int16_t>(x));
      // sox: our encoder applied to sox's rounded (and for mu-law, sign-shifted) input.
      const int shifted = alaw ? x + 4 : (x >= 0 ? x + 2 : x - 2);
      ASSERT_EQ(law.decode(s[i]), law.decode(law.encode(Sat(shifted)))) << law.name << " sox, x=" << x;
      // ffmpeg: the nearest level to x truncated to 14 bits.
      const int t = x & ~3;
      int best = 1 << 30;
      for (int l : levels) best = std::min(best, std::abs(l - t));
      ASSERT_EQ(std::abs(law.decode(f[i]) - t), best) << law.name << " ffmpeg, x=" << x;
      // Wherever a peer differs, the two codes are neighbouring levels.
      for (uint8_t p : {s[i], f[i]}) {
        if (law.decode(p) == law.decode(ours)) continue;
        const int a = law.decode(ours), b = law.decode(p);
        int between = 0;
        for (int l : levels)
          if (l > std::min(a, b) && l < std::max(a, b)) ++between;
        ASSERT_EQ(between, 0) << law.name << " x=" << x;
      }
      if (law.decode(s[i]) != law.decode(ours)) ++sox_diffs;
      if (law.decode(f[i]) != law.decode(ours)) ++ff_diffs;
    }
    printf("%s: %d inputs decode differently from sox, %d from ffmpeg (of 65536)\n", law.name, sox_diffs, ff_diffs);
  }
}

}  // namespace
