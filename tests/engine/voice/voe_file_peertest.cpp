// The engine's file conversions beside sox and soxi: raw PCM made by sox
// becomes a WAV file that soxi reads right, and comes back byte for byte.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "engine/voice/file_test_util.h"
#include "engine/voice/voe_file.h"
#include "testing/needs.h"
#include "tests/engine/voice/voice_engine_fixture.h"

namespace vox::voe_file_peertest {
namespace {

using file_testing::Path;
using file_testing::ReadAll;

// The trimmed output of a command, bounded in time; fails the test when the
// command fails.
std::string RunTool(const std::string& command) {
  const std::string log = Path("tool.txt");
  // timeout stops the command after 60 seconds and then exits non-zero itself, so a hung tool
  // shows up as a failed rc. Both output streams go to the one log, which each call overwrites.
  const int rc = std::system(("timeout 60 " + command + " >" + log + " 2>&1").c_str());
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  // This is EXPECT because gtest's ASSERT macros return without a value and cannot be used in a
  // function that returns a string. The caller therefore carries on with whatever text there was.
  EXPECT_EQ(rc, 0) << command << "\n" << text.str();
  std::string out = text.str();
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

class VoEFilePeer : public testing::VoiceEngineFixture {
 protected:
  void SetUp() override {
    QORHS_NEED_PROGRAMS("sox", "soxi");
    VoiceEngineFixture::SetUp();
    file = VoEFile::GetInterface(engine);
    ASSERT_NE(file, nullptr);
  }
  void TearDown() override {
    // gtest runs TearDown even when SetUp stopped early, so file may still be null here. The
    // interface came from the base fixture's engine and is handed back before that fixture is torn
    // down.
    if (file) file->Release();
    VoiceEngineFixture::TearDown();
  }
  VoEFile* file = nullptr;
};

TEST_F(VoEFilePeer, SoxRawPcmConvertsToAWavThatSoxiReads) {
  const std::string raw = Path("sox.pcm");
  const std::string wav = Path("engine.wav");
  const std::string back = Path("back.pcm");
  RunTool("sox -n -r 16000 -b 16 -e signed -c 1 -t raw " + raw + " synth 1 sine 1000 vol 0.5");
  // One second at 16000 Hz, mono, 2 bytes a sample: 16000 * 2 = 32000 bytes. A wrong size stops
  // the test before it blames the engine for bad input.
  ASSERT_EQ(ReadAll(raw).size(), 32000u);
  ASSERT_EQ(file->ConvertPCMToWAV(raw.c_str(), wav.c_str()), 0);
  EXPECT_EQ(RunTool("soxi -r " + wav), "16000");
  EXPECT_EQ(RunTool("soxi -c " + wav), "1");
  EXPECT_EQ(RunTool("soxi -b " + wav), "16");
  EXPECT_EQ(RunTool("soxi -s " + wav), "16000");
  ASSERT_EQ(file->ConvertWAVToPCM(wav.c_str(), back.c_str()), 0);
  EXPECT_EQ(ReadAll(back), ReadAll(raw));
}

TEST_F(VoEFilePeer, DurationOfASoxWav) {
  const std::string wav = Path("two.wav");
  RunTool("sox -n -r 16000 -b 16 -e signed -c 1 " + wav + " synth 2 sine 440 vol 0.5");
  int32_t duration = 0;
  // The result is in milliseconds: 32000 samples at 16000 Hz are 2 s, so 2000.
  ASSERT_EQ(file->GetFileDuration(wav.c_str(), duration, 1), 0);
  EXPECT_EQ(duration, 2000);
  const std::string wav8k = Path("two8k.wav");
  RunTool("sox -n -r 8000 -b 16 -e signed -c 1 " + wav8k + " synth 2 sine 440 vol 0.5");
  // This file holds only 16000 samples, yet lasts 2 s as well. A duration worked out with a fixed
  // 16 kHz rate would give 1000, so this case shows that the header's rate is used.
  ASSERT_EQ(file->GetFileDuration(wav8k.c_str(), duration, 1), 0);
  EXPECT_EQ(duration, 2000);
}

}  // namespace
}  // namespace vox::voe_file_peertest
