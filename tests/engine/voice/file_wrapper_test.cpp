/*
 * Checks the file wrapper against real files on disk. The fixture gives each test a fresh
 * temporary folder and a wrapper with no file open, and releases the wrapper before it removes the
 * folder. Input files are written and results read back with plain C file calls, so the wrapper's
 * work is judged from outside. The cases follow a file through its states: closed, open for
 * reading or writing, read to its end, at its size limit and replaced by another file.
 */
#include "engine/voice/file_wrapper.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

namespace vox {
namespace {

// Owns the temporary folder and the wrapper under test. A failed ASSERT in SetUp skips the test
// body.
class FileWrapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, not a pointer to a literal, because mkdtemp replaces the X characters in
    // place with the name it picked.
    char pattern[] = "/tmp/qorhs_filewrapper_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    file_.reset(FileWrapper::Create());
    ASSERT_NE(file_, nullptr);
  }
  void TearDown() override {
    // Released first, so the file is closed before its name is removed.
    file_.reset();
    // rmdir removes only an empty folder, so a test that creates a file under a new name must add
    // it to this list. Names that a test did not use just make unlink fail, which is ignored.
    for (const char* name : {"a.bin", "b.bin", "t.txt"}) unlink((dir_ + "/" + name).c_str());
    rmdir(dir_.c_str());
  }
  std::string Path(const char* name) { return dir_ + "/" + name; }
  // ASSERT works here because the function returns void; it leaves only this helper, not the
  // calling test.
  void WriteBytes(const char* name, const std::string& bytes) {
    FILE* f = fopen(Path(name).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
  }
  // Opens the file a second time, so while the wrapper still holds it only flushed data is seen. A
  // missing file gives a marker text, which keeps it apart from an empty one.
  std::string ReadBack(const char* name) {
    FILE* f = fopen(Path(name).c_str(), "rb");
    if (!f) return "<missing>";
    std::string out;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
  }

  std::string dir_;
  std::unique_ptr<FileWrapper> file_;
};

TEST_F(FileWrapperTest, ClosedFileRefusesEverything) {
  char buf[8];
  EXPECT_FALSE(file_->Open());
  EXPECT_EQ(file_->Read(buf, 8), -1);
  EXPECT_FALSE(file_->Write("x", 1));
  EXPECT_EQ(file_->Rewind(), -1);
  EXPECT_EQ(file_->Flush(), -1);
  EXPECT_EQ(file_->WriteText("%d", 1), -1);
  EXPECT_EQ(file_->FileName(buf, sizeof(buf)), -1);
  // Closing is the one call here that succeeds without an open file.
  EXPECT_EQ(file_->CloseFile(), 0);
}

TEST_F(FileWrapperTest, NameOf1024BytesIsRefused) {
  std::string longName(1024, 'a');
  EXPECT_EQ(file_->OpenFile(longName.c_str(), false), -1);
  EXPECT_FALSE(file_->Open());
  EXPECT_EQ(file_->OpenFile(Path("missing/none.bin").c_str(), true), -1);
  EXPECT_EQ(file_->OpenFile(nullptr, true), -1);
}

TEST_F(FileWrapperTest, NonLoopingShortReadReturnsTheRestAndCloses) {
  WriteBytes("a.bin", "0123456789");
  ASSERT_EQ(file_->OpenFile(Path("a.bin").c_str(), true, false), 0);
  char buf[16] = {};
  EXPECT_EQ(file_->Read(buf, 4), 4);
  EXPECT_TRUE(file_->Open());
  // Ten bytes less the four already read leave six; the short count is returned before the file
  // counts as closed.
  EXPECT_EQ(file_->Read(buf, 16), 6);
  EXPECT_EQ(std::string(buf, 6), "456789");
  EXPECT_FALSE(file_->Open());
  EXPECT_EQ(file_->Rewind(), -1);  // a non-looping file read to its end cannot rewind
  EXPECT_EQ(file_->Read(buf, 1), -1);
}

TEST_F(FileWrapperTest, LoopingFileStaysOpenAndRewinds) {
  WriteBytes("a.bin", "abcdef");
  ASSERT_EQ(file_->OpenFile(Path("a.bin").c_str(), true, true), 0);
  char buf[16] = {};
  // Looping does not fill the rest of the buffer from the start: the read stops at six bytes, and
  // the caller has to rewind before reading on.
  EXPECT_EQ(file_->Read(buf, 10), 6);
  EXPECT_TRUE(file_->Open());
  EXPECT_EQ(file_->Rewind(), 0);
  EXPECT_EQ(file_->Read(buf, 3), 3);
  EXPECT_EQ(std::string(buf, 3), "abc");
  EXPECT_EQ(file_->Read(buf, -1), -1);
  EXPECT_FALSE(file_->Write("x", 1));  // read only
}

TEST_F(FileWrapperTest, MaximumSizeRefusesTheSecondWriteOf60Bytes) {
  ASSERT_EQ(file_->OpenFile(Path("b.bin").c_str(), false), 0);
  EXPECT_EQ(file_->SetMaxFileSize(100), 0);
  char block[60];
  memset(block, 'z', sizeof(block));
  EXPECT_TRUE(file_->Write(block, 60));
  // 60 + 60 = 120 exceeds the limit of 100, so the whole block is refused; the 40 bytes that would
  // fit are not written either.
  EXPECT_FALSE(file_->Write(block, 60));
  EXPECT_TRUE(file_->Open());  // flushed, still open
  EXPECT_EQ(ReadBack("b.bin"), std::string(60, 'z'));
  // Rewinding resets the written count.
  EXPECT_EQ(file_->Rewind(), 0);
  // Passes only because the count starts again at 0; with the earlier 60 still counted it would be
  // refused.
  EXPECT_TRUE(file_->Write(block, 60));
  EXPECT_FALSE(file_->Write(nullptr, 1));
  EXPECT_FALSE(file_->Write(block, -1));
  EXPECT_TRUE(file_->Write(block, 0));  // nothing to write is not a failure
  EXPECT_TRUE(file_->Open());
}

TEST_F(FileWrapperTest, WriteTextFlushCloseAndName) {
  ASSERT_EQ(file_->OpenFile(Path("t.txt").c_str(), false, false, true), 0);
  // The result is the number of characters written, 9 with the newline and without a terminating
  // zero.
  EXPECT_EQ(file_->WriteText("id=%d %s\n", 42, "ok"), 9);
  EXPECT_EQ(file_->WriteText(nullptr), -1);
  EXPECT_EQ(file_->Flush(), 0);
  EXPECT_EQ(ReadBack("t.txt"), "id=42 ok\n");

  char name[1100];
  EXPECT_EQ(file_->FileName(name, sizeof(name)), 0);
  EXPECT_EQ(std::string(name), Path("t.txt"));
  // Room for four characters and the terminator: a name that does not fit is cut short, and the
  // call still succeeds.
  char shortName[5];
  EXPECT_EQ(file_->FileName(shortName, sizeof(shortName)), 0);
  EXPECT_EQ(std::string(shortName), Path("t.txt").substr(0, 4));

  EXPECT_EQ(file_->CloseFile(), 0);
  EXPECT_FALSE(file_->Open());
  EXPECT_EQ(file_->FileName(name, sizeof(name)), -1);
}

TEST_F(FileWrapperTest, FailedOpenKeepsTheOpenFileAndItsMode) {
  ASSERT_EQ(file_->OpenFile(Path("b.bin").c_str(), false), 0);
  // This open asks for read only. Had the failure changed the mode, the write below would be
  // refused.
  EXPECT_EQ(file_->OpenFile(Path("missing/x.bin").c_str(), true), -1);
  EXPECT_TRUE(file_->Open());
  // Still the writable file it was.
  EXPECT_TRUE(file_->Write("abc", 3));
  char name[1100];
  file_->FileName(name, sizeof(name));
  EXPECT_EQ(std::string(name), Path("b.bin"));
  // A successful open replaces it.
  WriteBytes("a.bin", "xyz");
  ASSERT_EQ(file_->OpenFile(Path("a.bin").c_str(), true, true), 0);
  EXPECT_EQ(ReadBack("b.bin"), "abc");  // the old file was closed (and flushed)
  EXPECT_FALSE(file_->Write("q", 1));
}

// One wrapper serves as both input and output stream, so the calls through either base must reach
// the same open file. The second open replaces the first without a close between them.
TEST_F(FileWrapperTest, StreamsThroughTheirBases) {
  WriteBytes("a.bin", "stream");
  ASSERT_EQ(file_->OpenFile(Path("a.bin").c_str(), true, true), 0);
  InStream& in = *file_;
  char buf[6];
  EXPECT_EQ(in.Read(buf, 6), 6);
  EXPECT_EQ(in.Rewind(), 0);
  ASSERT_EQ(file_->OpenFile(Path("b.bin").c_str(), false), 0);
  OutStream& out = *file_;
  EXPECT_TRUE(out.Write("ab", 2));
  EXPECT_EQ(out.Rewind(), 0);
}

}  // namespace
}  // namespace vox
