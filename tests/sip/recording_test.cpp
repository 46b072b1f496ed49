// Call recording data writer: memory and file modes, one CBC stream.
#include "sip/sip_recording.h"
#include "sound/soundfile.h"
#include "testing/test_dir.h"

#include "core/list.h"
#include "core/log.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <plat/file.h>
#include <plat/handles.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Checks the recording's block writer by comparing what it stored with a reference made by
// enciphering the same plain bytes in a single call. The Recording fixture fills the struct's
// mode, list and active flag by hand, so its tests reach the writer without a start call. Where a
// password is used it is set before the first block, and a total that is not a multiple of 8 needs
// the tail flushed before the comparison. The last test instead goes through start, write and stop
// twice on one path and examines the resulting WAV file.
std::vector<uint8_t> Bytes(size_t n, int seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 17 + seed);
  return v;
}

// One-shot CBC (zero IV) of the data zero-filled to a multiple of 8.
std::vector<uint8_t> OneShot(std::vector<uint8_t> plain, const char* password) {
  // Rounds up to whole cipher blocks: 37 bytes become (37 + 7) / 8 * 8 = 40, and a multiple of 8
  // keeps its size.
  plain.resize((plain.size() + 7) / 8 * 8, 0);
  BlowfishContext ctx;
  BlowfishInit(password, &ctx, static_cast<DWORD>(std::strlen(password)), nullptr);
  // Input and output are the same buffer. EXPECT is used because gtest's ASSERT macros cannot
  // stand in a function that returns a value.
  EXPECT_TRUE(BlowfishEncryptBuffer(static_cast<DWORD>(plain.size()), plain.data(), kBlowfishCBC, &ctx, plain.data()));
  return plain;
}

// Joins the items in list order, so a comparison covers order and content but not where one item
// ends and the next begins.
std::vector<uint8_t> MemoryContents(SIPRecording* rec) {
  std::vector<uint8_t> out;
  for (LONG i = 0; i < LLListCount(rec->memory); ++i) {
    LLITEM* item = LLListGetItemRecord(rec->memory, i);
    auto* p = static_cast<uint8_t*>(item->data);
    out.insert(out.end(), p, p + item->size);
  }
  return out;
}

// Holds an active memory recording with an empty list. Tests for other modes change these fields
// after SetUp, and TearDown frees whatever the struct then holds.
class Recording : public ::testing::Test {
 protected:
  void SetUp() override {
    SIPRecordingInit(&rec_);
    rec_.memoryMode = 1;
    rec_.memory = LLListCreate(nullptr);
    rec_.active = 1;
  }
  void TearDown() override { SIPRecordingFree(&rec_); }
  SIPRecording rec_;
};

// A password is set on purpose: if the writer enciphered before looking at the active flag, the
// caller's block would differ from its copy.
TEST_F(Recording, InactiveChangesNothing) {
  rec_.active = 0;
  auto block = Bytes(16, 1);
  auto copy = block;
  SIPRecordSetPassword(&rec_, "pw");
  EXPECT_TRUE(SIPRecordWriteBlock(&rec_, block.data(), 16, 8000));
  EXPECT_EQ(rec_.sampleRate, 0);
  EXPECT_EQ(LLListCount(rec_.memory), 0);
  EXPECT_EQ(block, copy);
}

// Without a password nothing is held back to fill a cipher block, so 10 and 7 bytes become two
// items at once. The second block's rate of 16000 is ignored because the first has already set
// 8000.
TEST_F(Recording, PlainBlocksInOrderAndRateSetOnce) {
  auto a = Bytes(10, 1), b = Bytes(7, 2);
  EXPECT_TRUE(SIPRecordWriteBlock(&rec_, a.data(), 10, 8000));
  EXPECT_TRUE(SIPRecordWriteBlock(&rec_, b.data(), 7, 16000));
  EXPECT_EQ(rec_.sampleRate, 8000);
  ASSERT_EQ(LLListCount(rec_.memory), 2);
  auto all = a;
  all.insert(all.end(), b.begin(), b.end());
  EXPECT_EQ(MemoryContents(&rec_), all);
}

// Each 160-byte block is exactly 20 cipher blocks, so no tail is carried over. The chaining value
// must be carried from call to call, or the stored bytes would differ from the one-shot result
// from the second block on.
TEST_F(Recording, AlignedBlocksEqualOneShotCbcAndAreEncipheredInPlace) {
  SIPRecordSetPassword(&rec_, "recording password");
  std::vector<uint8_t> plain;
  for (int i = 0; i < 4; ++i) {
    auto block = Bytes(160, i);
    plain.insert(plain.end(), block.begin(), block.end());
    auto before = block;
    ASSERT_TRUE(SIPRecordWriteBlock(&rec_, block.data(), 160, 8000));
    EXPECT_NE(block, before);
    auto stored = static_cast<uint8_t*>(LLListGetItem(rec_.memory, i, FALSE));
    EXPECT_EQ(std::memcmp(stored, block.data(), 160), 0);  // the caller's buffer holds the stored bytes
  }
  EXPECT_EQ(MemoryContents(&rec_), OneShot(plain, "recording password"));
}

// The plain totals run 5, 21, 24, 35, 36, 44, so the stored sizes must run 0, 16, 24, 32, 32, 40.
// The remainder waits in the recording until later bytes complete it.
TEST_F(Recording, UnalignedBlocksAreNeverStoredInClear) {
  SIPRecordSetPassword(&rec_, "pw");
  std::vector<uint8_t> plain;
  const size_t lengths[] = {5, 16, 3, 11, 1, 8};
  int seed = 0;
  for (size_t n : lengths) {
    auto block = Bytes(n, ++seed);
    plain.insert(plain.end(), block.begin(), block.end());
    ASSERT_TRUE(SIPRecordWriteBlock(&rec_, block.data(), static_cast<DWORD>(n), 8000));
    // Only whole cipher blocks are stored.
    EXPECT_EQ(MemoryContents(&rec_).size(), plain.size() / 8 * 8);
  }
  // 4 of the 44 bytes are still waiting here. The flush fills them with zeros to 8, giving the 48
  // bytes that OneShot also produces.
  ASSERT_TRUE(SIPRecordFlushTail(&rec_));
  auto stored = MemoryContents(&rec_);
  EXPECT_EQ(stored, OneShot(plain, "pw"));
  // No stored bytes show the plain audio at its place.
  EXPECT_NE(std::vector<uint8_t>(stored.begin(), stored.begin() + 5), std::vector<uint8_t>(plain.begin(), plain.begin() + 5));
}

// Runs three file states in turn on one struct: a writable handle, no handle, and a handle opened
// only for reading.
TEST_F(Recording, FileModeWritesAndReportsFailures) {
  // The process id keeps test processes that run at the same time from sharing the file.
  std::string path = ::testing::TempDir() + std::to_string(getpid()) + "_qorhs_recording_test.raw";
  HANDLE f = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  rec_.memoryMode = 0;
  rec_.file = f;
  SIPRecordSetPassword(&rec_, "pw");
  auto a = Bytes(24, 3), b = Bytes(13, 4);
  std::vector<uint8_t> plain = a;
  plain.insert(plain.end(), b.begin(), b.end());
  EXPECT_TRUE(SIPRecordWriteBlock(&rec_, a.data(), 24, 8000));
  // With 24 bytes already written, these 13 add one whole cipher block and leave 5 bytes, which
  // the flush below completes to reach 40 in the file.
  EXPECT_TRUE(SIPRecordWriteBlock(&rec_, b.data(), 13, 8000));
  EXPECT_TRUE(SIPRecordFlushTail(&rec_));
  // The list from SetUp still exists, so this shows that file mode does not store into it as well.
  EXPECT_EQ(LLListCount(rec_.memory), 0);
  CloseHandle(f);
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(file, OneShot(plain, "pw"));
  std::remove(path.c_str());

  // No open file: dropped, still success.
  rec_.file = INVALID_HANDLE_VALUE;
  EXPECT_TRUE(SIPRecordWriteBlock(&rec_, a.data(), 24, 8000));
  rec_.file = nullptr;
  EXPECT_TRUE(SIPRecordWriteBlock(&rec_, a.data(), 24, 8000));

  // A handle that cannot be written: reported.
  HANDLE ro = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(ro, INVALID_HANDLE_VALUE);
  rec_.file = ro;
  // 24 bytes hold whole cipher blocks, so the write must reach the handle now. A block under 8
  // bytes could wait as a tail and hide the failure.
  EXPECT_FALSE(SIPRecordWriteBlock(&rec_, a.data(), 24, 8000));
  EXPECT_EQ(rec_.writeFailed, 1);
  CloseHandle(ro);
  std::remove(path.c_str());
}

TEST_F(Recording, MemoryModeWithoutListStoresNothing) {
  LLListDelete(rec_.memory);
  // Cleared because TearDown passes the same struct to SIPRecordingFree, which must not meet the
  // deleted list.
  rec_.memory = nullptr;
  auto a = Bytes(8, 1);
  EXPECT_TRUE(SIPRecordWriteBlock(&rec_, a.data(), 8, 8000));
  EXPECT_EQ(rec_.writeFailed, 0);
}

}  // namespace

namespace {

// A file that cannot be opened gives an empty vector, which the caller's size check then reports.
std::vector<uint8_t> FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  const std::string text = s.str();
  return std::vector<uint8_t>(text.begin(), text.end());
}

// A "+" recording continues an earlier protected one: one trailer with the
// earlier text, and all samples one CBC stream under the password.
TEST(RecordingContinued, ProtectedRecordingContinuesItsCipherStream) {
  for (bool memory : {false, true}) {
    SCOPED_TRACE(memory ? "memory" : "file");
    const std::string path = qorhs::testing::TestFile(memory ? "m.wav" : "f.wav");
    // 320 is a multiple of 8, so the first part ends on a cipher block and no fill bytes lie
    // between the two parts.
    const auto first = Bytes(320, 1), second = Bytes(480, 5);
    for (int part = 0; part < 2; ++part) {
      SIPRecording rec;
      SIPRecordingInit(&rec);
      SIPRecordSettings settings;
      std::snprintf(settings.fileName, sizeof settings.fileName, "%s%s%s", memory ? "*" : "", part ? "+" : "",
                    path.c_str());
      // The second part offers a different text, so finding "earlier" at the end proves that the
      // existing trailer text was kept.
      std::snprintf(settings.customData, sizeof settings.customData, "%s", part ? "later" : "earlier");
      std::snprintf(settings.password, sizeof settings.password, "%s", "secret");
      SIPRecordSetPassword(&rec, settings.password);
      DWORD error = 0;
      ASSERT_TRUE(SIPRecordStart(&rec, &settings, &error)) << error;
      // A copy, because the writer enciphers in place and the plain bytes are needed again for the
      // reference.
      auto block = part ? second : first;
      ASSERT_TRUE(SIPRecordWriteBlock(&rec, block.data(), static_cast<DWORD>(block.size()), 8000));
      ASSERT_TRUE(SIPRecordStop(&rec, &settings));
      SIPRecordingFree(&rec);
    }
    const std::vector<uint8_t> wav = FileBytes(path);
    // One header, 320 + 480 sample bytes and one trailer. A trailer left between the parts would
    // make the file longer.
    ASSERT_EQ(wav.size(), 44u + 800 + kSoundTrailerSize);
    auto all = first;
    all.insert(all.end(), second.begin(), second.end());
    EXPECT_EQ(std::vector<uint8_t>(wav.begin() + 44, wav.begin() + 844), OneShot(all, "secret"));
    // The trailer starts at 44 + 800 = 844, and the block that the password check reads begins 8
    // bytes into it.
    const uint8_t* block = wav.data() + 844 + 8;
    EXPECT_EQ(QORSoundFileCheckPassword(block, "secret", 1, 8000, 16), 1);
    EXPECT_STREQ(reinterpret_cast<const char*>(block + kSoundInfoTextOffset), "earlier");
  }
}

}  // namespace
