// File and folder helpers.
#include "core/file.h"

#include "core/file_fakes.h"

#include <plat/clock.h>
#include <plat/file.h>
#include <plat/find.h>
#include <plat/handles.h>
#include <plat/heap.h>
#include <plat/path.h>
#include <plat/testing/clock.h>
#include <plat/testing/files.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/fs/fs_fixture.h"

namespace {
using FileHelpers = DriveFixture;

TEST_F(FileHelpers, CreateParentDirectoryMakesFoldersTopDown) {
  EXPECT_TRUE(CreateParentDirectory("C:\\one\\two\\file.txt"));
  EXPECT_EQ(GetFileAttributesA("C:\\one\\two"), FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(GetFileAttributesA("C:\\one\\two\\file.txt"), INVALID_FILE_ATTRIBUTES);  // the last part is the file
  {
    // Nothing is created for an existing folder or a top-level file: any attempt would fail here.
    plat::testing::InjectFault any(plat::testing::FileOp::CreateDir, "*", ERROR_ACCESS_DENIED, 100);
    // The last part counts as the file even when it is a folder, so only C:\one has to exist here.
    EXPECT_TRUE(CreateParentDirectory("C:\\one\\two"));
    EXPECT_TRUE(CreateParentDirectory("C:\\top.txt"));
    EXPECT_EQ(any.Hits(), 0);
  }
  {
    // Top down: when the upper folder cannot be made, the lower one is never tried.
    plat::testing::InjectFault upper(plat::testing::FileOp::CreateDir, "*/up", ERROR_PATH_NOT_FOUND, 1);
    // This fault serves as a counter: its hits would reveal an attempt on the lower folder.
    plat::testing::InjectFault lower(plat::testing::FileOp::CreateDir, "*/up/down", ERROR_PATH_NOT_FOUND, 1);
    EXPECT_FALSE(CreateParentDirectory("C:\\up\\down\\file.txt"));
    EXPECT_EQ(upper.Hits(), 1);
    EXPECT_EQ(lower.Hits(), 0);
  }
  EXPECT_FALSE(CreateParentDirectory(""));
}

TEST_F(FileHelpers, CreateParentDirectoryStopsAtOnceOnAMissingPath) {
  plat::testing::VirtualClock clock(1000);
  // One drive only exists here; a drive that is not there is simulated.
  plat::testing::InjectFault missing(plat::testing::FileOp::CreateDir, "*/gone", ERROR_PATH_NOT_FOUND, 10);
  LogCapture log;
  EXPECT_FALSE(CreateParentDirectory("C:\\gone\\sub\\x.txt"));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  // The whole log is compared, so a single line without retry text proves that the first failure
  // was final.
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"CreateParentDirectory: \"C:\\gone\\sub\\x.txt\" - Failed (3)"}));
  // Ten failures were on offer and only one was used.
  EXPECT_EQ(missing.Hits(), 1);
  EXPECT_EQ(GetTickCount64(), 1000u);  // no waiting
}

TEST_F(FileHelpers, CreateParentDirectoryRetriesOtherErrorsOnTheClock) {
  plat::testing::VirtualClock clock(1000);
  // Sleeping moves the virtual clock forward, so the retry pauses can be measured without real
  // waiting.
  clock.set_sleep_advances(true);
  LogCapture log;
  {
    // The first two attempts fail and the third succeeds. That gives two pauses of 500 ms, taking
    // the clock from 1000 to 2000.
    plat::testing::InjectFault fault(plat::testing::FileOp::CreateDir, "*/busy", ERROR_SHARING_VIOLATION, 2);
    EXPECT_TRUE(CreateParentDirectory("C:\\busy\\f.txt"));
  }
  EXPECT_EQ(log.Count("CreateParentDirectory: \"C:\\busy\\f.txt\" - Failed (32) - Retrying in 500 ms"), 2u);
  EXPECT_EQ(GetTickCount64(), 2000u);
  {
    // With 100 failures available the fault outlasts the retries, so the function has to give up
    // by itself.
    plat::testing::InjectFault fault(plat::testing::FileOp::CreateDir, "*/stuck", ERROR_SHARING_VIOLATION, 100);
    EXPECT_FALSE(CreateParentDirectory("C:\\stuck\\f.txt"));
  }
  EXPECT_EQ(log.Count("\"C:\\stuck\\f.txt\" - Failed (32) - Retrying in 500 ms"), 5u);
  EXPECT_EQ(log.Count("CreateParentDirectory: \"C:\\stuck\\f.txt\" - Failed - Error 32"), 1u);
  // The clock carries on from the 2000 reached in the first half, so 2000 + 4 * 500 gives 4000.
  EXPECT_EQ(GetTickCount64(), 4000u);  // four pauses of 500 ms
}

TEST_F(FileHelpers, CopyFolderTreeCopiesMatchingFilesAndSkipsDotNames) {
  ASSERT_TRUE(CreateDirectoryA("C:\\src", nullptr));
  ASSERT_TRUE(CreateDirectoryA("C:\\src\\sub", nullptr));
  WriteHost("src/a.txt", "A");
  WriteHost("src/b.log", "B");
  WriteHost("src/.hidden.txt", "H");
  WriteHost("src/sub/c.txt", "C");

  // The target folder does not exist yet and is made by the copy. The final 0 keeps the copy out
  // of subfolders, so not even an empty sub appears.
  EXPECT_TRUE(CopyFolderTree("C:\\src", "C:\\flat", "*.txt", 0, 0));
  EXPECT_EQ(ReadHost("flat/a.txt"), "A");
  EXPECT_EQ(GetFileAttributesA("C:\\flat\\b.log"), INVALID_FILE_ATTRIBUTES);
  // This name matches *.txt, so only the leading dot can have kept it out.
  EXPECT_EQ(GetFileAttributesA("C:\\flat\\.hidden.txt"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetFileAttributesA("C:\\flat\\sub"), INVALID_FILE_ATTRIBUTES);

  // The final 1 takes in subfolders. The target ends in a slash here, and the copies must still
  // land directly below it.
  EXPECT_TRUE(CopyFolderTree("C:\\src", "C:\\deep\\", "", 0, 1));
  EXPECT_EQ(ReadHost("deep/b.log"), "B");
  EXPECT_EQ(ReadHost("deep/sub/c.txt"), "C");
  EXPECT_EQ(GetFileAttributesA("C:\\deep\\.hidden.txt"), INVALID_FILE_ATTRIBUTES);

  EXPECT_FALSE(CopyFolderTree("C:\\nosuch", "C:\\x", "", 0, 1));
  EXPECT_FALSE(CopyFolderTree("", "C:\\x", "", 0, 1));
}

TEST_F(FileHelpers, FolderStatisticsCountsAndSums) {
  ASSERT_TRUE(CreateDirectoryA("C:\\s", nullptr));
  ASSERT_TRUE(CreateDirectoryA("C:\\s\\in", nullptr));
  WriteHost("s/a", "12345");
  WriteHost("s/in/b", "123");
  WriteHost("s/.skip", "1234567");
  double total = 0;
  DWORD folders = 0, files = 0;
  EXPECT_TRUE(FolderStatistics("C:\\s", &total, &folders, &files, FALSE));
  EXPECT_EQ(folders, 1u);
  EXPECT_EQ(files, 1u);
  // Small whole numbers are exact in a double, so comparing with == is reliable.
  EXPECT_EQ(total, 5.0);
  // The results are cleared so that the second set of checks does not depend on the first call.
  total = 0;
  folders = files = 0;
  EXPECT_TRUE(FolderStatistics("C:\\s", &total, &folders, &files, TRUE));
  EXPECT_EQ(files, 2u);
  // The sum is 5 + 3 bytes. Counting the dot file would add 7 and give 15.
  EXPECT_EQ(total, 8.0);
  EXPECT_FALSE(FolderStatistics("C:\\none", &total, &folders, &files, TRUE));
}

TEST_F(FileHelpers, SingleFileOperations) {
  WriteHost("ro.txt", "r");
  // A plain delete refuses a read-only file, so the function must clear the attribute first.
  ASSERT_TRUE(SetFileAttributesA("C:\\ro.txt", FILE_ATTRIBUTE_READONLY));
  // The odd start value shows that success really writes 0 instead of leaving the variable alone.
  DWORD error = 77;
  EXPECT_TRUE(DeleteFileForced("C:\\ro.txt", &error));
  EXPECT_EQ(error, 0u);
  EXPECT_FALSE(DeleteFileForced("C:\\ro.txt", &error));
  EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);

  WriteHost("a", "1");
  WriteHost("b", "2");
  // A read-only target would block an ordinary overwrite, so the copy has to reset its attributes
  // beforehand.
  ASSERT_TRUE(SetFileAttributesA("C:\\b", FILE_ATTRIBUTE_READONLY));
  EXPECT_TRUE(CopyFileResetTarget("C:\\a", "C:\\b"));
  EXPECT_EQ(ReadHost("b"), "1");
  EXPECT_TRUE(MoveFileIfNamed("C:\\a", "C:\\c"));
  EXPECT_FALSE(MoveFileIfNamed("", "C:\\c"));
  EXPECT_FALSE(MoveFileResetTarget("C:\\c", ""));
}

TEST_F(FileHelpers, RemoveFolderLeavesTheCurrentFolderFirst) {
  ASSERT_TRUE(CreateDirectoryA("C:\\p", nullptr));
  ASSERT_TRUE(CreateDirectoryA("C:\\p\\cur", nullptr));
  // The current folder belongs to the whole process, so the host's own is saved here and put back
  // at the end for later tests.
  char saved[4096];
  ASSERT_NE(::getcwd(saved, sizeof saved), nullptr);
  // Windows will not remove a folder that is a process's current one, so this sets up the case
  // where RemoveFolder must step out first.
  ASSERT_TRUE(SetCurrentDirectoryA("C:\\p\\cur"));
  DWORD error = 1;
  EXPECT_TRUE(RemoveFolder("C:\\p\\cur", &error));
  EXPECT_EQ(error, 0u);
  char now[MAX_PATH];
  GetCurrentDirectoryA(MAX_PATH, now);
  // Stepping out means moving to the parent of the removed folder.
  EXPECT_STREQ(now, "C:\\p");
  EXPECT_FALSE(RemoveFolder("C:\\p\\cur", &error));
  EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(::chdir(saved), 0);
}

TEST(FileNames, ChecksAndPrefixes) {
  EXPECT_TRUE(IsValidFileName("report 1.txt"));
  // Each entry holds one forbidden character, and the streamed text tells which one failed.
  for (const char* bad : {"a\\b", "a/b", "c:", "*", "?", "\"", "<", ">", "|"}) EXPECT_FALSE(IsValidFileName(bad)) << bad;

  char ext[MAX_PATH + 1] = "unchanged";
  EXPECT_TRUE(GetFileExtension("archive.tar.gz", ext));
  // The extension starts after the last dot, so "tar" is not part of it.
  EXPECT_STREQ(ext, "gz");
  std::strcpy(ext, "unchanged");
  EXPECT_FALSE(GetFileExtension("README", ext));
  // Without a dot the function returns false and leaves the caller's buffer as it was.
  EXPECT_STREQ(ext, "unchanged");

  EXPECT_TRUE(HasTrailingSlash("C:\\x\\"));
  EXPECT_TRUE(HasTrailingSlash("a/"));
  EXPECT_FALSE(HasTrailingSlash("C:\\x"));
  EXPECT_FALSE(HasTrailingSlash(""));

  EXPECT_TRUE(IsTopLevelPath("C:\\"));
  EXPECT_TRUE(IsTopLevelPath("C:\\Data"));
  // A server and share together act as the root, much as a drive does.
  EXPECT_TRUE(IsTopLevelPath("\\\\server\\share"));
  // One folder below the drive is still top level; the second one ends that.
  EXPECT_FALSE(IsTopLevelPath("C:\\Data\\Old"));

  // The text is a writable array because the prefix is removed in place. Its mixed case shows that
  // the match ignores case.
  WCHAR w[] = u"QoR:C:\\x";
  EXPECT_TRUE(StripQORSchemeW(w));
  EXPECT_EQ(std::u16string(w), u"C:\\x");
  // The prefix is already gone, so a second call finds nothing to strip and says so.
  EXPECT_FALSE(StripQORSchemeW(w));
  EXPECT_STREQ(SkipQORScheme("qor:abc"), "abc");
  // The colon is part of the prefix, so this text comes back whole.
  EXPECT_STREQ(SkipQORScheme("qorabc"), "qorabc");

  // Both null and INVALID_HANDLE_VALUE mean "no handle" in the Windows API. The value 8 only has
  // to differ from them and is never used as a real handle.
  HANDLE none = nullptr, bad = INVALID_HANDLE_VALUE, some = reinterpret_cast<HANDLE>(8);
  EXPECT_FALSE(IsValidHandleRef(&none));
  EXPECT_FALSE(IsValidHandleRef(&bad));
  EXPECT_FALSE(IsValidHandleRef(nullptr));
  EXPECT_TRUE(IsValidHandleRef(&some));
}

TEST(FileNames, ResolveRelativePath) {
  // Drive and share paths ignore the base, while a single leading backslash is taken as relative
  // to it. Flag 2 drops the folders of the path, turning \data\f.txt into C:\app\f.txt, and flag
  // 0x10 yields the base alone. With a null base the path is returned unchanged.
  struct {
    const char* base;
    const char* path;
    DWORD flags;
    const char* out;
  } cases[] = {
      {"C:\\app", "D:\\x\\y.txt", 0, "D:\\x\\y.txt"},
      {"C:\\app", "\\\\srv\\share\\f", 0, "\\\\srv\\share\\f"},
      {"C:\\app", "\\data\\f.txt", 0, "C:\\app\\data\\f.txt"},
      {"C:\\app", "\\data\\f.txt", 2, "C:\\app\\f.txt"},
      {"C:\\app", "", 0, "C:\\app"},
      {"C:\\app", "\\", 2, "C:\\app"},
      {"C:\\app", "\\data\\f.txt", 0x10, "C:\\app"},
      {nullptr, "rel\\f.txt", 0, "rel\\f.txt"},
  };
  for (auto& c : cases) {
    // The function is given no buffer length, so the caller must supply enough room for the joined
    // path.
    char out[MAX_PATH];
    EXPECT_TRUE(ResolveRelativePath(c.base, c.path, out, c.flags));
    EXPECT_STREQ(out, c.out) << c.path << " flags " << c.flags;
  }
}

}  // namespace
