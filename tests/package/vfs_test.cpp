// Virtual file handles and CreateFileExt.
#include "package/vfs.h"

#include "core/file_fakes.h"
#include "tests/package/vfs_fakes.h"

#include <plat/clock.h>
#include <plat/file.h>
#include <plat/handles.h>
#include <plat/testing/clock.h>
#include <plat/testing/files.h>

#include <cstring>
#include <string>
#include <thread>

#include "platform/fs/fs_fixture.h"

namespace {
// Tests CreateFileExt and the handle wrappers over virtual and disk files: reading and seeking,
// refused writes, retries of held files, downloads and the making of folders. Each test gets a
// fixture drive and its own in-memory table, which serves as the process's table while the fixture
// lives, so the same calls reach memory or disk depending on the path. The tests that concern
// waiting run on a virtual clock and check the exact ticks spent.
class VfsTest : public DriveFixture {
 protected:
  FakeVirtualFileTable table_;
};

TEST_F(VfsTest, ReadingPastTheEndGivesTheRestThenNothing) {
  std::string data(100, '\0');
  // Each byte holds its own offset, so a value read back shows where the read began.
  for (int i = 0; i < 100; ++i) data[i] = static_cast<char>(i);
  table_.Put("C:\\app\\hundred.bin", data);
  HANDLE h = CreateFileExt("qor:C:\\app\\hundred.bin", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0, TRUE);
  ASSERT_TRUE(IsVFSHandle(h));
  EXPECT_EQ(GetLastError(), 0u);
  EXPECT_EQ(VFSGetFileSize(h), 100u);
  EXPECT_EQ(VFSSetFilePointer(h, 0, 95), 95u);
  char buf[10] = {};
  DWORD got = 99;
  // Ten bytes are wanted at offset 95 of 100, so the read succeeds with the last 5, valued 95 to
  // 99. The next read still succeeds, and only its count of 0 shows the end.
  ASSERT_TRUE(VFSReadFile(10, h, buf, &got));
  EXPECT_EQ(got, 5u);
  EXPECT_EQ(buf[0], 95);
  EXPECT_EQ(buf[4], 99);
  ASSERT_TRUE(VFSReadFile(10, h, buf, &got));
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(VFSSetFilePointer(h, 2, 10), 90u);  // counted back from the end
  // Origin 1 adds to the current position: 90 + 5 = 95.
  EXPECT_EQ(VFSSetFilePointer(h, 1, 5), 95u);
  EXPECT_EQ(VFSSetFilePointer(h, 9, 1), 95u);  // unknown origin leaves it
  // A replaced entry is read from the old position.
  table_.Put("C:\\app\\hundred.bin", std::string(100, 'z'));
  ASSERT_TRUE(VFSReadFile(1, h, buf, &got));
  EXPECT_EQ(buf[0], 'z');
  // Closing takes the handle's address so that it can set the handle to INVALID_HANDLE_VALUE; the
  // repeated close then has nothing to close and returns false.
  EXPECT_TRUE(VFSCloseHandle(&h));
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(VFSCloseHandle(&h));  // a second close changes nothing
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(VFSCloseHandle(nullptr));
}

TEST_F(VfsTest, VirtualFilesAreReadOnlyWhateverTheAccess) {
  table_.Put("C:\\app\\a.txt", "abc");
  // The table answers before the disk does, even without the scheme, so CREATE_ALWAYS with write
  // access yields a virtual handle instead of a new disk file.
  HANDLE h = CreateFileExt("C:\\app\\a.txt", GENERIC_WRITE, 0, CREATE_ALWAYS, 0, FALSE);
  ASSERT_TRUE(IsVFSHandle(h));
  // Starts at 7 so that the zero below proves the failed write reset the count.
  DWORD written = 7;
  EXPECT_FALSE(VFSWriteFile(&written, h, "x", 1));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(written, 0u);
  EXPECT_FALSE(VFSSetEndOfFile(h));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  VFSCloseHandle(&h);
  EXPECT_EQ(GetFileAttributesA("C:\\app\\a.txt"), INVALID_FILE_ATTRIBUTES);  // nothing reached the disk
}

TEST_F(VfsTest, DiskFilesThroughTheSameWrappers) {
  ASSERT_TRUE(CreateDirectoryA("C:\\data", nullptr));
  WriteHost("data/a.txt", "disk");
  HANDLE h = CreateFileExt("qor:C:\\data\\a.txt", GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, 0, TRUE);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(IsVFSHandle(h));
  EXPECT_EQ(VFSGetFileSize(h), 4u);
  // Distance 0 from the end puts the position at 4, so the "!" is appended and the file grows to 5
  // bytes.
  EXPECT_EQ(VFSSetFilePointer(h, 2, 0), 4u);
  DWORD n = 0;
  EXPECT_TRUE(VFSWriteFile(&n, h, "!", 1));
  EXPECT_EQ(VFSSetFilePointer(h, 0, 0), 0u);
  char buf[8] = {};
  EXPECT_TRUE(VFSReadFile(8, h, buf, &n));
  EXPECT_EQ(std::string(buf, n), "disk!");
  EXPECT_TRUE(VFSCloseHandle(&h));
  EXPECT_EQ(plat::OpenHandleCount(), 0u);
  EXPECT_EQ(GetFileSizeByPath("C:\\data\\a.txt"), 5u);
  // A missing file gives INVALID_FILE_SIZE and not 0, which keeps it apart from an empty one.
  EXPECT_EQ(GetFileSizeByPath("C:\\data\\none"), INVALID_FILE_SIZE);
  table_.Put("C:\\app\\v", "12345678");
  EXPECT_EQ(GetFileSizeByPath("qor:C:\\app\\v"), 8u);
  FILETIME t{};
  EXPECT_TRUE(GetFileLocalWriteTime("C:\\data\\a.txt", &t));
  EXPECT_NE(t.dwHighDateTime, 0u);
  EXPECT_FALSE(GetFileLocalWriteTime("qor:C:\\app\\v", &t));  // virtual files have no time
}

TEST_F(VfsTest, HeldFilesAreRetriedOnTheClockMissingFilesAreNot) {
  plat::testing::VirtualClock clock(1000);
  // A sleep moves the clock forward instead of blocking, so GetTickCount64 adds up the waits and
  // the test takes no real time for them.
  clock.set_sleep_advances(true);
  WriteHost("held.txt", "x");
  LogCapture log;
  {
    plat::testing::ForeignHold hold("C:\\held.txt", GENERIC_READ | GENERIC_WRITE, 0);
    EXPECT_EQ(CreateFileExt("C:\\held.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0, TRUE),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  }
  // All five attempts log the retry text, the last one too, but waits lie only between attempts:
  // 1000 + 4 * 500 = 3000.
  EXPECT_EQ(log.Count("@CreateFileExt: \"C:\\held.txt\" - Failed (32) - Retrying in 500 ms"), 5u);
  EXPECT_EQ(GetTickCount64(), 3000u);  // four waits of 500 ms

  // Released at tick 4000: the third attempt gets it.
  {
    plat::testing::ForeignHold hold("C:\\held.txt", GENERIC_WRITE, 0, 4000);
    // Attempts fall at ticks 3000, 3500 and 4000, so two waits bring the clock exactly to the
    // release.
    HANDLE h = CreateFileExt("C:\\held.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0, TRUE);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    VFSCloseHandle(&h);
  }
  EXPECT_EQ(GetTickCount64(), 4000u);

  // The lines are counted first because a missing file must add a single line without the retry
  // text, and must cost no ticks.
  size_t before = log.Lines().size();
  EXPECT_EQ(CreateFileExt("C:\\nothere.txt", GENERIC_READ, 0, OPEN_EXISTING, 0, TRUE), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(log.Lines().size(), before + 1);
  EXPECT_EQ(log.Lines().back(), "@CreateFileExt: \"C:\\nothere.txt\" - Failed (2)");
  EXPECT_EQ(GetTickCount64(), 4000u);

  plat::testing::ForeignHold hold("C:\\held.txt", GENERIC_WRITE, 0);
  EXPECT_EQ(CreateFileExt("C:\\held.txt", GENERIC_READ, 0, OPEN_EXISTING, 0, FALSE), INVALID_HANDLE_VALUE);
  EXPECT_EQ(log.Lines().back(), "@CreateFileExt: \"C:\\held.txt\" - Failed (32)");
  EXPECT_EQ(GetTickCount64(), 4000u);  // no retry flag, no wait
}

TEST_F(VfsTest, AHandleOfThisProcessIsWaitedOutAcrossThreads) {
  plat::testing::VirtualClock clock(1000);
  WriteHost("shared.txt", "x");
  // Share mode 0 makes this handle block other opens of the file, including those of the same
  // process.
  HANDLE holder = CreateFileA("C:\\shared.txt", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  LogCapture log;
  HANDLE opened = INVALID_HANDLE_VALUE;
  std::thread opener([&] {
    opened = CreateFileExt("C:\\shared.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, 0, TRUE);
  });
  // The clock stands still until it is advanced, so the opener must already be blocked on it. An
  // advance made earlier would not count towards its wait, and the join below could hang.
  ASSERT_TRUE(clock.WaitForBlocked(1));  // attempt 1 failed, waiting 500 ms
  clock.Advance(500);
  ASSERT_TRUE(clock.WaitForBlocked(1));  // attempt 2 failed
  // Closed while the opener waits after attempt 2, so attempt 3 succeeds at tick 1000 + 2 * 500 =
  // 2000.
  CloseHandle(holder);
  clock.Advance(500);
  // The opener writes the captured handle, so it may be read here only after the join.
  opener.join();
  ASSERT_NE(opened, INVALID_HANDLE_VALUE);
  VFSCloseHandle(&opened);
  EXPECT_EQ(log.Count("@CreateFileExt: \"C:\\shared.txt\" - Failed (32) - Retrying in 500 ms"), 2u);
  EXPECT_EQ(GetTickCount64(), 2000u);
}

TEST_F(VfsTest, WriteOpensClearReadOnlyOfAnExistingFile) {
  // These dispositions all accept an existing file; CREATE_NEW is left out because it fails on
  // one. Each pass ends with the attribute cleared, which lets the next pass write the file again.
  for (DWORD disposition : {OPEN_EXISTING, OPEN_ALWAYS, TRUNCATE_EXISTING, CREATE_ALWAYS}) {
    WriteHost("ro.txt", "old");
    ASSERT_TRUE(SetFileAttributesA("C:\\ro.txt", FILE_ATTRIBUTE_READONLY));
    // Read access leaves the attribute alone.
    HANDLE r = CreateFileExt("C:\\ro.txt", GENERIC_READ, 0, OPEN_EXISTING, 0, FALSE);
    ASSERT_NE(r, INVALID_HANDLE_VALUE);
    VFSCloseHandle(&r);
    EXPECT_TRUE(GetFileAttributesA("C:\\ro.txt") & FILE_ATTRIBUTE_READONLY) << disposition;
    HANDLE h = CreateFileExt("qor:C:\\ro.txt", GENERIC_WRITE, 0, disposition, 0, FALSE);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << disposition;
    DWORD written = 0;
    EXPECT_TRUE(VFSWriteFile(&written, h, "new", 3));
    VFSCloseHandle(&h);
    EXPECT_FALSE(GetFileAttributesA("C:\\ro.txt") & FILE_ATTRIBUTE_READONLY) << disposition;
    // The three new bytes cover the three of "old", so one check fits dispositions that keep the
    // contents and those that empty the file.
    EXPECT_EQ(ReadHost("ro.txt").substr(0, 3), "new") << disposition;
  }
}

TEST_F(VfsTest, OnlyTheFetchingEntryDownloads) {
  EXPECT_EQ(CreateFileExt("http://127.0.0.1:9/x", GENERIC_READ, 0, OPEN_EXISTING, 0, TRUE), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);  // no web access
  FakeWebAccess web;
  // The local variant fails on a web address with the same error, and the download count stays 0
  // although a web access is now installed.
  EXPECT_EQ(CreateLocalFileExt("qor:http://127.0.0.1:9/x", GENERIC_READ, 0, OPEN_EXISTING, 0, TRUE),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(web.downloads, 0);
  EXPECT_EQ(CreateFileExt("www.example.invalid/x", GENERIC_READ, 0, OPEN_EXISTING, 0, TRUE), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(web.downloads, 1);  // a failed download is not retried
}

TEST_F(VfsTest, FolderPaths) {
  EXPECT_TRUE(CreateFolderPath("C:\\a\\b\\c"));
  EXPECT_EQ(GetFileAttributesA("C:\\a\\b\\c"), FILE_ATTRIBUTE_DIRECTORY);
  // Folders that already exist count as success, so the call can be repeated.
  EXPECT_TRUE(CreateFolderPath("C:\\a\\b\\c"));
  EXPECT_TRUE(CreateParentFolderPath("C:\\only.txt"));  // a single backslash: nothing to make
  EXPECT_EQ(GetFileAttributesA("C:\\only.txt"), INVALID_FILE_ATTRIBUTES);
  EXPECT_TRUE(CreateParentFolderPath("C:\\x\\y\\file.txt"));
  // Only the part before the last backslash is made; the file name itself becomes neither a file
  // nor a folder.
  EXPECT_EQ(GetFileAttributesA("C:\\x\\y"), FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(GetFileAttributesA("C:\\x\\y\\file.txt"), INVALID_FILE_ATTRIBUTES);
  EXPECT_FALSE(CreateParentFolderPath(""));
  // A file stands where a folder is needed, so the path below it cannot be made.
  WriteHost("f", "");
  EXPECT_FALSE(CreateFolderPath("C:\\f\\sub"));
}

TEST_F(VfsTest, CheckFileAccessOpensWithoutSharing) {
  plat::testing::VirtualClock clock(1000);
  clock.set_sleep_advances(true);
  WriteHost("f.txt", "x");
  // The second argument picks the access: 1 reads and 2 writes, as the read-only steps below show.
  // The value 4 is refused although the file exists.
  EXPECT_TRUE(CheckFileAccess("C:\\f.txt", 1));
  EXPECT_TRUE(CheckFileAccess("C:\\f.txt", 2));
  EXPECT_TRUE(CheckFileAccess("qor:C:\\f.txt", 3));
  EXPECT_FALSE(CheckFileAccess("C:\\f.txt", 4));
  EXPECT_FALSE(CheckFileAccess("", 1));
  EXPECT_FALSE(CheckFileAccess("C:\\none.txt", 1));
  {
    // This holder would share reading, yet the check fails: its own open shares nothing and so
    // conflicts with the access already held.
    plat::testing::ForeignHold editor("C:\\f.txt", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ);
    EXPECT_FALSE(CheckFileAccess("C:\\f.txt", 1));
  }
  // Read access leaves a read-only file as it is; write access clears the
  // attribute and then succeeds.
  ASSERT_TRUE(SetFileAttributesA("C:\\f.txt", FILE_ATTRIBUTE_READONLY));
  EXPECT_TRUE(CheckFileAccess("C:\\f.txt", 1));
  EXPECT_TRUE(GetFileAttributesA("C:\\f.txt") & FILE_ATTRIBUTE_READONLY);
  EXPECT_TRUE(CheckFileAccess("C:\\f.txt", 2));
  EXPECT_FALSE(GetFileAttributesA("C:\\f.txt") & FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(GetTickCount64(), 1000u);  // no retries
  table_.Put("C:\\app\\v.txt", "v");
  EXPECT_TRUE(CheckFileAccess("qor:C:/app/v.txt", 1));  // a virtual file opens too
}
}  // namespace
