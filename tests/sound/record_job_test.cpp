// Recording jobs on the virtual clock: blocks in file and memory, the
// microphone switch of the container, protected and continued recordings,
// a job without capture buffer, and repeated starts and stops.
#include "sound/record_job.h"

#include "core/list.h"
#include "htmlhost/browser_container.h"

#include <gtest/gtest.h>
#include <plat/testing/audio.h>
#include <plat/testing/clock.h>
#include <plat/user.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testing/test_dir.h"

namespace record_job_test {

using plat::testing::ScopedAudioEndpoints;
using plat::testing::VirtualClock;
using qorhs::testing::TestFile;

// A file that cannot be opened gives an empty vector, so the tests check the size before they
// index into it.
std::vector<uint8_t> FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Little-endian; at + 3 must lie inside b. The bytes 80 BB 00 00 give 48000. The top byte is cast
// first because shifting it as an int could overflow.
uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// Reads 16-bit little-endian samples and ignores an odd last byte. Working in int lets -32768
// count as 32768.
int Peak(const uint8_t* p, size_t bytes) {
  int peak = 0;
  for (size_t i = 0; i + 1 < bytes; i += 2) {
    const int v = static_cast<int16_t>(p[i] | (p[i + 1] << 8));
    peak = std::max(peak, v < 0 ? -v : v);
  }
  return peak;
}

// Works on its own copy and only on whole blocks of 8 bytes; a remainder stays as it was. CBC
// chains the blocks, so data has to start where the cipher stream starts.
std::vector<uint8_t> Decipher(std::vector<uint8_t> data, const char* password) {
  BlowfishContext ctx;
  BlowfishInit(password, &ctx, static_cast<DWORD>(std::strlen(password)), nullptr);
  BlowfishDecryptBuffer(static_cast<DWORD>(data.size() / 8 * 8), data.data(), kBlowfishCBC, &ctx, data.data());
  return data;
}

class RecordJob : public ::testing::Test {
 protected:
  // Lets the capture thread take `blocks` rounds of 10 ms.
  void Run(int blocks) {
    for (int i = 0; i < blocks; ++i) {
      // The clock moves only once the capture thread is waiting on it; otherwise an advance could
      // pass unnoticed and a block would be missing. The wait after the loop lets the last block
      // be finished before the caller stops the job.
      ASSERT_TRUE(clock_.WaitForBlocked(1));
      clock_.Advance(10);
    }
    ASSERT_TRUE(clock_.WaitForBlocked(1));
  }
  // Mono, 8000 Hz, 16 bits: a round of 10 ms is 80 samples or 160 bytes, the unit of the sizes
  // expected below.
  std::shared_ptr<RecordWaveData> Begin(const std::string& path, const char* password, HWND owner = nullptr) {
    return QORRecordSoundBegin(owner, -1, 1, 8000, 16, path.c_str(), password, 1.0);
  }

  plat::testing::AudioScope scope_;
  VirtualClock clock_;
  // A tone at -6 dB peaks near half of full scale, hence the 16384 with a tolerance of 400 in the
  // tests.
  ScopedAudioEndpoints eps_{"capture:Mic=tone:440:-6"};
};

TEST_F(RecordJob, ThreeSecondsGiveThreeHundredBlocksInFileAndMemory) {
  const std::string path = TestFile("job.wav");
  auto job = Begin(path, nullptr);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->alive.load(), 1);
  EXPECT_EQ(job->status.load(), 0);
  Run(300);
  EXPECT_EQ(QORRecordStop(job), 0);
  EXPECT_EQ(job->alive.load(), 0);
  const std::vector<uint8_t> b = FileBytes(path);
  // 44 bytes of header, 48000 of samples, then the trailer. The data length at offset 40 counts
  // the samples alone.
  ASSERT_EQ(b.size(), 44u + 300 * 160 + kSoundTrailerSize);
  EXPECT_EQ(U32(b, 40), 300u * 160);
  EXPECT_EQ(U32(b, 24), 8000u);
  EXPECT_NEAR(Peak(b.data() + 44, 300 * 160), 16384, 400);
  auto sound = QORRecordTakeSound(job);
  ASSERT_TRUE(sound);
  // Taking the sound does not empty the job's list of blocks.
  EXPECT_EQ(LLListCount(job->memory), 300);
  EXPECT_EQ(sound->data, std::vector<uint8_t>(b.begin() + 44, b.begin() + 44 + 300 * 160));
  EXPECT_FLOAT_EQ(sound->info.durationMs, 3000.0f);
  EXPECT_EQ(sound->info.blockAlign, 2);
  EXPECT_FALSE(QORSoundTrailerHasKeyCheck(b.data() + b.size() - kSoundTrailerBlockSize));
  // The meters' ring holds the last block.
  EXPECT_EQ(job->stream->scopeRing->fill, 160);
  EXPECT_GT(job->stream->levelControl->level, 1000);
  // The job keeps its stream alive, so it has to go before leaks are counted.
  job.reset();
  EXPECT_EQ(scope_.Leaks(), "");
}

TEST_F(RecordJob, MicrophoneOffRecordsSilenceOfTheSameLength) {
  WNDCLASSEXA wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = DefWindowProcA;
  wc.lpszClassName = "RecordJobContainer";
  RegisterClassExA(&wc);
  HWND window = CreateWindowExA(0, wc.lpszClassName, "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(window, nullptr);
  auto* record = new QORBASECONTAINER;
  auto* handle = new SharedHandle<QORBASECONTAINER>(record);
  record->window = window;
  // The job is given only the window; it reaches this switch through the property set on it below.
  record->microphoneOn = 0;
  SetPropA(window, "QORBASECONTAINER", handle);
  const std::string path = TestFile("muted.wav");
  auto job = Begin(path, nullptr, window);
  ASSERT_TRUE(job);
  Run(100);
  QORRecordStop(job);
  const std::vector<uint8_t> b = FileBytes(path);
  ASSERT_EQ(b.size(), 44u + 100 * 160 + kSoundTrailerSize);
  // Peak looks at each sample, so 0 means complete silence, while the size above shows that no
  // block was skipped.
  EXPECT_EQ(Peak(b.data() + 44, 100 * 160), 0);
  job.reset();
  // The property does not own the handle: it is taken off the window and deleted here, after the
  // job that used the container is gone.
  delete static_cast<SharedHandle<QORBASECONTAINER>*>(RemovePropA(window, "QORBASECONTAINER"));
  DestroyWindow(window);
}

TEST_F(RecordJob, ProtectedRecordingIsOneCipherStreamAndContinues) {
  const std::string path = TestFile("protected.wav");
  auto job = Begin(path, "secret");
  ASSERT_TRUE(job);
  Run(50);
  QORRecordStop(job);
  auto first = QORRecordTakeSound(job);
  EXPECT_STREQ(first->password, "secret");
  job.reset();
  std::vector<uint8_t> b = FileBytes(path);
  ASSERT_EQ(b.size(), 44u + 50 * 160 + kSoundTrailerSize);
  // Memory holds the same enciphered bytes as the file, not the clear sound.
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 44, b.begin() + 44 + 8000), first->data);
  const uint8_t* block = b.data() + b.size() - kSoundTrailerBlockSize;
  EXPECT_EQ(QORSoundFileCheckPassword(block, "secret", 1, 8000, 16), 1);
  std::vector<uint8_t> clear = Decipher(std::vector<uint8_t>(b.begin() + 44, b.begin() + 44 + 8000), "secret");
  EXPECT_NEAR(Peak(clear.data(), clear.size()), 16384, 400);

  // Set a text, then continue the recording: one trailer, one cipher stream.
  ASSERT_EQ(QORSoundFileSetInfo(path.c_str(), "secret", "first part"), kSoundOk);
  // The leading + continues the existing file instead of starting it afresh.
  job = Begin("+" + path, "secret");
  ASSERT_TRUE(job);
  Run(30);
  QORRecordStop(job);
  job.reset();
  b = FileBytes(path);
  // 50 + 30 blocks and a single trailer: the new samples took the place of the old trailer, whose
  // text was carried over.
  ASSERT_EQ(b.size(), 44u + 80 * 160 + kSoundTrailerSize);
  EXPECT_EQ(U32(b, 40), 80u * 160);
  block = b.data() + b.size() - kSoundTrailerBlockSize;
  EXPECT_STREQ(reinterpret_cast<const char*>(block + kSoundInfoTextOffset), "first part");
  // Deciphered in one go from the first byte; the peak is then taken from byte 8000, the seam,
  // where a broken chain would show as noise.
  clear = Decipher(std::vector<uint8_t>(b.begin() + 44, b.begin() + 44 + 80 * 160), "secret");
  EXPECT_NEAR(Peak(clear.data() + 8000, 30 * 160), 16384, 400);
  // An empty new password leaves the samples in clear, at the same size.
  EXPECT_EQ(QORSoundFileRewrite(path.c_str(), "secret", ""), kSoundOk);
  b = FileBytes(path);
  ASSERT_EQ(b.size(), 44u + 80 * 160 + kSoundTrailerSize);
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 44, b.begin() + 44 + 80 * 160), clear);
}

TEST_F(RecordJob, WithoutCaptureBufferTheFileIsEmptyButComplete) {
  const std::string path = TestFile("empty.wav");
  // 11025 Hz is not a format of the endpoint: no capture buffer.
  auto job = QORRecordSoundBegin(nullptr, -1, 1, 11025, 16, path.c_str(), "pw", 1.0);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->alive.load(), 0);
  EXPECT_EQ(job->stream->created.load(), 0);
  // Stopping is allowed on a job that never ran, and it still leaves a complete file.
  QORRecordStop(job);
  const std::vector<uint8_t> b = FileBytes(path);
  ASSERT_EQ(b.size(), 44u + kSoundTrailerSize);
  EXPECT_EQ(U32(b, 40), 0u);
  // With no samples the trailer starts at 44, and the block with the key check 8 bytes further on.
  EXPECT_EQ(QORSoundFileCheckPassword(b.data() + 44 + 8, "pw", 1, 11025, 16), 1);
  EXPECT_EQ(QORRecordTakeSound(job)->data.size(), 0u);
  // A file that cannot be opened makes no job.
  EXPECT_FALSE(QORRecordSoundBegin(nullptr, -1, 1, 8000, 16, TestFile("no/such/folder.wav").c_str(), "", 1.0));
}

TEST_F(RecordJob, FiftyStartsAndStops) {
  for (int i = 0; i < 50; ++i) {
    const std::string path = TestFile("cycle.wav");
    // Odd rounds continue the file of the round before, and every third has no password. Round 3
    // thus continues without a password what round 2 began with one, and must still get a job.
    auto job = Begin(i % 2 ? "+" + path : path, i % 3 ? "pw" : nullptr);
    ASSERT_TRUE(job);
    // The other rounds stop at once, without waiting for the capture thread to settle.
    if (i % 5 == 0) Run(1);
    QORRecordStop(job);
    QORRecordTakeSound(job);
  }
  const std::vector<uint8_t> b = FileBytes(TestFile("cycle.wav"));
  ASSERT_GE(b.size(), 44u + kSoundTrailerSize);
  // How many blocks the quick rounds catch is not fixed, so the length in the header is compared
  // with the actual file size.
  EXPECT_EQ(U32(b, 40), b.size() - 44 - kSoundTrailerSize);
  EXPECT_EQ(scope_.Leaks(), "");
}

}  // namespace record_job_test
