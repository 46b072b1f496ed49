// Retrying file wrappers, on the virtual clock.
#include "core/fileext.h"

#include "core/file_fakes.h"

#include <plat/clock.h>
#include <plat/file.h>
#include <plat/testing/clock.h>
#include <plat/testing/files.h>

#include <string>

#include "platform/fs/fs_fixture.h"

namespace {
using plat::testing::FileOp;
using plat::testing::InjectFault;

// Each test starts with the virtual clock at 1000 ms, so whatever a wrapper waits can be read from
// GetTickCount64 as the distance from 1000. The log capture shows the attempts themselves, one
// line for each failure.
class RetryTest : public DriveFixture {
 protected:
  void SetUp() override {
    DriveFixture::SetUp();
    // Without this a Sleep inside a retry would not move the virtual clock, and the tick checks
    // below could not count the pauses.
    clock_.set_sleep_advances(true);
  }
  plat::testing::VirtualClock clock_{1000};
  LogCapture log_;
};

TEST_F(RetryTest, EqualNamesSucceedWithoutACall) {
  // Both faults would turn a real platform call into a failure and count it. Success together with
  // a hit total of 0 therefore shows that equal names are settled before the platform is asked.
  InjectFault move(FileOp::Move, "*", ERROR_ACCESS_DENIED, 1);
  InjectFault copy(FileOp::Copy, "*", ERROR_ACCESS_DENIED, 1);
  EXPECT_TRUE(MoveFileExt("C:\\A.txt", "C:\\A.txt"));
  EXPECT_TRUE(CopyFileExt("C:\\A.txt", "C:\\A.txt"));
  EXPECT_TRUE(MoveDirectoryExt("C:\\D", "C:\\D"));
  EXPECT_EQ(move.Hits() + copy.Hits(), 0);
  // One existing file under two texts is the same file too.
  WriteHost("one.txt", "1");
  EXPECT_TRUE(CopyFileExt("C:\\one.txt", "c:/x/../one.txt"));
  EXPECT_EQ(copy.Hits(), 0);
  EXPECT_FALSE(MoveFileExt("", "C:\\x"));
  EXPECT_FALSE(CopyFileExt("C:\\x", nullptr));
  EXPECT_FALSE(MoveDirectoryExt("C:\\x", ""));
}

TEST_F(RetryTest, NamesThatDifferInCaseAreTwoFiles) {
  WriteHost("Case.txt", "data");
  ASSERT_TRUE(CopyFileExt("C:\\Case.txt", "C:\\case.txt"));
  EXPECT_EQ(ReadHost("case.txt"), "data");
  // If the names were compared without regard to case, this move would count as "same file" and
  // succeed without doing its work; the old spelling must be gone afterwards.
  ASSERT_TRUE(MoveFileExt("C:\\case.txt", "C:\\CASE.TXT"));
  EXPECT_EQ(ReadHost("CASE.TXT"), "data");
  EXPECT_EQ(GetFileAttributesA("C:\\case.txt"), INVALID_FILE_ATTRIBUTES);
}

TEST_F(RetryTest, MissingSourceFailsAtOnce) {
  EXPECT_FALSE(MoveFileExt("C:\\none.txt", "C:\\b.txt"));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // Comparing the whole log proves there was a single attempt. The line also lacks the "Retrying"
  // ending, since waiting cannot make a missing source appear.
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"MoveFileExt: \"C:\\none.txt\" to \"C:\\b.txt\" - Failed (2)"}));
  EXPECT_FALSE(DeleteFileExt("C:\\none.txt", nullptr));
  EXPECT_EQ(log_.Lines().back(), "DeleteFileExt: \"C:\\none.txt\" - Failed (2) ");  // with its trailing blank
  DWORD error = 0;
  EXPECT_FALSE(RemoveDirectoryExt(&error, "C:\\nodir"));
  EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(log_.Lines().back(), "RemoveDirectoryExt: \"C:\\nodir\" - Failed (2)");
  EXPECT_FALSE(CopyFileExt("C:\\none.txt", "C:\\b.txt"));
  EXPECT_EQ(log_.Lines().back(), "CopyFileExt: \"C:\\none.txt\" to \"C:\\b.txt\" - Failed (2)");
  EXPECT_EQ(GetTickCount64(), 1000u);  // no waiting at all
}

TEST_F(RetryTest, AFileThatStaysLockedIsTriedFiveTimes) {
  WriteHost("locked.txt", "x");
  // The foreign handle shares reading only, so a move or delete meets error 32, a sharing
  // violation, which is worth retrying.
  plat::testing::ForeignHold hold("C:\\locked.txt", GENERIC_READ, FILE_SHARE_READ);
  EXPECT_FALSE(MoveFileExt("C:\\locked.txt", "C:\\moved.txt"));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  // The fifth failure still logs "Retrying", but the wrapper then gives up and adds the closing
  // line without another pause. That makes six lines and four pauses: 1000 + 4 * 500 = 3000.
  std::vector<std::string> expect(5, "MoveFileExt: \"C:\\locked.txt\" to \"C:\\moved.txt\" - Failed (32) - Retrying in 500 ms");
  expect.push_back("MoveFileExt: \"C:\\locked.txt\" to \"C:\\moved.txt\" - Failed - Error 32");
  EXPECT_EQ(log_.Lines(), expect);
  EXPECT_EQ(GetTickCount64(), 3000u);  // four pauses of 500 ms
  EXPECT_EQ(ReadHost("locked.txt"), "x");
}

TEST_F(RetryTest, ATransientLockIsWaitedOut) {
  WriteHost("busy.txt", "x");
  // The hold ends at tick 2000. Attempts at 1000 and 1500 fail, and the one at 2000 succeeds,
  // which gives two log lines and no closing failure line.
  plat::testing::ForeignHold hold("C:\\busy.txt", GENERIC_READ, FILE_SHARE_READ, 2000);
  EXPECT_TRUE(DeleteFileExt("C:\\busy.txt", nullptr));
  EXPECT_EQ(log_.Count("DeleteFileExt: \"C:\\busy.txt\" - Failed (32) - Retrying in 500 ms"), 2u);
  EXPECT_EQ(GetTickCount64(), 2000u);
  EXPECT_EQ(GetFileAttributesA("C:\\busy.txt"), INVALID_FILE_ATTRIBUTES);
}

TEST_F(RetryTest, ReadOnlyFilesAreDeletedAndOverwritten) {
  WriteHost("ro.txt", "r");
  ASSERT_TRUE(SetFileAttributesA("C:\\ro.txt", FILE_ATTRIBUTE_READONLY));
  // Starts as a non-zero value so that the 0 below shows the wrapper writes the error on success
  // too.
  DWORD error = 5;
  EXPECT_TRUE(DeleteFileExt("C:\\ro.txt", &error));
  EXPECT_EQ(error, 0u);
  WriteHost("src.txt", "new");
  WriteHost("dst.txt", "old");
  ASSERT_TRUE(SetFileAttributesA("C:\\dst.txt", FILE_ATTRIBUTE_READONLY));
  EXPECT_TRUE(CopyFileExt("C:\\src.txt", "C:\\dst.txt"));
  EXPECT_EQ(ReadHost("dst.txt"), "new");
  EXPECT_TRUE(MoveFileExt("C:\\src.txt", "C:\\moved.txt"));
  EXPECT_EQ(ReadHost("moved.txt"), "new");
  // An empty log means the read-only attribute did not even cost a failed first attempt.
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(RetryTest, DirectoryWrappers) {
  InjectFault create(FileOp::CreateDir, "*", ERROR_ACCESS_DENIED, 0);
  ASSERT_TRUE(CreateDirectoryA("C:\\there", nullptr));
  {
    InjectFault any(FileOp::CreateDir, "*", ERROR_ACCESS_DENIED, 1);
    EXPECT_TRUE(CreateDirectoryExt("qor:C:\\there"));  // an existing folder: no creation call
    EXPECT_EQ(any.Hits(), 0);
  }
  EXPECT_FALSE(CreateDirectoryExt("C:\\missing\\child"));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  // A missing parent folder is final: one attempt, one line. The earlier call for the existing
  // folder logged nothing, or it would appear here.
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{"CreateDirectoryExt: \"C:\\missing\\child\" - Failed (3)"}));
  // The "qor:" prefix is dropped before the path is used, so the folder appears as C:\new.
  EXPECT_TRUE(CreateDirectoryExt("qor:C:\\new"));
  EXPECT_EQ(GetFileAttributesA("C:\\new"), FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_TRUE(MoveDirectoryExt("C:\\new", "C:\\renamed"));
  EXPECT_EQ(GetFileAttributesA("C:\\renamed"), FILE_ATTRIBUTE_DIRECTORY);
  DWORD error = 1;
  EXPECT_TRUE(RemoveDirectoryExt(&error, "C:\\renamed"));
  EXPECT_EQ(error, 0u);
  EXPECT_EQ(GetTickCount64(), 1000u);
}
}  // namespace
