// A protected recording as outside readers see it: python3 `wave`, soxi and
// ffprobe agree on its format and length, the trailer lies after the RIFF
// chunk, and python3 `cryptography` deciphers the samples to the tone.
#include "sound/record_job.h"
#include "sound/soundfile.h"

#include "core/crypto.h"
#include "package/vfs.h"

#include <gtest/gtest.h>
#include <plat/file.h>
#include <plat/testing/audio.h>
#include <plat/testing/clock.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testing/needs.h"
#include "testing/paths.h"
#include "testing/sox.h"
#include "testing/test_dir.h"

namespace {

using qorhs::testing::TestFile;

// Runs the peer script through RunSox and turns its "key value" output into a map. A failed run is
// recorded by EXPECT_TRUE, not fatal, so the caller still gets whatever was printed; a key the
// script did not print then reads as an empty string through operator[] and fails its own
// comparison.
std::map<std::string, std::string> Check(const std::string& wav, const std::string& password,
                                         const std::string& plain) {
  std::string out;
  const std::string script = std::string(QORHS_SOURCE_DIR) + "/tests/sound/peers/check_protected_wav.py";
  EXPECT_TRUE(qorhs::testing::RunSox("/usr/bin/python3 " + script + " " + wav + " " + password + " " + plain, &out))
      << out;
  std::map<std::string, std::string> found;
  std::istringstream lines(out);
  // Pairs are split on whitespace, so a value must be one nonempty word: a key with no value would
  // take the next key as its value and shift the pairs after it.
  std::string key, value;
  while (lines >> key >> value) found[key] = value;
  return found;
}

TEST(SoundFilePeer, ProtectedToneReadsTheSameEverywhere) {
  QORHS_NEED_PROGRAMS("python3", "soxi", "ffprobe");
  QORHS_NEED_PYTHON_MODULES("cryptography");
  // 3 s of 440 Hz at 8000 Hz mono, in 10 ms blocks as a recorder writes them.
  std::vector<int16_t> tone(24000);
  for (size_t i = 0; i < tone.size(); ++i)
    tone[i] = static_cast<int16_t>(std::lround(8000 * std::sin(2 * M_PI * 440 * static_cast<double>(i) / 8000)));
  const std::string plain = TestFile("tone.raw");
  // The temporary stream closes at the end of the statement, so the bytes are on disk before the
  // script reads them. 24000 samples of 2 bytes make 48000.
  std::ofstream(plain, std::ios::binary).write(reinterpret_cast<const char*>(tone.data()), 48000);

  const std::string path = TestFile("protected.wav");
  uint8_t block[kSoundTrailerBlockSize] = {};
  std::strcpy(reinterpret_cast<char*>(block + kSoundInfoTextOffset), "peer check");
  HANDLE f = QORSoundFileOpenForWrite(path.c_str(), block, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  BlowfishContext ctx;
  // One context serves the whole loop, so the CBC chain runs on from block to block; initialising
  // it inside the loop would restart the chain at each block.
  BlowfishInit("secret", &ctx, 6, nullptr);
  // 80 samples are 10 ms or 160 bytes, a multiple of the 8-byte Blowfish block, and 24000 / 80 =
  // 300 leaves no partial copy at the end.
  for (size_t at = 0; at < tone.size(); at += 80) {
    int16_t b[80];
    std::memcpy(b, tone.data() + at, sizeof b);
    BlowfishEncryptBuffer(sizeof b, b, kBlowfishCBC, &ctx, b);
    DWORD written = 0;
    ASSERT_TRUE(VFSWriteFile(&written, f, b, sizeof b));
  }
  ASSERT_TRUE(QORSoundFileFinish(&f, block, "secret", 1, 8000, 16));

  auto r = Check(path, "secret", plain);
  EXPECT_EQ(r["wave_channels"], "1");
  EXPECT_EQ(r["wave_rate"], "8000");
  EXPECT_EQ(r["wave_width"], "2");
  EXPECT_EQ(r["wave_frames"], "24000");
  EXPECT_EQ(r["soxi_rate"], "8000");
  EXPECT_EQ(r["soxi_channels"], "1");
  EXPECT_EQ(r["soxi_samples"], "24000");
  EXPECT_EQ(r["ffprobe_rate"], "8000");
  EXPECT_EQ(r["ffprobe_channels"], "1");
  EXPECT_EQ(r["ffprobe_samples"], "24000");
  EXPECT_EQ(r["trailer_tag"], "xQOR");
  EXPECT_EQ(r["trailer_length"], "4106");
  EXPECT_EQ(r["key_check"], "41a253e151b75a3f");
  // 36 header bytes plus 48000 of samples; the trailer is not counted.
  EXPECT_EQ(r["riff_size"], "48036");
  EXPECT_EQ(r["data_length"], "48000");
  EXPECT_EQ(r["deciphered_equal"], "1");
  // A sine crosses zero twice a cycle, so 440 Hz gives 880. The guard keeps std::stoi from
  // throwing on an empty string.
  EXPECT_NEAR(std::stoi(r["crossings"].empty() ? "0" : r["crossings"]), 880, 4);
}

TEST(SoundFilePeer, ProtectedJobRecordingReadsTheSameEverywhere) {
  QORHS_NEED_PROGRAMS("python3", "soxi", "ffprobe");
  QORHS_NEED_PYTHON_MODULES("cryptography");
  // Clock and endpoints are declared before the job, so they outlive it even when an ASSERT
  // returns early.
  plat::testing::VirtualClock clock;
  plat::testing::ScopedAudioEndpoints eps("capture:Mic=tone:440:-6");
  const std::string path = TestFile("job.wav");
  auto job = QORRecordSoundBegin(nullptr, -1, 1, 8000, 16, path.c_str(), "secret", 1.0);
  ASSERT_TRUE(job);
  for (int i = 0; i < 300; ++i) {
    // Time moves on only when a thread is waiting on the clock; 300 steps of 10 ms give 3 s, or
    // 24000 samples.
    ASSERT_TRUE(clock.WaitForBlocked(1));
    clock.Advance(10);
  }
  // Waits once more so that the last 10 ms are handled before the stop.
  ASSERT_TRUE(clock.WaitForBlocked(1));
  QORRecordStop(job);
  job.reset();
  // The recorded samples have no known plain copy, so an empty file stands in and deciphered_equal
  // is not checked.
  const std::string nothing = TestFile("nothing.raw");
  std::ofstream(nothing, std::ios::binary).flush();
  auto r = Check(path, "secret", nothing);
  for (const char* key : {"wave_frames", "soxi_samples", "ffprobe_samples"}) EXPECT_EQ(r[key], "24000") << key;
  for (const char* key : {"wave_rate", "soxi_rate", "ffprobe_rate"}) EXPECT_EQ(r[key], "8000") << key;
  for (const char* key : {"wave_channels", "soxi_channels", "ffprobe_channels"}) EXPECT_EQ(r[key], "1") << key;
  EXPECT_EQ(r["riff_size"], "48036");
  EXPECT_EQ(r["data_length"], "48000");
  EXPECT_EQ(r["trailer_tag"], "xQOR");
  EXPECT_EQ(r["trailer_length"], "4106");
  EXPECT_EQ(r["key_check"], "41a253e151b75a3f");
  // The deciphered samples carry the 440 Hz tone: 880 sign changes a second.
  EXPECT_NEAR(std::stoi(r["crossings"].empty() ? "0" : r["crossings"]), 880, 4);
}

TEST(SoundFilePeer, HighRateHeaderReadsInSoxi) {
  QORHS_NEED_PROGRAMS("soxi");
  const std::string path = TestFile("hi.wav");
  HANDLE f = QORSoundFileOpenForWrite(path.c_str(), nullptr, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  // One second of stereo: 96000 frames of two samples, 384000 bytes.
  std::vector<int16_t> silence(96000 * 2);
  DWORD written = 0;
  ASSERT_TRUE(VFSWriteFile(&written, f, silence.data(), static_cast<DWORD>(silence.size() * 2)));
  uint8_t block[kSoundTrailerBlockSize] = {};
  ASSERT_TRUE(QORSoundFileFinish(&f, block, "", 2, 96000, 16));
  std::string out;
  ASSERT_TRUE(qorhs::testing::RunSox("soxi " + path, &out)) << out;
  EXPECT_NE(out.find("96000"), std::string::npos) << out;
  EXPECT_NE(out.find("00:00:01.00"), std::string::npos) << out;
  EXPECT_EQ(qorhs::testing::SoxValue(out, "Channels\\s*:"), 2);
}

}  // namespace
