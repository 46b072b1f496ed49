// The sound-file writers under failing allocations and file calls: a
// rewrite or an information text that reports success left a whole file that
// opens with its password; one that fails left the file as it was and no
// temporary file behind.
#include "sound/soundfile.h"

#include "core/crypto.h"
#include "core/log.h"
#include "package/vfs.h"

#include <gtest/gtest.h>
#include <plat/file.h>
#include <plat/testing/clock.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testing/fault_loop.h"
#include "testing/test_dir.h"

namespace soundfile_faults_test {

// A file that cannot be opened gives an empty vector, which the size checks in the verify steps
// then refuse.
std::vector<uint8_t> Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Each test hands Loop one operation and a check of the file it leaves. MakeRecording is the setup
// step, so the operation starts from a known recording with password "pw" and text "old".
class SoundFileFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_.set_sleep_advances(true);  // retried opens take no real time
    previousSink_ = SetLogSink([](const char*, void*) {}, nullptr, &previousContext_);
    // Retry lines go to a log file beside the files under test, not into memory.
    LogOpen(LogGlobal(), qorhs::testing::TestFile("faults.log").c_str(), TRUE);
    dir_ = qorhs::testing::TestDir() + "/work";
    // The log is opened before this folder exists and so lies outside it; its lines do not count
    // as changes in the folder that Loop watches.
    ASSERT_TRUE(CreateDirectoryA(dir_.c_str(), nullptr));
    path_ = dir_ + "/call.wav";
    // 1604 is no multiple of Blowfish's 8-byte block, so the stored data needs 4 bytes of padding
    // to reach 1608.
    samples_.resize(1604);
    for (size_t i = 0; i < samples_.size(); ++i) samples_[i] = static_cast<uint8_t>(i * 13);
  }
  void TearDown() override {
    LogClose(LogGlobal());
    SetLogSink(previousSink_, previousContext_);
  }

  // A protected recording of the samples with the text "old".
  void MakeRecording() {
    uint8_t block[kSoundTrailerBlockSize] = {};
    std::strcpy(reinterpret_cast<char*>(block + kSoundInfoTextOffset), "old");
    HANDLE f = QORSoundFileOpenForWrite(path_.c_str(), block, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    // Encrypts a copy in place; samples_ keeps the plain bytes for the comparison in Rewrite.
    std::vector<uint8_t> data = samples_;
    data.resize(1608, 0);
    BlowfishContext ctx;
    BlowfishInit("pw", &ctx, 2, nullptr);
    BlowfishEncryptBuffer(1608, data.data(), kBlowfishCBC, &ctx, data.data());
    DWORD written = 0;
    ASSERT_TRUE(VFSWriteFile(&written, f, data.data(), 1608));
    ASSERT_TRUE(QORSoundFileFinish(&f, block, "pw", 1, 8000, 16));
  }

  void Loop(const std::function<bool()>& run, const std::function<bool()>& verify) {
    qorhs_testing::FaultCase c;
    c.setup = [&] { MakeRecording(); };
    c.run = run;
    c.teardown = [] {};
    c.verify = verify;
    c.unchangedFiles = {path_};
    c.unchangedFolders = {dir_};
    c.pathPattern = dir_ + "/*";
    c.countHandles = true;
    qorhs_testing::FaultReport r = qorhs_testing::RunFaultLoop(c);
    // Guards against a loop that passes without testing anything: at least one write must have
    // been seen and at least one run must have reported failure.
    EXPECT_GT(r.fileCalls["write"], 0);
    EXPECT_GT(r.reportedFailure, 0);
  }

  std::string dir_, path_;
  std::vector<uint8_t> samples_;
  plat::testing::VirtualClock clock_{1000};
  LogSink previousSink_ = nullptr;
  void* previousContext_ = nullptr;
};

TEST_F(SoundFileFaults, Rewrite) {
  Loop([&] { return QORSoundFileRewrite(path_.c_str(), "pw", "new") == kSoundOk; },
       [&] {
         const std::vector<uint8_t> b = Bytes(path_);
         // A new password changes the bytes but not the length: 44 of header, 1608 of enciphered
         // samples, then the trailer.
         if (b.size() != 44 + 1608 + kSoundTrailerSize) return false;
         const uint8_t* block = b.data() + b.size() - kSoundTrailerBlockSize;
         if (!QORSoundFileCheckPassword(block, "new", 1, 8000, 16)) return false;
         std::vector<uint8_t> data(b.begin() + 44, b.begin() + 44 + 1608);
         BlowfishContext ctx;
         // The third argument is the key's length: 3 for "new", where MakeRecording passes 2 for
         // "pw".
         BlowfishInit("new", &ctx, 3, nullptr);
         BlowfishDecryptBuffer(1608, data.data(), kBlowfishCBC, &ctx, data.data());
         // Only the first 1604 bytes are compared, which leaves out the padding, and the text
         // "old" must have outlived the change of password.
         return std::memcmp(data.data(), samples_.data(), samples_.size()) == 0 &&
                std::strcmp(reinterpret_cast<const char*>(block + kSoundInfoTextOffset), "old") == 0;
       });
}

TEST_F(SoundFileFaults, SetInfo) {
  Loop([&] { return QORSoundFileSetInfo(path_.c_str(), "pw", "new text") == kSoundOk; },
       [&] {
         const std::vector<uint8_t> b = Bytes(path_);
         if (b.size() != 44 + 1608 + kSoundTrailerSize) return false;
         const uint8_t* block = b.data() + b.size() - kSoundTrailerBlockSize;
         // New text leaves the password alone, so the key check must still accept "pw" with the
         // format values MakeRecording gave to QORSoundFileFinish.
         return QORSoundFileCheckPassword(block, "pw", 1, 8000, 16) &&
                std::strcmp(reinterpret_cast<const char*>(block + kSoundInfoTextOffset), "new text") == 0;
       });
}

}  // namespace soundfile_faults_test
