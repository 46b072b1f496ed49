// A recording made from page script without a file, kept in memory and
// saved by the page, as soxi reads it.
#include "sound_group_fixture.h"

#include "testing/needs.h"
#include "testing/sox.h"

namespace {

TEST_F(SoundGroup, SavedMemoryRecordingReadsInSoxi) {
  QORHS_NEED_PROGRAMS("soxi");
  plat::testing::ScopedAudioEndpoints eps("render:Speakers=null;capture:Mic=tone:440:-6");
  EXPECT_EQ(Ev("(function(){ window.rec = list(external.QORRecordSound(-1, 0, 1, 8000, 16, '', '', 1, 0))[1];"
               " return typeof rec; })()"),
            "object");
  // A recording into a file beside it shows the capture going on.
  EXPECT_EQ(Ev("(function(){ window.gauge = list(external.QORRecordSound(-1, 0, 1, 8000, 16, " + File("gauge.wav") +
               ", '', 1, 0))[1]; return typeof gauge; })()"),
            "object");
  CaptureInto(dir_ + "/gauge.wav", 100 * 160);
  EXPECT_EQ(Ev("(function(){ var r = list(external.QORStopSound(rec)); window.mem = r[1];"
               " return r[0] + ':' + typeof r[1]; })()"),
            "0:object");
  const std::string path = dir_ + "/saved.wav";
  EXPECT_EQ(Ev("external.QORSaveRawSound(mem, " + File("saved.wav") + ", 0)"), "0");
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> head(44);
  ASSERT_TRUE(in.read(reinterpret_cast<char*>(head.data()), 44));
  const uint32_t data = head[40] | (head[41] << 8) | (head[42] << 16) | (static_cast<uint32_t>(head[43]) << 24);
  ASSERT_GT(data, 0u);
  std::string out;
  ASSERT_TRUE(qorhs::testing::RunSox("soxi -r " + path, &out)) << out;
  EXPECT_EQ(std::stoi(out), 8000);
  ASSERT_TRUE(qorhs::testing::RunSox("soxi -c " + path, &out)) << out;
  EXPECT_EQ(std::stoi(out), 1);
  ASSERT_TRUE(qorhs::testing::RunSox("soxi -b " + path, &out)) << out;
  EXPECT_EQ(std::stoi(out), 16);
  ASSERT_TRUE(qorhs::testing::RunSox("soxi -s " + path, &out)) << out;
  EXPECT_EQ(std::stoul(out), data / 2);
}

}  // namespace
